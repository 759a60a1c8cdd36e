// `tindrell unblock` edits the service's state file as root while the service
// is down. Whatever file it is given, the edit must never turn a file the
// service reads into one it cannot read (the service would then start from
// defaults and lose the device key and the saved DNS servers), and must
// change exactly the three keys it means to.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "main/state_file.hpp"
#include "state_file.hpp"
#include "support/check.hpp"
#include "support/json_tree.hpp"

using namespace tindrell;
using tindrell::fuzz::check;

namespace {

// A folder in memory where one exists, since every edit flushes its file.
const std::string &work_file() {
  static const std::string path = [] {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    std::string tmpl = base + "/tindrell-fuzz-unblock-XXXXXX";
    check(::mkdtemp(tmpl.data()) != nullptr, "a work folder can be made");
    static std::string folder = tmpl;
    std::atexit([] {
      ::unlink((folder + "/state.json").c_str());
      ::rmdir(folder.c_str());
    });
    return tmpl + "/state.json";
  }();
  return path;
}

void put(const std::string &path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0, "the work file can be written");
  check(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()), "the work file takes the input");
  ::close(fd);
}

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The same value with every object's members in key order, which is how
// unblock writes them (the file never holds a key twice).
json::Value sorted(const json::Value &v) {
  json::Value out = v;
  if (json::Array *items = std::get_if<json::Array>(&out.data)) {
    for (json::Value &item : *items)
      item = sorted(item);
  } else if (json::Object *members = std::get_if<json::Object>(&out.data)) {
    for (json::Member &m : *members)
      m.value = sorted(m.value);
    std::stable_sort(members->begin(), members->end(),
                     [](const json::Member &a, const json::Member &b) { return a.key < b.key; });
  }
  return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  const std::string &path = work_file();
  put(path, text);
  auto edited = cli::release_kill_switch_hold(path);
  const std::string after = slurp(path);
  if (!edited) {
    check(after == text, "a failed edit leaves the file as it was");
    return 0;
  }

  // The edit is a JSON object the generic reader takes, with the three keys
  // set and every other value as it was.
  auto before_doc = json::parse(text);
  auto after_doc = json::parse(after);
  check(before_doc && after_doc && after_doc->root.object(), "an edited file is a JSON object", after);
  check(cli::write_sorted(after_doc->root) == after, "the edited file is in its own sorted form", after);
  for (const json::Member &m : *before_doc->root.object()) {
    if (m.key == "should_connect" || m.key == "protected" || m.key == "pf_token" || m.key == "pf_tokens") continue;
    bool kept = false;
    for (const json::Member &n : *after_doc->root.object())
      kept = kept || (n.key == m.key && fuzz::same_tree(sorted(m.value), n.value));
    check(kept, "every other key keeps its value", m.key);
  }

  // The service reads what it read before, with the hold released.
  auto store_before = daemon::decode_store(text);
  if (!store_before) return 0;
  auto store_after = daemon::decode_store(after);
  check(store_after.ok(), "the service still reads its file after unblock",
        store_after ? after : store_after.error() + "\n  " + after);
  daemon::Store expected = *store_before;
  expected.should_connect = false;
  expected.protected_ = false;
  expected.pf_tokens.clear();
  check(*store_after == expected, "unblock changes exactly the hold and nothing else", after);
  return 0;
}
