// Error kinds. Every failure that reaches a user is one of these exceptions,
// and its what() text is written for that user.
#pragma once

#include <stdexcept>
#include <string>

namespace corvane {

// Base of our error kinds; kind() names the kind for messages that need a
// word when the error carries no text of its own.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  [[nodiscard]] virtual const char* kind() const noexcept { return "Error"; }
};

// A setting or a request that breaks a rule; shown to the user as it is.
class ValidationError : public Error {
 public:
  using Error::Error;
  [[nodiscard]] const char* kind() const noexcept override { return "ValidationError"; }
};

// A reply with HTTP status 400 or above; the body was not looked at.
class HttpStatusError : public Error {
 public:
  HttpStatusError(int status, const std::string& message) : Error(message), status_(status) {}
  explicit HttpStatusError(int status)
      : Error("HTTP status " + std::to_string(status)), status_(status) {}
  [[nodiscard]] int status() const noexcept { return status_; }
  [[nodiscard]] const char* kind() const noexcept override { return "HttpStatusError"; }

 private:
  int status_;
};

// The peer could not be reached, the connection broke, a time-out expired
// or the certificate was refused.
class TransportError : public Error {
 public:
  using Error::Error;
  [[nodiscard]] const char* kind() const noexcept override { return "TransportError"; }
};

// A reply arrived but its body is not what the protocol promises (not JSON).
class BodyError : public Error {
 public:
  using Error::Error;
  [[nodiscard]] const char* kind() const noexcept override { return "BodyError"; }
};

// The broker connection is gone; the engine's run loop reconnects.
class ConnectionLost : public Error {
 public:
  using Error::Error;
  [[nodiscard]] const char* kind() const noexcept override { return "ConnectionLost"; }
};

// Any failure of the self-updater.
class UpdateError : public Error {
 public:
  using Error::Error;
  [[nodiscard]] const char* kind() const noexcept override { return "UpdateError"; }
};

// The kind name of any exception: ours name themselves, others are generic.
inline const char* error_kind(const std::exception& e) {
  if (const auto* ours = dynamic_cast<const Error*>(&e)) return ours->kind();
  return "Exception";
}

}  // namespace corvane
