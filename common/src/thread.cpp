/*
 * Runs a Runnable on a pthread with a fixed stack size. start passes the body to run_body, which
 * owns it and destroys it on the new thread. A join or detach must follow, because destroying or
 * assigning over a Thread that is still joinable ends the process.
 */
#include "tindrell/thread.hpp"

#include <exception>
#include <system_error>

namespace tindrell {
namespace {

extern "C" void *run_body(void *raw) {
  std::unique_ptr<detail::Runnable> body(static_cast<detail::Runnable *>(raw));
  body->run();
  return nullptr;
}

// Attributes with the one stack size, released on every path.
class Attributes {
public:
  Attributes() : rc_(::pthread_attr_init(&attr_)) {
    // A refused size is kept in rc_, from where start throws it.
    if (rc_ == 0) rc_ = ::pthread_attr_setstacksize(&attr_, THREAD_STACK_BYTES);
  }
  ~Attributes() { ::pthread_attr_destroy(&attr_); }
  Attributes(const Attributes &) = delete;
  Attributes &operator=(const Attributes &) = delete;
  int error() const { return rc_; }
  const pthread_attr_t *get() const { return &attr_; }

private:
  pthread_attr_t attr_;
  int rc_;
};

} // namespace

void Thread::start(std::unique_ptr<detail::Runnable> body) {
  Attributes attributes;
  int rc = attributes.error();
  // `body` keeps ownership until the thread exists, so a failed create frees it as the exception
  // leaves.
  if (rc == 0) rc = ::pthread_create(&handle_, attributes.get(), run_body, body.get());
  if (rc != 0) throw std::system_error(rc, std::system_category(), "thread");
  (void)body.release(); // the thread owns it now
  joinable_ = true;
}

Thread &Thread::operator=(Thread &&other) noexcept {
  if (joinable_) std::terminate();
  handle_ = other.handle_;
  // `other` still holds the handle, but with its flag cleared it can no longer join or detach.
  joinable_ = std::exchange(other.joinable_, false);
  return *this;
}

Thread::~Thread() {
  if (joinable_) std::terminate();
}

void Thread::join() {
  if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "thread");
  int rc = ::pthread_join(handle_, nullptr);
  if (rc != 0) throw std::system_error(rc, std::system_category(), "thread");
  // Cleared only after success: a failed join leaves the thread joinable, while a second join
  // after a good one throws invalid_argument.
  joinable_ = false;
}

void Thread::detach() {
  if (!joinable_) throw std::system_error(std::make_error_code(std::errc::invalid_argument), "thread");
  int rc = ::pthread_detach(handle_);
  if (rc != 0) throw std::system_error(rc, std::system_category(), "thread");
  joinable_ = false;
}

} // namespace tindrell
