// A value or what went wrong. Error texts travel unchanged from the step that
// failed to the user, so the default error is a plain text; a caller that must
// tell failures apart (the control plane's statuses) names its own type.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tindrell {

struct Error {
  std::string message;
  bool operator==(const Error &) const = default;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

namespace detail {
inline const std::string &shown(const Error &error) { return error.message; }
template <class E> const E &shown(const E &error) { return error; }
} // namespace detail

template <class T, class E = Error> class [[nodiscard]] Result {
public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T &value() & { return std::get<0>(v_); }
  const T &value() const & { return std::get<0>(v_); }
  T &&value() && { return std::get<0>(std::move(v_)); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }
  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }

  // The text itself for the default error type.
  const auto &error() const { return detail::shown(std::get<1>(v_)); }
  E take_error() && { return std::get<1>(std::move(v_)); }

private:
  std::variant<T, E> v_;
};

template <class E> class [[nodiscard]] Result<void, E> {
public:
  Result() = default;
  Result(E error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const auto &error() const { return detail::shown(error_); }
  E take_error() && { return std::move(error_); }

private:
  E error_{};
  bool failed_ = false;
};

} // namespace tindrell
