/*
 * Turns a saved journal position into the list of paths changed below a root. Changes asks the
 * volume for its journal's bounds, reads page after page from the cursor, has ParseRecords cut
 * each page into records, and joins the parent folder's path with the record's name. CleanPath and
 * Under then decide whether the path belongs to the root. Where the journal cannot be opened,
 * queried or read, the answer is a request for a full scan.
 */
#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"
#include "changedet/usn/internal.h"
#include "changedet/usn/usn.h"

namespace fh::changedet::usn {

std::shared_ptr<changedet::Detector> New() {
  return std::make_shared<Detector>();
}

namespace internal {
namespace {

uint16_t le16(std::string_view b, size_t off) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[off]) | static_cast<uint8_t>(b[off + 1]) << 8);
}
uint32_t le32(std::string_view b, size_t off) {
  return static_cast<uint32_t>(le16(b, off)) | static_cast<uint32_t>(le16(b, off + 2)) << 16;
}
int64_t le64(std::string_view b, size_t off) {
  return static_cast<int64_t>(static_cast<uint64_t>(le32(b, off)) | static_cast<uint64_t>(le32(b, off + 4)) << 32);
}

void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// File names are UTF-16 little-endian; a lone surrogate becomes U+FFFD.
std::string fromUTF16LE(std::string_view b) {
  std::string out;
  // Stops before a lone last byte, so an odd length never reads past the end.
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    uint32_t u = le16(b, i);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < b.size()) {
      uint32_t lo = le16(b, i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        // For U+1F600 the units are D83D and DE00: 0x3D shifted by 10 is 0xF400, plus 0x200 and
        // 0x10000 gives 0x1F600.
        appendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
        i += 2;
        continue;
      }
    }
    appendUTF8(out, u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
  }
  return out;
}

struct Layout {
  size_t parent, parentLen, reason, nameLen, nameOff, minNameOff;
};
// Version 3 has 16-byte identifiers for the file and its parent instead of 8-byte ones, so the
// fields from reason onwards sit 16 bytes later than in version 2.
constexpr Layout kV2{16, 8, 40, 56, 58, 24};
constexpr Layout kV3{24, 16, 56, 72, 74, 40};

}  // namespace

std::optional<usnRecord> ParseRecord(std::string_view rec) {
  if (rec.size() < 6) return std::nullopt;
  uint16_t version = le16(rec, 4);
  if (version != 2 && version != 3) return std::nullopt;
  const Layout& l = version == 2 ? kV2 : kV3;
  // The name offset is the last fixed field read, so this one check covers the others too: 60
  // bytes for version 2, 76 for version 3.
  if (rec.size() < l.nameOff + 2) return std::nullopt;
  size_t nameLen = le16(rec, l.nameLen);
  size_t nameOff = le16(rec, l.nameOff);
  if (nameLen == 0 || nameOff < l.minNameOff || nameOff + nameLen > rec.size()) return std::nullopt;
  usnRecord r;
  r.version = version;
  r.parentFRN = std::string(rec.substr(l.parent, l.parentLen));
  r.reason = le32(rec, l.reason);
  r.name = fromUTF16LE(rec.substr(nameOff, nameLen));
  return r;
}

std::vector<usnRecord> ParseRecords(std::string_view data) {
  std::vector<usnRecord> out;
  size_t off = 8;
  while (off + 4 <= data.size()) {
    size_t len = le32(data, off);
    // A length below 8 would stall the walk or creep through the data, and one past the end cannot
    // be stepped over. Comparing with the bytes left avoids adding an unchecked length to the
    // offset.
    if (len < 8 || len > data.size() - off) break;
    if (auto r = ParseRecord(data.substr(off, len))) out.push_back(std::move(*r));
    off += len;
  }
  return out;
}

std::string VolumeOf(std::string_view root) {
  if (root.size() >= 2 && root[1] == ':') return std::string(root.substr(0, 2));
  return std::string(root);
}

std::string CleanPath(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '/', '\\');
  std::string prefix;
  std::string_view rest = s;
  if (rest.starts_with("\\\\")) {
    prefix = "\\\\";
    rest.remove_prefix(2);
  } else if (rest.size() >= 2 && rest[1] == ':') {
    prefix = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  const bool rooted = !rest.empty() && rest.front() == '\\';
  std::vector<std::string_view> parts;
  for (auto e : Split(rest, "\\")) {
    if (e.empty() || e == ".") continue;
    // ".." removes the element before it. With none left it is dropped on a rooted path, which has
    // nothing above it, and kept on a relative one.
    if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = prefix;
  if (rooted && prefix != "\\\\") out += '\\';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

bool Under(std::string_view path, std::string_view root) {
  std::string p = ToLower(path), r = ToLower(root);
  if (p == r) return true;
  if (!r.empty() && r.back() != '\\') r += '\\';
  return p.starts_with(r);
}

changedet::Result Changes(Platform& p, std::string_view root, int64_t cursor) {
  changedet::Result full;
  full.FullScanNeeded = true;

  auto vol = p.OpenVolume(VolumeOf(root));
  if (!vol) return full;
  auto j = (*vol)->Query();
  if (!j) return full;
  // Set before the walk, so records written while it runs lie at or after the saved position and
  // are met by the next call. Full-scan results from here on carry it too; earlier ones keep 0.
  full.NewCursor = j->Next;
  if (cursor == 0 || cursor < j->LowestValid || cursor > j->Next) return full;

  changedet::Result res;
  res.NewCursor = j->Next;
  if (cursor == j->Next) return res;

  if (!(*vol)->OpenRoot()) return full;
  // The root goes through the platform's final path because folder paths come back in that form; a
  // root reached through a link would otherwise match nothing.
  const std::string cmp = ToLower(p.CanonicalRoot(root));

  // Each parent folder is resolved once per call; an empty path marks one that is gone.
  std::map<std::string, std::string> folders;
  std::set<std::string> paths;
  for (int64_t pos = cursor; pos < j->Next;) {
    auto data = (*vol)->Read(pos, j->ID);
    if (!data) return full;
    if (data->size() < 8) break;
    int64_t cont = le64(*data, 0);
    auto recs = ParseRecords(*data);
    if (recs.empty()) break;
    for (const auto& r : recs) {
      auto it = folders.find(r.parentFRN);
      if (it == folders.end()) {
        auto f = (*vol)->FolderPath(r);
        it = folders.emplace(r.parentFRN, f ? *f : std::string()).first;
      }
      if (it->second.empty()) continue;
      // A folder that is a drive root ends in a backslash already; CleanPath merges the doubled
      // one.
      std::string path = CleanPath(it->second + "\\" + r.name);
      if (Under(path, cmp)) paths.insert(std::move(path));
    }
    // A position that does not advance would repeat the same read forever.
    if (cont <= pos) break;
    pos = cont;
  }
  // Deleted reflects the state after the walk, not the reason bits: a file created and removed
  // since the cursor is reported once, as deleted.
  for (const auto& path : paths) res.Changes.push_back({path, !p.Exists(path)});  // std::set: byte order
  return res;
}

}  // namespace internal
}  // namespace fh::changedet::usn
