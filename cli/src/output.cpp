/*
 * Buffers output in FdOutput, writes it to the descriptor when the buffer fills or is flushed, and
 * keeps the first error number. flush_output turns a failed stream into an error with that
 * number's text.
 */
#include "output.hpp"

#include <cerrno>
#include <unistd.h>

#include "tindrell/os_error.hpp"

namespace tindrell::cli {

bool FdOutput::drain() {
  const char *next = pbase();
  // Loops because write may take only part of the data; an interrupted call is tried again.
  while (error_ == 0 && next < pptr()) {
    ssize_t n = ::write(fd_, next, static_cast<std::size_t>(pptr() - next));
    if (n > 0) {
      next += n;
    } else if (n < 0 && errno != EINTR) {
      error_ = errno;
    }
  }
  // After a failure the rest is dropped: it could only fail the same way.
  setp(buffer_.data(), buffer_.data() + buffer_.size());
  return error_ == 0;
}

FdOutput::int_type FdOutput::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int FdOutput::sync() { return drain() ? 0 : -1; }

Outcome flush_output(const Session &session) {
  session.out().flush();
  if (session.out()) return {};
  // EIO stands in when the console cannot supply a number.
  int err = session.console.out_error ? session.console.out_error() : 0;
  return failed(os_error_text(err != 0 ? err : EIO));
}

} // namespace tindrell::cli
