#include "main/server.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

#include "api/client.hpp"
#include "main/backoff.hpp"
#include "main/device_removal.hpp"
#include "main/engine_reading.hpp"
#include "main/lifecycle.hpp"
#include "main/refresh.hpp"
#include "main/request_line.hpp"
#include "main/startup.hpp"
#include "main/state_file.hpp"
#include "main/status_view.hpp"
#include "tindrell/unix_socket.hpp"
#include "tindrell/utf8.hpp"

namespace tindrell::daemon {

namespace {

constexpr std::size_t ACCOUNT_DIGITS = 16;

template <class> inline constexpr bool always_false = false;

void clear_account(DaemonState &state) {
  state.store.account_number.reset();
  state.store.account_expires.reset();
  state.store.account_active.reset();
  state.cached_account.reset();
}

Result<void> login(const Services &services, DaemonState &state, const std::string &text) {
  std::string digits;
  std::copy_if(text.begin(), text.end(), std::back_inserter(digits), [](char c) { return c >= '0' && c <= '9'; });
  if (digits.size() != ACCOUNT_DIGITS) return fail("An account number is 16 digits.");
  disconnect(state, services.runner);
  remove_device(state);
  api::forget_token(state.api);
  state.store.account_number = digits;
  auto refreshed = refresh_account(state, services.clock);
  if (!refreshed) {
    clear_account(state);
    // Saved, so that a restart does not come back logged in to an account
    // whose device was removed above.
    save_store(state);
    return refreshed;
  }
  save_store(state);
  return {};
}

void logout(const Services &services, DaemonState &state) {
  disconnect(state, services.runner);
  remove_device(state);
  api::forget_token(state.api);
  clear_account(state);
  state.countries.clear();
  state.store.relays.reset();
  state.relay_list.reset();
  state.latency.clear();
  save_store(state);
}

Result<void> connect_request(const Services &services, DaemonState &state, const std::optional<std::string> &country) {
  auto connected = connect_with_backoff(services, state, country, false);
  if (connected) return {};
  if (CANCEL_REQUESTED.load()) {
    state.tunnel.value.emplace<Tunnel::Disconnected>();
    return {};
  }
  set_tunnel_error(state, connected.error());
  return connected;
}

Result<void> set_kill_switch(const Services &services, DaemonState &state, bool enabled, bool took_over_connect) {
  state.store.kill_switch = enabled;
  if (!enabled) {
    state.store.protected_ = false;
    lift_unwanted_block(state, services.runner);
  } else if (state.store.should_connect && !state.live_tunnel && !state.kill_switch.blocking()) {
    // A connection is wanted but down: the user asked to be protected now,
    // not after the next attempt that works. As after a restart, failed
    // attempts keep the block, and the next one comes without back-off.
    if (startup_block(services, state)) {
      state.store.protected_ = true;
      state.failures = 0;
      state.next_attempt_at.reset();
    }
  }
  return apply_settings(services, state, took_over_connect);
}

// A request that changes the state is not answered as done while the state
// file lacks the change. The change stays in effect (a connected tunnel
// stays up), and the answer says it will not survive a restart.
Result<void> saved(const DaemonState &state, const Request &request, Result<void> done) {
  if (!done || request.is<Request::Status>() || !state.unsaved) return done;
  return fail("The change is in effect but was not saved: " + *state.unsaved +
              ". It is lost when the network service restarts.");
}

// A peer that does not take the answer in time is closed like one that left.
void write_line(int fd, std::string_view line) {
  (void)write_all_before(fd, line, std::chrono::steady_clock::now() + ANSWER_TIME_LIMIT);
}

void write_answer(int fd, const Response &response) {
  std::string line = encode_response(response);
  line += '\n';
  write_line(fd, line);
}

} // namespace

bool peer_allowed(const PeerCheck &peers, int fd) {
  auto uid = peers.peer_uid(fd);
  if (!uid) return false;
  if (*uid == 0) return true;
  auto owner = peers.console_owner();
  return owner && *owner == *uid;
}

Result<void> apply_settings(const Services &services, DaemonState &state, bool took_over_connect) {
  save_store(state);
  if (took_over_connect) {
    // The connect under way waits without the lock, built for the settings
    // before, and no tunnel stands (the one it lent to the owners is not
    // up): the attempt is made again with the new setting, as the
    // supervisor's own. Its failure is the tunnel's error and schedules the
    // next attempt, as that attempt's would have; the setting itself took
    // effect.
    reconnect(services, state);
    return {};
  }
  if (!state.live_tunnel) return {};
  auto rebuilt = connect_with_backoff(services, state, std::nullopt, false);
  if (!rebuilt) set_tunnel_error(state, rebuilt.error());
  return rebuilt;
}

Result<void> dispatch(const Services &services, DaemonState &state, const Request &request, bool took_over_connect) {
  return std::visit(
      [&](const auto &r) -> Result<void> {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, Request::Status>) {
          return {};
        } else if constexpr (std::is_same_v<R, Request::Login>) {
          return login(services, state, r.account_number);
        } else if constexpr (std::is_same_v<R, Request::Logout>) {
          logout(services, state);
          return {};
        } else if constexpr (std::is_same_v<R, Request::Connect>) {
          return connect_request(services, state, r.country);
        } else if constexpr (std::is_same_v<R, Request::Disconnect>) {
          disconnect(state, services.runner);
          return {};
        } else if constexpr (std::is_same_v<R, Request::SetKillSwitch>) {
          return set_kill_switch(services, state, r.enabled, took_over_connect);
        } else if constexpr (std::is_same_v<R, Request::SetLocalNetwork>) {
          state.store.local_network = r.enabled;
          return apply_settings(services, state, took_over_connect);
        } else if constexpr (std::is_same_v<R, Request::SetBlockAds>) {
          state.store.block_ads = r.enabled;
          return apply_settings(services, state, took_over_connect);
        } else {
          static_assert(always_false<R>, "every request is handled");
        }
      },
      request.value);
}

namespace {

// From the board, never waiting for the lock: a connect or a rebuild (with
// the key rotation it may make) may hold it for long.
Response status_answer(Daemon &daemon) {
  refresh_counters_soon(daemon);
  // Free, the lock is taken a moment, so that its release publishes what
  // holds now: an engine that died since the last release shows at once.
  if (auto guard = daemon.shared.try_lock(); guard && !*guard) return Response::Error{"daemon state poisoned"};
  auto status = daemon.shared.status();
  if (!status) return Response::Error{"daemon state poisoned"};
  return Response::Status{std::move(*status)};
}

} // namespace

Response handle_request(Daemon &daemon, const Request &request) {
  if (request.is<Request::Status>()) return status_answer(daemon);
  // Set before waiting, so that a connect holding the lock gives up at its
  // handshake wait instead of making this request wait for it.
  if (request.is<Request::Logout>() || request.is<Request::Disconnect>()) CANCEL_REQUESTED.exchange(true);
  Response response;
  {
    auto guard = daemon.shared.lock();
    if (!guard) return Response::Error{"daemon state poisoned"};
    DaemonState &state = **guard;
    // A connect that waits without the lock yields to whatever this asks;
    // a setting takes over the one that still stood.
    const bool took_over_connect = supersede_waits(state);
    auto done = saved(state, request, dispatch(daemon.services, state, request, took_over_connect));
    if (done)
      response = Response::Status{status_record(state)};
    else
      response = Response::Error{done.error()};
  }
  return response;
}

void serve_client(Daemon &daemon, platform::UniqueFd connection) {
  try {
    int fd = connection.get();
    if (!peer_allowed(daemon.services.peers, fd)) {
      write_line(fd, REFUSAL);
      return;
    }
    auto line = read_request_line(fd);
    if (!line) return;
    // Asked again now that the request is here: the console may have passed
    // to another user since the peer connected.
    if (!peer_allowed(daemon.services.peers, fd)) {
      write_line(fd, REFUSAL);
      return;
    }
    if (!is_valid_utf8(*line)) return;
    auto request = parse_request(*line);
    if (!request) {
      write_answer(fd, Response::Error{"bad request: " + request.error()});
      return;
    }
    write_answer(fd, handle_request(daemon, *request));
  } catch (...) {
    // The lock, if it was held, is poisoned by now; the connection just closes.
  }
}

} // namespace tindrell::daemon
