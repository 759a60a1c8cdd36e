/*
 * Checks how relays and measured latencies become the country list, and how an account refresh
 * changes the daemon's state and its saved file. A refresh asks for the account first and, if that
 * is active, for the relays; a scripted server supplies the answers and a settable clock fixes the
 * days left. The failure tests pin down which old values survive when either request goes wrong.
 * The last test takes the refresh apart into preparing, running and applying, and changes the
 * account before the last step.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control_plane_fixture.hpp"
#include "main/refresh.hpp"
#include "main/state_file.hpp"

using namespace tindrell;
using namespace tindrell::daemon;
using namespace tindrell::daemon::testing;
using ::testing::HasSubstr;
using tindrell::testing::FakeAnswer;

namespace {

// The host is the part that matters for latency, since the latency maps are keyed by it. City,
// port and key are fillers that the country list does not show.
api::Relay relay(std::string code, std::string name, std::string host, bool online) {
  return api::Relay{code + "-" + host, code, name, "City", host, 51820, "key", online};
}

TEST(BuildCountryList, GroupsByCodeAndSortsByName) {
  api::Relays relays;
  relays.relays = {relay("SE", "Sweden", "se1", true), relay("AT", "Austria", "at1", false),
                   relay("SE", "Sweden", "se2", false)};
  std::map<std::string, std::uint32_t> latency = {{"se1", 30}, {"se2", 12}};
  // SE is online because se1 is, and its latency is min(30, 12) = 12 even though the 12 belongs to
  // the offline se2. AT has no measurement, so its latency is empty rather than 0. Austria
  // precedes Sweden by name, against the input order.
  EXPECT_EQ(build_country_list(relays, latency),
            (std::vector<Country>{{"AT", "Austria", false, std::nullopt}, {"SE", "Sweden", true, 12}}));
}

TEST(BuildCountryList, Table) {
  struct Case {
    const char *what;
    std::vector<api::Relay> relays;
    std::map<std::string, std::uint32_t> latency;
    std::vector<Country> expected;
  };
  // Relays sharing a code fold into one country: online if one of them is, with the lowest latency
  // measured. In the "de"/"DE" case the names tie and the expected order is that of the input, not
  // of the codes, as 'D' (0x44) would sort before 'd' (0x64). In the last case 'Z' is 0x5A, 'a' is
  // 0x61 and the first byte of the accented name is 0xC3, which gives Zam, Zambia, austria and
  // then that name.
  const std::vector<Case> cases = {
      {"empty", {}, {}, {}},
      {"latency of the only measured relay",
       {relay("DE", "Germany", "a", false), relay("DE", "Germany", "b", true)},
       {{"b", 40}},
       {{"DE", "Germany", true, 40}}},
      {"lowest latency, offline relay included",
       {relay("DE", "Germany", "a", true), relay("DE", "Germany", "b", false)},
       {{"a", 40}, {"b", 7}},
       {{"DE", "Germany", true, 7}}},
      {"name from the first relay of a code",
       {relay("DE", "Germany", "a", true), relay("DE", "Deutschland", "b", true)},
       {},
       {{"DE", "Germany", true, std::nullopt}}},
      {"codes compared byte for byte",
       {relay("de", "Germany", "a", true), relay("DE", "Germany", "b", false)},
       {},
       {{"de", "Germany", true, std::nullopt}, {"DE", "Germany", false, std::nullopt}}},
      {"a prefix sorts first, bytes not letters",
       {relay("XA", "\xc3\x85land", "a", true), relay("XB", "Zambia", "b", true), relay("XC", "Zam", "c", true),
        relay("XD", "austria", "d", true)},
       {},
       {{"XC", "Zam", true, std::nullopt},
        {"XB", "Zambia", true, std::nullopt},
        {"XD", "austria", true, std::nullopt},
        {"XA", "\xc3\x85land", true, std::nullopt}}},
  };
  for (const Case &c : cases) {
    api::Relays relays;
    relays.relays = c.relays;
    EXPECT_EQ(build_country_list(relays, c.latency), c.expected) << c.what;
  }
}

// The two answers differ in the active flag alone, so a different outcome comes from that flag and
// not from the expiry.
const std::string ME_ACTIVE = R"({"expires_at":"2027-01-31T00:00:00Z","active":true})";
const std::string ME_INACTIVE = R"({"expires_at":"2027-01-31T00:00:00Z","active":false})";
const std::uint64_t EXPIRES = 1'801'353'600; // 2027-01-31
// A complete relay answer, including the `dns` object; a later test leaves that out to make the
// parsing fail.
const std::string RELAYS = R"({"relays":[{"name":"se1","country_code":"SE","country_name":"Sweden","city":"Malmo",)"
                           R"("host":"se1.example","port":51820,"public_key":"k","online":true}],)"
                           R"("dns":{"ipv4":"10.64.0.1","ipv6":"fc00::1"}})";

using RefreshTest = ControlPlaneFixture;

TEST_F(RefreshTest, ActiveAccountRefreshesEverything) {
  server.script("/api/v1/me", {FakeAnswer::json(200, ME_ACTIVE)});
  server.script("/api/v1/relays", {FakeAnswer::json(200, RELAYS)});
  state.latency = {{"se1.example", 25}};
  // Set beforehand so that the check below proves a successful refresh clears it.
  state.refresh_failed = true;
  // Ten days and one second remain; whole days are counted, so the summary must say 10.
  clock.now = EXPIRES - 10 * 86'400 - 1;

  auto r = refresh_account(state, clock);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(state.refresh_failed);
  EXPECT_EQ(state.store.account_expires, EXPIRES);
  EXPECT_EQ(state.store.account_active, true);
  EXPECT_EQ(state.cached_account, (Account{"3456", 10, true}));
  // The 25 comes from the latency map set above, matched through the host se1.example; the
  // server's answer carries no latency.
  EXPECT_EQ(state.countries, (std::vector<Country>{{"SE", "Sweden", true, 25}}));
  ASSERT_TRUE(state.relay_list);
  EXPECT_EQ(state.relay_list->relays.size(), 1u);
  // The list is held twice, in the running state and in the store that gets saved, and the two
  // must agree.
  EXPECT_EQ(state.store.relays, state.relay_list);

  // Decodes the file itself, so a refresh that changed memory without saving would fail here.
  auto saved = decode_store(saved_file());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->account_expires, EXPIRES);
  EXPECT_EQ(saved->relays, state.relay_list);
  // One token served both requests.
  EXPECT_EQ(server.requests_to("/api/v1/auth").size(), 1u);
}

// An inactive account is a successful refresh, not a failure: the new flag is stored and the
// countries are cleared. The relay list stays in both places, and no relay request is sent.
TEST_F(RefreshTest, InactiveAccountEmptiesTheCountriesAndKeepsTheRelays) {
  server.script("/api/v1/me", {FakeAnswer::json(200, ME_INACTIVE)});
  state.countries = {{"SE", "Sweden", true, 25}};
  api::Relays old;
  old.relays = {relay("SE", "Sweden", "se1", true)};
  state.relay_list = old;
  state.store.relays = old;

  auto r = refresh_account(state, clock);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(state.refresh_failed);
  EXPECT_TRUE(state.countries.empty());
  EXPECT_EQ(state.relay_list, old);
  EXPECT_EQ(state.store.relays, old);
  EXPECT_EQ(state.store.account_active, false);
  EXPECT_EQ(state.cached_account, (Account{"3456", 15, false}));
  EXPECT_TRUE(server.requests_to("/api/v1/relays").empty());
}

TEST_F(RefreshTest, NotLoggedInSendsNothing) {
  // Without an account number there is nothing to authenticate with, so the refresh must stop
  // before its first request, the one for a token included.
  state.store.account_number.reset();
  auto r = refresh_account(state, clock);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Log in first.");
  EXPECT_TRUE(state.refresh_failed);
  EXPECT_TRUE(server.requests().empty());
}

// When the account request fails, a summary already held is left alone, and a missing one is
// rebuilt from the stored expiry and active flag. Both are needed: if either is absent, the
// summary stays empty. Stored values and countries are not touched.
TEST_F(RefreshTest, FailedAccountFetchKeepsOrRebuildsTheSummary) {
  server.script("/api/v1/me", {FakeAnswer::json(403, R"({"error":{"message":"Account is blocked"}})")});
  struct Case {
    const char *what;
    std::optional<Account> held;
    std::optional<std::uint64_t> expires;
    std::optional<bool> active;
    std::optional<Account> expected;
  };
  // The held summary differs from the stored values on purpose (9999 and 3 days against 3456 and
  // 2), so rebuilding it by mistake would show.
  const std::vector<Case> cases = {
      {"held summary stays", Account{"9999", 3, true}, EXPIRES, true, Account{"9999", 3, true}},
      {"rebuilt from the stored values", std::nullopt, EXPIRES, false, Account{"3456", 2, false}},
      {"no expiry stored", std::nullopt, std::nullopt, true, std::nullopt},
      {"no active flag stored", std::nullopt, EXPIRES, std::nullopt, std::nullopt},
  };
  // Two days and five seconds remain, which rounds down to the 2 in the rebuilt summary.
  clock.now = EXPIRES - 2 * 86'400 - 5;
  for (const Case &c : cases) {
    // Each round sets every field it checks, because the state is shared and the round before has
    // left its own values in it.
    state.cached_account = c.held;
    state.store.account_expires = c.expires;
    state.store.account_active = c.active;
    state.countries = {{"SE", "Sweden", true, 25}};
    auto r = refresh_account(state, clock);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), "Account is blocked") << c.what;
    EXPECT_TRUE(state.refresh_failed) << c.what;
    EXPECT_EQ(state.cached_account, c.expected) << c.what;
    EXPECT_EQ(state.store.account_expires, c.expires) << c.what;
    EXPECT_EQ(state.countries.size(), 1u) << c.what;
  }
  EXPECT_TRUE(server.requests_to("/api/v1/relays").empty());
}

// The two requests do not succeed or fail as one: the account's answer is stored and saved even
// though the relay request after it fails. The refresh as a whole still reports an error, and the
// old countries remain.
TEST_F(RefreshTest, FailedRelayFetchKeepsTheNewExpiry) {
  server.script("/api/v1/me", {FakeAnswer::json(200, ME_ACTIVE)});
  // The request itself succeeds with status 200; it is the missing `dns` that makes the answer
  // unusable, and this too is reported as a network error.
  server.script("/api/v1/relays", {FakeAnswer::json(200, R"({"relays":[]})")});
  state.countries = {{"SE", "Sweden", true, 25}};

  auto r = refresh_account(state, clock);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("network error: "));
  EXPECT_THAT(r.error(), HasSubstr("missing field `dns`"));
  EXPECT_TRUE(state.refresh_failed);
  EXPECT_EQ(state.store.account_expires, EXPIRES);
  EXPECT_EQ(state.countries.size(), 1u);
  EXPECT_EQ(state.relay_list, std::nullopt);
  // The new expiry must have reached the file as well, not just the state in memory.
  auto saved = decode_store(saved_file());
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->account_expires, EXPIRES);
  EXPECT_EQ(saved->account_active, true);
}

// An expiry that cannot be parsed does not fail the refresh. It is stored as 0, a time long past,
// and the days left come out as 0 rather than wrapping below zero. The active flag is taken from
// the server as it stands.
TEST_F(RefreshTest, UnreadableExpiryCountsAsExpired) {
  server.script("/api/v1/me", {FakeAnswer::json(200, R"({"expires_at":"soon","active":true})")});
  server.script("/api/v1/relays", {FakeAnswer::json(200, RELAYS)});
  auto r = refresh_account(state, clock);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(state.store.account_expires, 0u);
  EXPECT_EQ(state.cached_account, (Account{"3456", 0, true}));
}

} // namespace

// The supervisor's refresh makes its calls without the lock: what happened
// meanwhile decides whether the answers still count.
TEST_F(RefreshTest, AnswersThatCameBackAfterTheAccountChangedAreDropped) {
  struct Case {
    const char *what;
    std::optional<std::string> account_meanwhile;
    bool applied;
  };
  const Case cases[] = {
      {"same account", ACCOUNT, true},
      {"logged out meanwhile", std::nullopt, false},
      {"another account logged in meanwhile", "6543210987654321", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Scripted anew in each round, since each one makes both requests again.
    server.script("/api/v1/me", {FakeAnswer::json(200, ME_ACTIVE)});
    server.script("/api/v1/relays", {FakeAnswer::json(200, RELAYS)});
    state.store.account_number = ACCOUNT;
    state.cached_account.reset();
    state.relay_list.reset();
    state.store.relays.reset();
    // The first round leaves a token behind; kept, it would make the token check at the end fail
    // for the rounds that must drop theirs.
    state.api.token.reset();

    // The state goes into preparing the call and into applying it, but not into running it, which
    // is what allows the requests to be made without the lock.
    auto call = refresh_call(state);
    ASSERT_TRUE(call) << call.error();
    run_refresh_call(*call);
    // Changed after the answers are in and before they are applied, the moment at which a logout
    // or a new login would make them stale.
    state.store.account_number = c.account_meanwhile;
    auto applied = apply_refresh_call(state, std::move(*call), clock);

    // A dropped call gives no result and leaves the summary and relay list as empty as they were
    // reset above.
    EXPECT_EQ(applied.has_value(), c.applied);
    EXPECT_EQ(state.cached_account.has_value(), c.applied);
    EXPECT_EQ(state.relay_list.has_value(), c.applied);
    // The token fetched for the account serves that account's next call only.
    EXPECT_EQ(state.api.token.has_value(), c.applied);
  }
}
