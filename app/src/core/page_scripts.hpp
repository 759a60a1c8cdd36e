// The two scripts the app runs in its page. Values go in as JSON text written
// by the JSON writer, so no text of the user or the service can end the
// script's string early.
#pragma once

#include <string>
#include <string_view>

#include "core/ui_state.hpp"

namespace tindrell::app {

// "window.ks && window.ks.notice({})" with the text as a JSON string.
std::string notice_script(std::string_view text);

// "window.ks && window.ks.render({})" with the view of the current state.
std::string render_script(const UiState &state);

// The view handed to the page, as compact JSON.
std::string app_view_json(const UiState &state);

} // namespace tindrell::app
