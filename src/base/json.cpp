/*
 * Wraps nlohmann's parser and writer so that parse failures come back as Error values and output
 * carries Go's escapes. Both parse functions turn exceptions into results, and both writers pass
 * the dumped text through one escaping step. The detail functions serve the decoding templates in
 * the header, which look up keys and word their type errors here.
 */
#include "base/json.h"

#include <sstream>

namespace fh::json {
namespace {

// Go's encoder escapes these inside strings; outside strings JSON never holds them, so a
// plain replacement over the whole text is exact.
std::string goEscape(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' && (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // E2 80 A8 and E2 80 A9 are the UTF-8 forms of U+2028 and U+2029.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the two trailing bytes; the loop's own step passes the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

namespace {

Error parseError(const nlohmann::json::exception& e) {
  std::string what = e.what();
  // nlohmann prefixes "[json.exception.parse_error.101] "; the rest is the useful part.
  if (auto at = what.find("] "); what.starts_with("[json.exception") && at != std::string::npos) {
    what = what.substr(at + 2);
  }
  return Error(what);
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  try {
    return Value::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    return parseError(e);
  }
}

Result<Value> ParseFirst(std::string_view text) {
  // The stream reader stops after one value, where the whole-text parser insists on the end.
  std::istringstream in{std::string(text)};
  Value v;
  try {
    in >> v;
  } catch (const nlohmann::json::exception& e) {
    return parseError(e);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  return v;
}

std::string Marshal(const Value& v) {
  // An indent of -1 keeps everything on one line, and the replace handler writes U+FFFD for
  // invalid UTF-8, where the default handler would throw.
  return goEscape(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string MarshalIndent(const Value& v) {
  return goEscape(v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

namespace detail {

std::string TypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "null";
  }
}

// Reading 5 into a string field "name" gives: json: cannot read number 5 into field "name"
// (string). Without a place, as at the top level, the field part is dropped.
Error TypeError(const Value& v, std::string_view want, const std::string& where) {
  std::string shown = TypeName(v);
  if (v.is_number()) shown += " " + v.dump();
  if (where.empty()) return Errorf("json: cannot read {} as {}", shown, want);
  return Errorf("json: cannot read {} into field {:?} ({})", shown, where, want);
}

// The result points into `obj`, not to a copy: KeysVisitor compares these addresses to tell which
// members were used. Without an exact match, the first key in document order that matches when
// case is ignored wins.
const Value* FindKey(const Value& obj, std::string_view key) {
  auto exact = obj.find(std::string(key));
  if (exact != obj.end()) return &exact.value();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

}  // namespace detail
}  // namespace fh::json
