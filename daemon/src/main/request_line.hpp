// Reading the one request line of a control connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace tindrell::daemon {

inline constexpr std::size_t REQUEST_READ_BUFFER = 8192;
inline constexpr std::size_t REQUEST_LIMIT = 65536;
// The whole request line must arrive within this time of the accept: our
// clients send it at once, and a connection held open without one would
// keep its thread, its descriptor and the rights its peer had when it
// connected.
inline constexpr std::chrono::seconds REQUEST_TIME_LIMIT{5};
// The whole answer must be taken within this time of its first byte: a peer
// that asks and never reads would otherwise keep its thread and descriptor
// for good, and enough of them leave no descriptor for root's own request.
inline constexpr std::chrono::seconds ANSWER_TIME_LIMIT = REQUEST_TIME_LIMIT;

// The bytes up to and with the first newline; or, when the stream ends or
// REQUEST_LIMIT bytes have come without one, whatever was read (possibly
// nothing). Bytes behind the newline are dropped unseen. None on a read
// error other than an interrupted read, and when `time_limit` is over
// before the line is complete.
std::optional<std::string> read_request_line(int fd, std::chrono::milliseconds time_limit = REQUEST_TIME_LIMIT);

} // namespace tindrell::daemon
