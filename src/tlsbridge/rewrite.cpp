#include "tlsbridge/rewrite.h"

#include <cctype>

#include "base/text.h"

namespace fh::tlsbridge {
namespace {

bool isSchemeChar(char c, bool first) {
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  return !first && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
}

// Splits "host:port" or "[v6]:port" at the port's colon; the port part keeps no colon.
void splitHostPort(std::string_view host, std::string_view& name, std::string_view& port) {
  name = host;
  port = {};
  size_t colon = host.rfind(':');
  if (colon == std::string_view::npos) return;
  size_t close = host.rfind(']');
  if (close != std::string_view::npos && colon < close) return;  // a colon inside an IPv6 literal
  if (host.front() != '[' && host.find(':') != colon) return;    // bare IPv6 without brackets
  name = host.substr(0, colon);
  port = host.substr(colon + 1);
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view name, port;
  if (host.empty()) return {};
  splitHostPort(host, name, port);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  return std::string(name);
}

std::string Url::PortText() const {
  std::string_view name, port;
  if (host.empty()) return {};
  splitHostPort(host, name, port);
  return std::string(port);
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!host.empty()) out += "//" + host;
  if (!host.empty() && !path.empty() && path.front() != '/') out += "/";
  out += path;
  if (hasQuery) out += "?" + query;
  if (hasFragment) out += "#" + fragment;
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Errorf("invalid control character in URL");
  }
  Url u;
  std::string_view rest = text;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = rest.substr(hash + 1);
    u.hasFragment = true;
    rest = rest.substr(0, hash);
  }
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
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (authority.find(' ') != std::string_view::npos) return Errorf("invalid character \" \" in host name");
    u.host = authority;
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
  std::string_view name, portText;
  if (host.empty()) return false;
  splitHostPort(host, name, portText);
  if (!portText.empty() && portText != std::to_string(port)) return false;
  return name == "127.0.0.1" || EqualFold(name, "localhost") || name == "[::1]";
}

}  // namespace fh::tlsbridge
