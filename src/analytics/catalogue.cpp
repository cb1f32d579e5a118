#include "analytics/catalogue.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "timesheet/report.hpp"

namespace quorvel::analytics {

namespace {

const std::string NI = NAO_INFORMADO;

// COALESCE(expr, 'Não informado')
std::string ni(const std::string& expr) { return "COALESCE(" + expr + ", '" + NI + "')"; }
// COALESCE(expr, '-')
std::string dash(const std::string& expr) { return "COALESCE(" + expr + ", '-')"; }
std::string sim_nao(const std::string& column) {
  return "CASE WHEN " + column + " = 1 THEN 'Sim' ELSE 'Não' END";
}

// The date of a YYYYMMDD key column, or NULL when the key is no calendar day
// (the "não informado" key 1, a zero, 19950231): TO_DATE would stop the whole
// statement on such a key. The nested CASE keeps MAKE_DATE from ever seeing
// a month or day out of range.
std::string date_of_key(const std::string& key) {
  const std::string year = "(" + key + " / 10000)::INT", month = "(" + key + " / 100 % 100)::INT",
                    day = "(" + key + " % 100)::INT";
  return "CASE WHEN " + key + " BETWEEN 10000101 AND 99991231 AND " + month + " BETWEEN 1 AND 12 AND " + day +
         " >= 1 THEN CASE WHEN " + day + " <= EXTRACT(DAY FROM MAKE_DATE(" + year + ", " + month +
         ", 1) + INTERVAL '1 month' - INTERVAL '1 day') THEN MAKE_DATE(" + year + ", " + month + ", " + day +
         ") END END";
}

const std::string CIDADAO = "COALESCE(cdd.no_cidadao, 'Sem identificação')";
const std::string DATA = "fai.co_dim_tempo";
const std::string NEWEST = "fai.co_dim_tempo DESC";

Ordered<std::string> joins(std::vector<std::pair<std::string, std::string>> items) { return {std::move(items)}; }

std::string lj(const std::string& table, const std::string& alias, const std::string& on) {
  return "LEFT JOIN public." + table + " " + alias + " ON " + on;
}

Ordered<std::string> org_joins_plain() {
  return joins({
      {"und", lj("tb_dim_unidade_saude", "und", "und.co_seq_dim_unidade_saude = fai.co_dim_unidade_saude")},
      {"eqp", lj("tb_dim_equipe", "eqp", "eqp.co_seq_dim_equipe = fai.co_dim_equipe")},
      {"prof", lj("tb_dim_profissional", "prof", "prof.co_seq_dim_profissional = fai.co_dim_profissional")},
      {"cbo", lj("tb_dim_cbo", "cbo", "cbo.co_seq_dim_cbo = fai.co_dim_cbo")},
  });
}

std::string tmp_join() { return lj("tb_dim_tempo", "tmp", "tmp.co_seq_dim_tempo = fai.co_dim_tempo"); }
std::string tur_join(const std::string& a = "fai") {
  return lj("tb_dim_turno", "tur", "tur.co_seq_dim_turno = " + a + ".co_dim_turno");
}
std::string loc_join(const std::string& a = "fai") {
  return lj("tb_dim_local_atendimento", "loc", "loc.co_seq_dim_local_atendimento = " + a + ".co_dim_local_atendimento");
}
std::string tpa_join() {
  return lj("tb_dim_tipo_atendimento", "tpa", "tpa.co_seq_dim_tipo_atendimento = fai.co_dim_tipo_atendimento");
}
std::string org_join() {
  return lj("tb_dim_tipo_origem_dado_transp", "org",
            "org.co_seq_dim_tp_orgm_dado_transp = fai.co_dim_tipo_origem_dado_transp");
}

Ordered<Dimension> dims(std::vector<std::pair<std::string, Dimension>> items) { return {std::move(items)}; }

Ordered<Dimension> compose(std::initializer_list<const Ordered<Dimension>*> parts) {
  Ordered<Dimension> out;
  for (const auto* p : parts) out.merge(*p);
  return out;
}

// ------------------------------------------------------------ the views

ViewDef atendimento() {
  ViewDef v;
  v.label = "Atendimento individual";
  v.group = "Atendimento";
  v.hint = "Quem foi atendido pelo profissional principal da ficha, em que turno e com qual conduta.";
  v.from = "public.tb_fat_atendimento_individual fai";
  v.alias = "fai";
  v.pk = "fai.co_seq_fat_atd_ind";
  v.unit = "atendimentos";
  v.nominal_order = NEWEST;
  v.joins = _joins_atendimento();
  v.joins.set("tur", tur_join());
  v.joins.set("loc", loc_join());
  v.joins.set("tpa", tpa_join());
  v.joins.set("org", org_join());
  v.joins.set("tpf", lj("tb_dim_tipo_ficha", "tpf", "tpf.co_seq_dim_tipo_ficha = fai.co_dim_tipo_ficha"));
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
  auto pessoa = _pessoa_dimensions({"cad"}, true);
  auto tempo = _tempo_dimensions("fai");
  v.dimensions = compose({&ORGANIZACAO_DIMENSIONS(), &pessoa, &tempo, &own});
  v.default_dimensions = {"faixa_etaria", "unidade", "tipo_atendimento", "turno"};
  v.measures = {{"registros", "Atendimentos", "COUNT(*)"},
                {"cidadaos", "Cidadãos distintos", _cidadaos_com_vinculo_pec("fai")},
                {"profissionais", "Profissionais", "COUNT(DISTINCT fai.co_dim_profissional_1)"},
                {"unidades", "Unidades", "COUNT(DISTINCT fai.co_dim_unidade_saude_1)"}};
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
  v.search = {"cdd.no_cidadao", "prof.no_profissional", "und.no_unidade_saude", "eqp.no_equipe"};
  v.search_needs = {"cdd", "prof", "und", "eqp"};
  return v;
}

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

const std::string EXAMES_FROM = [] {
  auto branch = [](const std::string& papel, int n, const std::string& column) {
    return "SELECT '" + papel + "'::TEXT AS papel, f.co_seq_fat_atend_ind_proced * 10 + " + std::to_string(n) +
           " AS id_evento, f.co_dim_tempo AS co_dim_tempo, f.co_fat_cidadao_pec AS co_fat_cidadao_pec, "
           "f.co_dim_unidade_saude_1 AS co_dim_unidade_saude, f.co_dim_equipe_1 AS co_dim_equipe, "
           "f.co_dim_profissional_1 AS co_dim_profissional, f.co_dim_cbo_1 AS co_dim_cbo, " +
           column + " AS co_dim_procedimento FROM public.tb_fat_atd_ind_procedimentos f WHERE " + column +
           " IS NOT NULL";
  };
  return "(SELECT base.papel, base.id_evento, base.co_dim_tempo, base.co_fat_cidadao_pec, base.co_dim_unidade_saude, "
         "base.co_dim_equipe, base.co_dim_profissional, base.co_dim_cbo, dproc.co_proced, dproc.ds_proced, "
         "COALESCE(grp.no_proced_grupo, 'Não classificado') AS grupo_sigtap FROM (" +
         branch("Solicitado", 1, "f.co_dim_procedimento_solicitado") + " UNION ALL " +
         branch("Avaliado (resultado)", 2, "f.co_dim_procedimento_avaliado") +
         ") base JOIN public.tb_dim_procedimento dproc ON dproc.co_seq_dim_procedimento = base.co_dim_procedimento "
         "JOIN public.tb_proced sig ON TRIM(sig.co_proced) = TRIM(dproc.co_proced) AND EXISTS (SELECT 1 FROM "
         "public.tb_proced_filtro sigf WHERE sigf.co_proced = sig.co_seq_proced AND sigf.st_proced_exame = 1) "
         "LEFT JOIN public.tb_proced_grupo grp ON grp.co_proced_grupo = sig.co_proced_grupo) fai";
}();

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
  v.joins = _joins_atendimento();
  v.joins.merge(org_joins_plain());
  auto own = dims({
      {"papel", _d("Papel do registro", "fai.papel", {}, "", "Exame")},
      {"procedimento", _d("Exame (SIGTAP)", "fai.co_proced || ' · ' || fai.ds_proced", {}, "", "Exame")},
      {"grupo_sigtap", _d("Grupo SIGTAP", "fai.grupo_sigtap", {}, "", "Exame")},
  });
  auto pessoa = _pessoa_dimensions();
  auto tempo = _tempo_dimensions("fai");
  v.dimensions = compose({&ORGANIZACAO_DIMENSIONS(), &pessoa, &tempo, &own});
  v.default_dimensions = {"procedimento", "papel", "unidade", "faixa_etaria"};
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
  v.search = {"cdd.no_cidadao", "fai.ds_proced", "fai.co_proced"};
  v.search_needs = {"cdd"};
  return v;
}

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
  v.joins.set("esp", lj("tb_dim_especialidade", "esp", "esp.co_seq_dim_especialidade = fai.co_dim_especialidade"));
  v.joins.set("risco", lj("tb_dim_classificacao_risc_enc", "risco",
                          "risco.co_seq_dim_classific_risc_enc = fai.co_dim_classificacao_risc_enc"));
  v.joins.set("cid10", lj("tb_dim_cid", "cid10", "cid10.co_seq_dim_cid = fai.co_dim_cid10"));
  v.joins.set("ciap", lj("tb_dim_ciap", "ciap", "ciap.co_seq_dim_ciap = fai.co_dim_ciap2"));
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

const std::string PROCEDIMENTOS_FROM = [] {
  const std::vector<std::pair<std::string, std::string>> counters = {
      {"Aferição de pressão arterial", "nr_proc_consdd_pressao_arteria"},
      {"Aferição de temperatura", "nr_proc_consdd_temperatura"},
      {"Medição de peso", "nr_proc_consdd_medicao_peso"},
      {"Medição de altura", "nr_proc_consdd_medicao_altura"},
      {"Glicemia capilar", "nr_proc_consdd_glicemia_capila"},
      {"Curativo simples", "nr_proc_consdd_curativo_simple"},
      {"Coleta de material para exame laboratorial", "nr_proc_consdd_mate_exame_labo"},
  };
  std::string values;
  for (std::size_t i = 0; i < counters.size(); ++i) {
    if (i) values += ", ";
    values += "(" + std::to_string(i + 1) + ", '" + counters[i].first + "', p." + counters[i].second + ")";
  }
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

ViewDef procedimentos() {
  ViewDef v;
  v.label = "Procedimentos realizados";
  v.group = "Atendimento";
  v.hint = "O que foi executado: individualizado por cidadão e o bloco consolidado da ficha.";
  v.from = PROCEDIMENTOS_FROM;
  v.alias = "fai";
  v.pk = "fai.id_registro";
  v.unit = "procedimentos";
  v.breakdown_metric = "SUM(fai.quantidade)";
  v.nominal_order = NEWEST;
  v.joins = _joins_atendimento();
  v.joins.merge(org_joins_plain());
  v.joins.set("prc", lj("tb_dim_procedimento", "prc", "prc.co_seq_dim_procedimento = fai.co_dim_procedimento"));
  v.joins.set("sig", "LEFT JOIN public.tb_proced sig ON TRIM(sig.co_proced) = TRIM(prc.co_proced)");
  v.joins.set("grp", lj("tb_proced_grupo", "grp", "grp.co_proced_grupo = sig.co_proced_grupo"));
  v.joins.set("tfi", lj("tb_dim_tipo_ficha", "tfi", "tfi.co_seq_dim_tipo_ficha = fai.co_dim_tipo_ficha"));
  v.joins.set("tur", tur_join());
  v.joins.set("loc", loc_join());
  v.joins.set("org", org_join());
  auto pessoa = _pessoa_dimensions();
  pessoa.set("sexo", _d("Sexo", ni("sxf.ds_sexo"), {"sxf"}, "", "Pessoa"));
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

ViewDef vacinacao() {
  ViewDef v;
  v.label = "Vacinação";
  v.group = "Imunização";
  v.hint = "Imunobiológico, dose, estratégia, lote e vacinador.";
  v.from = "public.tb_fat_vacinacao_vacina fai";
  v.alias = "fai";
  v.pk = "fai.co_seq_fat_vacinacao_vacina";
  v.unit = "doses";
  v.requires_ = {"fvc"};
  v.nominal_order = NEWEST;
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
  auto tempo = _tempo_dimensions("fai");
  v.dimensions = compose({&own, &tempo});
  v.default_dimensions = {"imunobiologico", "dose", "faixa_etaria", "estrategia"};
  v.measures = {{"registros", "Doses aplicadas", "COUNT(*)"},
                {"cidadaos", "Cidadãos distintos", _cidadaos_com_vinculo_pec("fvc")},
                {"imunobiologicos", "Imunobiológicos", "COUNT(DISTINCT fai.co_dim_imunobiologico)"},
                {"vacinadores", "Vacinadores", "COUNT(DISTINCT fai.co_dim_profissional)"}};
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
  v.search = {"cdd.no_cidadao", "imu.no_imunobiologico", "prof.no_profissional", "fai.no_lote"};
  v.search_needs = {"cdd", "imu", "prof"};
  return v;
}


ViewDef visitas() {
  ViewDef v;
  v.label = "Visitas domiciliares";
  v.group = "Território";
  v.hint = "Tipo de visita, micro-área, motivo, desfecho, imóvel e coordenada.";
  v.from = "public.tb_fat_visita_domiciliar fai";
  v.alias = "fai";
  v.pk = "fai.co_seq_fat_visita_domiciliar";
  v.unit = "visitas";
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
  v.joins.set("vacs", lj("tb_visita_domiciliar_acs", "vacs", "vacs.co_unico_visita_domiciliar = fai.nu_uuid_ficha"));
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
  v.measures = {{"registros", "Visitas", "COUNT(*)"},
                {"cidadaos", "Cidadãos distintos", _cidadaos_com_vinculo_pec("fai", "vacs.co_tipo_visita = 1")},
                {"profissionais", "Agentes em campo", "COUNT(DISTINCT fai.co_dim_profissional)"},
                {"georreferenciadas", "Com coordenada",
                 "COUNT(*) FILTER (WHERE fai.nu_latitude IS NOT NULL AND fai.nu_longitude IS NOT NULL)"}};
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

ViewDef cadastro() {
  ViewDef v;
  v.label = "Cadastro individual";
  v.group = "População";
  v.hint = "Perfil sociodemográfico e condições de saúde autorreferidas.";
  v.from = "public.tb_fat_cad_individual fai";
  v.alias = "fai";
  v.pk = "fai.co_seq_fat_cad_individual";
  v.unit = "cadastros";
  v.extra_where = "fai.st_gerado_automaticamente = 0";
  v.nominal_order = NEWEST;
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
  v.search = {"fai.no_nome", "cdd.no_cidadao", "fai.nu_micro_area"};
  v.search_needs = {"cdd"};
  return v;
}

// ------------------------------------------------------------ PEC audit view

const std::string AUDIT_ACAO =
    "NULLIF(TRIM(SPLIT_PART(REGEXP_REPLACE(COALESCE(ae.ds_detalhes, ''), E'\\r', '', 'g'), E'\\n', 1)), '')";
const std::string AUDIT_EVENTO = [] {
  const std::vector<std::pair<int, std::string>> codes = {
      {1, "Entrada no sistema"}, {2, "Usuário bloqueado"}, {3, "Tentativa de entrada recusada"},
      {4, "Troca ou redefinição de senha"}, {5, "Encerramento de sessão"}, {6, "Aceite do termo de uso"},
      {7, "Geração de relatório de auditoria"}, {8, "Criação de registro"}, {9, "Operação no prontuário"},
      {10, "Desbloqueio de usuário"}, {11, "Alteração de perfil de acesso"}, {12, "Cópia de segurança"},
      {13, "Unificação de cadastros"}};
  std::string s = "CASE ae.tp_evento";
  for (const auto& [c, t] : codes) s += " WHEN " + std::to_string(c) + " THEN '" + t + "'";
  return s + " ELSE 'Tipo ' || COALESCE(ae.tp_evento::TEXT, '?') END";
}();
const std::string AUDIT_REGISTRO = [] {
  const std::vector<std::pair<int, std::string>> codes = {
      {0, "Documento impresso"}, {1, "Prontuário"}, {2, "Profissional"}, {3, "Cidadão"}, {5, "Perfil de acesso"},
      {6, "Atendimento"}, {8, "Encaminhamento"}, {9, "Atestado"}, {10, "Orientação"}, {11, "Agendamento"},
      {12, "Agenda"}, {13, "Imóvel / território"}, {14, "Garantia do acesso"}, {15, "Cuidado compartilhado"},
      {18, "Atividade coletiva"}};
  std::string s = "CASE WHEN ae.tp_registro_afetado IS NULL THEN 'Sem registro associado'";
  for (const auto& [c, t] : codes)
    s += " WHEN ae.tp_registro_afetado = " + std::to_string(c) + " THEN '" + t + "'";
  return s + " ELSE 'Tipo ' || ae.tp_registro_afetado::TEXT END";
}();
const std::string AUDIT_IP =
    "COALESCE(NULLIF(SUBSTRING(ae.ds_componente_gerador FROM 'IP: ([0-9.]+)'), ''), 'Origem não registrada')";
const std::string AUDIT_NAVEGADOR =
    "CASE WHEN ae.ds_componente_gerador IS NULL THEN 'Não informado' WHEN STRPOS(ae.ds_componente_gerador, 'Edg/') > 0 "
    "THEN 'Edge' WHEN STRPOS(ae.ds_componente_gerador, 'Chrome/') > 0 THEN 'Chrome' WHEN "
    "STRPOS(ae.ds_componente_gerador, 'Firefox/') > 0 THEN 'Firefox' WHEN STRPOS(ae.ds_componente_gerador, 'Safari/') > "
    "0 THEN 'Safari' ELSE 'Outro' END";
const std::string AUDIT_QUEM =
    "COALESCE(NULLIF(pr.no_social_profissional, ''), NULLIF(pr.no_civil_profissional, ''), 'Sistema ou usuário "
    "removido')";
const std::string AUDIT_TEXTO = "REGEXP_REPLACE(COALESCE(ae.ds_detalhes, ''), E'\\r', '', 'g')";
const std::string AUDIT_CATEGORIA =
    "CASE WHEN ae.ds_detalhes LIKE '%%lista de atendimento%%' OR ae.ds_detalhes LIKE '%%Lista de atendimentos%%'\n"
    "  -- A cancellation also takes the citizen off the attendance queue, so it\n"
    "  -- falls in this category, as the list operation axis reads it too\n"
    "  -- (a cancellation of the attendance).\n"
    "  OR ae.ds_detalhes LIKE '%%cancelado%%' THEN 'Lista de atendimento'"
    " WHEN ae.ds_detalhes LIKE '%%cadastro de cidadão%%' OR ae.ds_detalhes LIKE '%%Cadastro de Imóvel%%' OR "
    "ae.ds_detalhes LIKE '%%Reterritorialização%%' THEN 'Cadastro e território'"
    " WHEN ae.ds_detalhes LIKE '%%prontuário%%' THEN 'Prontuário'"
    " WHEN ae.ds_detalhes LIKE '%%Atendimento%%' THEN 'Atendimento'"
    " WHEN ae.ds_detalhes LIKE '%%agendamento%%' OR ae.ds_detalhes LIKE '%%agenda%%' THEN 'Agenda'"
    " WHEN ae.tp_evento IN (1, 2, 3, 4, 5, 6, 10, 11) THEN 'Acesso e permissões'"
    " ELSE 'Outras ações' END";
const std::string AUDIT_OPERACAO_LISTA =
    "CASE WHEN ae.ds_detalhes LIKE 'Adição na Lista de atendimentos%%' THEN 'Adicionou à lista'"
    " WHEN ae.ds_detalhes LIKE 'Edição na lista de atendimento%%' THEN 'Editou na lista'"
    " WHEN ae.ds_detalhes LIKE 'Cidadão não aguardou%%' THEN 'Marcou \"não aguardou\"'"
    " WHEN ae.ds_detalhes LIKE 'Exclusão na lista de atendimento%%' THEN 'Excluiu da lista'"
    " WHEN ae.ds_detalhes LIKE '%%cancelado%%' THEN 'Cancelou o atendimento'"
    " ELSE 'Não se aplica' END";
const std::string AUDIT_STATUS = "COALESCE(NULLIF(TRIM(SPLIT_PART(SPLIT_PART(SPLIT_PART(" + AUDIT_TEXTO +
                                 ", 'Status Atendimento: ', 2), E'\\n', 1), ',', 1)), ''), 'Sem status na descrição')";
const std::string AUDIT_CAMPOS = "COALESCE(NULLIF(TRIM(SPLIT_PART(SPLIT_PART(" + AUDIT_TEXTO +
                                 ", 'Campos: ', 2), E'\\n', 1)), ''), 'Sem campos na descrição')";

std::string _cadastro_diff(const std::string& fonte, const std::string& chave, const std::string& seq,
                           const std::string& campos, const std::string& extra_joins = "") {
  return "(SELECT string_agg(m.campo || ': ' || COALESCE(NULLIF(TRIM(m.antes), ''), '—') || '  →  ' || "
         "COALESCE(NULLIF(TRIM(m.depois), ''), '—'), E'\\n' ORDER BY m.ordem) FROM (SELECT f.* FROM " +
         fonte + " f WHERE f." + chave +
         " = ae.co_registro_afetado::BIGINT AND f.dt_auditoria BETWEEN ae.dt_evento - INTERVAL '2 minutes' AND "
         "ae.dt_evento + INTERVAL '2 minutes' ORDER BY ABS(EXTRACT(EPOCH FROM (f.dt_auditoria - ae.dt_evento))) LIMIT "
         "1) dep LEFT JOIN LATERAL (SELECT a.* FROM " +
         fonte + " a WHERE a." + chave + " = dep." + chave + " AND a." + seq + " < dep." + seq + " ORDER BY a." + seq +
         " DESC LIMIT 1) ant ON TRUE" + extra_joins + " CROSS JOIN LATERAL (VALUES " + campos +
         ") AS m(ordem, campo, antes, depois) WHERE COALESCE(NULLIF(TRIM(m.antes), ''), '—') IS DISTINCT FROM "
         "COALESCE(NULLIF(TRIM(m.depois), ''), '—'))";
}

const std::string DIFF_CIDADAO = [] {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"Nome", "no_cidadao"}, {"Nome social", "no_social"}, {"Nome da mãe", "no_mae"}, {"Nome do pai", "no_pai"},
      {"Data de nascimento", ""}, {"Sexo", "no_sexo"}, {"CPF", "nu_cpf"}, {"CNS", "nu_cns"},
      {"Telefone celular", "nu_telefone_celular"}, {"Telefone residencial", "nu_telefone_residencial"},
      {"E-mail", "ds_email"}, {"Micro-área", "nu_micro_area"}, {"Área", "nu_area"}, {"CEP", "ds_cep"},
      {"Bairro", "no_bairro"}, {"Logradouro", "ds_logradouro"}, {"Número", "nu_numero"},
      {"NIS (PIS/PASEP)", "nu_nis_pis_pasep"}, {"Cadastro ativo", "st_ativo::TEXT"},
      {"Óbito registrado", "st_faleceu::TEXT"}};
  std::string campos;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [label, col] = fields[i];
    const std::string antes = col.empty() ? "TO_CHAR(ant.dt_nascimento, 'DD/MM/YYYY')" : "ant." + col;
    const std::string depois = col.empty() ? "TO_CHAR(dep.dt_nascimento, 'DD/MM/YYYY')" : "dep." + col;
    if (i) campos += ",";
    campos += "(" + std::to_string(i + 1) + ", '" + label + "', " + antes + ", " + depois + ")";
  }
  return _cadastro_diff("public.ta_cidadao", "co_seq_cidadao", "co_seq_tacidadao", campos);
}();
const std::string DIFF_VINCULO = _cadastro_diff(
    "public.ta_cidadao_vinculacao_equipe", "co_cidadao", "co_seq_tacidadaovinculacaoequp",
    "(21, 'Unidade de saúde', ua.no_unidade_saude, ud.no_unidade_saude),(22, 'Equipe responsável', ea.no_equipe, "
    "ed.no_equipe)",
    " LEFT JOIN public.tb_unidade_saude ud ON TRIM(ud.nu_cnes) = TRIM(dep.nu_cnes) LEFT JOIN public.tb_unidade_saude ua "
    "ON TRIM(ua.nu_cnes) = TRIM(ant.nu_cnes) LEFT JOIN public.tb_equipe ed ON TRIM(ed.nu_ine) = TRIM(dep.nu_ine) LEFT "
    "JOIN public.tb_equipe ea ON TRIM(ea.nu_ine) = TRIM(ant.nu_ine)");

ViewDef auditoria_pec() {
  ViewDef v;
  v.label = "Quem fez o quê";
  v.group = "Governança";
  v.hint = "Trilha de auditoria do e-SUS APS PEC: cada ação registrada e quem a fez.";
  v.from = "public.tb_auditoria_evento ae";
  v.alias = "ae";
  v.pk = "ae.co_seq_auditoria_evento";
  v.unit = "eventos";
  v.period_sql =
      "ae.dt_evento >= TO_DATE(%s::TEXT, 'YYYYMMDD') AND ae.dt_evento < TO_DATE(%s::TEXT, 'YYYYMMDD') + INTERVAL '1 day'";
  v.joins = joins({{"pr", "LEFT JOIN public.tb_prof pr ON pr.co_usuario = ae.co_usuario"},
                   {"usu", "LEFT JOIN public.tb_usuario usu ON usu.co_seq_usuario = ae.co_usuario"}});
  v.dimensions = dims({
      {"profissional", _d("Quem fez", AUDIT_QUEM, {"pr"}, "", "Quem")},
      {"login", _d("Login usado", "COALESCE(NULLIF(usu.ds_login, ''), '" + NI + "')", {"usu"}, "", "Quem")},
      {"acao", _d("O que fez", "COALESCE(" + AUDIT_ACAO + ", 'Sem descrição')", {}, "", "Ação")},
      {"tipo_evento", _d("Tipo de evento", AUDIT_EVENTO, {}, "", "Ação")},
      {"registro_afetado", _d("Registro afetado", AUDIT_REGISTRO, {}, "", "Ação")},
      {"categoria_acao", _d("Categoria da ação", AUDIT_CATEGORIA, {}, "", "Ação")},
      {"operacao_lista", _d("Operação na lista de atendimento", AUDIT_OPERACAO_LISTA, {}, "", "Ação")},
      {"status_atendimento", _d("Status do atendimento", AUDIT_STATUS, {}, "", "Ação")},
      {"campos_alterados", _d("Campos alterados", AUDIT_CAMPOS, {}, "", "Ação")},
      {"origem", _d("Origem (IP)", AUDIT_IP, {}, "", "Origem")},
      {"navegador", _d("Navegador", AUDIT_NAVEGADOR, {}, "", "Origem")},
      {"competencia", _d("Competência", "TO_CHAR(ae.dt_evento, 'MM/YYYY')", {}, "MIN(TO_CHAR(ae.dt_evento, 'YYYYMM'))",
                         "Tempo")},
      {"dia", _d("Dia", "TO_CHAR(ae.dt_evento, 'DD/MM/YYYY')", {}, "MIN(TO_CHAR(ae.dt_evento, 'YYYYMMDD'))", "Tempo")},
      {"dia_semana", _d("Dia da semana", "TRIM(TO_CHAR(ae.dt_evento, 'TMDay'))", {}, "MIN(EXTRACT(DOW FROM ae.dt_evento))",
                        "Tempo")},
      {"hora", _d("Hora do dia", "TO_CHAR(ae.dt_evento, 'HH24') || 'h'", {}, "MIN(EXTRACT(HOUR FROM ae.dt_evento))",
                  "Tempo")},
  });
  v.default_dimensions = {"profissional", "acao", "tipo_evento", "registro_afetado"};
  v.measures = {{"registros", "Eventos registrados", "COUNT(*)"},
                {"pessoas", "Profissionais distintos", "COUNT(DISTINCT ae.co_usuario)"},
                {"dias", "Dias com registro", "COUNT(DISTINCT ae.dt_evento::DATE)"},
                {"alvos", "Registros tocados", "COUNT(DISTINCT ae.co_registro_afetado)"}};
  v.nominal = {
      {"quando", "TO_CHAR(ae.dt_evento, 'DD/MM/YYYY HH24:MI')", "Quando", {}},
      {"quem", AUDIT_QUEM, "Quem", {"pr"}},
      {"acao", "COALESCE(" + AUDIT_ACAO + ", '-')", "O que fez", {}},
      {"registro", AUDIT_REGISTRO, "Registro afetado", {}},
      {"alvo", "COALESCE(NULLIF(ae.co_registro_afetado, ''), '-')", "ID do registro", {}},
      {"status", AUDIT_STATUS, "Status", {}},
      {"campos", AUDIT_CAMPOS, "Campos alterados", {}},
      {"origem", AUDIT_IP, "Origem", {}},
  };
  v.detail = {
      {"Tipo de evento", AUDIT_EVENTO, {}},
      {"Login usado", "COALESCE(NULLIF(usu.ds_login, ''), '-')", {"usu"}},
      {"Navegador", AUDIT_NAVEGADOR, {}},
      {"Descrição completa", "COALESCE(NULLIF(ae.ds_detalhes, ''), '-')", {}},
      {"Componente gerador", "COALESCE(NULLIF(ae.ds_componente_gerador, ''), '-')", {}},
      {"Antes e depois (valores)", _AUDIT_ANTES_DEPOIS, {}},
  };
  v.nominal_order = "ae.dt_evento DESC";
  v.search = {"ae.ds_detalhes", "pr.no_civil_profissional", "ae.co_registro_afetado"};
  v.search_needs = {"pr"};
  return v;
}

// ------------------------------------------------------------ home care and oral health

ViewDef atendimento_domiciliar() {
  ViewDef v;
  v.label = "Atendimento domiciliar";
  v.group = "Atendimento";
  v.hint = "Modalidade AD, conduta e o quadro clínico do paciente atendido em casa.";
  v.from = "public.tb_fat_atendimento_domiciliar fai";
  v.alias = "fai";
  v.pk = "fai.co_seq_fat_atend_domiciliar";
  v.unit = "atendimentos";
  v.nominal_order = NEWEST;
  v.joins = _joins_atendimento();
  v.joins.set("mad", lj("tb_dim_modalidade_ad", "mad", "mad.co_seq_dim_modalidade_ad = fai.co_dim_modalidade_ad"));
  v.joins.set("cnd", lj("tb_dim_conduta_ad", "cnd", "cnd.co_seq_dim_conduta_ad = fai.co_dim_conduta_ad"));
  v.joins.set("tpa", tpa_join());
  v.joins.set("loc", loc_join());
  v.joins.set("tur", tur_join());
  const std::string g = "Atendimento domiciliar";
  auto own = dims({
      {"modalidade", _d("Modalidade AD", ni("mad.ds_modalidade_ad"), {"mad"}, "MIN(COALESCE(mad.co_ordem, 99))", g)},
      {"conduta", _d("Conduta", ni("cnd.ds_conduta_ad"), {"cnd"}, "", g)},
      {"tipo_atendimento", _d("Tipo de atendimento", ni("tpa.ds_tipo_atendimento"), {"tpa"}, "", g)},
      {"local_atendimento", _d("Local de atendimento", ni("loc.ds_local_atendimento"), {"loc"}, "", g)},
      {"turno", _d("Turno", ni("tur.ds_turno"), {"tur"}, "", g)},
      {"condicoes", _flags("Condição do paciente",
                           {{"Acamado", "st_condic_acamado"},
                            {"Domiciliado", "st_condic_domiciliado"},
                            {"Úlceras / feridas", "st_condic_ulceras_feridas"},
                            {"Acompanhamento nutricional", "st_condic_acompanham_nutricion"},
                            {"Sonda nasogástrica", "st_condic_uso_sonda_nasogastri"},
                            {"Sonda nasoenteral", "st_condic_uso_sonda_nasoentera"},
                            {"Gastrostomia", "st_condic_uso_gastrostomia"},
                            {"Colostomia", "st_condic_uso_colostomia"},
                            {"Cistostomia", "st_condic_uso_cistostomia"},
                            {"Sonda vesical de demora", "st_condic_uso_sond_vesic_demor"},
                            {"Pré-operatório", "st_condic_acomp_pre_operatorio"},
                            {"Pós-operatório", "st_condic_acomp_pos_operatorio"},
                            {"Órtese / prótese", "st_condic_adapt_uso_ortes_prot"},
                            {"Reabilitação domiciliar", "st_condic_reabilita_domiciliar"},
                            {"Paliativo oncológico", "st_condic_cuidd_paliat_oncolog"},
                            {"Paliativo não oncológico", "st_condic_cuidd_paliat_n_oncol"},
                            {"Oxigenoterapia", "st_condic_oxigenoterapia_domic"},
                            {"Traqueostomia", "st_condic_uso_traqueostomia"},
                            {"Aspiração de via aérea", "st_condic_uso_aspir_via_aerea"},
                            {"Suporte CPAP", "st_condic_suport_ventil_cpap"},
                            {"Suporte BiPAP", "st_condic_suport_ventil_bipap"},
                            {"Diálise peritoneal", "st_condic_dialise_peritonial"},
                            {"Paracentese", "st_condic_paracentese"},
                            {"Medicação parenteral", "st_condic_medicacao_parenteral"}},
                           g)},
  });
  auto pessoa = _pessoa_dimensions({"cad"}, true);
  auto tempo = _tempo_dimensions("fai");
  v.dimensions = compose({&ORGANIZACAO_DIMENSIONS(), &pessoa, &tempo, &own});
  v.default_dimensions = {"modalidade", "condicoes", "unidade", "faixa_etaria"};
  v.measures = {{"registros", "Atendimentos", "COUNT(*)"},
                {"cidadaos", "Cidadãos distintos", _cidadaos_com_vinculo_pec("fai")},
                {"acamados", "Acamados", "COUNT(*) FILTER (WHERE fai.st_condic_acamado = 1)"}};
  v.nominal = {
      {"cidadao", CIDADAO, "Cidadão", {"cdd"}},
      {"modalidade", dash("mad.ds_modalidade_ad"), "Modalidade", {"mad"}},
      {"conduta", dash("cnd.ds_conduta_ad"), "Conduta", {"cnd"}},
      {"profissional", dash("prof.no_profissional"), "Profissional", {"prof"}},
      {"unidade", dash("und.no_unidade_saude"), "Unidade", {"und"}},
      {"data", DATA, "Data", {}},
  };
  v.detail = {
      {"CNS", "COALESCE(NULLIF(TRIM(fai.nu_cns), ''), '-')", {}},
      {"Tipo de atendimento", dash("tpa.ds_tipo_atendimento"), {"tpa"}},
      {"Local", dash("loc.ds_local_atendimento"), {"loc"}},
      {"Turno", dash("tur.ds_turno"), {"tur"}},
      {"Equipe", dash("eqp.no_equipe"), {"eqp"}},
      {"CBO", dash("cbo.no_cbo"), {"cbo"}},
      {"CIAP registrados", "COALESCE(NULLIF(fai.ds_filtro_ciaps, ''), '-')", {}},
      {"CID registrados", "COALESCE(NULLIF(fai.ds_filtro_cids, ''), '-')", {}},
  };
  v.search = {"cdd.no_cidadao", "mad.ds_modalidade_ad"};
  v.search_needs = {"cdd", "mad"};
  return v;
}

ViewDef odontologico() {
  ViewDef v;
  v.label = "Atendimento odontológico";
  v.group = "Atendimento";
  v.hint = "Produção odontológica do profissional principal da ficha.";
  v.from = "public.tb_fat_atendimento_odonto fai";
  v.alias = "fai";
  v.pk = "fai.co_seq_fat_atd_odnt";
  v.unit = "atendimentos";
  v.nominal_order = NEWEST;
  v.joins = _joins_atendimento();
  v.joins.set("tpa", tpa_join());
  v.joins.set("loc", loc_join());
  v.joins.set("tur", tur_join());
  v.joins.set("prob",
              "LEFT JOIN LATERAL ( SELECT pr.co_dim_cid, pr.co_dim_ciap FROM public.tb_fat_atend_odonto_problemas pr "
              "WHERE pr.nu_uuid_ficha = fai.nu_uuid_ficha AND pr.nu_atendimento = fai.nu_atendimento ORDER BY "
              "pr.co_seq_fat_atnd_odonto_probl LIMIT 1) prob ON TRUE");
  v.joins.set("cido", lj("tb_dim_cid", "cido", "cido.co_seq_dim_cid = prob.co_dim_cid"));
  v.joins.set("ciapo", lj("tb_dim_ciap", "ciapo", "ciapo.co_seq_dim_ciap = prob.co_dim_ciap"));
  const std::string g = "Odontologia";
  auto own = dims({
      {"tipo_atendimento", _d("Tipo de atendimento", ni("tpa.ds_tipo_atendimento"), {"tpa"}, "", g)},
      {"local_atendimento", _d("Local de atendimento", ni("loc.ds_local_atendimento"), {"loc"}, "", g)},
      {"turno", _d("Turno", ni("tur.ds_turno"), {"tur"}, "", g)},
      {"cid", _d("CID-10 (principal)",
                 "CASE WHEN cido.nu_cid IS NULL OR TRIM(cido.nu_cid) IN ('', '-') THEN 'Sem CID registrado' ELSE "
                 "cido.nu_cid || ' · ' || cido.no_cid END",
                 {"prob", "cido"}, "", "Problema")},
      {"ciap", _d("CIAP-2 (principal)",
                  "CASE WHEN ciapo.nu_ciap IS NULL OR TRIM(ciapo.nu_ciap) IN ('', '-') THEN 'Sem CIAP registrado' ELSE "
                  "ciapo.nu_ciap || ' · ' || ciapo.no_ciap END",
                  {"prob", "ciapo"}, "", "Problema")},
      {"gestante", _d("Gestante", "CASE WHEN fai.st_gestante = 1 THEN 'Gestante' ELSE 'Não gestante' END", {}, "", g)},
      {"necessidades", _d("Necessidades especiais",
                          "CASE WHEN fai.st_paciente_necessidades_espec = 1 THEN 'Com necessidades especiais' ELSE 'Sem "
                          "registro' END",
                          {}, "", g)},
      {"vigilancia", _flags("Vigilância em saúde bucal",
                            {{"Abscesso dentoalveolar", "st_vigil_abscesso_dentoalveola"},
                             {"Alteração em tecidos moles", "st_vigil_alterac_tecidos_moles"},
                             {"Dor de dente", "st_vigil_dor_dente"},
                             {"Fenda / fissura labiopalatal", "st_vigil_fendas_fissuras_labio"},
                             {"Fluorose dentária", "st_vigil_fluorose_dentaria"},
                             {"Traumatismo dentoalveolar", "st_vigil_traumat_dentoalveolar"},
                             {"Não identificado", "st_vigil_nao_identificado"}},
                            g)},
      {"fornecimento", _flags("Fornecimento",
                              {{"Escova dental", "st_fornecimento_escova_dental"},
                               {"Creme dental", "st_fornecimento_creme_dental"},
                               {"Fio dental", "st_fornecimento_fio_dental"}},
                              g)},
      {"conduta", _flags("Conduta",
                         {{"Consulta agendada", "st_conduta_consulta_agendada"},
                          {"Outros profissionais da AB", "st_conduta_outros_profissio_ab"},
                          {"Agendamento eMulti", "st_conduta_agendamento_emulti"},
                          {"Agendamento para grupos", "st_conduta_agendamento_grupos"},
                          {"Alta do episódio", "st_conduta_alta_episodio"},
                          {"Tratamento concluído", "st_conduta_tratamento_concluid"}},
                         g)},
      {"encaminhamento", _flags("Encaminhamento",
                                {{"Atenção a necessidades especiais", "st_encaminhamento_necess_espec"},
                                 {"Cirurgia bucomaxilofacial", "st_encaminhamento_cirurgia_bmf"},
                                 {"Endodontia", "st_encaminhamento_endodontia"},
                                 {"Estomatologia", "st_encaminhamento_estomatologi"},
                                 {"Implantodontia", "st_encaminhamento_implantodont"},
                                 {"Odontopediatria", "st_encaminhamento_odontopediat"},
                                 {"Ortodontia / ortopedia", "st_encaminhamento_ortod_ortop"},
                                 {"Periodontia", "st_encaminhamento_periodontia"},
                                 {"Prótese dentária", "st_encaminhamento_protese_dent"},
                                 {"Radiologia", "st_encaminhamento_radiologia"},
                                 {"Outros", "st_encaminhamento_outros"}},
                                g)},
  });
  auto pessoa = _pessoa_dimensions({"cad"}, true);
  auto tempo = _tempo_dimensions("fai");
  v.dimensions = compose({&ORGANIZACAO_DIMENSIONS(), &pessoa, &tempo, &own});
  v.default_dimensions = {"cid", "ciap", "conduta", "faixa_etaria"};
  v.measures = {{"registros", "Atendimentos", "COUNT(*)"},
                {"cidadaos", "Cidadãos distintos", _cidadaos_com_vinculo_pec("fai")},
                {"gestantes", "Em gestantes", "COUNT(*) FILTER (WHERE fai.st_gestante = 1)"},
                {"concluidos", "Tratamento concluído", "COUNT(*) FILTER (WHERE fai.st_conduta_tratamento_concluid = 1)"}};
  v.nominal = {
      {"cidadao", CIDADAO, "Cidadão", {"cdd"}},
      {"tipo", dash("tpa.ds_tipo_atendimento"), "Tipo", {"tpa"}},
      {"profissional", dash("prof.no_profissional"), "Profissional", {"prof"}},
      {"unidade", dash("und.no_unidade_saude"), "Unidade", {"und"}},
      {"data", DATA, "Data", {}},
  };
  v.detail = {
      {"CNS", "COALESCE(NULLIF(TRIM(fai.nu_cns), ''), '-')", {}},
      {"Local", dash("loc.ds_local_atendimento"), {"loc"}},
      {"Turno", dash("tur.ds_turno"), {"tur"}},
      {"Equipe", dash("eqp.no_equipe"), {"eqp"}},
      {"CBO", dash("cbo.no_cbo"), {"cbo"}},
      {"CID-10 (principal)", dash("cido.nu_cid || ' · ' || cido.no_cid"), {"prob", "cido"}},
      {"CIAP-2 (principal)", dash("ciapo.nu_ciap || ' · ' || ciapo.no_ciap"), {"prob", "ciapo"}},
      {"Procedimentos avaliados", "COALESCE(NULLIF(fai.ds_filtro_proced_avaliados, ''), '-')", {}},
      {"CIAP registrados", "COALESCE(NULLIF(fai.ds_filtro_ciaps, ''), '-')", {}},
      {"CID registrados", "COALESCE(NULLIF(fai.ds_filtro_cids, ''), '-')", {}},
  };
  v.search = {"cdd.no_cidadao", "tpa.ds_tipo_atendimento"};
  v.search_needs = {"cdd", "tpa"};
  return v;
}

// ------------------------------------------------------------ collective activity and PSE

const std::vector<std::pair<int, std::string>> PSE_TEMAS = {
    {1, "Alimentação saudável"}, {4, "Autocuidado de doenças crônicas"}, {5, "Cidadania e direitos humanos"},
    {6, "Saúde do trabalhador"}, {7, "Prevenção ao uso de álcool, tabaco e drogas"}, {8, "Envelhecimento"},
    {10, "Plantas medicinais / fitoterapia"}, {13, "Prevenção da violência e cultura da paz"},
    {14, "Saúde ambiental"}, {15, "Saúde bucal"}, {16, "Saúde mental"}, {17, "Saúde sexual e reprodutiva"},
    {18, "Semana Saúde na Escola"}, {19, "Agravos e doenças negligenciadas"}, {21, "Outros"},
    {29, "Combate ao Aedes aegypti"}, {31, "Amamentação"}, {32, "Alimentação complementar saudável"}};
const std::vector<std::pair<int, std::string>> PSE_PRATICAS = {
    {2, "Aplicação tópica de flúor"}, {3, "Saúde ocular"}, {9, "Escovação dental supervisionada"},
    {11, "Práticas corporais e atividade física"}, {12, "Outras"}, {20, "Antropometria"}, {22, "Saúde auditiva"},
    {23, "Desenvolvimento da linguagem"}, {24, "Verificação da situação vacinal"}, {25, "PNCT sessão 1"},
    {26, "PNCT sessão 2"}, {27, "PNCT sessão 3"}, {28, "PNCT sessão 4"}, {30, "Outro procedimento coletivo"}};
const std::vector<std::pair<int, std::string>> PSE_PUBLICO = {
    {1, "Comunidade em geral"}, {2, "Criança 0 a 3 anos"}, {3, "Criança 4 a 5 anos"}, {4, "Criança 6 a 11 anos"},
    {5, "Adolescente"}, {6, "Mulher"}, {7, "Gestante"}, {8, "Homem"}, {9, "Familiares"}, {10, "Pessoa idosa"},
    {12, "Pessoas com doenças crônicas"}, {13, "Usuário de tabaco"}, {14, "Usuário de álcool"},
    {15, "Usuário de outras drogas"}, {16, "Sofrimento ou transtorno mental"}, {17, "Profissional de educação"},
    {18, "Outros"}, {19, "Adolescente socioeducativo (meio aberto)"}, {20, "Adolescente socioeducativo (meio fechado)"}};
const std::vector<int> PSE_TEMAS_PRIORITARIOS = {1, 13, 16, 17};
const std::vector<int> PSE_PRATICAS_PRIORITARIAS = {24};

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

ViewDef atividade_coletiva() {
  ViewDef v;
  v.label = "Atividade coletiva";
  v.group = "Atendimento";
  v.hint = "Tipo de atividade, público, prática em saúde e número de participantes.";
  v.from = "public.tb_fat_atividade_coletiva fai";
  v.alias = "fai";
  v.pk = "fai.co_seq_fat_atividade_coletiva";
  v.unit = "atividades";
  v.extra_where = "fai.nu_uuid_ficha IS NOT NULL";
  v.nominal_order = NEWEST;
  v.joins = coletiva_joins(false);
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

std::string _pse_from() {
  std::vector<std::string> markers;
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
  s += " FROM public.tb_fat_atividade_coletiva f JOIN public.tb_dim_inep inp ON inp.co_seq_dim_inep = f.co_dim_inep "
       "AND inp.st_registro_valido = 1 WHERE f.st_pse_educacao = 1 OR f.st_pse_saude = 1) fai";
  return s;
}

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

const std::vector<std::string> ORDEM_DOS_GRUPOS = {"Atendimento", "Imunização", "Território", "População",
                                                   "Governança"};
const std::vector<std::string> ORDEM_DAS_VISOES = {
    "atendimento", "odontologico", "atendimento_domiciliar", "atividade_coletiva", "pse", "problemas",
    "exames", "procedimentos", "medicamentos", "encaminhamentos", "vacinacao", "visitas", "cadastro", "ponto",
    "resumo_producao", "auditoria_pec"};

std::size_t position(const std::vector<std::string>& list, const std::string& key) {
  return static_cast<std::size_t>(std::find(list.begin(), list.end(), key) - list.begin());
}

}  // namespace

// ------------------------------------------------------------ builders

Dimension _d(std::string label, std::string sql, Aliases needs, std::string order, std::string group) {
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
  Dimension d;
  d.label = std::move(label);
  d.kind = "flags";
  d.options = std::move(options);
  d.group = std::move(group);
  return d;
}

std::string _cidadaos_com_vinculo_pec(const std::string& alias, const std::string& extra) {
  std::string s = "COUNT(DISTINCT " + alias + ".co_fat_cidadao_pec) FILTER (WHERE " + alias + ".co_fat_cidadao_pec > 0";
  if (!extra.empty()) s += " AND " + extra;
  return s + ")";
}

Ordered<Dimension> _pessoa_dimensions(const Aliases& prefix_needs, bool fato_tem_demografia) {
  auto with = [&](const std::string& alias) {
    Aliases n = prefix_needs;
    n.push_back(alias);
    return n;
  };
  const std::string g = "Pessoa";
  Ordered<Dimension> out;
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
  out.set("microarea", _d("Micro-área", "COALESCE(NULLIF(cad.nu_micro_area, ''), 'Sem micro-área')", prefix_needs, "", g));
  return out;
}

const Ordered<Dimension>& ORGANIZACAO_DIMENSIONS() {
  static const Ordered<Dimension> dims_ = dims({
      {"unidade", _d("Unidade de saúde", "COALESCE(und.no_unidade_saude, 'Sem unidade')", {"und"}, "", "Organização")},
      {"equipe", _d("Equipe", "COALESCE(eqp.no_equipe, 'Sem equipe')", {"eqp"}, "", "Organização")},
      {"profissional", _d("Profissional", ni("prof.no_profissional"), {"prof"}, "", "Organização")},
      {"cbo", _d("CBO", ni("cbo.no_cbo"), {"cbo"}, "", "Organização")},
  });
  return dims_;
}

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

std::string _encaminhamento_texto(const std::string& coluna) {
  const std::string cleaned =
      "REGEXP_REPLACE(  REGEXP_REPLACE(    REPLACE(REPLACE(REPLACE(e." + coluna +
      ", '&nbsp;', ' '), '&amp;', '&'), '&#39;', CHR(39))  , '<[^>]*>', ' ', 'g'), '\\s+', ' ', 'g')";
  return "COALESCE((SELECT NULLIF(TRIM(" + cleaned +
         "), '') FROM public.tb_encaminhamento e JOIN public.tb_atend_prof ap ON ap.co_seq_atend_prof = e.co_atend_prof "
         "WHERE ap.co_unico_atend_prof = fai.nu_uuid_ficha ORDER BY (CASE WHEN e.co_especialidade_sisreg::TEXT = "
         "TRIM(esp.co_especialidade) THEN 0 ELSE 1 END),          e.co_seq_encaminhamento LIMIT 1), 'Não informado')";
}

std::string _pse_marcador(const std::string& coluna, int ident) {
  return "CASE WHEN " + coluna + " LIKE '%%|" + std::to_string(ident) + "|%%' THEN 1 ELSE 0 END";
}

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

const std::string VISIT_TYPE_SQL =
    "CASE vacs.co_tipo_visita WHEN 1 THEN 'Visita ao cidadão' WHEN 2 THEN 'Visita domiciliar à família' WHEN 3 THEN "
    "'Visita ao imóvel' ELSE 'Tipo de visita não informado' END";

const std::string _AUDIT_ANTES_DEPOIS =
    "CASE WHEN ae.ds_detalhes LIKE 'Edição de cadastro de cidadão%%' OR ae.ds_detalhes LIKE 'Adição de cadastro de "
    "cidadão%%' OR ae.ds_detalhes LIKE 'Atualização gerada pelo módulo de Reterritorialização%%' THEN "
    "COALESCE(NULLIF(CONCAT_WS(E'\\n', " +
    DIFF_CIDADAO + ", " + DIFF_VINCULO +
    "), ''), 'Sem alteração de valor registrada para este evento') ELSE 'Não se aplica a este tipo de evento' END";

const Ordered<ViewDef>& VIEW_DEFS() {
  static const Ordered<ViewDef> catalogue = build_catalogue();
  return catalogue;
}

std::string view_key_of(const ViewDef& def) {
  for (const auto& [key, v] : VIEW_DEFS().items)
    if (&v == &def) return key;
  return "";
}

json view_catalog() {
  json list = json::array();
  list.push_back(timesheet::ponto_catalog_entry());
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
  for (const auto& [key, v] : VIEW_DEFS().items) {
    std::vector<json> axes;
    for (const auto& [dk, d] : v.dimensions.items)
      axes.push_back({{"key", dk},
                      {"label", d.label},
                      {"group", d.group.empty() ? "Outros" : d.group},
                      {"kind", d.kind.empty() ? "value" : d.kind}});
    std::stable_sort(axes.begin(), axes.end(), [](const json& a, const json& b) {
      const auto ga = a["group"].get<std::string>(), gb = b["group"].get<std::string>();
      if (ga != gb) return ga < gb;  // bytes of UTF-8 compare in code point order
      return a["label"].get<std::string>() < b["label"].get<std::string>();
    });
    json measures = json::array(), columns = json::array();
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
