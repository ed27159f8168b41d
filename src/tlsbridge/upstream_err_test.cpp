/*
 * Drives upstreamErr with a fake clock and a sink that collects lines, so pacing is checked
 * without waiting. The tests cover the empty state, repeats of one text and a change of text.
 */
#include "tlsbridge/upstream_err.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/fake_clock.h"

namespace fh::tlsbridge {
namespace {

class TlsbridgeUpstreamErrTest : public ::testing::Test {
 protected:
  fh::testing::FakeClock clock_{Time::FromUnix(1'700'000'000)};
  std::vector<std::string> lines_;
  // Declared last because it keeps a reference to clock_ and its sink writes to lines_; both must
  // exist before it and outlive it.
  upstreamErr rec_{[this](std::string_view l) { lines_.emplace_back(l); }, clock_};
};

TEST_F(TlsbridgeUpstreamErrTest, NothingRecordedAtFirst) {
  auto last = rec_.Last();
  EXPECT_FALSE(last.err);
  EXPECT_TRUE(last.at.IsZero());
}

TEST_F(TlsbridgeUpstreamErrTest, RepeatedFailureIsLoggedOncePerMinuteWithTheCountLeftOut) {
  Error dial("dial tcp 10.0.0.5:8443: connection refused");
  Time start = clock_.Now();
  // Makes 121 calls, at seconds 0 to 120. Those at 0, 60 and 120 are logged; 1 to 59 and 61 to 119
  // are the two runs of 59 left out.
  for (int i = 0; i <= 120; ++i) {  // once a second for two minutes
    rec_.record(dial);
    clock_.Advance(1s);
  }
  ASSERT_EQ(lines_.size(), 3u);
  EXPECT_EQ(lines_[0], "tlsbridge: cannot reach the backup server: dial tcp 10.0.0.5:8443: connection refused");
  EXPECT_EQ(lines_[1],
            "tlsbridge: cannot reach the backup server: dial tcp 10.0.0.5:8443: connection refused "
            "(59 further attempts not logged)");
  EXPECT_EQ(lines_[2],
            "tlsbridge: cannot reach the backup server: dial tcp 10.0.0.5:8443: connection refused "
            "(59 further attempts not logged)");
  auto last = rec_.Last();
  ASSERT_TRUE(last.err);
  EXPECT_EQ(last.err->message(), dial.message());
  // The clock already stands at 121 s after the last Advance, but the stored time is that of the
  // last call.
  EXPECT_EQ(last.at, start.Add(120s));
}

// The count of lines left out goes with the next line written, whatever its text.
TEST_F(TlsbridgeUpstreamErrTest, DifferentTextIsLoggedAtOnce) {
  rec_.record(Error("dial tcp h:1: connection refused"));
  clock_.Advance(1s);
  rec_.record(Error("dial tcp h:1: connection refused"));
  // No time has passed since the suppressed repeat, so only the new text can let this line
  // through.
  rec_.record(Error("tls handshake with h:1: certificate verify failed"));
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_EQ(lines_[1],
            "tlsbridge: cannot reach the backup server: tls handshake with h:1: certificate verify failed "
            "(1 further attempts not logged)");
  EXPECT_EQ(rec_.Last().err->message(), "tls handshake with h:1: certificate verify failed");
}

}  // namespace
}  // namespace fh::tlsbridge
