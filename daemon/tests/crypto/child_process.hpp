// Runs a program (no shell) and collects its standard output; the child is
// always reaped, also when the test fails on the way.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tindrell::crypto::test {

struct ChildResult {
  int exit_status = -1;
  std::string out;
};

// nullopt when the program could not be started.
std::optional<ChildResult> run_program(const std::vector<std::string> &argv);

// The full path of `name` on PATH, if any.
std::optional<std::string> find_on_path(const std::string &name);

} // namespace tindrell::crypto::test
