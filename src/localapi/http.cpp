/*
 * Parses request targets, looks up headers and query values, and fills in replies. SplitTarget
 * cuts a raw target into a decoded path and a query still encoded; Request::Query decodes that
 * query afresh at each call, after splitting it, so an escaped "&" stays inside its value. Header
 * lookup and Response::Set both ignore case, so writing a reply twice replaces its content type
 * instead of adding a second.
 */
#include "localapi/http.h"

#include "base/text.h"

namespace fh::localapi {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: in "a%41", i is 1 and i + 2 is 3, within the size of 4; "a%4" ends
      // too soon and fails.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

bool HasControlCharacter(std::string_view s) {
  // Read as unsigned: where char is signed, UTF-8 bytes from 0x80 up would be negative and count
  // as control characters.
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

std::optional<std::string> Request::Header(std::string_view name) const {
  return findHeader(headers, name);
}

std::string Request::Query(std::string_view key) const {
  // The query form: pairs split at "&"; a pair with a bad escape or a ";" is skipped.
  for (auto pair : Split(rawQuery, "&")) {
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), true);
    if (!k || *k != key) continue;
    auto v = eq == std::string_view::npos ? std::optional<std::string>("") : Unescape(pair.substr(eq + 1), true);
    // A bad value does not end the search: "a=%zz&a=1" gives "1" for a.
    if (!v) continue;
    return *v;
  }
  return "";
}

std::optional<std::pair<std::string, std::string>> SplitTarget(std::string_view target) {
  auto q = target.find('?');
  // The cut comes before decoding, so %3F stays in the path as a question mark; a plus sign is
  // left alone.
  auto path = Unescape(target.substr(0, q), false);
  if (!path) return std::nullopt;
  std::string query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  return std::make_pair(std::move(*path), std::move(query));
}

void Response::Set(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Response::Header(std::string_view name) const {
  return findHeader(headers, name);
}

void WriteError(Response& resp, int status, std::string_view message) {
  resp.status = status;
  resp.Set("Content-Type", "text/plain; charset=utf-8");
  resp.Set("X-Content-Type-Options", "nosniff");
  resp.body = std::string(message) + "\n";
}

void WriteJSON(Response& resp, int status, const json::Value& v) {
  resp.status = status;
  resp.Set("Content-Type", "application/json");
  resp.body = json::Marshal(v) + "\n";
}

}  // namespace fh::localapi
