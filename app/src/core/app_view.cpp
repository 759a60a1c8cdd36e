/*
 * Turns the main thread's state and the given facts into the one JSON object the page draws from.
 * The last outcome holds either a status or an error text, so at most one of `state` and `error`
 * is not null.
 */
#include "core/app_view.hpp"

#include "core/constants.hpp"
#include "tindrell/json.hpp"
#include "update/constants.hpp"
#include "update/service_outdated.hpp"

namespace tindrell::app {

std::string app_view_json(const UiState &state, const ViewFacts &facts) {
  const Status *status = state.last_status ? std::get_if<Status>(&*state.last_status) : nullptr;
  const std::string *error = state.last_status ? std::get_if<std::string>(&*state.last_status) : nullptr;

  json::Writer w;
  w.begin_object().key("state");
  if (status) {
    std::optional<std::string_view> pending;
    // At a count of zero the stored action is left out, whatever it still holds.
    if (state.pending_requests > 0) pending = state.pending_action;
    w.begin_object();
    write_status_fields(w, *status, pending);
    w.end_object();
  } else {
    w.null();
  }
  w.key("error");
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
  w.key("login_item").boolean(facts.login_item);
  w.key("version").string(APP_VERSION);
  w.key("service_outdated").boolean(is_service_outdated(state.last_status));
  w.key("service_installed").boolean(facts.service_installed);
  // Reported only together with an error text; beside a readable status it is false.
  w.key("unreadable").boolean(error && state.last_unreadable);
  return w.end_object().take();
}

} // namespace tindrell::app
