/*
 * Encodes RGBA pixels as a PNG: signature, IHDR, a single IDAT and IEND. Rows are first gathered
 * with their filter bytes, then wrapped in a zlib stream of stored blocks that ends with an
 * Adler-32 of the gathered bytes. put_chunk frames each part with its length and CRC.
 */
#include "icon/png.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace tindrell::app {
namespace {

// The length field of a stored block has 16 bits.
constexpr std::size_t MAX_STORED_BLOCK = 65535;

std::uint32_t crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes)
    c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::uint32_t adler32(std::string_view bytes) {
  std::uint32_t a = 1, b = 0;
  for (unsigned char byte : bytes) {
    // Reducing at each step keeps both sums below 65521, so each fits its 16-bit half. The single
    // byte 97 gives a = 98 and b = 98, hence 0x00620062.
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// Most significant byte first, as PNG and the zlib checksum need: 36 becomes 00 00 00 24.
void put_u32(std::string &out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// The length counts the data alone, while the CRC covers type and data.
void put_chunk(std::string &out, std::string_view type, std::string_view data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out.append(body);
  put_u32(out, crc32(body));
}

} // namespace

std::string encode_png_rgba(int width, int height, std::span<const std::uint8_t> rgba) {
  std::string out("\x89PNG\r\n\x1a\n", 8);

  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  header += std::string("\x08\x06\x00\x00\x00", 5); // 8 bits, RGBA, deflate, no filter set, no interlace
  put_chunk(out, "IHDR", header);

  // Each row starts with filter type 0 (none).
  std::string raw;
  std::size_t row_bytes = static_cast<std::size_t>(width) * 4;
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');
    raw.append(reinterpret_cast<const char *>(rgba.data()) + static_cast<std::size_t>(y) * row_bytes, row_bytes);
  }

  std::string zlib("\x78\x01", 2);
  std::size_t at = 0;
  // The body runs at least once, so empty input still gets its final block. A 36 x 36 image has 36
  // * 145 = 5220 raw bytes and fits one block: length bytes 64 14, then their complement 9B EB.
  do {
    std::size_t n = std::min(MAX_STORED_BLOCK, raw.size() - at);
    bool last = at + n == raw.size();
    zlib.push_back(last ? '\x01' : '\x00');
    zlib.push_back(static_cast<char>(n & 0xFF));
    zlib.push_back(static_cast<char>(n >> 8));
    zlib.push_back(static_cast<char>(~n & 0xFF));
    zlib.push_back(static_cast<char>((~n >> 8) & 0xFF));
    zlib.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  put_u32(zlib, adler32(raw));
  put_chunk(out, "IDAT", zlib);
  put_chunk(out, "IEND", {});
  return out;
}

} // namespace tindrell::app
