// How a control-plane call fails: the request did not complete (or its
// successful answer was unreadable), or the control plane answered with a
// status the call does not accept.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

#include "tindrell/result.hpp"

namespace tindrell::api {

struct ApiFailure {
  struct Network {
    std::string text; // the HTTP client's one-line description
    bool operator==(const Network &) const = default;
  };
  struct Server {
    std::uint16_t status = 0;
    std::string message; // the control plane's own, or "server returned {status}"
    bool operator==(const Server &) const = default;
  };

  std::variant<Network, Server> kind;

  static ApiFailure network(std::string text) { return {Network{std::move(text)}}; }
  static ApiFailure server(std::uint16_t status, std::string message) { return {Server{status, std::move(message)}}; }
  bool is_status(std::uint16_t status) const {
    const Server *s = std::get_if<Server>(&kind);
    return s && s->status == status;
  }
  bool operator==(const ApiFailure &) const = default;
};

// The text users see: "network error: {}" with the client's description, or
// the server's message unchanged (the status is not part of it).
std::string api_error_text(const ApiFailure &failure);

// A value or the failure of the call that should have produced it.
template <class T> using ApiResult = Result<T, ApiFailure>;

} // namespace tindrell::api
