// The console's HTTP requests and replies, independent of the network library that carries them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"

namespace fh::localapi {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;    // as sent; compared exactly, upper case
  std::string path;      // the URL path, percent-decoded once
  std::string rawQuery;  // the URL query as sent, without "?"
  Headers headers;       // names as sent; look up with Header()
  std::string body;

  // The first value of the header, names compared without regard to case; none when absent.
  std::optional<std::string> Header(std::string_view name) const;
  // The first value of the query parameter, decoded; empty when absent.
  std::string Query(std::string_view key) const;
};

// Splits a request target ("/a%20b?x=1") into the decoded path and the raw query; none when the
// path holds an invalid percent escape.
std::optional<std::pair<std::string, std::string>> SplitTarget(std::string_view target);

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  void Set(std::string name, std::string value);
  std::optional<std::string> Header(std::string_view name) const;
};

// A request handler. It runs on the server's request thread; `ctx` ends when the server stops.
using Handler = std::function<void(const Context& ctx, const Request& req, Response& resp)>;

// A plain-text error reply: the message and one line feed, with nosniff.
void WriteError(Response& resp, int status, std::string_view message);
// A JSON reply in the standard encoder's form: compact, one value and a line feed.
void WriteJSON(Response& resp, int status, const json::Value& v);

// True when `s` holds a control character (below U+0020, or DEL): such a path is never a real
// folder's, and a NUL would cut it short at the operating system.
bool HasControlCharacter(std::string_view s);

// Decodes %XX escapes; with `plusIsSpace` also "+" (query form). None on a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace);

}  // namespace fh::localapi
