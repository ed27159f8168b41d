/*
 * Answers static file requests from an in-memory map of names to bytes. Serve cleans the path,
 * tries the result as a file and then as a folder, and builds its answer through redirect, file or
 * notFound. The uncleaned path still decides the redirects, because cleaning drops a final slash.
 * Bodies are views, so the bytes behind them have to outlive the reply.
 */
#include "webui/webui.h"

#include <vector>

#include "base/text.h"

namespace fh::webui {
namespace {

constexpr std::string_view kIndex = "index.html";
constexpr std::string_view kNotFound = "404 page not found\n";

// Lexically cleans a "/"-rooted URL path: no empty, "." or ".." segments remain, so a request
// can never leave the embedded folder.
std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> segs;
  for (auto seg : Split(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../../etc/passwd" becomes
      // "/etc/passwd".
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  for (auto s : segs) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

Reply redirect(std::string location, std::string_view rawQuery) {
  if (!rawQuery.empty()) location += "?" + std::string(rawQuery);
  return Reply{301, "", "", std::move(location)};
}

Reply notFound() {
  return Reply{404, "text/plain; charset=utf-8", kNotFound, ""};
}

Reply file(std::string_view name, std::string_view data) {
  return Reply{200, std::string(ContentType(name)), data, ""};
}

}  // namespace

const std::string_view* Files::Find(std::string_view name) const {
  auto it = files_.find(name);
  return it == files_.end() ? nullptr : &it->second;
}

bool Files::IsDir(std::string_view name) const {
  // The keys are sorted, so the first one not below the prefix starts with it if any does. The
  // added slash keeps "help" from matching a file such as "helper.js".
  std::string prefix = name.empty() ? "" : std::string(name) + "/";
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.starts_with(prefix);
}

std::string_view ContentType(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
  };
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  auto ext = ToLower(name.substr(dot));
  for (const auto& t : kTypes) {
    if (t.ext == ext) return t.type;
  }
  return "application/octet-stream";
}

Reply Serve(const Files& files, std::string_view path, std::string_view rawQuery) {
  if (path.empty() || path.front() != '/') path = "/";
  if (path.ends_with("/index.html")) return redirect("./", rawQuery);
  std::string clean = cleanPath(path);
  std::string name = clean.substr(1);  // relative to the folder
  if (const auto* data = files.Find(name)) {
    // Without a slash in the name, rfind gives npos and npos + 1 wraps to 0, so the whole name is
    // kept: "/app.js/" goes to "../app.js".
    if (path.ends_with('/')) return redirect("../" + name.substr(name.rfind('/') + 1), rawQuery);
    return file(name, *data);
  }
  if (name.empty() || files.IsDir(name)) {
    // The final slash makes relative links in the index page resolve inside the folder. A path
    // like "/.." has an empty name and goes to "/".
    if (!path.ends_with('/')) return redirect(name.substr(name.rfind('/') + 1) + "/", rawQuery);
    std::string index = name.empty() ? std::string(kIndex) : name + "/" + std::string(kIndex);
    if (const auto* data = files.Find(index)) return file(index, *data);
  }
  return notFound();
}

}  // namespace fh::webui
