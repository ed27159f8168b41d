/*
 * Exercises JSON decoding, encoding and unknown-key reporting through three small records that
 * declare their fields the way real ones do. Reading tests go from text through Unmarshal, or
 * through Parse and then UnknownKeys; writing tests go through Encode and then Marshal or
 * MarshalIndent. The records between them cover plain values, lists, maps, optionals, nested
 * records and raw values.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <map>

namespace fh {
namespace {

struct Inner {
  int64_t Count = 0;
  bool operator==(const Inner&) const = default;
};
// The templates find this overload by the record's namespace, so it has to sit beside the record.
template <class V>
void JsonFields(V& v, Inner& r) {
  v("count", r.Count);
}

struct Rec {
  std::string Name;
  std::vector<std::string> Paths;
  std::optional<Inner> Extra;
  int64_t Limit = 0;
  double Ratio = 0;
  bool Flag = false;
};
// Mixes fields with and without kOmitEmpty, so that the writing test can show both treatments of a
// zero value.
template <class V>
void JsonFields(V& v, Rec& r) {
  v("name", r.Name);
  v("paths", r.Paths);
  v("extra", r.Extra, json::kOmitEmpty);
  v("limit", r.Limit, json::kOmitEmpty);
  v("ratio", r.Ratio, json::kOmitEmpty);
  v("flag", r.Flag);
}

TEST(Json, ReadsKeysWithoutRegardToCaseAndIgnoresUnknownOnes) {
  auto r = json::Unmarshal<Rec>(R"({"NAME":"a","Paths":["x"],"EXTRA":{"Count":3},"other":1})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Name, "a");
  EXPECT_EQ(r->Paths, std::vector<std::string>{"x"});
  ASSERT_TRUE(r->Extra);
  EXPECT_EQ(r->Extra->Count, 3);
}

// Gives UnknownKeys one field of each kind it treats differently: a record, a list, a map and a
// raw value.
struct Outer {
  Rec Main;
  std::vector<Inner> Items;
  std::map<std::string, Inner> ByName;
  json::Value Free;
};
template <class V>
void JsonFields(V& v, Outer& r) {
  v("main", r.Main);
  v("items", r.Items);
  v("byName", r.ByName);
  v("free", r.Free);
}

// A misspelt key is read as absent; the reader can name it instead of going on silently.
TEST(Json, UnknownKeysAreNamedWithTheirPlaces) {
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> want;
  };
  // In the third case "main.nmae" comes before "main.extra.cuont" because a record's own unknown
  // keys precede those below its fields. In the case of the lost key, the lookup for "name"
  // returns the exact member, so "Name" is never marked as known and is reported.
  const Case kCases[] = {
      {"every key known, in any case", R"({"MAIN":{"Name":"a","extra":{"count":1}},"items":[{"count":2}]})", {}},
      {"a misspelt top-level key", R"({"mian":{"name":"a"},"items":[]})", {"mian"}},
      {"inside a record, an optional record and a list",
       R"({"main":{"nmae":"a","extra":{"cuont":1}},"items":[{"count":1},{"count":2,"x":0}]})",
       {"main.nmae", "main.extra.cuont", "items[1].x"}},
      {"inside a map's records, while the map's own keys are free",
       R"({"byName":{"any":{"count":1,"c":2}}})",
       {"byName.any.c"}},
      {"a raw value is not looked into", R"({"free":{"whatever":{"deep":1}}})", {}},
      {"a key that lost to its exact match", R"({"main":{"Name":"folded","name":"exact"}})", {"main.Name"}},
      {"values of the wrong type are left to decoding", R"({"main":"text","items":{"count":1}})", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto v = json::Parse(c.text);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(json::UnknownKeys<Outer>(*v), c.want);
  }
}

TEST(Json, ExactKeyWinsOverAnotherCase) {
  // The other spelling comes first in the text, so a plain first-match search would give "folded".
  auto r = json::Unmarshal<Rec>(R"({"Name":"folded","name":"exact"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Name, "exact");
}

TEST(Json, NullAndMissingLeaveZeroValues) {
  // Each null takes a different path: the list is cleared, the optional is reset, and the string
  // keeps the value it had in the fresh record.
  auto r = json::Unmarshal<Rec>(R"({"paths":null,"extra":null,"name":null})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->Paths.empty());
  EXPECT_FALSE(r->Extra);
  EXPECT_EQ(r->Name, "");
}

TEST(Json, WrongTypesAreErrorsNamingTheField) {
  struct Case {
    const char* in;
    const char* field;
  };
  // Nothing is converted: 1.5 is not cut to an integer, and the strings "3" and "true" do not
  // count as a number or a boolean.
  const Case cases[] = {
      {R"({"name":5})", "name"},
      {R"({"limit":1.5})", "limit"},
      {R"({"paths":"x"})", "paths"},
      {R"({"paths":[1]})", "paths[0]"},
      {R"({"extra":{"count":"3"}})", "extra.count"},
      {R"({"flag":"true"})", "flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = json::Unmarshal<Rec>(c.in);
    ASSERT_FALSE(r);
    // The message quotes the whole path, so searching with the quotes means "extra" alone would
    // not pass for "extra.count".
    EXPECT_NE(r.error().message().find(std::string("\"") + c.field + "\""), std::string::npos) << r.error().message();
  }
  // An array cannot fill a record, so this one fails in decoding; the next fails earlier, in
  // parsing, because of the trailing text.
  EXPECT_FALSE(json::Unmarshal<Rec>("[1]"));
  EXPECT_FALSE(json::Unmarshal<Rec>("{\"name\":\"a\"} trailing"));
}

TEST(Json, WritesInDeclarationOrderLeavingOutEmptyOptionalFields) {
  Rec r;
  r.Name = "<a&b>";
  // The optional, limit and ratio are empty and left out. The list has no kEmptyAsArray and
  // becomes null, and the false flag is written because its field lacks kOmitEmpty.
  EXPECT_EQ(json::Marshal(json::Encode(r)), R"({"name":"\u003ca\u0026b\u003e","paths":null,"flag":false})");
  r.Paths = {"p"};
  // An optional that holds a value is not empty, even when that value is all zeros, so "extra" is
  // written with a count of 0.
  r.Extra = Inner{0};
  r.Limit = 5;
  // Whole floating-point numbers are encoded as integers, hence 1 and not 1.0 below.
  r.Ratio = 1.0;
  EXPECT_EQ(json::Marshal(json::Encode(r)),
            R"({"name":"\u003ca\u0026b\u003e","paths":["p"],"extra":{"count":0},"limit":5,"ratio":1,"flag":false})");
}

TEST(Json, IndentedFormUsesTwoSpaces) {
  Inner in{2};
  EXPECT_EQ(json::MarshalIndent(json::Encode(in)), "{\n  \"count\": 2\n}");
}

TEST(Json, LineSeparatorsAreEscaped) {
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // \xA8 escape.
  EXPECT_EQ(json::Marshal(json::Value("a\xE2\x80\xA8"
                                      "b")),
            "\"a\\u2028b\"");
}

TEST(Json, ParseFirstReadsOneValueAndLeavesTheRest) {
  struct Case {
    const char* text;
    const char* want;  // compact form; null: an error
  };
  static constexpr Case kCases[] = {
      {R"({"a":1} and then anything)", R"({"a":1})"},
      {"[1] [2]", "[1]"},
      {"  \"x\"\n", R"("x")"},
      {"", nullptr},
      {R"({"a":)", nullptr},
      {"nul", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto v = json::ParseFirst(c.text);
    if (!c.want) {
      EXPECT_FALSE(v);
      // A failed parse holds no value to compare, so the case ends here.
      continue;
    }
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(json::Marshal(*v), c.want);
  }
}

}  // namespace
}  // namespace fh
