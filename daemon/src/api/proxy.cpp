/*
 * Picks the proxy by walking the variables in a fixed order and keeping the first value that
 * passes a check of its text alone. A value that fails is passed over without an error, so a later
 * variable can still win.
 */
#include "api/proxy.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace tindrell::api {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

} // namespace

bool is_usable_proxy(std::string_view address) {
  // Unsigned, so that bytes from 0x80 up do not compare as negative and fail the test for blanks.
  for (unsigned char c : address) {
    if (c <= ' ' || c == 0x7f) return false;
  }
  std::string_view rest = address;
  if (auto sep = address.find("://"); sep != std::string_view::npos) {
    static constexpr std::array<std::string_view, 6> schemes = {"http",    "https",  "socks4",
                                                                "socks4a", "socks5", "socks5h"};
    std::string scheme = lower(address.substr(0, sep));
    if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return false;
    rest = address.substr(sep + 3);
  }
  // Credentials may stand before the host; the host itself must not be empty.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return !rest.empty() && rest.front() != ':' && rest.front() != '/';
}

ProxyChoice choose_proxy(const Environment &env) {
  ProxyChoice choice;
  for (std::string_view name : {"ALL_PROXY", "all_proxy", "HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    std::optional<std::string> value = env.get(name);
    if (value && is_usable_proxy(*value)) {
      choice.proxy = std::move(*value);
      break;
    }
  }
  // The value is taken as it stands, without the check above; no_proxy is asked only when this
  // lookup gives nothing.
  if (auto no_proxy = env.get("NO_PROXY")) {
    choice.no_proxy = std::move(*no_proxy);
  } else if (auto lower_no_proxy = env.get("no_proxy")) {
    choice.no_proxy = std::move(*lower_no_proxy);
  }
  return choice;
}

} // namespace tindrell::api
