// Errors as values: a message chain with an optional OS code and fixed identities.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace fh {

// What kind of failure an error is, for code that answers for it to someone else (the console
// turns it into an HTTP status). Only fixed errors carry a kind; everything else is internal.
enum class ErrorKind {
  kInternal,     // our fault, or not known to be anyone else's
  kNotFound,     // the thing asked for does not exist
  kInvalid,      // the caller's request is wrong and can be corrected
  kConflict,     // the request is sound but clashes with how the thing is managed
  kUnavailable,  // busy or stopping: the same request may succeed later
};

// A fixed error that callers test for by identity (err.is(kNotFound)), never by text.
struct Sentinel {
  std::string_view text;
  ErrorKind kind = ErrorKind::kInternal;
};

inline constexpr Sentinel kCanceled{"context canceled", ErrorKind::kUnavailable};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded", ErrorKind::kUnavailable};

// Identities for errors whose words vary with what failed: Error(kNotFoundError, "backup \"x\" not
// found") reads as its own text and is found by is(kNotFoundError) and kind().
inline constexpr Sentinel kNotFoundError{"not found", ErrorKind::kNotFound};
inline constexpr Sentinel kInvalidInput{"invalid input", ErrorKind::kInvalid};
inline constexpr Sentinel kConflictError{"conflict", ErrorKind::kConflict};
inline constexpr Sentinel kUnavailableError{"temporarily unavailable", ErrorKind::kUnavailable};

// Error holds this layer's text, an optional OS error code, an optional fixed identity and
// the error it wraps. Copies share the cause chain; an Error is immutable once built.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}
  Error(const Sentinel& s) : text_(s.text), sentinel_(&s) {}  // NOLINT: sentinels convert implicitly
  // A fixed identity with a text of its own, for a failure whose words name what failed
  // ("the folder /x does not exist") while callers still test it with is(s) and kind().
  Error(const Sentinel& s, std::string text) : text_(std::move(text)), sentinel_(&s) {}

  // Returns a new error whose text is `context` and whose cause is this error.
  [[nodiscard]] Error wrap(std::string context) const&;
  [[nodiscard]] Error wrap(std::string context) &&;
  // The same, with `s` as the new layer's identity: a lower failure recognised at a boundary
  // ("dial tcp ...: refused" becomes "cannot reach the backup server") keeps its words below.
  [[nodiscard]] Error wrap(const Sentinel& s, std::string context) const&;
  [[nodiscard]] Error wrap(const Sentinel& s, std::string context) &&;

  // The whole chain joined with ": ", an OS code's description ending its layer.
  std::string message() const;
  // This layer's text alone.
  const std::string& text() const { return text_; }
  // True when this error or any cause is `s`.
  bool is(const Sentinel& s) const;
  // The kind of the outermost fixed error in the chain that has one; kInternal when none has.
  ErrorKind kind() const;
  // The first OS code in the chain, or an empty code.
  std::error_code code() const;
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::error_code code_;
  const Sentinel* sentinel_ = nullptr;
  std::shared_ptr<const Error> cause_;
};

// Builds an error from a format, as fmt::format would.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// An OS failure: `op` names what failed; the code carries errno or GetLastError().
inline Error OsError(std::string op, std::error_code code) {
  return Error(std::move(op), code);
}

// Result<T> is std::expected<T, Error> that must not be ignored. An Error converts into a
// failed Result directly, so functions can `return Errorf(...)` or `return err.wrap(...)`.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(Error e) : Base(std::unexpect, std::move(e)) {}    // NOLINT: implicit by design
  Result(std::unexpected<Error> e) : Base(std::move(e)) {}  // NOLINT
};

template <>
class [[nodiscard]] Result<void> : public std::expected<void, Error> {
 public:
  using Base = std::expected<void, Error>;
  using Base::Base;
  Result() = default;
  Result(Error e) : Base(std::unexpect, std::move(e)) {}    // NOLINT: implicit by design
  Result(std::unexpected<Error> e) : Base(std::move(e)) {}  // NOLINT
};

inline Result<> Ok() {
  return {};
}

}  // namespace fh

template <>
struct fmt::formatter<fh::Error> : fmt::formatter<std::string> {
  auto format(const fh::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
