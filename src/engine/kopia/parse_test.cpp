// The engine's pure pieces: classification, explanations, parsers and policy arguments.
#include <gtest/gtest.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/files.h"
#include "engine/kopia/internal.h"
#include "testing/temp_dir.h"

namespace fh::engine::kopia {
namespace {

// The error the engine makes of a failed "snapshot create" whose standard error is `stderrText`.
Error kopiaFailure(std::string_view stderrText,
                   const std::vector<std::string>& args = {"snapshot", "create", "/data"}) {
  // The exit error is the same in every call, so results differ only through the standard error
  // text and the arguments.
  auto eng = Engine::New("kopia", "/var/lib/fh", "");
  return eng->failure(Time(), args, Error("exit status 1"), stderrText);
}

// Each text goes through kopiaFailure and must come out with the one expected identity and no
// other, and with the class word that classify derives from it.
TEST(ClassifyTest, KopiaStandardErrorBecomesAnIdentityWithItsClass) {
  struct Case {
    const char* text;
    const Sentinel* want;  // null: none, a failure worth retrying
    const char* cls;
  };
  // Several rows guard against matching too much. "p4011" and "5070" contain 401 and 507 but are
  // not status codes, so that row stays transient. "BLOB not found" means a missing repository
  // only when the blob is kopia.repository. Existing data together with a refused password is
  // kOtherRepository, not either of the two identities that the phrases give alone.
  static constexpr Case kCases[] = {
      {"dial tcp 10.0.0.5:443: i/o timeout", &kConnectFailed, "unreachable"},
      {"dial tcp: lookup nas.local: no such host", &kConnectFailed, "unreachable"},
      {"The network path was not found.", &kConnectFailed, "unreachable"},
      {"connectex: No connection could be made because the target machine actively refused it.", &kConnectFailed,
       "unreachable"},
      {"cannot reach the backup server at nas:443: unexpected EOF", &kConnectFailed, "unreachable"},
      {"CreateFile \\\\srv\\share: network path busy", nullptr, "transient"},
      {"read: connection reset by peer", nullptr, "transient"},
      {"error getting blob: BLOB not found", nullptr, "transient"},
      {"PUT /repo/p4011: 5070 bytes", nullptr, "transient"},
      {"something odd", nullptr, "transient"},
      {"x509: certificate signed by unknown authority", &kRefused, "permanent"},
      {"error reading WebDAV dir: PROPFIND /repo/: 401", &kRefused, "permanent"},
      {"error reading WebDAV dir: PROPFIND /repo/: 403", &kRefused, "permanent"},
      {"unsupported source type", &kRefused, "permanent"},
      {"unable to decrypt repository format bytes", &kRefused, "permanent"},
      {"ERROR open repository: invalid repository password", &kWrongPassphrase, "permanent"},
      {"found existing data in storage location", &kStorageNotEmpty, "permanent"},
      {"found existing data in storage location; invalid repository password", &kOtherRepository, "permanent"},
      {"unable to connect to repository: repository not initialized in the provided storage",
       &kRepositoryNotInitialized, "permanent"},
      {"write: disk quota exceeded", &kNoSpace, "capacity"},
      {"There is not enough space on the disk.", &kNoSpace, "capacity"},
      {"write f: no space left on device", &kNoSpace, "capacity"},
      {"error writing pack: PUT /repo/p123: 507", &kStorageFull, "capacity"},
      {"the backup storage does not contain this machine's repository (kopia: error getting kopia.repository blob: "
       "BLOB not found)",
       &kRepositoryMissing, "repository-missing"},
      {"ERROR error getting kopia.repository blob: BLOB not found", &kRepositoryMissing, "repository-missing"},
      {"ERROR cannot access storage path: stat /mnt/usb/repo: no such file or directory", &kRepositoryMissing,
       "repository-missing"},
      {"ERROR cannot access storage path: CreateFile E:\\repo: The system cannot find the path specified.",
       &kRepositoryMissing, "repository-missing"},
  };
  // The check for unwanted identities covers just what is listed here, so a new sentinel has to be
  // added by hand. No row wants kUnreachable: the rows of class "unreachable" carry kConnectFailed
  // and must not match kUnreachable as well.
  const Sentinel* const kAll[] = {&kConnectFailed,
                                  &kUnreachable,
                                  &kRefused,
                                  &kWrongPassphrase,
                                  &kStorageNotEmpty,
                                  &kOtherRepository,
                                  &kRepositoryNotInitialized,
                                  &kNoSpace,
                                  &kStorageFull,
                                  &kRepositoryMissing};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Error e = kopiaFailure(c.text);
    // With a null want the comparison is false for each sentinel, so the transient rows assert
    // that no listed identity is present.
    for (const Sentinel* s : kAll) EXPECT_EQ(e.is(*s), s == c.want) << s->text;
    EXPECT_EQ(classify(&e).str(), c.cls);
    // None of these texts speaks of maintenance, so the extra identity that
    // FailedMaintenanceKeepsTheClassOfWhatFailed looks for must be absent.
    EXPECT_FALSE(e.is(kOnlyMaintenanceFailed));
  }
  // No error gives an empty class, which differs from "transient", the class of an error that
  // nothing recognises.
  EXPECT_TRUE(classify(nullptr).empty());
}

TEST(ClassifyTest, OnlyWhatKopiaSaidDecides) {
  // A folder's name is in the arguments; it may say anything.
  Error e = kopiaFailure("read: connection reset by peer", {"snapshot", "create", "/home/a/Disk full of dial tcp"});
  // The class comes from "connection reset by peer" alone. If the arguments were searched too, the
  // folder's "dial tcp" or "Disk full" could change it and alter how the failure is handled.
  EXPECT_EQ(classify(&e).str(), "transient");
  // The identity adds no words: the message is the command, Kopia's exit and its lines.
  EXPECT_EQ(kopiaFailure("ERROR invalid repository password\n").message(),
            "kopia snapshot create /data: exit status 1: ERROR invalid repository password");
  // With nothing on standard error the message must end after the exit status, without a dangling
  // colon, and the failure still counts as transient.
  Error silent = kopiaFailure("");
  EXPECT_EQ(silent.message(), "kopia snapshot create /data: exit status 1");
  EXPECT_EQ(classify(&silent).str(), "transient");
}

// Failed maintenance is an identity added beside the class, not a class of its own. Both have to
// be readable from the same error.
TEST(ClassifyTest, FailedMaintenanceKeepsTheClassOfWhatFailed) {
  struct Case {
    const char* text;
    const char* cls;
  };
  // The words after the "running auto-maintenance" prefix decide the class: a refused connection
  // gives "unreachable", status 507 gives "capacity", and a busy lock, which matches nothing,
  // gives "transient".
  static constexpr Case kCases[] = {
      {"ERROR running auto-maintenance: lock busy", "transient"},
      {"ERROR running auto-maintenance: dial tcp 10.0.0.5:443: connection refused", "unreachable"},
      {"ERROR running auto-maintenance: PUT /repo/q1: 507", "capacity"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Error e = kopiaFailure(c.text);
    EXPECT_TRUE(e.is(kOnlyMaintenanceFailed));
    EXPECT_EQ(classify(&e).str(), c.cls);
    EXPECT_EQ(e.message(), std::string("kopia snapshot create /data: exit status 1: ") + c.text);
  }
}

// These errors arise in this program, not in Kopia's output, so classify has to judge them by
// error code or identity and not by their words.
TEST(ClassifyTest, LocalDiskFullIsKnownByItsCode) {
  struct Case {
    const char* name;
    Error err;
    const char* cls;
  };
  // The last two rows mark the boundary: the plain words "no space left on device" stay transient,
  // while an error built on kNoSpace is capacity whatever it says. The wrapped rows show that code
  // and identity survive wrap(). The quota row is built only where EDQUOT exists.
  const Case kCases[] = {
      {"no space", OsError("rename /t/a", std::make_error_code(std::errc::no_space_on_device)).wrap("merge restore"),
       "capacity"},
#ifdef EDQUOT
      {"quota", OsError("write /t/b", std::error_code(EDQUOT, std::generic_category())), "capacity"},
#endif
      {"a reset connection", OsError("read", std::make_error_code(std::errc::connection_reset)), "transient"},
      {"words without the code", Error("write f: no space left on device"), "transient"},
      {"full disk in words, kept by identity", Error(kNoSpace, "the disk is full").wrap("restored 0 files (0 B)"),
       "capacity"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify(&c.err).str(), c.cls);
  }
}

TEST(ExplainTest, WordsTheCommonFailures) {
  struct Case {
    const char* text;
    const char* start;  // empty: no explanation
  };
  // The first row holds two known phrases and needs its own sentence, because neither the one for
  // existing files nor the one for a wrong passphrase would describe it. The last row has only an
  // exit status, for which there is nothing to explain.
  static constexpr Case kCases[] = {
      {"found existing data in storage location; invalid repository password",
       "The backup server's storage already holds backups protected by a different passphrase"},
      {"found existing data in storage location", "The backup server's storage folder contains files"},
      {"open repository: invalid repository password", "The passphrase does not match"},
      {"the backup storage does not contain this machine's repository (kopia: x)",
       "The backup server's storage no longer holds"},
      {"dial tcp 1.2.3.4:443: connection refused", "The backup server could not be reached."},
      {"exit status 1", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    Error e = kopiaFailure(c.text);
    auto got = Explain(&e);
    // An empty start would match any text with starts_with, so the rows without an explanation
    // need this branch to assert anything.
    if (std::string_view(c.start).empty()) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      // Only the beginning is compared, so the advice that follows in a sentence can be reworded
      // without touching the table.
      EXPECT_TRUE(got->starts_with(c.start)) << *got;
    }
  }
  // No error has no explanation, just as classify gives it no class.
  EXPECT_FALSE(Explain(nullptr).has_value());
  Error words("dial tcp 1.2.3.4:443: connection refused");
  EXPECT_FALSE(Explain(&words).has_value()) << "words alone are not an identity";
}

TEST(ExplainTest, ARepositoryNeitherOpenedNorCreatedIsExplainedByThePair) {
  struct Case {
    const char* name;
    const char* create;
    const char* connect;
    const Sentinel* want;
  };
  // In the first row neither error carries kOtherRepository by itself: creation reports a storage
  // that is not empty, connecting reports a refused passphrase, and only the pair shows that the
  // backups belong to someone else's passphrase. In the second row the lost connection says
  // nothing about the passphrase, so the create error's identity stands. In the third a refused
  // passphrase tells more than a server that could not be reached.
  static constexpr Case kCases[] = {
      {"storage not empty, passphrase refused", "found existing data in storage location",
       "invalid repository password", &kOtherRepository},
      {"storage not empty, server gone on connect", "found existing data in storage location",
       "dial tcp 1.2.3.4:443: connection refused", &kStorageNotEmpty},
      {"the more telling of the two", "dial tcp 1.2.3.4:443: connection refused", "invalid repository password",
       &kWrongPassphrase},
      {"neither is known", "something odd", "exit status 1", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The result is a pointer to a sentinel and is compared by address, with null when neither
    // error is recognised.
    EXPECT_EQ(OpenOrCreateIdentity(kopiaFailure(c.create), kopiaFailure(c.connect)), c.want);
  }
}

TEST(ErrorTextTest, DropsProgressAndKeepsFiftyLines) {
  std::string err;
  // Each round writes a spinner line, then overwrites it by a carriage return with a real line
  // that ends in blanks and is followed by an empty line. Of these, only "line N" without its
  // trailing blanks may remain.
  for (int i = 1; i <= 60; ++i) {
    err += fmt::format("\r| {} hashing, 3 hashed (1 MB), 0 cached (0 B), uploaded 0 B, estimating...", i);
    err += fmt::format("\rline {}  \t\n\n", i);
  }
  auto text = errorText(err);
  auto lines = Split(text, "\n");
  // Sixty real lines go in. The first fifty are kept and one closing line counts the other ten,
  // which makes 51.
  ASSERT_EQ(lines.size(), 51u) << text;
  EXPECT_EQ(lines[0], "line 1");
  EXPECT_EQ(lines[49], "line 50");
  EXPECT_EQ(lines[50], "... and 10 more line(s)");
  EXPECT_EQ(errorText("only one\n"), "only one");
}

// The password can come as the argument after the flag or joined to it by "=". Both forms have to
// be masked, while the flag itself and the arguments around it stay readable.
TEST(SanitizeArgsTest, HidesWebdavPasswords) {
  EXPECT_EQ(sanitizeArgs({"repository", "connect", "webdav", "--webdav-password", "s3cret", "--url=x"}),
            "repository connect webdav --webdav-password *** --url=x");
  EXPECT_EQ(sanitizeArgs({"--webdav-password=s3cret"}), "--webdav-password=***");
}

TEST(ParseBytesTest, ReadsDecimalUnits) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // Units step by 1000, so "1.5 GB" is 1.5 times 10^9, or 1500000000. Text that cannot be read
  // gives 0 and not an error, and that includes binary units: "1 KiB" is 0, not 1024. A caller
  // therefore can't tell unreadable text from a true zero. "2 EB" still fits, as int64_t ends near
  // 9.2 times 10^18.
  static constexpr Case kCases[] = {
      {"1.5 GB", 1500000000},
      {"800.2 MB", 800200000},
      {"3 MB", 3000000},
      {"12", 12},
      {"7 B", 7},
      {"2 kB", 2000},
      {"1 TB", 1000000000000},
      {"1.5 PB", 1500000000000000},
      {"2 EB", 2000000000000000000},
      {"1 KiB", 0},
      {"abc", 0},
      {"1.2.3 MB", 0},
      {"", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseBytes(c.text), c.want);
  }
}

TEST(ParseProgressLineTest, ReadsKopiasSpinnerLine) {
  // The leading backslash is one frame of the spinner; the other lines in these tests begin with
  // "|", "/" or "*".
  auto p = parseProgressLine(
      "\\ 12 hashing, 340 hashed (1.5 GB), 20 cached (3 MB), uploaded 800.2 MB, estimated 10 GB (15.5%) 3m20s left");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->Phase, core::RunState::kRunning);
  // Only the hashed size counts as done. Adding the 3 MB of cached files would give 1503000000.
  EXPECT_EQ(p->BytesDone, 1500000000);
  EXPECT_EQ(p->BytesUploaded, 800200000);
  EXPECT_EQ(p->BytesTotal, 10000000000);
  EXPECT_DOUBLE_EQ(p->Percent, 15.5);
  // "3m20s" is 3 times 60 plus 20, or 200 seconds.
  EXPECT_EQ(p->Remaining, std::chrono::seconds(200));

  auto early = parseProgressLine(" | 3 hashing, 5 hashed (10 MB), 0 cached (0 B), uploaded 2 MB, estimating...");
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(early->BytesDone, 10000000);
  // While Kopia is still estimating, the line has no total, percentage or time left. These fields
  // stay zero, so a zero total means "not known yet" and must not be divided by.
  EXPECT_EQ(early->BytesTotal, 0);
  EXPECT_EQ(early->Percent, 0);
  EXPECT_EQ(early->Remaining, Duration(0));

  // Ordinary output and empty text give no value at all, which is how ProgressWriter can pass over
  // them.
  EXPECT_FALSE(parseProgressLine("Snapshotting user@host:/data ...").has_value());
  EXPECT_FALSE(parseProgressLine("").has_value());
}

TEST(ParseProgressLineTest, VeryLongLinesAreNotProgress) {
  // Lines shaped like progress but tens of thousands of characters long once overflowed the
  // stack in the pattern matcher.
  const std::string lines[] = {
      "| 1 hashing, 5 hashed (" + std::string(60000, '1') + " MB), 0 cached (0 B), uploaded 0 B",
      "|" + std::string(60000, ' ') + "1 hashing, 5 hashed (1 MB), 0 cached (0 B)",
      "Processed 5 (1 MB) of 10 (" + std::string(60000, '2') + " MB) (50.0%) remaining 1s",
  };
  // Each line is given to all three parsers, because the first two are shaped like snapshot
  // progress and the third like restore progress.
  for (const auto& line : lines) {
    // Only 30 characters go into the trace, or a failure would print 60000.
    SCOPED_TRACE(line.substr(0, 30));
    EXPECT_FALSE(parseProgressLine(line).has_value());
    EXPECT_FALSE(parseFileCounts(line).has_value());
    EXPECT_FALSE(parseRestoreLine(line).has_value());
  }
}

TEST(ParseFileCountsTest, ReadsHashedAndCachedFiles) {
  struct Case {
    const char* line;
    std::optional<std::pair<int64_t, int64_t>> want;
  };
  // The number before "hashing" is work in progress and is not reported: the second row, with 1
  // hashing, 2 hashed and 201 cached, gives the pair 2 and 201. A line that has the word "hashed"
  // but not the whole shape is refused, and so is one whose count is not a number.
  const Case cases[] = {
      {" * 0 hashing, 202 hashed (10 MB), 0 cached (0 B), uploaded 186 B, estimating...", {{202, 0}}},
      {" | 1 hashing, 2 hashed (5 KB), 201 cached (9.9 MB), uploaded 0 B, estimated 10 MB (50.0%) 1s left", {{2, 201}}},
      {"Snapshot 1 hashed", std::nullopt},
      {" * 0 hashing, x hashed (1 B), 0 cached (0 B)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parseFileCounts(c.line);
    // This has to be ASSERT: if the two disagreed, the reads of c.want below could dereference an
    // empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->Hashed, c.want->first);
      EXPECT_EQ(got->Cached, c.want->second);
    }
  }
  // The writer keeps the last recognised line, not whatever came after it.
  ProgressWriter w(parseProgressLine, nullptr);
  // The second status line is cut between its two counts, so the writer has to join both chunks
  // before it parses. The null callback shows that a writer can be used for its last line alone.
  w.Write(" | 1 hashing, 1 hashed (1 B), 0 cached (0 B), uploaded 0 B, estimating...\r * 0 hashing, 3 hashed (3 B),");
  w.Write(" 4 cached (4 B), uploaded 0 B, estimating...\r\nCreated snapshot with root k1\n");
  // "Created snapshot" is a complete line too, but parseProgressLine does not accept it, so Last()
  // still holds the line with 3 hashed files.
  EXPECT_EQ(parseFileCounts(w.Last())->Hashed, 3);
}

TEST(ParseManifestTest, ReadsOneSnapshotWithItsTags) {
  // The text is a header of "//" lines followed by JSON. The labels exist only in the header, so
  // the parser has to read both parts.
  const std::string snap =
      "// id: abc\n// length: 10\n// label hostname:vm\n// label tag:fh-source-id:src:9\n"
      "// label tag:fh-client:pc-1\n// label type:snapshot\n"
      R"({"id":"","startTime":"2024-05-01T10:00:00Z","stats":{"totalSize":42,"nonCachedFiles":2},)"
      R"("rootEntry":{"obj":"kx","summ":{"size":42,"files":3}}})";
  auto got = parseManifest("abc", snap);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  // The JSON's own id is empty, so "abc" must come from outside it.
  EXPECT_EQ((*got)->ID, "abc");
  EXPECT_EQ((*got)->Stats.TotalSize, 42);
  EXPECT_EQ((*got)->RootEntry.Obj, "kx");
  // Only labels that begin with "tag:" are kept, and the prefix stays in the key. The value starts
  // after the next colon and may hold colons itself: "tag:fh-source-id:src:9" becomes the key
  // "tag:fh-source-id" and the value "src:9". The hostname and type labels are left out.
  EXPECT_EQ((*got)->Tags,
            (std::map<std::string, std::string>{{"tag:fh-client", "pc-1"}, {"tag:fh-source-id", "src:9"}}));

  struct Case {
    const char* name;
    std::string text;
    bool error;
  };
  // Something that is no finished snapshot is a normal answer: the call succeeds and holds
  // nothing. Only a manifest labelled as a snapshot whose JSON cannot be read is an error, so a
  // damaged snapshot is not silently passed over.
  const Case none[] = {
      {"another kind of manifest", "// id: abc\n// label type:policy\n{}", false},
      {"no labels at all", "{}", false},
      {"a checkpoint", "// label type:snapshot\n{\"incomplete\":\"checkpoint\"}", false},
      {"a snapshot whose JSON is cut", "// label type:snapshot\n{\"id\":", true},
  };
  for (const auto& c : none) {
    SCOPED_TRACE(c.name);
    auto r = parseManifest("abc", c.text);
    EXPECT_EQ(!r.has_value(), c.error);
    if (r) {
      // The outer result tells whether parsing worked and the inner optional whether there is a
      // snapshot, so both levels need a check.
      EXPECT_FALSE(r->has_value());
    }
  }
}

TEST(LocalRepoSizeTest, CountsBlobFilesAndNeedsTheMarker) {
  fh::testing::TempDir dir;
  auto repo = dir.path() / "repo";
  // Nothing has been written yet, so the folder itself is absent. That must be an error, because a
  // size of 0 would look like an empty but existing repository.
  auto missing = localRepoSize(repo);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), kRepoMissing);
  dir.Write("repo/kopia.repository.f", std::string(10, 'r'));
  dir.Write("repo/p/ab/pab1.f", std::string(300, 'p'));
  dir.Write("repo/q/q1.f", std::string(50, 'q'));
  dir.Write("repo/.shards", std::string(40, 's'));
  dir.Write("repo/p/ab/pab2.f.tmp", std::string(70, 't'));
  auto got = localRepoSize(repo);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The marker, one pack and one index-like blob add up: 10 + 300 + 50 = 360. The 40 bytes of
  // .shards and the 70 bytes of the unfinished .tmp file are not blobs and must not count.
  EXPECT_EQ(*got, 360);
}

TEST(ParseBlobListTest, SumsLengthsWithoutWrapping) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<int64_t> want;  // none: refused
    const char* errStart;
  };
  // The first row sums 10 + 300 to 310. Without the kopia.repository entry the list is refused
  // even though it is valid JSON, the same rule that localRepoSize keeps for its marker file. Two
  // lengths of INT64_MAX stop at INT64_MAX, as a wrapped sum would turn negative. A negative
  // length is refused by name, because adding -20 would quietly lower the total.
  static constexpr Case kCases[] = {
      {"marker and packs", R"([{"id":"kopia.repository","length":10},{"id":"p1","length":300}])", 310, ""},
      {"no marker", R"([{"id":"p1","length":1}])", std::nullopt, "the backup storage does not contain"},
      {"not JSON", "oops", std::nullopt, "parse blob list"},
      {"a sum past the largest size stays the largest size",
       R"([{"id":"kopia.repository","length":9223372036854775807},{"id":"p1","length":9223372036854775807}])",
       INT64_MAX, ""},
      {"a negative length is refused", R"([{"id":"kopia.repository","length":10},{"id":"p1","length":-20}])",
       std::nullopt, "parse blob list: blob \"p1\" has a negative length"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = parseBlobList(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().message().starts_with(c.errStart)) << got.error().message();
    }
  }
}

TEST(ParseRestoreLineTest, ReadsKopiasRestoreProgress) {
  // The skipped file and its 10 B belong to neither the done nor the total counts. The full stop
  // after "1m2s" ends the sentence and must not spoil the duration, which is 60 + 2 = 62 seconds.
  auto p = parseRestoreLine(
      "Processed 5 (1.2 MB) of 10 (2.4 MB), skipped 1 (10 B), ignored 0 errors 1.1 MB/s (50.0%) remaining 1m2s.");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->FilesDone, 5);
  EXPECT_EQ(p->BytesDone, 1200000);
  EXPECT_EQ(p->FilesTotal, 10);
  EXPECT_EQ(p->BytesTotal, 2400000);
  EXPECT_DOUBLE_EQ(p->Percent, 50.0);
  EXPECT_EQ(p->Remaining, std::chrono::seconds(62));
  EXPECT_FALSE(parseRestoreLine("Restoring to local filesystem").has_value());
}

TEST(ProgressWriterTest, SplitsRewrittenLinesAcrossChunks) {
  std::vector<Progress> got;
  ProgressWriter w(parseProgressLine, [&](const Progress& p) { got.push_back(p); });
  // The chunk ends inside a word. The writer has to keep "/ 1 hash" until the next Write completes
  // it, and a carriage return has to end a line just as a newline does.
  w.Write(" | 1 hashing, 1 hashed (1 MB), 0 cached (0 B), uploaded 0 B, estimating...\r / 1 hash");
  w.Write("ing, 2 hashed (2 MB), 0 cached (0 B), uploaded 1 MB, estimating...\r\n");
  w.Write("noise\n");
  // Two status lines give two calls. The empty piece between "\r" and "\n" and the line "noise"
  // give none.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].BytesDone, 1000000);
  EXPECT_EQ(got[1].BytesDone, 2000000);
  EXPECT_EQ(got[1].BytesUploaded, 1000000);
}

TEST(ParseLsLineTest, TakesTheNameFromItsColumn) {
  const std::string oid = "k6d3c9a11b8f0e3f8a5d5a0b5c1e2f3a4";  // 33 characters: padded to 34
  struct Case {
    const char* name;
    std::string line;
    const char* prefix;
    std::optional<core::DirEntry> want;
  };
  // One blank of padding and one separator stand between a 33-character id and the name, so a
  // third blank belongs to the name: " -x" keeps its own. An id longer than the column has no
  // padding, only the separator. "CEST" is a letter longer than "UTC", so the name cannot be found
  // at a fixed distance from the line's start. A folder's closing slash becomes IsDir, and a row
  // with only that slash is refused, because with a prefix it would stand for the listed folder
  // itself.
  const Case cases[] = {
      {"plain file", "-rw-r--r--         1234 2024-05-01 10:00:00 UTC " + oid + "  report.docx", "",
       core::DirEntry{.Path = "report.docx", .Size = 1234}},
      {"runs of spaces survive", "-rw-r--r--            5 2024-05-01 10:00:00 UTC " + oid + "  My  File.txt", "",
       core::DirEntry{.Path = "My  File.txt", .Size = 5}},
      {"leading dash and leading space", "-rw-r--r--            5 2024-05-01 10:00:00 CEST " + oid + "   -x", "",
       core::DirEntry{.Path = " -x", .Size = 5}},
      {"folder with prefix", "drwxr-xr-x          900 2024-05-01 10:00:00 UTC " + oid + "  Sub Dir/", "Documents",
       core::DirEntry{.Path = "Documents/Sub Dir", .IsDir = true, .Size = 900}},
      {"unicode", "-rw-r--r--            3 2024-05-01 10:00:00 UTC " + oid + "  résumé ✓.txt", "",
       core::DirEntry{.Path = "résumé ✓.txt", .Size = 3}},
      {"long object id", "-rw-r--r--            3 2024-05-01 10:00:00 UTC Ix" + oid + oid + " a  b\r", "",
       core::DirEntry{.Path = "a  b", .Size = 3}},
      {"too few fields", "-rw-r--r-- 3 2024-05-01 10:00:00 UTC", "", std::nullopt},
      {"a negative size is unknown", "-rw-r--r--  -01 2024-05-01 10:00:00 UTC " + oid + "  résumé ✓.txt", "",
       core::DirEntry{.Path = "résumé ✓.txt", .Size = 0}},
      {"a folder without a name", "drwxr-xr-x          900 2024-05-01 10:00:00 UTC " + oid + "  /", "Documents",
       std::nullopt},
      {"blank", "   ", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole entry is compared, so fields that a row leaves out must have their default values.
    EXPECT_EQ(parseLsLine(c.line, c.prefix), c.want);
  }
}

// The fingerprint has to change whenever Kopia would be given other settings, and has to stay the
// same otherwise.
TEST(PolicyTest, FingerprintFollowsWhatKopiaIsTold) {
  core::RetentionPolicy keep{.Daily = 7};
  auto base = policyFingerprint(withSystemExcludes({"*.tmp", "cache/"}), keep, "zstd");
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base, policyFingerprint(withSystemExcludes({"", "*.tmp", "", "cache/"}), keep, "zstd"))
      << "empty patterns do not count";
  // "cache/" and "cache" are different patterns, so the slash must not be normalised away before
  // the fingerprint is taken.
  EXPECT_NE(base, policyFingerprint(withSystemExcludes({"*.tmp", "cache"}), keep, "zstd"));
  EXPECT_NE(base, policyFingerprint(withSystemExcludes({"*.tmp", "cache/"}), {.Daily = 8}, "zstd"));
  EXPECT_NE(base, policyFingerprint(withSystemExcludes({"*.tmp", "cache/"}), keep, "zstd-fastest"));
  // Lengths keep pattern boundaries apart.
  EXPECT_NE(policyFingerprint({"ab", "c"}, keep, "zstd"), policyFingerprint({"a", "bc"}, keep, "zstd"));
  auto all = withSystemExcludes({"x"});
  // One pattern of the caller's and nine of the system's make ten. The caller's come first, and a
  // change to the system list has to be followed by this number.
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(all.front(), "x");
  EXPECT_EQ(all.back(), ".fh-restore-*");
}

TEST(PolicyTest, CompressionNamesAreKopias) {
  struct Case {
    const char* algo;
    const char* level;
    const char* want;  // empty: refused
  };
  // Case and surrounding blanks do not matter, and both "Auto" and an empty algorithm mean zstd.
  // The level then picks the variant: "High" gives zstd-best-compression, "fast" gives
  // zstd-fastest, and "normal" or nothing gives plain zstd. With "off" the level is ignored. One
  // of Kopia's full names, such as "s2-default", passes through unchanged.
  static constexpr Case kCases[] = {
      {"Auto", "High", "zstd-best-compression"},
      {"", "fast", "zstd-fastest"},
      {"zstd", "", "zstd"},
      {" ZSTD ", "normal", "zstd"},
      {"off", "best", "none"},
      {"none", "", "none"},
      {"s2-default", "", "s2-default"},
      {"lz4", "", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.algo) + "/" + c.level);
    auto got = compressionName({c.algo, c.level});
    if (std::string_view(c.want).empty()) {
      ASSERT_FALSE(got.has_value());
      // The refusal has to name the algorithm that was asked for. The name is written out here, so
      // another refused row would need this line changed.
      EXPECT_NE(got.error().message().find("lz4"), std::string::npos);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(PolicyTest, ConfiguredRetentionSetsEveryCountAndNoneInheritsAll) {
  struct Case {
    const char* name;
    core::RetentionPolicy r;
    std::vector<std::string> want;
  };
  // Leaving out a count has two meanings. With no count set at all, each flag says "inherit"; once
  // one is set, the others become 0 explicitly, so that Kopia's defaults do not mix with the
  // configured policy. With only Latest = 2, for example, daily becomes 0 and not "inherit". A
  // negative count also becomes 0, and Yearly goes to --keep-annual.
  const Case kCases[] = {
      {"none configured: Kopia's defaults again",
       {},
       {"--keep-latest=inherit", "--keep-hourly=inherit", "--keep-daily=inherit", "--keep-weekly=inherit",
        "--keep-monthly=inherit", "--keep-annual=inherit"}},
      {"counts left out keep nothing",
       {.Latest = 2},
       {"--keep-latest=2", "--keep-hourly=0", "--keep-daily=0", "--keep-weekly=0", "--keep-monthly=0",
        "--keep-annual=0"}},
      {"every count",
       {.Latest = 1, .Hourly = 2, .Daily = 3, .Weekly = 4, .Monthly = 5, .Yearly = 6},
       {"--keep-latest=1", "--keep-hourly=2", "--keep-daily=3", "--keep-weekly=4", "--keep-monthly=5",
        "--keep-annual=6"}},
      {"a negative count is none",
       {.Daily = 7, .Weekly = -1},
       {"--keep-latest=0", "--keep-hourly=0", "--keep-daily=7", "--keep-weekly=0", "--keep-monthly=0",
        "--keep-annual=0"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args;
    addRetentionArgs(args, c.r);
    EXPECT_EQ(args, c.want);
  }
}

TEST(PlainFailureTest, FullDiskAndReadOnlyRepositoryBecomeSentences) {
  const std::filesystem::path repo = "/var/lib/fh/repo";
  // Kopia repeats the same write failure for every file it was saving.
  std::string readOnly;
  // Forty copies of the failure must shrink to the single sentence that the first row expects.
  for (int i = 0; i < 40; ++i) {
    readOnly +=
        "Error when processing \"f" + std::to_string(i) +
        "\": unable to complete PutBlobInPath:/var/lib/fh/repo/p12/abc.f despite 2 retries: cannot create temporary "
        "file: open /var/lib/fh/repo/p12/abc.f.tmp: permission denied\n";
  }
  struct Case {
    const char* name;
    std::string stderrText;
    const Sentinel* want;  // null: no sentence
    std::string text;
  };
  // The repository's path inside the message decides the wording. "No space left" on a file below
  // it names the repository folder, while the same failure on D:\restore says only that the disk
  // is full. "Permission denied" counts as a read-only repository only for a path below it, so an
  // unreadable source file gets no sentence. A wrong passphrase gets none here either, as Explain
  // words that one.
  const Case kCases[] = {
      {"read-only repository folder", readOnly, &kRepositoryReadOnly,
       "cannot write to the repository folder /var/lib/fh/repo: it is read-only"},
      {"immutable folder (root)",
       "unable to complete PutBlobInPath:/var/lib/fh/repo/s/58a/x.f despite 2 retries: cannot create directory: "
       "unexpected error creating directory: mkdir /var/lib/fh/repo/s/58a: operation not permitted",
       &kRepositoryReadOnly, "cannot write to the repository folder /var/lib/fh/repo: it is read-only"},
      {"repository disk full", "error writing pack file: write /var/lib/fh/repo/p1/x.f.tmp: no space left on device",
       &kNoSpace, "the disk holding the repository folder /var/lib/fh/repo is full"},
      {"Windows wording, another disk", "write D:\\restore\\a.bin: There is not enough space on the disk.", &kNoSpace,
       "the disk is full"},
      {"a source file that cannot be read is not a repository failure",
       "Error when processing \"secret.txt\": open /home/a/secret.txt: permission denied", nullptr, ""},
      {"wrong passphrase", "invalid repository password", nullptr, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = plainFailure(c.stderrText, repo);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << got->message();
      continue;
    }
    // ASSERT stops the test before the lines below read an empty result.
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->is(*c.want));
    EXPECT_EQ(got->message(), c.text);
  }
  // The class follows from the identity, so neither is retried.
  auto ro = plainFailure(readOnly, repo);
  auto full = plainFailure("no space left on device", repo);
  EXPECT_EQ(classify(&*ro), core::ErrorClass::kPermanent);
  EXPECT_EQ(classify(&*full), core::ErrorClass::kCapacity);
  // wrap() puts "set policy" around the message, and forPerson has to bring back the bare
  // sentence.
  EXPECT_EQ(forPerson(ro->wrap("set policy")).message(), ro->message()) << "the steps around it are left out";
}

TEST(SourceFolderTest, MissingOrUnreadableFolderIsNamedBeforeKopiaRuns) {
  testing::TempDir dir;
  dir.Write("folder/a.txt", "a");
  dir.Write("plain.txt", "p");
  struct Case {
    const char* name;
    std::string path;
    const Sentinel* want;
    std::string text;
  };
  // A path that exists but is a plain file shares kSourceMissing with a path that does not exist;
  // only the sentence tells them apart.
  const Case kCases[] = {
      {"readable folder", (dir / "folder").string(), nullptr, ""},
      {"missing", (dir / "gone").string(), &kSourceMissing,
       "the folder " + (dir / "gone").string() + " does not exist"},
      {"a file, not a folder", (dir / "plain.txt").string(), &kSourceMissing,
       (dir / "plain.txt").string() + " is not a folder"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = checkSourceFolder(c.path);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(*c.want));
    EXPECT_EQ(r.error().message(), c.text);
    // The class is permanent, as trying again would not bring the folder back.
    EXPECT_EQ(classify(&r.error()), core::ErrorClass::kPermanent);
  }
}

TEST(ThrottleTest, UploadLimitNeverOverflows) {
  struct Case {
    int64_t mbps;
    int64_t bytesPerSec;
  };
  // A megabit is 1000000 bits and a byte has 8, so 8 Mbit/s is 8000000 / 8 = 1000000 bytes per
  // second. The result never passes 125000000000, which is reached at 1000000 Mbit/s, and larger
  // inputs give that same value. Zero and negative inputs both give 0.
  static constexpr Case kCases[] = {
      {0, 0},
      {-5, 0},
      {8, 1'000'000},
      {1'000'000, 125'000'000'000},
      // 7.4e13 Mbit/s used to wrap into a negative limit that failed every backup.
      {74'000'000'000'000, 125'000'000'000},
      {INT64_MAX, 125'000'000'000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mbps);
    EXPECT_EQ(uploadBytesPerSec(core::Throttle{.MaxMbps = c.mbps}), c.bytesPerSec);
  }
}

TEST(SkipReasonTest, KeepsWhatFollowsTheFileName) {
  struct Case {
    const char* path;
    const char* err;
    const char* want;
  };
  // The path uses forward slashes and the message may not, so only the last part of the path, such
  // as "a.txt", can be looked for in it. If that name does not occur, or nothing follows it, the
  // whole message is kept with its outer blanks removed, so the reason is never empty here.
  static constexpr Case kCases[] = {
      {"data/a.txt", "open C:\\data\\a.txt: Access is denied.", "Access is denied."},
      {"x/locked", " open /src/x/locked: permission denied ", "permission denied"},
      {"x/other", "open /src/x/locked: permission denied", "open /src/x/locked: permission denied"},
      {"x/a.txt", "open a.txt: ", "open a.txt:"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(skipReason(c.path, c.err), c.want);
  }
}

TEST(RestoreHelpersTest, HumanSizesAreDecimal) {
  // Below 1000 the number is whole and has no decimal; from 1000 on it is divided by the unit and
  // shown with one, so 10100000000 / 10^9 reads "10.1 GB".
  EXPECT_EQ(humanSize(999), "999 B");
  EXPECT_EQ(humanSize(1000), "1.0 KB");
  EXPECT_EQ(humanSize(10'000'000'000), "10.0 GB");
  EXPECT_EQ(humanSize(10'100'000'000), "10.1 GB");
  EXPECT_EQ(humanSize(2'500'000'000'000'000'000), "2.5 EB");
}

TEST(RestoreHelpersTest, KeepBothNamesSkipTakenOnes) {
  fh::testing::TempDir dir;
  // With both files present the first candidate for a.txt is taken as well, which forces the
  // numbered form "(restored 2)".
  dir.Write("a.txt", "1");
  dir.Write("a (restored).txt", "2");
  struct Case {
    const char* name;
    const char* want;
  };
  // The suffix goes before the last dot, so "arch.tar.gz" keeps only ".gz" behind it. In
  // ".profile" the last dot is the first character, and the suffix lands in front of the whole
  // name. The suffix is added even when the original name is free, as with report.docx, which does
  // not exist in the folder.
  static constexpr Case kCases[] = {
      {"a.txt", "a (restored 2).txt"},     {"report.docx", "report (restored).docx"}, {"notes", "notes (restored)"},
      {".profile", " (restored).profile"}, {"arch.tar.gz", "arch.tar (restored).gz"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = keepBothName(dir / c.name);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->filename().string(), c.want);
  }
}

TEST(RestoreHelpersTest, PathsJoinCleanly) {
  // Slashes at either end of the path are dropped, so joining gives neither a double slash nor a
  // trailing one.
  EXPECT_EQ(snapshotPath("k1", "/a/b/"), "k1/a/b");
  EXPECT_EQ(snapshotPath("k1", "a\\b"), "k1/a/b");
  // An empty path means the snapshot's root, which is the object id without a slash; destination
  // likewise returns the target itself.
  EXPECT_EQ(snapshotPath("k1", ""), "k1");
  auto t = std::filesystem::path("base") / "target";
  EXPECT_EQ(destination(t, ""), t);
  EXPECT_EQ(destination(t, "a/b"), t / "a" / "b");
}

TEST(VerifyHelpersTest, PercentAndCount) {
  struct Case {
    double sample;
    int want;
  };
  // A fraction becomes a whole percentage: 0.025 is 2.5 percent and goes up to 3. Values outside 0
  // to 1 are held to the ends, so 1.7 gives 100 and -0.3 gives 0.
  static constexpr Case kCases[] = {{0.05, 5}, {0.025, 3}, {1.7, 100}, {-0.3, 0}, {0, 0}, {1, 100}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sample);
    EXPECT_EQ(verifyPercent(c.sample), c.want);
  }
  // The count is found on a later line, not only at the start of the output. When the sentence or
  // its number is missing the count is 0.
  EXPECT_EQ(parseVerifyCount("x\nFinished processing 1234 objects.\n"), 1234);
  EXPECT_EQ(parseVerifyCount("Finished processing lots"), 0);
  EXPECT_EQ(parseVerifyCount("nothing"), 0);
}

TEST(BridgePortTest, OnlyValidPortsAreRemembered) {
  fh::testing::TempDir dir;
  struct Case {
    const char* text;
    int want;
  };
  // Zero stands for "no port remembered". 70000 lies past 65535, the largest port, and blanks or a
  // newline around the number are accepted.
  static constexpr Case kCases[] = {{"70000", 0}, {"-1", 0}, {"abc", 0}, {" 8123\n", 8123}, {"65535", 65535}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto p = dir.Write("bridge.port", c.text);
    EXPECT_EQ(readBridgePort(p), c.want);
  }
  // A file that does not exist is no error: it reads as 0, like unusable contents.
  EXPECT_EQ(readBridgePort(dir / "missing"), 0);
}

TEST(BridgeDecisionTest, OnlyHttpsWithACaNeedsTheBridge) {
  // The scheme is compared without regard to case. Both conditions are needed: the calls below
  // drop the certificate, the encryption and the address in turn, and each must then answer no.
  EXPECT_TRUE(needsBridge({.URL = "HTTPS://nas:8443/repo", .CACertPEM = "pem"}));
  EXPECT_FALSE(needsBridge({.URL = "https://nas/repo"}));
  EXPECT_FALSE(needsBridge({.URL = "http://nas/repo", .CACertPEM = "pem"}));
  EXPECT_FALSE(needsBridge({.CACertPEM = "pem"}));
}

}  // namespace
}  // namespace fh::engine::kopia
