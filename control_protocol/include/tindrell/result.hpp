// A value or the text of what went wrong. Error texts travel unchanged from
// the step that failed to the user, so they are plain strings.
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace tindrell {

// Lets a function return its value or an Error through implicit conversions, so `return value;`
// and `return fail("...");` both work. Callers test ok() first, then read the value or pass the
// failure on with `std::move(r).take_error()`. Error is its own type, so a Result<std::string> can
// tell a text from a failure.
struct Error {
  std::string message;
  bool operator==(const Error &) const = default;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T> class [[nodiscard]] Result {
public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Throws std::bad_variant_access on a failed result, as do `->` and `*`; error() does the same
  // on a success.
  T &value() & { return std::get<0>(v_); }
  const T &value() const & { return std::get<0>(v_); }
  T &&value() && { return std::get<0>(std::move(v_)); }
  T *operator->() { return &value(); }
  const T *operator->() const { return &value(); }
  T &operator*() & { return value(); }
  const T &operator*() const & { return value(); }

  const std::string &error() const { return std::get<1>(v_).message; }
  Error take_error() && { return std::get<1>(std::move(v_)); }

private:
  std::variant<T, Error> v_;
};

template <> class [[nodiscard]] Result<void> {
public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // Unlike the general template, this never throws: a success gives an empty text.
  const std::string &error() const { return error_.message; }
  // Moves only the text out; failed_ stays set, so ok() is still false afterwards.
  Error take_error() && { return std::move(error_); }

private:
  Error error_;
  bool failed_ = false;
};

} // namespace tindrell
