/*
 * Folds text of several lines into one by cutting at each line break, trimming the pieces and
 * joining what is left.
 */
#include "notify/notify.h"

namespace fh::notify {

std::string OneLine(std::string_view text) {
  std::string out;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    size_t lead = line.find_first_not_of(" \t");
    // Drops blank lines, and with them the empty piece between \r and \n.
    if (lead == std::string_view::npos) continue;
    if (!out.empty()) {
      out += " | ";
      line.remove_prefix(lead);  // the separator replaces a continuation line's indent
    }
    out += line;
  }
  return out;
}

}  // namespace fh::notify
