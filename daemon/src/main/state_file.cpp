/*
 * Turns the Store into JSON and back, and replaces the state file as a whole. At start-up
 * load_store reads and decodes the file, falling back to defaults, and initial_state spreads the
 * result over a DaemonState, handing the packet-filter tokens to the kill switch. Later,
 * save_store gathers the record again, asks the kill switch for its tokens, and write_store writes
 * a temporary file that is renamed over the old one. A flag set by an unreadable file travels
 * along this path until a save has kept that file under another name.
 */
#include "main/state_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "platform/unique_fd.hpp"
#include "tindrell/json.hpp"
#include "tindrell/os_error.hpp"
#include "tindrell/product.hpp"
#include "tindrell/storage_sync.hpp"
#include "tindrell/utf8.hpp"

namespace tindrell::daemon {
namespace {

using json::Context;
using json::nullable;
using json::ObjectReader;
using json::Value;
using json::Writer;

// Both names are joined to the state directory itself, because rename and link work only within
// one file system.
const std::string TMP_NAME = std::string(STATE_FILE_NAME) + ".tmp";
const std::string BAD_NAME = std::string(STATE_FILE_NAME) + ".bad";

std::string join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Reads errno, so it has to be called straight after the failing call, before anything else can
// change it.
Error os_error() { return fail(os_error_text(errno)); }

// ---- reading ---------------------------------------------------------------

Result<DeviceKey> read_device_key(const Context &ctx, const Value &v) {
  DeviceKey d;
  auto r = ObjectReader(ctx, v, "struct DeviceKey")
               .required("id", d.id)
               .required("private_key", d.private_key)
               .required("ipv4", d.ipv4)
               .required("ipv6", d.ipv6)
               .required("rotated_at", d.rotated_at)
               .optional("pending_private_key", d.pending_private_key)
               .finish();
  if (!r) return std::move(r).take_error();
  return d;
}

// One entry is a two-element array: the service name and its servers.
Result<tunnel::DnsBackupEntry> read_backup_entry(const Context &ctx, const Value &v) {
  const json::Array *pair = v.array();
  if (!pair) return ctx.invalid_type(v, "a tuple of size 2");
  // The length is checked before either element is indexed below.
  if (pair->size() != 2)
    return ctx.fail("invalid length " + std::to_string(pair->size()) + ", expected a tuple of size 2");
  tunnel::DnsBackupEntry entry;
  auto name = json::read_string(ctx, (*pair)[0]);
  if (!name) return std::move(name).take_error();
  entry.service = std::move(name).value();
  auto servers = json::read_array<std::string>(ctx, (*pair)[1], json::read_string);
  if (!servers) return std::move(servers).take_error();
  entry.servers = std::move(servers).value();
  return entry;
}

Result<void> read_backup(const Context &ctx, const Value &v, tunnel::DnsBackup &out) {
  auto r = json::read_array<tunnel::DnsBackupEntry>(ctx, v, read_backup_entry);
  if (!r) return std::move(r).take_error();
  // Assigned only after every entry has been read, so a bad entry leaves the caller's backup as it
  // was.
  out = std::move(r).value();
  return {};
}

// ---- writing ---------------------------------------------------------------

void write_optional_string(Writer &w, const std::optional<std::string> &s) {
  w.optional(s, [](Writer &w, const std::string &v) { w.string(v); });
}

void write_device_key(Writer &w, const DeviceKey &d) {
  w.begin_object();
  w.key("id").string(d.id);
  w.key("private_key").string(d.private_key);
  w.key("ipv4").string(d.ipv4);
  w.key("ipv6").string(d.ipv6);
  w.key("rotated_at").u64(d.rotated_at);
  w.key("pending_private_key");
  write_optional_string(w, d.pending_private_key);
  w.end_object();
}

// ---- saving ----------------------------------------------------------------

// mkdir -p: new directories get 0777 less the umask.
Result<void> create_directories(const std::string &dir) {
  // Works from the far end: an existing directory ends the recursion at once, otherwise the parent
  // is made first and then this level.
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // stat succeeded and left no error of its own, so one is set for os_error to report.
    errno = ENOTDIR;
    return os_error();
  }
  if (errno != ENOENT) return os_error();
  // The search starts at the last character but one, to step over a trailing slash: for "/a/b/" it
  // starts at index 3, finds the slash at 2 and makes "/a" first. A slash at index 0 means the
  // parent is the root, and none means a single relative name; neither recurses.
  auto slash = dir.find_last_of('/', dir.size() > 1 ? dir.size() - 2 : std::string::npos);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = create_directories(dir.substr(0, slash)); !r) return r;
  }
  // EEXIST is accepted because another process may have made the directory since the stat above.
  if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) return os_error();
  return {};
}

using platform::UniqueFd;

// Closes and reports, for the last step of the save.
Result<void> close_reporting(UniqueFd &fd) {
  // release gives up ownership first, so the UniqueFd does not close the same number a second
  // time. An interrupted close is not retried, since the number may already belong to another open
  // file.
  if (::close(fd.release()) != 0 && errno != EINTR) return os_error();
  return {};
}

Result<void> write_all(int fd, std::string_view bytes) {
  // write may take only part of the buffer: if 4 of 10 bytes go out, the next round offers the
  // other 6.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    // A zero result counts as a failure, since retrying it could loop for good.
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> read_file(const std::string &path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return os_error();
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error();
    }
    // Zero bytes is the end of the file, and the only way out of the loop with a result; a read
    // error drops what was collected.
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

} // namespace

std::string state_dir() {
  const char *env = std::getenv("TINDRELL_STATE_DIR");
  // A value that is not valid UTF-8 is ignored as if the variable were unset.
  if (env && is_valid_utf8(env)) return env;
  return STATE_DIR;
}

std::string state_path(std::string_view dir) { return join(dir, STATE_FILE_NAME); }
std::string state_path() { return state_path(state_dir()); }

// The keys written here must match those decode_store looks up. The token list and pf_enabling are
// taken from the record as given, so save_store has to fill them in first.
std::string encode_store(const Store &s) {
  Writer w(true);
  w.begin_object();
  w.key("account_number");
  write_optional_string(w, s.account_number);
  w.key("device").optional(s.device, write_device_key);
  w.key("country");
  write_optional_string(w, s.country);
  w.key("kill_switch").boolean(s.kill_switch);
  w.key("local_network").boolean(s.local_network);
  w.key("block_ads").boolean(s.block_ads);
  w.key("should_connect").boolean(s.should_connect);
  w.key("account_expires").optional(s.account_expires, [](Writer &w, std::uint64_t v) { w.u64(v); });
  w.key("account_active").optional(s.account_active, [](Writer &w, bool v) { w.boolean(v); });
  w.key("dns_backup").begin_array();
  for (const tunnel::DnsBackupEntry &e : s.dns.backup()) {
    w.begin_array().string(e.service).begin_array();
    for (const std::string &server : e.servers)
      w.string(server);
    w.end_array().end_array();
  }
  w.end_array();
  w.key("protected").boolean(s.protected_);
  w.key("pf_token");
  // The newest token is the last in the list: for tokens a and b, this key holds b and the list
  // below holds both.
  write_optional_string(w, s.pf_tokens.empty() ? std::nullopt : std::optional(s.pf_tokens.back()));
  w.key("pf_tokens").begin_array();
  for (const std::string &token : s.pf_tokens)
    w.string(token);
  w.end_array();
  w.key("pf_enabling").boolean(s.pf_enabling);
  w.key("relays").optional(s.relays, api::write_relays);
  w.end_object();
  return w.take();
}

Result<Store> decode_store(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::move(doc).take_error();
  Context ctx(doc.value());
  // Fields are read into a record that already holds the defaults, where the kill switch is on.
  Store s;
  // Read apart from the list and merged at the end: a list of a with b here becomes a, b, while a
  // list that already has b is left alone.
  std::optional<std::string> newest_token;
  tunnel::DnsBackup dns_backup;
  auto r = ObjectReader(ctx, doc->root, "struct Store")
               .optional("account_number", s.account_number)
               .field("device", false, nullable(s.device, read_device_key))
               .optional("country", s.country)
               .optional("kill_switch", s.kill_switch)
               .optional("local_network", s.local_network)
               .optional("block_ads", s.block_ads)
               .optional("should_connect", s.should_connect)
               .optional("account_expires", s.account_expires)
               .optional("account_active", s.account_active)
               .field("dns_backup", false,
                      [&dns_backup](const Context &c, const Value &v) { return read_backup(c, v, dns_backup); })
               .optional("protected", s.protected_)
               .optional("pf_token", newest_token)
               .field("pf_tokens", false,
                      [&s](const Context &c, const Value &v) {
                        auto tokens = json::read_array<std::string>(c, v, json::read_string);
                        if (!tokens) return Result<void>(std::move(tokens).take_error());
                        s.pf_tokens = std::move(tokens).value();
                        return Result<void>();
                      })
               .optional("pf_enabling", s.pf_enabling)
               .field("relays", false, nullable(s.relays, api::read_relays_value))
               .finish();
  if (!r) return std::move(r).take_error();
  // The override is built only once the whole object has been read without error.
  s.dns = tunnel::DnsOverride(std::move(dns_backup));
  // A file from before the list, or one whose `pf_token` alone was edited.
  if (newest_token && std::find(s.pf_tokens.begin(), s.pf_tokens.end(), *newest_token) == s.pf_tokens.end())
    s.pf_tokens.push_back(*newest_token);
  return s;
}

LoadedStore load_store(std::string_view dir) {
  const std::string path = state_path(dir);
  // A missing file is the normal first start; anything else means a file is
  // there that we could not read.
  struct stat st;
  // Only a file that is certainly absent counts as a first start. Any other stat error, such as a
  // denied permission, goes on to read_file, whose failure sets the unreadable flag.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return LoadedStore{default_store(), false};
  auto text = read_file(path);
  if (!text) return LoadedStore{default_store(), true};
  auto store = decode_store(*text);
  // Text that does not decode yields the full defaults, not the fields read so far, and the flag
  // makes the next save keep the damaged file.
  if (!store) return LoadedStore{default_store(), true};
  return LoadedStore{std::move(store).value(), false};
}

// Drops the unreadable flag, so a caller cannot tell defaults for a missing file from defaults for
// a damaged one.
Store read_store() { return load_store(state_dir()).store; }

DaemonState initial_state(LoadedStore loaded) {
  DaemonState state;
  // Copied rather than moved, because the store keeps its own list for the file. This and the
  // token hand-over come before the store is moved out below.
  state.relay_list = loaded.store.relays;
  // The exchange empties the list in the record, leaving the kill switch as its one owner in
  // memory.
  state.kill_switch = tunnel::KillSwitch(std::exchange(loaded.store.pf_tokens, {}));
  // Not carried into memory: each save takes this value from the kill switch instead.
  loaded.store.pf_enabling = false;
  state.store = std::move(loaded.store);
  state.keep_unreadable_file = loaded.unreadable;
  return state;
}

Result<void> write_store(std::string_view dir_view, const Store &store, bool keep_unreadable) {
  const std::string dir(dir_view);
  if (auto r = create_directories(dir); !r) return r;
  // Done on every save, so a directory that already existed with a wider mode is narrowed too.
  if (::chmod(dir.c_str(), 0700) != 0) return os_error();

  // The file holds the account number and private keys: never follow a link
  // planted under our name, and tighten a file left with a wider mode.
  const std::string tmp = join(dir, TMP_NAME);
  // O_TRUNC clears whatever an interrupted save left under this name.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return os_error();
  if (::fchmod(fd.get(), 0600) != 0) return os_error();

  // Until the rename, a failure here or in the sync leaves the current state file untouched. The
  // sync comes first so that the new name is not given to contents still waiting to be written.
  if (auto r = write_all(fd.get(), encode_store(store)); !r) return r;
  if (auto r = sync_to_storage(fd.get()); !r) return r;

  const std::string path = state_path(dir);
  if (keep_unreadable) {
    // A hard link keeps state.json in place until the rename replaces it.
    const std::string bad = join(dir, BAD_NAME);
    // link fails when its target exists, so an older kept copy goes first; ENOENT just means there
    // was none.
    if (::unlink(bad.c_str()) != 0 && errno != ENOENT) return os_error();
    // ENOENT is accepted because the state file may have been removed since it was loaded, leaving
    // nothing to keep.
    if (::link(path.c_str(), bad.c_str()) != 0 && errno != ENOENT) return os_error();
  }
  // Replaces the old file in one step, so a reader finds either the old contents or the new. The
  // hard link made above goes on naming the old contents.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return os_error();
  return close_reporting(fd);
}

bool save_store(DaemonState &state, std::string_view dir) {
  // The kill switch's values go into a copy, so the fields in state.store stay empty while the
  // daemon runs.
  Store record = state.store;
  record.pf_tokens = state.kill_switch.stored();
  record.pf_enabling = state.kill_switch.taking();
  auto r = write_store(dir, record, state.keep_unreadable_file);
  if (!r) {
    std::fprintf(stderr, "store: %s\n", r.error().c_str());
    // The unreadable flag is left set on this path, so the next attempt still tries to keep the
    // damaged file.
    state.unsaved = r.error();
    return false;
  }
  state.unsaved.reset();
  if (state.keep_unreadable_file) {
    std::fprintf(stderr, "store: the state file could not be read; it was kept as %s\n", join(dir, BAD_NAME).c_str());
    // Cleared after the first good save; otherwise the next one would replace the kept damaged
    // file with a link to the good file just written.
    state.keep_unreadable_file = false;
  }
  return true;
}

bool save_store(DaemonState &state) { return save_store(state, state_dir()); }

tunnel::Save store_saver(DaemonState &state) {
  // Holds a reference, so the state must outlive the returned function and stay where it is. Each
  // call saves the state as it is at that moment, not as it was when the function was made.
  return [&state]() -> Result<void> {
    if (save_store(state)) return {};
    // A failed save has just set this text; the empty fallback only covers an unset optional.
    return fail("store: " + state.unsaved.value_or(""));
  };
}

} // namespace tindrell::daemon
