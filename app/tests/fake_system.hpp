// A Mac for the menus and the dispatcher: answers set by the test, and a
// record of what was asked.
#pragma once

#include <string>
#include <vector>

#include "core/app_system.hpp"

namespace tindrell::app::testing {

class FakeSystem final : public AppSystem {
public:
  bool installed = false;
  bool login_item = false;
  std::vector<std::string> runs; // "program arg ..."
  bool is_service_installed() override { return installed; }
  bool login_item_enabled() override { return login_item; }
  void set_login_item(bool on) override { login_item = on; }
  void run_and_wait(const std::string &program, const std::vector<std::string> &args) override {
    std::string line = program;
    for (const auto &arg : args)
      line += " " + arg;
    runs.push_back(line);
  }
};

} // namespace tindrell::app::testing
