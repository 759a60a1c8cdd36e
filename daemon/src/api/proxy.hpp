// Which proxy the control-plane client uses, worked out once from the
// environment by our own rules and handed to libcurl explicitly, so that
// libcurl never consults the environment itself (its order of variables
// differs from ours).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tindrell/environment.hpp"

namespace tindrell::api {

struct ProxyChoice {
  std::optional<std::string> proxy; // none: every host is reached directly
  std::string no_proxy;             // comma-separated hosts reached directly
  bool operator==(const ProxyChoice &) const = default;
};

// The first of ALL_PROXY, all_proxy, HTTPS_PROXY, https_proxy, HTTP_PROXY and
// http_proxy that holds a usable proxy address; NO_PROXY, or no_proxy when
// that is not set.
ProxyChoice choose_proxy(const Environment &env);

// A usable address: a host, optionally behind one of the schemes http,
// https, socks4, socks4a, socks5 or socks5h, with no blanks or control
// characters.
bool is_usable_proxy(std::string_view address);

} // namespace tindrell::api
