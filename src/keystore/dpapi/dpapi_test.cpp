/*
 * Checks the sealing contract that the Windows and POSIX implementations share: a round trip,
 * binding to the label, an empty secret and a damaged blob. The fixture's temporary folder holds
 * the key file where one is used, so the account's own key is left alone.
 */
#include "keystore/dpapi/dpapi.h"

#include <gtest/gtest.h>

#include "testing/platform.h"
#include "testing/temp_dir.h"

namespace fh::keystore::dpapi {
namespace {

constexpr std::string_view kLabel = "fernhollow-test-label-0001";

struct Fixture : ::testing::Test {
  testing::TempDir dir;
  // Must follow dir, from which its path is built.
  Store store{dir / "keys" / "seal.key"};
  Context ctx = Context::Background();
};

TEST_F(Fixture, SealedSecretOpensWithTheSameLabelOnly) {
  auto sealed = store.Seal(ctx, kLabel, "correct horse battery staple");
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealed->find("correct horse"), std::string::npos) << "stored in the clear";
  auto opened = store.Unseal(ctx, kLabel, *sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "correct horse battery staple");

  // This label has 26 bytes like kLabel, so the refusal cannot rest on a difference in length.
  auto wrong = store.Unseal(ctx, "another-label-of-26-bytes!", *sealed);
  ASSERT_FALSE(wrong);
  std::string msg = wrong.error().message();
  // The first prefix is the Windows call's name, the second the POSIX one's.
  EXPECT_TRUE(msg.starts_with("CryptUnprotectData: ") || msg.starts_with("unseal: ")) << msg;
}

TEST_F(Fixture, EmptySecretSealsButEmptyInputDoesNotUnseal) {
  if (testing::RunningUnderWine()) GTEST_SKIP() << "Wine's CryptProtectData refuses empty input (\"Invalid data\")";
  auto sealed = store.Seal(ctx, kLabel, "");
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto opened = store.Unseal(ctx, kLabel, *sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(*opened, "");
  // A sealed empty secret still carries its framing, so zero bytes are not a blob.
  EXPECT_FALSE(store.Unseal(ctx, kLabel, ""));
}

TEST_F(Fixture, DamagedBlobFails) {
  if (testing::RunningUnderWine()) GTEST_SKIP() << "Wine's CryptUnprotectData does not check the blob's integrity";
  auto sealed = store.Seal(ctx, kLabel, "secret");
  ASSERT_TRUE(sealed);
  std::string damaged = *sealed;
  // In the POSIX format this blob is 4 + 12 + 6 + 16 = 38 bytes, so index 19 falls inside the
  // ciphertext.
  damaged[damaged.size() / 2] ^= 0x5A;
  EXPECT_FALSE(store.Unseal(ctx, kLabel, damaged));
}

}  // namespace
}  // namespace fh::keystore::dpapi
