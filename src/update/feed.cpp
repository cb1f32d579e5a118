/*
 * Builds the update server's addresses, fetches the release feed and turns the entry for this
 * machine into a release record. fetch_offer drives the path: it reads the bytes through read_url,
 * asks platform_key which entry applies, and has verify_feed decode the text and pass that entry
 * to validate_release. The record is built anew from checked values, and the package address in
 * the feed must equal the one derived here from the configured server. Two process-wide overrides,
 * a machine name behind a mutex and a read bound in an atomic, change what later calls see.
 */
#include "update/feed.hpp"

#include <atomic>

#include <sys/utsname.h>

#include <cctype>
#include <mutex>

#include "config/bootstrap.hpp"
#include "config/version.hpp"
#include "platform/json.hpp"
#include "update/errors.hpp"

namespace quorvel::update {

namespace {

constexpr const char* VERSAO_INVALIDA = "Versão inválida no canal de atualização.";

// A function-local static is built on first use, in a thread-safe way, so the mutex exists
// whenever the override is first touched, even during static initialisation.
std::mutex& machine_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::string>& machine_override() {
  static std::optional<std::string> name;
  return name;
}

// The override is copied out under the lock, which is released before uname runs. A failed uname
// gives an empty name, which platform_key then refuses like any other unknown processor.
std::string machine_name() {
  {
    std::lock_guard lock(machine_mutex());
    if (machine_override()) return *machine_override();
  }
  struct utsname u {};
  if (uname(&u) != 0) return "";
  return u.machine;
}

std::string lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, so a char above 0x7F has to pass
  // through unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool loopback_host(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  if (host.rfind("127.", 0) != 0) return false;
  for (char c : host) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  }
  return true;
}

// Decodes UTF-16 or UTF-32 text (by BOM or by the zero bytes among the
// first four) to UTF-8; UTF-8 stays as it is (a BOM dropped). Throws
// ContentError for bytes that do not decode.
std::string feed_text(const std::string& raw) {
  // Bytes are compared as unsigned: where char is signed, 0xFE would read as a negative number and
  // no mark would match.
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(raw[i]); };
  std::string enc = "utf-8";
  std::size_t skip = 0;
  // The four-byte marks must be tested before the two-byte ones: FF FE 00 00 (UTF-32,
  // little-endian) begins with FF FE, which alone means UTF-16, little-endian.
  if (raw.size() >= 4 && u(0) == 0 && u(1) == 0 && u(2) == 0xFE && u(3) == 0xFF) {
    enc = "utf-32be", skip = 4;
  } else if (raw.size() >= 4 && u(0) == 0xFF && u(1) == 0xFE && u(2) == 0 && u(3) == 0) {
    enc = "utf-32le", skip = 4;
  } else if (raw.size() >= 2 && ((u(0) == 0xFE && u(1) == 0xFF) || (u(0) == 0xFF && u(1) == 0xFE))) {
    enc = u(0) == 0xFE ? "utf-16be" : "utf-16le", skip = 2;
  } else if (raw.size() >= 3 && u(0) == 0xEF && u(1) == 0xBB && u(2) == 0xBF) {
    skip = 3;
  } else if (raw.size() >= 4) {
    // Without a mark, the zero bytes around a leading ASCII character tell the width and byte
    // order. The text {" is 7B 00 22 00 in UTF-16 little-endian. The UTF-32 patterns come before
    // the UTF-16 ones because 7B 00 00 00 would satisfy both tests.
    if (u(0) == 0 && u(1) == 0 && u(2) == 0) enc = "utf-32be";
    else if (u(0) == 0 && u(2) == 0) enc = "utf-16be";
    else if (u(1) == 0 && u(2) == 0 && u(3) == 0) enc = "utf-32le";
    else if (u(1) == 0 && u(3) == 0) enc = "utf-16le";
  } else if (raw.size() == 2) {
    // Two bytes can hold a single UTF-16 character, so one zero byte is enough to tell the order.
    if (u(0) == 0) enc = "utf-16be";
    else if (u(1) == 0) enc = "utf-16le";
  }
  // UTF-8 bytes are returned without being validated here; the decoding checks below apply to the
  // wider encodings.
  if (enc == "utf-8") return raw.substr(skip);
  std::u32string cps;
  const std::size_t width = enc.rfind("utf-32", 0) == 0 ? 4 : 2;
  const bool big = enc.find("be") != std::string::npos;
  // A leftover part of a unit means truncated text. Checking it here also keeps the loop below
  // from reading past the end of raw.
  if ((raw.size() - skip) % width != 0) throw ContentError("codificação inválida");
  std::vector<char32_t> units;
  for (std::size_t i = skip; i < raw.size(); i += width) {
    char32_t v = 0;
    for (std::size_t k = 0; k < width; ++k) {
      // Bytes are taken from most to least significant: forwards for big-endian, backwards for
      // little-endian. For 7B 00 little-endian, k = 0 reads 00 and k = 1 reads 7B, which gives
      // 0x007B.
      const char32_t b = u(i + (big ? k : width - 1 - k));
      v = (v << 8) | b;
    }
    units.push_back(v);
  }
  std::string out;
  auto put = [&](char32_t c) {
    if (c < 0x80) out += static_cast<char>(c);
    else if (c < 0x800) out += static_cast<char>(0xC0 | (c >> 6)), out += static_cast<char>(0x80 | (c & 0x3F));
    else if (c < 0x10000)
      out += static_cast<char>(0xE0 | (c >> 12)), out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
          out += static_cast<char>(0x80 | (c & 0x3F));
    else
      out += static_cast<char>(0xF0 | (c >> 18)), out += static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
          out += static_cast<char>(0x80 | ((c >> 6) & 0x3F)), out += static_cast<char>(0x80 | (c & 0x3F));
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // A high surrogate needs a low one right after it, and the pair gives one code point. D83D
    // DE00 becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; the extra ++i skips the second half.
    if (width == 2 && c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        throw ContentError("codificação inválida");
      }
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // This is a low surrogate with no high one before it, or a surrogate written in UTF-32,
      // where none is allowed.
      throw ContentError("codificação inválida");
    } else if (c > 0x10FFFF) {
      throw ContentError("codificação inválida");
    }
    put(c);
  }
  return out;
}

// A value of another type becomes an empty string, so the format checks in validate_release refuse
// it with an UpdateError instead of a JSON type exception.
std::string text_of(const json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace

std::string update_server_url() {
  std::string url = config::env_nonempty("QUORVEL_V2_UPDATE_SERVER_URL").value_or(DEFAULT_UPDATE_SERVER_URL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The lower-case copy serves the scheme test alone; the address returned keeps the case it was
  // configured with.
  const std::string low = lower(url);
  std::string rest;
  bool https = false;
  if (low.rfind("https://", 0) == 0) {
    https = true;
    rest = url.substr(8);
  } else if (low.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else {
    throw UpdateError("Endereço do servidor de atualizações inválido.");
  }
  const std::string authority = rest.substr(0, rest.find('/'));
  // User information before the host is refused, and so is a query or fragment: the endpoint paths
  // are appended as text, so after a '?' they would end up inside the query.
  if (authority.empty() || authority.find('@') != std::string::npos || rest.find_first_of("?#") != std::string::npos) {
    throw UpdateError("Endereço do servidor de atualizações inválido.");
  }
  std::string host = authority;
  // An IPv6 address has colons of its own, so it is cut after ']' and not at the first ':'.
  // Without a ']', npos + 1 wraps to 0, the host becomes empty and plain http is refused.
  if (host.front() == '[') host = host.substr(0, host.find(']') + 1);
  else host = host.substr(0, host.find(':'));
  if (!https && !loopback_host(lower(host))) {
    throw UpdateError("O servidor de atualizações deve usar HTTPS.");
  }
  return url;
}

std::string feed_url() { return update_server_url() + "/updates/latest.php"; }
std::string download_endpoint() { return update_server_url() + "/update-download.php"; }

std::string user_agent() { return "eSUS-Quorvel/" + std::string(config::APP_VERSION); }

// One index walks the text through three digit groups and two dots. "2.10.3" gives {2, 10, 3};
// "1.2" fails for want of the second dot. Leading zeros are accepted, so "01.2.3" equals "1.2.3".
std::array<long, 3> version_tuple(const std::string& value) {
  std::array<long, 3> out{};
  std::size_t i = 0;
  for (int part = 0; part < 3; ++part) {
    std::size_t n = 0;
    long v = 0;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') {
      v = v * 10 + (value[i] - '0');
      ++i;
      ++n;
    }
    if (n < 1 || n > 5) throw UpdateError(VERSAO_INVALIDA);
    out[static_cast<std::size_t>(part)] = v;
    if (part < 2) {
      if (i >= value.size() || value[i] != '.') throw UpdateError(VERSAO_INVALIDA);
      ++i;
    }
  }
  // Anything after the third group, such as "-beta" or a fourth number, makes the version invalid.
  if (i != value.size()) throw UpdateError(VERSAO_INVALIDA);
  return out;
}

bool version_newer(const std::string& offered, const std::string& installed) {
  // Arrays compare element by element as numbers, so 1.10.0 is newer than 1.9.9, which a text
  // comparison would get wrong. Equal versions give false.
  return version_tuple(offered) > version_tuple(installed);
}

std::string platform_key() {
  const std::string m = lower(machine_name());
  if (m == "x86_64" || m == "amd64") return PLATFORM_WINDOWS_X64;
  throw UpdateError("Atualização automática disponível apenas para x64.");
}

// No refusal does not mean the answer is acceptable: a 301 without a Location gives none here, and
// read_url then raises it as an HttpStatusError. Callers have to go on and check the status
// themselves.
std::optional<std::string> redirect_refusal(long status, const std::optional<std::string_view>& location) {
  if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
  if (!location || location->empty()) return std::nullopt;
  const std::string loc = lower(std::string(*location));
  const auto colon = loc.find(':');
  const auto slash = loc.find('/');
  const bool has_scheme = colon != std::string::npos && (slash == std::string::npos || colon < slash);
  if (!has_scheme) return std::string("O servidor de atualizações redirecionou o pedido.");  // relative
  const std::string scheme = loc.substr(0, colon);
  if (scheme == "http" || scheme == "https" || scheme == "ftp") {
    return std::string("O servidor de atualizações redirecionou o pedido.");
  }
  return std::nullopt;
}

std::string read_url(const std::string& url, std::size_t limit) {
  http_client::Request request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"User-Agent", user_agent()}};
  // The limit below thus applies to the body as it was sent, with no decompression to enlarge it
  // afterwards.
  request.decompress = false;
  request.connect_timeout = FEED_NETWORK_WAIT;
  request.stall_timeout = FEED_NETWORK_WAIT;
  // A feed is small: one that trickles is given up with the rest of the check.
  request.timeout = feed_read_bound();
  // One byte beyond the limit is kept so that a body of exactly limit bytes can be told from a
  // longer one: with 65536, a body of 65537 bytes is seen and refused.
  request.keep_first_bytes = limit + 1;
  const auto response = http_client::send(request);
  // Tested before the status ranges, because a redirect would otherwise surface as a plain
  // HttpStatusError.
  if (auto refusal = redirect_refusal(response.status, response.header("location"))) throw UpdateError(*refusal);
  if (response.status < 200 || response.status > 299) {
    throw HttpStatusError(response.status, "HTTP " + std::to_string(response.status));
  }
  // Another 2xx, such as 204 or 206, carries no complete body to judge, so it is an error and not
  // an empty feed.
  if (response.status != 200) {
    throw UpdateError("Servidor de atualizações respondeu " + std::to_string(response.status) + ".");
  }
  if (response.body.size() > limit) throw UpdateError("Resposta do canal excede o limite permitido.");
  return response.body;
}

std::pair<std::optional<json>, std::string> fetch_offer() {
  std::string raw;
  try {
    raw = read_url(feed_url(), MAX_FEED_BYTES);
  } catch (const HttpStatusError& e) {
    // A 404 means nothing is published: no offer and no bytes. platform_key runs after the fetch,
    // so an unsupported processor gets this answer too and sees its own error only once a feed
    // exists.
    if (e.status() == 404) return {std::nullopt, std::string()};
    throw UpdateError("Não foi possível consultar o canal (HTTP " + std::to_string(e.status()) + ").");
  } catch (const http_client::Error&) {
    throw UpdateError("Não foi possível conectar ao canal de atualizações.");
  }
  const std::string key = platform_key();
  return {verify_feed(raw, key), raw};
}

std::optional<json> verify_feed(const std::string& raw, const std::string& key) {
  // The size is checked here as well as in read_url, because this function can be called with
  // bytes that came another way.
  if (raw.size() > MAX_FEED_BYTES) throw UpdateError("Canal de atualização maior que o permitido.");
  json feed;
  try {
    feed = quorvel::json::parse_or_throw(feed_text(raw));
  } catch (const ContentError&) {
    throw UpdateError("Canal de atualização inválido.");
  } catch (const nlohmann::json::exception&) {
    throw UpdateError("Canal de atualização inválido.");
  }
  // Numbers are compared by value, so 2 and 2.0 both pass, while the string "2" does not.
  const auto schema_ok = [&] {
    if (!feed.contains("schema")) return false;
    const json& s = feed["schema"];
    if (!s.is_number()) return false;
    return s.get<double>() == 2.0;
  };
  // The order of the tests matters: each lookup follows the check that the object or key exists,
  // since operator[] on a non-const JSON object would insert a missing key.
  if (!feed.is_object() || !schema_ok() || !feed.contains("channel") || feed["channel"] != json("stable")) {
    throw UpdateError("Formato do canal de atualização não suportado.");
  }
  if (!feed.contains("releases") || !feed["releases"].is_object()) throw UpdateError("Lista de releases inválida.");
  const json& releases = feed["releases"];
  // A platform that is missing or null has no release on offer, which is a normal result; a
  // malformed entry is an error.
  if (!releases.contains(key) || releases[key].is_null()) return std::nullopt;
  return validate_release(releases[key], key);
}

json validate_release(const json& release, const std::string& key) {
  if (!release.is_object()) throw UpdateError("Release inválido no canal de atualização.");
  const std::string version = release.contains("version") ? text_of(release["version"]) : "";
  // Called for its exception alone. Once it passes, the version holds just digits and dots and can
  // go into the address without escaping.
  version_tuple(version);
  // The whole address is compared as text, so host, path and parameter order must all match. For
  // version 1.2.3 it ends in "?platform=windows-x64&version=1.2.3".
  const std::string expected = download_endpoint() + "?platform=" + key + "&version=" + version;
  if (!release.contains("url") || !release["url"].is_string() || release["url"].get<std::string>() != expected) {
    throw UpdateError("Endereço do pacote fora do canal oficial.");
  }
  std::string sha = release.contains("sha256") ? text_of(release["sha256"]) : "";
  // Upper-case hex digits are accepted and stored in lower case. A missing or non-string hash is
  // empty here and fails the length test.
  sha = lower(sha);
  bool sha_ok = sha.size() == 64;
  for (char c : sha) sha_ok = sha_ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  if (!release.contains("sha256") || !release["sha256"].is_string() || !sha_ok) {
    throw UpdateError("Hash inválido no canal de atualização.");
  }
  const json size = release.contains("size") ? release["size"] : json();
  if (!size.is_number_integer()) throw UpdateError("Tamanho inválido no canal de atualização.");
  // Unsigned values are compared as unsigned, so a number above the signed 64-bit range cannot
  // turn negative and slip under the upper bound. Once in range, the conversion to int64 below
  // loses nothing.
  const bool in_range = size.is_number_unsigned()
                            ? size.get<std::uint64_t>() >= 1 &&
                                  size.get<std::uint64_t>() <= static_cast<std::uint64_t>(MAX_ARCHIVE_BYTES)
                            : size.get<std::int64_t>() >= 1 && size.get<std::int64_t>() <= MAX_ARCHIVE_BYTES;
  if (!in_range) throw UpdateError("Tamanho inválido no canal de atualização.");
  // A fresh object is filled from the checked values, so unknown fields in the feed's entry do not
  // reach the caller.
  json record = json::object();
  record["version"] = version;
  record["url"] = expected;
  record["sha256"] = sha;
  record["size"] = size.get<std::int64_t>();
  record["platform"] = key;
  return record;
}

namespace {
std::atomic<long long> g_feed_read_bound_ms{0};  // 0: FEED_READ_BOUND
}  // namespace

std::chrono::milliseconds feed_read_bound() {
  const long long set = g_feed_read_bound_ms.load();
  return set > 0 ? std::chrono::milliseconds(set) : std::chrono::milliseconds(FEED_READ_BOUND);
}

namespace detail {
void set_machine_name(std::optional<std::string> name) {
  std::lock_guard lock(machine_mutex());
  machine_override() = std::move(name);
}
void set_feed_read_bound(std::optional<std::chrono::milliseconds> bound) {
  // Zero is kept to mean "no override", so a bound of 0 ms or less is stored as 1 ms and still
  // takes effect.
  g_feed_read_bound_ms.store(bound ? std::max<long long>(1, bound->count()) : 0);
}
}  // namespace detail

}  // namespace quorvel::update
