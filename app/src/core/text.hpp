// Text helpers for output read from other programs and paths.
#pragma once

#include <string>
#include <string_view>

namespace tindrell::app {

// Removes Unicode white space at both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view text);

} // namespace tindrell::app
