/*
 * Checks the exact JSON text that app_view_json makes from a UiState and a few facts about the
 * machine. A table runs from the state before any answer to an older service and compares whole
 * strings, so field order, nulls and escaping all count. Two smaller tests cover the unreadable
 * flag and the version comparison behind service_outdated. The expected strings hold the app's own
 * version, 0.7.1, and must change together with it.
 */
#include <gtest/gtest.h>

#include "core/app_view.hpp"

using namespace tindrell;
using namespace tindrell::app;

namespace {

// A status with tunnel, account, countries and stats filled in. Japan has no latency, which must
// come out as null in the JSON. The version is a parameter because the outdated check compares it
// with the app's: "0.7.0" gives service_outdated true, "0.7.1" gives false.
Status connected_status(std::string version) {
  Status s;
  s.tunnel = Tunnel::Connected{"se-sto-004", "Sweden", "Stockholm"};
  s.account = Account{"9876", 1, true};
  s.countries = {Country{"SE", "Sweden", true, 21}, Country{"JP", "Japan", false, std::nullopt}};
  s.selected_country = "SE";
  s.kill_switch = true;
  s.blocking = false;
  s.stats = Stats{1700000000, 123456789, 42};
  s.version = std::move(version);
  s.quantum = true;
  return s;
}

// The part of the state object between the tunnel and the version, as connected_status fills it. A
// pending action replaces only the tunnel, so the cases splice this text in after either kind of
// tunnel object. local_network and block_ads are not set there and show the defaults of Status.
const std::string CONNECTED_FIELDS =
    R"("account":{"hint":"9876","days_left":1,"active":true},)"
    R"("countries":[{"code":"SE","name":"Sweden","online":true,"latency_ms":21},)"
    R"({"code":"JP","name":"Japan","online":false,"latency_ms":null}],)"
    R"("selected_country":"SE","kill_switch":true,"local_network":false,"block_ads":false,"blocking":false,)"
    R"("stats":{"connected_since":1700000000,"rx_bytes":123456789,"tx_bytes":42},)";
// The tunnel as shown when nothing is pending. The pending cases expect an object with only a
// state in its place, without relay, country and city.
const std::string CONNECTED_TUNNEL =
    R"({"state":"connected","relay":"se-sto-004","country":"Sweden","city":"Stockholm"})";

// One row holds what goes into a UiState, the facts passed beside it and the whole JSON expected.
// A last_status of nullopt means no answer so far, while a StatusOutcome made from a string is an
// error text and not a status.
struct ViewCase {
  std::string name;
  std::optional<StatusOutcome> last_status;
  std::uint32_t pending_requests;
  // Counts only while pending_requests is above zero: the row with 0 and "disconnecting" still
  // shows the connected tunnel, the row with 2 shows the disconnecting one.
  std::string_view pending_action;
  std::optional<UpdateInfo> update;
  // The two flags come out as login_item and service_installed, in that order: {false, true} gives
  // login_item false and service_installed true.
  ViewFacts facts;
  std::string json;
};

TEST(AppView, EveryStateAsThePageReadsIt) {
  const std::vector<ViewCase> cases = {
      {"before the first answer",
       std::nullopt,
       0,
       "",
       std::nullopt,
       {},
       R"({"state":null,"error":null,"update":null,"login_item":false,"version":"0.7.1",)"
       R"("service_outdated":false,"service_installed":false,"unreadable":false})"},
      // A pending connect has no status to show it in yet.
      {"before the first answer, connect pending",
       std::nullopt,
       1,
       "connecting",
       std::nullopt,
       {true, true},
       R"({"state":null,"error":null,"update":null,"login_item":true,"version":"0.7.1",)"
       R"("service_outdated":false,"service_installed":true,"unreadable":false})"},
      {"service unreachable",
       StatusOutcome(std::string("The service is \"stopped\".\nRetry\\later.")),
       0,
       "",
       UpdateInfo{"0.8.0", std::string(64, 'a'), 10},
       {false, true},
       R"({"state":null,"error":"The service is \"stopped\".\nRetry\\later.","update":"0.8.0","login_item":false,)"
       R"("version":"0.7.1","service_outdated":false,"service_installed":true,"unreadable":false})"},
      {"connected, current service",
       StatusOutcome(connected_status("0.7.1")),
       0,
       "disconnecting",
       std::nullopt,
       {true, true},
       R"({"state":{"tunnel":)" + CONNECTED_TUNNEL + "," + CONNECTED_FIELDS +
           R"("version":"0.7.1","quantum":true},"error":null,"update":null,"login_item":true,"version":"0.7.1",)"
           R"("service_outdated":false,"service_installed":true,"unreadable":false})"},
      {"disconnect pending over a connected status",
       StatusOutcome(connected_status("0.7.1")),
       2,
       "disconnecting",
       std::nullopt,
       {true, true},
       R"({"state":{"tunnel":{"state":"disconnecting"},)" + CONNECTED_FIELDS +
           R"("version":"0.7.1","quantum":true},"error":null,"update":null,"login_item":true,"version":"0.7.1",)"
           R"("service_outdated":false,"service_installed":true,"unreadable":false})"},
      {"older service",
       StatusOutcome(connected_status("0.7.0")),
       1,
       "connecting",
       std::nullopt,
       {false, true},
       R"({"state":{"tunnel":{"state":"connecting"},)" + CONNECTED_FIELDS +
           R"("version":"0.7.0","quantum":true},"error":null,"update":null,"login_item":false,"version":"0.7.1",)"
           R"("service_outdated":true,"service_installed":true,"unreadable":false})"},
  };
  // Each row gets a fresh UiState, so no status, count or update carries over from the row before.
  for (const ViewCase &c : cases) {
    UiState state;
    state.last_status = c.last_status;
    state.pending_requests = c.pending_requests;
    state.pending_action = c.pending_action;
    state.found_update = c.update;
    EXPECT_EQ(app_view_json(state, c.facts), c.json) << c.name;
  }
}

// The flag says the error is an answer of the service that could not be
// read; it never stands beside a status.
TEST(AppView, AnUnreadableAnswerIsFlaggedBesideItsText) {
  UiState state;
  state.last_status = StatusOutcome(std::string("expected value at line 1 column 1"));
  state.last_unreadable = true;
  EXPECT_EQ(app_view_json(state, {false, true}),
            R"({"state":null,"error":"expected value at line 1 column 1","update":null,"login_item":false,)"
            R"("version":"0.7.1","service_outdated":false,"service_installed":true,"unreadable":true})");
  // last_unreadable is still true here, so the status that replaces the error must be enough to
  // turn the flag off in the JSON.
  state.last_status = StatusOutcome(connected_status("0.7.1"));
  EXPECT_NE(app_view_json(state, {}).find(R"("unreadable":false)"), std::string::npos);
}

TEST(AppView, EmptyOrNonNumericServiceVersionsAreOutdated) {
  Status bare;
  bare.version = "";
  UiState state;
  state.last_status = bare;
  std::string json = app_view_json(state, {});
  // Also fixes how unset fields are written: null for account, selected_country and stats, but an
  // empty list for countries.
  EXPECT_NE(json.find(R"("tunnel":{"state":"disconnected"},"account":null,"countries":[],"selected_country":null,)"
                      R"("kill_switch":false,"local_network":false,"block_ads":false,"blocking":false,"stats":null,)"
                      R"("version":"","quantum":false})"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("service_outdated":true)"), std::string::npos) << json;

  for (std::string version : {"dev", "0.7.1", "0.7.1.0", "1.0"}) {
    bare.version = version;
    state.last_status = bare;
    bool outdated = app_view_json(state, {}).find(R"("service_outdated":true)") != std::string::npos;
    EXPECT_EQ(outdated, version == "dev") << version;
  }
}

} // namespace
