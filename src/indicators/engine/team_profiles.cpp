/*
 * Works out which profile key each team INE has in a quadrimestre. perfis_em_uso takes the first
 * source that applies: the load snapshot in the request state, then the "aplicados" map of the
 * stored control row, then a map derived from the published cache and payload.
 * contexto_perfis_requisicao clears that request state around a handler, so one call's load does
 * not reach the next. Nothing here commits, so locks taken by a locked read last until the
 * caller's transaction ends.
 */
#include "indicators/engine/team_profiles.hpp"

#include <algorithm>

#include "common/user_error.hpp"
#include "teams/team_types.hpp"
#include "indicators/engine/connection.hpp"
#include "indicators/engine/request_state.hpp"
#include "indicators/engine/overall_cache.hpp"
#include "platform/json.hpp"
#include "platform/ascii.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

using ascii::trim;

// Null becomes "", which the callers' empty checks then drop; a number becomes its JSON text, so 7
// and "7" compare equal.
std::string text_of(const ordered_json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return json::dumps(v);
}

// Text that does not parse becomes {}, so a damaged payload adds no profiles instead of failing
// the derivation.
ordered_json decoded(const ordered_json& v) {
  if (!v.is_string()) return v;
  try {
    return quorvel::json::parse_or_throw(v.get<std::string>());
  } catch (...) {
    return ordered_json::object();
  }
}

}  // namespace

ordered_json ler_snapshot_perfis(db::Cursor& cur, const std::string& base, const std::string& quad, bool bloquear) {
  if (bloquear) {
    // Leading underscores are stripped so that "_exemplo" and "exemplo" take the same lock; a base
    // of underscores alone gives "".
    std::string key = base;
    key.erase(0, key.find_first_not_of('_') == std::string::npos ? key.size() : key.find_first_not_of('_'));
    // Taken before the savepoint, so rolling back to it keeps the lock. It also serialises callers
    // while the row does not exist yet, when FOR UPDATE has nothing to lock.
    cur.execute("SELECT pg_advisory_xact_lock(hashtext($1), hashtext($2))",
                {"orvalis_equipes_perfil", key + ":" + quad});
  }
  // A failed statement aborts a PostgreSQL transaction. Rolling back to this savepoint lets an
  // unlocked read return {} and the caller go on with its transaction.
  cur.execute("SAVEPOINT equipe_snapshot_lookup");
  ordered_json value;
  try {
    cur.execute(std::string("SELECT state FROM public.orvalis_360_controle WHERE base = $1 AND painel = 'orvalis_360' "
                            "AND report = 'equipes_perfil' AND quadrimestre = $2 LIMIT 1") +
                    (bloquear ? " FOR UPDATE" : ""),
                {base, quad});
    auto row = cur.fetchone();
    // A state held as JSON text that does not decode is a failed read: a
    // locked read reports it instead of letting its writer start afresh.
    if (row) value = (*row)["state"];
    if (value.is_string()) value = quorvel::json::parse_or_throw(value.get<std::string>());
    cur.execute("RELEASE SAVEPOINT equipe_snapshot_lookup");
  } catch (...) {
    try {
      cur.execute("ROLLBACK TO SAVEPOINT equipe_snapshot_lookup");
      cur.execute("RELEASE SAVEPOINT equipe_snapshot_lookup");
    } catch (...) {
      // The transaction is beyond repair then; the caller's next statement reports it.
    }
    if (bloquear) throw;
    return ordered_json::object();
  }
  // No row, a null state and a state that is not an object all read as {}, also for a locked read.
  return value.is_object() ? value : ordered_json::object();
}

// Sources are applied from weakest to strongest, each overwriting the one before: cache rows, then
// the payload's "equipes", then its "perfis_aplicados". An INE found only in the cache keeps the
// profile of its team type.
ordered_json perfis_publicados_do_cadastro(db::Cursor& cur, const std::string& base, const std::string& quad) {
  ordered_json out = ordered_json::object();
  const std::string cache = db::client_table_name("cache_cadastro_acompanhamento", base);
  if (table_exists(cur, cache)) {
    cur.execute("SELECT DISTINCT nu_ine, tipo_equipe FROM " + db::quote_ident(cache) + " WHERE quadrimestre = $1",
                {quad});
    for (const auto& row : cur.fetchall()) {
      std::string ine = trim(text_of(row["nu_ine"]));
      auto perfil = teams::perfil_do_tipo_carregado(row["tipo_equipe"]);
      if (!ine.empty() && perfil && !perfil->empty()) out[ine] = *perfil;
    }
  }
  auto geral = get_orvalis_geral_cache(cur, base, quad);
  ordered_json payload = geral ? decoded((*geral)["payload"]) : ordered_json::object();
  if (!payload.is_object()) return out;
  if (payload.contains("equipes") && payload["equipes"].is_array()) {
    for (const auto& team : payload["equipes"]) {
      if (!team.is_object()) continue;
      std::string ine = trim(text_of(team.value("nu_ine", ordered_json())));
      // Within one team entry "perfil_aplicado" wins over "perfil", and the team type is mapped
      // only when both are missing or falsy.
      std::string perfil = json::truthy(team.value("perfil_aplicado", ordered_json()))
                               ? text_of(team["perfil_aplicado"])
                               : (json::truthy(team.value("perfil", ordered_json())) ? text_of(team["perfil"]) : "");
      if (perfil.empty())
        perfil = teams::perfil_do_tipo_carregado(team.value("tipo_equipe", ordered_json())).value_or("");
      if (!ine.empty() && !perfil.empty()) out[ine] = perfil;
    }
  }
  if (payload.contains("perfis_aplicados") && payload["perfis_aplicados"].is_object()) {
    for (auto it = payload["perfis_aplicados"].begin(); it != payload["perfis_aplicados"].end(); ++it) {
      std::string ine = trim(it.key());
      if (!ine.empty() && json::truthy(*it)) out[ine] = text_of(*it);
    }
  }
  return out;
}

ordered_json perfis_em_uso(db::Cursor& cur, const std::string& base, const std::string& quad) {
  const auto& carga = request_state().perfis_carga;
  // A load snapshot settles the answer without touching the database, even when it holds neither
  // map and the result is {}.
  if (carga.is_object()) {
    if (carga.contains("em_carga") && carga["em_carga"].is_object()) return carga["em_carga"];
    if (carga.contains("aplicados") && carga["aplicados"].is_object()) return carga["aplicados"];
    return ordered_json::object();
  }
  const std::string q = quad.empty() ? request_state().perfis_quad : quad;
  ordered_json snap = ler_snapshot_perfis(cur, base, q);
  // An "aplicados" map that is present but empty still counts, so the published data is not
  // consulted.
  if (snap.contains("aplicados") && snap["aplicados"].is_object()) return snap["aplicados"];
  return perfis_publicados_do_cadastro(cur, base, q);
}

std::vector<std::string> ines_do_perfil(db::Cursor& cur, const std::string& base, const std::string& perfil,
                                        const std::string& quad) {
  std::vector<std::string> out;
  ordered_json perfis = perfis_em_uso(cur, base, quad);
  for (auto it = perfis.begin(); it != perfis.end(); ++it)
    if (it->is_string() && it->get<std::string>() == perfil) out.push_back(it.key());
  std::sort(out.begin(), out.end());
  return out;
}

// Ids are compared as trimmed text, and a blank one on either side passes, so a state without a
// generation accepts any load.
void validar_geracao_perfis(const ordered_json& estado, const std::string& generation_id) {
  const ordered_json held = estado.is_object() ? estado.value("generation_id", ordered_json()) : ordered_json();
  const std::string expected = trim(text_of(held));
  const std::string given = trim(generation_id);
  if (!given.empty() && !expected.empty() && given != expected) throw common::UserError(CARGA_SUBSTITUIDA);
}

EngineHandler contexto_perfis_requisicao(EngineHandler funcao) {
  return [funcao = std::move(funcao)](http::Request& request, const ordered_json& body) {
    // The members copy the current values when the object is built, so it must stand before the
    // two resets. Its destructor puts them back on return and on an exception.
    struct Restore {
      ordered_json carga = request_state().perfis_carga;
      std::string quad = request_state().perfis_quad;
      ~Restore() {
        mutable_request_state().perfis_carga = std::move(carga);
        mutable_request_state().perfis_quad = std::move(quad);
      }
    } restore;
    // Null is not an object, so perfis_em_uso skips the load snapshot until the handler sets one.
    mutable_request_state().perfis_carga = nullptr;
    mutable_request_state().perfis_quad.clear();
    return funcao(request, body);
  };
}

}  // namespace quorvel::indicators
