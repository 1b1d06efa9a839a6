/*
 * Carries the outcome of a call that can fail back to its caller without exceptions. A function
 * returns either a plain value or the wrapper made by fail or unexpected, and the implicit
 * constructors turn it into the right state. Callers test the result before reading a side;
 * reading the wrong one trips an assert in debug builds.
 */
#pragma once
// A small std::expected stand-in: a value or an error, never both. Errors carry the
// English message that reaches the user unchanged.

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace drovara::util {

struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

// Marks its content as an error, so that a Result whose value and error types are alike can still
// tell them apart.
template <class E>
struct Unexpected {
  E error;
};

// Decaying the type makes the wrapper own its error instead of holding a reference to the
// argument.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

// Shorthand for the common case of a plain message.
inline Unexpected<Error> fail(std::string message) { return {Error{std::move(message)}}; }

// The variant's index is the state: 0 for the value, 1 for the error. There is no default
// constructor, so one side must be chosen.
template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // Takes anything T can be built from; leaving out Result itself keeps copies and moves with
  // their own constructors.
  template <class U = T, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                 !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT implicit
  template <class G>
  Result(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT implicit
  // A value made in place, for a value that is costly to move.
  template <class... Args>
  explicit Result(std::in_place_t, Args&&... args) : v_(std::in_place_index<0>, std::forward<Args>(args)...) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { assert(has_value()); return std::get<0>(v_); }
  const T& value() const& { assert(has_value()); return std::get<0>(v_); }
  T&& value() && { assert(has_value()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  // The move selects the rvalue overload of value(), so the content can be moved out.
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { assert(!has_value()); return std::get<1>(v_); }
  E&& error() && { assert(!has_value()); return std::get<1>(std::move(v_)); }

  // Copies the stored value and leaves the result intact; the fallback is converted to T only on
  // an error.
  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// Success has no value to store here, so a flag holds the state and "return {};" means success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G> u) : err_(std::move(u.error)), ok_(false) {}  // NOLINT implicit

  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const { assert(ok_); }
  const E& error() const& { assert(!ok_); return err_; }
  E&& error() && { assert(!ok_); return std::move(err_); }

 private:
  // Default-constructed on success, so E needs a default constructor; meaningful only while ok_ is
  // false.
  E err_{};
  bool ok_ = true;
};

using Status = Result<void, Error>;

}  // namespace drovara::util
