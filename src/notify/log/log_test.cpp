/*
 * Checks the text and the level the notifier gives an event, by logging into a capturing writer
 * and reading back what arrived. Each case builds its own logger, so entries from one cannot show
 * up in the next.
 */
#include "notify/log/log.h"

#include <gtest/gtest.h>

#include "testing/capture.h"

namespace fh::notify::log {
namespace {

using Capture = testing::CaptureWriter;

TEST(LogNotifier, WritesSeverityTitleAndDetailWithAnEmDash) {
  struct Case {
    Event e;
    const char* want;
  };
  // An empty detail still leaves the dash and a trailing space. In the last case OneLine joins the
  // pieces ending in "first", "second" and "third", dropping the blank line, the indents and the
  // trailing spaces.
  const Case cases[] = {
      {{"", "info", "Catch-up backup queued", "Documents"}, "[info] Catch-up backup queued \xE2\x80\x94 Documents\n"},
      {{"backup-failed", "high", "Repository verification FAILED", ""},
       "[high] Repository verification FAILED \xE2\x80\x94 \n"},
      {{"backup-failed", "high", "Backup failed: Docs",
        "class=transient detail=kopia snapshot create: exit status 1: first\r\n  second\n\n\tthird  \n"},
       "[high] Backup failed: Docs \xE2\x80\x94 class=transient detail=kopia snapshot create: exit status 1: first | "
       "second | third\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto cap = std::make_shared<Capture>();
    // Flags of 0 keep the logger from adding a prefix, so the text can be compared whole.
    Logger logger(cap, 0);
    Notifier n(logger);
    ASSERT_TRUE(n.Notify(Context::Background(), c.e));
    EXPECT_EQ(cap->Text(), c.want);
  }
}

TEST(LogNotifier, FilesEachEventAtTheLevelOfItsSeverityUnlessItSaysOtherwise) {
  struct Case {
    const char* name;
    Event e;
    Level want;
  };
  // The fourth case sets its own level, which wins over "high"; "urgent" matches no known severity
  // and falls through to kInfo.
  const Case cases[] = {
      {"info", {"", "info", "Catch-up backup queued", "Documents"}, Level::kInfo},
      {"medium", {"", "medium", "Backup completed, 1 file skipped: Docs", ""}, Level::kWarning},
      {"high", {"backup-failed", "high", "Backup failed: Docs", ""}, Level::kError},
      {"high, but nothing failed", {"", "high", "Backup overdue: Docs", "", Level::kWarning}, Level::kWarning},
      {"a severity of a later version", {"", "urgent", "Something new", ""}, Level::kInfo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = std::make_shared<Capture>();
    Logger logger(cap, 0);
    Notifier n(logger);
    ASSERT_TRUE(n.Notify(Context::Background(), c.e));
    auto entries = cap->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, c.want);
  }
}

}  // namespace
}  // namespace fh::notify::log
