// Network addresses as text: host and port apart and together, and which hosts are this machine.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace fh {

// A host and a port as written; the host without the brackets an IPv6 literal carries.
struct HostPort {
  std::string Host;
  std::string Port;
};

// Splits "host:port" or "[host]:port". The port must be present but is not checked further (it may
// be empty, as in "host:"). A bare IPv6 literal without brackets is refused ("too many colons in
// address"), as are an unclosed or stray bracket and a missing port, each with its own sentence.
Result<HostPort> SplitHostPort(std::string_view hostport);

// The same for the authority part of a URL, where the port may be left out: "host" gives an
// empty Port; "[::1]" gives Host "::1".
Result<HostPort> SplitAuthority(std::string_view authority);

// "host:port", with brackets around a host that holds a colon (an IPv6 literal).
std::string JoinHostPort(std::string_view host, std::string_view port);

// True for a literal IP address: four plain decimal IPv4 parts without leading zeros (not the
// short or hexadecimal forms some parsers take, such as "127.1"), or an IPv6 literal without
// brackets and without a zone.
bool IsIPLiteral(std::string_view host);

// True for a literal loopback address as IsIPLiteral reads it: 127.0.0.0/8, ::1, and IPv4-mapped
// forms of 127.0.0.0/8 (::ffff:127.0.0.1). Names are never loopback here, not even "localhost":
// a name is only as local as whoever answers for it.
bool IsLoopbackIP(std::string_view host);

}  // namespace fh
