// Fuzz entry point: whatever Kopia prints while it works is read as progress or passed over,
// fed whole and in pieces.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/kopia/internal.h"

namespace {

using namespace fh::engine;

void check(const Progress& p) {
  if (p.BytesDone < 0 || p.BytesTotal < 0 || p.BytesUploaded < 0 || p.FilesDone < 0 || p.FilesTotal < 0 ||
      p.Remaining.count() < 0 || !std::isfinite(p.Percent) || p.Percent < 0)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fh::engine::kopia;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto p = parseProgressLine(text)) check(*p);
  if (auto p = parseRestoreLine(text)) check(*p);
  if (auto c = parseFileCounts(text); c && (c->Hashed < 0 || c->Cached < 0)) std::abort();
  if (parseBytes(text) < 0 || parseRemaining(text).count() < 0) std::abort();

  // The same output through the line splitter, whole and split at every 7th byte: both ways
  // see the same lines.
  std::vector<Progress> whole, pieces;
  ProgressWriter a(parseProgressLine, [&](const Progress& p) { whole.push_back(p); });
  a.Write(text);
  ProgressWriter b(parseProgressLine, [&](const Progress& p) { pieces.push_back(p); });
  for (size_t at = 0; at < text.size(); at += 7) b.Write(text.substr(at, 7));
  if (text.size() <= 65536 && whole != pieces) std::abort();
  return 0;
}
