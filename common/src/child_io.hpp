// Feeding a running child its input and reading its output, together.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "tindrell/program.hpp"
#include "tindrell/unique_fd.hpp"

namespace tindrell::detail {

struct ChildIo {
  pid_t pid = -1; // killed when its output passes `out_limit` or time runs out
  UniqueFd in, out, err;
  std::string_view input;
  std::optional<std::size_t> out_limit, err_limit;
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct IoErrors {
  std::optional<int> input_error; // the rest was still read
  std::optional<int> read_error;  // reading stopped
};

// Writes the input and reads both outputs to their ends into `result`.
IoErrors exchange(ChildIo &io, ProgramResult &result);

} // namespace tindrell::detail
