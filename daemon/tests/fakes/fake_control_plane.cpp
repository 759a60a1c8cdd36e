/*
 * Runs a Python script as a child process, talks to it over two pipes and turns its answers into
 * C++ values. The exchange is one JSON line out and one line back, in strict turn. The constructor
 * takes in one unprompted line that carries the port; after that script(), requests() and clear()
 * all go through command(), which keeps bytes read past a line end in pending_. Nothing here is
 * locked, so an object must be used by one thread at a time. The destructor ends the child by
 * closing its input, then removes the temporary directory.
 */
#include "fake_control_plane.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "tindrell/json.hpp"

extern char **environ;

namespace tindrell::testing {

namespace {

// Limits one wait for bytes, not a whole reply: command() starts the 30 seconds again after each
// read.
constexpr int REPLY_TIMEOUT_MS = 30'000;

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The lambda takes an unsigned char because std::tolower is undefined for negative values, which
  // a plain char above 0x7F can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A pipe may accept only part of the bytes, so what was written is cut off the front and the rest
// is tried again.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("fake control plane: cannot write to it");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The pointer leads into the parsed document and is valid only as long as that lives. Null means
// either no such key or a value that is not an object; of duplicate keys the first wins.
const json::Value *member(const json::Value &object, std::string_view key) {
  if (const json::Object *members = object.object()) {
    for (const json::Member &m : *members) {
      if (m.key == key) return &m.value;
    }
  }
  return nullptr;
}

std::string string_member(const json::Value &object, std::string_view key) {
  const json::Value *v = member(object, key);
  return v && v->string() ? *v->string() : std::string();
}

} // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto &[key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

FakeControlPlane::FakeControlPlane(Mode mode) : mode_(mode) {
  // mkdtemp writes the final name over the X's, so it needs a string of its own to change.
  std::string templ = (std::filesystem::temp_directory_path() / "tindrell-fake-cp-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("fake control plane: mkdtemp failed");
  dir_ = templ;

  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child, while the dup2 copies on 0 and 1 stay
  // open across the exec. A child that inherited the write end of its own input would never see
  // that input end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("fake control plane: pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  std::vector<std::string> args = {TINDRELL_PYTHON3, TINDRELL_FAKE_CONTROL_PLANE};
  if (mode != Mode::Http) {
    args.push_back("--tls");
    args.push_back(dir_);
  }
  if (mode == Mode::HttpsWrongName) args.push_back("--wrong-name");
  std::vector<char *> argv;
  // argv points into the strings of args, so args must not change from here until the spawn.
  for (auto &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, TINDRELL_PYTHON3, &actions, nullptr, argv.data(), environ);
  // The child's ends are closed here after the spawn: while the parent held the write end of
  // out_pipe, the child's exit would not show as end of file in command().
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  // posix_spawn returns the error number itself and does not report it through errno.
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("fake control plane: cannot start " TINDRELL_PYTHON3);
  }

  // The start-up line must be taken here, or each later command would get the reply of the one
  // before.
  std::string first = command("");
  auto doc = json::parse(first);
  const json::Value *port = doc ? member(doc->root, "port") : nullptr;
  const auto *n = port ? std::get_if<std::uint64_t>(&port->data) : nullptr;
  if (!n) throw std::runtime_error("fake control plane: no port in \"" + first + "\"");
  port_ = static_cast<int>(*n);
}

FakeControlPlane::~FakeControlPlane() {
  if (to_child_ >= 0) ::close(to_child_);
  if (from_child_ >= 0) ::close(from_child_);
  if (pid_ > 0) {
    // Closing its input ends it; a request hanging on purpose keeps only
    // daemon threads, which end with it.
    int status = 0;
    // 200 tries 10 ms apart give the child about two seconds to end by itself before it is killed.
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      ::usleep(10'000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string FakeControlPlane::base_url() const {
  return std::string(mode_ == Mode::Http ? "http" : "https") + "://127.0.0.1:" + std::to_string(port_);
}

// Sends one command line (none for the start-up line) and reads one line back.
std::string FakeControlPlane::command(const std::string &line) {
  if (!line.empty()) write_all(to_child_, line + "\n");
  // A read can end in the middle of a line or go past it. With "ab" and then "c\nd" read, the
  // reply is "abc" and "d" stays in pending_ for the next call, which looks there before it polls.
  for (;;) {
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string reply = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return reply;
    }
    pollfd p{from_child_, POLLIN, 0};
    int ready = ::poll(&p, 1, REPLY_TIMEOUT_MS);
    if (ready < 0 && errno == EINTR) continue;
    // Zero is the timeout, a negative value a failed poll.
    if (ready <= 0) throw std::runtime_error("fake control plane: no reply");
    char buf[65536];
    ssize_t n = ::read(from_child_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("fake control plane: it ended");
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

void FakeControlPlane::script(const std::string &path, const std::vector<FakeAnswer> &answers) {
  json::Writer w;
  w.begin_object().key("cmd").string("script").key("path").string(path).key("answers").begin_array();
  for (const FakeAnswer &a : answers) {
    w.begin_object();
    if (a.hang) {
      w.key("hang").boolean(true);
    } else {
      w.key("status").u64(static_cast<std::uint64_t>(a.status)).key("body").string(a.body);
      w.key("repeat").u64(a.repeat);
      // Sent only when set, so a cut after 0 bytes differs from no cut.
      if (a.cut) w.key("cut").u64(*a.cut);
      w.key("headers").begin_object();
      for (const auto &[name, value] : a.headers)
        w.key(name).string(value);
      w.end_object();
    }
    w.end_object();
  }
  w.end_array().end_object();
  // The reply's text is dropped but must still be read to keep commands and replies paired.
  command(w.str());
}

std::vector<RecordedRequest> FakeControlPlane::requests() {
  std::string reply = command(R"({"cmd":"log"})");
  auto doc = json::parse(reply);
  if (!doc) throw std::runtime_error("fake control plane: bad log: " + doc.error());
  std::vector<RecordedRequest> out;
  const json::Value *log = member(doc->root, "log");
  // A reply without a log array counts as no requests; only one that does not parse throws.
  if (!log || !log->array()) return out;
  for (const json::Value &entry : *log->array()) {
    RecordedRequest r;
    r.method = string_member(entry, "method");
    r.version = string_member(entry, "version");
    r.path = string_member(entry, "path");
    if (const json::Value *port = member(entry, "client_port")) {
      if (const auto *n = std::get_if<std::uint64_t>(&port->data)) r.client_port = static_cast<int>(*n);
    }
    r.body = string_member(entry, "body");
    if (const json::Value *headers = member(entry, "headers"); headers && headers->array()) {
      for (const json::Value &pair : *headers->array()) {
        const json::Array *kv = pair.array();
        // Headers come as [name, value] pairs, which keeps their order and repeats; an entry that
        // is not exactly two strings is skipped.
        if (kv && kv->size() == 2 && (*kv)[0].string() && (*kv)[1].string()) {
          r.headers.emplace_back(*(*kv)[0].string(), *(*kv)[1].string());
        }
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<RecordedRequest> FakeControlPlane::requests_to(std::string_view path) {
  std::vector<RecordedRequest> all = requests();
  std::vector<RecordedRequest> out;
  for (auto &r : all) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

void FakeControlPlane::clear() { command(R"({"cmd":"clear"})"); }

std::string FakeControlPlane::ca_pem() const { return read_file(dir_ + "/ca.pem"); }
std::string FakeControlPlane::other_ca_pem() const { return read_file(dir_ + "/other-ca.pem"); }

} // namespace tindrell::testing
