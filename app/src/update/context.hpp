// What the updater is given instead of reaching for globals: the program
// runner, the tool paths, the website and the key. The app's main fills it
// with the real ones; tests with fakes.
#pragma once

#include <string>

#include "tindrell/program_runner.hpp"
#include "update/constants.hpp"
#include "update/tools.hpp"

namespace tindrell::app {

struct UpdateContext {
  ProgramRunner &runner;
  ToolPaths tools{};
  std::string website{PRODUCT_WEBSITE};
  std::string public_key{UPDATE_PUBLIC_KEY};
};

// "{website}/download/{file}"
std::string download_url(const UpdateContext &context, std::string_view file);

} // namespace tindrell::app
