// The client's side of the control socket: where it is and one exchange over it.
#pragma once

#include <chrono>
#include <string>

#include "tindrell/environment.hpp"
#include "tindrell/messages.hpp"
#include "tindrell/result.hpp"

namespace tindrell {

inline constexpr const char *DEFAULT_SOCKET_PATH = "/var/run/tindrell.sock";
inline constexpr std::chrono::milliseconds CLIENT_RECEIVE_TIMEOUT = std::chrono::seconds(90);

// $TINDRELL_SOCKET when set and valid UTF-8 (even when empty), else the
// default path.
std::string socket_path(const Environment &env);

// How an exchange failed, so that callers can say what happened: only an
// unreachable socket means the service is not there.
struct ExchangeFailure {
  enum class Kind {
    unreachable, // no socket, nobody accepting, or a path that cannot name one
    timed_out,   // connected and asked, but no answer within the receive time-out
    no_answer,   // the service closed the connection without answering
    unreadable,  // an answer came that is not UTF-8 or not a response
  };
  Kind kind = Kind::unreachable;
  std::string text; // as `send_request` gives it
  bool operator==(const ExchangeFailure &) const = default;
};

// `send_request` with the kind of failure kept.
Result<Response, ExchangeFailure> exchange_request(const std::string &socket, const Request &request,
                                                   std::chrono::milliseconds receive_timeout = CLIENT_RECEIVE_TIMEOUT);

// One request and its answer over a fresh connection to the socket at
// `socket`. An error answer of the service is a successful exchange
// (`Response::Error`); a failure text means the exchange itself failed.
Result<Response> send_request(const std::string &socket, const Request &request,
                              std::chrono::milliseconds receive_timeout = CLIENT_RECEIVE_TIMEOUT);

} // namespace tindrell
