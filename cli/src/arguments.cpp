#include "arguments.hpp"

#include "tindrell/utf8.hpp"

namespace tindrell::cli {

CliResult<CommandLine> scan_arguments(const std::vector<std::string> &args) {
  CommandLine line;
  for (const std::string &arg : args) {
    // Every word may end up in a request or an error text, both of which
    // must be UTF-8; refuse early rather than send or print mangled bytes.
    if (!is_valid_utf8(arg)) return usage_error("an argument is not valid UTF-8");
    if (arg == "--json") {
      line.json = true;
    } else if (arg == "-w" || arg == "--watch") {
      line.watch = true;
    } else if (arg == "-h" || arg == "--help") {
      line.words.push_back("help");
    } else if (arg == "-V" || arg == "--version") {
      line.words.push_back("version");
    } else if (arg.size() > 1 && arg[0] == '-') {
      return usage_error("unknown option " + arg);
    } else {
      line.words.push_back(arg);
    }
  }
  return line;
}

} // namespace tindrell::cli
