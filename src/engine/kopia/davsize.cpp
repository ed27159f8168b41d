#include "engine/kopia/davsize.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <map>
#include <sstream>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "base/text.h"

namespace fh::engine::kopia {
namespace {

namespace pt = boost::property_tree;

constexpr std::string_view kDav = "DAV:";
constexpr std::string_view kBlobSuffix = ".f";
constexpr std::string_view kMarkerName = "kopia.repository.f";

// Prefix to namespace name, as declared on an element and its ancestors.
using Namespaces = std::map<std::string, std::string, std::less<>>;

Namespaces scopeOf(const pt::ptree& node, const Namespaces& outer) {
  auto attrs = node.get_child_optional("<xmlattr>");
  if (!attrs) return outer;
  Namespaces ns = outer;
  for (const auto& [name, value] : *attrs) {
    if (name == "xmlns") ns[""] = value.data();
    if (name.starts_with("xmlns:")) ns[name.substr(6)] = value.data();
  }
  return ns;
}

// True when the element named `key` (as written, "D:href") is `local` in the DAV: namespace.
bool isDav(std::string_view key, const Namespaces& ns, std::string_view local) {
  auto colon = key.find(':');
  std::string_view prefix = colon == std::string_view::npos ? std::string_view() : key.substr(0, colon);
  std::string_view name = colon == std::string_view::npos ? key : key.substr(colon + 1);
  if (name != local) return false;
  auto it = ns.find(prefix);
  return it != ns.end() && it->second == kDav;
}

// The children of `node` that are DAV:`local`, each with its namespace scope.
template <class F>
void eachDav(const pt::ptree& node, const Namespaces& ns, std::string_view local, F&& f) {
  for (const auto& [key, child] : node) {
    if (key.starts_with("<")) continue;  // attributes, comments
    Namespaces inner = scopeOf(child, ns);
    if (isDav(key, inner, local)) f(child, inner);
  }
}

// The code of an HTTP status line ("HTTP/1.1 200 OK"); 0 when it has none.
int statusCode(std::string_view line) {
  auto parts = Split(TrimSpace(line), " ");
  long long code = 0;
  if (parts.size() < 2 || !ParseInt(parts[1], code)) return 0;
  return static_cast<int>(code);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

// The path of an href: an absolute URL loses its scheme and host, any query or fragment
// goes, and the rest is decoded. No trailing slash.
std::optional<std::string> hrefPath(std::string_view href) {
  href = TrimSpace(href);
  if (auto scheme = href.find("://"); scheme != std::string_view::npos && href.find('/') > scheme) {
    auto pathAt = href.find('/', scheme + 3);
    href = pathAt == std::string_view::npos ? std::string_view("/") : href.substr(pathAt);
  }
  href = href.substr(0, std::min(href.find('?'), href.find('#')));
  auto path = percentDecode(href);
  if (!path) return std::nullopt;
  while (path->size() > 1 && path->back() == '/') path->pop_back();
  if (*path == "." || *path == "./") path->clear();
  return path;
}

std::string percentEncodePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

fh::Result<DavEntry> readResponse(const pt::ptree& resp, const Namespaces& ns) {
  DavEntry e;
  std::optional<std::string> href;
  eachDav(resp, ns, "href", [&](const pt::ptree& h, const Namespaces&) {
    if (!href) href = h.data();
  });
  if (!href) return Errorf("a member has no href");
  auto path = hrefPath(*href);
  if (!path) return Errorf("href {:?} is not percent-encoded properly", *href);
  e.href = std::move(*path);
  std::optional<Error> bad;
  eachDav(resp, ns, "propstat", [&](const pt::ptree& ps, const Namespaces& psNs) {
    int status = 200;
    eachDav(ps, psNs, "status", [&](const pt::ptree& s, const Namespaces&) { status = statusCode(s.data()); });
    if (status < 200 || status > 299) return;  // properties the server does not have
    eachDav(ps, psNs, "prop", [&](const pt::ptree& prop, const Namespaces& propNs) {
      eachDav(prop, propNs, "resourcetype", [&](const pt::ptree& rt, const Namespaces& rtNs) {
        eachDav(rt, rtNs, "collection", [&](const pt::ptree&, const Namespaces&) { e.collection = true; });
      });
      eachDav(prop, propNs, "getcontentlength", [&](const pt::ptree& len, const Namespaces&) {
        long long n = 0;
        auto text = TrimSpace(len.data());
        if (text.empty()) return;  // collections often carry an empty one
        if (!ParseInt(text, n) || n < 0) {
          bad = Errorf("{:?} has the length {:?}", e.href, len.data());
          return;
        }
        e.length = n;
      });
    });
  });
  if (bad) return *bad;
  return e;
}

}  // namespace

fh::Result<std::vector<DavEntry>> parseMultistatus(std::string_view xml) {
  pt::ptree tree;
  try {
    std::istringstream in{std::string(xml)};
    pt::read_xml(in, tree, pt::xml_parser::no_comments);
  } catch (const pt::ptree_error& e) {
    return Errorf("parse multistatus: {}", e.what());
  }
  std::vector<DavEntry> out;
  bool found = false;
  std::optional<Error> bad;
  eachDav(tree, Namespaces{}, "multistatus", [&](const pt::ptree& ms, const Namespaces& ns) {
    found = true;
    eachDav(ms, ns, "response", [&](const pt::ptree& resp, const Namespaces& rNs) {
      if (bad) return;
      auto e = readResponse(resp, rNs);
      if (!e) {
        bad = std::move(e.error()).wrap("parse multistatus");
        return;
      }
      out.push_back(std::move(*e));
    });
  });
  if (bad) return *bad;
  if (!found) return Errorf("parse multistatus: the answer is not a DAV: multistatus");
  return out;
}

fh::Result<DavTally> walkDavRepository(const Context& ctx, const DavPropfind& propfind) {
  DavTally tally;
  // Folders still to list, as paths below the root without leading or trailing slashes.
  std::vector<std::string> pending{""};
  // The root's own address on the server, learnt from its listing: the bridge's upstream may
  // add a path of its own in front of what is asked for.
  std::optional<std::string> rootHref;
  while (!pending.empty()) {
    if (auto r = ctx.Err(); !r) return r.error();
    std::string dir = std::move(pending.back());
    pending.pop_back();
    std::string target = percentEncodePath(dir.empty() ? "/" : "/" + dir + "/");
    auto where = [&] { return fmt::format("list {:?} on the backup server", dir.empty() ? "/" : dir); };
    auto answer = propfind(ctx, target);
    if (!answer) return std::move(answer.error()).wrap(where());
    if (answer->status != 207) {
      std::string body = answer->body.substr(0, answer->body.find('\n'));
      if (body.size() > 200) body.resize(200);
      return Errorf("{}: the server answered {} {}", where(), answer->status, body);
    }
    auto entries = parseMultistatus(answer->body);
    if (!entries) return std::move(entries.error()).wrap(where());
    if (!rootHref) {
      // The folder itself is the shortest absolute address; every member lies below it.
      rootHref = "";
      for (const auto& e : *entries) {
        if (e.href.starts_with("/") && (rootHref->empty() || e.href.size() < rootHref->size())) rootHref = e.href;
      }
    }
    std::string self = *rootHref;
    if (!dir.empty()) self = self == "/" ? "/" + dir : self + "/" + dir;
    const std::string selfSlash = self == "/" ? "/" : self + "/";
    for (const auto& e : *entries) {
      std::string name;
      if (!e.href.starts_with("/")) {
        name = e.href;  // relative to the folder asked for
      } else if (e.href == self) {
        continue;
      } else if (e.href.starts_with(selfSlash)) {
        name = e.href.substr(selfSlash.size());
      } else {
        return Errorf("{}: the member {:?} is not in that folder", where(), e.href);
      }
      if (name.empty()) continue;  // the folder itself, written relatively
      if (name.find('/') != std::string::npos) {
        return Errorf("{}: the member {:?} is not directly in that folder", where(), e.href);
      }
      std::string path = dir.empty() ? name : dir + "/" + name;
      if (e.collection) {
        pending.push_back(std::move(path));
        continue;
      }
      // Anything else in the storage (the shard layout file, uploads not yet moved into
      // place) is not a blob, as Kopia's own listing has it.
      if (!name.ends_with(kBlobSuffix) || name.size() == kBlobSuffix.size()) continue;
      if (!e.length) return Errorf("{}: the server gave no length for {:?}", where(), path);
      tally.bytes = *e.length > INT64_MAX - tally.bytes ? INT64_MAX : tally.bytes + *e.length;
      ++tally.blobs;
      if (dir.empty() && name == kMarkerName) tally.marker = true;
    }
  }
  return tally;
}

std::string basicAuthorization(std::string_view user, std::string_view password) {
  if (user.empty()) return "";
  std::string plain = fmt::format("{}:{}", user, password);
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return "Basic " + out;
}

DavPropfind bridgePropfind(int port, std::string authorization) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  return [port, authorization = std::move(authorization)](const Context& ctx,
                                                          const std::string& target) -> fh::Result<DavAnswer> {
    // Only the properties the walk reads: a server computes the others for every member.
    static constexpr std::string_view kBody =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/><D:getcontentlength/></D:prop></D:propfind>\n";
    // A folder of many thousand blobs lists in well under this on a slow link; the bridge
    // itself gives up on the server sooner.
    constexpr auto kRequestTimeout = std::chrono::minutes(2);
    constexpr uint64_t kMaxBody = uint64_t{1} << 30;
    if (auto r = ctx.Err(); !r) return r.error();

    asio::io_context ioc{1};
    beast::tcp_stream stream(ioc);
    http::request<http::string_body> req{http::verb::propfind, target, 11};
    req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    req.set("Depth", "1");
    req.set(http::field::content_type, "application/xml; charset=utf-8");
    if (!authorization.empty()) req.set(http::field::authorization, authorization);
    req.keep_alive(false);
    req.body() = kBody;
    req.prepare_payload();
    http::response_parser<http::string_body> res;
    res.body_limit(kMaxBody);
    beast::flat_buffer buf;
    boost::system::error_code failed;
    const char* step = "connect to";

    stream.expires_after(kRequestTimeout);
    const asio::ip::tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(port));
    stream.async_connect(ep, [&](boost::system::error_code ec) {
      if (ec) {
        failed = ec;
        return;
      }
      step = "send to";
      http::async_write(stream, req, [&](boost::system::error_code ec, size_t) {
        if (ec) {
          failed = ec;
          return;
        }
        step = "read the answer of";
        http::async_read(stream, buf, res, [&](boost::system::error_code ec, size_t) { failed = ec; });
      });
    });
    // Declared after the stream: a cancel that races the end of the run finds it still there.
    auto onCancel = ctx.OnCancel([&] { asio::post(ioc, [&] { stream.cancel(); }); });
    ioc.run();
    onCancel.reset();
    if (auto r = ctx.Err(); !r) return r.error();
    if (failed) return Errorf("{} the TLS bridge on port {}: {}", step, port, failed.message());
    return DavAnswer{static_cast<int>(res.get().result_int()), std::move(res.get().body())};
  };
}

}  // namespace fh::engine::kopia
