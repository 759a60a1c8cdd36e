// Walks over parsed JSON trees that the targets' properties need.
#pragma once

#include <string_view>

#include "tindrell/json.hpp"

namespace tindrell::fuzz {

// Levels of arrays and objects; a scalar has depth 0.
int tree_depth(const json::Value &value);

// Same shape, same keys in the same order, same scalars. Numbers with a
// fraction or exponent have no writer form (nothing the system writes holds
// one), so `write_tree` writes them as null and, with `float_as_null`, a float
// on the left matches a null on the right.
bool same_tree(const json::Value &left, const json::Value &right, bool float_as_null = false);

// The tree through `json::Writer`, keys in their order, duplicates kept.
void write_tree(json::Writer &writer, const json::Value &value);

// Every key and text is valid UTF-8, and every member's recorded offsets lie
// inside `text` in order, with its value's own text reading to the same tree.
void check_members(std::string_view text, const json::Value &value);

} // namespace tindrell::fuzz
