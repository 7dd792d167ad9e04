// Error values.
//
// Every fallible operation returns an Error (or a Result<T>, see result.h)
// instead of throwing across a package boundary. An Error carries the full
// message a caller would log or show, an optional Code that callers may test,
// and an optional cause: wrapping an error ("ctrl: ferx-db unreachable: ...")
// keeps the original reachable through cause() and Is().
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zavro::base {

// Broad classes of failure that callers branch on. Most errors are kUnknown;
// a code is only worth setting where somebody tests for it.
enum class Code {
  kUnknown,
  kCanceled,          // the caller's Context was cancelled
  kDeadlineExceeded,  // the caller's Context ran out of time
  kNotFound,          // a looked-up row, file or key does not exist
  kInvalidArgument,   // the input was refused
  kUnavailable,       // a peer could not be reached or the connection broke
  kEngine,            // the database engine answered with an error
};

class Error {
 public:
  explicit Error(std::string message, Code code = Code::kUnknown);

  // Returns an error whose message is "<context>: <cause message>" and whose
  // cause is `cause`; the code is inherited from the cause.
  static Error Wrap(std::string_view context, const Error& cause);

  const std::string& message() const { return message_; }
  Code code() const { return code_; }

  // The wrapped error, or nullptr when this error is the root.
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error in its cause chain has `code`.
  bool Is(Code code) const;

  // The innermost error of the chain (this one when there is no cause).
  const Error& Root() const;

  // Free-form detail for errors that carry one (an engine's SQLSTATE, for
  // example); empty otherwise. Not part of the message.
  const std::string& detail() const { return detail_; }
  Error& set_detail(std::string detail) {
    detail_ = std::move(detail);
    return *this;
  }

 private:
  std::string message_;
  Code code_;
  std::string detail_;
  std::shared_ptr<const Error> cause_;
};

// Shorthands for the codes callers test.
Error Canceled();
Error DeadlineExceeded();
Error NotFound(std::string message);

}  // namespace zavro::base
