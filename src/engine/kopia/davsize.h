// The size of a repository on WebDAV storage, measured by listing its folders (PROPFIND).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace fh::engine::kopia {

// One member of a WebDAV multistatus answer, with the properties that were found (a status
// of 2xx in its propstat). `href` is the path part of the member's address, percent-decoded,
// without a trailing slash; it is relative (no leading "/") when the server wrote it so.
struct DavEntry {
  std::string href;
  bool collection = false;
  std::optional<int64_t> length;  // getcontentlength
};

// Reads a 207 Multi-Status body. Element names are matched by namespace ("DAV:") whatever
// prefix the server binds to it. Fails on malformed XML, a root that is not a multistatus,
// a member without an address or with an address that does not decode, or a length that is
// not a non-negative number.
fh::Result<std::vector<DavEntry>> parseMultistatus(std::string_view xml);

// An answer to one PROPFIND request.
struct DavAnswer {
  int status = 0;
  std::string body;
};
// Sends "PROPFIND `target`" with "Depth: 1" and the properties the walk reads. `target` is the
// request path below the storage's root, percent-encoded, starting and ending with "/".
using DavPropfind = std::function<fh::Result<DavAnswer>(const Context& ctx, const std::string& target)>;

// What a walk of the repository's folders found: Kopia's blobs are its "<id>.f" files.
struct DavTally {
  int64_t bytes = 0;  // their total length, held at INT64_MAX rather than wrapping
  int64_t blobs = 0;
  bool marker = false;  // "kopia.repository.f" at the top
};

// Lists the storage's root and every folder below it, one folder per request, and totals the
// blobs. Fails (naming the folder) on an answer other than 207, a body parseMultistatus
// refuses, a member outside the folder asked for, or a blob without a length. Does not judge
// a missing marker: the caller does.
fh::Result<DavTally> walkDavRepository(const Context& ctx, const DavPropfind& propfind);

// A DavPropfind that sends its requests as plain HTTP to the loopback TLS bridge on `port`,
// which carries them to the storage with the bridge's TLS settings and client certificate.
// `authorization` is the value of the Authorization header, none when empty. Each call opens
// and closes its own connection; the bridge keeps its upstream connections for reuse.
DavPropfind bridgePropfind(int port, std::string authorization);

// "Basic " and the Base64 of "user:password"; empty without a user name.
std::string basicAuthorization(std::string_view user, std::string_view password);

}  // namespace fh::engine::kopia
