// The console's web pages and shared assets, compiled into the program, and how they are served.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace fh::webui {

// An embedded folder: file paths relative to it ("/"-separated) and their bytes.
class Files {
 public:
  Files(std::initializer_list<std::pair<const std::string, std::string_view>> files) : files_(files) {}
  // The file's bytes; null when there is no such file.
  const std::string_view* Find(std::string_view name) const;
  // True when some file lies below `name`.
  bool IsDir(std::string_view name) const;

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

// The web/ folder (the console pages) and the assets/ folder (served under /shared/).
const Files& Web();
const Files& Assets();

// What a static file request answers. `body` points into the embedded bytes or is a fixed text.
struct Reply {
  int status = 200;
  std::string contentType;
  std::string_view body;
  std::string location;  // set on redirects
};

// Serves `path` (the request's decoded URL path, beginning with "/") from `files` the way an
// ordinary static file server does: "/" and every folder serve their index.html, a request
// for ".../index.html" or for a folder without its final "/" is redirected (301, `rawQuery`
// kept), a missing file answers 404 "404 page not found", content types follow the extension.
Reply Serve(const Files& files, std::string_view path, std::string_view rawQuery);

// The content type for a file name's extension; "application/octet-stream" when unknown.
std::string_view ContentType(std::string_view name);

}  // namespace fh::webui
