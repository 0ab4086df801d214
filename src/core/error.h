// Error values: a message, an optional wrapped cause, joined members, and an
// identity for fixed errors so callers can test the cause through wrappings.
// Success is tested with an explicit ok() on both Error and Result<T>; both are
// [[nodiscard]] so a dropped failure is a compile-time warning.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kb {

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error

  // A new error with its own identity.
  static Error New(std::string message);
  // "context: cause"; Is() still finds the cause.
  static Error Wrap(std::string_view context, const Error& cause);
  // An error whose text is `message` and whose chain continues with `cause`
  // (for messages that do not follow the "context: cause" shape).
  static Error WithCause(std::string message, const Error& cause);

  bool ok() const { return rep_ == nullptr; }
  const std::string& Message() const;

  friend bool Is(const Error& err, const Error& target);
  friend Error Join(const std::vector<Error>& errs);

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
    std::vector<std::shared_ptr<const Rep>> members;  // joined errors
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  static bool IsRep(const Rep* rep, const Rep* target);
  std::shared_ptr<const Rep> rep_;
};

// True when `target` is `err` or appears in its chain of causes or joined members.
bool Is(const Error& err, const Error& target);
// The non-empty members joined by line feeds; no error when all are empty.
Error Join(const std::vector<Error>& errs);

// A value or the error that kept it from being made. A thin class rather than
// an alias so that it can be [[nodiscard]]; it is a std::expected in every other way.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(Base base) : Base(std::move(base)) {}

  bool ok() const { return this->has_value(); }
};

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error::New(std::move(message)));
}

// Fixed errors shared across the system.
const Error& ErrCanceled();          // "context canceled"
const Error& ErrDeadlineExceeded();  // "context deadline exceeded"
const Error& ErrTimeout();           // "i/o timeout": a stream deadline passed
const Error& ErrEOF();               // "EOF"
const Error& ErrUnexpectedEOF();     // "unexpected EOF"
const Error& ErrClosed();            // "use of closed connection"

}  // namespace kb
