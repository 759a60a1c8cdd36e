// A stand-in for the program runner: keeps every command line (program and
// arguments joined by blanks) and how it was asked for, and answers each from
// a script; a line with no answer succeeds with no output.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tindrell/program_runner.hpp"

namespace tindrell::testing {

// What a program that exited with `code` gives back.
inline ProgramResult exited(int code, std::string out = {}, std::string err = {}) {
  ProgramResult r;
  r.out = std::move(out);
  r.err = std::move(err);
  r.exit_code = code;
  return r;
}

class ScriptedRunner : public ProgramRunner {
public:
  using Answer = Result<ProgramResult, ProgramFailure>;

  Answer run(const ProgramSpec &spec) override {
    std::string line = command_line(spec.program, spec.args);
    std::optional<Answer> scripted;
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
      specs_.push_back(spec);
      specs_.back().started = nullptr;
      auto counted = answers_.find(line + "#" + std::to_string(++seen_[line]));
      if (counted != answers_.end()) {
        scripted = counted->second;
      } else if (auto it = answers_.find(line); it != answers_.end()) {
        scripted = it->second;
      }
    }
    return scripted ? *scripted : on_run(spec);
  }

  Result<void, ProgramFailure> start(const std::string &program, const std::vector<std::string> &args) override {
    std::lock_guard lock(mutex_);
    started_.push_back(command_line(program, args));
    if (start_failure) return *start_failure;
    return {};
  }

  // The answer to a command line; `nth` (from 1) answers only that call of it.
  void answer(const std::string &line, std::string out, std::string err = "", int exit_code = 0, int nth = 0) {
    answer(line, Answer(exited(exit_code, std::move(out), std::move(err))), nth);
  }
  void answer(const std::string &line, Answer answer, int nth = 0) {
    std::lock_guard lock(mutex_);
    answers_.insert_or_assign(nth ? line + "#" + std::to_string(nth) : line, std::move(answer));
  }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<ProgramSpec> specs() const {
    std::lock_guard lock(mutex_);
    return specs_;
  }
  std::vector<std::string> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }
  bool ran(const std::string &program) const {
    std::lock_guard lock(mutex_);
    for (const std::string &l : lines_)
      if (l.rfind(program + " ", 0) == 0 || l == program) return true;
    return false;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    specs_.clear();
    started_.clear();
    seen_.clear();
  }

  std::optional<ProgramFailure> start_failure;

protected:
  // The answer to a line the script does not name; called without the lock.
  virtual Answer on_run(const ProgramSpec &) { return ProgramResult{}; }

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<ProgramSpec> specs_;
  std::vector<std::string> started_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> seen_;
};

} // namespace tindrell::testing
