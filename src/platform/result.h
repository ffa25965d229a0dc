// Errors as values for operations that are not socket I/O (socket I/O uses
// boost::system::error_code). Plain values: no thread safety of their own.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace platform {

// An error, or none. An error always has a text; the default value is "none".
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  explicit operator bool() const { return text_.has_value(); }
  // The error's text; empty for "none".
  const std::string& Text() const {
    static const std::string kEmpty;
    return text_ ? *text_ : kEmpty;
  }

 private:
  std::optional<std::string> text_;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : error_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool Ok() const { return value_.has_value(); }
  explicit operator bool() const { return Ok(); }
  T& operator*() { return *value_; }
  const T& operator*() const { return *value_; }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& Value() { return *value_; }
  const T& Value() const { return *value_; }
  const Error& Err() const { return error_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace platform
