/*
 * Runs the snapshot logic against an in-memory platform, so no PowerShell, real drive letter or
 * elevation is needed. The text tests pin the helpers that parse paths and build or read scripts.
 * The snapshot tests call TakeSnapshot, then compare the fake's letter table and recorded scripts
 * with what a success, a failure or a Release should leave. The reaping test fills the letter
 * table by hand and checks which entries survive. Table-driven snapshot cases build a new
 * FakePlatform per case, so one case's letters and errors do not reach the next.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/text.h"
#include "snapshot/vss/internal.h"

namespace fh::snapshot::vss::internal {
namespace {

// The spelling the create script prints. NtPath drops the \\?\GLOBALROOT prefix to give kNt, the
// spelling the letter table holds for the same device.
constexpr std::string_view kDevice = R"(\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy12)";
constexpr std::string_view kNt = R"(\Device\HarddiskVolumeShadowCopy12)";
constexpr std::string_view kID = "{5F2C1A44-0000-4E7B-9C1D-2B6A3F5E7D10}";

// PowerShell and the drive-letter table of a machine, in memory.
class FakePlatform final : public Platform {
 public:
  std::map<std::string, std::string> letters;  // letter → device
  std::set<std::string> opens;                 // folders that open
  // The default answer has the form ID|device that ParseCreateOutput splits, so a test that leaves
  // it alone gets a successful creation.
  Output create{std::string(kID) + "|" + std::string(kDevice), std::nullopt};
  // A set error makes the matching call fail; left empty, the call goes through.
  std::optional<Error> deleteErr, mapErr, unmapErr;
  std::vector<std::string> scripts;

  Output RunPS(const Context&, const std::string& script) override {
    // Recorded before the outcome is chosen, so a script that fails is counted as well.
    scripts.push_back(script);
    // Creation and deletion both arrive here as text, so the script's method call tells them
    // apart. A creation fails through create.Err, a deletion through deleteErr.
    if (Contains(script, ".Create(")) return create;
    if (deleteErr) return {"Access is denied.", deleteErr};
    return {"", std::nullopt};
  }
  Result<std::string> DosDeviceOf(std::string_view letter) override {
    auto it = letters.find(std::string(letter));
    // An error is the answer for a letter with no definition, which is how a free letter looks to
    // the snapshot code.
    if (it == letters.end()) return Error("QueryDosDevice: The system cannot find the file specified.");
    return it->second;
  }
  Result<> MapLetter(std::string_view letter, std::string_view device) override {
    if (mapErr) return *mapErr;
    letters[std::string(letter)] = device;
    return Ok();
  }
  Result<> UnmapLetter(std::string_view letter, std::string_view) override {
    if (unmapErr) return *unmapErr;
    // Removing an absent letter gives the same error text as the Windows platform, so Release can
    // be tested with a mapping that has already gone.
    if (letters.erase(std::string(letter)) == 0) return Error(kNoDefinition);
    return Ok();
  }
  bool FolderOpens(std::string_view path) override { return opens.contains(std::string(path)); }

  // Counts attempted deletions, including those answered with deleteErr.
  int deletes() const {
    int n = 0;
    for (const auto& s : scripts) n += Contains(s, ".Delete()") ? 1 : 0;
    return n;
  }
};

// A volume is a letter and a colon at the start of the path, with its case kept: d: stays d:. A
// network share, a relative path and a digit before the colon have none.
TEST(VssText, VolumesDevicesAndRoots) {
  EXPECT_EQ(VolumeName(R"(C:\Users\ann)"), "C:");
  EXPECT_EQ(VolumeName("d:"), "d:");
  EXPECT_EQ(VolumeName(R"(\\server\share\folder)"), std::nullopt);
  EXPECT_EQ(VolumeName(R"(Users\ann)"), std::nullopt);
  EXPECT_EQ(VolumeName("1:"), std::nullopt);

  EXPECT_EQ(NtPath(kDevice), kNt);
  // The raw literal adds two backslashes, and both are trimmed; a single left-over one would make
  // the device name differ from kNt.
  EXPECT_EQ(NtPath(std::string(kDevice) + R"(\\)"), kNt);
  EXPECT_EQ(NtPath(kNt), kNt);

  struct Case {
    const char* path;
    const char* want;
  };
  // The volume is swapped and the rest is kept. A bare D: still gains a backslash, because Z:
  // alone means the current folder of that drive. Only the leading slash is turned round:
  // C:/Users/ann gives Z:\Users/ann.
  const Case kRoots[] = {
      {R"(C:\Users\ann\Documents)", R"(Z:\Users\ann\Documents)"},
      {R"(D:\)", R"(Z:\)"},
      {"D:", R"(Z:\)"},
      {"C:/Users/ann", R"(Z:\Users/ann)"},
  };
  for (const auto& c : kRoots) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ShadowRoot("Z:", *VolumeName(c.path), c.path), c.want);
  }
}

// Compares whole scripts, so a change in quoting shows here. Create reports failure through
// ReturnValue instead of an exception, so the script has to throw by itself; otherwise PowerShell
// would go on and print a line without a usable shadow copy.
TEST(VssText, ScriptsDoubleTheBackslashesAndNameTheShadow) {
  EXPECT_EQ(
      CreateScript(R"ps(C:\)ps"),
      R"ps($ErrorActionPreference='Stop';$r=([wmiclass]'root\cimv2:Win32_ShadowCopy').Create('C:\\','ClientAccessible');)ps"
      R"ps(if($r.ReturnValue -ne 0){throw "Create returned $($r.ReturnValue)"};)ps"
      R"ps($sc=Get-WmiObject Win32_ShadowCopy | Where-Object {$_.ID -eq $r.ShadowID};)ps"
      R"ps(Write-Output ($r.ShadowID + '|' + $sc.DeviceObject))ps");
  EXPECT_EQ(
      DeleteScript("{abc}"),
      R"ps($ErrorActionPreference='Stop';(Get-WmiObject Win32_ShadowCopy | Where-Object {$_.ID -eq '{abc}'}).Delete())ps");
}

TEST(VssText, CreateOutputNeedsAnIdentifierAndADevice) {
  auto ok = ParseCreateOutput("{id}|" + std::string(kDevice));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "{id}");
  EXPECT_EQ(ok->second, kDevice);
  // Either half may be missing: no text, no bar, nothing before the bar, nothing after it. The
  // error quotes the raw output so that the log shows what PowerShell said.
  for (std::string_view bad : {"", "no bar here", "|device", "{id}|"}) {
    SCOPED_TRACE(bad);
    auto r = ParseCreateOutput(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "vss: unexpected create output: " + Quote(bad));
  }
}

// Letters are tried from Z: downwards, so with Z: and Y: taken the mount lands on X:. The volume
// comes from the first path; the second one, on E:, leads to no further shadow copy.
TEST(VssSnapshot, MapsTheShadowCopyToTheHighestFreeLetter) {
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> taken;
    std::string letter;
    std::string root;
  };
  const Case kCases[] = {
      {"folder", R"(C:\Users\ann\Documents)", {}, "Z:", R"(Z:\Users\ann\Documents)"},
      {"volume root", R"(D:\)", {}, "Z:", R"(Z:\)"},
      {"Z: and Y: in use", R"(C:\Data)", {"Z:", "Y:"}, "X:", R"(X:\Data)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    // The device does not matter here; an entry of any kind makes the letter count as in use.
    for (const auto& l : c.taken) p.letters[l] = R"(\Device\HarddiskVolume3)";
    auto s = TakeSnapshot(p, Context::Background(), {c.path, R"(E:\Ignored)"});
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ((*s)->Root(), c.root);
    // The letter must point at the NT name, not at the \\?\GLOBALROOT form that the create script
    // returned.
    EXPECT_EQ(p.letters[c.letter], kNt);
    ASSERT_EQ(p.scripts.size(), 1u);
    EXPECT_EQ(p.scripts[0], CreateScript(*VolumeName(c.path) + "\\"));

    // Release has to undo both steps: the letter leaves the table, and the shadow copy is deleted
    // by the identifier parsed from the creation's output.
    ASSERT_TRUE((*s)->Release(Context::Background()));
    EXPECT_FALSE(p.letters.contains(c.letter));
    ASSERT_EQ(p.scripts.size(), 2u);
    EXPECT_EQ(p.scripts[1], DeleteScript(kID));
  }
}

TEST(VssSnapshot, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    // A null function leaves the fake at its defaults, for cases where the paths alone cause the
    // failure.
    std::function<void(FakePlatform&)> setup;
    std::string want;
    int deletes;  // a shadow copy made before the failure is deleted again
  };
  const Case kCases[] = {
      {"no paths", {}, nullptr, "vss: no source paths", 0},
      {"network share",
       {R"(\\server\share\folder)"},
       nullptr,
       "vss: source " + Quote(R"(\\server\share\folder)") + " has no volume (UNC paths are not supported)",
       0},
      {"create fails",
       {R"(C:\Data)"},
       [](FakePlatform& p) {
         // The message joins the exit error and the printed text in that order, giving "exit
         // status 1: Access denied".
         p.create = {"Access denied", Error("exit status 1")};
       },
       R"(vss: create shadow of C:\: exit status 1: Access denied)",
       0},
      {"create says something else",
       {R"(C:\Data)"},
       [](FakePlatform& p) {
         // The command succeeded but its text holds no identifier, so there is nothing a delete
         // script could name and the expected count is 0.
         p.create = {"WARNING: odd", std::nullopt};
       },
       "vss: unexpected create output: \"WARNING: odd\"",
       0},
      {"every letter in use",
       {R"(C:\Data)"},
       [](FakePlatform& p) {
         // Takes the 23 letters D: to Z:. A:, B: and C: stay free in the fake, and the mount must
         // still fail rather than use one of them. The shadow copy exists by then, hence one
         // deletion.
         for (char c = 'D'; c <= 'Z'; ++c) p.letters[std::string(1, c) + ":"] = "x";
       },
       "vss: no free drive letter between D: and Z: to mount the shadow copy on",
       1},
      {"mapping refused",
       {R"(C:\Data)"},
       [](FakePlatform& p) { p.mapErr = Error("DefineDosDevice: Access is denied."); },
       R"(vss: map Z: to \Device\HarddiskVolumeShadowCopy12: DefineDosDevice: Access is denied. (defining a drive )"
       "letter needs elevation; the agent service has it, an unelevated process does not)",
       1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    if (c.setup) c.setup(p);
    auto s = TakeSnapshot(p, Context::Background(), c.paths);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
    EXPECT_EQ(p.deletes(), c.deletes);
  }
}

TEST(VssSnapshot, ReleaseTriesBothStepsAndReportsTheDeletionFirst) {
  struct Case {
    const char* name;
    bool letterGone;
    std::optional<Error> unmapErr, deleteErr;
    std::string want;  // empty: success
  };
  const Case kCases[] = {
      {"letter already gone", true, std::nullopt, std::nullopt, ""},
      {"unmap fails", false, Error("DefineDosDevice: Access is denied."), std::nullopt,
       "vss: unmap Z:: DefineDosDevice: Access is denied."},
      {"delete fails", false, std::nullopt, Error("exit status 1"),
       "vss: delete shadow " + std::string(kID) + ": exit status 1: Access is denied."},
      {"both fail", false, Error("DefineDosDevice: Access is denied."), Error("exit status 1"),
       "vss: delete shadow " + std::string(kID) + ": exit status 1: Access is denied."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    auto s = TakeSnapshot(p, Context::Background(), {R"(C:\Data)"});
    ASSERT_TRUE(s);
    // Emptying the table makes the later unmap answer kNoDefinition, which Release must treat as
    // success.
    if (c.letterGone) p.letters.clear();
    // The errors are set after TakeSnapshot, so the snapshot itself succeeds and Release is the
    // call that meets them.
    p.unmapErr = c.unmapErr;
    p.deleteErr = c.deleteErr;
    auto r = (*s)->Release(Context::Background());
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.want);
    }
    // Holds in the unmap failures too: a letter that cannot be removed must not keep the shadow
    // copy from being deleted.
    EXPECT_EQ(p.deletes(), 1);
  }
}

// A mapping is stale when its device is a shadow copy and its root no longer opens. X: does not
// open in the fake either, but its device is an ordinary volume, so it stays.
TEST(VssReap, RemovesOnlyMappingsWhoseShadowCopyIsGone) {
  FakePlatform p;
  p.letters["Z:"] = R"(\Device\HarddiskVolumeShadowCopy3)";  // gone: removed
  p.letters["Y:"] = R"(\Device\HarddiskVolumeShadowCopy4)";  // still there: kept
  p.opens.insert(R"(Y:\)");
  p.letters["X:"] = R"(\Device\HarddiskVolume2)";  // an ordinary drive: kept
  std::vector<std::string> lines;
  std::vector<Level> levels;
  auto record = [&](Level level, std::string_view l) {
    levels.push_back(level);
    lines.emplace_back(l);
  };

  int n = ReapStaleMounts(p, record);

  EXPECT_EQ(n, 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"vss: removed a stale shadow-copy mount left by an earlier run (Z: -> "
                                             R"(\Device\HarddiskVolumeShadowCopy3))"}));
  EXPECT_EQ(levels, std::vector<Level>{Level::kInfo}) << "a mount cleared is no fault";
  EXPECT_FALSE(p.letters.contains("Z:"));
  EXPECT_TRUE(p.letters.contains("Y:"));
  EXPECT_TRUE(p.letters.contains("X:"));

  // The second pass meets one stale mount, W:, that cannot be removed. The result counts removals
  // and not finds, so it is 0, and the line is logged as a warning.
  p.letters["W:"] = R"(\Device\HarddiskVolumeShadowCopy5)";
  p.unmapErr = Error("DefineDosDevice: Access is denied.");
  lines.clear();
  levels.clear();
  EXPECT_EQ(ReapStaleMounts(p, record), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(vss: could not remove the stale mount W: -> \Device\HarddiskVolumeShadowCopy5: )"
                       "vss: unmap W:: DefineDosDevice: Access is denied."}));
  EXPECT_EQ(levels, std::vector<Level>{Level::kWarning});
}

}  // namespace
}  // namespace fh::snapshot::vss::internal
