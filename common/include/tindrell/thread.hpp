// Threads of all three programs start here, with a 2 MiB stack: std::thread
// gives 8 MiB on Linux and 512 KiB on macOS, and deep JSON or long texts must
// behave the same on both. Used like std::thread, which it replaces.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <pthread.h>
#include <type_traits>
#include <utility>

namespace tindrell {

inline constexpr std::size_t THREAD_STACK_BYTES = std::size_t{2} << 20;

namespace detail {
struct Runnable {
  virtual ~Runnable() = default;
  virtual void run() = 0;
};
template <class F> struct Body final : Runnable {
  explicit Body(F f) : f_(std::move(f)) {}
  void run() override { f_(); }
  F f_;
};
} // namespace detail

class Thread {
public:
  Thread() noexcept = default;

  // Runs `body(args...)` on a new thread. Throws std::system_error when the
  // thread cannot be started, as std::thread does.
  template <class F, class... Args>
  requires(!std::is_same_v<std::remove_cvref_t<F>, Thread>) explicit Thread(F &&body, Args &&...args) {
    auto call = [body = std::forward<F>(body), ... args = std::forward<Args>(args)]() mutable {
      std::invoke(std::move(body), std::move(args)...);
    };
    start(std::make_unique<detail::Body<decltype(call)>>(std::move(call)));
  }

  Thread(Thread &&other) noexcept : handle_(other.handle_), joinable_(std::exchange(other.joinable_, false)) {}
  Thread &operator=(Thread &&other) noexcept;
  Thread(const Thread &) = delete;
  Thread &operator=(const Thread &) = delete;
  // Like std::thread: a thread still joinable here is a fault of the caller.
  ~Thread();

  bool joinable() const noexcept { return joinable_; }
  void join();
  void detach();

private:
  void start(std::unique_ptr<detail::Runnable> body);

  pthread_t handle_{};
  bool joinable_ = false;
};

} // namespace tindrell
