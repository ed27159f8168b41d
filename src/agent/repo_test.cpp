/*
 * These tests run the repository helpers and the orphan clean-up against real files in a temporary
 * folder. Each test starts with an empty folder and a configuration pointing into it, then writes
 * the seal, certificates, marker or database it needs and checks both the returned result and what
 * is left on disk. No test needs a working Kopia program: the one that connects names a program
 * that does not exist. Error texts are compared word for word where a person has to act on them.
 */
#include "agent/repo.h"

#include <gtest/gtest.h>

#include "agent/run.h"
#include "base/files.h"
#include "state/sqlite/store.h"
#include "testing/temp_dir.h"

namespace fh::agent {
namespace {

// The seal key lies in its own folder outside the base folder. SetUp leaves `cfg.Server` unset, so
// a test works with a local repository until it sets a server itself.
struct RepoTest : ::testing::Test {
  testing::TempDir dir;
  keystore::dpapi::Store keys{dir / "keys" / "seal.key"};
  Context ctx = Context::Background();
  Config cfg;
  void SetUp() override {
    cfg.RepoBaseDir = PathToUtf8(dir / "base");
    cfg.StateDB = PathToUtf8(dir / "state.db");
  }
};

TEST_F(RepoTest, SealingTheSamePassphraseWritesNothingAndAnotherReplacesIt) {
  EXPECT_FALSE(passphraseAvailable("", cfg));
  EXPECT_TRUE(passphraseAvailable("from-env", cfg));
  ASSERT_TRUE(sealPassphrase(ctx, "first", cfg, keys));
  EXPECT_TRUE(passphraseAvailable("", cfg));
  // The raw file is compared, not the unsealed text: the text would be equal after a needless
  // second write too.
  std::string before = ReadFile(sealPath(cfg)).value_or("");
  ASSERT_TRUE(sealPassphrase(ctx, "first", cfg, keys));
  EXPECT_EQ(ReadFile(sealPath(cfg)).value_or(""), before)
      << "resealing changes the bytes (fresh nonce), so equal bytes mean no write";
  ASSERT_TRUE(sealPassphrase(ctx, "second", cfg, keys));
  EXPECT_NE(ReadFile(sealPath(cfg)).value_or(""), before);
  auto r = resolvePassphrase(ctx, "", cfg, keys);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->passphrase, "second");
  EXPECT_FALSE(r->fromCaller);
  // A seal exists by now, yet the passphrase handed in is still reported as the caller's, which is
  // how openRepository can tell that it may need sealing.
  auto env = resolvePassphrase(ctx, "env", cfg, keys);
  EXPECT_TRUE(env->fromCaller);
}

TEST_F(RepoTest, MissingOrForeignSealSaysWhatToDo) {
  // No seal file and an unreadable one give different messages: the first is cured by setting the
  // variable, the second points at the account or the file. Only the start of the second is
  // compared, since its tail is the cause reported by the unsealing.
  auto none = resolvePassphrase(ctx, "", cfg, keys);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "FERNHOLLOW_PASSPHRASE is not set and no sealed passphrase found at " +
                                        PathToUtf8(sealPath(cfg)) +
                                        "; set the environment variable once to seal it for future starts");

  // Another account's seal: here a blob that is not sealed at all, which every platform refuses.
  dir.Write("base/passphrase.seal", "sealed by someone else");
  auto foreign = resolvePassphrase(ctx, "", cfg, keys);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().message().starts_with("unseal passphrase " + PathToUtf8(sealPath(cfg)) +
                                                    " (wrong user/machine account or corrupt blob): "))
      << foreign.error().message();
}

TEST_F(RepoTest, RepoConfigFromServerBlock) {
  auto local = repoConfigFrom(cfg);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->URL, "");

  // With a server set, its CA file must be readable, so the same call that succeeded above now
  // fails until ca.pem exists.
  cfg.Server = ServerRef{"https://srv:8443/dav", PathToUtf8(dir / "ca.pem"), "user", "pw"};
  auto missingCA = repoConfigFrom(cfg);
  ASSERT_FALSE(missingCA);
  EXPECT_TRUE(missingCA.error().message().starts_with("read server CA " + PathToUtf8(dir / "ca.pem") + ": "));

  dir.Write("ca.pem", "CA");
  // The certificate is written without its key, so the result shows a filled ClientCertPEM beside
  // an empty ClientKeyPEM.
  dir.Write("base/control/client-cert.pem", "CERT");
  auto rc = repoConfigFrom(cfg);
  ASSERT_TRUE(rc);
  EXPECT_EQ(rc->CACertPEM, "CA");
  EXPECT_EQ(rc->ClientCertPEM, "CERT");
  EXPECT_EQ(rc->ClientKeyPEM, "") << "an unreadable key is empty, not an error";
  EXPECT_EQ(rc->WebdavUser, "user");
  EXPECT_EQ(rc->WebdavPassword, "pw");
}

TEST_F(RepoTest, ConnectAndCreateFailuresAreBothReported) {
  // A program that does not exist makes connecting fail, and `create` then makes creation fail as
  // well. The message leads with the creation error and keeps the connect error in parentheses, so
  // neither cause is lost.
  auto r = ConnectRepository(ctx, "pw", true, cfg, PathToUtf8(dir / "no-such-kopia"));
  ASSERT_FALSE(r);
  std::string msg = r.error().message();
  EXPECT_TRUE(msg.starts_with("connect repository: init repository: ")) << msg;
  EXPECT_NE(msg.find(" (connect first failed: "), std::string::npos) << msg;
}

TEST_F(RepoTest, ReconnectMarkerClearsTheEngineConnection) {
  ASSERT_TRUE(markReconnectPending(cfg));
  EXPECT_EQ(*ReadFile(reconnectPath(cfg)), kReconnectText);
  EXPECT_EQ(kReconnectText.size(), 75u);
  dir.Write("base/kopia.config", "{}");
  // A file inside the cache makes sure the folder is removed with its contents, not just when it
  // is empty.
  dir.Write("base/cache/blob", "x");
  applyPendingReconnect(cfg);
  EXPECT_FALSE(std::filesystem::exists(dir / "base" / "kopia.config"));
  EXPECT_FALSE(std::filesystem::exists(dir / "base" / "cache"));
  EXPECT_FALSE(std::filesystem::exists(reconnectPath(cfg)));
}

TEST_F(RepoTest, MarkerThatCannotBeDeletedIsActedOnAgain) {
  // A marker that is a folder with something in it cannot be removed (whatever the rights).
  dir.Write("base/reconnect.pending/stuck", "x");
  dir.Write("base/kopia.config", "{}");
  applyPendingReconnect(cfg);
  EXPECT_TRUE(std::filesystem::exists(reconnectPath(cfg)));
  // The first call has removed this file, so it is written again; otherwise the last check would
  // pass even if the second call did nothing.
  dir.Write("base/kopia.config", "{}");
  applyPendingReconnect(cfg);
  EXPECT_FALSE(std::filesystem::exists(dir / "base" / "kopia.config")) << "cleared again at the next open";
}

TEST_F(RepoTest, OrphanedRunsAreClosedAsFailed) {
  auto s = state::sqlite::Store::Open(cfg.StateDB);
  ASSERT_TRUE(s);
  auto& store = **s;
  Time t = Time::FromCivil({2024, 5, 10, 12, 0}, Zone::Local());
  core::Source src = toSource(SourceConfig{"a", "A", {"/a"}, {}, {"* * * * *", false, 0}, {}}, t);
  ASSERT_TRUE(store.UpsertSource(ctx, src));
  struct Case {
    const char* id;
    std::string_view state;
    bool closed;
  };
  // Five unfinished states must be closed and two finished ones left alone. All seven runs belong
  // to one source and fit within the ten that closeOrphanedRuns asks for per source.
  const Case cases[] = {{"r-queued", core::RunState::kQueued, true},  {"r-prep", core::RunState::kPreparing, true},
                        {"r-run", core::RunState::kRunning, true},    {"r-fin", core::RunState::kFinalizing, true},
                        {"r-wait", core::RunState::kRetryWait, true}, {"r-ok", core::RunState::kSucceeded, false},
                        {"r-failed", core::RunState::kFailed, false}};
  int i = 0;
  for (const auto& c : cases) {
    core::Run r;
    r.ID = c.id;
    r.SourceID = "a";
    r.State = c.state;
    r.Trigger = core::RunTrigger::kSchedule;
    // Start times are a minute apart, from 12:00 for r-queued to 12:06 for r-failed, so the runs
    // have a definite order. The clean-up time of 13:00 is later than all of them and can't be
    // mistaken for a start time.
    r.StartedAt = t.Add(std::chrono::minutes(i++));
    ASSERT_TRUE(store.CreateRun(ctx, r));
  }
  closeOrphanedRuns(ctx, store, t.Add(1h));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = store.GetRun(ctx, c.id);
    ASSERT_TRUE(r);
    if (c.closed) {
      EXPECT_EQ(r->State, core::RunState::kFailed);
      EXPECT_EQ(r->ErrorClass, core::ErrorClass::kTransient);
      EXPECT_EQ(r->ErrorDetail, kOrphanDetail);
      EXPECT_EQ(r->FinishedAt, t.Add(1h));
    } else {
      EXPECT_EQ(r->State, c.state);
      // For r-failed the state alone would prove nothing, as a closed run has the same one; the
      // empty detail shows that it was not rewritten.
      EXPECT_EQ(r->ErrorDetail, "");
    }
  }
  ASSERT_TRUE(store.Close());
}

}  // namespace
}  // namespace fh::agent
