// Every step is single-precision and this file is compiled without
// floating-point contraction, so each compiler yields the same bytes.
#include "icon/status_icon.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace tindrell::app {
namespace {

struct Segment {
  Point a;
  Point b;
};

// The mark's centre line in design units (a 64-unit square, y downwards).
constexpr std::array<Segment, 4> SEGMENTS = {{
    {{13.0f, 48.0f}, {13.0f, 30.0f}},
    {{23.0f, 20.0f}, {27.0f, 20.0f}},
    {{27.0f, 20.0f}, {38.5f, 46.0f}},
    {{38.5f, 46.0f}, {50.0f, 18.0f}},
}};
// Only the upper left quarter is drawn. It runs from (13, 30) to (23, 20) and so joins the first
// two segments.
constexpr Point ARC_CENTRE{23.0f, 30.0f};
constexpr float ARC_RADIUS = 10.0f;
constexpr float HALF_WIDTH = 3.25f;
constexpr Point DOT_CENTRE{50.0f, 18.0f};
constexpr float DOT_RADIUS = 6.0f;
constexpr float EDGE = -1.5f; // the width of the anti-aliased edge, negated
constexpr std::array<Point, 4> SAMPLE_OFFSETS = {{{0.25f, 0.25f}, {0.75f, 0.25f}, {0.25f, 0.75f}, {0.75f, 0.75f}}};

float clamp01(float v) { return std::clamp(v, 0.0f, 1.0f); }

// Gives 0 outside the mark and 1 inside, from the distance to the nearest part of the centre line.
// At 2.5 units the result is 1, at 3.25 it is 0.5 and from 4 on it is 0.
float coverage(Point p, bool connected) {
  float d = segment_distance(p, SEGMENTS[0].a, SEGMENTS[0].b);
  for (std::size_t i = 1; i < SEGMENTS.size(); ++i)
    d = std::min(d, segment_distance(p, SEGMENTS[i].a, SEGMENTS[i].b));
  float ax = p.x - ARC_CENTRE.x;
  float ay = p.y - ARC_CENTRE.y;
  // With y downwards, both offsets are negative or zero in the upper left quarter; elsewhere the
  // circle must not count.
  if (ax <= 0.0f && ay <= 0.0f) d = std::min(d, std::fabs(std::sqrt(ax * ax + ay * ay) - ARC_RADIUS));
  float c = clamp01((d - HALF_WIDTH) / EDGE + 0.5f);
  if (connected) {
    float dx = p.x - DOT_CENTRE.x;
    float dy = p.y - DOT_CENTRE.y;
    float dot = clamp01((std::sqrt(dx * dx + dy * dy) - DOT_RADIUS) / EDGE + 0.5f);
    // The dot overlaps the end of the last stroke; the maximum joins the two without exceeding 1.
    c = std::max(c, dot);
  }
  return c;
}

} // namespace

float segment_distance(Point p, Point a, Point b) {
  float dx = b.x - a.x;
  float dy = b.y - a.y;
  // Position of p's projection along the segment, 0 at a and 1 at b; a and b must differ, or this
  // divides by zero. For p = (13, 20) and the first segment, t is 504 / 324, clamped to 1, and the
  // distance is 10.
  float t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy);
  t = std::clamp(t, 0.0f, 1.0f);
  float ex = p.x - a.x - t * dx;
  float ey = p.y - a.y - t * dy;
  return std::sqrt(ex * ex + ey * ey);
}

std::vector<std::uint8_t> draw_status_icon(bool connected) {
  std::vector<std::uint8_t> image(STATUS_ICON_BYTES, 0);
  for (int j = 0; j < STATUS_ICON_SIZE; ++j) {
    for (int i = 0; i < STATUS_ICON_SIZE; ++i) {
      float sum = 0.0f;
      for (Point s : SAMPLE_OFFSETS) {
        // A pixel spans 1.5 design units, so the 36 pixels cover 5 to 59 of the 64-unit square.
        Point p{(static_cast<float>(i) + s.x) * 1.5f + 5.0f, (static_cast<float>(j) + s.y) * 1.5f + 5.0f};
        sum += coverage(p, connected);
      }
      float alpha = std::round(sum / 4.0f * 255.0f);
      std::size_t at = (static_cast<std::size_t>(j) * STATUS_ICON_SIZE + static_cast<std::size_t>(i)) * 4;
      // Only alpha is written. Two fully covered samples out of four give 127.5, rounded to 128.
      image[at + 3] = static_cast<std::uint8_t>(std::clamp(alpha, 0.0f, 255.0f));
    }
  }
  return image;
}

std::vector<std::uint8_t> draw_status_icon_plain() { return draw_status_icon(false); }

} // namespace tindrell::app
