/*
 * Builds the INSERT ... SELECT texts that turn family-team rows into riverside rows. A builder
 * fills a map from column to SQL expression, and _select_lista completes it with copied columns
 * and defaults, walking COLUNAS() so that the order is the same everywhere. R2 and R3 recompute
 * their practices and points from raw counts, R4 and R5 copy a finished care-line report, and R6
 * copies one and then narrows it by age. FONTES() ties a key to its source table and builder, and
 * derivation code fills in the placeholders. Expressions refer to the source row as `x`, the alias
 * that _insert gives the subselect.
 */
#include "indicators/special_teams/riverside_rows.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "indicators/team_catalogue/riverside.hpp"
#include "indicators/team_catalogue/special_reports.hpp"

namespace quorvel::indicators {

namespace {

// Column names for the letters a to `ate`, inclusive: ("pratica_", "_ok", 'c') gives pratica_a_ok,
// pratica_b_ok and pratica_c_ok.
std::vector<std::string> letras(const std::string& prefixo, const std::string& sufixo, char ate) {
  std::vector<std::string> v;
  for (char c = 'a'; c <= ate; ++c) v.push_back(prefixo + c + sufixo);
  return v;
}

void juntar(std::vector<std::string>& a, const std::vector<std::string>& b) { a.insert(a.end(), b.begin(), b.end()); }

// Copied under the same name from the source row unless a builder overrides them, so the C2, C3
// and care-line tables must all have these columns.
const std::vector<std::string> COMUNS = {
    "competencia", "competencia_label", "mes", "ano", "competencia_fim", "order_by", "co_fat_cidadao_pec",
    "co_cidadao", "no_cidadao", "nu_cpf_cidadao", "nu_cns_cidadao", "dt_nascimento", "nu_cnes", "no_unidade_saude",
    "nu_ine", "no_equipe", "nu_micro_area", "tipo_equipe", "tem_cadastro_individual", "cadastro_sem_saida",
    "vinculado_equipe_valida", "fora_area", "mudou_territorio", "obito"};

const std::vector<std::string> FAIXAS = {"faixa_c7_9_14", "faixa_c7_14_69", "faixa_c7_25_64", "faixa_c7_50_69"};

// Neutral values for columns a builder leaves out: a practice it does not define gets count 0 and
// flag FALSE. The values are SQL text, hence "0" and "FALSE". report, report_label, pontos and
// percentual have no default on purpose of the lookup, so a builder without them makes
// _select_lista throw.
const Especificas& padrao() {
  static const Especificas t = [] {
    Especificas m;
    auto contagens = letras("count_", "", 'i');
    contagens.push_back("count_visitas_distintas");
    contagens.push_back("visitas_intervalo_dias");
    for (const auto& c : contagens) m[c] = "0";
    auto flags = letras("pratica_", "_ok", 'i');
    juntar(flags, letras("pratica_", "_dispensada", 'f'));
    juntar(flags, FAIXAS);
    for (const auto& c : flags) m[c] = "FALSE";
    m["ds_sexo"] = "NULL";
    m["idade"] = "NULL";
    m["detalhes"] = "'{}'::JSONB";
    return m;
  }();
  return t;
}

// Counts, visit columns, practice flags up to `ate`, dispensations a to f and
// the four C7 band flags, in the table's order.
std::vector<std::string> bloco_de_praticas(char ate) {
  std::vector<std::string> v = letras("count_", "", ate);
  v.push_back("count_visitas_distintas");
  v.push_back("visitas_intervalo_dias");
  juntar(v, letras("pratica_", "_ok", ate));
  juntar(v, letras("pratica_", "_dispensada", 'f'));
  juntar(v, FAIXAS);
  return v;
}

// The 29 per-person care-line columns the copying builders take unchanged.
std::vector<std::string> da_linha() {
  // The total is 2 here, 24 from the block (6 counts, 2 visit columns, 6 flags, 6 dispensations, 4
  // bands) and 3 at the end. Practices g to i are not among them and fall back to the defaults.
  std::vector<std::string> v = {"idade", "ds_sexo"};
  juntar(v, bloco_de_praticas('f'));
  v.push_back("pontos");
  v.push_back("percentual");
  v.push_back("detalhes");
  return v;
}

// Completed years on the closing day, not today, so a later run gives the same age. Born
// 2020-05-01 and closing 2022-04-30 gives 1.
const std::string IDADE_NA_COMPETENCIA = "DATE_PART('year', AGE(x.competencia_fim, x.dt_nascimento))::INTEGER";

std::string n(int v) { return std::to_string(v); }

// One practice of a recomputed row: its count, its condition and points.
struct Pratica {
  char letra;
  std::string contagem;
  std::string condicao;
  int pontos;
};

// Turns the practices into count, flag and score expressions. Two practices worth 20 and 30 give
// (20 * (A)::INTEGER + 30 * (B)::INTEGER), which is 30 when only B holds. The list must not be
// empty, or the score would be an empty pair of brackets.
Especificas com_praticas(const std::vector<Pratica>& praticas) {
  Especificas m = {{"report", "%(report)s"}, {"report_label", "%(label)s"}};
  std::string soma;
  for (const auto& p : praticas) {
    m[std::string("count_") + p.letra] = p.contagem;
    m[std::string("pratica_") + p.letra + "_ok"] = "(" + p.condicao + ")";
    soma += (soma.empty() ? "" : " + ") + n(p.pontos) + " * (" + p.condicao + ")::INTEGER";
  }
  m["pontos"] = "(" + soma + ")";
  // The sum serves as the percentage without any division, which is right only while the points of
  // a report add up to 100, the `max_pontos` that R2 and R3 write.
  m["percentual"] = "(" + soma + ")";
  m["idade"] = IDADE_NA_COMPETENCIA;
  return m;
}

// `relatorio` goes into the text as a quoted literal, so it must be a fixed key from the code, as
// it is in the calls here. Empty means no report filter, used for the C2 and C3 tables.
std::string subselect(std::string_view relatorio) {
  std::string s = "SELECT s.* FROM public.{src} s WHERE s.quadrimestre = %(quad)s AND s.nu_ine::TEXT = ANY(%(ines)s::TEXT[])";
  if (!relatorio.empty()) s += " AND s.report = '" + std::string(relatorio) + "'";
  return s;
}

// Counts how many conditions hold: three true out of four gives 3.
std::string em_quantas(const std::vector<std::string>& condicoes) {
  std::string s;
  for (const auto& c : condicoes) s += (s.empty() ? "" : " + ") + ("(" + c + ")::INTEGER");
  return "(" + s + ")";
}

// The AND chain comes back without outer brackets. com_praticas adds them, because ::INTEGER binds
// tighter than AND and would otherwise cast just the last operand.
std::string todas(const std::vector<std::string>& condicoes) {
  std::string s;
  for (const auto& c : condicoes) s += (s.empty() ? "" : " AND ") + c;
  return s;
}

}  // namespace

const std::vector<std::string>& COLUNAS() {
  // 23 identifying columns, 30 from the practice block up to letter i and 11 closing ones make the
  // 64. A new column also needs a source: COMUNS, padrao() or an expression in every builder.
  static const std::vector<std::string> t = [] {
    std::vector<std::string> v = {"quadrimestre", "report", "report_label", "competencia", "competencia_label",
                                  "mes", "ano", "competencia_fim", "order_by", "co_fat_cidadao_pec", "co_cidadao",
                                  "no_cidadao", "nu_cpf_cidadao", "nu_cns_cidadao", "dt_nascimento", "idade",
                                  "ds_sexo", "nu_cnes", "no_unidade_saude", "nu_ine", "no_equipe", "nu_micro_area",
                                  "tipo_equipe"};
    juntar(v, bloco_de_praticas('i'));
    juntar(v, {"tem_cadastro_individual", "cadastro_sem_saida", "vinculado_equipe_valida", "fora_area",
               "mudou_territorio", "obito", "elegivel_indicador", "motivo_inelegibilidade", "pontos", "percentual",
               "detalhes"});
    return v;
  }();
  return t;
}

std::string _select_lista(const Especificas& especificas) {
  static const std::set<std::string> copiadas = [] {
    std::set<std::string> s(COMUNS.begin(), COMUNS.end());
    s.insert({"quadrimestre", "elegivel_indicador", "motivo_inelegibilidade"});
    return s;
  }();
  std::string out;
  for (const auto& c : COLUNAS()) {
    std::string expr;
    // The builder's expression has to win over the copy: sql_r6 redefines elegivel_indicador and
    // motivo_inelegibilidade, which are copied for the other keys.
    if (const auto it = especificas.find(c); it != especificas.end()) expr = it->second;
    else if (copiadas.count(c)) expr = "x." + c;
    else if (const auto d = padrao().find(c); d != padrao().end()) expr = d->second;
    else throw std::out_of_range("sem expressão para a coluna " + c);
    out += (out.empty() ? "" : ",\n") + expr + " AS " + c;
  }
  return out;
}

// INSERT ... SELECT pairs columns by position, not by alias. Both lists are built from COLUNAS(),
// so they cannot drift apart.
std::string _insert(const Especificas& especificas, const std::string& sub) {
  std::string cols;
  for (const auto& c : COLUNAS()) cols += (cols.empty() ? "" : ", ") + c;
  return "INSERT INTO public.{dest} (" + cols + ")\nSELECT\n" + _select_lista(especificas) + "\nFROM (" + sub +
         ") x";
}

// Four practices, a to d, recomputed from the C2 counts; e to i keep the defaults. Limits and
// points come from R2_LIMITES and R2_PONTOS.
std::string sql_r2() {
  const auto& l = R2_LIMITES;
  const auto& p = R2_PONTOS;
  const std::string peso_altura = "(x.count_c2_fai_c + x.count_c2_fp_c + x.count_c2_fac_c + x.count_c2_fvdt_c)";
  const std::string visitas = "COALESCE(x." + std::string(COLUNA_R2_NOVA) + ", 0)";
  // The doses are all or nothing. With penta 3, polio 3, scr_scrv 2 and pneumo 1, count_d shows 3
  // but the flag is false and no points are given.
  const std::vector<std::string> doses = {"x.count_c2_fv_penta_e >= 3", "x.count_c2_fv_polio_e >= 3",
                                          "x.count_c2_fv_scr_scrv_e >= 2", "x.count_c2_fv_pneumo_e >= 2"};
  // Practice c needs the total number of visits and also at least one visit in both windows, so
  // many visits in a single window do not meet it.
  auto m = com_praticas({
      {'a', "x.count_c2_fai_b", "x.count_c2_fai_b >= " + n(l.consultas), p.consultas},
      {'b', peso_altura, peso_altura + " >= " + n(l.peso_altura), p.peso_altura},
      {'c', visitas,
       visitas + " >= " + n(l.visitas) + " AND x.count_c2_fvdt_30d_d >= 1 AND x.count_c2_fvdt_6m_d >= 1", p.visitas},
      {'d', em_quantas(doses), todas(doses), p.vacinas},
  });
  m["detalhes"] =
      "jsonb_build_object('max_pontos', 100, 'visitas_ate_30d', x.count_c2_fvdt_30d_d, 'visitas_31d_a_6m', "
      "x.count_c2_fvdt_6m_d, 'penta', x.count_c2_fv_penta_e, 'polio', x.count_c2_fv_polio_e, 'scr_scrv', "
      "x.count_c2_fv_scr_scrv_e, 'pneumo', x.count_c2_fv_pneumo_e, 'dt_dois_anos', x.dt_dois_anos)";
  return _insert(m, subselect(""));
}

// Nine practices, a to i, recomputed from the C3 counts, so no practice flag is left to a default.
// A missing visit interval is read as 0 days.
std::string sql_r3() {
  const auto& l = R3_LIMITES;
  const auto& p = R3_PONTOS;
  const std::string pressao = "(x.count_c3_fai_c + x.count_c3_fp_c)";
  const std::string peso_altura = "(x.count_c3_fai_d + x.count_c3_fp_d + x.count_c3_fac_d + x.count_c3_fvdt_d)";
  const std::string intervalo = "COALESCE(x." + std::string(COLUNA_R3_NOVA) + ", 0)";
  // As with the R2 doses, count_e and count_f show how many tests were done, while the points need
  // the whole set: three of the four in `t1` give count 3 and no points.
  const std::vector<std::string> t1 = {"x.count_c3_g_sifilis_1t >= 1", "x.count_c3_g_hiv_1t >= 1",
                                       "x.count_c3_g_hbv_1t >= 1", "x.count_c3_g_hcv_1t >= 1"};
  const std::vector<std::string> t3 = {"x.count_c3_h_sifilis_3t >= 1", "x.count_c3_h_hiv_3t >= 1"};
  const std::string bucal = "(x.count_c3_fao_k + x.count_c3_fp_k + x.count_c3_fac_k)";
  auto m = com_praticas({
      {'a', "x.count_c3_fai_b", "x.count_c3_fai_b >= " + n(l.consultas), p.consultas},
      {'b', pressao, pressao + " >= " + n(l.pressao), p.pressao},
      {'c', peso_altura, peso_altura + " >= " + n(l.peso_altura), p.peso_altura},
      {'d', "x.count_c3_fvdt_e",
       "x.count_c3_fvdt_e >= " + n(l.visitas) + " AND " + intervalo + " >= " + n(l.intervalo_dias), p.visitas},
      {'e', em_quantas(t1), todas(t1), p.testes_1t},
      {'f', em_quantas(t3), todas(t3), p.testes_3t},
      {'g', "x.count_c3_fai_i", "x.count_c3_fai_i >= 1", p.consulta_puerperio},
      {'h', "x.count_c3_fvdt_j", "x.count_c3_fvdt_j >= 1", p.visita_puerperio},
      {'i', bucal, bucal + " >= 1", p.saude_bucal},
  });
  // The interval tested in practice d is stored too, in place of the default 0, so that the row
  // shows what the flag was based on.
  m["visitas_intervalo_dias"] = intervalo;
  m["detalhes"] =
      "jsonb_build_object('max_pontos', 100, 'dt_dum', x.dt_dum, 'dt_parto', x.dt_parto, 'dt_fim_puerperio', "
      "x.dt_fim_puerperio, 'dt_primeira_consulta', x.dt_primeira_consulta)";
  return _insert(m, subselect(""));
}

// Nothing is recomputed: flags, points and `detalhes` are those of the C report, under a new key
// and label. Source and destination are the same care-line table for these keys, so the report
// filter is what picks the C rows, which must already be there.
std::string sql_copia_do_c(std::string_view relatorio_c) {
  Especificas m = {{"report", "%(report)s"}, {"report_label", "%(label)s"}};
  for (const auto& c : da_linha()) m[c] = "x." + c;
  return _insert(m, subselect(relatorio_c));
}

std::string sql_r6() {
  Especificas m = {{"report", "%(report)s"}, {"report_label", "%(label)s"}};
  // The plain copy comes first because the assignments below overwrite part of it; practices c to
  // f keep the source values.
  for (const auto& c : da_linha()) m[c] = "x." + c;
  // A row without an age is in neither band (a null test reads as false).
  auto faixa = [](const FaixaIdade& f) {
    // BETWEEN includes both ends. COALESCE also matters for the negations below: without it a
    // missing age would make the dispensation flags NULL instead of TRUE.
    return "COALESCE(x.idade BETWEEN " + n(f.de) + " AND " + n(f.ate) + ", FALSE)";
  };
  const std::string a = faixa(R6_FAIXA_A), b = faixa(R6_FAIXA_B);
  m["pratica_a_ok"] = "(" + a + " AND x.pratica_a_ok)";
  m["pratica_b_ok"] = "(" + b + " AND x.pratica_b_ok)";
  m["pratica_a_dispensada"] = "(NOT " + a + ")";
  m["pratica_b_dispensada"] = "(NOT " + b + ")";
  m["elegivel_indicador"] = "(x.elegivel_indicador AND (" + a + " OR " + b + "))";
  // A reason already given by the source row takes precedence; the age reason is for rows that
  // were eligible there.
  m["motivo_inelegibilidade"] =
      "CASE WHEN NOT x.elegivel_indicador THEN x.motivo_inelegibilidade WHEN NOT (" + a + " OR " + b +
      ") THEN 'Fora das faixas do R6 (9 a 14 e 25 a 64 anos)' ELSE NULL END";
  // The score is 100 or 0, from the practice of the person's own band. At 30 years with
  // pratica_b_ok it is 100; at 12 years with pratica_b_ok alone it is 0.
  const std::string pontos = "CASE WHEN (" + a + " AND x.pratica_a_ok) OR (" + b + " AND x.pratica_b_ok) THEN 100 ELSE 0 END";
  m["pontos"] = pontos;
  m["percentual"] = pontos;
  // The right-hand side of || wins, so a copied `max_pontos` is replaced by 100 and the other keys
  // stay.
  m["detalhes"] = "(COALESCE(x.detalhes, '{}'::JSONB) || jsonb_build_object('max_pontos', 100))";
  return _insert(m, subselect("c7_prevencao_cancer"));
}

// R2 and R3 name a column that derivar checks before it inserts; std::nullopt skips that check.
// The transparent comparator allows lookup by string_view.
const std::map<std::string, FonteDerivacao, std::less<>>& FONTES() {
  static const std::map<std::string, FonteDerivacao, std::less<>> t = [] {
    std::map<std::string, FonteDerivacao, std::less<>> m = {
        {std::string(R2), {"c2", &sql_r2, std::string(COLUNA_R2_NOVA), "c2_cuidado_infantil"}},
        {std::string(R3), {"c3", &sql_r3, std::string(COLUNA_R3_NOVA), "c3_gestacao_puerperio"}},
        {std::string(R4), {"linha_cuidado", [] { return sql_copia_do_c("c4_diabetes"); }, std::nullopt, "c4_diabetes"}},
        {std::string(R5),
         {"linha_cuidado", [] { return sql_copia_do_c("c5_hipertensao"); }, std::nullopt, "c5_hipertensao"}},
        {std::string(R6), {"linha_cuidado", &sql_r6, std::nullopt, "c7_prevencao_cancer"}},
    };
    // Every riverside report of the registry has a builder, and no other key.
    std::set<std::string> chaves, registro(CHAVES_ESFR().begin(), CHAVES_ESFR().end());
    for (const auto& [k, _] : m) chaves.insert(k);
    // This runs on the first call. When it throws, the static stays uninitialised, so a later call
    // tries again and fails the same way.
    if (chaves != registro) throw std::logic_error("riverside builders differ from the registry");
    return m;
  }();
  return t;
}

}  // namespace quorvel::indicators
