// BPA-I generation from a hand-made PEC month of one unit: the unit lookup,
// the production rows of the three source forms, the filters, the SIA
// catalogue split, the CID-10 links, the file (read back by the independent
// checker), the regeneration from edited rows and the row-scope checks.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/http_error.hpp"
#include "db/error_text.hpp"
#include "pec/pool.hpp"
#include "platform/log.hpp"
#include "platform/signature.hpp"
#include "sia/bpai/cid10_links.hpp"
#include "sia/bpai/generation.hpp"
#include "sia/bpai/generator_settings.hpp"
#include "sia/bpai/payload.hpp"
#include "sia/bpai/production_query.hpp"
#include "sia/bpai/production_routes.hpp"
#include "sia/bpai/schema.hpp"
#include "sia/catalogue/store.hpp"
#include "sia/scope/row_scope.hpp"
#include "settings/store.hpp"
#include "support/bdsia_fixture.hpp"
#include "support/bpai_checker.hpp"
#include "support/bpai_dispatcher.hpp"
#include "support/bpai_month.hpp"
#include "support/client_tables.hpp"
#include "support/log_capture.hpp"
#include "support/pec_fixture.hpp"
#include "support/pec_schema.hpp"
#include "support/soon.hpp"
#include "support/synthetic_municipality.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// These come from the same helper set as the PEC month, so the links inserted in SetUp and the
// expected values name the patients whom the production rows carry.
const std::string CPF1 = bpai_month_cpf1(), CNS1 = bpai_month_cns1(), CNS2 = bpai_month_cns2();

// Reads in binary mode so that the CRLF ends and the byte offsets of the records survive. A file
// that cannot be opened gives an empty string, which then fails the size or content comparison of
// the caller.
std::string ler(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The PEC database and the client tables are made once for the suite. The catalogue, the output
// folder, the settings row and the CID-10 links are set up again for each test. A test that alters
// a shared table must therefore put it back itself.
class BpaiGeneration : public BpaiDispatcher {
protected:
  // The base class goes first because the statements after it already use the application database
  // and the client id it holds.
  static void SetUpTestSuite() {
    BpaiDispatcher::SetUpTestSuite();
    pec_ = std::make_unique<PecDatabase>("qbpaigen");
    fill_bpai_month(*pec_);
    {
      // Tables are created inside a migration scope, and the inner braces end it here. The tests
      // then run as ordinary requests, which do not create a missing settings table.
      db::SchemaMigrationScope scope;
      create_client_core_tables("cidadea");
      sia::_ensure_bpai_cid10_table();
    }
    // From here on the client's connection row leads to the database filled above, so both the
    // production query and the unit lookup read the hand-made month.
    point_integrador_at("cidadea", *pec_);
    // Generation refuses a client whose IBGE code is empty, and the unit lookup takes the same
    // code to tell the municipality's own units from others.
    db::execute("UPDATE public.cd_clientes SET co_ibge = '2611606' WHERE id_cliente = $1", {cidade_a_});
  }
  // Runs in the reverse order of the set-up: the pooled PEC sessions are closed before the
  // database object they point to is destroyed, and the base class goes last.
  static void TearDownTestSuite() {
    pec::fechar_tudo();
    pec_.reset();
    BpaiDispatcher::TearDownTestSuite();
  }
  void SetUp() override {
    BpaiDispatcher::SetUp();
    // The process number keeps test processes that run side by side out of each other's folders.
    // The removal that follows clears what an earlier process with the same number may have left.
    raiz_ = fs::temp_directory_path() / ("bpaigen-" + std::to_string(::getpid()));
    fs::remove_all(raiz_);
    ::setenv("RAAS_CATALOG_DIR", (raiz_ / "catalogo").c_str(), 1);
    ::setenv("BPA_OUTPUT_DIR", (raiz_ / "saida").c_str(), 1);
    // The catalogue is saved after RAAS_CATALOG_DIR is set, so it lands under this test's own
    // folder. It holds the single month 202501, which is why a request for 202412 is refused for
    // want of a catalogue.
    sia::Tabelas t;
    for (auto& [k, v] : test::bdsia_tables({"202501"})) t.emplace_back(k, v);
    sia::salvar_membros("_cidadea", t);
    db::execute("INSERT INTO public.bpa_entidade_config_cidadea (id, nome_orgao_origem, sigla_orgao_origem, cgccpf,"
                " nome_orgao_destino, indicador_destino, versao_sistema, active) VALUES (1, 'SECRETARIA DE SAUDE',"
                " 'SMS', '12345678000195', 'SECRETARIA ESTADUAL', 'M', 'TALVANE', TRUE)");
    // The links table outlives each test, and one test changes the CID-10 of a link, so it is
    // emptied before the three known links go in.
    db::execute("DELETE FROM public.bpai_cid10_vinculos");
    // The client's link of the unit; for the odontology row, a link of the
    // client without a unit and another client's link under a unit of the
    // same name.
    db::execute("INSERT INTO public.bpai_cid10_vinculos (base, cliente, cpf, cns, profissional, profissional_norm,"
                " procedimento, cid10, cid10_normalizado, data_atendimento) VALUES"
                " ('_cidadea', 'UBS CENTRO', $1, '', 'DRA. ANA SOUZA', 'DRA. ANA SOUZA', '0301010072', 'F20.0', 'F200',"
                " '2025-01-10'),"
                " ('_cidadea', '', '', $2, 'DRA. ANA SOUZA', 'DRA. ANA SOUZA', '0301010048', 'A00', 'A00', '2025-01-15'),"
                " ('_cidadeb', 'UBS CENTRO', '', $2, 'DRA. ANA SOUZA', 'DRA. ANA SOUZA', '0301010048', 'J45', 'J45',"
                " '2025-01-15')",
                {CPF1, CNS2});
  }
  // The variables belong to the whole process. Left set, they would point later tests at a folder
  // that is deleted here.
  void TearDown() override {
    ::unsetenv("RAAS_CATALOG_DIR");
    ::unsetenv("BPA_OUTPUT_DIR");
    fs::remove_all(raiz_);
  }
  // Starts from a valid request for January 2025 and unit 2. A key in extra replaces the one of
  // the same name, so {"ano": 2024, "mes": 12} asks for 202412 and leaves client and unit alone.
  // Going through from_json runs the payload's own checks, which may throw before any generation
  // starts.
  static sia::GerarBpaRequest pedido(Json extra = Json::object()) {
    Json v = {{"cliente", "_cidadea"}, {"ano", 2025}, {"mes", 1}, {"unidade_id", 2}};
    for (auto& [k, x] : extra.items()) v[k] = x;
    return sia::GerarBpaRequest::from_json(v);
  }

  // Static because SetUpTestSuite has no test object to store it in; inline lets the definition
  // stand inside the class.
  static inline std::unique_ptr<PecDatabase> pec_;
  fs::path raiz_;
};

TEST_F(BpaiGeneration, UnitLookupRefusesUnknownForeignAndShortCnes) {
  const Json cfg = sia::get_esus_config("_cidadea");
  EXPECT_EQ(cfg["connect_timeout"], 10);
  EXPECT_EQ(cfg["_cliente"], "_cidadea");
  const auto u = sia::get_unidade_selecionada(cfg, 2, "2611606");
  // The dump compares key order as well as values, since the JSON type here keeps the order of
  // insertion.
  EXPECT_EQ(u.to_json().dump(), R"({"id":2,"cnes":"2345678","nome":"UBS Centro"})");
  // Turns a refusal into "status message". When nothing is thrown it gives an empty string, so a
  // lookup that wrongly succeeds fails the comparison instead of passing unnoticed.
  const auto erro = [&](long long id) {
    try {
      sia::get_unidade_selecionada(cfg, id, "2611606");
    } catch (const common::HttpError& e) {
      return std::to_string(e.status()) + " " + e.what();
    }
    return std::string();
  };
  // The three refusals differ in nothing but the number asked for. The caller is not told whether
  // the unit is unknown, lies elsewhere or has an unusable CNES.
  EXPECT_EQ(erro(77), "422 Unidade selecionada não encontrada no e-SUS: co_seq_dim_unidade_saude=77.");
  EXPECT_EQ(erro(4), "422 Unidade selecionada não encontrada no e-SUS: co_seq_dim_unidade_saude=4.");
  EXPECT_EQ(erro(5), "422 Unidade selecionada não encontrada no e-SUS: co_seq_dim_unidade_saude=5.")
      << "a six-digit CNES has no unit registration of the municipality";
}

TEST_F(BpaiGeneration, ProductionRowsOfTheMonthAndUnit) {
  // The query is called directly here, without gerar_bpa, so the unit, its CNES and the IBGE code
  // that a request would have looked up are filled in by hand. The month stands both as YYYYMMDD
  // numbers and as text.
  sia::ConsultaProducao q;
  q.start_raw = 20250101;
  q.end_raw = 20250131;
  q.cmp_value = "202501";
  q.unidade_id = 2;
  q.unidade_cnes = "2345678";
  q.co_ibge = "2611606";
  q.srv = "135";
  const Json cfg = sia::get_esus_config("_cidadea");
  const auto rows = sia::query_esus_rows(cfg, q);
  // One row for each source form, told apart by the prefix of _source_key. The check is fatal
  // because the lines below index the rows.
  ASSERT_EQ(rows.size(), 3u) << Json(rows).dump();
  // Ordered by the stored procedure code: 03.01.01.007-2 sorts before 0301010048.
  EXPECT_EQ(rows[0]["_source_key"], "proced:1");
  EXPECT_EQ(rows[0]["pa"], "0301010072");
  // Both codes agree as long as no swap is asked for; after a swap pa holds the new code and
  // pa_original the one of the PEC.
  EXPECT_EQ(rows[0]["pa_original"], "0301010072");
  EXPECT_EQ(rows[0]["caten"], "02") << "the attendance with the same number is an urgency";
  EXPECT_EQ(rows[0]["qt"], "1");
  EXPECT_EQ(rows[0]["cpf_pcnte"], CPF1);
  EXPECT_EQ(rows[0]["nmpac"], "Álvaro Lima");
  EXPECT_EQ(rows[0]["dtnasc"], "19800502");
  EXPECT_EQ(rows[0]["raca"], "01") << "a PEC race code 1 is brought to two digits";
  EXPECT_EQ(rows[0]["equipe_area"], "012") << "the team row of the attendance's own unit wins";
  EXPECT_EQ(rows[0]["srv"], "135");
  EXPECT_EQ(rows[0]["ibge"], "2611606");
  EXPECT_EQ(rows[0]["end_pcnte"], "RUA DAS FLORES");
  EXPECT_EQ(rows[0]["sem_cpf"], "");
  // The address has been resolved into the end_ columns, and the working key it came from must not
  // remain in the row.
  EXPECT_FALSE(rows[0].contains("_endereco_pec"));
  EXPECT_EQ(rows[1]["_source_key"], "odonto:7");
  EXPECT_EQ(rows[1]["qt"], "3");
  EXPECT_EQ(rows[1]["caten"], "01");
  // This patient is identified by CNS alone, which is what the sem_cpf list of the generation
  // later reports.
  EXPECT_EQ(rows[1]["cpf_pcnte"], "");
  EXPECT_EQ(rows[1]["raca"], "99");
  EXPECT_EQ(rows[2]["_source_key"], "ad:9");

  // A missing list and an empty one mean opposite things. Without a value, as in the query above,
  // teams are not restricted; with an empty list no team is allowed.
  q.allowed_team_ines = std::vector<std::string>{};
  EXPECT_TRUE(sia::query_esus_rows(cfg, q).empty()) << "an empty team list gives no rows";
  // The filters add up on the same query object. The blanks around the INE do not stop it from
  // matching, the ignored code removes odonto:7, and the patient is found by CNS1 with the CPF
  // left empty.
  q.allowed_team_ines = std::vector<std::string>{" 0000111111 "};
  q.procedimentos_ignorar = {"0301010048"};
  q.patient_documents = sia::DocumentosPaciente{"", CNS1};
  const auto filtradas = sia::query_esus_rows(cfg, q);
  ASSERT_EQ(filtradas.size(), 2u);
  EXPECT_EQ(filtradas[0]["_source_key"], "proced:1");
  EXPECT_EQ(filtradas[1]["_source_key"], "ad:9");
}

TEST_F(BpaiGeneration, GenerationAnswersTheMonthAndWritesACheckedFile) {
  // The six digits in srv are cut to the service, 135, as the answer's srv shows below. The class
  // is sent on its own in clf.
  const sia::RespostaGeracao r = sia::gerar_bpa(pedido({{"srv", "135001"}, {"clf", "001"}}));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const Json& p = r.body;
  EXPECT_EQ(p["message"], "Arquivo BPA-I gerado. Revise os avisos antes da importacao no programa oficial.");
  // The counts must add up: the 3 rows read from the PEC are the 2 lines of the file plus the 1
  // row set aside as ineligible.
  EXPECT_EQ(p["total_consultado"], 3);
  EXPECT_EQ(p["total_linhas"], 2);
  EXPECT_EQ(p["total_procedimentos"], 2);
  EXPECT_EQ(p["total_ignorados"], 1);
  EXPECT_EQ(p["total_pacientes"], 2);
  EXPECT_EQ(p["sem_cpf_total"], 1) << "Beatriz has no CPF";
  EXPECT_EQ(p["sem_cpf"][0]["cns"], CNS2);
  EXPECT_EQ(p["competencia"], "202501");
  EXPECT_EQ(p["unidade_cnes"], "2345678");
  EXPECT_EQ(p["procedimentos_modo"], "todos");
  EXPECT_EQ(p["srv"], "135");
  EXPECT_EQ(p["bpa_table"], "bpa_entidade_config_cidadea");
  // The doubled underscore is no slip: the client's name brings its own leading one, so "BPAI_" is
  // followed by "_CIDADEA".
  EXPECT_EQ(p["filename"], "BPAI__CIDADEA_2345678_202501.txt");
  // A detail record has 351 characters, and CRLF makes it 353; the offsets further down rely on
  // this.
  EXPECT_EQ(p["layout"]["bpai_com_crlf"], 353);

  // Rows in file order: procedure 0301010048 before 0301010072.
  ASSERT_EQ(p["rows"].size(), 2u);
  // The query's order is turned round here, because the file sorts by the bare code: 0301010048
  // (odonto:7) is now at index 0 and 0301010072 (proced:1) at index 1.
  EXPECT_EQ(p["rows"][0]["pa"], "0301010048");
  // The row takes the link's normalised code, F200, and not the written form F20.0.
  EXPECT_EQ(p["rows"][1]["cid"], "F200");
  EXPECT_EQ(p["rows"][1]["cid_vinculado_bpai"], true);
  EXPECT_EQ(p["rows"][0]["cid_vinculado_bpai"], false)
      << "neither a link without a unit nor another client's link of a unit of the same name applies";
  // The identifier follows the order of the query and not the position in the file: odonto:7 was
  // the second row read and keeps number 2 after the sort puts it first.
  EXPECT_EQ(p["rows"][0]["_row_id"], "bpai:2");
  EXPECT_EQ(p["rows"][1]["documento_paciente"], CPF1);
  ASSERT_EQ(p["ignored_rows"].size(), 1u);
  EXPECT_EQ(p["ignored_rows"][0]["_eligibility_reason"],
            "SIGTAP 0301080014 nao e do instrumento 02 na competencia 202501; a linha esta em Ignorados.");
  // A row outside the instrument carries its reason in _eligibility_reason and is not burdened
  // with field warnings as well.
  EXPECT_TRUE(p["ignored_rows"][0]["_validation_warnings"].empty());

  const std::string bytes = ler(p["arquivo_servidor"].get<std::string>());
  // One header of 130 characters and two details, each with CRLF: 132 + 2 × 353 = 838 bytes. An
  // extra or missing line end would show here first.
  EXPECT_EQ(bytes.size(), 132u + 353u * 2u);
  // The copy inside the answer and the file on the server must be the same bytes, as either may be
  // the one that is handed in.
  EXPECT_EQ(*signature::base64_decode_strict(p["content_base64"].get<std::string>()), bytes);
  EXPECT_TRUE(conferir_arquivo_bpai(bytes).empty()) << ::testing::PrintToString(conferir_arquivo_bpai(bytes));
  const std::string linha1 = bytes.substr(132, 351), linha2 = bytes.substr(132 + 353, 351);
  // The codes and quantities read here also feed the header's control field: 301010048 + 3 +
  // 301010072 + 1 = 602020124, which leaves 332 when divided by 1111, so the field is 1111 + 332 =
  // 1443.
  EXPECT_EQ(bpai_campo(linha1, "prd_pa"), "0301010048");
  // The quantity 3 is filled with zeros on the left to the six places of its field.
  EXPECT_EQ(bpai_campo(linha1, "prd_qt"), "000003");
  EXPECT_EQ(bpai_campo(linha2, "prd_caten"), "02");
  EXPECT_EQ(bpai_campo(linha2, "prd_cid"), "F200");
  // The control field by hand: 1111 + (301010048 + 3 + 301010072 + 1) mod 1111.
  EXPECT_EQ(bpai_campo(bytes.substr(0, 130), "cbc_smt_vrf"), std::to_string(1111 + (301010048LL + 3 + 301010072LL + 1) % 1111));
}

// A generation reads the PEC on sessions of its own, outside the client's
// pool: with every session the pool allows held elsewhere (one, held here by
// another page's module) it is neither refused nor kept waiting, and none of
// its sessions stays open after it.
TEST_F(BpaiGeneration, AFullPoolHoldsNoGenerationBack) {
  // A destructor does the restoring because a failed ASSERT leaves the test early. The values are
  // written first and the cached settings dropped afterwards, so that the next reader picks up the
  // restored ones.
  struct Restore {
    ~Restore() {
      settings::set_config_value("esus_max_conexoes_cliente", "6");
      settings::set_config_value("esus_espera_pool_s", "20");
      pec::detail::_esquecer_config();
    }
  } restore;
  settings::set_config_value("esus_max_conexoes_cliente", "1");
  settings::set_config_value("esus_espera_pool_s", "0.2");
  // The pool keeps its settings in memory, so the limit of one session and the wait of 0.2 seconds
  // take effect once that copy is dropped.
  pec::detail::_esquecer_config();
  const Json cfg = sia::get_esus_config("_cidadea");
  // This session must stay open until the pool's state has been checked below; closing it sooner
  // would free the single place and the test would prove nothing.
  auto ocupada = pec::abrir("_cidadea", cfg, "inteligencia_aps");
  // Confirms that the limit really bites, even for the generation's own module name. Without this,
  // the success that follows could simply mean that a place was free.
  EXPECT_THROW(pec::abrir("_cidadea", cfg, "bpai_geracao"), pec::EsusOcupado) << "the pool is full";

  // The lookup of the unit is the first PEC read of a generation, so it has to get by without the
  // pool too.
  EXPECT_EQ(sia::get_unidade_selecionada(cfg, 2, "2611606").cnes, "2345678");
  const sia::RespostaGeracao r = sia::gerar_bpa(pedido());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["total_consultado"], 3);
  EXPECT_EQ(r.body["rows"].size(), 2u);

  // The pool still lends the one session held here and nothing else.
  for (const Json& p : pec::situacao()) {
    // The pool's report can list other clients as well; the session held above belongs to this
    // one.
    if (p["base"] == "_cidadea") {
      EXPECT_EQ(p["abertas"], 1) << p.dump();
    }
  }
  ocupada->close();
  // Asks the PEC's own server instead of the pool, since sessions opened outside the pool do not
  // appear in its report. They are recognised by the application name, which ends in the module's
  // name. The count comes back as text, hence the comparison with "0".
  const auto sessoes_da_geracao = [&] {
    return pec_->scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'quorvel-aps:bpai_geracao'"
                        " AND datname = current_database()");
  };
  // A closed session leaves the server's list a moment after the client lets it go.
  EXPECT_TRUE(quorvel::testing::comes_true([&] { return sessoes_da_geracao() == "0"; }, std::chrono::minutes(1),
                                           std::chrono::milliseconds(30)))
      << sessoes_da_geracao();
}

TEST_F(BpaiGeneration, RefusalsBecomeErrorAnswers) {
  // One refusal: preparar spoils the stored state, extra changes the request, and the answer must
  // have this status and message.
  struct Caso {
    std::function<void()> preparar;
    Json extra;
    int status;
    std::string message;
  };
  const std::vector<Caso> casos = {
      {[] { db::execute("UPDATE public.bpa_entidade_config_cidadea SET active = FALSE"); }, Json::object(), 422,
       "Configuração BPA está desativada."},
      {[] { db::execute("DELETE FROM public.bpa_entidade_config_cidadea"); }, Json::object(), 422,
       "Configuração BPA não encontrada."},
      {[] {}, Json{{"ano", 2024}, {"mes", 12}}, 422,
       "Catalogo SIA indisponivel para conferir a competencia 202412. Use Buscar do DATASUS ou Enviar na faixa do "
       "catalogo. Um catalogo de competencia anterior pode ser usado com aviso explicito."},
      {[&] { db::execute("UPDATE public.cd_clientes SET co_ibge = '' WHERE id_cliente = $1", {cidade_a_}); },
       Json::object(), 422, "IBGE do cliente nao configurado."},
      {[] {}, Json{{"procedimentos_trocas_json", "{}"}}, 422,
       "JSON de substituicoes de procedimentos deve ser uma lista."},
      {[] {}, Json{{"unidade_id", 77}}, 422,
       "Unidade selecionada não encontrada no e-SUS: co_seq_dim_unidade_saude=77."},
  };
  // The cases share the database, so each must leave it as the next expects it.
  for (const auto& c : casos) {
    c.preparar();
    const auto r = sia::gerar_bpa(pedido(c.extra));
    EXPECT_EQ(r.status, c.status) << c.message;
    // The whole body is compared, so a refusal may carry no further key, such as a detail or a
    // reference.
    EXPECT_EQ(r.body.dump(), Json({{"status", false}, {"message", c.message}}).dump());
    // Undoes whatever the case did. The DELETE comes before the INSERT because most cases leave
    // row 1 in place, and a second row with the same key would be rejected. The new row leaves
    // active to the column's default.
    db::execute("UPDATE public.cd_clientes SET co_ibge = '2611606' WHERE id_cliente = $1", {cidade_a_});
    db::execute("DELETE FROM public.bpa_entidade_config_cidadea");
    db::execute("INSERT INTO public.bpa_entidade_config_cidadea (id, nome_orgao_origem, sigla_orgao_origem, cgccpf,"
                " nome_orgao_destino) VALUES (1, 'SECRETARIA DE SAUDE', 'SMS', '12345678000195', 'SES')");
  }
  // Unlike the refusals above, a malformed request is thrown to the caller and not turned into an
  // answer. A srv of seven digits already fails while the payload is read.
  EXPECT_THROW(sia::GerarBpaRequest::from_json({{"cliente", "_c"}, {"ano", 2025}, {"mes", 1}, {"unidade_id", 1},
                                                {"srv", "1234567"}}),
               common::HttpError);
  EXPECT_THROW(sia::gerar_bpa(pedido({{"cliente", "cidade a"}})), common::HttpError);
}

TEST_F(BpaiGeneration, ADatabaseFailureIsAnsweredWithALogReferenceOnly) {
  // The helper runs the body while the PEC database cannot be reached, so the failure arises when
  // the connection is opened and not in a query.
  with_missing_pec_database(*pec_, [] {
    // The capture has to exist before the call, or the entry would be written unseen.
    LogCapture capture(log::channel("gerar_bpa_esus"));
    const auto r = sia::gerar_bpa(pedido());
    // The line is an error, a PEC cause too, with the trace of the failed connection.
    const std::string entry = capture.entry_starting("error|Erro PostgreSQL ao gerar BPA-I: ");
    // The entry begins with the message line and goes on with the trace. Cutting at the first line
    // break passes the message alone, while the trace must name the function that failed.
    EXPECT_TRUE(failure_line(entry, entry.substr(0, entry.find('\n')), "Connection::open"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body["message"], "Erro PostgreSQL ao consultar dados para o BPA-I.");
    // A PEC that cannot be opened is named as such; the server's text stays in the log.
    EXPECT_EQ(r.body["detail"], db::PEC_INACESSIVEL) << r.body.dump();
    // Neither the database name nor the host may reach the client, in any key of the answer; hence
    // the search in the whole dump.
    EXPECT_EQ(r.body.dump().find("qpec_inexistente"), std::string::npos) << r.body.dump();
    EXPECT_EQ(r.body.dump().find("127.0.0.1"), std::string::npos) << r.body.dump();
  });
}

// Every client's schema step creates its settings table: a client without it
// is answered as a database failure (logged under a reference), not as a
// configuration still to be saved.
TEST_F(BpaiGeneration, AClientWithoutItsSettingsTableIsADatabaseFailure) {
  LogCapture capture(log::channel("gerar_bpa_esus"));
  // Renaming hides the table without losing its row or its constraints. It is renamed back before
  // the first expectation, because the table is made once for the suite and later tests need it.
  db::execute("ALTER TABLE public.bpa_entidade_config_cidadea RENAME TO bpa_config_guardada");
  const auto r = sia::gerar_bpa(pedido());
  db::execute("ALTER TABLE public.bpa_config_guardada RENAME TO bpa_entidade_config_cidadea");
  EXPECT_EQ(r.status, 500) << r.body.dump();
  EXPECT_EQ(r.body["message"], "Erro PostgreSQL ao consultar dados para o BPA-I.");
  // rfind with position 0 tests for a prefix. The reference differs from one failure to the next,
  // so the text is compared up to that point.
  EXPECT_EQ(r.body.value("detail", "").rfind("erro interno (ref. ", 0), 0u) << r.body.dump();
  // The server's message would name the missing table; the answer must not repeat it.
  EXPECT_EQ(r.body.dump().find("bpa_entidade_config"), std::string::npos) << r.body.dump();
  EXPECT_FALSE(capture.entry_starting("error|Erro PostgreSQL ao gerar BPA-I: ").empty());
}

// A catalogue that cannot be read is no refusal of the request: the answer
// is the unexpected-error one, with the reader's text as its detail.
TEST_F(BpaiGeneration, ADamagedCatalogueIsAnUnexpectedError) {
  const fs::path pasta = raiz_ / "catalogo" / "_cidadea";
  // Damages the snapshot that the catalogue currently refers to, as that is the one a generation
  // reads. Eight bytes of text are less than the 32 of a DBF file header, so the reader stops at
  // the file's structure.
  std::ofstream(pasta / "snapshots" / sia::publicacao_referenciada(pasta) / "S_PROCED.DBF", std::ios::binary | std::ios::trunc)
      << "quebrado";
  LogCapture capture(log::channel("gerar_bpa_esus"));
  const auto r = sia::gerar_bpa(pedido());
  EXPECT_TRUE(failure_line(capture.entry("error|Erro inesperado ao gerar BPA-I: DBF incompleto."),
                           "error|Erro inesperado ao gerar BPA-I: DBF incompleto.", "dbf_structure"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.dump(),
            Json({{"status", false}, {"message", "Erro inesperado ao gerar BPA-I."}, {"detail", "DBF incompleto."}}).dump());
}

// A client written in mixed case finds its tables under the exact name when
// one exists, otherwise under the folded name; a settings table the generator
// has to make itself takes the generator's own definition.
TEST_F(BpaiGeneration, ClientTablesOfTheExactNameOrTheFoldedOne) {
  // No table carries the capital letters of this client, so both names fall back to lower case and
  // reach the tables of _cidadea.
  EXPECT_EQ(sia::bpa_table_name(Json("_CidadeA")), "bpa_entidade_config_cidadea");
  EXPECT_EQ(sia::integrador_table_name(Json("_CidadeA")), "rl_integrador_cidadea");
  EXPECT_EQ(sia::get_bpa_config(Json("_CidadeA"))["nome_orgao_origem"], "SECRETARIA DE SAUDE");
  // The quotes keep the capital V; without them PostgreSQL would fold the name to lower case, and
  // the exact match could not be told from the folded one.
  db::execute("CREATE TABLE public.\"bpa_entidade_config_Velha\" (id SMALLINT PRIMARY KEY, nome_orgao_origem TEXT)");
  db::execute("INSERT INTO public.\"bpa_entidade_config_Velha\" VALUES (1, 'SMS VELHA')");
  EXPECT_EQ(sia::get_bpa_config(Json("_Velha"))["nome_orgao_origem"], "SMS VELHA");
  // A client with no table under either spelling gets the folded name, and that is also the name
  // under which its table is created below.
  EXPECT_EQ(sia::bpa_table_name(Json("_NovaCidade")), "bpa_entidade_config_novacidade");
  {
    // Inside a migration scope get_bpa_config creates the missing table, finds no row in it and
    // refuses. Outside such a scope a missing table is a database failure, as an earlier test
    // shows.
    db::SchemaMigrationScope scope;
    try {
      sia::get_bpa_config(Json("_NovaCidade"));
      ADD_FAILURE() << "a new table has no row";
    } catch (const common::HttpError& e) {
      EXPECT_EQ(std::string(e.what()), "Configuração BPA não encontrada.");
    }
    // The second way to a new table: called directly, the function creates it and returns its
    // name, with no row needed.
    EXPECT_EQ(sia::_ensure_bpa_table("_OutraCidade"), "bpa_entidade_config_outracidade");
  }
  // Tells the two definitions apart by the default of one column and the name of the check
  // constraint. The inner query expects a single check constraint per table; with a second one
  // PostgreSQL would raise an error for a subquery that returns several rows.
  const auto definicao = [](const std::string& table) {
    const auto row = db::fetch_one(
        "SELECT (SELECT column_default FROM information_schema.columns WHERE table_schema = 'public' AND "
        "table_name = $1 AND column_name = 'selvan_api_url') AS padrao, (SELECT conname::TEXT FROM pg_constraint "
        "WHERE contype = 'c' AND conrelid = ('public.' || quote_ident($1))::regclass) AS checagem",
        {table});
    return row ? (*row)["padrao"].get<std::string>() + " " + (*row)["checagem"].get<std::string>() : std::string();
  };
  // Both new tables name their constraint after themselves but differ in the column default, which
  // shows which definition made each of them.
  EXPECT_EQ(definicao("bpa_entidade_config_novacidade"),
            "'http://127.0.0.1:8097'::text bpa_entidade_config_novacidade_single_row");
  EXPECT_EQ(definicao("bpa_entidade_config_outracidade"), "''::text bpa_entidade_config_outracidade_single_row");
  // These tables lie outside the folder that TearDown removes, and the plain CREATE TABLE above
  // would fail if one of them were still there.
  db::execute("DROP TABLE public.bpa_entidade_config_novacidade, public.bpa_entidade_config_outracidade, "
              "public.\"bpa_entidade_config_Velha\"");

  // 60 characters stay; 61 become 45 of the table, "_", ten hexadecimal
  // digits of SHA-1 of the joined text, "_single".
  EXPECT_EQ(sia::safe_constraint_name("bpa_entidade_config_CampoGrandeDoNorteDaSerra_123", "single_row"),
            "bpa_entidade_config_CampoGrandeDoNorteDaSerra_123_single_row");
  // One more digit makes 50 + 1 + 10 = 61 characters. The short form has 45 + 1 + 10 + 7 = 63, the
  // longest name PostgreSQL keeps whole. The digest keeps apart tables whose first 45 characters
  // are equal.
  EXPECT_EQ(sia::safe_constraint_name("bpa_entidade_config_CampoGrandeDoNorteDaSerra_1234", "single_row"),
            "bpa_entidade_config_CampoGrandeDoNorteDaSerra_558e11cf49_single");
}

TEST_F(BpaiGeneration, FiltersAndSwapsOfTheRequest) {
  // The filter looks at the code in the PEC, before the swap. proced:1 passes as 0301010072 and
  // then becomes 0301010048, while odonto:7, which has 0301010048 from the start, is left out.
  const auto r = sia::gerar_bpa(pedido(
      {{"procedimentos_considerar", Json::array({"0301010072"})},
       {"procedimentos", Json::array({"0301010048"})},
       {"procedimentos_trocas_json", R"([{"origem": "0301010072", "destino": "0301010048"}])"}}));
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["procedimentos_modo"], "filtrado");
  // Links are looked up under both the old and the new code, because the one that applies may have
  // been recorded under either.
  EXPECT_EQ(r.body["procedimentos_cid10_lookup"], Json::array({"0301010048", "0301010072"}));
  ASSERT_EQ(r.body["rows"].size(), 1u);
  const Json& row = r.body["rows"][0];
  EXPECT_EQ(row["pa"], "0301010048");
  EXPECT_EQ(row["pa_original"], "0301010072");
  EXPECT_EQ(row["pa_substituido_bpai"], true);
  EXPECT_EQ(row["cid"], "F200") << "the link of the PEC code applies when the new code has none";
}

TEST_F(BpaiGeneration, RegenerationChangesOnlyTheEditedColumns) {
  const auto r = sia::gerar_bpa(pedido());
  ASSERT_EQ(r.status, 200);
  // Read before anything is regenerated, so that the later comparison shows whether the first file
  // was overwritten.
  const std::string antes = ler(r.body["arquivo_servidor"].get<std::string>());
  Json rows = Json::array();
  // The ignored row is added after the two eligible ones and so stands at index 2, where it is
  // edited below.
  for (const Json& x : r.body["rows"]) rows.push_back(x);
  for (const Json& x : r.body["ignored_rows"]) rows.push_back(x);
  rows[0]["qt"] = "4";
  // A value that contradicts the dates of birth and attendance, to show that a derived column is
  // not taken from the edited row.
  rows[0]["idade"] = 99;
  rows[2]["pa"] = "0301010048";  // an ignored row with an eligible code goes into the file
  const Json unidade = {{"unidade_id", "2"}, {"unidade_cnes", "2345678"}, {"unidade_nome", "UBS Centro"}};
  const Json p = sia::gerar_bpa_from_rows("_cidadea", 2025, 1, rows, unidade);
  // The suffix gives the edited file a name of its own, so the first one stays beside it on the
  // server.
  EXPECT_EQ(p["filename"], "BPAI__CIDADEA_2345678_202501_editado.txt");
  EXPECT_EQ(p["total_linhas"], 3);
  EXPECT_EQ(p["total_ignorados"], 0);
  EXPECT_EQ(p["rows"][0]["_row_id"], "bpai:2") << "rows keep their first identifiers";
  EXPECT_EQ(p["rows"][0]["idade"], 9) << "age is recomputed from the dates";
  EXPECT_EQ(ler(r.body["arquivo_servidor"].get<std::string>()), antes) << "the first file is not touched";

  // Only the edited quantity: the same rows with qt 4 give a file that differs
  // from the first in the quantity of line 1 and the header's control field.
  Json so_qt = Json::array({r.body["rows"][0], r.body["rows"][1]});
  // Raising the quantity from 3 to 4 turns 000003 into 000004 and raises the control sum by one:
  // the remainder goes from 332 to 333 and the field from 1443 to 1444.
  so_qt[0]["qt"] = "4";
  const Json q = sia::gerar_bpa_from_rows("_cidadea", 2025, 1, so_qt, unidade);
  const std::string depois = ler(q["arquivo_servidor"].get<std::string>());
  // The loop below reads both texts by the same index, so the lengths must agree before it starts.
  ASSERT_EQ(depois.size(), antes.size());
  EXPECT_TRUE(conferir_arquivo_bpai(depois).empty());
  std::vector<std::size_t> diferentes;
  for (std::size_t i = 0; i < antes.size(); ++i) {
    if (antes[i] != depois[i]) diferentes.push_back(i);
  }
  // Tells whether a byte lies in the named field of the record that starts at registro_inicio. The
  // layout counts columns from 1, hence the subtraction. The upper bound is exclusive, and a name
  // missing from the layout gives false.
  const auto dentro = [&](std::size_t pos, const std::string& campo, std::size_t registro_inicio, bool cabecalho) {
    for (const auto& f : cabecalho ? bpai_campos_cabecalho() : bpai_campos_linha()) {
      if (f.nome != campo) continue;
      const std::size_t a = registro_inicio + static_cast<std::size_t>(f.inicio - 1);
      return pos >= a && pos < a + static_cast<std::size_t>(f.largura);
    }
    return false;
  };
  // With no difference at all the loop would check nothing and pass, although the edit had been
  // lost.
  ASSERT_FALSE(diferentes.empty());
  for (std::size_t pos : diferentes) {
    EXPECT_TRUE(dentro(pos, "cbc_smt_vrf", 0, true) || dentro(pos, "prd_qt", 132, false)) << pos;
  }

  // The last argument limits the rows to one team, so these calls follow the path of a restricted
  // user.
  const auto recusa = [&](long long ano, long long mes, const Json& linhas) {
    try {
      sia::gerar_bpa_from_rows("_cidadea", ano, mes, linhas, unidade, std::vector<std::string>{"0000111111"});
    } catch (const common::HttpError& e) {
      return std::to_string(e.status()) + " " + e.what();
    }
    return std::string();
  };
  EXPECT_EQ(recusa(2101, 1, rows), "422 Competencia BPA-I invalida.");
  EXPECT_EQ(recusa(2025, 1, Json::array()), "422 Nenhuma linha BPA-I informada para regenerar.");
  EXPECT_EQ(recusa(2025, 1, Json::array({rows[0], {{"pa", "   "}}, 7})),
            "422 SIGTAP vazio na linha 2. Informe o procedimento antes de regenerar.");
  // A single row with another team's INE turns down the whole set; it is not dropped quietly from
  // the file.
  Json fora = rows;
  fora[1]["ine"] = "0000999999";
  EXPECT_EQ(recusa(2025, 1, fora), "403 A remessa contem linhas fora das equipes permitidas.");
}

TEST_F(BpaiGeneration, ScopeTokensBindRowsToTheirIssue) {
  sia::RespostaGeracao r = sia::gerar_bpa(pedido());
  // The generator itself does not sign. _sia_result adds a _sia_scope to the rows as it builds the
  // response, so the rows are taken from its body and not from r.
  const http::Response answer = sia::_sia_result(r, "_cidadea", "bpai");
  Json p = Json::parse(answer.body);
  ASSERT_TRUE(p["rows"][0].contains("_sia_scope"));
  EXPECT_EQ(answer.headers.value("Cache-Control"), "no-store");
  Json rows = p["rows"];
  // A user limited to one team; the form carries its values as text, the way a browser posts them.
  const Json restrito = {{"equipes_permitidas", {{"restricted", true}, {"ines", {"0000111111"}}}}};
  const Json form = {{"ano", "2025"}, {"mes", "01"}, {"unidade_id", "2"}, {"unidade_cnes", "2345678"}};
  // The rows were issued for month 1 and the form says "01", so the month is compared by value and
  // not by spelling.
  EXPECT_NO_THROW(sia::_validate_sia_rows_scope(rows, "_cidadea", "bpai", form, restrito));
  EXPECT_NO_THROW(sia::_validate_sia_rows_scope(Json::array({{{"pa", "1"}}}), "_cidadea", "bpai", form, Json::object()))
      << "an unrestricted user is not checked";
  const auto recusa = [&](const Json& linhas, const Json& f) {
    try {
      sia::_validate_sia_rows_scope(linhas, "_cidadea", "bpai", f, restrito);
    } catch (const common::HttpError& e) {
      return std::to_string(e.status()) + " " + e.what();
    }
    return std::string();
  };
  // The token was issued for January. With February in the form it no longer fits, and the message
  // asks for a new generation.
  Json outro_mes = form;
  outro_mes["mes"] = "2";
  EXPECT_EQ(recusa(rows, outro_mes),
            "403 Linha fora do recorte autorizado. Gere novamente para a unidade, competencia e equipes atuais.");
  // Without a token there is nothing that ties the row to a generation, so the row is refused even
  // though its contents are unchanged.
  Json sem_token = rows;
  sem_token[0].erase("_sia_scope");
  EXPECT_EQ(recusa(sem_token, form), "403 Linha fora do recorte autorizado ou INE de destino nao permitido.");
  // The token is still there, but the row's INE has been edited to a team outside the user's list.
  // Both conditions must hold, and they share one message.
  Json outra_equipe = rows;
  outra_equipe[0]["ine"] = "0000222222";
  EXPECT_EQ(recusa(outra_equipe, form), "403 Linha fora do recorte autorizado ou INE de destino nao permitido.");
  EXPECT_EQ(recusa(Json::array({7}), form), "422 Linha da remessa invalida.");

  // A regenerated row keeps the token it was first issued with.
  Json editada = rows;
  // The edited cnes must not earn the row a new token: regeneration passes the old one through,
  // and _sia_result leaves a token that is already present as it is.
  editada[0]["cnes"] = "7777777";
  // The unit is given here as id, cnes and nome, while the earlier regeneration uses the keys with
  // the unidade_ prefix; both forms are accepted.
  const Json regen = sia::gerar_bpa_from_rows("_cidadea", 2025, 1, editada,
                                              {{"id", "2"}, {"cnes", "2345678"}, {"nome", "UBS Centro"}});
  const Json assinada = Json::parse(sia::_sia_result({200, regen}, "_cidadea", "bpai").body);
  EXPECT_EQ(assinada["rows"][0]["_sia_scope"], rows[0]["_sia_scope"]);
}

TEST_F(BpaiGeneration, DispatcherGeneratesAndRegenerates) {
  WebClient admin(app_);
  const std::string token = as_admin(admin);
  // The requests grow step by step, each lacking or spoiling one value, so the message shows which
  // check stopped it.
  Answer a = post(admin, token, {{"action", "gerar_bpa"}, {"ano", "2025"}, {"mes", "1"}});
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.json_body()["message"], "Selecione uma unidade de saude para gerar o BPA-I.");
  a = post(admin, token, {{"action", "gerar_bpa"}, {"mes", "1"}, {"unidade_id", "2"}});
  EXPECT_EQ(a.json_body()["message"], "Informe um ano valido para gerar o BPA-I.");
  // The exception that from_json throws for this srv becomes an ordinary 422 answer at the
  // dispatcher.
  a = post(admin, token, {{"action", "gerar_bpa"}, {"ano", "2025"}, {"mes", "1"}, {"unidade_id", "2"}, {"srv", "1234567"}});
  EXPECT_EQ(a.status, 422);
  a = post(admin, token, {{"action", "gerar_bpa"}, {"ano", "2025"}, {"mes", "1"}, {"unidade_id", "2"}});
  ASSERT_EQ(a.status, 200) << a.body;
  const Json p = a.json_body();
  EXPECT_EQ(p["total_linhas"], 2);
  EXPECT_EQ(a.header("Cache-Control"), "no-store");
  // The rows go back as they were received, tokens included, with one quantity edited and the list
  // sent as JSON text in a form field.
  Json rows = p["rows"];
  rows[0]["qt"] = "5";
  a = post(admin, token, {{"action", "regenerate_bpa_rows"}, {"ano", "2025"}, {"mes", "1"}, {"unidade_id", "2"},
                          {"unidade_cnes", "2345678"}, {"rows_json", rows.dump()}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body()["filename"], "BPAI__CIDADEA_2345678_202501_editado.txt");
  // A client whose settings table does not exist (its schema step created
  // it; a request does not) has a schema fault: a failure under a reference.
  db::execute("ALTER TABLE public.bpa_entidade_config_cidadea RENAME TO bpa_config_guardada");
  a = post(admin, token, {{"action", "regenerate_bpa_rows"}, {"ano", "2025"}, {"mes", "1"}, {"unidade_id", "2"},
                          {"unidade_cnes", "2345678"}, {"rows_json", rows.dump()}});
  // The table returns before the expectations, since the suite shares it.
  db::execute("ALTER TABLE public.bpa_config_guardada RENAME TO bpa_entidade_config_cidadea");
  EXPECT_EQ(a.status, 500) << a.body;
  // Regeneration puts the reference into the message itself, whereas a failed gerar_bpa keeps a
  // fixed message and gives the reference in detail.
  EXPECT_EQ(a.json_body()["message"].get<std::string>().rfind("Erro inesperado ao gerar BPA-I: erro interno (ref. ", 0), 0u)
      << a.body;
  // Blank text, an object and an empty list are each told apart from a usable list. No unit is
  // sent, so the rows are judged before the unit is asked for.
  for (const auto& [campos, mensagem] :
       std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, std::string>>{
           {{{"rows_json", "   "}}, "Nenhuma linha BPA-I informada para regenerar."},
           {{{"rows_json", "{}"}}, "As linhas BPA-I devem ser enviadas como lista."},
           {{{"rows_json", "[]"}}, "Nenhuma linha BPA-I informada para regenerar."}}) {
    // The loop variable is constant, so the shared fields are put in front of a copy.
    auto f = campos;
    f.insert(f.begin(), {{"action", "regenerate_bpa_rows"}, {"ano", "2025"}, {"mes", "1"}});
    a = post(admin, token, f);
    EXPECT_EQ(a.status, 422);
    EXPECT_EQ(a.json_body()["message"], mensagem);
  }
  // The JSON parser's own text follows the colon, so just the beginning is compared.
  a = post(admin, token, {{"action", "regenerate_bpa_rows"}, {"ano", "2025"}, {"mes", "1"}, {"rows_json", "[{"}});
  EXPECT_EQ(a.json_body()["message"].get<std::string>().rfind("JSON de linhas BPA-I invalido: ", 0), 0u);

  // POST /gerar-bpa: the session comes before the body.
  WebClient anon(app_);
  // A body that is not JSON still gets 401 and no complaint about its form, which shows that the
  // session is checked first.
  EXPECT_EQ(anon.send("POST", "/gerar-bpa", {{"content-type", "application/json"}}, "not json").status, 401);
  // Valid JSON, but a list where an object is needed.
  a = admin.send("POST", "/gerar-bpa", {{"content-type", "application/json"}, {"x-csrf-token", token}}, "[1]");
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.json_body()["message"], "Payload inválido.");
  // The client may come without its leading underscore, and the year as text beside a numeric
  // month.
  a = admin.send("POST", "/gerar-bpa", {{"content-type", "application/json"}, {"x-csrf-token", token}},
                 R"({"cliente": "cidadea", "ano": "2025", "mes": 1, "unidade_id": 2})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(a.json_body()["rows"][0].contains("_sia_scope"));
}

TEST_F(BpaiGeneration, CidLinksListedAndChangedWithinWhatThePecBearsOut) {
  WebClient admin(app_);
  const std::string token = as_admin(admin);
  Answer a = post(admin, token, {{"action", "list_bpai_cid10_competencia"}, {"ano", "2025"}, {"mes", "1"}, {"unidade_id", "2"}});
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.json_body()["total"], 1) << "the link without unit is never listed";
  // The listing gives the identifier as text; reading a JSON number into a string would throw
  // here.
  const std::string id = a.json_body()["items"][0]["id"];
  EXPECT_EQ(a.json_body()["competencia"], "01/2025");
  a = post(admin, token, {{"action", "update_bpai_cid10"}, {"ano", "2025"}, {"mes", "1"}, {"unidade_id", "2"},
                          {"id", id}, {"cid10", "k21.0x"}});
  ASSERT_EQ(a.status, 200) << a.body;
  // The written form is raised to capitals and keeps its dot, while the normalised one drops the
  // dot and ends after four characters: K21.0X becomes K210.
  EXPECT_EQ(a.json_body()["item"]["cid10"], "K21.0X");
  EXPECT_EQ(a.json_body()["item"]["cid10_normalizado"], "K210");
  // An identifier that is not a number is answered as a bad request and does not reach the
  // database as a failed query.
  a = post(admin, token, {{"action", "update_bpai_cid10"}, {"ano", "2025"}, {"mes", "1"}, {"unidade_id", "2"},
                          {"id", "abc"}, {"cid10", "A00"}});
  EXPECT_EQ(a.status, 422);
  EXPECT_EQ(a.json_body()["message"], "Registro invalido para alteracao.");
  // A year out of range is treated like a missing one, with the message that asks for unit and
  // month.
  a = post(admin, token, {{"action", "list_bpai_cid10_competencia"}, {"ano", "1999"}, {"mes", "1"}, {"unidade_id", "2"}});
  EXPECT_EQ(a.json_body()["message"], "Informe unidade e competencia para consultar os vinculos de CID.");
  // The first value keeps the prefix and loses the colon and the blank; the second picks the code
  // out of it, A09. "J4" has one digit too few for a code, so both values come back empty.
  EXPECT_EQ(sia::_normalize_bpai_cid10("CID: A09"), (std::pair<std::string, std::string>{"CIDA09", "A09"}));
  EXPECT_EQ(sia::_normalize_bpai_cid10("J4"), (std::pair<std::string, std::string>{"", ""}));
}

// The listing reads the client's connection row as it stands: a missing
// table or row is said in the row's own words, and a row switched off is
// read all the same (as the page's unit search reads it).
TEST_F(BpaiGeneration, CidLinksReadTheConnectionRowAsItStands) {
  WebClient admin(app_);
  const std::string token = as_admin(admin);
  const std::string tabela = "public.rl_integrador_cidadea";
  // Each case carries the statement that reverses its change, because the connection row is set up
  // once for the suite.
  const struct {
    const char* name;
    std::string change, undo;
    int status;
    const char* message;
  } cases[] = {
      {"switched off", "UPDATE " + tabela + " SET active = FALSE", "UPDATE " + tabela + " SET active = TRUE", 200,
       "CID-10 informados na competencia carregados."},
      {"no e-SUS APS row", "UPDATE " + tabela + " SET descricao = 'Outra'",
       "UPDATE " + tabela + " SET descricao = 'e-SUS APS'", 422, "Conexão e-SUS APS não encontrada."},
      {"no table", "ALTER TABLE " + tabela + " RENAME TO rl_integrador_guardada",
       "ALTER TABLE public.rl_integrador_guardada RENAME TO rl_integrador_cidadea", 422,
       "Tabela de conexão e-SUS não encontrada."},
  };
  for (const auto& c : cases) {
    db::execute(c.change);
    const Answer a =
        post(admin, token, {{"action", "list_bpai_cid10_competencia"}, {"ano", "2025"}, {"mes", "1"}, {"unidade_id", "2"}});
    // Undone before the expectations, so a failed case does not pass its altered row on to the
    // next one.
    db::execute(c.undo);
    EXPECT_EQ(a.status, c.status) << c.name << " " << a.body;
    EXPECT_EQ(a.json_body()["message"], c.message) << c.name;
    // Refusals carry no list. With the row switched off the link must really be listed, as a
    // success message alone would not show that the PEC was read.
    if (c.status == 200) {
      EXPECT_EQ(a.json_body()["total"], 1) << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvel::testing
