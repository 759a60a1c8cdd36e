// Recording stand-ins for what a connect and a key rotation reach beyond the
// daemon state: the random source, the tunnel bring-up, the post-quantum
// exchange and the commands a torn-down tunnel runs.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "main/connect_seams.hpp"
#include "tindrell/testing/scripted_runner.hpp"
#include "tunnel/commands.hpp"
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
  std::optional<std::string> block_token;
  tunnel::DnsBackup held_dns;
};

// Each call takes the next scripted step (the last repeats): up, or a failure
// with a text. Like the real bring-up it hands the block token on: an up
// tunnel holds the token it was given (or a new one when the kill switch is on
// and none was given), a failure gives it back.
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
                                 std::optional<std::string> block_token, const tunnel::DnsBackup &held_dns,
                                 const tunnel::DnsBackupKeeper &keep_dns,
                                 const tunnel::PfTokenLedger &ledger) override {
    std::optional<std::string> preshared;
    if (preshared_key) preshared.emplace(preshared_key->view());
    const tunnel::DnsBackup held = held_dns; // the keeper below may replace what it refers to
    calls.push_back({params, std::string(private_key), preshared, bootstrap, block_token, held});
    Step step = steps.empty() ? Step{Up{}} : steps.front();
    if (steps.size() > 1) steps.pop_front();
    if (auto *f = std::get_if<Fail>(&step)) return tunnel::BringUpError{f->message, block_token};
    tunnel::LiveTunnel live(runner_);
    live.interface_name = "utun" + std::to_string(10 + made++);
    live.pf_token = block_token;
    if (!live.pf_token && params.kill_switch) {
      live.pf_token = "pf-" + std::to_string(++new_tokens);
      if (ledger.taken) ledger.taken(*live.pf_token);
    }
    // A full tunnel changes the DNS servers last, as the real one does.
    // Services still held from an earlier tunnel keep their entries.
    const tunnel::DnsBackup backup = held.empty() ? DNS_BACKUP : held;
    if (!bootstrap && keep_dns) keep_dns(backup);
    if (!bootstrap && on_dns_change) on_dns_change();
    live.flush_on_teardown = params.kill_switch;
    if (!bootstrap) live.dns_backup = backup;
    live.quantum = preshared_key.has_value();
    live.connected_since = 1234;
    return live;
  }

  inline static const tunnel::DnsBackup DNS_BACKUP = {{"Wi-Fi", {"192.168.1.1"}}};
  std::deque<Step> steps;
  std::vector<BringUpCall> calls;
  // Runs the moment a full tunnel would change the DNS servers.
  std::function<void()> on_dns_change;
  int new_tokens = 0;
  int made = 0; // tunnels made: utun10, utun11, ...

private:
  ProgramRunner &runner_;
};

class FakePqExchanger final : public PqExchanger {
public:
  Result<PqKeys> exchange() override {
    ++calls;
    return result;
  }
  Result<PqKeys> result = PqKeys{crypto::SecretText(std::string(64, 'e')), crypto::SecretText(std::string(64, 'f'))};
  int calls = 0;
};

} // namespace tindrell::daemon::testing
