// A message posted by the app's page: accepted exactly when the shared strict
// reader accepts it, never deeper than its limit, nothing after the value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gui/page.hpp"
#include "support/check.hpp"
#include "support/json_tree.hpp"
#include "tindrell/json.hpp"

using namespace tindrell;
using tindrell::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char *>(data), size);
  auto message = app::read_page_message(body);
  auto doc = json::parse(body);
  check(message.has_value() == doc.ok(), "a page message is accepted exactly when the strict reader accepts it");
  if (!message) return 0;
  check(fuzz::tree_depth(*message) <= json::MAX_DEPTH, "a page message is never deeper than the limit");
  check(fuzz::only_blanks_after(body, doc->end), "only whitespace follows a page message");
  check(fuzz::same_tree(*message, doc->root), "the message is the value the reader read");
  return 0;
}
