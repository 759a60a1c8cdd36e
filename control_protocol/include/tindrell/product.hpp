// The one place the product's name and version live; all three programs use it.
#pragma once

#include <string_view>

namespace tindrell {

inline constexpr std::string_view PRODUCT_VERSION = "0.7.1";
inline constexpr std::string_view BRAND = "tindrell";

} // namespace tindrell
