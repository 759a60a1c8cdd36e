#include "state_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tindrell/os_error.hpp"
#include "tindrell/storage_sync.hpp"
#include "tindrell/utf8.hpp"

namespace tindrell::cli {
namespace {

using json::Member;
using json::Object;
using json::Value;

class UniqueFd {
public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  int get() const { return fd_; }
  // Closes now and reports what the close said (a write can fail only here).
  int close() {
    int r = fd_ >= 0 ? ::close(fd_) : 0;
    fd_ = -1;
    return r;
  }
  void reset() { (void)close(); }

private:
  int fd_;
};

// A temporary file that is removed unless it was renamed into place.
class TempFile {
public:
  explicit TempFile(std::string path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFile(const TempFile &) = delete;
  TempFile &operator=(const TempFile &) = delete;
  const std::string &path() const { return path_; }
  void keep() { path_.clear(); }

private:
  std::string path_;
};

Error os_failure() { return fail(os_error_text(errno)); }

// The strict reader refuses a key given twice; a generic edit must too, or
// the rewrite would silently keep one of the two values.
Result<void> refuse_duplicates(const Value &v, std::string_view text) {
  if (const Object *object = v.object()) {
    for (std::size_t i = 0; i < object->size(); ++i) {
      const Member &m = (*object)[i];
      for (std::size_t j = 0; j < i; ++j)
        if ((*object)[j].key == m.key)
          return fail("duplicate field `" + m.key + "`" + json::position_suffix(text, m.after_key));
      if (auto r = refuse_duplicates(m.value, text); !r) return r;
    }
  } else if (const json::Array *array = v.array()) {
    for (const Value &item : *array)
      if (auto r = refuse_duplicates(item, text); !r) return r;
  }
  return {};
}

void set_member(Object &object, std::string_view key, Value value) {
  for (Member &m : object) {
    if (m.key == key) {
      m.value = std::move(value);
      return;
    }
  }
  Member m;
  m.key = std::string(key);
  m.value = std::move(value);
  object.push_back(std::move(m));
}

const Value *find_member(const Object &object, std::string_view key) {
  for (const Member &m : object)
    if (m.key == key) return &m.value;
  return nullptr;
}

// Every enable reference on record: the list, and the single key that older
// services wrote; each once.
std::vector<std::string> recorded_pf_tokens(const Object &object) {
  std::vector<std::string> tokens;
  auto add = [&tokens](const Value *v) {
    const std::string *token = v ? v->string() : nullptr;
    if (token && std::find(tokens.begin(), tokens.end(), *token) == tokens.end()) tokens.push_back(*token);
  };
  if (const Value *list = find_member(object, "pf_tokens"); list && list->array())
    for (const Value &item : *list->array())
      add(&item);
  add(find_member(object, "pf_token"));
  return tokens;
}

// The tokens still on record, as the service writes them: the list, and the
// newest under `pf_token` for older readers. A file without the list keeps
// its one key.
void set_pf_tokens(Object &object, const std::vector<std::string> &tokens, bool listed) {
  set_member(object, "pf_token", tokens.empty() ? Value{json::Null{}} : Value{tokens.back()});
  if (!listed) return;
  json::Array list;
  for (const std::string &token : tokens)
    list.push_back(Value{token});
  set_member(object, "pf_tokens", Value{std::move(list)});
}

// A stored entry as the service writes it: [service, [server, ...]].
bool read_dns_entry(const Value &entry, std::string &service, std::vector<std::string> &servers) {
  const json::Array *pair = entry.array();
  if (!pair || pair->size() != 2 || !(*pair)[0].string() || !(*pair)[1].array()) return false;
  service = *(*pair)[0].string();
  servers.clear();
  for (const Value &server : *(*pair)[1].array()) {
    if (!server.string()) return false;
    servers.push_back(*server.string());
  }
  return true;
}

// Keeps the entries that were not put back, in their order.
void put_dns_back(Object &object, const DnsPutBack &put_back) {
  const Value *stored = find_member(object, "dns_backup");
  if (!stored || !stored->array()) return;
  json::Array left;
  std::string service;
  std::vector<std::string> servers;
  for (const Value &entry : *stored->array())
    if (!read_dns_entry(entry, service, servers) || !put_back(service, servers)) left.push_back(entry);
  set_member(object, "dns_backup", Value{std::move(left)});
}

Result<std::string> read_all(int fd) {
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    if (n == 0) return text;
    text.append(buf, static_cast<std::size_t>(n));
  }
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> replace_file(const std::string &path, const std::string &text, const struct stat &old) {
  std::string pattern = path + ".unblock-XXXXXX";
  UniqueFd fd(::mkstemp(pattern.data())); // mode 0600 until it takes the old one
  if (fd.get() < 0) return os_failure();
  TempFile temp(pattern);
  ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) && ::fchown(fd.get(), old.st_uid, old.st_gid) != 0)
    return os_failure();
  if (::fchmod(fd.get(), old.st_mode & 07777) != 0) return os_failure();
  if (auto r = write_all(fd.get(), text); !r) return r;
  if (auto r = sync_to_storage(fd.get()); !r) return r;
  if (fd.close() != 0) return os_failure();
  if (::rename(temp.path().c_str(), path.c_str()) != 0) return os_failure();
  temp.keep();
  return {};
}

} // namespace

std::string write_sorted(const Value &value) {
  json::Writer writer(true);
  json::write_value(writer, value, true);
  return writer.take();
}

Result<void> release_kill_switch_hold(const std::string &path, const TokenRelease &release,
                                      const DnsPutBack &put_back) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    return os_failure();
  }
  struct stat old {};
  if (::fstat(fd.get(), &old) != 0) return os_failure();
  auto text = read_all(fd.get());
  if (!text) return std::move(text).take_error();
  fd.reset();
  if (!is_valid_utf8(text.value())) return fail("stream did not contain valid UTF-8");

  auto doc = json::parse(text.value());
  if (!doc) return std::move(doc).take_error();
  if (!doc->root.object()) return fail("unexpected format");
  if (auto r = refuse_duplicates(doc->root, text.value()); !r) return r;

  Value edited = doc->root;
  Object &object = std::get<Object>(edited.data);
  set_member(object, "should_connect", Value{false});
  set_member(object, "protected", Value{false});
  const bool listed = find_member(object, "pf_tokens") != nullptr;
  std::vector<std::string> tokens = recorded_pf_tokens(object);
  // Each reference leaves the record on disk before it is given back, one at
  // a time: pf may hand a released value to another program, so a crash in
  // between must leak that one rather than leave it for the service to
  // release again; the others stay on record until their turn.
  while (release && !tokens.empty()) {
    const std::string token = tokens.front();
    tokens.erase(tokens.begin());
    set_pf_tokens(object, tokens, listed);
    if (auto r = replace_file(path, write_sorted(edited), old); !r) return r;
    release(token);
  }
  set_pf_tokens(object, {}, listed);
  if (put_back) put_dns_back(object, put_back);
  return replace_file(path, write_sorted(edited), old);
}

} // namespace tindrell::cli
