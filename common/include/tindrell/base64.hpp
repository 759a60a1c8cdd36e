// Standard base64 with padding and no line breaks, as WireGuard keys and the
// app's inlined fonts are written.
#pragma once

#include <string>
#include <string_view>

namespace tindrell {

std::string base64_encode(std::string_view bytes);

} // namespace tindrell
