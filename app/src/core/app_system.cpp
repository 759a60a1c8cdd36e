/*
 * Answers AppSystem by forwarding to the app's free functions and the program runner.
 */
#include "core/app_system.hpp"

#include "core/bundle.hpp"
#include "core/login_item.hpp"

namespace tindrell::app {

// Without the app:: qualifier the name would find this member and recurse.
bool MacSystem::is_service_installed() { return app::is_service_installed(); }

bool MacSystem::login_item_enabled() { return app::login_item_enabled(env_); }

void MacSystem::set_login_item(bool on) { app::set_login_item(env_, on); }

void MacSystem::run_and_wait(const std::string &program, const std::vector<std::string> &args) {
  (void)runner_.run(ProgramSpec{program, args});
}

} // namespace tindrell::app
