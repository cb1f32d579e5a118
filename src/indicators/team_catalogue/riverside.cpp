/*
 * Defines how the riverside indicators R1 to R6 are described, selected and scored. fontes_esfr
 * ties each key to its source, its row filter, an SQL score fragment and the function that grades
 * the result. The fragments share one shape, with the columns numerador, denominador and
 * percentual, and are assembled once from the limit and point constants. The reference functions
 * for R2, R3 and R6 repeat the scoring in C++ on values held in memory, so a rule changed in the
 * SQL has to be changed there as well.
 */
#include "indicators/team_catalogue/riverside.hpp"

#include <cmath>
#include <map>
#include <stdexcept>

#include "common/text.hpp"
#include "indicators/team_catalogue/bands_weights.hpp"

namespace quorvel::indicators {

using Json = nlohmann::ordered_json;

// These codes become the nu_cbo filter of R1 in fontes_esfr, where they are quoted as text.
const std::vector<std::string>& R1_CBOS() {
  static const std::vector<std::string> v = {"225142", "225170", "225130", "223565", "223505"};
  return v;
}

// Returns a reference into a static map, valid after the call. A key outside R1 to R6 throws
// std::out_of_range carrying the key. The texts are for display only: the scoring takes its limits
// and points from the constants, so a changed rule must be edited in both places.
const EsfrDefinicao& esfr_definicao(std::string_view key) {
  static const std::map<std::string_view, EsfrDefinicao, std::less<>> t = {
      {R1,
       {"Percentual de atendimentos de demanda programada (consulta agendada programada, cuidado continuado, "
        "consulta agendada) sobre o total de atendimentos programados e de demanda espontânea (escuta "
        "inicial/orientação, consulta no dia, urgência), por médica(o) e enfermeira(o) da equipe. Igual ao C1; "
        "parâmetro: Ótimo > 50 e ≤ 70.",
        {}}},
      {R2,
       {"Pontuação de cada criança até 2 anos (100 pontos). Registros de qualquer profissional habilitado da APS, "
        "no país.",
        {{"A", "Pelo menos 06 consultas presenciais ou remotas por médica(o) ou enfermeira(o) até dois anos de vida",
          25},
         {"B", "Pelo menos 06 registros simultâneos de peso e altura até os dois anos de vida", 25},
         {"C", "Pelo menos 06 visitas domiciliares por ACS/TACS, a primeira até 30 dias de vida e a segunda até 06 meses",
          25},
         {"D",
          "Vacinas contra difteria, tétano, coqueluche, hepatite B, Haemophilus influenzae tipo b, poliomielite, "
          "sarampo, caxumba, rubéola e pneumocócica, com todas as doses recomendadas",
          25}}}},
      {R3,
       {"Pontuação de cada gestação e puerpério (100 pontos). Registros de qualquer profissional habilitado da APS, "
        "no país.",
        {{"A", "Pelo menos 05 consultas por médica(o) ou enfermeira(o) durante a gestação", 15},
         {"B", "Pelo menos 05 aferições de pressão arterial durante a gestação", 10},
         {"C", "Pelo menos 05 registros simultâneos de peso e altura durante a gestação", 10},
         {"D", "Pelo menos 03 visitas domiciliares por ACS/TACS, com intervalo mínimo de 30 dias após a primeira consulta",
          10},
         {"E", "Testes rápidos ou exames avaliados de sífilis, HIV e hepatites B e C no 1º trimestre de cada gestação",
          10},
         {"F", "Testes rápidos ou exames avaliados de sífilis e HIV no 3º trimestre de cada gestação", 10},
         {"G", "Pelo menos 01 consulta por médica(o) ou enfermeira(o) durante o puerpério", 10},
         {"H", "Pelo menos 01 visita domiciliar por ACS/TACS durante o puerpério", 10},
         {"I",
          "Pelo menos 01 atividade em saúde bucal por cirurgiã(ão)-dentista ou técnica(o) de saúde bucal durante a "
          "gestação",
          15}}}},
      {R4,
       {"Pontuação de cada pessoa com diabetes (100 pontos). Igual ao C4.",
        {{"A", "Pelo menos 01 consulta por médica(o) ou enfermeira(o) nos últimos 06 meses", 20},
         {"B", "Pelo menos 01 aferição de pressão arterial nos últimos 06 meses", 15},
         {"C", "Pelo menos 01 registro de peso e altura nos últimos 12 meses", 15},
         {"D", "Pelo menos 02 visitas domiciliares por ACS/TACS, com intervalo mínimo de 30 dias, nos últimos 12 meses",
          20},
         {"E", "Pelo menos 01 registro de hemoglobina glicada, solicitada ou avaliada, nos últimos 12 meses", 15},
         {"F", "Pelo menos 01 avaliação dos pés nos últimos 12 meses", 15}}}},
      {R5,
       {"Pontuação de cada pessoa com hipertensão (100 pontos). Igual ao C5.",
        {{"A", "Pelo menos 01 consulta por médica(o) ou enfermeira(o) nos últimos 06 meses", 25},
         {"B", "Pelo menos 01 aferição de pressão arterial nos últimos 06 meses", 25},
         {"C", "Pelo menos 01 registro de peso e altura nos últimos 12 meses", 25},
         {"D", "Pelo menos 02 visitas domiciliares por ACS/TACS, com intervalo mínimo de 30 dias, nos últimos 12 meses",
          25}}}},
      {R6,
       {"Pontuação de cada mulher (e homem transgênero) do público-alvo (100 pontos). Só duas boas práticas; "
        "diferente do C7.",
        {{"A",
          "Pelo menos 01 exame de rastreamento do câncer do colo do útero em mulheres e homens transgênero de 25 a 64 "
          "anos, coletado, solicitado ou avaliado nos últimos 36 meses",
          50},
         {"B", "Pelo menos 01 dose da vacina HPV em crianças e adolescentes do sexo feminino de 09 a 14 anos", 50}}}},
  };
  const auto it = t.find(key);
  if (it == t.end()) throw std::out_of_range(std::string(key));
  return it->second;
}

namespace {

std::string n(int v) { return std::to_string(v); }

// Grouped score over a per-row points expression.
std::string score_de(const std::string& pontos) {
  // Each row can earn 100 points, so the denominator is the row count times 100. Two rows with 75
  // and 50 points give 125 / 200 * 100 = 62.5. The NUMERIC casts prevent integer division, and the
  // CASE avoids dividing by zero when there are no rows. The points expression is pasted in twice,
  // so it has to stand on its own inside SUM.
  return "COALESCE(SUM(" + pontos + "), 0)::INTEGER AS numerador,\n"
         "(COUNT(*) * 100)::INTEGER AS denominador,\n"
         "CASE WHEN COUNT(*) > 0 THEN COALESCE(SUM(" + pontos + "), 0)::NUMERIC / (COUNT(*) * 100)::NUMERIC * 100 "
         "ELSE 0 END AS percentual";
}

// All or nothing: a condition that is false or NULL gives 0 points, because CASE takes the THEN
// branch only on true.
std::string termo(const std::string& condicao, int pontos) {
  return "CASE WHEN " + condicao + " THEN " + n(pontos) + " ELSE 0 END";
}

// The text in fim must close the FILTER parenthesis that is opened here: ")" counts the whole age
// group, and " AND pratica_a_ok)" only those who meet the practice. BETWEEN includes both end
// ages.
std::string contagem_r6(const FaixaIdade& f, const char* fim) {
  return "COUNT(*) FILTER (WHERE idade BETWEEN " + n(f.de) + " AND " + n(f.ate) + fim;
}
// These strings are built during static initialisation, and SQL_SCORE_R6 and
// SQL_R6_SUBGRUPOS_VAZIOS copy them on their first call. Neither may be called from another source
// file's static initialiser, where these could still be empty.
const std::string DEN_A = contagem_r6(R6_FAIXA_A, ")");
const std::string NUM_A = contagem_r6(R6_FAIXA_A, " AND pratica_a_ok)");
const std::string DEN_B = contagem_r6(R6_FAIXA_B, ")");
const std::string NUM_B = contagem_r6(R6_FAIXA_B, " AND pratica_b_ok)");

// A count of a row held in memory: missing, null, 0 or "" read as 0.
long long contagem(const Json& linha, const char* coluna) {
  if (!linha.is_object() || !linha.contains(coluna)) return 0;
  const Json& v = linha.at(coluna);
  if (v.is_null()) return 0;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  // Fractions are cut toward zero, so 2.9 counts as 2 and does not reach a limit of 3.
  if (v.is_number()) return static_cast<long long>(std::trunc(v.get<double>()));
  if (v.is_string()) {
    if (v.get<std::string>().empty()) return 0;
    const auto w = common::whole_number(v);
    if (!w) throw std::invalid_argument("invalid literal for int() with base 10: '" + v.get<std::string>() + "'");
    return *w;
  }
  throw std::invalid_argument(std::string("contagem inválida em ") + coluna);
}

}  // namespace

// Identifiers '1' and '2' count in both parts, '4', '5' and '6' only in the denominator, and any
// other value in neither. With 30 rows of '1' or '2', 20 of '4' to '6' and 10 of '3', the result
// is 30 / 50 * 100 = 60, which classificar_acesso grades as Ótimo.
const std::string& SQL_SCORE_ACESSO() {
  static const std::string s = [] {
    const std::string num = "COUNT(*) FILTER (WHERE nu_identificador IN ('1', '2'))";
    const std::string den = "COUNT(*) FILTER (WHERE nu_identificador IN ('1', '2', '4', '5', '6'))";
    return num + "::INTEGER AS numerador,\n" + den + "::INTEGER AS denominador,\nCASE WHEN " + den +
           " > 0 THEN " + num + "::NUMERIC / " + den + "::NUMERIC * 100 ELSE 0 END AS percentual";
  }();
  return s;
}

// For rows that already carry their total in a pontos column, as the R4 and R5 sources do; R2 and
// R3 compute the points from counts instead.
const std::string& SQL_SCORE_PONTOS() {
  static const std::string s = score_de("pontos");
  return s;
}

// Adds four all-or-nothing terms for one child. Visits need the total and also at least one in
// each of the 30-day and 6-month counts, so many late visits alone earn nothing. Vaccines need
// every threshold: 3, 3, 2 and 1 doses give 0 because the last needs 2. A NULL in COLUNA_R2_NOVA
// reads as 0.
const std::string& SQL_PONTOS_R2() {
  static const std::string s = [] {
    const auto& l = R2_LIMITES;
    const auto& p = R2_PONTOS;
    const std::string nova = "COALESCE(" + std::string(COLUNA_R2_NOVA) + ", 0)";
    return "(" + termo("count_c2_fai_b >= " + n(l.consultas), p.consultas) + " + " +
           termo("(count_c2_fai_c + count_c2_fp_c + count_c2_fac_c + count_c2_fvdt_c) >= " + n(l.peso_altura),
                 p.peso_altura) +
           " + " +
           termo(nova + " >= " + n(l.visitas) + " AND count_c2_fvdt_30d_d >= 1 AND count_c2_fvdt_6m_d >= 1",
                 p.visitas) +
           " + " +
           termo("count_c2_fv_penta_e >= 3 AND count_c2_fv_polio_e >= 3 AND count_c2_fv_scr_scrv_e >= 2 AND "
                 "count_c2_fv_pneumo_e >= 2",
                 p.vacinas) +
           ")";
  }();
  return s;
}

const std::string& SQL_SCORE_R2() {
  static const std::string s = score_de(SQL_PONTOS_R2());
  return s;
}

// Adds nine independent terms for one pregnancy. The visit term needs both enough visits and a
// COLUNA_R3_NOVA value of at least intervalo_dias, with NULL read as 0. The first-trimester term
// needs all four tests and the third-trimester term both of its tests; three of four earn nothing.
// Oral health accepts one record from any of its three sources, because the counts are summed
// before the comparison.
const std::string& SQL_PONTOS_R3() {
  static const std::string s = [] {
    const auto& l = R3_LIMITES;
    const auto& p = R3_PONTOS;
    return "(" + termo("count_c3_fai_b >= " + n(l.consultas), p.consultas) + " + " +
           termo("(count_c3_fai_c + count_c3_fp_c) >= " + n(l.pressao), p.pressao) + " + " +
           termo("(count_c3_fai_d + count_c3_fp_d + count_c3_fac_d + count_c3_fvdt_d) >= " + n(l.peso_altura),
                 p.peso_altura) +
           " + " +
           termo("count_c3_fvdt_e >= " + n(l.visitas) + " AND COALESCE(" + std::string(COLUNA_R3_NOVA) +
                     ", 0) >= " + n(l.intervalo_dias),
                 p.visitas) +
           " + " +
           termo("count_c3_g_sifilis_1t >= 1 AND count_c3_g_hiv_1t >= 1 AND count_c3_g_hbv_1t >= 1 AND "
                 "count_c3_g_hcv_1t >= 1",
                 p.testes_1t) +
           " + " + termo("count_c3_h_sifilis_3t >= 1 AND count_c3_h_hiv_3t >= 1", p.testes_3t) + " + " +
           termo("count_c3_fai_i >= 1", p.consulta_puerperio) + " + " +
           termo("count_c3_fvdt_j >= 1", p.visita_puerperio) + " + " +
           termo("(count_c3_fao_k + count_c3_fp_k + count_c3_fac_k) >= 1", p.saude_bucal) + ")";
  }();
  return s;
}

const std::string& SQL_SCORE_R3() {
  static const std::string s = score_de(SQL_PONTOS_R3());
  return s;
}

// The percentage is the sum of two weighted rates, not numerador over denominador. With 50 points
// each, 20 of 40 in group A and 10 of 10 in group B give 25 + 50 = 75, although 30 / 50 would be
// 60. The ".0" after the points makes the product NUMERIC; with integers, 50 * 1 / 3 would be cut
// to 16. An empty group adds 0, so the result can then reach only the other group's points.
const std::string& SQL_SCORE_R6() {
  static const std::string s =
      "(" + NUM_A + " + " + NUM_B + ")::NUMERIC AS numerador,\n(" + DEN_A + " + " + DEN_B +
      ")::NUMERIC AS denominador,\n((CASE WHEN " + DEN_A + " > 0 THEN " + n(R6_PONTOS.a) + ".0 * " + NUM_A + " / " +
      DEN_A + " ELSE 0 END) + (CASE WHEN " + DEN_B + " > 0 THEN " + n(R6_PONTOS.b) + ".0 * " + NUM_B + " / " +
      DEN_B + " ELSE 0 END))::NUMERIC AS percentual";
  return s;
}

// Lists the team months in which one or both R6 age groups are empty, which caps the percentage of
// SQL_SCORE_R6. The subquery lets the outer WHERE use the den_a and den_b aliases. A team month
// without any eligible row forms no group and is not listed. {tabela} must be replaced by a table
// name before the statement runs, while quad and ines are bound parameters.
const std::string& SQL_R6_SUBGRUPOS_VAZIOS() {
  static const std::string s =
      "SELECT nu_ine, competencia, den_a, den_b FROM (\n"
      "  SELECT nu_ine, competencia, " + DEN_A + "::INTEGER AS den_a, " + DEN_B + "::INTEGER AS den_b\n"
      "  FROM {tabela}\n"
      "  WHERE quadrimestre = %(quad)s AND report = 'c7_prevencao_cancer' AND elegivel_indicador = TRUE\n"
      "    AND nu_ine::TEXT = ANY(%(ines)s::TEXT[])\n"
      "  GROUP BY nu_ine, competencia\n"
      ") g\nWHERE den_a = 0 OR den_b = 0\nORDER BY nu_ine, competencia";
  return s;
}

// R4, R5 and R6 share the source linha_cuidado, so the report condition in their filters is what
// keeps their rows apart. R1 filters by occupation instead of eligibility and is the only one
// graded with the access bands. The last member names the extra column that the R2 and R3 scores
// read, and is empty for the others.
std::vector<FonteEsfr> fontes_esfr() {
  std::string cbos = "AND nu_cbo IN (";
  // The separator depends on the index, giving ('225142','225170',...) without a leading comma.
  for (std::size_t i = 0; i < R1_CBOS().size(); ++i) cbos += (i ? ",'" : "'") + R1_CBOS()[i] + "'";
  cbos += ")";
  const std::string elegivel = "AND elegivel_indicador = TRUE";
  return {
      {std::string(R1), "c1", cbos, SQL_SCORE_ACESSO(), &classificar_acesso, std::nullopt},
      {std::string(R2), "c2", elegivel, SQL_SCORE_R2(), &classificar_padrao, std::string(COLUNA_R2_NOVA)},
      {std::string(R3), "c3", elegivel, SQL_SCORE_R3(), &classificar_padrao, std::string(COLUNA_R3_NOVA)},
      {std::string(R4), "linha_cuidado", "AND report = 'c4_diabetes' " + elegivel, SQL_SCORE_PONTOS(),
       &classificar_padrao, std::nullopt},
      {std::string(R5), "linha_cuidado", "AND report = 'c5_hipertensao' " + elegivel, SQL_SCORE_PONTOS(),
       &classificar_padrao, std::nullopt},
      {std::string(R6), "linha_cuidado", "AND report = 'c7_prevencao_cancer' " + elegivel, SQL_SCORE_R6(),
       &classificar_padrao, std::nullopt},
  };
}

// Follows SQL_PONTOS_R2 term by term for one row held in memory. Limits and points come from the
// same constants, but the vaccine thresholds 3, 3, 2 and 2 are written out in both places and must
// change together.
int pontos_r2_referencia(const Json& x) {
  const auto& l = R2_LIMITES;
  const auto& p = R2_PONTOS;
  int total = 0;
  if (contagem(x, "count_c2_fai_b") >= l.consultas) total += p.consultas;
  if (contagem(x, "count_c2_fai_c") + contagem(x, "count_c2_fp_c") + contagem(x, "count_c2_fac_c") +
          contagem(x, "count_c2_fvdt_c") >=
      l.peso_altura)
    total += p.peso_altura;
  // contagem expects a C string, so COLUNA_R2_NOVA has to view null-terminated text for data() to
  // be valid here.
  if (contagem(x, COLUNA_R2_NOVA.data()) >= l.visitas && contagem(x, "count_c2_fvdt_30d_d") >= 1 &&
      contagem(x, "count_c2_fvdt_6m_d") >= 1)
    total += p.visitas;
  if (contagem(x, "count_c2_fv_penta_e") >= 3 && contagem(x, "count_c2_fv_polio_e") >= 3 &&
      contagem(x, "count_c2_fv_scr_scrv_e") >= 2 && contagem(x, "count_c2_fv_pneumo_e") >= 2)
    total += p.vacinas;
  return total;
}

// Counterpart of SQL_PONTOS_R3, with the same nine terms in the same order. Missing columns count
// as 0, so an empty object scores 0 as long as the limits are above zero.
int pontos_r3_referencia(const Json& x) {
  const auto& l = R3_LIMITES;
  const auto& p = R3_PONTOS;
  int total = 0;
  if (contagem(x, "count_c3_fai_b") >= l.consultas) total += p.consultas;
  if (contagem(x, "count_c3_fai_c") + contagem(x, "count_c3_fp_c") >= l.pressao) total += p.pressao;
  if (contagem(x, "count_c3_fai_d") + contagem(x, "count_c3_fp_d") + contagem(x, "count_c3_fac_d") +
          contagem(x, "count_c3_fvdt_d") >=
      l.peso_altura)
    total += p.peso_altura;
  if (contagem(x, "count_c3_fvdt_e") >= l.visitas && contagem(x, COLUNA_R3_NOVA.data()) >= l.intervalo_dias)
    total += p.visitas;
  if (contagem(x, "count_c3_g_sifilis_1t") >= 1 && contagem(x, "count_c3_g_hiv_1t") >= 1 &&
      contagem(x, "count_c3_g_hbv_1t") >= 1 && contagem(x, "count_c3_g_hcv_1t") >= 1)
    total += p.testes_1t;
  if (contagem(x, "count_c3_h_sifilis_3t") >= 1 && contagem(x, "count_c3_h_hiv_3t") >= 1) total += p.testes_3t;
  if (contagem(x, "count_c3_fai_i") >= 1) total += p.consulta_puerperio;
  if (contagem(x, "count_c3_fvdt_j") >= 1) total += p.visita_puerperio;
  if (contagem(x, "count_c3_fao_k") + contagem(x, "count_c3_fp_k") + contagem(x, "count_c3_fac_k") >= 1)
    total += p.saude_bucal;
  return total;
}

// Computes the percentual of SQL_SCORE_R6 from four counts. Converting to double before the
// division keeps the fraction. With 50 points each, counts of 40, 20, 0 and 0 give 25 + 0 = 25,
// because a group without people adds nothing.
double percentual_r6_referencia(long long den_a, long long num_a, long long den_b, long long num_b) {
  const double a = den_a > 0 ? R6_PONTOS.a * static_cast<double>(num_a) / static_cast<double>(den_a) : 0.0;
  const double b = den_b > 0 ? R6_PONTOS.b * static_cast<double>(num_b) / static_cast<double>(den_b) : 0.0;
  return a + b;
}

}  // namespace quorvel::indicators
