// Start-up against a fake service. In its own program: the app's detached
// workers outlive app_main and read the environment, which other tests change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "core/app_main.hpp"
#include "core/osascript.hpp"
#include "core/quitting_runner.hpp"
#include "core/threads.hpp"
#include "fake_service.hpp"
#include "headless_platform.hpp"
#include "temp_dir.hpp"
#include "tindrell/messages.hpp"
#include "tindrell/testing/scripted_runner.hpp"

using namespace tindrell;
using namespace tindrell::app;
using namespace tindrell::app::testing;
using ::testing::ElementsAre;

namespace {

// Starts nothing: every program fails to start.
class RefusingRunner final : public tindrell::testing::ScriptedRunner {
public:
  RefusingRunner() { start_failure = ProgramFailure{ProgramFailure::Step::start, EPERM}; }

private:
  Answer on_run(const ProgramSpec &) override { return ProgramFailure{ProgramFailure::Step::start, EPERM}; }
};

std::string status_line(Tunnel tunnel) {
  Status status;
  status.tunnel = std::move(tunnel);
  status.version = "0.7.1";
  return encode_response(Response::Status{status});
}

TEST(AppMain, StartsReachesItsFirstStatusAndQuitsFromTheMenu) {
  TempDir dir;
  FakeService service(dir / "control.sock", [](const std::string &) {
    return status_line(Tunnel::Connected{"se-mma-001", "Sweden", "Malm\u00f6"});
  });
  ASSERT_TRUE(service.ok());
  dir.write("home/Library/LaunchAgents/net.kestorine.app.plist", "legacy");

  auto journal = std::make_shared<Journal>();
  HeadlessLoop loop(journal);
  RecordingNotifier notifier;
  MapEnvironment env(
      std::map<std::string, std::string>{{"HOME", dir / "home"}, {"TINDRELL_SOCKET", dir / "control.sock"}});
  bool quit_sent = false;
  loop.after_event = [&](const LoopEvent &event) {
    const auto *app_event = std::get_if<AppEvent>(&event.value);
    if (!quit_sent && app_event && app_event->get<StatusUpdate>()) {
      quit_sent = true;
      loop.menu_handler("quit"); // as the tray's "quit" item would
    }
  };

  // Nothing outside the test runs: every program start fails.
  static RefusingRunner runner; // the detached threads may outlive the test
  static RefusingRunner programs;
  MacSystem system(runner, env);
  AppSeams seams{programs, env, system, production_worker_services(runner, programs, env)};
  EXPECT_EQ(app_main(loop, notifier, seams), 0);
  EXPECT_TRUE(quit_sent);
  EXPECT_FALSE(std::filesystem::exists(dir / "home/Library/LaunchAgents/net.kestorine.app.plist"));
  std::vector<std::string> start(journal->lines.begin(), journal->lines.begin() + 5);
  EXPECT_THAT(start,
              ElementsAre("accessory", "menu bar", "dock true", "tray created tindrell plain", "window created"));
  EXPECT_NE(std::find(journal->lines.begin(), journal->lines.end(), "tray image dot"), journal->lines.end());
  EXPECT_EQ(service.requests().front(), R"({"cmd":"status"})");
  EXPECT_TRUE(notifier.notifications.empty());
}

// A prompt nobody has answered when the app quits must go with the app: on a
// Mac it would stay on screen, and an administrator prompt answered later
// would run its script after all. The fake osascript notes its process id
// and waits like a person who has not answered.
TEST(AppMain, QuittingEndsThePromptsStillOpen) {
  struct Case {
    const char *name;
    const char *menu;
  };
  static tindrell::SystemProgramRunner system_runner;
  static std::array<QuittingRunner, 2> runners{
      QuittingRunner(system_runner), QuittingRunner(system_runner)}; // the detached threads may outlive the test
  static RefusingRunner programs;
  const std::array cases{Case{"confirmation", "logout"}, Case{"administrator", "restart_service"}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case &c = cases[i];
    TempDir dir;
    dir.write("bin/osascript", "#!/bin/sh\necho $$ > '" + dir / "prompt.pid" + "'\nexec sleep 300\n");
    std::filesystem::permissions(dir / "bin/osascript", std::filesystem::perms::owner_all);
    ScopedEnv path("PATH", dir / "bin" + ":" + std::getenv("PATH"));
    FakeService service(dir / "control.sock", [](const std::string &) {
      return status_line(Tunnel::Connected{"se-mma-001", "Sweden", "Malm\u00f6"});
    });
    ASSERT_TRUE(service.ok());

    HeadlessLoop loop(std::make_shared<Journal>());
    RecordingNotifier notifier;
    MapEnvironment env(
        std::map<std::string, std::string>{{"HOME", dir / "home"}, {"TINDRELL_SOCKET", dir / "control.sock"}});
    std::thread quitter;
    loop.after_event = [&](const LoopEvent &event) {
      const auto *app_event = std::get_if<AppEvent>(&event.value);
      if (quitter.joinable() || !app_event || !app_event->get<StatusUpdate>()) return;
      loop.menu_handler(c.menu);
      // Quit from the tray once the prompt is on screen.
      quitter = std::thread([&dir, handler = loop.menu_handler] {
        for (int tries = 0; tries < 600 && !std::filesystem::exists(dir / "prompt.pid"); ++tries)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the id is written
        handler("quit");
      });
    };
    MacSystem system(runners[i], env);
    AppSeams seams{programs, env, system, production_worker_services(runners[i], programs, env),
                   [&runner = runners[i]] { runner.end_all(); }};
    EXPECT_EQ(app_main(loop, notifier, seams), 0) << c.name;
    quitter.join();
    pid_t prompt = std::atoi(dir.read("prompt.pid").c_str());
    ASSERT_GT(prompt, 0) << c.name;
    errno = 0;
    EXPECT_EQ(::kill(prompt, 0), -1) << c.name << ": the prompt still runs";
    EXPECT_EQ(errno, ESRCH) << c.name;
    ::kill(prompt, SIGKILL);
    // Nothing new is started once the app is quitting.
    EXPECT_FALSE(run_osascript(runners[i], "display alert \"late\"")) << c.name;
  }
}

// What one exchange posts, by the service's answers.
TEST(DaemonRoundTrip, ErrorAnswersGiveANoticeAndAFollowUpStatus) {
  TempDir dir;
  const std::string socket = dir / "control.sock";
  std::string connected = status_line(Tunnel::Connected{"r", "Sweden", "Malm\u00f6"});
  std::string error = R"({"result":"error","message":"not logged in"})";
  struct Case {
    std::string name;
    Request request;
    std::vector<std::string> answers;
    StatusOutcome outcome;
    bool user_initiated;
    std::vector<std::string> notices;
    std::size_t exchanges;
  };
  Status status;
  status.tunnel = Tunnel::Connected{"r", "Sweden", "Malm\u00f6"};
  status.version = "0.7.1";
  for (const Case &c : {
           Case{"status", Request::Status{}, {connected}, status, false, {}, 1},
           Case{"connect refused", Request::Connect{}, {error, connected}, status, true, {"not logged in"}, 2},
           Case{"status refused", Request::Status{}, {error, error}, std::string("not logged in"), false, {}, 2},
           Case{"second fails too",
                Request::Disconnect{},
                {error, R"({"result":"error","message":"other"})"},
                std::string("not logged in"),
                true,
                {"not logged in"},
                2},
       }) {
    std::size_t next = 0;
    FakeService service(dir / "control.sock", [&](const std::string &) { return c.answers.at(next++); });
    ASSERT_TRUE(service.ok());
    std::vector<std::string> notices;
    EventProxy proxy([&](AppEvent event) {
      notices.push_back(event.get<AppEvent::Notice>()->text);
      return true;
    });
    StatusUpdate update = daemon_round_trip(socket, c.request, proxy);
    EXPECT_EQ(update.outcome, c.outcome) << c.name;
    EXPECT_EQ(update.user_initiated, c.user_initiated) << c.name;
    EXPECT_EQ(notices, c.notices) << c.name;
    EXPECT_EQ(service.requests().size(), c.exchanges) << c.name;
  }
}

TEST(DaemonRoundTrip, AnUnreachableServiceIsTheOutcomeWithoutNotice) {
  TempDir dir;
  bool posted = false;
  StatusUpdate update =
      daemon_round_trip(dir / "absent.sock", Request::Connect{}, EventProxy([&](AppEvent) { return posted = true; }));
  ASSERT_TRUE(std::holds_alternative<std::string>(update.outcome));
  EXPECT_THAT(std::get<std::string>(update.outcome), ::testing::StartsWith("daemon unreachable: "));
  EXPECT_TRUE(update.user_initiated);
  EXPECT_FALSE(posted);
}

// A service that answers, but not in the protocol, is told apart from one
// that cannot be reached: the page says it answered wrongly.
TEST(DaemonRoundTrip, AnAnswerThatCannotBeReadIsMarkedAsSuch) {
  TempDir dir;
  EventProxy proxy([](AppEvent) { return true; });
  for (std::string garbage :
       {std::string("HTTP/1.1 400 Bad Request"), std::string("{\"result\":"), std::string("\xff\xfe")}) {
    FakeService service(dir / "control.sock", [&](const std::string &) { return garbage; });
    ASSERT_TRUE(service.ok());
    StatusUpdate update = daemon_round_trip(dir / "control.sock", Request::Status{}, proxy);
    ASSERT_TRUE(std::holds_alternative<std::string>(update.outcome)) << garbage;
    EXPECT_FALSE(std::get<std::string>(update.outcome).empty()) << garbage;
    EXPECT_TRUE(update.unreadable) << garbage;
  }
  StatusUpdate unreachable = daemon_round_trip(dir / "absent.sock", Request::Status{}, proxy);
  EXPECT_FALSE(unreachable.unreadable);
}

} // namespace
