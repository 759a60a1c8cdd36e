// The app's program runner: every program the app waits on can be ended when
// it quits, since a dialog or password prompt nobody has answered yet would
// otherwise stay on screen and act on its answer after the app is gone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tindrell/program_runner.hpp"

namespace tindrell::app {

class QuittingRunner final : public ProgramRunner {
public:
  explicit QuittingRunner(ProgramRunner &inner) : inner_(inner) {}

  // Once `end_all` has begun, nothing starts: the failure is a start failure
  // with ECANCELED.
  Result<ProgramResult, ProgramFailure> run(const ProgramSpec &spec) override;
  Result<void, ProgramFailure> start(const std::string &program, const std::vector<std::string> &args) override;

  // Ends every program still running and starts none after. Returns once
  // they have ended, or were killed outright after `patience`.
  void end_all(std::chrono::milliseconds patience = std::chrono::seconds(2));

private:
  ProgramRunner &inner_;
  std::mutex mutex_;
  std::condition_variable ended_one_;
  std::set<int> running_;
  bool ending_ = false;
};

} // namespace tindrell::app
