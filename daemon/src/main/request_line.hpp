// Reading the one request line of a control connection.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace tindrell::daemon {

inline constexpr std::size_t REQUEST_READ_BUFFER = 8192;
inline constexpr std::size_t REQUEST_LIMIT = 65536;

// The bytes up to and with the first newline; or, when the stream ends or
// REQUEST_LIMIT bytes have come without one, whatever was read (possibly
// nothing). Bytes behind the newline are dropped unseen. None on a read
// error other than an interrupted read.
std::optional<std::string> read_request_line(int fd);

} // namespace tindrell::daemon
