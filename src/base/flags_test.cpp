/*
 * Runs the flag parser over short argument lists for a program with two flags and compares the
 * outcome, the flag values, the leftover arguments and the printed text. Each test goes through
 * one helper that builds a fresh FlagSet and returns copies, so nothing carries over from one case
 * to the next.
 */
#include "base/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace fh {
namespace {

// Holds copies of the values, because the pointers a FlagSet hands out die with it when the helper
// returns.
struct Parsed {
  FlagSet::Outcome outcome;
  std::string config;
  bool version;
  std::vector<std::string> rest;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  FlagSet fs("fhagent");
  std::string* config = fs.String("config", "fernhollow-agent.json", "path to the agent config JSON");
  bool* version = fs.Bool("version", false, "print the version and exit");
  std::ostringstream err;
  // The flag pointers hold their defaults until this call, so they are read only after it.
  auto outcome = fs.Parse(args, err);
  return {outcome, *config, *version, fs.Args(), err.str()};
}

TEST(Flags, AcceptsGoSpellings) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config;
    bool version;
    std::vector<std::string> rest;
  };
  // A boolean takes a value only after "=": for "-version false" the flag becomes true, and
  // "false" is the first non-flag argument, so it lands in rest.
  const Case cases[] = {
      {"none", {}, "fernhollow-agent.json", false, {}},
      {"separate value", {"-config", "a.json"}, "a.json", false, {}},
      {"equals", {"-config=b.json"}, "b.json", false, {}},
      {"two dashes", {"--config", "c.json", "--version"}, "c.json", true, {}},
      {"bool with value", {"-version=false"}, "fernhollow-agent.json", false, {}},
      {"stops at first non-flag", {"run", "-version"}, "fernhollow-agent.json", false, {"run", "-version"}},
      {"double dash ends flags", {"--", "-version"}, "fernhollow-agent.json", false, {"-version"}},
      {"value may start with a dash", {"-config", "-x.json"}, "-x.json", false, {}},
      {"bool does not take the next word", {"-version", "false"}, "fernhollow-agent.json", true, {"false"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse(c.args);
    ASSERT_EQ(p.outcome, FlagSet::Outcome::kOk) << p.err;
    EXPECT_EQ(p.config, c.config);
    EXPECT_EQ(p.version, c.version);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(Flags, ErrorsPrintTheMessageAndTheFlagList) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"-version=maybe"}, "invalid boolean value \"maybe\" for -version: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto p = parse(c.args);
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kError);
    // The prefix check fixes the order as well: message first, usage right after it.
    EXPECT_TRUE(p.err.starts_with(std::string(c.message) + "\nUsage of fhagent:\n")) << p.err;
    EXPECT_NE(p.err.find("  -config string\n    \tpath to the agent config JSON (default \"fernhollow-agent.json\")\n"),
              std::string::npos)
        << p.err;
    // No type name and no default follow here, since the flag is boolean and false is its zero
    // value.
    EXPECT_NE(p.err.find("  -version\n    \tprint the version and exit\n"), std::string::npos) << p.err;
  }
}

TEST(Flags, HelpIsNotAnError) {
  for (const char* h : {"-h", "-help", "--help"}) {
    SCOPED_TRACE(h);
    auto p = parse({h});
    EXPECT_EQ(p.outcome, FlagSet::Outcome::kHelp);
    // Help prints the usage with no message line before it.
    EXPECT_TRUE(p.err.starts_with("Usage of fhagent:\n"));
  }
}

}  // namespace
}  // namespace fh
