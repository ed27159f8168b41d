// The folder picker's endpoints against a real folder.
#include <filesystem>

#include "base/files.h"
#include "localapi/test_fixture.h"
#include "testing/temp_dir.h"

namespace fh::localapi {
namespace {

// Percent-encodes a query value byte by byte, so "/" becomes %2F and a space %20. The unsigned
// char matters: std::isalnum is undefined for the negative values that non-ASCII bytes can have as
// plain char.
std::string enc(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

class PickerTest : public ConsoleTest {
 protected:
  testing::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::string root_ = PathToUtf8(dir_.path());
  std::string sub(std::string_view name) { return PathToUtf8(dir_.path() / name); }
};

// Selecting Docs and then deselecting Docs/Tax leaves Docs partly selected, hence indeterminate,
// while the untouched Music is unchecked. json::Marshal quotes the paths, because a backslash in a
// Windows path needs escaping inside JSON.
TEST_F(PickerTest, ListingRowsCarryTheirSelectionState) {
  std::filesystem::create_directories(dir_ / "Docs" / "Tax");
  std::filesystem::create_directories(dir_ / "Music");
  dir_.Write("notes.txt", "hello");
  Do("POST", "/api/selection", R"({"action":"select","paths":[)" + json::Marshal(json::Value(sub("Docs"))) + "]}");
  Do("POST", "/api/selection", R"({"action":"deselect","path":)" + json::Marshal(json::Value(sub("Docs/Tax"))) + "}");
  auto r = Do("GET", "/api/fs/list?path=" + enc(root_));
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = r.JSON();
  EXPECT_EQ(v["total"], 3);
  EXPECT_EQ(v["offset"], 0);
  ASSERT_EQ(v["entries"].size(), 3u);
  EXPECT_EQ(v["entries"][0]["name"], "Docs");
  EXPECT_EQ(v["entries"][0]["state"], "indeterminate");
  EXPECT_EQ(v["entries"][1]["name"], "Music");
  EXPECT_EQ(v["entries"][1]["state"], "unchecked");
  EXPECT_EQ(v["entries"][2]["name"], "notes.txt");
  EXPECT_EQ(v["entries"][2]["size"], 5);
  // Tax is the only entry in Docs, and its own deselection outweighs the selected parent.
  auto inner = Do("GET", "/api/fs/list?path=" + enc(sub("Docs"))).JSON();
  EXPECT_EQ(inner["entries"][0]["state"], "unchecked");
}

TEST_F(PickerTest, ListingAnswersBadRequestsWith400) {
  dir_.Write("a", "");
  dir_.Write("b", "");
  struct Case {
    std::string name;
    std::string query;
    int status;
    std::string text;  // the start of the body
  };
  // The two encoded spaces count as a path and fail only later, in the folder listing. Numbers out
  // of range are no error: offset -5 starts at "a", and 99999999 is brought down to the total of
  // 2. Text that is not a number also lists from the start.
  const std::vector<Case> cases = {
      {"no path", "", 400, "path required\n"},
      {"empty path", "path=", 400, "path required\n"},
      {"blank path", "path=%20%20", 400, "fsbrowse: empty directory\n"},
      {"missing folder", "path=" + enc(sub("gone")), 400, "fsbrowse: read " + Quote(sub("gone")) + ": "},
      {"negative offset", "path=" + enc(root_) + "&offset=-5&limit=1", 200, R"({"entries":[{"name":"a")"},
      {"huge offset", "path=" + enc(root_) + "&offset=99999999", 200, R"({"entries":[],"offset":2,"total":2})"},
      {"unparsable numbers", "path=" + enc(root_) + "&offset=x&limit=y", 200, R"({"entries":[{"name":"a")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do("GET", "/api/fs/list?" + c.query);
    EXPECT_EQ(r.status, c.status);
    // Only the start is compared, since the missing folder's message goes on with a cause after
    // the colon.
    EXPECT_TRUE(r.body.starts_with(c.text)) << r.body;
  }
}

TEST_F(PickerTest, PathsWithControlCharactersAreRefused) {
  std::filesystem::create_directories(dir_ / "x");
  // Writes control characters as JSON escapes, so the body parses and the refusal comes from the
  // path check.
  auto quoted = [](std::string p) { return json::Marshal(json::Value(std::move(p))); };
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
  };
  // The NUL is added as a single char because a "\0/x" literal would end at it when appended. The
  // %00, %0A and %7F are put after enc, which would otherwise encode their percent sign.
  const std::vector<Case> cases = {
      // Cut at the NUL, this would list the folder before it.
      {"NUL in a listed path", "GET", "/api/fs/list?path=" + enc(root_) + "%00/x", ""},
      {"line feed in a listed path", "GET", "/api/fs/list?path=" + enc(root_) + "%0Ax", ""},
      {"DEL in a listed path", "GET", "/api/fs/list?path=" + enc(root_ + "/x") + "%7F", ""},
      {"NUL in a state query", "POST", "/api/fs/states", R"({"paths":[)" + quoted(root_ + '\0' + "/x") + "]}"},
      {"NUL in a selected path", "POST", "/api/selection",
       R"({"action":"select","path":)" + quoted(root_ + '\0' + "/x") + "}"},
      {"tab in one of several selected paths", "POST", "/api/selection",
       R"({"action":"select","paths":[)" + quoted(root_) + "," + quoted(root_ + "\tx") + "]}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectError(Do(c.method, c.target, c.body), 400, "the path must not contain control characters");
  }
  // The last case names the valid root first, so this also shows that one bad path refuses the
  // whole request.
  EXPECT_EQ(Do("GET", "/api/selection").JSON()["includes"], json::Value()) << "nothing was selected";
  EXPECT_EQ(Do("GET", "/api/fs/list?path=" + enc(sub("x"))).status, 200);
}

TEST_F(PickerTest, StatesAnswerEachPathAsSpelled) {
  Do("POST", "/api/selection", R"({"action":"select","path":"C:\\Data"})");
  // Case and slash direction do not matter for the match: "c:/data/x" is checked because it lies
  // under C:\Data. The keys keep the request's spelling, and the repeated C:\Data gives one key.
  auto r = Do("POST", "/api/fs/states", R"({"paths":["c:/data/x","C:\\Data","D:\\","C:\\Data"]})");
  EXPECT_EQ(r.body, R"({"states":{"C:\\Data":"checked","D:\\":"unchecked","c:/data/x":"checked"}})"
                    "\n");
  EXPECT_EQ(Do("POST", "/api/fs/states", R"({"paths":[]})").body, "{\"states\":{}}\n");
  ExpectError(Do("POST", "/api/fs/states", "[1,"), 400, "bad json body");
  ExpectError(Do("GET", "/api/fs/states"), 405, "method not allowed");
}

TEST_F(PickerTest, SelectionActions) {
  // The single path is taken together with the list; C:\A\X already lies under C:\A, so it adds no
  // include of its own.
  auto sel = Do("POST", "/api/selection", R"({"action":"select","paths":["C:\\A","D:\\B"],"path":"C:\\A\\X"})");
  EXPECT_EQ(
      sel.body,
      R"({"excludes":null,"includes":["C:\\A","D:\\B"],"sources":[{"root":"C:\\A","excludes":null},{"root":"D:\\B","excludes":null}]})"
      "\n");
  auto de = Do("POST", "/api/selection", R"({"action":"deselect","path":"C:\\A\\Tmp"})").JSON();
  EXPECT_EQ(de["excludes"], json::Value::parse(R"(["C:\\A\\Tmp"])"));
  // Within a source the exclude is relative to the root and uses a forward slash: C:\A\Tmp under
  // C:\A becomes /Tmp.
  EXPECT_EQ(de["sources"][0]["excludes"], json::Value::parse(R"(["/Tmp"])"));

  std::string before = Do("GET", "/api/selection").body;
  ExpectError(Do("POST", "/api/selection", R"({"action":"toggle","path":"E:\\"})"), 400, "unknown action");
  ExpectError(Do("POST", "/api/selection", R"({"action":"SELECT","path":"E:\\"})"), 400, "unknown action");
  ExpectError(Do("POST", "/api/selection", R"({"action":"select","path":)"), 400, "bad json body");
  ExpectError(Do("POST", "/api/selection", R"({"action":"select","path":5})"), 400, "bad json body");
  EXPECT_EQ(Do("GET", "/api/selection").body, before) << "refused changes leave the selection";

  // Clear drops everything, not just the paths sent along: D:\B goes as well, and so does the Tmp
  // exclude.
  EXPECT_EQ(Do("POST", "/api/selection", R"({"action":"clear","paths":["C:\\A"]})").body,
            "{\"excludes\":null,\"includes\":null,\"sources\":null}\n");
  ExpectError(Do("DELETE", "/api/selection"), 405, "method not allowed");
}

TEST_F(PickerTest, RootsAndSuggestionsAreRowsWithStates) {
  auto roots = Do("GET", "/api/fs/roots");
  ASSERT_EQ(roots.status, 200);
  auto v = roots.JSON();
  ASSERT_FALSE(v["roots"].empty());
  EXPECT_EQ(v["roots"][0]["state"], "unchecked");
  auto sugg = Do("GET", "/api/fs/suggested");
  ASSERT_EQ(sugg.status, 200);
  // Only the type is checked, so an empty list of suggestions passes, while the roots above must
  // have at least one row.
  EXPECT_TRUE(sugg.JSON()["suggested"].is_array());
  ExpectError(Do("POST", "/api/fs/roots"), 405, "method not allowed");
  ExpectError(Do("POST", "/api/fs/suggested"), 405, "method not allowed");
}

}  // namespace
}  // namespace fh::localapi
