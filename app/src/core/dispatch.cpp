// Only "quit" is served so far; the jobs behind the other ids come with the
// job worker's actions.
#include "core/dispatch.hpp"

namespace tindrell::app {

void dispatch_app_command(UiState &, std::string_view id, ControlFlow &flow) {
  if (id == "quit") flow.exit_with(0);
}

} // namespace tindrell::app
