/*
 * Builds and searches chains of error values. Wrap and WithCode put a new outer error before a
 * copy of the cause, and Is and FirstCode walk from the outermost error inwards.
 */
#include "base/error.h"

#include <cstring>

namespace kiv::base {

Error::Error(std::string text, std::string code) : text_(std::move(text)), code_(std::move(code)) {}

Error Error::Sentinel(std::string text, std::string code) {
  Error e(std::move(text), std::move(code));
  // The address of this allocation is the identity, not the 0 in it. Copies share it and still
  // match; a second sentinel with the same text does not.
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

bool Error::Is(const Error& target) const {
  // Without this test, two errors lacking an identity would match as equal null pointers.
  if (!target.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->identity_ == target.identity_) return true;
  }
  return false;
}

std::string_view Error::FirstCode() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (!e->code_.empty()) return e->code_;
  }
  return {};
}

// The new error has no code of its own; FirstCode still finds the cause's.
Error Wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + cause.text_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

// The outer code hides those further in, because FirstCode stops at the first non-empty one.
Error WithCode(std::string code, const Error& cause) {
  Error e(cause.text_, std::move(code));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

std::string ErrnoText(int err) {
  char buf[256];
#ifdef _WIN32
  if (strerror_s(buf, sizeof buf, err) != 0) return "error " + std::to_string(err);
  return buf;
#else
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return s;
#endif
}

Error ErrnoError(std::string_view what, int err) {
  return Error(std::string(what) + ": " + ErrnoText(err));
}

}  // namespace kiv::base
