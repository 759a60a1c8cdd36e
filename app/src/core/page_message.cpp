/*
 * Hands the page's text to read_page_message and forwards only a value it returns.
 */
#include "core/page_message.hpp"

#include "gui/page.hpp"

namespace tindrell::app {

void handle_page_message(const EventProxy &proxy, std::string_view body) {
  if (auto value = read_page_message(body)) proxy.post(AppEvent::Page{std::move(*value)});
}

} // namespace tindrell::app
