/*
 * Finds the end record of a zip held in memory, walks the central directory from there, and
 * follows each entry's offset to its local header and data. Each entry is inflated in one call
 * into a buffer of its declared size, then checked against its CRC.
 */
#include "testing/unzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>

namespace fh::testing {
namespace {

// Little-endian: bytes 34 12 (hex) give 0x1234. The casts stop bytes above 0x7f from being
// sign-extended.
uint32_t u16(const std::string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
}
uint32_t u32(const std::string& b, size_t at) {
  return u16(b, at) | u16(b, at + 2) << 16;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> Unzip(const std::string& z) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t eocd = z.rfind(std::string("PK\x05\x06", 4));
  EXPECT_NE(eocd, std::string::npos);
  if (eocd == std::string::npos) return out;
  uint32_t count = u16(z, eocd + 10);
  size_t cd = u32(z, eocd + 16);
  EXPECT_EQ(cd + u32(z, eocd + 12), eocd) << "central directory size";
  for (uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(u32(z, cd), 0x02014b50u);
    uint32_t crc = u32(z, cd + 16), csize = u32(z, cd + 20), size = u32(z, cd + 24);
    uint32_t nameLen = u16(z, cd + 28), local = u32(z, cd + 42);
    std::string name = z.substr(cd + 46, nameLen);
    // Steps over the fixed 46 bytes, name, extra field and comment: a 5-byte name with neither of
    // the others moves 51 bytes.
    cd += 46 + nameLen + u16(z, cd + 30) + u16(z, cd + 32);
    EXPECT_EQ(u32(z, local), 0x04034b50u);
    EXPECT_EQ(u16(z, local + 8), 8u) << "deflate";
    // The lengths come from the local header, whose extra field may differ from the central one.
    size_t data = local + 30 + u16(z, local + 26) + u16(z, local + 28);
    std::string plain(size, '\0');
    z_stream s{};
    // Negative window bits mean raw Deflate, as zip stores it, without a zlib header.
    inflateInit2(&s, -MAX_WBITS);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(z.data() + data));
    s.avail_in = csize;
    s.next_out = reinterpret_cast<Bytef*>(plain.data());
    s.avail_out = size;
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END) << name;
    inflateEnd(&s);
    EXPECT_EQ(crc32(0, reinterpret_cast<const Bytef*>(plain.data()), size), crc) << name;
    out.emplace_back(name, plain);
  }
  return out;
}

std::map<std::string, std::string> UnzipByName(const std::string& archive) {
  auto entries = Unzip(archive);
  // For a repeated name the map keeps the first entry.
  return {entries.begin(), entries.end()};
}

}  // namespace fh::testing
