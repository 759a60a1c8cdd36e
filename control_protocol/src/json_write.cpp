/*
 * Builds JSON text in a string, either call by call through the chainable Writer or from a whole
 * Value tree through write_value. Writer methods that emit a key or value first go through
 * before_value, which works out the comma and indentation from a stack holding one level per open
 * container. Callers therefore place no separators, but they must write a key before each object
 * member and match every begin with its end.
 */
#include "tindrell/json.hpp"

#include <algorithm>
#include <charconv>

#include "tindrell/text.hpp"

namespace tindrell::json {

// Bytes from 0x80 up are copied unchanged, so UTF-8 input stays UTF-8. The unsigned cast matters:
// as a signed char such a byte would be negative and pass the c < 0x20 test.
void append_quoted(std::string &out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\t': out += "\\t"; break;
    case '\n': out += "\\n"; break;
    case '\f': out += "\\f"; break;
    case '\r': out += "\\r"; break;
    default:
      if (c < 0x20) {
        out += "\\u00";
        out += HEX_DIGITS[c >> 4];
        out += HEX_DIGITS[c & 0xF];
      } else {
        out += ch;
      }
    }
  }
  out += '"';
}

// A value right after its key needs no separator, so the flag is used up and nothing is written.
// The key itself has already set the comma and indentation for the pair.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level &level = levels_.back();
  if (!level.empty) out_ += ',';
  level.empty = false;
  if (pretty_) {
    out_ += '\n';
    out_.append(2 * levels_.size(), ' ');
  }
}

Writer &Writer::begin_object() {
  before_value();
  out_ += '{';
  levels_.push_back({});
  return *this;
}

Writer &Writer::end_object() {
  // Read before the pop, which discards the level. An empty container closes on the same line, as
  // {}.
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (pretty_ && !empty) {
    out_ += '\n';
    // The level is already popped, so the brace lines up with the line that opened the object.
    out_.append(2 * levels_.size(), ' ');
  }
  out_ += '}';
  return *this;
}

Writer &Writer::begin_array() {
  before_value();
  out_ += '[';
  levels_.push_back({});
  return *this;
}

Writer &Writer::end_array() {
  bool empty = levels_.back().empty;
  levels_.pop_back();
  if (pretty_ && !empty) {
    out_ += '\n';
    out_.append(2 * levels_.size(), ' ');
  }
  out_ += ']';
  return *this;
}

Writer &Writer::key(std::string_view key) {
  before_value();
  append_quoted(out_, key);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer &Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
  return *this;
}

Writer &Writer::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

Writer &Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer &Writer::u64(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer &Writer::i64(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
  return *this;
}

Writer &Writer::f64(double value) {
  before_value();
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  std::string_view number(buf, static_cast<std::size_t>(r.ptr - buf));
  out_ += number;
  // A whole number such as 3.0 is printed as "3", and the suffix keeps it recognisable as a float.
  // "1e+30" already has an exponent and stays as it is.
  if (number.find_first_of(".e") == std::string_view::npos) out_ += ".0";
  return *this;
}

void write_value(Writer &writer, const Value &value, bool sorted_keys) {
  if (const Object *object = value.object()) {
    std::vector<const Member *> members;
    for (const Member &m : *object)
      members.push_back(&m);
    // Sorting pointers leaves the const value untouched, and the stable sort keeps members with
    // equal keys in their original order.
    if (sorted_keys)
      std::stable_sort(members.begin(), members.end(),
                       [](const Member *a, const Member *b) { return a->key < b->key; });
    writer.begin_object();
    for (const Member *m : members) {
      writer.key(m->key);
      write_value(writer, m->value, sorted_keys);
    }
    writer.end_object();
  } else if (const Array *array = value.array()) {
    writer.begin_array();
    for (const Value &item : *array)
      write_value(writer, item, sorted_keys);
    writer.end_array();
  } else if (const std::string *text = value.string()) {
    writer.string(*text);
  } else if (const bool *b = std::get_if<bool>(&value.data)) {
    writer.boolean(*b);
  } else if (const auto *u = std::get_if<std::uint64_t>(&value.data)) {
    writer.u64(*u);
  } else if (const auto *i = std::get_if<std::int64_t>(&value.data)) {
    writer.i64(*i);
  } else if (const double *d = std::get_if<double>(&value.data)) {
    writer.f64(*d);
  } else {
    writer.null();
  }
}

} // namespace tindrell::json
