/*
 * Runs the rotation of the device key against a scripted control plane and checks the record in
 * memory and the one on disk after each step. A rotation has two phases: the new private key is
 * saved as pending beside the one in force, then its public half is sent, and the answer decides
 * whether the pending key is promoted, dropped or kept for another try. rotate_key does this in
 * one go; rotation_call, run_rotation_call and apply_rotation_call are the same steps apart, so
 * that the record can change between sending and applying.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "connect_fakes.hpp"
#include "control_plane_fixture.hpp"
#include "crypto/base64.hpp"
#include "crypto/x25519.hpp"
#include "main/rotation.hpp"
#include "main/state_file.hpp"

using namespace tindrell;
using namespace tindrell::daemon;
using namespace tindrell::daemon::testing;
using tindrell::testing::FakeAnswer;

namespace {

const std::string DEVICE_PATH = "/api/v1/devices/dev-1";
const std::string OLD_KEY = FakeRandom::key_hex(0x11);
const std::string DEVICE_ANSWER = R"({"id":"other","ipv4_address":"10.9.9.9","ipv6_address":"fc00::99"})";

// Both results are dereferenced unchecked, so the argument has to be a valid private key in hex.
std::string public_key_of(const std::string &private_hex) {
  auto raw = crypto::hex_decode_key(private_hex);
  auto pub = crypto::x25519_public_key(*raw);
  return crypto::base64_encode(*pub);
}

// The message is pasted into the JSON as it is; a quote or backslash in it would make the answer
// unreadable and test something else.
FakeAnswer error_answer(int status, const std::string &message) {
  return FakeAnswer::json(status, R"({"error":{"message":")" + message + R"("}})");
}

TEST(RotationDue, Table) {
  struct Case {
    std::uint64_t rotated_at;
    std::uint64_t now;
    bool pending;
    bool due;
  };
  // The limit is 345,600 seconds, four days, and it is inclusive. A rotation time ahead of the
  // clock is not due, although 1,000,000 - 2,000,000 would wrap to a huge age in unsigned
  // arithmetic. A pending key makes the rotation due at any age.
  const std::vector<Case> cases = {
      {1'000'000, 1'000'000 + 345'599, false, false},
      {1'000'000, 1'000'000 + 345'600, false, true},
      {1'000'000, 1'000'000 + 999'999, false, true},
      {2'000'000, 1'000'000, false, false},
      {2'000'000, 1'000'000, true, true},
      {1'000'000, 1'000'000, true, true},
      {0, 345'600, false, true},
  };
  for (const Case &c : cases) {
    DeviceKey device{"d", OLD_KEY, "10.0.0.2", "fc00::2", c.rotated_at, std::nullopt};
    if (c.pending) device.pending_private_key = FakeRandom::key_hex(0x22);
    EXPECT_EQ(rotation_due(device, c.now), c.due) << c.rotated_at << " " << c.now << " " << c.pending;
  }
}

class RotationTest : public ControlPlaneFixture {
protected:
  void SetUp() override {
    ControlPlaneFixture::SetUp();
    // Set in memory alone; what saved_device() finds later was written by the rotation under test.
    state.store.device = DeviceKey{"dev-1", OLD_KEY, "10.0.0.2", "fc00::2", 1'000, std::nullopt};
  }
  RotationOutcome rotate() { return rotate_key(state, ACCOUNT, clock, random); }
  // Reads the file afresh on each call, so it shows what a restarted service would find and not
  // what the state in memory holds.
  std::optional<DeviceKey> saved_device() {
    Store store = load_store(dir).store;
    return store.device;
  }
  std::vector<std::string> sent_keys() {
    std::vector<std::string> keys;
    for (const auto &r : server.requests_to(DEVICE_PATH))
      keys.push_back(r.body);
    return keys;
  }

  // Its `next` tells which key the next draw gives. The tests therefore compute `fresh` from it
  // before they rotate; read afterwards, it would describe a later key.
  FakeRandom random;
};

TEST_F(RotationTest, AcceptedKeyBecomesTheDeviceKey) {
  server.script(DEVICE_PATH, {FakeAnswer::json(200, DEVICE_ANSWER)});
  const std::string fresh = FakeRandom::key_hex(random.next);
  RotationOutcome outcome = rotate();

  // The key and the rotation time change; the id and both addresses are carried over from the old
  // record.
  DeviceKey expected{"dev-1", fresh, "10.0.0.2", "fc00::2", clock.now, std::nullopt};
  EXPECT_EQ(outcome, (RotationOutcome{RotationOutcome::Rotated{expected}}));
  EXPECT_EQ(state.store.device, expected);
  EXPECT_EQ(saved_device(), expected);
  auto requests = server.requests_to(DEVICE_PATH);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer t1");
  EXPECT_EQ(requests[0].body, api::device_key_body(public_key_of(fresh)));
}

TEST_F(RotationTest, OutcomeByAnswer) {
  struct Case {
    const char *what;
    std::vector<FakeAnswer> answers;
    RotationOutcome outcome;
    // Requests to the device path; those for a token are not counted.
    std::size_t requests;
    // Whether a device record is left at all, in memory and on disk.
    bool device_kept;
    bool pending_kept;
  };
  const std::string fresh = FakeRandom::key_hex(random.next);
  // An unreadable 200 leaves open whether the key was taken, so it stays pending. A readable
  // refusal drops the pending key and keeps the old one in force, and a 404 drops the whole
  // device. A 401 is worth one more request with a new token; in "401 twice" the single scripted
  // answer serves both requests.
  const std::vector<Case> cases = {
      {"unreadable answer", {FakeAnswer::json(200, "not json")}, {RotationOutcome::Deferred{}}, 1, true, true},
      {"401 then accepted",
       {error_answer(401, "expired"), FakeAnswer::json(200, DEVICE_ANSWER)},
       {RotationOutcome::Rotated{{"dev-1", fresh, "10.0.0.2", "fc00::2", clock.now, std::nullopt}}},
       2,
       true,
       false},
      {"401 twice", {error_answer(401, "expired")}, {RotationOutcome::Failed{"expired"}}, 2, true, false},
      {"404", {error_answer(404, "no such device")}, {RotationOutcome::NoDevice{}}, 1, false, false},
      {"400", {error_answer(400, "bad key")}, {RotationOutcome::Failed{"bad key"}}, 1, true, false},
      {"500 without a message",
       {FakeAnswer::json(500, "oops")},
       {RotationOutcome::Failed{"server returned 500"}},
       1,
       true,
       false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    state.store.device = DeviceKey{"dev-1", OLD_KEY, "10.0.0.2", "fc00::2", 1'000, std::nullopt};
    // Without a cached token each case starts by fetching t1, which makes t2 the mark of the fetch
    // after a 401.
    state.api.token.reset();
    // `fresh` was computed once, before the loop; the generator has to start at the same key in
    // each case to match it.
    random.next = 0x41;
    server.clear();
    server.script("/api/v1/auth", {FakeAnswer::json(200, auth_answer("t1")), FakeAnswer::json(200, auth_answer("t2"))});
    server.script(DEVICE_PATH, c.answers);

    EXPECT_EQ(rotate(), c.outcome);
    auto requests = server.requests_to(DEVICE_PATH);
    EXPECT_EQ(requests.size(), c.requests);
    if (requests.size() == 2) {
      EXPECT_EQ(requests[0].header("Authorization"), "Bearer t1");
      EXPECT_EQ(requests[1].header("Authorization"), "Bearer t2");
      // The retry offers the same key: a new one would no longer match the pending key on disk.
      EXPECT_EQ(requests[0].body, requests[1].body);
    }
    auto saved = saved_device();
    // Has to stop the test on a mismatch, since the checks below read through `saved`.
    ASSERT_EQ(saved.has_value(), c.device_kept);
    EXPECT_EQ(state.store.device, saved);
    if (!saved) continue;
    EXPECT_EQ(saved->pending_private_key.has_value(), c.pending_kept);
    if (std::holds_alternative<RotationOutcome::Rotated>(c.outcome.value)) continue;
    EXPECT_EQ(saved->private_key, OLD_KEY);
    // The old time stays with the old key, so a failed or deferred rotation does not pass for a
    // recent one.
    EXPECT_EQ(saved->rotated_at, 1'000u);
  }
}

// Three rotations in a row on one record: the first two offer the stored pending key, and the
// third has to draw a new one because the second was refused.
TEST_F(RotationTest, PendingKeyIsOfferedAgainAndARefusedOneIsReplaced) {
  const std::string pending = FakeRandom::key_hex(0x22);
  state.store.device->pending_private_key = pending;
  server.script(DEVICE_PATH, {FakeAnswer::json(200, "not json"), error_answer(400, "bad key"),
                              FakeAnswer::json(200, DEVICE_ANSWER)});

  EXPECT_EQ(rotate(), (RotationOutcome{RotationOutcome::Deferred{}}));
  EXPECT_EQ(saved_device()->pending_private_key, pending);
  EXPECT_EQ(rotate(), (RotationOutcome{RotationOutcome::Failed{"bad key"}}));
  EXPECT_EQ(saved_device()->pending_private_key, std::nullopt);
  // Read only now: the first two rotations drew nothing, so the generator still stands at its
  // first key.
  const std::string fresh = FakeRandom::key_hex(random.next);
  EXPECT_EQ(rotate(), (RotationOutcome{
                          RotationOutcome::Rotated{{"dev-1", fresh, "10.0.0.2", "fc00::2", clock.now, std::nullopt}}}));

  EXPECT_THAT(sent_keys(), ::testing::ElementsAre(api::device_key_body(public_key_of(pending)),
                                                  api::device_key_body(public_key_of(pending)),
                                                  api::device_key_body(public_key_of(fresh))));
  // The one draw belongs to the third rotation.
  EXPECT_EQ(random.calls, 1);
}

TEST_F(RotationTest, PendingKeyIsOnDiskWhileTheControlPlaneIsAsked) {
  api::HttpSettings settings;
  // Short, because the scripted answer never comes and the rotation ends by this timeout.
  settings.timeout = std::chrono::milliseconds(1500);
  state.api = api::build_api_client(server.base_url(), settings, [] { return std::chrono::system_clock::now(); });
  server.script(DEVICE_PATH, {FakeAnswer::never()});
  const std::string fresh = FakeRandom::key_hex(random.next);

  auto rotation = std::async(std::launch::async, [&] { return rotate(); });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls until the request has arrived, which is the moment the pending key must already be on
  // disk. The deadline keeps a rotation that sends nothing from hanging the test.
  while (server.requests_to(DEVICE_PATH).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Has to be read before get(): the request is still open at this point.
  std::optional<DeviceKey> during = saved_device();
  RotationOutcome outcome = rotation.get();

  ASSERT_TRUE(during);
  EXPECT_EQ(during->pending_private_key, fresh);
  EXPECT_EQ(during->private_key, OLD_KEY);
  EXPECT_EQ(outcome, (RotationOutcome{RotationOutcome::Deferred{}}));
  // The timeout says nothing about the key, so the file keeps the pending key for the next try.
  EXPECT_EQ(saved_device(), during);
}

// The call is made under the lock and sent without it: the key it sends is
// on disk, as the pending key beside the one in force, before anything goes
// out.
TEST_F(RotationTest, TheCallSavesItsKeyBeforeAnythingIsSent) {
  const std::string fresh = FakeRandom::key_hex(random.next);
  // Draws and saves the key and hands back what is to be sent; the network is touched first by
  // run_rotation_call.
  auto call = rotation_call(state, ACCOUNT, random);
  ASSERT_TRUE(call);
  EXPECT_TRUE(server.requests().empty());
  ASSERT_TRUE(saved_device());
  EXPECT_EQ(saved_device()->pending_private_key, fresh);
  EXPECT_EQ(saved_device()->private_key, OLD_KEY);
  EXPECT_EQ(call->private_key, fresh);
  EXPECT_EQ(call->device_id, "dev-1");
  EXPECT_FALSE(call->answer);
  // Not sent: nothing to apply, nothing changed.
  const Store before = state.store;
  EXPECT_EQ(apply_rotation_call(state, std::move(*call), clock), std::nullopt);
  EXPECT_EQ(state.store, before);
}

// An answer that comes back after the record changed is of a key or a device
// the service no longer holds: it changes nothing, neither the record, nor
// the file, nor the token, whatever the control plane said.
TEST_F(RotationTest, AnAnswerForAChangedRecordIsDropped) {
  struct Case {
    const char *what;
    // Stands for what another request does to the state while the answer is on its way.
    std::function<void(DaemonState &)> meanwhile;
    bool applied;
  };
  const std::string other_pending = FakeRandom::key_hex(0x33);
  const std::vector<Case> cases = {
      {"nothing changed", [](DaemonState &) {}, true},
      {"logout",
       [](DaemonState &s) {
         s.store.account_number.reset();
         s.store.device.reset();
       },
       false},
      {"another account", [](DaemonState &s) { s.store.account_number = "6543210987654321"; }, false},
      {"a new device registered",
       [](DaemonState &s) { s.store.device = DeviceKey{"dev-2", OLD_KEY, "10.0.0.3", "fc00::3", 2'000, std::nullopt}; },
       false},
      {"another pending key", [&](DaemonState &s) { s.store.device->pending_private_key = other_pending; }, false},
      // A connect's own rotation took the same key meanwhile.
      {"the pending key taken",
       [](DaemonState &s) {
         // Copied before the reset on the next line, which would leave nothing to read.
         s.store.device->private_key = *s.store.device->pending_private_key;
         s.store.device->pending_private_key.reset();
       },
       false},
  };
  // The two answers that change a record the most: one puts a new key in force, the other removes
  // the device.
  for (const char *answer : {"accepted", "404"}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", " + answer);
      state.store.account_number = ACCOUNT;
      state.store.device = DeviceKey{"dev-1", OLD_KEY, "10.0.0.2", "fc00::2", 1'000, std::nullopt};
      // Starts without a token, so that a token found at the end can only come from this call.
      state.api.token.reset();
      server.clear();
      server.script("/api/v1/auth", {FakeAnswer::json(200, auth_answer("t1"))});
      server.script(DEVICE_PATH, {std::string(answer) == "404" ? error_answer(404, "no such device")
                                                               : FakeAnswer::json(200, DEVICE_ANSWER)});

      auto call = rotation_call(state, ACCOUNT, random);
      ASSERT_TRUE(call);
      // Gets the call alone and not the state; the token it fetches and the answer travel inside
      // the call until they are applied.
      run_rotation_call(*call);
      c.meanwhile(state);
      // Brings the file in line with the changed record, so a later difference can only come from
      // applying the answer.
      ASSERT_TRUE(save_store(state));
      const Store before = state.store;
      const std::string file_before = saved_file();

      auto outcome = apply_rotation_call(state, std::move(*call), clock);
      ASSERT_EQ(outcome.has_value(), c.applied);
      if (c.applied) {
        EXPECT_EQ(state.api.token, "t1") << "the token fetched serves the next request";
        continue;
      }
      EXPECT_EQ(state.store, before);
      EXPECT_EQ(saved_file(), file_before);
      EXPECT_EQ(state.api.token, std::nullopt);
    }
  }
}

// A pending key that cannot be decoded has no public half to send. A fresh one takes its place
// before the request, and the single body sent is that of the fresh key.
TEST_F(RotationTest, InvalidPendingKeyIsDiscardedForAFreshOne) {
  state.store.device->pending_private_key = "not a key";
  server.script(DEVICE_PATH, {error_answer(400, "bad key")});
  const std::string fresh = FakeRandom::key_hex(random.next);

  EXPECT_EQ(rotate(), (RotationOutcome{RotationOutcome::Failed{"bad key"}}));
  EXPECT_THAT(sent_keys(), ::testing::ElementsAre(api::device_key_body(public_key_of(fresh))));
  EXPECT_EQ(saved_device()->pending_private_key, std::nullopt);
  EXPECT_EQ(saved_device()->private_key, OLD_KEY);
}

TEST_F(RotationTest, FailedPhaseOneSaveAsksNobody) {
  // A plain file cannot hold a folder, so the state folder below it cannot be made and the save
  // fails.
  std::string blocker = dir + "/file";
  std::ofstream(blocker) << "x";
  ::setenv("TINDRELL_STATE_DIR", (blocker + "/state").c_str(), 1);
  DeviceKey before = *state.store.device;

  EXPECT_EQ(rotate(), (RotationOutcome{RotationOutcome::Deferred{}}));
  EXPECT_TRUE(server.requests().empty());
  // The pending key is taken back in memory too; otherwise the state would hold a key that the
  // file lacks.
  EXPECT_EQ(state.store.device, before);
}

TEST_F(RotationTest, NothingToDoOrNoKey) {
  // The draw fails before anything is saved or sent, and the generator's error text becomes the
  // outcome.
  random.failure = "OS Error: 5";
  DeviceKey before = *state.store.device;
  EXPECT_EQ(rotate(), (RotationOutcome{RotationOutcome::Failed{"OS Error: 5"}}));
  EXPECT_EQ(state.store.device, before);

  state.store.device.reset();
  EXPECT_EQ(rotate(), (RotationOutcome{RotationOutcome::NoDevice{}}));
  EXPECT_TRUE(server.requests().empty());
}

// A 404 from the device path removes the device, but here it comes from the token path and says
// nothing about the device or its key: both stay, whichever way the token fails.
TEST_F(RotationTest, TokenFailureIsNoVerdictOnTheDevice) {
  const std::string pending = FakeRandom::key_hex(0x22);
  state.store.device->pending_private_key = pending;

  server.script("/api/v1/auth", {error_answer(404, "not found")});
  EXPECT_EQ(rotate(), (RotationOutcome{RotationOutcome::Failed{"not found"}}));
  ASSERT_TRUE(saved_device());
  EXPECT_EQ(saved_device()->pending_private_key, pending);

  server.script("/api/v1/auth", {FakeAnswer::json(200, "not json")});
  EXPECT_EQ(rotate(), (RotationOutcome{RotationOutcome::Deferred{}}));
  EXPECT_EQ(saved_device()->pending_private_key, pending);

  // A refused token after a 401 of the key request: the same.
  server.script("/api/v1/auth", {FakeAnswer::json(200, auth_answer("t1")), error_answer(404, "not found")});
  server.script(DEVICE_PATH, {error_answer(401, "expired")});
  state.api.token.reset();
  EXPECT_EQ(rotate(), (RotationOutcome{RotationOutcome::Failed{"not found"}}));
  EXPECT_EQ(saved_device()->pending_private_key, pending);
  // The server was not cleared, so this counts all three rotations: the first two stopped at the
  // token and sent no key.
  EXPECT_TRUE(server.requests_to(DEVICE_PATH).size() == 1u);
}

} // namespace
