// The engine this platform runs tunnels on. The service asks for it once, at
// start; everything else sees only the Engine and EngineFactory interfaces.
#pragma once

#include <memory>

#include "platform/engine.hpp"
#include "tindrell/environment.hpp"

namespace tindrell::platform {

// Where the Linux engine makes its private folders: one folder per test rig
// keeps rigs that run side by side from taking each other's leftovers for
// their own. Unset, the platform's own place.
inline constexpr const char *ENGINE_FOLDERS_VARIABLE = "TINDRELL_ENGINE_FOLDERS";

std::unique_ptr<EngineFactory> make_platform_engine_factory(const Environment &env);

} // namespace tindrell::platform
