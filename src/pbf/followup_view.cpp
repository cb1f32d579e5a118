/*
 * Answers two staff requests about one beneficiary: one gathers follow-up rows of a period, the
 * other overwrites the recorded sex. Both resolve the client with _pbf_base and pass
 * _pbf_assert_module_allowed before they touch that client's tables, and both bind request values
 * as SQL parameters. The reading widens its search in steps: identifiers from the request, then
 * those on the beneficiary's row, then a single statement that matches on whichever were found.
 */
#include "pbf/followup_view.hpp"

#include <algorithm>
#include <optional>

#include "common/text.hpp"
#include "db/error_text.hpp"
#include "db/scope.hpp"
#include "pbf/control.hpp"
#include "pbf/load_routes.hpp"
#include "pbf/values.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "routing/team_scope.hpp"

namespace quorvel::pbf {

using nlohmann::ordered_json;

namespace {

ordered_json value_of(const ordered_json& values, const char* key) {
  return values.is_object() ? values.value(key, ordered_json(nullptr)) : ordered_json(nullptr);
}

// Falsy values count as empty text, which the reading route takes as "not sent".
std::string digits_of(const ordered_json& v) {
  return ascii_digits(quorvel::json::truthy(v) ? common::to_text(v) : "");
}

// The beneficiary row key: a whole number, as a JSON integer or as text of
// digits alone (never the digits picked out of other text).
std::optional<long long> row_key(const ordered_json& value) {
  // Booleans and floats are turned away before whole_number sees them, so neither true nor 12.0
  // can name a row. A negative key is refused afterwards, while 0 passes.
  if (value.is_boolean() || value.is_number_float()) return std::nullopt;
  const auto key = common::whole_number(value);
  if (!key || *key < 0) return std::nullopt;
  return key;
}

http::Response error(const std::string& message, int status = 200) {
  return routing::_json(ordered_json{{"error", message}}, status);
}

// Keeps the order of arrival: adding B and C to A and B leaves A, B, C.
void append_unique(std::vector<std::string>& into, const std::vector<std::string>& more) {
  for (const auto& d : more)
    if (std::find(into.begin(), into.end(), d) == into.end()) into.push_back(d);
}

// The date casts keep the column names, and PostgreSQL resolves a bare name in ORDER BY to the
// output column. The sort on dt_atend in the query below therefore compares this text, and a
// format that does not start with the year would change which row wins.
const char* kColumns =
    "id_cd_acomp, dt_atend::text AS dt_atend, cns_prof, no_prof, co_cnes, no_cnes, ine, equipe, cns, "
    "dt_nascimento::text AS dt_nascimento, peso, altura, st_vacina, dt_dum::text AS dt_dum, st_gravidez, idade_gesta, "
    "st_prenatal, co_cidadao, co_cidadao_master, co_fat_cidadao_pec, co_seq_fat_atd_ind, co_dim_tempo, co_tipo_ficha, "
    "ds_tipo_ficha, nu_uuid_ficha, cpf, nis";

}  // namespace

// Success is a bare JSON array of rows, failure an object with "error". Several failures keep
// status 200, so a caller has to tell them by the shape of the body.
http::Response pbf_acompanhamento_visualizacao(http::Request& request) {
  const ordered_json context = routing::_api_context(request);
  const ordered_json values = routing::_request_values(request);
  const std::string base = _pbf_base(context, value_of(values, "base"));
  _pbf_assert_module_allowed(context, base);
  const std::string vigencia = digits_of(value_of(values, "vigencia"));
  VigenciaDates dates;
  try {
    dates = _vigencia_dates(vigencia);
  } catch (const std::invalid_argument& e) {
    return error(e.what());
  }
  const std::string beneficiaries = db::client_table_name("cd_beneficiario_pec", base);
  const std::string followups = db::client_table_name("cd_acomp_cidadao_esus_pbf", base);
  // The follow-up table is required, whereas an absent beneficiary table merely skips the lookup
  // by id.
  if (!db::table_exists(followups)) return error("Tabela de acompanhamento nao encontrada.", 404);

  const std::string id = digits_of(value_of(values, "id_beneficiario"));
  std::string citizen = digits_of(value_of(values, "co_cidadao"));
  std::vector<std::string> cns = pbf_documents(value_of(values, "cns"));
  std::vector<std::string> cpf = pbf_documents(value_of(values, "cpf"));
  std::vector<std::string> nis = pbf_documents(value_of(values, "nis"));
  const std::vector<std::string> allowed = routing::_team_allowed_ines(context);

  if (!id.empty() && db::table_exists(beneficiaries)) {
    auto row = db::fetch_one("SELECT to_jsonb(co_cidadao) AS co_cidadao, co_cidadao_master, to_jsonb(cd_cns) AS cd_cns, "
                             "to_jsonb(cd_cpf) AS cd_cpf, to_jsonb(cd_nis) AS cd_nis, nu_ine FROM public." +
                                 db::quote_ident(beneficiaries) +
                                 " WHERE cd_vigencia = $1 AND id_cd_beneficiario = $2::bigint LIMIT 1",
                             {vigencia, id});
    // An id with no row in this period is no error: the search goes on with what the request sent.
    if (row) {
      if (!allowed.empty()) {
        const ordered_json ine = (*row)["nu_ine"];
        const std::string t = ine.is_null() ? "" : common::strip(common::to_text(ine));
        if (std::find(allowed.begin(), allowed.end(), t) == allowed.end())
          return error("Acesso não autorizado para a equipe do beneficiario.", 403);
      }
      if (citizen.empty()) {
        // A citizen code from the request wins over the row's. With none sent and codes [812,
        // 977], citizen becomes 812; a null, an empty array or a falsy first code leads to the
        // master.
        const ordered_json codes = (*row)["co_cidadao"];
        // The first code of the linked registration, else its master.
        if (codes.is_array() && !codes.empty()) citizen = digits_of(codes[0]);
        if (citizen.empty()) citizen = digits_of((*row)["co_cidadao_master"]);
      }
      append_unique(cns, pbf_documents((*row)["cd_cns"]));
      append_unique(cpf, pbf_documents((*row)["cd_cpf"]));
      append_unique(nis, pbf_documents((*row)["cd_nis"]));
    }
  }
  // Also protects the SQL below: with no identifier the OR group would be an empty pair of
  // parentheses, a syntax error.
  if (citizen.empty() && cns.empty() && cpf.empty() && nis.empty()) return error("Parâmetros inválidos.");

  // The first condition names $1 and $2 literally, so the window has to stay first in the list. As
  // numbers, YYYYMMDD values keep date order: 20240630 is below 20240701.
  db::Params params{std::stoll(dates.inicio), std::stoll(dates.fim)};
  // Pushes before counting, so the placeholder is the value's own position: the first call, with
  // two values present, gives $3.
  auto add = [&](db::Param p) {
    params.push_back(std::move(p));
    return "$" + std::to_string(params.size());
  };
  // Alternatives, of which a follow-up has to meet one. One nis, no cpf, two cns and a citizen
  // code give nis IN ($3), cns IN ($4, $5) and a citizen test that uses $6 twice.
  std::vector<std::string> any;
  for (const auto& [column, list] : {std::pair<const char*, const std::vector<std::string>*>{"nis", &nis},
                                     {"cpf", &cpf}, {"cns", &cns}}) {
    if (list->empty()) continue;
    std::string in;
    for (const auto& d : *list) in += (in.empty() ? "" : ", ") + add(d);
    any.push_back(std::string(column) + " IN (" + in + ")");
  }
  if (!citizen.empty()) {
    const std::string p = add(citizen);
    any.push_back("(co_cidadao = " + p + "::bigint OR co_cidadao_master = " + p + "::bigint)");
  }
  std::vector<std::string> where{"co_dim_tempo BETWEEN $1::bigint AND $2::bigint"};
  routing::_add_team_scope(where, params, allowed, "ine");
  std::string group;
  // The parentheses matter because AND binds tighter than OR: without them a match on the last
  // alternative would escape the period and team conditions.
  for (const auto& c : any) group += (group.empty() ? "" : " OR ") + c;
  where.push_back("(" + group + ")");
  std::string sql = "SELECT * FROM (SELECT DISTINCT ON (id_cd_acomp) " + std::string(kColumns) + " FROM public." +
                    db::quote_ident(followups) + " WHERE ";
  for (size_t i = 0; i < where.size(); ++i) sql += (i ? " AND " : "") + where[i];
  // DISTINCT ON keeps the first row of each id_cd_acomp and needs the sort to begin with that
  // column; the second key puts the latest row first and undated ones last.
  sql += " ORDER BY id_cd_acomp ASC, dt_atend DESC NULLS LAST) r ORDER BY id_cd_acomp";
  db::Rows rows;
  try {
    rows = db::fetch_all(sql, params);
  } catch (const std::exception& e) {
    http::pass_refusal(e);
    return error("Erro no banco de dados: " +
                 db::user_error_text(e, *quorvel::log::channel("pbf"), "Acompanhamento PBF nao lido"));
  }
  if (rows.empty()) return error("Nenhum registro encontrado para os parametros fornecidos.");
  return routing::_json(ordered_json(rows));
}

http::Response pbf_mudar_sexo(http::Request& request) {
  const ordered_json context = routing::_api_context(request);
  const ordered_json values = routing::_request_values(request);
  routing::require_csrf_token(request, values);
  const auto key = row_key(value_of(values, "id"));
  const std::string id = key ? std::to_string(*key) : "";
  const ordered_json raw = value_of(values, "sexo");
  // A missing or null value becomes empty text, which passes the check below and is stored as
  // such.
  std::string sexo = raw.is_null() ? "" : common::strip(common::to_text(raw));
  // toupper is undefined for negative values other than EOF, and bytes of accented UTF-8 letters
  // can be negative as plain char, hence the cast.
  for (char& c : sexo) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto answer = [](bool status, const std::string& message, int code = 200) {
    return routing::_json(ordered_json{{"status", status}, {"message", message}}, code);
  };
  if (id.empty() || (sexo != "FEMININO" && sexo != "MASCULINO" && !sexo.empty()))
    return answer(false, "Parâmetros inválidos.");
  const std::string base = _pbf_base(context, value_of(values, "base"));
  _pbf_assert_module_allowed(context, base);
  const std::string table = db::client_table_name("cd_beneficiario_pec", base);
  if (!db::table_exists(table)) return answer(false, "Tabela PBF nao encontrada.", 404);
  long long changed = 0;
  try {
    db::cursor(true, [&](db::Cursor& cur) {
      cur.execute("UPDATE public." + db::quote_ident(table) + " SET sexo = $1 WHERE id_cd_beneficiario = $2::bigint",
                  {sexo, id});
      // PostgreSQL counts matched rows, changed or not, so saving the same sex again still answers
      // success.
      changed = cur.rowcount();
    });
  } catch (const std::exception& e) {
    http::pass_refusal(e);
    return answer(false, db::user_error_text(e, *quorvel::log::channel("pbf"), "Sexo do beneficiario PBF nao salvo"));
  }
  // An UPDATE that matches nothing raises no error; the count is what reveals an unknown id.
  if (changed == 0) return answer(false, "Nenhum beneficiário PBF com este id; nada foi alterado.");
  return answer(true, "As configuracoes foram guardadas com sucesso!");
}

}  // namespace quorvel::pbf
