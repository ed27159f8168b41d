/*
 * Exercises the selection rules through the public calls of Set and, at the end, the case folding
 * they rest on. The fixture tests start from one include with one exclusion below it; the others
 * build their own set. Stored marks are checked as well as derived states, because a leftover mark
 * can go unnoticed in the state of a single path.
 */
#include "selection/selection.h"

#include <gtest/gtest.h>

#include "selection/fold.h"

namespace fh::selection {
namespace {

using enum CheckState;

// A set that has ticked C:\Users\Ann and unticked its AppData folder, as in the picker.
class AnnSelected : public ::testing::Test {
 protected:
  void SetUp() override {
    set_.Select(R"(C:\Users\Ann)");
    set_.Deselect(R"(C:\Users\Ann\AppData)");
  }
  // Google Test builds a new fixture for each test, so marks never carry over. The false makes
  // paths compare without regard to case.
  Set set_{false};
};

TEST_F(AnnSelected, ExclusionMakesParentsPartlyChecked) {
  struct Case {
    const char* path;
    CheckState want;
  };
  static constexpr Case kCases[] = {
      {R"(C:\Users\Ann)", kPartial},
      {R"(C:\Users\Ann\Documents)", kChecked},
      {R"(C:\Users\Ann\AppData\Local)", kUnchecked},
      {R"(C:\Users)", kPartial},
      {"", kPartial},  // no segments, but marks exist
      {R"(D:\)", kUnchecked},
      {"c:/users//ann/./documents/", kChecked},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(set_.State(c.path), c.want);
  }
  EXPECT_EQ(set_.Sources(), (std::vector<Source>{{R"(C:\Users\Ann)", {"/AppData"}}}));
}

TEST_F(AnnSelected, SelectingTheExcludedFolderAgainUndoesTheExclusion) {
  // AppData inherits the selection from Ann, so its exclusion is erased and no second include is
  // stored.
  set_.Select(R"(C:\Users\Ann\AppData)");
  EXPECT_EQ(set_.State(R"(C:\Users\Ann)"), kChecked);
  EXPECT_TRUE(set_.Excludes().empty());
  EXPECT_EQ(set_.Includes(), std::vector<std::string>{R"(C:\Users\Ann)"});
  EXPECT_EQ(set_.Sources(), (std::vector<Source>{{R"(C:\Users\Ann)", {}}}));
}

TEST_F(AnnSelected, DeselectingTheRootRemovesEveryMark) {
  // Nothing encloses Ann, so its own mark is erased instead of becoming an exclusion, and the
  // AppData mark goes because it lies below.
  set_.Deselect(R"(C:\Users\Ann)");
  EXPECT_TRUE(set_.Includes().empty());
  EXPECT_TRUE(set_.Excludes().empty());
  EXPECT_TRUE(set_.Sources().empty());
  EXPECT_EQ(set_.State(""), kUnchecked);
  EXPECT_EQ(set_.State(R"(C:\Users\Ann\AppData)"), kUnchecked);
}

TEST(Set, SelectingAnAncestorAbsorbsInnerSelections) {
  Set set(false);
  set.Select(R"(D:\Data\Photos)");
  set.Select(R"(D:\Data)");
  EXPECT_EQ(set.Includes(), std::vector<std::string>{R"(D:\Data)"});
  auto sources = set.Sources();
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].Root, R"(D:\Data)");
  // Pins the saved form: an empty exclusion list is encoded as null, not as [].
  EXPECT_EQ(json::Marshal(json::Encode(sources[0])), R"({"root":"D:\\Data","excludes":null})");
}

TEST(Set, ReselectedFolderInsideAnExclusionIsItsOwnSource) {
  Set set(false);
  set.Select(R"(C:\A)");
  set.Deselect(R"(C:\A\B)");
  set.Select(R"(C:\A\B\C)");
  // C:\A still excludes the whole of B, so the folder selected again inside it needs a source of
  // its own.
  EXPECT_EQ(set.Sources(), (std::vector<Source>{{R"(C:\A)", {"/B"}}, {R"(C:\A\B\C)", {}}}));
  EXPECT_EQ(set.State(R"(C:\A\B)"), kPartial);
  EXPECT_EQ(set.State(R"(C:\A\B\C\D)"), kChecked);
  EXPECT_EQ(set.State(R"(C:\A\B\X)"), kUnchecked);
}

TEST(Set, ExclusionsBelongToTheInnermostSelectedFolder) {
  Set set(false);
  set.Select(R"(C:\A)");
  set.Deselect(R"(C:\A\B)");
  set.Select(R"(C:\A\B\C)");
  set.Deselect(R"(C:\A\B\C\Tmp)");
  set.Deselect(R"(C:\A\Z)");
  // Tmp is listed by C:\A\B\C alone, although it lies below C:\A too.
  EXPECT_EQ(set.Sources(), (std::vector<Source>{{R"(C:\A)", {"/B", "/Z"}}, {R"(C:\A\B\C)", {"/Tmp"}}}));
}

TEST(Set, DeselectingAnUnselectedFolderRemovesSelectionsInsideIt) {
  Set set(false);
  set.Select(R"(E:\X\One)");
  set.Select(R"(E:\X\Two)");
  // No selected folder encloses X, so this only clears the marks below it and stores no exclusion.
  set.Deselect(R"(E:\X)");
  EXPECT_TRUE(set.Includes().empty());
  EXPECT_TRUE(set.Excludes().empty());
  EXPECT_EQ(set.State(R"(E:\X\One)"), kUnchecked);
}

TEST(Set, CaseInsensitiveSetKeepsTheLatestSpelling) {
  Set set(false);
  set.Select(R"(C:\Users\ANN)");
  set.Select(R"(c:\users\ann)");
  EXPECT_EQ(set.Includes(), std::vector<std::string>{R"(c:\users\ann)"});
  EXPECT_EQ(set.Sources()[0].Root, R"(c:\users\ann)");
  EXPECT_EQ(set.State(R"(C:\USERS\ANN\Ä)"), kChecked);
}

TEST(Set, CaseSensitiveSetTellsSpellingsApart) {
  Set set(true);
  set.Select("/home/Ann");
  EXPECT_EQ(set.State("/home/Ann/x"), kChecked);
  EXPECT_EQ(set.State("/home/ann/x"), kUnchecked);
}

TEST(Set, ExclusionKeepsItsOwnSpelling) {
  Set set(false);
  set.Select(R"(C:\Users\Ann)");
  set.Deselect("c:/users/ann/AppData/Local");
  // The exclusion is matched by folded segments, yet its name comes out as typed once the root's
  // three segments are dropped.
  EXPECT_EQ(set.Sources()[0].Excludes, std::vector<std::string>{"/AppData/Local"});
}

TEST(Set, PathsWithoutSegmentsDoNothing) {
  for (const char* p : {"", "\\", ".", "/./", "\\\\"}) {
    SCOPED_TRACE(p);
    Set set(false);
    set.Select(p);
    set.Deselect(p);
    EXPECT_TRUE(set.Includes().empty());
    EXPECT_TRUE(set.Excludes().empty());
  }
}

TEST(Set, DotDotIsAnOrdinaryName) {
  Set set(false);
  set.Select(R"(C:\A\..)");
  // Resolving ".." would put the mark on C: and make C:\A checked; as a plain name it lies below
  // C:\A.
  EXPECT_EQ(set.State(R"(C:\A)"), kPartial);
  EXPECT_EQ(set.State(R"(C:\A\..\x)"), kChecked);
}

TEST(Set, SourcesSortByRootBytes) {
  Set set(true);
  set.Select(R"(d:\)");
  set.Select(R"(D:\)");
  set.Select(R"(C:\)");
  auto sources = set.Sources();
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].Root, R"(C:\)");
  EXPECT_EQ(sources[1].Root, R"(D:\)");
  EXPECT_EQ(sources[2].Root, R"(d:\)");
}

TEST(FoldLower, LowersLettersOfCommonScripts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The × must stay although it sits among the shifted Latin letters, and the A after the invalid
  // bytes shows that decoding resumes behind them.
  static constexpr Case kCases[] = {
      {"ABC xyz", "abc xyz"},
      {"ÄÖÜ ÀÉ Ø ×", "äöü àé ø ×"},
      {"ŁÓDŹ Ÿ", "łódź ÿ"},
      {"ΑΒΓ Ά", "αβγ ά"},
      {"ДОКУМЕНТЫ Ё", "документы ё"},
      {"ＡＢ", "ａｂ"},
      {"\xff\xfe"
       "A",
       "\xff\xfe"
       "a"},  // invalid bytes stay
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FoldLower(c.in), c.want);
  }
}

}  // namespace
}  // namespace fh::selection
