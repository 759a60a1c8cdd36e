#include "platform/engine_factory.hpp"

#include <string>

namespace tindrell::platform {
namespace {

// The Mac's engine runs inside the service on a utun interface; it is not
// written yet. Until it is, every tunnel fails with a text that says so
// rather than a build that cannot link.
class UnwrittenEngineFactory final : public EngineFactory {
public:
  Result<std::unique_ptr<Engine>> create(const std::string &, unsigned) override {
    return fail("the in-process WireGuard engine is not part of this build");
  }
  const std::string &socket_dir() const override { return dir_; }

private:
  std::string dir_ = DEFAULT_ENGINE_SOCKET_DIR;
};

} // namespace

std::unique_ptr<EngineFactory> make_platform_engine_factory(const Environment &) {
  return std::make_unique<UnwrittenEngineFactory>();
}

} // namespace tindrell::platform
