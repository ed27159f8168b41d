/*
 * Tests the journal detector on hand-built bytes, without a real volume for all but the last case.
 * The helpers write records and pages in the journal's layout, which go straight to ParseRecords
 * or are served by FakePlatform to Changes. FakePlatform also counts reads and folder lookups, so
 * the tests can check how the walk went as well as what it found.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "changedet/usn/internal.h"
#include "changedet/usn/usn.h"

namespace fh::changedet::usn::internal {
namespace {

// The put helpers overwrite bytes in place, low byte first, and do not grow the string: the caller
// must have sized it to hold the value.
void put16(std::string& b, size_t off, uint16_t v) {
  b[off] = static_cast<char>(v & 0xFF);
  b[off + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& b, size_t off, uint32_t v) {
  put16(b, off, static_cast<uint16_t>(v));
  put16(b, off + 2, static_cast<uint16_t>(v >> 16));
}
void put64(std::string& b, size_t off, int64_t v) {
  put32(b, off, static_cast<uint32_t>(v));
  put32(b, off + 4, static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32));
}

// A journal record laid out as the file system writes it (version 2: name at 60; version 3:
// name at 76), padded to 8 bytes. `name` is UTF-16 code units.
std::string record(uint16_t version, uint64_t parent, std::u16string name, uint32_t reason = 0x100) {
  const bool v3 = version == 3;
  const size_t nameOff = v3 ? 76 : 60;
  const size_t nameLen = name.size() * 2;
  // Rounds up to a multiple of 8: a one-letter version 2 name gives 60 + 2 + 7 = 69, which becomes
  // 64.
  size_t len = (nameOff + nameLen + 7) / 8 * 8;
  std::string b(len, '\0');
  put32(b, 0, static_cast<uint32_t>(len));
  put16(b, 4, version);
  put64(b, v3 ? 24 : 16, static_cast<int64_t>(parent));  // a 128-bit id keeps its high half zero here
  put32(b, v3 ? 56 : 40, reason);
  put16(b, v3 ? 72 : 56, static_cast<uint16_t>(nameLen));
  put16(b, v3 ? 74 : 58, static_cast<uint16_t>(nameOff));
  for (size_t i = 0; i < name.size(); ++i) put16(b, nameOff + 2 * i, name[i]);
  return b;
}

// One answer of FSCTL_READ_USN_JOURNAL: the position to continue from, then records.
std::string page(int64_t next, const std::vector<std::string>& recs) {
  std::string b(8, '\0');
  put64(b, 0, next);
  for (const auto& r : recs) b += r;
  return b;
}

// The identifier as ParseRecord cuts it out, for use as a map key or expected value. Size must be
// 16 to match a version 3 record.
std::string frn(uint64_t id, size_t size = 8) {
  std::string b(size, '\0');
  put64(b, 0, static_cast<int64_t>(id));
  return b;
}

TEST(UsnParse, ReadsVersionTwoAndThreeRecordsAndPassesOverUnusableOnes) {
  std::string badVersion = record(4, 1, u"x");
  std::string noName = record(2, 1, u"x");
  // Offset 56 is the name length of a version 2 record; zero makes the record unusable.
  put16(noName, 56, 0);
  std::string lowOffset = record(3, 1, u"x");
  // Offset 74 is the name offset of a version 3 record, and 32 is below the 40 the parser demands.
  put16(lowOffset, 74, 32);
  std::string pastEnd = record(2, 1, u"x");
  // The record is 64 bytes long, so a 200-byte name starting at 60 would run past its end.
  put16(pastEnd, 56, 200);

  auto recs = ParseRecords(page(0, {record(2, 5, u"Übung.txt", 0x80000000), badVersion, noName, lowOffset, pastEnd,
                                    record(3, 7, u"\U0001F600.doc")}));

  // Six records go in. The four spoiled ones still have a correct total length, so the walk steps
  // over them and reaches the last.
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0], (usnRecord{2, frn(5), "Übung.txt", 0x80000000}));
  EXPECT_EQ(recs[1], (usnRecord{3, frn(7, 16), "\U0001F600.doc", 0x100}));
}

TEST(UsnParse, ABrokenLengthEndsTheWalk) {
  std::string shortLen = record(2, 1, u"a");
  // Length 4 is below the 8-byte minimum. The well-formed record behind it must not appear, since
  // there is no telling where it starts.
  put32(shortLen, 0, 4);
  std::string longLen = record(2, 1, u"b");
  put32(longLen, 0, 4096);
  EXPECT_EQ(ParseRecords(page(0, {record(2, 1, u"ok"), shortLen, record(2, 1, u"never")})).size(), 1u);
  EXPECT_EQ(ParseRecords(page(0, {record(2, 1, u"ok"), longLen})).size(), 1u);
  // Seven bytes do not even hold the continuation position.
  EXPECT_TRUE(ParseRecords("1234567").empty());
}

TEST(UsnPaths, ChangesCountOnlyAtOrBelowTheRoot) {
  struct Case {
    const char* path;
    const char* root;
    bool under;
  };
  const Case kCases[] = {
      {R"(C:\Data\Sub\file.txt)", R"(C:\Data)", true},
      {R"(C:\DataOld\file.txt)", R"(C:\Data)", false},
      {R"(C:\Data)", R"(C:\Data)", true},
      {R"(c:\data\SUB\x)", R"(C:\Data)", true},
      {R"(D:\file.txt)", R"(D:\)", true},
      {R"(E:\file.txt)", R"(D:\)", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Under(CleanPath(c.path), CleanPath(c.root)), c.under);
  }
  // The doubled backslash and "." vanish, ".." takes Sub away, and the trailing backslash is
  // dropped.
  EXPECT_EQ(CleanPath(R"(C:\Data\\Sub\.\..\x\)"), R"(C:\Data\x)");
  EXPECT_EQ(CleanPath(R"(D:\)"), R"(D:\)");
  // The leading double backslash survives the cleaning, and ".." removes just the element before
  // it.
  EXPECT_EQ(CleanPath(R"(\\server\share\a\..\b)"), R"(\\server\share\b)");
  EXPECT_EQ(VolumeOf(R"(C:\Data)"), "C:");
  EXPECT_EQ(VolumeOf(R"(\\server\share)"), R"(\\server\share)");
}

// A volume whose journal holds scripted pages and whose folders resolve from a table.
class FakePlatform final : public Platform {
 public:
  // Cursors from 1000 to 3000 are inside this journal; 3000 itself means nothing new.
  JournalData journal{.ID = 77, .First = 0, .Next = 3000, .LowestValid = 1000};
  std::map<int64_t, std::string> pages;        // start position → answer
  std::map<std::string, std::string> folders;  // parent identifier bytes → folder path
  std::set<std::string> existing;
  bool volumeFails = false, queryFails = false, rootFails = false, readFails = false;
  // Start positions in the order they were asked for, which shows both the paging and that a read
  // was skipped.
  std::vector<int64_t> reads;
  // Lookups per parent identifier, failed ones included.
  std::map<std::string, int> resolved;

  class FakeVolume final : public Volume {
   public:
    explicit FakeVolume(FakePlatform& p) : p_(p) {}
    fh::Result<JournalData> Query() override {
      if (p_.queryFails) return Error("query usn journal: The volume change journal is not active.");
      return p_.journal;
    }
    fh::Result<> OpenRoot() override { return p_.rootFails ? fh::Result<>(Error("open volume root")) : Ok(); }
    fh::Result<std::string> Read(int64_t start, uint64_t id) override {
      EXPECT_EQ(id, p_.journal.ID);
      p_.reads.push_back(start);
      if (p_.readFails) return Error("read usn journal: The journal entry has been deleted.");
      auto it = p_.pages.find(start);
      // A position without a script answers with continuation 0 and no records, which ends the
      // walk.
      return it == p_.pages.end() ? std::string(8, '\0') : it->second;
    }
    fh::Result<std::string> FolderPath(const usnRecord& r) override {
      ++p_.resolved[r.parentFRN];
      auto it = p_.folders.find(r.parentFRN);
      if (it == p_.folders.end()) return Error("OpenFileById: The parameter is incorrect.");
      return it->second;
    }

   private:
    FakePlatform& p_;
  };

  fh::Result<std::unique_ptr<Volume>> OpenVolume(std::string_view v) override {
    // Accepts two-character names such as "C:"; a share's volume is its whole root, so it fails
    // here as it would not open as a journal volume.
    if (volumeFails || v.size() != 2) return Error("open volume: The system cannot find the file specified.");
    return std::make_unique<FakeVolume>(*this);
  }
  std::string CanonicalRoot(std::string_view root) override { return CleanPath(root); }
  // Matches the exact spelling, so entries must be written the way Changes puts the path together.
  bool Exists(std::string_view path) override { return existing.contains(std::string(path)); }
};

TEST(UsnChanges, CursorsTheJournalCannotServeAskForAFullScan) {
  struct Case {
    const char* name;
    std::string root = R"(C:\Data)";
    int64_t cursor = 2000;
    std::function<void(FakePlatform&)> setup;
    bool full;
    int64_t newCursor;
  };
  // The expected cursor is 0 when the failure comes before the journal has answered and 3000
  // afterwards. The edges are tried one step outside the valid range, at 999 and 3001.
  const Case kCases[] = {
      {"first run", R"(C:\Data)", 0, nullptr, true, 3000},
      {"journal wrapped past the cursor", R"(C:\Data)", 999, nullptr, true, 3000},
      {"cursor beyond the journal", R"(C:\Data)", 3001, nullptr, true, 3000},
      {"cursor at the next position", R"(C:\Data)", 3000, nullptr, false, 3000},
      {"network share", R"(\\server\share\docs)", 2000, nullptr, true, 0},
      {"volume will not open", R"(C:\Data)", 2000, [](FakePlatform& p) { p.volumeFails = true; }, true, 0},
      {"no journal", R"(C:\Data)", 2000, [](FakePlatform& p) { p.queryFails = true; }, true, 0},
      {"root will not open", R"(C:\Data)", 2000, [](FakePlatform& p) { p.rootFails = true; }, true, 3000},
      {"read fails", R"(C:\Data)", 2000, [](FakePlatform& p) { p.readFails = true; }, true, 3000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FakePlatform p;
    if (c.setup) c.setup(p);
    auto r = Changes(p, c.root, c.cursor);
    EXPECT_EQ(r.FullScanNeeded, c.full);
    EXPECT_EQ(r.NewCursor, c.newCursor);
    EXPECT_TRUE(r.Changes.empty());
    // At the journal's end the answer is known without touching the records.
    if (c.cursor == 3000) {
      EXPECT_TRUE(p.reads.empty());
    }
  }
}

TEST(UsnChanges, GathersEachChangedPathBelowTheRootOnce) {
  FakePlatform p;
  p.folders[frn(10)] = R"(C:\Data\Sub)";
  p.folders[frn(11)] = R"(C:\DataOld)";
  p.folders[frn(12)] = R"(C:\Users\ann\AppData\Local\Temp)";
  p.folders[frn(13)] = R"(C:\Data)";
  p.existing = {R"(C:\Data\Sub\b.txt)", R"(C:\Data\Sub)"};
  // Identifier 99 has no folder entry, so its record cannot be given a path and adds no change.
  p.pages[2000] = page(2500, {record(2, 10, u"b.txt"), record(2, 10, u"gone.tmp"), record(2, 11, u"x.txt"),
                              record(2, 99, u"in-a-deleted-folder.txt")});
  p.pages[2500] = page(
      3000, {record(2, 10, u"gone.tmp"), record(2, 12, u"~tmp1.dat"), record(2, 13, u"Sub"), record(2, 10, u"b.txt")});

  auto r = Changes(p, R"(C:\Data)", 2000);

  EXPECT_FALSE(r.FullScanNeeded);
  EXPECT_EQ(r.NewCursor, 3000);
  // Two records each for gone.tmp and b.txt give one change each. Order is by bytes, so the folder
  // precedes what lies in it; DataOld and Temp are outside the root.
  EXPECT_EQ(r.Changes,
            (std::vector<Change>{
                {R"(C:\Data\Sub)", false}, {R"(C:\Data\Sub\b.txt)", false}, {R"(C:\Data\Sub\gone.tmp)", true}}));
  EXPECT_EQ(p.reads, (std::vector<int64_t>{2000, 2500}));
  EXPECT_EQ(p.resolved[frn(10)], 1);  // resolved once for the whole call
  EXPECT_EQ(p.resolved[frn(99)], 1);
}

TEST(UsnChanges, ChangesOnlyElsewhereLeaveTheSourceUnchanged) {
  FakePlatform p;
  p.folders[frn(12)] = R"(C:\Users\ann\AppData\Local\Temp)";
  p.pages[2000] = page(3000, {record(3, 12, u"~tmp1.dat"), record(3, 12, u"~tmp2.dat")});
  auto r = Changes(p, R"(C:\Data)", 2000);
  EXPECT_TRUE(r.Unchanged());
  EXPECT_EQ(r.NewCursor, 3000);
}

TEST(UsnChanges, AContinuationThatDoesNotMoveEndsTheReading) {
  FakePlatform p;
  p.folders[frn(10)] = R"(C:\Data)";
  // The page names its own start as the place to continue. Its record still counts, but no second
  // read may follow.
  p.pages[2000] = page(2000, {record(2, 10, u"a.txt")});
  auto r = Changes(p, R"(C:\Data)", 2000);
  EXPECT_EQ(p.reads, (std::vector<int64_t>{2000}));
  ASSERT_EQ(r.Changes.size(), 1u);
  // Nothing was put in existing, so the path is reported as deleted.
  EXPECT_TRUE(r.Changes[0].Deleted);
}

// Goes through the real Detector: a volume that cannot be opened must give a successful result
// asking for a full scan, not an error.
TEST(UsnDetector, ARootWithoutAJournalAsksForAFullScan) {
  Detector d;
  auto r = d.Changes(Context::Background(), "/nonexistent/fernhollow-root", 1234);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->FullScanNeeded);
  EXPECT_FALSE(d.Available(Context::Background(), "/nonexistent/fernhollow-root"));
}

}  // namespace
}  // namespace fh::changedet::usn::internal
