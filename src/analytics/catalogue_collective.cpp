// The collective activity and school health (PSE) views of the analytics catalogue.
#include "analytics/catalogue_parts.hpp"

namespace quorvel::analytics::catalogue_parts {

// ------------------------------------------------------------ collective activity and PSE

const std::vector<std::pair<int, std::string>> PSE_TEMAS = {
    {1, "Alimentação saudável"}, {4, "Autocuidado de doenças crônicas"}, {5, "Cidadania e direitos humanos"},
    {6, "Saúde do trabalhador"}, {7, "Prevenção ao uso de álcool, tabaco e drogas"}, {8, "Envelhecimento"},
    {10, "Plantas medicinais / fitoterapia"}, {13, "Prevenção da violência e cultura da paz"},
    {14, "Saúde ambiental"}, {15, "Saúde bucal"}, {16, "Saúde mental"}, {17, "Saúde sexual e reprodutiva"},
    {18, "Semana Saúde na Escola"}, {19, "Agravos e doenças negligenciadas"}, {21, "Outros"},
    {29, "Combate ao Aedes aegypti"}, {31, "Amamentação"}, {32, "Alimentação complementar saudável"}};
// These codes do not overlap with those of PSE_TEMAS, and they are tested against a column of
// their own. A new code needs only its entry here: _pse_from() makes the column and pse() the
// option from it.
const std::vector<std::pair<int, std::string>> PSE_PRATICAS = {
    {2, "Aplicação tópica de flúor"}, {3, "Saúde ocular"}, {9, "Escovação dental supervisionada"},
    {11, "Práticas corporais e atividade física"}, {12, "Outras"}, {20, "Antropometria"}, {22, "Saúde auditiva"},
    {23, "Desenvolvimento da linguagem"}, {24, "Verificação da situação vacinal"}, {25, "PNCT sessão 1"},
    {26, "PNCT sessão 2"}, {27, "PNCT sessão 3"}, {28, "PNCT sessão 4"}, {30, "Outro procedimento coletivo"}};
// Audience codes do overlap with theme and practice codes (1 is both a theme and an audience), so
// the column prefix keeps them apart: tema_1 and publico_1 are different columns.
const std::vector<std::pair<int, std::string>> PSE_PUBLICO = {
    {1, "Comunidade em geral"}, {2, "Criança 0 a 3 anos"}, {3, "Criança 4 a 5 anos"}, {4, "Criança 6 a 11 anos"},
    {5, "Adolescente"}, {6, "Mulher"}, {7, "Gestante"}, {8, "Homem"}, {9, "Familiares"}, {10, "Pessoa idosa"},
    {12, "Pessoas com doenças crônicas"}, {13, "Usuário de tabaco"}, {14, "Usuário de álcool"},
    {15, "Usuário de outras drogas"}, {16, "Sofrimento ou transtorno mental"}, {17, "Profissional de educação"},
    {18, "Outros"}, {19, "Adolescente socioeducativo (meio aberto)"}, {20, "Adolescente socioeducativo (meio fechado)"}};
// Themes that make an activity a priority one: healthy eating, prevention of violence, mental
// health, and sexual and reproductive health. A change here moves the priority label, filter and
// counts of the PSE view together.
const std::vector<int> PSE_TEMAS_PRIORITARIOS = {1, 13, 16, 17};
const std::vector<int> PSE_PRATICAS_PRIORITARIAS = {24};

// Gives the joins in the order in which _from_clause() writes them. All are LEFT JOINs on
// dimension keys of fai, so an activity without a match keeps its row. Both views get the same
// set; only the place of inep differs.
Ordered<std::string> coletiva_joins(bool pse) {
  auto j = org_joins_plain();
  j.set("tmp", tmp_join());
  const std::string inep = lj("tb_dim_inep", "inep", "inep.co_seq_dim_inep = fai.co_dim_inep");
  if (pse) j.set("inep", inep);
  j.set("tat", lj("tb_dim_tipo_atividade", "tat", "tat.co_seq_dim_tipo_atividade = fai.co_dim_tipo_atividade"));
  j.set("prc", lj("tb_dim_procedimento", "prc", "prc.co_seq_dim_procedimento = fai.co_dim_procedimento"));
  j.set("tur", tur_join());
  if (!pse) j.set("inep", inep);
  return j;
}

// Reads the fact table directly. The joins include eqp, which _scoped_view() needs to narrow rows
// to teams; without it a restricted user would get no row.
ViewDef atividade_coletiva() {
  ViewDef v;
  v.label = "Atividade coletiva";
  v.group = "Atendimento";
  v.hint = "Tipo de atividade, público, prática em saúde e número de participantes.";
  v.from = "public.tb_fat_atividade_coletiva fai";
  v.alias = "fai";
  v.pk = "fai.co_seq_fat_atividade_coletiva";
  v.unit = "atividades";
  // _adapt_view_for_connection() clears this whole condition when the table has no nu_uuid_ficha,
  // so a second condition added here would vanish with it.
  v.extra_where = "fai.nu_uuid_ficha IS NOT NULL";
  v.nominal_order = NEWEST;
  v.joins = coletiva_joins(false);
  // Each dimension names the aliases its expression reads, and _from_clause() joins only what is
  // asked for, so an alias left out breaks the statement. The pse options are columns of fai
  // itself; choosing both gives (fai.st_pse_educacao = 1 OR fai.st_pse_saude = 1).
  auto own = dims({
      {"tipo_atividade", _d("Tipo de atividade", ni("tat.ds_tipo_atividade"), {"tat"}, "", "Atividade")},
      {"procedimento", _d("Procedimento (SIGTAP)",
                          "CASE WHEN prc.co_proced IS NULL OR TRIM(prc.co_proced) IN ('', '-') THEN 'Sem procedimento "
                          "registrado' ELSE prc.co_proced || ' · ' || prc.ds_proced END",
                          {"prc"}, "", "Atividade")},
      {"turno", _d("Turno", ni("tur.ds_turno"), {"tur"}, "", "Atividade")},
      {"escola", _d("Estabelecimento (INEP)", "COALESCE(inep.no_estabelecimento, 'Fora de escola')", {"inep"}, "",
                    "Atividade")},
      {"pse", _flags("Programa Saúde na Escola", {{"PSE — educação", "st_pse_educacao"}, {"PSE — saúde", "st_pse_saude"}},
                     "Atividade")},
  });
  auto tempo = _tempo_dimensions("fai");
  v.dimensions = compose({&ORGANIZACAO_DIMENSIONS(), &tempo, &own});
  v.default_dimensions = {"tipo_atividade", "procedimento", "unidade", "turno"};
  v.measures = {{"registros", "Atividades", "COUNT(*)"},
                {"participantes", "Participantes", "SUM(COALESCE(fai.nu_participantes, 0))"},
                {"registrados", "Participantes identificados", "SUM(COALESCE(fai.nu_participantes_registrados, 0))"},
                {"avaliacoes", "Avaliações alteradas", "SUM(COALESCE(fai.nu_avaliacoes_alteradas, 0))"}};
  v.nominal = {
      {"tipo", dash("tat.ds_tipo_atividade"), "Tipo", {"tat"}},
      {"procedimento", dash("prc.ds_proced"), "Procedimento", {"prc"}},
      {"participantes", "COALESCE(fai.nu_participantes, 0)", "Participantes", {}},
      {"profissional", dash("prof.no_profissional"), "Profissional", {"prof"}},
      {"unidade", dash("und.no_unidade_saude"), "Unidade", {"und"}},
      {"data", DATA, "Data", {}},
  };
  // Every expression here gives text. The participant count falls back to 0 first and is cast
  // afterwards, because COALESCE of an integer with '-' is an error in PostgreSQL. NULLIF makes an
  // empty list show '-' like a NULL one.
  v.detail = {
      {"Equipe", dash("eqp.no_equipe"), {"eqp"}},
      {"CBO", dash("cbo.no_cbo"), {"cbo"}},
      {"Turno", dash("tur.ds_turno"), {"tur"}},
      {"Estabelecimento (INEP)", dash("inep.no_estabelecimento"), {"inep"}},
      {"Participantes identificados", "COALESCE(fai.nu_participantes_registrados, 0)::TEXT", {}},
      {"Temas para a saúde", "COALESCE(NULLIF(fai.ds_filtro_tema_para_saude, ''), '-')", {}},
      {"Temas de reunião", "COALESCE(NULLIF(fai.ds_filtro_tema_reuniao, ''), '-')", {}},
      {"Práticas em saúde", "COALESCE(NULLIF(fai.ds_filtro_pratica_em_saude, ''), '-')", {}},
      {"Público-alvo", "COALESCE(NULLIF(fai.ds_filtro_public_alvo, ''), '-')", {}},
  };
  v.search = {"tat.ds_tipo_atividade", "prc.ds_proced"};
  v.search_needs = {"tat", "prc"};
  return v;
}

// Builds a derived table that takes the place of the fact table under the alias fai. The outer
// query can read only what is selected here, so each key or column used by a join, measure or
// dimension must be in this list.
std::string _pse_from() {
  std::vector<std::string> markers;
  // One column per code, named by prefix and code: {1, "Alimentação saudável"} becomes tema_1.
  // pse() builds the same names for its options, so the prefixes must match on both sides.
  for (const auto& [code, label] : PSE_TEMAS)
    markers.push_back(_pse_marcador("f.ds_filtro_tema_para_saude", code) + " AS tema_" + std::to_string(code));
  for (const auto& [code, label] : PSE_PRATICAS)
    markers.push_back(_pse_marcador("f.ds_filtro_pratica_em_saude", code) + " AS pratica_" + std::to_string(code));
  for (const auto& [code, label] : PSE_PUBLICO)
    markers.push_back(_pse_marcador("f.ds_filtro_public_alvo", code) + " AS publico_" + std::to_string(code));
  const std::string prioritaria = _pse_condicao_prioritaria("f.");
  std::string s =
      "(SELECT f.co_seq_fat_atividade_coletiva, f.co_dim_tempo, f.co_dim_unidade_saude, f.co_dim_equipe, "
      "f.co_dim_profissional, f.co_dim_cbo, f.co_dim_turno, f.co_dim_tipo_atividade, f.co_dim_procedimento, "
      "f.co_dim_inep, inp.nu_identificador AS nu_inep, f.nu_participantes, f.nu_participantes_registrados, "
      "f.st_pse_educacao, f.st_pse_saude, CASE WHEN f.st_pse_educacao = 1 AND f.st_pse_saude = 1 THEN 'Educação e "
      "saúde' WHEN f.st_pse_educacao = 1 THEN 'Educação' WHEN f.st_pse_saude = 1 THEN 'Saúde' ELSE 'Não informado' END "
      "AS eixo_pse, CASE WHEN " +
      prioritaria + " THEN 'Prioritária' ELSE 'Não prioritária' END AS prioridade, CASE WHEN " + prioritaria +
      " THEN 1 ELSE 0 END AS eh_prioritaria";
  for (const auto& m : markers) s += ", " + m;
  // The inner join leaves out activities whose school record is missing or not valid; the WHERE
  // keeps those with at least one PSE flag at 1.
  s += " FROM public.tb_fat_atividade_coletiva f JOIN public.tb_dim_inep inp ON inp.co_seq_dim_inep = f.co_dim_inep "
       "AND inp.st_registro_valido = 1 WHERE f.st_pse_educacao = 1 OR f.st_pse_saude = 1) fai";
  return s;
}

// Has the same pk text as atividade_coletiva(), and _adapt_view_for_connection() recognises views
// by it, so both go through the same column probe. Axis and priority are worked out inside
// _pse_from(), so those dimensions need no join.
ViewDef pse() {
  ViewDef v;
  v.label = "Saúde na Escola (PSE)";
  v.group = "Atendimento";
  v.hint = "Atividades do PSE por escola, eixo, tema e prática — com o indicador de atividades prioritárias.";
  v.from = _pse_from();
  v.alias = "fai";
  v.pk = "fai.co_seq_fat_atividade_coletiva";
  v.unit = "atividades";
  v.periodo_por_ano = true;
  v.nominal_order = NEWEST;
  v.joins = coletiva_joins(true);
  // Pairs each label with its marker column, such as "Saúde mental" with tema_16. _flag_column()
  // takes the first option whose label matches, so labels must be unique within one table.
  auto flag_options = [](const std::vector<std::pair<int, std::string>>& table, const std::string& prefix) {
    std::vector<FlagOption> out;
    for (const auto& [code, label] : table) out.emplace_back(label, prefix + std::to_string(code));
    return out;
  };
  auto own = dims({
      {"escola", _d("Escola (INEP)", "COALESCE(inep.no_estabelecimento, 'Sem escola informada')", {"inep"}, "", "PSE")},
      {"inep", _d("Código INEP", "COALESCE(inep.nu_identificador, '-')", {"inep"}, "", "PSE")},
      {"eixo", _d("Eixo do PSE", "fai.eixo_pse", {}, "", "PSE")},
      {"prioridade", _d("Atividade prioritária", "fai.prioridade", {}, "", "PSE")},
      {"tipo_atividade", _d("Tipo de atividade", ni("tat.ds_tipo_atividade"), {"tat"}, "", "PSE")},
      {"turno", _d("Turno", ni("tur.ds_turno"), {"tur"}, "", "PSE")},
      {"tema", _flags("Tema para a saúde", flag_options(PSE_TEMAS, "tema_"), "PSE")},
      {"pratica", _flags("Prática em saúde", flag_options(PSE_PRATICAS, "pratica_"), "PSE")},
      {"publico", _flags("Público-alvo", flag_options(PSE_PUBLICO, "publico_"), "PSE")},
  });
  auto tempo = _tempo_dimensions("fai");
  v.dimensions = compose({&ORGANIZACAO_DIMENSIONS(), &tempo, &own});
  v.default_dimensions = {"escola", "tema", "prioridade", "publico"};
  // Schools are counted by distinct key: one with three activities, one of them a priority, adds 1
  // to escolas, 1 to escolas_prioritarias and 3 to registros. escolas_municipio is a separate
  // subquery that ignores period and filters; its LIMIT 1 keeps the innermost query to the single
  // value that the comparison allows.
  v.measures = {
      {"escolas", "Escolas com atividade", "COUNT(DISTINCT fai.co_dim_inep)"},
      {"escolas_prioritarias", "Escolas com atividade prioritária",
       "COUNT(DISTINCT fai.co_dim_inep) FILTER (WHERE fai.eh_prioritaria = 1)"},
      {"escolas_municipio", "Escolas do município (INEP)",
       "(SELECT COUNT(DISTINCT esc.ds_inep) FROM public.tb_inep esc JOIN public.tb_localidade loc ON loc.co_localidade = "
       "esc.co_localidade WHERE loc.co_ibge = (SELECT l2.co_ibge FROM public.tb_adm_municipal am JOIN "
       "public.tb_localidade l2 ON am.co_localidade = l2.co_localidade JOIN public.tb_ator_papel ap ON am.co_ator_papel "
       "= ap.co_seq_ator_papel WHERE ap.st_ativo = 1 LIMIT 1))"},
      {"registros", "Atividades do PSE", "COUNT(*)"},
      {"prioritarias", "Atividades prioritárias", "COALESCE(SUM(fai.eh_prioritaria), 0)"},
      {"participantes", "Participantes", "COALESCE(SUM(fai.nu_participantes), 0)"}};
  v.nominal = {
      {"escola", dash("inep.no_estabelecimento"), "Escola", {"inep"}},
      {"eixo", "fai.eixo_pse", "Eixo", {}},
      {"prioridade", "fai.prioridade", "Prioridade", {}},
      {"participantes", "COALESCE(fai.nu_participantes, 0)", "Participantes", {}},
      {"profissional", dash("prof.no_profissional"), "Profissional", {"prof"}},
      {"unidade", dash("und.no_unidade_saude"), "Unidade", {"und"}},
      {"data", DATA, "Data", {}},
  };
  // ds_proced can hold a placeholder text for an unknown procedure; NULLIF turns it into NULL, so
  // it shows as '-' like a missing one.
  v.detail = {
      {"Código INEP", dash("inep.nu_identificador"), {"inep"}},
      {"Tipo de atividade", dash("tat.ds_tipo_atividade"), {"tat"}},
      {"Procedimento (SIGTAP)", "COALESCE(NULLIF(prc.ds_proced, '- - Procedimento não encontrado'), '-')", {"prc"}},
      {"Turno", dash("tur.ds_turno"), {"tur"}},
      {"Equipe", dash("eqp.no_equipe"), {"eqp"}},
      {"CBO", dash("cbo.no_cbo"), {"cbo"}},
      {"Participantes identificados", "COALESCE(fai.nu_participantes_registrados, 0)::TEXT", {}},
  };
  v.search = {"inep.no_estabelecimento", "tat.ds_tipo_atividade"};
  v.search_needs = {"inep", "tat"};
  return v;
}

}  // namespace quorvel::analytics::catalogue_parts

namespace quorvel::analytics {

using namespace catalogue_parts;

// Tests the raw filter columns for each priority code; one match is enough. The bars keep 1 from
// matching 13: '|1|' is found in '|1|16|' but not in '|13|'. Percent signs are doubled because
// to_server_sql() makes one of each pair. prefixo brings its own dot, as in "f.". The two lists
// must hold at least one code between them, since "()" is no SQL.
std::string _pse_condicao_prioritaria(const std::string& prefixo) {
  std::vector<std::string> tests;
  for (int c : PSE_TEMAS_PRIORITARIOS)
    tests.push_back(prefixo + "ds_filtro_tema_para_saude LIKE '%%|" + std::to_string(c) + "|%%'");
  for (int c : PSE_PRATICAS_PRIORITARIAS)
    tests.push_back(prefixo + "ds_filtro_pratica_em_saude LIKE '%%|" + std::to_string(c) + "|%%'");
  std::string s = "(";
  for (std::size_t i = 0; i < tests.size(); ++i) s += (i ? " OR " : "") + tests[i];
  return s + ")";
}

}  // namespace quorvel::analytics
