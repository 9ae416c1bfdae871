#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace trelvo::utils {

// An error value: a message and, when it wraps another error, that error as its cause.
// Errors travel through std::expected; they are never thrown across layers.
class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  // An error the system reported, so that an edge can tell the requester's fault (a name
  // too long) from its own without reading the message.
  Error(std::string message, std::error_code code) : message_(std::move(message)), code_(code) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  const std::string& message() const { return message_; }
  // The system's error of this error itself (not of its cause); empty when there is none.
  std::error_code code() const { return code_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// A fresh error whose message is formatted ("%s"/"%d" style, as fmt "{}").
template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps `cause` under a sentence of our own; the single "{}" takes the cause's message
// (the "%w" of the message formats) and the new error keeps the cause.
inline Error wrap(fmt::format_string<const std::string&> format, Error cause) {
  std::string message = fmt::format(format, cause.message());
  return Error(std::move(message), std::move(cause));
}

}  // namespace trelvo::utils
