// The raw JSON reader under every message, file and answer the system reads.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/check.hpp"
#include "support/json_tree.hpp"
#include "tindrell/json.hpp"

using namespace tindrell;
using tindrell::fuzz::check;

namespace {

std::string rewrite(const json::Value &root, bool pretty) {
  json::Writer w(pretty);
  fuzz::write_tree(w, root);
  return w.take();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  auto doc = json::parse(text);
  if (!doc) {
    fuzz::check_has_position(doc.error());
    return 0;
  }
  const json::Value &root = doc->root;
  const int depth = fuzz::tree_depth(root);
  check(depth <= json::MAX_DEPTH, "nesting never goes beyond the limit");
  check(fuzz::only_blanks_after(text, doc->end), "only whitespace follows the value");
  fuzz::check_members(text, root);

  // The value ends where the reader says: cut there, it reads the same.
  auto cut = json::parse(text.substr(0, doc->end));
  check(cut && fuzz::same_tree(cut->root, root), "the text up to the value's end reads to the same tree");

  // Written back, compact or pretty, it reads to the same tree, and writing
  // that again gives the same bytes.
  for (bool pretty : {false, true}) {
    std::string written = rewrite(root, pretty);
    auto again = json::parse(written);
    check(again.ok(), "a written tree reads", again.ok() ? written : again.error() + "\n  " + written);
    check(fuzz::same_tree(root, again->root, true), "a written tree reads to an equal tree", written);
    check(rewrite(again->root, pretty) == written, "writing a read-back tree gives the same bytes", written);
  }

  // The limit is exact: wrapped up to 127 levels the value still reads, one
  // level more fails.
  const std::size_t room = static_cast<std::size_t>(json::MAX_DEPTH - depth);
  std::string fits = std::string(room, '[') + std::string(text) + std::string(room, ']');
  check(json::parse(fits).ok(), "a value wrapped up to the depth limit reads");
  std::string deeper = "[" + fits + "]";
  auto refused = json::parse(deeper);
  check(!refused && refused.error().starts_with("recursion limit exceeded"),
        "a value wrapped beyond the depth limit fails", refused ? "read" : refused.error());

  // Anything but whitespace after the value is refused. (A digit right after
  // a number would only lengthen it, so that one comes after a blank.)
  for (std::string_view tail : {"x", " 0", "{}", "\"\"", ",", "\n]", "\xff"}) {
    auto trailing = json::parse(std::string(text) + std::string(tail));
    check(!trailing, "trailing data is refused", tail);
  }
  return 0;
}
