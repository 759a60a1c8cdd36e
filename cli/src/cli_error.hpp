// The error value every command returns, and what it means to the shell.
#pragma once

#include <string>

#include "tindrell/result.hpp"

namespace tindrell::cli {

struct CliError {
  enum class Kind {
    Usage,       // bad usage: exit code 2, followed by the help hint
    Failed,      // the operation failed or the service refused it: exit code 1
    ServiceDown, // the service cannot be reached: exit code 3
  };
  Kind kind = Kind::Failed;
  std::string message;
  bool operator==(const CliError &) const = default;
};

inline CliError usage_error(std::string message) { return {CliError::Kind::Usage, std::move(message)}; }
inline CliError failed(std::string message) { return {CliError::Kind::Failed, std::move(message)}; }
inline CliError service_down(std::string message) { return {CliError::Kind::ServiceDown, std::move(message)}; }

inline int exit_code(CliError::Kind kind) {
  switch (kind) {
  case CliError::Kind::Usage: return 2;
  case CliError::Kind::Failed: return 1;
  case CliError::Kind::ServiceDown: return 3;
  }
  return 1;
}

// Success, or the error that ends the command.
using Outcome = Result<void, CliError>;

// A value, or the error that ends the command.
template <class T> using CliResult = Result<T, CliError>;

} // namespace tindrell::cli
