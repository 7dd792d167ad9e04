/*
 * Builds errors and their cause chains; Wrap prefixes the message and keeps a shared copy of the
 * cause, which Is and Root then walk.
 */
#include "internal/base/error.h"

namespace zavro::base {

Error::Error(std::string message, Code code) : message_(std::move(message)), code_(code) {}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string message;
  message.reserve(context.size() + 2 + cause.message_.size());
  message.append(context).append(": ").append(cause.message_);
  Error wrapped(std::move(message), cause.code_);
  // The cause is copied into shared ownership, so the wrapped error stays valid after the caller's
  // copy is gone and copies of the wrapper share it.
  wrapped.cause_ = std::make_shared<const Error>(cause);
  return wrapped;
}

bool Error::Is(Code code) const {
  // Checks the outer error first, so a code set on a wrapper and one buried in its cause both
  // count.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->code_ == code) return true;
  }
  return false;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

Error Canceled() { return Error("context canceled", Code::kCanceled); }
Error DeadlineExceeded() { return Error("context deadline exceeded", Code::kDeadlineExceeded); }
Error NotFound(std::string message) { return Error(std::move(message), Code::kNotFound); }

}  // namespace zavro::base
