/*
 * Collects logs and JSON documents into one zip archive and masks secrets on the way. JSON is
 * masked by key name, while log text is masked by known values and by a "token=" pattern. A part
 * that cannot be collected does not stop the rest: its error is noted and Close() writes the notes
 * to errors.txt. Register the values to mask before adding logs, and call Close() last, as it
 * finishes the archive.
 */
#include "diag/diag.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/files.h"
#include "base/text.h"
#include "diag/zip.h"

namespace fh::diag {
namespace {

constexpr size_t kTailBytes = 2097152;  // 2 MiB of each log file

// Matches anywhere in the key and ignores case, so "apiToken" counts as secret, and so does
// "tokenCount".
bool isSecretKey(std::string_view key) {
  std::string k = ToLower(key);
  for (const char* word : {"password", "passphrase", "token", "secret", "apikey", "privatekey"}) {
    if (Contains(k, word)) return true;
  }
  return false;
}

// A secret's value becomes "[redacted]"; null and the empty string stay, as they show there is
// none, and a list keeps its shape with each element masked.
void mask(json::Value& v) {
  if (v.is_null()) return;
  if (v.is_string() && v.get_ref<const std::string&>().empty()) return;
  if (v.is_array()) {
    for (auto& e : v) mask(e);
    return;
  }
  // Numbers, booleans and whole objects are replaced too, so nothing nested under a secret key
  // remains.
  v = "[redacted]";
}

bool tokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

std::string fileNamePart(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // isalnum depends on the locale; the second test keeps the result to ASCII.
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '-';
      // One hyphen per character: a UTF-8 sequence counts once.
      size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
      // A sequence that is cut short or malformed counts as a single byte, so the loop always
      // advances and never reads past the end. The two bytes of "ë" give one hyphen: "Zoë" becomes
      // "Zo-".
      bool valid = i + n <= s.size();
      for (size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
      i += valid ? n : 1;
      continue;
    }
    ++i;
  }
  return out;
}

std::string baseName(const std::string& path) {
  return PathToUtf8(PathFromUtf8(path).filename());
}

}  // namespace

// Walks arrays and objects recursively and looks only at keys. A plain value that is not under a
// secret key comes back unchanged.
json::Value Redact(json::Value doc) {
  if (doc.is_array()) {
    for (auto& e : doc) e = Redact(std::move(e));
  } else if (doc.is_object()) {
    for (auto& [key, value] : doc.items()) {
      if (isSecretKey(key)) {
        mask(value);
      } else {
        value = Redact(std::move(value));
      }
    }
  }
  return doc;
}

std::string MaskValues(std::string_view text, std::vector<std::string> values) {
  // An empty value would match at each position without moving the search forward, and the loop
  // below would never end.
  std::erase_if(values, [](const std::string& v) { return v.empty(); });
  // Longest first: with "ab" and "abcd", replacing "ab" first would leave "cd" of the longer
  // secret in the text.
  std::sort(values.begin(), values.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const auto& v : values) {
    std::string next;
    size_t i = 0;
    for (size_t at; (at = out.find(v, i)) != std::string::npos; i = at + v.size()) {
      next.append(out, i, at - i);
      next += "[redacted]";
    }
    next.append(out, i);
    out = std::move(next);
  }
  return out;
}

std::string MaskTokens(std::string_view text) {
  static constexpr std::string_view kWord = "token=";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t at = text.find(kWord, i);
    if (at == std::string_view::npos) break;
    size_t end = at + kWord.size();
    while (end < text.size() && tokenChar(text[end])) ++end;
    // Shorter values are left as they are: "token=abc" stays, while eight or more token characters
    // are masked.
    if (end - at - kWord.size() >= 8) {
      out.append(text.substr(i, at - i));
      out += "token=[redacted]";
      i = end;
    } else {
      out.append(text.substr(i, at + 1 - i));  // no match here; look again one byte on
      i = at + 1;
    }
  }
  out.append(text.substr(i));
  return out;
}

// The time fields have a fixed width and run from year to second, so names with the same kind and
// host sort by time.
std::string FileName(std::string_view kind, std::string_view host, const Time& t) {
  Civil c = t.civil();
  return fmt::format("fernhollow-{}-{}-{:04}{:02}{:02}-{:02}{:02}{:02}.zip", fileNamePart(kind),
                     fileNamePart(host.empty() ? "unknown" : host), c.year, c.month, c.day, c.hour, c.minute, c.second);
}

Bundle::Bundle(Writer& out) : zip_(std::make_unique<ZipWriter>(out, Time::FromSys(std::chrono::system_clock::now()))) {}
Bundle::~Bundle() = default;

void Bundle::fail(const std::string& name, const std::string& text) {
  failures_.push_back(name + ": " + text);
}

void Bundle::Bytes(const std::string& name, std::string_view data) {
  // If the entry cannot be created, nothing is written and a single failure is noted.
  if (auto r = zip_->Create(name); !r) return fail(name, r.error().message());
  if (auto r = zip_->Write(data); !r) fail(name, r.error().message());
}

void Bundle::JSON(const std::string& name, const json::Value& value) {
  Bytes(name, json::MarshalIndent(value));
}

void Bundle::RedactedJSON(const std::string& name, const json::Value& doc) {
  JSON(name, Redact(doc));
}

void Bundle::FileTail(const std::string& name, const std::string& path) {
  namespace fs = std::filesystem;
  auto p = PathFromUtf8(path);
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (st.type() == fs::file_type::not_found) return;  // a missing file is left out silently
  std::ifstream in(p, std::ios::binary);
  if (ec || !in) return fail(name, "open " + path + ": " + (ec ? ec.message() : "permission denied"));
  auto size = fs::file_size(p, ec);
  if (ec) return fail(name, "stat " + path + ": " + ec.message());
  std::string header;
  // Only the end of a large file is kept, with a note in front. For a file of 3 MiB the note says
  // that 1048576 bytes were left out.
  if (size > kTailBytes) {
    in.seekg(static_cast<std::streamoff>(size - kTailBytes));
    if (!in) return fail(name, "seek " + path);
    header = fmt::format("[the first {} bytes of this file were left out; this is its end]\n", size - kTailBytes);
  }
  std::string data(kTailBytes, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return fail(name, "read " + path);
  // A shorter file ends the read early, which sets eof and fail but not bad, so gcount gives the
  // real length. A log that grows meanwhile is still cut at 2 MiB.
  data.resize(static_cast<size_t>(in.gcount()));
  // The entry is created only after the read has succeeded, so an unreadable file leaves no empty
  // entry in the archive.
  if (auto r = zip_->Create(name); !r) return fail(name, r.error().message());
  // The `diag::` is needed because the member of the same name hides the free function.
  if (auto r = zip_->Write(header + MaskTokens(diag::MaskValues(data, secrets_))); !r) fail(name, r.error().message());
}

// Applies to files added after this call. Bytes() and the JSON methods do not use these values.
void Bundle::MaskValues(std::vector<std::string> values) {
  std::erase_if(values, [](const std::string& v) { return v.empty(); });
  secrets_.insert(secrets_.end(), values.begin(), values.end());
}

// Takes up to `newest` files from the folder and the same number from each direct subfolder;
// deeper levels are not visited.
void Bundle::NewestTails(const std::string& prefix, const std::string& folder, size_t newest) {
  namespace fs = std::filesystem;
  fs::path root = PathFromUtf8(folder);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;  // nothing logged yet
  std::vector<fs::path> dirs{root};
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) dirs.push_back(it->path());
  }
  if (ec) return fail(prefix, "list " + folder + ": " + ec.message());
  // Starts at the second element so that the folder itself stays first.
  std::sort(dirs.begin() + 1, dirs.end());
  for (const auto& d : dirs) {
    struct File {
      fs::file_time_type at;
      fs::path path;
    };
    std::vector<File> files;
    std::error_code lec;
    for (fs::directory_iterator it(d, lec), end; !lec && it != end; it.increment(lec)) {
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      files.push_back({it->last_write_time(fec), it->path()});
    }
    if (lec) {
      // A subfolder that cannot be listed is noted, and the others are still collected.
      fail(prefix + PathToUtf8(d.lexically_relative(root)), "list " + PathToUtf8(d) + ": " + lec.message());
      continue;
    }
    // Newest first; names break ties so the choice does not depend on listing order.
    std::sort(files.begin(), files.end(),
              [](const File& a, const File& b) { return a.at != b.at ? a.at > b.at : a.path > b.path; });
    if (files.size() > newest) files.resize(newest);
    // The newest files have been chosen by now; sorting by path again only fixes their order in
    // the archive.
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.path < b.path; });
    for (const auto& f : files) {
      std::string rel = PathToUtf8(f.path.lexically_relative(root));
      std::replace(rel.begin(), rel.end(), '\\', '/');
      FileTail(prefix + rel, PathToUtf8(f.path));
    }
  }
}

// Rotated logs carry the suffixes .1 up to .`rotated`. Those that do not exist are skipped without
// a note, so the count may be too high.
void Bundle::Logs(const std::string& logPath, const std::string& crashPath, int rotated) {
  std::string logBase = baseName(logPath);
  FileTail("logs/" + logBase, logPath);
  for (int i = 1; i <= rotated; ++i) {
    FileTail(fmt::format("logs/{}.{}", logBase, i), fmt::format("{}.{}", logPath, i));
  }
  std::string crashBase = baseName(crashPath);
  FileTail("logs/" + crashBase, crashPath);
  FileTail("logs/" + crashBase + ".previous", crashPath + ".previous");
}

void Bundle::Section(const std::string& name, const std::function<Result<>()>& fn) {
  if (auto r = fn(); !r) fail(name, r.error().message());
}

Result<> Bundle::Close() {
  if (!failures_.empty()) {
    // Sorted in a copy, so errors.txt does not depend on the order in which parts failed.
    auto lines = failures_;
    std::sort(lines.begin(), lines.end());
    std::string text = "These parts of the bundle could not be collected. Everything else is present.\n\n";
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += "\n";
      text += lines[i];
    }
    text += "\n";
    // Trouble with errors.txt itself is ignored, so that the archive is still closed and the parts
    // already collected are kept.
    if (auto r = zip_->Create("errors.txt"); r) (void)zip_->Write(text);
  }
  return zip_->Close();
}

}  // namespace fh::diag
