/*
 * Defines and parses command-line flags in the manner of Go's flag package. Each definition stores
 * its value on the heap and registers a Flag whose setter writes to it; the caller keeps the
 * returned pointer and reads it after Parse. Parse walks the arguments from the left, gives each
 * value to its flag's setter and leaves what follows the flags in rest_. Flags have to be defined
 * before Parse runs, and a failed parse keeps the values set before the failure.
 */
#include "base/flags.h"

#include <algorithm>

#include "base/text.h"

namespace fh {

// Defining a name twice replaces the first flag: the pointer returned for it stays valid but no
// longer follows the arguments.
FlagSet::Flag& FlagSet::add(const std::string& name, Flag f) {
  return flags_[name] = std::move(f);
}

std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  // The value has its own allocation, so the returned pointer and the setter's copy of it hold
  // even if the container moves its elements.
  auto& p = strings_.emplace_back(std::make_unique<std::string>(def));
  std::string* v = p.get();
  // The default is kept as text for the help, together with whether it is the type's zero value,
  // in which case the help leaves it out.
  add(name, Flag{std::move(usage), Quote(def), "string", false, def.empty(), [v](const std::string& s) -> Result<> {
                   *v = s;
                   return {};
                 }});
  return v;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  auto& p = bools_.emplace_back(std::make_unique<bool>(def));
  bool* v = p.get();
  // The type name is empty because a bool takes no separate argument for the help to show.
  add(name, Flag{std::move(usage), def ? "true" : "false", "", true, !def, [v](const std::string& s) -> Result<> {
                   // strconv.ParseBool's spellings
                   static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
                   static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
                   for (const char* y : yes) {
                     if (s == y) return *v = true, Result<>{};
                   }
                   for (const char* n : no) {
                     if (s == n) return *v = false, Result<>{};
                   }
                   return Error("parse error");
                 }});
  return v;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  auto& p = ints_.emplace_back(std::make_unique<int64_t>(def));
  int64_t* v = p.get();
  add(name, Flag{std::move(usage), std::to_string(def), "int", false, def == 0, [v](const std::string& s) -> Result<> {
                   long long n = 0;
                   // Parsed into a local first, so bad text leaves the stored value as it was.
                   if (!ParseInt(s, n)) return Error("parse error");
                   *v = n;
                   return {};
                 }});
  return v;
}

Duration* FlagSet::DurationFlag(const std::string& name, Duration def, std::string usage) {
  auto& p = durations_.emplace_back(std::make_unique<Duration>(def));
  Duration* v = p.get();
  add(name, Flag{std::move(usage), FormatDuration(def), "duration", false, def.count() == 0,
                 [v](const std::string& s) -> Result<> {
                   auto d = ParseDuration(s);
                   if (!d) return Error("parse error");
                   *v = *d;
                   return {};
                 }});
  return v;
}

// Records the name only after the setter succeeds. A repeated flag is recorded again and its last
// value stands.
Result<> FlagSet::setFlag(Flag& f, const std::string& name, const std::string& value) {
  if (auto r = f.set(value); !r) {
    if (f.isBool) return Errorf("invalid boolean value {:?} for -{}: {}", value, name, r.error().message());
    return Errorf("invalid value {:?} for flag -{}: {}", value, name, r.error().message());
  }
  set_.push_back(name);
  return {};
}

// Tells a flag that was given from one left alone, even when the value given equals the default.
bool FlagSet::WasSet(const std::string& name) const {
  return std::find(set_.begin(), set_.end(), name) != set_.end();
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  rest_.clear();
  size_t i = 0;
  auto fail = [&](const std::string& msg) {
    err << msg << "\n";
    PrintUsage(err);
    return Outcome::kError;
  };
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // "-" alone and plain words end the flags
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags and is dropped
        ++i;
        break;
      }
    }
    std::string body = a.substr(dashes);
    // Refuses forms such as "---x" and "-=x", which leave no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + a);
    ++i;
    std::string name = body;
    std::string value;
    bool hasValue = false;
    // Splits at the first equals sign: "-env=A=b" gives the name env and the value "A=b", and
    // "-env=" gives an empty value that still counts as given.
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when the name is not defined, so a program can have its own help or h flag.
      if (name == "help" || name == "h") {
        PrintUsage(err);
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + name);
    }
    Flag& f = it->second;
    if (f.isBool) {
      // A bool never takes the next argument: in "-v false", v becomes true and the plain word
      // ends the flags. Turning it off needs "-v=false".
      if (!hasValue) value = "true";
    } else if (!hasValue) {
      if (i >= args.size()) return fail("flag needs an argument: -" + name);
      // The next argument is taken whole even if it starts with a dash, so "-n -5" gives n the
      // value "-5".
      value = args[i++];
    }
    if (auto r = setFlag(f, name, value); !r) return fail(r.error().message());
  }
  // i stands at the first argument not consumed: with a bool v, "-v a -x" leaves "a" and "-x".
  // After help or an error rest_ stays empty.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

void FlagSet::PrintDefaults(std::ostream& out) const {
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    // The type name counts towards the length tested below: "  -v" has four characters and keeps
    // its help beside it, while "  -n int" has eight and puts it on the next line.
    if (!f.typeName.empty()) line += " " + f.typeName;
    // Go puts the help of a one-letter flag on the same line, others on the next.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.usage;
    if (!f.zeroDefault) line += " (default " + f.defText + ")";
    out << line << "\n";
  }
}

void FlagSet::PrintUsage(std::ostream& out) const {
  // A custom usage_ replaces the whole text, the list of defaults included.
  if (usage_) {
    usage_(out);
    return;
  }
  out << "Usage of " << name_ << ":\n";
  PrintDefaults(out);
}

}  // namespace fh
