#pragma once
// Errors are values: every operation that can fail across a module boundary
// returns Result<T>, which holds either a T or an Error (a kind and a text).

#include <cerrno>
#include <string>
#include <utility>
#include <variant>

namespace tarno {

// The kinds that callers tell apart; the text is what reaches the user.
enum class ErrorKind {
  other,
  os,              // an operating-system error: text is "message (os error N)"
  invalid_data,    // malformed or refused input ("control message too large", JSON errors)
  unexpected_eof,  // "early eof"
  write_zero,      // "write zero"
  timed_out,
  connection,      // the connection or endpoint failed ("closed by peer: ...", "connection lost")
  stream,          // the peer reset or stopped a stream
  tls,
  not_found,
  cancelled,
};

struct Error {
  ErrorKind kind = ErrorKind::other;
  std::string text;

  static Error make(ErrorKind kind, std::string text) { return Error{kind, std::move(text)}; }
  // The system's message for errno value `err`, followed by " (os error N)".
  static Error from_errno(int err);
  static Error from_errno() { return from_errno(errno); }
};

struct Ok {};

template <class T = Ok>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

using Status = Result<Ok>;

}  // namespace tarno
