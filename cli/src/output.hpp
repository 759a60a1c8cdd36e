// Standard output that tells when it could not be written: a script reading
// the client's output must not get nothing together with success.
#pragma once

#include <array>
#include <streambuf>

#include "cli_error.hpp"
#include "context.hpp"

namespace tindrell::cli {

// Writes straight to a descriptor and keeps the system's error number of the
// first write that failed, which the standard streams do not tell.
class FdOutput final : public std::streambuf {
public:
  explicit FdOutput(int fd) : fd_(fd) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }
  FdOutput(const FdOutput &) = delete;
  FdOutput &operator=(const FdOutput &) = delete;
  int error() const { return error_; }

protected:
  int_type overflow(int_type c) override;
  int sync() override;

private:
  bool drain();
  int fd_;
  int error_ = 0;
  std::array<char, 4096> buffer_{};
};

// Flushes standard output; a failed write is a `Failed` error with the
// system's text.
Outcome flush_output(const Session &session);

} // namespace tindrell::cli
