// The vaccination active-search export over a small hand-made PEC: the CSV
// holds every person of the search with the status written for people, the
// PDF only the requested page, and a team-restricted user's file only her
// team's people.
#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "analytics/export.hpp"
#include "support/pec_connection_fixture.hpp"
#include "support/synthetic_vaccination.hpp"

namespace an = quorvel::analytics;
using json = nlohmann::ordered_json;

namespace quorvel::testing {
namespace {

// Reference date 2024-03-15. Team 0000000101: Ana Lima (Hepatite B on
// 2024-01-10) and Bia Melo (none); team 0000000202: Caio Nunes (none), with
// a phone number that starts with "+".
constexpr const char* ROWS = R"SQL(
INSERT INTO tb_dim_sexo (co_seq_dim_sexo, sg_sexo, ds_sexo) VALUES (2, 'M', 'Masculino'), (3, 'F', 'Feminino');
INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) VALUES (2, '0000000101', 'ESF Centro'), (3, '0000000202', 'ESF Vila');
INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, no_cidadao, nu_telefone_celular) VALUES
  (101, 'Ana Lima', '81999990000'), (102, 'Bia Melo', NULL), (103, 'Caio Nunes', '+5581988880000');
INSERT INTO tb_fat_cad_individual (co_seq_fat_cad_individual, co_fat_cidadao_pec, dt_nascimento, co_dim_sexo, nu_micro_area, co_dim_equipe, co_dim_tempo) VALUES
  (1, 101, '2000-03-15', 3, '03', 2, 20230101), (2, 102, '1995-05-20', 3, '04', 2, 20230101), (3, 103, '1980-01-01', 2, '', 3, 20230101);
INSERT INTO tb_fat_vacinacao (co_seq_fat_vacinacao, co_fat_cidadao_pec, co_dim_tempo) VALUES (1, 101, 20240110);
INSERT INTO tb_fat_vacinacao_vacina (co_seq_fat_vacinacao_vacina, co_fat_vacinacao, co_dim_imunobiologico, co_dim_dose_imunobiologico,
  co_dim_estrategia_vacinacao, no_lote, co_dim_unidade_saude, co_dim_profissional, co_dim_via_adm_vacina, co_dim_local_apl_vacina,
  co_dim_tipo_origem_dado_transp, st_registro_anterior, co_dim_tempo_vacina_aplicada, co_dim_cbo_prescritor,
  co_dim_cid_motivo_indicacao, st_pesquisa_clinica)
  VALUES (1, 1, 3, 2, 2, 'L1', 1, 1, 2, 2, 2, 0, 20240110, 1, 1, 0);
)SQL";

// What the export's file holds, read from its descriptor.
std::string content(const an::ExportFile& f) {
  std::string out;
  char buf[8192];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(f.fd(), buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

class BuscaAtivaExport : public EsusConexaoDb {
protected:
  static void SetUpTestSuite() {
    EsusConexaoDb::SetUpTestSuite();
    create_hand_vaccination_pec(pec->name());
    pec->exec(ROWS);
    materialize_calendar_projections(pec->name());
  }
  void SetUp() override {
    EsusConexaoDb::SetUp();
    cliente("_vacexp");
  }
};

TEST_F(BuscaAtivaExport, CsvHoldsEveryPersonAndPdfThePage) {
  const json payload = {{"format", "CSV"}, {"imunobiologico", "Hepatite B"}, {"status", "todos"},
                        {"data_referencia", "2024-03-15"}, {"page_size", 5}, {"page", 0}};
  const an::ExportFile csv = an::export_busca_ativa("_vacexp", payload, std::nullopt);
  EXPECT_EQ(csv.filename, "inteligencia-aps-busca-ativa-completo.csv");
  EXPECT_EQ(csv.media_type, "text/csv; charset=utf-8");
  // Not vaccinated first, then by name; "-" and "+" texts guarded.
  EXPECT_EQ(content(csv),
            "\xEF\xBB\xBF"
            "Cidadão;Idade;Sexo;Status;Dose;Data da vacina;Idade na vacina;Semanas de gestação na vacina;Telefone;"
            "Micro-área;Equipe\r\n"
            "Bia Melo;28;Feminino;Não vacinado;;;;;'-;04;ESF Centro\r\n"
            "Caio Nunes;44;Masculino;Não vacinado;;;;;'+5581988880000;'-;ESF Vila\r\n"
            "Ana Lima;24;Feminino;Vacinado;1ª Dose;10/01/2024;23;;81999990000;03;ESF Centro\r\n");

  // The team user's file holds her team only.
  const an::ExportFile mine = an::export_busca_ativa("_vacexp", payload, std::vector<std::string>{"0000000101"});
  const std::string text = content(mine);
  EXPECT_EQ(text.find("Caio Nunes"), std::string::npos);
  EXPECT_NE(text.find("Bia Melo"), std::string::npos);

  json pdf_payload = payload;
  pdf_payload["format"] = "pdf";
  const an::ExportFile pdf = an::export_busca_ativa("_vacexp", pdf_payload, std::nullopt);
  EXPECT_EQ(pdf.filename, "inteligencia-aps-busca-ativa-pagina-atual.pdf");
  EXPECT_EQ(content(pdf).rfind("%PDF-", 0), 0u);
  EXPECT_THROW(an::export_busca_ativa("_vacexp", json{{"format", "csv"}}, std::nullopt), std::invalid_argument);
}

}  // namespace
}  // namespace quorvel::testing
