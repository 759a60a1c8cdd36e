// The properties every reader of a one-object JSON record must keep, checked
// against the writer of the same record.
#pragma once

#include <string>
#include <string_view>

#include "support/check.hpp"
#include "support/json_tree.hpp"
#include "tindrell/json.hpp"
#include "tindrell/result.hpp"
#include "tindrell/utf8.hpp"

namespace tindrell::fuzz {

// How the writer lays a record out: on one line (control messages), or
// pretty over several lines (files and request bodies).
enum class Layout { OneLine, Pretty };

// `read` is the record's reader, `write` its writer, which yields one object.
// A text that reads is valid UTF-8 JSON nested no deeper than the limit with
// only whitespace after it; written back it reads to an equal value and
// writes again to the same bytes; anything but whitespace after it is
// refused; and a skipped key nested to the limit reads while one level more
// does not. A failure carries its position.
template <class T, class Read, class Write>
void check_message_reader(std::string_view text, Read read, Write write, Layout layout = Layout::OneLine) {
  Result<T> message = read(text);
  if (!message) {
    check_has_position(message.error());
    return;
  }
  check(is_valid_utf8(text), "an accepted message is valid UTF-8");
  auto doc = json::parse(text);
  check(doc.ok(), "an accepted message is JSON");
  check(tree_depth(doc->root) <= json::MAX_DEPTH, "an accepted message nests no deeper than the limit");
  check(only_blanks_after(text, doc->end), "only whitespace follows an accepted message");

  const std::string bytes = write(*message);
  check(!bytes.empty() && bytes.front() == '{' && bytes.back() == '}', "a written message is one object", bytes);
  for (char c : bytes) {
    bool allowed = static_cast<unsigned char>(c) >= 0x20 || (layout == Layout::Pretty && c == '\n');
    check(allowed, "a written message has no raw control byte (and no line break unless pretty)", bytes);
  }
  Result<T> again = read(bytes);
  check(again.ok(), "a written message reads", again.ok() ? bytes : again.error() + "\n  " + bytes);
  check(*again == *message, "a written message reads to an equal value", bytes);
  check(write(*again) == bytes, "writing a read-back message gives the same bytes", bytes);
  check(read(bytes + " \r\n\t").ok(), "whitespace after a message is accepted", bytes);

  for (std::string_view tail : {"x", "{}", " {}", "\n\"\"", ",", "}", "\xff"}) {
    Result<T> trailing = read(std::string(text) + std::string(tail));
    check(!trailing, "trailing data after a message is refused", tail);
    check_has_position(trailing.error());
  }

  // A key no reader knows, nested so that the message reaches the limit,
  // is skipped; one level more fails the read.
  auto with_nested_key = [&](int levels) {
    std::size_t n = static_cast<std::size_t>(levels);
    return "{\"\\u0000unknown\":" + std::string(n, '[') + std::string(n, ']') + "," + bytes.substr(1);
  };
  Result<T> at_limit = read(with_nested_key(json::MAX_DEPTH - 1));
  check(at_limit && *at_limit == *message, "a skipped key nested to the limit leaves the message as it was",
        at_limit ? "" : at_limit.error());
  Result<T> beyond = read(with_nested_key(json::MAX_DEPTH));
  check(!beyond && beyond.error().starts_with("recursion limit exceeded"),
        "a skipped key nested beyond the limit fails the read", beyond ? "read" : beyond.error());
}

} // namespace tindrell::fuzz
