// The service's platform layer owns its descriptors with the shared type.
#pragma once

#include "tindrell/unique_fd.hpp"

namespace tindrell::platform {

using tindrell::UniqueFd;

} // namespace tindrell::platform
