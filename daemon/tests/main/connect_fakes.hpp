// Recording stand-ins for what a connect and a key rotation reach beyond the
// daemon state: the random source, the tunnel bring-up, the post-quantum
// exchange and the commands a torn-down tunnel runs.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "main/connect_seams.hpp"
#include "tindrell/testing/scripted_runner.hpp"
#include "tunnel/commands.hpp"
#include "tunnel/kill_switch.hpp"
#include "tunnel/live_tunnel.hpp"

namespace tindrell::daemon::testing {

// Fills each request with one byte value, the next call with the next value,
// so that every key it makes differs from the last; or fails as told.
class FakeRandom final : public crypto::RandomSource {
public:
  Result<void> fill(std::span<std::uint8_t> out) override {
    ++calls;
    if (failure) return fail(*failure);
    for (std::uint8_t &b : out)
      b = next;
    ++next;
    return {};
  }
  // The hex key that a 32-byte fill with `value` gives.
  static std::string key_hex(std::uint8_t value) {
    std::vector<std::uint8_t> bytes(32, value);
    return crypto::hex_encode(bytes);
  }
  std::uint8_t next = 0x41;
  std::optional<std::string> failure;
  int calls = 0;
};

// Every command succeeds with no output; the lines are kept.
class RecordingRunner final : public tindrell::testing::ScriptedRunner {
public:
  // How many times the tunnel on this interface was taken down.
  int teardowns_of(const std::string &interface_name) const {
    int n = 0;
    for (const std::string &l : lines())
      if (l == "route -q -n delete -inet 0.0.0.0/1 -interface " + interface_name) ++n;
    return n;
  }
};

struct BringUpCall {
  tunnel::TunnelParams params;
  std::string private_key;
  std::optional<std::string> preshared_key;
  bool bootstrap = false;
  std::optional<std::string> held; // the kill switch's reference when the call came
  tunnel::DnsBackup held_dns;      // what the DNS override held when called
};

// Answers the kill switch's pfctl steps out of the test's sight: the enable
// step names the next reference when asked to.
class FakePfctl final : public tindrell::testing::ScriptedRunner {
protected:
  Answer on_run(const ProgramSpec &spec) override {
    ProgramResult outcome;
    if (spec.args == std::vector<std::string>{"-E"} && next) outcome.err = "Token : " + *std::exchange(next, {}) + "\n";
    return outcome;
  }

public:
  std::optional<std::string> next;
};

// Each call takes the next scripted step (the last repeats): up, or a failure
// with a text. Like the real bring-up it asks the kill switch for the tunnel's
// rules: an up tunnel keeps the reference held (or a new one when the kill
// switch is on and none is held); a failure leaves the kill switch as it was.
// A full tunnel points DNS at its servers through the override, on a machine
// with one service, Wi-Fi, whose own server is DNS_BACKUP's.
class FakeBringUp final : public TunnelBringUp {
public:
  struct Up {};
  struct Fail {
    std::string message;
  };
  using Step = std::variant<Up, Fail>;

  explicit FakeBringUp(ProgramRunner &runner) : runner_(runner) {}

  tunnel::BringUpResult bring_up(const tunnel::TunnelParams &params, std::string_view private_key,
                                 const std::optional<crypto::SecretText> &preshared_key, bool bootstrap,
                                 tunnel::Owners &owners) override {
    std::optional<std::string> preshared;
    if (preshared_key) preshared.emplace(preshared_key->view());
    calls.push_back(
        {params, std::string(private_key), preshared, bootstrap, owners.kill_switch().held(), owners.dns().backup()});
    if (cancel && cancel->load()) return tunnel::BringUpError{"Cancelled."};
    Step step = steps.empty() ? Step{Up{}} : steps.front();
    if (steps.size() > 1) steps.pop_front();
    if (silent_hosts.contains(params.relay_host))
      step = Fail{"The server did not answer. Your network may block VPN traffic."};
    if (auto *f = std::get_if<Fail>(&step)) return tunnel::BringUpError{f->message};
    tunnel::LiveTunnel live(tunnel::TunnelRoutes(runner_, "utun" + std::to_string(10 + made++), "", {}));
    if (params.kill_switch && !owners.kill_switch().held()) pfctl_.next = "pf-" + std::to_string(++new_tokens);
    (void)owners.load_rules(pfctl_, live.interface_name(), {}, false, params.kill_switch);
    // The handshake is waited for as the real bring-up waits for it.
    if (handshake_wait && !owners.away_holding(live, [&] { handshake_wait([&] { return owners.stopped(); }); }))
      return tunnel::BringUpError{tunnel::SUPERSEDED_TEXT};
    // A full tunnel changes the DNS servers last, as the real one does, and
    // fails when their record could not be saved.
    if (!bootstrap)
      if (auto applied = owners.point_dns(machine_, "10.64.0.1", "fc00::1", {}); !applied)
        return tunnel::BringUpError{applied.error()};
    live.quantum = preshared_key.has_value();
    live.connected_since = 1234;
    return live;
  }

  inline static const tunnel::DnsBackup DNS_BACKUP = {{"Wi-Fi", {"192.168.1.1"}}};
  std::deque<Step> steps;
  // Relays that answer no handshake, whatever the steps say.
  std::set<std::string> silent_hosts;
  std::vector<BringUpCall> calls;
  // Runs the moment a full tunnel would change the DNS servers.
  std::function<void()> on_dns_change;
  // Runs where the real bring-up waits for the handshake, with the check
  // that ends the real one early.
  std::function<void(const std::function<bool()> &stop)> handshake_wait;
  // Looked at first, as the real bring-up looks at its cancel flag.
  const std::atomic<bool> *cancel = nullptr;
  int new_tokens = 0;
  int made = 0; // tunnels made: utun10, utun11, ...

private:
  // The machine's network services as the DNS override sees them.
  class Machine final : public tindrell::testing::ScriptedRunner {
  public:
    explicit Machine(FakeBringUp &owner) : owner_(owner) {}

  protected:
    Answer on_run(const ProgramSpec &spec) override {
      ProgramResult outcome;
      if (spec.program != "networksetup" || spec.args.empty()) return outcome;
      if (spec.args[0] == "-listallnetworkservices")
        outcome.out = "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n";
      else if (spec.args[0] == "-getdnsservers")
        outcome.out = "192.168.1.1\n";
      else if (spec.args[0] == "-setdnsservers" && owner_.on_dns_change)
        owner_.on_dns_change();
      return outcome;
    }

  private:
    FakeBringUp &owner_;
  };

  ProgramRunner &runner_;
  FakePfctl pfctl_;
  Machine machine_{*this};
};

class FakePqExchanger final : public PqExchanger {
public:
  Result<PqKeys> exchange(const std::function<bool()> &) override {
    ++calls;
    return result;
  }
  Result<PqKeys> result = PqKeys{crypto::SecretText(std::string(64, 'e')), crypto::SecretText(std::string(64, 'f'))};
  int calls = 0;
};

} // namespace tindrell::daemon::testing
