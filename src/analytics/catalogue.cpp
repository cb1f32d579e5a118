/*
 * Defines the analytic views as data: each view is a ViewDef of SQL fragments (source, joins,
 * dimensions, measures, list and detail columns), and nothing here runs a query. A fragment names
 * in its needs the join aliases it reads, and those aliases are keys of the view's joins. The
 * small builders further down make the pieces that the view functions put together, and
 * build_catalogue gathers the views under their keys. VIEW_DEFS builds that catalogue once, on
 * first use, and hands out the same objects from then on. view_catalog turns it into a sorted JSON
 * list that carries keys and labels but no SQL.
 */
#include "analytics/catalogue.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "analytics/catalogue_parts.hpp"
#include "timesheet/report.hpp"

namespace quorvel::analytics {

namespace {

using namespace catalogue_parts;

// ------------------------------------------------------------ the views

ViewDef atendimento() {
  // One row per record of the individual care table, read under the alias fai. That alias is
  // written into the shared joins and dimensions, so v.alias, the end of v.from and every fragment
  // have to agree on it.
  ViewDef v;
  v.label = "Atendimento individual";
  v.group = "Atendimento";
  v.hint = "Quem foi atendido pelo profissional principal da ficha, em que turno e com qual conduta.";
  v.from = "public.tb_fat_atendimento_individual fai";
  v.alias = "fai";
  v.pk = "fai.co_seq_fat_atd_ind";
  v.unit = "atendimentos";
  v.nominal_order = NEWEST;
  // The shared joins come first and this view adds its own on top. Each key is the alias used
  // inside the join text, and the needs lists below refer to it, so a join renamed in one place
  // must be renamed in all of them.
  v.joins = _joins_atendimento();
  v.joins.set("tur", tur_join());
  v.joins.set("loc", loc_join());
  v.joins.set("tpa", tpa_join());
  v.joins.set("org", org_join());
  v.joins.set("tpf", lj("tb_dim_tipo_ficha", "tpf", "tpf.co_seq_dim_tipo_ficha = fai.co_dim_tipo_ficha"));
  // Dimensions that only this view offers. The braces after each SQL text list the joins it reads:
  // tur.ds_turno needs tur. The two built with _flags name plain columns of the fact table and
  // need no join.
  auto own = dims({
      {"turno", _d("Turno", ni("tur.ds_turno"), {"tur"}, "", "Atendimento")},
      {"local_atendimento", _d("Local de atendimento", ni("loc.ds_local_atendimento"), {"loc"}, "", "Atendimento")},
      {"tipo_atendimento", _d("Tipo de atendimento", ni("tpa.ds_tipo_atendimento"), {"tpa"}, "", "Atendimento")},
      {"tipo_ficha", _d("Tipo de ficha", ni("tpf.ds_tipo_ficha"), {"tpf"}, "", "Atendimento")},
      {"origem", _d("Origem do registro", ni("org.no_tipo_origem_dado_transp"), {"org"}, "", "Atendimento")},
      {"conduta", _flags("Conduta e desfecho",
                         {{"Consulta agendada", "st_conduta_consulta_agendada"},
                          {"Cuidado continuado programado", "st_conduta_cuidd_conti_program"},
                          {"Agendamento para grupos", "st_conduta_agendamento_grupos"},
                          {"Agendamento eMulti", "st_conduta_agendamento_emulti"},
                          {"Alta do episódio", "st_conduta_alta_episodio"},
                          {"Manter em observação", "st_conduta_manter_observacao"}},
                         "Atendimento")},
      {"encaminhamento", _flags("Encaminhamento",
                                {{"Interno no dia", "st_encaminhamento_interno_dia"},
                                 {"Serviço especializado", "st_encaminhamento_serv_special"},
                                 {"CAPS", "st_encaminhamento_caps"},
                                 {"Internação hospitalar", "st_encaminhamento_intern_hospi"},
                                 {"Urgência", "st_encaminhamento_urgencia"},
                                 {"Atenção domiciliar", "st_encaminhamento_servico_ad"},
                                 {"Intersetorial", "st_encaminhamento_intersetoria"}},
                                "Atendimento")},
  });
  // The true says that this fact table carries sex and age band itself, so both are read from the
  // care record through sxf and fxf, and not from the citizen's registration. The other person
  // dimensions still go through cad.
  auto pessoa = _pessoa_dimensions({"cad"}, true);
  auto tempo = _tempo_dimensions("fai");
  // compose takes pointers, which is why pessoa, tempo and own are named locals: they must live
  // until the call returns. ORGANIZACAO_DIMENSIONS gives a reference to a static object, so its
  // address can be taken directly.
  v.dimensions = compose({&ORGANIZACAO_DIMENSIONS(), &pessoa, &tempo, &own});
  // These are keys, not labels, and each must exist among the dimensions composed above. Here
  // faixa_etaria comes from pessoa, unidade from the organisation set and the other two from own.
  v.default_dimensions = {"faixa_etaria", "unidade", "tipo_atendimento", "turno"};
  // A measure has a key, a label and an aggregate, and no list of needed joins. Its SQL can
  // therefore read fai freely, but a measure that reads a joined table needs that alias declared
  // for the whole view, as vacinacao and visitas do.
  v.measures = {{"registros", "Atendimentos", "COUNT(*)"},
                {"cidadaos", "Cidadãos distintos", _cidadaos_com_vinculo_pec("fai")},
                {"profissionais", "Profissionais", "COUNT(DISTINCT fai.co_dim_profissional_1)"},
                {"unidades", "Unidades", "COUNT(DISTINCT fai.co_dim_unidade_saude_1)"}};
  // Columns of the list of single records. The age is worked out at the date of care and not at
  // today's date: someone who was 39 at the visit stays 39 however much later the list is read.
  v.nominal = {
      {"cidadao", CIDADAO, "Cidadão", {"cdd"}},
      {"sexo", dash("sxf.ds_sexo"), "Sexo", {"sxf"}},
      {"idade",
       "DATE_PART('year', AGE(TO_DATE(fai.co_dim_tempo::TEXT,'YYYYMMDD'), " +
           date_of_key("cdd.co_dim_tempo_nascimento") + "))::INT",
       "Idade",
       {"cdd"}},
      {"unidade", dash("und.no_unidade_saude"), "Unidade", {"und"}},
      {"equipe", dash("eqp.no_equipe"), "Equipe", {"eqp"}},
      {"profissional", dash("prof.no_profissional"), "Profissional", {"prof"}},
      {"cbo", dash("cbo.no_cbo"), "CBO", {"cbo"}},
      {"tipo", dash("tpa.ds_tipo_atendimento"), "Tipo", {"tpa"}},
      {"turno", dash("tur.ds_turno"), "Turno", {"tur"}},
      {"data", DATA, "Data", {}},
  };
  // Further fields of one record. In SQL a NULL inside || makes the whole text NULL, so the
  // optional half is given a '?': a systolic 120 without a diastolic reads '120/? mmHg'. A missing
  // first value gives '-' for the pair. The code lists are stored between bars, so '|A|B|' is
  // shown as ' A B '.
  v.detail = {
      {"CNS", dash("cdd.nu_cns::TEXT"), {"cdd"}},
      {"Local de atendimento", dash("loc.ds_local_atendimento"), {"loc"}},
      {"Tipo de ficha", dash("tpf.ds_tipo_ficha"), {"tpf"}},
      {"Origem do registro", dash("org.no_tipo_origem_dado_transp"), {"org"}},
      {"Raça/cor", dash("rc.ds_raca_cor"), {"cad", "rc"}},
      {"Escolaridade", dash("esc.ds_dim_tipo_escolaridade"), {"cad", "esc"}},
      {"Etnia", dash("etn.no_etnia"), {"cad", "etn"}},
      {"Nacionalidade", dash("nac.ds_nacionalidade"), {"cad", "nac"}},
      {"Micro-área", "COALESCE(NULLIF(cad.nu_micro_area, ''), '-')", {"cad"}},
      {"Pressão arterial",
       "CASE WHEN fai.nu_pressao_sistolica IS NULL THEN '-' ELSE fai.nu_pressao_sistolica || '/' || "
       "COALESCE(fai.nu_pressao_diastolica::TEXT,'?') || ' mmHg' END",
       {}},
      {"Peso / altura",
       "CASE WHEN fai.nu_peso IS NULL THEN '-' ELSE fai.nu_peso || ' kg · ' || COALESCE(fai.nu_altura::TEXT,'?') || "
       "' cm' END",
       {}},
      {"Glicemia", dash("fai.nu_glicemia::TEXT"), {}},
      {"Temperatura", dash("fai.nu_temperatura::TEXT"), {}},
      {"Saturação O2", dash("fai.nu_saturacao_o2::TEXT"), {}},
      {"CIAP registrados", "COALESCE(NULLIF(REPLACE(fai.ds_filtro_ciaps, '|', ' '), ' '), '-')", {}},
      {"CID registrados", "COALESCE(NULLIF(REPLACE(fai.ds_filtro_cids, '|', ' '), ' '), '-')", {}},
      {"Prontuário", dash("fai.nu_prontuario::TEXT"), {}},
  };
  // Columns that a text search looks in. search_needs must name the alias of each one that is not
  // on fai, or the search condition would mention a table absent from the query.
  v.search = {"cdd.no_cidadao", "prof.no_profissional", "und.no_unidade_saude", "eqp.no_equipe"};
  v.search_needs = {"cdd", "prof", "und", "eqp"};
  return v;
}

// Counts assessed problems rather than visits, since the source holds one row per problem entry.
// It reuses the joins of the care record and adds the two code tables and the problem's situation.
ViewDef problemas() {
  ViewDef v;
  v.label = "Problemas e condições";
  v.group = "Atendimento";
  v.hint = "O que foi avaliado, por CIAP-2 e CID-10.";
  v.from = "public.tb_fat_atd_ind_problemas fai";
  v.alias = "fai";
  v.pk = "fai.co_seq_fat_atend_ind_problemas";
  v.unit = "registros";
  v.nominal_order = NEWEST;
  v.joins = _joins_atendimento();
  v.joins.set("ciap", lj("tb_dim_ciap", "ciap", "ciap.co_seq_dim_ciap = fai.co_dim_ciap"));
  v.joins.set("cid10", lj("tb_dim_cid", "cid10", "cid10.co_seq_dim_cid = fai.co_dim_cid"));
  v.joins.set("sit", lj("tb_dim_situacao_problema", "sit", "sit.co_seq_dim_situacao = fai.co_dim_situacao_problema"));
  // The ELSE of avaliado takes in both 0 and NULL, so each row falls under one of the two labels.
  // The code and its name are joined with ||, which is NULL when either side is, and it is ni that
  // receives that result.
  auto own = dims({
      {"ciap", _d("CIAP-2", ni("ciap.nu_ciap || ' · ' || ciap.no_ciap"), {"ciap"}, "", "Condição")},
      {"cid", _d("CID-10", ni("cid10.nu_cid || ' · ' || cid10.no_cid"), {"cid10"}, "", "Condição")},
      {"situacao", _d("Situação do problema", ni("sit.ds_situacao_problema"), {"sit"}, "", "Condição")},
      {"avaliado", _d("Avaliação",
                      "CASE WHEN fai.st_avaliado = 1 THEN 'Avaliado no atendimento' ELSE 'Registrado sem avaliação' END",
                      {}, "", "Condição")},
  });
  auto pessoa = _pessoa_dimensions();
  auto tempo = _tempo_dimensions("fai");
  v.dimensions = compose({&ORGANIZACAO_DIMENSIONS(), &pessoa, &tempo, &own});
  v.default_dimensions = {"ciap", "cid", "faixa_etaria", "unidade"};
  // Rows and people differ here: three problem rows of one linked citizen give 3 registros and 1
  // cidadaos. The code counts use the dimension keys on fai, so they need no join to the code
  // tables.
  v.measures = {{"registros", "Registros", "COUNT(*)"},
                {"cidadaos", "Cidadãos distintos", _cidadaos_com_vinculo_pec("fai")},
                {"ciaps", "CIAP distintos", "COUNT(DISTINCT fai.co_dim_ciap)"},
                {"cids", "CID distintos", "COUNT(DISTINCT fai.co_dim_cid)"}};
  v.nominal = {
      {"cidadao", CIDADAO, "Cidadão", {"cdd"}},
      {"ciap", dash("ciap.nu_ciap || ' · ' || ciap.no_ciap"), "CIAP-2", {"ciap"}},
      {"cid10", dash("cid10.nu_cid || ' · ' || cid10.no_cid"), "CID-10", {"cid10"}},
      {"situacao", dash("sit.ds_situacao_problema"), "Situação", {"sit"}},
      {"profissional", dash("prof.no_profissional"), "Profissional", {"prof"}},
      {"unidade", dash("und.no_unidade_saude"), "Unidade", {"und"}},
      {"data", DATA, "Data", {}},
  };
  // The start and end of the problem are shown as the stored date keys turned to text, without the
  // day/month/year format that the Dia dimension gives.
  v.detail = {
      {"CNS", dash("cdd.nu_cns::TEXT"), {"cdd"}},
      {"Equipe", dash("eqp.no_equipe"), {"eqp"}},
      {"CBO", dash("cbo.no_cbo"), {"cbo"}},
      {"Avaliado", sim_nao("fai.st_avaliado"), {}},
      {"Início do problema", dash("fai.co_dim_data_inicio_problema::TEXT"), {}},
      {"Fim do problema", dash("fai.co_dim_data_fim_problema::TEXT"), {}},
  };
  v.search = {"cdd.no_cidadao", "ciap.no_ciap", "cid10.no_cid"};
  v.search_needs = {"cdd", "ciap", "cid10"};
  return v;
}

// A derived table in place of a fact table, built once when the program's globals are initialised.
// One row of the procedures table becomes up to two exam events, one for the exam asked for and
// one for the result assessed, so a row with both columns filled is counted under both roles.
const std::string EXAMES_FROM = [] {
  // Writes one half of the union. The event id is the row's sequence times 10 plus n: row 57 gives
  // 571 as requested and 572 as assessed. n has to stay between 0 and 9 and differ per role, or
  // ids of neighbouring rows would meet. Rows whose column is NULL yield no event.
  auto branch = [](const std::string& papel, int n, const std::string& column) {
    return "SELECT '" + papel + "'::TEXT AS papel, f.co_seq_fat_atend_ind_proced * 10 + " + std::to_string(n) +
           " AS id_evento, f.co_dim_tempo AS co_dim_tempo, f.co_fat_cidadao_pec AS co_fat_cidadao_pec, "
           "f.co_dim_unidade_saude_1 AS co_dim_unidade_saude, f.co_dim_equipe_1 AS co_dim_equipe, "
           "f.co_dim_profissional_1 AS co_dim_profissional, f.co_dim_cbo_1 AS co_dim_cbo, " +
           column + " AS co_dim_procedimento FROM public.tb_fat_atd_ind_procedimentos f WHERE " + column +
           " IS NOT NULL";
  };
  // The inner joins to dproc and sig keep only procedures known to both tables, and codes are
  // trimmed on both sides so that padding does not stop a match. The exam test is an EXISTS and
  // not a join, so several filter rows for one procedure don't multiply the event. The group is a
  // LEFT JOIN: an exam without one stays, as 'Não classificado'.
  return "(SELECT base.papel, base.id_evento, base.co_dim_tempo, base.co_fat_cidadao_pec, base.co_dim_unidade_saude, "
         "base.co_dim_equipe, base.co_dim_profissional, base.co_dim_cbo, dproc.co_proced, dproc.ds_proced, "
         "sig.co_seq_proced, "
         "COALESCE(grp.no_proced_grupo, 'Não classificado') AS grupo_sigtap FROM (" +
         branch("Solicitado", 1, "f.co_dim_procedimento_solicitado") + " UNION ALL " +
         branch("Avaliado (resultado)", 2, "f.co_dim_procedimento_avaliado") +
         ") base JOIN public.tb_dim_procedimento dproc ON dproc.co_seq_dim_procedimento = base.co_dim_procedimento "
         "JOIN public.tb_proced sig ON TRIM(sig.co_proced) = TRIM(dproc.co_proced) AND EXISTS (SELECT 1 FROM "
         "public.tb_proced_filtro sigf WHERE sigf.co_proced = sig.co_seq_proced AND sigf.st_proced_exame = 1) "
         "LEFT JOIN public.tb_proced_grupo grp ON grp.co_proced_grupo = sig.co_proced_grupo) fai";
}();

// Reads the derived table above as if it were a fact table. The closing alias fai in EXAMES_FROM
// is what lets the shared joins and time dimensions work on it, and a column they use has to be
// among those the outer SELECT lists.
ViewDef exames() {
  ViewDef v;
  v.label = "Exames";
  v.group = "Atendimento";
  v.hint = "Exame solicitado e o resultado avaliado. O exame executado é procedimento — está em Procedimentos "
           "realizados.";
  v.from = EXAMES_FROM;
  v.alias = "fai";
  v.pk = "fai.id_evento";
  v.unit = "registros";
  v.nominal_order = NEWEST;
  // id_evento alone need not tell rows apart: an event comes out once for each tb_proced row whose
  // trimmed code matches. The tb_proced key completes the identity, and its list of aliases is
  // empty because the derived table already exposes it.
  v.key_parts = {{"fai.co_seq_proced", {}}};
  v.joins = _joins_atendimento();
  // The organisation joins of _joins_atendimento read columns ending in _1, while the derived
  // table outputs the same columns without that ending. The plain joins are therefore merged in,
  // and this must come after the assignment above, which would otherwise discard them.
  v.joins.merge(org_joins_plain());
  // All three read columns of the derived table, where code, name and group are already resolved,
  // so their lists of needed joins are empty.
  auto own = dims({
      {"papel", _d("Papel do registro", "fai.papel", {}, "", "Exame")},
      {"procedimento", _d("Exame (SIGTAP)", "fai.co_proced || ' · ' || fai.ds_proced", {}, "", "Exame")},
      {"grupo_sigtap", _d("Grupo SIGTAP", "fai.grupo_sigtap", {}, "", "Exame")},
  });
  auto pessoa = _pessoa_dimensions();
  auto tempo = _tempo_dimensions("fai");
  v.dimensions = compose({&ORGANIZACAO_DIMENSIONS(), &pessoa, &tempo, &own});
  v.default_dimensions = {"procedimento", "papel", "unidade", "faixa_etaria"};
  // The two filters compare with the exact texts that EXAMES_FROM writes into papel. A role
  // renamed there and not here would make its measure 0 without an error. As papel has only these
  // two values, solicitados and avaliados add up to registros.
  v.measures = {{"registros", "Registros", "COUNT(*)"},
                {"cidadaos", "Cidadãos distintos", _cidadaos_com_vinculo_pec("fai")},
                {"tipos", "Tipos de exame", "COUNT(DISTINCT fai.co_proced)"},
                {"solicitados", "Solicitados", "COUNT(*) FILTER (WHERE fai.papel = 'Solicitado')"},
                {"avaliados", "Avaliados", "COUNT(*) FILTER (WHERE fai.papel = 'Avaliado (resultado)')"}};
  v.nominal = {
      {"cidadao", CIDADAO, "Cidadão", {"cdd"}},
      {"exame", "fai.ds_proced", "Exame", {}},
      {"papel", "fai.papel", "Papel", {}},
      {"profissional", dash("prof.no_profissional"), "Profissional", {"prof"}},
      {"unidade", dash("und.no_unidade_saude"), "Unidade", {"und"}},
      {"data", DATA, "Data", {}},
  };
  v.detail = {
      {"CNS", dash("cdd.nu_cns::TEXT"), {"cdd"}},
      {"Código SIGTAP", "fai.co_proced", {}},
      {"Grupo SIGTAP", "fai.grupo_sigtap", {}},
      {"Equipe", dash("eqp.no_equipe"), {"eqp"}},
      {"CBO", dash("cbo.no_cbo"), {"cbo"}},
  };
  // Exam name and code are columns of fai itself, so the citizen is the single join the search
  // asks for.
  v.search = {"cdd.no_cidadao", "fai.ds_proced", "fai.co_proced"};
  v.search_needs = {"cdd"};
  return v;
}

// One row per prescribed medicine. Principle, strength and supply unit come from the same
// catalogue join, cat, while dose and duration are read from the prescription itself.
ViewDef medicamentos() {
  ViewDef v;
  v.label = "Prescrição de medicamentos";
  v.group = "Atendimento";
  v.hint = "Princípio ativo, dose, via e duração do tratamento.";
  v.from = "public.tb_fat_atd_ind_medicamentos fai";
  v.alias = "fai";
  v.pk = "fai.co_seq_fat_atd_ind_medicam";
  v.unit = "prescrições";
  v.nominal_order = NEWEST;
  v.joins = _joins_atendimento();
  v.joins.set("cat", lj("tb_dim_catmat", "cat", "cat.co_seq_dim_catmat = fai.co_dim_catmat"));
  v.joins.set("via", lj("tb_dim_via_administracao", "via",
                        "via.co_seq_dim_via_administracao = fai.co_dim_via_administracao"));
  v.joins.set("freq", lj("tb_dim_dose_frequencia", "freq", "freq.co_seq_dim_dose_frequencia = fai.co_dim_dose_frequencia"));
  // In both CASE dimensions the ELSE also takes NULL: a prescription without a value in
  // st_uso_continuo counts as 'Uso pontual', and one without st_dose_unica as 'Múltiplas doses'.
  auto own = dims({
      {"principio", _d("Princípio ativo", ni("cat.no_principio_ativo"), {"cat"}, "", "Prescrição")},
      {"via", _d("Via de administração", ni("via.no_via_administracao"), {"via"}, "", "Prescrição")},
      {"frequencia", _d("Frequência da dose", ni("freq.no_dose_frequencia"), {"freq"}, "", "Prescrição")},
      {"uso_continuo", _d("Uso contínuo", "CASE WHEN fai.st_uso_continuo = 1 THEN 'Uso contínuo' ELSE 'Uso pontual' END",
                          {}, "", "Prescrição")},
      {"dose_unica", _d("Dose única", "CASE WHEN fai.st_dose_unica = 1 THEN 'Dose única' ELSE 'Múltiplas doses' END", {},
                        "", "Prescrição")},
  });
  auto pessoa = _pessoa_dimensions();
  auto tempo = _tempo_dimensions("fai");
  v.dimensions = compose({&ORGANIZACAO_DIMENSIONS(), &pessoa, &tempo, &own});
  v.default_dimensions = {"principio", "via", "uso_continuo", "faixa_etaria"};
  // continuo counts with the same test as the uso_continuo dimension, st_uso_continuo = 1, so the
  // measure and the 'Uso contínuo' row of a breakdown agree. Change the two together.
  v.measures = {{"registros", "Prescrições", "COUNT(*)"},
                {"cidadaos", "Cidadãos distintos", _cidadaos_com_vinculo_pec("fai")},
                {"principios", "Princípios ativos", "COUNT(DISTINCT fai.co_dim_catmat)"},
                {"continuo", "De uso contínuo", "COUNT(*) FILTER (WHERE fai.st_uso_continuo = 1)"}};
  v.nominal = {
      {"cidadao", CIDADAO, "Cidadão", {"cdd"}},
      {"principio", dash("cat.no_principio_ativo"), "Princípio ativo", {"cat"}},
      {"concentracao", dash("cat.ds_concentracao"), "Concentração", {"cat"}},
      {"dose", dash("fai.ds_dose"), "Dose", {}},
      {"via", dash("via.no_via_administracao"), "Via", {"via"}},
      {"duracao", dash("fai.qt_duracao_tratamento::TEXT"), "Duração", {}},
      {"profissional", dash("prof.no_profissional"), "Prescritor", {"prof"}},
      {"data", DATA, "Data", {}},
  };
  // Each of the three doses is defaulted separately, since a single NULL would wipe out the whole
  // text: 1 in the morning, none in the afternoon and 2 at night reads '1 / 0 / 2'.
  v.detail = {
      {"CNS", dash("cdd.nu_cns::TEXT"), {"cdd"}},
      {"Unidade de fornecimento", dash("cat.ds_unidade_fornecimento"), {"cat"}},
      {"Frequência", dash("freq.no_dose_frequencia"), {"freq"}},
      {"Quantidade receitada", dash("fai.qt_receitada::TEXT"), {}},
      {"Doses manhã/tarde/noite",
       "COALESCE(fai.qt_dose_manha::TEXT,'0') || ' / ' || COALESCE(fai.qt_dose_tarde::TEXT,'0') || ' / ' || "
       "COALESCE(fai.qt_dose_noite::TEXT,'0')",
       {}},
      {"Início do tratamento", "COALESCE(TO_CHAR(fai.dt_inicio_tratamento, 'DD/MM/YYYY'), '-')", {}},
      {"Unidade", dash("und.no_unidade_saude"), {"und"}},
  };
  v.search = {"cdd.no_cidadao", "cat.no_principio_ativo"};
  v.search_needs = {"cdd", "cat"};
  return v;
}

// One row per referral. The structured parts come from dimension tables, but the free text of
// reason and remarks is not taken from this fact table: _encaminhamento_texto looks it up in the
// care tables for each row.
ViewDef encaminhamentos() {
  ViewDef v;
  v.label = "Encaminhamentos";
  v.group = "Atendimento";
  v.hint = "Especialidade de destino, classificação de risco e motivo.";
  v.from = "public.tb_fat_atd_ind_encaminhamentos fai";
  v.alias = "fai";
  v.pk = "fai.co_seq_fat_atd_ind_encaminham";
  v.unit = "encaminhamentos";
  v.nominal_order = NEWEST;
  v.joins = _joins_atendimento();
  // This join serves more than the specialty's name. The text lookup in the detail below compares
  // esp.co_especialidade to choose the right referral, so the alias must keep its name.
  v.joins.set("esp", lj("tb_dim_especialidade", "esp", "esp.co_seq_dim_especialidade = fai.co_dim_especialidade"));
  v.joins.set("risco", lj("tb_dim_classificacao_risc_enc", "risco",
                          "risco.co_seq_dim_classific_risc_enc = fai.co_dim_classificacao_risc_enc"));
  // The aliases cid10 and ciap are the same as in problemas, but the keys on the fact table are
  // called co_dim_cid10 and co_dim_ciap2 here, so the join texts of the two views are not
  // interchangeable.
  v.joins.set("cid10", lj("tb_dim_cid", "cid10", "cid10.co_seq_dim_cid = fai.co_dim_cid10"));
  v.joins.set("ciap", lj("tb_dim_ciap", "ciap", "ciap.co_seq_dim_ciap = fai.co_dim_ciap2"));
  // The risk classes have an order of their own, so they are sorted by co_ordem and not by name. A
  // class without an order gets 99, which puts it behind those with lower numbers. MIN is there
  // because the rows are grouped by the class name, and a grouped query can sort only by an
  // aggregate of other columns.
  auto own = dims({
      {"especialidade", _d("Especialidade", ni("esp.ds_especialidade"), {"esp"}, "", "Encaminhamento")},
      {"risco", _d("Classificação de risco", ni("risco.no_classificacao_risco"), {"risco"},
                   "MIN(COALESCE(risco.co_ordem, 99))", "Encaminhamento")},
      {"cid", _d("CID-10 do encaminhamento", ni("cid10.nu_cid || ' · ' || cid10.no_cid"), {"cid10"}, "",
                 "Encaminhamento")},
      {"ciap", _d("CIAP-2 do encaminhamento", ni("ciap.nu_ciap || ' · ' || ciap.no_ciap"), {"ciap"}, "",
                  "Encaminhamento")},
  });
  auto pessoa = _pessoa_dimensions();
  auto tempo = _tempo_dimensions("fai");
  v.dimensions = compose({&ORGANIZACAO_DIMENSIONS(), &pessoa, &tempo, &own});
  v.default_dimensions = {"especialidade", "risco", "unidade", "faixa_etaria"};
  v.measures = {{"registros", "Encaminhamentos", "COUNT(*)"},
                {"cidadaos", "Cidadãos distintos", _cidadaos_com_vinculo_pec("fai")},
                {"especialidades", "Especialidades", "COUNT(DISTINCT fai.co_dim_especialidade)"}};
  v.nominal = {
      {"cidadao", CIDADAO, "Cidadão", {"cdd"}},
      {"especialidade", dash("esp.ds_especialidade"), "Especialidade", {"esp"}},
      {"risco", dash("risco.no_classificacao_risco"), "Risco", {"risco"}},
      {"cid10", dash("cid10.no_cid"), "CID-10", {"cid10"}},
      {"profissional", dash("prof.no_profissional"), "Profissional", {"prof"}},
      {"unidade", dash("und.no_unidade_saude"), "Unidade", {"und"}},
      {"data", DATA, "Data", {}},
  };
  // The two text fields list esp as needed although their visible column is not on it: the
  // subselect inside them refers to esp.co_especialidade, and without the join the query would not
  // be valid.
  v.detail = {
      {"CNS", dash("cdd.nu_cns::TEXT"), {"cdd"}},
      {"CIAP-2", dash("ciap.no_ciap"), {"ciap"}},
      {"Equipe", dash("eqp.no_equipe"), {"eqp"}},
      {"CBO do solicitante", dash("cbo.no_cbo"), {"cbo"}},
      {"Motivo do encaminhamento", _encaminhamento_texto("ds_motivo_encaminhamento"), {"esp"}},
      {"Observações", _encaminhamento_texto("ds_observacao"), {"esp"}},
  };
  v.search = {"cdd.no_cidadao", "esp.ds_especialidade"};
  v.search_needs = {"cdd", "esp"};
  return v;
}

// A derived table that puts two kinds of record side by side: procedures registered one by one for
// a citizen, and the totals that a form keeps in counter columns. Both come out with the same
// columns, and tipo_registro tells which kind a row is.
const std::string PROCEDIMENTOS_FROM = [] {
  // Label and column of each counter. The position in this list, from 1, becomes the last digit of
  // the row id, so the list can hold at most nine entries, and reordering it changes the ids. The
  // label is pasted between single quotes as it stands and so must not contain one.
  const std::vector<std::pair<std::string, std::string>> counters = {
      {"Aferição de pressão arterial", "nr_proc_consdd_pressao_arteria"},
      {"Aferição de temperatura", "nr_proc_consdd_temperatura"},
      {"Medição de peso", "nr_proc_consdd_medicao_peso"},
      {"Medição de altura", "nr_proc_consdd_medicao_altura"},
      {"Glicemia capilar", "nr_proc_consdd_glicemia_capila"},
      {"Curativo simples", "nr_proc_consdd_curativo_simple"},
      {"Coleta de material para exame laboratorial", "nr_proc_consdd_mate_exame_labo"},
  };
  // Builds the rows of a VALUES list, one per counter, with commas only between them. The first
  // comes out as (1, 'Aferição de pressão arterial', p.nr_proc_consdd_pressao_arteria), and the p
  // is the form row that the LATERAL below refers to.
  std::string values;
  for (std::size_t i = 0; i < counters.size(); ++i) {
    if (i) values += ", ";
    values += "(" + std::to_string(i + 1) + ", '" + counters[i].first + "', p." + counters[i].second + ")";
  }
  // Individual rows get the id sequence times 10, form totals sequence times 10 plus 1 to 7, so 57
  // gives 570 in one branch and 571 to 577 in the other and they never meet. The LATERAL turns
  // counter columns into rows, and NULL or zero counters are dropped: a form with 12 pressures and
  // 0 weighings gives one row with quantity 12. UNION ALL matches columns by position, so both
  // branches must list the same ones in the same order; totals have typed NULLs for citizen,
  // procedure, sex, shift and place.
  return "(SELECT f.co_seq_fat_proced_atend_proced * 10 AS id_registro, 'Individualizado'::TEXT AS tipo_registro, "
         "1::INT AS quantidade, NULL::TEXT AS rotulo_consolidado, f.co_fat_procedimento AS co_fat_procedimento, "
         "f.co_dim_tempo AS co_dim_tempo, f.co_fat_cidadao_pec AS co_fat_cidadao_pec, f.nu_cns AS nu_cns, "
         "f.co_dim_unidade_saude AS co_dim_unidade_saude, f.co_dim_equipe AS co_dim_equipe, "
         "f.co_dim_profissional AS co_dim_profissional, f.co_dim_cbo AS co_dim_cbo, f.co_dim_tipo_ficha AS "
         "co_dim_tipo_ficha, f.co_dim_procedimento AS co_dim_procedimento, f.co_dim_sexo AS co_dim_sexo, "
         "f.co_dim_turno AS co_dim_turno, f.co_dim_local_atendimento AS co_dim_local_atendimento, "
         "f.co_dim_tipo_origem_dado_transp AS co_dim_tipo_origem_dado_transp FROM public.tb_fat_proced_atend_proced f "
         "UNION ALL SELECT p.co_seq_fat_procedimento * 10 + v.ordem, 'Consolidado'::TEXT, v.quantidade, v.rotulo, "
         "p.co_seq_fat_procedimento, p.co_dim_tempo, NULL::BIGINT, NULL::CHARACTER(20), p.co_dim_unidade_saude, "
         "p.co_dim_equipe, p.co_dim_profissional, p.co_dim_cbo, p.co_dim_tipo_ficha, NULL::BIGINT, NULL::BIGINT, "
         "NULL::BIGINT, NULL::BIGINT, p.co_dim_tipo_origem_dado_transp FROM public.tb_fat_procedimento p CROSS JOIN "
         "LATERAL (VALUES " +
         values + ") AS v(ordem, rotulo, quantidade) WHERE COALESCE(v.quantidade, 0) > 0) fai";
}();

// Handles individual and consolidated rows together. A consolidated row has no procedure key and
// no citizen, so the columns below that describe the procedure fall back on rotulo_consolidado,
// the counter's label.
ViewDef procedimentos() {
  ViewDef v;
  v.label = "Procedimentos realizados";
  v.group = "Atendimento";
  v.hint = "O que foi executado: individualizado por cidadão e o bloco consolidado da ficha.";
  v.from = PROCEDIMENTOS_FROM;
  v.alias = "fai";
  v.pk = "fai.id_registro";
  v.unit = "procedimentos";
  // A row may stand for many procedures, so a breakdown adds up quantities instead of counting
  // rows. Three individual rows and one consolidated row of 12 make 15 and not 4.
  v.breakdown_metric = "SUM(fai.quantidade)";
  v.nominal_order = NEWEST;
  v.joins = _joins_atendimento();
  // As in exames, the derived table outputs the organisation keys without the _1 ending that the
  // shared joins expect, hence the plain joins merged over them.
  v.joins.merge(org_joins_plain());
  v.joins.set("prc", lj("tb_dim_procedimento", "prc", "prc.co_seq_dim_procedimento = fai.co_dim_procedimento"));
  // sig hangs on prc, matched by the trimmed procedure code, and grp hangs on sig. The joins are
  // added in that order, and grupo_sigtap lists all three, because a join can only refer to tables
  // named before it.
  v.joins.set("sig", "LEFT JOIN public.tb_proced sig ON TRIM(sig.co_proced) = TRIM(prc.co_proced)");
  // The match by code may find more than one tb_proced row for one procedure record, so
  // id_registro is completed with the tb_proced key. Where no row matches, as for consolidated
  // rows, that part is NULL.
  v.key_parts = {{"sig.co_seq_proced", {"sig"}}};
  v.joins.set("grp", lj("tb_proced_grupo", "grp", "grp.co_proced_grupo = sig.co_proced_grupo"));
  v.joins.set("tfi", lj("tb_dim_tipo_ficha", "tfi", "tfi.co_seq_dim_tipo_ficha = fai.co_dim_tipo_ficha"));
  v.joins.set("tur", tur_join());
  v.joins.set("loc", loc_join());
  v.joins.set("org", org_join());
  auto pessoa = _pessoa_dimensions();
  // Sets sexo again, this time through sxf, which reads co_dim_sexo from fai: the derived table
  // supplies that key. It supplies no age band key, so fxf cannot be used here and the age band
  // stays as _pessoa_dimensions made it.
  pessoa.set("sexo", _d("Sexo", ni("sxf.ds_sexo"), {"sxf"}, "", "Pessoa"));
  // procedimento covers both kinds: code and name when there is a procedure, otherwise the
  // counter's label, otherwise NI. The two narrower dimensions have no ELSE on the type test and
  // so give NULL for rows of the other kind. eh_exame first tests for a missing sig, which puts
  // consolidated rows under 'Não classificado'.
  auto own = dims({
      {"procedimento", _d("Procedimento (todos)",
                          "COALESCE(prc.co_proced || ' · ' || prc.ds_proced, fai.rotulo_consolidado, '" + NI + "')",
                          {"prc"}, "", "Procedimento")},
      {"procedimento_individualizado",
       _d("Procedimentos individualizados",
          "CASE WHEN fai.tipo_registro = 'Individualizado' THEN " + ni("prc.co_proced || ' · ' || prc.ds_proced") + " END",
          {"prc"}, "", "Procedimento")},
      {"procedimento_consolidado",
       _d("Procedimentos consolidados", "CASE WHEN fai.tipo_registro = 'Consolidado' THEN fai.rotulo_consolidado END", {},
          "", "Procedimento")},
      {"tipo_registro", _d("Tipo de registro", "fai.tipo_registro", {}, "", "Procedimento")},
      {"tipo_ficha", _d("Origem do registro", ni("tfi.ds_tipo_ficha"), {"tfi"}, "", "Procedimento")},
      {"grupo_sigtap", _d("Grupo SIGTAP", "COALESCE(grp.no_proced_grupo, 'Não classificado')", {"prc", "sig", "grp"}, "",
                          "Procedimento")},
      {"eh_exame", _d("É exame?",
                      "CASE WHEN sig.co_seq_proced IS NULL THEN 'Não classificado' WHEN EXISTS (SELECT 1 FROM "
                      "public.tb_proced_filtro sigf WHERE sigf.co_proced = sig.co_seq_proced AND sigf.st_proced_exame = "
                      "1) THEN 'Exame' ELSE 'Procedimento comum' END",
                      {"prc", "sig"}, "", "Procedimento")},
      {"local_atendimento", _d("Local de atendimento", ni("loc.ds_local_atendimento"), {"loc"}, "", "Procedimento")},
      {"turno", _d("Turno", ni("tur.ds_turno"), {"tur"}, "", "Procedimento")},
      {"origem", _d("Origem do dado", ni("org.no_tipo_origem_dado_transp"), {"org"}, "", "Procedimento")},
  });
  auto tempo = _tempo_dimensions("fai");
  v.dimensions = compose({&ORGANIZACAO_DIMENSIONS(), &pessoa, &tempo, &own});
  v.default_dimensions = {"procedimento_individualizado", "procedimento_consolidado", "unidade", "faixa_etaria"};
  // SUM over no rows is NULL, so both sums are turned into 0. cidadaos leaves consolidated rows
  // out, as their citizen key is NULL. fichas counts distinct form keys, which both branches of
  // the source fill, so a form with individual rows and totals counts once.
  v.measures = {
      {"individuais", "Procedimentos individualizados",
       "COALESCE(SUM(fai.quantidade) FILTER (WHERE fai.tipo_registro = 'Individualizado'), 0)"},
      {"consolidados", "Procedimentos consolidados",
       "COALESCE(SUM(fai.quantidade) FILTER (WHERE fai.tipo_registro = 'Consolidado'), 0)"},
      {"cidadaos", "Cidadãos distintos", _cidadaos_com_vinculo_pec("fai")},
      {"fichas", "Fichas de procedimentos com execução registrada", "COUNT(DISTINCT fai.co_fat_procedimento)"}};
  v.nominal = {
      {"cidadao", CIDADAO, "Cidadão", {"cdd"}},
      {"procedimento", "COALESCE(prc.ds_proced, fai.rotulo_consolidado, '-')", "Procedimento", {"prc"}},
      {"quantidade", "fai.quantidade", "Qtd.", {}},
      {"profissional", dash("prof.no_profissional"), "Profissional", {"prof"}},
      {"unidade", dash("und.no_unidade_saude"), "Unidade", {"und"}},
      {"data", DATA, "Data", {}},
  };
  // nu_cns comes from the record itself and is a padded CHARACTER(20) or NULL. It is trimmed
  // before the comparison with the empty text, so a blank number also ends up as '-'.
  v.detail = {
      {"CNS", "COALESCE(NULLIF(TRIM(fai.nu_cns), ''), '-')", {}},
      {"Tipo de registro", "fai.tipo_registro", {}},
      {"Código SIGTAP", dash("prc.co_proced"), {"prc"}},
      {"Origem do registro", dash("tfi.ds_tipo_ficha"), {"tfi"}},
      {"Equipe", dash("eqp.no_equipe"), {"eqp"}},
      {"CBO", dash("cbo.no_cbo"), {"cbo"}},
      {"Turno", dash("tur.ds_turno"), {"tur"}},
  };
  v.search = {"cdd.no_cidadao", "prc.ds_proced", "prc.co_proced"};
  v.search_needs = {"cdd", "prc"};
  return v;
}

// One row per applied vaccine. What belongs to the whole attendance (citizen, sex, age band,
// shift, place) is kept on its parent row, fvc, and what belongs to the dose is kept on fai, so
// the joins below take their keys from two tables.
ViewDef vacinacao() {
  ViewDef v;
  v.label = "Vacinação";
  v.group = "Imunização";
  v.hint = "Imunobiológico, dose, estratégia, lote e vacinador.";
  v.from = "public.tb_fat_vacinacao_vacina fai";
  v.alias = "fai";
  v.pk = "fai.co_seq_fat_vacinacao_vacina";
  v.unit = "doses";
  // fvc is declared for the view as a whole. The cidadaos measure reads it and a measure cannot
  // list needs, and fields that list only cdd depend on it too, since the cdd join takes its key
  // from fvc.
  v.requires_ = {"fvc"};
  v.nominal_order = NEWEST;
  // fvc is set first because cdd, sx, fx, tur and loc refer to it in their conditions. It is an
  // inner JOIN, unlike the dimension joins, so a dose without a parent row does not appear.
  v.joins = joins({{"fvc", "JOIN public.tb_fat_vacinacao fvc ON fvc.co_seq_fat_vacinacao = fai.co_fat_vacinacao"}});
  v.joins.merge(org_joins_plain());
  v.joins.set("cdd", lj("tb_fat_cidadao_pec", "cdd", "cdd.co_seq_fat_cidadao_pec = fvc.co_fat_cidadao_pec"));
  v.joins.set("sx", lj("tb_dim_sexo", "sx", "sx.co_seq_dim_sexo = fvc.co_dim_sexo"));
  v.joins.set("fx", lj("tb_dim_faixa_etaria", "fx", "fx.co_seq_dim_faixa_etaria = fvc.co_dim_faixa_etaria"));
  v.joins.set("tur", tur_join("fvc"));
  v.joins.set("tmp", tmp_join());
  v.joins.set("imu", lj("tb_dim_imunobiologico", "imu", "imu.co_seq_dim_imunobiologico = fai.co_dim_imunobiologico"));
  v.joins.set("dse", lj("tb_dim_dose_imunobiologico", "dse",
                        "dse.co_seq_dim_dose_imunobiologico = fai.co_dim_dose_imunobiologico"));
  v.joins.set("est", lj("tb_dim_estrategia_vacinacao", "est",
                        "est.co_seq_dim_estrategia_vacnacao = fai.co_dim_estrategia_vacinacao"));
  v.joins.set("viav", lj("tb_dim_via_adm_vacina", "viav", "viav.co_seq_dim_via_adm_vacina = fai.co_dim_via_adm_vacina"));
  v.joins.set("lap", lj("tb_dim_local_apl_vacina", "lap", "lap.co_seq_dim_local_apl_vacina = fai.co_dim_local_apl_vacina"));
  v.joins.set("grp", lj("tb_dim_grupo_atendimento", "grp",
                        "grp.co_seq_dim_grupo_atendimento = fai.co_dim_grupo_atendimento"));
  v.joins.set("loc", loc_join("fvc"));
  v.joins.set("org", org_join());
  // The organisation entries are written out here instead of taken from ORGANIZACAO_DIMENSIONS
  // because the labels differ: the unit is the vaccine room and the professional the vaccinator.
  // Dose is sorted by nu_ordem and the age band by its first year, with 999 placing the ones
  // without a number at the end.
  auto own = dims({
      {"unidade", _d("Sala de vacina", "COALESCE(und.no_unidade_saude, 'Sem unidade')", {"und"}, "", "Organização")},
      {"equipe", _d("Equipe", "COALESCE(eqp.no_equipe, 'Sem equipe')", {"eqp"}, "", "Organização")},
      {"profissional", _d("Vacinador", ni("prof.no_profissional"), {"prof"}, "", "Organização")},
      {"cbo", _d("CBO", ni("cbo.no_cbo"), {"cbo"}, "", "Organização")},
      {"sexo", _d("Sexo", ni("sx.ds_sexo"), {"fvc", "sx"}, "", "Pessoa")},
      {"faixa_etaria", _d("Faixa etária", ni("fx.ds_faixa_etaria"), {"fvc", "fx"},
                          "MIN(COALESCE(fx.nu_faixa_inicial_anos, 999))", "Pessoa")},
      {"imunobiologico", _d("Imunobiológico", ni("imu.no_imunobiologico"), {"imu"}, "", "Imunização")},
      {"dose", _d("Dose", ni("dse.no_dose_imunobiologico"), {"dse"}, "MIN(COALESCE(dse.nu_ordem, 999))", "Imunização")},
      {"estrategia", _d("Estratégia de vacinação", ni("est.no_estrategia_vacinacao"), {"est"}, "", "Imunização")},
      {"via", _d("Via de administração", ni("viav.ds_via_adm"), {"viav"}, "", "Imunização")},
      {"local_aplicacao", _d("Local de aplicação", ni("lap.ds_local_apl_vacina"), {"lap"}, "", "Imunização")},
      {"grupo_atendimento", _d("Grupo de atendimento", ni("grp.ds_grupo_atendimento"), {"grp"}, "", "Imunização")},
      {"lote", _d("Lote", "COALESCE(NULLIF(fai.no_lote, ''), 'Sem lote')", {}, "", "Imunização")},
      {"turno", _d("Turno", ni("tur.ds_turno"), {"fvc", "tur"}, "", "Atendimento")},
      {"local_atendimento", _d("Local de atendimento", ni("loc.ds_local_atendimento"), {"fvc", "loc"}, "", "Atendimento")},
      {"origem", _d("Origem do registro", ni("org.no_tipo_origem_dado_transp"), {"org"}, "", "Atendimento")},
      {"registro_anterior", _d("Resgate de histórico",
                               "CASE WHEN fai.st_registro_anterior = 1 THEN 'Registro anterior (resgate)' ELSE "
                               "'Aplicação registrada na hora' END",
                               {}, "", "Imunização")},
  });
  // The dates come from fai and not from fvc, so the time dimensions follow the key stored with
  // each dose.
  auto tempo = _tempo_dimensions("fai");
  v.dimensions = compose({&own, &tempo});
  v.default_dimensions = {"imunobiologico", "dose", "faixa_etaria", "estrategia"};
  // Doses and people are counted apart: two doses given to one linked citizen make 2 registros and
  // 1 cidadaos. The citizen key is on the parent row, hence the alias fvc.
  v.measures = {{"registros", "Doses aplicadas", "COUNT(*)"},
                {"cidadaos", "Cidadãos distintos", _cidadaos_com_vinculo_pec("fvc")},
                {"imunobiologicos", "Imunobiológicos", "COUNT(DISTINCT fai.co_dim_imunobiologico)"},
                {"vacinadores", "Vacinadores", "COUNT(DISTINCT fai.co_dim_profissional)"}};
  // The age is taken at the date of the dose, from the birth date on the parent row, and for that
  // reason asks for fvc and not for the citizen's table.
  v.nominal = {
      {"cidadao", CIDADAO, "Cidadão", {"cdd"}},
      {"sexo", dash("sx.ds_sexo"), "Sexo", {"fvc", "sx"}},
      {"idade", "DATE_PART('year', AGE(TO_DATE(fai.co_dim_tempo::TEXT,'YYYYMMDD'), fvc.dt_nascimento))::INT", "Idade",
       {"fvc"}},
      {"imunobiologico", dash("imu.no_imunobiologico"), "Imunobiológico", {"imu"}},
      {"dose", dash("dse.no_dose_imunobiologico"), "Dose", {"dse"}},
      {"estrategia", dash("est.no_estrategia_vacinacao"), "Estratégia", {"est"}},
      {"lote", "COALESCE(NULLIF(fai.no_lote, ''), '-')", "Lote", {}},
      {"unidade", dash("und.no_unidade_saude"), "Sala", {"und"}},
      {"profissional", dash("prof.no_profissional"), "Vacinador", {"prof"}},
      {"data", DATA, "Data", {}},
  };
  v.detail = {
      {"CNS", dash("cdd.nu_cns::TEXT"), {"cdd"}},
      {"Via de administração", dash("viav.ds_via_adm"), {"viav"}},
      {"Local de aplicação", dash("lap.ds_local_apl_vacina"), {"lap"}},
      {"Grupo de atendimento", dash("grp.ds_grupo_atendimento"), {"grp"}},
      {"Local de atendimento", dash("loc.ds_local_atendimento"), {"fvc", "loc"}},
      {"Turno", dash("tur.ds_turno"), {"fvc", "tur"}},
      {"Equipe", dash("eqp.no_equipe"), {"eqp"}},
      {"CBO", dash("cbo.no_cbo"), {"cbo"}},
      {"Viajante", sim_nao("fvc.st_viajante"), {"fvc"}},
      {"Comunicante de hanseníase", sim_nao("fvc.st_comunicante_hanseniase"), {"fvc"}},
      {"Aplicado no exterior", sim_nao("fai.st_aplicado_exterior"), {}},
      {"Registro anterior", sim_nao("fai.st_registro_anterior"), {}},
      {"Origem do registro", dash("org.no_tipo_origem_dado_transp"), {"org"}},
  };
  // The lot number can be searched too. It is a column of fai, so search_needs has no alias for
  // it.
  v.search = {"cdd.no_cidadao", "imu.no_imunobiologico", "prof.no_profissional", "fai.no_lote"};
  v.search_needs = {"cdd", "imu", "prof"};
  return v;
}


// One row per home visit. Most of it comes from the fact table and its dimensions, but the kind of
// visit is read from another table, tb_visita_domiciliar_acs, joined as vacs.
ViewDef visitas() {
  ViewDef v;
  v.label = "Visitas domiciliares";
  v.group = "Território";
  v.hint = "Tipo de visita, micro-área, motivo, desfecho, imóvel e coordenada.";
  v.from = "public.tb_fat_visita_domiciliar fai";
  v.alias = "fai";
  v.pk = "fai.co_seq_fat_visita_domiciliar";
  v.unit = "visitas";
  // The cidadaos measure filters on vacs.co_tipo_visita, and a measure has no needs of its own, so
  // the alias is declared here for the measures as a group.
  v.measure_needs = {"vacs"};
  v.nominal_order = NEWEST;
  v.joins = org_joins_plain();
  v.joins.set("cdd", lj("tb_fat_cidadao_pec", "cdd", "cdd.co_seq_fat_cidadao_pec = fai.co_fat_cidadao_pec"));
  v.joins.set("sx", lj("tb_dim_sexo", "sx", "sx.co_seq_dim_sexo = fai.co_dim_sexo"));
  v.joins.set("fx", lj("tb_dim_faixa_etaria", "fx", "fx.co_seq_dim_faixa_etaria = fai.co_dim_faixa_etaria"));
  v.joins.set("tur", tur_join());
  v.joins.set("tmp", tmp_join());
  v.joins.set("imo", lj("tb_dim_tipo_imovel", "imo", "imo.co_seq_dim_tipo_imovel = fai.co_dim_tipo_imovel"));
  v.joins.set("dsf", lj("tb_dim_desfecho_visita", "dsf", "dsf.co_seq_dim_desfecho_visita = fai.co_dim_desfecho_visita"));
  v.joins.set("org", org_join());
  // Linked by the form's unique identifier and not by a sequence key. As a LEFT JOIN it keeps
  // visits with no match, which then show as 'Tipo de visita não informado'.
  v.joins.set("vacs", lj("tb_visita_domiciliar_acs", "vacs", "vacs.co_unico_visita_domiciliar = fai.nu_uuid_ficha"));
  // The identifier could match more than one vacs row, so the key of vacs is added to the visit's
  // key to tell the resulting rows apart.
  v.key_parts = {{"vacs.co_seq_visita_domiciliar_acs", {"vacs"}}};
  // A visit counts as located only with both latitude and longitude, the same test as the
  // georreferenciadas measure. The _flags dimensions (reason, active search, condition followed,
  // vector control) each group several yes/no columns of the visit, and one visit may fall under
  // several options at once.
  auto own = dims({
      {"unidade", _d("Unidade de saúde", "COALESCE(und.no_unidade_saude, 'Sem unidade')", {"und"}, "", "Organização")},
      {"equipe", _d("Equipe", "COALESCE(eqp.no_equipe, 'Sem equipe')", {"eqp"}, "", "Organização")},
      {"profissional", _d("Agente (ACS/TACS)", ni("prof.no_profissional"), {"prof"}, "", "Organização")},
      {"cbo", _d("CBO", ni("cbo.no_cbo"), {"cbo"}, "", "Organização")},
      {"microarea", _d("Micro-área", "COALESCE(NULLIF(fai.nu_micro_area, ''), 'Sem micro-área')", {}, "", "Território")},
      {"tipo_imovel", _d("Tipo de imóvel", ni("imo.ds_tipo_imovel"), {"imo"}, "", "Território")},
      {"desfecho", _d("Desfecho da visita", "COALESCE(dsf.ds_desfecho_visita, 'Não informado')", {"dsf"}, "", "Visita")},
      {"compartilhada", _d("Visita compartilhada",
                           "CASE WHEN fai.st_visita_compartilhada = 1 THEN 'Compartilhada com outro profissional' ELSE "
                           "'Individual' END",
                           {}, "", "Visita")},
      {"georreferenciada", _d("Georreferenciamento",
                              "CASE WHEN fai.nu_latitude IS NOT NULL AND fai.nu_longitude IS NOT NULL THEN 'Com "
                              "coordenada' ELSE 'Sem coordenada' END",
                              {}, "", "Visita")},
      {"alvo", _d("Tipo de visita", VISIT_TYPE_SQL, {"vacs"}, "", "Visita")},
      {"sexo", _d("Sexo", ni("sx.ds_sexo"), {"sx"}, "", "Pessoa")},
      {"faixa_etaria",
       _d("Faixa etária", ni("fx.ds_faixa_etaria"), {"fx"}, "MIN(COALESCE(fx.nu_faixa_inicial_anos, 999))", "Pessoa")},
      {"turno", _d("Turno", ni("tur.ds_turno"), {"tur"}, "", "Visita")},
      {"origem", _d("Origem do registro", ni("org.no_tipo_origem_dado_transp"), {"org"}, "", "Visita")},
      {"motivo", _flags("Motivo da visita",
                        {{"Cadastro ou atualização", "st_mot_vis_cad_att"},
                         {"Visita periódica", "st_mot_vis_visita_periodica"},
                         {"Busca ativa", "st_mot_vis_busca_ativa"},
                         {"Acompanhamento", "st_mot_vis_acompanhamento"},
                         {"Egresso de internação", "st_mot_vis_egresso_internacao"},
                         {"Controle ambiental/vetorial", "st_mot_vis_ctrl_ambnte_vetor"},
                         {"Convite a atividade coletiva", "st_mot_vis_convte_atvidd_cltva"},
                         {"Orientação e prevenção", "st_mot_vis_orintacao_prevncao"},
                         {"Outros", "st_mot_vis_outros"}},
                        "Visita")},
      {"busca_ativa", _flags("Tipo de busca ativa",
                             {{"Consulta", "st_busca_ativa_consulta"},
                              {"Exame", "st_busca_ativa_exame"},
                              {"Vacina", "st_busca_ativa_vacina"},
                              {"Bolsa Família", "st_busca_ativa_bolsa_familia"}},
                             "Visita")},
      {"acompanhamento", _flags("Condição acompanhada",
                                {{"Gestante", "st_acomp_gestante"},
                                 {"Puérpera", "st_acomp_puerpera"},
                                 {"Recém-nascido", "st_acomp_recem_nascido"},
                                 {"Criança", "st_acomp_crianca"},
                                 {"Pessoa idosa", "st_acomp_pessoa_idosa"},
                                 {"Hipertensão", "st_acomp_pessoa_hipertensao"},
                                 {"Diabetes", "st_acomp_pessoa_diabetes"},
                                 {"Asma", "st_acomp_pessoa_asma"},
                                 {"DPOC / enfisema", "st_acomp_pessoa_dpoc_enfisema"},
                                 {"Câncer", "st_acomp_pessoa_cancer"},
                                 {"Doença crônica", "st_acomp_pessoa_doenca_cronica"},
                                 {"Hanseníase", "st_acomp_pessoa_hanseniase"},
                                 {"Tuberculose", "st_acomp_pessoa_tuberculose"},
                                 {"Sintomático respiratório", "st_acomp_sintomaticos_respirat"},
                                 {"Tabagista", "st_acomp_tabagista"},
                                 {"Domiciliado ou acamado", "st_acomp_domiciliados_acamados"},
                                 {"Vulnerabilidade social", "st_acomp_condi_vulnerab_social"},
                                 {"Saúde mental", "st_acomp_saude_mental"},
                                 {"Uso de álcool", "st_acomp_usuario_alcool"},
                                 {"Uso de outras drogas", "st_acomp_usuario_outras_drogra"},
                                 {"Desnutrição", "st_acomp_pessoa_desnutricao"},
                                 {"Reabilitação / deficiência", "st_acomp_pessoa_reabil_deficie"}},
                                "Visita")},
      {"controle_vetorial", _flags("Controle ambiental e vetorial",
                                   {{"Ação educativa", "st_ctrl_amb_vet_acao_educativa"},
                                    {"Imóvel com foco", "st_ctrl_amb_vet_imovel_foco"},
                                    {"Ação mecânica", "st_ctrl_amb_vet_acao_mecanica"},
                                    {"Tratamento focal", "st_ctrl_amb_vet_tratamnt_focal"}},
                                   "Visita")},
  });
  auto tempo = _tempo_dimensions("fai");
  v.dimensions = compose({&own, &tempo});
  v.default_dimensions = {"alvo", "microarea", "desfecho", "motivo", "tipo_imovel"};
  // Citizens are counted only over visits of type 1, those made to a citizen. A visit to a family
  // or a property, or one without a vacs row, adds to registros but not to cidadaos.
  v.measures = {{"registros", "Visitas", "COUNT(*)"},
                {"cidadaos", "Cidadãos distintos", _cidadaos_com_vinculo_pec("fai", "vacs.co_tipo_visita = 1")},
                {"profissionais", "Agentes em campo", "COUNT(DISTINCT fai.co_dim_profissional)"},
                {"georreferenciadas", "Com coordenada",
                 "COUNT(*) FILTER (WHERE fai.nu_latitude IS NOT NULL AND fai.nu_longitude IS NOT NULL)"}};
  // The name has its own fallback, since a visit need not have a citizen. The age uses the birth
  // date held on the visit, so it can be given even when the cdd join finds nobody.
  v.nominal = {
      {"cidadao", "COALESCE(cdd.no_cidadao, 'Sem cidadão identificado')", "Cidadão", {"cdd"}},
      {"tipo_visita", VISIT_TYPE_SQL, "Tipo de visita", {"vacs"}},
      {"sexo", dash("sx.ds_sexo"), "Sexo", {"sx"}},
      {"idade", "DATE_PART('year', AGE(TO_DATE(fai.co_dim_tempo::TEXT,'YYYYMMDD'), fai.dt_nascimento))::INT", "Idade",
       {}},
      {"microarea", "COALESCE(NULLIF(fai.nu_micro_area, ''), '-')", "Micro-área", {}},
      {"profissional", dash("prof.no_profissional"), "Agente", {"prof"}},
      {"equipe", dash("eqp.no_equipe"), "Equipe", {"eqp"}},
      {"desfecho", dash("dsf.ds_desfecho_visita"), "Desfecho", {"dsf"}},
      {"imovel", dash("imo.ds_tipo_imovel"), "Imóvel", {"imo"}},
      {"data", DATA, "Data", {}},
  };
  v.detail = {
      {"CNS", dash("cdd.nu_cns::TEXT"), {"cdd"}},
      {"Turno", dash("tur.ds_turno"), {"tur"}},
      {"Unidade", dash("und.no_unidade_saude"), {"und"}},
      {"CBO do agente", dash("cbo.no_cbo"), {"cbo"}},
      {"Visita compartilhada", sim_nao("fai.st_visita_compartilhada"), {}},
      {"Coordenada",
       "CASE WHEN fai.nu_latitude IS NULL THEN 'Sem coordenada' ELSE ROUND(fai.nu_latitude::NUMERIC, 5) || ', ' || "
       "ROUND(fai.nu_longitude::NUMERIC, 5) END",
       {}},
      {"Pressão arterial", dash("fai.nu_medicao_pressao_arterial"), {}},
      {"Temperatura", dash("fai.nu_medicao_temperatura::TEXT"), {}},
      {"Glicemia", dash("fai.nu_medicao_glicemia::TEXT"), {}},
      {"Peso / altura",
       "CASE WHEN fai.nu_peso IS NULL THEN '-' ELSE fai.nu_peso || ' kg · ' || COALESCE(fai.nu_altura::TEXT,'?') || "
       "' cm' END",
       {}},
      {"Origem do registro", dash("org.no_tipo_origem_dado_transp"), {"org"}},
  };
  v.search = {"cdd.no_cidadao", "prof.no_profissional", "fai.nu_micro_area"};
  v.search_needs = {"cdd", "prof"};
  return v;
}

// One row per registration form and not per person: a citizen with three forms counts 3 in
// registros and 1 in cidadaos. The description of the person is read from each form itself, where
// the care views take it from the citizen's latest form.
ViewDef cadastro() {
  ViewDef v;
  v.label = "Cadastro individual";
  v.group = "População";
  v.hint = "Perfil sociodemográfico e condições de saúde autorreferidas.";
  v.from = "public.tb_fat_cad_individual fai";
  v.alias = "fai";
  v.pk = "fai.co_seq_fat_cad_individual";
  v.unit = "cadastros";
  // Leaves out registrations generated automatically. A row with NULL in this column is left out
  // as well, because NULL = 0 is not true in SQL.
  v.extra_where = "fai.st_gerado_automaticamente = 0";
  v.nominal_order = NEWEST;
  // The joins are written out, without _joins_atendimento: there the race, schooling, ethnicity,
  // nationality and country joins hang on cad, while here those keys are on fai, the registration
  // itself.
  v.joins = org_joins_plain();
  v.joins.set("cdd", lj("tb_fat_cidadao_pec", "cdd", "cdd.co_seq_fat_cidadao_pec = fai.co_fat_cidadao_pec"));
  v.joins.set("sx", lj("tb_dim_sexo", "sx", "sx.co_seq_dim_sexo = fai.co_dim_sexo"));
  v.joins.set("fx", lj("tb_dim_faixa_etaria", "fx", "fx.co_seq_dim_faixa_etaria = fai.co_dim_faixa_etaria"));
  v.joins.set("rc", lj("tb_dim_raca_cor", "rc", "rc.co_seq_dim_raca_cor = fai.co_dim_raca_cor"));
  v.joins.set("esc", lj("tb_dim_tipo_escolaridade", "esc",
                        "esc.co_seq_dim_tipo_escolaridade = fai.co_dim_tipo_escolaridade"));
  v.joins.set("etn", lj("tb_dim_etnia", "etn", "etn.co_seq_dim_etnia = fai.co_dim_etnia"));
  v.joins.set("nac", lj("tb_dim_nacionalidade", "nac", "nac.co_seq_dim_nacionalidade = fai.co_dim_nacionalidade"));
  v.joins.set("pais", lj("tb_dim_pais", "pais", "pais.co_seq_dim_pais = fai.co_dim_pais_nascimento"));
  v.joins.set("trab", lj("tb_dim_situacao_trabalho", "trab",
                         "trab.co_seq_dim_situacao_trabalho = fai.co_dim_situacao_trabalho"));
  v.joins.set("tmp", tmp_join());
  // As the person's keys are on the form, each of these needs a single join and no cad before it.
  // Health conditions and benefits are _flags, so one person can appear under hypertension and
  // diabetes at the same time, and the options can add up to more than the number of forms.
  auto own = dims({
      {"unidade", _d("Unidade de saúde", "COALESCE(und.no_unidade_saude, 'Sem unidade')", {"und"}, "", "Organização")},
      {"equipe", _d("Equipe", "COALESCE(eqp.no_equipe, 'Sem equipe')", {"eqp"}, "", "Organização")},
      {"profissional", _d("Cadastrador", ni("prof.no_profissional"), {"prof"}, "", "Organização")},
      {"microarea", _d("Micro-área", "COALESCE(NULLIF(fai.nu_micro_area, ''), 'Sem micro-área')", {}, "", "Território")},
      {"sexo", _d("Sexo", ni("sx.ds_sexo"), {"sx"}, "", "Pessoa")},
      {"faixa_etaria",
       _d("Faixa etária", ni("fx.ds_faixa_etaria"), {"fx"}, "MIN(COALESCE(fx.nu_faixa_inicial_anos, 999))", "Pessoa")},
      {"raca_cor", _d("Raça/cor", ni("rc.ds_raca_cor"), {"rc"}, "", "Pessoa")},
      {"escolaridade", _d("Escolaridade", ni("esc.ds_dim_tipo_escolaridade"), {"esc"}, "", "Pessoa")},
      {"etnia", _d("Etnia", ni("etn.no_etnia"), {"etn"}, "", "Pessoa")},
      {"nacionalidade", _d("Nacionalidade", ni("nac.ds_nacionalidade"), {"nac"}, "", "Pessoa")},
      {"pais_nascimento", _d("País de nascimento", ni("pais.no_pais"), {"pais"}, "", "Pessoa")},
      {"situacao_trabalho", _d("Situação de trabalho", ni("trab.ds_dim_situacao_trabalho"), {"trab"}, "", "Pessoa")},
      {"condicoes", _flags("Condição de saúde referida",
                           {{"Hipertensão arterial", "st_hipertensao_arterial"},
                            {"Diabetes", "st_diabete"},
                            {"AVC", "st_avc"},
                            {"Infarto", "st_infarto"},
                            {"Doença cardíaca", "st_doenca_cardiaca"},
                            {"Problema nos rins", "st_problema_rins"},
                            {"Doença respiratória", "st_doenca_respiratoria"},
                            {"Hanseníase", "st_hanseniase"},
                            {"Tuberculose", "st_tuberculose"},
                            {"Câncer", "st_cancer"},
                            {"Gestante", "st_gestante"},
                            {"Deficiência", "st_deficiencia"},
                            {"Fumante", "st_fumante"},
                            {"Uso de álcool", "st_alcool"},
                            {"Uso de outras drogas", "st_outra_droga"},
                            {"Acamado", "st_acamado"},
                            {"Domiciliado", "st_domiciliado"},
                            {"Morador de rua", "st_morador_rua"},
                            {"Tratamento psiquiátrico", "st_tratamento_psiquiatra"},
                            {"Internação nos últimos 12 meses", "st_internacao_12"}},
                           "Saúde")},
      {"beneficios", _flags("Benefício social",
                            {{"Bolsa Família", "st_beneficio_bolsa_familia"},
                             {"Cesta de alimentos", "st_beneficio_cesta_alimento"},
                             {"Aposentadoria", "st_beneficio_aposentado"},
                             {"Prestação continuada (BPC)", "st_beneficio_prest_continuada"},
                             {"Não recebe benefício", "st_beneficio_nao_recebe"}},
                            "Saúde")},
  });
  auto tempo = _tempo_dimensions("fai");
  v.dimensions = compose({&own, &tempo});
  v.default_dimensions = {"faixa_etaria", "raca_cor", "escolaridade", "condicoes"};
  v.measures = {{"registros", "Fichas de cadastro", "COUNT(*)"},
                {"cidadaos", "Cidadãos distintos", _cidadaos_com_vinculo_pec("fai")},
                {"microareas", "Micro-áreas", "COUNT(DISTINCT fai.nu_micro_area)"},
                {"equipes", "Equipes", "COUNT(DISTINCT fai.co_dim_equipe)"}};
  // AGE with one argument counts up to the current date, so this is the person's age today, unlike
  // the other views, which give the age at the event. The name falls back on the one typed in the
  // form when no citizen is linked.
  v.nominal = {
      {"cidadao", "COALESCE(cdd.no_cidadao, NULLIF(fai.no_nome, ''), 'Sem identificação')", "Cidadão", {"cdd"}},
      {"sexo", dash("sx.ds_sexo"), "Sexo", {"sx"}},
      {"idade", "DATE_PART('year', AGE(fai.dt_nascimento))::INT", "Idade", {}},
      {"raca", dash("rc.ds_raca_cor"), "Raça/cor", {"rc"}},
      {"escolaridade", dash("esc.ds_dim_tipo_escolaridade"), "Escolaridade", {"esc"}},
      {"microarea", "COALESCE(NULLIF(fai.nu_micro_area, ''), '-')", "Micro-área", {}},
      {"equipe", dash("eqp.no_equipe"), "Equipe", {"eqp"}},
      {"data", DATA, "Cadastrado em", {}},
  };
  v.detail = {
      {"Nome social", "COALESCE(NULLIF(fai.no_nome_social, ''), '-')", {}},
      {"Nome da mãe", "COALESCE(NULLIF(fai.no_nome_mae, ''), '-')", {}},
      {"CNS", dash("fai.nu_cns::TEXT"), {}},
      {"Etnia", dash("etn.no_etnia"), {"etn"}},
      {"Nacionalidade", dash("nac.ds_nacionalidade"), {"nac"}},
      {"País de nascimento", dash("pais.no_pais"), {"pais"}},
      {"Situação de trabalho", dash("trab.ds_dim_situacao_trabalho"), {"trab"}},
      {"Celular", "COALESCE(NULLIF(fai.nu_celular, ''), '-')", {}},
      {"E-mail", "COALESCE(NULLIF(fai.no_email, ''), '-')", {}},
      {"Unidade", dash("und.no_unidade_saude"), {"und"}},
      {"Cadastrador", dash("prof.no_profissional"), {"prof"}},
      {"Responsável familiar", sim_nao("fai.st_responsavel_familiar"), {}},
      {"Plano de saúde privado", sim_nao("fai.st_plano_saude_privado"), {}},
      {"Frequenta creche", sim_nao("fai.st_frequenta_creche"), {}},
  };
  // Both names are searched, the one on the form and the one of the linked citizen, so a form
  // without a link can still be found.
  v.search = {"fai.no_nome", "cdd.no_cidadao", "fai.nu_micro_area"};
  v.search_needs = {"cdd"};
  return v;
}

// Each key is the public name of a view: it is sent out by view_catalog, returned by view_key_of
// and looked up in ORDEM_DAS_VISOES. A new view needs an entry here, and a place in that list if
// it should not come last in its group.
Ordered<ViewDef> build_catalogue() {
  Ordered<ViewDef> c;
  c.items = {{"atendimento", atendimento()},
             {"problemas", problemas()},
             {"exames", exames()},
             {"medicamentos", medicamentos()},
             {"encaminhamentos", encaminhamentos()},
             {"procedimentos", procedimentos()},
             {"vacinacao", vacinacao()},
             {"visitas", visitas()},
             {"cadastro", cadastro()},
             {"auditoria_pec", auditoria_pec()},
             {"atendimento_domiciliar", atendimento_domiciliar()},
             {"odontologico", odontologico()},
             {"atividade_coletiva", atividade_coletiva()},
             {"pse", pse()}};
  return c;
}

// Display order of the groups. The texts are compared exactly, accents included, with the group
// each view sets, so a group spelled differently in a view would be treated as unknown and placed
// last.
const std::vector<std::string> ORDEM_DOS_GRUPOS = {"Atendimento", "Imunização", "Território", "População",
                                                   "Governança"};
// Display order of the views inside their group. It also holds resumo_producao, which has no
// ViewDef and is added by hand in view_catalog.
const std::vector<std::string> ORDEM_DAS_VISOES = {
    "atendimento", "odontologico", "atendimento_domiciliar", "atividade_coletiva", "pse", "problemas",
    "exames", "procedimentos", "medicamentos", "encaminhamentos", "vacinacao", "visitas", "cadastro", "ponto",
    "resumo_producao", "auditoria_pec"};

// Index of key in list, or the size of the list when it is absent. 'Atendimento' gives 0 among the
// groups and 'Governança' 4, while an unknown group gives 5 and so sorts after all the known ones.
std::size_t position(const std::vector<std::string>& list, const std::string& key) {
  return static_cast<std::size_t>(std::find(list.begin(), list.end(), key) - list.begin());
}

}  // namespace

// ------------------------------------------------------------ builders

Dimension _d(std::string label, std::string sql, Aliases needs, std::string order, std::string group) {
  // Builds a dimension whose categories are the values of one SQL expression. needs names the
  // joins that the expression and the order read. order is an aggregate to sort the categories by,
  // and an empty text means that the dimension brings no order of its own.
  Dimension d;
  d.label = std::move(label);
  d.kind = "value";
  d.sql = std::move(sql);
  d.needs = std::move(needs);
  d.order = std::move(order);
  d.group = std::move(group);
  return d;
}

Dimension _flags(std::string label, std::vector<FlagOption> options, std::string group) {
  // Builds a dimension from a set of yes/no columns, each with its label. sql and needs stay
  // empty, and kind is what tells it from a value dimension, so code that reads sql has to look at
  // kind first. The column names carry no table alias.
  Dimension d;
  d.label = std::move(label);
  d.kind = "flags";
  d.options = std::move(options);
  d.group = std::move(group);
  return d;
}

// Counts distinct citizens, leaving out keys that are NULL, zero or negative: keys 7, 7, 0 and
// NULL give 1. extra is joined with AND inside the same FILTER, so it narrows this count without
// removing rows from the other measures. It is pasted in as SQL and must be a complete condition.
std::string _cidadaos_com_vinculo_pec(const std::string& alias, const std::string& extra) {
  std::string s = "COUNT(DISTINCT " + alias + ".co_fat_cidadao_pec) FILTER (WHERE " + alias + ".co_fat_cidadao_pec > 0";
  if (!extra.empty()) s += " AND " + extra;
  return s + ")";
}

// Person dimensions shared by the care views. prefix_needs names the joins that supply the
// person's keys, and fato_tem_demografia chooses between the sex and age band stored on the fact
// row and those found through the citizen.
Ordered<Dimension> _pessoa_dimensions(const Aliases& prefix_needs, bool fato_tem_demografia) {
  // Puts the prefix before the alias, as the alias's join reads columns of the prefix: with
  // {"cad"} as prefix, race needs cad and then rc. The prefix is copied, so each call starts from
  // the same list.
  auto with = [&](const std::string& alias) {
    Aliases n = prefix_needs;
    n.push_back(alias);
    return n;
  };
  const std::string g = "Pessoa";
  Ordered<Dimension> out;
  // The keys sexo and faixa_etaria are the same in both branches, so default dimensions and
  // callers need not know which source was used. On the fact row they are read by sxf and fxf;
  // otherwise sex comes from the citizen's row, cdd, and the age band from the registration.
  if (fato_tem_demografia) {
    out.set("sexo", _d("Sexo", ni("sxf.ds_sexo"), {"sxf"}, "", g));
    out.set("faixa_etaria",
            _d("Faixa etária", ni("fxf.ds_faixa_etaria"), {"fxf"}, "MIN(COALESCE(fxf.nu_faixa_inicial_anos, 999))", g));
  } else {
    out.set("sexo", _d("Sexo", ni("sx.ds_sexo"), {"cdd", "sx"}, "", g));
    out.set("faixa_etaria",
            _d("Faixa etária", ni("fx.ds_faixa_etaria"), with("fx"), "MIN(COALESCE(fx.nu_faixa_inicial_anos, 999))", g));
  }
  out.set("raca_cor", _d("Raça/cor", ni("rc.ds_raca_cor"), with("rc"), "", g));
  out.set("escolaridade", _d("Escolaridade", ni("esc.ds_dim_tipo_escolaridade"), with("esc"), "", g));
  out.set("etnia", _d("Etnia", ni("etn.no_etnia"), with("etn"), "", g));
  out.set("nacionalidade", _d("Nacionalidade", ni("nac.ds_nacionalidade"), with("nac"), "", g));
  out.set("pais_nascimento", _d("País de nascimento", ni("pais.no_pais"), with("pais"), "", g));
  // The micro-area is a column of cad itself, so the prefix alone is enough and no further alias
  // is added. The empty text is treated like NULL.
  out.set("microarea", _d("Micro-área", "COALESCE(NULLIF(cad.nu_micro_area, ''), 'Sem micro-área')", prefix_needs, "", g));
  return out;
}

// Built on the first call and then shared, so callers can keep its address for compose. It relies
// on the aliases und, eqp, prof and cbo: a view that uses it must have joins under those names,
// whichever columns they are matched on.
const Ordered<Dimension>& ORGANIZACAO_DIMENSIONS() {
  static const Ordered<Dimension> dims_ = dims({
      {"unidade", _d("Unidade de saúde", "COALESCE(und.no_unidade_saude, 'Sem unidade')", {"und"}, "", "Organização")},
      {"equipe", _d("Equipe", "COALESCE(eqp.no_equipe, 'Sem equipe')", {"eqp"}, "", "Organização")},
      {"profissional", _d("Profissional", ni("prof.no_profissional"), {"prof"}, "", "Organização")},
      {"cbo", _d("CBO", ni("cbo.no_cbo"), {"cbo"}, "", "Organização")},
  });
  return dims_;
}

// alias is the table that holds co_dim_tempo, a date key in the form YYYYMMDD. The month is shown
// as MM/YYYY, which as text would put January of one year before December of the year before, so
// it is sorted by the key divided by 100, which drops the day and leaves YYYYMM. The weekday is
// sorted by its number, Sunday being 0, and is the one entry that needs tmp.
Ordered<Dimension> _tempo_dimensions(const std::string& alias) {
  return dims({
      {"competencia", _d("Competência", "TO_CHAR(TO_DATE(" + alias + ".co_dim_tempo::TEXT, 'YYYYMMDD'), 'MM/YYYY')", {},
                         "MIN(" + alias + ".co_dim_tempo / 100)", "Tempo")},
      {"dia", _d("Dia", "TO_CHAR(TO_DATE(" + alias + ".co_dim_tempo::TEXT, 'YYYYMMDD'), 'DD/MM/YYYY')", {},
                 "MIN(" + alias + ".co_dim_tempo)", "Tempo")},
      {"dia_semana", _d("Dia da semana", ni("tmp.ds_dia_semana"), {"tmp"}, "MIN(EXTRACT(DOW FROM tmp.dt_registro))",
                        "Tempo")},
  });
}

// Joins offered to the views on care records; a view takes the ones its fragments name, so an
// entry may refer to a column that some source lacks as long as nothing there asks for it. sx
// follows cdd and the joins reading cad follow cad, because a condition can only use tables named
// before it. cad keeps one registration per citizen, the one with the highest date key: without
// the DISTINCT ON, a citizen with three registrations would triple each care row. Two
// registrations with the same key leave the choice open.
Ordered<std::string> _joins_atendimento() {
  return joins({
      {"und", lj("tb_dim_unidade_saude", "und", "und.co_seq_dim_unidade_saude = fai.co_dim_unidade_saude_1")},
      {"eqp", lj("tb_dim_equipe", "eqp", "eqp.co_seq_dim_equipe = fai.co_dim_equipe_1")},
      {"prof", lj("tb_dim_profissional", "prof", "prof.co_seq_dim_profissional = fai.co_dim_profissional_1")},
      {"cbo", lj("tb_dim_cbo", "cbo", "cbo.co_seq_dim_cbo = fai.co_dim_cbo_1")},
      {"cdd", lj("tb_fat_cidadao_pec", "cdd", "cdd.co_seq_fat_cidadao_pec = fai.co_fat_cidadao_pec")},
      {"sx", lj("tb_dim_sexo", "sx", "sx.co_seq_dim_sexo = cdd.co_dim_sexo")},
      {"tmp", tmp_join()},
      {"cad",
       "LEFT JOIN ( SELECT DISTINCT ON (ci.co_fat_cidadao_pec) ci.co_fat_cidadao_pec, ci.co_dim_raca_cor, "
       "ci.co_dim_tipo_escolaridade, ci.co_dim_etnia, ci.co_dim_nacionalidade, ci.co_dim_pais_nascimento, "
       "ci.nu_micro_area, ci.co_dim_faixa_etaria FROM public.tb_fat_cad_individual ci ORDER BY ci.co_fat_cidadao_pec, "
       "ci.co_dim_tempo DESC) cad ON cad.co_fat_cidadao_pec = fai.co_fat_cidadao_pec"},
      {"fx", lj("tb_dim_faixa_etaria", "fx", "fx.co_seq_dim_faixa_etaria = cad.co_dim_faixa_etaria")},
      {"sxf", lj("tb_dim_sexo", "sxf", "sxf.co_seq_dim_sexo = fai.co_dim_sexo")},
      {"fxf", lj("tb_dim_faixa_etaria", "fxf", "fxf.co_seq_dim_faixa_etaria = fai.co_dim_faixa_etaria")},
      {"rc", lj("tb_dim_raca_cor", "rc", "rc.co_seq_dim_raca_cor = cad.co_dim_raca_cor")},
      {"esc", lj("tb_dim_tipo_escolaridade", "esc", "esc.co_seq_dim_tipo_escolaridade = cad.co_dim_tipo_escolaridade")},
      {"etn", lj("tb_dim_etnia", "etn", "etn.co_seq_dim_etnia = cad.co_dim_etnia")},
      {"nac", lj("tb_dim_nacionalidade", "nac", "nac.co_seq_dim_nacionalidade = cad.co_dim_nacionalidade")},
      {"pais", lj("tb_dim_pais", "pais", "pais.co_seq_dim_pais = cad.co_dim_pais_nascimento")},
  });
}

// Returns SQL that finds the free text of a referral, one value per row. It refers to
// fai.nu_uuid_ficha and to esp, so it works only in a query that has both. coluna is pasted in as
// a column name of tb_encaminhamento.
std::string _encaminhamento_texto(const std::string& coluna) {
  // Works from the inside out: three HTML entities are decoded, then each tag becomes a space,
  // then runs of whitespace shrink to one. Tags turn into a space and not into nothing, so that
  // words parted only by a line break tag don't run together. CHR(39) yields the apostrophe
  // without having to quote it inside the SQL.
  const std::string cleaned =
      "REGEXP_REPLACE(  REGEXP_REPLACE(    REPLACE(REPLACE(REPLACE(e." + coluna +
      ", '&nbsp;', ' '), '&amp;', '&'), '&#39;', CHR(39))  , '<[^>]*>', ' ', 'g'), '\\s+', ' ', 'g')";
  // A care record can hold several referrals, and the fact row has no direct key to its own. The
  // one with the same specialty is put first, then the lowest sequence, and LIMIT 1 keeps a single
  // value, which a scalar subselect requires. No referral, or a chosen one whose text is blank
  // after cleaning, gives 'Não informado'.
  return "COALESCE((SELECT NULLIF(TRIM(" + cleaned +
         "), '') FROM public.tb_encaminhamento e JOIN public.tb_atend_prof ap ON ap.co_seq_atend_prof = e.co_atend_prof "
         "WHERE ap.co_unico_atend_prof = fai.nu_uuid_ficha ORDER BY (CASE WHEN e.co_especialidade_sisreg::TEXT = "
         "TRIM(esp.co_especialidade) THEN 0 ELSE 1 END),          e.co_seq_encaminhamento LIMIT 1), 'Não informado')";
}

// Gives 1 when ident is in a list stored between bars, otherwise 0, also for a NULL column. The
// bars on both sides of the number keep it whole: 5 is found in '|3|5|' but not in '|15|'. In LIKE
// a doubled percent sign matches the same as a single one.
std::string _pse_marcador(const std::string& coluna, int ident) {
  return "CASE WHEN " + coluna + " LIKE '%%|" + std::to_string(ident) + "|%%' THEN 1 ELSE 0 END";
}

// Relies on the join vacs. The ELSE covers unlisted codes as well as the NULL left by a visit with
// no vacs row. Being a global of this file, it must be initialised before visitas copies it, which
// holds because visitas runs only when the catalogue is first asked for.
const std::string VISIT_TYPE_SQL =
    "CASE vacs.co_tipo_visita WHEN 1 THEN 'Visita ao cidadão' WHEN 2 THEN 'Visita domiciliar à família' WHEN 3 THEN "
    "'Visita ao imóvel' ELSE 'Tipo de visita não informado' END";

// The first call builds all the views, and C++ makes concurrent first calls wait for it. The
// catalogue then stays at the same addresses, which view_key_of depends on. It should not be
// called from the initialiser of a global in another file, as the SQL strings of this one might
// not exist yet.
const Ordered<ViewDef>& VIEW_DEFS() {
  static const Ordered<ViewDef> catalogue = build_catalogue();
  return catalogue;
}

// Finds the key by comparing addresses and not contents, so def must be a reference into
// VIEW_DEFS. A copy of a view, even an identical one, gives the empty text. It cannot be used
// while the catalogue is still being built, since that would enter the same static initialisation
// again.
std::string view_key_of(const ViewDef& def) {
  for (const auto& [key, v] : VIEW_DEFS().items)
    if (&v == &def) return key;
  return "";
}

// Collects the entries first and sorts them at the end, so the order in which they are added
// matters only for entries that compare equal. Each one needs key, label and group, because the
// final sort reads all three.
json view_catalog() {
  json list = json::array();
  list.push_back(timesheet::ponto_catalog_entry());
  // This entry has no ViewDef, so it is written by hand with the same fields as the others. Its
  // lists are given as empty arrays rather than left out, so a reader can go through them without
  // a special case. limite_meses is not sent for the views of the loop below.
  list.push_back({{"key", "resumo_producao"},
                  {"label", "Resumo de produção"},
                  {"group", "Governança"},
                  {"hint", "Produção mensal por tipo de ficha, cadastros e perfil dos registros no recorte selecionado."},
                  {"unit", "registros"},
                  {"periodo_por_ano", false},
                  {"limite_meses", 12},
                  {"dimensions", json::array()},
                  {"default_dimensions", json::array()},
                  {"measures", json::array()},
                  {"columns", json::array()}});
  // Turns each ViewDef into its public description. Only keys, labels and other descriptive fields
  // are copied; the SQL, the joins and the needs stay in the program, and a choice comes back as a
  // key.
  for (const auto& [key, v] : VIEW_DEFS().items) {
    // A dimension without a group is put under 'Outros', and one without a kind is described as
    // 'value'. _d and _flags set the kind themselves, so that fallback is for dimensions made in
    // another way.
    std::vector<json> axes;
    for (const auto& [dk, d] : v.dimensions.items)
      axes.push_back({{"key", dk},
                      {"label", d.label},
                      {"group", d.group.empty() ? "Outros" : d.group},
                      {"kind", d.kind.empty() ? "value" : d.kind}});
    // Dimensions are ordered by group and then by label, and not in the order of the view's
    // definition. By bytes an accented capital comes after all the plain letters, so in
    // procedimentos 'É exame?' is listed after 'Turno'.
    std::stable_sort(axes.begin(), axes.end(), [](const json& a, const json& b) {
      const auto ga = a["group"].get<std::string>(), gb = b["group"].get<std::string>();
      if (ga != gb) return ga < gb;  // bytes of UTF-8 compare in code point order
      return a["label"].get<std::string>() < b["label"].get<std::string>();
    });
    json measures = json::array(), columns = json::array();
    // Measures and list columns keep the order in which the view declares them. To move a column
    // in the description, move it in v.nominal.
    for (const auto& m : v.measures) measures.push_back({{"key", m.key}, {"label", m.label}});
    for (const auto& c : v.nominal) columns.push_back({{"key", c.key}, {"label", c.label}});
    list.push_back({{"key", key},
                    {"label", v.label},
                    {"group", v.group},
                    {"hint", v.hint},
                    {"unit", v.unit},
                    {"periodo_por_ano", v.periodo_por_ano},
                    {"dimensions", axes},
                    {"default_dimensions", v.default_dimensions},
                    {"measures", measures},
                    {"columns", columns}});
  }
  std::vector<json> entries(list.begin(), list.end());
  // Compares the group's position, then the view's, then the label. exames becomes (0, 6,
  // 'Exames') and vacinacao (1, 10, 'Vacinação'), so the group decides first. A view missing from
  // ORDEM_DAS_VISOES gets 16 and follows the listed ones of its group, and several such views are
  // ordered by label.
  std::stable_sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
    const auto ka = std::make_tuple(position(ORDEM_DOS_GRUPOS, a["group"].get<std::string>()),
                                    position(ORDEM_DAS_VISOES, a["key"].get<std::string>()),
                                    a["label"].get<std::string>());
    const auto kb = std::make_tuple(position(ORDEM_DOS_GRUPOS, b["group"].get<std::string>()),
                                    position(ORDEM_DAS_VISOES, b["key"].get<std::string>()),
                                    b["label"].get<std::string>());
    return ka < kb;
  });
  return json(entries);
}

}  // namespace quorvel::analytics
