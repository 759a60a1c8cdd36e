#include "platform/engine_factory.hpp"

#include "platform/wireguard_go_engine.hpp"

namespace tindrell::platform {

// Here the engine is wireguard-go as a child process, its own socket folder
// private to it and served to the rest of the service by our relay.
std::unique_ptr<EngineFactory> make_platform_engine_factory(const Environment &env) {
  WireguardGoOptions options;
  if (auto base = env.get(ENGINE_FOLDERS_VARIABLE); base && base->starts_with("/")) options.private_base = *base;
  return make_wireguard_go_factory(std::move(options));
}

} // namespace tindrell::platform
