// The POSIX sealing key: its file, its mode and what a foreign key does.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "keystore/dpapi/dpapi.h"
#include "testing/temp_dir.h"

namespace fh::keystore::dpapi {
namespace {

TEST(SealingKey, CreatedOwnerOnlyOnFirstSealAndReused) {
  testing::TempDir dir;
  Store store(dir / "keys" / "seal.key");
  auto ctx = Context::Background();
  auto a = store.Seal(ctx, "l", "x");
  ASSERT_TRUE(a);
  EXPECT_TRUE(IsOwnerOnly(dir / "keys" / "seal.key"));
  EXPECT_TRUE(IsOwnerOnly(dir / "keys"));
  EXPECT_EQ(ReadFile(dir / "keys" / "seal.key")->size(), 32u);
  Store again(dir / "keys" / "seal.key");
  EXPECT_EQ(*again.Unseal(ctx, "l", *a), "x");
}

TEST(SealingKey, ForeignOrMissingKeyCannotUnseal) {
  testing::TempDir dir;
  auto ctx = Context::Background();
  auto sealed = Store(dir / "a" / "seal.key").Seal(ctx, "l", "secret");
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(Store(dir / "b" / "seal.key").Seal(ctx, "l", "other"));
  auto foreign = Store(dir / "b" / "seal.key").Unseal(ctx, "l", *sealed);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().message().starts_with("unseal: ")) << foreign.error().message();
  auto missing = Store(dir / "c" / "seal.key").Unseal(ctx, "l", *sealed);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("unseal: read sealing key: ")) << missing.error().message();
}

TEST(SealingKey, KeyReadableByOthersIsRefused) {
  testing::TempDir dir;
  auto key = dir / "seal.key";
  Store store(key);
  auto ctx = Context::Background();
  auto sealed = store.Seal(ctx, "l", "s");
  ASSERT_TRUE(sealed);
  ::chmod(key.c_str(), 0644);
  auto r = store.Unseal(ctx, "l", *sealed);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("must be mode 0600"), std::string::npos) << r.error().message();
}

}  // namespace
}  // namespace fh::keystore::dpapi
