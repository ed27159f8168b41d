/*
 * Checks how the agent's configuration is parsed, validated and stored. The validation tests send
 * JSON text through parseAndValidate with a fixed time and compare whole messages, so rewording a
 * message in the validator means changing it here as well. The ConfigFiles tests work with real
 * files: a main configuration, and the connection.json and console-sources.json that are saved
 * under RepoBaseDir and read back. The last tests build a Config in memory and look at the values
 * derived from it, such as the stall time-out and the log folder.
 */
#include "agent/config.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/platform.h"
#include "testing/temp_dir.h"

namespace fh::agent {
namespace {

// A fixed moment in UTC, so that the cron checks give the same answer on whatever day and in
// whatever time zone the tests run.
const Time kNow = Time::FromCivil({2024, 5, 10, 12, 0, 0}, Zone::Utc());

// Supplies the two required settings, so that a case can fail on its source list alone. The
// argument is a whole JSON array, brackets included.
std::string withSources(const std::string& sources) {
  return R"({"repoBaseDir":"/r","stateDB":"/s/state.db","sources":)" + sources + "}";
}

// Parse errors and check errors come back through the same Result. A case whose JSON is malformed
// by mistake therefore shows up as a message that differs from the expected one.
Result<Config> parseAndValidate(const std::string& text) {
  auto cfg = json::Unmarshal<Config>(text);
  if (!cfg) return cfg.error();
  if (auto r = validate(*cfg, kNow); !r) return r.error();
  return *cfg;
}

// Each message is compared in full, including the quoted value and the nested reason from the cron
// or duration parser.
TEST(ConfigValidate, EachCheckReportsItsMessage) {
  struct Case {
    const char* name;
    std::string json;
    std::string want;
  };
  // A complete source with nothing wrong in it. Placed before a faulty entry it shows that the
  // reported index is right (sources[1]), and listed twice it gives the duplicate identifier.
  const std::string ok = R"({"id":"a","name":"A","paths":["/d"],"schedule":{"cron":"0 9 * * *"}})";
  // Entries with more than one fault pin the order of the checks: the source lacking both name and
  // cron must be reported for its name, and the second source {"name":"B"} for its id although it
  // has no path either. The durations lie just outside their limits or well past them: 30s is
  // under the 1m minimum for stallTimeout, 25h is over its 24h maximum.
  const Case cases[] = {
      {"no repo base", R"({"stateDB":"/s"})", "config: repoBaseDir is required"},
      {"no state db", R"({"repoBaseDir":"/r"})", "config: stateDB is required"},
      {"server without url", R"({"repoBaseDir":"/r","stateDB":"/s","server":{"username":"u"}})",
       "config: server.url is required when a server block is present"},
      {"control without url", R"({"repoBaseDir":"/r","stateDB":"/s","control":{"clientId":"c","caCertFile":"f"}})",
       "config: control.url is required"},
      {"control without client", R"({"repoBaseDir":"/r","stateDB":"/s","control":{"url":"u","caCertFile":"f"}})",
       "config: control.clientId is required"},
      {"control without CA", R"({"repoBaseDir":"/r","stateDB":"/s","control":{"url":"u","clientId":"c"}})",
       "config: control.caCertFile is required"},
      {"bad quiet hours",
       R"({"repoBaseDir":"/r","stateDB":"/s","reliability":{"windows":{"notDuringHours":["25:00-06:00"]}}})",
       "config: reliability.windows: notDuringHours \"25:00-06:00\": time out of range \"25:00\""},
      {"bad verify cron",
       R"({"repoBaseDir":"/r","stateDB":"/s","reliability":{"verify":{"fullVerifyCron":"0 3 * *"}}})",
       "config: reliability.verify.fullVerifyCron \"0 3 * *\": cron: expected 5 fields, got 4 in \"0 3 * *\""},
      {"stall timeout not a duration",
       R"({"repoBaseDir":"/r","stateDB":"/s","reliability":{"stallTimeout":"15 minutes"}})",
       "config: reliability.stallTimeout \"15 minutes\": time: unknown unit \" minutes\" in duration \"15 minutes\""},
      {"stall timeout too short", R"({"repoBaseDir":"/r","stateDB":"/s","reliability":{"stallTimeout":"30s"}})",
       "config: reliability.stallTimeout \"30s\": must be between 1m0s and 24h0m0s"},
      {"stall timeout too long", R"({"repoBaseDir":"/r","stateDB":"/s","reliability":{"stallTimeout":"25h"}})",
       "config: reliability.stallTimeout \"25h\": must be between 1m0s and 24h0m0s"},
      {"full backup interval not a duration", R"({"repoBaseDir":"/r","stateDB":"/s","fullBackupEvery":"1 day"})",
       "config: fullBackupEvery \"1 day\": time: unknown unit \" day\" in duration \"1 day\""},
      {"full backup interval too short", R"({"repoBaseDir":"/r","stateDB":"/s","fullBackupEvery":"30m"})",
       "config: fullBackupEvery \"30m\": must be at least 1h0m0s"},
      {"policy refresh unreadable", R"({"repoBaseDir":"/r","stateDB":"/s","policyRefresh":"often"})",
       "config: policyRefresh \"often\": time: invalid duration \"often\""},
      {"policy refresh too short", R"({"repoBaseDir":"/r","stateDB":"/s","policyRefresh":"10ms"})",
       "config: policyRefresh \"10ms\": must be between 1s and 24h0m0s"},
      {"overdue limit too short", R"({"repoBaseDir":"/r","stateDB":"/s","reliability":{"overdueAfter":"10m"}})",
       "config: reliability.overdueAfter \"10m\": must be at least 1h0m0s"},
      {"source without id", withSources(R"([{"name":"A","paths":["/d"],"schedule":{"cron":"* * * * *"}}])"),
       "config: sources[0]: id is required"},
      {"second source without id", withSources("[" + ok + R"(,{"name":"B"}])"), "config: sources[1]: id is required"},
      {"duplicate id", withSources("[" + ok + "," + ok + "]"), "config: duplicate source id \"a\""},
      {"name before cron", withSources(R"([{"id":"a","paths":["/d"]}])"), "config: source \"a\": name is required"},
      {"no path", withSources(R"([{"id":"a","name":"A","paths":null,"schedule":{"cron":"* * * * *"}}])"),
       "config: source \"a\": at least one path is required"},
      {"two paths", withSources(R"([{"id":"docs","name":"D","paths":["/a","/b"],"schedule":{"cron":"* * * * *"}}])"),
       "config: source \"docs\": a source backs up a single path, got 2; define a separate source per path"},
      {"no cron", withSources(R"([{"id":"a","name":"A","paths":["/d"]}])"),
       "config: source \"a\": schedule.cron is required"},
      {"bad cron", withSources(R"([{"id":"a","name":"A","paths":["/d"],"schedule":{"cron":"60 * * * *"}}])"),
       "config: source \"a\": invalid cron \"60 * * * *\": cron minute: value 60 out of range [0,59] in \"60\""},
  };
  // The cases share the assertions below, so the trace is what tells which one failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseAndValidate(c.json);
    // This must be an ASSERT, because the next line reads the error, which a successful result
    // does not have. It also ends the whole test, so the cases after a wrongly accepted one are
    // not run.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Every number has a written range; values past it are refused with a sentence, and values at
// its edges pass.
TEST(ConfigValidate, NumbersMustBeInTheirRange) {
  // As above, but an entry may also expect success, which lets a limit be tested from both sides.
  struct Case {
    const char* name;
    std::string json;
    std::string want;  // empty: accepted
  };
  // The schedule text is added inside an object that already holds cron, so it has to begin with a
  // comma: `,"jitterSec":-1` gives {"cron":"0 9 * * *","jitterSec":-1}. The retention text is the
  // inside of an object of its own, without a leading comma, and the key is left out when the text
  // is empty.
  auto source = [](const std::string& schedule, const std::string& retention) {
    return withSources(R"([{"id":"a","name":"A","paths":["/d"],"schedule":{"cron":"0 9 * * *")" + schedule + "}" +
                       (retention.empty() ? "" : R"(,"retention":{)" + retention + "}") + "}]");
  };
  // Takes the members of the reliability object without its braces.
  auto reliability = [](const std::string& inner) {
    return R"({"repoBaseDir":"/r","stateDB":"/s","reliability":{)" + inner + "}}";
  };
  // The accepted entries sit exactly on a limit: a jitter of 86400 seconds, 100000 and 0 for
  // retention counts, 1000000 Mbit/s with 1024 workers. A check written with < in place of <=
  // would fail on them. The yearly count 9223372036854775807 is the largest int64_t, so it still
  // parses and has to be refused by the range check.
  const Case cases[] = {
      {"negative jitter", source(R"(,"jitterSec":-1)", ""),
       "config: source \"a\": jitterSec must be between 0 and 86400 seconds, got -1"},
      // Beyond this many seconds the planned time's nanoseconds overflow and the schedule stops.
      {"jitter past the clock", source(R"(,"jitterSec":9300000000)", ""),
       "config: source \"a\": jitterSec must be between 0 and 86400 seconds, got 9300000000"},
      {"jitter of a day", source(R"(,"jitterSec":86400)", ""), ""},
      {"negative retention", source("", R"("daily":-3)"),
       "config: source \"a\": retention.daily must be between 0 and 100000, got -3"},
      {"huge retention", source("", R"("yearly":9223372036854775807)"),
       "config: source \"a\": retention.yearly must be between 0 and 100000, got 9223372036854775807"},
      {"retention at its edge", source("", R"("latest":100000,"hourly":0)"), ""},
      // 7.4e13 Mbit/s in bytes per second overflows into a negative limit.
      {"upload limit past int64", reliability(R"("throttle":{"maxMbps":74000000000000})"),
       "config: reliability: throttle.maxMbps must be between 0 and 1000000, got 74000000000000"},
      {"negative upload limit", reliability(R"("throttle":{"maxMbps":-8})"),
       "config: reliability: throttle.maxMbps must be between 0 and 1000000, got -8"},
      {"negative workers", reliability(R"("throttle":{"maxWorkers":-1})"),
       "config: reliability: throttle.maxWorkers must be between 0 and 1024, got -1"},
      {"upload limit at its edge", reliability(R"("throttle":{"maxMbps":1000000,"maxWorkers":1024})"), ""},
      {"negative console time-out",
       R"({"repoBaseDir":"/r","stateDB":"/s","console":{"addr":"127.0.0.1:0","requestTimeoutSec":-1}})",
       "config: console.requestTimeoutSec must be between 0 and 600 seconds, got -1"},
      {"console idle for days",
       R"({"repoBaseDir":"/r","stateDB":"/s","console":{"addr":"127.0.0.1:0","idleTimeoutSec":999999}})",
       "config: console.idleTimeoutSec must be between 0 and 3600 seconds, got 999999"},
      {"discovery at a unicast address",
       R"({"repoBaseDir":"/r","stateDB":"/s","console":{"addr":"127.0.0.1:0","discoveryAddr":"192.0.2.9:5353"}})",
       "config: console.discoveryAddr: mdns address \"192.0.2.9:5353\": want an IPv4 multicast group and a port, "
       "like 224.0.0.251:5353"},
      {"discovery at a group of its own",
       R"({"repoBaseDir":"/r","stateDB":"/s","console":{"addr":"127.0.0.1:0","discoveryAddr":"239.255.70.1:15353"}})",
       ""},
      {"sample above one", reliability(R"("verify":{"afterBackupSample":1.5})"),
       "config: reliability: verify.afterBackupSample must be between 0 and 1, got 1.5"},
      {"negative sample", reliability(R"("verify":{"afterBackupSample":-0.1})"),
       "config: reliability: verify.afterBackupSample must be between 0 and 1, got -0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseAndValidate(c.json);
    // The message is streamed only when the expectation fails, so error() is not called on a
    // successful result.
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// Midnight on 30 February is a well-formed expression that no date satisfies. Validation refuses
// malformed expressions, such as minute 60 above, but lets this one through.
TEST(ConfigValidate, ExpressionThatNeverOccursPasses) {
  EXPECT_TRUE(
      parseAndValidate(withSources(R"([{"id":"a","name":"A","paths":["/d"],"schedule":{"cron":"0 0 30 2 *"}}])")));
}

// Google Test builds a new fixture object for every test, so each test has its own dir_ and finds
// no files saved by another.
class ConfigFiles : public ::testing::Test {
 protected:
  testing::TempDir dir_;
};

// The three bytes EF BB BF are the UTF-8 byte order mark that some editors put at the start of a
// file. Keys are matched without regard to case, so "STATEDB" fills StateDB.
TEST_F(ConfigFiles, ByteOrderMarkAndOtherKeyCaseLoad) {
  auto p = dir_.Write("a.json", "\xEF\xBB\xBF{\"RepoBaseDir\":\"/r\",\"STATEDB\":\"/s/state.db\"}");
  auto cfg = Load(PathToUtf8(p));
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->RepoBaseDir, "/r");
  EXPECT_EQ(cfg->StateDB, "/s/state.db");
  EXPECT_FALSE(cfg->Console) << "no console key, no console";
}

// Defaults are given only for a file that does not exist. One that exists but is empty must stop
// with an error, or a truncated configuration would silently be replaced by the defaults.
TEST_F(ConfigFiles, MissingFileGivesDefaultsButEmptyFileIsAParseError) {
  auto missing = LoadOrDefault(PathToUtf8(dir_ / "none.json"));
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->found);
  EXPECT_EQ(missing->config, DefaultConfig());
  ASSERT_TRUE(missing->config.Console);
  // Port 0 asks the system for any free port, so the default console does not collide with another
  // program.
  EXPECT_EQ(missing->config.Console->Addr, "127.0.0.1:0");

  auto empty = dir_.Write("empty.json", "");
  auto r = LoadOrDefault(PathToUtf8(empty));
  ASSERT_FALSE(r);
  // Just the start of the message is compared, since what follows is the JSON parser's own
  // wording.
  EXPECT_TRUE(r.error().message().starts_with("parse config " + PathToUtf8(empty) + ": ")) << r.error().message();
}

// A path that exists but cannot be read as a file is reported as "read config: ", which keeps it
// apart from the "parse config" errors of a file whose content is wrong.
TEST_F(ConfigFiles, UnreadableFileIsAReadError) {
  auto r = Load(PathToUtf8(dir_.path()));  // a folder, not a file
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("read config: ")) << r.error().message();
}

// FH_SOURCE_DIR is joined to the literal after it at compile time, so it must be defined as a
// string literal. The example has to stay valid as checks are added, and the count below changes
// with its sources.
TEST_F(ConfigFiles, ExampleConfigurationLoads) {
  auto cfg = Load(FH_SOURCE_DIR "/configs/agent.example.json");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Sources.size(), 2u);
}

TEST_F(ConfigFiles, SavedConsoleSourcesAreReadAgainAfterASaveOrAnEditOfTheFile) {
  Config c;
  c.RepoBaseDir = PathToUtf8(dir_ / "base");
  // Uses EXPECT because ASSERT_TRUE returns without a value, which does not compile in a lambda
  // that returns a vector. After a failed read, value_or lets the test go on with an empty list.
  auto ids = [&] {
    std::vector<std::string> out;
    auto list = loadConsoleSources(c);
    EXPECT_TRUE(list) << list.error().message();
    for (const auto& s : list.value_or(std::vector<SourceConfig>{})) out.push_back(s.ID);
    return out;
  };
  EXPECT_TRUE(ids().empty()) << "no file yet";
  // Filled by position: ID, Name, Paths, Exclude, Schedule, Retention. Reordering the fields of
  // SourceConfig would break these lines or change their meaning.
  SourceConfig a{"console:a", "A", {"/a"}, {}, {"0 2 * * *"}, {}};
  SourceConfig b{"console:b", "B", {"/b"}, {}, {"0 2 * * *"}, {}};
  ASSERT_TRUE(saveConsoleSourcesFile({a}, c));
  EXPECT_EQ(ids(), std::vector<std::string>{"console:a"});
  ASSERT_TRUE(saveConsoleSourcesFile({a, b}, c));
  EXPECT_EQ(ids(), (std::vector<std::string>{"console:a", "console:b"})) << "our own save is seen at once";
  // Someone edits the file by hand: another size.
  dir_.Write("base/console-sources.json", R"([{"id":"console:z","name":"Z","paths":["/z"]}])");
  // The edit must win over whatever was read before. The hand-written entry has no schedule, and
  // the list still loads.
  EXPECT_EQ(ids(), std::vector<std::string>{"console:z"});
  std::filesystem::remove(dir_ / "base" / "console-sources.json");
  EXPECT_TRUE(ids().empty()) << "a removed file lists nothing";
}

// The two blocks of connection.json apply separately: one that is absent leaves the configuration
// file's own block in place.
TEST_F(ConfigFiles, ConnectionWithOnlyControlKeepsTheFilesServer) {
  Config c;
  c.RepoBaseDir = PathToUtf8(dir_ / "base");
  c.StateDB = PathToUtf8(dir_ / "state.db");
  c.Server = ServerRef{"https://file", "", "u", "p"};
  EXPECT_EQ(applyConnection(c), c) << "no connection.json changes nothing";

  // The base folder does not exist yet, so this save has to create it as well as the file.
  ASSERT_TRUE(saveConnection(connectionConfig{std::nullopt, ControlRef{"https://cp", "ca.pem", "", "m1"}, true}, c));
  Config applied = applyConnection(c);
  EXPECT_EQ(applied.Server, c.Server);
  ASSERT_TRUE(applied.Control);
  EXPECT_EQ(applied.Control->ClientID, "m1");
  // Both the file and the folder made for it must be open to their owner only. The check is left
  // out under Wine.
  if (!testing::RunningUnderWine()) {
    EXPECT_TRUE(IsOwnerOnly(dir_ / "base" / "connection.json"));
    EXPECT_TRUE(IsOwnerOnly(dir_ / "base"));
  }
  auto text = ReadFile(dir_ / "base" / "connection.json");
  // The exact text fixes the field order and the two-space indent. The absent server is omitted,
  // while the empty enrollToken is written, because its field is not marked kOmitEmpty.
  EXPECT_EQ(
      *text,
      "{\n  \"control\": {\n    \"url\": \"https://cp\",\n    \"caCertFile\": \"ca.pem\",\n    \"enrollToken\": \"\",\n"
      "    \"clientId\": \"m1\"\n  },\n  \"managedKeys\": true\n}");

  // A damaged connection file gives the same result as a missing one: the configuration comes back
  // unchanged, control block included.
  dir_.Write("base/connection.json", "{not json");
  EXPECT_EQ(applyConnection(c), c) << "an unparsable file is ignored";
}

TEST_F(ConfigFiles, ConsoleSourcesRoundTrip) {
  Config c;
  c.RepoBaseDir = PathToUtf8(dir_ / "base");
  auto none = loadConsoleSources(c);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  std::vector<SourceConfig> list = {
      {"console:0123456789abcdef", "Docs", {"/home/a/Docs"}, {}, {"0 * * * *", true, 0}, {}}};
  ASSERT_TRUE(saveConsoleSourcesFile(list, c));
  auto back = loadConsoleSources(c);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, list);
  // An empty exclude list is written as null. The comparison above shows that null is read back as
  // an empty list, so nothing is lost on the way.
  EXPECT_NE(ReadFile(dir_ / "base" / "console-sources.json")->find("\"exclude\": null"), std::string::npos);
}

// SourceConfig has no field for being enabled, so toSource sets it. Both time stamps take the time
// passed in, and the first of the six retention counts is Latest.
TEST(Config, ToSourceCopiesTheFieldsAndEnables) {
  SourceConfig s{"a", "A", {"/d"}, {"*.tmp"}, {"* * * * *", false, 0}, {3, 0, 0, 0, 0, 0}};
  core::Source src = toSource(s, kNow);
  EXPECT_EQ(src.PolicyID, "a");
  EXPECT_TRUE(src.Enabled);
  EXPECT_EQ(src.Exclude, s.Exclude);
  EXPECT_EQ(src.Retention.Latest, 3);
  EXPECT_EQ(src.CreatedAt, kNow);
  EXPECT_EQ(src.UpdatedAt, kNow);
}

TEST(Config, StallTimeoutIsTheConfiguredDurationOrFifteenMinutes) {
  Config c = DefaultConfig();
  EXPECT_EQ(stallTimeout(c), 15min);
  // The default configuration gives 15 minutes without this block, so it is created here before
  // its field is set.
  c.Reliability = core::Reliability{};
  c.Reliability->StallTimeout = "1h30m";
  // stallTimeout expects a configuration that has passed validation, so the check comes first;
  // "1h30m" then reads as 90 minutes.
  ASSERT_TRUE(validate(c));
  EXPECT_EQ(stallTimeout(c), 90min);
}

TEST(Config, LogOptionsSitBesideTheStateDatabase) {
  Config c;
  // Joined with the path operator, so the separator suits the platform. From data/state.db the log
  // folder becomes data/logs.
  c.StateDB = PathToUtf8(std::filesystem::path("data") / "state.db");
  auto o = LogOptions(c);
  EXPECT_EQ(o.folder, std::filesystem::path("data") / "logs");
  EXPECT_EQ(o.base, "agent");
  EXPECT_FALSE(o.captureStderr);
}

}  // namespace
}  // namespace fh::agent
