// URL handling of the bridge: parsing, path joining and the request and Destination rewrites.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace fh::tlsbridge {

// A URL split into its parts. The path, query and fragment keep their escaped form so that
// rewriting never decodes and re-encodes what the client sent.
struct Url {
  std::string scheme;  // lower case; empty for a relative reference
  std::string host;    // "name", "name:port", "[v6]" or "[v6]:port"; empty without an authority
  std::string path;
  std::string query;  // without "?"
  bool hasQuery = false;
  std::string fragment;  // without "#"
  bool hasFragment = false;

  // The host without its port or IPv6 brackets.
  std::string Hostname() const;
  // The port text, empty when none was given.
  std::string PortText() const;
  // scheme://host + path[?query][#fragment]; user information is never written.
  std::string String() const;
};

// Parses an absolute URL or a relative reference. Refuses control characters, spaces, a
// missing scheme before ":" and a non-numeric port.
Result<Url> ParseUrl(std::string_view text);

// Joins two paths with exactly one slash at the seam.
std::string singleJoiningSlash(std::string_view a, std::string_view b);

// The path and query an upstream request uses for `target`, the request target a client sent
// (origin form "/p?q" or absolute form "http://h/p?q"). Fails on a target that is neither.
Result<std::string> UpstreamTarget(std::string_view target, const Url& upstream);

// The Destination header value (WebDAV MOVE and COPY) pointed at the upstream: an absolute
// URL gets the upstream's scheme and host and the joined path; anything else is kept.
std::string repointDestination(std::string_view value, const Url& upstream);

// True when a request's Host header names this bridge: 127.0.0.1, localhost or [::1], with
// no port or `port`. A web page reaching the bridge through a rebound DNS name carries its
// own host name and is refused.
bool IsBridgeHost(std::string_view host, int port);

}  // namespace fh::tlsbridge
