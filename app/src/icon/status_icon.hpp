// The status-bar icon, drawn at run time: the brand mark in black with its
// shape in the alpha channel, plus a dot while the tunnel is connected.
#pragma once

#include <cstdint>
#include <vector>

namespace tindrell::app {

inline constexpr int STATUS_ICON_SIZE = 36;
inline constexpr std::size_t STATUS_ICON_BYTES = STATUS_ICON_SIZE * STATUS_ICON_SIZE * 4;

struct Point {
  float x;
  float y;
};

// Distance from p to the segment from a to b.
float segment_distance(Point p, Point a, Point b);

// 36 x 36 RGBA, rows top to bottom; colour bytes are 0.
std::vector<std::uint8_t> draw_status_icon(bool connected);
std::vector<std::uint8_t> draw_status_icon_plain();

} // namespace tindrell::app
