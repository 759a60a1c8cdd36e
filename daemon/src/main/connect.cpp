#include "main/connect.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "api/client.hpp"
#include "crypto/keypair.hpp"
#include "main/account.hpp"
#include "main/lifecycle.hpp"
#include "main/refresh.hpp"
#include "main/relay_choice.hpp"
#include "main/rotation.hpp"
#include "main/state_file.hpp"

namespace tindrell::daemon {

namespace {

// What a connect that lets go of the lock while it waits carries through.
struct Attempt {
  DaemonState &state;
  ConnectSystem &system;
  std::uint64_t wish; // the state's when the attempt began

  // For the waits, without the lock: a disconnect's flag, or a newer wish.
  // A superseded wait ends at once rather than at its time-out, which would
  // keep its thread (the supervisor's, a request's) from the next work.
  std::function<bool()> stop() const {
    return [&state = state, &cancel = system.cancel, wish = wish] { return cancel.load() || wish_moved(state, wish); };
  }
};

// Runs `wait` without the state lock, counted as a connect away. False when
// the attempt no longer stands: a disconnect, a setting, another connect or
// the stop came meanwhile, and what it did to the state is not to be touched.
bool away(Attempt &attempt, const std::function<void()> &wait) {
  auto away_entry = attempt.state.connects_away.insert(attempt.wish);
  bool lock_good = without_lock(attempt.state, wait);
  attempt.state.connects_away.erase(away_entry);
  return lock_good && attempt.state.wish == attempt.wish;
}

// A control-plane call without the lock, on a copy of the client; the token
// it fetched serves later requests unless another was fetched or dropped
// meanwhile. None when the attempt no longer stands.
template <class Call>
auto ask_control_plane(Attempt &attempt, Call &&call) -> std::optional<decltype(call(attempt.state.api))> {
  api::ApiClient client = attempt.state.api;
  client.stop = attempt.stop();
  const std::optional<std::string> token_before = client.token;
  std::optional<decltype(call(client))> answer;
  if (!away(attempt, [&] { answer.emplace(call(client)); })) return std::nullopt;
  api::ApiClient &held = attempt.state.api;
  if (held.token == token_before) {
    held.token = client.token;
    held.token_obtained_at = client.token_obtained_at;
  }
  return answer;
}

// The state's owners, through which the bring-up lets go of the lock while
// it waits (for the resolver, for the handshake).
tunnel::Owners attempt_owners(Attempt &attempt) {
  tunnel::Owners machine = owners(attempt.state, attempt.system.runner);
  machine.let_waits_go_by([&attempt](const std::function<void()> &wait) { return away(attempt, wait); },
                          attempt.stop());
  return machine;
}

Result<DeviceKey> register_new_device(Attempt &attempt, std::string_view account) {
  DaemonState &state = attempt.state;
  ConnectSystem &system = attempt.system;
  auto pair = crypto::generate_keypair(system.random);
  if (!pair) return std::move(pair).take_error();
  const std::string public_key = pair->public_key;

  auto asked = ask_control_plane(attempt, [&](api::ApiClient &client) -> Result<api::Device> {
    std::string url = api::devices_url(client);
    auto token = api::get_token(client, account);
    if (!token) return fail(api::api_error_text(token.error()));
    auto device = api::register_device(url, public_key, client, *token);
    if (!device && device.error().is_status(401)) {
      api::forget_token(client);
      auto fresh = api::get_token(client, account);
      if (!fresh) return fail(api::api_error_text(fresh.error()));
      device = api::register_device(url, public_key, client, *fresh);
    }
    if (!device) return fail(api::api_error_text(device.error()));
    return std::move(*device);
  });
  if (!asked) return fail(tunnel::SUPERSEDED_TEXT);
  auto device = std::move(*asked);
  if (!device) return std::move(device).take_error();

  DeviceKey key;
  key.id = device->id;
  key.private_key = pair->private_key;
  key.ipv4 = device->ipv4_address;
  key.ipv6 = device->ipv6_address;
  key.rotated_at = system.clock.unix_now();
  state.store.device = key;
  save_store(state);
  return key;
}

// A rotation that came due, its control-plane calls made without the lock
// (the new key on disk as pending before they start). None when the attempt
// no longer stands.
std::optional<RotationOutcome> rotate_away(Attempt &attempt, std::string_view account) {
  auto call = rotation_call(attempt.state, account, attempt.system.random);
  if (!call) return call.error();
  call->client.stop = attempt.stop();
  if (!away(attempt, [&] { run_rotation_call(*call); })) return std::nullopt;
  auto outcome = apply_rotation_call(attempt.state, std::move(*call), attempt.system.clock);
  // Only a newer wish changes the device meanwhile; were it changed anyway,
  // the record held stays in force.
  if (!outcome) return RotationOutcome{RotationOutcome::Deferred{}};
  return outcome;
}

// The device the tunnel will use: the stored one, rotated when due or
// checked against the control plane's list, or a new registration.
Result<DeviceKey> ensure_device(Attempt &attempt, std::string_view account) {
  DaemonState &state = attempt.state;
  ConnectSystem &system = attempt.system;
  std::optional<DeviceKey> device = state.store.device;
  if (device && rotation_due(*device, system.clock.unix_now())) {
    auto rotated = rotate_away(attempt, account);
    if (!rotated) return fail(tunnel::SUPERSEDED_TEXT);
    RotationOutcome &outcome = *rotated;
    if (auto *failed = std::get_if<RotationOutcome::Failed>(&outcome.value)) return fail(failed->message);
    // Rotated, dropped, or deferred with the pending key kept beside the
    // old one: the stored record says which.
    device = state.store.device;
  } else if (device) {
    auto asked = ask_control_plane(attempt, [&](api::ApiClient &client) { return api::fetch_me(client, account); });
    if (!asked) return fail(tunnel::SUPERSEDED_TEXT);
    auto &me = *asked;
    // The answer tells how the account stands, too: an expired one is said
    // now, instead of after every port of a relay that will not answer.
    if (me && !record_account(state, *me, system.clock)) return fail(NO_TIME_LEFT_TEXT);
    if (me && me->devices) {
      const auto &listed = *me->devices;
      bool known =
          std::any_of(listed.begin(), listed.end(), [&](const api::DeviceId &d) { return d.id == device->id; });
      if (!known) {
        state.store.device.reset();
        save_store(state);
        device.reset();
      }
    }
  }
  if (device) return *device;
  return register_new_device(attempt, account);
}

// A failure that says nothing about the account or its relays: the request
// did not complete, or something on the way (a proxy, a load balancer)
// answered for the control plane with a 5xx.
bool is_outage(const api::ApiFailure &failure) {
  if (std::holds_alternative<api::ApiFailure::Network>(failure.kind)) return true;
  const auto &server = std::get<api::ApiFailure::Server>(failure.kind);
  return server.status >= 500 && server.status <= 599;
}

// True when a new list came; false when the control plane could not be
// reached and the held list serves.
Result<bool> refresh_relays(Attempt &attempt, std::string_view account) {
  DaemonState &state = attempt.state;
  auto asked = ask_control_plane(attempt, [&](api::ApiClient &client) { return api::fetch_relays(client, account); });
  if (!asked) return fail(tunnel::SUPERSEDED_TEXT);
  auto &relays = *asked;
  if (relays) {
    state.countries = build_country_list(*relays, state.latency);
    store_relays(state, *relays);
    return true;
  }
  if (is_outage(relays.error()) && state.relay_list) return false;
  return fail(api::api_error_text(relays.error()));
}

tunnel::TunnelParams tunnel_params(const DaemonState &state, const DeviceKey &device, const api::Relay &relay,
                                   std::string relay_key) {
  DnsChoice dns = choose_dns(*state.relay_list, state.store.block_ads);
  tunnel::TunnelParams params;
  params.ipv4 = device.ipv4;
  params.ipv6 = device.ipv6;
  params.relay_host = relay.host;
  params.ports = port_list(relay.port);
  params.relay_key = std::move(relay_key);
  params.dns_ipv4 = dns.chosen.ipv4;
  params.dns_ipv6 = dns.chosen.ipv6;
  params.dns_differs = dns.differs;
  params.plain_dns_ipv4 = dns.plain.ipv4;
  params.plain_dns_ipv6 = dns.plain.ipv6;
  params.kill_switch = state.store.kill_switch;
  params.local_network = state.store.local_network;
  return params;
}

// The relays of a held list that failed behind the block are passed over
// (the chosen country's others first, then the automatic choice): relays
// are withdrawn and re-keyed, and a list that cannot be fetched must not
// send every attempt to the same dead one. None when every candidate has
// failed, or none matches.
std::optional<api::Relay> untried_relay(const DaemonState &state, std::uint64_t now) {
  std::optional<std::string> filter = country_filter(*state.relay_list, state.store.country);
  return next_untried_relay(*state.relay_list, filter, now, state.latency, state.failed_relays);
}
// Every bring-up works through the state's owners, which save through
// `store_saver`: a reference the kill switch takes is in the state file
// before anything else happens, so that a service killed right after can
// still release it; so are the DNS servers a full tunnel replaces, which it
// would otherwise never put back, its next tunnel taking its own servers for
// the machine's.

// Brings the tunnel up with the device key, then with the pending key when
// the device key failed: a rotation whose answer was lost may have left the
// control plane knowing only the pending one.
tunnel::BringUpResult first_bring_up(Attempt &attempt, const DeviceKey &device, const tunnel::TunnelParams &params,
                                     bool bootstrap) {
  DaemonState &state = attempt.state;
  ConnectSystem &system = attempt.system;
  tunnel::Owners machine = attempt_owners(attempt);
  tunnel::BringUpResult result = system.bring_up.bring_up(params, device.private_key, std::nullopt, bootstrap, machine);
  auto *failed = std::get_if<tunnel::BringUpError>(&result);
  if (!failed || !device.pending_private_key || system.cancel.load() || state.wish != attempt.wish) return result;

  const std::string &pending = *device.pending_private_key;
  result = system.bring_up.bring_up(params, pending, std::nullopt, bootstrap, machine);
  if (std::holds_alternative<tunnel::LiveTunnel>(result) && state.store.device && state.store.device->id == device.id) {
    state.store.device->private_key = pending;
    state.store.device->pending_private_key.reset();
    state.store.device->rotated_at = system.clock.unix_now();
  }
  return result;
}

// Swaps the bootstrap tunnel for the full one: with the fresh key and the
// preshared key when the exchange works, else with the device key alone.
// The exchange runs without the lock, the bootstrap tunnel in the owners'
// hands: a disconnect meanwhile takes it down with its rules as it would
// any tunnel.
tunnel::BringUpResult upgrade(Attempt &attempt, tunnel::LiveTunnel bootstrap_tunnel,
                              const tunnel::TunnelParams &params) {
  DaemonState &state = attempt.state;
  ConnectSystem &system = attempt.system;
  state.live_tunnel = std::move(bootstrap_tunnel);
  std::optional<Result<PqKeys>> exchanged;
  if (!away(attempt, [&] { exchanged.emplace(system.pq.exchange(attempt.stop())); }))
    return tunnel::BringUpError{tunnel::SUPERSEDED_TEXT};
  Result<PqKeys> keys = std::move(*exchanged);
  const crypto::SecretText fallback_key(state.store.device ? std::string_view(state.store.device->private_key)
                                                           : std::string_view());
  // The bootstrap tunnel goes the way every tunnel goes.
  tunnel::Owners machine = attempt_owners(attempt);
  machine.drop_tunnel();
  if (keys)
    return system.bring_up.bring_up(params, keys->private_key.view(), std::optional(keys->preshared_key), false,
                                    machine);

  system.log("post-quantum: " + keys.error());
  state.pq_retry_after = system.clock.monotonic_now() + std::chrono::seconds(PQ_RETRY_DELAY);
  return system.bring_up.bring_up(params, fallback_key.view(), std::nullopt, false, machine);
}

} // namespace

Result<void> connect(DaemonState &state, const std::optional<std::string> &country, ConnectSystem &system) {
  Attempt attempt{state, system, state.wish};
  if (country) {
    if (*country == "auto")
      state.store.country.reset();
    else
      state.store.country = *country;
  }
  state.store.should_connect = true;
  save_store(state);

  // The lock stays held until the tunnel is up; statuses meanwhile show this,
  // from before the old tunnel goes: its routes are gone at once.
  state.tunnel = Tunnel::Connecting{};
  publish_status(state);
  owners(state, system.runner).drop_tunnel();

  auto account = require_login(state);
  if (!account) return std::move(account).take_error();

  // Behind the block only the relays can be reached: the control plane
  // would only be waited on until its time-out. The held device and relay
  // list serve, and the refresh is owed until the tunnel is up.
  const bool blocked = state.kill_switch.blocking();
  // Every relay of the held list failed behind the block: what the control
  // plane says now (relays withdrawn or re-keyed, the device removed) is
  // asked for as on any connect; the rules stay as they are.
  const bool held_list_spent =
      blocked && state.relay_list && !state.failed_relays.empty() && !untried_relay(state, system.clock.unix_now());
  const bool from_held_list = blocked && state.relay_list && !held_list_spent;
  auto device = blocked && !held_list_spent && state.store.device ? Result<DeviceKey>(*state.store.device)
                                                                  : ensure_device(attempt, *account);
  if (!device) return std::move(device).take_error();

  if (!from_held_list) {
    auto fetched = refresh_relays(attempt, *account);
    if (!fetched) return std::move(fetched).take_error();
    if (held_list_spent && !*fetched) {
      // The next round tries the held relays again, in case the network
      // was what failed them.
      state.failed_relays.clear();
      return fail(HELD_RELAYS_FAILED_TEXT);
    }
  } else {
    state.refresh_failed = true;
  }

  auto relay = untried_relay(state, system.clock.unix_now());
  if (!relay) return fail(NO_SERVER_TEXT);
  auto relay_key = relay_key_hex(relay->public_key);
  if (!relay_key) return std::move(relay_key).take_error();
  tunnel::TunnelParams params = tunnel_params(state, *device, *relay, std::move(*relay_key));

  bool bootstrap = wait_over(state.pq_retry_after, system.clock.monotonic_now());
  tunnel::BringUpResult result = first_bring_up(attempt, *device, params, bootstrap);
  if (bootstrap) {
    if (auto *up = std::get_if<tunnel::LiveTunnel>(&result)) result = upgrade(attempt, std::move(*up), params);
  }

  if (auto *failed = std::get_if<tunnel::BringUpError>(&result)) {
    if (state.wish != attempt.wish) return fail(tunnel::SUPERSEDED_TEXT);
    // Behind the block the next attempt starts from the list held now.
    if (blocked && !system.cancel.load()) state.failed_relays.insert(relay->name);
    return fail(std::move(failed->message));
  }

  tunnel::LiveTunnel &live = std::get<tunnel::LiveTunnel>(result);
  state.refresh_owed = from_held_list;
  state.store.protected_ = state.store.kill_switch;
  save_store(state);
  state.live_tunnel = std::move(live);
  state.tunnel = Tunnel::Connected{relay->name, relay->country_name, relay->city};
  return {};
}

} // namespace tindrell::daemon
