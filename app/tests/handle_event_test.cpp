/*
 * Drives handle_event with one event at a time and checks what it asks of the desktop, the
 * notifier and the workers. Each test gets a fresh fixture whose desktop doubles write to a shared
 * journal; no event loop or worker thread runs, so the effects can be checked as soon as send
 * returns. Service answers and page messages take the same path, wrapped as app events. Each test
 * sends Init first, directly or through init(), and the UiState then carries over from one event
 * to the next.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/handle_event.hpp"
#include "headless_platform.hpp"

using namespace tindrell;
using namespace tindrell::app;
using namespace tindrell::app::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The account and version are fixed, so two statuses built from the same arguments compare equal.
// The tests for skipped redraws depend on that.
Status with_tunnel(Tunnel tunnel, bool blocking = false) {
  Status s;
  s.tunnel = std::move(tunnel);
  s.account = Account{"1234", 30, true};
  s.blocking = blocking;
  s.version = "0.7.1";
  return s;
}
// The city comes first here, but Tunnel::Connected takes the country before the city, hence the
// swapped order in the call.
Status connected(std::string city = "Zurich", std::string country = "Switzerland") {
  return with_tunnel(Tunnel::Connected{"ch-zrh-001", std::move(country), std::move(city)});
}
// blocking ends up on the Status, not in the tunnel error. It decides which of the two "Connection
// lost" texts is expected.
Status tunnel_error(std::string message, bool blocking) {
  return with_tunnel(Tunnel::Error{std::move(message)}, blocking);
}
Status disconnected() { return with_tunnel(Tunnel::Disconnected{}); }
Status connecting() { return with_tunnel(Tunnel::Connecting{}); }

const std::vector<std::string> REFRESH_WITH_WINDOW = {"tray image plain", "tray menu", "script"};

class HandleEventTest : public ::testing::Test {
protected:
  // The facts are handed over as a function that reads the member when called, so a test can
  // change facts between two events and the next refresh sees it.
  HandleEventTest()
      : journal(std::make_shared<Journal>()), platform(journal), services{platform, notifier, [this] { return facts; }},
        main_channel(make_channel<Job>()), disconnect_channel(make_channel<Job>()) {
    state.main_tx = main_channel.first;
    state.disconnect_tx = disconnect_channel.first;
  }

  void send(LoopEvent event) { handle_event(services, state, std::move(event), flow); }
  // Init itself writes to the journal, so it is emptied afterwards and a test sees only what its
  // own events cause.
  void init() {
    send(LoopEvent::Init{});
    journal->clear();
  }
  // user marks the answer as one to a request of the user's; without it the update counts as
  // unsolicited.
  void status(StatusOutcome outcome, bool user = false) { send(AppEvent(StatusUpdate{std::move(outcome), user})); }
  // The text must be valid JSON, since it is parsed here and not by read_page_message. On a parse
  // error the ASSERT leaves only this helper and no event is sent.
  void page(std::string_view text) {
    auto doc = json::parse(text);
    ASSERT_TRUE(doc) << doc.error();
    send(AppEvent(AppEvent::Page{doc->root}));
  }
  // Takes the "tray menu" line as the sign of a refresh, so it needs a tray and a journal cleared
  // since the last event. Creating the tray writes a different line and does not count.
  bool refreshed() const {
    for (const auto &line : journal->lines) {
      if (line == "tray menu") return true;
    }
    return false;
  }

  // Members are initialised in the order they are declared: the journal has to come before the
  // platform that shares it, and the platform and notifier before the services built from them.
  std::shared_ptr<Journal> journal;
  HeadlessPlatform platform;
  RecordingNotifier notifier;
  ViewFacts facts;
  AppServices services;
  // The fixture keeps the receiving ends, so a queued job stays there until a test takes it out
  // with try_recv.
  std::pair<Sender<Job>, Receiver<Job>> main_channel;
  std::pair<Sender<Job>, Receiver<Job>> disconnect_channel;
  UiState state;
  ControlFlow flow;
};

TEST_F(HandleEventTest, InitShowsDockTrayAndWindowButPushesNothing) {
  send(LoopEvent::Init{});
  EXPECT_THAT(journal->lines, ElementsAre("menu bar", "dock true", "tray created tindrell plain", "window created"));
  ASSERT_EQ(journal->tray_menus.size(), 1u);
  EXPECT_TRUE(journal->tray_images[0].is_template);
  // Until the first answer arrives the menu has a placeholder label at this position.
  EXPECT_EQ(journal->tray_menus[0].entries[2], MenuEntry(MenuLabel{"Starting\u2026"}));
  EXPECT_TRUE(journal->scripts.empty());
}

TEST_F(HandleEventTest, WithoutTrayTheAppRunsOnWithItsWindow) {
  // Must be set before Init, because that is when the tray is created. create_tray then returns
  // null without writing a line.
  platform.tray_fails = true;
  send(LoopEvent::Init{});
  EXPECT_EQ(state.tray, nullptr);
  ASSERT_NE(state.window, nullptr);
  journal->clear();
  status(connected());
  // A refresh skips the tray image and menu when there is no tray, but still updates the page.
  EXPECT_THAT(journal->lines, ElementsAre("script"));
}

TEST_F(HandleEventTest, EveryEventResetsTheControlFlowToWait) {
  init();
  flow.exit_with(3);
  status(disconnected());
  EXPECT_FALSE(flow.exit);
}

// One sequence of answers from the service, and what each must cause.
struct Step {
  StatusOutcome outcome;
  bool user_initiated;
  // Whether this answer must cause a redraw.
  bool refresh;
  // The count of open requests once this answer has been handled.
  std::uint32_t pending_after;
};
struct StatusCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  std::string name;
  std::uint32_t pending_before;
  std::vector<Step> steps;
  // What the whole sequence must produce, in order, not what a single step does.
  std::vector<std::string> notifications;
};

class StatusUpdateTest : public HandleEventTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusUpdateTest, RefreshesNotifiesAndCounts) {
  const StatusCase &c = GetParam();
  init();
  state.pending_requests = c.pending_before;
  state.pending_action = PENDING_CONNECTING;
  for (std::size_t k = 0; k < c.steps.size(); ++k) {
    const Step &step = c.steps[k];
    // Cleared at each step so that refreshed() speaks of this answer alone.
    journal->clear();
    status(step.outcome, step.user_initiated);
    EXPECT_EQ(refreshed(), step.refresh) << "step " << k;
    EXPECT_EQ(state.pending_requests, step.pending_after) << "step " << k;
    ASSERT_TRUE(state.last_status);
    // The newest outcome is stored even when nothing is redrawn.
    EXPECT_EQ(*state.last_status, step.outcome) << "step " << k;
  }
  EXPECT_EQ(notifier.notifications, c.notifications);
  EXPECT_THAT(notifier.alerts, IsEmpty());
}

// A redraw follows a changed outcome or a count that went down. In TwoConnectsCountDown the count
// goes 2, 1, 0: the second equal answer still redraws because it lowers the count, the third finds
// 0 and does nothing. Unsolicited answers leave the count alone. Notifications come only from a
// step between connected and a tunnel error, in either direction, that is unsolicited and has no
// request pending.
INSTANTIATE_TEST_SUITE_P(
    Sequences, StatusUpdateTest,
    ::testing::Values(
        StatusCase{"FirstAnswerRefreshesSilently", 0, {{connected(), false, true, 0}}, {}},
        StatusCase{"FirstErrorRefreshesSilently", 0, {{std::string("daemon unreachable: x"), false, true, 0}}, {}},
        StatusCase{"EqualUnsolicitedAnswerDoesNotRedraw",
                   0,
                   {{disconnected(), false, true, 0}, {disconnected(), false, false, 0}},
                   {}},
        StatusCase{"EqualErrorTextDoesNotRedraw",
                   0,
                   {{std::string("down"), false, true, 0}, {std::string("down"), false, false, 0}},
                   {}},
        StatusCase{"TwoConnectsCountDown",
                   2,
                   {{connecting(), true, true, 1}, {connecting(), true, true, 0}, {connecting(), true, false, 0}},
                   {}},
        StatusCase{"UserAnswerAtZeroStaysZero", 0, {{connected(), true, true, 0}}, {}},
        StatusCase{"LostWhileBlocking",
                   0,
                   {{connected(), false, true, 0}, {tunnel_error("handshake timed out", true), false, true, 0}},
                   {"Connection lost. Internet is blocked by the kill switch while tindrell reconnects."}},
        StatusCase{"LostWithoutBlocking",
                   0,
                   {{connected(), false, true, 0}, {tunnel_error("handshake timed out", false), false, true, 0}},
                   {"Connection lost: handshake timed out"}},
        StatusCase{"Reconnected",
                   0,
                   {{tunnel_error("x", true), false, true, 0}, {connected("Malm\u00f6", "Sweden"), false, true, 0}},
                   {"Reconnected \u00b7 Malm\u00f6, Sweden"}},
        StatusCase{"NothingWhileARequestIsPending",
                   1,
                   {{tunnel_error("x", false), false, true, 1}, {connected(), false, true, 1}},
                   {}},
        StatusCase{"NothingForAnErrorOutcome",
                   0,
                   {{connected(), false, true, 0}, {std::string("daemon unreachable: gone"), false, true, 0}},
                   {}},
        StatusCase{"NothingAfterAnErrorOutcome",
                   0,
                   {{std::string("daemon unreachable: gone"), false, true, 0}, {connected(), false, true, 0}},
                   {}},
        StatusCase{"NothingFromConnectedToDisconnected",
                   0,
                   {{connected(), false, true, 0}, {disconnected(), false, true, 0}},
                   {}},
        StatusCase{"NothingFromConnectingToError",
                   0,
                   {{connecting(), false, true, 0}, {tunnel_error("x", false), false, true, 0}},
                   {}},
        StatusCase{"NothingForTheUsersOwnAnswer",
                   1,
                   {{connected(), true, true, 0}, {tunnel_error("x", true), true, true, 0}},
                   {}}),
    [](const ::testing::TestParamInfo<StatusCase> &info) { return info.param.name; });

TEST_F(HandleEventTest, TheDotShowsExactlyWhileConnected) {
  init();
  state.pending_requests = 1;
  state.pending_action = PENDING_DISCONNECTING;
  status(connected());
  EXPECT_EQ(journal->lines.front(), "tray image dot"); // a pending action leaves the dot alone
  journal->clear();
  // The user's answer takes the count from 1 to 0, and the dot goes with the connection.
  status(disconnected(), true);
  EXPECT_EQ(journal->lines.front(), "tray image plain");
  journal->clear();
  // An error outcome carries no status, so an earlier connection must not keep the dot alive.
  status(std::string("daemon unreachable: gone"));
  EXPECT_EQ(journal->lines.front(), "tray image plain");
}

// The login item and the installed service are read afresh at every refresh.
TEST_F(HandleEventTest, ARefreshPushesTheViewIntoThePage) {
  init();
  status(std::string("daemon unreachable: gone"));
  facts = ViewFacts{true, true};
  // An id that matches no command still causes a refresh, which is all this test needs to have the
  // new facts read.
  send(AppEvent(AppEvent::Menu{"nothing"}));
  ASSERT_EQ(journal->scripts.size(), 2u);
  EXPECT_EQ(journal->scripts[0], R"(window.ks && window.ks.render({"state":null,"error":"daemon unreachable: gone",)"
                                 R"("update":null,"login_item":false,"version":"0.7.1","service_outdated":false,)"
                                 R"("service_installed":false,"unreadable":false}))");
  EXPECT_EQ(journal->scripts[1], R"(window.ks && window.ks.render({"state":null,"error":"daemon unreachable: gone",)"
                                 R"("update":null,"login_item":true,"version":"0.7.1","service_outdated":false,)"
                                 R"("service_installed":true,"unreadable":false}))");
}

// The same text read from an answer that could not be read is news for the page.
TEST_F(HandleEventTest, AnUnreadableAnswerIsKeptAndRedrawn) {
  init();
  status(std::string("expected value at line 1 column 1"));
  journal->clear();
  // The text equals the stored one and only the third field differs, so a comparison of the
  // outcome alone would miss the change.
  send(AppEvent(StatusUpdate{std::string("expected value at line 1 column 1"), false, true}));
  EXPECT_TRUE(refreshed());
  EXPECT_TRUE(state.last_unreadable);
  journal->clear();
  status(std::string("daemon unreachable: gone"));
  EXPECT_FALSE(state.last_unreadable);
}

TEST_F(HandleEventTest, NoticeGoesToThePageOrToAnAlert) {
  init();
  send(AppEvent(AppEvent::Notice{"say \"hi\"\\\nnow"}));
  ASSERT_FALSE(journal->scripts.empty());
  // The notice is pushed before the refresh that follows it, so it is the first script. Quotes and
  // the backslash are escaped and the line break becomes \n, which keeps the call a valid string
  // literal.
  EXPECT_EQ(journal->scripts[0], "window.ks && window.ks.notice(\"say \\\"hi\\\"\\\\\\nnow\")");
  EXPECT_THAT(notifier.alerts, IsEmpty());

  send(LoopEvent::CloseRequested{});
  journal->clear();
  send(AppEvent(AppEvent::Notice{"Cancelled."}));
  // With no window there is no page to show the text, so it goes to the notifier; the tray is
  // refreshed all the same.
  EXPECT_THAT(notifier.alerts, ElementsAre("Cancelled."));
  EXPECT_TRUE(journal->scripts.empty());
  EXPECT_TRUE(refreshed());
}

TEST_F(HandleEventTest, CloseButtonHidesTheDockButThePagesCloseDoesNot) {
  init();
  send(LoopEvent::CloseRequested{});
  // The close button causes no refresh, so these two lines are the whole effect.
  EXPECT_THAT(journal->lines, ElementsAre("window dropped", "dock false"));
  EXPECT_EQ(state.window, nullptr);

  send(LoopEvent::Reopen{});
  journal->clear();
  page(R"({"cmd":"close"})");
  // The page's close arrives as an app event, so a refresh follows. The window is already gone by
  // then, which is why there is no script line.
  EXPECT_THAT(journal->lines, ElementsAre("window dropped", "tray image plain", "tray menu"));
  EXPECT_EQ(state.window, nullptr);
}

TEST_F(HandleEventTest, ReopenFocusesAnOpenWindowOrMakesANewOne) {
  init();
  send(LoopEvent::Reopen{});
  EXPECT_THAT(journal->lines, ElementsAre("window focus"));
  send(LoopEvent::CloseRequested{});
  journal->clear();
  send(LoopEvent::Reopen{});
  EXPECT_THAT(journal->lines, ElementsAre("dock true", "window created"));
  journal->clear();
  send(AppEvent(AppEvent::Menu{"open"}));
  // The menu's "open" focuses the window as Reopen does, but is followed by a refresh.
  EXPECT_THAT(journal->lines, ElementsAre("window focus", "tray image plain", "tray menu", "script"));
}

TEST_F(HandleEventTest, UpdateFoundReplacesTheStoredOne) {
  init();
  send(AppEvent(AppEvent::UpdateFound{UpdateInfo{"0.8.0", std::string(64, 'a'), 10}}));
  send(AppEvent(AppEvent::UpdateFound{UpdateInfo{"0.9.0", std::string(64, 'b'), 20}}));
  ASSERT_TRUE(state.found_update);
  EXPECT_EQ(state.found_update->version, "0.9.0");
  EXPECT_TRUE(refreshed());
}

TEST_F(HandleEventTest, QuitFromTheMenuOrThePageExitsWithZero) {
  init();
  send(AppEvent(AppEvent::Menu{"quit"}));
  EXPECT_TRUE(flow.exit);
  EXPECT_EQ(flow.exit_status, 0);
  // The exit set by the menu is cleared when the next event comes in, so the check below holds
  // only if the page's own command asks to quit.
  page(R"({"cmd":"quit"})");
  EXPECT_TRUE(flow.exit);
}

// Page messages whose command cannot be read do nothing but refresh.
TEST_F(HandleEventTest, UnreadableCommandsAreTheEmptyCommand) {
  init();
  // "quit" counts only as the string value of a single top-level "cmd" key of an object. A nested
  // object, a repeated key or another letter case does not reach it.
  for (std::string_view text : {R"({})", R"({"cmd":5})", R"({"cmd":null})", R"(["quit"])", R"("quit")",
                                R"({"cmd":{"cmd":"quit"}})", R"({"cmd":"quit","cmd":"quit"})", R"({"CMD":"quit"})"}) {
    journal->clear();
    page(text);
    EXPECT_FALSE(flow.exit) << text;
    EXPECT_THAT(journal->lines, ElementsAre("tray image plain", "tray menu", "script")) << text;
  }
  EXPECT_FALSE(main_channel.second.try_recv());
}

TEST_F(HandleEventTest, DragMovesTheWindowOnlyWhenOneIsOpen) {
  init();
  page(R"({"cmd":"drag"})");
  EXPECT_EQ(journal->lines.front(), "window drag");
  send(LoopEvent::CloseRequested{});
  journal->clear();
  page(R"({"cmd":"drag"})");
  // Without a window the drag is dropped and only the tray part of the refresh remains.
  EXPECT_THAT(journal->lines, ElementsAre("tray image plain", "tray menu"));
}

TEST_F(HandleEventTest, LoginQueuesTheNumberOnTheMainWorker) {
  init();
  struct Case {
    std::string_view message;
    std::string number;
  };
  // A number that is missing or not a string is queued as empty text instead of dropping the
  // login. Key order and extra members make no difference.
  for (const Case &c :
       {Case{R"({"cmd":"login","number":"1234567890123456"})", "1234567890123456"}, Case{R"({"cmd":"login"})", ""},
        Case{R"({"cmd":"login","number":1234})", ""}, Case{R"({"number":"1","cmd":"login","extra":[1,2]})", "1"}}) {
    page(c.message);
    auto job = main_channel.second.try_recv();
    ASSERT_TRUE(job) << c.message;
    EXPECT_EQ(*job, Job(Job::Daemon{Request(Request::Login{c.number})})) << c.message;
  }
  // A login is not counted as a pending request, unlike the connects in the status cases.
  EXPECT_EQ(state.pending_requests, 0u);
  EXPECT_FALSE(disconnect_channel.second.try_recv());
}

} // namespace
