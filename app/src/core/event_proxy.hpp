// Posts events to the main thread from any thread. Copies are clones that
// reach the same loop; a post fails once the loop has ended.
#pragma once

#include <functional>
#include <utility>

#include "core/events.hpp"

namespace tindrell::app {

class EventProxy {
public:
  using PostFn = std::function<bool(AppEvent)>;

  EventProxy() = default;
  explicit EventProxy(PostFn post) : post_(std::move(post)) {}

  // False when the event loop is gone; the event is dropped.
  bool post(AppEvent event) const { return post_ && post_(std::move(event)); }

private:
  PostFn post_;
};

} // namespace tindrell::app
