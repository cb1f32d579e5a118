// The outline of a client's municipality for the home-visit map: fetched
// once from the IBGE municipality mesh service through the outbound HTTP
// client (its scheme and host are the setting QUORVEL_V2_IBGE_MALHA_URL),
// bounded in size and nesting before it is parsed, rings thinned to 900
// points, and kept in the own table ibge_malha_municipio.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::analytics::territorio {

using json = nlohmann::ordered_json;

inline constexpr int REQUEST_TIMEOUT_S = 12;
inline constexpr std::size_t MAX_RING_POINTS = 900;
// Largest answer accepted (compressed and after decompression) and deepest nesting.
inline constexpr std::size_t MAX_ANSWER_BYTES = 8u << 20;
inline constexpr int MAX_NESTING = 16;
inline constexpr const char* DEFAULT_HOST = "https://servicodados.ibge.gov.br";

// Scheme and host of the mesh service (setting, default the public IBGE service).
std::string mesh_host();
std::string _clean_ibge(const json& value);
json _simplify(const json& ring, std::size_t limit = MAX_RING_POINTS);
json _rings_from_geojson(const json& payload);
json _download(const std::string& ibge);
// Inside a schema migration creates the table; elsewhere only confirms
// that the installed schema is current.
void ensure_table();
json outline(const json& co_ibge, bool allow_download = true);
std::string client_ibge(const std::string& base);

}  // namespace quorvel::analytics::territorio
