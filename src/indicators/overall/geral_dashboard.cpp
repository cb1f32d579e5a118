/*
 * Builds the overall dashboard of one base and quadrimestre: teams with their scores, municipal
 * totals, and separate sections for riverside, eAPP and eCR teams. A single-use object holds the
 * team list, to which the roster, the registration scores and the cached report tables add in
 * turn. Each source finds or creates its team by INE, or by unit and name when there is none. Only
 * when all scores are in are the teams' notes summed and classified, the list cut down to the
 * request's allowed teams, and the totals computed from what remains. The order of these steps
 * matters, because later ones read the fields and lists that earlier ones left. The cached entry
 * point passes this builder to the stored-payload logic.
 */
#include "indicators/overall/geral_dashboard.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>

#include "common/text.hpp"
#include "indicators/c1_c3/classification.hpp"
#include "indicators/care_lines/config.hpp"
#include "indicators/care_lines/scoring.hpp"
#include "indicators/emulti/catalogue.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/connection.hpp"
#include "indicators/engine/load_request.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/engine/request_state.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_profiles.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/oral_health/config.hpp"
#include "indicators/overall/dashboard_cache.hpp"
#include "indicators/publication/team_roster.hpp"
#include "indicators/scores/cad_acomp_score.hpp"
#include "indicators/scores/classification.hpp"
#include "indicators/scores/overall_cache.hpp"
#include "indicators/special_teams/eapp_exception.hpp"
#include "indicators/team_catalogue/bands_weights.hpp"
#include "indicators/team_catalogue/riverside.hpp"
#include "indicators/team_catalogue/special_reports.hpp"
#include "indicators/team_catalogue/team_report.hpp"
#include "platform/json.hpp"
#include "teams/team_types.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

using Classe = std::function<std::string(double)>;

// A roster entry of a family outside this set creates no team in rol(); such a team appears only
// if one of the score sources has a row for it.
const std::set<std::string> FAMILIAS_DO_ROL = {"esf", "eap", "esb", "emulti", "esfr", "ecr", "eapp"};

// --- small readers --------------------------------------------------------------

ordered_json campo(const ordered_json& record, const char* key) {
  // A non-object or a missing key reads as null and the value is returned as a copy, so calls can
  // be chained on absent data and the result stays valid when the record changes.
  if (!record.is_object()) return nullptr;
  auto it = record.find(key);
  return it == record.end() ? ordered_json() : *it;
}

// A value read as a number: empty values give 0, a decimal text is parsed.
double num(const ordered_json& v) {
  // Null and empty values end here as 0, and a text that does not parse becomes 0 below, so sums
  // never meet a missing operand. Callers that must tell "absent" from 0 test for null first.
  if (!json::truthy(v)) return 0;
  if (v.is_boolean()) return 1;
  return numero(v).value_or(0);
}

// Cuts toward zero instead of rounding: 12.9 gives 12.
long long inteiro(const ordered_json& v) { return static_cast<long long>(std::trunc(num(v))); }

std::string texto(const ordered_json& v) { return v.is_null() ? "" : common::to_text(v); }

// The team's INE as text, trimmed (empty when absent).
std::string ine_de(const ordered_json& team) { return common::strip(texto(campo(team, "nu_ine"))); }

// To `places` decimals of the exact binary value, ties to even.
double arredonda(double value, int places) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", places, value);
  const double out = std::strtod(buf, nullptr);
  // A small negative such as -0.001 prints as "-0.00" and parses to negative zero, which equals
  // 0.0; this returns plain zero so that the sign never reaches the JSON.
  return out == 0.0 ? 0.0 : out;
}

// An empty list gives 0 instead of a division by zero. Where "no data" must differ from a real 0,
// the caller checks for emptiness itself, as payload_da_familia does.
double media(const std::vector<double>& values) {
  return values.empty() ? 0.0 : soma_compensada(values) / static_cast<double>(values.size());
}

// The first letter of "otimo" is left out of the search, so the match does not depend on an accent
// on it. Empty or unknown classes fall into "regular", so every class lands in one of the four
// bands that faixas_das_classes counts.
std::string banda(const std::string& classe) {
  const std::string n = _normaliza_classificacao(classe);
  if (n.find("timo") != std::string::npos) return "otimo";
  if (n.find("bom") != std::string::npos) return "bom";
  if (n.find("suficiente") != std::string::npos) return "suficiente";
  return "regular";
}

// Checked before inds[key] on constant JSON, where operator[] requires the key to exist.
bool tem_chave(const ordered_json& indicadores, const std::string& key) {
  return indicadores.is_object() && indicadores.contains(key);
}

// Reports in this list are treated differently in several places: notes keep three decimals, the
// monthly mean is not rounded in SQL, fully suspended months are dropped, the months are listed in
// the details, and the notes count for Componente III.
bool especial_nt12(const std::string& report) {
  const auto& r = QUALIDADE_ESPECIAIS_RELATORIOS();
  return std::find(r.begin(), r.end(), report) != r.end();
}

bool familia_especial(const std::string& f) { return f == "esfr" || f == "eapp" || f == "ecr"; }

// The report keys of a special family: the six riverside keys, or the P or
// CR keys of the per-person registry.
std::vector<std::string> chaves_da_familia(const std::string& f) {
  std::vector<std::string> out;
  if (f == "esfr") {
    for (auto k : ESFR_KEYS) out.emplace_back(k);
    return out;
  }
  // The registry holds keys of more than one family, so each is kept only when its entry names the
  // family asked for; a key without an entry is skipped.
  for (const auto& k : CHAVES_ESUS())
    if (const auto* e = relatorio_especial(k); e && e->familia == f) out.push_back(k);
  return out;
}

// A report without a defined weight scores 0 out of 0 instead of failing; the team's
// `nota_incompleta` flag, set from pesos_definidos, tells that case from a real zero.
double peso_ou_zero(const std::string& key) { return peso_de(key).value_or(0.0); }

bool algum_peso_adotado(const std::vector<std::string>& keys) {
  return std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return peso_adotado(k); });
}

ordered_json detalhes_de_peso(const std::string& key) {
  const std::vector<std::string> one{key};
  return {{"peso_publicado", pesos_publicados(one)}, {"peso_adotado", peso_adotado(key)}};
}

// The select list for one group of rows, dividing the sums and not averaging row ratios. The casts
// keep the division from being an integer one: 3 of 4 with factor "100" gives 75, with factor "1"
// gives 0.75. A group with no denominator gives 0.
std::string ratio_sql(const char* factor) {
  return std::string(
             "COALESCE(SUM(numerador), 0)::NUMERIC AS numerador,\n"
             "COALESCE(SUM(denominador), 0)::NUMERIC AS denominador,\n"
             "CASE WHEN COALESCE(SUM(denominador), 0) > 0 THEN COALESCE(SUM(numerador), 0)::NUMERIC / "
             "SUM(denominador)::NUMERIC * ") +
         factor + " ELSE 0 END AS percentual";
}

std::vector<std::string> ordenadas(const KeySet& keys) { return {keys.begin(), keys.end()}; }

// --- the call's state -------------------------------------------------------------

class Montagem {
public:
  // `base` is moved into base_, so the suffix has to be computed from base_. This relies on base_
  // being declared before suffix_, since members are initialised in declaration order.
  Montagem(db::Cursor& cur, std::string base, std::string quad)
      : cur_(cur), base_(std::move(base)), quad_(std::move(quad)), suffix_(db::safe_base_suffix(base_)) {}

  void run(const ordered_json& populacao_ibge);
  // Moves the result out, so it can be taken once, after run().
  ordered_json payload() { return std::move(payload_); }

private:
  std::string tabela(const std::string& prefix) const { return db::client_table_name(prefix, suffix_); }

  void contexto_de_perfis();
  void rol();
  void cad_acomp();
  void relatorios();
  void ribeirinhas();
  void especiais();
  void notas_das_equipes();
  ordered_json equipes_visiveis(const std::vector<std::string>& allowed);
  ordered_json totais(const std::vector<const ordered_json*>& equipes, const ordered_json& card) const;

  // The reference points into equipes_ and is invalid once another team is appended; use it before
  // the next call that may create one.
  ordered_json& ensure_team(const ordered_json& row);
  void add_score(const ordered_json& row, const std::string& report, double percentual, double nota,
                 const std::string& classificacao, double nota_max, long long numerador, long long denominador,
                 ordered_json detalhes);
  // `extra_where` is pasted into the SQL as it stands, so it must be empty or start with AND, and
  // may name only parameters that the method binds.
  void add_cached_report(const std::string& table_name, const std::string& report, const std::string& score_sql,
                         const Classe& classificador, double nota_peso, std::string extra_where = "",
                         bool excluir_esfr = false, const ordered_json& detalhes = nullptr);

  db::Cursor& cur_;
  std::string base_, quad_, suffix_;
  ordered_json perfis_aplicados_ = ordered_json::object();
  ordered_json snapshot_ = ordered_json::object();
  // Either may be null when the snapshot lacks the key, so readers check for an object first.
  ordered_json confirmados_, enquadramentos_;
  ordered_json rol_publicado_ = ordered_json::array();
  // Teams in order of first appearance. indice_ maps a team's key to its position here, which
  // stays right as the vector grows because nothing is removed or reordered while scores are being
  // added.
  std::vector<ordered_json> equipes_;
  std::unordered_map<std::string, std::size_t> indice_;
  // The Componente II rows with their computed score, kept because the municipal card is
  // calculated from all of them together after the teams are done.
  ordered_json cad_rows_ = ordered_json::array();
  // The same INEs twice: the list is bound as an SQL array, the set answers lookups per team.
  std::vector<std::string> esfr_ines_;
  std::set<std::string> esfr_set_;
  // Whether the suspension table exists. The report query may mention that table only when this is
  // true, otherwise the statement would fail.
  bool suspensoes_ = false;
  // INE to a map of report key and waiting text, for riverside results that the loaded rows cannot
  // yet support.
  std::map<std::string, ordered_json> esfr_pendentes_;
  ordered_json payload_;
};

// --- teams and scores ------------------------------------------------------------

ordered_json& Montagem::ensure_team(const ordered_json& row) {
  const ordered_json ine = campo(row, "nu_ine");
  const ordered_json nome = campo(row, "no_equipe");
  const std::string nome_txt = json::truthy(nome) ? texto(nome) : "Sem equipe";
  // Teams without an INE are told apart by unit and name: CNES 123 with no name gets the key
  // "123|Sem equipe". Without the unit, all nameless rows of the municipality would merge into one
  // team.
  std::string key = json::truthy(ine) ? texto(ine) : "SEM_INE";
  if (key == "SEM_INE") key = texto(campo(row, "nu_cnes")) + "|" + nome_txt;
  // A known team only has its gaps filled, so the first source to give a name, type or unit wins.
  // That is why the roster is read before the reports.
  if (auto it = indice_.find(key); it != indice_.end()) {
    ordered_json& team = equipes_[it->second];
    // A name stands in for a missing one when it is one of the two
    // placeholders: the team's own ("Sem equipe") or the roster's for a team
    // known only from the profile map ("Equipe sem nome").
    auto preenche = [&](const char* k, bool sem_equipe) {
      const ordered_json atual = campo(team, k);
      const bool vazio = !json::truthy(atual) ||
                         (sem_equipe && (texto(atual) == "Sem equipe" || texto(atual) == EQUIPE_SEM_NOME));
      // The truthy test also proves that the key exists, which operator[] on the constant row
      // requires.
      if (vazio && json::truthy(campo(row, k))) team[k] = row[k];
    };
    preenche("tipo_equipe", false);
    preenche("no_equipe", true);
    preenche("no_unidade_saude", false);
    preenche("nu_cnes", false);
    return team;
  }
  ordered_json team = {{"key", key},
                       {"nu_ine", ine},
                       {"no_equipe", json::truthy(nome) ? nome : ordered_json("Sem equipe")},
                       {"nu_cnes", campo(row, "nu_cnes")},
                       {"no_unidade_saude", campo(row, "no_unidade_saude")},
                       {"tipo_equipe", campo(row, "tipo_equipe")},
                       {"indicadores", ordered_json::object()}};
  // The size before the append is the new team's position, so this line must stay ahead of
  // push_back.
  indice_[key] = equipes_.size();
  equipes_.push_back(std::move(team));
  return equipes_.back();
}

void Montagem::add_score(const ordered_json& row, const std::string& report, double percentual, double nota,
                         const std::string& classificacao, double nota_max, long long numerador, long long denominador,
                         ordered_json detalhes) {
  ordered_json& team = ensure_team(row);
  // Assigns the whole entry, so a later row for the same team and report replaces the earlier one.
  // Three decimals matter for small weights: a note of 0.375 would otherwise become 0.38 before
  // the team's sum is taken.
  team["indicadores"][report] = {{"percentual", arredonda(percentual, 2)},
                                 {"nota", arredonda(nota, especial_nt12(report) ? 3 : 2)},
                                 {"nota_max", arredonda(nota_max, 2)},
                                 {"classificacao", classificacao.empty() ? std::string("Regular") : classificacao},
                                 {"numerador", numerador},
                                 {"denominador", denominador},
                                 {"detalhes", detalhes.is_object() ? std::move(detalhes) : ordered_json::object()}};
}

// Scores one cached report for each team. The SQL first computes one percentage per month and
// team, then takes the plain mean of the months, while numerator and denominator are summed over
// the quadrimestre. Months of 50% on 10 people and 100% on 90 therefore give 75, not the 95 that
// the summed figures would suggest.
void Montagem::add_cached_report(const std::string& table_name, const std::string& report,
                                 const std::string& score_sql, const Classe& classificador, double nota_peso,
                                 std::string extra_where, bool excluir_esfr, const ordered_json& detalhes) {
  // A client whose table does not exist simply gets no score for the report.
  if (!table_exists(cur_, table_name)) return;
  // Riverside teams are scored on their own keys in ribeirinhas(), so the common reports leave
  // them out. With no such team the condition is not added.
  if (excluir_esfr && !esfr_ines_.empty()) extra_where += " AND NOT (nu_ine = ANY(%(esfr_ines)s::TEXT[]))";
  const bool por_pessoa = report == R1_REPORT() || in_set(POR_PESSOA_REPORTS(), report);
  const bool especial = especial_nt12(report);
  std::vector<std::string> filtros;
  // A month without people is no result and must not pull the mean down: 80, 60 and an empty month
  // give 70, not 46.67.
  if (por_pessoa) filtros.emplace_back("m.denominador > 0");
  // Drops the months in which the team was suspended at 100% or more; a partial suspension leaves
  // the month in. Removing the hyphens from both sides lets "2025-01" match "202501", and trimming
  // does the same for padded INEs.
  if (especial && suspensoes_)
    filtros.emplace_back(
        "NOT EXISTS (SELECT 1 FROM public.orvalis_360_suspensao s WHERE s.base = ANY(%(bases_suspensao)s::TEXT[]) "
        "AND BTRIM(s.nu_ine::TEXT) = BTRIM(m.nu_ine::TEXT) "
        "AND REPLACE(s.competencia::TEXT, '-', '') = REPLACE(m.competencia::TEXT, '-', '') "
        "AND s.percentual >= 100)");
  std::string filtro_mensal;
  // The first condition opens the WHERE and later ones are joined by AND; with no conditions the
  // text stays empty and the query has no outer filter.
  for (std::size_t i = 0; i < filtros.size(); ++i) filtro_mensal += (i ? " AND " : "WHERE ") + filtros[i];
  const std::string tabela_sql = "public." + db::quote_ident(table_name);
  // Only rows without an INE are split by unit. A team with an INE gets NULL here, so its months
  // stay together even if its rows name several units.
  const std::string unidade_da_linha =
      "CASE WHEN NULLIF(BTRIM(nu_ine::TEXT), '') IS NULL THEN nu_cnes ELSE NULL END";
  const std::string filtro_linhas = "WHERE quadrimestre = %(quad)s " + extra_where;
  // `unidade` picks one unit per team, the one with most rows and, on a tie, the lowest CNES: 30
  // rows in A and 5 in B show A. Joining all the units instead would repeat each month and inflate
  // the sums. The joins use IS NOT DISTINCT FROM because INE, name and unit may be NULL, and plain
  // equality would lose those teams.
  const std::string sql =
      "WITH mensal AS (\n"
      "  SELECT competencia, nu_ine, no_equipe, " + unidade_da_linha + " AS equipe_unidade,\n" + score_sql +
      "\n  FROM " + tabela_sql + "\n  " + filtro_linhas +
      "\n  GROUP BY competencia, nu_ine, no_equipe, " + unidade_da_linha +
      "\n), contagem AS (\n"
      "  SELECT nu_ine, no_equipe, " + unidade_da_linha + " AS equipe_unidade, nu_cnes, no_unidade_saude, "
      "COUNT(*) AS linhas\n  FROM " + tabela_sql + "\n  " + filtro_linhas +
      "\n  GROUP BY nu_ine, no_equipe, nu_cnes, no_unidade_saude\n"
      "), unidade AS (\n"
      "  SELECT DISTINCT ON (nu_ine, no_equipe, equipe_unidade) nu_ine, no_equipe, equipe_unidade, nu_cnes, "
      "no_unidade_saude\n  FROM contagem\n"
      "  ORDER BY nu_ine, no_equipe, equipe_unidade, linhas DESC, nu_cnes ASC NULLS LAST\n"
      ")\n"
      "SELECT u.nu_cnes, u.no_unidade_saude, m.nu_ine, m.no_equipe,\n  " +
      std::string(especial ? "AVG(m.percentual)::NUMERIC" : "ROUND(AVG(m.percentual)::NUMERIC, 2)") +
      " AS percentual,\n"
      "  COALESCE(SUM(m.numerador), 0)::BIGINT AS numerador,\n"
      "  COALESCE(SUM(m.denominador), 0)::BIGINT AS denominador" +
      std::string(especial ? ",\n  COALESCE(jsonb_agg(jsonb_build_object('competencia', m.competencia, "
                             "'percentual', m.percentual, 'numerador', m.numerador, 'denominador', m.denominador) "
                             "ORDER BY m.competencia), '[]'::JSONB) AS mensal"
                           : "") +
      "\nFROM mensal m\nJOIN unidade u ON u.nu_ine IS NOT DISTINCT FROM m.nu_ine "
      "AND u.no_equipe IS NOT DISTINCT FROM m.no_equipe AND u.equipe_unidade IS NOT DISTINCT FROM m.equipe_unidade\n" +
      filtro_mensal +
      "\nGROUP BY u.nu_cnes, u.no_unidade_saude, m.nu_ine, m.no_equipe\nORDER BY m.no_equipe";
  ordered_json values = {{"quad", quad_},
                         {"esfr_ines", esfr_ines_},
                         {"bases_suspensao", {base_, bare_base(base_)}}};
  // A report whose filter uses %(report)s must belong to one of these four sets, otherwise that
  // parameter has no value. The c1 to c3 calls in relatorios() use no such filter, as each has its
  // own table.
  if (in_set(LINHA_CUIDADO_REPORTS(), report) || in_set(POR_PESSOA_REPORTS(), report) ||
      in_set(SAUDE_BUCAL_REPORTS(), report) || in_set(EMULTI_REPORTS(), report))
    values["report"] = report;
  const BoundSql bound = bind_named(sql, values);
  cur_.execute(bound.sql, bound.params);
  for (const auto& row : cur_.fetchall()) {
    if (por_pessoa && inteiro(campo(row, "denominador")) == 0) {
      ensure_team(row);
      continue;
    }
    const double percentual = num(campo(row, "percentual"));
    const std::string classificacao = classificador ? classificador(percentual) : "";
    // The class sets the points and the weight scales them: a class worth 0.75 points in a report
    // of weight 2 scores 1.5. The weight is also passed on as the highest possible note.
    const double nota = pontuacao_por_classificacao(classificacao) * nota_peso;
    ordered_json det = detalhes.is_object() ? detalhes : ordered_json::object();
    if (especial) {
      ordered_json mensal = campo(row, "mensal");
      if (!mensal.is_array()) mensal = ordered_json::array();
      ordered_json meses = ordered_json::array();
      // Lists the months that survived the filters above, so the details show which ones entered
      // the mean.
      for (const auto& m : mensal) meses.push_back(campo(m, "competencia"));
      det["criterio_quadrimestre"] = "media_resultados_mensais_validos_nt12_2026";
      det["mensal"] = mensal;
      det["meses_validos"] = std::move(meses);
      det["suspensoes_consideradas"] = suspensoes_;
    }
    add_score(row, report, percentual, nota, classificacao, nota_peso, inteiro(campo(row, "numerador")),
              inteiro(campo(row, "denominador")), std::move(det));
  }
}

// --- first half: profiles, roster, Componente II and the reports -----------------------

void Montagem::contexto_de_perfis() {
  perfis_aplicados_ = perfis_em_uso(cur_, base_, quad_);
  if (!perfis_aplicados_.is_object()) perfis_aplicados_ = ordered_json::object();
  const ordered_json& carga = request_state().perfis_carga;
  const bool tem_carga = !carga.is_null();
  // A running load's profiles, held in the request state, take precedence over the stored
  // snapshot, so that all its reports see the same ones. An empty value there still falls back to
  // the stored snapshot.
  snapshot_ = tem_carga && json::truthy(carga) ? carga : ler_snapshot_perfis(cur_, base_, quad_);
  if (!snapshot_.is_object()) snapshot_ = ordered_json::object();
  // The in-load maps are used only when the request belongs to a load and the snapshot really has
  // an `em_carga` object; a normal read always takes the applied ones, even if a load is in
  // progress.
  const bool em_carga = tem_carga && campo(snapshot_, "em_carga").is_object();
  confirmados_ = campo(snapshot_, em_carga ? "confirmados_em_carga" : "confirmados_aplicados");
  enquadramentos_ = campo(snapshot_, em_carga ? "enquadramentos_em_carga" : "enquadramentos_aplicados");
}

void Montagem::rol() {
  // Needs the snapshot and profiles read by contexto_de_perfis(). The result is kept because run()
  // hands it to completar_geral at the end.
  rol_publicado_ = rol_equipes_publicadas(cur_, base_, quad_, snapshot_, perfis_aplicados_);
  if (!rol_publicado_.is_array()) rol_publicado_ = ordered_json::array();
  for (const auto& entrada : rol_publicado_) {
    if (!FAMILIAS_DO_ROL.count(familia(entrada))) continue;
    // Creates the team even if no report has a row for it, so a published team without results is
    // still listed, with no indicators.
    ordered_json& team = ensure_team(entrada);
    for (const char* k : {"perfil", "perfil_aplicado", "familia", "perfil_confirmado"}) team[k] = campo(entrada, k);
  }
}

void Montagem::cad_acomp() {
  const std::string table = tabela("cache_cadastro_acompanhamento");
  if (!table_exists(cur_, table)) return;
  // The NULL unit columns give the row the fields that ensure_team reads; a unit still missing is
  // filled in later from a report row of the same team.
  cur_.execute("SELECT no_equipe, nu_ine, NULL::TEXT AS nu_cnes, NULL::TEXT AS no_unidade_saude, tipo_equipe, "
               "qt_fci_atualizado, qt_fci_atrasado, qt_fcdt_atualizado, qt_fcdt_atrasado, parametro, sem_criterio, "
               "somente_idosos_ou_criancas, somente_beneficiarios, idosos_ou_criancas_beneficiarios, insuficientes, "
               "nao_acompanhado, mensal FROM public." + db::quote_ident(table) + " WHERE quadrimestre = $1",
               {quad_});
  for (auto row : cur_.fetchall()) {
    const ordered_json details = _score_cad_details(row);
    row["_score_cad"] = details;
    cad_rows_.push_back(row);
    // The numerator adds the four followed-up groups and leaves out `insuficientes` and
    // `nao_acompanhado`: 10, 5, 3 and 2 give 20. The denominator is the team's `parametro`.
    long long numerador = 0;
    for (const char* k :
         {"sem_criterio", "somente_idosos_ou_criancas", "somente_beneficiarios", "idosos_ou_criancas_beneficiarios"})
      numerador += inteiro(campo(row, k));
    add_score(row, "cad_acomp", num(campo(details, "percentual")), num(campo(details, "nota")),
              texto(campo(details, "classificacao")), num(campo(details, "nota_max")), numerador,
              inteiro(campo(row, "parametro")), details);
  }
}

void Montagem::relatorios() {
  const std::string c1 = tabela("orvalis_360_c1"), c2 = tabela("orvalis_360_c2"), c3 = tabela("orvalis_360_c3");
  const std::string linha = tabela("orvalis_360_linha_cuidado");
  const std::string elegivel = "AND elegivel_indicador = TRUE";
  // The last argument leaves riverside teams out here and in the c2, c3 and care line calls. The
  // number before the filter is the weight: 1 for this report, 2 for c2 and c3.
  add_cached_report(c1, "c1_mais_acesso", SQL_SCORE_ACESSO(), [](double p) { return c1_classificacao(p); }, 1, "",
                    true);
  add_cached_report(c2, "c2_cuidado_infantil", SQL_SCORE_PONTOS(), [](double p) { return c2_classificacao(p); }, 2,
                    elegivel, true);
  add_cached_report(c3, "c3_gestacao_puerperio", SQL_SCORE_PONTOS(), [](double p) { return c3_classificacao(p); }, 2,
                    elegivel, true);
  for (const auto& report : ordenadas(LINHA_CUIDADO_REPORTS())) {
    // A care line without a configured weight counts 2, while a configured 0 stays 0. The oral
    // health and eMulti loops below have no such default, so a missing weight there gives 0.
    const ordered_json peso = campo(linha_cuidado_config(report), "nota_peso");
    const std::string sql = report == "c7_prevencao_cancer" ? linha_cuidado_c7_cached_score_sql() : SQL_SCORE_PONTOS();
    add_cached_report(linha, report, sql, [](double p) { return c2_classificacao(p); },
                      peso.is_null() ? 2.0 : num(peso), "AND report = %(report)s " + elegivel, true);
  }
  for (const auto& report : ordenadas(SAUDE_BUCAL_REPORTS()))
    add_cached_report(tabela("orvalis_360_bucal"), report, ratio_sql("100"),
                      [report](double p) { return saude_bucal_classificacao(report, p); },
                      num(campo(saude_bucal_config(report), "nota_peso")), "AND report = %(report)s");
  // The first eMulti report is an average per person and not a percentage, so its ratio is
  // multiplied by 1 instead of 100.
  for (const auto& report : ordenadas(EMULTI_REPORTS()))
    add_cached_report(tabela("orvalis_360_emulti"), report, ratio_sql(report == "m1_media_atendimentos" ? "1" : "100"),
                      [report](double p) { return emulti_classificacao(report, ordered_json(p)); },
                      num(campo(emulti_config(report), "nota_peso")), "AND report = %(report)s");
}

void Montagem::ribeirinhas() {
  // Past this point the INE list is not empty, so the queries below always have teams to select.
  if (esfr_ines_.empty()) return;
  const std::string linha = tabela("orvalis_360_linha_cuidado");
  auto marca = [&](const std::string& ine, const std::string& key) {
    ordered_json& m = esfr_pendentes_[ine];
    if (!m.is_object()) m = ordered_json::object();
    m[key] = "aguardando nova carga";
  };
  for (const auto& fonte : fontes_esfr()) {
    const std::string table = tabela("orvalis_360_" + fonte.tabela);
    const bool existe = fonte.coluna_nova && table_exists(cur_, table);
    // The table exists but was built before the column this report needs. Every riverside team is
    // marked as waiting, and the source is skipped because the queries below would name a missing
    // column.
    if (existe && !coluna_existe(cur_, table, *fonte.coluna_nova)) {
      for (const auto& ine : esfr_ines_) marca(ine, fonte.key);
      continue;
    }
    // This report is scored straight from its own source table; the other riverside keys are
    // scored from the care line table after this loop.
    if (fonte.key == R1_REPORT()) {
      ordered_json det = {{"perfil", teams::PERFIL_ESFR_40}};
      det.update(detalhes_de_peso(fonte.key));
      const auto classificador = fonte.classificador;
      add_cached_report(table, fonte.key, fonte.score_sql,
                        [classificador](double p) { return classificador(ordered_json(p)); },
                        peso_ou_zero(fonte.key), fonte.filtro + " AND nu_ine = ANY(%(esfr_ines)s::TEXT[])", false, det);
    }
    if (existe) {
      // The column exists but eligible rows loaded before it still hold NULL. One such row in the
      // quadrimestre is enough to mark the team as waiting for this report.
      cur_.execute("SELECT DISTINCT nu_ine FROM public." + db::quote_ident(table) +
                       " WHERE quadrimestre = $1 AND elegivel_indicador = TRUE AND nu_ine = ANY($2::TEXT[]) AND " +
                       db::quote_ident(*fonte.coluna_nova) + " IS NULL",
                   {quad_, pg_text_array(esfr_ines_)});
      for (const auto& row : cur_.fetchall()) marca(texto(campo(row, "nu_ine")), fonte.key);
    }
  }
  for (const auto& key : CHAVES_ESFR()) {
    ordered_json det = {{"perfil", teams::PERFIL_ESFR_40}};
    det.update(detalhes_de_peso(key));
    add_cached_report(linha, key, score_sql(key), [](double p) { return c2_classificacao(p); }, peso_ou_zero(key),
                      "AND report = %(report)s AND elegivel_indicador = TRUE AND nu_ine = ANY(%(esfr_ines)s::TEXT[])",
                      false, det);
  }
  if (table_exists(cur_, linha)) {
    std::string sql = SQL_R6_SUBGRUPOS_VAZIOS();
    // Replaces the eight characters of "{tabela}" with the quoted table name, since a table name
    // cannot be a bound parameter. If the placeholder is dropped from the SQL constant, replace
    // throws an out-of-range error.
    sql.replace(sql.find("{tabela}"), 8, "public." + db::quote_ident(linha));
    const BoundSql bound = bind_named(sql, {{"quad", quad_}, {"ines", esfr_ines_}});
    cur_.execute(bound.sql, bound.params);
    for (const auto& row : cur_.fetchall()) {
      const std::string ine = texto(campo(row, "nu_ine"));
      for (auto& team : equipes_) {
        // Only teams already scored on this key get the note about empty subgroups, so this must
        // run after the loop that adds the scores. Each row appends one month to the list.
        if (texto(campo(team, "nu_ine")) != ine || !tem_chave(team["indicadores"], std::string(R6))) continue;
        ordered_json& det = team["indicadores"][std::string(R6)]["detalhes"];
        if (!det.contains("subgrupo_vazio")) det["subgrupo_vazio"] = ordered_json::array();
        det["subgrupo_vazio"].push_back(campo(row, "competencia"));
      }
    }
  }
  const std::vector<std::string> keys = chaves_da_familia("esfr");
  // Runs after the scores because those rows may have added teams. It overwrites the profile and
  // family that rol() copied, and run() later picks the riverside section by this `perfil`.
  for (auto& team : equipes_) {
    const std::string ine = texto(campo(team, "nu_ine"));
    if (!esfr_set_.count(ine)) continue;
    team["perfil"] = teams::PERFIL_ESFR_40;
    team["perfil_rotulo"] = "eSFR 40h";
    team["familia"] = "esfr";
    team["nota_incompleta"] = !pesos_definidos(keys);
    team["nota_peso_adotado"] = algum_peso_adotado(keys);
    auto it = esfr_pendentes_.find(ine);
    team["indicadores_pendentes"] = it == esfr_pendentes_.end() ? ordered_json::object() : it->second;
  }
}

void Montagem::especiais() {
  const std::string linha = tabela("orvalis_360_linha_cuidado");
  for (const auto& key : CHAVES_ESUS()) {
    const auto* entrada = relatorio_especial(key);
    ordered_json det = {{"familia", entrada ? entrada->familia : std::string()}};
    det.update(detalhes_de_peso(key));
    // Unlike the riverside calls, this has no INE filter: any team with eligible rows under the
    // key is scored, and the loop below infers its family from that.
    add_cached_report(linha, key, score_sql(key), [](double p) { return c2_classificacao(p); }, peso_ou_zero(key),
                      "AND report = %(report)s AND elegivel_indicador = TRUE", false, det);
  }
  for (auto& team : equipes_) {
    std::set<std::string> familias;
    for (const auto& [key, _] : team["indicadores"].items())
      if (const auto* e = relatorio_especial(key); e && e->origem == ORIGEM_ESUS) familias.insert(e->familia);
    // The family is set only when all the e-SUS reports present point to the same one. A team with
    // none, or with reports of both families, keeps what the roster gave it.
    if (familias.size() != 1) continue;
    const std::string f = *familias.begin();
    const std::string rotulo = f == "eapp" ? "eAPP" : "eCR";
    team["familia"] = f;
    team["perfil_rotulo"] = rotulo;
    if (!json::truthy(campo(team, "tipo_equipe"))) team["tipo_equipe"] = rotulo;
    const std::vector<std::string> keys = chaves_da_familia(f);
    team["nota_incompleta"] = !pesos_definidos(keys);
    team["nota_peso_adotado"] = algum_peso_adotado(keys);
  }
}

// --- second half: notes, scope, totals and families --------------------------------

void Montagem::notas_das_equipes() {
  ordered_json excecoes = ordered_json::object();
  std::map<std::string, std::set<std::string>> elegiveis;
  if (table_exists(cur_, std::string(EAPP_EXCECAO_TABELA))) {
    excecoes = ler_excecoes(cur_, base_, quad_);
    // Eligibility is read only when some team has an exception, and only for those INEs, which
    // spares the query in the usual case.
    if (excecoes.is_object() && !excecoes.empty() && table_exists(cur_, tabela("orvalis_360_linha_cuidado"))) {
      std::vector<std::string> ines;
      for (const auto& [ine, _] : excecoes.items()) ines.push_back(ine);
      elegiveis = elegiveis_carregados(cur_, base_, quad_, ines);
    }
  }
  const ordered_json confirmados = confirmados_.is_object() ? confirmados_ : ordered_json::object();
  for (auto& team : equipes_) {
    const std::string ine = ine_de(team);
    const ordered_json evidencia =
        excecoes.is_object() && excecoes.contains(ine) ? excecoes[ine] : ordered_json::object();
    const auto el = elegiveis.find(ine);
    // Runs before the sums below, so that any change it makes to the team's indicators is counted
    // in the notes.
    aplicar_em_equipe(team, evidencia, el == elegiveis.end() ? std::set<std::string>{} : el->second);

    std::string aplicado;
    // The applied profile map wins, and the loaded team type is used only when the map has nothing
    // for the INE. If neither gives a profile, the fields copied from the roster stay as they are.
    if (perfis_aplicados_.contains(ine) && json::truthy(perfis_aplicados_[ine]))
      aplicado = texto(perfis_aplicados_[ine]);
    else if (auto p = teams::perfil_do_tipo_carregado(campo(team, "tipo_equipe"))) aplicado = *p;
    if (!aplicado.empty()) {
      team["perfil_aplicado"] = aplicado;
      team["perfil_confirmado"] = confirmados.contains(ine) && json::truthy(confirmados[ine]);
    }
    std::vector<double> notas, maximos, notas_iii;
    for (const auto& [key, r] : team["indicadores"].items()) {
      notas.push_back(num(campo(r, "nota")));
      maximos.push_back(num(campo(r, "nota_max")));
      if (especial_nt12(key)) notas_iii.push_back(num(campo(r, "nota")));
    }
    const std::string fam = texto(campo(team, "familia"));
    const bool especial = familia_especial(fam);
    // A team without indicators gets null and not 0, which keeps "not evaluated" apart from
    // "scored nothing"; its class then stays empty.
    ordered_json nota_geral =
        notas.empty() ? ordered_json() : ordered_json(arredonda(soma_compensada(notas), especial ? 3 : 2));
    ordered_json nota_max = notas.empty() ? ordered_json() : ordered_json(arredonda(soma_compensada(maximos), 2));
    team["nota_geral"] = nota_geral;
    team["nota_max"] = nota_max;
    if (especial) {
      ordered_json nota_iii, max_iii;
      std::string classe_iii;
      if (!notas_iii.empty()) {
        std::vector<double> pesos;
        // The maximum adds the weights of all the family's reports, including those the team has
        // no result for. With weights 1, 1 and 2 and only the first two scored, the note is still
        // measured against 4.
        for (const auto& k : chaves_da_familia(fam)) pesos.push_back(peso_ou_zero(k));
        nota_iii = arredonda(soma_compensada(notas_iii), 3);
        max_iii = arredonda(soma_compensada(pesos), 3);
        classe_iii = classificar_nota_final(nota_iii, max_iii);
      }
      team["nota_componente_iii"] = nota_iii;
      team["nota_max_componente_iii"] = max_iii;
      team["classificacao_componente_iii"] = classe_iii;
      // For eAPP and eCR the overall note is the Componente III note, so other indicators stay
      // listed but do not count. Riverside teams keep the sum of all their indicators and show
      // Componente III beside it.
      if (fam == "eapp" || fam == "ecr") {
        nota_geral = nota_iii;
        nota_max = max_iii;
        team["nota_geral"] = nota_geral;
        team["nota_max"] = nota_max;
      }
    }
    std::string classe;
    // These two families are also classed by a different function, the one used for Componente
    // III, so the overall class and the component's class agree.
    if (!nota_geral.is_null())
      classe = fam == "eapp" || fam == "ecr" ? classificar_nota_final(nota_geral, nota_max)
                                             : classificar_score_final(nota_geral, nota_max);
    team["classificacao_geral"] = classe;
    // Holds the same value as `nota_geral`, which is a sum of notes and not a mean.
    team["media_geral"] = nota_geral;
    team["indicadores_presentes"] = team["indicadores"].size();
  }
}

ordered_json Montagem::equipes_visiveis(const std::vector<std::string>& allowed) {
  // Positions are sorted instead of the teams, which are large JSON objects. The order is by name,
  // then INE, and the stable sort keeps full ties in order of first appearance.
  std::vector<std::size_t> ordem(equipes_.size());
  for (std::size_t i = 0; i < ordem.size(); ++i) ordem[i] = i;
  std::stable_sort(ordem.begin(), ordem.end(), [&](std::size_t a, std::size_t b) {
    const auto ka = std::make_pair(texto(campo(equipes_[a], "no_equipe")), texto(campo(equipes_[a], "nu_ine")));
    const auto kb = std::make_pair(texto(campo(equipes_[b], "no_equipe")), texto(campo(equipes_[b], "nu_ine")));
    return ka < kb;
  });
  const std::set<std::string> permitidas(allowed.begin(), allowed.end());
  ordered_json out = ordered_json::array();
  for (auto i : ordem)
    if (permitidas.empty() || permitidas.count(ine_de(equipes_[i]))) out.push_back(std::move(equipes_[i]));
  // The Componente II rows are narrowed in the same way, so that what remains in the object
  // matches the visible teams.
  if (!permitidas.empty()) {
    ordered_json rows = ordered_json::array();
    for (auto& row : cad_rows_)
      if (permitidas.count(ine_de(row))) rows.push_back(std::move(row));
    cad_rows_ = std::move(rows);
  }
  return out;
}

ordered_json Montagem::totais(const std::vector<const ordered_json*>& equipes, const ordered_json& card) const {
  ordered_json out = ordered_json::array();
  for (const auto& ind : GERAL_INDICADORES()) {
    std::vector<double> notas;
    std::vector<std::string> classes;
    for (const auto* team : equipes) {
      const ordered_json& inds = (*team)["indicadores"];
      // A team without the indicator does not enter the mean, while one that scored 0 does.
      if (!tem_chave(inds, ind.key)) continue;
      notas.push_back(num(campo(inds[ind.key], "nota")));
      const std::string c = texto(campo(inds[ind.key], "classificacao"));
      classes.push_back(c.empty() ? "Regular" : c);
    }
    const double maximo = ind.nota_max;
    const double nota_media = notas.empty() ? 0.0 : arredonda(media(notas), 2);
    const bool com_card = ind.key == "cad_acomp" && json::truthy(card);
    // Every indicator of the catalogue gets an entry, with 0 values when no team has it. Notes of
    // 2 and 1 with a maximum of 2 give a mean of 1.5 and 75 percent; the class comes from that
    // rounded mean, not from the teams' classes.
    out.push_back({{"key", ind.key},
                   {"label", ind.label},
                   {"full_label", ind.full_label},
                   {"nota_max", ind.nota_max},
                   {"nota_media", nota_media},
                   {"nota", nota_media},
                   {"percentual", maximo != 0 ? arredonda(nota_media / maximo * 100, 2) : 0.0},
                   {"classificacao", classificar_score_final(nota_media, maximo)},
                   {"faixas", faixas_das_classes(classes)},
                   {"equipes", notas.size()},
                   {"detalhes", com_card ? card : ordered_json::object()}});
  }
  return out;
}

// The section of one family: its teams, weights and one total per indicator.
ordered_json payload_da_familia(const std::vector<const ordered_json*>& equipes, const std::vector<ordered_json>& defs,
                                const std::vector<std::string>& chaves_familia) {
  ordered_json indicadores = ordered_json::array();
  for (const auto& def : defs) {
    const std::string key = texto(campo(def, "key"));
    std::vector<std::string> classes;
    std::vector<double> percentuais;
    ordered_json aguardando = ordered_json::array();
    std::vector<std::string> aguardando_v;
    for (const auto* team : equipes) {
      const ordered_json inds = campo(*team, "indicadores");
      if (tem_chave(inds, key)) {
        classes.push_back(texto(campo(inds[key], "classificacao")));
        const ordered_json p = campo(inds[key], "percentual");
        if (!p.is_null()) percentuais.push_back(num(p));
      }
      // Being on the waiting list does not depend on having a score, so a team can be counted in
      // the bands and listed as waiting for the same indicator.
      if (tem_chave(campo(*team, "indicadores_pendentes"), key)) aguardando_v.push_back(texto(campo(*team, "nu_ine")));
    }
    // Sorted so that the list does not depend on the order of the teams.
    std::sort(aguardando_v.begin(), aguardando_v.end());
    for (auto& a : aguardando_v) aguardando.push_back(a);
    const auto peso = peso_de(key);
    // A missing weight and a mean without teams are given as null here, while the municipal totals
    // use 0 for a mean without teams.
    indicadores.push_back({{"key", campo(def, "key")},
                           {"nota", campo(def, "nota")},
                           {"label", campo(def, "label")},
                           {"full_label", campo(def, "full_label")},
                           {"descricao", campo(def, "descricao")},
                           {"boas_praticas", campo(def, "boas_praticas")},
                           {"peso", peso ? ordered_json(*peso) : ordered_json()},
                           {"peso_adotado", peso_adotado(key)},
                           {"equipes", classes.size()},
                           {"percentual_medio",
                            percentuais.empty() ? ordered_json() : ordered_json(arredonda(media(percentuais), 2))},
                           {"faixas", faixas_das_classes(classes)},
                           {"aguardando_carga", std::move(aguardando)}});
  }
  ordered_json ines = ordered_json::array();
  for (const auto* team : equipes) ines.push_back(texto(campo(*team, "nu_ine")));
  return {{"ines", std::move(ines)},
          {"peso_publicado", pesos_publicados(chaves_familia)},
          {"peso_adotado", algum_peso_adotado(chaves_familia)},
          {"aviso", aviso_pesos(chaves_familia)},
          {"indicadores", std::move(indicadores)}};
}

// The map narrowed to the allowed INEs (a copy; {} when it is no map).
ordered_json mapa_restrito(const ordered_json& mapa, const std::vector<std::string>& allowed) {
  ordered_json out = ordered_json::object();
  if (!mapa.is_object()) return out;
  // INEs are compared trimmed, but the entry keeps its original key. As elsewhere, an empty
  // allowed list lets everything through.
  const std::set<std::string> permitidas(allowed.begin(), allowed.end());
  for (const auto& [ine, v] : mapa.items())
    if (allowed.empty() || permitidas.count(common::strip(ine))) out[ine] = v;
  return out;
}

// Call once per object, since it moves the teams out of their list on the way to the payload.
void Montagem::run(const ordered_json& populacao_ibge) {
  contexto_de_perfis();
  ensure_orvalis_c1_table(cur_, suffix_);
  ensure_orvalis_c2_table(cur_, suffix_);
  ensure_orvalis_c3_table(cur_, suffix_);
  ensure_orvalis_linha_cuidado_table(cur_, suffix_);
  // The roster comes first because ensure_team keeps the earliest name, type and unit it is given.
  rol();
  cad_acomp();
  // Must be known before relatorios(), which leaves these teams out, and before ribeirinhas(),
  // which scores them.
  esfr_ines_ = ines_do_perfil(cur_, base_, std::string(teams::PERFIL_ESFR_40), quad_);
  esfr_set_ = std::set<std::string>(esfr_ines_.begin(), esfr_ines_.end());
  suspensoes_ = table_exists(cur_, "orvalis_360_suspensao");
  relatorios();
  ribeirinhas();
  especiais();
  // Has to follow every source of scores, because it sums whatever indicators each team holds at
  // this moment.
  notas_das_equipes();

  const auto allowed = current_allowed_equipes();
  ordered_json equipes = equipes_visiveis(allowed);
  // A team-scoped user never sees the municipality's Componente II card.
  const ordered_json card =
      cad_rows_.empty() || !allowed.empty() ? ordered_json()
                                            : score_card_componente_ii_dashboard(cad_rows_, populacao_ibge);
  std::vector<const ordered_json*> todas;
  // These pointers refer to elements of `equipes`, so that array must not grow or be reordered
  // while the sections and totals are computed.
  for (const auto& e : equipes) todas.push_back(&e);

  ordered_json esfr = nullptr;
  std::vector<const ordered_json*> ribeirinhas;
  for (const auto* e : todas)
    if (texto(campo(*e, "perfil")) == teams::PERFIL_ESFR_40) ribeirinhas.push_back(e);
  // With no visible riverside team this section stays null, whereas `especiais` stays an empty
  // object and leaves out a family without teams.
  if (!ribeirinhas.empty()) esfr = payload_da_familia(ribeirinhas, _definicoes("esfr"), chaves_da_familia("esfr"));
  ordered_json especiais_out = ordered_json::object();
  for (const std::string f : {"eapp", "ecr"}) {
    std::vector<const ordered_json*> grupo;
    for (const auto* e : todas)
      if (texto(campo(*e, "familia")) == f) grupo.push_back(e);
    if (!grupo.empty()) especiais_out[f] = payload_da_familia(grupo, _definicoes(f), chaves_da_familia(f));
  }
  // Counted here because `equipes` is moved into the payload before the `totals` entry is
  // evaluated.
  const std::size_t n = equipes.size();
  ordered_json payload = {{"status", true},
                          {"report", "geral"},
                          {"regra_versao", GERAL_REGRA_VERSAO},
                          {"indicadores", totais(todas, card)},
                          {"esfr", std::move(esfr)},
                          {"especiais", std::move(especiais_out)},
                          {"equipes", std::move(equipes)},
                          {"perfis_aplicados", mapa_restrito(perfis_aplicados_, allowed)},
                          {"enquadramentos_aplicados", mapa_restrito(enquadramentos_, allowed)},
                          {"totals", {{"equipes", n}}},
                          {"controle_atualizacao", nullptr}};
  // The cached read runs the same completion on a stored payload, so fresh and served answers get
  // the same roster and classification treatment.
  payload_ = completar_geral(payload, rol_publicado_, geral_indicadores_config(),
                             [](const ordered_json& nota, const ordered_json& maximo) {
                               return classificar_score_final(nota, maximo);
                             });
}

}  // namespace

ordered_json faixas_das_classes(const std::vector<std::string>& classes) {
  // All four bands are present even at 0, so readers need no check for a missing key. Two "Bom"
  // classes and one empty one give bom 2, regular 1 and the others 0.
  ordered_json out = {{"otimo", 0}, {"bom", 0}, {"suficiente", 0}, {"regular", 0}};
  for (const auto& c : classes) out[banda(c)] = out[banda(c)].get<int>() + 1;
  return out;
}

ordered_json get_orvalis_geral_dashboard(db::Cursor& cur, const std::string& base, const std::string& quad,
                                         const ordered_json& populacao_ibge) {
  // A new object for each call, so no state passes from one base or quadrimestre to another.
  Montagem m(cur, base, quad);
  m.run(populacao_ibge);
  return m.payload();
}

ordered_json get_orvalis_geral_dashboard_cached(db::Cursor& cur, const std::string& base, const std::string& quad,
                                                bool force_rebuild, const ordered_json& populacao_ibge) {
  // Calls the overload that takes a builder, with the uncached function above as that builder; it
  // runs only when no stored payload can be served or a rebuild is forced.
  return get_orvalis_geral_dashboard_cached(cur, base, quad, GeralBuilder(get_orvalis_geral_dashboard), force_rebuild,
                                            populacao_ibge);
}

}  // namespace quorvel::indicators
