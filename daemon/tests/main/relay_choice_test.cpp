/*
 * Pins the functions that turn a relay list into what a connect needs: the relay itself, the ports
 * to try, the DNS servers and the key in hex. The lists are small and built in memory, and the
 * time and the latencies are passed in as arguments, so no clock or network is involved. List
 * order matters: ties and the index by time are both settled by it.
 */
#include <gtest/gtest.h>

#include "crypto/base64.hpp"
#include "main/relay_choice.hpp"

using namespace tindrell;
using namespace tindrell::daemon;

namespace {

// The host is the name plus ".host", so the latency maps below are keyed "a.host" for relay "a".
api::Relay relay(std::string name, std::string code, bool online, std::uint16_t port = 51820) {
  return api::Relay{name, code, code + " land", "City", name + ".host", port, "key", online};
}

// Leaves dns_blocking unset, which the first check on choose_dns relies on.
api::Relays list(std::vector<api::Relay> relays) {
  api::Relays r;
  r.relays = std::move(relays);
  r.dns = {"10.64.0.1", "fc00::1"};
  return r;
}

// Folds success and failure into one string, so a wrong outcome prints its error text instead of
// reading a value that is not there.
std::string name_of(const Result<api::Relay> &r) { return r ? r->name : "error: " + r.error(); }

TEST(RelayMatches, OnlineAndCodeByteForByte) {
  EXPECT_TRUE(relay_matches(relay("a", "SE", true), std::nullopt));
  EXPECT_TRUE(relay_matches(relay("a", "SE", true), "SE"));
  EXPECT_FALSE(relay_matches(relay("a", "SE", true), "se"));
  EXPECT_FALSE(relay_matches(relay("a", "SE", false), "SE"));
  EXPECT_FALSE(relay_matches(relay("a", "SE", false), std::nullopt));
}

// A code that no relay carries falls back to no filter; "auto" gets no special treatment and goes
// the same way as "XX".
TEST(CountryFilter, OnlyACodeSomeRelayHas) {
  api::Relays relays = list({relay("se1", "SE", false), relay("de1", "DE", true)});
  EXPECT_EQ(country_filter(relays, std::nullopt), std::nullopt);
  EXPECT_EQ(country_filter(relays, "SE"), "SE"); // offline relays count
  EXPECT_EQ(country_filter(relays, "se"), std::nullopt);
  EXPECT_EQ(country_filter(relays, "auto"), std::nullopt);
  EXPECT_EQ(country_filter(relays, "XX"), std::nullopt);
}

TEST(ChooseRelay, CountryRelayIndexedByTime) {
  api::Relays relays = list({relay("de1", "DE", true), relay("se1", "SE", true), relay("se-off", "SE", false),
                             relay("se2", "SE", true), relay("se3", "SE", true)});
  std::map<std::string, std::uint32_t> latency = {{"se1.host", 1}};
  // The offline relay is dropped before indexing, which leaves se1, se2, se3: 100 % 3 = 1 gives
  // se2, 101 % 3 = 2 gives se3. The latency of se1 plays no part once a country is given.
  EXPECT_EQ(name_of(choose_relay(relays, "SE", 100, latency)), "se2");
  EXPECT_EQ(name_of(choose_relay(relays, "SE", 101, latency)), "se3");
  EXPECT_EQ(name_of(choose_relay(relays, "SE", 102, latency)), "se1");
}

TEST(ChooseRelay, AutomaticByLowestLatency) {
  struct Case {
    const char *what;
    std::map<std::string, std::uint32_t> latency;
    const char *expected;
  };
  api::Relays relays =
      list({relay("off", "AT", false), relay("a", "SE", true), relay("b", "DE", true), relay("c", "DE", true)});
  // A relay without a measurement counts as 4,294,967,295, the largest 32-bit value: 4,294,967,294
  // still beats it, while an equal value ties and the earlier relay wins. The time 7 has no say: 7
  // % 3 = 1 would pick b where a is expected.
  const std::vector<Case> cases = {
      {"lowest, earliest of a tie", {{"a.host", 40}, {"b.host", 25}, {"c.host", 25}}, "b"},
      {"no measurements: first online", {}, "a"},
      {"offline relay never chosen", {{"off.host", 1}, {"a.host", 40}}, "a"},
      {"any measurement beats none", {{"c.host", 4'294'967'294u}}, "c"},
      {"the largest value ties with none", {{"c.host", 4'294'967'295u}}, "a"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(name_of(choose_relay(relays, std::nullopt, 7, c.latency)), c.expected) << c.what;
}

TEST(ChooseRelay, NoCandidate) {
  EXPECT_EQ(name_of(choose_relay(list({relay("se1", "SE", false)}), "SE", 1, {})),
            "error: No server available in this country right now.");
  EXPECT_EQ(name_of(choose_relay(list({relay("se1", "SE", false)}), std::nullopt, 1, {})),
            "error: No server available in this country right now.");
  EXPECT_EQ(name_of(choose_relay(list({}), std::nullopt, 1, {})),
            "error: No server available in this country right now.");
}

TEST(PortList, RelayPortThen443Then53WithoutRepeats) {
  EXPECT_EQ(port_list(51820), (std::vector<std::uint16_t>{51820, 443, 53}));
  EXPECT_EQ(port_list(443), (std::vector<std::uint16_t>{443, 53}));
  EXPECT_EQ(port_list(53), (std::vector<std::uint16_t>{53, 443}));
}

TEST(ChooseDns, BlockingServersOnlyWhenAskedAndOffered) {
  api::Relays relays = list({});
  // Asked for but not offered: the ordinary servers, with the flag false.
  EXPECT_EQ(choose_dns(relays, true), (DnsChoice{relays.dns, relays.dns, false}));
  relays.dns_blocking = api::Dns{"100.64.0.1", "fc00::9"};
  EXPECT_EQ(choose_dns(relays, false), (DnsChoice{relays.dns, relays.dns, false}));
  EXPECT_EQ(choose_dns(relays, true), (DnsChoice{*relays.dns_blocking, relays.dns, true}));
  // Only the IPv4 server decides whether the pair differs.
  relays.dns_blocking = api::Dns{"10.64.0.1", "fc00::9"};
  EXPECT_EQ(choose_dns(relays, true), (DnsChoice{*relays.dns_blocking, relays.dns, false}));
}

TEST(RelayKeyHex, Exactly32Bytes) {
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<std::uint8_t>(i * 7);
  auto hex = relay_key_hex(crypto::base64_encode(bytes));
  ASSERT_TRUE(hex) << hex.error();
  EXPECT_EQ(*hex, "00070e151c232a31383f464d545b626970777e858c939aa1a8afb6bdc4cbd2d9");

  std::vector<std::uint8_t> short_key(31, 1), long_key(33, 1);
  // 44 is the length of 32 bytes in base64, so the last entry fails on its characters and not on
  // its length.
  for (const std::string &bad : {crypto::base64_encode(short_key), crypto::base64_encode(long_key), std::string("key"),
                                 std::string(), std::string(44, '!')}) {
    auto r = relay_key_hex(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), "invalid relay key");
  }
}

} // namespace
