// One HTTP(S) download through curl, held in memory.
#pragma once

#include <cstdint>
#include <string>

#include "tindrell/result.hpp"
#include "update/run_tool.hpp"
#include "update/tools.hpp"

namespace tindrell::app {

// The body, or "download failed: {}" with curl's error output, or the
// system's text when curl cannot start. A body larger than `limit` fails
// even when the server announced no size.
Result<std::string> curl_fetch(ProgramRunner &runner, const ToolPaths &tools, const std::string &url,
                               std::uint64_t limit);

} // namespace tindrell::app
