// A value or an error, for operations whose failures are values rather than
// exceptions. Small on purpose: std::expected is not usable with every
// compiler this project builds with (the fuzzing builds use clang 14).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvanta {

namespace result_detail {
// Reading the side a Result does not hold is a programming error that would
// otherwise read the wrong variant member; it stops the program in every
// build type, release builds included.
[[noreturn]] inline void wrong_side(const char* what) noexcept {
  std::fprintf(stderr, "orvanta::Result: %s\n", what);
  std::fflush(stderr);
  std::abort();
}
}  // namespace result_detail

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
             !std::is_same_v<std::decay_t<U>, T>)
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}
  template <class G>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}

  bool has_value() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return has_value(); }

  T& value() & { check_value(); return *std::get_if<0>(&v_); }
  const T& value() const& { check_value(); return *std::get_if<0>(&v_); }
  T&& value() && { check_value(); return std::move(*std::get_if<0>(&v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { check_error(); return *std::get_if<1>(&v_); }
  const E& error() const& { check_error(); return *std::get_if<1>(&v_); }
  E&& error() && { check_error(); return std::move(*std::get_if<1>(&v_)); }

 private:
  void check_value() const noexcept {
    if (!has_value()) result_detail::wrong_side("value() read on a Result holding an error");
  }
  void check_error() const noexcept {
    if (has_value()) result_detail::wrong_side("error() read on a Result holding a value");
  }
  std::variant<T, E> v_;
};

// Result of an operation that yields nothing on success.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
  Result(Unexpected<G> e) : err_(E(std::move(e.error))), ok_(false) {}

  bool has_value() const noexcept { return ok_; }
  explicit operator bool() const noexcept { return ok_; }
  E& error() & { check_error(); return err_; }
  const E& error() const& { check_error(); return err_; }
  E&& error() && { check_error(); return std::move(err_); }

 private:
  void check_error() const noexcept {
    if (ok_) result_detail::wrong_side("error() read on a Result holding a value");
  }
  E err_{};
  bool ok_ = true;
};

}  // namespace orvanta
