// Where a program named without a "/" is found. Only absolute folders of
// $PATH count: an empty or relative entry names the working folder, which
// would let whoever chose it pick what root runs.
#pragma once

#include <optional>
#include <string>

namespace tindrell {

// The first executable regular file of that name in an absolute folder of
// $PATH ("/usr/bin:/bin:/usr/sbin:/sbin" when $PATH is unset), or the name
// itself when it holds a "/" and is executable. When the effective user is
// root, a folder counts only when root owns it, neither group nor others may
// write it and it carries no access list.
std::optional<std::string> find_program(const std::string &name);

} // namespace tindrell
