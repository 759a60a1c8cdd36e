/*
 * Turns a broken property into a message on standard error and an abort, and holds two text scans
 * the targets share. check_has_position reduces its scan to a yes or no and hands that to check,
 * so it aborts on a bad text, while only_blanks_after returns its answer.
 */
#include "support/check.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tindrell::fuzz {

void check(bool holds, std::string_view property, std::string_view detail) {
  if (holds) return;
  std::fprintf(stderr, "\nproperty broken: %.*s\n", static_cast<int>(property.size()), property.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

void check_has_position(std::string_view error) {
  // " at line N column M" with both numbers made of digits only.
  auto digits_end = [&](std::size_t from) {
    std::size_t i = from;
    while (i < error.size() && error[i] >= '0' && error[i] <= '9')
      ++i;
    return i > from ? i : std::string_view::npos;
  };
  std::size_t at = error.rfind(" at line ");
  bool ok = at != std::string_view::npos;
  if (ok) {
    std::size_t line_end = digits_end(at + 9);
    ok = line_end != std::string_view::npos && error.substr(line_end, 8) == " column ";
    if (ok) ok = digits_end(line_end + 8) == error.size();
  }
  check(ok, "a failure text ends with its position", error);
}

bool only_blanks_after(std::string_view text, std::size_t from) {
  // substr throws when its start lies past the end, so that case is answered first; from equal to
  // the size passes as an empty rest.
  if (from > text.size()) return false;
  for (char c : text.substr(from)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

} // namespace tindrell::fuzz
