/*
 * Turns byte counts, table rows and restore progress into the text that commands print.
 * ProgressLine uses HumanSize for its sizes and its rate. A Table works in two stages: Row only
 * splits and stores cells, and Flush measures all stored rows before it writes the first, because
 * any row may hold a column's widest cell.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "ctl/ctl.h"

namespace fh::ctl {

std::string HumanSize(int64_t n) {
  constexpr int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{} B", n);
  int64_t div = kUnit;
  int exp = 0;
  // Each turn moves one unit up, until n / div is below 1024. For 1536, q starts at 1, the loop is
  // skipped and 1536 / 1024 gives "1.5 KB".
  for (int64_t q = n / kUnit; q >= kUnit; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(div), "KMGTPE"[exp]);
}

namespace {

// Characters, not bytes: a name with "é" lines up with its neighbours.
size_t displayWidth(std::string_view s) {
  size_t n = 0;
  char32_t r;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i, r);
  return n;
}

}  // namespace

void Table::Row(std::string_view line) {
  std::vector<std::string> cells;
  for (auto c : Split(line, "\t")) cells.emplace_back(c);
  rows_.push_back(std::move(cells));
}

void Table::Flush() {
  std::vector<size_t> widths;
  for (const auto& row : rows_) {
    for (size_t i = 0; i + 1 < row.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], displayWidth(row[i]) + 2);
    }
  }
  for (const auto& row : rows_) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // The first pass made widths[i] at least this cell's width plus two, so the unsigned
      // subtraction cannot wrap.
      if (i + 1 < row.size()) line.append(widths[i] - displayWidth(row[i]), ' ');
    }
    out_ << line << "\n";
  }
  rows_.clear();
  out_.flush();
}

std::string ProgressLine(const engine::Progress& p, Duration elapsed) {
  std::string line;
  if (p.BytesTotal > 0) {
    constexpr int kWidth = 20;  // the whole line stays within 80 columns, so "\r" redraws it
    double frac = std::clamp(static_cast<double>(p.BytesDone) / static_cast<double>(p.BytesTotal), 0.0, 1.0);
    int filled = static_cast<int>(frac * kWidth);
    line = fmt::format("[{}{}] {:3.0f}%  {} of {}", std::string(filled, '#'), std::string(kWidth - filled, '.'),
                       frac * 100, HumanSize(p.BytesDone), HumanSize(p.BytesTotal));
  } else {
    line = HumanSize(p.BytesDone);
  }
  if (p.FilesTotal > 0) {
    line += fmt::format("  {}/{} files", p.FilesDone, p.FilesTotal);
  } else {
    line += fmt::format("  {} files", p.FilesDone);
  }
  double secs = std::chrono::duration<double>(elapsed).count();
  // The half-second floor also keeps an elapsed time of zero out of the division.
  if (secs >= 0.5)
    line += fmt::format("  {}/s", HumanSize(static_cast<int64_t>(static_cast<double>(p.BytesDone) / secs)));
  return line;
}

}  // namespace fh::ctl
