// The staff nominal search over beneficiary rows written by hand: the
// DataTables answer, filters and flags, the team scope of a restricted
// user, and the CSV export byte for byte.
#include <gtest/gtest.h>

#include "support/pbf_world.hpp"

namespace quorvel::testing {
namespace {

using nlohmann::ordered_json;

class PbfSearch : public PbfWebWorld {
protected:
  void SetUp() override {
    clear_pbf();
    db::execute("DELETE FROM public.cd_usuario_equipes");
    // An adult followed up (regular), a child missing the vaccination (irregular), a pregnant
    // woman without DUM (irregular), and a row of another period.
    db::execute(
        "INSERT INTO public.cd_beneficiario_pec_cidadea (cd_vigencia, cd_nome, cd_nis, cd_cpf, cd_cns, cd_dt_nasc, "
        "sexo, st_obrigatorio, idade, st_acomp, st_gestante, st_prenatal, st_vacina, peso, altura, dt_atualizacao, "
        "co_cidadao_master, nu_ine, sistema_acomp) VALUES "
        "('202501', 'ANA ADULTA', '{11111111111}', '{111.444.777-35}', NULL, '1990-01-01', 'FEMININO', TRUE, 35, "
        "'SIM', 'NAO', 'NAO', NULL, 60.0, 1.65, '2025-03-01', '101', '0000000011', NULL), "
        "('202501', '=BIA CRIANCA', '{22222222222}', '{}', '{898001160660003}', '2020-05-05', 'FEMININO', TRUE, 4, "
        "'SIM', 'NAO', 'NAO', NULL, 18.5, 1.0, '2025-03-01', NULL, '0000000022', ''), "
        "('202501', 'CAROL GESTANTE', '{33333333333}', NULL, NULL, '1998-02-02', 'FEMININO', TRUE, 27, 'SIM', "
        "'SIM', 'SIM', 'SIM', 70, 1.7, '2025-03-01', '103', '0000000011', 'CDS'), "
        "('202402', 'DORA ANTIGA', '{44444444444}', NULL, NULL, NULL, NULL, NULL, NULL, 'NAO', NULL, NULL, NULL, "
        "NULL, NULL, NULL, NULL, NULL, NULL)");
  }
  void TearDown() override { db::execute("DELETE FROM public.cd_usuario_equipes"); }

  Answer search(const std::string& query) {
    WebClient c(installed_app());
    sign_in(c, "usuario", "usuario1", "cidadea");
    return c.get("/painel/pbf_saude/search?vigencia=2025-01&" + query);
  }
  static std::vector<std::string> names(const ordered_json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["cd_nome"].get<std::string>());
    return out;
  }
};

TEST_F(PbfSearch, DataTablesPagesFiltersAndFlags) {
  // Ordered by age (column 7) so the collation of names plays no part.
  const ordered_json page = search("draw=3&start=0&length=2&order_column=7").json_body();
  EXPECT_EQ(page["draw"], 3);
  EXPECT_EQ(page["recordsTotal"], 3);
  EXPECT_EQ(page["recordsFiltered"], 3);
  EXPECT_EQ(names(page["data"]), (std::vector<std::string>{"=BIA CRIANCA", "CAROL GESTANTE"}));
  EXPECT_EQ(page["data"][0]["pbf_regular"], "NO");
  EXPECT_EQ(page["data"][0]["sistema_acomp"], "e-SUS APS");
  const ordered_json rest = search("draw=4&start=2&length=2&order_column=7").json_body();
  ASSERT_EQ(names(rest["data"]), (std::vector<std::string>{"ANA ADULTA"}));
  EXPECT_EQ(rest["data"][0]["pbf_regular"], "SIM");
  EXPECT_EQ(rest["data"][0]["cd_cpf"], "11144477735");

  const struct {
    std::string query;
    std::vector<std::string> expected;
  } cases[] = {
      {"pbf_correto=SIM", {"ANA ADULTA"}},
      {"pbf_correto=NO", {"=BIA CRIANCA", "CAROL GESTANTE"}},
      {"cd_nis=333.333.333-33", {"CAROL GESTANTE"}},
      {"crianca=SIM", {"=BIA CRIANCA"}},
      {"crianca=sim", {"=BIA CRIANCA", "CAROL GESTANTE", "ANA ADULTA"}},  // only "SIM" is a flag
      {"identificado_no_pec=NAO", {"=BIA CRIANCA"}},
      {"st_gestante=SIM", {"CAROL GESTANTE"}},
      {"search[value]=8980011", {"=BIA CRIANCA"}},
      {"order_dir=DESC", {"ANA ADULTA", "CAROL GESTANTE", "=BIA CRIANCA"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(names(search("draw=1&order_column=7&" + c.query).json_body()["data"]), c.expected) << c.query;

  const Answer plain = search("cd_nome=zzz");
  EXPECT_EQ(plain.json_body(), (ordered_json{{"status", "no_result"}}));
  EXPECT_EQ(plain.header("Cache-Control"), "no-store");
  EXPECT_EQ(search("draw=1").status, 200);
  // A search or name of more than 200 characters is refused before any statement.
  for (const char* key : {"search[value]", "search_value", "cd_nome"}) {
    const Answer refused = search(std::string("draw=1&") + key + "=" + std::string(100000, 'a'));
    EXPECT_EQ(refused.status, 400) << key;
    EXPECT_EQ(refused.json_body(),
              (ordered_json{{"status", false}, {"message", "A busca aceita no máximo 200 caracteres."}}))
        << key;
  }
  EXPECT_EQ(search("draw=1&search_value=" + std::string(200, 'a')).json_body()["recordsFiltered"], 0);
  // Without a staff session the staff list is refused as the session it lacks (the page then says the
  // session ended); only a request that names a NIS would be a public lookup.
  const Answer anonymous = WebClient(installed_app()).get("/painel/pbf_saude/search?vigencia=202403&draw=1");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.json_body(), (ordered_json{{"detail", "Sessao nao autenticada."}}));
  EXPECT_EQ(search("vigencia=202403&x=1").json_body()["status"], "isset");
}

// The units' CNES filters compare numbers: written with leading zeros they
// find the unit, and a value that is no number fails the search in its
// words. The period is every digit given: a date names no period.
TEST_F(PbfSearch, UnitFiltersCompareNumbersAndThePeriodIsEveryDigitGiven) {
  db::execute("UPDATE public.cd_beneficiario_pec_cidadea SET cnes_vinculo = 12345, cnes_acomp = 67890 "
              "WHERE cd_nome = 'ANA ADULTA'");
  db::execute("UPDATE public.cd_beneficiario_pec_cidadea SET cnes_vinculo = 67890, cnes_acomp = 12345 "
              "WHERE cd_nome = 'CAROL GESTANTE'");
  const struct {
    std::string query;
    std::vector<std::string> expected;
  } found[] = {
      {"cnes_vinculo=0012345", {"ANA ADULTA"}},
      {"cnes_vinculo=12345", {"ANA ADULTA"}},
      {"cnes_acomp=0012345", {"CAROL GESTANTE"}},
      {"cnes_acomp=0067890&cnes_vinculo=12345", {"ANA ADULTA"}},
      {"cnes_acomp=99", {}},
  };
  for (const auto& c : found)
    EXPECT_EQ(names(search("draw=1&order_column=7&" + c.query).json_body()["data"]), c.expected) << c.query;
  for (const char* query : {"cnes_vinculo=abc", "cnes_acomp=12a", "cnes_vinculo=1.5"}) {
    const Answer failed = search(std::string("draw=1&") + query);
    EXPECT_EQ(failed.status, 200) << query;
    EXPECT_EQ(failed.json_body()["status"], false) << query << " " << failed.body;
    EXPECT_EQ(failed.json_body()["message"], "Erro ao consultar lista nominal do PBF.") << query;
    EXPECT_FALSE(failed.json_body().contains("data")) << query;
  }

  for (const char* vigencia : {"2025-01-15", "2025011"}) {
    WebClient c(installed_app());
    sign_in(c, "usuario", "usuario1", "cidadea");
    const ordered_json page = c.get(std::string("/painel/pbf_saude/search?draw=1&vigencia=") + vigencia).json_body();
    EXPECT_EQ(page["recordsTotal"], 0) << vigencia;
    EXPECT_EQ(page["data"], ordered_json::array()) << vigencia;
    EXPECT_EQ(c.get(std::string("/painel/pbf_saude/search?vigencia=") + vigencia).json_body(),
              (ordered_json{{"status", "no_result"}}))
        << vigencia;
  }
}

TEST_F(PbfSearch, ARestrictedUserNeverSeesAnotherTeamsRows) {
  db::execute("INSERT INTO public.cd_usuario_equipes (id_usuario, id_cliente, nu_ine, no_equipe) VALUES ($1, $2, "
              "'0000000022', 'Equipe Verde')",
              {usuario_, cidade_a_});
  const ordered_json page = search("draw=1&length=500").json_body();
  EXPECT_EQ(page["recordsTotal"], 1);
  EXPECT_EQ(names(page["data"]), (std::vector<std::string>{"=BIA CRIANCA"}));
  // A NIS of another team's row finds nothing, in the list and in the export.
  EXPECT_EQ(search("cd_nis=11111111111").json_body()["status"], "no_result");
  const std::string csv = search("export_csv=1&cd_nis=11111111111").body;
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 1);
}

TEST_F(PbfSearch, CsvExportByteForByte) {
  const Answer a = search("export_csv=SIM&order_column=7");
  EXPECT_EQ(a.header("Content-Disposition"), "attachment; filename=\"pbf-202501.csv\"");
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  EXPECT_EQ(a.body,
            "\xEF\xBB\xBF"
            "Regular;Identificação no PEC;NIS;CPF;CNS;Nome;Nascimento;Idade;Sexo;Obrigatório;Acompanhamento;Gestante;"
            "Peso;Altura;Vacinação;Atualização\r\n"
            "NO;NÃO;22222222222;;898001160660003;'=BIA CRIANCA;2020-05-05;4;FEMININO;SIM;SIM;NAO;18.5;1.0;;2025-03-01\r\n"
            "NO;SIM;33333333333;;;CAROL GESTANTE;1998-02-02;27;FEMININO;SIM;SIM;SIM;70.0;1.7;SIM;2025-03-01\r\n"
            "SIM;SIM;11111111111;11144477735;;ANA ADULTA;1990-01-01;35;FEMININO;SIM;SIM;NAO;60.0;1.65;;2025-03-01\r\n");
}

// The export of a period whose last load did not end is refused with the
// notice the staff page shows, and writes no file of the rows it left; once
// a load ends the file is the period's again.
TEST_F(PbfSearch, TheExportOfAPeriodWhoseLoadDidNotEndIsRefusedWithTheNotice) {
  const struct {
    std::string how;
    std::string aviso;
  } cases[] = {
      {"error", "Erro na última carga: o PEC não respondeu."},
      {"running", "Carga em andamento (etapa BENEFICIARIO): os números desta vigência aparecem quando ela terminar."},
      {"interrompida",
       "A última carga desta vigência não terminou (etapa CIDADAO_PEC pendente): execute a carga novamente."},
  };
  for (const auto& c : cases) {
    leave_last_load(c.how, PBF_BASE, "o PEC não respondeu.");
    const Answer a = search("export_csv=1");
    EXPECT_EQ(a.status, 409) << c.how << " " << a.body;
    EXPECT_EQ(a.header("Content-Disposition"), "") << c.how;
    EXPECT_EQ(a.body.find("ANA ADULTA"), std::string::npos) << c.how;
    EXPECT_EQ(a.json_body(), (ordered_json{{"status", false}, {"message", c.aviso}})) << c.how;
  }
  leave_last_load("success");
  const Answer ended = search("export_csv=1");
  EXPECT_EQ(ended.status, 200) << ended.body;
  EXPECT_EQ(ended.header("Content-Disposition"), "attachment; filename=\"pbf-202501.csv\"");
  EXPECT_EQ(std::count(ended.body.begin(), ended.body.end(), '\n'), 4);  // the header and the period's three rows
}

}  // namespace
}  // namespace quorvel::testing
