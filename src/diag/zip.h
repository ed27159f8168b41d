// A zip archive written in one pass into a byte sink, each entry compressed with Deflate.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/time.h"

namespace fh::diag {

// ZipWriter streams entries: Create starts one, Write adds bytes to it, the next Create or Close
// ends it. Sizes and checksums follow each entry's data (a data descriptor), so nothing is
// written twice and the sink need not seek. The first failing write fails every later call.
// Entries are limited to 4 GiB each and 65535 in all. Not safe for concurrent use.
class ZipWriter {
 public:
  // `modified` stamps every entry, read in its own zone.
  ZipWriter(Writer& out, Time modified);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Result<> Create(const std::string& name);
  Result<> Write(std::string_view data);
  // Ends the last entry and writes the central directory.
  Result<> Close();

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
  };
  Result<> emit(std::string_view bytes);
  Result<> deflateChunk(std::string_view data, bool finish);
  Result<> endEntry();

  Writer& out_;
  uint16_t dosTime_ = 0;
  uint16_t dosDate_ = 0;
  uint64_t offset_ = 0;
  std::vector<Entry> entries_;
  bool open_ = false;
  bool closed_ = false;
  std::optional<Error> failed_;
  struct Deflater;
  std::unique_ptr<Deflater> z_;
};

}  // namespace fh::diag
