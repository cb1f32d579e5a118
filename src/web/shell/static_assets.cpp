#include "web/shell/static_assets.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_error.hpp"
#include "config/installation.hpp"
#include "platform/ascii.hpp"
#include "platform/file_stamp.hpp"
#include "web/shell/runtime_assets.hpp"

namespace quorvel::web {

namespace fs = std::filesystem;
using http::Request;
using http::Response;
using json = nlohmann::ordered_json;
using detail::MEMORY_STATIC_MAX_BYTES;
using detail::IO_THREAD_READ_MAX_BYTES;

namespace {

using ascii::lower;

// Suffixes a packaged asset may have; the ones worth a gzip sibling; the ones
// a browser may keep for an hour.
const std::set<std::string>& ALLOWED_STATIC_EXTS() {
  static const std::set<std::string> s = {".css", ".csv", ".eot", ".gif",  ".ico",  ".jpeg", ".jpg", ".js",  ".json",
                                          ".map", ".pdf", ".png", ".svg",  ".ttf",  ".webp", ".woff", ".woff2"};
  return s;
}
const std::set<std::string>& COMPRESSIBLE_STATIC_EXTS() {
  static const std::set<std::string> s = {".css", ".js", ".json", ".svg"};
  return s;
}
const std::set<std::string>& CACHEABLE_STATIC_EXTS() {
  static const std::set<std::string> s = [] {
    std::set<std::string> out = ALLOWED_STATIC_EXTS();
    out.erase(".json");
    out.erase(".map");
    out.erase(".csv");
    return out;
  }();
  return s;
}

// Media type of a suffix ("" for none).
std::string static_media_type(const std::string& suffix) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".css", "text/css"},        {".js", "application/javascript"},
      {".svg", "image/svg+xml"},   {".png", "image/png"},
      {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},       {".webp", "image/webp"},
      {".ico", "image/x-icon"},    {".woff", "font/woff"},
      {".woff2", "font/woff2"},    {".ttf", "font/ttf"},
      {".eot", "application/vnd.ms-fontobject"},
      {".json", "application/json"}, {".pdf", "application/pdf"},
  };
  auto it = types.find(suffix);
  return it == types.end() ? std::string() : it->second;
}

// Whether "gzip" is one of the Accept-Encoding items (their weights ignored).
bool _client_accepts_gzip(const Request& request) {
  std::string header = lower(request.headers.value("accept-encoding"));
  std::size_t start = 0;
  while (start <= header.size()) {
    auto comma = header.find(',', start);
    std::string item = header.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    auto semi = item.find(';');
    if (semi != std::string::npos) item = item.substr(0, semi);
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    if (b != std::string::npos && item.substr(b, e - b + 1) == "gzip") return true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return false;
}

// Which file a path leads to and its version, from one stat.
using FileStat = file_stamp::Stamp;

std::optional<FileStat> stat_regular(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_stamp::stamp_of(st);
}
std::optional<FileStat> stat_regular(const fs::path& path) { return stat_regular(path.c_str()); }

std::string hex(unsigned long long v) {
  static constexpr char digits[] = "0123456789abcdef";
  char buf[17];
  int i = 16;
  buf[i] = '\0';
  do {
    buf[--i] = digits[v & 15];
    v >>= 4;
  } while (v && i > 0);
  return std::string(buf + i, static_cast<std::size_t>(16 - i));
}

// The whole answer of a small file, built once per file version: its bytes
// and headers, keyed by path, modification time (ns), size and the suffix
// the request named (which gives the media type and the cache lifetime).
class StaticMemo {
public:
  static constexpr std::size_t kCapacity = 256;
  using Build = std::function<Response(std::string bytes)>;

  std::shared_ptr<const Response> get(const std::string& path, long long mtime_ns, std::uintmax_t size,
                                      const std::string& suffix, const Build& build) {
    Key key{path, mtime_ns, size, suffix};
    {
      std::lock_guard lock(mutex_);
      auto it = index_.find(key);
      if (it != index_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
    }
    // On the server's I/O thread only small files are read from disk.
    if (size > IO_THREAD_READ_MAX_BYTES) http::hand_to_worker();
    std::string bytes;
    {
      std::ifstream in(path, std::ios::binary);
      if (!in) throw std::runtime_error("Arquivo estatico ilegivel: " + path);
      bytes.resize(size);
      in.read(bytes.data(), static_cast<std::streamsize>(size));
      bytes.resize(static_cast<std::size_t>(in.gcount()));
    }
    auto answer = std::make_shared<const Response>(build(std::move(bytes)));
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it != index_.end()) return it->second->second;
    order_.emplace_front(key, answer);
    index_[key] = order_.begin();
    while (order_.size() > kCapacity) {
      index_.erase(order_.back().first);
      order_.pop_back();
    }
    return answer;
  }

private:
  struct Key {
    std::string path;
    long long mtime_ns;
    std::uintmax_t size;
    std::string suffix;
    bool operator==(const Key& o) const {
      return mtime_ns == o.mtime_ns && size == o.size && path == o.path && suffix == o.suffix;
    }
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      std::size_t h = std::hash<std::string>()(k.path);
      h ^= std::hash<long long>()(k.mtime_ns) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      h ^= std::hash<std::uintmax_t>()(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      h ^= std::hash<std::string>()(k.suffix) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      return h;
    }
  };
  using Entry = std::pair<Key, std::shared_ptr<const Response>>;
  std::mutex mutex_;
  std::list<Entry> order_;
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
};

// Where a packaged path led last time: the resolved file and what one stat
// of the unresolved path said then. A request whose path still leads to that
// same file (device, inode, modification time, size) is served without
// resolving the path again; any change resolves it anew.
class ResolvedPaths {
public:
  static constexpr std::size_t kCapacity = 1024;

  std::optional<fs::path> find(const std::string& joined, const FileStat& now) {
    std::lock_guard lock(mutex_);
    auto it = known_.find(joined);
    if (it == known_.end() || !(it->second.st == now)) return std::nullopt;
    return it->second.resolved;
  }
  void remember(const std::string& joined, const fs::path& resolved, const FileStat& st) {
    std::lock_guard lock(mutex_);
    if (known_.size() >= kCapacity && !known_.count(joined)) known_.clear();
    known_.insert_or_assign(joined, Entry{resolved, st});
  }

private:
  struct Entry {
    fs::path resolved;
    FileStat st;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> known_;
};

ResolvedPaths& resolved_paths() {
  static ResolvedPaths paths;
  return paths;
}

// The public folder joined with a relative path that takes no step up, else
// "" (such a path is always resolved in full).
std::string direct_public_path(const std::string& asset_path) {
  if (asset_path.empty() || asset_path.front() == '/' || asset_path.find('\0') != std::string::npos) return {};
  std::size_t pos = 0;
  while (pos <= asset_path.size()) {
    std::size_t slash = asset_path.find('/', pos);
    std::size_t end = slash == std::string::npos ? asset_path.size() : slash;
    if (asset_path.compare(pos, end - pos, "..") == 0) return {};
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  std::string joined = config::paths().public_dir.native();
  if (joined.empty()) return {};
  if (joined.back() != '/') joined += '/';
  joined += asset_path;
  return joined;
}

StaticMemo& static_memo() {
  static StaticMemo memo;
  return memo;
}

using ByteRange = std::pair<std::uintmax_t, std::uintmax_t>;  // first and last byte, inclusive

// The byte ranges a "bytes=..." header asks of a file of `size` bytes, in
// file order, overlapping and adjacent ones joined. Empty (the whole file) for
// a header that does not parse and for one that names no byte of the file.
std::vector<ByteRange> byte_ranges(std::string_view header, std::uintmax_t size) {
  if (header.rfind("bytes=", 0) != 0 || size == 0) return {};
  auto number = [](std::string_view t) -> std::optional<std::uintmax_t> {
    if (t.empty() || t.size() > 19 || t.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    return std::stoull(std::string(t));
  };
  auto trim = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    return t;
  };
  std::vector<ByteRange> out;
  std::string_view rest = header.substr(6);
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = trim(rest.substr(0, comma));
    if (!piece.empty()) {
      const std::size_t dash = piece.find('-');
      if (dash == std::string_view::npos) return {};
      const std::string_view a = piece.substr(0, dash), b = piece.substr(dash + 1);
      if (a.empty()) {
        auto n = number(b);
        if (!n) return {};
        if (*n > 0) out.emplace_back(size - std::min<std::uintmax_t>(*n, size), size - 1);
      } else {
        auto first = number(a);
        if (!first) return {};
        std::uintmax_t last = size - 1;
        if (!b.empty()) {
          auto l = number(b);
          if (!l || *l < *first) return {};
          last = std::min(*l, size - 1);
        }
        if (*first < size) out.emplace_back(*first, last);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::sort(out.begin(), out.end());
  std::vector<ByteRange> joined;
  for (const auto& r : out) {
    if (!joined.empty() && r.first <= joined.back().second + 1) {
      joined.back().second = std::max(joined.back().second, r.second);
    } else {
      joined.push_back(r);
    }
  }
  return joined;
}

// A piece of a streamed answer: `text` as it is, then `length` bytes of the
// file from `offset`.
struct Segment {
  std::string text;
  std::uintmax_t offset = 0, length = 0;
};

Response stream_segments(const fs::path& file, std::vector<Segment> segments, const std::string& type) {
  std::uintmax_t total = 0;
  for (const auto& s : segments) total += s.text.size() + s.length;
  Response r = Response::streamed(
      [file, segments = std::move(segments)](http::BodyWriter& out) {
        // A file that cannot be read to the length announced cuts the answer
        // (the connection closes short of it), so the client sees it failed.
        const auto cut = [&file] { throw std::runtime_error("arquivo encurtado ou ilegivel: " + file.string()); };
        std::ifstream in(file, std::ios::binary);
        if (!in) cut();
        std::vector<char> buf(256 * 1024);
        for (const auto& s : segments) {
          if (!s.text.empty() && !out.write(s.text)) return;
          if (s.length == 0) continue;
          in.clear();
          in.seekg(static_cast<std::streamoff>(s.offset));
          std::uintmax_t left = s.length;
          while (left > 0 && in) {
            std::size_t want = static_cast<std::size_t>(std::min<std::uintmax_t>(left, buf.size()));
            in.read(buf.data(), static_cast<std::streamsize>(want));
            auto got = static_cast<std::size_t>(in.gcount());
            if (got == 0) cut();
            if (!out.write(std::string_view(buf.data(), got))) return;
            left -= got;
          }
          if (left > 0) cut();
        }
      },
      type);
  r.headers.set("content-length", std::to_string(total));
  return r;
}

std::string multipart_boundary() {
  static constexpr char digits[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  for (int i = 0; i < 32; ++i) out += digits[device() % 16];
  return out;
}

// "Thu, 01 Jan 2026 00:00:00 GMT".
std::string http_date(long long seconds) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto two = [](std::string& out, int v) {
    out += static_cast<char>('0' + v / 10);
    out += static_cast<char>('0' + v % 10);
  };
  std::string out;
  out.reserve(29);
  out += days[tm.tm_wday];
  out += ", ";
  two(out, tm.tm_mday);
  out += ' ';
  out += months[tm.tm_mon];
  out += ' ';
  out += std::to_string(tm.tm_year + 1900);
  out += ' ';
  two(out, tm.tm_hour);
  out += ':';
  two(out, tm.tm_min);
  out += ':';
  two(out, tm.tm_sec);
  out += " GMT";
  return out;
}

// The file inside the public folder, or common::HttpError 404 "Arquivo não encontrado.".
fs::path _resolve_public_path(const std::string& asset_path) {
  auto resolved = web::resolve_inside(config::paths().public_dir, asset_path);
  if (!resolved) throw common::HttpError(404, "Arquivo não encontrado.");
  return *resolved;
}

// The answer for a regular file already looked up (`plain`: its own stat).
Response static_response_of(const Request& request, const fs::path& file, const std::string& suffix,
                            std::optional<FileStat> plain) {
  const std::string media = static_media_type(suffix);
  fs::path send = file;
  bool encoded = false;
  if (!plain) throw std::runtime_error("Arquivo estatico indisponivel: " + file.string());
  FileStat st = *plain;
  if (COMPRESSIBLE_STATIC_EXTS().count(suffix) && _client_accepts_gzip(request)) {
    fs::path gz = file;
    gz += ".gz";
    if (auto sibling = stat_regular(gz); sibling && sibling->mtime_ns >= plain->mtime_ns) {
      send = gz;
      encoded = true;
      st = *sibling;
    }
  }
  // Header names and values are our own (no outside text), so they go in unchecked.
  auto last_modified_of = [&] { return http_date(st.mtime_ns / 1000000000LL); };
  auto etag_of = [&] { return "\"" + hex(static_cast<unsigned long long>(st.mtime_ns)) + "-" + hex(st.size) + "\""; };
  auto add_headers = [&](Response& r) {
    const std::string last_modified = last_modified_of();
    const std::string etag = etag_of();
    // The file is what its suffix says: a browser never takes it for a script or a page.
    r.headers.add_unchecked("x-content-type-options", "nosniff");
    r.headers.add_unchecked("accept-ranges", "bytes");
    r.headers.add_unchecked("last-modified", last_modified);
    r.headers.add_unchecked("etag", etag);
    if (encoded) {
      r.headers.add_unchecked("content-encoding", "gzip");
      r.headers.add_unchecked("vary", "Accept-Encoding");
    }
    if (CACHEABLE_STATIC_EXTS().count(suffix)) r.headers.add_unchecked("cache-control", "public, max-age=3600");
  };

  if (st.size <= MEMORY_STATIC_MAX_BYTES) {
    // The per-process memo (256 entries, least recently used evicted).
    auto answer = static_memo().get(send.string(), st.mtime_ns, st.size, suffix, [&](std::string bytes) {
      Response r;
      r.status = 200;
      r.headers.reserve(8);
      r.body = std::move(bytes);
      if (!media.empty()) r.headers.add_unchecked("content-type", media);
      add_headers(r);
      return r;
    });
    return *answer;
  }
  const std::string last_modified = last_modified_of();
  const std::string etag = etag_of();
  const std::string type = media.empty() ? "application/octet-stream" : media;
  std::vector<ByteRange> ranges;
  if (auto range = request.header("range")) {
    bool honour = true;
    if (auto if_range = request.header("if-range")) honour = *if_range == etag || *if_range == last_modified;
    if (honour) ranges = byte_ranges(*range, st.size);
  }
  auto content_range = [&](const ByteRange& b) {
    return "bytes " + std::to_string(b.first) + "-" + std::to_string(b.second) + "/" + std::to_string(st.size);
  };
  Response r;
  if (ranges.empty()) {
    r = stream_segments(send, {Segment{"", 0, st.size}}, type);
  } else if (ranges.size() == 1) {
    r = stream_segments(send, {Segment{"", ranges[0].first, ranges[0].second - ranges[0].first + 1}}, type);
    r.status = 206;
    r.headers.add_unchecked("content-range", content_range(ranges[0]));
  } else {
    // Several ranges: one part per range, each with its own type and range.
    const std::string boundary = multipart_boundary();
    std::vector<Segment> parts;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      parts.push_back(Segment{(i ? "\r\n--" : "--") + boundary + "\r\nContent-Type: " + type +
                                  "\r\nContent-Range: " + content_range(ranges[i]) + "\r\n\r\n",
                              ranges[i].first, ranges[i].second - ranges[i].first + 1});
    }
    parts.push_back(Segment{"\r\n--" + boundary + "--\r\n", 0, 0});
    r = stream_segments(send, std::move(parts), "multipart/byteranges; boundary=" + boundary);
    r.status = 206;
  }
  add_headers(r);
  return r;
}

}  // namespace

bool _is_public_asset_request(std::string_view path) {
  std::size_t i = 0;
  while (i < path.size() && path[i] == '/') ++i;
  const std::string_view rest = path.substr(i);  // the path after "/"
  auto starts = [&](std::string_view prefix) { return rest.substr(0, prefix.size()) == prefix; };
  if (starts("home/runtime-assets/") || starts("runtime-assets/")) {
    return web::ALLOWED_LOGO_SUFFIXES().count(web::suffix_of(rest)) > 0;
  }
  if (starts("home/assets/") || starts("home/assets-v/") || starts("assets/") || starts("assets-v/")) {
    return ALLOWED_STATIC_EXTS().count(web::suffix_of(rest)) > 0;
  }
  return false;
}

bool _is_public_file_request(const Request& request, const http::Router& router) {
  if (request.method != "GET" || !ALLOWED_STATIC_EXTS().count(web::suffix_of(request.path))) return false;
  if (router.serving_route(request.method, request.path) != "legacy_fallback") return false;
  std::size_t at = 0;
  while (at < request.path.size() && request.path[at] == '/') ++at;
  const auto file = web::resolve_inside(config::paths().public_dir, request.path.substr(at));
  return file && stat_regular(*file).has_value();
}

Response packaged_asset(const Request& request, const std::string& asset_path) {
  const std::string suffix = web::suffix_of(asset_path);
  if (!ALLOWED_STATIC_EXTS().count(suffix)) throw common::HttpError(404, "Arquivo nao encontrado.");
  // One stat of the path as named: when it still leads to the file found
  // last time, that resolution stands.
  const std::string joined = direct_public_path(asset_path);
  std::optional<FileStat> now = joined.empty() ? std::nullopt : stat_regular(joined.c_str());
  if (now) {
    if (auto known = resolved_paths().find(joined, *now)) return static_response_of(request, *known, suffix, now);
  }
  fs::path file = _resolve_public_path(asset_path);
  auto st = stat_regular(file);
  if (!st) throw common::HttpError(404, "Arquivo nao encontrado.");
  if (now && *now == *st) resolved_paths().remember(joined, file, *st);
  return static_response_of(request, file, suffix, st);
}

Response runtime_logo_asset(const Request& request, const std::string& asset_name) {
  const std::string suffix = web::suffix_of(asset_name);
  if (!web::ALLOWED_LOGO_SUFFIXES().count(suffix)) throw common::HttpError(404, "Arquivo nao encontrado.");
  auto path = web::runtime_logo_path(json(asset_name));
  auto st = path ? stat_regular(*path) : std::nullopt;
  if (!st) throw common::HttpError(404, "Arquivo nao encontrado.");
  return static_response_of(request, *path, suffix, st);
}

Response legacy_fallback(const Request& request, const std::string& asset_path) {
  const std::string suffix = web::suffix_of(asset_path);
  if (request.method == "GET" && ALLOWED_STATIC_EXTS().count(suffix)) {
    fs::path file = _resolve_public_path(asset_path);
    if (auto st = stat_regular(file)) return static_response_of(request, file, suffix, st);
  }
  throw common::HttpError(404, "Recurso não encontrado.");
}

}  // namespace quorvel::web
