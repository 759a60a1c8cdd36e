/*
 * Recursive walks over a parsed JSON value that measure it, compare it with another, write it out,
 * and test the offsets recorded for its members. same_tree and write_tree must agree on how a
 * float is written, or a tree would no longer match its own written form. check_members uses
 * same_tree to compare a member's value with a fresh parse of the text between its offsets, and
 * does so again at each level below.
 */
#include "support/json_tree.hpp"

#include <algorithm>
#include <string>

#include "support/check.hpp"
#include "tindrell/utf8.hpp"

namespace tindrell::fuzz {

// Each container adds one to its deepest child: in [[1],2] the 1 gives 0, [1] gives 1 and the
// whole gives 2. An empty array or object still counts as 1.
int tree_depth(const json::Value &value) {
  int deepest = 0;
  if (const json::Array *items = value.array()) {
    for (const json::Value &item : *items)
      deepest = std::max(deepest, tree_depth(item));
    return deepest + 1;
  }
  if (const json::Object *members = value.object()) {
    for (const json::Member &m : *members)
      deepest = std::max(deepest, tree_depth(m.value));
    return deepest + 1;
  }
  return 0;
}

bool same_tree(const json::Value &left, const json::Value &right, bool float_as_null) {
  // Must come before the index test, which would refuse a double against a null. With the flag
  // set, a float on the left matches nothing but null, not even an equal float.
  if (float_as_null && std::holds_alternative<double>(left.data)) return right.is_null();
  // Equal indexes mean both sides hold the same alternative, so the unchecked dereferences and
  // std::get calls on the right below cannot fail. It also keeps an unsigned 1 from matching a
  // signed 1.
  if (left.data.index() != right.data.index()) return false;
  if (const json::Array *l = left.array()) {
    const json::Array &r = *right.array();
    if (l->size() != r.size()) return false;
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (!same_tree((*l)[i], r[i], float_as_null)) return false;
    }
    return true;
  }
  if (const json::Object *l = left.object()) {
    const json::Object &r = *right.object();
    if (l->size() != r.size()) return false;
    for (std::size_t i = 0; i < l->size(); ++i) {
      // Members are paired by position, so the same keys in another order do not match, and
      // duplicate keys are compared one by one.
      if ((*l)[i].key != r[i].key || !same_tree((*l)[i].value, r[i].value, float_as_null)) return false;
    }
    return true;
  }
  if (const double *d = std::get_if<double>(&left.data)) {
    // Compared by value: 0.0 and -0.0 both come from "-0" and its kin.
    return *d == std::get<double>(right.data);
  }
  if (const std::string *s = left.string()) return *s == *right.string();
  if (const bool *b = std::get_if<bool>(&left.data)) return *b == std::get<bool>(right.data);
  if (const auto *u = std::get_if<std::uint64_t>(&left.data)) return *u == std::get<std::uint64_t>(right.data);
  if (const auto *i = std::get_if<std::int64_t>(&left.data)) return *i == std::get<std::int64_t>(right.data);
  return true; // both null
}

void write_tree(json::Writer &writer, const json::Value &value) {
  std::visit(
      [&](const auto &v) {
        using T = std::decay_t<decltype(v)>;
        // The visitor picks its branch by exact type at compile time; the last else is left for
        // objects, so an alternative added to the variant would land there.
        if constexpr (std::is_same_v<T, json::Null> || std::is_same_v<T, double>) {
          writer.null();
        } else if constexpr (std::is_same_v<T, bool>) {
          writer.boolean(v);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          writer.u64(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          writer.i64(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          writer.string(v);
        } else if constexpr (std::is_same_v<T, json::Array>) {
          writer.begin_array();
          for (const json::Value &item : v)
            write_tree(writer, item);
          writer.end_array();
        } else {
          writer.begin_object();
          for (const json::Member &m : v) {
            writer.key(m.key);
            write_tree(writer, m.value);
          }
          writer.end_object();
        }
      },
      value.data);
}

void check_members(std::string_view text, const json::Value &value) {
  if (const std::string *s = value.string()) check(is_valid_utf8(*s), "every text read is valid UTF-8");
  if (const json::Array *items = value.array()) {
    for (const json::Value &item : *items)
      check_members(text, item);
  }
  // Arrays have been walked by now; scalars and arrays have no members and stop here.
  const json::Object *members = value.object();
  if (!members) return;
  for (const json::Member &m : *members) {
    check(is_valid_utf8(m.key), "every key read is valid UTF-8");
    // This has to hold before the lines below index and slice the text, and check aborts if it
    // does not. For {"a":1} the offsets are after_key 4, value_begin 5 and value_end 6, one past
    // the value.
    check(m.after_key < m.value_begin && m.value_begin < m.value_end && m.value_end <= text.size(),
          "member offsets lie in order inside the text");
    check(text[m.after_key] == ':', "after_key points at the colon");
    auto alone = json::parse(text.substr(m.value_begin, m.value_end - m.value_begin));
    check(alone.ok(), "a member's value text reads on its own", alone.ok() ? "" : alone.error());
    check(same_tree(alone->root, m.value), "a member's value text reads to the member's value");
    // Offsets count from the start of the whole text, at every depth, so the recursion passes the
    // full text and not the member's slice.
    check_members(text, m.value);
  }
}

} // namespace tindrell::fuzz
