// The client's side of the control socket: where it is and one exchange over it.
#pragma once

#include <chrono>
#include <string>

#include "tindrell/messages.hpp"
#include "tindrell/result.hpp"

namespace tindrell {

inline constexpr const char *DEFAULT_SOCKET_PATH = "/var/run/tindrell.sock";
inline constexpr std::chrono::milliseconds CLIENT_RECEIVE_TIMEOUT = std::chrono::seconds(90);

// $TINDRELL_SOCKET when set and valid UTF-8 (even when empty), else the
// default path. Read on every call.
std::string socket_path();

// One request and its answer over a fresh connection. An error answer of the
// service is a successful exchange (`Response::Error`); a failure text means
// the exchange itself failed.
Result<Response> send_request(const Request &request,
                              std::chrono::milliseconds receive_timeout = CLIENT_RECEIVE_TIMEOUT);

} // namespace tindrell
