#include "diag/diag.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <map>

#include "base/files.h"
#include "diag/zip.h"
#include "testing/temp_dir.h"

namespace fh::diag {
namespace {

class stringWriter final : public Writer {
 public:
  Result<size_t> Write(std::string_view b) override {
    if (failAfter >= 0 && static_cast<long>(buf.size() + b.size()) > failAfter) return Error("disk full");
    buf.append(b);
    return b.size();
  }
  std::string buf;
  long failAfter = -1;
};

uint32_t u16(const std::string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
uint32_t u32(const std::string& b, size_t at) {
  return u16(b, at) | u16(b, at + 2) << 16;
}

// Reads an archive through its central directory, checking every checksum, the way an unzip
// program does; the entries in archive order.
std::vector<std::pair<std::string, std::string>> unzip(const std::string& z) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t eocd = z.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(eocd, std::string::npos);
  if (eocd == std::string::npos) return out;
  uint32_t count = u16(z, eocd + 10);
  size_t cd = u32(z, eocd + 16);
  EXPECT_EQ(cd + u32(z, eocd + 12), eocd) << "central directory size";
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(u32(z, cd), 0x02014b50u);
    uint32_t crc = u32(z, cd + 16), csize = u32(z, cd + 20), size = u32(z, cd + 24);
    uint32_t nameLen = u16(z, cd + 28), local = u32(z, cd + 42);
    std::string name = z.substr(cd + 46, nameLen);
    cd += 46 + nameLen + u16(z, cd + 30) + u16(z, cd + 32);
    EXPECT_EQ(u32(z, local), 0x04034b50u);
    EXPECT_EQ(u16(z, local + 8), 8u) << "deflate";
    size_t data = local + 30 + u16(z, local + 26) + u16(z, local + 28);
    std::string plain(size, '\0');
    z_stream s{};
    inflateInit2(&s, -MAX_WBITS);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data() + data));
    s.avail_in = csize;
    s.next_out = reinterpret_cast<Bytef*>(plain.data());
    s.avail_out = size;
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END) << name;
    inflateEnd(&s);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(plain.data()), size), crc) << name;
    out.emplace_back(name, plain);
  }
  return out;
}

std::map<std::string, std::string> asMap(const std::vector<std::pair<std::string, std::string>>& v) {
  return {v.begin(), v.end()};
}

TEST(RedactJSON, MasksSecretValuesAtEveryDepth) {
  auto got = RedactJSON(R"({"password":"hunter2","enrollToken":"","retries":3,
    "server":{"url":"https://x<y>&","WebdavPassword":"p","keys":{"apiKey":{"a":1}}},
    "list":[{"clientSecret":["a","",null,5]}],"repoPassphrase":null,"secretFlag":true})");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"({
  "enrollToken": "",
  "list": [
    {
      "clientSecret": [
        "[redacted]",
        "",
        null,
        "[redacted]"
      ]
    }
  ],
  "password": "[redacted]",
  "repoPassphrase": null,
  "retries": 3,
  "secretFlag": "[redacted]",
  "server": {
    "WebdavPassword": "[redacted]",
    "keys": {
      "apiKey": "[redacted]"
    },
    "url": "https://x\u003cy\u003e\u0026"
  }
})");
}

TEST(RedactJSON, KeepsNumbersAsWrittenAndReadsPastAByteOrderMark) {
  auto got =
      RedactJSON("\xEF\xBB\xBF{\"big\":12345678901234567890,\"huge\":1e400,\"neg\":-0.50,\"e\":[],\"o\":{}} trailing");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got,
            "{\n  \"big\": 12345678901234567890,\n  \"e\": [],\n  \"huge\": 1e400,\n  \"neg\": -0.50,\n  \"o\": {}\n}");
}

TEST(RedactJSON, RefusesDocumentsThatDoNotParse) {
  for (const char* doc : {R"({"password":"abc)", "", "{\"a\":}", "[1,2", "nul"}) {
    SCOPED_TRACE(doc);
    EXPECT_FALSE(RedactJSON(doc));
  }
  EXPECT_EQ(RedactJSON(R"({"a":1,)").error().message(), "unexpected EOF");
}

TEST(MaskTokens, HidesLongTokensOnly) {
  struct Case {
    const char* in;
    const char* want;
  };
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
  EXPECT_EQ(FileName("client", "PC 01/\xC3\x84", t), "fernhollow-client-PC-01---20240131-235959.zip");
  EXPECT_EQ(FileName("client", "", t), "fernhollow-client-unknown-20240131-235959.zip");
  EXPECT_EQ(FileName("a.b", "host_1-x", t), "fernhollow-a-b-host_1-x-20240131-235959.zip");
}

class BundleTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  stringWriter out;
};

TEST_F(BundleTest, WritesEntriesAndListsWhatFailed) {
  Bundle b(out);
  b.JSON("about.json", json::Value{{"role", "client"}});
  b.RedactedJSON("config.json", R"({"server":{"password":"x"}})");
  b.RedactedJSON("broken.json", R"({"password":"abc)");
  b.Section("backups.json", [&]() -> Result<> {
    b.Bytes("backups.json", "[]");
    return Error("statuses: store closed");
  });
  ASSERT_TRUE(b.Close());
  auto entries = unzip(out.buf);
  std::vector<std::string> names;
  for (const auto& [n, _] : entries) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"about.json", "config.json", "backups.json", "errors.txt"}));
  auto m = asMap(entries);
  EXPECT_EQ(m["about.json"], "{\n  \"role\": \"client\"\n}");
  EXPECT_EQ(m["config.json"], "{\n  \"server\": {\n    \"password\": \"[redacted]\"\n  }\n}");
  EXPECT_EQ(m["errors.txt"],
            "These parts of the bundle could not be collected. Everything else is present.\n\n"
            "backups.json: statuses: store closed\n"
            "broken.json: not included because it could not be redacted: unexpected EOF\n");
}

TEST_F(BundleTest, LogsKeepTheirEndsWithTokensMasked) {
  std::string big(3 * 1024 * 1024, 'x');
  big.replace(big.size() - 40, 26, "token=abcdef123456 visible");
  auto log = dir.Write("agent.log", big);
  dir.Write("agent.log.1", "older token=abcde\n");
  dir.Write("agent.crash.log.previous", "panic\n");
  std::filesystem::create_directories(dir / "agent.log.2");  // cannot be read as a file
  Bundle b(out);
  b.Logs(PathToUtf8(log), PathToUtf8(dir / "agent.crash.log"), 3);
  ASSERT_TRUE(b.Close());
  auto entries = unzip(out.buf);
  std::vector<std::string> names;
  for (const auto& [n, _] : entries) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"logs/agent.log", "logs/agent.log.1", "logs/agent.crash.log.previous",
                                             "errors.txt"}));
  auto m = asMap(entries);
  const std::string header = "[the first 1048576 bytes of this file were left out; this is its end]\n";
  ASSERT_TRUE(m["logs/agent.log"].starts_with(header));
  std::string tail = m["logs/agent.log"].substr(header.size());
  EXPECT_EQ(tail.size(), 2097152u - std::string("abcdef123456").size() + std::string("[redacted]").size());
  EXPECT_NE(tail.find("token=[redacted] visible"), std::string::npos);
  EXPECT_EQ(m["logs/agent.log.1"], "older token=abcde\n");
  EXPECT_NE(m["errors.txt"].find("\nlogs/agent.log.2: "), std::string::npos);
  EXPECT_EQ(m["errors.txt"].find("agent.log.3"), std::string::npos) << "a missing file is no failure";
}

TEST_F(BundleTest, AFailingSinkFailsTheClose) {
  out.failAfter = 100;
  Bundle b(out);
  b.Bytes("a.txt", std::string(1000, 'a'));
  b.Bytes("b.txt", "b");
  EXPECT_FALSE(b.Close());
}

TEST(ZipWriter, EmptyArchiveAndEmptyEntry) {
  stringWriter out;
  ZipWriter z(out, Time::FromUnix(0));
  ASSERT_TRUE(z.Create("empty"));
  ASSERT_TRUE(z.Close());
  auto entries = unzip(out.buf);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].second, "");
  EXPECT_FALSE(z.Create("late"));
}

}  // namespace
}  // namespace fh::diag
