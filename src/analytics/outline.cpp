/*
 * Finds the outline of a municipality as a flat list of rings, each a list of two-number
 * positions. outline() cleans the code, looks in the table, and only on a miss downloads GeoJSON,
 * reduces it to rings and stores them. Unavailable is the signal between the download steps and
 * outline(), which answers it with an empty list so that the map goes on without a contour.
 * client_ibge() supplies the municipality code from a client's base name.
 */
#include "analytics/outline.hpp"

#include <zlib.h>

#include <cmath>
#include <stdexcept>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "config/bootstrap.hpp"
#include "db/db.hpp"
#include "db/ddl.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace quorvel::analytics::territorio {

namespace {

auto logger() { return log::channel("territorio_service"); }

// A failure of the download that leaves the map without an outline.
struct Unavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string gunzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib accept a gzip wrapper only, not a zlib or raw stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw Unavailable("gzip");
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      throw Unavailable("resposta gzip inválida");
    }
    out.append(buf, sizeof buf - zs.avail_out);
    // The limit is tested after each 64 KiB piece, so a small body that expands enormously stops
    // at most one piece beyond 8 MiB.
    if (out.size() > MAX_ANSWER_BYTES) {
      inflateEnd(&zs);
      throw Unavailable("resposta grande demais");
    }
    // Input used up with room left in the buffer and no end marker means the stream was cut short.
    // If the buffer is full, more output may be pending, so the loop runs again.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      throw Unavailable("resposta gzip incompleta");
    }
  }
  inflateEnd(&zs);
  return out;
}

// Accepts a number or its text, such as " -46.6 ". Text that is not wholly a number, like "12abc",
// raises Unavailable, while any other JSON type raises std::invalid_argument, which outline() does
// not turn into an empty list.
double coordinate(const json& v) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string t = common::strip(v.get<std::string>());
    std::size_t used = 0;
    double d = 0;
    try {
      d = std::stod(t, &used);
    } catch (const std::exception&) {
      throw Unavailable("coordenada inválida");
    }
    if (used != t.size()) throw Unavailable("coordenada inválida");
    return d;
  }
  throw std::invalid_argument("coordenada fora do formato");
}

// An absent key and an explicit null look the same to the caller. The reference points into `obj`
// or to a static null, so it must not outlive `obj`.
const json& member(const json& obj, const char* key) {
  static const json null_value;
  if (!obj.is_object()) throw std::invalid_argument("objeto GeoJSON esperado");
  auto it = obj.find(key);
  return it == obj.end() ? null_value : *it;
}

json ring_of(const json& positions) {
  if (!positions.is_array()) throw std::invalid_argument("anel GeoJSON esperado");
  json ring = json::array();
  for (const auto& p : positions) {
    if (!p.is_array() || p.size() < 2) throw std::invalid_argument("posição GeoJSON esperada");
    // Only the first two numbers of a position are kept; an altitude is dropped.
    ring.push_back(json::array({coordinate(p[0]), coordinate(p[1])}));
  }
  return _simplify(ring);
}

// Flattens polygons into one list: outer rings and holes follow each other unmarked. A
// MultiPolygon whose two polygons have one and two rings adds three entries. Missing or empty
// coordinates and other geometry kinds add nothing.
void collect(const json& geometry, json& out) {
  const json& type = member(geometry, "type");
  const std::string kind = type.is_null() ? "" : common::to_text(type);
  const json& coords = member(geometry, "coordinates");
  if (coords.is_null() || (coords.is_array() && coords.empty())) return;
  if (kind == "Polygon") {
    if (!coords.is_array()) throw std::invalid_argument("polígono GeoJSON esperado");
    for (const auto& r : coords) out.push_back(ring_of(r));
  } else if (kind == "MultiPolygon") {
    if (!coords.is_array()) throw std::invalid_argument("multipolígono GeoJSON esperado");
    for (const auto& poly : coords) {
      if (!poly.is_array()) throw std::invalid_argument("polígono GeoJSON esperado");
      for (const auto& r : poly) out.push_back(ring_of(r));
    }
  }
}

const json& geometry_of(const json& feature) {
  // A feature without a geometry gets an empty object, which collect() skips; a null passed on
  // would make member() throw.
  static const json empty = json::object();
  const json& g = member(feature, "geometry");
  return g.is_null() ? empty : g;
}

}  // namespace

// Trailing slashes are removed because _download() appends a path that begins with one.
std::string mesh_host() {
  auto v = config::env_nonempty("QUORVEL_V2_IBGE_MALHA_URL");
  std::string host = v ? common::strip(*v) : DEFAULT_HOST;
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

// Keeps the digits and cuts them to seven: "355030-8" gives "3550308", while a six-digit code
// gives an empty string, which outline() treats as no municipality.
std::string _clean_ibge(const json& value) {
  const std::string t = value.is_null() ? "" : (value.is_string() ? value.get<std::string>() : common::to_text(value));
  std::string digits;
  for (char c : t)
    if (c >= '0' && c <= '9') digits.push_back(c);
  return digits.size() >= 7 ? digits.substr(0, 7) : "";
}

json _simplify(const json& ring, std::size_t limit) {
  const std::size_t n = ring.size();
  if (n <= limit) return ring;
  const double step = static_cast<double>(n) / static_cast<double>(limit);
  json out = json::array();
  // Picks points at even fractional steps. With 2000 points and a limit of 900 the step is 2.22
  // and the last index taken is 1997, so the final point is added below to keep the ring's end.
  // The result can therefore hold `limit` + 1 points.
  for (std::size_t i = 0; i < limit; ++i) out.push_back(ring[static_cast<std::size_t>(static_cast<double>(i) * step)]);
  if (out.back() != ring.back()) out.push_back(ring.back());
  return out;
}

json _rings_from_geojson(const json& payload) {
  json out = json::array();
  const json& type = member(payload, "type");
  if (type == "FeatureCollection") {
    const json& features = member(payload, "features");
    if (features.is_array())
      for (const auto& f : features) collect(geometry_of(f), out);
  } else if (type == "Feature") {
    collect(geometry_of(payload), out);
  } else {
    // Anything that is neither a collection nor a feature is tried as a bare geometry.
    collect(payload, out);
  }
  return out;
}

// `ibge` goes into the URL path unescaped; outline() passes exactly seven digits.
json _download(const std::string& ibge) {
  http_client::Request req;
  req.url = mesh_host() + "/api/v3/malhas/municipios/" + ibge + "?formato=application/vnd.geo+json&qualidade=minima";
  req.headers = {{"User-Agent", "QuorvelAPS-V2/1.0"}, {"Accept-Encoding", "gzip"}};
  req.timeout = std::chrono::seconds(REQUEST_TIMEOUT_S);
  req.connect_timeout = std::chrono::seconds(REQUEST_TIMEOUT_S);
  // The client leaves the body compressed, so its size limit applies to the bytes received and
  // gunzip() applies the same limit to the expanded text.
  req.decompress = false;
  req.max_response_bytes = MAX_ANSWER_BYTES;
  http_client::Response res;
  try {
    res = http_client::send(req);
  } catch (const http_client::Error& e) {
    throw Unavailable(e.what());
  }
  if (!res.ok()) throw Unavailable("HTTP " + std::to_string(res.status));
  std::string body = std::move(res.body);
  // Compression is recognised by the gzip signature rather than a header, so a plain JSON answer
  // passes unchanged.
  if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1F && static_cast<unsigned char>(body[1]) == 0x8B)
    body = gunzip(body);
  // A MultiPolygon inside a FeatureCollection nests eight levels deep, well within the limit of
  // 16.
  auto parsed = quorvel::json::parse_bounded(body, MAX_NESTING);
  if (!parsed) throw Unavailable("resposta não é JSON");
  return _rings_from_geojson(*parsed);
}

void ensure_table() {
  if (!db::changes_allowed()) return;
  db::run_committed({"CREATE TABLE IF NOT EXISTS public.ibge_malha_municipio (co_ibge TEXT PRIMARY KEY, rings JSONB "
                     "NOT NULL DEFAULT '[]'::JSONB, fonte TEXT NOT NULL DEFAULT 'ibge', updated_at TIMESTAMPTZ NOT "
                     "NULL DEFAULT NOW())"});
}

json outline(const json& co_ibge, bool allow_download) {
  const std::string code = _clean_ibge(co_ibge);
  if (code.empty()) return json::array();
  try {
    ensure_table();
    auto row = db::fetch_one("SELECT rings FROM public.ibge_malha_municipio WHERE co_ibge = $1 LIMIT 1", {code});
    // A stored empty list counts as a miss and leads to another download.
    if (row && (*row)["rings"].is_array() && !(*row)["rings"].empty()) return (*row)["rings"];
  } catch (const std::exception& e) {
    logger()->warn("Não foi possível ler a malha do município {}: {}", code, log::safe(e.what()));
    // A failed read ends here without a download.
    return json::array();
  }
  if (!allow_download) return json::array();
  json rings;
  try {
    rings = _download(code);
  } catch (const Unavailable& e) {
    logger()->info("Malha do município {} indisponível agora ({}); o mapa segue sem contorno.", code,
                   log::safe(e.what()));
    return json::array();
  }
  // An empty result is returned but not stored, so a later call tries again.
  if (rings.empty()) return rings;
  try {
    db::execute("INSERT INTO public.ibge_malha_municipio (co_ibge, rings, updated_at) VALUES ($1, $2::JSONB, NOW()) "
                "ON CONFLICT (co_ibge) DO UPDATE SET rings = EXCLUDED.rings, updated_at = NOW()",
                {code, rings.dump()});
  } catch (const std::exception& e) {
    // A failed write costs only the stored copy; the rings just downloaded are still returned.
    logger()->warn("Malha do município {} baixada mas não pôde ser gravada: {}", code, log::safe(e.what()));
  }
  return rings;
}

std::string client_ibge(const std::string& base) {
  std::string suffix = db::safe_base_suffix(base);
  while (!suffix.empty() && suffix.front() == '_') suffix.erase(0, 1);
  if (suffix.empty()) return "";
  std::optional<db::Row> row;
  try {
    // Compares against the stored base with all its underscores removed, so "a_b" cannot match
    // here. The second query, run after a miss or an error, finds it as "a_b" or "_a_b".
    row = db::fetch_one("SELECT co_ibge FROM public.cd_clientes WHERE REPLACE(base, '_', '') = $1 LIMIT 1", {suffix});
  } catch (const std::exception&) {
    row.reset();
  }
  if (!row) {
    try {
      row = db::fetch_one("SELECT co_ibge FROM public.cd_clientes WHERE base IN ($1, $2) LIMIT 1", {suffix, "_" + suffix});
    } catch (const std::exception&) {
      row.reset();
    }
  }
  return _clean_ibge(row ? (*row)["co_ibge"] : json());
}

}  // namespace quorvel::analytics::territorio
