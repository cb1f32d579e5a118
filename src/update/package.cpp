/*
 * Unpacks an update archive into the protected staging folder and proves that what was unpacked is
 * what the release key signed. Extraction checks each entry's name, type and declared size before
 * writing it, and returns the package root. verify_package then works on that root: it matches the
 * manifests with the release record, verifies the signature over a canonical form of the integrity
 * manifest, and compares the signed file list with the disk in both directions. The small JSON
 * parser and writer here exist for that canonical form, whose bytes must come out exactly as they
 * were signed.
 */
#include "update/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "config/paths.hpp"
#include "platform/digest.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/signature.hpp"
#include "platform/utf8.hpp"
#include "update/errors.hpp"
#include "update/zip_reader.hpp"

namespace quorvel::update {

namespace {

// --- Canonical JSON ----------------------------------------------------------
// A parsed value that keeps every integer's digits.
struct Value {
  // kind tells which of the fields below carries the value; the others keep their defaults. A new
  // Value is null.
  enum Kind { Null, Bool, Int, Float, String, Array, Object } kind = Null;
  bool boolean = false;
  std::string text;  // Int: its digits; String: its UTF-8 text
  double number = 0;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;  // a repeated key keeps its last value
};

// Recursive-descent parser with a single cursor over text it does not own, so the text must
// outlive it. The cursor is not reset, so each Parser reads one document. Besides standard JSON it
// accepts NaN, Infinity and -Infinity.
class Parser {
public:
  explicit Parser(std::string_view s) : s_(s) {}
  Value document() {
    Value v = value(0);
    blank();
    // Anything but blanks after the first value is refused, so nothing in the text can go unread.
    if (i_ != s_.size()) fail();
    return v;
  }

private:
  [[noreturn]] void fail() { throw ContentError("O manifesto assinado não é um JSON válido."); }
  void blank() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // Moves the cursor past the word on a match and leaves it where it was otherwise, which lets
  // value() try one word after another.
  bool take(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }
  Value value(int depth) {
    // Too much nesting ends in a ContentError and not in an exhausted stack. The limit also covers
    // write_canonical and to_json, which recurse over the same tree.
    if (depth > 200) fail();
    blank();
    if (i_ >= s_.size()) fail();
    Value v;
    const char c = s_[i_];
    if (c == '{') {
      v.kind = Value::Object;
      ++i_;
      blank();
      if (i_ < s_.size() && s_[i_] == '}') {
        ++i_;
        return v;
      }
      for (;;) {
        blank();
        if (i_ >= s_.size() || s_[i_] != '"') fail();
        std::string key = string();
        blank();
        if (i_ >= s_.size() || s_[i_] != ':') fail();
        ++i_;
        Value member = value(depth + 1);
        // A repeated key overwrites the earlier value, so {"a":1,"a":2} holds one member, a = 2.
        // Unique keys also make the sorted order in write_canonical unambiguous.
        auto it = std::find_if(v.members.begin(), v.members.end(), [&](const auto& m) { return m.first == key; });
        if (it != v.members.end()) it->second = std::move(member);
        else v.members.emplace_back(std::move(key), std::move(member));
        blank();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == '}') {
          ++i_;
          return v;
        }
        fail();
      }
    }
    if (c == '[') {
      v.kind = Value::Array;
      ++i_;
      blank();
      if (i_ < s_.size() && s_[i_] == ']') {
        ++i_;
        return v;
      }
      for (;;) {
        // After a comma another value is required, so "[1,]" fails when value() meets the ']'.
        v.items.push_back(value(depth + 1));
        blank();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        if (i_ < s_.size() && s_[i_] == ']') {
          ++i_;
          return v;
        }
        fail();
      }
    }
    if (c == '"') {
      v.kind = Value::String;
      v.text = string();
      return v;
    }
    if (take("true")) return v.kind = Value::Bool, v.boolean = true, v;
    if (take("false")) return v.kind = Value::Bool, v;
    if (take("null")) return v;
    if (take("NaN")) return v.kind = Value::Float, v.number = std::nan(""), v;
    if (take("Infinity")) return v.kind = Value::Float, v.number = HUGE_VAL, v;
    // Must be tried before number(), which would take the '-' and fail at the 'I'.
    if (take("-Infinity")) return v.kind = Value::Float, v.number = -HUGE_VAL, v;
    return number();
  }
  Value number() {
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) fail();
    // A leading zero ends the integer part: in "012" the number is 0, and the caller fails on the
    // "12" left over.
    if (s_[i_] == '0') ++i_;
    else while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      integral = false;
      ++i_;
      if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) fail();
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !std::isdigit(static_cast<unsigned char>(s_[i_]))) fail();
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
    }
    Value v;
    const std::string raw(s_.substr(start, i_ - start));
    // The spelling decides the kind: 1 is an Int, while 1.0 and 1e0 are Floats. An Int keeps its
    // digits as text, so a number too long for 64 bits is still written back exactly; "-0" is the
    // one spelling changed, to "0".
    if (integral) {
      v.kind = Value::Int;
      v.text = raw == "-0" ? "0" : raw;
    } else {
      v.kind = Value::Float;
      v.number = std::strtod(raw.c_str(), nullptr);
    }
    return v;
  }
  unsigned hex4() {
    // The length is checked once up front, which covers the four reads in the loop.
    if (i_ + 4 > s_.size()) fail();
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<unsigned>(c - 'A' + 10);
      else fail();
    }
    return v;
  }
  static void put(std::string& out, unsigned c) {
    if (c < 0x80) out += static_cast<char>(c);
    else if (c < 0x800) out += static_cast<char>(0xC0 | (c >> 6)), out += static_cast<char>(0x80 | (c & 0x3F));
    else if (c < 0x10000)
      out += static_cast<char>(0xE0 | (c >> 12)), out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
          out += static_cast<char>(0x80 | (c & 0x3F));
    else
      out += static_cast<char>(0xF0 | (c >> 18)), out += static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
          out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)), out += static_cast<char>(0x80 | (c & 0x3F));
  }
  // Starts at the opening quote and leaves the cursor past the closing one. Unescaped bytes from
  // 0x20 up are copied without a UTF-8 check; verify_package makes that check before it parses.
  std::string string() {
    ++i_;  // the opening quote
    std::string out;
    for (;;) {
      if (i_ >= s_.size()) fail();
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return out;
      }
      if (static_cast<unsigned char>(c) < 0x20) fail();
      if (c != '\\') {
        out += c;
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) fail();
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            const std::size_t save = i_;
            i_ += 2;
            const unsigned low = hex4();
            if (low >= 0xDC00 && low <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            else i_ = save;
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) fail();  // a lone surrogate cannot be written as UTF-8
          put(out, cp);
          break;
        }
        default: fail();
      }
    }
  }
  std::string_view s_;
  std::size_t i_ = 0;
};

void write_string(std::string& out, const std::string& s) {
  out += '"';
  // As unsigned char, UTF-8 bytes from 0x80 up are not mistaken for control characters below 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// The signature covers exactly this output, so a change to spacing, escapes, key order or number
// text makes packages already signed fail. {"b": 1, "a": [true, null]} is written as
// {"a":[true,null],"b":1}.
void write_canonical(std::string& out, const Value& v) {
  switch (v.kind) {
    case Value::Null: out += "null"; return;
    case Value::Bool: out += v.boolean ? "true" : "false"; return;
    case Value::Int: out += v.text; return;
    case Value::Float: out += quorvel::json::float_text(v.number); return;
    case Value::String: write_string(out, v.text); return;
    case Value::Array: {
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i) out += ',';
        write_canonical(out, v.items[i]);
      }
      out += ']';
      return;
    }
    case Value::Object: {
      // Pointers are sorted so that the tree stays unchanged and no member is copied. std::string
      // compares bytes as unsigned values, which for UTF-8 is code point order.
      std::vector<const std::pair<std::string, Value>*> sorted;
      for (const auto& m : v.members) sorted.push_back(&m);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
      out += '{';
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        if (i) out += ',';
        write_string(out, sorted[i]->first);
        out += ':';
        write_canonical(out, sorted[i]->second);
      }
      out += '}';
      return;
    }
  }
}

// The value for field reads (integers past 64 bits become floats).
json to_json(const Value& v) {
  switch (v.kind) {
    case Value::Null: return nullptr;
    case Value::Bool: return v.boolean;
    case Value::Int: {
      // strtoll and strtoull report an out-of-range number through errno and do not clear it on
      // success, so it must be zero beforehand.
      errno = 0;
      char* end = nullptr;
      if (v.text[0] == '-') {
        const long long n = std::strtoll(v.text.c_str(), &end, 10);
        if (errno == 0) return n;
      } else {
        // Numbers without a sign are stored as unsigned, which doubles the reach:
        // 18446744073709551615 stays exact, and one more becomes a float. verify_package relies on
        // the signed and unsigned kinds when it checks sizes.
        const unsigned long long n = std::strtoull(v.text.c_str(), &end, 10);
        if (errno == 0) return n;
      }
      return std::strtod(v.text.c_str(), nullptr);
    }
    case Value::Float: return v.number;
    case Value::String: return v.text;
    case Value::Array: {
      json a = json::array();
      for (const auto& i : v.items) a.push_back(to_json(i));
      return a;
    }
    case Value::Object: {
      json o = json::object();
      for (const auto& [k, m] : v.members) o[k] = to_json(m);
      return o;
    }
  }
  return nullptr;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream need not set errno when it fails to open, so ENOENT stands in for a zero that would
  // read as success.
  if (!in) throw std::system_error(errno ? errno : ENOENT, std::generic_category(), path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file of the package root the verification reads whole (`name` as the
// administrator is told it). Missing, or not a file (a folder, or a path
// through a file where a folder should be): the package lacks it.
std::string read_package_file(const fs::path& root, const std::string& relative, const std::string& name) {
  const fs::path path = root / relative;
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) {
    throw_file_error(std::make_error_code(std::errc::no_such_file_or_directory), path.string(),
                     name + " ausente no pacote.");
  }
  try {
    return read_file(path);
  } catch (const std::system_error& e) {
    rethrow_as_file_error(e, "Falha ao ler " + name + " do pacote: " + file_error_cause(e.code()) + ".");
  }
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // A NUL byte is valid UTF-8 and is stepped over without asking sequence_length, whose zero
    // result means an invalid sequence here.
    if (s[i] == '\0') {
      ++i;
      continue;
    }
    const std::size_t n = utf8::sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Returns the bytes unchanged, a leading byte-order mark included; callers that parse the text
// remove the mark themselves.
std::string utf8_text(const std::string& bytes, const char* what) {
  if (!valid_utf8(bytes)) throw ContentError(std::string(what) + " não é texto UTF-8.");
  return bytes;
}

// Compares the paths as text, without looking at the disk; links are dealt with separately through
// resolved().
bool lexically_same(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

void write_entry(ZipReader& reader, const ZipEntry& entry, const fs::path& destination) {
  // O_EXCL makes a second entry for the same path fail instead of overwriting the first, and
  // entry_failure_text reports that as a repeated path. O_NOFOLLOW refuses a link as the last
  // part.
  const int fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), destination.string());
  try {
    reader.read(entry, [&](std::string_view chunk) {
      std::size_t done = 0;
      // write may accept only part of a chunk, so the loop goes on from the first unwritten byte;
      // an interrupted call is simply tried again.
      while (done < chunk.size()) {
        const ssize_t n = ::write(fd, chunk.data() + done, chunk.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          throw std::system_error(errno, std::generic_category(), destination.string());
        }
        done += static_cast<std::size_t>(n);
      }
    });
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Some file systems report a failed write only at close, so its result counts as part of writing
  // the entry.
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), destination.string());
}

std::string joined(const std::vector<std::string>& segments) {
  std::string out;
  for (const auto& s : segments) out += (out.empty() ? "" : "/") + s;
  return out;
}

// What is wrong with the package when an entry cannot be written where its
// name puts it; a failure of the server's disk is told by its cause.
std::string entry_failure_text(const std::error_code& code, const std::string& name) {
  if (code == std::errc::file_exists || code == std::errc::is_a_directory) return "Caminho repetido no pacote: " + name;
  if (code == std::errc::not_a_directory) return "Arquivo no lugar de uma pasta no pacote: " + name;
  if (code == std::errc::filename_too_long) return "Nome de entrada longo demais no pacote.";
  return "Falha ao gravar a entrada " + name + " do pacote: " + file_error_cause(code) + ".";
}

// Writes one entry (a folder, or a file and its missing parents) at
// `destination`.
void extract_entry(ZipReader& reader, const ZipEntry& entry, bool folder, const fs::path& destination,
                   const std::string& name) {
  try {
    if (folder) {
      // Succeeds when the folder already exists, so a folder entry may come after the files inside
      // it, whose missing parents are created below.
      fs::create_directories(destination);
    } else {
      fs::create_directories(destination.parent_path());
      write_entry(reader, entry, destination);
    }
  } catch (const FileError&) {
    throw;  // the archive could not be read: already in the channel's words
  } catch (const std::system_error& e) {
    rethrow_as_file_error(e, entry_failure_text(e.code(), name));
  }
}

// `path` with every link followed (a last part that does not exist yet is
// kept as it is).
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  if (ec) throw_file_error(ec, path.string(), "Falha ao resolver a pasta de extração: " + file_error_cause(ec) + ".");
  return out;
}

// Deletes the extraction folder, if present, and creates it again with
// owner-only access.
void renew_target(const fs::path& target) {
  try {
    std::error_code ec;
    // symlink_status also finds a link whose target is gone, and remove_all deletes a link itself
    // and not what it points to.
    if (fs::exists(fs::symlink_status(target, ec))) fs::remove_all(target);
    // Creates just the last level, so the staging folder above it must already exist.
    fs::create_directory(target);
    // Replacing the permissions gives the same owner-only result whatever the process umask is.
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
  } catch (const std::system_error& e) {
    rethrow_as_file_error(e, "Falha ao preparar a pasta de extração: " + file_error_cause(e.code()) + ".");
  }
}

// Every regular file below the package root, as its path relative to it.
std::vector<std::string> package_files(const fs::path& root) {
  std::vector<std::string> out;
  try {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      // Links are judged as links and so are not listed; extraction refuses link entries
      // beforehand. The generic form uses '/', which matches the names verify_package puts in its
      // signed set.
      if (fs::is_regular_file(it->symlink_status())) out.push_back(fs::relative(it->path(), root).generic_string());
    }
  } catch (const std::system_error& e) {
    rethrow_as_file_error(e,
                          "Falha ao percorrer os arquivos extraídos do pacote: " + file_error_cause(e.code()) + ".");
  }
  return out;
}

std::string package_file_digest(const fs::path& file, const std::string& name) {
  try {
    return signature::sha256_file_hex(file.string());
  } catch (const std::system_error& e) {
    rethrow_as_file_error(e, "Falha ao ler o arquivo " + name + " do pacote: " + file_error_cause(e.code()) + ".");
  }
}

}  // namespace

// Splits an entry name into clean parts, dropping empty and "." ones: "r\.\a//b/" gives r, a, b.
// "/x", "a/../b" and "C:/x" are refused. Extraction and the signed list both use it, so the two
// agree on what a name means.
std::vector<std::string> safe_archive_name(const std::string& name) {
  std::string n = name;
  // Done before any test, so that a ".." written between backslashes is split out and seen.
  std::replace(n.begin(), n.end(), '\\', '/');
  if (!n.empty() && n.front() == '/') throw UpdateError("Pacote contém caminho inválido.");
  std::vector<std::string> segments;
  std::size_t start = 0;
  // With <=, a name ending in '/' gets one last pass with an empty part, and an empty name gets
  // its single pass, which leaves no parts and is refused below.
  while (start <= n.size()) {
    const auto slash = n.find('/', start);
    const std::string seg = n.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (!seg.empty() && seg != ".") {
      // On Windows a colon can introduce a drive or an alternate data stream, so it is refused in
      // any part.
      if (seg == ".." || seg.find(':') != std::string::npos) throw UpdateError("Pacote contém caminho inválido.");
      segments.push_back(seg);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (segments.empty()) throw UpdateError("Pacote contém caminho inválido.");
  return segments;
}

// Gives the same canonical text that verify_package checks the signature against, but leaves a
// byte-order mark in place, which the parser then refuses.
std::string json_canonical(const std::string& json_text) {
  Value v = Parser(json_text).document();
  std::string out;
  write_canonical(out, v);
  return out;
}

// The key is read from the configured release root and not from the extracted package, so a
// package cannot bring the key it is judged by.
fs::path signing_key_path() { return config::paths().release_root / "install" / "update-signing-key.pem"; }

namespace detail {

fs::path extract_with_limits(const fs::path& archive, const fs::path& target, const std::string& version,
                             const ProgressFn& progress, const ExtractLimits& limits) {
  const fs::path stage = stage_root();
  // The target is about to be deleted and made again, so just the one folder inside the staging
  // area is accepted, whatever the caller passes.
  if (!lexically_same(target, stage / "extracted") || target.filename() != "extracted") {
    throw UpdateError("Destino de extração não corresponde à pasta protegida.");
  }
  std::error_code ec;
  const fs::path resolved_stage = resolved(stage);
  // A path with the right text can still lead elsewhere through a link, so the resolved places are
  // compared too. This has to come before renew_target, which deletes.
  if (fs::is_symlink(fs::symlink_status(target, ec)) || resolved(target) != resolved_stage / "extracted") {
    throw UpdateError("Destino de extração inválido ou redirecionado.");
  }
  if (fs::is_regular_file(fs::symlink_status(target, ec))) throw UpdateError("Destino de extração não é uma pasta.");
  renew_target(target);

  const std::string root_name = "esus-quorvel-" + version + "-windows-x64";
  std::uint64_t total_declared = 0;
  ZipReader reader(archive.string());
  // The announced count can stop an oversized archive before its entries are listed; the real
  // count is checked again afterwards, since the two may differ.
  if (reader.announced_entries() > limits.entries) throw UpdateError("Pacote contém arquivos demais.");
  const std::vector<ZipEntry> entries = reader.entries();
  if (entries.size() > limits.entries) throw UpdateError("Pacote contém arquivos demais.");
  const auto count = static_cast<std::int64_t>(entries.size());
  std::int64_t number = 0;
  for (const ZipEntry& entry : entries) {
    ++number;
    const std::vector<std::string> segments = safe_archive_name(entry.name);
    if (segments.front() != root_name) throw UpdateError("Pacote contém arquivo fora da pasta de release.");
    // Adds up the sizes the archive declares, so an entry that would take the total over the limit
    // is refused before any of it is written.
    total_declared += entry.size;
    if (total_declared > limits.unpacked_bytes) throw UpdateError("Pacote expandido excede o limite.");
    // The upper 16 bits can hold a Unix mode, and 0xF000 selects its file type. 0x81A40000 gives
    // 0x81A4 and then 0x8000, a regular file; 0x4000 is a folder, 0xA000 a link, and 0 means no
    // type was recorded.
    const std::uint32_t type = (entry.external_attributes >> 16) & 0xF000;
    if (type == 0xA000) throw UpdateError("Pacote contém link simbólico.");
    std::string unified = entry.name;
    std::replace(unified.begin(), unified.end(), '\\', '/');
    // A trailing slash marks a folder. It is read from the entry's own name because
    // safe_archive_name drops it.
    const bool folder = !unified.empty() && unified.back() == '/';
    // Anything but a plain file or folder (a device, a pipe, a socket).
    if (type != 0 && type != 0x8000 && type != 0x4000) {
      throw UpdateError("Pacote contém entrada que não é arquivo nem pasta.");
    }
    // The path is put together from the cleaned parts and not from the raw name, so it stays below
    // target.
    fs::path destination = target;
    for (const auto& s : segments) destination /= s;
    extract_entry(reader, entry, folder, destination, joined(segments));
    if (progress) progress(number, count);
  }
  const fs::path root = target / root_name;
  // An archive with no entries gets this far without an error, so the root folder and the
  // installer are looked for on disk.
  if (!fs::is_directory(fs::symlink_status(root, ec)) ||
      !fs::is_regular_file(fs::symlink_status(root / "install" / "install-windows.ps1", ec))) {
    throw UpdateError("Instalador Windows ausente no pacote.");
  }
  return root;
}

}  // namespace detail

fs::path extract_windows(const fs::path& archive, const fs::path& target, const std::string& version,
                         const ProgressFn& progress) {
  return detail::extract_with_limits(archive, target, version, progress, ExtractLimits{});
}

// Needs a release record with version and platform, as validate_release builds it. The signature
// is verified before the file list is used, because the list decides which files are accepted.
std::string verify_package(const fs::path& root, const json& release, const ProgressFn& progress) {
  const std::string version = release["version"].get<std::string>();
  const std::string platform = release["platform"].get<std::string>();

  // UTF-8, read as the signed manifest is: a leading byte-order mark is
  // passed over (the file's bytes are still checked against the signed list).
  const std::string manifest_bytes =
      utf8_text(read_package_file(root, "manifest.json", "manifest.json"), "manifest.json");
  json manifest;
  try {
    manifest = quorvel::json::parse_or_throw(utf8::without_bom(manifest_bytes));
  } catch (const nlohmann::json::exception& e) {
    // Where the text stops being JSON is for the log; the administrator is
    // told what is wrong.
    log::warn_with_trace(*log::channel("app.update_channel"), e, "manifest.json do pacote ilegivel");
    throw ContentError("manifest.json não é um JSON válido.");
  }
  if (!manifest.is_object()) throw ContentError("manifest.json não é um objeto JSON.");
  // A missing field reads as null, which equals none of the expected strings, so one test covers
  // absent, mistyped and different values.
  if (manifest.value("name", json()) != json("esus-quorvel-selvan-build") || manifest.value("version", json()) != json(version) ||
      manifest.value("platform", json()) != json(platform)) {
    throw UpdateError("Manifesto do pacote não corresponde ao release.");
  }

  const std::string signed_bytes =
      read_package_file(root, "app/config/integrity_manifest.json", "integrity_manifest.json");
  const std::string signed_text = utf8_text(signed_bytes, "integrity_manifest.json");
  // The text is parsed once, and both the fields read below and the canonical text come from this
  // tree. What is checked is therefore exactly what was signed, repeated keys included.
  const Value parsed = Parser(utf8::without_bom(signed_text)).document();
  const json integrity = to_json(parsed);
  if (!integrity.is_object()) throw ContentError("integrity_manifest.json não é um objeto JSON.");
  const json schema = integrity.value("schema", json());
  const bool schema_one = schema.is_number() && schema.get<double>() == 1.0;
  if (!schema_one || integrity.value("app_version", json()) != json(version) ||
      integrity.value("platform", json()) != json(platform)) {
    throw UpdateError("Manifesto de integridade incompatível.");
  }

  std::string sig_text = utf8_text(
      read_package_file(root, "app/config/integrity_manifest.sig", "integrity_manifest.sig"), "integrity_manifest.sig");
  // Blanks around the signature, such as a final newline, are cut before the strict decoding. A
  // file of blanks alone gives an empty string.
  const auto b = sig_text.find_first_not_of(" \t\r\n\f\v");
  const auto e = sig_text.find_last_not_of(" \t\r\n\f\v");
  sig_text = b == std::string::npos ? std::string() : sig_text.substr(b, e - b + 1);
  const auto sig = signature::base64_decode_strict(sig_text);
  if (!sig) throw ContentError("Assinatura do pacote ilegível.");

  std::string pem;
  try {
    pem = read_file(signing_key_path());
  } catch (const std::system_error&) {
    throw UpdateError("Chave pública de atualização indisponível na instalação.");
  }
  std::optional<signature::RsaPublicKey> key;
  try {
    key.emplace(signature::RsaPublicKey::from_pem(pem));
  } catch (const signature::KeyError&) {
    throw UpdateError("Chave pública de atualização indisponível na instalação.");
  }
  if (key->bits() < 2048) throw UpdateError("Chave pública de atualização indisponível na instalação.");
  std::string canonical;
  write_canonical(canonical, parsed);
  // The signature is checked over the canonical text, so different spacing or key order in the
  // file does not matter, while any changed value does.
  if (!key->verify_pss_sha256_max_salt(canonical, *sig)) throw UpdateError("Assinatura do pacote não confere.");

  if (!integrity.contains("files") || !integrity["files"].is_array() || integrity["files"].empty()) {
    throw UpdateError("Lista de arquivos assinados ausente.");
  }
  const json& files = integrity["files"];
  std::set<std::string> signed_names;
  const auto total = static_cast<std::int64_t>(files.size());
  std::int64_t number = 0;
  for (const json& item : files) {
    ++number;
    if (!item.is_object()) throw UpdateError("Item inválido no manifesto assinado.");
    const json path = item.value("path", json());
    // A missing, null or otherwise empty path leaves the name empty, and safe_archive_name refuses
    // it with the same message as a path of the wrong type.
    std::string name_text;
    if (path.is_string()) name_text = path.get<std::string>();
    else if (quorvel::json::truthy(path)) throw UpdateError("Pacote contém caminho inválido.");
    const std::vector<std::string> segments = safe_archive_name(name_text);
    const std::string name = joined(segments);
    // Names are compared after cleaning, so "a//b" and "a/b" count as the same file.
    if (!signed_names.insert(name).second) throw UpdateError("Arquivo duplicado no manifesto assinado.");
    fs::path file = root;
    for (const auto& s : segments) file /= s;
    std::error_code ec;
    // The link itself is examined, so a link to a file with the right contents does not pass as
    // that file.
    const auto st = fs::symlink_status(file, ec);
    const json size = item.value("size", json());
    // A wrong size is refused before the file is hashed. The last two tests are needed because a
    // failed file_size returns the largest uintmax_t, which is also what a signed size of -1
    // converts to.
    if (!fs::is_regular_file(st) || !size.is_number_integer() ||
        static_cast<std::uintmax_t>(fs::file_size(file, ec)) != size.get<std::uintmax_t>() || ec ||
        (size.is_number_integer() && !size.is_number_unsigned() && size.get<std::int64_t>() < 0)) {
      throw UpdateError("Arquivo do pacote ausente ou modificado.");
    }
    const std::string digest = package_file_digest(file, name);
    if (item.value("sha256", json()) != json(digest)) throw UpdateError("Hash de arquivo do pacote não confere.");
    if (progress) progress(number, total);
  }
  // manifest.json was read above before anything vouched for it; requiring it in the signed list
  // ties its contents to the signature, and the two scripts likewise.
  for (const char* required : {"manifest.json", "install/install-windows.ps1", "install/apply-update-windows.ps1"}) {
    if (!signed_names.count(required)) {
      throw UpdateError("Manifesto principal ou instalador não consta da lista assinada.");
    }
  }
  // The loop above shows that each signed file is present; this one shows that nothing else is.
  // The manifest and its signature are passed over, since they are what the signature check itself
  // reads.
  for (const std::string& rel : package_files(root)) {
    if (rel == "app/config/integrity_manifest.json" || rel == "app/config/integrity_manifest.sig") continue;
    if (!signed_names.count(rel)) throw UpdateError("Pacote contém arquivo não assinado.");
  }
  // The digest is of the file's bytes as stored, byte-order mark and spacing included, and not of
  // the canonical text.
  return digest::sha256_hex(signed_bytes);
}

}  // namespace quorvel::update
