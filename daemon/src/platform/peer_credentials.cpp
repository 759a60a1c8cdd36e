#include "platform/peer_credentials.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tindrell::platform {

Result<uid_t> peer_uid(int fd) {
#if defined(__APPLE__)
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return fail(std::string("getpeereid: ") + std::strerror(errno));
  return uid;
#else
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
    return fail(std::string("SO_PEERCRED: ") + std::strerror(errno));
  if (size != sizeof cred) return fail("SO_PEERCRED: short answer");
  return cred.uid;
#endif
}

std::optional<uid_t> file_owner(const char *path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return st.st_uid;
}

} // namespace tindrell::platform
