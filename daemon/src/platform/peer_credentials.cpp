/*
 * Looks up a path's owner with stat, turning any failure into an empty optional.
 */
#include "platform/peer_credentials.hpp"

#include <sys/stat.h>

namespace tindrell::platform {

std::optional<uid_t> file_owner(const char *path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return st.st_uid;
}

} // namespace tindrell::platform
