// The HTTP and TLS client under the control-plane client, on libcurl.
//
// libcurl's defaults differ from what the service needs in many places, so
// every setting that matters is made explicitly on each request: HTTP/1.1
// only; http and https only (this code runs as root and libcurl otherwise
// speaks file:// and more), redirects only to https and never with the
// request's body or token to another host; TLS 1.2 and 1.3 verified against
// the trust anchors given here and nothing else; one deadline for the whole
// request; the body limit enforced while reading; the proxy chosen by our own
// code. Every status code is handed back to the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/proxy.hpp"
#include "tindrell/result.hpp"

namespace tindrell::api {

// From the start of a request to the end of its answer body.
inline constexpr std::chrono::milliseconds API_TIMEOUT{15'000};
// The most of an answer body that is read, for every status.
inline constexpr std::size_t API_BODY_LIMIT = 10 * 1024 * 1024;

inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json; charset=utf-8";

enum class Method { Get, Post, Put, Delete };

struct HttpRequest {
  Method method = Method::Get;
  std::string url;
  std::optional<std::string> bearer_token; // sent as "Authorization: Bearer ..."
  std::optional<std::string> json_body;    // sent with JSON_CONTENT_TYPE
};

struct HttpAnswer {
  std::uint16_t status = 0;
  // The whole body, or why it could not be read whole: longer than the
  // limit, the connection failing or the deadline passing while reading.
  Result<std::string> body = std::string();
};

struct HttpSettings {
  std::string trust_anchors; // PEM certificates; nothing else is trusted
  ProxyChoice proxy;
  std::chrono::milliseconds timeout = API_TIMEOUT;
  std::size_t body_limit = API_BODY_LIMIT;
};

// libcurl handles kept between requests, so that connections are reused. A
// request takes an idle handle, or a new one when every handle is busy: a
// request that waits for its time-out holds up no other.
class HttpClient {
public:
  explicit HttpClient(HttpSettings settings);
  ~HttpClient();
  HttpClient(const HttpClient &) = delete;
  HttpClient &operator=(const HttpClient &) = delete;

  // The answer, whatever its status, once its head has arrived; an error
  // text when the request could not be completed up to that point.
  // `stop` is looked at while the request waits (about once a second when
  // nothing moves): true ends it with "Cancelled.". None: only the deadline
  // ends it.
  Result<HttpAnswer> send(const HttpRequest &request, const std::function<bool()> &stop = {});

private:
  // One request without following a redirect; `location` is where the
  // answer redirects to, if it does.
  struct Handle;
  Result<HttpAnswer> perform(Handle &handle, const HttpRequest &request, std::chrono::steady_clock::time_point deadline,
                             std::optional<std::string> &location, const std::function<bool()> &stop);

  HttpSettings settings_;
  std::mutex mutex_;                          // guards `idle_` only
  std::vector<std::unique_ptr<Handle>> idle_; // handles no request is using
};

} // namespace tindrell::api
