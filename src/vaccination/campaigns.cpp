/*
 * Serves the list, save and delete routes for the rows of public.vacinacao_campanhas, each
 * confined to one client base. Each handler builds the API context, gets its base from
 * _require_commercial_page_access, calls _ensure_vacinacao_campanhas_table and then runs its SQL;
 * the two that write check the CSRF token before they ask for the base. Save turns a loosely typed
 * JSON body into statement parameters through the helpers: an unusable age becomes NULL, while an
 * unusable id throws. campaign_route_handlers gives out the handlers by name.
 */
#include "vaccination/campaigns.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/json.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "settings/local_time.hpp"
#include "vaccination/schema.hpp"
#include "vaccination/search.hpp"

namespace quorvel::vaccination {

namespace {

using json = nlohmann::ordered_json;

// The page that list, save and delete all name in the access check, so the three are judged by the
// same permission.
constexpr const char* PAGINA = "Inteligência APS";

// A body that does not parse or is not an object becomes an empty object, so the handlers meet
// absent fields instead of a parse failure.
json body_of(const http::Request& request) {
  auto parsed = quorvel::json::parse_bounded(request.body);
  return parsed && parsed->is_object() ? std::move(*parsed) : json::object();
}

// An absent key comes back as null, so callers treat "not sent" and "sent as null" alike.
json member(const json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? json() : *it;
}

// The text of a value: "" for an empty one, else its text form.
std::string text_of(const json& v) {
  if (quorvel::json::is_missing(v)) return "";
  return v.is_string() ? v.get<std::string>() : common::to_text(v);
}

std::string trimmed(const json& body, const char* key) { return common::strip(text_of(member(body, key))); }

// The lambda takes unsigned char because std::toupper is undefined for negative values, which the
// bytes of accented UTF-8 letters are where char is signed.
std::string upper(std::string t) {
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return t;
}

// The id of a save or delete as a whole number; a value that holds none is
// a failure of the request.
long long id_of(const json& v) {
  // Booleans must be turned away first: whole_number counts them as 1 or 0, so an id of true would
  // otherwise address campaign 1.
  if (v.is_boolean()) throw std::invalid_argument("Identificador de campanha inválido.");
  const auto n = common::whole_number(v);
  if (!n) throw std::invalid_argument("Identificador de campanha inválido.");
  return *n;
}

// An empty optional becomes SQL NULL, which keeps "no limit given" apart from 0 or an empty text;
// the casts in the statements give that null its type.
db::Param optional_param(const std::optional<long long>& v) { return v ? db::Param(*v) : db::Param(nullptr); }
db::Param optional_param(const std::optional<std::string>& v) { return v ? db::Param(*v) : db::Param(nullptr); }

http::Response refusal(const std::string& message, int status) {
  return routing::_json(json{{"status", false}, {"message", message}}, status);
}

}  // namespace

// Zero is a real age and is kept, while null and "" end up as NULL in the column.
std::optional<long long> _int_or_none(const json& value) {
  if (value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty())) return std::nullopt;
  return common::whole_number(value);
}

// "20240315" and "2024-03-15" both hold eight digits and give "2024-03-15"; "2024-03-15T10:00"
// holds twelve, so its first ten characters are taken. Just the shape is settled here: whether the
// day exists is left to the ::DATE cast in the statement.
std::optional<std::string> _date_or_none(const json& value) {
  const std::string t = text_of(value);
  std::string digits;
  for (char c : t)
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.size() == 8) return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
  const std::string s = common::strip(t);
  if (common::cut(s, 9) == s) return std::nullopt;  // fewer than ten characters
  return common::cut(s, 10);
}

http::Response inteligencia_campanhas_listar(http::Request& request) {
  const json context = routing::_api_context(request);
  const auto q = request.query_param("base");
  // The queries use the base returned by the check, not the one the request asked for; the same
  // holds in save and delete.
  const std::string base = routing::detail::_require_commercial_page_access(context, q ? json(*q) : json(), PAGINA);
  _ensure_vacinacao_campanhas_table();
  json campanhas = json::array();
  for (auto& row : db::fetch_all("SELECT id, nome, imunobiologico, dose, sexo, idade_min, idade_max, condicao, "
                                 "condicao_ciap, condicao_cid, data_vacina_inicio, data_vacina_fim, data_referencia, "
                                 "ativo, definido_por, updated_at FROM public.vacinacao_campanhas WHERE base = $1 "
                                 "ORDER BY ativo DESC, nome ASC",
                                 {base})) {
    // A null updated_at is left as it is and reaches the client as null.
    if (row["updated_at"].is_string()) row["updated_at"] = settings::isoformat_text(row["updated_at"].get<std::string>());
    campanhas.push_back(std::move(row));
  }
  return routing::_json(json{{"status", true}, {"campanhas", campanhas}});
}

// A missing id inserts a campaign and a present one updates it, with the same field handling for
// both.
http::Response inteligencia_campanhas_salvar(http::Request& request) {
  const json context = routing::_api_context(request);
  const json body = body_of(request);
  routing::require_csrf_token(request, body);
  const std::string base = routing::detail::_require_commercial_page_access(context, member(body, "base"), PAGINA);
  const std::string nome = trimmed(body, "nome");
  const std::string imunobiologico = trimmed(body, "imunobiologico");
  if (nome.empty() || imunobiologico.empty()) return refusal(CAMPANHA_SEM_NOME, 400);
  std::string condicao = trimmed(body, "condicao");
  // An unknown condition is stored as "nenhuma" instead of refusing the save.
  if (condicao.empty() || !condicao_valida(condicao)) condicao = "nenhuma";
  _ensure_vacinacao_campanhas_table();
  const json id = member(body, "id");
  const bool novo = quorvel::json::is_missing(id);
  db::Params values;
  // Fifteen is the larger case: the insert binds 14 values, the update 15.
  values.reserve(15);
  // The push order must follow the placeholders. The insert has base as $1, which shifts the
  // shared fields by one: nome is $2 there but $1 in the update.
  if (novo) values.emplace_back(base);
  values.emplace_back(nome);
  values.emplace_back(imunobiologico);
  values.emplace_back(trimmed(body, "dose"));
  values.emplace_back(upper(trimmed(body, "sexo")));
  values.push_back(optional_param(_int_or_none(member(body, "idade_min"))));
  values.push_back(optional_param(_int_or_none(member(body, "idade_max"))));
  values.emplace_back(condicao);
  values.emplace_back(trimmed(body, "condicao_ciap"));
  values.emplace_back(trimmed(body, "condicao_cid"));
  values.push_back(optional_param(_date_or_none(member(body, "data_vacina_inicio"))));
  values.push_back(optional_param(_date_or_none(member(body, "data_vacina_fim"))));
  values.push_back(optional_param(_date_or_none(member(body, "data_referencia"))));
  // Both statements write this column, so it holds the login of the last save. The contains test
  // is needed because operator[] on a const json must not be given an absent key.
  values.emplace_back(context.contains("login") ? common::to_text(context["login"]) : std::string());
  std::optional<db::Row> saved;
  if (novo) {
    db::cursor(true, [&](db::Cursor& cur) {
      cur.execute("INSERT INTO public.vacinacao_campanhas (base, nome, imunobiologico, dose, sexo, idade_min, "
                  "idade_max, condicao, condicao_ciap, condicao_cid, data_vacina_inicio, data_vacina_fim, "
                  "data_referencia, definido_por) VALUES ($1, $2, $3, $4, $5, $6::INTEGER, $7::INTEGER, $8, $9, $10, "
                  "$11::DATE, $12::DATE, $13::DATE, $14) RETURNING id",
                  values);
      saved = cur.fetchone();
    });
  } else {
    // The id and base close the list as $14 and $15; an unusable id throws here, before the update
    // runs.
    values.push_back(id_of(id));
    values.push_back(base);
    db::cursor(true, [&](db::Cursor& cur) {
      cur.execute("UPDATE public.vacinacao_campanhas SET nome = $1, imunobiologico = $2, dose = $3, sexo = $4, "
                  "idade_min = $5::INTEGER, idade_max = $6::INTEGER, condicao = $7, condicao_ciap = $8, "
                  "condicao_cid = $9, data_vacina_inicio = $10::DATE, data_vacina_fim = $11::DATE, "
                  "data_referencia = $12::DATE, definido_por = $13, updated_at = NOW() "
                  "WHERE id = $14 AND base = $15 RETURNING id",
                  values);
      saved = cur.fetchone();
    });
    // No returned row means that the id does not exist or belongs to another base; both get the
    // same answer.
    if (!saved) return refusal(CAMPANHA_NAO_ENCONTRADA, 404);
  }
  return routing::_json(json{{"status", true}, {"message", CAMPANHA_SALVA}, {"id", (*saved)["id"]}});
}

http::Response inteligencia_campanhas_excluir(http::Request& request) {
  const json context = routing::_api_context(request);
  const json body = body_of(request);
  routing::require_csrf_token(request, body);
  const std::string base = routing::detail::_require_commercial_page_access(context, member(body, "base"), PAGINA);
  const json id = member(body, "id");
  if (quorvel::json::is_missing(id)) return refusal(CAMPANHA_NAO_INFORMADA, 400);
  _ensure_vacinacao_campanhas_table();
  const long long key = id_of(id);
  db::cursor(true, [&](db::Cursor& cur) {
    // The base condition keeps other clients' rows out of reach. An id that matches nothing still
    // gets the success answer, so repeating a delete changes nothing.
    cur.execute("DELETE FROM public.vacinacao_campanhas WHERE id = $1 AND base = $2", {key, base});
  });
  return routing::_json(json{{"status", true}, {"message", CAMPANHA_EXCLUIDA}});
}

std::map<std::string, http::Handler, std::less<>> campaign_route_handlers() {
  return {{"inteligencia_campanhas_listar", inteligencia_campanhas_listar},
          {"inteligencia_campanhas_salvar", inteligencia_campanhas_salvar},
          {"inteligencia_campanhas_excluir", inteligencia_campanhas_excluir}};
}

}  // namespace quorvel::vaccination
