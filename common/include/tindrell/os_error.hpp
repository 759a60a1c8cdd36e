// The one wording of a system error that every program shows.
#pragma once

#include <string>

namespace tindrell {

// "{description} (os error {n})" for an errno value.
std::string os_error_text(int err);

} // namespace tindrell
