// A minimal PNG writer for the app's small RGBA images: uncompressed deflate
// blocks, so it needs no compression library and its output is exact.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tindrell::app {

// An 8-bit RGBA PNG of `width` x `height` pixels; `rgba` holds width * height * 4 bytes.
std::string encode_png_rgba(int width, int height, std::span<const std::uint8_t> rgba);

} // namespace tindrell::app
