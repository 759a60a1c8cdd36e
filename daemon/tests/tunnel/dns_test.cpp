/*
 * Checks how the machine's DNS servers are saved, replaced by a tunnel's and put back, and how a
 * DNS server is probed. The override tests script a FakeMacos with answers keyed by command line,
 * drive a DnsOverride or set_dns_servers through a real SystemProgramRunner, then compare the
 * recorded commands, the backup still held and the text on stderr. An answer has to be scripted
 * before the call that starts its tool, and scripting the same command again replaces what it
 * said. The probe tests use no fake tools but a UDP socket on loopback, served by a thread of its
 * own.
 */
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
#include "tunnel/dns_override.hpp"

using namespace tindrell;
using namespace tindrell::tunnel;
namespace macos = tindrell::fakes::macos;
using Argv = std::vector<std::string>;

namespace {

const Argv LIST = {"networksetup", "-listallnetworkservices"};
// FLUSH and HUP are expected as a pair, in this order, once after each round of changes rather
// than after each service.
const Argv FLUSH = {"dscacheutil", "-flushcache"};
const Argv HUP = {"killall", "-HUP", "mDNSResponder"};

// Any service took the servers, and nothing failed on the way.
bool took(const Result<bool> &applied) { return applied && *applied; }

TEST(DnsOverride, BacksUpAndSetsEveryEnabledServiceItCanRead) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  fake.answer(LIST, macos::NETWORK_SERVICES);
  fake.answer({"networksetup", "-getdnsservers", "Wi-Fi"}, "192.168.1.1\n  fe80::1%en0 \n\n");
  // The tool answers with a sentence when a service has no servers. It must be read as an empty
  // list, which a restore can put back, and not as a server's name.
  fake.answer({"networksetup", "-getdnsservers", "USB 10/100/1000 LAN"}, macos::no_dns_servers("USB 10/100/1000 LAN"));
  // Unreadable servers: the service is left alone, not backed up as empty.
  fake.answer({"networksetup", "-getdnsservers", "Thunderbolt Bridge"}, "", "** Error: busy\n", 4);

  // The old servers are saved before the first one changes.
  DnsOverride dns;
  DnsBackup saved;
  std::size_t calls_when_saved = 0;
  // The callback is the save step. It records what the override holds and how many tools have run
  // at that moment, so the order of saving and setting can be checked afterwards.
  EXPECT_TRUE(took(dns.apply(runner, "10.64.0.1", "fc00:bbbb:bbbb:bb01::1", {}, [&]() -> Result<void> {
    saved = dns.backup();
    calls_when_saved = fake.calls().size();
    return {};
  })));
  // Thunderbolt Bridge is absent because its read failed; the full command list below also shows
  // that nothing is set on it.
  const DnsBackup expected{{"Wi-Fi", {"192.168.1.1", "fe80::1%en0"}}, {"USB 10/100/1000 LAN", {}}};
  EXPECT_EQ(dns.backup(), expected);
  EXPECT_EQ(saved, expected);
  // One listing and three reads make 4 calls, so the save ran before the first -setdnsservers,
  // which is the fifth.
  EXPECT_EQ(calls_when_saved, 4u);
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

// One service refusing the new servers does not fail the apply as long as another takes them.
TEST(DnsOverride, ServiceThatRefusesIsSkippedAndListFailureGivesNothing) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  // The first line is the tool's header and not a service; just Wi-Fi and Ethernet are to be read
  // from this answer.
  fake.answer(LIST, "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nEthernet\n");
  fake.answer({"networksetup", "-getdnsservers", "Wi-Fi"}, "1.1.1.1\n");
  fake.answer({"networksetup", "-getdnsservers", "Ethernet"}, "9.9.9.9\n");
  fake.answer({"networksetup", "-setdnsservers", "Wi-Fi", "10.64.0.1", "fc00::1"}, "", "not permitted\n", 1);
  DnsOverride dns;
  EXPECT_TRUE(took(dns.apply(runner, "10.64.0.1", "fc00::1", {}, {})));
  EXPECT_EQ(dns.backup(), (DnsBackup{{"Ethernet", {"9.9.9.9"}}}));

  fake.answer(LIST, "", "error\n", 1);
  DnsOverride none;
  // A false here covers both an error and a plain "no service took them", as took() does not tell
  // them apart.
  EXPECT_FALSE(took(none.apply(runner, "10.64.0.1", "fc00::1", {}, {})));
  EXPECT_TRUE(none.backup().empty());
}

TEST(DnsOverride, NeverTakesATunnelsServersForTheMachines) {
  const DnsOverride::ServerSets tunnel = {{"10.64.0.1", "fc00:bbbb::1"}, {"100.64.0.3", "fc00:bbbb::3"}};
  struct Case {
    const char *name;
    // Entries the override starts with, as if left from an earlier tunnel. They win over what the
    // service reports now.
    DnsBackup held;
    const char *wifi_now; // what -getdnsservers says for Wi-Fi
    DnsBackup kept;       // saved and held afterwards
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
      {"the other set a tunnel sets, in any order",
       {},
       "fc00:bbbb::3\n100.64.0.3\n",
       {{"Wi-Fi", {}}, {"Ethernet", {"9.9.9.9"}}}},
      // The relay list may name a server the user uses too: only exactly a
      // set the tunnel sets is the tunnel's.
      {"beside the machine's own, a server the list names too stays",
       {},
       "100.64.0.3\n192.168.1.1\n",
       {{"Wi-Fi", {"100.64.0.3", "192.168.1.1"}}, {"Ethernet", {"9.9.9.9"}}}},
      {"the user's own server that the list names too stays",
       {},
       "10.64.0.1\n",
       {{"Wi-Fi", {"10.64.0.1"}}, {"Ethernet", {"9.9.9.9"}}}},
  };
  for (const Case &c : cases) {
    fakes::FakeMacos fake;
    SystemProgramRunner runner;
    fake.answer(LIST, "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nEthernet\n");
    fake.answer({"networksetup", "-getdnsservers", "Wi-Fi"}, c.wifi_now);
    fake.answer({"networksetup", "-getdnsservers", "Ethernet"}, "9.9.9.9\n");
    DnsOverride dns(c.held);
    DnsBackup saved;
    EXPECT_TRUE(took(dns.apply(runner, "10.64.0.1", "fc00:bbbb::1", tunnel, [&]() -> Result<void> {
      saved = dns.backup();
      return {};
    }))) << c.name;
    EXPECT_EQ(dns.backup(), c.kept) << c.name;
    // What was saved must equal what is held, or a restart would restore from a different record
    // than the running override.
    EXPECT_EQ(saved, c.kept) << c.name;
    // A service whose entry was already held still gets the new servers; keeping the old entry
    // must not mean skipping the service.
    for (const char *service : {"Wi-Fi", "Ethernet"})
      EXPECT_THAT(fake.calls(),
                  ::testing::Contains(Argv{"networksetup", "-setdnsservers", service, "10.64.0.1", "fc00:bbbb::1"}))
          << c.name;
  }
}

// What the override holds after an apply that changed no service: nothing
// new is held, except that servers read and saved stay held, since a service
// may have taken the servers without saying so.
TEST(DnsOverride, AnApplyThatChangesNothingLosesNothing) {
  const DnsBackup held{{"Wi-Fi", {"192.168.1.1"}}};
  struct Case {
    const char *name;
    // The two servers are checked by position and family, so an option such as -x, the word Empty
    // or a swapped pair is turned down before a service changes.
    const char *server4;
    const char *server6;
    bool list_fails;
    bool set_fails;
    // How often the save step runs. It comes before the first change, so it has already run once
    // when every service refuses, and not at all when the apply stops earlier.
    int saves;
    DnsBackup after;
  } cases[] = {
      {"not an IPv4 server", "-x", "fc00::1", false, false, 0, held},
      {"not an IPv6 server", "10.64.0.1", "Empty", false, false, 0, held},
      {"families swapped", "fc00::1", "10.64.0.1", false, false, 0, held},
      {"no service listed", "10.64.0.1", "fc00::1", true, false, 0, held},
      {"every service refuses", "10.64.0.1", "fc00::1", false, true, 1, {{"Wi-Fi", {"192.168.1.1"}}, {"Ethernet", {}}}},
  };
  for (const Case &c : cases) {
    fakes::FakeMacos fake;
    SystemProgramRunner runner;
    if (c.list_fails)
      fake.answer(LIST, "", "error\n", 1);
    else
      fake.answer(LIST, "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nEthernet\n");
    fake.answer({"networksetup", "-getdnsservers", "Ethernet"}, macos::no_dns_servers("Ethernet"));
    // Except in the last case these commands would succeed, so a false result there comes from the
    // address checks or the failed listing and not from the tool.
    for (const char *service : {"Wi-Fi", "Ethernet"})
      fake.answer({"networksetup", "-setdnsservers", service, "10.64.0.1", "fc00::1"}, "", "busy\n",
                  c.set_fails ? 1 : 0);
    DnsOverride dns(held);
    int saves = 0;
    EXPECT_FALSE(took(dns.apply(runner, c.server4, c.server6, {}, [&]() -> Result<void> {
      ++saves;
      return {};
    }))) << c.name;
    EXPECT_EQ(saves, c.saves) << c.name;
    EXPECT_EQ(dns.backup(), c.after) << c.name;
  }
}

// A backup that could not be saved would be lost to a crash with the
// servers it stands for: no service changes, and the save's error is the
// answer.
TEST(DnsOverride, ABackupThatCannotBeSavedChangesNothing) {
  // Run with and without a held entry, to show that the failure neither drops an old entry nor
  // leaves a new one behind.
  for (const DnsBackup &held : {DnsBackup{}, DnsBackup{{"Wi-Fi", {"192.168.1.1"}}}}) {
    SCOPED_TRACE(held.empty() ? "nothing held" : "an entry held");
    fakes::FakeMacos fake;
    SystemProgramRunner runner;
    fake.answer(LIST, "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\nEthernet\n");
    fake.answer({"networksetup", "-getdnsservers", "Wi-Fi"}, "192.168.1.1\n");
    fake.answer({"networksetup", "-getdnsservers", "Ethernet"}, "9.9.9.9\n");
    DnsOverride dns(held);
    Result<bool> applied = dns.apply(runner, "10.64.0.1", "fc00::1", {},
                                     [] { return Result<void>(fail("store: No space left on device")); });
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error(), "store: No space left on device");
    // Both services were read for the save, yet their entries are taken back: with no service
    // changed, there is nothing new to restore.
    EXPECT_EQ(dns.backup(), held);
    for (const Argv &call : fake.calls())
      EXPECT_NE(call[1], "-setdnsservers") << "a service changed";
  }
}

// A restore keeps what it could not put back, so that the next one tries
// again, and looks the services up again after a refusal; without a backup
// it touches nothing.
TEST(DnsOverride, RestoreKeepsWhatCouldNotBePutBack) {
  const Argv wifi = {"networksetup", "-setdnsservers", "Wi-Fi", "192.168.1.1"};
  // An empty list in the backup is put back with the word Empty, which makes networksetup clear
  // the service's servers.
  const Argv ethernet = {"networksetup", "-setdnsservers", "Ethernet", "Empty"};
  struct Case {
    const char *name;
    DnsBackup held;
    bool wifi_fails;
    // The whole command list, in order. After a refusal the services are listed again, but only
    // once the other services are done and the cache is flushed.
    std::vector<Argv> commands;
    DnsBackup left;
    std::string logged;
  } cases[] = {
      {"nothing held", {}, false, {}, {}, ""},
      {"all back", {{"Wi-Fi", {"192.168.1.1"}}, {"Ethernet", {}}}, false, {wifi, ethernet, FLUSH, HUP}, {}, ""},
      {"one refused",
       {{"Wi-Fi", {"192.168.1.1"}}, {"Ethernet", {}}},
       true,
       {wifi, ethernet, FLUSH, HUP, LIST},
       {{"Wi-Fi", {"192.168.1.1"}}},
       "dns: networksetup -setdnsservers Wi-Fi 192.168.1.1: route: Resource temporarily unavailable\n"},
  };
  for (const Case &c : cases) {
    fakes::FakeMacos fake;
    SystemProgramRunner runner;
    // Success is judged by the exit status alone: with status 0 the same stderr text must go
    // unlogged. The listing after a refusal is unanswered and so names no service, which leaves
    // the entry held.
    fake.answer(wifi, "", "route: Resource temporarily unavailable\n", c.wifi_fails ? 1 : 0);
    DnsOverride dns(c.held);
    ::testing::internal::CaptureStderr();
    dns.restore(runner);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged) << c.name;
    EXPECT_EQ(fake.calls(), c.commands) << c.name;
    EXPECT_EQ(dns.backup(), c.left) << c.name;
    EXPECT_EQ(dns.holds_backup(), !c.left.empty()) << c.name;
  }
}

// Restores are tried again and again while the services refuse: the failure
// is said once, not at every try.
TEST(DnsOverride, AFailingRestoreIsLoggedOnce) {
  const Argv wifi = {"networksetup", "-setdnsservers", "Wi-Fi", "192.168.1.1"};
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  fake.answer(wifi, "", "route: Resource temporarily unavailable\n", 1);
  DnsOverride dns(DnsBackup{{"Wi-Fi", {"192.168.1.1"}}});
  ::testing::internal::CaptureStderr();
  // Three refused restores on one object must give a single log line, so the override has to
  // remember what it has already said.
  for (int i = 0; i < 3; ++i)
    dns.restore(runner);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "dns: networksetup -setdnsservers Wi-Fi 192.168.1.1: route: Resource temporarily unavailable\n");
  // The silence after the first failure must not mean giving up: the entry is still held for the
  // next try.
  EXPECT_TRUE(dns.holds_backup());

  // The same command now succeeds, and one more restore empties the backup.
  fake.answer(wifi, "");
  dns.restore(runner);
  EXPECT_FALSE(dns.holds_backup());
}

// A service renamed or removed while the tunnel's servers were on it: the
// services are looked up again, a rename is followed when only one service
// can be the renamed one, and what cannot be put back stays held and is said.
TEST(DnsOverride, ARenamedServiceGetsItsServersBack) {
  // These sets are how a renamed service can be recognised: it has a new name but still carries
  // the servers the tunnel set.
  const DnsOverride::ServerSets tunnel = {{"10.64.0.1", "fc00::1"}};
  const char *header = "An asterisk (*) denotes that a network service is disabled.\n";
  struct Case {
    const char *name;
    bool restarted;          // the override was read back from the state file
    const char *listed_then; // the services at restore time
    DnsBackup left;
    // Set commands sent to a name other than Wi-Fi or Ethernet, that is, to a service taken for
    // the renamed one.
    std::vector<Argv> put_back;
    std::string logged;
  } cases[] = {
      {"renamed",
       false,
       "Home Wi-Fi\nEthernet\n",
       {},
       {{"networksetup", "-setdnsservers", "Home Wi-Fi", "192.168.1.1"}},
       ""},
      {"renamed, after a restart",
       true,
       "Home Wi-Fi\nEthernet\n",
       {{"Wi-Fi", {"192.168.1.1"}}},
       {},
       "dns: the network service Wi-Fi is gone; its servers were not put back\n"},
      {"removed",
       false,
       "Ethernet\n",
       {{"Wi-Fi", {"192.168.1.1"}}},
       {},
       "dns: the network service Wi-Fi is gone; its servers were not put back\n"},
      {"two that could be it",
       false,
       "Home Wi-Fi\nOffice Wi-Fi\nEthernet\n",
       {{"Wi-Fi", {"192.168.1.1"}}},
       {},
       "dns: the network service Wi-Fi is gone; its servers were not put back\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeMacos fake;
    SystemProgramRunner runner;
    fake.answer(LIST, std::string(header) + "Wi-Fi\nEthernet\n");
    fake.answer({"networksetup", "-getdnsservers", "Wi-Fi"}, "192.168.1.1\n");
    fake.answer({"networksetup", "-getdnsservers", "Ethernet"}, macos::no_dns_servers("Ethernet"));
    DnsOverride dns;
    ASSERT_TRUE(took(dns.apply(runner, "10.64.0.1", "fc00::1", tunnel, {})));
    // Rebuilding from the backup keeps the entries but not what the apply had learned beside them,
    // so this restore is expected to keep the entry instead of following the rename.
    if (c.restarted) dns = DnsOverride(dns.backup());

    fake.answer(LIST, std::string(header) + c.listed_then);
    // The old name is refused, and that refusal is what sends the restore back to the list of
    // services.
    fake.answer({"networksetup", "-setdnsservers", "Wi-Fi", "192.168.1.1"}, "",
                "Wi-Fi is not a recognized network service.\n", 4);
    // Both names report exactly the tunnel's set. With one of them listed the match is clear; with
    // both listed either could be Wi-Fi, and guessing might give a service another one's servers.
    for (const char *renamed : {"Home Wi-Fi", "Office Wi-Fi"})
      fake.answer({"networksetup", "-getdnsservers", renamed}, "10.64.0.1\nfc00::1\n");
    // The apply has already run set commands, so only calls from this index on belong to the
    // restore.
    const std::size_t before = fake.calls().size();
    ::testing::internal::CaptureStderr();
    dns.restore(runner);
    // A followed rename logs nothing, not even the refusal of the old name; otherwise the line
    // about the missing service stands in for the tool's own error.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logged);
    EXPECT_EQ(dns.backup(), c.left);
    std::vector<Argv> put_back;
    const std::vector<Argv> calls = fake.calls();
    // Ethernet's ordinary restore and the refused try on Wi-Fi are filtered out, leaving what went
    // to a new name.
    for (std::size_t i = before; i < calls.size(); ++i)
      if (calls[i][1] == "-setdnsservers" && calls[i][2] != "Wi-Fi" && calls[i][2] != "Ethernet")
        put_back.push_back(calls[i]);
    EXPECT_EQ(put_back, c.put_back);
  }
}

// Read back after a restart, the record of a service renamed under the
// tunnel moves to the new name at the next tunnel, rather than the new name
// being recorded as having no servers of its own.
TEST(DnsOverride, TheNextTunnelFollowsARenamedService) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  fake.answer(LIST, "An asterisk (*) denotes that a network service is disabled.\nHome Wi-Fi\n");
  fake.answer({"networksetup", "-getdnsservers", "Home Wi-Fi"}, "10.64.0.1\nfc00::1\n");
  DnsOverride dns(DnsBackup{{"Wi-Fi", {"192.168.1.1"}}});
  ASSERT_TRUE(took(dns.apply(runner, "10.64.0.1", "fc00::1", {{"10.64.0.1", "fc00::1"}}, {})));
  // The entry is moved, not copied: Wi-Fi is gone from the backup and its server now stands under
  // Home Wi-Fi.
  EXPECT_EQ(dns.backup(), (DnsBackup{{"Home Wi-Fi", {"192.168.1.1"}}}));
}

// The Tampered entry holds -x, which is no address, so no command is run for it at all, not even
// with its valid 1.1.1.1. Wi-Fi's scoped IPv6 address does pass.
TEST(SetDnsServers, RestoresWithEmptyAndAlwaysFlushes) {
  fakes::FakeMacos fake;
  SystemProgramRunner runner;
  (void)set_dns_servers(
      runner,
      {{"Wi-Fi", {"192.168.1.1", "fe80::1%en0"}}, {"USB 10/100/1000 LAN", {}}, {"Tampered", {"1.1.1.1", "-x"}}});
  // Even an empty backup flushes, which is why the FLUSH and HUP pair appears twice below.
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
  // The refused entry comes back with its servers, ready for another try, and the refusal did not
  // stop Ethernet, which comes after it.
  EXPECT_EQ(restore.left, (DnsBackup{{"Wi-Fi", {"192.168.1.1"}}}));
  EXPECT_THAT(restore.error, ::testing::HasSubstr("Resource temporarily unavailable"));
  EXPECT_THAT(fake.calls(), ::testing::Contains(Argv{"networksetup", "-setdnsservers", "Ethernet", "Empty"}));
}

// Answers each probe datagram with the next scripted reply (none: silence).
class Responder {
public:
  // Binding without a port lets the kernel choose a free one, which getsockname then reads back.
  // The thread starts last, when the socket, the port and the replies are all set, so serve()
  // needs no lock for them.
  explicit Responder(std::vector<std::optional<std::string>> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // With this limit recvfrom gives up after 3 s, so serve() ends and join() returns even when
    // fewer queries arrive than there are replies.
    timeval tv{3, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    // The thread has to end before the socket is closed, since serve() still uses the descriptor.
    join();
    ::close(fd_);
  }
  void join() {
    // The test joins first and the destructor joins again; the check makes the second call do
    // nothing.
    if (thread_.joinable()) thread_.join();
  }
  std::uint16_t port() const { return port_; }
  int queries() const { return queries_; }

private:
  // Takes one query for each scripted reply and then ends, so a case needs at least as many
  // replies, silent ones included, as the queries it expects.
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
      // A silent entry still counts its query; the probe just gets nothing back and has to try
      // again.
      if (reply) ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr *>(&from), len);
    }
  }

  int fd_;
  std::uint16_t port_ = 0;
  std::vector<std::optional<std::string>> replies_;
  // Raised on the serving thread and read from the test's.
  std::atomic<int> queries_{0};
  std::thread thread_;
};

TEST(DnsProbe, AnswerIsTwelveBytesWithOurId) {
  // Port 0 is replaced by the responder's port in each case. The four tries are why silence and
  // wrong ids both expect 4 queries.
  const DnsProbeOptions fast{0, std::chrono::milliseconds(200), 4};
  // Two bytes of id, two of flags and eight zero bytes make 12, the length of a DNS header. Such a
  // reply must be enough, with no question or answer after it.
  const std::string header_12 = std::string("ks\x81\x83", 4) + std::string(8, '\0');
  struct Case {
    const char *name;
    std::vector<std::optional<std::string>> replies;
    bool answered;
    // A reply that is too short or has the wrong id uses up its try: 11 bytes followed by 12 takes
    // 2 queries. KS is wrong too, as the id is compared byte for byte.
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
    // The probe can return before the responder has counted the last query, so the count is read
    // only after the thread has ended.
    responder.join();
    EXPECT_EQ(responder.queries(), c.queries) << c.name;
  }
}

// A host name and an empty text both give false. One try of 10 ms keeps the test short in any
// case.
TEST(DnsProbe, NotAnAddressIsFalseUnsent) {
  EXPECT_FALSE(dns_probe("localhost", DnsProbeOptions{1, std::chrono::milliseconds(10), 1}));
  EXPECT_FALSE(dns_probe("", DnsProbeOptions{1, std::chrono::milliseconds(10), 1}));
}

// The 12-byte header, the name with its length byte and closing zero (1 + 9 + 1) and four bytes of
// type and class add up to 27. The first two bytes are the id that a reply has to repeat.
TEST(DnsProbe, QueryBytes) {
  const std::uint8_t expected[27] = {'k', 's', 1,   0,   0,   1,   0,   0,   0, 0, 0, 0, 9, 'l',
                                     'o', 'c', 'a', 'l', 'h', 'o', 's', 't', 0, 0, 1, 0, 1};
  // The length compared is that of DNS_PROBE_QUERY, so expected must hold at least as many bytes;
  // a longer query needs a longer array here.
  EXPECT_TRUE(std::equal(DNS_PROBE_QUERY.begin(), DNS_PROBE_QUERY.end(), expected));
}

} // namespace
