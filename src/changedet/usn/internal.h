// The change-journal detector's steps over a seam to the volume, so that the record parsing
// and the walk through the journal can be tested anywhere from captured bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "changedet/changedet.h"

namespace fh::changedet::usn::internal {

// One parsed journal record.
struct usnRecord {
  uint16_t version = 0;
  std::string parentFRN;  // the parent folder's file identifier: 8 bytes (version 2) or 16 (version 3)
  std::string name;       // UTF-8
  uint32_t reason = 0;
  bool operator==(const usnRecord&) const = default;
};

// FSCTL_QUERY_USN_JOURNAL's answer, in its order.
struct JournalData {
  uint64_t ID = 0;
  int64_t First = 0;
  int64_t Next = 0;  // where the next record will be written
  int64_t LowestValid = 0;
  int64_t Max = 0;
  uint64_t MaximumSize = 0;
  uint64_t AllocationDelta = 0;
};

// An open volume (and, after OpenRoot, its root folder). Closed when destroyed.
class Volume {
 public:
  virtual ~Volume() = default;
  virtual fh::Result<JournalData> Query() = 0;
  // Opens the volume's root folder, the hint for opening folders by identifier.
  virtual fh::Result<> OpenRoot() = 0;
  // Up to 64 KiB of the journal from `start`: the 64-bit position to continue from, then
  // records.
  virtual fh::Result<std::string> Read(int64_t start, uint64_t journalID) = 0;
  // The full path of the record's parent folder, as the file system names it now.
  virtual fh::Result<std::string> FolderPath(const usnRecord& r) = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;
  // Opens "\\.\<volume>" for reading.
  virtual fh::Result<std::unique_ptr<Volume>> OpenVolume(std::string_view volume) = 0;
  // The root's final path, cleaned; the cleaned root itself when that cannot be had.
  virtual std::string CanonicalRoot(std::string_view root) = 0;
  // Whether something exists at the path and can be queried now.
  virtual bool Exists(std::string_view path) = 0;
};

// The records of one journal read (the 8-byte continuation position first); unusable
// records are passed over and a broken length ends the walk.
std::vector<usnRecord> ParseRecords(std::string_view data);
std::optional<usnRecord> ParseRecord(std::string_view rec);
// The volume of a root: "C:" for a drive path, else the whole root.
std::string VolumeOf(std::string_view root);
// Lexical cleaning of a Windows path: one backslash between elements, "." and ".." resolved,
// no trailing backslash except on a volume root.
std::string CleanPath(std::string_view p);
// Whether `path` is `root` or lies below it, without regard to ASCII case.
bool Under(std::string_view path, std::string_view root);

changedet::Result Changes(Platform& p, std::string_view root, int64_t cursor);

}  // namespace fh::changedet::usn::internal
