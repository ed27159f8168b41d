/*
 * Checks the rules of Newer with a table of version pairs, the text String makes from FromBuild's
 * result, and the fields Get returns for the running build.
 */
#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace fh::buildinfo {
namespace {

TEST(BuildInfo, NewerComparesNumericParts) {
  struct Case {
    const char* candidate;
    const char* current;
    bool want;
  };
  // Parts compare as numbers, so "1.10" beats "1.9" though it sorts lower as text. Malformed text
  // on either side expects false: a "v" prefix, an "-rc1" suffix, a sign, an empty part, five
  // parts or six digits.
  const Case cases[] = {
      {"0.4.15", "0.4.14", true},  {"0.4.14", "0.4.14", false}, {"0.5", "0.4.99", true},
      {"1.0.0.1", "1.0", true},    {"1.2", "1.2.0", false},     {"1.10", "1.9", true},
      {"0.4.13", "0.4.14", false}, {"v0.5.0", "0.4.14", false}, {"0.5.0-rc1", "0.4.14", false},
      {"1", "0.4.14", false},      {"1.2.3.4.5", "0.4", false}, {"123456.1", "0.4", false},
      {"", "0.4.14", false},       {"0.5.0", "", false},        {"0.5.0", "v0.4", false},
      {"1..2", "0.1", false},      {"+1.2", "0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.candidate) + " over " + c.current);
    EXPECT_EQ(Newer(c.candidate, c.current), c.want);
  }
}

TEST(BuildInfo, StringShowsCommitAndModifiedFlag) {
  // Without a commit the whole parenthesis goes, even with the modified flag set.
  EXPECT_EQ(String(FromBuild("0.4.14", "", "true")), "0.4.14");
  EXPECT_EQ(String(FromBuild("0.4.14", "0123456789abcdef0123456789abcdef01234567", "false")),
            "0.4.14 (commit 0123456789ab)");
  EXPECT_EQ(String(FromBuild("0.4.14", "0123456789abcdef0123456789abcdef01234567", "true")),
            "0.4.14 (commit 0123456789ab, modified)");
  // A commit shorter than 12 characters stays whole, and "yes" does not count as modified.
  EXPECT_EQ(String(FromBuild("0.4.14", "abc", "yes")), "0.4.14 (commit abc)");
}

TEST(BuildInfo, GetCarriesTheBuildsVersion) {
  Info i = Get();
  EXPECT_EQ(i.Version, FH_VERSION);
  EXPECT_LE(i.Commit.size(), 12u);
  EXPECT_EQ(i.Arch, "amd64");
}

}  // namespace
}  // namespace fh::buildinfo
