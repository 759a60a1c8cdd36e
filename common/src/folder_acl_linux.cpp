#include "folder_acl.hpp"

#include <cerrno>
#include <sys/xattr.h>

namespace tindrell {

// The kernel drops the attribute when a list says no more than the mode bits.
bool carries_acl(const std::string &folder) {
  if (::getxattr(folder.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) return true;
  return errno != ENODATA && errno != ENOTSUP;
}

} // namespace tindrell
