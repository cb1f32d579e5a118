// The PBF dashboard figures and filters on a hand-made beneficiary table, the
// update label from the load's progress records, and the cache bundle.
#include <gtest/gtest.h>

#include <string>

#include "support/web_fixture.hpp"
#include "web/pages/pbf_dashboard.hpp"

namespace web = quorvel::web;
namespace db = quorvel::db;
using json = nlohmann::ordered_json;

namespace {

const char* kStages[] = {"BENEFICIARIO", "CIDADAO_PEC", "FAI", "FVDT", "FAC", "FP", "VINCULO", "ACOMP"};

class PbfDashboard : public quorvel::testing::WebDatabase {
protected:
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    own_->exec(
        "CREATE TABLE public.cd_beneficiario_pec_cidadea (id BIGSERIAL PRIMARY KEY, cd_vigencia VARCHAR(6) NOT NULL, "
        "cd_nome TEXT NOT NULL DEFAULT 'x', cd_dt_nasc DATE, sexo TEXT, st_obrigatorio BOOLEAN, st_acomp TEXT, "
        "motivo_acomp TEXT, st_gestante TEXT, dt_dum DATE, st_prenatal TEXT, motivo_prenatal TEXT, peso DOUBLE "
        "PRECISION, altura DOUBLE PRECISION, motivo_pesoaltura TEXT, st_vacina TEXT, motivo_vacina TEXT, "
        "dt_atualizacao DATE, co_cidadao_master TEXT, nu_ine TEXT, no_equipe TEXT, nu_cnes TEXT, no_unidade_saude "
        "TEXT, nu_micro_area TEXT)");
    // cd_vigencia, nascimento, sexo, obrigatorio, acomp, motivo_acomp, gestante, dum, prenatal, peso, altura,
    // vacina, motivo_vacina, atualizacao, master, ine, equipe, cnes, unidade, micro-area
    own_->exec(
        "INSERT INTO public.cd_beneficiario_pec_cidadea (cd_vigencia, cd_dt_nasc, sexo, st_obrigatorio, st_acomp, "
        "motivo_acomp, st_gestante, dt_dum, st_prenatal, peso, altura, st_vacina, motivo_vacina, dt_atualizacao, "
        "co_cidadao_master, nu_ine, no_equipe, nu_cnes, no_unidade_saude, nu_micro_area) VALUES "
        // R1: seventh birthday on the first day of the period: a child, followed up.
        "('202601', '2019-01-01', 'F', TRUE, 'SIM', NULL, NULL, NULL, NULL, 20, 1.1, 'SIM', NULL, '2026-03-05', 'c1', "
        "'001', 'Equipe A', '111', 'UBS Centro', '01'),"
        // R2: seventh birthday the day before: older, mandatory, followed up.
        "('202601', '2018-12-31', 'M', TRUE, 'SIM', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '2026-02-01', "
        "NULL, '001', 'Equipe A', NULL, NULL, '01'),"
        // R3: pregnant adult without the last menstruation date: pending.
        "('202601', '1995-05-05', 'F', TRUE, 'SIM', NULL, 'SIM', NULL, 'SIM', NULL, NULL, NULL, NULL, NULL, 'c3', "
        "'002', 'Equipe B', '222', NULL, '02 '),"
        // R4: mandatory, no birth date: pending, a registration reason.
        "('202601', NULL, 'F', TRUE, 'SIM', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '002', "
        "'Equipe B', NULL, NULL, NULL),"
        // R5: a child with nothing registered; another team of the same name.
        "('202601', '2020-06-01', 'M', TRUE, NULL, '  Ausente  ', NULL, NULL, NULL, NULL, NULL, NULL, 'Sem cartão', "
        "NULL, NULL, '003', 'Equipe A', '111', 'Anexo', '01'),"
        // R6: not mandatory, older, followed up.
        "('202601', '1980-01-01', 'M', FALSE, 'SIM', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, '001', "
        "'Equipe A', NULL, NULL, NULL),"
        // R7: mandatory flag unknown: never followed up; no team.
        "('202601', '1980-01-01', NULL, NULL, 'SIM', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL, NULL, NULL),"
        // R8: another period.
        "('202502', '2020-01-01', 'F', TRUE, 'SIM', NULL, NULL, NULL, NULL, 1, 1, 'SIM', NULL, '2026-06-01', NULL, "
        "'001', 'Equipe A', NULL, NULL, '09'),"
        // R9: a pregnant child, followed up by the prenatal rule.
        "('202601', '2021-01-01', 'F', TRUE, 'SIM', NULL, 'SIM', '2025-12-01', 'SIM', NULL, NULL, NULL, NULL, NULL, "
        "NULL, '002', 'Equipe B', NULL, NULL, '02')");
  }
  void SetUp() override {
    own_->exec("DELETE FROM public.pbf_saude_controle");
    own_->exec("DELETE FROM public.quorvel_dashboard_summary_cache");
  }
  static json ctx(json ines = json::array()) {
    json c = {{"base_suffix", "_cidadea"}};
    if (!ines.empty()) c["equipes_permitidas"] = {{"restricted", true}, {"ines", ines}, {"labels", json::object()}};
    return c;
  }
  // All eight stages successful, ACOMP the last by `acomp_offset` minutes.
  static void complete_load(int acomp_offset = 1, int rows = 9) {
    for (const char* s : kStages) {
      const bool acomp = std::string(s) == "ACOMP";
      own_->exec("INSERT INTO public.pbf_saude_controle (base, vigencia, etapa, status, last_success_at, "
                 "rows_processed) VALUES ('_cidadea', '202601', '" +
                 std::string(s) + "', 'success', TIMESTAMPTZ '2026-03-10 12:00:00+00' + interval '" +
                 std::to_string(acomp ? acomp_offset : 0) + " minutes', " + std::to_string(rows) +
                 ") ON CONFLICT (base, vigencia, etapa) DO UPDATE SET status = EXCLUDED.status, last_success_at = "
                 "EXCLUDED.last_success_at, rows_processed = EXCLUDED.rows_processed");
    }
  }
  static long long cache_rows() {
    return db::fetch_one("SELECT count(*) AS n FROM public.quorvel_dashboard_summary_cache")->at("n").get<long long>();
  }
};

TEST_F(PbfDashboard, FiguresOfThePeriod) {
  const json d = web::_pbf_dashboard_data(ctx(), "202601");
  EXPECT_EQ(d["beneficiarios"].size(), 2u);
  EXPECT_EQ(d["beneficiarios"]["Obrigatório"], 6);
  EXPECT_EQ(d["beneficiarios"]["Não obrigatório"], 2);
  EXPECT_EQ(d["perfil"].dump(), json({{"Criança", 3}, {"Gestante", 1}, {"Outros", 4}}).dump());
  EXPECT_EQ(d["perfil_ob"].dump(), json({{"Criança", 3}, {"Gestante", 1}, {"Outros", 2}}).dump());
  EXPECT_EQ(d["acompanhado"]["Realizado"], 4);
  EXPECT_EQ(d["acompanhado"]["Pendente"], 4);
  EXPECT_EQ(d["acompanhado_obrigatorio"]["Realizado"], 3);
  EXPECT_EQ(d["acompanhado_obrigatorio"]["Pendente"], 3);
  EXPECT_EQ(d["identificados"].dump(), json({{"Identificados", 2}, {"Não identificados", 6}}).dump());
  EXPECT_EQ(d["por_equipe"], json::parse(R"([{"label": "Equipe B", "realizado": 1, "pendente": 2},
                                              {"label": "Equipe A", "realizado": 2, "pendente": 1}])"));
  EXPECT_EQ(d["por_micro_area"], json::parse(R"([{"label": "01", "realizado": 2, "pendente": 1},
                                                  {"label": "02", "realizado": 1, "pendente": 1},
                                                  {"label": "Sem identificação", "realizado": 0, "pendente": 1}])"));
  EXPECT_EQ(d["motivos"], json::parse(R"([
      {"grupo": "Acompanhamento", "motivo": "Ausente", "total": 1},
      {"grupo": "Cadastro", "motivo": "Data de nascimento não informada", "total": 1},
      {"grupo": "Gestação", "motivo": "Data da última menstruação não informada", "total": 1},
      {"grupo": "Peso e altura", "motivo": "Peso ou altura não registrados", "total": 1},
      {"grupo": "Vacina", "motivo": "Sem cartão", "total": 1}])"));

  // Restricted to the teams 002 and 003 (blanks and empty codes dropped).
  const json r = web::_pbf_dashboard_data(ctx({" 002 ", "003", ""}), "202601");
  EXPECT_EQ(r["beneficiarios"].dump(), json({{"Obrigatório", 4}}).dump());
  EXPECT_EQ(r["perfil"].dump(), json({{"Criança", 2}, {"Gestante", 1}, {"Outros", 1}}).dump());
  EXPECT_EQ(r["acompanhado"]["Realizado"], 1);
  EXPECT_EQ(r["acompanhado"]["Pendente"], 3);
  EXPECT_EQ(r["identificados"].dump(), json({{"Identificados", 1}, {"Não identificados", 3}}).dump());
  EXPECT_EQ(r["por_equipe"], json::parse(R"([{"label": "Equipe B", "realizado": 1, "pendente": 2},
                                              {"label": "Equipe A", "realizado": 0, "pendente": 1}])"));

  const json empty = web::pbf_empty_dashboard();
  for (const char* bad : {"000000", "2026", "2026a1", "202603"}) EXPECT_EQ(web::_pbf_dashboard_data(ctx(), bad), empty) << bad;
  EXPECT_EQ(web::_pbf_dashboard_data(json::object(), "202601"), empty);
  EXPECT_EQ(web::_pbf_dashboard_data(ctx(), "202501"), empty);  // no rows: the same shape
  EXPECT_EQ(web::_pbf_dashboard_data({{"base_suffix", "_cidadeb"}}, "202601"), empty);  // no table
}

TEST_F(PbfDashboard, FiltersAndUpdateLabel) {
  json f = web::_pbf_filters_and_update(ctx(), "202601");
  EXPECT_EQ(f["sexo"], json::parse(R"([{"sexo": "F"}, {"sexo": "M"}])"));
  EXPECT_EQ(web::_pbf_select_options(f["unidade"], "nu_cnes", "label"),
            "<option value='' selected>Todos</option>\n<option value='111'>111 - Anexo</option>\n"
            "<option value='222'>222</option>");
  EXPECT_EQ(web::_pbf_select_options(f["equipe"], "nu_ine", "label"),
            "<option value='' selected>Todos</option>\n<option value='001'>001 - Equipe A</option>\n"
            "<option value='002'>002 - Equipe B</option>\n<option value='003'>003 - Equipe A</option>");
  EXPECT_EQ(web::_pbf_select_options(f["ma"], "nu_micro_area"),
            "<option value='' selected>Todos</option>\n<option value='01'>01</option>\n<option value='02'>02</option>");
  EXPECT_EQ(f["dt_atualizacao"], "05/03/2026");
  EXPECT_EQ(web::_pbf_filters_and_update(ctx({"002"}), "202601")["sexo"], json::parse(R"([{"sexo": "F"}])"));
  EXPECT_EQ(web::_pbf_select_options(json::parse(R"([{"v": "B"}, {"v": "A"}, {"v": " B "}, {"v": "<'"}])"), "v"),
            "<option value='' selected>Todos</option>\n<option value='B'>B</option>\n<option value='A'>A</option>\n"
            "<option value='&lt;&#x27;'>&lt;&#x27;</option>");
  EXPECT_EQ(web::_pbf_filters_and_update(ctx(), "000000"), web::pbf_empty_filters());
  EXPECT_EQ(web::_pbf_filters_and_update(ctx(), "202603")["dt_atualizacao"], "00/00/0000");

  complete_load();
  EXPECT_EQ(web::_pbf_completed_update_label("_cidadea", "202601"), std::make_pair(true, std::string("10/03/2026")));
  EXPECT_EQ(web::_pbf_filters_and_update(ctx(), "202601")["dt_atualizacao"], "10/03/2026");
  complete_load(0);  // ACOMP at the same instant as the others: complete
  EXPECT_EQ(web::_pbf_completed_update_label("_cidadea", "202601").second, "10/03/2026");
  complete_load(-1);  // another stage succeeded after ACOMP
  EXPECT_EQ(web::_pbf_completed_update_label("_cidadea", "202601").second, "Carga não concluída");
  complete_load();
  own_->exec("UPDATE public.pbf_saude_controle SET last_success_at = NULL WHERE etapa = 'FAI'");
  EXPECT_EQ(web::_pbf_filters_and_update(ctx(), "202601")["dt_atualizacao"], "Carga não concluída");
  EXPECT_EQ(web::_pbf_completed_update_label("_cidadeb", "202601"), std::make_pair(false, std::string()));
  EXPECT_EQ(web::_pbf_update_date_label("2026-03-05T23:10:00Z"), "05/03/2026");
  EXPECT_EQ(web::_pbf_update_date_label(" ontem "), "ontem");
}

// The list's bond and follow-up filters: offered only where the period's
// rows (within the user's teams) carry a value, the units with their names.
TEST_F(PbfDashboard, BondFiltersOfferWhatTheRowsCarry) {
  const json none = json::parse(
      R"({"cnes_vinculo": [], "cnes_acomp": [], "prof_vinculo": false, "prof_acomp": false})");
  EXPECT_EQ(web::_pbf_filters_and_update(ctx(), "202601")["vinculos"], none);  // the table lacks the columns
  own_->exec("ALTER TABLE public.cd_beneficiario_pec_cidadea ADD COLUMN cnes_vinculo BIGINT, ADD COLUMN "
             "cnes_vinculo_nome TEXT, ADD COLUMN prof_vinculo TEXT, ADD COLUMN cnes_acomp BIGINT, ADD COLUMN "
             "cnes_acomp_nome TEXT, ADD COLUMN prof_acomp TEXT");
  EXPECT_EQ(web::_pbf_filters_and_update(ctx(), "202601")["vinculos"], none);  // no load filled them
  // R1 (team 001) bonded to unit 111; R3 (team 002) followed up at 222 by a
  // named professional; R5 (team 003) at 111 too; a blank professional and
  // a row of another period count for nothing.
  own_->exec("UPDATE public.cd_beneficiario_pec_cidadea SET cnes_vinculo = 111, cnes_vinculo_nome = 'UBS Centro', "
             "prof_vinculo = '  ' WHERE cd_dt_nasc = '2019-01-01'");
  own_->exec("UPDATE public.cd_beneficiario_pec_cidadea SET cnes_acomp = 222, cnes_acomp_nome = 'UBS Sul', prof_acomp "
             "= 'Dra. Ana' WHERE cd_dt_nasc = '1995-05-05'");
  own_->exec("UPDATE public.cd_beneficiario_pec_cidadea SET cnes_vinculo = 111 WHERE cd_dt_nasc = '2020-06-01'");
  own_->exec("UPDATE public.cd_beneficiario_pec_cidadea SET cnes_vinculo = 999, prof_vinculo = 'Outro' WHERE "
             "cd_vigencia = '202502'");
  EXPECT_EQ(web::_pbf_filters_and_update(ctx(), "202601")["vinculos"], json::parse(R"({
      "cnes_vinculo": [{"cnes_vinculo": "111", "label": "111 - UBS Centro"}],
      "cnes_acomp": [{"cnes_acomp": "222", "label": "222 - UBS Sul"}],
      "prof_vinculo": false, "prof_acomp": true})"));
  EXPECT_EQ(web::_pbf_filters_and_update(ctx({"002"}), "202601")["vinculos"], json::parse(R"({
      "cnes_vinculo": [], "cnes_acomp": [{"cnes_acomp": "222", "label": "222 - UBS Sul"}],
      "prof_vinculo": false, "prof_acomp": true})"));
  EXPECT_EQ(web::_pbf_filters_and_update(ctx(), "202502")["vinculos"], json::parse(R"({
      "cnes_vinculo": [{"cnes_vinculo": "999", "label": "999"}], "cnes_acomp": [],
      "prof_vinculo": true, "prof_acomp": false})"));
  own_->exec("ALTER TABLE public.cd_beneficiario_pec_cidadea DROP COLUMN cnes_vinculo, DROP COLUMN cnes_vinculo_nome, "
             "DROP COLUMN prof_vinculo, DROP COLUMN cnes_acomp, DROP COLUMN cnes_acomp_nome, DROP COLUMN prof_acomp");
}

TEST_F(PbfDashboard, CacheBundle) {
  // No progress records: built on every view, never stored.
  auto [sig, running, complete] = web::_pbf_dashboard_cache_signature("_cidadea", "202601");
  EXPECT_FALSE(running);
  EXPECT_FALSE(complete);
  EXPECT_EQ(sig["controls"].size(), 8u);
  EXPECT_EQ(sig["controls"][0]["status"], "pending");
  json b = web::_pbf_dashboard_bundle(ctx(), "202601");
  EXPECT_EQ(b["dashboard"]["beneficiarios"]["Obrigatório"], 6);
  EXPECT_EQ(cache_rows(), 0);
  web::_pbf_dashboard_bundle(ctx(), "000000");
  EXPECT_EQ(cache_rows(), 0);

  // A complete load whose dashboard fails to build: shown empty, not stored.
  complete_load();
  own_->exec("ALTER TABLE public.cd_beneficiario_pec_cidadea RENAME COLUMN motivo_vacina TO motivo_vacina_x");
  b = web::_pbf_dashboard_bundle(ctx(), "202601");
  EXPECT_EQ(b["dashboard"], web::pbf_empty_dashboard());
  EXPECT_EQ(cache_rows(), 0);
  own_->exec("ALTER TABLE public.cd_beneficiario_pec_cidadea RENAME COLUMN motivo_vacina_x TO motivo_vacina");
  // The next good view stores it.
  b = web::_pbf_dashboard_bundle(ctx(), "202601");
  EXPECT_EQ(cache_rows(), 1);
  auto row = db::fetch_one("SELECT scope_key, source_rows FROM public.quorvel_dashboard_summary_cache");
  EXPECT_EQ((*row)["scope_key"], "all");
  EXPECT_EQ((*row)["source_rows"], 8);

  // Served as stored while the load state stays: a new row is not seen.
  own_->exec("INSERT INTO public.cd_beneficiario_pec_cidadea (cd_vigencia, st_obrigatorio) VALUES ('202601', TRUE)");
  EXPECT_EQ(web::_pbf_dashboard_bundle(ctx(), "202601")["dashboard"]["beneficiarios"]["Obrigatório"], 6);
  // A stage running: the stored copy with the label of the progress records.
  own_->exec("UPDATE public.pbf_saude_controle SET status = 'Running' WHERE etapa = 'VINCULO'");
  b = web::_pbf_dashboard_bundle(ctx(), "202601");
  EXPECT_EQ(b["dashboard"]["beneficiarios"]["Obrigatório"], 6);
  EXPECT_EQ(b["filters"]["dt_atualizacao"], "Carga não concluída");
  // The rerun done (progress moved): rebuilt and replaced.
  complete_load(2, 10);
  EXPECT_EQ(web::_pbf_dashboard_bundle(ctx(), "202601")["dashboard"]["beneficiarios"]["Obrigatório"], 7);
  EXPECT_EQ(db::fetch_one("SELECT source_rows FROM public.quorvel_dashboard_summary_cache")->at("source_rows"), 9);
  // Statuses in capitals count; a restricted scope gets its own entry, shared whatever the order of the codes.
  own_->exec("UPDATE public.pbf_saude_controle SET status = 'SUCCESS'");
  EXPECT_TRUE(std::get<2>(web::_pbf_dashboard_cache_signature("_cidadea", "202601")));
  web::_pbf_dashboard_bundle(ctx({"003", "002"}), "202601");
  web::_pbf_dashboard_bundle(ctx({"002", "003"}), "202601");
  EXPECT_EQ(cache_rows(), 2);
  // The warm-up rebuilds the whole-municipality entry even when it matched.
  own_->exec("UPDATE public.quorvel_dashboard_summary_cache SET source_rows = 0 WHERE scope_key = 'all'");
  web::warm_pbf_dashboard_cache("cidadea", "202601");
  EXPECT_EQ(db::fetch_one("SELECT source_rows FROM public.quorvel_dashboard_summary_cache WHERE scope_key = "
                          "'all'")->at("source_rows"),
            9);
  EXPECT_THROW(web::warm_pbf_dashboard_cache("!!", "202601"), std::invalid_argument);
  own_->exec("DELETE FROM public.cd_beneficiario_pec_cidadea WHERE cd_nome = 'x' AND cd_dt_nasc IS NULL AND nu_ine IS NULL "
             "AND sexo IS NULL AND st_acomp IS NULL");
}

}  // namespace
