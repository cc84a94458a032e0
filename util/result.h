// Result<T>: a value or an Error, returned by every fallible operation.
//
// An expected-like type of our own because clang 16 over libstdc++ 12 (the fuzzing
// build) has no std::expected. A Result holding an error never holds an empty Error.
// Reading value() of a failed Result (or error() of a successful one) is a programming
// error and aborts. Thread safety is that of T.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/error.h"

namespace vantle::util {

[[noreturn]] void ResultAccessFailure(const char* what, const Error* err);

template <class T>
class Result;

template <class T>
inline constexpr bool kIsResult = false;
template <class T>
inline constexpr bool kIsResult<Result<T>> = true;

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result()
    requires std::is_default_constructible_v<T>
      : v_(std::in_place_index<0>) {}
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class U>
    // No Result of any type converts into the value: a Status or Result<U> would
    // otherwise turn into a bool through its explicit operator bool and lose the error.
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Error> &&
             !kIsResult<std::decay_t<U>>)
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {
    if (!std::get<1>(v_)) ResultAccessFailure("Result built from an empty Error", nullptr);
  }

  bool has_value() const { return v_.index() == 0; }
  bool ok() const { return has_value(); }
  explicit operator bool() const { return has_value(); }

  T& value() & { check(); return std::get<0>(v_); }
  const T& value() const& { check(); return std::get<0>(v_); }
  T&& value() && { check(); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    if (has_value()) ResultAccessFailure("error() of a successful Result", nullptr);
    return std::get<1>(v_);
  }
  // The error, or an empty Error on success.
  Error status() const { return has_value() ? Error() : std::get<1>(v_); }

  template <class U>
  T value_or(U&& alt) const& {
    return has_value() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(alt));
  }

  // f(T) -> Result<U>
  template <class F>
  auto and_then(F&& f) const& -> std::invoke_result_t<F, const T&> {
    if (!has_value()) return std::get<1>(v_);
    return std::forward<F>(f)(std::get<0>(v_));
  }
  template <class F>
  auto and_then(F&& f) && -> std::invoke_result_t<F, T&&> {
    if (!has_value()) return std::get<1>(std::move(v_));
    return std::forward<F>(f)(std::get<0>(std::move(v_)));
  }
  // f(T) -> U, giving Result<U>
  template <class F>
  auto transform(F&& f) const& -> Result<std::invoke_result_t<F, const T&>> {
    if (!has_value()) return std::get<1>(v_);
    if constexpr (std::is_void_v<std::invoke_result_t<F, const T&>>) {
      std::forward<F>(f)(std::get<0>(v_));
      return {};
    } else {
      return std::forward<F>(f)(std::get<0>(v_));
    }
  }

 private:
  void check() const {
    if (!has_value()) ResultAccessFailure("value() of a failed Result", &std::get<1>(v_));
  }
  std::variant<T, Error> v_;
};

// Result<void>: success or an Error.
template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error e) : err_(std::move(e)) {}  // an empty Error means success

  bool has_value() const { return !err_; }
  bool ok() const { return !err_; }
  explicit operator bool() const { return !err_; }
  void value() const {
    if (err_) ResultAccessFailure("value() of a failed Result", &err_);
  }
  const Error& error() const {
    if (!err_) ResultAccessFailure("error() of a successful Result", nullptr);
    return err_;
  }
  Error status() const { return err_; }

  template <class F>
  auto and_then(F&& f) const -> std::invoke_result_t<F> {
    if (err_) return err_;
    return std::forward<F>(f)();
  }
  template <class F>
  auto transform(F&& f) const -> Result<std::invoke_result_t<F>> {
    if (err_) return err_;
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      std::forward<F>(f)();
      return {};
    } else {
      return std::forward<F>(f)();
    }
  }

 private:
  Error err_;
};

using Status = Result<void>;

inline Status OkStatus() { return {}; }

}  // namespace vantle::util

// Propagate a failure: VTRY(expr) returns the error of a failed Result/Status;
// VTRY_ASSIGN(lhs, expr) also assigns the value on success.
#define VANTLE_CONCAT_INNER(a, b) a##b
#define VANTLE_CONCAT(a, b) VANTLE_CONCAT_INNER(a, b)
#define VTRY(expr)                                  \
  do {                                              \
    auto&& vantle_try_r_ = (expr);                  \
    if (!vantle_try_r_.has_value()) return vantle_try_r_.error(); \
  } while (0)
#define VTRY_ASSIGN_IMPL(tmp, lhs, expr)   \
  auto tmp = (expr);                       \
  if (!tmp.has_value()) return tmp.error(); \
  lhs = std::move(tmp).value()
#define VTRY_ASSIGN(lhs, expr) VTRY_ASSIGN_IMPL(VANTLE_CONCAT(vantle_try_, __LINE__), lhs, expr)
