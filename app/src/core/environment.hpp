// The app's environment lookups: the one seam shared by all three programs.
#pragma once

#include "tindrell/environment.hpp"

namespace tindrell::app {

using tindrell::Environment;
using tindrell::MapEnvironment;
using tindrell::ProcessEnvironment;

} // namespace tindrell::app
