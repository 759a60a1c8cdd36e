// tindrell-pq-relay: the relay's side of the post-quantum key exchange, for
// tests and the test rig. Not installed.
#include "options.hpp"
#include "server.hpp"

#include <csignal>
#include <cstdio>

int main(int argc, char **argv) {
  using namespace tindrell::pq_relay;
  // A client or hook that goes away must not end the relay.
  std::signal(SIGPIPE, SIG_IGN);
  auto options = parse_options(std::vector<std::string>(argv + 1, argv + argc));
  if (!options) {
    std::fprintf(stderr, "tindrell-pq-relay: %s\n%s", options.error().c_str(), USAGE);
    return 2;
  }
  if (options->help) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  auto served = serve(*options);
  if (!served) {
    std::fprintf(stderr, "tindrell-pq-relay: %s\n", served.error().c_str());
    return 1;
  }
  return 0;
}
