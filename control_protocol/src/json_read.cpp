// The typed half of the strict reader: records and tagged unions out of a
// parsed `Value`, with the failure texts users see.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "tindrell/json.hpp"

namespace tindrell::json {
namespace {

// A float as the reference reader names it: the shortest digits that read
// back to the same number, never in exponent form, with ".0" when it has no
// fraction.
std::string float_text(double d) {
  // Both cases must leave before the exponent is looked for: their text has none, and std::stoi
  // would throw on it.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  // Without a precision to_chars gives the shortest text that reads back the same. In this form a
  // double needs at most 24 characters, so the buffer cannot run out.
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  int exponent = std::stoi(sci.substr(e + 1));
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  // Zero has no leading digit to place, so it is written directly; the sign is already out, which
  // makes negative zero "-0.0".
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  // Three layouts follow. 0.05 is "5e-02", point -1, one zero after "0." and then the 5. 1e20 has
  // point 21 and one digit, so 20 zeros and ".0" are added. 12.5 is "1.25e+01", point 2, which
  // splits the digits into "12" and "5".
  int point = exponent + 1; // digits before the decimal point
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string debug_string(const std::string &s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\0': out += "\\0"; break;
    default:
      if (c < 0x20 || c == 0x7F) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "\\u{%x}", c);
        out += hex;
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  return out + "\"";
}

// Merges several lambdas into one callable, so std::visit picks the one whose parameter fits the
// alternative held. The guide below lets the compiler deduce the lambda types.
template <class... F> struct Overload : F... { using F::operator()...; };
template <class... F> Overload(F...) -> Overload<F...>;

// An integer outside T's range is an invalid value; anything else, fractions and "-0" included, is
// an invalid type. For a u16, 70000 gives "invalid value: integer `70000`, expected u16".
template <class T> Result<T> read_unsigned(const Context &ctx, const Value &v, std::string_view name) {
  if (auto u = std::get_if<std::uint64_t>(&v.data)) {
    if (*u > std::numeric_limits<T>::max()) return ctx.invalid_value(v, name);
    return static_cast<T>(*u);
  }
  // The parser uses the signed alternative for negative numbers alone, so this is an integer that
  // no unsigned type can hold.
  if (std::holds_alternative<std::int64_t>(v.data)) return ctx.invalid_value(v, name);
  return ctx.invalid_type(v, name);
}

} // namespace

std::string describe(const Value &value) {
  return std::visit(Overload{
                        [](const Null &) -> std::string { return "null"; },
                        [](bool b) -> std::string { return std::string("boolean `") + (b ? "true" : "false") + "`"; },
                        [](std::uint64_t u) -> std::string { return "integer `" + std::to_string(u) + "`"; },
                        [](std::int64_t i) -> std::string { return "integer `" + std::to_string(i) + "`"; },
                        [](double d) -> std::string { return "floating point `" + float_text(d) + "`"; },
                        [](const std::string &s) -> std::string { return "string " + debug_string(s); },
                        [](const Array &) -> std::string { return "sequence"; },
                        [](const Object &) -> std::string { return "map"; },
                    },
                    value.data);
}

Error Context::fail_at(std::string_view cause, std::size_t offset) const {
  // Qualified because the class has its own fail, which would hide the free function.
  return ::tindrell::fail(std::string(cause) + position_suffix(text_, offset));
}

Error Context::invalid_type(const Value &got, std::string_view expected) const {
  return fail("invalid type: " + describe(got) + ", expected " + std::string(expected));
}

Error Context::invalid_value(const Value &got, std::string_view expected) const {
  return fail("invalid value: " + describe(got) + ", expected " + std::string(expected));
}

// Nothing is converted: 1 and "true" are both refused.
Result<bool> read_bool(const Context &ctx, const Value &v) {
  if (auto b = std::get_if<bool>(&v.data)) return *b;
  return ctx.invalid_type(v, "a boolean");
}

Result<std::string> read_string(const Context &ctx, const Value &v) {
  if (auto s = v.string()) return *s;
  return ctx.invalid_type(v, "a string");
}

Result<std::uint64_t> read_u64(const Context &ctx, const Value &v) {
  return read_unsigned<std::uint64_t>(ctx, v, "u64");
}
Result<std::uint32_t> read_u32(const Context &ctx, const Value &v) {
  return read_unsigned<std::uint32_t>(ctx, v, "u32");
}
Result<std::uint16_t> read_u16(const Context &ctx, const Value &v) {
  return read_unsigned<std::uint16_t>(ctx, v, "u16");
}

// Both integer alternatives must be tried, since the parser stores 5 as unsigned and -5 as signed.
// 9223372036854775808 is one too large and is an invalid value; 1.0 is a double and so an invalid
// type.
Result<std::int64_t> read_i64(const Context &ctx, const Value &v) {
  if (auto i = std::get_if<std::int64_t>(&v.data)) return *i;
  if (auto u = std::get_if<std::uint64_t>(&v.data)) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return ctx.invalid_value(v, "i64");
    return static_cast<std::int64_t>(*u);
  }
  return ctx.invalid_type(v, "i64");
}

// Only records the field; no handler runs until finish(). Returns the reader so that calls can be
// chained.
ObjectReader &ObjectReader::field(std::string_view key, bool required, Handler handler) {
  fields_.push_back(Field{std::string(key), required, std::move(handler)});
  return *this;
}

// Walks the members in text order, so the first bad one decides the failure, and missing fields
// are reported only when all present ones were read. The `seen` marks are not reset here, so a
// second call would report a field already read as a duplicate.
Result<void> ObjectReader::finish() {
  const Object *members = value_.object();
  if (!members) return ctx_.invalid_type(value_, expected_);
  for (const Member &m : *members) {
    Field *f = nullptr;
    for (Field &candidate : fields_) {
      if (candidate.key == m.key) {
        f = &candidate;
        break;
      }
    }
    // Unknown keys are skipped, even when repeated.
    if (!f) continue;
    if (f->seen) return ctx_.fail("duplicate field `" + f->key + "`");
    // A member that is null still counts as seen and goes to its handler. For an absent optional
    // field the handler does not run.
    f->seen = true;
    if (auto r = f->handler(ctx_, m.value); !r) return r;
  }
  for (const Field &f : fields_) {
    if (f.required && !f.seen) return ctx_.fail("missing field `" + f.key + "`");
  }
  return {};
}

// Returns the index in `names` of the tag's text, matched exactly. With `outermost` set, failures
// about a tag that is present use the offsets the parser stored with the member; the others leave
// the position to ctx.fail.
Result<std::size_t> read_tag(const Context &ctx, const Value &value, std::string_view tag_key,
                             std::span<const std::string_view> names, std::string_view union_name, bool outermost) {
  const Object *members = value.object();
  if (!members) return ctx.invalid_type(value, "internally tagged enum " + std::string(union_name));
  std::optional<std::size_t> found;
  // Goes on after a match so that a second tag further along is still refused.
  for (const Member &m : *members) {
    if (m.key != tag_key) continue;
    if (found) {
      std::string cause = "duplicate field `" + std::string(tag_key) + "`";
      return outermost ? ctx.fail_at(cause, m.after_key) : ctx.fail(cause);
    }
    const std::string *name = m.value.string();
    if (!name) {
      std::string cause = "invalid type: " + describe(m.value) + ", expected variant identifier";
      if (!outermost) return ctx.fail(cause);
      bool container = m.value.array() || m.value.object();
      // A container is reported where it opens, a scalar where it ends: {"t":[1]} gives column 5
      // and {"t":12} gives column 7.
      return ctx.fail_at(cause, container ? m.value_begin : m.value_end);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == *name) {
        found = i;
        break;
      }
    }
    if (!found) {
      std::string cause = "unknown variant `" + *name + "`, ";
      if (names.empty()) {
        cause += "there are no variants";
      } else if (names.size() == 1) {
        cause += "expected `" + std::string(names[0]) + "`";
      } else if (names.size() == 2) {
        cause += "expected `" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
      } else {
        // Three or more names are listed in the caller's order, as in "expected one of `a`, `b`,
        // `c`".
        cause += "expected one of ";
        for (std::size_t i = 0; i < names.size(); ++i) {
          if (i) cause += ", ";
          cause += "`" + std::string(names[i]) + "`";
        }
      }
      return outermost ? ctx.fail_at(cause, m.value_end) : ctx.fail(cause);
    }
  }
  if (!found) return ctx.fail("missing field `" + std::string(tag_key) + "`");
  return *found;
}

} // namespace tindrell::json
