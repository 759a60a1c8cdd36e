/*
 * Checks the drawn status icon and the PNG writer that stores it. The icon is a 36 by 36 image of
 * four bytes a pixel, drawn in two forms, with and without the connected dot. The tests look at
 * single pixels, at where the two forms differ and at the sum of all bytes. The PNG tests then
 * take an encoded file apart by its byte offsets and compare its rows with the drawn image, and
 * run the separate tool to compare the files it writes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numeric>

#include "icon/png.hpp"
#include "icon/status_icon.hpp"
#include "temp_dir.hpp"

using namespace tindrell::app;
using namespace tindrell::app::testing;

namespace {

// Rows follow one another, four bytes a pixel with alpha last. Column 5 of row 23 is at (23 * 36 +
// 5) * 4 + 3 = 3335.
int alpha(const std::vector<std::uint8_t> &image, int column, int row) { return image[(row * 36 + column) * 4 + 3]; }

TEST(StatusIcon, SizeAndColour) {
  for (bool connected : {false, true}) {
    auto image = draw_status_icon(connected);
    // 36 * 36 * 4 bytes.
    ASSERT_EQ(image.size(), 5184u);
    for (std::size_t k = 0; k < image.size(); k += 4) {
      // The OR is 0 only if all three colour bytes are 0: the icon is black throughout and its
      // shape lies in the alpha alone.
      ASSERT_EQ(image[k] | image[k + 1] | image[k + 2], 0) << "pixel " << k / 4;
    }
  }
  EXPECT_EQ(draw_status_icon_plain(), draw_status_icon(false));
}

TEST(StatusIcon, SamplePixels) {
  auto plain = draw_status_icon(false);
  auto dot = draw_status_icon(true);
  for (const auto *image : {&plain, &dot}) {
    EXPECT_EQ(alpha(*image, 0, 0), 0);
    EXPECT_EQ(alpha(*image, 35, 35), 0);
    EXPECT_EQ(alpha(*image, 5, 23), 255);
  }
  // This pixel is partly covered in the plain form and lies wholly inside the dot in the other.
  EXPECT_GT(alpha(plain, 32, 8), 0);
  EXPECT_LT(alpha(plain, 32, 8), 255);
  EXPECT_EQ(alpha(dot, 32, 8), 255);
}

TEST(StatusIcon, FormsDifferOnlyNearTheDot) {
  auto plain = draw_status_icon(false);
  auto dot = draw_status_icon(true);
  int differing = 0;
  for (int j = 0; j < 36; ++j) {
    for (int i = 0; i < 36; ++i) {
      if (alpha(plain, i, j) == alpha(dot, i, j)) continue;
      ++differing;
      bool near = false;
      // A pixel may differ if one of its four sample points lies within 6.75 of the dot's centre
      // at (50, 18). Pixels map to drawing units by 1.5 and an offset of 5, so the first sample of
      // pixel (32, 8) is at (53.375, 17.375), about 3.4 away.
      for (float sy : {0.25f, 0.75f}) {
        for (float sx : {0.25f, 0.75f}) {
          float x = (static_cast<float>(i) + sx) * 1.5f + 5.0f - 50.0f;
          float y = (static_cast<float>(j) + sy) * 1.5f + 5.0f - 18.0f;
          near = near || std::sqrt(x * x + y * y) < 6.75f;
        }
      }
      EXPECT_TRUE(near) << "pixel " << i << "," << j;
    }
  }
  EXPECT_GT(differing, 0);
}

// Pins the bytes (the sums were checked against an independent single-precision
// computation), so a compiler that fuses or reorders the arithmetic shows up.
TEST(StatusIcon, BytesArePinned) {
  auto sum = [](const std::vector<std::uint8_t> &image) {
    return std::accumulate(image.begin(), image.end(), std::uint64_t{0});
  };
  EXPECT_EQ(sum(draw_status_icon(false)), 73310u);
  EXPECT_EQ(sum(draw_status_icon(true)), 80053u);
}

TEST(SegmentDistance, ClampsToTheEnds) {
  EXPECT_FLOAT_EQ(segment_distance({0, 5}, {0, 0}, {0, 10}), 0.0f);
  EXPECT_FLOAT_EQ(segment_distance({3, 5}, {0, 0}, {0, 10}), 3.0f);
  // The point lies before the start of the segment, so the distance is to the end point (0, 0),
  // which gives 5. The endless line would give 3.
  EXPECT_FLOAT_EQ(segment_distance({3, -4}, {0, 0}, {0, 10}), 5.0f);
  EXPECT_FLOAT_EQ(segment_distance({0, 13}, {0, 0}, {0, 10}), 3.0f);
}

// Reads back the stored deflate blocks the writer produces.
std::string inflate_stored(const std::string &zlib) {
  std::string out;
  // Skips the two-byte zlib header.
  std::size_t at = 2;
  for (;;) {
    // A stored block starts with five bytes: a flag byte whose lowest bit marks the last block,
    // the length with its low byte first, and the complement of that length, which is not checked
    // here.
    bool last = zlib[at] & 1;
    std::size_t n = static_cast<unsigned char>(zlib[at + 1]) | static_cast<unsigned char>(zlib[at + 2]) << 8;
    out.append(zlib, at + 5, n);
    at += 5 + n;
    if (last) return out;
  }
}

TEST(Png, HeaderChunksAndPixels) {
  auto image = draw_status_icon(true);
  std::string png = encode_png_rgba(36, 36, image);
  ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Hexadecimal 24 is 36, for the width and then the height.
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x24\0\0\0\x24", 8));
  EXPECT_EQ(png.substr(png.size() - 12), std::string("\0\0\0\0IEND\xAE\x42\x60\x82", 12));
  // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4), so
  // the next chunk starts at 33. PNG lengths have their high byte first.
  std::size_t idat_length = static_cast<unsigned char>(png[33]) << 24 | static_cast<unsigned char>(png[34]) << 16 |
                            static_cast<unsigned char>(png[35]) << 8 | static_cast<unsigned char>(png[36]);
  ASSERT_EQ(png.substr(37, 4), "IDAT");
  std::string raw = inflate_stored(png.substr(41, idat_length));
  // Each row is one filter byte and 144 bytes of pixels, 145 in all. Filter 0 means the pixels are
  // stored as they are, so they can be compared directly.
  ASSERT_EQ(raw.size(), 36u * (1 + 36 * 4));
  for (int row = 0; row < 36; ++row) {
    EXPECT_EQ(raw[row * 145], '\0');
    EXPECT_EQ(raw.compare(row * 145 + 1, 144, reinterpret_cast<const char *>(image.data()) + row * 144, 144), 0);
  }
}

// The tool gets the target folder as its only argument.
TEST(Png, IconToolWritesBothForms) {
  TempDir dir;
  std::string command = std::string(ICON_PNG_TOOL) + " " + dir.path().string();
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(dir.read("status-icon.png"), encode_png_rgba(36, 36, draw_status_icon(false)));
  EXPECT_EQ(dir.read("status-icon-connected.png"), encode_png_rgba(36, 36, draw_status_icon(true)));
}

} // namespace
