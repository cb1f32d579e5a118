/*
 * Keeps one JSON state per client base and quadrimestre, in which the load part (`em_carga` and
 * the `_em_carga` keys) sits beside the applied keys until a full load ends.
 * `preparar_perfis_carga` builds that part from the PEC teams, the client's answers and the
 * installed configuration, and `preparar_publicacao_integral` adds generations to it. On
 * completion `publicar_resumos_carga` and `publicar_integrais_carga` have to run before
 * `publicar_perfis_carga`, which erases what they read. On failure `abandonar_perfis_carga` drops
 * the load part and leaves the applied keys. The installed callbacks are process-wide and guarded
 * by one mutex.
 */
#include "indicators/publication/team_snapshot.hpp"

#include <cstdlib>
#include <mutex>
#include <set>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/summary_cache.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/overall_cache.hpp"
#include "indicators/engine/request_state.hpp"
#include "indicators/engine/team_profiles.hpp"
#include "indicators/engine/update_control.hpp"
#include "indicators/manual/worker.hpp"
#include "pec/municipal_teams.hpp"
#include "platform/json.hpp"
#include "teams/team_types.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// One mutex covers both slots below. The function-local statics are built on first use, so an
// installer may run during the static initialisation of another source file.
std::mutex& slots_mutex() {
  static std::mutex m;
  return m;
}
TeamProfileConfiguration& configuration_slot() {
  static TeamProfileConfiguration c;
  return c;
}
IntegralPublisher& publisher_slot() {
  static IntegralPublisher p;
  return p;
}

std::string text_of(const ordered_json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : common::to_text(v);
}

std::string trimmed(const ordered_json& v) { return common::strip(text_of(v)); }

// Leading underscores are dropped: "__abc" gives "abc". For a text of underscores alone the search
// returns npos, and the min with the size gives an empty result where substr would throw.
std::string bare(const std::string& base) {
  return base.substr(std::min(base.find_first_not_of('_'), base.size()));
}

// An empty `em_carga` object still counts, so a load that froze no profile is recognised as in
// progress.
bool has_load_part(const ordered_json& state) {
  return state.is_object() && state.contains("em_carga") && state["em_carga"].is_object();
}

ordered_json decoded(const ordered_json& v) {
  if (!v.is_string()) return v;
  return quorvel::json::parse_or_throw(v.get<std::string>());
}

void store_state(db::Cursor& cur, const std::string& base, const std::string& quad, const std::string& status,
                 const ordered_json& state, const std::string& message) {
  set_update_control(cur, base, std::string(PAINEL_ORVALIS), REPORT_EQUIPES_PERFIL, quad, status, std::nullopt,
                     state, 0, message);
}

// `abandonar_perfis_carga` erases exactly these keys, while `publicar_perfis_carga` handles the
// same six by name. A new load key has to be added in both places, or it outlives its load.
const char* LOAD_PART_KEYS[] = {"em_carga",          "confirmados_em_carga", "enquadramentos_em_carga",
                                "equipes_em_carga",  "resumos_em_carga",     "integrais_em_carga"};

// One of the four special-team integral follow-up reports.
bool is_special_integral(const std::string& report) {
  for (const auto& entry : SPECIAL_INTEGRAL_BY_REPORT())
    if (entry.second == report) return true;
  return false;
}

bool load_part_abandoned(db::Cursor& cur, const std::string& base, const std::string& quad) {
  // The age is measured on the database clock. With 12 hours, a row written at 01:00 counts as old
  // just after 13:00. No row, or a null `updated_at`, yields false, so the load part is then
  // treated as live.
  cur.execute("SELECT updated_at < now() - make_interval(hours => $3::INT) AS old FROM public.orvalis_360_controle "
              "WHERE base = $1 AND painel = 'orvalis_360' AND report = 'equipes_perfil' AND quadrimestre = $2",
              {base, quad, carga_abandono_horas()});
  auto row = cur.fetchone();
  return row && (*row)["old"].is_boolean() && (*row)["old"].get<bool>();
}

ordered_json configured(db::Cursor& cur, const std::string& base, bool eap20) {
  TeamProfileConfiguration config;
  {
    // The callbacks are copied under the lock and called after its release, so their database
    // reads don't hold up other threads and a callback may use the slots itself without deadlock.
    std::lock_guard<std::mutex> lock(slots_mutex());
    config = configuration_slot();
  }
  const auto& f = eap20 ? config.eap20_ines : config.enquadramentos;
  ordered_json out = f ? f(cur, base) : ordered_json();
  if (eap20) return out.is_array() ? out : ordered_json::array();
  return out.is_object() ? out : ordered_json::object();
}

// Fills the applied side when the state has none yet, so the new load has something to be compared
// with. Without a cached dashboard the two maps end empty; a payload that is not an object leaves
// `aplicados` as the one key set.
void seed_applied(db::Cursor& cur, const std::string& base, const std::string& quad, ordered_json& state) {
  state["aplicados"] = perfis_publicados_do_cadastro(cur, base, quad);
  auto geral = get_orvalis_geral_cache(cur, base, quad);
  ordered_json payload = geral ? decoded((*geral)["payload"]) : ordered_json::object();
  if (!payload.is_object()) return;
  const ordered_json enq = payload.value("enquadramentos_aplicados", ordered_json());
  state["enquadramentos_aplicados"] = enq.is_object() ? enq : ordered_json::object();
  ordered_json confirmados = ordered_json::object();
  if (payload.contains("equipes") && payload["equipes"].is_array())
    for (const auto& team : payload["equipes"])
      if (team.is_object())
        confirmados[trimmed(team.value("nu_ine", ordered_json()))] =
            json::truthy(team.value("perfil_confirmado", ordered_json()));
  state["confirmados_aplicados"] = confirmados;
}

ordered_json client_answers(db::Cursor& cur, const std::string& base) {
  // The client is looked up by the base without its leading underscores, unlike the snapshot,
  // which uses the base as given. An unknown client hands null to `ler_respostas`.
  cur.execute("SELECT equipes_perfil FROM public.cd_clientes WHERE base = $1 LIMIT 1", {bare(base)});
  auto row = cur.fetchone();
  return teams::ler_respostas(row ? (*row)["equipes_perfil"] : ordered_json());
}

}  // namespace

void install_team_profile_configuration(TeamProfileConfiguration config) {
  std::lock_guard<std::mutex> lock(slots_mutex());
  configuration_slot() = std::move(config);
}

void install_integral_publisher(IntegralPublisher publisher) {
  std::lock_guard<std::mutex> lock(slots_mutex());
  publisher_slot() = std::move(publisher);
}

bool carga_completa_abandonada(db::Cursor& cur, const std::string& base, const std::string& quad) {
  return load_part_abandoned(cur, base, quad);
}

long long carga_abandono_horas() {
  // The first name with a positive whole number wins. An empty, unreadable, zero or negative value
  // falls through to the next: "0" in the first and "6" in the second give 6.
  for (const char* name : {"QUORVEL_V2_CARGA_ABANDONO_H", "ORVALIS_CARGA_ABANDONO_H"}) {
    const char* v = std::getenv(name);
    if (!v || !*v) continue;
    auto n = common::whole_number(ordered_json(std::string(v)));
    if (n && *n > 0) return *n;
  }
  return 12;
}

db::Rows ler_equipes_pec(pec::Cursor& cur_esus, const std::string& co_ibge) {
  std::string sql =
      "SELECT e.nu_ine, e.no_equipe, t.nu_ms, t.sg_tipo_equipe, t.no_tipo_equipe, u.nu_cnes, u.no_unidade_saude "
      "FROM tb_equipe e "
      "LEFT JOIN tb_tipo_equipe t ON t.co_seq_tipo_equipe = e.tp_equipe "
      "LEFT JOIN tb_unidade_saude u ON u.co_seq_unidade_saude = e.co_unidade_saude "
      "WHERE e.st_ativo = 1 AND NULLIF(BTRIM(e.nu_ine), '') IS NOT NULL";
  db::Params params;
  const std::string code = pec::municipal_code(ordered_json(co_ibge));
  if (!code.empty()) {
    sql += pec::municipal_team_condition("e", 1);
    params.emplace_back(code);
  }
  // `preparar_perfis_carga` keeps the first row of an INE, so the descending id is what makes the
  // newest record win.
  cur_esus.execute(sql + " ORDER BY e.nu_ine, e.co_seq_equipe DESC", params);
  return cur_esus.fetchall();
}

ordered_json preparar_perfis_carga(db::Cursor& cur, pec::Cursor* cur_esus, const std::string& base,
                                   const std::string& quad, bool iniciar, const std::string& generation_id) {
  ordered_json state = ler_snapshot_perfis(cur, base, quad, true);
  if (!iniciar && has_load_part(state)) {
    // A page of the load that owns the load part always reuses it; another
    // load is refused unless the owner abandoned it long ago.
    const std::string held = trimmed(state.value("generation_id", ordered_json()));
    // Example: the state holds A. A page of A, or a call without an id, goes to the generation
    // check and then reuses the part. A load B meets the same check until the part is old enough,
    // then falls through to a rebuild. The age query comes last so that it runs just for differing
    // ids.
    const std::string given = common::strip(generation_id);
    if (held.empty() || given.empty() || held == given || !load_part_abandoned(cur, base, quad)) {
      validar_geracao_perfis(state, generation_id);
      return state;
    }
  }
  // Placed after the reuse path, so later pages of a load can come without an e-SUS connection.
  if (!cur_esus) throw common::UserError("Conexão e-SUS indisponível para congelar os perfis de equipe.");
  if (!state.contains("aplicados")) seed_applied(cur, base, quad, state);
  const ordered_json answers = client_answers(cur, base);
  const ordered_json enquadramentos = configured(cur, base, false);
  const ordered_json eap20 = configured(cur, base, true);
  ordered_json merged = ordered_json::object();
  std::set<std::string> esf_options;
  if (auto opts = teams::opcoes_da_familia(teams::FAMILIA_ESF))
    for (auto o : *opts) esf_options.insert(std::string(o));
  // Operator-set profiles go in first and the client's answers second, so an answer replaces the
  // operator's value for the same INE. Operator values outside the ESF options stay out of
  // `merged` and serve below as a fallback.
  for (auto it = enquadramentos.begin(); it != enquadramentos.end(); ++it)
    if (esf_options.count(text_of(*it))) merged[it.key()] = *it;
  for (auto it = answers.begin(); it != answers.end(); ++it) merged[it.key()] = *it;

  ordered_json perfis = ordered_json::object();
  ordered_json confirmados = ordered_json::object();
  ordered_json roster = ordered_json::array();
  std::set<std::string> seen;
  for (const auto& row : ler_equipes_pec(*cur_esus, pec::client_municipal_code(cur, base))) {
    const std::string ine = trimmed(row["nu_ine"]);
    if (ine.empty() || !seen.insert(ine).second) continue;
    teams::ResolverOpcoes options;
    options.sigla_tipo = row["sg_tipo_equipe"].is_null() ? ordered_json("") : row["sg_tipo_equipe"];
    options.nome_tipo = row["no_tipo_equipe"].is_null() ? ordered_json("") : row["no_tipo_equipe"];
    options.respostas = &merged;
    options.eap20_ines = &eap20;
    const teams::PerfilEquipe perfil = teams::resolver_perfil(row["nu_ms"], ordered_json(ine), row["no_equipe"], options);
    std::string key = perfil.chave.value_or("");
    // The fallback applies when the resolver finds no key. A team still without one is left out of
    // `perfis` and `confirmados` but stays in the roster with a null profile.
    if (key.empty() && enquadramentos.contains(ine)) key = text_of(enquadramentos[ine]);
    if (!key.empty()) {
      perfis[ine] = key;
      // An answer or an operator-set value confirms the profile by itself. The resolver's own
      // confirmation counts just for the "esf" family, so without either of those a team of
      // another family stays unconfirmed.
      confirmados[ine] = merged.contains(ine) || enquadramentos.contains(ine) ||
                         (perfil.confirmado && perfil.familia == "esf");
    }
    const std::string nome = text_of(row["no_equipe"]);
    roster.push_back({{"nu_ine", ine},
                      {"no_equipe", nome.empty() ? "Sem equipe" : nome},
                      {"nu_cnes", row["nu_cnes"]},
                      {"no_unidade_saude", row["no_unidade_saude"]},
                      {"perfil_aplicado", key.empty() ? ordered_json() : ordered_json(key)},
                      {"perfil", key.empty() ? ordered_json() : ordered_json(key)},
                      {"familia", key == teams::PERFIL_ESFR_40 ? std::string("esfr") : perfil.familia},
                      {"tipo_equipe", perfil.rotulo},
                      {"perfil_confirmado", confirmados.value(ine, false)}});
  }
  // All six load keys are replaced, which also drops summaries and integral generations held by an
  // earlier load.
  state["em_carga"] = perfis;
  state["confirmados_em_carga"] = confirmados;
  state["enquadramentos_em_carga"] = enquadramentos;
  state["equipes_em_carga"] = roster;
  state["resumos_em_carga"] = ordered_json::object();
  state["integrais_em_carga"] = ordered_json::object();
  state["generation_id"] = common::strip(generation_id).empty() ? new_generation_id() : common::strip(generation_id);
  const ordered_json applied = state["aplicados"].is_object() ? state["aplicados"] : ordered_json::object();
  bool differs = false;
  // The comparison runs over the frozen teams: a new INE or a changed key sets the flag, while a
  // team present just in `aplicados` does not. Frozen {1: a, 2: b} against applied {1: a} gives
  // true.
  for (auto it = perfis.begin(); it != perfis.end(); ++it)
    if (!applied.contains(it.key()) || applied[it.key()] != *it) differs = true;
  state["recalcular_quadrimestre"] = differs;
  store_state(cur, base, quad, "running", state, "Perfis de equipe congelados para a carga completa.");
  return state;
}

void publicar_perfis_carga(db::Cursor& cur, const std::string& base, const std::string& quad,
                           const std::string& generation_id) {
  ordered_json state = ler_snapshot_perfis(cur, base, quad, true);
  if (!has_load_part(state)) return;
  validar_geracao_perfis(state, generation_id);
  // The value is copied out before its key is erased. A missing or null source still writes an
  // empty object, so no older applied map survives.
  auto move = [&](const char* from, const char* to) {
    const ordered_json v = state.contains(from) ? state[from] : ordered_json();
    state[to] = v.is_null() ? ordered_json::object() : v;
    state.erase(from);
  };
  move("em_carga", "aplicados");
  move("confirmados_em_carga", "confirmados_aplicados");
  move("enquadramentos_em_carga", "enquadramentos_aplicados");
  // Unlike the maps above, a missing roster leaves the previous `equipes_aplicadas` in place.
  if (state.contains("equipes_em_carga")) {
    state["equipes_aplicadas"] = state["equipes_em_carga"];
    state.erase("equipes_em_carga");
  }
  // Entries still held are dropped here, so the summaries and integral generations must already
  // have been published.
  state.erase("resumos_em_carga");
  state.erase("integrais_em_carga");
  store_state(cur, base, quad, "success", state, "Perfis de equipe aplicados pela carga completa.");
}

bool abandonar_perfis_carga(db::Cursor& cur, const std::string& base, const std::string& quad,
                            const std::string& generation_id) {
  ordered_json state = ler_snapshot_perfis(cur, base, quad, true);
  if (!has_load_part(state)) return false;
  validar_geracao_perfis(state, generation_id);
  for (const char* k : LOAD_PART_KEYS) state.erase(k);
  // Seeding sets `aplicados` but no roster, so a client whose first load fails ends as "error";
  // one with an earlier published roster goes back to "success".
  const bool published = state.contains("aplicados") && state.contains("equipes_aplicadas");
  store_state(cur, base, quad, published ? "success" : "error", state,
              "Carga completa interrompida; perfis de equipe aplicados mantidos.");
  return true;
}

void preparar_publicacao_integral(db::Cursor& cur, const std::string& base, const std::string& quad,
                                  const std::string& report, const std::string& generation_id) {
  const bool special = is_special_integral(report);
  const ordered_json& context = request_state().perfis_carga;
  if (!special || context.is_null() || !has_load_part(context)) return;
  ordered_json state = ler_snapshot_perfis(cur, base, quad, true);
  // Two ids are in play: the load's, taken from the request's context, is checked here, while the
  // parameter `generation_id` belongs to the integral report and is stored below. A repeat for the
  // same report replaces the earlier one.
  validar_geracao_perfis(state, text_of(context.value("generation_id", ordered_json())));
  if (!state.contains("integrais_em_carga") || !state["integrais_em_carga"].is_object())
    state["integrais_em_carga"] = ordered_json::object();
  state["integrais_em_carga"][report] = generation_id;
  store_state(cur, base, quad, "running", state,
              "Acompanhamento integral pronto; aguardando publicação da carga completa.");
}

void publicar_resumos_carga(db::Cursor& cur, const std::string& base, const std::string& quad,
                            const std::string& generation_id) {
  const ordered_json state = ler_snapshot_perfis(cur, base, quad, true);
  validar_geracao_perfis(state, generation_id);
  const ordered_json held = state.value("resumos_em_carga", ordered_json());
  if (!held.is_object()) return;
  for (auto it = held.begin(); it != held.end(); ++it) {
    const ordered_json& entry = *it;
    // Entries before the incomplete one are already written on the cursor, so the caller has to
    // roll back for the publication to be all or nothing.
    if (!entry.is_object() || !entry.contains("payload") || !entry.contains("signature"))
      throw common::UserError("Resumo pendente incompleto para " + it.key() + ".");
    const ordered_json scope = entry.value("scope", ordered_json::array());
    const ordered_json rows = entry.value("source_rows", ordered_json(0));
    db::store_with_cursor(cur, PAINEL_ORVALIS, base, quad, it.key(), scope.is_null() ? ordered_json::array() : scope,
                          entry["payload"], entry["signature"], rows.is_null() ? ordered_json(0) : rows);
  }
}

void publicar_integrais_carga(db::Cursor& cur, const std::string& base, const std::string& quad,
                              const std::string& generation_id) {
  const ordered_json state = ler_snapshot_perfis(cur, base, quad, true);
  validar_geracao_perfis(state, generation_id);
  const ordered_json held = state.value("integrais_em_carga", ordered_json());
  if (!held.is_object()) return;
  IntegralPublisher publish;
  {
    std::lock_guard<std::mutex> lock(slots_mutex());
    publish = publisher_slot();
  }
  for (auto it = held.begin(); it != held.end(); ++it) {
    if (!is_special_integral(it.key())) continue;
    // A missing publisher matters just when a special report is held; a load without one completes
    // regardless.
    if (!publish) throw common::UserError("Geração integral inexistente para o quadrimestre informado.");
    publish(cur, base, it.key(), quad, text_of(*it));
  }
}

}  // namespace quorvel::indicators
