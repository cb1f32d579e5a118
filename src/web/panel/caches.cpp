/*
 * Serves two cached dashboard tables and stores one of them, with rows held to the teams a user
 * may see. The routes share one path: the context is read, the body is checked for its keys, the
 * base passes the page access check, and the table made from it must exist before rows are read or
 * written. In the reads a list of team codes narrows the rows and no list means all teams; the
 * store route refuses a user who has such a list. What it writes as one row per team,
 * vinculo_acompanhamento_get_cache reads back as one grouped payload.
 */
#include "web/panel/caches.hpp"

#include <optional>
#include <set>
#include <stdexcept>

#include "auth/team_restriction.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "indicators/engine/masking.hpp"
#include "indicators/engine/team_scope.hpp"
#include "platform/json.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "web/panel/analysis_text.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

constexpr const char* PARAMETROS_INVALIDOS = "Parâmetros inválidos";
constexpr const char* TABELA_NAO_ENCONTRADA = "Tabela de cache não encontrada";
constexpr const char* NENHUM_DADO = "Nenhum dado encontrado";
constexpr const char* PAGINA_TARNEL = "Tarnel 360";
constexpr const char* PAGINA_ORVALIS = "Orvalis 360";
constexpr const char* CACHE_CAD_ACOMP = "cache_cadastro_acompanhamento";
constexpr const char* CACHE_EXIGE_TODAS_EQUIPES =
    "A atualização deste cache municipal exige acesso a todas as equipes. A consulta continua disponível no seu "
    "escopo.";

// The fourteen team fields the store route writes, in table order.
constexpr const char* TEAM_FIELDS[] = {"no_equipe",
                                       "nu_ine",
                                       "qt_fci_atualizado",
                                       "qt_fci_atrasado",
                                       "qt_fcdt_atualizado",
                                       "qt_fcdt_atrasado",
                                       "tipo_equipe",
                                       "parametro",
                                       "sem_criterio",
                                       "somente_idosos_ou_criancas",
                                       "somente_beneficiarios",
                                       "idosos_ou_criancas_beneficiarios",
                                       "insuficientes",
                                       "nao_acompanhado"};

http::Response error_body(const char* text, int status) { return routing::_json({{"error", text}}, status); }

// The request body as a JSON record; a body that is not one (a form, text
// that does not parse) reads as an empty record, which lacks every key.
json body_of(const http::Request& request) {
  auto parsed = quorvel::json::parse_bounded(request.body);
  return parsed && parsed->is_object() ? std::move(*parsed) : json::object();
}

bool has_key(const json& body, const char* key) { return body.is_object() && body.contains(key); }

// The body of a cache read with `quad`, `base` and its page window, or none
// when the body is not JSON, lacks a key or holds a `limit` or `offset` that
// is not a whole number.
struct CacheRead {
  json body;
  long long limit = 0, offset = 0;
};
std::optional<CacheRead> cache_read(const http::Request& request) {
  auto body = quorvel::json::parse_bounded(request.body);
  if (!body || !has_key(*body, "quad") || !has_key(*body, "base")) return std::nullopt;
  try {
    // The window is read before the body is moved into the result; the other way round it would be
    // read from a moved-from value.
    const auto [limit, offset] = routing::_safe_limit_offset(*body);
    return CacheRead{std::move(*body), limit, offset};
  } catch (const common::InvalidValue&) {
    return std::nullopt;
  }
}

const json& value_of(const json& body, const char* key) { return body.at(key); }

// A counter of a team row read as a decimal (missing, null or not a number: 0).
double decimal_of(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return 0.0;
  if (it->is_number()) return it->get<double>();
  if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
  if (it->is_string()) {
    try {
      std::size_t used = 0;
      const std::string t = common::strip(it->get<std::string>());
      const double d = std::stod(t, &used);
      // stod stops at the first character it cannot use: "12,5" gives 12 with 2 of 4 characters
      // used, so the result is 0 and not 12.
      return used == t.size() ? d : 0.0;
    } catch (const std::exception&) {
      return 0.0;
    }
  }
  return 0.0;
}

// The same form serves to test a row against the allowed codes and to name it in nu_ine_no_equipe,
// so the two agree; a row without a code gives "".
std::string stripped_ine(const json& row) {
  auto it = row.find("nu_ine");
  if (it == row.end() || it->is_null()) return "";
  return common::strip(common::to_text(*it));
}

}  // namespace

// Narrows a payload to the allowed teams and works out again what is derived from the rows, since
// the totals and search lists it came with may cover teams the user cannot see. No list returns
// the data as it is; an empty list keeps no row and gives zero totals.
json _scope_vinculo_cache_payload(const json& data, const std::optional<std::vector<std::string>>& allowed_ines) {
  if (!allowed_ines) return data;
  const std::set<std::string> allowed(allowed_ines->begin(), allowed_ines->end());
  json kept = json::array();
  if (data.is_object() && data.contains("data") && data["data"].is_array()) {
    for (const json& row : data["data"]) {
      if (row.is_object() && allowed.count(stripped_ine(row)) != 0) kept.push_back(row);
    }
  }
  json out = data;
  json names = json::object();
  if (kept.empty()) {
    out["total_fci"] = 0;
    out["total_fcdt"] = 0;
    out["total_calculado"] = 0;
  } else {
    double fci = 0.0, fcdt = 0.0;
    for (const json& row : kept) {
      // With two kept rows holding 10 + 2 and 5 + 1 in the fci counters, total_fci is 18. Counters
      // held as text are added too, and one that is not a number adds 0.
      fci += decimal_of(row, "qt_fci_atualizado") + decimal_of(row, "qt_fci_atrasado");
      fcdt += decimal_of(row, "qt_fcdt_atualizado") + decimal_of(row, "qt_fcdt_atrasado");
      const json name = row.value("no_equipe", json());
      names[stripped_ine(row)] = name.is_null() ? std::string() : common::to_text(name);
    }
    out["total_fci"] = fci;
    out["total_fcdt"] = fcdt;
    out["total_calculado"] = fci + fcdt;
  }
  out["data"] = std::move(kept);
  // Micro areas and health units are emptied, not filtered, as the team rows of the payload hold
  // nothing to filter them by.
  out["searchable"] = json{{"nu_micro_area", json::array()},
                           {"nu_cnes_no_unidade_saude", json::object()},
                           {"nu_ine_no_equipe", std::move(names)}};
  return out;
}

http::Response tarnel_360_get_cache(http::Request& request) {
  const json context = routing::_api_context(request);
  const auto read = cache_read(request);
  if (!read) return error_body(PARAMETROS_INVALIDOS, 400);
  const auto& [body, limit, offset] = *read;
  // The base returned by the access check is used from here on, not the one in the body, and it is
  // turned into a suffix before it becomes part of a table name.
  const std::string base =
      routing::detail::_require_commercial_page_access(context, value_of(body, "base"), PAGINA_TARNEL);
  const std::string table = db::client_table_name("tarnel_360", db::safe_base_suffix(base));
  if (!db::table_exists(table)) return error_body(TABELA_NAO_ENCONTRADA, 404);

  // The rows of the user's teams only (every team for an unrestricted user),
  // in a stable order so that pages neither repeat nor skip rows.
  const json& quad = value_of(body, "quad");
  // $1 to $3 are always bound; $4 exists only when the scope clause that names it is added, so the
  // two must change together.
  db::Params params{db::Param::from_json(quad), limit, offset};
  std::string scope;
  // An empty list of teams matches no row, while no list at all leaves the clause out.
  if (const auto allowed = auth::allowed_team_ines(context)) {
    params.emplace_back(indicators::pg_text_array(*allowed));
    scope = " AND btrim(t.nu_ine) = ANY($4::TEXT[])";
  }
  const db::Rows rows = db::fetch_all("SELECT row_to_json(t) AS r FROM public." + db::quote_ident(table) +
                                          " t WHERE t.quadrimestre = $1" + scope + " ORDER BY t.id LIMIT $2 OFFSET $3",
                                      params);
  // Sent with status 200, so a caller has to look for the error key to tell it from a list of
  // rows.
  if (rows.empty()) return error_body(NENHUM_DADO, 200);
  json out = json::array();
  for (const auto& row : rows) out.push_back(indicators::mask_patient_row(row.at("r")));
  return routing::_json(out);
}

http::Response vinculo_acompanhamento_get_cache(http::Request& request) {
  const json context = routing::_api_context(request);
  const auto read = cache_read(request);
  if (!read) return error_body(PARAMETROS_INVALIDOS, 400);
  const auto& [body, limit, offset] = *read;
  const std::string base =
      routing::detail::_require_commercial_page_access(context, value_of(body, "base"), PAGINA_ORVALIS);
  const std::string table = db::client_table_name(CACHE_CAD_ACOMP, db::safe_base_suffix(base));
  if (!db::table_exists(table)) return error_body(TABELA_NAO_ENCONTRADA, 404);
  const auto allowed = auth::allowed_team_ines(context);

  const json& quad = value_of(body, "quad");
  db::Params params{db::Param::from_json(quad), limit, offset};
  std::string scope;
  if (allowed) {
    params.emplace_back(indicators::pg_text_array(*allowed));
    scope = " AND btrim(nu_ine::TEXT) = ANY($4::TEXT[])";
  }
  // One row per group, holding the totals, the team rows as a list and the search columns the
  // group shares. The window therefore counts groups and not teams, and fetchone reads one of
  // them. The team filter sits in WHERE, ahead of the sums, so the totals cover the permitted rows
  // alone.
  const std::string sql =
      "SELECT json_build_object("
      "'total_fci', SUM(qt_fci_atualizado + qt_fci_atrasado), "
      "'total_fcdt', SUM(qt_fcdt_atualizado + qt_fcdt_atrasado), "
      "'soma_valida', TRUE, "
      "'total_calculado', SUM(qt_fci_atualizado + qt_fci_atrasado) + SUM(qt_fcdt_atualizado + qt_fcdt_atrasado), "
      "'data', json_agg(json_build_object("
      "'no_equipe', no_equipe, 'nu_ine', nu_ine, "
      "'qt_fci_atualizado', qt_fci_atualizado, 'qt_fci_atrasado', qt_fci_atrasado, "
      "'qt_fcdt_atualizado', qt_fcdt_atualizado, 'qt_fcdt_atrasado', qt_fcdt_atrasado, "
      "'tipo_equipe', tipo_equipe, 'parametro', parametro, 'sem_criterio', sem_criterio, "
      "'somente_idosos_ou_criancas', somente_idosos_ou_criancas, 'somente_beneficiarios', somente_beneficiarios, "
      "'idosos_ou_criancas_beneficiarios', idosos_ou_criancas_beneficiarios, "
      "'insuficientes', insuficientes, 'nao_acompanhado', nao_acompanhado, "
      "'mensal', COALESCE(mensal, '[]'::JSONB))), "
      "'searchable', json_build_object("
      "'nu_micro_area', COALESCE(to_json(nu_micro_area), '[]'::JSON), "
      "'nu_ine_no_equipe', nu_ine_no_equipe, "
      "'nu_cnes_no_unidade_saude', nu_cnes_no_unidade_saude)"
      ") AS payload FROM public." +
      db::quote_ident(table) + " WHERE quadrimestre = $1" + scope +
      " GROUP BY quadrimestre, nu_micro_area, nu_ine_no_equipe, nu_cnes_no_unidade_saude LIMIT $2 OFFSET $3";
  std::optional<db::Row> group;
  db::cursor(true, [&](db::Cursor& cur) { group = cur.execute(sql, params).fetchone(); });
  if (!group) return error_body(NENHUM_DADO, 200);
  json payload = group->at("payload");
  // The column may arrive as JSON text or already parsed; both end as a json value before the
  // scoping reads its keys.
  if (payload.is_string()) payload = quorvel::json::parse_or_throw(payload.get<std::string>());
  // The query has filtered the team rows already, but the search columns are stored for the whole
  // municipality, and this call is what empties or rebuilds them for a restricted user.
  return routing::_json(_scope_vinculo_cache_payload(payload, allowed));
}

http::Response vinculo_acompanhamento_set_cache(http::Request& request) {
  const json context = routing::_api_context(request);
  const json body = body_of(request);
  routing::require_csrf_token(request, body);
  for (const char* key : {"aggregatedData", "searchable", "selectedQuad", "base"}) {
    if (!has_key(body, key)) return routing::_json_error(PARAMETROS_INVALIDOS, 400);
  }
  const std::string base =
      routing::detail::_require_commercial_page_access(context, value_of(body, "base"), PAGINA_ORVALIS);
  // The test is whether a restriction exists, not what it holds: the rows written here are what
  // other users of the base read, so even a list naming every team is refused.
  if (auth::allowed_team_ines(context)) throw common::HttpError(403, CACHE_EXIGE_TODAS_EQUIPES);
  const std::string suffix = db::safe_base_suffix(base);
  const std::string table = db::client_table_name(CACHE_CAD_ACOMP, suffix);
  if (!db::table_exists(table)) return routing::_json_error(TABELA_NAO_ENCONTRADA, 404);

  // The team records, in list order or in the record's order; records of
  // another shape are the request's fault, and nothing is stored.
  const json& aggregated = value_of(body, "aggregatedData");
  std::vector<json> teams;
  // A null, or an empty list or record, means no teams: no team row is written, yet the control
  // row is still stored, with rows_processed 0.
  if (!json_falsy(aggregated)) {
    if (!aggregated.is_array() && !aggregated.is_object()) return routing::_json_error(PARAMETROS_INVALIDOS, 400);
    // Iterating a json object gives its values, so a record keyed by team code reads like a list.
    // The shape of every team is checked before the first write.
    for (const json& team : aggregated) {
      if (!team.is_object()) return routing::_json_error(PARAMETROS_INVALIDOS, 400);
      teams.push_back(team);
    }
  }
  const json& searchable = value_of(body, "searchable");
  if (!searchable.is_object()) return routing::_json_error(PARAMETROS_INVALIDOS, 400);
  const auto member_or = [&](const char* key, json fallback) {
    auto it = searchable.find(key);
    return it == searchable.end() || json_falsy(*it) ? fallback : *it;
  };
  // The codes travel as one quoted text-array literal, so a code holding a
  // comma or a brace stays one element.
  std::vector<std::string> micro_areas;
  const json areas = member_or("nu_micro_area", json::array());
  if (areas.is_array()) {
    for (const json& code : areas) micro_areas.push_back(common::to_text(code));
  } else {
    micro_areas.push_back(common::to_text(areas));
  }
  const db::Param areas_param(indicators::pg_text_array(micro_areas));
  const db::Param ines_param(db::json_param(member_or("nu_ine_no_equipe", json::object())));
  const db::Param cnes_param(db::json_param(member_or("nu_cnes_no_unidade_saude", json::object())));
  const json& quad = value_of(body, "selectedQuad");
  const db::Param quad_param = db::Param::from_json(quad);

  std::string columns = "cliente, quadrimestre";
  std::string values = "$1, $2";
  std::string updates;
  // $1 and $2 are taken. The fourteen fields get $3 to $16, which leaves n at 16, and the three
  // search columns get $17 to $19. The parameters of each team are pushed further down in this
  // same order.
  int n = 2;
  for (const char* field : TEAM_FIELDS) {
    columns += std::string(", ") + field;
    values += ", $" + std::to_string(++n);
    if (std::string_view(field) != "nu_ine") updates += std::string(updates.empty() ? "" : ", ") + field + " = EXCLUDED." + field;
  }
  columns += ", nu_micro_area, nu_ine_no_equipe, nu_cnes_no_unidade_saude";
  values += ", $" + std::to_string(n + 1) + "::TEXT[], $" + std::to_string(n + 2) + "::JSONB, $" +
            std::to_string(n + 3) + "::JSONB";
  // The leading comma relies on the loop having put at least one field in updates.
  updates += ", nu_micro_area = EXCLUDED.nu_micro_area, nu_ine_no_equipe = EXCLUDED.nu_ine_no_equipe, "
             "nu_cnes_no_unidade_saude = EXCLUDED.nu_cnes_no_unidade_saude";
  // ON CONFLICT needs a unique index or constraint on exactly these three columns. A team sent
  // twice in one request is updated by its second record. mensal is not among the columns, so
  // updating an existing row leaves its value alone.
  const std::string upsert = "INSERT INTO public." + db::quote_ident(table) + " (" + columns + ") VALUES (" + values +
                             ") ON CONFLICT (cliente, quadrimestre, nu_ine) DO UPDATE SET " + updates;

  db::cursor(true, [&](db::Cursor& cur) {
    for (const json& team : teams) {
      db::Params params{suffix, quad_param};
      for (const char* field : TEAM_FIELDS) {
        auto it = team.find(field);
        // A field the team lacks is stored as NULL, and on a conflict that replaces the old value.
        params.push_back(it == team.end() ? db::Param(nullptr) : db::Param::from_json(*it));
      }
      // The same three values go into every row because the read groups by them: the rows of one
      // write then come back as one group.
      params.push_back(areas_param);
      params.push_back(ines_param);
      params.push_back(cnes_param);
      cur.execute(upsert, params);
    }
    // last_id is NULL on insert and absent from the update, so an existing value stays.
    // rows_processed counts the team records received, so a team sent twice counts as two.
    cur.execute(
        "INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, finished_at, "
        "last_success_at, last_id, rows_processed, message, updated_at) "
        "VALUES ($1, 'orvalis_360', 'cad_acomp', $2, 'success', NOW(), NOW(), NULL, $3, 'Cache atualizado', NOW()) "
        "ON CONFLICT (base, painel, report, quadrimestre) DO UPDATE SET status = EXCLUDED.status, "
        "finished_at = EXCLUDED.finished_at, last_success_at = EXCLUDED.last_success_at, "
        "rows_processed = EXCLUDED.rows_processed, message = EXCLUDED.message, updated_at = EXCLUDED.updated_at",
        {suffix, quad_param, static_cast<long long>(teams.size())});
  });
  return routing::_json({{"status", "sucesso"}, {"mensagem", "Dados armazenados com sucesso"}});
}

}  // namespace quorvel::web
