/*
 * Asks getpeereid for the peer's user id; the group id it also fills in is dropped.
 */
#include "platform/peer_credentials.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tindrell::platform {

Result<uid_t> peer_uid(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return fail(std::string("getpeereid: ") + std::strerror(errno));
  return uid;
}

} // namespace tindrell::platform
