#include "tindrell/program_search.hpp"

#include <cstdlib>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "folder_acl.hpp"

namespace tindrell {
namespace {

// launchd's own list, and what a search with no PATH looks in.
constexpr std::string_view SYSTEM_PATH = "/usr/bin:/bin:/usr/sbin:/sbin";

bool is_program(const std::string &file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
}

// sudo keeps the caller's PATH on macOS, and a package manager's
// /usr/local/bin ahead of /sbin often belongs to the user: whoever may write
// a folder could put any program in root's way there.
bool only_root_may_write(const std::string &folder) {
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && !carries_acl(folder);
}

} // namespace

std::optional<std::string> find_program(const std::string &name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_program(name)) return name;
    return std::nullopt;
  }
  const char *path = std::getenv("PATH");
  std::string_view dirs = path ? path : SYSTEM_PATH;
  const bool as_root = ::geteuid() == 0;
  while (true) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (dir.starts_with('/') && (!as_root || only_root_may_write(std::string(dir)))) {
      std::string candidate(dir);
      candidate += '/';
      candidate += name;
      if (is_program(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

} // namespace tindrell
