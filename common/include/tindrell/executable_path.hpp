// Where the running program's own file is.
#pragma once

#include <optional>
#include <string>

namespace tindrell {

// The canonical path of this process's executable, or none when the system
// cannot tell. macOS asks the loader, which may hand back a path through
// symbolic links; Linux keeps it as a link in the process's own folder. Both
// resolve it, so a caller can walk up from it to the bundle.
std::optional<std::string> executable_path();

} // namespace tindrell
