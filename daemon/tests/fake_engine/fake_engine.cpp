/*
 * Plays the part of a tunnel engine: each engine listens on a unix socket and answers get=1 and
 * set=1 requests as a script tells it. An engine's thread takes one connection at a time, reads
 * one request, records it and writes one answer. The factory and its engines share script, record
 * and clock through one object held by shared_ptr, so an engine may outlive the factory. Tests
 * change the script and read the record through the factory while engines run.
 */
#include "fake_engine.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>

#include "platform/unix_socket.hpp"

namespace tindrell::fakes {

// The mutex guards script and record. The clock is set before any engine exists and may be empty,
// in which case requests are stamped 0.
struct FakeEngineFactory::Shared {
  std::mutex mutex;
  FakeEngineScript script;
  FakeEngineRecord record;
  std::function<std::int64_t()> now_ms;
};

namespace {

// "get=1" ends with its own line; a set request with an empty line.
std::optional<std::string> read_request(int fd) {
  std::string text;
  std::array<char, 1024> chunk{};
  while (true) {
    // Tested before each recv because a request may arrive in pieces, such as "get=" and then
    // "1\n".
    if (text.starts_with("get=1\n") || text.ends_with("\n\n")) return text;
    ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
    // When the client stops early, a partial request is still returned; only a connection that
    // sent nothing gives nullopt.
    if (n <= 0) return text.empty() ? std::nullopt : std::optional(text);
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
}

// Call with the shared mutex held, since script and record both change here. Raw answers go first,
// each used once, and skip the endpoint and poll bookkeeping.
std::string answer_for(const std::string &request, FakeEngineScript &script, FakeEngineRecord &record) {
  if (!script.raw_answers.empty()) {
    std::string raw = std::move(script.raw_answers.front());
    script.raw_answers.pop_front();
    return raw;
  }
  if (request.starts_with("set=1\n")) {
    // The leading newline ties the match to the start of a line. Only the first endpoint is taken,
    // and a set request without one keeps the earlier value.
    auto at = request.find("\nendpoint=");
    if (at != std::string::npos) {
      auto start = at + 10;
      record.endpoint = request.substr(start, request.find('\n', start) - start);
    }
    return "errno=0\n\n";
  }
  // Runs under the mutex, so the callback must not call the factory's script() or record(), which
  // would lock it again.
  if (script.on_get) script.on_get();
  std::string answer = script.get_prefix + "rx_bytes=" + std::to_string(script.rx_bytes) +
                       "\ntx_bytes=" + std::to_string(script.tx_bytes) + "\n";
  // The colon keeps port 443 from matching an endpoint that ends in 1443. With no port set, any
  // endpoint will do.
  bool port_ok = !script.handshake_port || record.endpoint.ends_with(":" + std::to_string(*script.handshake_port));
  // With handshake_after_polls at 2, the first two gets raise the counter to 2 and the third
  // reports a handshake. Gets at the wrong port count too, and the counter is shared by all
  // engines of the factory.
  if (script.handshake_after_polls && port_ok && record.polls_without_handshake >= *script.handshake_after_polls)
    answer += "last_handshake_time_sec=1\nlast_handshake_time_nsec=5\n";
  else
    ++record.polls_without_handshake;
  return answer + "errno=0\n\n";
}

class FakeEngine final : public platform::Engine {
public:
  FakeEngine(std::string name, std::string path, platform::UniqueFd listen,
             std::shared_ptr<FakeEngineFactory::Shared> shared)
      : name_(std::move(name)), path_(std::move(path)), listen_(std::move(listen)), shared_(std::move(shared)) {
    // Started in the body, once every member that serve() uses has been set.
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeEngine() override {
    ::unlink(path_.c_str());
    ::shutdown(listen_.get(), SHUT_RDWR);
    // The shutdown above wakes the blocked accept. Joining must come before taking the mutex,
    // since serve() may need it to finish its last request.
    thread_.join();
    std::lock_guard lock(shared_->mutex);
    shared_->record.dropped.push_back(name_);
  }
  const std::string &name() const override { return name_; }

private:
  void serve() {
    // Copied out and run without the lock, so unlike on_get it may call back into the factory.
    std::function<void()> on_start;
    {
      std::lock_guard lock(shared_->mutex);
      on_start = shared_->script.on_start;
    }
    if (on_start) on_start();
    while (true) {
      platform::UniqueFd client(::accept(listen_.get(), nullptr, nullptr));
      // A failed accept, as after the destructor's shutdown, ends the thread.
      if (!client) return;
      auto request = read_request(client.get());
      if (!request) continue;
      std::string answer;
      {
        // Recording and answering share one lock, so a test never sees a request whose effects are
        // still half applied. The write follows after release, so a slow client does not hold up
        // the tests.
        std::lock_guard lock(shared_->mutex);
        std::int64_t at = shared_->now_ms ? shared_->now_ms() : 0;
        shared_->record.requests.push_back({name_, *request, at});
        answer = answer_for(*request, shared_->script, shared_->record);
      }
      (void)platform::write_all(client.get(), answer);
    }
  }

  std::string name_;
  std::string path_;
  platform::UniqueFd listen_;
  std::shared_ptr<FakeEngineFactory::Shared> shared_;
  std::thread thread_;
};

} // namespace

FakeEngineFactory::FakeEngineFactory(std::string socket_dir, std::function<std::int64_t()> now_ms)
    : socket_dir_(std::move(socket_dir)), shared_(std::make_shared<Shared>()) {
  shared_->now_ms = std::move(now_ms);
}

FakeEngineFactory::~FakeEngineFactory() = default;

Result<std::unique_ptr<platform::Engine>> FakeEngineFactory::create(const std::string &name, unsigned) {
  {
    std::lock_guard lock(shared_->mutex);
    // Noted before the check, so names refused as taken show up in the record as well.
    shared_->record.tried.push_back(name);
    if (shared_->script.taken.contains(name)) return fail(shared_->script.taken_text);
  }
  std::string path = platform::engine_socket_path(socket_dir_, name);
  auto listen = platform::listen_unix(path);
  if (!listen) return std::move(listen).take_error();
  return std::unique_ptr<platform::Engine>(std::make_unique<FakeEngine>(name, path, std::move(*listen), shared_));
}

// The change runs under the mutex and must not call back into the factory.
void FakeEngineFactory::script(const std::function<void(FakeEngineScript &)> &change) {
  std::lock_guard lock(shared_->mutex);
  change(shared_->script);
}

// Returns a copy, which the caller can read without a lock while engines carry on.
FakeEngineRecord FakeEngineFactory::record() {
  std::lock_guard lock(shared_->mutex);
  return shared_->record;
}

std::vector<std::string> FakeEngineFactory::request_texts() {
  std::vector<std::string> texts;
  // The loop binds to a member of the temporary copy, which keeps that copy alive until the loop
  // ends.
  for (const auto &r : record().requests)
    texts.push_back(r.text);
  return texts;
}

} // namespace tindrell::fakes
