// The native end of the page's message bridge.
#pragma once

#include <string_view>

#include "core/event_proxy.hpp"

namespace tindrell::app {

// One message of the page, as the text it posted: posted as AppEvent::Page
// when it is one JSON value, dropped silently otherwise. A failed post is
// ignored.
void handle_page_message(const EventProxy &proxy, std::string_view body);

} // namespace tindrell::app
