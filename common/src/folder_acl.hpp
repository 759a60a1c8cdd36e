// Whether a folder carries an access list besides its mode bits. Linux keeps
// one as an extended attribute that mirrors part of it in the mode bits;
// macOS keeps its own kind, which can grant writing whatever the mode bits
// say, so only its ACL calls can tell.
#pragma once

#include <string>

namespace tindrell {

// True also when the answer cannot be had: the caller trusts only a folder
// known to have none.
bool carries_acl(const std::string &folder);

} // namespace tindrell
