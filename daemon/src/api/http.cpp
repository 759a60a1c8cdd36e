#include "api/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

namespace tindrell::api {

namespace {

// TLS 1.2 suites and TLS 1.3 suites in order of preference.
constexpr const char *TLS12_CIPHERS = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char *TLS13_CIPHERS = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
// OpenSSL 3.0 has no hybrid ML-KEM group; the classical groups keep their order.
constexpr const char *KEY_EXCHANGE_GROUPS = "X25519:P-256:P-384";
constexpr const char *PROTOCOLS = "http,https";
constexpr long MAX_REDIRECTS = 10;
constexpr long TLS_VERSIONS =
    static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_http_scheme(std::string_view url) {
  auto starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

// A header value from outside input must not be able to add header lines.
bool is_header_safe(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

struct SlistDeleter {
  void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Result<void> append(Slist &list, const std::string &line) {
  curl_slist *grown = curl_slist_append(list.get(), line.c_str());
  if (!grown) return fail("out of memory");
  (void)list.release();
  list.reset(grown);
  return {};
}

// What one transfer has seen so far. libcurl reports every response of a
// redirect chain to the header callback; only the final one counts.
struct Transfer {
  CURL *curl = nullptr;
  std::size_t limit = 0;
  std::string body;
  bool over_limit = false;
  bool location_seen = false; // in the current response's head
  bool final_head = false;    // the head of the answer itself has arrived
};

std::size_t on_header(char *data, std::size_t size, std::size_t count, void *user) {
  auto *t = static_cast<Transfer *>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    t->location_seen = false;
    t->final_head = false;
    t->body.clear();
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    bool redirect = code >= 300 && code < 400 && t->location_seen;
    t->final_head = code >= 200 && !redirect;
  } else if (line.size() >= 9) {
    std::string name(line.substr(0, 9));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "location:") t->location_seen = true;
  }
  return size * count;
}

// Scheme, host and port, as far as sending a credential is concerned.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin &) const = default;
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::optional<Origin> origin_of(const std::string &url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto part = [&](CURLUPart which, unsigned int flags) -> std::optional<std::string> {
    char *text = nullptr;
    if (curl_url_get(parsed.get(), which, &text, flags) != CURLUE_OK || !text) return std::nullopt;
    std::string value(text);
    curl_free(text);
    return lower(std::move(value));
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request a redirect asks for. Only https is followed, so that no answer
// comes in the clear once the control plane has been reached over TLS. What
// the request carries for the control plane alone (the account number or a
// key in its body, the access token) never goes to another origin: a body
// that would have to follow refuses the redirect, the token is left out.
Result<HttpRequest> follow(const HttpRequest &from, long status, const std::string &target) {
  auto to = origin_of(target);
  if (!to || to->scheme != "https") return fail("redirect refused: not to an https address");
  HttpRequest next = from;
  next.url = target;
  // As browsers do: a 303, and a 301 or 302 after a POST, fetch the new
  // address with a GET and no body.
  if (status == 303 || ((status == 301 || status == 302) && from.method == Method::Post)) {
    next.method = Method::Get;
    next.json_body.reset();
  }
  if (origin_of(from.url) == to) return next;
  if (next.json_body) return fail("redirect refused: the request's body would go to another host");
  next.bearer_token.reset();
  return next;
}

std::size_t on_body(char *data, std::size_t size, std::size_t count, void *user) {
  auto *t = static_cast<Transfer *>(user);
  std::size_t n = size * count;
  if (n > t->limit - t->body.size()) {
    t->over_limit = true;
    return 0; // stops the transfer
  }
  t->body.append(data, n);
  return n;
}

// The caller's stop check, asked while the transfer waits; non-zero aborts it.
int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto *stop = static_cast<const std::function<bool()> *>(user);
  return (*stop)() ? 1 : 0;
}

} // namespace

struct HttpClient::Handle {
  CURL *curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)) { global_init(); }

HttpClient::~HttpClient() = default;

Result<HttpAnswer> HttpClient::send(const HttpRequest &request, const std::function<bool()> &stop) {
  if (!has_http_scheme(request.url)) {
    return fail("URL \"" + request.url + "\" does not begin with http:// or https://");
  }
  if (request.bearer_token && !is_header_safe(*request.bearer_token)) {
    return fail("access token holds a line break or NUL character");
  }

  std::unique_ptr<Handle> handle;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      handle = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!handle) {
    handle = std::make_unique<Handle>();
    handle->curl = curl_easy_init();
  }
  struct GiveBack {
    HttpClient &client;
    std::unique_ptr<Handle> &handle;
    ~GiveBack() {
      try {
        std::lock_guard lock(client.mutex_);
        client.idle_.push_back(std::move(handle));
      } catch (...) {
        // Out of memory: the handle goes, and the next request opens anew.
      }
    }
  } give_back{*this, handle};

  // One deadline for the whole chain of redirects.
  const auto deadline = std::chrono::steady_clock::now() + settings_.timeout;
  HttpRequest hop = request;
  for (long followed = 0;; ++followed) {
    std::optional<std::string> location;
    auto answer = perform(*handle, hop, deadline, location, stop);
    if (!answer || !location) return answer;
    if (followed == MAX_REDIRECTS) return fail("Maximum (" + std::to_string(MAX_REDIRECTS) + ") redirects followed");
    auto next = follow(hop, answer->status, *location);
    if (!next) return std::move(next).take_error();
    hop = std::move(*next);
  }
}

Result<HttpAnswer> HttpClient::perform(Handle &handle, const HttpRequest &request,
                                       std::chrono::steady_clock::time_point deadline,
                                       std::optional<std::string> &location, const std::function<bool()> &stop) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds::zero())
    return fail("Operation timed out after " + std::to_string(settings_.timeout.count()) + " milliseconds");
  CURL *curl = handle.curl;
  if (!curl) return fail("cannot set up the HTTP client");
  // A reset keeps the connection pool, TLS sessions and DNS cache; every
  // option below is then set again from a known state.
  curl_easy_reset(curl);

  Slist headers;
  if (request.bearer_token) {
    if (auto r = append(headers, "Authorization: Bearer " + *request.bearer_token); !r)
      return std::move(r).take_error();
  }
  if (request.json_body) {
    if (auto r = append(headers, "Content-Type: " + std::string(JSON_CONTENT_TYPE)); !r) {
      return std::move(r).take_error();
    }
  }
  // No "100-continue" round trip before a body.
  if (auto r = append(headers, "Expect:"); !r) return std::move(r).take_error();

  Transfer transfer;
  transfer.curl = curl;
  transfer.limit = settings_.body_limit;
  curl_blob anchors{const_cast<char *>(settings_.trust_anchors.data()), settings_.trust_anchors.size(),
                    CURL_BLOB_NOCOPY};
  handle.error[0] = '\0';

  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(curl, option, value);
  };
  opt(CURLOPT_ERRORBUFFER, handle.error);
  opt(CURLOPT_URL, request.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, PROTOCOLS);
  // Redirects are followed here, one request at a time, so that each hop's
  // target is checked before anything is sent to it.
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  opt(CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  // Certificates and protocol versions, for the server and for an HTTPS proxy.
  opt(CURLOPT_SSLVERSION, TLS_VERSIONS);
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_CAINFO, static_cast<const char *>(nullptr));
  opt(CURLOPT_CAPATH, static_cast<const char *>(nullptr));
  opt(CURLOPT_CAINFO_BLOB, &anchors);
  opt(CURLOPT_SSL_CIPHER_LIST, TLS12_CIPHERS);
  opt(CURLOPT_TLS13_CIPHERS, TLS13_CIPHERS);
  opt(CURLOPT_SSL_EC_CURVES, KEY_EXCHANGE_GROUPS);
  opt(CURLOPT_PROXY_SSLVERSION, TLS_VERSIONS);
  opt(CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_PROXY_CAINFO, static_cast<const char *>(nullptr));
  opt(CURLOPT_PROXY_CAPATH, static_cast<const char *>(nullptr));
  opt(CURLOPT_PROXY_CAINFO_BLOB, &anchors);
  opt(CURLOPT_PROXY_SSL_CIPHER_LIST, TLS12_CIPHERS);
  opt(CURLOPT_PROXY_TLS13_CIPHERS, TLS13_CIPHERS);
  // An empty proxy turns the environment off; so does an empty exception list.
  opt(CURLOPT_PROXY, settings_.proxy.proxy ? settings_.proxy.proxy->c_str() : "");
  opt(CURLOPT_NOPROXY, settings_.proxy.no_proxy.c_str());
  opt(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  opt(CURLOPT_HTTPHEADER, headers.get());
  opt(CURLOPT_HEADERFUNCTION, &on_header);
  opt(CURLOPT_HEADERDATA, &transfer);
  opt(CURLOPT_WRITEFUNCTION, &on_body);
  opt(CURLOPT_WRITEDATA, &transfer);
  switch (request.method) {
  case Method::Get: opt(CURLOPT_HTTPGET, 1L); break;
  case Method::Post: opt(CURLOPT_POST, 1L); break;
  case Method::Put: opt(CURLOPT_CUSTOMREQUEST, "PUT"); break;
  case Method::Delete: opt(CURLOPT_CUSTOMREQUEST, "DELETE"); break;
  }
  if (request.json_body) {
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.json_body->size()));
    opt(CURLOPT_POSTFIELDS, request.json_body->c_str());
  }
  if (stop) {
    opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
    opt(CURLOPT_XFERINFODATA, &stop);
    opt(CURLOPT_NOPROGRESS, 0L);
  }
  if (set != CURLE_OK) return fail(std::string("cannot configure the HTTP client: ") + curl_easy_strerror(set));

  CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (code == CURLE_ABORTED_BY_CALLBACK) return fail("Cancelled.");

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK) {
    char *target = nullptr;
    if (is_redirect(status) && curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target)
      location = target;
    return HttpAnswer{static_cast<std::uint16_t>(status), std::move(transfer.body)};
  }

  std::string text = handle.error[0] != '\0' ? std::string(handle.error) : curl_easy_strerror(code);
  if (transfer.over_limit) text = "answer body longer than " + std::to_string(settings_.body_limit) + " bytes";
  if (transfer.over_limit || transfer.final_head) {
    return HttpAnswer{static_cast<std::uint16_t>(status), fail(std::move(text))};
  }
  return fail(std::move(text));
}

} // namespace tindrell::api
