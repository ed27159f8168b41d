// Writes DNS replies for the discovery tests: plain names, records, and raw bytes for hostile cases.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fh::discovery::mdns::testdata {

// Builds one DNS message in b_: a 12-byte header, then records appended in call order. A record
// method lets rr() write the owner and fixed fields and raise the section's count, then rdata()
// adds the length and data; returning the same Reply lets calls chain.
class Reply {
 public:
  Reply() : b_(12, 0) { b_[2] = 0x84; }  // response, authoritative
  std::vector<uint8_t> bytes() const { return b_; }

  Reply& ptr(std::string_view owner, std::string_view target, int section = 0) {
    rr(owner, 12, section);
    auto data = nameBytes(target);
    rdata(data);
    return *this;
  }
  Reply& srv(std::string_view owner, uint16_t port, std::string_view target, int section = 0) {
    rr(owner, 33, section);
    // Priority and weight are 0, then comes the port, high byte first: 8443 is 0x20, 0xFB.
    std::vector<uint8_t> data = {0, 0, 0, 0, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
    auto n = nameBytes(target);
    data.insert(data.end(), n.begin(), n.end());
    rdata(data);
    return *this;
  }
  Reply& a(std::string_view owner, std::array<uint8_t, 4> ip, int section = 0) {
    rr(owner, 1, section);
    rdata({ip.begin(), ip.end()});
    return *this;
  }
  Reply& aaaa(std::string_view owner, int section = 0) {
    rr(owner, 28, section);
    rdata(std::vector<uint8_t>(16, 0xfd));
    return *this;
  }

  // Writes each label as a length byte and its text, then a 0: "nas.local." becomes 3 nas 5 local
  // 0, with or without the last dot. Lengths are not checked, so a valid name needs labels of 1 to
  // 63 bytes.
  static std::vector<uint8_t> nameBytes(std::string_view name) {
    std::vector<uint8_t> out;
    size_t start = 0;
    while (start < name.size()) {
      size_t dot = name.find('.', start);
      if (dot == std::string_view::npos) dot = name.size();
      out.push_back(static_cast<uint8_t>(dot - start));
      out.insert(out.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
      start = dot + 1;
    }
    out.push_back(0);
    return out;
  }

 private:
  // Section 0 answers, 1 authority, 2 additional; records must be added in section order.
  void rr(std::string_view owner, uint16_t type, int section) {
    // The counts are 16-bit fields at bytes 6, 8 and 10, so section must be 0 to 2; 3 would reach
    // byte 12, past the header.
    size_t countAt = 6 + 2 * static_cast<size_t>(section);
    uint16_t n = static_cast<uint16_t>((b_[countAt] << 8 | b_[countAt + 1]) + 1);
    b_[countAt] = static_cast<uint8_t>(n >> 8);
    b_[countAt + 1] = static_cast<uint8_t>(n);
    auto nb = nameBytes(owner);
    b_.insert(b_.end(), nb.begin(), nb.end());
    // Class 0x8001 is IN with the mDNS cache-flush bit, and 0x1194 is a lifetime of 4500 seconds.
    b_.insert(b_.end(), {static_cast<uint8_t>(type >> 8), static_cast<uint8_t>(type), 0x80, 0x01, 0, 0, 0x11, 0x94});
  }
  void rdata(const std::vector<uint8_t>& d) {
    b_.push_back(static_cast<uint8_t>(d.size() >> 8));
    b_.push_back(static_cast<uint8_t>(d.size()));
    b_.insert(b_.end(), d.begin(), d.end());
  }
  std::vector<uint8_t> b_;
};

}  // namespace fh::discovery::mdns::testdata
