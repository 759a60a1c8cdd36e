/*
 * Walks UTF-8 text one code point at a time: a shared decoder reads a code point and moves the
 * index on, a rule maps it, and the result is appended as UTF-8 again. Lower-casing, quoting and
 * the masking of control characters take this path, while counting and padding only tell lead
 * bytes from continuation bytes. Nothing is kept between calls.
 */
#include "text.hpp"

#include <cstdint>

#include "tindrell/utf8.hpp"

namespace tindrell::cli {
namespace {

// One code point of valid UTF-8 at `i`; advances `i`.
char32_t decode(std::string_view s, std::size_t &i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
  // The mask drops the length bits of the lead byte: for C3 89, `extra` is 1 and the mask 0x1F,
  // leaving 3, and the next byte makes it 0xC9.
  char32_t cp = c & (0x3F >> extra);
  ++i;
  // The size check ends a sequence at the end of the text instead of reading past it.
  for (int k = 0; k < extra && i < s.size(); ++k, ++i)
    cp = (cp << 6) | (b(i) & 0x3F);
  return cp;
}

bool between(char32_t cp, char32_t lo, char32_t hi) { return cp >= lo && cp <= hi; }

// Capital letters that pair with the next code point in these blocks.
bool even_pair(char32_t cp) {
  return cp % 2 == 0 && (between(cp, 0x0100, 0x012F) || between(cp, 0x0132, 0x0137) || between(cp, 0x014A, 0x0177) ||
                         between(cp, 0x0460, 0x0481) || between(cp, 0x048A, 0x04BF) || between(cp, 0x04D0, 0x052F) ||
                         between(cp, 0x1E00, 0x1E95) || between(cp, 0x1EA0, 0x1EFF));
}
// Here the capital is the odd one: 0x0139 becomes 0x013A, where in the even blocks 0x0100 becomes
// 0x0101.
bool odd_pair(char32_t cp) {
  return cp % 2 == 1 && (between(cp, 0x0139, 0x0148) || between(cp, 0x0179, 0x017E) || between(cp, 0x04C1, 0x04CE));
}

void append_lower(std::string &out, char32_t cp) {
  // 0x00D7 is the multiplication sign; adding 0x20 would turn it into the division sign.
  if (between(cp, 'A', 'Z') || (between(cp, 0x00C0, 0x00DE) && cp != 0x00D7) ||
      (between(cp, 0x0391, 0x03AB) && cp != 0x03A2) || between(cp, 0x0410, 0x042F)) {
    return append_utf8(out, cp + 0x20);
  }
  if (cp == 0x0130) { // capital I with dot above: i and a combining dot
    append_utf8(out, 'i');
    return append_utf8(out, 0x0307);
  }
  if (even_pair(cp) || odd_pair(cp)) return append_utf8(out, cp + 1);
  switch (cp) {
  case 0x0178: return append_utf8(out, 0x00FF);
  case 0x0386: return append_utf8(out, 0x03AC);
  case 0x038C: return append_utf8(out, 0x03CC);
  case 0x04C0: return append_utf8(out, 0x04CF);
  case 0x1E9E: return append_utf8(out, 0x00DF);
  default: break;
  }
  // These offsets are decimal: 0x0388 + 37 is 0x03AD.
  if (between(cp, 0x0388, 0x038A)) return append_utf8(out, cp + 37);
  if (between(cp, 0x038E, 0x038F)) return append_utf8(out, cp + 63);
  if (between(cp, 0x0400, 0x040F)) return append_utf8(out, cp + 0x50);
  if (between(cp, 0x0531, 0x0556)) return append_utf8(out, cp + 0x30);
  append_utf8(out, cp);
}

// Tests code points, not bytes, since 0x80 to 0x9F also occur as continuation bytes of ordinary
// letters.
bool is_control(char32_t cp) { return cp < 0x20 || between(cp, 0x7F, 0x9F); }

} // namespace

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  for (std::size_t n = char_count(text); n < width; ++n)
    out += ' ';
  return out;
}

std::string lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();)
    append_lower(out, decode(text, i));
  return out;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = decode(text, i);
    switch (cp) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case 0: out += "\\0"; break;
    default:
      if (is_control(cp)) {
        out += "\\u{";
        if (cp >= 0x10) out += HEX_DIGITS[cp >> 4];
        out += HEX_DIGITS[cp & 0xF];
        out += '}';
      } else {
        append_utf8(out, cp);
      }
    }
  }
  out += '"';
  return out;
}

std::string terminal_safe(std::string_view text, bool keep_line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = decode(text, i);
    // A carriage return is replaced even when line breaks are kept.
    bool kept = keep_line_breaks && (cp == '\n' || cp == '\t');
    append_utf8(out, is_control(cp) && !kept ? char32_t{0xFFFD} : cp);
  }
  return out;
}

} // namespace tindrell::cli
