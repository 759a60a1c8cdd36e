#include "platform/engine_folders.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "tindrell/os_error.hpp"

namespace tindrell::platform {
namespace {

constexpr int MAKE_ATTEMPTS = 5;
// The record of the public socket: a symbolic link to its path, named by the
// socket's device, inode and change time, so that a socket made anew at that
// path by a later service is never taken for ours (a freed inode number is
// soon given to a new file).
constexpr std::string_view PUBLIC_RECORD_PREFIX = "public.";

using FileId = std::pair<dev_t, ino_t>;
struct CloseDir {
  void operator()(DIR *dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, CloseDir>;

// The names in an open folder (the descriptor stays open and its own).
std::vector<std::string> names_in(int folder) {
  std::vector<std::string> names;
  int copy = ::dup(folder);
  if (copy < 0) return names;
  DirStream dir(::fdopendir(copy));
  if (!dir) {
    ::close(copy);
    return names;
  }
  while (const dirent *entry = ::readdir(dir.get())) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  return names;
}

bool all_digits(const std::string &text) {
  if (text.empty()) return false;
  for (unsigned char c : text)
    if (!std::isdigit(c)) return false;
  return true;
}

// What each process sees at the mount point: for an engine, its own folder,
// bind-mounted there in its private mount namespace. Absolute symbolic links
// are resolved here first, since below /proc/PID/root they would be resolved
// in our namespace, not the process's.
std::set<FileId> mounted_over(const std::string &mount_point) {
  std::set<FileId> seen;
  char real[PATH_MAX];
  if (::realpath(mount_point.c_str(), real) == nullptr) return seen;
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return seen;
  for (const std::string &pid : names_in(proc.get())) {
    if (!all_digits(pid)) continue;
    struct stat st {};
    if (::stat(("/proc/" + pid + "/root" + real).c_str(), &st) == 0) seen.emplace(st.st_dev, st.st_ino);
  }
  return seen;
}

std::string public_record_name(const struct stat &st) {
  return std::string(PUBLIC_RECORD_PREFIX) + std::to_string(st.st_dev) + "." + std::to_string(st.st_ino) + "." +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

// The public socket a dead engine's folder recorded goes, if it is still the
// file recorded.
void remove_recorded_socket(int folder, const std::string &entry) {
  if (!entry.starts_with(PUBLIC_RECORD_PREFIX)) return;
  std::string target(PATH_MAX, '\0');
  ssize_t length = ::readlinkat(folder, entry.c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return;
  target.resize(static_cast<std::size_t>(length));
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  if (public_record_name(st) == entry) (void)::unlink(target.c_str());
}

} // namespace

Result<void> record_public_socket(const EngineFolder &folder, const std::string &public_path) {
  struct stat st {};
  if (::lstat(public_path.c_str(), &st) != 0) return fail(public_path + ": " + os_error_text(errno));
  if (::symlinkat(public_path.c_str(), folder.lock.get(), public_record_name(st).c_str()) != 0)
    return fail(folder.path + ": " + os_error_text(errno));
  return {};
}

void remove_engine_folder(const EngineFolder &folder) {
  if (folder.lock)
    for (const std::string &entry : names_in(folder.lock.get()))
      if (entry.starts_with(PUBLIC_RECORD_PREFIX)) (void)::unlinkat(folder.lock.get(), entry.c_str(), 0);
  (void)::rmdir(folder.path.c_str());
}

Result<EngineFolder> make_engine_folder(const std::string &base) {
  for (int attempt = 0; attempt < MAKE_ATTEMPTS; ++attempt) {
    std::string path = base + "/" + ENGINE_FOLDER_PREFIX + "XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) return fail(path + ": " + os_error_text(errno));
    UniqueFd lock(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Another service starting up may take the folder for a leftover before
    // it is even opened, or between its opening and its locking (below);
    // either way it is gone and a fresh one is made.
    if (!lock && errno == ENOENT) continue;
    if (!lock) return fail(path + ": " + os_error_text(errno));
    while (::flock(lock.get(), LOCK_EX) != 0)
      if (errno != EINTR) return fail(path + ": " + os_error_text(errno));
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0) return fail(path + ": " + os_error_text(errno));
    if (st.st_nlink > 0) return EngineFolder{std::move(path), std::move(lock)};
  }
  return fail(base + ": the engine folder vanished as it was made");
}

void remove_stale_engine_folders(const std::string &base, const std::string &mount_point) {
  UniqueFd base_fd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!base_fd) return;
  std::vector<std::string> candidates;
  for (auto &name : names_in(base_fd.get()))
    if (name.starts_with(ENGINE_FOLDER_PREFIX)) candidates.push_back(std::move(name));
  if (candidates.empty()) return;
  const std::set<FileId> mounted = mounted_over(mount_point);
  for (const std::string &name : candidates) {
    UniqueFd folder(::openat(base_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder || ::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0 || mounted.contains({st.st_dev, st.st_ino})) continue;
    // Held locked while it is emptied, so that its maker (if it is only
    // now being made) sees it vanish and makes another.
    for (const std::string &entry : names_in(folder.get())) {
      remove_recorded_socket(folder.get(), entry);
      (void)::unlinkat(folder.get(), entry.c_str(), 0);
    }
    (void)::unlinkat(base_fd.get(), name.c_str(), AT_REMOVEDIR);
  }
}

} // namespace tindrell::platform
