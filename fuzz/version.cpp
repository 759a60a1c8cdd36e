// The dotted-version helpers that decide whether an update is offered. The
// input holds up to three texts separated by line feeds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/check.hpp"
#include "tindrell/version.hpp"

using namespace tindrell;
using tindrell::fuzz::check;

namespace {

// The rule written out one character at a time: 2 to 4 parts of 1 to 6 digits.
bool reference_valid(std::string_view text) {
  // Counting starts at one part because a text without a dot is still one part; "1.2" ends with
  // parts 2 and digits 1.
  int parts = 1, digits = 0;
  for (char c : text) {
    if (c == '.') {
      // Catches a leading dot and two dots in a row. A trailing dot or an empty text gets past the
      // loop and fails on digits > 0 below.
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > 6) return false;
    } else {
      return false;
    }
  }
  return digits > 0 && parts >= 2 && parts <= 4;
}

// For valid texts only: parts as numbers, padded to four, compared as a list.
std::vector<std::uint64_t> reference_parts(std::string_view text) {
  // The first part exists before any dot is seen, so "1.20" grows from {0} to {1}, {1, 0}, {1, 2}
  // and {1, 20}.
  std::vector<std::uint64_t> parts(1, 0);
  for (char c : text) {
    if (c == '.') {
      parts.push_back(0);
    } else {
      parts.back() = parts.back() * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  // A valid text has at most four parts, so this only adds zeros and never cuts. Equal lengths let
  // the vector comparison go part by part.
  parts.resize(4, 0);
  return parts;
}

// Cuts at the first two line feeds only, so "a\nb\nc\nd" gives "a", "b" and "c\nd". An empty input
// still gives one empty text. The views point into the input's bytes.
std::vector<std::string_view> split_lines(std::string_view input) {
  std::vector<std::string_view> texts;
  while (texts.size() < 2) {
    std::size_t nl = input.find('\n');
    if (nl == std::string_view::npos) break;
    texts.push_back(input.substr(0, nl));
    input.remove_prefix(nl + 1);
  }
  texts.push_back(input);
  return texts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  std::vector<std::string_view> texts = split_lines(input);

  for (std::string_view t : texts) {
    std::string shown(t);
    bool valid = is_valid_version(t);
    check(valid == reference_valid(t), "is_valid_version agrees with the reference", shown);
    auto parts = parse_version(t);
    // Checked for invalid texts too: "1..2" must give three entries and an empty text one.
    check(parts.size() == static_cast<std::size_t>(std::count(t.begin(), t.end(), '.')) + 1,
          "parse_version gives one entry per part", shown);
    auto extended = parts;
    extended.insert(extended.end(), 2, 0);
    check(pad_version(parts, parts.size() + 2) == extended, "pad_version appends zeros", shown);
    check(!is_newer_version(t, t), "no version is newer than itself", shown);
    if (valid) {
      auto padded = reference_parts(t);
      check(pad_version(parts, 4) == padded, "a valid text parses to its numbers", shown);
      // A fourth part is the limit, so adding ".0" to such a text would make it invalid.
      if (parts.size() < 4) {
        std::string longer = shown + ".0";
        check(!is_newer_version(longer, t) && !is_newer_version(t, longer), "a trailing zero part changes nothing",
              shown);
      }
    }
  }

  for (std::string_view a : texts) {
    for (std::string_view b : texts) {
      bool a_newer = is_newer_version(a, b);
      std::string shown = std::string(a) + " | " + std::string(b);
      // Has to come before the skip below, which drops every pair with an invalid side because
      // reference_parts only handles valid texts.
      if (!is_valid_version(a)) check(!a_newer, "an invalid candidate is never newer", shown);
      if (!is_valid_version(a) || !is_valid_version(b)) continue;
      check(!(a_newer && is_newer_version(b, a)), "two versions are never newer than each other", shown);
      check(a_newer == (reference_parts(a) > reference_parts(b)), "newer agrees with the numeric order", shown);
    }
  }
  return 0;
}
