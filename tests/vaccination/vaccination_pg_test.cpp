// The active-search list and the person detail over a hand-made PEC: three
// named persons in two teams and sixty persons with hidden names in a third.
#include <gtest/gtest.h>

#include <set>

#include "common/user_error.hpp"
#include "support/pec_connection_fixture.hpp"
#include "support/synthetic_vaccination.hpp"
#include "vaccination/detail.hpp"
#include "vaccination/search.hpp"

namespace v = quorvel::vaccination;
using json = nlohmann::ordered_json;
using quorvel::testing::EsusConexaoDb;

namespace {

// Reference date of every case: 2024-03-15.
//   101 Ana Lima, born 2000-03-15, team 0000000101, Hepatite B 1ª Dose on 2024-01-10 and 2ª Dose on
//       2024-02-10; citizen 501 bound to her team, projections: crianca (late MMR D1 and an unnamed
//       row) and adulto (dT REF).
//   102 Bruno Reis, born 1990-01-01, team 0000000202, no vaccination, citizen 502 bound to no team.
//   103 hidden name, team 0000000101, CPF 111.444.777-35, born 1985-06-01; the CDS registration names
//       her "Carla Dias".
//   200..259 hidden names, team 0000000303, no CDS registration.
constexpr const char* ROWS = R"SQL(
INSERT INTO tb_dim_sexo (co_seq_dim_sexo, sg_sexo, ds_sexo) VALUES (1, NULL, 'NÃO INFORMADO'), (2, 'M', 'Masculino'), (3, 'F', 'Feminino');
INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) VALUES (1, NULL, 'NÃO INFORMADO'),
  (2, '0000000101', 'ESF Centro'), (3, '0000000202', 'ESF Vila'), (4, '0000000303', 'ESF Serra');
INSERT INTO tb_dim_profissional (co_seq_dim_profissional, nu_cns, no_profissional) VALUES (1, NULL, 'NÃO INFORMADO'), (2, '700000000000005', 'Enf. Paula');
INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude) VALUES (1, NULL, 'NÃO INFORMADO'), (2, '2345678', 'UBS Centro');
INSERT INTO tb_cidadao (co_seq_cidadao, st_desconhece_nome_mae, co_unico_cidadao, co_nacionalidade, st_unificado, no_cidadao, nu_cpf, nu_cns)
  VALUES (501, 0, 'c501', 1, 0, 'Ana Lima', '52998224725', NULL), (502, 0, 'c502', 1, 0, 'Bruno Reis', NULL, NULL);
INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, co_cidadao, no_cidadao, nu_cpf_cidadao, nu_telefone_celular) VALUES
  (101, 501, 'Ana Lima', '52998224725', '81999990000'), (102, 502, 'Bruno Reis', NULL, ''),
  (103, NULL, md5('carla'), '11144477735', NULL);
INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, no_cidadao) SELECT i, md5('p' || i) FROM generate_series(200, 259) i;
INSERT INTO tb_fat_cad_individual (co_seq_fat_cad_individual, co_fat_cidadao_pec, dt_nascimento, co_dim_sexo, nu_micro_area, co_dim_equipe, co_dim_tempo) VALUES
  (1, 101, '2000-03-15', 3, '03', 2, 20230101), (2, 102, '1990-01-01', 2, '', 3, 20230101),
  (3, 103, '1985-06-01', 3, '01', 2, 20230101), (4, 101, '2000-03-15', 3, '09', 3, 20220101);
INSERT INTO tb_fat_cad_individual (co_seq_fat_cad_individual, co_fat_cidadao_pec, dt_nascimento, co_dim_sexo, co_dim_equipe, co_dim_tempo)
  SELECT i, i, '1970-01-01', 2, 4, 20230101 FROM generate_series(200, 259) i;
INSERT INTO tb_cds_cad_individual (co_seq_cds_cad_individual, co_unico_ficha, co_cds_prof_cadastrante, no_cidadao, nu_cpf_cidadao, dt_nascimento)
  VALUES (1, 'f1', 1, ' Carla Dias ', '11144477735', '1985-06-01 00:00'), (2, 'f2', 1, 'Carla Dias', '11144477735', '1985-06-01 00:00');
INSERT INTO tb_fat_vacinacao (co_seq_fat_vacinacao, co_fat_cidadao_pec, co_dim_tempo) VALUES (1, 101, 20240110), (2, 101, 20240210);
INSERT INTO tb_fat_vacinacao_vacina (co_seq_fat_vacinacao_vacina, co_fat_vacinacao, co_dim_imunobiologico, co_dim_dose_imunobiologico,
  co_dim_estrategia_vacinacao, no_lote, co_dim_unidade_saude, co_dim_profissional, co_dim_via_adm_vacina, co_dim_local_apl_vacina,
  co_dim_tipo_origem_dado_transp, st_registro_anterior, co_dim_tempo_vacina_aplicada, co_dim_cbo_prescritor,
  co_dim_cid_motivo_indicacao, st_pesquisa_clinica)
  VALUES (1, 1, 3, 2, 2, 'L1', 2, 2, 2, 2, 2, 0, 20240110, 1, 1, 0), (2, 2, 3, 3, 2, '', 2, 2, 2, 3, 2, 1, 20240210, 1, 1, 0);
INSERT INTO tb_acomp_cidadaos_vinculados (co_seq_acomp_cidadaos_vinc, co_cidadao, nu_ine_vinc_equipe, st_possui_fci, st_possui_fcdt, st_reprocessar_vinculo)
  VALUES (1, 501, ' 0000000101 ', 1, 0, 0);
INSERT INTO pec_calendario.mv_busca_ativa_vacina_crianca (co_cidadao, nu_ine_vinc_equipe, no_imunobiologico, sg_dose_imunobiologico, nu_ordem_imunobiologico, nu_ordem_dose, st_atrasada)
  VALUES (501, '0000000101', ' Tríplice viral ', 'D1', 6, 1, 1), (501, '0000000101', '  ', 'D2', 7, 1, 0), (502, '0000000202', 'BCG', 'DU', 1, 1, 1);
INSERT INTO pec_calendario.mv_busca_ativa_vacina_adulto (co_cidadao, nu_ine_vinc_equipe, no_imunobiologico, sg_dose_imunobiologico, nu_ordem_imunobiologico, nu_ordem_dose)
  VALUES (501, '0000000101', 'dT adulto', NULL, 20, 1);
)SQL";

// One hand-made PEC serves the whole suite, so a test that alters its tables or projections has to
// put them back before it ends. The tests call the search and detail builders directly under the
// alias "_vac" and compare the JSON they return.
class VaccinationSearch : public EsusConexaoDb {
protected:
  static void SetUpTestSuite() {
    // The order matters: the base opens the PEC, the tables must exist before the rows, and the
    // rows go in before the projections are materialized, because PostgreSQL takes no INSERT into
    // a materialized view.
    EsusConexaoDb::SetUpTestSuite();
    quorvel::testing::create_hand_vaccination_pec(pec->name());
    pec->exec(ROWS);
    quorvel::testing::materialize_calendar_projections(pec->name());
  }
  void SetUp() override {
    EsusConexaoDb::SetUp();
    cliente("_vac");
  }

  // No list of teams means no limit by team, while a list that is empty or holds only blanks
  // reaches nobody. The spaces around the vaccine's name are deliberate: the answer must carry it
  // trimmed.
  static v::SearchArgs args(std::optional<std::vector<std::string>> ines = std::nullopt) {
    v::SearchArgs a;
    a.imunobiologico = " Hepatite B ";
    a.data_referencia = "2024-03-15";
    a.allowed_ines = std::move(ines);
    return a;
  }
  // The id stays JSON because the detail takes it as a number or as text: 101 and "101" both find
  // Ana.
  static v::DetailArgs detail(json id, std::optional<std::vector<std::string>> ines = std::nullopt) {
    v::DetailArgs a;
    a.record_id = std::move(id);
    a.imunobiologico = "Hepatite B";
    a.data_referencia = "2024-03-15";
    a.allowed_ines = std::move(ines);
    return a;
  }
};

TEST_F(VaccinationSearch, SixtyHiddenPersonsOverThreePagesAreSixtyDistinctPersons) {
  auto a = args(std::vector<std::string>{"0000000303"});
  a.page_size = 20;
  // All sixty show the same name, so the name alone gives no order between them. Without a stable
  // order a person could come up on two pages and another on none; the ids collected here reveal
  // that.
  std::set<long long> seen;
  for (int page = 1; page <= 3; ++page) {
    a.page = page;
    const json r = v::build_busca_ativa("_vac", a);
    ASSERT_EQ(r["table"]["pages"], 3);
    ASSERT_EQ(r["table"]["rows"].size(), 20u);
    for (const auto& row : r["table"]["rows"]) {
      EXPECT_EQ(row["cidadao"], "Sem identificação");
      seen.insert(row["__id"].get<long long>());
    }
  }
  // Three pages of 20 are 60 rows, so 60 distinct ids mean no repeats, and with 200 and 259 as the
  // ends they are exactly the persons inserted.
  EXPECT_EQ(seen.size(), 60u);
  EXPECT_EQ(*seen.begin(), 200);
  EXPECT_EQ(*seen.rbegin(), 259);
}

TEST_F(VaccinationSearch, TotalsCoverTheWholePopulationWhateverTheStatusFilter) {
  struct Case {
    std::optional<std::vector<std::string>> ines;
    std::string status;
    // The first three count the whole population the teams allow, and em_busca is elegiveis less
    // vacinados (63 - 1 = 62). Only total, like pages below, follows the status filter.
    long long elegiveis, vacinados, em_busca, total;
    double cobertura;
    long long pages;
  };
  // 63 persons, Ana vaccinated: 1 / 63 = 1.587% -> 1.6. Team 0000000101: Ana and Carla -> 50.0.
  const std::vector<Case> cases = {
      {std::nullopt, "nao_vacinados", 63, 1, 62, 62, 1.6, 3},
      {std::vector<std::string>{" 0000000101", "0000000101", ""}, "vacinados", 2, 1, 1, 1, 50.0, 1},
      {std::vector<std::string>{"0000000101"}, "todos", 2, 1, 1, 2, 50.0, 1},
      {std::vector<std::string>{"  "}, "qualquer", 0, 0, 0, 0, 0.0, 1},
  };
  // The second case's list is trimmed, freed of its blank and counted once, leaving one team. The
  // last one's is left empty and must give zeros, not the unrestricted 63; its empty table still
  // has one page.
  for (const auto& c : cases) {
    auto a = args(c.ines);
    a.status = c.status;
    const json r = v::build_busca_ativa("_vac", a);
    EXPECT_EQ(r["totals"]["elegiveis"], c.elegiveis) << c.status;
    EXPECT_EQ(r["totals"]["vacinados"], c.vacinados) << c.status;
    EXPECT_EQ(r["totals"]["em_busca_ativa"], c.em_busca) << c.status;
    EXPECT_DOUBLE_EQ(r["totals"]["cobertura_pct"].get<double>(), c.cobertura) << c.status;
    EXPECT_EQ(r["table"]["total"], c.total) << c.status;
    EXPECT_EQ(r["table"]["pages"], c.pages) << c.status;
    // An unknown status is no error: it falls back to those not vaccinated, and the answer names
    // the filter really applied.
    EXPECT_EQ(r["status_filtro"], c.status == "qualquer" ? "nao_vacinados" : c.status);
  }
}

TEST_F(VaccinationSearch, RowsShowTheEarliestDoseAndTheResolvedName) {
  auto a = args(std::vector<std::string>{"0000000101"});
  a.status = "todos";
  a.page_size = 1;  // raised to 5
  const json r = v::build_busca_ativa("_vac", a);
  EXPECT_EQ(r["status_filtro"], "todos");
  EXPECT_EQ(r["imunobiologico"], "Hepatite B");
  EXPECT_EQ(r["table"]["page_size"], 5);
  const json& rows = r["table"]["rows"];
  // Both persons fit on the one page, so the indexes below depend only on the order of the rows.
  ASSERT_EQ(rows.size(), 2u);
  // Not vaccinated first; Carla sorted as "Sem identificação" and shown resolved.
  EXPECT_EQ(rows[0]["__id"], 103);
  EXPECT_EQ(rows[0]["cidadao"], "Carla Dias");
  EXPECT_EQ(rows[0]["status"], "nao_vacinado");
  EXPECT_EQ(rows[0]["telefone"], "-");
  EXPECT_EQ(rows[0]["data_vacina_br"], "");
  // This key must not reach the caller, not even in the row of a person whose shown name was
  // resolved.
  EXPECT_FALSE(rows[0].contains("_cpf_nome"));
  EXPECT_EQ(rows[1]["cidadao"], "Ana Lima");
  // Ana has two doses of this vaccine and the search names none, so the earlier one, of
  // 2024-01-10, is the match.
  EXPECT_EQ(rows[1]["dose"], "1ª Dose");
  EXPECT_EQ(rows[1]["data_vacina"], 20240110);
  EXPECT_EQ(rows[1]["data_vacina_br"], "10/01/2024");
  // Age is counted on the reference date, which is her 24th birthday; on the day of the dose, two
  // months before, she was still 23.
  EXPECT_EQ(rows[1]["idade"], 24);
  EXPECT_EQ(rows[1]["idade_na_vacina"], 23);
  // Ana has two registrations; microarea and team come from the one of 20230101, not from that of
  // 20220101 (microarea 09, ESF Vila).
  EXPECT_EQ(rows[1]["microarea"], "03");
  EXPECT_EQ(rows[1]["equipe"], "ESF Centro");
  EXPECT_EQ(rows[1]["sexo"], "Feminino");
  // A named dose and a window move the match.
  a.dose = "2ª Dose";
  EXPECT_EQ(v::build_busca_ativa("_vac", a)["table"]["rows"][1]["data_vacina"], 20240210);
  a.dose = "";
  // The window opens a day after her last dose, 2024-02-10, so even with any dose accepted nothing
  // matches and she counts as not vaccinated.
  a.data_vacina_inicio = "2024-02-11";
  EXPECT_EQ(v::build_busca_ativa("_vac", a)["totals"]["vacinados"], 0);
}

TEST_F(VaccinationSearch, RefusalsComeBeforeAnyConnection) {
  auto a = args();
  a.imunobiologico = "   ";
  EXPECT_THROW(v::build_busca_ativa("_vac", a), quorvel::common::InvalidValue);
  // Null, text that is no number, zero and a negative number: an id must be a positive whole
  // number.
  for (const json& id : {json(nullptr), json("abc"), json(0), json(-5)}) {
    EXPECT_THROW(v::build_busca_ativa_detail("_vac", detail(id)), quorvel::common::InvalidValue) << id.dump();
  }
  auto d = detail(101);
  d.imunobiologico = "";
  EXPECT_THROW(v::build_busca_ativa_detail("_vac", d), quorvel::common::InvalidValue);
  // The throws alone would also pass if the arguments were checked after connecting; this line is
  // what tests the order.
  EXPECT_TRUE(sem_sessoes("busca_ativa"));
}

TEST_F(VaccinationSearch, DetailReadsTheCalendarUnderBothBondTableNames) {
  // Of Ana's two child rows only the named one is listed, trimmed; the BCG row belongs to Bruno's
  // citizen. A late mark gives "atrasada". The adult row has none and gives "pendente", and its
  // null dose becomes an empty text.
  const json expected_pending = json::parse(R"([
    {"imunobiologico": "Tríplice viral", "dose": "D1", "grupo": "Crianças", "status": "atrasada",
     "descricao": "Dose atrasada no calendário do PEC"},
    {"imunobiologico": "dT adulto", "dose": "", "grupo": "Adultos", "status": "pendente",
     "descricao": "Dose pendente no calendário do PEC"}])");
  for (const bool renamed : {false, true}) {
    if (renamed) {
      // The second pass also loses a column, so the bond must be read without relying on
      // st_reprocessar_vinculo.
      pec->exec("ALTER TABLE tb_acomp_cidadaos_vinculados RENAME TO tb_ods_cidadaos_vinculados;"
                "ALTER TABLE tb_ods_cidadaos_vinculados DROP COLUMN st_reprocessar_vinculo;");
    }
    auto a = detail("101");
    // The dose narrows only the target's status; the registered vaccines below still list both
    // doses.
    a.dose = "2ª Dose";
    const json r = v::build_busca_ativa_detail("_vac", a);
    EXPECT_EQ(r["calendario_status"], "disponivel") << renamed;
    EXPECT_EQ(r["vacinas_ausentes"], expected_pending) << renamed;
    EXPECT_EQ(r["alvo"]["status"], "vacinado");
    EXPECT_EQ(r["paciente"]["cidadao"], "Ana Lima");
    EXPECT_EQ(r["paciente"]["cpf"], "52998224725");
    EXPECT_EQ(r["paciente"]["nascimento"], "2000-03-15");
    EXPECT_EQ(r["paciente"]["idade"], 24);
    ASSERT_EQ(r["vacinas_registradas"].size(), 2u);
    // The detail lists the newest vaccine first, while the search shows the earliest match.
    EXPECT_EQ(r["vacinas_registradas"][0]["data"], 20240210);
    // The empty lot in the row shows as a dash.
    EXPECT_EQ(r["vacinas_registradas"][0]["lote"], "-");
    EXPECT_EQ(r["vacinas_registradas"][0]["registro_anterior"], true);
    EXPECT_EQ(r["vacinas_registradas"][0]["local_aplicacao"], "Deltoide esquerdo");
    EXPECT_EQ(r["vacinas_registradas"][1]["data_br"], "10/01/2024");
    EXPECT_EQ(r["vacinas_registradas"][1]["estrategia"], "Rotina");
  }
  // Later tests read the calendar from this same PEC, so the first name and the dropped column
  // come back.
  pec->exec("ALTER TABLE tb_ods_cidadaos_vinculados RENAME TO tb_acomp_cidadaos_vinculados;"
            "ALTER TABLE tb_acomp_cidadaos_vinculados ADD COLUMN st_reprocessar_vinculo integer NOT NULL DEFAULT 0;");
}

TEST_F(VaccinationSearch, DetailWithoutCalendarExplainsTheCut) {
  struct Case {
    json id;
    std::optional<std::vector<std::string>> ines;
    std::string inicio, fim;
    std::string escopo_tail;
  };
  // The scope's sentence is fixed up to the vaccine's name; each case's tail adds the dose and the
  // window actually applied.
  const std::string head = "Calendário vacinal do PEC indisponível para este cidadão. A ausência considera somente Hepatite B";
  const std::vector<Case> cases = {
      // Bruno's citizen is bound to no team.
      {102, std::nullopt, "", "", " (qualquer dose), sem limite de data. Não avalia o calendário vacinal completo."},
      // Carla has no PEC citizen id.
      {103, std::vector<std::string>{"0000000101"}, "2024-01-01", "2024-02-31",
       " (qualquer dose), desde 01/01/2024. Não avalia o calendário vacinal completo."},
  };
  for (const auto& c : cases) {
    auto a = detail(c.id, c.ines);
    a.data_vacina_inicio = c.inicio;
    // 2024-02-31 does not exist, so Carla's window has no end: the scope tells only its start and
    // data_fim comes back empty.
    a.data_vacina_fim = c.fim;
    const json r = v::build_busca_ativa_detail("_vac", a);
    EXPECT_EQ(r["calendario_status"], "indisponivel");
    // Bruno's citizen does have a late BCG row in the child projection, but without a bond to a
    // team it must not be shown.
    EXPECT_EQ(r["vacinas_ausentes"], json::array());
    EXPECT_EQ(r["ausencia_escopo"], head + c.escopo_tail);
    EXPECT_EQ(r["alvo"]["status"], "nao_vacinado");
    EXPECT_EQ(r["alvo"]["data_fim"], "");
  }
  // The name is resolved from the CDS registration here too, as in the list.
  EXPECT_EQ(v::build_busca_ativa_detail("_vac", detail(103))["paciente"]["cidadao"], "Carla Dias");
}

TEST_F(VaccinationSearch, DetailKeepsToTheUsersTeams) {
  // Another team, no team and a blank team must all hide Ana, who belongs to team 0000000101.
  for (const auto& ines : {std::vector<std::string>{"0000000202"}, std::vector<std::string>{}, std::vector<std::string>{" "}}) {
    try {
      v::build_busca_ativa_detail("_vac", detail(101, ines));
      // Without this a call that returned her data would skip the catch and the test would pass.
      ADD_FAILURE() << "found outside the teams";
    } catch (const quorvel::common::InvalidValue& e) {
      // The text is compared because InvalidValue also stands for a bad id or a blank vaccine; the
      // type alone would not show that the teams refused her.
      EXPECT_STREQ(e.what(), "Pessoa não encontrada neste recorte de acesso.");
    }
  }
}

TEST_F(VaccinationSearch, UnpopulatedProjectionsMakeTheCalendarUnavailable) {
  // PostgreSQL refuses to read a materialized view that was never populated; the detail must still
  // answer, with the calendar told as unavailable.
  quorvel::testing::materialize_calendar_projections(pec->name(), false);
  EXPECT_EQ(v::build_busca_ativa_detail("_vac", detail(101))["calendario_status"], "indisponivel");
  // Now only the named projection is left unready. Ana has no row in it, yet the whole calendar is
  // unavailable, since a partial one would pass for complete.
  quorvel::testing::materialize_calendar_projections(pec->name(), true, "mv_busca_ativa_vacina_idoso");
  EXPECT_EQ(v::build_busca_ativa_detail("_vac", detail(101))["calendario_status"], "indisponivel");
  // Populating them all again brings the calendar back, which shows that the earlier state is not
  // remembered, and leaves the shared PEC as the suite set it up.
  quorvel::testing::materialize_calendar_projections(pec->name());
  EXPECT_EQ(v::build_busca_ativa_detail("_vac", detail(101))["calendario_status"], "disponivel");
}

}  // namespace
