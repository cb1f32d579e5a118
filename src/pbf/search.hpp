// The staff nominal search of the PBF beneficiaries of one period: the
// DataTables list (paging, order, global search, column filters, status
// flags) within the user's teams, the plain list, and the CSV export.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "platform/http_router.hpp"

namespace quorvel::pbf {

// The search as plain values: what the handler reads from a request.
struct SearchQuery {
  std::string table;       // quoted, schema-qualified
  std::string vigencia;    // six digits
  std::string inicio;      // ISO first day of the period
  std::vector<std::string> allowed_ines;
  nlohmann::ordered_json values;  // request values
  bool export_csv = false;
  long long start = 0, length = 25;
};

struct SearchResult {
  long long total = 0, filtered = 0;
  db::Rows rows;
};

// Counts (unless exporting) and the page, on one cursor without commit.
SearchResult consultar_pbf(const SearchQuery& q);
// The CSV file of the rows (byte-order mark, ";" and CR LF).
std::string pbf_search_csv(const db::Rows& rows);

// What the professionals' card is told (409) for a period whose last load
// did not end: while a load of it is live, and once it is known stopped
// (failed, cut off, left between stages).
inline constexpr const char* PBF_PUBLICO_EM_ATUALIZACAO =
    "Os dados desta vigência estão sendo atualizados. Tente de novo mais tarde.";
inline constexpr const char* PBF_PUBLICO_CARGA_NAO_CONCLUIDA =
    "A última carga dos dados desta vigência não terminou e precisa ser executada novamente pelo município. "
    "Consulte de novo depois que ela for concluída.";

// GET|POST /painel/pbf_saude/search and /painel/pbf_saude/consulta_publica/search.
http::Response pbf_search(http::Request& request);

}  // namespace quorvel::pbf
