/*
 * Builds sorted folder pages, suggested user folders and the list of roots on top of the
 * system-specific functions declared in the header. List hands itemSize to listWith, which reads
 * the whole folder through readPathFor and readItems but orders and sizes only the requested page.
 * Two spellings of the folder travel side by side: the read path goes to the system, while the
 * caller's own spelling goes through joinPath into the entries. suggestIn probes the disk for
 * known folder names, whereas joinPath and rootsFromMounts work on text alone. No state is kept
 * between calls.
 */
#include "fsbrowse/fsbrowse.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "selection/fold.h"

namespace fh::fsbrowse {
namespace {

namespace fs = std::filesystem;

// The backslash counts only where it is the system's separator; on POSIX it is an ordinary
// character in a file name.
bool isSep(char c) {
  return c == '/' || (kSeparator == '\\' && c == '\\');
}

}  // namespace

// Joins first, then sets the volume and leading separators aside as a prefix and rebuilds the rest
// from its segments. "/home/ann/.." and "x" become "/home/ann/../x"; ".." drops "ann", which
// leaves "/home/x". The disk is not consulted, so ".." after a link drops the link's name. An
// empty name cleans `dir` itself.
std::string joinPath(std::string_view dir, std::string_view name) {
  std::string full(dir);
  // An empty `dir` gets no separator, or a relative name would turn into a rooted path.
  if (!full.empty() && !isSep(full.back())) full += kSeparator;
  full += name;

  // The volume stays as it is: a drive ("C:") or the leading separators of a rooted or UNC path.
  size_t volEnd = 0;
  if (kSeparator == '\\' && full.size() >= 2 && full[1] == ':') volEnd = 2;
  std::string prefix = full.substr(0, volEnd);
  size_t i = volEnd;
  size_t leading = 0;
  while (i < full.size() && isSep(full[i])) ++i, ++leading;
  bool rooted = leading > 0;
  if (kSeparator == '\\' && volEnd == 0 && leading >= 2) {
    prefix += std::string(2, kSeparator);  // UNC: \\server\share
  } else if (rooted) {
    prefix += kSeparator;
  }

  // The segments are views into `full`, which must stay unchanged until `out` is built.
  std::vector<std::string_view> segs;
  std::string_view rest(full);
  rest.remove_prefix(i);
  size_t start = 0;
  // k runs one past the last character, so a final segment with no separator behind it is still
  // taken.
  for (size_t k = 0; k <= rest.size(); ++k) {
    if (k < rest.size() && !isSep(rest[k])) continue;
    auto seg = rest.substr(start, k - start);
    start = k + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only a real name can be cancelled; in a relative path leading ".." segments pile up, so
      // "../../x" keeps both.
      if (!segs.empty() && segs.back() != "..") {
        segs.pop_back();
        continue;
      }
      if (rooted) continue;  // nothing lies above the root
    }
    segs.push_back(seg);
  }
  std::string out = prefix;
  for (size_t k = 0; k < segs.size(); ++k) {
    if (k > 0) out += kSeparator;
    out += segs[k];
  }
  // A relative path whose segments all cancel out, such as "a/..", names the current folder.
  if (out.empty()) out = ".";
  return out;
}

Result<Page> listWith(std::string_view path, int64_t offset, int64_t limit, const StatFunc& stat) {
  if (TrimSpace(path).empty()) return Error("fsbrowse: empty directory");
  if (offset < 0) offset = 0;
  std::string readPath = readPathFor(path);
  auto items = readItems(readPath);
  // The message quotes the caller's spelling, not the read path.
  if (!items) return Error(fmt::format("fsbrowse: read {}: {}", Quote(path), items.error().code().message()));

  // Folders first, then by lower-cased name. Only the requested page needs its order, so the
  // page's items are selected in linear time and sorted alone; keys are computed once.
  struct Keyed {
    std::string key;
    // Points into `items`, so that vector must not grow or be reordered while `order` is in use.
    RawItem* item;
  };
  std::vector<Keyed> order;
  order.reserve(items->size());
  for (auto& it : *items) order.push_back(Keyed{selection::FoldLower(it.name), &it});
  auto before = [](const Keyed& a, const Keyed& b) {
    if (a.item->isDir != b.item->isDir) return a.item->isDir;
    return a.key < b.key;
  };

  Page page;
  page.Total = static_cast<int64_t>(order.size());
  if (offset > page.Total) offset = page.Total;
  if (limit < 1) limit = 1000;
  // Comparing against the remaining count avoids the sum: with 2500 items, offset 2000 and limit
  // 1000, 1000 > 500 gives end 2500.
  int64_t end = limit > page.Total - offset ? page.Total : offset + limit;  // no overflow for huge limits
  page.Offset = offset;
  auto first = order.begin() + offset, last = order.begin() + end;
  // The first call moves everything before the page out of the way, the second gathers the page's
  // items in front of `last`. With offset 100 and limit 10 of 2500 items, the split falls at 100,
  // then at 110 within the other 2400, and only 10 items get sorted.
  if (first != order.end()) std::nth_element(order.begin(), first, order.end(), before);
  if (last != order.end()) std::nth_element(first, last, order.end(), before);
  std::sort(first, last, before);
  std::string readDirWithSep = readPath;
  if (!readDirWithSep.empty() && !isSep(readDirWithSep.back())) readDirWithSep += kSeparator;
  for (int64_t k = offset; k < end; ++k) {
    const RawItem& it = *order[static_cast<size_t>(k)].item;
    Entry e{it.name, joinPath(path, it.name), it.isDir, 0, it.symlink, false};
    if (!it.isDir) {
      // Uses the read path rather than e.Path, so the item is looked up in the same form the
      // folder was read in.
      auto size = stat(readDirWithSep + it.name);
      if (size) {
        e.Size = *size;
      } else {
        e.Unreadable = true;
      }
    }
    page.Entries.push_back(std::move(e));
  }
  return page;
}

Result<Page> List(std::string_view path, int64_t offset, int64_t limit) {
  return listWith(path, offset, limit, itemSize);
}

std::vector<SuggestedFolder> suggestIn(const std::vector<std::string>& profiles) {
  std::vector<SuggestedFolder> out;
  for (const auto& profile : profiles) {
    auto p = PathFromUtf8(profile);
    std::string user = PathToUtf8(p.filename());
    if (user.empty()) user = PathToUtf8(p.parent_path().filename());  // a profile path ending in a separator
    for (const char* name : {"Desktop", "Documents", "Downloads"}) {
      std::error_code ec;
      std::string onedrive = joinPath(joinPath(profile, "OneDrive"), name);
      // With an error code given, is_directory returns false instead of throwing, so an absent or
      // unreadable folder is just passed over.
      if (fs::is_directory(PathFromUtf8(onedrive), ec)) {
        out.push_back(SuggestedFolder{user, name, onedrive, "redirected to OneDrive — already syncing to the cloud"});
        continue;
      }
      std::string plain = joinPath(profile, name);
      if (fs::is_directory(PathFromUtf8(plain), ec)) out.push_back(SuggestedFolder{user, name, plain, ""});
    }
  }
  return out;
}

std::vector<SuggestedFolder> Suggested() {
  return suggestIn(profileFolders());
}

std::vector<Root> rootsFromMounts(std::string_view mounts) {
  // Kernel, memory and container layers are not places where a user keeps files.
  static constexpr std::string_view kVirtual[] = {
      "proc",       "sysfs",           "tmpfs",       "devtmpfs",      "overlay",     "cgroup", "cgroup2",
      "devpts",     "mqueue",          "debugfs",     "tracefs",       "securityfs",  "pstore", "bpf",
      "autofs",     "configfs",        "fusectl",     "hugetlbfs",     "binfmt_misc", "nsfs",   "ramfs",
      "efivarfs",   "rpc_pipefs",      "nfsd",        "squashfs",      "selinuxfs",   "aufs",   "shm",
      "fuse.lxcfs", "fuse.gvfsd-fuse", "fuse.portal", "fuse.snapfuse", "iso9660",     "udf",
  };
  // "/" is seeded because its own line may be dropped, as when a container's root is an overlay.
  std::vector<Root> out{{"/", "/"}};
  for (auto line : Split(mounts, "\n")) {
    auto f = Fields(line);
    if (f.size() < 3) continue;
    std::string_view type = f[2];
    if (std::find(std::begin(kVirtual), std::end(kVirtual), type) != std::end(kVirtual)) continue;
    // The mount table escapes blanks and backslashes in paths as octal (\040).
    std::string dir;
    for (size_t i = 0; i < f[1].size(); ++i) {
      // i + 3 must still be inside the field, so a cut-off escape is copied as it stands. For
      // "\040" the sum is 0*64 + 4*8 + 0 = 32, a blank; i += 3 and the loop's own step then pass
      // all four characters.
      if (f[1][i] == '\\' && i + 3 < f[1].size()) {
        auto oct = f[1].substr(i + 1, 3);
        if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
          dir += static_cast<char>((oct[0] - '0') * 64 + (oct[1] - '0') * 8 + (oct[2] - '0'));
          i += 3;
          continue;
        }
      }
      dir += f[1][i];
    }
    if (dir.empty() || dir.front() != '/') continue;
    // Bind mounts of single files (a container's /etc/hosts) and system folders are not roots.
    if (dir.starts_with("/proc/") || dir.starts_with("/sys/") || dir.starts_with("/dev/") || dir.starts_with("/run/") ||
        dir.starts_with("/etc/")) {
      continue;
    }
    // A mount point can appear on several lines; the first one wins. This also drops a line for
    // "/", which is already seeded.
    if (std::any_of(out.begin(), out.end(), [&](const Root& r) { return r.Path == dir; })) continue;
    out.push_back(Root{dir, dir});
  }
  std::sort(out.begin() + 1, out.end(), [](const Root& a, const Root& b) { return a.Path < b.Path; });
  return out;
}

}  // namespace fh::fsbrowse
