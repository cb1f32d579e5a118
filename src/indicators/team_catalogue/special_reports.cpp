/*
 * Joins the riverside indicators and the eAPP and eCR catalogue into one list of report records,
 * built once by montar and cached by RELATORIOS. The key lists, the look-ups, the choice of score
 * SQL and both JSON configurations read that list, so a report has to be in it before they can
 * serve it. Practices are paired with short labels by position, with a length check during the
 * build. Riverside R1 is left out.
 */
#include "indicators/team_catalogue/special_reports.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <tuple>

#include "indicators/team_catalogue/bands_weights.hpp"
#include "indicators/team_catalogue/riverside.hpp"
#include "indicators/team_catalogue/special_catalogue.hpp"

namespace quorvel::indicators {

using Json = nlohmann::ordered_json;

namespace {

// The most points a row can earn, 100 when detalhes has no max_pontos. The ->> operator returns
// text, hence the cast, which makes the query fail on a value that is not an integer.
const std::string MAXIMO_DA_LINHA = "COALESCE((detalhes->>'max_pontos')::INTEGER, 100)";

// Each list follows the order of the indicator's good practices, since labels are paired by
// position. A wrong count is caught in parear_praticas; a swapped pair is not. R1 has no entry
// because montar skips it.
const std::map<std::string, std::vector<std::string>, std::less<>>& curtos_r() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> t = {
      {std::string(R2), {"Consultas", "Peso/altura", "Visitas", "Vacinas"}},
      {std::string(R3),
       {"Consultas", "PA", "Peso/altura", "Visitas", "Testes 1º tri", "Testes 3º tri", "Consulta puerpério",
        "Visita puerpério", "Saúde bucal"}},
      {std::string(R4), {"Consulta", "PA", "Peso/altura", "Visitas", "HbA1c", "Pé diabético"}},
      {std::string(R5), {"Consulta", "PA", "Peso/altura", "Visitas"}},
      {std::string(R6), {"PCCU 25–64", "HPV 9–14"}},
  };
  return t;
}

const std::map<std::string, std::vector<std::string>, std::less<>>& curtos_pc() {
  static const std::map<std::string, std::vector<std::string>, std::less<>> t = {
      {"p1_mais_acesso", {"Atendimento"}},
      {"p2_gestacao", {"Consultas", "Testes", "dTpa", "PA", "Saúde bucal"}},
      {"p3_hipertensao_diabetes", {"Consulta", "PA", "Peso/altura", "HbA1c"}},
      {"p4_rastreio_ist", {"Sífilis", "HIV", "Hepatite B", "Hepatite C"}},
      {"p5_tuberculose", {"Consultas", "Exame", "RX tórax", "HIV"}},
      {"p6_cancer_colo", {"Citopatológico"}},
      {"cr1_mais_acesso", {"Atendimento"}},
      {"cr2_gestacao", {"Consultas", "Testes", "dTpa", "PA", "Saúde bucal"}},
      {"cr3_rastreio_ist", {"Sífilis", "HIV", "Hepatite B", "Hepatite C"}},
      {"cr4_tuberculose", {"Consultas", "Exame", "RX tórax", "HIV"}},
  };
  return t;
}

// Being listed here decides how montar treats an indicator: it gets one practice with this text.
// These indicators have no points in the catalogue, so without an entry parear_praticas would
// throw on 0 practices against 1 label.
const std::map<std::string, std::string, std::less<>>& pc_proporcao() {
  static const std::map<std::string, std::string, std::less<>> t = {
      {"p1_mais_acesso", "Atendimento individual de médica(o), enfermeira(o) ou dentista nos últimos 6 meses"},
      {"cr1_mais_acesso", "Atendimento individual de médica(o), enfermeira(o) ou dentista nos últimos 6 meses"},
      {"p6_cancer_colo", "Citopatológico ou teste de HPV nos últimos 36 meses"},
  };
  return t;
}

const std::vector<std::string>& curtos_de(const std::map<std::string, std::vector<std::string>, std::less<>>& t,
                                          std::string_view key) {
  const auto it = t.find(key);
  if (it == t.end()) throw std::out_of_range(std::string(key));
  return it->second;
}

PraticaRelatorio pratica(const std::string& letra, const std::string& curto, const std::string& texto, int pontos) {
  std::string key = letra;
  // tolower is undefined for negative values other than EOF, so the cast to unsigned char comes
  // first. Letter "A" gives key "a".
  for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return {key, letra, curto, texto, pontos};
}

// "R4 - Diabetes (eSFR)" loses the seven characters of " (eSFR)", then everything up to and
// including " - ", leaving "Diabetes". A label without " - " keeps its full remaining text.
std::string curto_riverside(std::string_view label) {
  std::string s(label);
  for (std::size_t p; (p = s.find(" (eSFR)")) != std::string::npos;) s.erase(p, 7);
  const auto d = s.find(" - ");
  return d == std::string::npos ? s : s.substr(d + 3);
}

// Yields R2 to R6, P1 to P6, then CR1 to CR4: 15 records whose order the key lists inherit. It
// runs while the static in RELATORIOS is being initialised, so it must not call
// relatorio_especial, entrada or chaves_onde, which would re-enter that initialisation.
std::vector<RelatorioEspecial> montar() {
  std::vector<RelatorioEspecial> out;
  for (const auto& r : ESFR_INDICADORES) {
    if (r.key == R1) continue;
    const auto& def = esfr_definicao(r.key);
    std::vector<std::tuple<std::string, std::string, int>> praticas;
    for (const auto& p : def.boas_praticas) praticas.emplace_back(p.letra, p.texto, p.pontos);
    RelatorioEspecial e;
    e.key = r.key;
    e.sigla = r.nota;
    e.familia = "esfr";
    e.origem = ORIGEM_DERIVADO;
    e.titulo = r.full_label;
    e.curto = curto_riverside(r.label);
    e.descricao = def.descricao;
    e.praticas = detail::parear_praticas(r.key, praticas, curtos_de(curtos_r(), r.key));
    // R6 adds two sub-groups worth 50 each, so its percentage cannot come from points summed over
    // all rows.
    e.score = r.key == R6 ? SCORE_R6 : SCORE_PONTOS;
    e.espelha = std::string(r.espelha);
    out.push_back(std::move(e));
  }
  for (const auto& k : TODAS_AS_CHAVES()) {
    const auto& d = INDICADOR(k);
    RelatorioEspecial e;
    e.key = k;
    e.sigla = d.sigla;
    e.familia = d.familia;
    e.origem = ORIGEM_ESUS;
    e.titulo = d.sigla + " - " + d.titulo;
    e.curto = d.titulo;
    e.descricao = d.descricao;
    if (const auto it = pc_proporcao().find(k); it != pc_proporcao().end()) {
      // One practice carrying all 100 points lets the points formula serve a proportion: 3 of 4
      // people attended gives 300 / 400 x 100 = 75.
      e.praticas = {pratica("A", curtos_de(curtos_pc(), k).at(0), it->second, 100)};
    } else {
      std::vector<std::tuple<std::string, std::string, int>> praticas;
      for (const auto& p : d.pontos) praticas.emplace_back(p.letra, p.texto, p.pontos);
      e.praticas = detail::parear_praticas(k, praticas, curtos_de(curtos_pc(), k));
    }
    e.score = SCORE_PONTOS;
    out.push_back(std::move(e));
  }
  // A key without a weight leaves peso empty, which the JSON configurations then show as 0.0.
  for (auto& e : out) {
    e.peso = peso_de(e.key);
    e.peso_adotado = peso_adotado(e.key);
  }
  return out;
}

std::vector<std::string> chaves_onde(bool (*cond)(const RelatorioEspecial&)) {
  std::vector<std::string> out;
  for (const auto& e : RELATORIOS())
    if (cond(e)) out.push_back(e.key);
  return out;
}

const RelatorioEspecial& entrada(std::string_view report) {
  const auto* e = relatorio_especial(report);
  if (!e) throw std::out_of_range(std::string(report));
  return *e;
}

std::string note_label(const RelatorioEspecial& e) { return "Nota Final " + e.sigla + " - " + e.curto; }

Json integral_json(std::string_view report) {
  const auto k = integral_report_de(report);
  return k ? Json(*k) : Json(nullptr);
}

}  // namespace

std::vector<PraticaRelatorio> detail::parear_praticas(
    std::string_view key, const std::vector<std::tuple<std::string, std::string, int>>& praticas,
    const std::vector<std::string>& curtos) {
  // Has to come before the loop, which indexes curtos by positions taken from praticas.
  if (praticas.size() != curtos.size()) throw std::logic_error(std::string(key));
  std::vector<PraticaRelatorio> out;
  for (std::size_t i = 0; i < praticas.size(); ++i)
    out.push_back(pratica(std::get<0>(praticas[i]), curtos[i], std::get<1>(praticas[i]), std::get<2>(praticas[i])));
  return out;
}

const std::vector<RelatorioEspecial>& RELATORIOS() {
  static const std::vector<RelatorioEspecial> t = montar();
  return t;
}

// The pointer leads into the static vector, which is not changed once built, so it stays valid
// after the call. A report that is not listed, R1 included, gives nullptr.
const RelatorioEspecial* relatorio_especial(std::string_view report) {
  for (const auto& e : RELATORIOS())
    if (e.key == report) return &e;
  return nullptr;
}

const std::vector<std::string>& CHAVES_ESFR() {
  static const std::vector<std::string> t = chaves_onde([](const RelatorioEspecial& e) { return e.familia == "esfr"; });
  return t;
}
const std::vector<std::string>& CHAVES_ESUS() {
  static const std::vector<std::string> t =
      chaves_onde([](const RelatorioEspecial& e) { return e.origem == ORIGEM_ESUS; });
  return t;
}
const std::vector<std::string>& TODAS() {
  static const std::vector<std::string> t = chaves_onde([](const RelatorioEspecial&) { return true; });
  return t;
}

// Expects pontos and detalhes on each row of the group. The percentage is pooled, not averaged
// over people: rows of 50 out of 100 and 85 out of 85 give 135 / 185, about 73, where the mean
// would be 75. COALESCE turns the null sum of no rows into 0, CASE avoids dividing by a zero
// maximum, and the NUMERIC casts prevent integer division.
const std::string& SQL_SCORE_PESSOA() {
  static const std::string s =
      "COUNT(*)::INTEGER AS pessoas,\n"
      "COALESCE(SUM(pontos), 0)::NUMERIC AS numerador,\n"
      "COALESCE(SUM(" + MAXIMO_DA_LINHA + "), 0)::NUMERIC AS denominador,\n"
      "CASE WHEN COALESCE(SUM(" + MAXIMO_DA_LINHA + "), 0) > 0 THEN COALESCE(SUM(pontos), 0)::NUMERIC / SUM(" +
      MAXIMO_DA_LINHA + ")::NUMERIC * 100 ELSE 0 END AS percentual";
  return s;
}

// Puts pessoas in front so that both score fragments return the same four columns: pessoas,
// numerador, denominador and percentual.
const std::string& SQL_SCORE_R6_PESSOA() {
  static const std::string s = "COUNT(*)::INTEGER AS pessoas,\n" + SQL_SCORE_R6();
  return s;
}

const std::string& score_sql(std::string_view report) {
  return entrada(report).score == SCORE_R6 ? SQL_SCORE_R6_PESSOA() : SQL_SCORE_PESSOA();
}

bool tem_integral(std::string_view report) {
  return std::find(RELATORIOS_COM_INTEGRAL.begin(), RELATORIOS_COM_INTEGRAL.end(), report) !=
         RELATORIOS_COM_INTEGRAL.end();
}

// Searches the pairs by their second part and returns the first part; if a report were followed by
// several, the earliest pair would win.
std::optional<std::string> integral_report_de(std::string_view report) {
  for (const auto& [integral, seguido] : RELATORIOS_INDEPENDENTES)
    if (seguido == report) return std::string(integral);
  return std::nullopt;
}

// An unknown report throws std::out_of_range through entrada before any JSON is built.
Json config_linha_cuidado(std::string_view report) {
  const auto& e = entrada(report);
  Json practices = Json::array();
  for (const auto& p : e.praticas) practices.push_back({{"key", p.key}, {"label", p.texto}, {"points", p.points}});
  Json limitations = Json::array();
  // limitations stays [] unless the weight is an adopted one, so readers see the reason next to
  // nota_peso.
  if (e.peso_adotado) limitations.push_back(MOTIVO_PESO_ADOTADO);
  return {{"report", std::string(report)},
          {"label", e.titulo},
          {"short_label", e.curto},
          {"public_label", "Pessoas do indicador"},
          {"public_subtitle", e.descricao},
          {"modal_subtitle", e.descricao},
          {"note_label", note_label(e)},
          {"score_label", e.curto},
          {"note_prefix", e.sigla},
          {"nota_peso", peso_de(report).value_or(0.0)},
          {"peso_adotado", e.peso_adotado},
          {"integral", tem_integral(report)},
          {"integral_report", integral_json(report)},
          {"familia", e.familia},
          {"practices", std::move(practices)},
          {"limitations", std::move(limitations)}};
}

// Unlike config_linha_cuidado, an unknown report gives JSON null. Keys are camelCase here and
// snake_case there, and the practices carry a title such as "A - Consultas" but no points, so a
// field added to one configuration does not appear in the other.
Json config_para_tela(std::string_view report) {
  const auto* e = relatorio_especial(report);
  if (!e) return nullptr;
  Json practices = Json::array();
  for (const auto& p : e->praticas)
    practices.push_back({{"key", p.key}, {"title", p.letra + " - " + p.curto}, {"label", p.texto}});
  return {{"shortLabel", e->curto},
          {"title", e->titulo},
          {"publicLabel", "Pessoas do indicador"},
          {"publicSubtitle", e->descricao},
          {"noteLabel", note_label(*e)},
          {"scoreLabel", e->curto},
          {"modalSubtitle", e->descricao},
          {"notePrefix", e->sigla},
          {"noteWeight", e->peso.value_or(0.0)},
          {"integral", tem_integral(report)},
          {"integralReport", integral_json(report)},
          {"practices", std::move(practices)}};
}

}  // namespace quorvel::indicators
