// Errors as values: Error, Result<T> and Status.
//
// An Error holds a message, an optional kind (a sentinel such as "recoverable
// error" or "context canceled") and an optional wrapped cause. what() gives the
// whole chain as "outer: cause", and is(kind) reports whether any error of the
// chain has the kind. Exceptions from libraries are turned into Error at the
// edge; no exception crosses a component boundary.
#pragma once

#include <algorithm>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace tarvo::core {

// A sentinel that classifies errors. Kinds compare by identity: define each as
// one object with static storage and test with Error::is.
class ErrorKind {
 public:
  constexpr explicit ErrorKind(std::string_view name) : name_(name) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;

  constexpr std::string_view name() const { return name_; }

 private:
  std::string_view name_;
};

class Error {
 public:
  // An error with a message of its own.
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The sentinel error of a kind: its message is the kind's name.
  Error(const ErrorKind& kind) : message_(kind.name()), kind_(&kind) {}  // NOLINT: implicit by design
  // An error of a kind with its own message.
  Error(const ErrorKind& kind, std::string message) : message_(std::move(message)), kind_(&kind) {}
  // An error that wraps a cause: what() reads "message: cause".
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}
  // An error of a kind that wraps a cause. With an empty message, the error
  // only marks the cause with the kind and what() is the cause's text.
  Error(const ErrorKind& kind, std::string message, Error cause)
      : message_(std::move(message)), kind_(&kind), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // The whole chain: "outer: middle: cause"; empty messages are skipped.
  std::string what() const;
  // This error's own message, without its cause.
  const std::string& message() const { return message_; }
  const ErrorKind* kind() const { return kind_; }
  // The wrapped cause, or null.
  const Error* cause() const { return cause_.get(); }
  // True when this error or any error it wraps has the kind.
  bool is(const ErrorKind& kind) const;

  // This error wrapped under an outer message.
  Error wrap(std::string outer) const& { return Error(std::move(outer), *this); }
  Error wrap(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline Status Ok() { return {}; }

// Failure values for returning from functions that give Result or Status:
//   return Fail("failed to parse {}", name);
//   return Fail(cause, "failed to open {}", path);   // "failed to open p: cause"
inline std::unexpected<Error> Fail(Error error) { return std::unexpected<Error>(std::move(error)); }

template <class... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...)));
}

template <class... Args>
std::unexpected<Error> Fail(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected<Error>(Error(fmt::format(format, std::forward<Args>(args)...), std::move(cause)));
}

// An Error with a formatted message.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace tarvo::core

namespace tarvo {
using core::Error;
using core::Errorf;
using core::ErrorKind;
using core::Fail;
using core::Ok;
using core::Result;
using core::Status;
}  // namespace tarvo

// Formats as the text of what(). The text is copied to the output by hand
// rather than through fmt::format_to or the string formatter: those call
// out-of-line members of libfmt whose names clang mangles differently from
// the GCC build of the library, so a clang-built program could not link.
template <>
struct fmt::formatter<tarvo::core::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const tarvo::core::Error& e, fmt::format_context& ctx) const {
    const std::string text = e.what();
    return std::copy(text.begin(), text.end(), ctx.out());
  }
};
