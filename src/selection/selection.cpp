/*
 * Keeps the selection as a flat list of include and exclude marks and answers every question by
 * comparing segment prefixes. Paths are split and, unless case matters, folded first, so later
 * comparisons are plain vector comparisons. Select and Deselect drop the marks below the folder,
 * then store a mark only if the enclosing marks do not already give the wanted state. State and
 * Sources rely on this: a mark below a folder means a real difference, and no two marks share the
 * same segments.
 */
#include "selection/selection.h"

#include <algorithm>

#include "selection/fold.h"

namespace fh::selection {
namespace {

using Segs = std::vector<std::string>;

// True when `a` is a proper prefix of `b`: a lies above b.
bool isAncestor(const Segs& a, const Segs& b) {
  // The size test also keeps std::equal from reading past the end of b.
  return a.size() < b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool atOrAbove(const Segs& a, const Segs& b) {
  return a == b || isAncestor(a, b);
}

}  // namespace

std::string_view Text(CheckState s) {
  switch (s) {
    case CheckState::kChecked: return "checked";
    case CheckState::kPartial: return "indeterminate";
    case CheckState::kUnchecked: return "unchecked";
  }
  return "unchecked";
}

std::vector<std::string> Segments(std::string_view path, bool caseSensitive) {
  std::vector<std::string> out;
  size_t start = 0;
  // i runs one past the last character so that a final segment without a trailing separator is
  // still stored. "c:/users//ann/./" gives c:, users and ann; ".." is kept like any name.
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/' && path[i] != '\\') continue;
    std::string_view seg = path.substr(start, i - start);
    start = i + 1;
    if (seg.empty() || seg == ".") continue;
    out.push_back(caseSensitive ? std::string(seg) : FoldLower(seg));
  }
  return out;
}

std::vector<std::string> Set::segments(std::string_view path) const {
  return Segments(path, caseSensitive_);
}

// strict leaves out a mark on the path itself, which tells Select and Deselect what the folder
// would inherit. All covering marks are prefixes of the same path, so the longest is the nearest;
// with none, the path is unselected.
bool Set::nearestState(const Segs& segs, bool strict) const {
  const mark* best = nullptr;
  for (const auto& m : marks_) {
    bool covers = strict ? isAncestor(m.segs, segs) : atOrAbove(m.segs, segs);
    if (covers && (best == nullptr || m.segs.size() > best->segs.size())) best = &m;
  }
  return best != nullptr && best->included;
}

const Set::mark* Set::nearestIncludedAncestor(const Segs& segs) const {
  const mark* best = nullptr;
  for (const auto& m : marks_) {
    if (m.included && isAncestor(m.segs, segs) && (best == nullptr || m.segs.size() > best->segs.size())) best = &m;
  }
  return best;
}

void Set::setMark(std::string_view path, Segs segs, bool included) {
  for (auto& m : marks_) {
    // Overwriting in place keeps one mark per folder and lets the latest spelling win.
    if (m.segs == segs) {
      m.included = included;
      m.path = std::string(path);
      return;
    }
  }
  marks_.push_back(mark{std::string(path), std::move(segs), included});
}

void Set::removeBelow(const Segs& segs) {
  std::erase_if(marks_, [&](const mark& m) { return isAncestor(segs, m.segs); });
}

void Set::removeEqual(const Segs& segs) {
  std::erase_if(marks_, [&](const mark& m) { return m.segs == segs; });
}

void Set::Select(std::string_view path) {
  auto segs = segments(path);
  if (segs.empty()) return;
  removeBelow(segs);
  if (nearestState(segs, true)) {
    removeEqual(segs);  // an enclosing folder already selects it
  } else {
    setMark(path, std::move(segs), true);
  }
}

void Set::Deselect(std::string_view path) {
  auto segs = segments(path);
  if (segs.empty()) return;
  removeBelow(segs);
  if (nearestState(segs, true)) {
    setMark(path, std::move(segs), false);
  } else {
    removeEqual(segs);  // nothing above selects it, so no exclusion is needed
  }
}

CheckState Set::State(std::string_view path) const {
  auto segs = segments(path);
  for (const auto& m : marks_) {
    // A path without segments lies above every mark, so it is partial as soon as one mark exists.
    if (isAncestor(segs, m.segs)) return CheckState::kPartial;
  }
  return nearestState(segs, false) ? CheckState::kChecked : CheckState::kUnchecked;
}

std::vector<Source> Set::Sources() const {
  std::vector<Source> out;
  for (const auto& inc : marks_) {
    if (!inc.included) continue;
    // The caller's spelling is kept, so the segments are taken case-sensitively here.
    auto rootSegs = Segments(inc.path, true);
    Source src{inc.path, {}};
    for (const auto& ex : marks_) {
      if (ex.included || !isAncestor(inc.segs, ex.segs)) continue;
      const mark* owner = nearestIncludedAncestor(ex.segs);
      // With C:\A selected, C:\A\B excluded, C:\A\B\C selected and C:\A\B\C\Tmp excluded, Tmp lies
      // below both roots, but its nearest include is C:\A\B\C, so only that source lists it.
      if (owner == nullptr || owner->segs != inc.segs) continue;
      auto exSegs = Segments(ex.path, true);
      std::string rel;
      // Skipping as many segments as the root has leaves the relative part: root C:\A and
      // exclusion C:\A\B\C give "/B/C".
      for (size_t i = std::min(rootSegs.size(), exSegs.size()); i < exSegs.size(); ++i) rel += "/" + exSegs[i];
      if (rel.empty()) rel = "/";
      src.Excludes.push_back(std::move(rel));
    }
    std::sort(src.Excludes.begin(), src.Excludes.end());
    out.push_back(std::move(src));
  }
  std::sort(out.begin(), out.end(), [](const Source& a, const Source& b) { return a.Root < b.Root; });
  return out;
}

std::vector<std::string> Set::pathsOf(bool included) const {
  std::vector<std::string> out;
  for (const auto& m : marks_) {
    if (m.included == included) out.push_back(m.path);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Set::Includes() const {
  return pathsOf(true);
}
std::vector<std::string> Set::Excludes() const {
  return pathsOf(false);
}

}  // namespace fh::selection
