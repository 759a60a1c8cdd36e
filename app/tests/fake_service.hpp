// A scripted network service on a temporary control socket: answers each
// request line with what `answer` returns for it, until destroyed.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tindrell::app::testing {

// One thread serves one connection at a time: a request line in, a reply line out, then close. The
// answer function runs on that thread, so whatever it captures must outlive this object.
class FakeService {
public:
  using Answer = std::function<std::string(const std::string &request_line)>;

  FakeService(std::string path, Answer answer) : path_(std::move(path)), answer_(std::move(answer)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && ::listen(listener_, 16) == 0;
    // Started last, because serve uses the listener set up above.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeService() {
    // The thread must end before the socket it polls is closed. When idle it sees the flag within
    // about 20 ms, the time-out of its poll.
    stop_ = true;
    thread_.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

private:
  void serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string line;
      char c;
      while (::read(fd, &c, 1) == 1 && c != '\n')
        line.push_back(c);
      {
        // Recorded before the reply goes out, so a client that has its answer finds its request in
        // requests(). The lock is released before answer_ runs.
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
      }
      std::string reply = answer_(line) + "\n";
      (void)!::write(fd, reply.data(), reply.size());
      ::close(fd);
    }
  }

  std::string path_;
  Answer answer_;
  int listener_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

} // namespace tindrell::app::testing
