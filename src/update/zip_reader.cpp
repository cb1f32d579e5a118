#include "update/zip_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/utf8.hpp"

namespace quorvel::update {

namespace {

constexpr char32_t CP437_HIGH[128] = {0x00C7,0x00FC,0x00E9,0x00E2,0x00E4,0x00E0,0x00E5,0x00E7,0x00EA,0x00EB,0x00E8,0x00EF,0x00EE,0x00EC,0x00C4,0x00C5,0x00C9,0x00E6,0x00C6,0x00F4,0x00F6,0x00F2,0x00FB,0x00F9,0x00FF,0x00D6,0x00DC,0x00A2,0x00A3,0x00A5,0x20A7,0x0192,0x00E1,0x00ED,0x00F3,0x00FA,0x00F1,0x00D1,0x00AA,0x00BA,0x00BF,0x2310,0x00AC,0x00BD,0x00BC,0x00A1,0x00AB,0x00BB,0x2591,0x2592,0x2593,0x2502,0x2524,0x2561,0x2562,0x2556,0x2555,0x2563,0x2551,0x2557,0x255D,0x255C,0x255B,0x2510,0x2514,0x2534,0x252C,0x251C,0x2500,0x253C,0x255E,0x255F,0x255A,0x2554,0x2569,0x2566,0x2560,0x2550,0x256C,0x2567,0x2568,0x2564,0x2565,0x2559,0x2558,0x2552,0x2553,0x256B,0x256A,0x2518,0x250C,0x2588,0x2584,0x258C,0x2590,0x2580,0x03B1,0x00DF,0x0393,0x03C0,0x03A3,0x03C3,0x00B5,0x03C4,0x03A6,0x0398,0x03A9,0x03B4,0x221E,0x03C6,0x03B5,0x2229,0x2261,0x00B1,0x2265,0x2264,0x2320,0x2321,0x00F7,0x2248,0x00B0,0x2219,0x00B7,0x221A,0x207F,0x00B2,0x25A0,0x00A0};

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string decode_name(const std::string& raw, bool utf8_flag) {
  // A NUL would end the name where the file system reads it.
  if (raw.find('\0') != std::string::npos) throw ZipError("Nome de entrada inválido no pacote.");
  if (utf8_flag) {
    for (std::size_t i = 0; i < raw.size();) {
      const std::size_t n = utf8::sequence_length(raw, i);
      if (n == 0) throw ZipError("Nome de entrada com UTF-8 inválido no pacote.");
      i += n;
    }
    return raw;
  }
  std::string out;
  for (unsigned char c : raw) {
    if (c < 0x80) out += static_cast<char>(c);
    else put_utf8(out, CP437_HIGH[c - 0x80]);
  }
  return out;
}

// The archive cannot be opened or read: the server's fault, told by its cause.
[[noreturn]] void unreadable(int err, const std::string& path) {
  const std::error_code code(err, std::generic_category());
  throw_file_error(code, path, "Falha ao ler o pacote baixado: " + file_error_cause(code) + ".");
}

}  // namespace

ZipReader::ZipReader(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) unreadable(errno, path);
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int err = errno;
    ::close(fd_);
    fd_ = -1;
    unreadable(err, path);
  }
  path_ = path;
  file_size_ = static_cast<std::uint64_t>(st.st_size);
  try {
    // The end record: the last signature within the final 64 KiB + 22 bytes.
    const std::uint64_t span = std::min<std::uint64_t>(file_size_, 65535 + 22);
    if (span < 22) throw ZipError("O pacote não é um arquivo ZIP.");
    std::string tail(span, '\0');
    read_at(file_size_ - span, tail.data(), span);
    std::size_t at = std::string::npos;
    for (std::size_t i = span - 22 + 1; i-- > 0;) {
      if (std::memcmp(tail.data() + i, "PK\x05\x06", 4) == 0) {
        at = i;
        break;
      }
    }
    if (at == std::string::npos) throw ZipError("O pacote não é um arquivo ZIP.");
    const auto* e = reinterpret_cast<const unsigned char*>(tail.data() + at);
    announced_ = le16(e + 10);
    cd_size_ = le32(e + 12);
    cd_offset_ = le32(e + 16);
    const std::uint64_t eocd_pos = file_size_ - span + at;
    if ((announced_ == 0xFFFF || cd_size_ == 0xFFFFFFFF || cd_offset_ == 0xFFFFFFFF) && eocd_pos >= 20) {
      unsigned char loc[20];
      read_at(eocd_pos - 20, loc, 20);
      if (le32(loc) == 0x07064b50) {
        const std::uint64_t rec = le64(loc + 8);
        unsigned char z[56];
        read_at(rec, z, 56);
        if (le32(z) != 0x06064b50) throw ZipError("Registro ZIP64 inválido no pacote.");
        announced_ = le64(z + 32);
        cd_size_ = le64(z + 40);
        cd_offset_ = le64(z + 48);
      }
    }
    if (cd_offset_ > file_size_ || cd_size_ > file_size_ - cd_offset_) throw ZipError("Diretório central inválido no pacote.");
  } catch (...) {
    ::close(fd_);
    fd_ = -1;
    throw;
  }
}

ZipReader::~ZipReader() {
  if (fd_ >= 0) ::close(fd_);
}

void ZipReader::read_at(std::uint64_t offset, void* out, std::size_t n) {
  if (offset > file_size_ || n > file_size_ - offset) throw ZipError("O pacote está truncado.");
  auto* p = static_cast<char*>(out);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t r = ::pread(fd_, p + done, n - done, static_cast<off_t>(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      unreadable(errno, path_);
    }
    if (r == 0) throw ZipError("O pacote está truncado.");
    done += static_cast<std::size_t>(r);
  }
}

std::vector<ZipEntry> ZipReader::entries() {
  std::string cd(cd_size_, '\0');
  if (cd_size_) read_at(cd_offset_, cd.data(), cd_size_);
  const auto* p = reinterpret_cast<const unsigned char*>(cd.data());
  std::vector<ZipEntry> out;
  std::size_t i = 0;
  while (i + 46 <= cd.size() && le32(p + i) == 0x02014b50) {
    const unsigned char* h = p + i;
    ZipEntry e;
    e.flags = le16(h + 8);
    e.method = le16(h + 10);
    e.crc = le32(h + 16);
    e.compressed_size = le32(h + 20);
    e.size = le32(h + 24);
    const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    e.external_attributes = le32(h + 38);
    e.local_header_offset = le32(h + 42);
    if (i + 46 + name_len + extra_len + comment_len > cd.size()) throw ZipError("Diretório central inválido no pacote.");
    const std::string raw(cd.data() + i + 46, name_len);
    // ZIP64 sizes and offset, in the order of the fields that overflowed.
    const unsigned char* x = h + 46 + name_len;
    for (std::size_t k = 0; k + 4 <= extra_len;) {
      const std::uint16_t id = le16(x + k), len = le16(x + k + 2);
      if (k + 4 + len > extra_len) break;
      if (id == 0x0001) {
        std::size_t q = k + 4;
        const std::size_t end = k + 4 + len;
        if (e.size == 0xFFFFFFFF && q + 8 <= end) e.size = le64(x + q), q += 8;
        if (e.compressed_size == 0xFFFFFFFF && q + 8 <= end) e.compressed_size = le64(x + q), q += 8;
        if (e.local_header_offset == 0xFFFFFFFF && q + 8 <= end) e.local_header_offset = le64(x + q), q += 8;
      }
      k += 4 + len;
    }
    e.name = decode_name(raw, (e.flags & 0x0800) != 0);
    out.push_back(std::move(e));
    i += 46 + name_len + extra_len + comment_len;
  }
  return out;
}

void ZipReader::read(const ZipEntry& entry, const std::function<void(std::string_view)>& sink) {
  if (entry.flags & 0x0001) throw ZipError("Entrada cifrada no pacote: " + entry.name);
  if (entry.method != 0 && entry.method != 8) {
    throw ZipError("Método de compressão não suportado no pacote: " + entry.name);
  }
  unsigned char local[30];
  read_at(entry.local_header_offset, local, 30);
  if (le32(local) != 0x04034b50) throw ZipError("Cabeçalho local inválido no pacote: " + entry.name);
  std::uint64_t data = entry.local_header_offset + 30 + le16(local + 26) + le16(local + 28);
  if (data > file_size_ || entry.compressed_size > file_size_ - data) throw ZipError("O pacote está truncado.");

  std::uint64_t produced = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  auto emit = [&](const char* bytes, std::size_t n) {
    if (n == 0) return;
    if (produced + n > entry.size) throw ZipError("Conteúdo maior que o declarado no pacote: " + entry.name);
    produced += n;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(n));
    sink(std::string_view(bytes, n));
  };
  constexpr std::size_t CHUNK = 1 << 20;
  std::string in(CHUNK, '\0');
  std::uint64_t left = entry.compressed_size;
  if (entry.method == 0) {
    while (left > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, CHUNK));
      read_at(data, in.data(), n);
      emit(in.data(), n);
      data += n;
      left -= n;
    }
  } else {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) throw ZipError("Falha ao preparar a descompressão.");
    std::string out(CHUNK, '\0');
    int rc = Z_OK;
    try {
      while (rc != Z_STREAM_END) {
        if (z.avail_in == 0) {
          if (left == 0) throw ZipError("Conteúdo comprimido incompleto no pacote: " + entry.name);
          const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, CHUNK));
          read_at(data, in.data(), n);
          data += n;
          left -= n;
          z.next_in = reinterpret_cast<Bytef*>(in.data());
          z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) throw ZipError("Conteúdo comprimido danificado no pacote: " + entry.name);
        emit(out.data(), out.size() - z.avail_out);
      }
    } catch (...) {
      inflateEnd(&z);
      throw;
    }
    inflateEnd(&z);
  }
  if (produced != entry.size) throw ZipError("Conteúdo menor que o declarado no pacote: " + entry.name);
  if (static_cast<std::uint32_t>(crc) != entry.crc) throw ZipError("CRC-32 não confere no pacote: " + entry.name);
}

}  // namespace quorvel::update
