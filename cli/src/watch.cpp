/*
 * Polls the service without end and prints an answer only when it differs from the one before. The
 * first answer is shown in full; later a change of tunnel or blocking gives one status line, and a
 * change of anything else gives the full table again.
 */
#include "watch.hpp"

#include <optional>

#include "json_output.hpp"
#include "output.hpp"
#include "render.hpp"
#include "service.hpp"

namespace tindrell::cli {

bool status_equal(const Tunnel &a, const Tunnel &b) { return a == b; }

Outcome run_watch(Session &session) {
  std::optional<Status> previous;
  for (;;) {
    auto answer = daemon_request(session, Request::Status{});
    if (!answer) return answer.error();
    const Status &status = answer.value();
    const Status shown = session.out_is_terminal ? for_terminal(status) : status;
    std::uint64_t now = session.system.clock.unix_now();

    // Compares the raw answers, not `shown`, so the cleaning done for a terminal cannot hide a
    // change.
    if (!previous || *previous != status) {
      if (session.json) {
        session.out() << status_json(status, false) << '\n';
      } else if (previous &&
                 (!status_equal(previous->tunnel, status.tunnel) || previous->blocking != status.blocking)) {
        session.out() << status_line(shown, session.colour) << '\n';
      } else {
        session.out() << render_status(shown, session.colour, now);
      }
    }
    // Flushed before the pause so a change is seen at once; a failed flush ends the loop.
    if (auto written = flush_output(session); !written) return written;
    previous = status;
    session.system.clock.watch_pause();
  }
}

} // namespace tindrell::cli
