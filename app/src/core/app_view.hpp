// The view the page draws: the last answer of the service with what the user
// is waiting for, and the app's own facts.
#pragma once

#include <string>

#include "core/ui_state.hpp"

namespace tindrell::app {

// The view as compact JSON: `state` and `error` are null before the first
// answer, and while a connect or disconnect of the user is unanswered the
// tunnel shows only that pending action.
std::string app_view_json(const UiState &state, const ViewFacts &facts);

} // namespace tindrell::app
