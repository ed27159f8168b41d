#include "notify/log/log.h"

#include <gtest/gtest.h>

namespace fh::notify::log {
namespace {

class Capture final : public Writer {
 public:
  Result<size_t> Write(std::string_view b) override {
    text += b;
    return b.size();
  }
  std::string text;
};

TEST(LogNotifier, WritesSeverityTitleAndDetailWithAnEmDash) {
  struct Case {
    Event e;
    const char* want;
  };
  const Case cases[] = {
      {{"", "info", "Catch-up backup queued", "Documents"}, "[info] Catch-up backup queued \xE2\x80\x94 Documents\n"},
      {{"backup-failed", "high", "Repository verification FAILED", ""},
       "[high] Repository verification FAILED \xE2\x80\x94 \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto cap = std::make_shared<Capture>();
    Logger logger(cap, 0);
    Notifier n(logger);
    ASSERT_TRUE(n.Notify(Context::Background(), c.e));
    EXPECT_EQ(cap->text, c.want);
  }
}

}  // namespace
}  // namespace fh::notify::log
