// Command-line flags read the way Go's flag package reads them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace fh {

// A FlagSet knows its flags and reads "-name value", "-name=value" (one or two dashes),
// "-name" for booleans, stopping at the first argument that is not a flag or after "--".
// Values live in the FlagSet: the pointers it returns stay valid while it does.
class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  std::string* String(const std::string& name, std::string def, std::string usage);
  bool* Bool(const std::string& name, bool def, std::string usage);
  int64_t* Int(const std::string& name, int64_t def, std::string usage);
  Duration* DurationFlag(const std::string& name, Duration def, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // Reads the arguments (without the program name). Help (-h, -help) prints the usage to
  // `err` and gives kHelp; a bad flag prints the parser's message and the usage to `err` and
  // gives kError. Programs turn these into exit status 0 and 2.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);

  // The arguments after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // Names of the flags set on the command line.
  bool WasSet(const std::string& name) const;
  // "Usage of NAME:" and each flag with its type, help text and non-zero default.
  void PrintUsage(std::ostream& out) const;
  // The flag list alone (Go's PrintDefaults).
  void PrintDefaults(std::ostream& out) const;
  // Replaces the usage printer (a program with its own usage text).
  void SetUsage(std::function<void(std::ostream&)> usage) { usage_ = std::move(usage); }

 private:
  struct Flag {
    std::string usage;
    std::string defText;
    std::string typeName;  // "" for booleans
    bool isBool = false;
    bool zeroDefault = true;
    std::function<Result<>(const std::string&)> set;
  };
  Flag& add(const std::string& name, Flag f);
  Result<> setFlag(Flag& f, const std::string& name, const std::string& value);

  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::vector<std::unique_ptr<bool>> bools_;
  std::vector<std::unique_ptr<int64_t>> ints_;
  std::vector<std::unique_ptr<Duration>> durations_;
  std::vector<std::string> rest_;
  std::vector<std::string> set_;
  std::function<void(std::ostream&)> usage_;
};

}  // namespace fh
