/*
 * Builds a zip archive front to back on zlib's raw Deflate, without ever seeking in the sink.
 * Create writes a local header with zero sizes, Write compresses data while counting bytes and
 * updating the checksum, and endEntry appends the real figures. The entry list remembers each
 * header's offset and totals, from which Close writes the central directory. All output passes
 * through emit, which keeps the running offset and the first write error.
 */
#include "diag/zip.h"

#include <zlib.h>

namespace fh::diag {
namespace {

// Zip numbers are little-endian: put32 of 0x04034b50 yields the bytes 50 4B 03 04. Bits above the
// low 16 are dropped.
void put16(std::string& b, uint32_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& b, uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}

constexpr uint16_t kFlags = 0x0808;  // sizes in a data descriptor; names in UTF-8
constexpr uint16_t kDeflate = 8;
constexpr uint16_t kVersion = 20;

}  // namespace

struct ZipWriter::Deflater {
  z_stream s{};
  // True between deflateInit2 and deflateEnd, so that the destructor frees a stream abandoned in
  // mid-entry and does not end one twice.
  bool active = false;
  ~Deflater() {
    if (active) deflateEnd(&s);
  }
};

ZipWriter::ZipWriter(Writer& out, Time modified) : out_(out), z_(std::make_unique<Deflater>()) {
  Civil c = modified.civil();
  // Zip dates count years from 1980, so earlier ones are raised to it. Seconds are stored halved:
  // 23:59:59 becomes 0xBF7D and reads back as 23:59:58, and 2024-01-31 becomes 0x583F.
  int year = c.year < 1980 ? 1980 : c.year;
  dosTime_ = static_cast<uint16_t>((c.hour << 11) | (c.minute << 5) | (c.second / 2));
  dosDate_ = static_cast<uint16_t>(((year - 1980) << 9) | (c.month << 5) | c.day);
}

ZipWriter::~ZipWriter() = default;

// The offset grows only after a successful write, because entry and directory positions are taken
// from it. After a failure the stored error is returned and the sink is not called again.
Result<> ZipWriter::emit(std::string_view bytes) {
  if (failed_) return *failed_;
  auto r = out_.Write(bytes);
  if (!r) {
    failed_ = r.error().wrap("zip: write");
    return *failed_;
  }
  offset_ += bytes.size();
  return {};
}

Result<> ZipWriter::Create(const std::string& name) {
  if (closed_) return Error("zip: archive closed");
  if (open_) {
    if (auto r = endEntry(); !r) return r;
  }
  if (entries_.size() >= 0xFFFF) return Error("zip: too many entries");
  // Recorded before the header is emitted, while offset_ still is the position where that header
  // will start.
  entries_.push_back(Entry{name, 0, 0, 0, offset_});
  std::string h;
  put32(h, 0x04034b50);
  put16(h, kVersion);
  put16(h, kFlags);
  put16(h, kDeflate);
  put16(h, dosTime_);
  put16(h, dosDate_);
  put32(h, 0);  // checksum and sizes follow in the data descriptor
  put32(h, 0);
  put32(h, 0);
  put16(h, static_cast<uint32_t>(name.size()));
  put16(h, 0);
  h += name;
  if (auto r = emit(h); !r) return r;
  z_->s = z_stream{};
  // Negative window bits select raw Deflate without the zlib header and trailer, which is what zip
  // entries contain.
  if (deflateInit2(&z_->s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error("zip: deflate init");
  }
  z_->active = true;
  open_ = true;
  return {};
}

Result<> ZipWriter::deflateChunk(std::string_view data, bool finish) {
  auto& s = z_->s;
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  char buf[16384];
  for (;;) {
    s.next_out = reinterpret_cast<Bytef*>(buf);
    s.avail_out = sizeof buf;
    int rc = deflate(&s, finish ? Z_FINISH : Z_NO_FLUSH);
    if (rc == Z_STREAM_ERROR) return Error("zip: deflate failed");
    size_t n = sizeof buf - s.avail_out;
    if (n > 0) {
      if (auto r = emit(std::string_view(buf, n)); !r) return r;
      entries_.back().compressed += n;
    }
    // While data is being added, a completely filled output buffer may mean more is pending, so
    // the loop goes round again even with no input left. When finishing, only Z_STREAM_END shows
    // that the last block is out.
    if (finish ? rc == Z_STREAM_END : (s.avail_in == 0 && s.avail_out != 0)) return {};
  }
}

Result<> ZipWriter::Write(std::string_view data) {
  if (!open_) return Error("zip: no entry");
  if (failed_) return *failed_;
  auto& e = entries_.back();
  // zlib takes lengths as 32-bit counts; large inputs go in pieces.
  while (!data.empty()) {
    auto piece = data.substr(0, 1u << 30);
    // The previous checksum is passed back in, so the result covers the entry across pieces and
    // Write calls. It starts from 0, the initial value crc32 expects.
    e.crc = static_cast<uint32_t>(
        crc32(e.crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size())));
    e.size += piece.size();
    if (auto r = deflateChunk(piece, false); !r) return r;
    data.remove_prefix(piece.size());
  }
  if (e.size > 0xFFFFFFFFu) return Error("zip: entry too large");
  return {};
}

Result<> ZipWriter::endEntry() {
  open_ = false;
  auto r = deflateChunk({}, true);
  // The stream is released even when finishing failed; the error is returned after that.
  deflateEnd(&z_->s);
  z_->active = false;
  if (!r) return r;
  const auto& e = entries_.back();
  std::string d;
  put32(d, 0x08074b50);
  put32(d, e.crc);
  put32(d, static_cast<uint32_t>(e.compressed));
  put32(d, static_cast<uint32_t>(e.size));
  return emit(d);
}

Result<> ZipWriter::Close() {
  // A repeated Close writes nothing more and repeats a stored write error if there is one.
  if (closed_) return failed_ ? Result<>(*failed_) : Result<>();
  if (open_) {
    if (auto r = endEntry(); !r) {
      closed_ = true;
      return r;
    }
  }
  closed_ = true;
  // The directory begins here. The value is taken before the directory is emitted, since emit
  // moves offset_, and the end record needs the start.
  uint64_t start = offset_;
  std::string cd;
  for (const auto& e : entries_) {
    put32(cd, 0x02014b50);
    put16(cd, kVersion);
    put16(cd, kVersion);
    put16(cd, kFlags);
    put16(cd, kDeflate);
    put16(cd, dosTime_);
    put16(cd, dosDate_);
    put32(cd, e.crc);
    put32(cd, static_cast<uint32_t>(e.compressed));
    put32(cd, static_cast<uint32_t>(e.size));
    put16(cd, static_cast<uint32_t>(e.name.size()));
    put16(cd, 0);  // extra
    put16(cd, 0);  // comment
    put16(cd, 0);  // disk
    put16(cd, 0);  // internal attributes
    put32(cd, 0);  // external attributes
    put32(cd, static_cast<uint32_t>(e.offset));
    cd += e.name;
  }
  uint64_t cdSize = cd.size();
  if (start + cdSize > 0xFFFFFFFFu) return Error("zip: archive too large");
  put32(cd, 0x06054b50);
  put16(cd, 0);
  put16(cd, 0);
  // The count appears twice, for this disk and for the whole archive; they agree because the
  // archive is one piece.
  put16(cd, static_cast<uint32_t>(entries_.size()));
  put16(cd, static_cast<uint32_t>(entries_.size()));
  put32(cd, static_cast<uint32_t>(cdSize));
  put32(cd, static_cast<uint32_t>(start));
  put16(cd, 0);
  return emit(cd);
}

}  // namespace fh::diag
