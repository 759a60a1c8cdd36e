// The client's entry: arguments in, exit code out.
#pragma once

#include <string>
#include <vector>

#include "context.hpp"

namespace tindrell::cli {

// `args` are the arguments after the program name. Returns the exit code:
// 0 ok, 1 failed, 2 bad usage, 3 network service not running.
int cli_main(const std::vector<std::string> &args, const Console &console, System &system);

} // namespace tindrell::cli
