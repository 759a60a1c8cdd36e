// Where a command id from a menu or the page becomes work.
#pragma once

#include <string_view>

#include "core/events.hpp"
#include "core/ui_state.hpp"

namespace tindrell::app {

void dispatch_app_command(UiState &state, std::string_view id, ControlFlow &flow);

} // namespace tindrell::app
