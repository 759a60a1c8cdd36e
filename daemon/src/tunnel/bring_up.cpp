/*
 * Brings up one tunnel in a fixed order, each step resting on the one before: check the inputs,
 * resolve the relay, read the default route, create an engine, configure it, wait for a handshake
 * and, unless bootstrapping, set DNS. The resolving and the handshake wait run through `owners`,
 * which can report that the bring-up was superseded. The LiveTunnel built on the way is handed
 * back on success; once it exists, a failed step passes it to fail_tunnel instead. Cancellation is
 * a shared flag, polled during the wait and looked at once more after it.
 */
#include "tunnel/bring_up.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <iostream>

#include "platform/unique_fd.hpp"
#include "tindrell/os_descriptors.hpp"
#include "tunnel/address.hpp"
#include "tunnel/owners.hpp"

namespace tindrell::tunnel {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

std::string cut_at_slash(const std::string &address) { return address.substr(0, address.find('/')); }

// Keys and addresses reach the configuration text and command arguments:
// only their plain forms pass.
Result<void> check_inputs(const TunnelParams &params, std::string_view private_key,
                          const std::optional<crypto::SecretText> &preshared_key) {
  // Error texts for keys never quote the value, unlike those for addresses below: a key must not
  // end up in a message.
  if (!is_hex_key(private_key)) return fail("invalid private key");
  if (preshared_key && !is_hex_key(preshared_key->view())) return fail("invalid preshared key");
  if (!is_hex_key(params.relay_key)) return fail("invalid relay key");
  // Only the part before the slash is checked, and configure uses only that part, adding its own
  // prefix lengths.
  if (!ipv4_literal(cut_at_slash(params.ipv4))) return fail("invalid tunnel address " + cut_at_slash(params.ipv4));
  if (!ipv6_literal(cut_at_slash(params.ipv6))) return fail("invalid tunnel address " + cut_at_slash(params.ipv6));
  return {};
}

// Gives one IPv4 address. A literal skips the resolver, and an IPv6 literal is refused without a
// lookup. Otherwise the first IPv4 answer in the resolver's order wins; an empty or IPv6-only
// answer is an error.
Result<std::string> resolve_relay(TunnelSystem &system, const std::string &host) {
  if (auto literal = ipv4_literal(host)) return *literal;
  if (ipv6_literal(host)) return fail("relay " + host + " has no IPv4 address");
  auto addresses = system.resolve(host);
  if (!addresses) return fail("cannot resolve relay " + host + ": " + addresses.error());
  for (const auto &address : *addresses)
    if (auto literal = ipv4_literal(address)) return *literal;
  return fail("relay " + host + " has no IPv4 address");
}

// Tries utun10, utun11 and so on up to utun63 and keeps the first engine that starts. `out` owns
// it; the returned pointer only borrows it. Each failure overwrites the last, so the final message
// carries the error of utun63.
Result<platform::Engine *> create_engine(TunnelSystem &system, std::unique_ptr<platform::Engine> &out) {
  std::string last_error;
  for (unsigned unit = UTUN_FIRST; unit <= UTUN_LAST; ++unit) {
    auto engine = system.engines.create("utun" + std::to_string(unit), ENGINE_THREADS);
    if (engine) {
      out = std::move(*engine);
      return out.get();
    }
    last_error = engine.error();
  }
  // The engine's own error says what failed (out of descriptors, no
  // permission, every unit taken); a guess at the cause would mislead.
  return fail("cannot create the tunnel interface: " + last_error);
}

// From the record's creation on, a failure takes the half-built tunnel down;
// rules loaded for it stay and block.
BringUpError fail_tunnel(LiveTunnel tunnel, Owners &owners, std::string message) {
  // The tunnel is moved away here, so callers must return at once and not touch theirs again.
  owners.drop_unfinished(std::move(tunnel));
  return BringUpError{std::move(message)};
}

// The order matters: the engine gets its keys and first port, the interface its addresses, then
// the relay route is pinned and the rules are loaded. The tunnel's routes come last, so that no
// traffic is steered into it before the rest is in place. The first failure stops the sequence;
// the caller does the clean-up.
Result<void> configure(TunnelSystem &system, LiveTunnel &tunnel, const TunnelParams &params,
                       std::string_view private_key, bool bootstrap, Owners &owners) {
  ProgramRunner &runner = system.runner;
  auto name = engine_name(tunnel);
  if (!name) return std::move(name).take_error();

  // ports.front() needs at least one port, which bring_up_tunnel checks beforehand. The peer text
  // is a temporary that lives until this statement ends, so its view stays valid while the full
  // text is built.
  const crypto::SecretText config = private_key_config(
      private_key,
      peer_config_text(*tunnel.engine, params.relay_key, tunnel.relay_ipv4(), params.ports.front()).view());
  if (auto set = wg_set(system.engines.socket_dir(), *name, config.view()); !set) return set;

  const std::string &ifname = tunnel.interface_name();
  const std::string ipv4 = cut_at_slash(params.ipv4), ipv6 = cut_at_slash(params.ipv6);
  for (const auto &args : {std::vector<std::string>{ifname, "inet", ipv4 + "/32", ipv4, "alias"},
                           std::vector<std::string>{ifname, "inet6", ipv6, "prefixlen", "128", "alias"},
                           std::vector<std::string>{ifname, "mtu", std::to_string(TUNNEL_MTU), "up"}}) {
    auto done = run_command(runner, "ifconfig", args);
    if (!done) return std::move(done).take_error();
  }

  if (auto pinned = tunnel.routes.pin_relay(); !pinned) return pinned;

  // The rules get all the relay's ports, not just the first, because the handshake wait may move
  // on to a later one.
  auto ruled = owners.load_rules(runner, ifname, {{tunnel.relay_ipv4(), params.ports}}, params.local_network,
                                 params.kill_switch);
  if (!ruled) return ruled;

  return tunnel.routes.add(bootstrap);
}

// The tunnel's DNS servers that a host route into it can carry, each once;
// the check at the DNS step refuses the others.
std::vector<std::string> carried_dns_servers(TunnelSystem &system, const TunnelParams &params,
                                             const std::string &relay_ipv4, const DefaultRoute &route) {
  const std::vector<LinkNetwork> links = system.links("");
  std::vector<std::string> servers;
  for (const std::string *server :
       {&params.dns_ipv4, &params.dns_ipv6, &params.plain_dns_ipv4, &params.plain_dns_ipv6}) {
    // The literal check's own text is compared and stored, so a plain server equal to the main one
    // is listed once.
    auto literal = ipv4_literal(*server);
    if (!literal) literal = ipv6_literal(*server);
    if (!literal || !check_tunnel_dns(*literal, relay_ipv4, links, route.gateway.value_or(""))) continue;
    if (std::find(servers.begin(), servers.end(), *literal) == servers.end()) servers.push_back(*literal);
  }
  return servers;
}

// A pair is used only when both its servers are routed into the tunnel: the
// check comes before the probe, which would otherwise ask outside it. The
// routing table has the last word, for both families.
Result<void> check_pair(TunnelSystem &system, const std::string &server4, const std::string &server6,
                        const LiveTunnel &tunnel, const std::vector<LinkNetwork> &links) {
  const std::string gateway = tunnel.routes.pinned().gateway.value_or("");
  for (const std::string *server : {&server4, &server6}) {
    if (auto ok = check_tunnel_dns(*server, tunnel.relay_ipv4(), links, gateway); !ok) return ok;
    if (auto ok = check_routed_into(system.runner, *server, tunnel.interface_name()); !ok) return ok;
  }
  return {};
}

// Tries the main pair, then the plain pair if it differs. Only the IPv4 server of a pair is
// probed; its IPv6 partner is taken along on that evidence. A pair that fails check_pair ends the
// step at once, so a refused main pair does not lead to the plain one.
Result<void> set_tunnel_dns(TunnelSystem &system, const LiveTunnel &tunnel, const TunnelParams &params,
                            Owners &owners) {
  if (!ipv4_literal(params.dns_ipv4)) return fail("invalid DNS address");
  // The machine's own addresses, the tunnel's among them.
  const std::vector<LinkNetwork> links = system.links("");
  if (auto ok = check_pair(system, params.dns_ipv4, params.dns_ipv6, tunnel, links); !ok) return ok;
  std::string server4, server6;
  if (dns_probe(system.dns_probe_target(params.dns_ipv4), system.dns_probe)) {
    server4 = params.dns_ipv4;
    server6 = params.dns_ipv6;
  } else if (params.dns_differs && ipv4_literal(params.plain_dns_ipv4)) {
    if (auto ok = check_pair(system, params.plain_dns_ipv4, params.plain_dns_ipv6, tunnel, links); !ok) return ok;
    if (!dns_probe(system.dns_probe_target(params.plain_dns_ipv4), system.dns_probe))
      return fail("Connected to the server, but no traffic goes through. Try another location.");
    server4 = params.plain_dns_ipv4;
    server6 = params.plain_dns_ipv6;
  } else {
    return fail("Connected to the server, but no traffic goes through. Try another location.");
  }
  // Both pairs are passed on whichever one answered the probe.
  const DnsOverride::ServerSets tunnel_sets = {{params.dns_ipv4, params.dns_ipv6},
                                               {params.plain_dns_ipv4, params.plain_dns_ipv6}};
  auto applied = owners.point_dns(system.runner, server4, server6, tunnel_sets);
  if (!applied) return std::move(applied).take_error();
  // Two different failures: an error result brings its own text, while a false value has none and
  // gets this one.
  if (!*applied) return fail("Could not set the DNS servers.");
  return {};
}

} // namespace

Result<std::vector<std::string>> system_resolve(const std::string &host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo *found = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  // getaddrinfo returns its own codes, not errno values, hence gai_strerror. The list is freed
  // only on the success path, as a failure yields none.
  if (rc != 0) return fail(::gai_strerror(rc));
  std::vector<std::string> addresses;
  for (addrinfo *a = found; a; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ai_family == AF_INET)
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr, text, sizeof text);
    else if (a->ai_family == AF_INET6)
      ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(a->ai_addr)->sin6_addr, text, sizeof text);
    else
      continue;
    addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return addresses;
}

BringUpResult bring_up_tunnel(TunnelSystem &system, const TunnelParams &params, std::string_view private_key,
                              const std::optional<crypto::SecretText> &preshared_key, bool bootstrap, Owners &owners) {
  if (auto checked = check_inputs(params, private_key, preshared_key); !checked) return BringUpError{checked.error()};
  // A resolver may wait for its servers' time-outs.
  std::optional<Result<std::string>> resolved;
  // The dereference below counts on the lambda having run whenever `away` returns true.
  if (!owners.away([&] { resolved.emplace(resolve_relay(system, params.relay_host)); }))
    return BringUpError{SUPERSEDED_TEXT};
  auto &relay = *resolved;
  if (!relay) return BringUpError{relay.error()};
  // Read before the engine exists, so this is the route the machine uses without the new tunnel.
  auto route = default_route(system.runner);
  if (!route && is_no_network(route.error())) {
    // The tool's words help whoever reads the log, not the user.
    std::cerr << "no network: " << route.error() << std::endl;
    return BringUpError{NO_NETWORK_TEXT};
  }
  if (!route) return BringUpError{route.error()};
  // Until the LiveTunnel takes it over, this handle owns the engine, so an early return simply
  // destroys it.
  std::unique_ptr<platform::Engine> handle;
  auto created = create_engine(system, handle);
  if (!created) return BringUpError{created.error()};

  // Must come before the next statement, which moves the relay and route out.
  std::vector<std::string> dns_servers = carried_dns_servers(system, params, *relay, *route);
  LiveTunnel tunnel(
      TunnelRoutes(system.runner, handle->name(), std::move(*relay), std::move(*route), std::move(dns_servers)));
  // The routes object was built with handle->name() first, because the handle is empty after this
  // move.
  tunnel.engine = Engine{std::move(handle), tunnel.interface_name(), std::nullopt};
  tunnel.up_since = system.clock.monotonic_now();
  tunnel.connected_since = system.clock.unix_now();
  tunnel.quantum = preshared_key.has_value();

  if (params.ports.empty()) return fail_tunnel(std::move(tunnel), owners, "relay has no port");
  if (!tunnel.engine) return fail_tunnel(std::move(tunnel), owners, "tunnel closed");
  // Set before configure and handshake_wait, which both hand this engine record to
  // peer_config_text.
  tunnel.engine->preshared_key = preshared_key;

  if (auto configured = configure(system, tunnel, params, private_key, bootstrap, owners); !configured)
    return fail_tunnel(std::move(tunnel), owners, configured.error());
  auto wait = handshake_wait(tunnel, params);
  if (!wait) return fail_tunnel(std::move(tunnel), owners, wait.error());
  Result<void> waited;
  // On false the tunnel is not passed to fail_tunnel: a disconnect may already have taken it down
  // during the wait.
  if (!owners.away_holding(tunnel,
                           [&] { waited = wait_for_handshake(system, *wait, [&] { return owners.stopped(); }); }))
    return BringUpError{SUPERSEDED_TEXT};
  if (!waited) return fail_tunnel(std::move(tunnel), owners, waited.error());
  // The wait checks for cancelling before it asks for the handshake, so a cancel arriving just
  // after that check is caught here.
  if (system.cancel.load()) return fail_tunnel(std::move(tunnel), owners, "Cancelled.");
  if (bootstrap) return tunnel;

  // Comes after the handshake because the DNS probe needs a tunnel that carries traffic.
  if (auto set = set_tunnel_dns(system, tunnel, params, owners); !set)
    return fail_tunnel(std::move(tunnel), owners, set.error());
  return tunnel;
}

Result<HandshakeWait> handshake_wait(const LiveTunnel &tunnel, const TunnelParams &params) {
  auto name = engine_name(tunnel);
  if (!name) return std::move(name).take_error();
  HandshakeWait wait{std::move(*name), {}};
  // Starts at 1 as configure has already set port 0. With three ports there are two texts, and
  // next_ports[0] belongs to ports[1]; a single port gives an empty list.
  for (std::size_t k = 1; k < params.ports.size(); ++k)
    wait.next_ports.push_back(peer_config_text(*tunnel.engine, params.relay_key, tunnel.relay_ipv4(), params.ports[k]));
  return wait;
}

Result<void> wait_for_handshake(TunnelSystem &system, const HandshakeWait &wait, const std::function<bool()> &stop) {
  const platform::Clock &clock = system.clock;
  auto ended = [&] { return system.cancel.load() || (stop && stop()); };
  // One round more than there are texts, since round 0 uses the port already set. Three ports that
  // stay silent take about 3 x 8 = 24 s.
  for (std::size_t k = 0; k <= wait.next_ports.size(); ++k) {
    if (k > 0) {
      auto set = wg_set(system.engines.socket_dir(), wait.engine, wait.next_ports[k - 1].view());
      if (!set) return set;
    }
    const auto start = clock.monotonic_now();
    // Backdated by one interval so that the first pass nudges at once instead of a second later.
    auto last_nudge = start - NUDGE_INTERVAL;
    while (true) {
      const auto now = clock.monotonic_now();
      if (duration_cast<seconds>(now - start) >= PORT_WAIT) break;
      if (ended()) return fail("Cancelled.");
      auto stats = wg_get(system.engines.socket_dir(), wait.engine);
      // A failed query counts as "no handshake yet" and the polling goes on, so one bad read does
      // not end the bring-up.
      if (stats && stats->last_handshake) return {};
      // With a poll of 250 ms this comes true on about every fourth pass.
      if (duration_cast<seconds>(clock.monotonic_now() - last_nudge) >= NUDGE_INTERVAL) {
        nudge_tunnel(system.nudge);
        last_nudge = clock.monotonic_now();
      }
      clock.sleep(HANDSHAKE_POLL);
    }
  }
  // The last round can leave through the time limit, which is tested before the cancel check;
  // without this a late cancel would be reported as a silent server.
  if (ended()) return fail("Cancelled.");
  return fail("The server did not answer. Your network may block VPN traffic.");
}

void nudge_tunnel(const UdpDestination &destination) {
  platform::UniqueFd fd = open_socket(AF_INET, SOCK_DGRAM);
  if (!fd) return;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&any), sizeof any) != 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(destination.port);
  // inet_pton returns 1 only for a valid dotted address. The datagram goes where the routing table
  // points, so it reaches the engine only once the tunnel's routes are in.
  if (::inet_pton(AF_INET, destination.ipv4.c_str(), &to.sin_addr) != 1) return;
  (void)::sendto(fd.get(), "", 0, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

} // namespace tindrell::tunnel
