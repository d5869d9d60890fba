// Errors are values: a Chinese text, an optional machine code and the cause it wraps.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kiv::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, std::string code = {});

  // A sentinel: an error with an identity that Is() recognises through any wrapping.
  static Error Sentinel(std::string text, std::string code = {});

  // The full text, e.g. "读取配置失败：open config.json: permission denied".
  const std::string& Text() const { return text_; }
  const std::string& Code() const { return code_; }
  // The wrapped cause, or nullptr.
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the identity of `target`.
  bool Is(const Error& target) const;

  // The first machine code found along the chain, or empty.
  std::string_view FirstCode() const;

  friend Error Wrap(std::string_view prefix, const Error& cause);
  friend Error WithCode(std::string code, const Error& cause);

 private:
  std::string text_;
  std::string code_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> identity_;
};

// Builds prefix + cause.Text(), keeping `cause` for Is(). The prefix carries the
// full-width colon itself: Wrap("读取配置失败：", err).
Error Wrap(std::string_view prefix, const Error& cause);
// The same text with a machine code attached.
Error WithCode(std::string code, const Error& cause);

template <typename T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(std::string text, std::string code = {}) {
  return std::unexpected(Error(std::move(text), std::move(code)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

// Text of a system error number, as strerror gives it.
std::string ErrnoText(int err);
// An error "<what>: <strerror(err)>".
Error ErrnoError(std::string_view what, int err);

}  // namespace kiv::base
