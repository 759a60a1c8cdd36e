#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "fake_macos.hpp"
#include "macos_output.hpp"
#include "tindrell/program_runner.hpp"
#include "tunnel/dns.hpp"

using namespace tindrell;
using namespace tindrell::tunnel;
namespace macos = tindrell::fakes::macos;
using Argv = std::vector<std::string>;

namespace {

const Argv LIST = {"networksetup", "-listallnetworkservices"};
const Argv FLUSH = {"dscacheutil", "-flushcache"};
const Argv HUP = {"killall", "-HUP", "mDNSResponder"};

TEST(ApplyDns, BacksUpAndSetsEveryEnabledServiceItCanRead) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  fake.answer(LIST, macos::NETWORK_SERVICES);
  fake.answer({"networksetup", "-getdnsservers", "Wi-Fi"}, "192.168.1.1\n  fe80::1%en0 \n\n");
  fake.answer({"networksetup", "-getdnsservers", "USB 10/100/1000 LAN"}, macos::no_dns_servers("USB 10/100/1000 LAN"));
  // Unreadable servers: the service is left alone, not backed up as empty.
  fake.answer({"networksetup", "-getdnsservers", "Thunderbolt Bridge"}, "", "** Error: busy\n", 4);

  // The old servers go to the keeper before the first one changes.
  DnsBackup kept;
  std::size_t calls_when_kept = 0;
  auto backup = apply_dns(runner, "10.64.0.1", "fc00:bbbb:bbbb:bb01::1", {}, [&](const DnsBackup &old) {
    kept = old;
    calls_when_kept = fake.calls().size();
  });
  const DnsBackup expected{{"Wi-Fi", {"192.168.1.1", "fe80::1%en0"}}, {"USB 10/100/1000 LAN", {}}};
  EXPECT_EQ(backup, expected);
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(calls_when_kept, 4u);
  EXPECT_EQ(fake.calls(),
            (std::vector<Argv>{
                LIST,
                {"networksetup", "-getdnsservers", "Wi-Fi"},
                {"networksetup", "-getdnsservers", "USB 10/100/1000 LAN"},
                {"networksetup", "-getdnsservers", "Thunderbolt Bridge"},
                {"networksetup", "-setdnsservers", "Wi-Fi", "10.64.0.1", "fc00:bbbb:bbbb:bb01::1"},
                {"networksetup", "-setdnsservers", "USB 10/100/1000 LAN", "10.64.0.1", "fc00:bbbb:bbbb:bb01::1"},
                FLUSH,
                HUP,
            }));
}

TEST(ApplyDns, ServiceThatRefusesIsSkippedAndListFailureGivesNothing) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  fake.answer(LIST, "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nEthernet\n");
  fake.answer({"networksetup", "-getdnsservers", "Wi-Fi"}, "1.1.1.1\n");
  fake.answer({"networksetup", "-getdnsservers", "Ethernet"}, "9.9.9.9\n");
  fake.answer({"networksetup", "-setdnsservers", "Wi-Fi", "10.64.0.1", "fc00::1"}, "", "not permitted\n", 1);
  EXPECT_EQ(apply_dns(runner, "10.64.0.1", "fc00::1"), (DnsBackup{{"Ethernet", {"9.9.9.9"}}}));

  fake.answer(LIST, "", "error\n", 1);
  EXPECT_TRUE(apply_dns(runner, "10.64.0.1", "fc00::1").empty());
}

TEST(ApplyDns, NeverTakesATunnelsServersForTheMachines) {
  const std::vector<std::string> tunnel = {"10.64.0.1", "fc00:bbbb::1", "100.64.0.3", "fc00:bbbb::3"};
  struct Case {
    const char *name;
    DnsBackup held;
    const char *wifi_now; // what -getdnsservers says for Wi-Fi
    DnsBackup kept;       // handed to the keeper and given back
  } cases[] = {
      {"a held entry stays, whatever the service has now",
       {{"Wi-Fi", {"192.168.1.1"}}},
       "10.64.0.1\nfc00:bbbb::1\n",
       {{"Wi-Fi", {"192.168.1.1"}}, {"Ethernet", {"9.9.9.9"}}}},
      {"a held entry of a service no longer listed stays too",
       {{"Gone", {}}},
       "1.1.1.1\n",
       {{"Gone", {}}, {"Wi-Fi", {"1.1.1.1"}}, {"Ethernet", {"9.9.9.9"}}}},
      {"a tunnel's servers left without a backup count as none of its own",
       {},
       "10.64.0.1\nfc00:bbbb::1\n",
       {{"Wi-Fi", {}}, {"Ethernet", {"9.9.9.9"}}}},
      {"beside the machine's own, a tunnel's server is left out",
       {},
       "100.64.0.3\n192.168.1.1\n",
       {{"Wi-Fi", {"192.168.1.1"}}, {"Ethernet", {"9.9.9.9"}}}},
  };
  for (const Case &c : cases) {
    fakes::FakeMacos fake;
    SystemProgramRunner runner;
    fake.answer(LIST, "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nEthernet\n");
    fake.answer({"networksetup", "-getdnsservers", "Wi-Fi"}, c.wifi_now);
    fake.answer({"networksetup", "-getdnsservers", "Ethernet"}, "9.9.9.9\n");
    DnsBackup kept;
    auto backup = apply_dns(runner, "10.64.0.1", "fc00:bbbb::1", HeldDns{c.held, tunnel},
                            [&](const DnsBackup &old) { kept = old; });
    EXPECT_EQ(backup, c.kept) << c.name;
    EXPECT_EQ(kept, c.kept) << c.name;
    for (const char *service : {"Wi-Fi", "Ethernet"})
      EXPECT_THAT(fake.calls(),
                  ::testing::Contains(Argv{"networksetup", "-setdnsservers", service, "10.64.0.1", "fc00:bbbb::1"}))
          << c.name;
  }
}

TEST(ApplyDns, ServersThatAreNotAddressesChangeNothing) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  for (auto [v4, v6] : {std::pair{"-x", "fc00::1"}, std::pair{"10.64.0.1", "Empty"}, std::pair{"fc00::1", "10.64.0.1"}})
    EXPECT_TRUE(apply_dns(runner, v4, v6).empty()) << v4 << " " << v6;
  EXPECT_TRUE(fake.calls().empty());
}

TEST(SetDnsServers, RestoresWithEmptyAndAlwaysFlushes) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  (void)set_dns_servers(
      runner,
      {{"Wi-Fi", {"192.168.1.1", "fe80::1%en0"}}, {"USB 10/100/1000 LAN", {}}, {"Tampered", {"1.1.1.1", "-x"}}});
  EXPECT_TRUE(set_dns_servers(runner, {}).left.empty());
  EXPECT_EQ(fake.calls(), (std::vector<Argv>{{"networksetup", "-setdnsservers", "Wi-Fi", "192.168.1.1", "fe80::1%en0"},
                                             {"networksetup", "-setdnsservers", "USB 10/100/1000 LAN", "Empty"},
                                             FLUSH,
                                             HUP,
                                             FLUSH,
                                             HUP}));
}

TEST(SetDnsServers, GivesBackWhatCouldNotBePutBack) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  fake.answer({"networksetup", "-setdnsservers", "Wi-Fi", "192.168.1.1"}, "",
              "route: Resource temporarily unavailable\n", 1);
  DnsRestore restore = set_dns_servers(runner, {{"Wi-Fi", {"192.168.1.1"}}, {"Ethernet", {}}});
  EXPECT_EQ(restore.left, (DnsBackup{{"Wi-Fi", {"192.168.1.1"}}}));
  EXPECT_THAT(restore.error, ::testing::HasSubstr("Resource temporarily unavailable"));
  EXPECT_THAT(fake.calls(), ::testing::Contains(Argv{"networksetup", "-setdnsservers", "Ethernet", "Empty"}));
}

// Answers each probe datagram with the next scripted reply (none: silence).
class Responder {
public:
  explicit Responder(std::vector<std::optional<std::string>> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    join();
    ::close(fd_);
  }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int queries() const { return queries_; }

private:
  void serve() {
    for (const auto &reply : replies_) {
      std::uint8_t buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
      if (n < 0) return;
      ++queries_;
      EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + n),
                std::vector<std::uint8_t>(DNS_PROBE_QUERY.begin(), DNS_PROBE_QUERY.end()));
      if (reply) ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
  }

  int fd_;
  std::uint16_t port_ = 0;
  std::vector<std::optional<std::string>> replies_;
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(DnsProbe, AnswerIsTwelveBytesWithOurId) {
  const DnsProbeOptions fast{0, std::chrono::milliseconds(200), 4};
  const std::string header_12 = std::string("ks\x81\x83", 4) + std::string(8, '\0');
  struct Case {
    const char *name;
    std::vector<std::optional<std::string>> replies;
    bool answered;
    int queries;
  } cases[] = {
      {"12 bytes, any flags", {header_12}, true, 1},
      {"11 bytes then 12", {header_12.substr(0, 11), header_12}, true, 2},
      {"wrong id every time",
       {"kt" + header_12.substr(2), "sk" + header_12.substr(2), "KS" + header_12.substr(2), "xx" + header_12.substr(2)},
       false,
       4},
      {"silent, then answers on the last try", {std::nullopt, std::nullopt, std::nullopt, header_12}, true, 4},
      {"silence", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, false, 4},
  };
  for (const Case &c : cases) {
    Responder responder(c.replies);
    DnsProbeOptions options = fast;
    options.port = responder.port();
    EXPECT_EQ(dns_probe("127.0.0.1", options), c.answered) << c.name;
    responder.join();
    EXPECT_EQ(responder.queries(), c.queries) << c.name;
  }
}

TEST(DnsProbe, NotAnAddressIsFalseUnsent) {
  EXPECT_FALSE(dns_probe("localhost", DnsProbeOptions{1, std::chrono::milliseconds(10), 1}));
  EXPECT_FALSE(dns_probe("", DnsProbeOptions{1, std::chrono::milliseconds(10), 1}));
}

TEST(DnsProbe, QueryBytes) {
  const std::uint8_t expected[27] = {'k', 's', 1,   0,   0,   1,   0,   0,   0, 0, 0, 0, 9, 'l',
                                     'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 0, 1, 0, 1};
  EXPECT_TRUE(std::equal(DNS_PROBE_QUERY.begin(), DNS_PROBE_QUERY.end(), expected));
}

} // namespace
