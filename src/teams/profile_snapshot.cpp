/*
 * Freezes into a client's cached payloads the profiles in force, so that later changes to operator
 * choices do not alter them. preservar_publicados locks the rows, keeps those lacking a snapshot
 * map, loads answers and framings once, and has congelar rewrite each payload. Everything runs on
 * the caller's cursor with no commit here, so the caller's transaction decides when the updates
 * take effect and the locks end.
 */
#include "teams/profile_snapshot.hpp"

#include <string>
#include <vector>

#include "teams/team_types.hpp"
#include "teams/funding_profiles.hpp"
#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::teams {

namespace {

using Json = nlohmann::ordered_json;

std::string sem_sublinhados(std::string_view base) {
  const auto primeiro = base.find_first_not_of('_');
  // The npos case is handled apart because substr would throw on it; "__abc" gives "abc".
  return primeiro == std::string_view::npos ? std::string() : std::string(base.substr(primeiro));
}

bool precisa_de_snapshot(const Json& payload) {
  // One missing map is enough. congelar writes both, so a second run leaves the row alone.
  return payload.is_object() && (!payload.contains("perfis_aplicados") || !payload.contains("enquadramentos_aplicados"));
}

// INE -> key of the operator framings, then the legacy 20-hour list where no framing exists.
Json mapa_de_enquadramentos(db::Cursor& cur, const std::string& sufixo, const std::string& plano,
                            const Json& eap_20h) {
  // Unlike finance_enquadramentos, this keeps every key unfiltered and lets errors through: a
  // failed read stops the snapshot instead of freezing it without framings.
  Json mapa = Json::object();
  cur.execute("SELECT nu_ine, profile_key FROM public.orvalis_360_equipe_enquadramento WHERE base = $1 OR base = $2"
              " ORDER BY (base = $2) ASC",  // the plain form, where operators write, wins
              {sufixo, plano});
  for (const auto& row : cur.fetchall()) {
    mapa[common::strip(common::to_text(row["nu_ine"]))] = common::strip(common::to_text(row["profile_key"]));
  }
  Json legado = eap_20h;
  if (legado.is_string()) legado = quorvel::json::parse_or_discarded(legado.get<std::string>());
  if (legado.is_array()) {
    for (const auto& item : legado) {
      const std::string ine = common::strip(common::to_text(item));
      if (!ine.empty() && !mapa.contains(ine)) mapa[ine] = std::string(teams::PERFIL_EAP_20);
    }
  }
  return mapa;
}

Json congelar(const Json& payload, const Json& enquadramentos, const Json& respostas) {
  // Starting from a copy keeps the payload's other members unchanged.
  Json novo = payload;
  Json aplicados = Json::object();
  Json equipes = Json::array();
  auto lista = payload.find("equipes");
  if (lista != payload.end() && lista->is_array()) {
    for (const auto& equipe : *lista) {
      if (!equipe.is_object()) continue;
      Json copia = equipe;
      const std::string ine = common::strip(common::to_text(copia.value("nu_ine", Json())));
      const std::string grupo = finance_team_group(copia);
      Json decisao = finance_team_profile(copia, grupo, enquadramentos, respostas);
      // An explicit choice in force before the change wins; otherwise what the payload itself applied.
      const Json aplicado = decisao.value("manual", false) ? std::move(decisao)
                                                            : finance_applied_team_profile(copia, grupo, payload);
      const Json& key = aplicado.at("key");
      // A team without an INE stays in the list but gets no frozen profile, as the map has nothing
      // to index it by.
      if (!ine.empty()) {
        aplicados[ine] = key;
        copia["perfil_aplicado"] = key;
        copia["perfil_confirmado"] = json::truthy(aplicado.value("confirmado_pelo_operador", Json(false)));
      }
      equipes.push_back(std::move(copia));
    }
  }
  novo["equipes"] = std::move(equipes);
  novo["perfis_aplicados"] = std::move(aplicados);
  novo["enquadramentos_aplicados"] = enquadramentos;
  return novo;
}

}  // namespace

void preservar_publicados(db::Cursor& cur, std::string_view base) {
  const std::string plano = sem_sublinhados(base);
  // Rows may be stored under either form, so "abc" and "_abc" both look up "_abc" and "abc".
  const std::string sufixo = "_" + plano;

  // The lock comes before the payloads are read, so no concurrent writer can change a row between
  // this read and its update.
  cur.execute(
      "SELECT base, quadrimestre, payload FROM public.orvalis_360_geral_cache"
      " WHERE base = $1 OR base = $2 FOR UPDATE",
      {sufixo, plano});
  std::vector<db::Row> pendentes;
  for (auto& row : cur.fetchall()) {
    // Rows are set aside because the same cursor runs further queries before they are used.
    if (precisa_de_snapshot(row["payload"])) pendentes.push_back(std::move(row));
  }
  if (pendentes.empty()) return;

  cur.execute("SELECT equipes_perfil, eap_equipes_20h FROM public.cd_clientes WHERE base = $1 LIMIT 1", {plano});
  const auto cliente = cur.fetchone();
  const Json respostas = teams::ler_respostas(cliente ? (*cliente)["equipes_perfil"] : Json());
  const Json enquadramentos =
      mapa_de_enquadramentos(cur, sufixo, plano, cliente ? (*cliente)["eap_equipes_20h"] : Json());

  for (const auto& row : pendentes) {
    const Json novo = congelar(row["payload"], enquadramentos, respostas);
    // Each row is updated under its own stored base, so the two forms are never merged.
    cur.execute("UPDATE public.orvalis_360_geral_cache SET payload = $1::jsonb WHERE base = $2 AND quadrimestre = $3",
                {db::json_param(novo), row["base"].get<std::string>(), row["quadrimestre"].get<std::string>()});
  }
}

}  // namespace quorvel::teams
