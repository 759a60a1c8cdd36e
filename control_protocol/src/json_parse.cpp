// The syntax half of the strict reader: text to `Value`, with the failure
// texts and positions users see.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tindrell/json.hpp"
#include "tindrell/utf8.hpp"

namespace tindrell::json {

std::string position_suffix(std::string_view text, std::size_t offset) {
  // Keeps the scan below inside the text when a caller passes an offset beyond its end.
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start);
}

namespace {

// Recursive descent over one text. A method starts with pos_ at its token (for strings just past
// the quote) and on success leaves pos_ just past it. The first failure is returned up through the
// callers unchanged, so its position stays that of the innermost cause.
class Parser {
public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Document> run() {
    Value root;
    // The limit is tested after subtracting one, so the extra one allows exactly MAX_DEPTH nested
    // containers. With a limit of 2, "[[" is accepted and a third bracket fails.
    if (auto r = value(root, MAX_DEPTH + 1); !r) return std::move(r).take_error();
    // Taken before the closing blanks are skipped, so the document's end is the offset right after
    // the root value.
    std::size_t end = pos_;
    skip_blanks();
    if (pos_ < text_.size()) return peek_error("trailing characters");
    return Document{std::move(root), text_, end};
  }

private:
  // A failure at the byte just read, or at the byte about to be read.
  Error error(std::string_view cause) const { return at(cause, pos_); }
  // Adds one because the offending byte is not consumed yet: a bad byte at offset 0 is reported as
  // column 1. At the end of the text there is no such byte, so the offset is capped at the size.
  Error peek_error(std::string_view cause) const { return at(cause, std::min(text_.size(), pos_ + 1)); }
  Error at(std::string_view cause, std::size_t offset) const {
    return fail(std::string(cause) + position_suffix(text_, offset));
  }

  bool eof() const { return pos_ >= text_.size(); }
  // Unchecked indexing, so eof() must have been ruled out first.
  char peek() const { return text_[pos_]; }

  void skip_blanks() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // `remaining` is the number of container levels left, including this one, and it bounds the
  // recursion through array() and object(). After a failure `out` may already hold a value, as
  // with "nul", so callers must look at the result first.
  Result<void> value(Value &out, int remaining) {
    skip_blanks();
    if (eof()) return peek_error("EOF while parsing a value");
    switch (peek()) {
    case 'n': out.data = Null{}; return word("null");
    case 't': out.data = true; return word("true");
    case 'f': out.data = false; return word("false");
    case '"': {
      ++pos_;
      std::string s;
      if (auto r = string(s); !r) return r;
      out.data = std::move(s);
      return {};
    }
    case '[':
      // Tested before the bracket is consumed, so the reported column is that of the bracket that
      // goes too deep.
      if (remaining - 1 == 0) return peek_error("recursion limit exceeded");
      ++pos_;
      return array(out, remaining - 1);
    case '{':
      if (remaining - 1 == 0) return peek_error("recursion limit exceeded");
      ++pos_;
      return object(out, remaining - 1);
    default:
      if (peek() == '-' || (peek() >= '0' && peek() <= '9')) return number(out);
      return peek_error("expected value");
    }
  }

  Result<void> word(std::string_view w) {
    // The switch in value() has already matched the first letter, so comparing starts at index 1.
    // What follows the word is left to the caller: in "nullx" the x is reported as trailing
    // characters.
    ++pos_;
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (eof()) return error("EOF while parsing a value");
      char c = text_[pos_++];
      if (c != w[i]) return error("expected ident");
    }
    return {};
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  Result<void> number(Value &out) {
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++pos_;
    }
    if (eof()) return peek_error("EOF while parsing a value");
    if (!digit(peek())) return peek_error("invalid number");
    bool is_float = false;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    if (peek() == '0') {
      ++pos_;
      // A leading zero must stand alone: "0" and "0.5" pass, "01" fails at the 1.
      if (!eof() && digit(peek())) return peek_error("invalid number");
    } else {
      while (!eof() && digit(peek())) {
        auto d = static_cast<std::uint64_t>(peek() - '0');
        // Asks whether magnitude * 10 + d would exceed UINT64_MAX without computing it. From
        // 1844674407370955161 a next digit 5 still fits, while 6 sets the flag. The flag stays
        // set, and the loop goes on so that the remaining digits are still consumed.
        if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
        if (!overflow) magnitude = magnitude * 10 + d;
        ++pos_;
      }
    }
    if (!eof() && peek() == '.') {
      is_float = true;
      ++pos_;
      if (eof()) return peek_error("EOF while parsing a value");
      // A point needs a digit after it, so "1." and "1.e5" are refused here instead of being left
      // to strtod, which accepts them.
      if (!digit(peek())) return peek_error("invalid number");
      while (!eof() && digit(peek()))
        ++pos_;
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      is_float = true;
      ++pos_;
      if (!eof() && (peek() == '+' || peek() == '-')) ++pos_;
      if (eof()) return peek_error("EOF while parsing a value");
      if (!digit(peek())) return peek_error("invalid number");
      while (!eof() && digit(peek()))
        ++pos_;
    }
    if (!is_float && !overflow) {
      // Non-negative integers are stored as unsigned and negative ones as signed. The typed
      // readers depend on this split to tell a wrong range from a wrong type.
      if (!negative) {
        out.data = magnitude;
        return {};
      }
      // Like the reference reader, "-0" is a floating-point zero, so an
      // unsigned field refuses it.
      if (magnitude != 0 && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        // Negating in unsigned arithmetic wraps instead of overflowing: 5 becomes 2^64 - 5, which
        // converts to -5, and 2^63 converts to INT64_MIN, which has no positive counterpart.
        out.data = static_cast<std::int64_t>(0 - magnitude);
        return {};
      }
    }
    // Reached by fractions, exponents, "-0" and integers too large for 64 bits, which lose
    // precision rather than fail. The copy gives strtod the terminating zero that a view lacks.
    std::string digits(text_.substr(start, pos_ - start));
    double d = std::strtod(digits.c_str(), nullptr);
    // "1e999" comes back as infinity and is refused, so no infinite number gets into a Value. A
    // number too small to represent is accepted as strtod rounds it.
    if (d == HUGE_VAL || d == -HUGE_VAL) return error("number out of range");
    out.data = d;
    return {};
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four digits in either case: "00e9" gives 0, 0, 14, then 14 * 16 + 9 = 233. The
  // digit is consumed before it is judged, so the failure points at it.
  Result<unsigned> hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (eof()) return error("EOF while parsing a string");
      int h = hex_value(text_[pos_++]);
      if (h < 0) return error("invalid escape");
      v = v * 16 + static_cast<unsigned>(h);
    }
    return v;
  }

  // Called just past the opening quote.
  Result<void> string(std::string &out) {
    for (;;) {
      std::size_t run = pos_;
      while (pos_ < text_.size()) {
        // Unsigned, because as a signed char the bytes from 0x80 up would be negative and count as
        // control characters.
        auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++pos_;
      }
      // Plain bytes are checked and copied as one run. A run ends at an ASCII byte or the end of
      // the text, so it cannot split a valid multi-byte character. A UTF-8 failure is reported at
      // the end of the run, not at the bad byte.
      std::string_view plain = text_.substr(run, pos_ - run);
      if (!is_valid_utf8(plain)) return error("invalid unicode code point");
      out.append(plain);
      if (eof()) return error("EOF while parsing a string");
      char c = text_[pos_++];
      if (c == '"') return {};
      if (c != '\\') return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (eof()) return error("EOF while parsing a string");
      char e = text_[pos_++];
      switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto first = hex4();
        if (!first) return std::move(first).take_error();
        unsigned cp = first.value();
        // A low surrogate is valid only as the second half of a pair, which the branch below
        // consumes together with its first half.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone leading surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (eof()) return error("EOF while parsing a string");
          if (text_[pos_++] != '\\') return error("unexpected end of hex escape");
          if (eof()) return error("EOF while parsing a string");
          if (text_[pos_++] != 'u') return error("unexpected end of hex escape");
          auto second = hex4();
          if (!second) return std::move(second).take_error();
          unsigned lo = second.value();
          if (lo < 0xDC00 || lo > 0xDFFF) return error("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: return error("invalid escape");
      }
    }
  }

  Result<void> array(Value &out, int remaining) {
    Array items;
    skip_blanks();
    if (!eof() && peek() == ']') {
      ++pos_;
      out.data = std::move(items);
      return {};
    }
    for (;;) {
      Value item;
      if (auto r = value(item, remaining); !r) return r;
      items.push_back(std::move(item));
      skip_blanks();
      if (eof()) return peek_error("EOF while parsing a list");
      char c = peek();
      if (c == ']') {
        ++pos_;
        out.data = std::move(items);
        return {};
      }
      if (c != ',') return peek_error("expected `,` or `]`");
      ++pos_;
      skip_blanks();
      // Checked here because value() would report the bracket as "expected value". If the text
      // ends after the comma, value() reports that on the next pass.
      if (!eof() && peek() == ']') return peek_error("trailing comma");
    }
  }

  // Members keep their order and repeated keys are all stored; refusing duplicates is left to
  // ObjectReader::finish and read_tag.
  Result<void> object(Value &out, int remaining) {
    Object members;
    skip_blanks();
    if (eof()) return peek_error("EOF while parsing an object");
    if (peek() == '}') {
      ++pos_;
      out.data = std::move(members);
      return {};
    }
    for (;;) {
      if (eof()) return peek_error("EOF while parsing an object");
      if (peek() != '"') return peek_error("key must be a string");
      ++pos_;
      Member m;
      if (auto r = string(m.key); !r) return r;
      skip_blanks();
      // These offsets let the typed half report positions after parsing is done. In {"a" : 1}
      // after_key is 5 (the colon), value_begin is 7 and value_end is 8.
      m.after_key = pos_;
      if (eof()) return peek_error("EOF while parsing an object");
      if (peek() != ':') return peek_error("expected `:`");
      ++pos_;
      skip_blanks();
      m.value_begin = pos_;
      if (auto r = value(m.value, remaining); !r) return r;
      m.value_end = pos_;
      members.push_back(std::move(m));
      skip_blanks();
      if (eof()) return peek_error("EOF while parsing an object");
      char c = peek();
      if (c == '}') {
        ++pos_;
        out.data = std::move(members);
        return {};
      }
      if (c != ',') return peek_error("expected `,` or `}`");
      ++pos_;
      skip_blanks();
      if (!eof() && peek() == '}') return peek_error("trailing comma");
    }
  }

  std::string_view text_;
  // Offset of the next unread byte, equally the count of bytes consumed. It never moves back.
  std::size_t pos_ = 0;
};

} // namespace

Result<Document> parse(std::string_view text) { return Parser(text).run(); }

} // namespace tindrell::json
