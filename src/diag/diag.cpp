#include "diag/diag.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <variant>

#include "base/files.h"
#include "base/text.h"
#include "diag/zip.h"

namespace fh::diag {
namespace {

constexpr size_t kTailBytes = 2097152;  // 2 MiB of each log file

// --- a JSON tree that keeps numbers as written ---

struct node;
using object = std::map<std::string, node>;
using array = std::vector<node>;
struct number {
  std::string text;
};
struct node {
  std::variant<std::nullptr_t, bool, number, std::string, array, object> v;
};

class parser {
 public:
  explicit parser(std::string_view s) : s_(s) {}

  Result<node> value(int depth = 0) {
    if (depth > 512) return Error("exceeded max depth");
    skip();
    if (i_ >= s_.size()) return Error("unexpected EOF");
    char c = s_[i_];
    if (c == '{') return obj(depth);
    if (c == '[') return arr(depth);
    if (c == '"') {
      auto str = string();
      if (!str) return str.error();
      return node{std::move(*str)};
    }
    if (c == '-' || (c >= '0' && c <= '9')) return num();
    for (auto [word, val] : {std::pair{"true", node{true}}, {"false", node{false}}, {"null", node{nullptr}}}) {
      std::string_view w(word);
      if (s_.substr(i_, w.size()) == w) {
        i_ += w.size();
        return val;
      }
      if (w.starts_with(s_.substr(i_))) return Error("unexpected EOF");
    }
    return invalid("looking for beginning of value");
  }

 private:
  void skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  Error invalid(std::string_view where) {
    return Errorf("invalid character {} {}", Quote(std::string(1, s_[i_])).replace(0, 1, "'").replace(2, 1, "'"),
                  where);
  }
  bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  Result<node> num() {
    size_t start = i_;
    if (s_[i_] == '-') ++i_;
    if (!digit()) return i_ >= s_.size() ? Error("unexpected EOF") : invalid("in numeric literal");
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (!digit())
        return i_ >= s_.size() ? Error("unexpected EOF") : invalid("after decimal point in numeric literal");
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return i_ >= s_.size() ? Error("unexpected EOF") : invalid("in exponent of numeric literal");
      while (digit()) ++i_;
    }
    return node{number{std::string(s_.substr(start, i_ - start))}};
  }

  Result<std::string> string() {
    ++i_;  // the opening quote
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) {
        --i_;
        return invalid("in string literal");
      }
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) break;
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return cp.error();
          char32_t r = *cp;
          if (r >= 0xD800 && r < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            i_ += 2;
            auto lo = hex4();
            if (!lo) return lo.error();
            if (*lo >= 0xDC00 && *lo < 0xE000) {
              r = 0x10000 + ((r - 0xD800) << 10) + (*lo - 0xDC00);
            } else {
              AppendRune(out, 0xFFFD);
              r = *lo;
            }
          }
          if (r >= 0xD800 && r < 0xE000) r = 0xFFFD;
          AppendRune(out, r);
          break;
        }
        default: --i_; return invalid("in string escape code");
      }
    }
    return Error("unexpected EOF");
  }

  Result<char32_t> hex4() {
    if (i_ + 4 > s_.size()) return Error("unexpected EOF");
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_];
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return invalid("in \\u hexadecimal character escape");
      v = v * 16 + static_cast<char32_t>(d);
      ++i_;
    }
    return v;
  }

  Result<node> obj(int depth) {
    ++i_;
    object o;
    skip();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return node{std::move(o)};
    }
    for (;;) {
      skip();
      if (i_ >= s_.size()) return Error("unexpected EOF");
      if (s_[i_] != '"') return invalid("looking for beginning of object key string");
      auto key = string();
      if (!key) return key.error();
      skip();
      if (i_ >= s_.size()) return Error("unexpected EOF");
      if (s_[i_] != ':') return invalid("after object key");
      ++i_;
      auto val = value(depth + 1);
      if (!val) return val.error();
      o[std::move(*key)] = std::move(*val);  // a repeated key keeps its last value
      skip();
      if (i_ >= s_.size()) return Error("unexpected EOF");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return node{std::move(o)};
      }
      return invalid("after object key:value pair");
    }
  }

  Result<node> arr(int depth) {
    ++i_;
    array a;
    skip();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return node{std::move(a)};
    }
    for (;;) {
      auto val = value(depth + 1);
      if (!val) return val.error();
      a.push_back(std::move(*val));
      skip();
      if (i_ >= s_.size()) return Error("unexpected EOF");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return node{std::move(a)};
      }
      return invalid("after array element");
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

bool isSecretKey(std::string_view key) {
  std::string k = ToLower(key);
  for (const char* word : {"password", "passphrase", "token", "secret", "apikey", "privatekey"}) {
    if (Contains(k, word)) return true;
  }
  return false;
}

void mask(node& n) {
  if (std::holds_alternative<std::nullptr_t>(n.v)) return;
  if (auto* s = std::get_if<std::string>(&n.v); s && s->empty()) return;  // an empty secret shows it is empty
  if (auto* a = std::get_if<array>(&n.v)) {
    for (auto& e : *a) mask(e);
    return;
  }
  n.v = std::string("[redacted]");
}

void redact(node& n) {
  if (auto* a = std::get_if<array>(&n.v)) {
    for (auto& e : *a) redact(e);
  } else if (auto* o = std::get_if<object>(&n.v)) {
    for (auto& [k, v] : *o) {
      if (isSecretKey(k)) {
        mask(v);
      } else {
        redact(v);
      }
    }
  }
}

void writeIndented(const node& n, std::string& out, int depth) {
  std::string pad(static_cast<size_t>(2 * depth), ' ');
  if (std::holds_alternative<std::nullptr_t>(n.v)) {
    out += "null";
  } else if (auto* b = std::get_if<bool>(&n.v)) {
    out += *b ? "true" : "false";
  } else if (auto* num = std::get_if<number>(&n.v)) {
    out += num->text;
  } else if (auto* s = std::get_if<std::string>(&n.v)) {
    out += json::Marshal(json::Value(*s));
  } else if (auto* a = std::get_if<array>(&n.v)) {
    if (a->empty()) {
      out += "[]";
      return;
    }
    out += "[\n";
    for (size_t i = 0; i < a->size(); ++i) {
      out += pad + "  ";
      writeIndented((*a)[i], out, depth + 1);
      out += i + 1 < a->size() ? ",\n" : "\n";
    }
    out += pad + "]";
  } else if (auto* o = std::get_if<object>(&n.v)) {
    if (o->empty()) {
      out += "{}";
      return;
    }
    out += "{\n";
    size_t i = 0;
    for (const auto& [k, v] : *o) {
      out += pad + "  " + json::Marshal(json::Value(k)) + ": ";
      writeIndented(v, out, depth + 1);
      out += ++i < o->size() ? ",\n" : "\n";
    }
    out += pad + "}";
  }
}

bool tokenChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

std::string fileNamePart(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (std::isalnum(c) && c < 0x80) {
      out += static_cast<char>(c);
    } else if (c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else {
      out += '-';
      // One hyphen per character: a UTF-8 sequence counts once.
      size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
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

Result<std::string> RedactJSON(std::string_view in) {
  if (in.starts_with("\xEF\xBB\xBF")) in.remove_prefix(3);
  parser p(in);
  auto root = p.value();  // only the first value; what follows is not read
  if (!root) return root.error();
  redact(*root);
  std::string out;
  writeIndented(*root, out, 0);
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
  if (auto r = zip_->Create(name); !r) return fail(name, r.error().message());
  if (auto r = zip_->Write(data); !r) fail(name, r.error().message());
}

void Bundle::JSON(const std::string& name, const json::Value& value) {
  Bytes(name, json::MarshalIndent(value));
}

void Bundle::RedactedJSON(const std::string& name, std::string_view doc) {
  auto red = RedactJSON(doc);
  // A document that cannot be redacted is never written in the clear.
  if (!red) return fail(name, "not included because it could not be redacted: " + red.error().message());
  Bytes(name, *red);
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
  if (size > kTailBytes) {
    in.seekg(static_cast<std::streamoff>(size - kTailBytes));
    if (!in) return fail(name, "seek " + path);
    header = fmt::format("[the first {} bytes of this file were left out; this is its end]\n", size - kTailBytes);
  }
  std::string data(kTailBytes, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  if (in.bad()) return fail(name, "read " + path);
  data.resize(static_cast<size_t>(in.gcount()));
  if (auto r = zip_->Create(name); !r) return fail(name, r.error().message());
  if (auto r = zip_->Write(header + MaskTokens(data)); !r) fail(name, r.error().message());
}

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
    auto lines = failures_;
    std::sort(lines.begin(), lines.end());
    std::string text = "These parts of the bundle could not be collected. Everything else is present.\n\n";
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0) text += "\n";
      text += lines[i];
    }
    text += "\n";
    if (auto r = zip_->Create("errors.txt"); r) (void)zip_->Write(text);
  }
  return zip_->Close();
}

}  // namespace fh::diag
