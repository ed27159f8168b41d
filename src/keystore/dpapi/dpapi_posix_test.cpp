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
  // Neither the folder nor the file exists yet, so the first Seal has to create both.
  Store store(dir / "keys" / "seal.key");
  auto ctx = Context::Background();
  auto a = store.Seal(ctx, "l", "x");
  ASSERT_TRUE(a);
  EXPECT_TRUE(IsOwnerOnly(dir / "keys" / "seal.key"));
  EXPECT_TRUE(IsOwnerOnly(dir / "keys"));
  EXPECT_EQ(ReadFile(dir / "keys" / "seal.key")->size(), 32u);
  // This second Store shares nothing with the first but the path, so opening the blob proves that
  // the key came from disk.
  Store again(dir / "keys" / "seal.key");
  EXPECT_EQ(*again.Unseal(ctx, "l", *a), "x");
}

TEST(SealingKey, ForeignOrMissingKeyCannotUnseal) {
  testing::TempDir dir;
  auto ctx = Context::Background();
  auto sealed = Store(dir / "a" / "seal.key").Seal(ctx, "l", "secret");
  ASSERT_TRUE(sealed);
  // Sealing here serves to create a key in "b". Without it the Unseal below would fail on a
  // missing file and not on the tag of a foreign key.
  ASSERT_TRUE(Store(dir / "b" / "seal.key").Seal(ctx, "l", "other"));
  auto foreign = Store(dir / "b" / "seal.key").Unseal(ctx, "l", *sealed);
  ASSERT_FALSE(foreign);
  EXPECT_TRUE(foreign.error().message().starts_with("unseal: ")) << foreign.error().message();
  // Unseal loads the key without creating one, so an absent file is an error. Its prefix comes
  // from two wraps, "read sealing key" inside "unseal".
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
  // The key still has its 32 bytes and would open the blob; the mode check alone refuses it.
  auto r = store.Unseal(ctx, "l", *sealed);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("must be mode 0600"), std::string::npos) << r.error().message();
}

// A secret sealed earlier (AES-256-GCM, 12-byte nonce, the label as additional data) must keep
// opening after any change to how the cipher is driven.
TEST(SealingKey, OpensASecretSealedByAnEarlierBuild) {
  testing::TempDir dir;
  auto key = dir / "keys" / "seal.key";
  std::string keyBytes;
  // Bytes 1 to 32, exactly the key length that loadKey accepts.
  for (int i = 1; i <= 32; ++i) keyBytes += static_cast<char>(i);
  ASSERT_TRUE(MakeOwnerOnlyDirs(key.parent_path()));
  ASSERT_TRUE(WriteFileAtomic(key, keyBytes, FileMode::kOwnerOnly));
  // 12 bytes of nonce, 28 of ciphertext (the length of the passphrase below) and 16 of tag. With
  // the four-byte magic the blob is 60 bytes long.
  const std::string hex =
      "a0a1a2a3a4a5a6a7a8a9aaab"                                  // nonce
      "dabe4f1498d62e241761d01894a542e523a3d56b214813f0462bb998"  // ciphertext
      "a015b00f6adbcd3a24537ac838caf156";                         // tag
  std::string sealed = "FHS1";
  for (size_t i = 0; i < hex.size(); i += 2) sealed += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  Store store(key);
  auto ctx = Context::Background();
  auto plain = store.Unseal(ctx, "fernhollow-repo-passphrase", sealed);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "correct horse battery staple");
  // The label differs in the case of its last letter, which is enough to make the tag fail.
  EXPECT_FALSE(store.Unseal(ctx, "fernhollow-repo-passphrasE", sealed));
  // The ciphertext starts at 4 + 12 = 16, so index 20 is its fifth byte. One flipped bit must be
  // caught by the tag.
  sealed[20] ^= 1;
  EXPECT_FALSE(store.Unseal(ctx, "fernhollow-repo-passphrase", sealed));
}

}  // namespace
}  // namespace fh::keystore::dpapi
