/*
 * Writes a DNS question and turns reply datagrams into a list of servers. ParseAnswers walks a
 * message with a Reader, a cursor whose methods return false instead of passing the end of the
 * data, and one false rejects the whole message. ServersFrom then joins the records by name: a PTR
 * names an instance, its SRV gives port and target, and the target's A record gives the address.
 * Records from several datagrams can be pooled before that join. Names are compared in the
 * escaped, dotted form that Reader produces.
 */
#include "discovery/mdns/dns.h"

#include <map>
#include <set>

#include <fmt/format.h>

namespace fh::discovery::mdns {
namespace {

constexpr size_t kHeader = 12;
constexpr size_t kMaxName = 255;  // wire length of a name, labels and their length bytes

struct Reader {
  std::span<const uint8_t> m;
  size_t pos = 0;

  bool u16(uint16_t& v) {
    // The position is compared first, because the unsigned subtraction would wrap if it were past
    // the end.
    if (pos > m.size() || m.size() - pos < 2) return false;
    v = static_cast<uint16_t>((m[pos] << 8) | m[pos + 1]);
    pos += 2;
    return true;
  }
  bool u32(uint32_t& v) {
    uint16_t hi = 0, lo = 0;
    if (!u16(hi) || !u16(lo)) return false;
    v = (uint32_t{hi} << 16) | lo;
    return true;
  }

  // Reads a possibly compressed name at `pos` and leaves `pos` after its in-place part.
  bool name(std::string& out) {
    out.clear();
    size_t at = pos;
    size_t segment = pos;  // where the run of labels being read began
    size_t wire = 0;
    bool jumped = false;
    for (;;) {
      if (at >= m.size()) return false;
      uint8_t len = m[at];
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= m.size()) return false;
        // The pointer's low 14 bits are an offset from the start of the message: C0 0C leads to
        // byte 12.
        size_t to = (size_t{len & 0x3Fu} << 8) | m[at + 1];
        // Only backwards, before the run that holds the pointer: every jump lands earlier
        // than the last, so no chain of pointers can loop.
        if (to >= segment) return false;
        segment = to;
        // Only the first pointer settles where reading resumes, two bytes after it. Later jumps
        // happen elsewhere in the message and must not move pos.
        if (!jumped) pos = at + 2;
        jumped = true;
        at = to;
        continue;
      }
      if (len & 0xC0) return false;  // the two reserved label types
      if (len == 0) {
        if (!jumped) pos = at + 1;
        if (out.empty()) out = ".";
        return true;
      }
      wire += 1 + len;
      // The extra 1 is the closing zero byte. Three labels of 63 and one of 61 come to 254 + 1 and
      // pass; four of 63 come to 256 + 1 and fail. The label must also lie wholly inside the data
      // before it is copied.
      if (wire + 1 > kMaxName || m.size() - at - 1 < len) return false;
      for (size_t i = 0; i < len; ++i) {
        uint8_t c = m[at + 1 + i];
        // Dots inside a label are escaped so that they cannot be taken for label separators. Other
        // unprintable bytes become three decimal digits, such as \007, while spaces stay.
        if (c == '.' || c == '\\') {
          out.push_back('\\');
          out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c > 0x7E) {
          out += fmt::format("\\{:03d}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
      }
      out.push_back('.');
      at += 1 + len;
    }
  }
};

std::string dotted(const std::array<uint8_t, 4>& a) {
  return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]);
}

// The label of an instance name: the part before ".<service>" when that follows the first character.
std::string instanceLabel(const std::string& name) {
  // The search starts at index 1 so that the label cannot be empty. "Office
  // Backup._fernhollow._tcp.local." gives "Office Backup"; a name without the service, such as
  // "plain.example.", just loses its final dot.
  std::string suffix = "." + std::string(kService);
  size_t at = name.find(suffix, 1);
  if (at != std::string::npos && at >= 1) return name.substr(0, at);
  if (!name.empty() && name.back() == '.') return name.substr(0, name.size() - 1);
  return name;
}

// "nas.local." with port 8443 becomes "nas.local:8443". The root name "." is empty once its dot is
// gone and gives an empty string.
std::string hostAndPort(std::string host, uint16_t port) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return "";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}:{}", host, port);
}

}  // namespace

std::optional<std::vector<uint8_t>> BuildQuery(std::string_view name) {
  std::vector<uint8_t> q(kHeader, 0);
  q[5] = 1;  // one question
  size_t start = 0;
  // Each label is written after its length: "_tcp.local." becomes 4 "_tcp" 5 "local", then the
  // closing 0. A final dot ends the loop without an empty label, so names with and without it
  // encode alike; an empty label anywhere else is refused.
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > 63) return std::nullopt;
    q.push_back(static_cast<uint8_t>(len));
    q.insert(q.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {0, kTypePTR, 0x80, 0x01});
  return q;
}

std::optional<std::vector<Record>> ParseAnswers(std::span<const uint8_t> msg) {
  if (msg.size() < kHeader) return std::nullopt;
  // Starts at the four section counts; the ID and flags before them are not examined.
  Reader r{msg, 4};
  uint16_t qd = 0, an = 0, ns = 0, ar = 0;
  if (!r.u16(qd) || !r.u16(an) || !r.u16(ns) || !r.u16(ar)) return std::nullopt;
  std::string name;
  // Questions are not kept, but they vary in length and must be read to find where the records
  // begin.
  for (uint16_t i = 0; i < qd; ++i) {
    uint32_t typeAndClass = 0;
    if (!r.name(name) || !r.u32(typeAndClass)) return std::nullopt;
  }
  std::vector<Record> out;
  const size_t total = size_t{an} + ns + ar;
  // The three sections follow one another in the same format, so one loop reads them. A count
  // larger than the data ends in a failed read.
  for (size_t i = 0; i < total; ++i) {
    Record rec;
    uint32_t ttl = 0;
    uint16_t rdlen = 0;
    if (!r.name(rec.name) || !r.u16(rec.type) || !r.u16(rec.cls) || !r.u32(ttl) || !r.u16(rdlen)) return std::nullopt;
    if (msg.size() - r.pos < rdlen) return std::nullopt;
    const size_t end = r.pos + rdlen;
    Reader rd{msg.first(end), r.pos};  // the record's data may point back anywhere, never past its end
    switch (rec.type) {
      case kTypePTR:
        // The name must fill the record's data exactly; bytes left over reject the message.
        if (!rd.name(rec.target) || rd.pos != end) return std::nullopt;
        break;
      case kTypeSRV: {
        uint16_t priority = 0, weight = 0;
        if (!rd.u16(priority) || !rd.u16(weight) || !rd.u16(rec.port) || !rd.name(rec.target) || rd.pos != end)
          return std::nullopt;
        break;
      }
      case kTypeA:
        if (rdlen != 4) return std::nullopt;
        std::copy(msg.begin() + static_cast<long>(r.pos), msg.begin() + static_cast<long>(end), rec.ipv4.begin());
        break;
      // Other types, AAAA for instance, keep their name, type and class, and their data is skipped
      // by its length.
      default: break;
    }
    r.pos = end;
    // With one record in each section, index 1 is the authority record. It is left out only after
    // parsing, so a malformed one still rejects the message.
    bool authority = i >= an && i < size_t{an} + ns;
    if (!authority) out.push_back(std::move(rec));
  }
  return out;
}

// All records are indexed before any are joined, since an SRV or A record may come before or after
// the PTR that needs it. The map holds pointers into `records`, which stays unchanged during the
// call. When a name repeats, its last SRV or A record wins.
std::vector<Server> ServersFrom(const std::vector<Record>& records) {
  std::vector<std::string> instances;
  std::map<std::string, const Record*> srv;
  std::map<std::string, std::array<uint8_t, 4>> a;
  for (const auto& r : records) {
    if (r.type == kTypePTR) {
      instances.push_back(r.target);
    } else if (r.type == kTypeSRV) {
      srv[r.name] = &r;
    } else if (r.type == kTypeA) {
      a[r.name] = r.ipv4;
    }
  }
  std::vector<Server> out;
  std::set<std::string> seen;
  for (const auto& inst : instances) {
    auto s = srv.find(inst);
    if (s == srv.end()) continue;
    auto addr = a.find(s->second->target);
    if (addr == a.end()) continue;
    std::string address = fmt::format("{}:{}", dotted(addr->second), s->second->port);
    // Repeated replies give the same address and port; the first instance with them is kept and
    // later ones are dropped, even under another name.
    if (!seen.insert(address).second) continue;
    out.push_back({instanceLabel(inst), address, hostAndPort(s->second->target, s->second->port)});
  }
  return out;
}

}  // namespace fh::discovery::mdns
