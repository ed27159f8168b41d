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

// A fixed error that callers test for by identity (err.is(kNotFound)), never by text.
struct Sentinel {
  std::string_view text;
};

inline constexpr Sentinel kCanceled{"context canceled"};
inline constexpr Sentinel kDeadlineExceeded{"context deadline exceeded"};

// Error holds this layer's text, an optional OS error code, an optional fixed identity and
// the error it wraps. Copies share the cause chain; an Error is immutable once built.
class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}
  Error(const Sentinel& s) : text_(s.text), sentinel_(&s) {}  // NOLINT: sentinels convert implicitly

  // Returns a new error whose text is `context` and whose cause is this error.
  [[nodiscard]] Error wrap(std::string context) const&;
  [[nodiscard]] Error wrap(std::string context) &&;

  // The whole chain joined with ": ", an OS code's description ending its layer.
  std::string message() const;
  // This layer's text alone.
  const std::string& text() const { return text_; }
  // True when this error or any cause is `s`.
  bool is(const Sentinel& s) const;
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
