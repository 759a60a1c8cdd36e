#include "tunnel/bring_up.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_engine.hpp"
#include "fake_macos.hpp"
#include "macos_output.hpp"
#include "tindrell/program_runner.hpp"

namespace tindrell::tunnel {
namespace {

namespace macos = fakes::macos;
using Argv = std::vector<std::string>;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;

// Lower-case hex digits matter here: the same length in upper case is refused as an invalid relay
// key further down.
const std::string PRIVATE_KEY(64, 'a');
const std::string RELAY_KEY(64, 'b');
const std::string PRESHARED_KEY(64, 'c');
// Has to equal the reference printed in macos::PFCTL_ENABLE_STDERR, since the tests expect the
// kill switch to hold exactly this after `pfctl -E`.
const std::string NEW_TOKEN = "6055484013722148793";
constexpr std::uint64_t UNIX_START = 1'700'000'000;

// A clock that stands still until someone sleeps. Both readings come from the one counter `ms`, so
// they cannot drift apart, and an eight-second wait costs no real time.
class FakeClock final : public platform::Clock {
public:
  std::chrono::steady_clock::time_point monotonic_now() const override {
    // Starts at 1,000,000 ms, so that simulated time zero is not the zero time point of the steady
    // clock.
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(1'000'000 + ms.load()));
  }
  // Whole seconds, rounded down: at ms = 1999 this gives UNIX_START + 1.
  std::uint64_t unix_now() const override { return UNIX_START + static_cast<std::uint64_t>(ms.load() / 1000); }
  void sleep(std::chrono::milliseconds d) const override {
    // Time moves first and the hook runs after it, so a hook that tests for ms == 3000 sees the
    // moment the sleep ends. It fires only if some sleep ends exactly there.
    ms += d.count();
    if (on_sleep) on_sleep(ms.load());
  }
  // Mutable because sleep() is const in the interface, and atomic so that it can be read from
  // other threads.
  mutable std::atomic<std::int64_t> ms{0};
  std::function<void(std::int64_t)> on_sleep;
};

// A UDP socket on a loopback address: counts what arrives and, when asked,
// answers DNS queries.
class LoopbackUdp {
public:
  // Port 0 lets the system choose a free port, and getsockname() then reads back which one it was.
  // When the bind fails no thread is started, and the caller has to ask bound() before relying on
  // the socket.
  LoopbackUdp(const char *address, std::uint16_t port, bool answer) : answer_(answer) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &at.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
    socklen_t len = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&at), &len);
    port_ = ntohs(at.sin_port);
    if (bound_) thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackUdp() {
    // The order counts: the thread is told to stop and joined before the descriptor is closed, or
    // it could go on polling a number that the system has already given to another file.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  std::uint16_t port() const { return port_; }
  // Counts each datagram read, answered or not, so a silent server still shows that it was probed.
  int received() const { return received_.load(); }
  // May be called while the thread is serving; `answer_` is atomic for that reason.
  void set_answer(bool answer) { answer_ = answer; }

private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 10 ms limit bounds how long the destructor waits for the thread: a quiet socket would
      // otherwise hold it in poll() and `stop_` would go unread.
      if (::poll(&p, 1, 10) <= 0) continue;
      char buffer[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (n < 0) continue;
      ++received_;
      // A reply copies the two-byte query ID, so anything shorter is counted but not answered.
      if (answer_ && n >= 2) {
        // A bare 12-byte DNS header: the query's own ID, then flags that mark a response without
        // error. The remaining bytes are zero, so it announces no records at all; the bring-up
        // takes that as a sign of life.
        char reply[12] = {buffer[0], buffer[1], char(0x81), char(0x80)};
        ::sendto(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr *>(&from), len);
      }
    }
  }
  int fd_;
  bool bound_ = false;
  std::uint16_t port_ = 0;
  std::atomic<bool> answer_;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

const Argv ROUTE_GET = {"route", "-n", "get", "-inet", "default"};
const Argv LIST = {"networksetup", "-listallnetworkservices"};
// FLUSH and HUP go together, in this order: once after the DNS servers are set and once more at
// the end of a teardown.
const Argv FLUSH = {"dscacheutil", "-flushcache"};
const Argv HUP = {"killall", "-HUP", "mDNSResponder"};

// Strings the steps together in the order given, so that an expected sequence can be written step
// by step and compared as one list.
std::vector<Argv> join(std::initializer_list<std::vector<Argv>> parts) {
  std::vector<Argv> all;
  for (const auto &p : parts)
    all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Requires more than five words so that callers can read a[5], the destination, without a check of
// their own.
bool is_add(const Argv &a) { return a.size() > 5 && a[0] == "route" && a[3] == "add"; }

// The commands for one interface name, in the order the bring-up issues them. The addresses repeat
// what SetUp() puts into `params_`, so both have to change together. The relay's host route points
// at the physical gateway, not the tunnel, and is deleted before it is added, because an add over
// an existing entry fails with "File exists".
std::vector<Argv> interface_setup(const std::string &ifname) {
  return {{"ifconfig", ifname, "inet", "10.64.0.2/32", "10.64.0.2", "alias"},
          {"ifconfig", ifname, "inet6", "fc00:bbbb::2", "prefixlen", "128", "alias"},
          {"ifconfig", ifname, "mtu", "1380", "up"},
          {"route", "-q", "-n", "delete", "-inet", "192.0.2.10"},
          {"route", "-q", "-n", "add", "-inet", "192.0.2.10", "192.168.1.1"}};
}

// The DNS servers of the fixture: the chosen pair, then the plain one.
const char *const DNS_SERVERS[][2] = {
    {"-inet", "10.64.0.1"}, {"-inet6", "fc00:bbbb::1"}, {"-inet", "10.64.0.3"}, {"-inet6", "fc00:bbbb::3"}};

std::string host_prefix(const char *family, const std::string &address) {
  return address + (std::string(family) == "-inet" ? "/32" : "/128");
}

// The full tunnel carries every DNS server by a host route of its own, after
// the half ranges.
std::vector<Argv> full_routes(const std::string &ifname) {
  // Two halves cover the whole address range of a family, yet each is more specific than the
  // default route. They win over it while it stays in the table, where the relay's route still
  // needs its gateway.
  std::vector<Argv> routes = {{"route", "-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", ifname},
                              {"route", "-q", "-n", "add", "-inet", "128.0.0.0/1", "-interface", ifname},
                              {"route", "-q", "-n", "add", "-inet6", "::/1", "-interface", ifname},
                              {"route", "-q", "-n", "add", "-inet6", "8000::/1", "-interface", ifname}};
  for (auto [family, server] : DNS_SERVERS)
    routes.push_back({"route", "-q", "-n", "add", family, host_prefix(family, server), "-interface", ifname});
  // The table reads follow the adds. The failure case "bypass routes left" changes nothing but the
  // answer to the IPv4 read, so this is where routes that would lead around the tunnel are found.
  return join(
      {routes,
       {{"netstat", "-rna", "-f", "inet"}, {"netstat", "-rna", "-f", "inet6"}, {"netstat", "-rna", "-f", "inet"}}});
}

// Where the DNS step asks the routing table, for the chosen pair.
std::vector<Argv> dns_route_queries() {
  return {{"route", "-n", "get", "-inet", "10.64.0.1"}, {"route", "-n", "get", "-inet6", "fc00:bbbb::1"}};
}

// The routing table sends every DNS server of the fixture into `ifname`.
void answer_dns_routes(fakes::FakeMacos &fake, const std::string &ifname) {
  for (auto [family, server] : DNS_SERVERS)
    fake.answer({"route", "-n", "get", family, server}, macos::route_get_host(server, ifname));
}

std::vector<Argv> teardown_routes(const std::string &ifname) {
  // The order differs from the adds: the chosen server of a family goes right after that family's
  // halves, then the plain pair, and the relay's host route last. The list is the same however far
  // the bring-up got, so it includes deletes for routes that were not yet added.
  return {{"route", "-q", "-n", "delete", "-inet", "0.0.0.0/1", "-interface", ifname},
          {"route", "-q", "-n", "delete", "-inet", "128.0.0.0/1", "-interface", ifname},
          {"route", "-q", "-n", "delete", "-inet", "10.64.0.1/32", "-interface", ifname},
          {"route", "-q", "-n", "delete", "-inet6", "::/1", "-interface", ifname},
          {"route", "-q", "-n", "delete", "-inet6", "8000::/1", "-interface", ifname},
          {"route", "-q", "-n", "delete", "-inet6", "fc00:bbbb::1/128", "-interface", ifname},
          {"route", "-q", "-n", "delete", "-inet", "10.64.0.3/32", "-interface", ifname},
          {"route", "-q", "-n", "delete", "-inet6", "fc00:bbbb::3/128", "-interface", ifname},
          {"route", "-q", "-n", "delete", "-inet", "192.0.2.10"}};
}

// The peer part of an engine request, without the empty line that ends a request; callers append
// that themselves. With replace_peers=true a later request for another port takes the place of the
// peer instead of adding a second one.
std::string peer(std::uint16_t port, bool preshared) {
  return "replace_peers=true\npublic_key=" + RELAY_KEY + "\n" +
         (preshared ? "preshared_key=" + PRESHARED_KEY + "\n" : std::string()) +
         "endpoint=192.0.2.10:" + std::to_string(port) +
         "\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n"
         "allowed_ip=0.0.0.0/0\nallowed_ip=::/0\n";
}

// Holds the state that outlives a single bring-up: the tunnel slot, the kill switch and the DNS
// override. bring_up() lends them through an Owners, so a test can look at them afterwards or, in
// a wait hook, act on them as another request would.
class BringUpTest : public ::testing::Test {
protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the X's in place, which is why the template is a plain
    // mutable string.
    std::string templ = (std::filesystem::temp_directory_path() / "bring-up.XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ + "/";
    // The engine is given the simulated time, so the at_ms of each recorded request can be
    // compared with exact numbers.
    engines_ = std::make_unique<fakes::FakeEngineFactory>(dir_, [this] { return clock_.ms.load(); });
    ASSERT_TRUE(chosen_dns_.bound() && nudges_.bound());
    for (int i = 0; i < 20 && !plain_dns_; ++i) {
      plain_dns_ = std::make_unique<LoopbackUdp>("127.0.0.2", chosen_dns_.port(), true);
      if (!plain_dns_->bound()) plain_dns_.reset();
    }
    ASSERT_TRUE(plain_dns_);

    fake_.answer(ROUTE_GET, macos::route_get_default("en0", "192.168.1.1"));
    // The answer is on standard error, with standard output empty: that is where the new pf
    // reference is read from.
    fake_.answer({"pfctl", "-E"}, "", macos::PFCTL_ENABLE_STDERR);
    // An IPv4 table without routes that bypass the tunnel, so the check after the full routes
    // passes.
    fake_.answer({"netstat", "-rna", "-f", "inet"}, macos::NETSTAT_INET_EMPTY);
    fake_.answer(LIST, "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n");
    fake_.answer({"networksetup", "-getdnsservers", "Wi-Fi"}, "192.168.1.1\n");
    // utun10 is the first unit tried. A test that ends up on another unit has to register these
    // answers again for that name.
    answer_dns_routes(fake_, "utun10");

    params_.ipv4 = "10.64.0.2/32";
    params_.ipv6 = "fc00:bbbb::2/128";
    params_.relay_host = "192.0.2.10";
    // Tried in this order, eight seconds each, so a relay that stays silent costs 24 simulated
    // seconds.
    params_.ports = {51820, 443, 53};
    params_.relay_key = RELAY_KEY;
    params_.dns_ipv4 = "10.64.0.1";
    params_.dns_ipv6 = "fc00:bbbb::1";
    params_.plain_dns_ipv4 = "10.64.0.3";
    params_.plain_dns_ipv6 = "fc00:bbbb::3";
    params_.kill_switch = true;
  }
  void TearDown() override {
    // The engines work in `dir_`, so they go before the directory is removed.
    engines_.reset();
    std::filesystem::remove_all(dir_);
  }

  // `token`: the reference of a block held when the bring-up starts.
  BringUpResult bring_up(bool bootstrap = false, std::optional<std::string> psk = std::nullopt,
                         std::optional<std::string> token = "5") {
    // The default "5" stands for a block left from earlier, so giving it back shows up as `pfctl
    // -X 5`. Without a token the kill switch starts out holding nothing.
    kill_switch_ = token ? KillSwitch::holding_block(PfReference(runner_, *token)) : KillSwitch();
    TunnelSystem system{runner_, *engines_, clock_, cancel_};
    system.resolve = [this](const std::string &host) -> Result<std::vector<std::string>> {
      // Noted before the answer is chosen, so failed lookups are counted too, and an empty list
      // proves the resolver was not asked.
      lookups_.push_back(host);
      if (resolved_) return *resolved_;
      return fail("Name or service not known");
    };
    system.nudge = {"127.0.0.1", nudges_.port()};
    system.dns_probe = {chosen_dns_.port(), std::chrono::milliseconds(50), 1};
    // The servers' stand-ins answer on loopback; any other server on an
    // address where nothing listens.
    system.dns_probe_target = [](const std::string &server) -> std::string {
      // Only the IPv4 server of each pair leads to a live socket. The IPv6 ones fall through to
      // the silent address, so a pair counts as answering through its IPv4 server alone.
      if (server == "10.64.0.1") return "127.0.0.1";
      if (server == "10.64.0.3") return "127.0.0.2";
      return "127.0.0.3";
    };
    system.links = [this](const std::string &) { return links_; };
    std::optional<crypto::SecretText> preshared;
    if (psk) preshared.emplace(*psk);
    dns_ = DnsOverride(); // each bring-up finds the machine's own servers in place
    // The save callback notes the DNS backup as it stands, then runs the test's hook, and only
    // then returns. The hook therefore sees the state at the moment of writing, before the
    // bring-up takes its next step.
    Owners owners(no_tunnel_, kill_switch_, dns_, runner_, [this]() -> Result<void> {
      saved_dns_.push_back(dns_.backup());
      if (on_save_) on_save_();
      return save_result_;
    });
    // Without a hook the bring-up keeps the lock through its waits. With one, `superseded_` is
    // read anew each time the wait asks, so a test can flip it from a sleep.
    if (away_) owners.let_waits_go_by(away_, [this] { return superseded_.load(); });
    return bring_up_tunnel(system, params_, PRIVATE_KEY, preshared, bootstrap, owners);
  }

  // Throws if the bring-up succeeded. In `ASSERT_TRUE(...) << error_of(result).message` that does
  // not matter, as the streamed part is evaluated only when the assertion fails.
  static const BringUpError &error_of(const BringUpResult &r) { return std::get<BringUpError>(r); }

  // A failed bring-up and the reference the kill switch holds after it.
  struct Failed {
    std::string message;
    std::optional<std::string> held;
    bool operator==(const Failed &) const = default;
  };
  // Reads the kill switch at the time of the call. In failed(bring_up()) the argument is evaluated
  // first, so `held` is the reference after the failure; a later bring-up would overwrite it.
  Failed failed(const BringUpResult &r) const { return {error_of(r).message, kill_switch_.held()}; }

  std::string dir_;
  fakes::FakeMacos fake_;
  // It is not told about `fake_`: the fake catches the programs by itself, which is what lets one
  // test put a fresh FakeMacos in front of the same runner.
  SystemProgramRunner runner_;
  FakeClock clock_;
  std::atomic<bool> cancel_{false};
  std::unique_ptr<fakes::FakeEngineFactory> engines_;
  LoopbackUdp chosen_dns_{"127.0.0.1", 0, true};
  // A pointer because it can be bound only in SetUp(), once the port of `chosen_dns_` is known.
  std::unique_ptr<LoopbackUdp> plain_dns_;
  // Never answers; it only counts the nudges sent during the handshake wait.
  LoopbackUdp nudges_{"127.0.0.1", 0, false};
  TunnelParams params_;
  KillSwitch kill_switch_;
  // The bring-up's tunnel comes back, and is in here only while it waits
  // without the lock.
  std::optional<LiveTunnel> no_tunnel_;
  Owners::Away away_;                   // none: every wait with the lock held
  std::atomic<bool> superseded_{false}; // a newer wish, as the waits see it without the lock
  std::function<void()> on_save_;
  Result<void> save_result_; // what every save gives
  DnsOverride dns_;
  std::vector<DnsBackup> saved_dns_; // the override's backup at each save
  std::vector<std::string> lookups_;
  std::optional<std::vector<std::string>> resolved_;
  std::vector<LinkNetwork> links_;
};

// Pins the complete order of commands, not just their presence. The relay's route and the pf rules
// come before traffic is turned into the tunnel, and the system's DNS servers change last, after
// the handshake and the probe.
TEST_F(BringUpTest, FullTunnelGoldenSequenceAndItsTeardown) {
  auto result = bring_up();
  ASSERT_TRUE(std::holds_alternative<LiveTunnel>(result)) << error_of(result).message;
  auto tunnel = std::get<LiveTunnel>(std::move(result));

  EXPECT_EQ(fake_.calls(),
            join({{ROUTE_GET},
                  interface_setup("utun10"),
                  {{"pfctl", "-a", "com.apple/tindrell", "-f", "-"}, {"pfctl", "-E"}, {"pfctl", "-X", "5"}},
                  full_routes("utun10"),
                  dns_route_queries(),
                  {LIST,
                   {"networksetup", "-getdnsservers", "Wi-Fi"},
                   {"networksetup", "-setdnsservers", "Wi-Fi", "10.64.0.1", "fc00:bbbb::1"},
                   FLUSH,
                   HUP}}));
  // Call 6 is the rule load: call 0 is the route query and calls 1 to 5 set up the interface. With
  // `quick` the first matching rule decides, so the block at the end catches only what no pass
  // rule took. The relay rule names all three ports, so a switch to 443 or 53 is not blocked.
  EXPECT_EQ(fake_.input_of(6),
            "pass out quick on lo0 all\n"
            "pass out quick on utun10 all\n"
            "pass out quick inet proto udp from any to 192.0.2.10 port { 51820, 443, 53 } user root\n"
            "pass out quick inet proto udp from any port 68 to { 255.255.255.255, "
            "10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 } port 67\n"
            "pass out quick inet6 proto udp from any port 546 to { ff02::1:2, fe80::/10 } port 547\n"
            "pass out quick inet6 proto icmp6 all icmp6-type { neighbrsol, neighbradv, routersol }\n"
            "block drop out quick all\n");
  // One set and one get: the handshake is there on the first poll. Nothing has slept by then,
  // which is why connected_since below is exactly UNIX_START.
  EXPECT_THAT(engines_->request_texts(),
              ElementsAre("set=1\nprivate_key=" + PRIVATE_KEY + "\n" + peer(51820, false) + "\n", "get=1\n"));

  EXPECT_EQ(tunnel.interface_name(), "utun10");
  EXPECT_EQ(tunnel.routes.pinned(), (DefaultRoute{"en0", "192.168.1.1"}));
  EXPECT_EQ(dns_.backup(), (DnsBackup{{"Wi-Fi", {"192.168.1.1"}}}));
  EXPECT_THAT(saved_dns_, Contains(DnsBackup{{"Wi-Fi", {"192.168.1.1"}}}));
  ASSERT_TRUE(tunnel.engine);
  EXPECT_EQ(tunnel.engine->name, "utun10");
  // The new reference has replaced "5", which went back with the `pfctl -X 5` in the sequence
  // above.
  EXPECT_EQ(kill_switch_.held(), NEW_TOKEN);
  EXPECT_EQ(tunnel.connected_since, UNIX_START);
  EXPECT_FALSE(tunnel.rekey_started);
  EXPECT_EQ(tunnel.relay_ipv4(), "192.0.2.10");
  EXPECT_TRUE(kill_switch_.guarding());
  EXPECT_FALSE(tunnel.quantum);
  EXPECT_EQ(engine_name(tunnel).value(), "utun10");
  EXPECT_EQ(plain_dns_->received(), 0);

  const auto before = fake_.calls().size();
  kill_switch_.lift(runner_, {});             // the rules go first
  { LiveTunnel dropped = std::move(tunnel); } // dropping is a teardown
  teardown_tunnel(std::move(tunnel));         // the moved-from record does nothing
  auto calls = fake_.calls();
  // An exact match, so it also shows what a teardown leaves out: no networksetup call, because the
  // DNS backup belongs to `dns_` and not to the tunnel, and no second round of deletes from the
  // moved-from record.
  EXPECT_EQ(std::vector<Argv>(calls.begin() + before, calls.end()),
            join({{{"pfctl", "-a", "com.apple/tindrell", "-F", "all"}, {"pfctl", "-X", NEW_TOKEN}},
                  teardown_routes("utun10"),
                  {FLUSH, HUP}}));
  EXPECT_THAT(engines_->record().dropped, ElementsAre("utun10"));
}

// A bootstrap tunnel gets the same interface, relay route and pf rules, but then a single host
// route to 10.64.0.1. There are no half ranges, no table reads, no DNS probe and no cache flush.
TEST_F(BringUpTest, BootstrapRoutesOnlyTheInnerAddressAndSetsNoDns) {
  auto result = bring_up(true);
  ASSERT_TRUE(std::holds_alternative<LiveTunnel>(result)) << error_of(result).message;
  EXPECT_EQ(fake_.calls(), join({{ROUTE_GET},
                                 interface_setup("utun10"),
                                 {{"pfctl", "-a", "com.apple/tindrell", "-f", "-"},
                                  {"pfctl", "-E"},
                                  {"pfctl", "-X", "5"},
                                  {"route", "-q", "-n", "add", "-inet", "10.64.0.1/32", "-interface", "utun10"}}}));
  EXPECT_TRUE(dns_.backup().empty());
  // Saves may still happen for the pf reference; what must not appear in them is a DNS backup.
  EXPECT_THAT(saved_dns_, ::testing::Each(::testing::IsEmpty()));
  EXPECT_EQ(chosen_dns_.received(), 0);
}

TEST_F(BringUpTest, TakenUnitMovesEverythingToTheNext) {
  engines_->script([](fakes::FakeEngineScript &s) { s.taken = {"utun10"}; });
  // The DNS step accepts a server only when the routing table sends it into the tunnel's own
  // interface, so the answers have to name the unit that is finally used.
  answer_dns_routes(fake_, "utun11");
  auto result = bring_up();
  ASSERT_TRUE(std::holds_alternative<LiveTunnel>(result)) << error_of(result).message;
  EXPECT_THAT(engines_->record().tried, ElementsAre("utun10", "utun11"));
  auto calls = fake_.calls();
  for (const auto &expected : join({interface_setup("utun11"), full_routes("utun11")}))
    EXPECT_THAT(calls, Contains(expected));
  EXPECT_EQ(engines_->record().requests.front().name, "utun11");
  EXPECT_EQ(std::get<LiveTunnel>(result).interface_name(), "utun11");
}

// The engine is started after the default route is read but before any ifconfig or pfctl call.
// When no unit is free there is nothing to undo, and the old reference stays held.
TEST_F(BringUpTest, NoFreeUnitGivesTheLastEngineErrorAndTheTokenBack) {
  engines_->script([](fakes::FakeEngineScript &s) {
    for (unsigned unit = 10; unit <= 63; ++unit)
      s.taken.insert("utun" + std::to_string(unit));
  });
  auto result = bring_up();
  EXPECT_EQ(failed(result), (Failed{"cannot create the tunnel interface: Failed to create TUN device: "
                                    "device or resource busy",
                                    "5"}));
  // Units 10 to 63 inclusive: 63 - 10 + 1 = 54 attempts, after which the last engine error is the
  // one reported.
  EXPECT_EQ(engines_->record().tried.size(), 54u);
  EXPECT_EQ(fake_.calls(), std::vector<Argv>{ROUTE_GET});
}

TEST_F(BringUpTest, RelayHostResolution) {
  resolved_ = {"2001:db8::1", "192.0.2.20", "192.0.2.30"};
  params_.relay_host = "relay.example.test";
  ASSERT_TRUE(std::holds_alternative<LiveTunnel>(bring_up(true)));
  EXPECT_THAT(fake_.calls(), Contains(Argv{"route", "-q", "-n", "add", "-inet", "192.0.2.20", "192.168.1.1"}));

  struct Case {
    std::string host;
    std::optional<std::vector<std::string>> answer;
    std::string error;
    bool looked_up;
  };
  const Case cases[] = {
      {"relay.example.test", std::nullopt, "cannot resolve relay relay.example.test: Name or service not known", true},
      {"relay.example.test", std::vector<std::string>{"2001:db8::1"}, "relay relay.example.test has no IPv4 address",
       true},
      {"2001:db8::1", std::nullopt, "relay 2001:db8::1 has no IPv4 address", false},
  };
  for (const auto &c : cases) {
    lookups_.clear();
    params_.relay_host = c.host;
    resolved_ = c.answer;
    EXPECT_EQ(failed(bring_up()), (Failed{c.error, "5"})) << c.host;
    EXPECT_EQ(!lookups_.empty(), c.looked_up) << c.host;
  }
  lookups_.clear();
  params_.relay_host = "192.0.2.10";
  ASSERT_TRUE(std::holds_alternative<LiveTunnel>(bring_up(true)));
  EXPECT_TRUE(lookups_.empty());
}

TEST_F(BringUpTest, KeysAndAddressesAreCheckedBeforeAnythingRuns) {
  // 32 + 24 + 8 = 64 characters, the length of a real key, so a check of the length alone would
  // let it through. The engine's request is read line by line, and the middle part would then
  // become an endpoint line of its own.
  const std::string with_newline = std::string(32, 'a') + "\nendpoint=203.0.113.1:1\n" + std::string(8, 'a');
  struct Case {
    std::function<void(TunnelParams &)> change;
    std::optional<std::string> psk;
    std::string error;
  };
  // Each case breaks one value. "-a" would be read by ifconfig as an option, and the last one is a
  // well-formed address of the wrong family for its field.
  const Case cases[] = {
      {[&](TunnelParams &p) { p.relay_key = with_newline; }, std::nullopt, "invalid relay key"},
      {[](TunnelParams &p) { p.relay_key = std::string(64, 'B'); }, std::nullopt, "invalid relay key"},
      {[](TunnelParams &) {}, with_newline, "invalid preshared key"},
      {[](TunnelParams &p) { p.ipv4 = "-a"; }, std::nullopt, "invalid tunnel address -a"},
      {[](TunnelParams &p) { p.ipv6 = "10.64.0.2"; }, std::nullopt, "invalid tunnel address 10.64.0.2"},
  };
  for (const auto &c : cases) {
    // `params_` is put back after each case, so that one broken value does not hide the error of
    // the next.
    TunnelParams saved = params_;
    c.change(params_);
    EXPECT_EQ(failed(bring_up(false, c.psk)), (Failed{c.error, "5"}));
    params_ = saved;
  }
  // Not even the default route has been asked for: the checks come before the first command.
  EXPECT_TRUE(fake_.calls().empty());
  EXPECT_TRUE(engines_->record().tried.empty());
}

// The handshake succeeds on port 53 only, so all three ports are used. Just the first request
// carries the private key; the later ones replace the peer. They go out at 0, 8000 and 16000 ms,
// and the clock stops at 16000 because the first poll on port 53 finds the handshake.
TEST_F(BringUpTest, PresharedKeyAndPortSwitchesInTheConfigurationTexts) {
  engines_->script([](fakes::FakeEngineScript &s) { s.handshake_port = 53; });
  auto result = bring_up(false, PRESHARED_KEY);
  ASSERT_TRUE(std::holds_alternative<LiveTunnel>(result)) << error_of(result).message;
  EXPECT_TRUE(std::get<LiveTunnel>(result).quantum);
  std::vector<std::pair<std::string, std::int64_t>> sets;
  for (const auto &r : engines_->record().requests)
    if (r.text.starts_with("set=1")) sets.emplace_back(r.text, r.at_ms);
  EXPECT_THAT(sets, ElementsAre(std::pair{"set=1\nprivate_key=" + PRIVATE_KEY + "\n" + peer(51820, true) + "\n",
                                          std::int64_t{0}},
                                std::pair{"set=1\n" + peer(443, true) + "\n", std::int64_t{8000}},
                                std::pair{"set=1\n" + peer(53, true) + "\n", std::int64_t{16000}}));
  EXPECT_EQ(clock_.ms.load(), 16000);
}

TEST_F(BringUpTest, SilentRelayFailsAfterEightSecondsPerPort) {
  // An empty value means the handshake does not come, however often the engine is polled.
  engines_->script([](fakes::FakeEngineScript &s) { s.handshake_after_polls.reset(); });
  EXPECT_EQ(error_of(bring_up()).message, "The server did not answer. Your network may block VPN traffic.");
  EXPECT_EQ(clock_.ms.load(), 24000);
  // A nudge at once and then once a second on every port.
  EXPECT_TRUE([&] {
    // The nudges are counted by a real thread while the simulated wait is already over, so the
    // test allows up to 100 x 5 ms for them to arrive. Three ports with nudges at seconds 0 to 7
    // make 24.
    for (int i = 0; i < 100 && nudges_.received() < 24; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return nudges_.received() == 24;
  }()) << nudges_.received();

  // The clock is the fixture's and keeps its value between bring-ups; without this the second
  // total would be 40000 instead of 16000.
  clock_.ms = 0;
  params_.ports = {443, 53};
  EXPECT_EQ(error_of(bring_up()).message, "The server did not answer. Your network may block VPN traffic.");
  EXPECT_EQ(clock_.ms.load(), 16000);
}

TEST_F(BringUpTest, CancelIsSeenWithinOnePoll) {
  engines_->script([](fakes::FakeEngineScript &s) { s.handshake_after_polls.reset(); });
  clock_.on_sleep = [this](std::int64_t ms) {
    if (ms == 3000) cancel_ = true;
  };
  // The new reference stays held after a cancel: the tunnel is dropped, but the block is not
  // lifted.
  EXPECT_EQ(failed(bring_up()), (Failed{"Cancelled.", NEW_TOKEN}));
  EXPECT_EQ(clock_.ms.load(), 3000);
  EXPECT_THAT(engines_->record().dropped, ElementsAre("utun10"));

  // A cancel that comes with the handshake still wins.
  clock_.on_sleep = nullptr;
  // The flag is shared by both bring-ups and is not cleared by the first one, so the second would
  // otherwise be cancelled before it began.
  cancel_ = false;
  engines_->script([this](fakes::FakeEngineScript &s) {
    s.handshake_after_polls = 0;
    // Raises the flag while the engine is answering the very poll that reports the handshake, so
    // the flag has to be looked at again after the answer is read.
    s.on_get = [this] { cancel_ = true; };
  });
  EXPECT_EQ(failed(bring_up(true)), (Failed{"Cancelled.", NEW_TOKEN}));
  EXPECT_EQ(engines_->record().requests.back().text, "get=1\n");
}

// A newer wish ends the handshake wait as the cancel flag does, and the
// bring-up that comes back touches nothing more.
TEST_F(BringUpTest, ASupersededHandshakeWaitEndsWithinOnePoll) {
  engines_->script([](fakes::FakeEngineScript &s) { s.handshake_after_polls.reset(); });
  // The hook runs the wait and says whether the bring-up may go on: true if the state is still its
  // own, false if someone took it meanwhile. It is also called for the resolver's wait, which
  // returns true here because `superseded_` is not yet set.
  away_ = [this](const std::function<void()> &wait) {
    wait();
    if (!superseded_.load()) return true;
    // The newer wish, a disconnect here, took the tunnel held meanwhile.
    Owners other(no_tunnel_, kill_switch_, dns_, runner_, [] { return Result<void>{}; });
    // Takes both the tunnel and the kill switch's reference, so the failure below is expected to
    // hold no reference at all, unlike a cancel.
    other.drop_all();
    return false;
  };
  clock_.on_sleep = [this](std::int64_t ms) {
    if (ms == 3000) superseded_ = true;
  };
  EXPECT_EQ(failed(bring_up()), (Failed{SUPERSEDED_TEXT, std::nullopt}));
  EXPECT_EQ(clock_.ms.load(), 3000) << "the wait ran on to its time-out";
}

// The resolver and the handshake are waited for without the lock, the
// tunnel held as the running one meanwhile: a disconnect then takes it down
// with its rules, and the bring-up that comes back touches nothing more.
TEST_F(BringUpTest, WaitsLetTheLockGoWithTheTunnelHeld) {
  struct Case {
    const char *name;
    bool disconnect_in_handshake_wait;
  };
  for (const Case &c : {Case{"stands", false}, Case{"disconnected meanwhile", true}}) {
    SCOPED_TRACE(c.name);
    const std::size_t calls_before = fake_.calls().size();
    // Read anew for each pass: the tunnel of the first pass is torn down when its result goes out
    // of scope, and that drop must not count for the second.
    const std::size_t dropped_before = engines_->record().dropped.size();
    std::vector<std::string> held_while_waiting;
    away_ = [&](const std::function<void()> &wait) {
      held_while_waiting.push_back(no_tunnel_ ? no_tunnel_->interface_name() : "");
      wait();
      // The resolver's wait comes before there is a tunnel, so testing the slot limits the
      // disconnect to the handshake's wait.
      if (!c.disconnect_in_handshake_wait || !no_tunnel_) return true;
      Owners other(no_tunnel_, kill_switch_, dns_, runner_, [] { return Result<void>{}; });
      other.drop_all();
      return false;
    };
    auto result = bring_up();
    EXPECT_THAT(held_while_waiting, ElementsAre("", "utun10")); // the resolver's, the handshake's
    if (!c.disconnect_in_handshake_wait) {
      ASSERT_TRUE(std::holds_alternative<LiveTunnel>(result)) << error_of(result).message;
      // The tunnel has been moved back out of the slot and into the result, so there is one owner
      // again.
      EXPECT_FALSE(no_tunnel_);
      EXPECT_EQ(std::get<LiveTunnel>(result).interface_name(), "utun10");
      continue;
    }
    EXPECT_EQ(failed(result), (Failed{SUPERSEDED_TEXT, std::nullopt}));
    EXPECT_FALSE(no_tunnel_);
    // One more, not two: the disconnect dropped the tunnel and the returning bring-up must not do
    // it again.
    EXPECT_EQ(engines_->record().dropped.size(), dropped_before + 1);
    auto calls = fake_.calls();
    // Starts at this pass's first call, because the pass before it did set the DNS servers.
    for (std::size_t i = calls_before; i < calls.size(); ++i)
      EXPECT_NE(calls[i],
                (std::vector<std::string>{"networksetup", "-setdnsservers", "Wi-Fi", "10.64.0.1", "fc00:bbbb::1"}))
          << "the DNS servers were set after the disconnect";
  }
}

TEST_F(BringUpTest, DnsFallbackMatrix) {
  // With the kill switch off the block taken over as "5" is given back on the way, so a failure
  // here ends without any reference.
  params_.kill_switch = false;
  struct Case {
    const char *what;
    bool chosen_answers;
    bool differs;
    std::string plain;
    std::optional<Argv> set; // none: the bring-up fails
    std::string error;
    int plain_probes;
  };
  const std::string no_traffic = "Connected to the server, but no traffic goes through. Try another location.";
  // The plain pair is tried only when the chosen one is silent, the two pairs differ, and the
  // plain IPv4 entry can be read as an address. Otherwise the silence of the chosen pair is final.
  const Case cases[] = {
      {"chosen answers", true, true, "10.64.0.3",
       Argv{"networksetup", "-setdnsservers", "Wi-Fi", "10.64.0.1", "fc00:bbbb::1"}, "", 0},
      {"plain answers instead", false, true, "10.64.0.3",
       Argv{"networksetup", "-setdnsservers", "Wi-Fi", "10.64.0.3", "fc00:bbbb::3"}, "", 1},
      {"same pair: plain not probed", false, false, "10.64.0.3", std::nullopt, no_traffic, 0},
      {"unreadable plain", false, true, "plain", std::nullopt, no_traffic, 0},
  };
  for (const auto &c : cases) {
    chosen_dns_.set_answer(c.chosen_answers);
    params_.dns_differs = c.differs;
    params_.plain_dns_ipv4 = c.plain;
    const int before = plain_dns_->received();
    auto result = bring_up();
    // The probes are counted on another thread; the pause lets a stray one arrive before the count
    // is compared, which matters most where zero is expected.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(plain_dns_->received() - before, c.plain_probes) << c.what;
    if (c.set) {
      ASSERT_TRUE(std::holds_alternative<LiveTunnel>(result)) << c.what << ": " << error_of(result).message;
      // Looks through the calls of earlier cases too. That works because the two cases that set
      // servers expect different addresses.
      EXPECT_THAT(fake_.calls(), Contains(*c.set)) << c.what;
    } else {
      EXPECT_EQ(failed(result), (Failed{c.error, std::nullopt})) << c.what;
    }
  }
  plain_dns_->set_answer(false);
  params_.dns_differs = true;
  params_.plain_dns_ipv4 = "10.64.0.3";
  EXPECT_EQ(error_of(bring_up()).message, no_traffic);
  // The server must be an address. A name fails with an error of its own instead of being looked
  // up or leading to the plain pair.
  params_.dns_ipv4 = "dns.example.test";
  EXPECT_EQ(error_of(bring_up()).message, "invalid DNS address");
}

// A DNS server the tunnel's routes do not carry would see every name in the
// clear: it is refused before it is even probed, and no service's DNS
// changes. What no route of ours carries is refused outright (each kind of
// address is in the check's own test); the routing table has the last word on
// the rest, for both families.
TEST_F(BringUpTest, DnsOutsideTheTunnelIsRefusedUnprobed) {
  params_.kill_switch = false;
  struct Case {
    const char *what;
    std::string relay;
    std::vector<LinkNetwork> links;
    std::string dns4;
    std::string dns6;
    bool differs;
    std::optional<Argv> routed_to_en0; // a route query the table answers with the physical link
    std::string refused;
  } cases[] = {
      {"the relay's own address", "10.64.0.1", {}, "10.64.0.1", "fc00:bbbb::1", false, {}, "10.64.0.1"},
      {"scoped IPv6", "192.0.2.10", {}, "10.64.0.1", "fe80::1%lo", false, {}, "fe80::1%lo"},
      {"link-local IPv6", "192.0.2.10", {}, "10.64.0.1", "fe80::53", false, {}, "fe80::53"},
      {"a plain pair at the machine's own address",
       "192.0.2.10",
       {{"10.64.0.3", 32}},
       "10.64.0.1",
       "fc00:bbbb::1",
       true,
       {},
       "10.64.0.3"},
      {"unspecified", "192.0.2.10", {}, "0.0.0.0", "fc00:bbbb::1", false, {}, "0.0.0.0"},
      {"link-scope multicast IPv6", "192.0.2.10", {}, "10.64.0.1", "ff02::fb", false, {}, "ff02::fb"},
      {"the gateway the relay's route goes through",
       "192.0.2.10",
       {},
       "192.168.1.1",
       "fc00:bbbb::1",
       false,
       {},
       "192.168.1.1"},
      {"the machine's own address", "192.0.2.10", {{"10.0.0.2", 8}}, "10.0.0.2", "fc00:bbbb::1", false, {}, "10.0.0.2"},
      {"behind a more specific route of the machine's",
       "192.0.2.10",
       {},
       "10.64.0.1",
       "fc00:bbbb::1",
       false,
       Argv{"route", "-n", "get", "-inet", "10.64.0.1"},
       "10.64.0.1"},
      {"IPv6 behind a route of the machine's",
       "192.0.2.10",
       {},
       "10.64.0.1",
       "fc00:bbbb::1",
       false,
       Argv{"route", "-n", "get", "-inet6", "fc00:bbbb::1"},
       "fc00:bbbb::1"},
  };
  for (const Case &c : cases) {
    params_.relay_host = c.relay;
    links_ = c.links;
    params_.dns_ipv4 = c.dns4;
    params_.dns_ipv6 = c.dns6;
    params_.dns_differs = c.differs;
    // Resets the answers in each case, or the en0 answer of one case would still apply in the
    // next.
    answer_dns_routes(fake_, "utun10");
    if (c.routed_to_en0) fake_.answer(*c.routed_to_en0, macos::route_get_host(c.routed_to_en0->back(), "en0"));
    // Where the plain pair is under test the chosen one has to stay silent, or the bring-up would
    // succeed without looking further.
    chosen_dns_.set_answer(!c.differs);
    const int chosen_before = chosen_dns_.received(), plain_before = plain_dns_->received();
    const auto calls_before = fake_.calls().size();
    auto result = bring_up();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::holds_alternative<BringUpError>(result)) << c.what;
    EXPECT_EQ(error_of(result).message, "The DNS server " + c.refused + " would be reached outside the tunnel.")
        << c.what;
    EXPECT_EQ(plain_dns_->received() - plain_before, 0) << c.what;
    // In the case with a differing plain pair the chosen server is itself acceptable and does get
    // probed, so only the others can demand zero.
    if (!c.differs) {
      EXPECT_EQ(chosen_dns_.received() - chosen_before, 0) << c.what;
    }
    auto calls = fake_.calls();
    EXPECT_FALSE(std::any_of(calls.begin() + calls_before, calls.end(), [](const Argv &a) {
      return a.size() > 1 && a[1] == "-setdnsservers";
    })) << c.what;
    // No host route of ours for what no route of ours can carry.
    if (!c.routed_to_en0) {
      // The two cases decided by the routing table are left out, since there the host route is
      // added first and the query shows that it did not win. Both prefix lengths are tested
      // because the refused address may be of either family.
      EXPECT_FALSE(std::any_of(calls.begin() + calls_before, calls.end(), [&](const Argv &a) {
        return is_add(a) && (a[5] == c.refused + "/32" || a[5] == c.refused + "/128");
      })) << c.what;
    }
  }
}

// A local network that covers the tunnel's DNS servers (10.0.0.0/8 holds
// 10.64.0.1) no longer keeps the tunnel from coming up: the servers' host
// routes carry them into it, with the kill switch on and off.
TEST_F(BringUpTest, DnsOnTheLocalNetworkIsCarriedByHostRoutes) {
  // Both families are covered: fc00:bbbb::20/64 holds fc00:bbbb::1 just as the IPv4 network holds
  // 10.64.0.1. The machine's own addresses differ from the servers', as an equal one would be
  // refused.
  links_ = {{"10.0.0.2", 8}, {"fc00:bbbb::20", 64}};
  for (bool kill_switch : {true, false}) {
    SCOPED_TRACE(kill_switch ? "kill switch on" : "kill switch off");
    params_.kill_switch = kill_switch;
    // Both passes expect the same commands, so only the calls from here on count; otherwise the
    // first pass could satisfy the second.
    const auto before = fake_.calls().size();
    auto result = bring_up();
    ASSERT_TRUE(std::holds_alternative<LiveTunnel>(result)) << error_of(result).message;
    auto calls = fake_.calls();
    const std::vector<Argv> made(calls.begin() + before, calls.end());
    for (const Argv &route : full_routes("utun10"))
      EXPECT_THAT(made, Contains(route));
    EXPECT_THAT(made, Contains(Argv{"networksetup", "-setdnsservers", "Wi-Fi", "10.64.0.1", "fc00:bbbb::1"}));
  }
}

// With the kill switch off the anchor is still flushed, so that rules of an earlier block do not
// outlive it, and a held reference is given back.
TEST_F(BringUpTest, KillSwitchOffFlushesTheAnchorAndReleasesTheToken) {
  params_.kill_switch = false;
  for (std::optional<std::string> token : {std::optional<std::string>("5"), std::optional<std::string>()}) {
    const auto before = fake_.calls().size();
    auto result = bring_up(true, std::nullopt, token);
    ASSERT_TRUE(std::holds_alternative<LiveTunnel>(result));
    auto calls = fake_.calls();
    std::vector<Argv> step10 = {{"pfctl", "-a", "com.apple/tindrell", "-F", "all"}};
    if (token) step10.push_back({"pfctl", "-X", *token});
    // Six calls come before it, the route query and the five of interface_setup(), so this step
    // starts at index 6. Without a token it is the flush alone.
    EXPECT_EQ(std::vector<Argv>(calls.begin() + before + 6, calls.begin() + before + 6 + step10.size()), step10);
    auto tunnel = std::get<LiveTunnel>(std::move(result));
    EXPECT_FALSE(kill_switch_.held());
    EXPECT_FALSE(kill_switch_.guarding());
    teardown_tunnel(std::move(tunnel));
    calls = fake_.calls();
    // Counted over the bring-up and the teardown together: the single flush is the bring-up's own.
    EXPECT_EQ(std::count(calls.begin() + before, calls.end(), step10.front()), 1) << "teardown left the anchor alone";
  }
}

// pf can report that it is already enabled without giving out a reference. The old one is then the
// only one held and must not be released.
TEST_F(BringUpTest, EnableWithoutTokenKeepsTheOldReference) {
  fake_.answer({"pfctl", "-E"}, "", macos::PFCTL_ALREADY_ENABLED_STDERR);
  auto result = bring_up(true);
  ASSERT_TRUE(std::holds_alternative<LiveTunnel>(result)) << error_of(result).message;
  EXPECT_EQ(kill_switch_.held(), "5");
  EXPECT_THAT(fake_.calls(), Not(Contains(Argv{"pfctl", "-X", "5"})));
}

// A new reference is written down before the one it replaces is given back,
// so that the record never lacks one that is held; the intent to take one is
// written down before it is taken, and the old one is struck off before it
// goes back.
TEST_F(BringUpTest, EveryReferenceTakenIsWrittenDownBeforeTheOldOneGoes) {
  struct Case {
    const char *name;
    bool kill_switch;
    bool enable_gives_token;
    std::vector<std::vector<std::string>> written;
    std::vector<std::string> stored;
  };
  // Each inner list is what one save would record. With a new reference there are three: the
  // intent with "5", both while both are held, then the new one alone before "5" goes back. Turned
  // off, one empty record precedes the release. When pf gives no reference the second record
  // equals the first.
  const Case cases[] = {
      {"kill switch on", true, true, {{"5"}, {"5", NEW_TOKEN}, {NEW_TOKEN}}, {NEW_TOKEN}},
      {"kill switch off", false, true, {{}}, {}},
      {"no new reference", true, false, {{"5"}, {"5"}}, {"5"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    params_.kill_switch = c.kill_switch;
    // This answer stays in the fake for the rest of the test, so the case that uses it has to come
    // last.
    if (!c.enable_gives_token) fake_.answer({"pfctl", "-E"}, "", macos::PFCTL_ALREADY_ENABLED_STDERR);
    std::vector<std::vector<std::string>> written;
    bool old_released_before_new_written = false;
    const std::size_t earlier_calls = fake_.calls().size();
    on_save_ = [&] {
      written.push_back(kill_switch_.stored());
      auto calls = fake_.calls();
      // Each save overwrites the flag, but calls only accumulate: a release made too early would
      // still be found at the last save. The offset leaves out the `pfctl -X 5` of earlier passes.
      old_released_before_new_written = std::find(calls.begin() + static_cast<std::ptrdiff_t>(earlier_calls),
                                                  calls.end(), Argv{"pfctl", "-X", "5"}) != calls.end();
    };
    auto result = bring_up(true, std::nullopt, "5");
    ASSERT_TRUE(std::holds_alternative<LiveTunnel>(result)) << error_of(result).message;
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(kill_switch_.stored(), c.stored);
    EXPECT_FALSE(old_released_before_new_written);
    teardown_tunnel(std::get<LiveTunnel>(std::move(result)));
  }
}

// Every failure from the engine on takes the tunnel down and hands back the
// token held at that moment; the rules of a new token stay loaded.
// No way out (at wake before the link is back, in an outage, on a network
// with IPv6 only) is said in words; the tool's own text goes to the log.
TEST_F(BringUpTest, NoDefaultRouteIsNoNetwork) {
  struct Case {
    const char *what;
    std::string out, err;
    int status;
    std::string logged;
  };
  // The first case is a failing command, the second one that succeeds but names no interface. Both
  // give the same message to the user and differ only in the logged line.
  const Case cases[] = {
      {"not in table", "", macos::ROUTE_GET_NOT_IN_TABLE, 1,
       "route -n get -inet default: route: writing to routing socket: not in table"},
      {"no interface line", "   route to: default\n", "", 0, "no default route"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake_.answer(ROUTE_GET, c.out, c.err, c.status);
    ::testing::internal::CaptureStderr();
    auto result = bring_up();
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(std::holds_alternative<BringUpError>(result));
    EXPECT_EQ(failed(result), (Failed{"No network connection.", "5"}));
    EXPECT_EQ(log, "no network: " + c.logged + "\n");
    // No engine was started, so there is no interface to tear down.
    EXPECT_TRUE(engines_->record().tried.empty());
  }
}

TEST_F(BringUpTest, EachFailingStepTearsDown) {
  const Argv ifconfig1 = {"ifconfig", "utun10", "inet", "10.64.0.2/32", "10.64.0.2", "alias"};
  const Argv pin = {"route", "-q", "-n", "add", "-inet", "192.0.2.10", "192.168.1.1"};
  const Argv load = {"pfctl", "-a", "com.apple/tindrell", "-f", "-"};
  const Argv half = {"route", "-q", "-n", "add", "-inet", "0.0.0.0/1", "-interface", "utun10"};
  struct Case {
    const char *what;
    std::function<void(fakes::FakeMacos &)> arrange;
    std::string error;
    // The reference expected afterwards. It stays "5" up to and including a refused rule load, and
    // is the new one for each step that fails after `pfctl -E`.
    std::optional<std::string> token;
  };
  // Listed in the order of the steps. Each entry spoils one answer and leaves the rest as in a
  // successful run, so the error can come from that step only.
  const Case cases[] = {
      {"engine refuses the keys",
       [&](fakes::FakeMacos &) {
         engines_->script([](fakes::FakeEngineScript &s) { s.raw_answers = {"errno=22\n\n"}; });
       },
       "wireguard rejected the request (errno 22)", "5"},
      {"ifconfig",
       [&](fakes::FakeMacos &fake) { fake.answer(ifconfig1, "", "ifconfig: ioctl (SIOCAIFADDR): File exists\n", 1); },
       "ifconfig utun10 inet 10.64.0.2/32 10.64.0.2 alias: ifconfig: ioctl (SIOCAIFADDR): File exists", "5"},
      {"relay route",
       [&](fakes::FakeMacos &fake) { fake.answer(pin, "", "route: writing to routing socket: File exists\n", 1); },
       "route -q -n add -inet 192.0.2.10 192.168.1.1: route: writing to routing socket: File exists", "5"},
      {"rules refused", [&](fakes::FakeMacos &fake) { fake.answer(load, "", "stdin:3: syntax error\n", 1); },
       "pfctl: stdin:3: syntax error", "5"},
      {"half route", [&](fakes::FakeMacos &fake) { fake.answer(half, "", "route: File exists\n", 1); },
       "route -q -n add -inet 0.0.0.0/1 -interface utun10: route: File exists", NEW_TOKEN},
      {"bypass routes left",
       [](fakes::FakeMacos &fake) {
         // This table holds two routes that stay in place, as the fake always gives the same
         // answer, hence the "2 route(s)" in the error.
         fake.answer({"netstat", "-rna", "-f", "inet"}, macos::NETSTAT_INET);
       },
       "Some traffic would bypass the tunnel (2 route(s) could not be removed).", NEW_TOKEN},
      {"no handshake",
       [&](fakes::FakeMacos &) {
         engines_->script([](fakes::FakeEngineScript &s) { s.handshake_after_polls.reset(); });
       },
       "The server did not answer. Your network may block VPN traffic.", NEW_TOKEN},
      {"no service takes the servers", [&](fakes::FakeMacos &fake) { fake.answer(LIST, "", "error\n", 1); },
       "Could not set the DNS servers.", NEW_TOKEN},
  };
  for (const auto &c : cases) {
    // A new fake for each case, so that one case's failing answer does not reach the next. The
    // shared runner then goes to the newest fake, and the usual answers have to be given again.
    fakes::FakeMacos fake;
    fake.answer(ROUTE_GET, macos::route_get_default("en0", "192.168.1.1"));
    fake.answer({"pfctl", "-E"}, "", macos::PFCTL_ENABLE_STDERR);
    fake.answer({"netstat", "-rna", "-f", "inet"}, macos::NETSTAT_INET_EMPTY);
    fake.answer(LIST, "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n");
    fake.answer({"networksetup", "-getdnsservers", "Wi-Fi"}, "192.168.1.1\n");
    answer_dns_routes(fake, "utun10");
    engines_ = std::make_unique<fakes::FakeEngineFactory>(dir_, [this] { return clock_.ms.load(); });
    // Has to come after both the default answers, which it overrides, and the new engine factory,
    // which the engine cases reach through `engines_` when they run.
    c.arrange(fake);
    auto result = bring_up();
    ASSERT_TRUE(std::holds_alternative<BringUpError>(result)) << c.what;
    EXPECT_EQ(failed(result), (Failed{c.error, c.token})) << c.what;
    // A failure leaves traffic blocked, whichever step it was; lifting the block is left to the
    // caller.
    EXPECT_TRUE(kill_switch_.blocking()) << c.what;
    auto calls = fake.calls();
    // The same full teardown closes each case, even one that failed before the first route was
    // added.
    auto tail = join({teardown_routes("utun10"), {FLUSH, HUP}});
    ASSERT_GE(calls.size(), tail.size()) << c.what;
    EXPECT_EQ(std::vector<Argv>(calls.end() - tail.size(), calls.end()), tail) << c.what;
    EXPECT_THAT(calls, Not(Contains(Argv{"pfctl", "-a", "com.apple/tindrell", "-F", "all"}))) << c.what;
    // The old reference is given back once, and only if a new one took its place.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), Argv{"pfctl", "-X", "5"}), c.token == NEW_TOKEN ? 1 : 0) << c.what;
    EXPECT_THAT(engines_->record().dropped, ElementsAre("utun10")) << c.what;
  }
}

} // namespace
} // namespace tindrell::tunnel
