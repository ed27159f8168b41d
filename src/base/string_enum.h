// String-backed enumerations: named constants, any string held and round-tripped.
#pragma once

#include <string>
#include <string_view>

namespace fh {

// Derive `class RunState : public StringEnum<RunState>` and give it
// `static constexpr std::string_view kQueued = "QUEUED";` constants. Unknown values are kept
// as they are, so a record read from a newer peer writes back unchanged.
template <class Derived>
class StringEnum {
 public:
  StringEnum() = default;
  StringEnum(std::string v) : v_(std::move(v)) {}  // NOLINT: implicit from text by design
  StringEnum(std::string_view v) : v_(v) {}        // NOLINT
  StringEnum(const char* v) : v_(v) {}             // NOLINT
  const std::string& str() const { return v_; }
  bool empty() const { return v_.empty(); }
  friend bool operator==(const Derived& a, const Derived& b) { return a.v_ == b.v_; }
  friend bool operator==(const Derived& a, std::string_view b) { return a.v_ == b; }
  friend auto operator<=>(const Derived& a, const Derived& b) { return a.v_ <=> b.v_; }

 private:
  std::string v_;
};

}  // namespace fh
