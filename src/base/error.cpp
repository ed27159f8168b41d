/*
 * Builds and reads chains of errors. Each wrap puts a new outer layer in front and holds the old
 * error as a shared, constant cause. The queries walk from the outermost layer down: message()
 * joins what it finds, while is(), kind() and code() stop at the first match.
 */
#include "base/error.h"

namespace fh {

Error Error::wrap(std::string context) const& {
  Error e(std::move(context));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

Error Error::wrap(std::string context) && {
  Error e(std::move(context));
  e.cause_ = std::make_shared<const Error>(std::move(*this));
  return e;
}

Error Error::wrap(const Sentinel& s, std::string context) const& {
  Error e = wrap(std::move(context));
  // Only the address is kept, so the sentinel has to outlive the error and its copies.
  e.sentinel_ = &s;
  return e;
}

Error Error::wrap(const Sentinel& s, std::string context) && {
  Error e = std::move(*this).wrap(std::move(context));
  e.sentinel_ = &s;
  return e;
}

std::string Error::message() const {
  std::string out;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    std::string layer = e->text_;
    if (e->code_) {
      std::string desc = e->code_.message();
      // Windows system messages end in ".\r\n": the line end goes, the full stop stays. A
      // description that was nothing but line ends adds nothing to the layer.
      while (!desc.empty() && (desc.back() == '\n' || desc.back() == '\r' || desc.back() == ' ')) {
        desc.pop_back();
      }
      // With no text of its own the layer is the description alone, without a leading colon.
      if (!desc.empty()) layer = layer.empty() ? desc : layer + ": " + desc;
    }
    if (layer.empty()) continue;
    if (!out.empty()) out += ": ";
    out += layer;
  }
  return out;
}

bool Error::is(const Sentinel& s) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->sentinel_ == &s) return true;
  }
  return false;
}

ErrorKind Error::kind() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // A sentinel of kind kInternal does not end the search, so a more telling kind deeper down
    // still counts.
    if (e->sentinel_ != nullptr && e->sentinel_->kind != ErrorKind::kInternal) return e->sentinel_->kind;
  }
  return ErrorKind::kInternal;
}

std::error_code Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_) return e->code_;
  }
  return {};
}

}  // namespace fh
