// Error values with a chain of context texts, and Result<T> that carries either a value or an
// Error. The display text of an error is its outermost message only: the last context added, or
// the error's own message when none was added. Loops that own an operation log that text and
// recover in their own way.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace nvr {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // An operating-system error: the system's message text for `code`, then " (os error N)".
  static Error os(int code);

  // Wraps this error under a new outermost context text.
  [[nodiscard]] Error context(std::string text) && {
    chain_.push_back(std::move(text));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string text) const& {
    return Error(*this).context(std::move(text));
  }

  // The display text: the outermost message.
  const std::string& message() const { return chain_.back(); }
  // Every text, outermost first, for debugging and tests.
  std::vector<std::string> chain() const { return {chain_.rbegin(), chain_.rend()}; }
  // "outer: inner: cause", for test failure output only.
  std::string describe() const;

 private:
  std::vector<std::string> chain_;  // innermost first
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return assert(ok()), std::get<0>(v_); }
  const T& value() const& { return assert(ok()), std::get<0>(v_); }
  T&& value() && { return assert(ok()), std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return assert(!ok()), std::get<1>(v_); }
  Error&& error() && { return assert(!ok()), std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), ok_(false) {}  // NOLINT: implicit by design

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const Error& error() const& { return assert(!ok_), error_; }
  Error&& error() && { return assert(!ok_), std::move(error_); }

 private:
  Error error_{""};
  bool ok_ = true;
};

inline Result<void> ok() {
  return {};
}

}  // namespace nvr
