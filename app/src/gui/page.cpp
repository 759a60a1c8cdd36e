/*
 * Fills the page template and handles both directions of talk with the page: script calls out,
 * JSON messages in. Values going out are JSON first and then pass through script_safe, so they can
 * stand as script literals.
 */
#include "gui/page.hpp"

#include "tindrell/base64.hpp"
#include "tindrell/product.hpp"

namespace tindrell::app {
namespace {

// The search resumes after the inserted text, so a replacement containing `from` is not expanded
// again. `from` must not be empty, as it would match without end.
void replace_all(std::string &text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
}

// JSON allows U+2028 and U+2029 raw, older script engines do not: written as
// escapes they mean the same to both.
std::string script_safe(std::string json) {
  replace_all(json, "\xe2\x80\xa8", "\\u2028");
  replace_all(json, "\xe2\x80\xa9", "\\u2029");
  return json;
}

} // namespace

std::string fill_page(std::string_view page, std::string_view brand, std::string_view display_font_base64,
                      std::string_view mono_font_base64) {
  std::string out(page);
  // Each pass scans the whole text, so a later placeholder inside an earlier replacement is filled
  // too.
  replace_all(out, "__BRAND__", brand);
  replace_all(out, "__FONT_DISPLAY__", display_font_base64);
  replace_all(out, "__FONT_MONO__", mono_font_base64);
  return out;
}

std::string filled_page() {
  return fill_page(page_template(), BRAND, base64_encode(display_font()), base64_encode(mono_font()));
}

std::string render_script(std::string_view view_json) {
  // Until the page has defined window.ks, the guard makes the call do nothing.
  return "window.ks && window.ks.render(" + script_safe(std::string(view_json)) + ")";
}

std::string notice_script(std::string_view text) {
  std::string quoted;
  json::append_quoted(quoted, text);
  return "window.ks && window.ks.notice(" + script_safe(std::move(quoted)) + ")";
}

std::optional<json::Value> read_page_message(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc) return std::nullopt;
  return std::move(doc.value().root);
}

} // namespace tindrell::app
