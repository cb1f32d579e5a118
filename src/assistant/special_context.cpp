/*
 * Builds a patient's cards for the special reports from already loaded tables, together with
 * warnings about what those loads cannot show. indicadores_especiais drives it: the scope becomes
 * (report, INE) pairs, the control table tells which reports finished loading, and only pairs of
 * those reports reach the row queries. linhas_pessoa finds the patient's rows and cartao_pessoa
 * turns each into a card; linhas_emulti and cartao_emulti do the same for team results, which
 * carry no individual score. The pair set is the access limit throughout, so both row readers
 * check it again after the SQL.
 */
#include "assistant/special_context.hpp"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/text.hpp"
#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "indicators/team_catalogue/special_reports.hpp"
#include "patient/identity.hpp"
#include "platform/json.hpp"
#include "platform/pattern.hpp"
#include "settings/periods.hpp"
#include "settings/store.hpp"

namespace quorvel::assistant {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* AVISO_R1 = "R1: a carga mede acesso da equipe e não possui resultado nominal do paciente.";
constexpr const char* AVISO_PENDENTES = "Cargas especiais ainda não concluídas: ";
constexpr const char* AVISO_GESTACOES = ": há mais de uma gestação na carga; confira o período de cada card no PEC.";
constexpr const char* AVISO_EMULTI =
    "M1/M2: resultados de equipe; a carga nominal não é usada para concluir situação individual.";

// Column suffixes used to build the SELECT: nine practices have _ok and count_ columns, but only a
// to f have _dispensada. For g to i the dispensed flag is absent from the row and truth reads it
// as false.
constexpr const char* LETRAS = "abcdefghi";
constexpr const char* LETRAS_DISPENSA = "abcdef";

std::string field(const Json& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) return "";
  return common::to_text(row[key]);
}

bool truth(const Json& row, const std::string& key) {
  return row.is_object() && row.contains(key) && json::truthy(row[key]);
}

long long whole_or(const Json& value, long long fallback) {
  return common::whole_number(value).value_or(fallback);
}

// Returns a reference into row, or to one shared null when row is not an object or lacks the key,
// so callers can test the result without copying. The row must outlive the result; a temporary row
// would leave it dangling.
const Json& value_at(const Json& row, const char* key) {
  static const Json none;
  if (!row.is_object()) return none;
  auto it = row.find(key);
  return it == row.end() ? none : *it;
}

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Reduces the pairs to one deduplicated, sorted list for a SQL array: report keys when reports is
// true, INEs otherwise. The pairing is lost here, which is why the row readers test each row
// against the pairs.
std::vector<std::string> sorted_parts(const ReportPairs& pairs, bool reports) {
  std::set<std::string> out;
  for (const auto& [report, ine] : pairs) out.insert(reports ? report : ine);
  return {out.begin(), out.end()};
}

Json details_of(const Json& row) {
  const Json& d = value_at(row, "detalhes");
  return d.is_object() ? d : Json::object();
}

bool pregnancy_report(const std::string& report) {
  const auto& codes = relatorios_por_codigo();
  return report == codes.at("P2") || report == codes.at("CR2");
}

// The pregnancy a P2/CR2 row stands for ("" for every other report).
std::string gestation_key(const std::string& report, const Json& details) {
  if (!pregnancy_report(report)) return "";
  return common::to_text(value_at(details, "gestacao"));
}

Json team_of(const Json& row) { return Json{{"ine", field(row, "nu_ine")}, {"nome", field(row, "no_equipe")}}; }

// The stored team result written with its two decimal places.
std::string two_places(const Json& value) {
  if (!value.is_number()) return common::to_text(value);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", value.get<double>());
  return buffer;
}

// The pairs hold stripped INEs, so the row's team code is stripped before it is looked up among
// them.
std::string pair_ine(const Json& row) { return common::strip(field(row, "nu_ine")); }

}  // namespace

const CodeMap& relatorios_por_codigo() {
  static const CodeMap codes = [] {
    CodeMap m;
    for (const auto& rel : indicators::RELATORIOS()) m[rel.sigla] = rel.key;
    return m;
  }();
  return codes;
}

const CodeMap& relatorios_emulti() {
  static const CodeMap codes{{"M1", "m1_media_atendimentos"}, {"M2", "m2_acoes_interprofissionais"}};
  return codes;
}

// Gives a database timestamp a uniform ISO form: "2024-05-01 10:20:30.5-03" becomes
// "2024-05-01T10:20:30-03:00" and a final Z becomes +00:00. Fractions are dropped, and a time
// without offset gets none. Null or empty gives "", while other text, such as a bare date, comes
// back unchanged.
std::string texto_iso(const Json& value) {
  if (!json::truthy(value)) return "";
  const std::string text = common::to_text(value);
  static const pattern::Pattern datetime(
      "^(\\d{4}-\\d{2}-\\d{2})[T ](\\d{2}:\\d{2}:\\d{2})(?:\\.\\d+)?(?:(Z)|([+-]\\d{2})(?::?(\\d{2}))?)?$");
  if (auto m = datetime.search(text)) {
    std::string out = m->group(1) + "T" + m->group(2);
    if (!m->group(3).empty()) {
      out += "+00:00";
    } else if (!m->group(4).empty()) {
      out += m->group(4) + ":" + (m->group(5).empty() ? std::string("00") : m->group(5));
    }
    return out;
  }
  return text;
}

// A code yields a pair only when the allocation has a team INE, the allocation and the overall
// scope both list the code, and codes knows it. With overall codigos ["M1"] and an allocation of
// INE " 123 " listing M1 and M2, relatorios_emulti gives the single pair (m1_media_atendimentos,
// 123). The set drops repeats from allocations in the same team.
ReportPairs pares_do_escopo(const Json& escopo, const CodeMap& codes) {
  std::set<std::string> allowed;
  const Json& codigos = value_at(escopo, "codigos");
  if (codigos.is_array()) {
    for (const auto& c : codigos) allowed.insert(upper_ascii(common::to_text(c)));
  }
  ReportPairs pairs;
  const Json& lotacoes = value_at(escopo, "lotacoes");
  if (!lotacoes.is_array()) return pairs;
  for (const auto& lotacao : lotacoes) {
    if (!lotacao.is_object()) continue;
    const Json& ine_value = value_at(lotacao, "ine");
    const std::string ine = json::truthy(ine_value) ? common::strip(common::to_text(ine_value)) : std::string();
    const Json& own = value_at(lotacao, "codigos");
    if (ine.empty() || !own.is_array()) continue;
    for (const auto& c : own) {
      const std::string code = common::to_text(c);
      const auto it = codes.find(code);
      if (it != codes.end() && allowed.count(code)) pairs.emplace(it->second, ine);
    }
  }
  return pairs;
}

// Maps each report with a successful load in this base and period to its load time. A report left
// out of the map counts as not loaded, so an absent control table makes every requested report
// pending instead of raising an error.
std::map<std::string, std::string> controle_de_cargas(const std::string& suffix, const std::string& quad,
                                                      const std::set<std::string>& reports) {
  std::map<std::string, std::string> out;
  if (reports.empty() || !db::table_exists("orvalis_360_controle")) return out;
  const auto rows = db::fetch_all(
      "SELECT report, last_success_at FROM public.orvalis_360_controle WHERE base = $1 AND painel = 'orvalis_360' "
      "AND quadrimestre = $2 AND report = ANY($3::text[]) AND status = 'success' AND last_success_at IS NOT NULL",
      {suffix, quad, patient::text_array({reports.begin(), reports.end()})});
  for (const auto& row : rows) out[field(row, "report")] = texto_iso(row["last_success_at"]);
  return out;
}

Json linhas_pessoa(const std::string& suffix, const std::string& quad, const Json& identity,
                   const std::string& document, const ReportPairs& pairs) {
  Json out = Json::array();
  if (pairs.empty()) return out;
  const std::string name = db::client_table_name("orvalis_360_linha_cuidado", suffix);
  if (!db::table_exists(name)) return out;
  const std::string table = "public." + db::quote_ident(name);
  std::string columns = "x.id, x.report, x.nu_ine, x.no_equipe, x.competencia, x.competencia_label, x.competencia_fim, "
                        "x.elegivel_indicador, x.motivo_inelegibilidade, x.pontos, x.percentual, x.detalhes, "
                        "x.created_at";
  for (const char* l = LETRAS; *l; ++l) columns += std::string(", x.pratica_") + *l + "_ok";
  for (const char* l = LETRAS_DISPENSA; *l; ++l) columns += std::string(", x.pratica_") + *l + "_dispensada";
  for (const char* l = LETRAS; *l; ++l) columns += std::string(", x.count_") + *l;
  // The values fill $1 to $4 in this order, quad twice, and the predicate is then built on the
  // same list. It has to exist before the query text is joined, and a change in order or number
  // here must be matched in the SQL.
  db::Params params{quad, patient::text_array(sorted_parts(pairs, true)), patient::text_array(sorted_parts(pairs, false)),
                    quad};
  const std::string predicate = patient::identity_predicate(identity, Json(document), params);
  // ultimas takes the latest competencia_fim per report and team over all people, not over this
  // patient. If a team's latest period is April and the patient's last row is from March, no row
  // comes back, so an old result is not shown as current.
  const auto rows = db::fetch_all(
      "WITH ultimas AS (SELECT report, nu_ine, MAX(competencia_fim) AS fim FROM " + table +
          " WHERE quadrimestre = $1 AND report = ANY($2::text[]) AND nu_ine = ANY($3::text[]) GROUP BY report, nu_ine) "
          "SELECT " + columns + " FROM " + table +
          " x JOIN ultimas u ON u.report = x.report AND u.nu_ine = x.nu_ine AND u.fim = x.competencia_fim "
          "WHERE x.quadrimestre = $4 AND " + predicate +
          " ORDER BY x.report, x.nu_ine, x.competencia_fim DESC, x.id DESC",
      params);
  std::set<std::tuple<std::string, std::string, std::string>> vistos;
  for (const auto& row : rows) {
    const std::string report = field(row, "report");
    const std::string ine = pair_ine(row);
    // The two ANY filters admit combinations: pairs (A, 1) and (B, 2) also let rows (A, 2) and (B,
    // 1) through, and this test drops them.
    if (!pairs.count({report, ine})) continue;
    const auto key = std::make_tuple(report, ine, gestation_key(report, details_of(row)));
    // The first row per key wins, and the ORDER BY puts the highest id first, so older duplicates
    // fall away. The pregnancy is part of the key for P2 and CR2, which lets one patient keep a
    // card for each pregnancy.
    if (!vistos.insert(key).second) continue;
    out.push_back(row);
  }
  return out;
}

Json cartao_pessoa(const Json& row, const std::string& updated_at, const std::string& quad) {
  const std::string report = field(row, "report");
  const auto* config = indicators::relatorio_especial(report);
  if (!config) throw std::out_of_range(report);
  const bool eligible = truth(row, "elegivel_indicador");
  const std::string reason = common::strip(field(row, "motivo_inelegibilidade"));

  Json praticas = Json::array();
  std::vector<std::string> missing;
  for (const auto& p : config->praticas) {
    const bool dispensed = truth(row, "pratica_" + p.key + "_dispensada");
    const bool registered = truth(row, "pratica_" + p.key + "_ok");
    std::string status, label, recomendacao;
    // The order of tests sets the precedence: ineligibility overrides everything, and a dispensed
    // practice is shown as dispensed even if it is also registered. Only the last branch adds to
    // missing, which decides the card's overall status below.
    if (!eligible) {
      status = "nao_aplicavel", label = "Não aplicável";
    } else if (dispensed) {
      status = "dispensado", label = "Dispensada";
    } else if (registered) {
      status = "alcancado", label = "Registrada";
    } else {
      status = "sem_registro", label = "Sem registro na carga", recomendacao = p.texto;
      missing.push_back(p.texto);
    }
    Json entry = Json::object();
    entry["codigo"] = upper_ascii(p.key);
    entry["key"] = p.key;
    entry["descricao"] = p.texto;
    entry["label"] = p.texto;
    entry["peso"] = p.points;
    entry["status"] = status;
    entry["status_label"] = label;
    entry["contagem"] = whole_or(value_at(row, ("count_" + p.key).c_str()), 0);
    entry["recomendacao"] = recomendacao;
    praticas.push_back(std::move(entry));
  }

  std::string status, label, recomendacao;
  // The overall status follows the practices, not the points: an eligible row with no missing
  // practice is alcancado whatever its score.
  if (!eligible) {
    status = "nao_aplicavel", label = "Não aplicável", recomendacao = reason;
  } else if (!missing.empty()) {
    status = "sem_registro", label = "Sem registro completo";
    recomendacao = "Confira as práticas sem registro na carga e avalie o atendimento no PEC.";
  } else {
    status = "alcancado", label = "Alcançado", recomendacao = "Mantenha o acompanhamento conforme a avaliação clínica.";
  }

  const Json details = details_of(row);
  // Pregnancy data is read only for P2 and CR2, and the start date only when a pregnancy is named.
  // Ten characters are enough for a date such as 2024-05-01.
  const std::string gestacao =
      config->sigla == "P2" || config->sigla == "CR2" ? common::to_text(value_at(details, "gestacao")) : "";
  const std::string inicio = gestacao.empty() ? "" : common::cut(common::to_text(value_at(details, "inicio_gestacao")), 10);
  long long max_pontos = whole_or(value_at(details, "max_pontos"), 0);
  // A missing, unreadable or zero maximum falls back to 100, so pontos 80 with no max_pontos reads
  // "80 de 100 pontos".
  if (max_pontos == 0) max_pontos = 100;
  const long long pontuacao = whole_or(value_at(row, "pontos"), 0);

  std::string resumo;
  if (eligible) {
    resumo = std::to_string(pontuacao) + " de " + std::to_string(max_pontos) + " pontos na competência carregada; " +
             (missing.empty() ? std::string("práticas registradas ou dispensadas.")
                              : std::to_string(missing.size()) + " prática(s) sem registro.");
  } else {
    resumo = reason.empty() ? "Fora da população considerada pela carga." : reason;
  }

  Json card = Json::object();
  card["codigo"] = config->sigla;
  card["nome"] = config->titulo;
  card["titulo"] = config->titulo;
  card["resumo"] = resumo;
  card["aplicavel"] = true;
  // aplicavel stays true while elegivel follows the load, so an ineligible patient still gets a
  // card, with the reason in motivo and resumo.
  card["elegivel"] = eligible;
  card["disponivel"] = true;
  card["motivo"] = reason;
  card["status"] = status;
  card["status_label"] = label;
  card["prazo"] = texto_iso(value_at(row, "competencia_fim"));
  card["recomendacao"] = recomendacao;
  card["praticas"] = std::move(praticas);
  card["codigos"] = Json::array();
  card["pontuacao"] = pontuacao;
  card["percentual"] = value_at(row, "percentual");
  card["max_pontos"] = max_pontos;
  card["equipe"] = team_of(row);
  card["referencia"] = gestacao.empty() ? "" : "gestacao:" + gestacao;
  card["periodo_referencia"] = inicio.empty() ? "" : "Gestação iniciada em " + inicio;
  card["carga"] = Json{{"status", "success"},
                       {"quadrimestre", quad},
                       {"competencia", field(row, "competencia")},
                       {"competencia_label", field(row, "competencia_label")},
                       {"updated_at", updated_at}};
  return card;
}

Json linhas_emulti(const std::string& suffix, const std::string& quad, const ReportPairs& pairs) {
  Json out = Json::array();
  if (pairs.empty()) return out;
  const std::string name = db::client_table_name("orvalis_360_emulti", suffix);
  if (!db::table_exists(name)) return out;
  // DISTINCT ON keeps the first row for each report and team, and the ORDER BY must start with
  // those same columns; the descending competencia_fim and id then make it the latest one. No
  // patient filter applies, since these are team figures.
  const auto rows = db::fetch_all(
      "SELECT DISTINCT ON (report, nu_ine) report, nu_ine, no_equipe, competencia, competencia_label, competencia_fim, "
      "numerador, denominador, percentual, classificacao, updated_at FROM public." + db::quote_ident(name) +
          " WHERE quadrimestre = $1 AND report = ANY($2::text[]) AND nu_ine = ANY($3::text[]) "
          "ORDER BY report, nu_ine, competencia_fim DESC, id DESC",
      {quad, patient::text_array(sorted_parts(pairs, true)), patient::text_array(sorted_parts(pairs, false))});
  for (const auto& row : rows) {
    if (pairs.count({field(row, "report"), pair_ine(row)})) out.push_back(row);
  }
  return out;
}

// Any report other than M1 is labelled M2, so callers must pass only rows from linhas_emulti.
Json cartao_emulti(const Json& row, const std::string& updated_at, const std::string& quad) {
  const bool m1 = field(row, "report") == relatorios_emulti().at("M1");
  const std::string titulo = m1 ? "M1 - Média de atendimentos por pessoa pela eMulti"
                                : "M2 - Ações interprofissionais realizadas pela eMulti";
  const std::string unidade = m1 ? "atendimentos por pessoa" : "% de ações interprofissionais";
  const Json& valor = value_at(row, "percentual");
  Json card = Json::object();
  card["codigo"] = m1 ? "M1" : "M2";
  card["nome"] = titulo;
  card["titulo"] = titulo;
  card["resumo"] = "Resultado da equipe: " + two_places(valor) + " " + unidade +
                   ". Esta medida não representa uma nota individual do paciente.";
  card["aplicavel"] = true;
  card["elegivel"] = false;
  card["disponivel"] = true;
  card["status"] = "informativo";
  card["status_label"] = "Resultado da equipe";
  card["motivo"] = "M1/M2 são medidas da equipe, sem conclusão individual para este paciente.";
  card["prazo"] = texto_iso(value_at(row, "competencia_fim"));
  card["recomendacao"] = "Consulte os registros do atendimento e articule o cuidado conforme a atuação da eMulti.";
  card["praticas"] = Json::array();
  card["codigos"] = Json::array();
  // The team's figure goes into resultado_equipe and percentual is left null, so a reader of that
  // field cannot take it for the patient's score.
  card["percentual"] = nullptr;
  card["resultado_equipe"] =
      Json{{"valor", valor}, {"unidade", unidade}, {"classificacao", field(row, "classificacao")}};
  card["equipe"] = team_of(row);
  card["carga"] = Json{{"status", "success"},
                       {"quadrimestre", quad},
                       {"competencia", field(row, "competencia")},
                       {"competencia_label", field(row, "competencia_label")},
                       {"updated_at", updated_at.empty() ? texto_iso(value_at(row, "updated_at")) : updated_at}};
  return card;
}

std::pair<Json, Json> indicadores_especiais(const std::string& base, const Json& identity, const std::string& document,
                                            const Json& escopo, const std::optional<std::string>& quadrimestre) {
  const std::string suffix = db::safe_base_suffix(base);
  // An absent or blank period means the current one; a given one goes through valid_quad, and an
  // empty result from that also falls back.
  std::string quad = quadrimestre && !quadrimestre->empty() ? settings::valid_quad(*quadrimestre) : std::string();
  if (quad.empty()) quad = settings::current_quad();

  ReportPairs person = pares_do_escopo(escopo, relatorios_por_codigo());
  ReportPairs team = pares_do_escopo(escopo, relatorios_emulti());

  Json warnings = Json::array();
  const Json& codigos = value_at(escopo, "codigos");
  if (codigos.is_array() && std::find(codigos.begin(), codigos.end(), Json("R1")) != codigos.end()) {
    warnings.push_back(AVISO_R1);
  }

  std::set<std::string> reports;
  for (const auto* set : {&person, &team}) {
    for (const auto& p : *set) reports.insert(p.first);
  }
  const auto loads = controle_de_cargas(suffix, quad, reports);
  std::vector<std::string> labels;
  // Reports without a finished load are named by sigla. This must come before the erase below,
  // which removes them from the pairs: with P2 loaded and M1 not, the warning lists M1, and if
  // team held nothing else it ends up empty, so no eMulti query or notice follows.
  for (const auto& report : reports) {
    if (loads.count(report)) continue;
    if (const auto* rel = indicators::relatorio_especial(report)) {
      labels.push_back(rel->sigla);
    } else {
      labels.push_back(report == relatorios_emulti().at("M1") ? "M1" : "M2");
    }
  }
  if (!labels.empty()) {
    std::sort(labels.begin(), labels.end());
    std::string joined;
    for (const auto& l : labels) joined += (joined.empty() ? "" : ", ") + l;
    warnings.push_back(AVISO_PENDENTES + joined + ".");
  }
  for (auto* set : {&person, &team}) {
    std::erase_if(*set, [&](const ReportPair& p) { return !loads.count(p.first); });
  }

  Json cards = Json::array();
  for (const auto& row : linhas_pessoa(suffix, quad, identity, document, person)) {
    const auto it = loads.find(field(row, "report"));
    cards.push_back(cartao_pessoa(row, it == loads.end() ? "" : it->second, quad));
  }
  for (const char* code : {"P2", "CR2"}) {
    const auto n = std::count_if(cards.begin(), cards.end(), [&](const Json& c) { return c["codigo"] == code; });
    if (n > 1) warnings.push_back(std::string(code) + AVISO_GESTACOES);
  }
  for (const auto& row : linhas_emulti(suffix, quad, team)) {
    const auto it = loads.find(field(row, "report"));
    cards.push_back(cartao_emulti(row, it == loads.end() ? "" : it->second, quad));
  }
  // team now holds loaded reports only, so the notice appears when an eMulti load is done, even if
  // no row was found for the team.
  if (!team.empty()) warnings.push_back(AVISO_EMULTI);
  return {cards, warnings};
}

}  // namespace quorvel::assistant
