/*
 * Picks the command from the positional words and calls its function; the options were already
 * moved into the session. Commands without operands match only when they stand alone, so `logout
 * now` ends in the unknown-command error instead of logging out.
 */
#include "commands.hpp"
#include "login.hpp"
#include "tindrell/product.hpp"
#include "unblock.hpp"
#include "watch.hpp"

namespace tindrell::cli {

Outcome dispatch_cli_command(Session &session, const std::vector<std::string> &words) {
  const std::size_t n = words.size();
  const std::string first = n > 0 ? words[0] : std::string();
  // Call this only where a first word exists: with no words, begin() + 1 would step past the end.
  auto rest = [&] { return std::vector<std::string>(words.begin() + 1, words.end()); };

  // No words at all mean status, and no other branch here looks at the watch flag.
  if (n == 0 || (n == 1 && first == "status")) return session.watch ? run_watch(session) : run_status(session);
  if (first == "connect") return run_connect(session, rest());
  if (first == "login") return n == 1 ? login_prompt(session) : login_with_words(session, rest());
  if (first == "set") {
    if (n != 3) return usage_error("usage: tindrell set kill-switch|local-network on|off");
    return run_set(session, words[1], words[2]);
  }
  if (n == 1) {
    if (first == "disconnect") return run_disconnect(session);
    if (first == "unblock") return unblock(session);
    if (first == "locations" || first == "ls" || first == "countries") return run_locations(session);
    if (first == "logout") return run_logout(session);
    if (first == "account") return run_account(session);
    if (first == "version") {
      session.out() << "tindrell " << PRODUCT_VERSION << '\n';
      return {};
    }
    if (first == "help") {
      session.out() << HELP_TEXT << '\n';
      return {};
    }
  }
  return usage_error("unknown command " + first);
}

} // namespace tindrell::cli
