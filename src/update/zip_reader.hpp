// A ZIP archive reader for update packages: the central directory in its own
// order (ZIP64 included), entry names decoded as the format says (UTF-8 when
// flagged, code page 437 otherwise), the external attributes as stored
// whatever system made the archive, and entry content from stored and
// deflate entries, bounded by each entry's declared size and checked against
// its CRC-32.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "update/errors.hpp"

namespace quorvel::update {

struct ZipEntry {
  std::string name;  // decoded, as UTF-8
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t size = 0;  // declared uncompressed size
  std::uint32_t external_attributes = 0;
  std::uint64_t local_header_offset = 0;
};

class ZipReader {
public:
  explicit ZipReader(const std::string& path);  // throws FileError, ZipError
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Entries announced by the end record, before the directory is read.
  std::uint64_t announced_entries() const { return announced_; }
  // The central directory, in its order.
  std::vector<ZipEntry> entries();
  // Streams an entry's content to `sink`; ZipError for an encrypted entry,
  // an unsupported method, content longer or shorter than declared or a
  // CRC-32 mismatch.
  void read(const ZipEntry& entry, const std::function<void(std::string_view)>& sink);

private:
  void read_at(std::uint64_t offset, void* out, std::size_t n);
  int fd_ = -1;
  std::string path_;
  std::uint64_t file_size_ = 0;
  std::uint64_t announced_ = 0;
  std::uint64_t cd_offset_ = 0;
  std::uint64_t cd_size_ = 0;
};

}  // namespace quorvel::update
