// Strict JSON for every message, file and answer the system reads or writes.
//
// Our own small reader and writer rather than a general library: the readers
// must refuse a key given twice, cap nesting at 127 levels (also inside values
// that are skipped), keep unsigned 64-bit integers exact, and report failures
// with texts and positions that users see unchanged ("duplicate field `cmd`
// at line 1 column 24"). A general library keeps the last of two equal keys
// and has no depth limit, so it would need the same amount of wrapping.
//
// Reading happens in two steps. `parse` turns the text into a `Value` tree
// (syntax errors carry the position where they were found). Typed readers
// then walk the tree with `ObjectReader` and `read_tag`; their failures are
// placed at the end of the whole message, except for the tag of the outermost
// object, whose failures point at the tag itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tindrell/result.hpp"

namespace tindrell::json {

// Arrays and objects nest at most this deep, counting the outermost one.
inline constexpr int MAX_DEPTH = 127;

struct Value;
struct Member;
using Array = std::vector<Value>;
// Members keep their order and their duplicates so that readers can refuse them.
using Object = std::vector<Member>;

struct Null {
  bool operator==(const Null &) const = default;
};

// Non-negative integers are `std::uint64_t`, negative ones `std::int64_t`;
// numbers with a fraction or exponent, "-0" and integers beyond 64 bits are
// `double`.
struct Value {
  std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data;

  bool is_null() const { return std::holds_alternative<Null>(data); }
  const Object *object() const { return std::get_if<Object>(&data); }
  const Array *array() const { return std::get_if<Array>(&data); }
  const std::string *string() const { return std::get_if<std::string>(&data); }
};

struct Member {
  std::string key;
  Value value;
  std::size_t after_key = 0;   // offset past the key and the blanks after it
  std::size_t value_begin = 0; // offset past the blanks before the value
  std::size_t value_end = 0;   // offset past the value
};

struct Document {
  Value root;
  std::string_view text; // the parsed text, for positions
  std::size_t end = 0;   // offset past the outermost value
};

// " at line {} column {}" for a byte offset, counted as the reader counts:
// the column is the number of bytes before the offset on its line.
std::string position_suffix(std::string_view text, std::size_t offset);

// One JSON value and nothing but whitespace after it. The document refers to
// `text`, which must outlive it.
Result<Document> parse(std::string_view text);

// How a value is named in a type failure: "integer `5`", "string \"x\"", ...
std::string describe(const Value &value);

// Where typed readers place their failures.
class Context {
public:
  explicit Context(const Document &doc) : text_(doc.text), end_(doc.end) {}
  Error fail(std::string_view cause) const { return fail_at(cause, end_); }
  Error fail_at(std::string_view cause, std::size_t offset) const;
  Error invalid_type(const Value &got, std::string_view expected) const;
  Error invalid_value(const Value &got, std::string_view expected) const;

private:
  std::string_view text_;
  std::size_t end_;
};

// Scalar readers: exact JSON types, integers only when written without
// fraction or exponent and within the target's range.
Result<bool> read_bool(const Context &ctx, const Value &v);
Result<std::string> read_string(const Context &ctx, const Value &v);
Result<std::uint64_t> read_u64(const Context &ctx, const Value &v);
Result<std::uint32_t> read_u32(const Context &ctx, const Value &v);
Result<std::uint16_t> read_u16(const Context &ctx, const Value &v);
Result<std::int64_t> read_i64(const Context &ctx, const Value &v);

template <class T> struct Reader;
template <> struct Reader<bool> {
  static Result<bool> read(const Context &c, const Value &v) { return read_bool(c, v); }
};
template <> struct Reader<std::string> {
  static Result<std::string> read(const Context &c, const Value &v) { return read_string(c, v); }
};
template <> struct Reader<std::uint64_t> {
  static Result<std::uint64_t> read(const Context &c, const Value &v) { return read_u64(c, v); }
};
template <> struct Reader<std::uint32_t> {
  static Result<std::uint32_t> read(const Context &c, const Value &v) { return read_u32(c, v); }
};
template <> struct Reader<std::uint16_t> {
  static Result<std::uint16_t> read(const Context &c, const Value &v) { return read_u16(c, v); }
};
template <> struct Reader<std::int64_t> {
  static Result<std::int64_t> read(const Context &c, const Value &v) { return read_i64(c, v); }
};
template <class T> struct Reader<std::optional<T>> {
  static Result<std::optional<T>> read(const Context &c, const Value &v) {
    if (v.is_null()) return std::optional<T>{};
    auto r = Reader<T>::read(c, v);
    if (!r) return std::move(r).take_error();
    return std::optional<T>{std::move(r).value()};
  }
};

// Reads an array with `element` for each entry.
template <class T>
Result<std::vector<T>> read_array(const Context &ctx, const Value &v,
                                  const std::function<Result<T>(const Context &, const Value &)> &element) {
  const Array *items = v.array();
  if (!items) return ctx.invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(items->size());
  for (const Value &item : *items) {
    auto r = element(ctx, item);
    if (!r) return std::move(r).take_error();
    out.push_back(std::move(r).value());
  }
  return out;
}

// Reads the fields of one record. Members are visited in their order: a field
// given twice or of the wrong type fails at once, unknown keys are skipped
// whatever their value, and required fields still missing fail at the end in
// their declared order. Optional fields keep the value they had when absent.
class ObjectReader {
public:
  using Handler = std::function<Result<void>(const Context &, const Value &)>;

  // `expected` names the record in a type failure, e.g. "struct Country".
  ObjectReader(const Context &ctx, const Value &value, std::string expected)
      : ctx_(ctx), value_(value), expected_(std::move(expected)) {}

  ObjectReader &field(std::string_view key, bool required, Handler handler);

  template <class T> ObjectReader &required(std::string_view key, T &out) { return field(key, true, assign(out)); }
  template <class T> ObjectReader &optional(std::string_view key, T &out) { return field(key, false, assign(out)); }
  Result<void> finish();

private:
  template <class T> static Handler assign(T &out) {
    return [&out](const Context &c, const Value &v) -> Result<void> {
      auto r = Reader<T>::read(c, v);
      if (!r) return std::move(r).take_error();
      out = std::move(r).value();
      return {};
    };
  }

  struct Field {
    std::string key;
    bool required;
    Handler handler;
    bool seen = false;
  };
  const Context &ctx_;
  const Value &value_;
  std::string expected_;
  std::vector<Field> fields_;
};

// A field handler that reads a nested record (or list) with `read` into `out`.
template <class T, class F> ObjectReader::Handler nested(T &out, F read) {
  return [&out, read](const Context &c, const Value &v) -> Result<void> {
    auto r = read(c, v);
    if (!r) return std::move(r).take_error();
    out = std::move(r).value();
    return {};
  };
}

// The same for a record that may be null: null gives none.
template <class T, class F> ObjectReader::Handler nullable(std::optional<T> &out, F read) {
  return [&out, read](const Context &c, const Value &v) -> Result<void> {
    if (v.is_null()) {
      out.reset();
      return {};
    }
    auto r = read(c, v);
    if (!r) return std::move(r).take_error();
    out = std::move(r).value();
    return {};
  };
}

// The tag of an internally tagged union: the index of its variant in `names`.
// `outermost` places failures at the tag as the streaming reader would: a
// second tag key at that key, an unknown or mistyped value at that value.
Result<std::size_t> read_tag(const Context &ctx, const Value &value, std::string_view tag_key,
                             std::span<const std::string_view> names, std::string_view union_name,
                             bool outermost = false);

// Compact (the control messages) or pretty with a two-space indent (the state
// file). Keys and values are written in the order they are given.
class Writer {
public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  Writer &begin_object();
  Writer &end_object();
  Writer &begin_array();
  Writer &end_array();
  Writer &key(std::string_view key);
  Writer &string(std::string_view text);
  Writer &boolean(bool value);
  Writer &null();
  Writer &u64(std::uint64_t value);
  Writer &i64(std::int64_t value);
  // The shortest text that reads back as the same number; one that would
  // read back as an integer gets ".0", so that it stays a fraction.
  Writer &f64(double value);

  template <class T, class F> Writer &optional(const std::optional<T> &value, F &&write) {
    if (value) {
      write(*this, *value);
    } else {
      null();
    }
    return *this;
  }

  const std::string &str() const { return out_; }
  std::string take() { return std::move(out_); }

private:
  void before_value();
  struct Level {
    bool empty = true;
  };
  bool pretty_;
  bool after_key_ = false;
  std::vector<Level> levels_;
  std::string out_;
};

// The escaped, quoted form of a text as every writer here produces it.
void append_quoted(std::string &out, std::string_view text);

// A parsed value written back whole, keys and all: for an edit of a file
// that must keep what it does not know. Object members in key order when
// `sorted_keys`, else as read.
void write_value(Writer &writer, const Value &value, bool sorted_keys = false);

} // namespace tindrell::json
