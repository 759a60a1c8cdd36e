/*
 * Takes the user id from the credentials the kernel keeps for the socket's peer.
 */
#include "platform/peer_credentials.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tindrell::platform {

Result<uid_t> peer_uid(int fd) {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
    return fail(std::string("SO_PEERCRED: ") + std::strerror(errno));
  // A shorter answer could leave the zeroed uid in place, and 0 is root.
  if (size != sizeof cred) return fail("SO_PEERCRED: short answer");
  return cred.uid;
}

} // namespace tindrell::platform
