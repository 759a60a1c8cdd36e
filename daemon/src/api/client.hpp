// The service's client of the control plane: the access token and its cache,
// the account, the relay list and the device's registration.
//
// One client is built at start-up and kept in the daemon state, so every call
// runs with the state lock held and the token cache needs no lock of its own.
// Nothing here logs; callers word failures with `api_error_text`.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/failure.hpp"
#include "api/http.hpp"
#include "api/proxy.hpp"
#include "api/records.hpp"

namespace tindrell::api {

// A cached token is reused while its age in whole seconds is below this.
inline constexpr std::chrono::seconds TOKEN_MAX_AGE{3000};

// The most relays a list may hold; a longer one is refused as unreadable.
// Real lists hold under a thousand; each status answer carries the countries
// built from the list and each save writes it whole, so a hostile or broken
// list must not make them grow without end.
inline constexpr std::size_t RELAY_LIMIT = 4000;

// Wall-clock time with sub-second precision, for the token's age.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

struct ApiClient {
  std::string base_url; // no trailing "/"
  std::optional<std::string> token;
  std::chrono::system_clock::time_point token_obtained_at{}; // meaningful only with a token
  // Shared so that the client can be copied with its connections; absent in a
  // client that was never built, whose every request fails.
  std::shared_ptr<HttpClient> agent;
  WallClock clock = [] { return std::chrono::system_clock::now(); };
  // Given to every request of this client: a copy made for one caller's
  // calls ends them once the caller no longer waits for their answers.
  std::function<bool()> stop;
};

// The client the service uses: the compiled-in public roots, the proxy from
// `env` (read once, here), API_TIMEOUT and API_BODY_LIMIT.
ApiClient build_api_client(std::string_view base_url, const Environment &env);
// The same with the HTTP settings and clock given, for tests.
ApiClient build_api_client(std::string_view base_url, HttpSettings settings, WallClock clock);

// The cached token while it is younger than TOKEN_MAX_AGE (a clock that went
// back counts as expired), else a new one from "/api/v1/auth".
ApiResult<std::string> get_token(ApiClient &client, std::string_view account_number);
void forget_token(ApiClient &client);

// Each with one fresh token and one more try after a 401.
ApiResult<Me> fetch_me(ApiClient &client, std::string_view account_number);
ApiResult<Relays> fetch_relays(ApiClient &client, std::string_view account_number);

// "{base}/api/v1/devices", and the same with "/" and the device id
// percent-encoded, so that an id from the control plane can only ever name
// one path segment.
std::string devices_url(const ApiClient &client);
std::string device_url(const ApiClient &client, std::string_view device_id);

// One request each, no retry: their callers fetch a new token after a 401.
ApiResult<Device> register_device(std::string_view url, std::string_view public_key, ApiClient &client,
                                  std::string_view token);
ApiResult<Device> put_device_key(std::string_view url, std::string_view public_key, ApiClient &client,
                                 std::string_view token);
// 204 and 404 are success; any other status fails without reading the body.
ApiResult<void> delete_device(std::string_view url, ApiClient &client, std::string_view token);

// The failure of an answer whose status the call does not accept: the
// control plane's `message`, or "server returned {status}" when the body
// cannot be read as an error record.
ApiFailure read_api_error(const HttpAnswer &answer);

// A device id as one path segment: everything but letters, digits and
// "-._~" percent-encoded, and the dots too when the id is "." or "..".
std::string encode_path_segment(std::string_view segment);

} // namespace tindrell::api
