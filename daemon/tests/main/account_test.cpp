/*
 * Tests the login check, the account summary and the removal of a device. The first two work on a
 * plain DaemonState; the removal tests use the fixture's server, which gives scripted answers and
 * records what it was sent. In each removal test the stored device must be gone afterwards,
 * whatever the server answered, and the cases differ in which requests were sent.
 */
#include <gtest/gtest.h>

#include "control_plane_fixture.hpp"
#include "main/account.hpp"
#include "main/device_removal.hpp"

using namespace tindrell;
using namespace tindrell::daemon;
using namespace tindrell::daemon::testing;
using tindrell::testing::FakeAnswer;

namespace {

TEST(RequireLogin, GivesTheStoredNumber) {
  DaemonState state;
  auto missing = require_login(state);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "Log in first.");
  state.store.account_number = ACCOUNT;
  auto present = require_login(state);
  ASSERT_TRUE(present.ok());
  EXPECT_EQ(*present, ACCOUNT);
}

TEST(AccountSummary, Table) {
  const std::uint64_t now = 1'800'000'000;
  struct Case {
    const char *what;
    std::optional<std::string> number;
    std::uint64_t expires;
    std::optional<Account> expected;
  };
  // The number in Account is whole days left, rounded down and not below 0: two days and 7 seconds
  // give 2, five days ago gives 0. The text is the last four characters, not bytes, so the
  // multibyte case keeps 7 bytes. Its literals are split because \xac would otherwise take in the
  // digits 3 and 4.
  const std::vector<Case> cases = {
      {"not logged in", std::nullopt, now + 86'400, std::nullopt},
      {"exactly one day", ACCOUNT, now + 86'400, Account{"3456", 1, true}},
      {"a second short of a day", ACCOUNT, now + 86'399, Account{"3456", 0, true}},
      {"two days and a bit", ACCOUNT, now + 2 * 86'400 + 7, Account{"3456", 2, true}},
      {"already expired", ACCOUNT, now - 5 * 86'400, Account{"3456", 0, true}},
      {"expiry 0", ACCOUNT, 0, Account{"3456", 0, true}},
      {"far future", ACCOUNT, UINT64_MAX,
       Account{"3456", static_cast<std::int64_t>((UINT64_MAX - now) / 86'400), true}},
      {"short number", std::string("12"), now, Account{"12", 0, true}},
      {"multibyte characters kept whole",
       std::string("12\xc3\xa9\xe2\x82\xac"
                   "34"),
       now,
       Account{"\xc3\xa9\xe2\x82\xac"
               "34",
               0, true}},
  };
  for (const Case &c : cases) {
    DaemonState state;
    state.store.account_number = c.number;
    EXPECT_EQ(account_summary(state, c.expires, true, now), c.expected) << c.what;
  }
}

using RemoveDeviceTest = ControlPlaneFixture;

DeviceKey device(std::string id) {
  return DeviceKey{std::move(id), std::string(64, 'a'), "10.0.0.2", "fc00::2", 1, {}};
}

TEST_F(RemoveDeviceTest, NothingIsSentWithoutAnAccountOrADevice) {
  state.store.device.reset();
  remove_device(state);
  EXPECT_EQ(state.store.device, std::nullopt);

  state.store.account_number.reset();
  state.store.device = device("d1");
  remove_device(state);
  EXPECT_EQ(state.store.device, std::nullopt);

  // Checked once at the end, so it covers both halves.
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(RemoveDeviceTest, DeletesAndRetriesOnlyAfter401) {
  struct Case {
    const char *what;
    std::vector<FakeAnswer> answers;
    std::vector<std::string> bearers;
  };
  // bearers lists the token expected on each DELETE in turn. Two entries mean one retry with a new
  // token; after a second 401 there is no third try.
  const std::vector<Case> cases = {
      {"204", {FakeAnswer::json(204, "")}, {"Bearer t1"}},
      {"404", {FakeAnswer::json(404, "")}, {"Bearer t1"}},
      {"500 dropped", {FakeAnswer::json(500, "")}, {"Bearer t1"}},
      {"401 then 204", {FakeAnswer::json(401, ""), FakeAnswer::json(204, "")}, {"Bearer t1", "Bearer t2"}},
      {"401 twice", {FakeAnswer::json(401, ""), FakeAnswer::json(401, "")}, {"Bearer t1", "Bearer t2"}},
  };
  for (const Case &c : cases) {
    // Forgetting the token makes each case log in again and start at t1; a token kept from the
    // case before would spoil the expected list.
    api::forget_token(state.api);
    server.script("/api/v1/auth", {FakeAnswer::json(200, auth_answer("t1")), FakeAnswer::json(200, auth_answer("t2"))});
    // Empties the request log, so that the requests read below belong to this case alone.
    server.clear();
    // The slash in the id "d/1" has to arrive as %2F, or it would split the path into one more
    // segment.
    server.script("/api/v1/devices/d%2F1", c.answers);
    state.store.device = device("d/1");
    remove_device(state);
    EXPECT_EQ(state.store.device, std::nullopt) << c.what;
    std::vector<std::string> seen;
    for (const auto &r : server.requests_to("/api/v1/devices/d%2F1")) {
      EXPECT_EQ(r.method, "DELETE");
      seen.push_back(r.header("Authorization").value_or("<none>"));
    }
    EXPECT_EQ(seen, c.bearers) << c.what;
  }
}

// With the login refused there is no token to send, so no DELETE may go out, yet the local record
// is still dropped.
TEST_F(RemoveDeviceTest, NoTokenNoDelete) {
  server.script("/api/v1/auth", {FakeAnswer::json(403, R"({"error":{"message":"Invalid account number"}})")});
  state.store.device = device("d1");
  remove_device(state);
  EXPECT_EQ(state.store.device, std::nullopt);
  EXPECT_TRUE(server.requests_to("/api/v1/devices/d1").empty());
}

} // namespace
