#include "api/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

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

} // namespace

struct HttpClient::Handle {
  CURL *curl = nullptr;
  char error[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(HttpSettings settings) : settings_(std::move(settings)), handle_(std::make_unique<Handle>()) {
  global_init();
  handle_->curl = curl_easy_init();
}

HttpClient::~HttpClient() = default;

Result<HttpAnswer> HttpClient::send(const HttpRequest &request) {
  if (!has_http_scheme(request.url)) {
    return fail("URL \"" + request.url + "\" does not begin with http:// or https://");
  }
  if (request.bearer_token && !is_header_safe(*request.bearer_token)) {
    return fail("access token holds a line break or NUL character");
  }

  std::lock_guard lock(mutex_);
  CURL *curl = handle_->curl;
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
  handle_->error[0] = '\0';

  CURLcode set = CURLE_OK;
  auto opt = [&](CURLoption option, auto value) {
    if (set == CURLE_OK) set = curl_easy_setopt(curl, option, value);
  };
  opt(CURLOPT_ERRORBUFFER, handle_->error);
  opt(CURLOPT_URL, request.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, PROTOCOLS);
  opt(CURLOPT_REDIR_PROTOCOLS_STR, PROTOCOLS);
  opt(CURLOPT_FOLLOWLOCATION, 1L);
  opt(CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  opt(CURLOPT_UNRESTRICTED_AUTH, 0L);
  opt(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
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
  if (set != CURLE_OK) return fail(std::string("cannot configure the HTTP client: ") + curl_easy_strerror(set));

  CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (code == CURLE_OK) return HttpAnswer{static_cast<std::uint16_t>(status), std::move(transfer.body)};

  std::string text = handle_->error[0] != '\0' ? std::string(handle_->error) : curl_easy_strerror(code);
  if (transfer.over_limit) text = "answer body longer than " + std::to_string(settings_.body_limit) + " bytes";
  if (transfer.over_limit || transfer.final_head) {
    return HttpAnswer{static_cast<std::uint16_t>(status), fail(std::move(text))};
  }
  return fail(std::move(text));
}

} // namespace tindrell::api
