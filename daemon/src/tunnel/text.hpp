// Turning the bytes that system tools print into the texts we pass on.
#pragma once

#include <string>
#include <string_view>

namespace tindrell::tunnel {

// Valid UTF-8 as is; each maximal invalid sequence becomes one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Without leading and trailing blanks, tabs, line ends and form feeds.
std::string_view trim(std::string_view text);

// The lines of a text, split at "\n" (a "\r" before it stays on the line).
template <class F> void for_each_line(std::string_view text, F &&f) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

} // namespace tindrell::tunnel
