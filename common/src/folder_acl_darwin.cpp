#include "folder_acl.hpp"

#include <cerrno>
#include <sys/acl.h>

namespace tindrell {

// A folder without a list gives no list and ENOENT.
bool carries_acl(const std::string &folder) {
  acl_t acl = ::acl_get_file(folder.c_str(), ACL_TYPE_EXTENDED);
  if (!acl) return errno != ENOENT;
  acl_entry_t entry;
  bool any = ::acl_get_entry(acl, ACL_FIRST_ENTRY, &entry) == 0;
  ::acl_free(acl);
  return any;
}

} // namespace tindrell
