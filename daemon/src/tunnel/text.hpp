// Turning the bytes that system tools print into the texts we pass on.
#pragma once

#include <string>
#include <string_view>

#include "tindrell/text.hpp"
#include "tindrell/utf8.hpp"

namespace tindrell::tunnel {

using tindrell::lossy_utf8;
using tindrell::trim;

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
