#include "platform/wireguard_go_engine.hpp"

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/private_mount_child.hpp"
#include "platform/unix_socket.hpp"
#include "tindrell/os_error.hpp"
#include "tindrell/thread.hpp"

namespace tindrell::platform {
namespace {

constexpr std::size_t OUTPUT_KEEP = 16 * 1024;
constexpr int POLL_MS = 10;

bool valid_interface_name(const std::string &name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_' && c != '-' && c != '.') return false;
  return true;
}

// Time a child has to end on SIGTERM before it is killed: a stopped or hung
// engine would otherwise keep its interface, and its addresses, for as long
// as the service runs.
constexpr auto STOP_GRACE = std::chrono::seconds(2);
// How long the service's stop waits, past the grace, for killed children to
// be gone: one stuck in the kernel is not waited for for ever.
constexpr auto KILL_WAIT = std::chrono::seconds(1);
constexpr auto REAP_POLL = std::chrono::milliseconds(20);

} // namespace

// The children a factory started that are not reaped yet. Every signal to
// one, and its reaping, go through here under one lock, so that no signal
// reaches a process that took over the id of a reaped child.
class EngineChildren {
public:
  void add(pid_t pid) {
    std::lock_guard lock(mutex_);
    live_.insert(pid);
  }

  void signal(pid_t pid, int sig) {
    std::lock_guard lock(mutex_);
    if (live_.contains(pid)) ::kill(pid, sig);
  }

  // True once reaped, now or before; `status` gets the wait status of a
  // child reaped now.
  bool reap(pid_t pid, int *status = nullptr) {
    std::lock_guard lock(mutex_);
    return reap_locked(pid, status);
  }

  // Waits, polling, until the child is reaped; it must have been killed.
  void reap_killed(pid_t pid) {
    while (!reap(pid))
      std::this_thread::sleep_for(REAP_POLL);
  }

  // SIGTERM, with SIGCONT so that a stopped child acts on it, then SIGKILL
  // to those left after the grace; reaped as they end.
  void end_all() {
    const auto grace_over = std::chrono::steady_clock::now() + STOP_GRACE;
    for_each_live([](pid_t pid) {
      ::kill(pid, SIGTERM);
      ::kill(pid, SIGCONT);
    });
    bool killed = false;
    while (true) {
      std::vector<pid_t> pids;
      for_each_live([&pids](pid_t pid) { pids.push_back(pid); });
      for (pid_t pid : pids)
        (void)reap(pid);
      if (empty()) return;
      const auto now = std::chrono::steady_clock::now();
      if (!killed && now >= grace_over) {
        for_each_live([](pid_t pid) { ::kill(pid, SIGKILL); });
        killed = true;
      }
      if (now >= grace_over + KILL_WAIT) return;
      std::this_thread::sleep_for(REAP_POLL);
    }
  }

private:
  bool reap_locked(pid_t pid, int *status) {
    if (!live_.contains(pid)) return true;
    int got = 0;
    pid_t r = ::waitpid(pid, &got, WNOHANG);
    if (r == 0 || (r < 0 && errno == EINTR)) return false;
    if (r == pid && status) *status = got;
    live_.erase(pid);
    return true;
  }

  template <class F> void for_each_live(F f) {
    std::lock_guard lock(mutex_);
    for (pid_t pid : live_)
      f(pid);
  }

  bool empty() {
    std::lock_guard lock(mutex_);
    return live_.empty();
  }

  std::mutex mutex_;
  std::set<pid_t> live_;
};

namespace {

// The folder's lock is let go only once the child is reaped.
void stop_in_background(const std::shared_ptr<EngineChildren> &children, pid_t pid, EngineFolder folder) {
  children->signal(pid, SIGTERM);
  // A stopped child would hold the SIGTERM until the grace is over.
  children->signal(pid, SIGCONT);
  Thread([children, pid, folder = std::move(folder)] {
    auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
    while (!children->reap(pid)) {
      if (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(REAP_POLL);
        continue;
      }
      children->signal(pid, SIGKILL);
      children->reap_killed(pid);
      break;
    }
    remove_engine_folder(folder);
  }).detach();
}

void read_available(int fd, std::string &output, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return;
  std::array<char, 4096> chunk{};
  ssize_t n = ::read(fd, chunk.data(), chunk.size());
  if (n <= 0) return;
  output.append(chunk.data(), static_cast<std::size_t>(n));
  if (output.size() > OUTPUT_KEEP) output.erase(0, output.size() - OUTPUT_KEEP);
}

bool engine_answers(const std::string &private_path) {
  auto fd = connect_unix(private_path);
  if (!fd) return false;
  set_receive_timeout(fd->get(), std::chrono::seconds(5));
  if (!write_all(fd->get(), "get=1\n\n")) return false;
  auto answer = read_message(fd->get(), 1 << 20);
  if (!answer) return false;
  return answer->view().find("errno=0\n") != std::string_view::npos;
}

// Forks happen on this one long-lived thread: the children's parent-death
// signal follows the thread that forked them, and the service's request
// threads come and go.
class Spawner {
public:
  Spawner() : thread_([this] { run(); }) {}
  ~Spawner() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  Result<StartedChild> start(const ChildSpec &spec) {
    std::packaged_task<Result<StartedChild>()> task([&spec] { return start_in_private_mount(spec); });
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([&task] { task(); });
    }
    wake_.notify_one();
    return result.get();
  }

private:
  void run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  Thread thread_;
};

class WireguardGoFactory final : public EngineFactory {
public:
  explicit WireguardGoFactory(WireguardGoOptions options) : options_(std::move(options)) {
    remove_stale_engine_folders(options_.private_base, options_.engine_socket_dir);
  }

  const std::string &socket_dir() const override { return options_.socket_dir; }

  void end_all() override { children_->end_all(); }

  Result<std::unique_ptr<Engine>> create(const std::string &name, unsigned threads) override {
    if (!valid_interface_name(name)) return fail("invalid interface name \"" + name + "\"");
    auto program = find_program(options_.program);
    if (!program) return fail(options_.program + ": not found");
    std::string public_path = engine_socket_path(options_.socket_dir, name);
    if (socket_in_use(public_path)) return fail(public_path + ": the socket is in use");
    for (const std::string &dir : {options_.socket_dir, options_.engine_socket_dir})
      if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(dir + ": " + os_error_text(errno));

    auto folder = make_engine_folder(options_.private_base);
    if (!folder) return std::move(folder).take_error();
    const std::string private_dir = folder->path;
    std::string private_path = private_dir + "/" + name + ".sock";

    ChildSpec spec{*program,
                   {*program, "-f", name},
                   environment_with({"WG_PROCESS_FOREGROUND=1", "GOMAXPROCS=" + std::to_string(threads)}),
                   private_dir,
                   options_.engine_socket_dir};
    auto child = spawner_.start(spec);
    if (!child) {
      ::rmdir(private_dir.c_str());
      return std::move(child).take_error();
    }
    children_->add(child->pid);
    auto ready = wait_ready(*child, private_path);
    if (!ready) {
      ::unlink(private_path.c_str());
      ::rmdir(private_dir.c_str());
      return std::move(ready).take_error();
    }
    auto relay = UapiRelay::start(public_path, private_path, system_wall_time, std::move(child->output));
    if (!relay) {
      ::unlink(private_path.c_str());
      stop_in_background(children_, child->pid, std::move(*folder));
      return std::move(relay).take_error();
    }
    // Without the record a killed service's socket would stay for good.
    if (auto recorded = record_public_socket(*folder, public_path); !recorded) {
      relay->reset();
      ::unlink(private_path.c_str());
      stop_in_background(children_, child->pid, std::move(*folder));
      return std::move(recorded).take_error();
    }
    return std::unique_ptr<Engine>(
        std::make_unique<WireguardGoEngine>(name, child->pid, std::move(*folder), std::move(*relay), children_));
  }

private:
  // Ready once the child answers a get request on its private socket; when it
  // exits first, its own error text is the failure. On failure the child has
  // been reaped.
  Result<void> wait_ready(StartedChild &child, const std::string &private_path) {
    std::string output;
    auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
    while (true) {
      read_available(child.output.get(), output, POLL_MS);
      int status = 0;
      if (children_->reap(child.pid, &status)) {
        for (std::size_t before = ~std::size_t{0}; before != output.size();) {
          before = output.size();
          read_available(child.output.get(), output, 0);
        }
        return fail(child_failure_text(output, status));
      }
      if (engine_answers(private_path)) return {};
      if (std::chrono::steady_clock::now() > deadline) {
        children_->signal(child.pid, SIGKILL);
        children_->reap_killed(child.pid);
        return fail(options_.program + " did not answer on its configuration socket");
      }
    }
  }

  WireguardGoOptions options_;
  std::shared_ptr<EngineChildren> children_ = std::make_shared<EngineChildren>();
  Spawner spawner_;
};

} // namespace

WireguardGoEngine::WireguardGoEngine(std::string name, pid_t pid, EngineFolder folder, std::unique_ptr<UapiRelay> relay,
                                     std::shared_ptr<EngineChildren> children)
    : name_(std::move(name)), pid_(pid), folder_(std::move(folder)), relay_(std::move(relay)),
      children_(std::move(children)) {}

WireguardGoEngine::~WireguardGoEngine() {
  relay_.reset();
  ::unlink((folder_.path + "/" + name_ + ".sock").c_str());
  // At once: the service may end right after this drop (a stop ends the
  // process without waiting for the reaping thread), and the child, which
  // still has the folder mounted, makes nothing more in it.
  remove_engine_folder(folder_);
  stop_in_background(children_, pid_, std::move(folder_));
}

std::unique_ptr<EngineFactory> make_wireguard_go_factory(WireguardGoOptions options) {
  return std::make_unique<WireguardGoFactory>(std::move(options));
}

std::optional<std::string> WireguardGoEngine::last_error() const { return last_error_line(relay_->output_tail()); }

std::string child_failure_text(std::string_view output, int wait_status) {
  if (auto line = last_error_line(output)) return *line;
  if (WIFSIGNALED(wait_status)) return "wireguard-go was killed by signal " + std::to_string(WTERMSIG(wait_status));
  return "wireguard-go exited with status " + std::to_string(WEXITSTATUS(wait_status));
}

std::optional<std::string> last_error_line(std::string_view output) {
  std::string_view found;
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    if (line.starts_with("ERROR: ")) found = line;
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  if (!found.empty()) {
    found.remove_prefix(7);
    // "(utun10) 2026/12/17 00:28:48 Failed to create TUN device: ..."
    if (found.starts_with("(")) {
      auto close = found.find(") ");
      if (close != std::string_view::npos) found.remove_prefix(close + 2);
    }
    auto looks_like = [](std::string_view text, std::string_view pattern) {
      if (text.size() < pattern.size()) return false;
      for (std::size_t i = 0; i < pattern.size(); ++i) {
        bool digit = std::isdigit(static_cast<unsigned char>(text[i])) != 0;
        if (pattern[i] == '9' ? !digit : text[i] != pattern[i]) return false;
      }
      return true;
    };
    if (looks_like(found, "9999/99/99 99:99:99 ")) found.remove_prefix(20);
    return std::string(found);
  }
  return std::nullopt;
}

} // namespace tindrell::platform
