// Reading the machine's drives and folders for the console's folder picker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace fh::fsbrowse {

// A drive (on Windows "C:" and "C:\") or, elsewhere, a mounted file system (its mount point
// as both name and path).
struct Root {
  std::string Name;
  std::string Path;
};
template <class V>
void JsonFields(V& v, Root& r) {
  v("name", r.Name);
  v("path", r.Path);
}

// One item of a folder.
struct Entry {
  std::string Name;
  std::string Path;    // the folder's path as the caller spelled it, joined with Name and cleaned
  bool IsDir = false;  // a link is not a folder here
  int64_t Size = 0;    // bytes for files; 0 for folders and unreadable items
  bool Symlink = false;
  bool Unreadable = false;  // the item's details could not be read (files only)
};
template <class V>
void JsonFields(V& v, Entry& r) {
  v("name", r.Name);
  v("path", r.Path);
  v("isDir", r.IsDir);
  v("size", r.Size);
  v("symlink", r.Symlink, json::kOmitEmpty);
  v("unreadable", r.Unreadable, json::kOmitEmpty);
}

// One page of a folder: the entries, the number of items in the folder and the offset used.
struct Page {
  std::vector<Entry> Entries;
  int64_t Total = 0;
  int64_t Offset = 0;
};

struct SuggestedFolder {
  std::string User;  // the last element of the profile folder's path
  std::string Name;  // "Desktop", "Documents" or "Downloads"
  std::string Path;
  std::string Note;
};
template <class V>
void JsonFields(V& v, SuggestedFolder& r) {
  v("user", r.User);
  v("name", r.Name);
  v("path", r.Path);
  v("note", r.Note, json::kOmitEmpty);
}

// The drives that exist now, in letter order (Windows), or "/" and the mount point of every
// mounted disk or network file system, sorted (elsewhere; kernel and memory file systems such
// as proc, sys, tmpfs and overlay are left out).
Result<std::vector<Root>> Roots();

// One page of the folder `path`: folders first, then everything else, each group ordered by
// lower-cased name. A negative offset counts as 0, an offset past the end as the end, a limit
// below 1 as 1000. Fails with "fsbrowse: empty directory" for a blank path and with
// "fsbrowse: read <quoted path>: <reason>" when the folder cannot be read; an item whose
// details cannot be read is listed with Unreadable set.
Result<Page> List(std::string_view path, int64_t offset, int64_t limit);

// The Desktop, Documents and Downloads folders that exist in the profiles of the machine's
// ordinary users (a OneDrive copy first, with a note). Never fails: every error only
// shortens the list.
std::vector<SuggestedFolder> Suggested();

// --- parts shared by the platform files and open to tests ---

// What reading a folder reports about one item.
struct RawItem {
  std::string name;
  bool isDir = false;
  bool symlink = false;
};
// The size of an item without following links; an error when its details cannot be read.
using StatFunc = std::function<Result<int64_t>(const std::string& readPath)>;

// List with the item-details reader given, so tests can make single items unreadable.
Result<Page> listWith(std::string_view path, int64_t offset, int64_t limit, const StatFunc& stat);
// The suggestions for the given profile folders, in their order.
std::vector<SuggestedFolder> suggestIn(const std::vector<std::string>& profiles);
// Joins `dir` and `name` by this system's path rules and cleans the result.
std::string joinPath(std::string_view dir, std::string_view name);
// The roots named by a mount table in the form of /proc/self/mounts.
std::vector<Root> rootsFromMounts(std::string_view mounts);

// Platform parts.
Result<std::vector<RawItem>> readItems(const std::string& dir);  // error carries the system's code
std::string readPathFor(std::string_view path);                  // the form of `path` a folder is read through
Result<int64_t> itemSize(const std::string& readPath);
std::vector<std::string> profileFolders();
extern const char kSeparator;

}  // namespace fh::fsbrowse
