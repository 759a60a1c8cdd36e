// The app's clock: it only ever waits, in whole seconds, between two polls or
// checks and after an install. Threads are handed a sleep so that tests count
// the waits instead of sitting through them.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tindrell::app {

using Sleep = std::function<void(std::chrono::seconds)>;

// The real one: the calling thread waits.
inline void sleep_thread(std::chrono::seconds period) { std::this_thread::sleep_for(period); }

} // namespace tindrell::app
