// The fingerprint detector: a walk of the source folder that fingerprints every entry below it
// by its path, size, modification time, inode and mode (the facts a backup's own cache trusts
// to skip reading a file). Equal fingerprints mean nothing below the folder changed; it cannot
// tell what changed, so any difference asks for a full backup.
#pragma once

#include <memory>

#include "changedet/changedet.h"

namespace fh::changedet::walk {

// The fingerprint of `root` and everything below it, never 0. Symbolic links are not followed
// (their own facts count); an entry that cannot be read counts with its error, so it weighs the
// same at every walk. Fails when root itself cannot be read, or with ctx's error when it ends.
fh::Result<int64_t> Fingerprint(const Context& ctx, std::string_view root);

// The cursor is the fingerprint of the last walk. Changes fails where Fingerprint fails (the
// caller then backs up in full); otherwise it asks for a full scan unless the fingerprint
// equals the cursor, and gives the new fingerprint as the cursor to save. Thread-safe.
class Detector final : public changedet::Detector {
 public:
  bool Available(const Context& ctx, std::string_view root) override;
  fh::Result<changedet::Result> Changes(const Context& ctx, std::string_view root, int64_t cursor) override;
};

std::shared_ptr<changedet::Detector> New();

}  // namespace fh::changedet::walk
