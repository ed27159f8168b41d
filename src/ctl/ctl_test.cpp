// The command layer without Kopia or a server: usage, flag errors, checks made before any
// repository or network access, and the output formats.
#include "ctl/ctl.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "testing/temp_dir.h"

namespace fh::ctl {
namespace {

// A second copy of the program's usage text, because the original sits in an unnamed namespace and
// cannot be reached from here. The cases compare it byte for byte, so a changed command or flag
// line has to be edited in both places.
const std::string kUsage =
    "fhctl \xE2\x80\x94 Fernhollow control CLI\n"
    "\n"
    "Usage:\n"
    "  fhctl snapshots [-config F | -repo DIR] [-source NAME] [-client ID]\n"
    "  fhctl browse    [-config F | -repo DIR] -snapshot ID [-path SUBPATH]\n"
    "  fhctl restore   [-config F | -repo DIR] -snapshot ID -target DIR [-conflict overwrite|skip|keep-both] "
    "[-select a/b,c.txt]\n"
    "\n"
    "Control plane (mTLS; needs -control URL and an admin/viewer -cacert/-cert/-key):\n"
    "  fhctl enroll     -control URL -cacert ca.pem -token T -client ID -out DIR\n"
    "  fhctl fleet      ...                      # fleet status (viewer+)\n"
    "  fhctl policies   ...                      # list policies/assignments/roles (admin)\n"
    "  fhctl policy-set ... -id ID -file P.json  # create/replace a policy (admin)\n"
    "  fhctl policy-del ... -id ID               # delete a policy (admin)\n"
    "  fhctl assign     ... -client C -policy P  # assign a client to a policy (admin)\n"
    "  fhctl role       ... -client C -role R    # set a client's role (admin)\n"
    "  fhctl defaults   ... -policy P -role R    # set default policy/role (admin)\n"
    "\n"
    "The repository passphrase is read from FERNHOLLOW_PASSPHRASE.\n";

// The expected texts are built from pieces because flags are printed sorted by name, not in the
// order a command declares them, and a command's own flags can land between the shared ones. This
// piece holds -config alone; -repo is in kRepoFlag.
const std::string kRepoFlags =
    "  -config string\n"
    "    \tagent config JSON (used only for repoBaseDir) (default \"fernhollow-agent.json\")\n";
const std::string kRepoFlag =
    "  -repo string\n"
    "    \trepository base directory (overrides -config)\n";

// snapshotsCmd declares config, repo, source and client in that order, but the text lists client,
// config, repo, source.
const std::string kSnapshotsUsage = "Usage of snapshots:\n  -client string\n    \tfilter by client id\n" + kRepoFlags +
                                    kRepoFlag + "  -source string\n    \tfilter by source name\n";
const std::string kBrowseUsage = "Usage of browse:\n" + kRepoFlags +
                                 "  -path string\n    \tsubpath within the snapshot\n" + kRepoFlag +
                                 "  -snapshot string\n    \tsnapshot id (required)\n";
// "config" sorts before "conflict" because they first differ at the fifth letter, i before l.
// These two flags have a non-empty default, which is printed in quotes; the default named for
// -select is part of its own description.
const std::string kRestoreUsage =
    "Usage of restore:\n" + kRepoFlags +
    "  -conflict string\n    \tconflict policy: overwrite|skip|keep-both (default \"overwrite\")\n" + kRepoFlag +
    "  -select string\n    \tcomma-separated sub-paths to restore (default: whole snapshot)\n"
    "  -snapshot string\n    \tsnapshot id (required)\n"
    "  -target string\n    \trestore destination directory (required)\n";

const std::string kCacert = "  -cacert string\n    \tpinned CA certificate PEM file\n";
// Holds -cert alone. The -key text is kept in kKey, since -control and, in some commands, -client,
// -file or -id sort between the two.
const std::string kCertKey = "  -cert string\n    \tclient certificate PEM file (admin/viewer identity)\n";
const std::string kControl = "  -control string\n    \tcontrol-plane base URL, e.g. https://server.example:8444\n";
const std::string kKey = "  -key string\n    \tclient key PEM file\n";
// Must stay below the strings it joins: strings at namespace scope in one source file are
// constructed in the order they are defined, and an earlier use would read one that does not exist
// yet.
const std::string kControlGroup = kCacert + kCertKey + kControl;  // the flags sorting before the others

// Shares no piece with the other control commands: its -cacert and -control texts end in
// "(required)", and it has no -cert or -key flag.
const std::string kEnrollUsage =
    "Usage of enroll:\n"
    "  -cacert string\n    \tpinned CA certificate PEM file (required)\n"
    "  -client string\n    \tclient/identity id, becomes the cert CN (required)\n"
    "  -control string\n    \tcontrol-plane base URL (required)\n"
    "  -out string\n    \tdirectory to write client-cert.pem and client-key.pem (default \".\")\n"
    "  -token string\n    \tone-time enrollment token (required)\n";
const std::string kFleetUsage = "Usage of fleet:\n" + kControlGroup + kKey;
// -file and -id sort after -control and before -key, so kKey closes the text here.
const std::string kPolicySetUsage = "Usage of policy-set:\n" + kControlGroup +
                                    "  -file string\n    \tpolicy JSON file (required)\n"
                                    "  -id string\n    \tpolicy id (required)\n" +
                                    kKey;
// kControlGroup does not fit here, because -client sorts after -cert and before -control. The
// assign case below puts its text together in the same way.
const std::string kRoleUsage = "Usage of role:\n" + kCacert + kCertKey +
                               "  -client string\n    \tclient id (required)\n" + kControl + kKey +
                               "  -role string\n    \trole: agent|viewer|operator|admin (empty clears)\n";
const std::string kDefaultsUsage = "Usage of defaults:\n" + kControlGroup + kKey +
                                   "  -policy string\n    \tdefault policy id\n"
                                   "  -role string\n    \tdefault role\n";

struct Outcome {
  // None of the statuses Run returns by its contract (0, 1 and 2), so an Outcome that was never
  // filled in cannot match a case.
  int rc = -1;
  std::string out;
  std::string err;
};

// Runs one command line inside the test process, with args[0] as the command word and string
// streams in place of the terminal. Variables come only from vars, so a passphrase set in the
// shell that starts the tests cannot change a result.
Outcome run(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars = {}) {
  std::ostringstream out, err;
  // The lambda refers to vars without copying it, which works because env does not outlive this
  // call. Members not named here keep their defaults: the background context, and errIsTerminal
  // false, so a restore would draw no progress line.
  Env env{.out = out, .err = err, .getenv = [&](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            // A name missing from vars reads as not set, while one mapped to "" reads as set but
            // empty. Two snapshots cases cover both and expect the same message.
            if (it == vars.end()) return std::nullopt;
            return it->second;
          }};
  // A Kopia that cannot exist: none of these cases may get as far as running it.
  env.kopia = "/nonexistent/kopia-must-not-run";
  Outcome o;
  o.rc = Run(env, args);
  o.out = out.str();
  o.err = err.str();
  return o;
}

// Sends a table of command lines through run and compares status and both streams. The commands
// make their checks in a fixed order, which the expected messages pin down: a row supplies what
// the earlier checks ask for, so that the one it is about ends the run.
TEST(CommandLine, UsageFlagErrorsAndChecksBeforeAnyAccess) {
  fh::testing::TempDir dir;
  // Only a path; nothing creates this folder. As -repo it takes browse as far as the folder check
  // in openRepo, and as -target it would show up on disk if a restore went too far.
  std::string repo = (dir / "base").string();
  std::string missingConfig = (dir / "no-such.json").string();
  std::string missingFile = (dir / "missing.pem").string();
  // Exists and can be read but holds no certificate. It therefore gets past the required-flag and
  // file-reading checks and fails as a CA, where missingFile already fails with a "read" message.
  std::string notPem = dir.Write("not.pem", "no certificate here").string();
  std::string notJson = dir.Write("policy.txt", "sources: none").string();
  std::string goodPolicy = dir.Write("policy.json", R"({"sources":[]})").string();
  // A server address nothing answers on: a command that got as far as calling it would fail
  // with a transport error, not with the message its case expects.
  const std::vector<std::string> control = {
      "-control", "https://127.0.0.1:1", "-cacert", notPem, "-cert", notPem, "-key", notPem};
  // Takes a by value and appends the shared flags to that copy, so the command word stays first:
  // {"fleet"} becomes {"fleet", "-control", ...}.
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // kExact compares the whole of standard error. kPrefix is for messages whose later part the
  // table leaves open, such as the reason a file could not be read.
  enum Match { kExact, kPrefix };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int rc;
    std::string err;
    Match match = kExact;  // kPrefix: standard error is one line starting with err
    // When empty, a prefix row only has to end in a line break. The unreadable-config row sets it
    // to check the hint that openRepo adds behind the load error.
    std::string suffix = "";
  };
  // Given to rows that must fail on something else. Without it, a row such as the missing base
  // folder would stop one step earlier, at the passphrase message.
  const std::map<std::string, std::string> pass = {{"FERNHOLLOW_PASSPHRASE", "secret"}};
  // Bad flags give 2 and the command's usage, help flags give 0, and a check made by the command
  // itself gives 1 and one line. Errors name a flag with one dash and no value: "--source" is
  // reported as -source and "-x=1" as -x. Flag parsing ends at the first plain word, so "browse x
  // -snapshot k1" leaves the snapshot empty.
  const Case cases[] = {
      {"no command", {}, {}, 2, kUsage},
      {"-h", {"-h"}, {}, 0, kUsage},
      {"help", {"help"}, {}, 0, kUsage},
      {"--help", {"--help"}, {}, 0, kUsage},
      {"unknown command", {"list"}, {}, 2, "fhctl: unknown command \"list\"\n\n" + kUsage},
      {"unknown command needing escapes", {"a\"b"}, {}, 2, "fhctl: unknown command \"a\\\"b\"\n\n" + kUsage},
      // Each command's own flag set.
      {"snapshots undefined flag",
       {"snapshots", "-bogus"},
       {},
       2,
       "flag provided but not defined: -bogus\n" + kSnapshotsUsage},
      {"snapshots missing value",
       {"snapshots", "--source"},
       {},
       2,
       "flag needs an argument: -source\n" + kSnapshotsUsage},
      {"snapshots -help", {"snapshots", "-help"}, {}, 0, kSnapshotsUsage},
      {"browse undefined flag", {"browse", "-x=1"}, {}, 2, "flag provided but not defined: -x\n" + kBrowseUsage},
      {"browse -h", {"browse", "-h"}, {}, 0, kBrowseUsage},
      {"restore undefined flag",
       {"restore", "-force"},
       {},
       2,
       "flag provided but not defined: -force\n" + kRestoreUsage},
      {"restore missing value",
       {"restore", "-snapshot", "k1", "-target"},
       {},
       2,
       "flag needs an argument: -target\n" + kRestoreUsage},
      {"enroll has no -cert",
       {"enroll", "-cert", "c.pem"},
       {},
       2,
       "flag provided but not defined: -cert\n" + kEnrollUsage},
      {"enroll -h", {"enroll", "-h"}, {}, 0, kEnrollUsage},
      {"fleet undefined flag", {"fleet", "-all"}, {}, 2, "flag provided but not defined: -all\n" + kFleetUsage},
      {"policies undefined flag",
       {"policies", "-id", "p"},
       {},
       2,
       "flag provided but not defined: -id\nUsage of policies:\n" + std::string() + kControlGroup + kKey},
      {"policy-set missing value", {"policy-set", "-file"}, {}, 2, "flag needs an argument: -file\n" + kPolicySetUsage},
      {"policy-del -h",
       {"policy-del", "-h"},
       {},
       0,
       "Usage of policy-del:\n" + kControlGroup + "  -id string\n    \tpolicy id (required)\n" + kKey},
      {"assign undefined flag",
       {"assign", "-role", "r"},
       {},
       2,
       "flag provided but not defined: -role\nUsage of assign:\n" + std::string() + kCacert + kCertKey +
           "  -client string\n    \tclient id (required)\n" + kControl + kKey +
           "  -policy string\n    \tpolicy id (empty unassigns)\n"},
      {"role -help", {"role", "--help"}, {}, 0, kRoleUsage},
      {"defaults undefined flag",
       {"defaults", "-client", "c"},
       {},
       2,
       "flag provided but not defined: -client\n" + kDefaultsUsage},
      // Required flags and values checked before anything is read or contacted.
      {"browse without -snapshot", {"browse", "-repo", repo}, pass, 1, "fhctl: -snapshot is required\n"},
      {"browse -snapshot after a plain word is not read",
       {"browse", "x", "-snapshot", "k1"},
       pass,
       1,
       "fhctl: -snapshot is required\n"},
      {"restore without -target",
       {"restore", "-repo", repo, "-snapshot", "k1"},
       pass,
       1,
       "fhctl: -snapshot and -target are required\n"},
      {"restore without -snapshot",
       {"restore", "-repo", repo, "-target", repo},
       pass,
       1,
       "fhctl: -snapshot and -target are required\n"},
      {"restore bad -conflict",
       {"restore", "-snapshot", "k1", "-target", repo, "-conflict", "replace"},
       pass,
       1,
       "fhctl: invalid -conflict \"replace\" (want overwrite|skip|keep-both)\n"},
      {"restore -conflict is case-sensitive",
       {"restore", "-snapshot", "k1", "-target", repo, "--conflict=Skip"},
       pass,
       1,
       "fhctl: invalid -conflict \"Skip\" (want overwrite|skip|keep-both)\n"},
      {"enroll without -token",
       {"enroll", "-control", "https://127.0.0.1:1", "-cacert", notPem, "-client", "c"},
       {},
       1,
       "fhctl: -control, -cacert, -token and -client are required\n"},
      {"enroll with unreadable CA",
       {"enroll", "-control", "https://127.0.0.1:1", "-cacert", missingFile, "-token", "t", "-client", "c"},
       {},
       1,
       "fhctl: read " + missingFile + ": ",
       kPrefix},
      {"fleet without control flags", {"fleet"}, {}, 1, "fhctl: -control, -cacert, -cert and -key are required\n"},
      {"fleet without -key",
       {"fleet", "-control", "https://h:1", "-cacert", notPem, "-cert", notPem},
       {},
       1,
       "fhctl: -control, -cacert, -cert and -key are required\n"},
      {"fleet with unreadable cert",
       {"fleet", "-control", "https://h:1", "-cacert", notPem, "-cert", missingFile, "-key", notPem},
       {},
       1,
       "fhctl: read " + missingFile + ": ",
       kPrefix},
      {"fleet with a CA file holding no certificate",
       with({"fleet"}, control),
       {},
       1,
       "fhctl: control client: invalid CA certificate PEM\n"},
      {"policy-set without -file", {"policy-set", "-id", "p"}, {}, 1, "fhctl: -id and -file are required\n"},
      {"policy-set reads its file before the control flags",
       {"policy-set", "-id", "p", "-file", notJson},
       {},
       1,
       "fhctl: parse policy " + notJson + ": ",
       kPrefix},
      {"policy-set with a missing file",
       {"policy-set", "-id", "p", "-file", missingFile},
       {},
       1,
       "fhctl: read " + missingFile + ": ",
       kPrefix},
      {"policy-set with a good file still needs the control flags",
       {"policy-set", "-id", "p", "-file", goodPolicy},
       {},
       1,
       "fhctl: -control, -cacert, -cert and -key are required\n"},
      {"policy-del without -id", with({"policy-del"}, control), {}, 1, "fhctl: -id is required\n"},
      {"assign without -client", with({"assign", "-policy", "p"}, control), {}, 1, "fhctl: -client is required\n"},
      {"role without -client", with({"role", "-role", "admin"}, control), {}, 1, "fhctl: -client is required\n"},
      {"defaults needs no flag of its own",
       with({"defaults"}, control),
       {},
       1,
       "fhctl: control client: invalid CA certificate PEM\n"},
      // Opening the repository.
      {"snapshots without passphrase",
       {"snapshots", "-repo", repo},
       {},
       1,
       "fhctl: FERNHOLLOW_PASSPHRASE is not set\n"},
      {"snapshots with empty passphrase",
       {"snapshots", "-repo", repo},
       {{"FERNHOLLOW_PASSPHRASE", ""}},
       1,
       "fhctl: FERNHOLLOW_PASSPHRASE is not set\n"},
      {"restore without passphrase",
       {"restore", "-repo", repo, "-snapshot", "k1", "-target", repo},
       {},
       1,
       "fhctl: FERNHOLLOW_PASSPHRASE is not set\n"},
      {"snapshots with unreadable config",
       {"snapshots", "-config", missingConfig},
       pass,
       1,
       "fhctl: read config",
       kPrefix,
       " (or pass -repo DIR)\n"},
      {"browse with a base folder that does not exist",
       {"browse", "-repo", repo, "-snapshot", "k1"},
       pass,
       1,
       "fhctl: connect repository: no repository base directory at " + repo + "\n"},
  };
  for (const auto& c : cases) {
    // Adds the row's name to a failure. The checks are EXPECT, so one bad row does not keep the
    // later ones from running.
    SCOPED_TRACE(c.name);
    auto o = run(c.args, c.env);
    EXPECT_EQ(o.rc, c.rc);
    // Holds for help too: usage goes to standard error even when the status is 0.
    EXPECT_EQ(o.out, "");
    if (c.match == kExact) {
      EXPECT_EQ(o.err, c.err);
    } else {
      EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
      EXPECT_TRUE(o.err.ends_with(c.suffix.empty() ? "\n" : c.suffix)) << o.err;
      // The first line break must also be the last character. This checks the joining done in
      // fatal for messages whose middle part is not compared.
      EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line";
    }
  }
  // Looks once after all rows, which share this path as -repo and, in restore rows, as -target.
  EXPECT_FALSE(std::filesystem::exists(repo)) << "nothing is created before the checks pass";
}

TEST(CommandLine, PassphraseNeverPrinted) {
  fh::testing::TempDir dir;
  // openRepo refuses a missing folder with a message that starts the same way, before it hands the
  // passphrase on. With the folder in place the run reaches ConnectRepository, the call that
  // receives the passphrase.
  std::filesystem::create_directories(dir / "base");
  // Connecting fails (no Kopia); the message must not carry the passphrase.
  auto o = run({"snapshots", "-repo", (dir / "base").string()}, {{"FERNHOLLOW_PASSPHRASE", "hunter2-secret"}});
  EXPECT_EQ(o.rc, 1);
  // Shows that the run got as far as connecting. An earlier refusal, such as the one for a missing
  // variable, would not contain the passphrase either, and the last check would then prove
  // nothing.
  EXPECT_TRUE(o.err.starts_with("fhctl: connect repository: ")) << o.err;
  EXPECT_EQ(o.err.find("hunter2-secret"), std::string::npos) << o.err;
}

TEST(HumanSize, StepsOf1024WithOneDecimal) {
  struct Case {
    int64_t n;
    const char* want;
  };
  // The rows sit on both sides of a step: 1023 stays in bytes and 1024 becomes "1.0 KB". The
  // int64_t{5} form makes the shift 64 bits wide, as 5 << 30 does not fit a 32-bit int. INT64_MAX
  // is the largest input: the divisor grows to 2^60, and nearly 2^63 / 2^60 rounds to 8.0 with the
  // last unit letter.
  const Case cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // the quotient stays below 1024, rounding shows 1024.0
      {1048576, "1.0 MB"},
      {int64_t{5} << 30, "5.0 GB"},
      {int64_t{3} << 40, "3.0 TB"},
      {int64_t{1} << 50, "1.0 PB"},
      {INT64_MAX, "8.0 EB"},
  };
  for (const auto& c : cases) {
    // Rows have no name here, so the byte count identifies the one that failed.
    SCOPED_TRACE(c.n);
    EXPECT_EQ(HumanSize(c.n), c.want);
  }
}

TEST(Table, PadsEachColumnToItsWidestCellPlusTwoAndCountsCharacters) {
  std::ostringstream out;
  Table t(out);
  t.Row("TYPE\tSIZE\tPATH");
  t.Row("file\t1.0 KB\tr\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93.txt");
  // The two spaces inside the last cell must survive, since only tabs separate cells.
  t.Row("dir\t0 B\tsome dir/with  spaces");
  // Counted in bytes this cell would be 2 wide and get 4 spaces of padding. Counted in characters
  // it gets 5, and the x lines up with the column above.
  t.Row("\xC3\xA9\tx\tlast");  // a one-character cell written in two bytes
  // Row only stores its cells: a later row can still widen a column, so no line can be written
  // before Flush.
  EXPECT_EQ(out.str(), "") << "nothing before the table is complete";
  t.Flush();
  // The first column is at most 4 characters wide ("TYPE", "file"), so it takes 6 with the gap;
  // the second is at most 6 ("1.0 KB"), so it takes 8. "dir" is followed by 3 spaces and "0 B" by
  // 5. Nothing trails the last cells.
  EXPECT_EQ(out.str(),
            "TYPE  SIZE    PATH\n"
            "file  1.0 KB  r\xC3\xA9sum\xC3\xA9 \xE2\x9C\x93.txt\n"
            "dir   0 B     some dir/with  spaces\n"
            "\xC3\xA9     x       last\n");
}

TEST(ProgressLine, ShowsBarBytesFilesAndRate) {
  // 5 of 20 MB is 0.25, which fills 5 of the 20 bar places. The percentage is padded to three
  // places, hence two spaces before 25%. 5 MB in 2 seconds gives 2.5 MB/s.
  engine::Progress known{.BytesDone = 5 << 20, .BytesTotal = 20 << 20, .FilesDone = 3, .FilesTotal = 12};
  EXPECT_EQ(ProgressLine(known, 2s), "[#####...............]  25%  5.0 MB of 20.0 MB  3/12 files  2.5 MB/s");
  // The totals left out are zero, which means unknown: there is no bar, and the file count stands
  // without a total.
  engine::Progress unknown{.BytesDone = 1536, .FilesDone = 1};
  EXPECT_EQ(ProgressLine(unknown, 100ms), "1.5 KB  1 files") << "no rate before half a second";
  // More bytes done than expected: 30 / 20 is 1.5, held at 1 for the bar and percentage, while the
  // byte counts are printed as they are.
  engine::Progress over{.BytesDone = 30, .BytesTotal = 20};
  EXPECT_EQ(ProgressLine(over, 1s), "[####################] 100%  30 B of 20 B  0 files  30 B/s");
}

}  // namespace
}  // namespace fh::ctl
