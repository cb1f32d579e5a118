/*
 * Posts one search query to the SISREG API and turns the answer into checked hits or checked
 * histogram buckets. Control runs from the address test through the request, the size limits and
 * the gzip step to a raw JSON text, which the two decoders then parse. Both pass it through the
 * same envelope check, so a timed-out, partly failed or inexactly counted answer throws
 * ReportError instead of yielding partial data.
 */
#include "messaging/sisreg/search.hpp"

#include <cctype>
#include <chrono>
#include <cstdlib>

#include <zlib.h>

#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace quorvel::messaging::sisreg {

namespace {

using json = nlohmann::ordered_json;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n"), e = s.find_last_not_of(" \t\r\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Only the value 1, with blanks around it allowed, permits loopback addresses; an unset variable
// or "true" does not.
bool loopback_allowed() {
  const char* v = std::getenv(ALLOW_LOOPBACK_ENV);
  return v && trim(v) == "1";
}

// Gzip stream to at most `limit` + 1 bytes; ReportError when it cannot be read.
std::string gunzip(const std::string& in, size_t limit) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer, so a plain zlib
  // stream is refused.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw ReportError();
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw ReportError();
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // Stops unpacking oversized output early. The text may pass the limit by up to one buffer of
    // 65536 bytes, and _request_page then refuses it by its size.
    if (out.size() > limit) break;
    // Input used up with room left in the buffer means that the end of the stream never came. A
    // full buffer may still have output waiting, so it gets another round.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      throw ReportError();  // cut-off stream
    }
  }
  inflateEnd(&zs);
  return out;
}

struct Envelope {
  json hits;
  json total_raw;
  long long total = 0;
};

// A missing "_shards" or "timed_out" counts as success, but a top-level value that is not an
// object is treated as timed out and refused.
Envelope check_envelope(const json& doc) {
  json envelope, shards, timed_out;
  if (doc.is_object()) {
    envelope = doc.contains("hits") ? doc["hits"] : json();
    shards = doc.contains("_shards") ? doc["_shards"] : json{{"failed", 0}};
    timed_out = doc.contains("timed_out") ? doc["timed_out"] : json(false);
  } else {
    timed_out = true;
  }
  json hits, total_raw;
  if (envelope.is_object()) {
    hits = envelope.contains("hits") ? envelope["hits"] : json();
    total_raw = envelope.contains("total") ? envelope["total"] : json();
  }
  const json total = total_raw.is_object() ? (total_raw.contains("value") ? total_raw["value"] : json()) : total_raw;
  if (!timed_out.is_boolean() || timed_out.get<bool>()) throw ReportError();
  if (!shards.is_object()) throw ReportError();
  const json failed = shards.contains("failed") ? shards["failed"] : json();
  if (!_integer(failed) || failed.get<long long>() != 0) throw ReportError();
  if (!_integer(total)) throw ReportError();
  // The total may be a plain number or an object. The object must say "eq", because a "gte" total
  // is only a lower bound and paging needs the exact count.
  if (total_raw.is_object() && !(total_raw.contains("relation") && total_raw["relation"] == "eq")) throw ReportError();
  if (!hits.is_array()) throw ReportError();
  if (total.get<long long>() < static_cast<long long>(hits.size())) throw ReportError();
  for (const auto& h : hits) {
    if (!h.is_object() || !h.contains("_source") || !h["_source"].is_object()) throw ReportError();
  }
  return {hits, total_raw, total.get<long long>()};
}

json parse(const std::string& raw) {
  std::string_view text(raw);
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  try {
    return quorvel::json::parse_or_throw(text);
  } catch (const std::exception&) {
    throw ReportError();
  }
}

}  // namespace

// Accepts whole numbers from zero up; 3.0, "3" and -1 are refused. The unsigned test comes first,
// since a value above the signed range would turn negative in get<long long>().
bool _integer(const json& value) {
  if (value.is_number_unsigned()) return true;
  return value.is_number_integer() && value.get<long long>() >= 0;
}

// An address without a host also counts as loopback, since the last test finds no non-digit in an
// empty text.
bool loopback_address(const std::string& url) {
  const auto scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  std::string host;
  if (!rest.empty() && rest.front() == '[') {
    host = rest.substr(1, rest.find(']') - 1);
  } else {
    host = rest.substr(0, rest.find(':'));
  }
  host = lower(trim(host));
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host == "localhost" || host == "::1" || host == "0:0:0:0:0:0:0:1" || host.rfind("127.", 0) == 0) return true;
  if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) return true;
  // A bare number or the zero address also reach this machine.
  return host == "0.0.0.0" || host == "0" || host.find_first_not_of("0123456789") == std::string::npos;
}

std::string _request_page(const std::string& url, const std::string& authorization, const json& payload,
                          double timeout_seconds) {
  http_client::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"Accept-Encoding", "gzip"},
                 {"Authorization", authorization}};
  req.body = quorvel::json::dumps(payload);
  const auto ms = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000.0));
  req.timeout = ms;
  req.connect_timeout = ms;
  // The body stays compressed here so that gunzip can bound its unpacked size.
  req.decompress = false;
  // One byte more than allowed is kept, so that a cut-off body still shows up as too large below
  // instead of passing as complete.
  req.keep_first_bytes = MAX_PAGE_BYTES + 1;
  if (loopback_address(url) && !loopback_allowed())
    throw ReportError("Endereço da API SISREG não permitido.", 422);
  http_client::Response res;
  try {
    res = http_client::send(req);
  } catch (const std::exception&) {
    throw ReportError("Erro de comunicação com a API do SISREG.", 502);
  }
  if (!res.ok()) {
    // A refusal over the result window becomes a 422 that advises a shorter period; other failed
    // statuses become a 502 with their number.
    if (res.status == 400) {
      const std::string head = lower(res.body.substr(0, MAX_ERROR_BYTES + 1));
      if (head.find("max_result_window") != std::string::npos ||
          head.find("result window is too large") != std::string::npos)
        throw ReportError("A API SISREG não permite acessar essa página. Reduza o período da consulta.", 422);
    }
    throw ReportError("A API do SISREG retornou erro HTTP " + std::to_string(res.status) + ".", 502);
  }
  std::string body = std::move(res.body);
  if (body.size() > MAX_PAGE_BYTES)
    throw ReportError("Resposta do SISREG muito grande. Consulte um período menor.", 422);
  const std::string encoding = lower(trim(std::string(res.header("Content-Encoding").value_or(""))));
  if (encoding == "gzip") {
    body = gunzip(body, MAX_PAGE_BYTES);
    if (body.size() > MAX_PAGE_BYTES)
      throw ReportError("Resposta do SISREG muito grande. Consulte um período menor.", 422);
  }
  return body;
}

Decoded _decode(const std::string& raw) {
  const Envelope e = check_envelope(parse(raw));
  return {e.hits, e.total};
}

Buckets _buckets(const std::string& raw) {
  const json doc = parse(raw);
  const Envelope e = check_envelope(doc);
  const json* level = &doc;
  for (const char* k : {"aggregations", "page_buckets"}) {
    if (!level->contains(k) || !(*level)[k].is_object()) throw ReportError();
    level = &(*level)[k];
  }
  if (!level->contains("buckets")) throw ReportError();
  const json& buckets = (*level)["buckets"];
  if (!e.hits.empty() || !buckets.is_array()) throw ReportError();
  long long count = 0;
  std::optional<long long> previous;
  for (const auto& b : buckets) {
    if (!b.is_object() || !b.contains("key") || !b.contains("doc_count")) throw ReportError();
    if (!_integer(b["key"]) || !_integer(b["doc_count"])) throw ReportError();
    const long long key = b["key"].get<long long>(), n = b["doc_count"].get<long long>();
    // Keys must rise strictly, so a time slice can be neither repeated nor out of order, and empty
    // slices are refused.
    if (n == 0 || (previous && key <= *previous)) throw ReportError();
    previous = key;
    count += n;
  }
  // The slices must cover each matching record once: counts of 4, 3 and 5 pass with a total of 12
  // and fail with 13.
  if (count != e.total) throw ReportError();
  return {buckets, e.total};
}

}  // namespace quorvel::messaging::sisreg
