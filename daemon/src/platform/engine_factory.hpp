// The engine this platform runs tunnels on. The service asks for it once, at
// start; everything else sees only the Engine and EngineFactory interfaces.
#pragma once

#include <memory>

#include "platform/engine.hpp"

namespace tindrell::platform {

std::unique_ptr<EngineFactory> make_platform_engine_factory();

} // namespace tindrell::platform
