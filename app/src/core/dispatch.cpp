#include "core/dispatch.hpp"

#include "update/constants.hpp"

namespace tindrell::app {
namespace {

constexpr std::string_view COUNTRY_PREFIX = "country:";
constexpr std::string_view AUTOMATIC_COUNTRY = "auto";

void request_connect(UiState &state, std::optional<std::string> country) {
  ++state.pending_requests;
  state.pending_action = PENDING_CONNECTING;
  (void)state.main_tx.send(Job::Daemon{Request::Connect{std::move(country)}});
}

const Status *current_status(const UiState &state) {
  return state.last_status ? std::get_if<Status>(&*state.last_status) : nullptr;
}

// A setting is sent as the opposite of what the service last reported.
template <class SetRequest> void toggle_setting(UiState &state, bool Status::*field) {
  if (const Status *status = current_status(state)) {
    (void)state.main_tx.send(Job::Daemon{SetRequest{!(status->*field)}});
  }
}

} // namespace

void dispatch_app_command(UiState &state, std::string_view id, ControlFlow &flow) {
  if (id == "quit") {
    flow.exit_with(0);
  } else if (id == "connect") {
    request_connect(state, std::nullopt);
  } else if (id.starts_with(COUNTRY_PREFIX)) {
    std::string_view country = id.substr(COUNTRY_PREFIX.size());
    // An empty choice would be stored as a country no menu can show.
    request_connect(state, std::string(country.empty() ? AUTOMATIC_COUNTRY : country));
  } else if (id == "disconnect") {
    ++state.pending_requests;
    state.pending_action = PENDING_DISCONNECTING;
    (void)state.disconnect_tx.send(Job::Daemon{Request::Disconnect{}});
  } else if (id == "login") {
    (void)state.main_tx.send(Job::LoginPrompt{});
  } else if (id == "logout") {
    (void)state.main_tx.send(Job::Logout{});
  } else if (id == "install") {
    (void)state.main_tx.send(Job::Install{});
  } else if (id == "restart_service") {
    (void)state.main_tx.send(Job::RestartService{});
  } else if (id == "restore_internet") {
    (void)state.main_tx.send(Job::RestoreInternet{});
  } else if (id == "uninstall") {
    (void)state.main_tx.send(Job::Uninstall{});
  } else if (id == "update") {
    if (state.found_update) (void)state.main_tx.send(Job::Update{*state.found_update});
  } else if (id == "website") {
    if (state.system) state.system->run_and_wait("open", {std::string(PRODUCT_WEBSITE) + "/account"});
  } else if (id == "login_item") {
    if (state.system) state.system->set_login_item(!state.system->login_item_enabled());
  } else if (id == "kill_switch") {
    toggle_setting<Request::SetKillSwitch>(state, &Status::kill_switch);
  } else if (id == "local_network") {
    toggle_setting<Request::SetLocalNetwork>(state, &Status::local_network);
  } else if (id == "block_ads") {
    toggle_setting<Request::SetBlockAds>(state, &Status::block_ads);
  }
}

} // namespace tindrell::app
