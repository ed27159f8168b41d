#include "base/logger.h"

#include <regex>

#include <gtest/gtest.h>

namespace fh {
namespace {

class Capture final : public Writer {
 public:
  Result<size_t> Write(std::string_view b) override {
    text += b;
    return b.size();
  }
  std::string text;
};

TEST(Logger, PrefixFollowsTheFlagsAndEveryLineEndsInANewline) {
  auto cap = std::make_shared<Capture>();
  Logger l(cap, 0);
  l.Printf("Fernhollow: {} sources", 2);
  l.Print("already ended\n");
  EXPECT_EQ(cap->text, "Fernhollow: 2 sources\nalready ended\n");
  cap->text.clear();
  l.SetFlags(Logger::kStdFlags);
  l.Print("x");
  EXPECT_TRUE(std::regex_match(cap->text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d x\n)"))) << cap->text;
}

TEST(Logger, MultiWriterWritesEveryLineToEachInOrder) {
  auto a = std::make_shared<Capture>();
  auto b = std::make_shared<Capture>();
  Logger l(MultiWriter({a, b}), 0);
  l.Print("one");
  EXPECT_EQ(a->text, "one\n");
  EXPECT_EQ(b->text, "one\n");
}

}  // namespace
}  // namespace fh
