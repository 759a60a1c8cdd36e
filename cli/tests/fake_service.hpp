// A scripted network service for tests: serves a temporary control socket
// (set as TINDRELL_SOCKET in the environment it is given) on a thread, answers each connection with the
// next scripted line and records the requests it got. After its last answer
// it goes away: the socket is closed and removed before that answer is sent,
// so a further request finds no service.
#pragma once

#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "tindrell/messages.hpp"

namespace tindrell {
// Requests read as their JSON in test failures.
inline void PrintTo(const Request &request, std::ostream *os) { *os << encode_request(request); }
} // namespace tindrell

namespace tindrell::cli::testing {

class FakeService {
public:
  // Each answer is sent as written, followed by a line feed.
  FakeService(FakeEnvironment &env, std::vector<std::string> answers);
  ~FakeService();
  FakeService(const FakeService &) = delete;
  FakeService &operator=(const FakeService &) = delete;

  // The requests read so far; waits until the service has finished serving.
  std::vector<Request> requests();
  const std::filesystem::path &socket() const { return socket_; }

private:
  void serve();
  void close_listener();

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  std::vector<std::string> answers_;
  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// An answer that makes the service close the connection without writing.
inline const std::string CLOSE_WITHOUT_ANSWER{"\0close", 6};

// A status answer for a test status.
std::string status_answer(const Status &status);
std::string error_answer(const std::string &message);

} // namespace tindrell::cli::testing
