// What the menus and the dispatcher ask of the Mac besides the window
// toolkit: whether the service is installed, the login item, and programs run
// to their end. Behind an interface so that tests answer with fakes.
#pragma once

#include <string>
#include <vector>

#include "core/environment.hpp"
#include "tindrell/program_runner.hpp"

namespace tindrell::app {

class AppSystem {
public:
  virtual ~AppSystem() = default;
  virtual bool is_service_installed() = 0;
  virtual bool login_item_enabled() = 0;
  virtual void set_login_item(bool on) = 0;
  // Runs a program by name with arguments and no shell, waits for its end
  // and ignores the outcome.
  virtual void run_and_wait(const std::string &program, const std::vector<std::string> &args) = 0;
};

class MacSystem final : public AppSystem {
public:
  MacSystem(ProgramRunner &runner, const Environment &env) : runner_(runner), env_(env) {}
  bool is_service_installed() override;
  bool login_item_enabled() override;
  void set_login_item(bool on) override;
  void run_and_wait(const std::string &program, const std::vector<std::string> &args) override;

private:
  ProgramRunner &runner_;
  const Environment &env_;
};

} // namespace tindrell::app
