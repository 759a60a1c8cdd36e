// A fake network service for the desktop smoke test: answers every request on
// the given socket with a disconnected status until it is killed.
#include <csignal>
#include <cstdio>
#include <unistd.h>

#include "fake_service.hpp"
#include "tindrell/messages.hpp"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_service_tool <socket>\n");
    return 2;
  }
  tindrell::Status status;
  status.account = tindrell::Account{"4321", 12, true};
  status.version = "0.7.1";
  std::string answer = tindrell::encode_response(tindrell::Response::Status{status});
  tindrell::app::testing::FakeService service(argv[1], [&](const std::string &) { return answer; });
  if (!service.ok()) {
    std::fprintf(stderr, "fake_service_tool: cannot listen on %s\n", argv[1]);
    return 1;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
