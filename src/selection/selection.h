// The folder selection of the console: tri-state marks over a tree of paths, and the
// backup sources they describe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace fh::selection {

// What a folder's tick box shows.
enum class CheckState { kChecked, kPartial, kUnchecked };

// "checked", "indeterminate" or "unchecked".
std::string_view Text(CheckState s);

// One selected subtree in its saved form.
struct Source {
  std::string Root;                   // the selected folder as the caller spelled it
  std::vector<std::string> Excludes;  // "/"-separated, relative to Root, each starting with "/"; sorted
  bool operator==(const Source&) const = default;
};
template <class V>
void JsonFields(V& v, Source& r) {
  v("root", r.Root);
  v("excludes", r.Excludes);
}

// A Set stores marks, not a tree: a mark says "from here down, everything is selected" or
// "from here down, nothing is". The state of any path follows from the nearest mark at or
// above it, and the operations keep only marks that change what their nearest enclosing
// mark says. Paths compare by segments ("\" and "/" both separate, empty and "." segments
// are dropped), without regard to letter case unless the set is case-sensitive.
//
// Not safe for concurrent use: the owner serialises every call.
class Set {
 public:
  explicit Set(bool caseSensitive) : caseSensitive_(caseSensitive) {}

  // Selects the folder and everything below it. A path without segments does nothing.
  void Select(std::string_view path);
  // Unselects the folder and everything below it. A path without segments does nothing.
  void Deselect(std::string_view path);
  // Partly checked whenever any mark lies below the path, else what the nearest mark says.
  CheckState State(std::string_view path) const;
  // One source per include mark, with the exclusions it owns; sorted by root.
  std::vector<Source> Sources() const;
  // The paths of the include (exclude) marks, sorted by bytes.
  std::vector<std::string> Includes() const;
  std::vector<std::string> Excludes() const;
  void Clear() { marks_.clear(); }
  bool caseSensitive() const { return caseSensitive_; }

 private:
  struct mark {
    std::string path;
    std::vector<std::string> segs;
    bool included = false;
  };

  std::vector<std::string> segments(std::string_view path) const;
  bool nearestState(const std::vector<std::string>& segs, bool strict) const;
  const mark* nearestIncludedAncestor(const std::vector<std::string>& segs) const;
  void setMark(std::string_view path, std::vector<std::string> segs, bool included);
  void removeBelow(const std::vector<std::string>& segs);
  void removeEqual(const std::vector<std::string>& segs);
  std::vector<std::string> pathsOf(bool included) const;

  bool caseSensitive_;
  std::vector<mark> marks_;  // in the order they were first set
};

// Splits a path into its normalised segments (see Set); exposed for the console's rows.
std::vector<std::string> Segments(std::string_view path, bool caseSensitive);

}  // namespace fh::selection
