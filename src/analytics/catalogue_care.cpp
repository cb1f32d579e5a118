// The home care and oral health views of the analytics catalogue.
#include "analytics/catalogue_parts.hpp"

namespace quorvel::analytics::catalogue_parts {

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
  // Starts from the shared attendance joins and adds this view's own. The aliases cdd, prof, und,
  // eqp and cbo used further down are not set here, so they have to come from this shared set.
  // set() replaces an alias that is already present, keeping its place, and appends a new one.
  v.joins = _joins_atendimento();
  // The modality and conduct joins match the dimension table's own key, so they add no rows to an
  // attendance, and this view declares no key_parts. A join that could match several rows would
  // need one.
  v.joins.set("mad", lj("tb_dim_modalidade_ad", "mad", "mad.co_seq_dim_modalidade_ad = fai.co_dim_modalidade_ad"));
  v.joins.set("cnd", lj("tb_dim_conduta_ad", "cnd", "cnd.co_seq_dim_conduta_ad = fai.co_dim_conduta_ad"));
  v.joins.set("tpa", tpa_join());
  v.joins.set("loc", loc_join());
  v.joins.set("tur", tur_join());
  // Panel group shared by this view's own dimensions.
  const std::string g = "Atendimento domiciliar";
  // Each dimension must name in its needs the alias that its SQL reads, or the statement would
  // refer to a table it never joined. Modality sorts by co_ordem, with 99 for a missing one:
  // orders 1, 2 and NULL sort as 1, 2, 99. The condition options are bare column names of the fact
  // table, without the fai prefix. They are independent 0/1 columns, so a bedridden patient on
  // oxygen has two of them at 1 in one attendance.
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
  // compose() takes addresses, so these sets need names that live until the call ends;
  // ORGANIZACAO_DIMENSIONS() already returns a reference and can be passed directly.
  auto pessoa = _pessoa_dimensions({"cad"}, true);
  // The alias given here must be the one in v.alias and v.from, since the time columns are read
  // through it.
  auto tempo = _tempo_dimensions("fai");
  v.dimensions = compose({&ORGANIZACAO_DIMENSIONS(), &pessoa, &tempo, &own});
  // These are keys of v.dimensions, so a renamed key has to change here too. 'condicoes' is a
  // flags dimension, the others declared in this function and named here are plain values.
  v.default_dimensions = {"modalidade", "condicoes", "unidade", "faixa_etaria"};
  // FILTER counts a row only when the test is true, so 0 and NULL are both left out: three
  // attendances with 1, 0 and NULL give 'registros' 3 and 'acamados' 1. It reads the same column
  // as the 'Acamado' option and the two must stay in step.
  v.measures = {{"registros", "Atendimentos", "COUNT(*)"},
                {"cidadaos", "Cidadãos distintos", _cidadaos_com_vinculo_pec("fai")},
                {"acamados", "Acamados", "COUNT(*) FILTER (WHERE fai.st_condic_acamado = 1)"}};
  // The list columns name their joins one by one, so that a statement can make just those it
  // needs; the date asks for none.
  v.nominal = {
      {"cidadao", CIDADAO, "Cidadão", {"cdd"}},
      {"modalidade", dash("mad.ds_modalidade_ad"), "Modalidade", {"mad"}},
      {"conduta", dash("cnd.ds_conduta_ad"), "Conduta", {"cnd"}},
      {"profissional", dash("prof.no_profissional"), "Profissional", {"prof"}},
      {"unidade", dash("und.no_unidade_saude"), "Unidade", {"und"}},
      {"data", DATA, "Data", {}},
  };
  // The CNS and the CIAP and CID texts are read from the fact row itself and need no join. NULLIF
  // turns an empty text into NULL, so that blank and missing both show as '-'.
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
  // Must cover the aliases read in v.search; adding a search column from another table means
  // adding its alias here.
  v.search_needs = {"cdd", "mad"};
  return v;
}

// Same shape as the home care view, over the dental fact table, which also goes by the alias fai
// so that the shared joins and time dimensions fit both. The main difference is the diagnosis,
// which is reached through a separate table of problems.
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
  // An attendance may have several problems. They are matched on the record's uuid plus the
  // attendance number within it, and LIMIT 1 keeps the one with the lowest sequence. So the join
  // yields one row per attendance: with three problems, COUNT(*) still counts 1 and no key_parts
  // are needed. ON TRUE with the left join keeps attendances without a problem, with both codes
  // NULL. The pr alias exists only inside this subquery.
  v.joins.set("prob",
              "LEFT JOIN LATERAL ( SELECT pr.co_dim_cid, pr.co_dim_ciap FROM public.tb_fat_atend_odonto_problemas pr "
              "WHERE pr.nu_uuid_ficha = fai.nu_uuid_ficha AND pr.nu_atendimento = fai.nu_atendimento ORDER BY "
              "pr.co_seq_fat_atnd_odonto_probl LIMIT 1) prob ON TRUE");
  // cido and ciapo hang on prob's columns, not on fai. SQL can only refer to a table already
  // joined, so prob must come before them, and whatever reads them lists both prob and its own
  // alias in needs.
  v.joins.set("cido", lj("tb_dim_cid", "cido", "cido.co_seq_dim_cid = prob.co_dim_cid"));
  v.joins.set("ciapo", lj("tb_dim_ciap", "ciapo", "ciapo.co_seq_dim_ciap = prob.co_dim_ciap"));
  // Group for most of the dimensions below; CID and CIAP go under 'Problema' instead.
  const std::string g = "Odontologia";
  // A code that is NULL, blank or just '-' counts as not recorded; otherwise the label joins code
  // and name, as in 'K02 · Cárie dentária'. The pregnancy and special needs labels test for 1, so
  // 0 and NULL share the ELSE text. Supervision, supply, conduct and referral are sets of
  // independent 0/1 columns, and one attendance may have several set. Here 'conduta' is a flags
  // dimension, while in the home care view the same key is a plain value read through a join.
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
  // 'cid' and 'ciap' bring in prob with cido and ciapo, so the default statement already depends
  // on the lateral join.
  v.default_dimensions = {"cid", "ciap", "conduta", "faixa_etaria"};
  // The filtered counts read the same columns as the 'gestante' dimension and the 'Tratamento
  // concluído' option. They count attendances, not people: a pregnant citizen seen twice adds 2 to
  // 'gestantes'.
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
  // The two diagnosis fields show the first problem only, through prob, while the CIAP and CID
  // texts at the end come from the fact row. Concatenation with || gives NULL when either the code
  // or the name is NULL.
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
  // Both search columns live in joined tables, so a search has to make these joins even when the
  // listed columns do not use them.
  v.search_needs = {"cdd", "tpa"};
  return v;
}

}  // namespace quorvel::analytics::catalogue_parts
