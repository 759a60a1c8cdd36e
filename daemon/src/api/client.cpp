/*
 * Talks to the control plane over HTTP and turns each outcome into a record or an ApiFailure. A
 * fetch runs from fetch_with_token through get_token to request_record, which sends the request,
 * judges the status and parses the body. The client, passed by reference, carries the cached token
 * and the time it was obtained from one call to the next. The device calls take a token from their
 * caller and leave that cache alone.
 */
#include "api/client.hpp"

#include "api/roots.hpp"

namespace tindrell::api {

namespace {

constexpr std::string_view AUTH_PATH = "/api/v1/auth";
constexpr std::string_view ME_PATH = "/api/v1/me";
constexpr std::string_view RELAYS_PATH = "/api/v1/relays";
constexpr std::string_view DEVICES_PATH = "/api/v1/devices";

// Only a missing agent or a failed exchange is a failure here. An answer with an error status,
// such as 401, is passed on as an answer for the caller to judge.
ApiResult<HttpAnswer> send(ApiClient &client, HttpRequest request) {
  if (!client.agent) return ApiFailure::network("the control-plane client is not set up");
  auto answer = client.agent->send(request, client.stop);
  if (!answer) return ApiFailure::network(answer.error());
  return std::move(answer).value();
}

// A successful status gives the record, or a network failure when the body
// cannot be read whole or parsed; any other status gives the server's failure.
template <class T, class Read> ApiResult<T> read_answer(const HttpAnswer &answer, Read read) {
  // The status is judged before the body, so a 500 whose body broke off is still reported as a
  // server failure with its code, not as a network failure.
  if (answer.status < 200 || answer.status > 299) return read_api_error(answer);
  if (!answer.body) return ApiFailure::network(answer.body.error());
  auto record = read(*answer.body);
  if (!record) return ApiFailure::network("unreadable answer: " + record.error());
  return std::move(record).value();
}

template <class T, class Read> ApiResult<T> request_record(ApiClient &client, HttpRequest request, Read read) {
  auto answer = send(client, std::move(request));
  if (!answer) return std::move(answer).take_error();
  return read_answer<T>(*answer, read);
}

HttpRequest bearer_get(std::string url, std::string_view token) {
  return HttpRequest{Method::Get, std::move(url), std::string(token), std::nullopt};
}

ApiResult<Me> get_me(std::string_view url, ApiClient &client, std::string_view token) {
  return request_record<Me>(client, bearer_get(std::string(url), token), read_me);
}

Result<Relays> read_bounded_relays(std::string_view body) {
  auto relays = read_relays(body);
  // Exactly RELAY_LIMIT relays still pass. With 4001 the caller sees "unreadable answer: a list of
  // 4001 relays, more than the 4000 kept", since read_answer puts its own words in front.
  if (relays && relays->relays.size() > RELAY_LIMIT)
    return fail("a list of " + std::to_string(relays->relays.size()) + " relays, more than the " +
                std::to_string(RELAY_LIMIT) + " kept");
  return relays;
}

ApiResult<Relays> get_relays(std::string_view url, ApiClient &client, std::string_view token) {
  return request_record<Relays>(client, bearer_get(std::string(url), token), read_bounded_relays);
}

// Adds the key as the body and leaves the method to the request, so it serves the PUT of
// put_device_key as well as the POST of register_device.
ApiResult<Device> post_for_device(ApiClient &client, HttpRequest request, std::string_view public_key) {
  request.json_body = device_key_body(public_key);
  return request_record<Device>(client, std::move(request), read_device);
}

// A GET with the token, and once more with a fresh token after a 401.
template <class T, class Get>
ApiResult<T> fetch_with_token(ApiClient &client, std::string_view account_number, std::string_view path, Get get) {
  std::string url = client.base_url + std::string(path);
  auto token = get_token(client, account_number);
  if (!token) return std::move(token).take_error();
  ApiResult<T> first = get(url, client, *token);
  // Only a 401 is worth a new token; success and other failures go straight back. At worst this
  // makes four requests: token, fetch, token, fetch.
  if (first.ok() || !first.error().is_status(401)) return first;
  // Has to come before get_token, which would otherwise hand back the same cached token that was
  // just refused.
  forget_token(client);
  auto fresh = get_token(client, account_number);
  if (!fresh) return std::move(fresh).take_error();
  return get(url, client, *fresh);
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

} // namespace

std::string api_error_text(const ApiFailure &failure) {
  if (const auto *network = std::get_if<ApiFailure::Network>(&failure.kind)) return "network error: " + network->text;
  return std::get<ApiFailure::Server>(failure.kind).message;
}

ApiFailure read_api_error(const HttpAnswer &answer) {
  if (answer.body) {
    // The string_view argument picks the overload that parses an error record, not this function.
    // If parsing fails, the status alone makes the text, such as "server returned 503".
    if (auto error = api::read_api_error(std::string_view(*answer.body))) {
      return ApiFailure::server(answer.status, std::move(error).value().error.message);
    }
  }
  return ApiFailure::server(answer.status, "server returned " + std::to_string(answer.status));
}

ApiClient build_api_client(std::string_view base_url, HttpSettings settings, WallClock clock) {
  // The paths begin with a slash, so one left here would be doubled. The loop removes several in a
  // row.
  while (base_url.ends_with('/'))
    base_url.remove_suffix(1);
  ApiClient client;
  client.base_url = std::string(base_url);
  client.agent = std::make_shared<HttpClient>(std::move(settings));
  client.clock = std::move(clock);
  return client;
}

ApiClient build_api_client(std::string_view base_url, const Environment &env) {
  HttpSettings settings;
  settings.trust_anchors = std::string(public_root_certificates());
  settings.proxy = choose_proxy(env);
  return build_api_client(base_url, std::move(settings), [] { return std::chrono::system_clock::now(); });
}

ApiResult<std::string> get_token(ApiClient &client, std::string_view account_number) {
  // A cached token is returned without looking at account_number, so a change of account needs
  // forget_token first.
  if (client.token) {
    auto age = client.clock() - client.token_obtained_at;
    // The sign is tested on the uncut age because duration_cast rounds towards zero: -0.5 s would
    // become 0 and pass as new. An age of 2999.9 s counts as 2999 and is reused, 3000 s is not.
    if (age >= age.zero() && std::chrono::duration_cast<std::chrono::seconds>(age) < TOKEN_MAX_AGE) {
      return *client.token;
    }
  }
  HttpRequest request{Method::Post, client.base_url + std::string(AUTH_PATH), std::nullopt,
                      account_body(account_number)};
  auto auth = request_record<Auth>(client, std::move(request), read_auth);
  if (!auth) return std::move(auth).take_error();
  // Reached only with a new token, so a failed request leaves the old one and its time as they
  // were. The age counts from the arrival of the answer.
  client.token = std::move(auth).value().access_token;
  client.token_obtained_at = client.clock();
  return *client.token;
}

void forget_token(ApiClient &client) { client.token.reset(); }

ApiResult<Me> fetch_me(ApiClient &client, std::string_view account_number) {
  return fetch_with_token<Me>(client, account_number, ME_PATH, get_me);
}

ApiResult<Relays> fetch_relays(ApiClient &client, std::string_view account_number) {
  return fetch_with_token<Relays>(client, account_number, RELAYS_PATH, get_relays);
}

std::string devices_url(const ApiClient &client) { return client.base_url + std::string(DEVICES_PATH); }

std::string device_url(const ApiClient &client, std::string_view device_id) {
  return devices_url(client) + "/" + encode_path_segment(device_id);
}

std::string encode_path_segment(std::string_view segment) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  // Dots are otherwise kept, so these two ids need a case of their own: ".." becomes "%2E%2E",
  // while "a.b" stays as it is and "a/b" becomes "a%2Fb".
  bool only_dots = segment == "." || segment == "..";
  std::string out;
  // The bytes must be unsigned: a negative char would give c >> 4 a negative index into HEX. Byte
  // 0xE9 gives "%E9".
  for (unsigned char c : segment) {
    if (is_unreserved(c) && !only_dots) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

ApiResult<Device> register_device(std::string_view url, std::string_view public_key, ApiClient &client,
                                  std::string_view token) {
  return post_for_device(client, HttpRequest{Method::Post, std::string(url), std::string(token), std::nullopt},
                         public_key);
}

ApiResult<Device> put_device_key(std::string_view url, std::string_view public_key, ApiClient &client,
                                 std::string_view token) {
  return post_for_device(client, HttpRequest{Method::Put, std::string(url), std::string(token), std::nullopt},
                         public_key);
}

ApiResult<void> delete_device(std::string_view url, ApiClient &client, std::string_view token) {
  auto answer = send(client, HttpRequest{Method::Delete, std::string(url), std::string(token), std::nullopt});
  if (!answer) return std::move(answer).take_error();
  // A 404 means the device is already gone, so deleting twice succeeds. A 200 is not accepted and
  // fails as "server returned 200".
  if (answer->status == 204 || answer->status == 404) return {};
  return ApiFailure::server(answer->status, "server returned " + std::to_string(answer->status));
}

} // namespace tindrell::api
