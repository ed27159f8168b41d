/*
 * Splits URLs into parts in their escaped form and puts request targets and Destination values
 * onto an upstream's address. UpstreamTarget and repointDestination take the upstream as a Url,
 * parse absolute input with ParseUrl and join the paths through joinUpstream; the first returns
 * only path and query, the second a whole URL built by String. IsBridgeHost stands apart: it
 * splits the Host text itself and refuses what does not split, without the lenient fallback.
 */
#include "tlsbridge/rewrite.h"

#include <cctype>

#include "base/netaddr.h"
#include "base/text.h"

namespace fh::tlsbridge {
namespace {

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// A URL's host part split leniently, as URLs are read here: text that does not split (a bare IPv6
// literal, a stray bracket) is all host and no port.
HostPort hostAndPort(std::string_view host) {
  if (auto hp = SplitAuthority(host)) return std::move(*hp);
  return HostPort{std::string(host), ""};
}

}  // namespace

std::string Url::Hostname() const {
  if (host.empty()) return {};
  return hostAndPort(host).Host;
}

std::string Url::PortText() const {
  if (host.empty()) return {};
  return hostAndPort(host).Port;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!host.empty()) out += "//" + host;
  if (!host.empty() && !path.empty() && path.front() != '/') out += "/";
  out += path;
  // The flag decides, not the text, so "/p?" with an empty query is written back with its "?".
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    // The unsigned cast lets bytes from 0x80 up pass; as signed chars they would be negative and
    // count as below 0x20.
    if (u < 0x20 || u == 0x7f) return Errorf("invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  // The fragment goes first because a "?" after "#" belongs to it: "/a#b?c" has the fragment "b?c"
  // and no query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }
  // The scan ends at the first character a scheme cannot hold, so the colon in "/a:b" is never
  // reached and stays in the path.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return Errorf("missing protocol scheme");
      u.scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    if (!isSchemeChar(c, i == 0)) break;  // a relative reference: no scheme
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = rest.substr(q + 1);
    u.hasQuery = true;
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    // Cutting at the last "@" drops user information that itself holds an "@": "u:p@x@host" leaves
    // "host".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.find(' ') != std::string_view::npos) return Errorf("invalid character \" \" in host name");
    u.host = authority;
    // PortText reads u.host, so the host must be stored before this check. An empty port skips the
    // loop and is accepted.
    std::string port = u.PortText();
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return Errorf("invalid port {:?} after host", ":" + port);
    }
  }
  u.path = rest;
  return u;
}

std::string singleJoiningSlash(std::string_view a, std::string_view b) {
  bool aslash = a.ends_with('/');
  bool bslash = b.starts_with('/');
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

namespace {

// The upstream path joined in front of `path`, unless the upstream names the root.
std::string joinUpstream(const Url& upstream, std::string_view path) {
  if (upstream.path.empty() || upstream.path == "/") return std::string(path);
  return singleJoiningSlash(upstream.path, path);
}

}  // namespace

Result<std::string> UpstreamTarget(std::string_view target, const Url& upstream) {
  std::string_view path = target, query;
  bool hasQuery = false;
  if (!target.starts_with('/')) {
    // Absolute form: only its path and query count; its host never chooses where we go.
    auto u = ParseUrl(target);
    // A target such as "*" parses as a bare path, so the missing host is what refuses it.
    if (!u || u->host.empty()) return Errorf("invalid request target {:?}", target);
    std::string out = joinUpstream(upstream, u->path.empty() ? "/" : u->path);
    if (u->hasQuery) out += "?" + u->query;
    return out;
  }
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    path = target.substr(0, q);
    query = target.substr(q + 1);
    hasQuery = true;
  }
  std::string out = joinUpstream(upstream, path);
  if (hasQuery) out += "?" + std::string(query);
  return out;
}

std::string repointDestination(std::string_view value, const Url& upstream) {
  auto u = ParseUrl(value);
  if (!u || u->host.empty()) return std::string(value);
  u->scheme = upstream.scheme;
  u->host = upstream.host;
  u->path = joinUpstream(upstream, u->path);
  return u->String();
}

bool IsBridgeHost(std::string_view host, int port) {
  auto hp = SplitAuthority(host);
  if (!hp) return false;
  // Ports are compared as text, so "04000" does not match port 4000.
  if (!hp->Port.empty() && hp->Port != std::to_string(port)) return false;
  return hp->Host == "127.0.0.1" || EqualFold(hp->Host, "localhost") || hp->Host == "::1";
}

}  // namespace fh::tlsbridge
