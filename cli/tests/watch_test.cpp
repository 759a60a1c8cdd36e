/*
 * Runs the status watch against a fake service that plays back a fixed list of answers, then
 * checks the output, the exit code and how often the fake clock paused. Each test builds the
 * harness first, because the service is set up on its environment, and then runs the command to
 * its end. The watch stops by itself once the answers run out or one of them fails.
 */
#include <gtest/gtest.h>

#include "fake_service.hpp"
#include "harness.hpp"
#include "json_output.hpp"
#include "render.hpp"
#include "samples.hpp"
#include "tindrell/client.hpp"
#include "tindrell/os_error.hpp"

using namespace tindrell;
using namespace tindrell::cli;
using namespace tindrell::cli::testing;

namespace {

struct Sequence {
  Status first = connected_status();
  Status counters = first;     // only the traffic counters moved
  Status reconnecting = first; // the tunnel changed
  Status blocked = first;      // only the kill switch's block changed
  Status settings = first;     // a setting changed
  // Each state builds on the one before, so neighbours in the list differ only in the change under
  // test. The copies made by the member initializers are not enough for this: blocked and settings
  // are assigned again here, after their predecessor has been altered.
  Sequence() {
    counters.stats->rx_bytes += 4096;
    reconnecting.tunnel = Tunnel::Connecting{};
    reconnecting.stats = std::nullopt;
    blocked = reconnecting;
    blocked.blocking = true;
    settings = blocked;
    settings.local_network = true;
  }
  // The first two states come twice, so a repeated answer must add no output: seven answers give
  // five changes.
  std::vector<std::string> answers() const {
    return {status_answer(first),        status_answer(first),   status_answer(counters), status_answer(counters),
            status_answer(reconnecting), status_answer(blocked), status_answer(settings)};
  }
};

// ENOENT is what connecting reports when no file exists at the socket path.
const std::string GONE = "tindrell: daemon unreachable: " + os_error_text(ENOENT);

} // namespace

TEST(Watch, PrintsOnlyWhatChanged) {
  Sequence seq;
  Harness h;
  FakeService service(h.environment, seq.answers());
  auto r = h.run({"status", "--watch"});

  const std::uint64_t now = h.clock.now;
  EXPECT_EQ(r.out, render_status(seq.first, false, now) +        // first answer: the table
                       render_status(seq.counters, false, now) + // counters: the table again
                       "◌ Connecting…\n" +                       // tunnel: the line only
                       status_line(seq.blocked, false) + "\n" +  // blocking: the line only
                       render_status(seq.settings, false, now)); // a setting: the table
  // One pause follows each answer, repeats included; the next attempt fails before another pause.
  EXPECT_EQ(h.clock.pauses, 7);
  EXPECT_EQ(r.code, 3); // the service went away
  // Only the start is compared, since more text may follow the error.
  EXPECT_TRUE(r.err.starts_with(GONE)) << r.err;
  EXPECT_EQ(service.requests(), std::vector<Request>(7, Request::Status{}));
}

TEST(Watch, JsonPrintsOneCompactLinePerChange) {
  Sequence seq;
  Harness h;
  FakeService service(h.environment, seq.answers());
  auto r = h.run({"-w", "--json"});
  // Unlike the table form, a tunnel or blocking change prints the whole status here too.
  EXPECT_EQ(r.out, status_json(seq.first, false) + "\n" + status_json(seq.counters, false) + "\n" +
                       status_json(seq.reconnecting, false) + "\n" + status_json(seq.blocked, false) + "\n" +
                       status_json(seq.settings, false) + "\n");
  EXPECT_EQ(r.code, 3);
}

// A service stopped while it is asked drops the connection unanswered: the
// watch ends as it does when the service is gone.
TEST(Watch, AServiceThatStopsMidExchangeEndsTheWatchWithThree) {
  Harness h;
  FakeService service(h.environment, {status_answer(connected_status()), CLOSE_WITHOUT_ANSWER});
  auto r = h.run({"-w"});
  EXPECT_EQ(r.code, 3);
  EXPECT_TRUE(r.err.starts_with("tindrell: EOF while parsing a value at line 1 column 0\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("sudo tindrell unblock\n")) << r.err;
  EXPECT_EQ(h.clock.pauses, 1);
}

// An error the service itself reports exits with 1, not 3, and the exact comparison shows that no
// unblock hint follows it.
TEST(Watch, ServiceErrorEndsTheWatch) {
  Harness h;
  FakeService service(h.environment, {status_answer(connected_status()), error_answer("daemon state poisoned")});
  auto r = h.run({"-w"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "tindrell: daemon state poisoned\n");
  EXPECT_EQ(h.clock.pauses, 1);
}

TEST(Watch, UnchangedStatusPrintsNothingAfterTheFirst) {
  Harness h;
  FakeService service(h.environment, std::vector<std::string>(5, status_answer(logged_in_status())));
  auto r = h.run({"-w"});
  EXPECT_EQ(r.out, render_status(logged_in_status(), false, h.clock.now));
  // All five answers were polled, so the single table is not due to an early end.
  EXPECT_EQ(h.clock.pauses, 5);
}
