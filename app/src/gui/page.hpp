// The window's page as the app ships it, and the two directions of its bridge
// that do not need a window: the scripts run in the page and the reading of
// the page's messages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tindrell/json.hpp"

namespace tindrell::app {

// The compiled-in page and fonts.
std::string_view page_template();
std::string_view display_font();
std::string_view mono_font();

// Replaces every "__BRAND__", then every "__FONT_DISPLAY__", then every
// "__FONT_MONO__" with the given texts.
std::string fill_page(std::string_view page, std::string_view brand, std::string_view display_font_base64,
                      std::string_view mono_font_base64);

// The page the web view loads: the template filled with the brand and the
// fonts in base64.
std::string filled_page();

// "window.ks && window.ks.render(<view>)" for a view already written as JSON.
std::string render_script(std::string_view view_json);

// "window.ks && window.ks.notice(<text as a JSON string>)".
std::string notice_script(std::string_view text);

// One message of the page: one JSON value with only whitespace after it,
// nested no deeper than every other message the app reads. Anything else is
// dropped (none).
std::optional<json::Value> read_page_message(std::string_view body);

} // namespace tindrell::app
