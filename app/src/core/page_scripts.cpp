#include "core/page_scripts.hpp"

#include "core/constants.hpp"
#include "tindrell/json.hpp"

namespace tindrell::app {

std::string notice_script(std::string_view text) {
  std::string script = "window.ks && window.ks.notice(";
  json::append_quoted(script, text);
  script += ")";
  return script;
}

std::string render_script(const UiState &state) {
  return "window.ks && window.ks.render(" + app_view_json(state) + ")";
}

// The status record and the service facts join the view together with the
// page that draws them.
std::string app_view_json(const UiState &state) {
  json::Writer w;
  w.begin_object();
  w.key("state").null();
  w.key("error");
  const std::string *error = state.last_status ? std::get_if<std::string>(&*state.last_status) : nullptr;
  if (error) {
    w.string(*error);
  } else {
    w.null();
  }
  w.key("update");
  if (state.found_update) {
    w.string(state.found_update->version);
  } else {
    w.null();
  }
  w.key("version").string(APP_VERSION);
  w.end_object();
  return w.take();
}

} // namespace tindrell::app
