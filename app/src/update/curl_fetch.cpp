/*
 * Runs curl as a child process and returns what it wrote to standard output, with the size limit
 * enforced both by curl and by the runner.
 */
#include "update/curl_fetch.hpp"

#include "tindrell/text.hpp"
#include "tindrell/utf8.hpp"

namespace tindrell::app {

Result<std::string> curl_fetch(ProgramRunner &runner, const ToolPaths &tools, const std::string &url,
                               std::uint64_t limit) {
  // -f turns HTTP error statuses into a failed exit, -sS hides the progress meter but keeps the
  // error text used below, and -L follows redirects.
  std::vector<std::string> args = {
      "-fsSL", "--max-time", "300", "--proto", "=https,http", "--max-filesize", std::to_string(limit), url,
  };
  RunOptions options;
  options.stdout_limit = limit;
  auto ran = run_tool(runner, tools.curl, args, options);
  if (!ran) return std::move(ran).take_error();
  // curl's own --max-filesize only holds when the server announces a size.
  if (ran->out_overflow)
    return fail("download failed: the download is larger than " + std::to_string(limit) + " bytes");
  if (!ran->succeeded()) return fail("download failed: " + std::string(trim(lossy_utf8(ran->err))));
  return std::move(ran->out);
}

} // namespace tindrell::app
