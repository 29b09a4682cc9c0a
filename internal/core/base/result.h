// The one error convention of the code base: an operation that can fail returns
// Result<T> (a value or an Error) or Status (success or an Error). The Error's
// text is the user-facing Chinese text; Kind lets a caller recognise an error
// without comparing texts. No exception crosses a module border.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace korvale {

enum class ErrorKind {
  kFailure,          // any failure that callers only report
  kNotInstalled,     // the helper's socket cannot be reached ("网络组件未安装")
  kCanceled,         // the user cancelled (authorisation prompt, dialog)
  kTimedOut,         // a request ran out of its time limit
  kVersionMismatch,  // a helper answers, but with another protocol number
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kFailure)
      : text_(std::move(text)), kind_(kind) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }

  // A copy whose text is `prefix` followed by this text, same kind.
  Error wrap(std::string_view prefix) const { return Error(std::string(prefix) + text_, kind_); }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kFailure;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  const T& value() const& { return std::get<0>(v_); }
  T& value() & { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const T& operator*() const& { return value(); }
  T& operator*() & { return value(); }
  const T* operator->() const { return &value(); }
  T* operator->() { return &value(); }

  // REQUIRES: !ok()
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;                              // success
  Status(Error error) : err_(std::move(error)) {}  // NOLINT

  static Status Ok() { return Status(); }

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  // REQUIRES: !ok()
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

}  // namespace korvale
