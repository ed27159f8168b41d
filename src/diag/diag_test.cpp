/*
 * Checks masking, file naming and the diagnostics bundle by what ends up in the finished archive.
 * Bundle tests write into an in-memory sink, call Close, then unpack the collected bytes and
 * compare entry names and contents. Close has to come first, because it writes errors.txt and the
 * zip directory. The fixture supplies a temporary directory for log files and a sink that can be
 * told to refuse writes. The masking and naming functions are tested directly with literal input,
 * and the zip writer on its own for an empty entry.
 */
#include "diag/diag.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/files.h"
#include "diag/zip.h"
#include "testing/temp_dir.h"
#include "testing/unzip.h"

namespace fh::diag {
namespace {

class StringWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view b) override {
    // The size is tested before anything is appended, so a refused write leaves the buffer as it
    // was. The default of -1 turns the limit off.
    if (failAfter >= 0 && static_cast<long>(buf.size() + b.size()) > failAfter) return Error("disk full");
    buf.append(b);
    return b.size();
  }
  std::string buf;
  long failAfter = -1;
};

std::vector<std::pair<std::string, std::string>> unzip(const std::string& z) {
  return testing::Unzip(z);
}

// Gives lookup by entry name, but sorts the names. Tests that check the order of entries in the
// archive read the vector from unzip instead.
std::map<std::string, std::string> asMap(const std::vector<std::pair<std::string, std::string>>& v) {
  return {v.begin(), v.end()};
}

TEST(Redact, MasksSecretValuesAtEveryDepth) {
  auto in = json::Parse(R"({"password":"hunter2","enrollToken":"","retries":3,
    "server":{"url":"https://x<y>&","WebdavPassword":"p","keys":{"apiKey":{"a":1}}},
    "list":[{"clientSecret":["a","",null,5]}],"repoPassphrase":null,"secretFlag":true})");
  ASSERT_TRUE(in) << in.error().message();
  // A secret key hides its whole value whatever the type: the object under apiKey and the boolean
  // under secretFlag each become one string. The clientSecret list keeps four elements, with ""
  // and null unchanged and the number 5 masked.
  auto want = json::Parse(R"({"password":"[redacted]","enrollToken":"","retries":3,
    "server":{"url":"https://x<y>&","WebdavPassword":"[redacted]","keys":{"apiKey":"[redacted]"}},
    "list":[{"clientSecret":["[redacted]","",null,"[redacted]"]}],"repoPassphrase":null,
    "secretFlag":"[redacted]"})");
  ASSERT_TRUE(want) << want.error().message();
  EXPECT_EQ(Redact(*in), *want) << json::MarshalIndent(Redact(*in));
}

TEST(MaskTokens, HidesLongTokensOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The limit is 8 characters: "abcde" has 5 and stays, "ab_-cd12" has exactly 8 and is hidden. In
  // "token=abtoken=12345678" the first run is "abtoken", 7 characters up to the "=", so the match
  // has to be found at the second "token=". A capital "Token=" does not match.
  static constexpr Case kCases[] = {
      {"GET /?token=abc123DEF456 HTTP/1.1", "GET /?token=[redacted] HTTP/1.1"},
      {"token=abcde is short", "token=abcde is short"},
      {"token=ab_-cd12 end", "token=[redacted] end"},
      {"Token=abcdefghij", "Token=abcdefghij"},
      {"token=abtoken=12345678", "token=abtoken=[redacted]"},
      {"a token=aaaaaaaa&token=bbbbbbbbbb", "a token=[redacted]&token=[redacted]"},
      {"token=", "token="},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(MaskTokens(c.in), c.want);
  }
}

TEST(FileName, ReplacesEveryOtherCharacterByOneHyphen) {
  Time t = Time::FromCivil(Civil{2024, 1, 31, 23, 59, 59}, Zone::Fixed(3600));
  // The space, the slash and both UTF-8 bytes of the last letter each give one hyphen, hence
  // "PC-01---". The hour stays 23 because the time is read in its own +1 hour zone, not in UTC.
  EXPECT_EQ(FileName("client", "PC 01/\xC3\x84", t), "fernhollow-client-PC-01---20240131-235959.zip");
  EXPECT_EQ(FileName("client", "", t), "fernhollow-client-unknown-20240131-235959.zip");
  EXPECT_EQ(FileName("a.b", "host_1-x", t), "fernhollow-a-b-host_1-x-20240131-235959.zip");
}

class BundleTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  StringWriter out_;
};

TEST_F(BundleTest, WritesEntriesAndListsWhatFailed) {
  Bundle b(out_);
  b.JSON("about.json", json::Value{{"role", "client"}});
  b.RedactedJSON("config.json", json::Value{{"server", {{"url", "https://x<y>"}, {"password", "x"}}}});
  b.Section("backups.json", [&]() -> Result<> {
    // The entry is written before the section reports its error, so backups.json has to appear
    // both as an entry and as a line of errors.txt.
    b.Bytes("backups.json", "[]");
    return Error("statuses: store closed");
  });
  // A failed section does not fail Close; the error is only listed in the archive.
  ASSERT_TRUE(b.Close());
  auto entries = unzip(out_.buf);
  std::vector<std::string> names;
  for (const auto& [n, _] : entries) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"about.json", "config.json", "backups.json", "errors.txt"}));
  auto m = asMap(entries);
  EXPECT_EQ(m["about.json"], "{\n  \"role\": \"client\"\n}");
  EXPECT_EQ(m["config.json"],
            "{\n  \"server\": {\n    \"url\": \"https://x\\u003cy\\u003e\",\n    \"password\": \"[redacted]\"\n  }\n}");
  EXPECT_EQ(m["errors.txt"],
            "These parts of the bundle could not be collected. Everything else is present.\n\n"
            "backups.json: statuses: store closed\n");
}

TEST_F(BundleTest, LogsKeepTheirEndsWithTokensMasked) {
  std::string big(3 * 1024 * 1024, 'x');
  // The replacement is as long as the 26 characters it covers, so the log stays at exactly 3 MiB.
  // It sits 40 bytes before the end, well inside the 2 MiB that are kept.
  big.replace(big.size() - 40, 26, "token=abcdef123456 visible");
  auto log = dir_.Write("agent.log", big);
  dir_.Write("agent.log.1", "older token=abcde\n");
  dir_.Write("agent.crash.log.previous", "panic\n");
  std::filesystem::create_directories(dir_ / "agent.log.2");  // cannot be read as a file
  Bundle b(out_);
  // With 3 generations asked for, agent.log.1 is readable, agent.log.2 is a directory and
  // agent.log.3 does not exist. That covers success, a reported failure and a silent skip in one
  // call. The current crash log is absent too.
  b.Logs(PathToUtf8(log), PathToUtf8(dir_ / "agent.crash.log"), 3);
  ASSERT_TRUE(b.Close());
  auto entries = unzip(out_.buf);
  std::vector<std::string> names;
  for (const auto& [n, _] : entries) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"logs/agent.log", "logs/agent.log.1", "logs/agent.crash.log.previous",
                                             "errors.txt"}));
  auto m = asMap(entries);
  const std::string header = "[the first 1048576 bytes of this file were left out; this is its end]\n";
  ASSERT_TRUE(m["logs/agent.log"].starts_with(header));
  std::string tail = m["logs/agent.log"].substr(header.size());
  // Masking runs after the cut to 2097152 bytes: 12 token characters become the 10 of
  // "[redacted]", which leaves 2097150.
  EXPECT_EQ(tail.size(), 2097152u - std::string("abcdef123456").size() + std::string("[redacted]").size());
  EXPECT_NE(tail.find("token=[redacted] visible"), std::string::npos);
  EXPECT_EQ(m["logs/agent.log.1"], "older token=abcde\n");
  EXPECT_NE(m["errors.txt"].find("\nlogs/agent.log.2: "), std::string::npos);
  EXPECT_EQ(m["errors.txt"].find("agent.log.3"), std::string::npos) << "a missing file is no failure";
}

TEST_F(BundleTest, NewestToolLogsPerFolderWithKnownSecretsMasked) {
  namespace fs = std::filesystem;
  fs::path logs = dir_ / "kopia-logs";
  auto write = [&](const std::string& rel, const std::string& text, int ageSeconds) {
    fs::path p = logs / PathFromUtf8(rel);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    // Ages are set explicitly so that the order does not depend on how fast the files are created.
    // The temporary stream is closed at the end of its statement, so the later time is not
    // overwritten by a flush.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(ageSeconds));
  };
  write("cli-logs/a-oldest.log", "old\n", 300);
  write("cli-logs/b-newer.log", "connect --password=hunter2hunter2 token=abcdefgh12345\n", 200);
  write("cli-logs/c-newest.log", "webdav user:hunter2hunter2@server\n", 100);
  write("content-logs/x.log", "content\n", 400);
  write("top.log", "top\n", 50);
  Bundle b(out_);
  // The values have to be registered before NewestTails, since masking applies to tails written
  // afterwards.
  b.MaskValues({"hunter2hunter2", ""});
  b.NewestTails("kopia/", PathToUtf8(logs), 2);
  b.NewestTails("absent/", PathToUtf8(dir_ / "nothing-here"), 2);
  ASSERT_TRUE(b.Close());
  auto m = asMap(unzip(out_.buf));
  std::vector<std::string> names;
  for (const auto& [n, _] : m) names.push_back(n);
  // The limit of 2 counts per folder: a-oldest.log at 300 seconds is dropped as third in its
  // folder, while x.log at 400 seconds stays as the sole file of its own. The names come out of a
  // map, so this list is sorted and says nothing about archive order.
  EXPECT_EQ(names, (std::vector<std::string>{"kopia/cli-logs/b-newer.log", "kopia/cli-logs/c-newest.log",
                                             "kopia/content-logs/x.log", "kopia/top.log"}))
      << "the two newest of each folder; a missing folder adds nothing";
  EXPECT_EQ(m["kopia/cli-logs/b-newer.log"], "connect --password=[redacted] token=[redacted]\n");
  EXPECT_EQ(m["kopia/cli-logs/c-newest.log"], "webdav user:[redacted]@server\n");
}

TEST(MaskValues, HidesEveryOccurrenceLongestFirst) {
  // If "abc" were replaced first, "abcdef" would turn into "[redacted]def" and show part of the
  // longer secret.
  EXPECT_EQ(MaskValues("pw=abc and abcdef, abc", {"abc", "abcdef"}), "pw=[redacted] and [redacted], [redacted]");
  EXPECT_EQ(MaskValues("nothing secret", {""}), "nothing secret") << "an empty value masks nothing";
}

TEST_F(BundleTest, AFailingSinkFailsTheClose) {
  // Two local headers of 35 bytes and two data descriptors of 16 make 102 bytes before any
  // compressed data, so the limit is certain to be hit. Bytes returns nothing, which leaves Close
  // to report it.
  out_.failAfter = 100;
  Bundle b(out_);
  b.Bytes("a.txt", std::string(1000, 'a'));
  b.Bytes("b.txt", "b");
  EXPECT_FALSE(b.Close());
}

TEST(ZipWriter, EmptyArchiveAndEmptyEntry) {
  StringWriter out;
  // Unix time 0 lies before 1980, the first year a zip date can hold, so this also runs the
  // constructor's year clamp.
  ZipWriter z(out, Time::FromUnix(0));
  // No Write follows, so the entry consists of just the end of a Deflate stream, which must still
  // unpack to nothing.
  ASSERT_TRUE(z.Create("empty"));
  ASSERT_TRUE(z.Close());
  auto entries = unzip(out.buf);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, "");
  EXPECT_FALSE(z.Create("late"));
}

}  // namespace
}  // namespace fh::diag
