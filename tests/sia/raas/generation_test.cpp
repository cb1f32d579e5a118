// RAAS generation from a hand-made PEC month of one unit whose procedure
// header is recorded twice: the unit lookup, the rows and totals of the
// month, the CID-10 links, the episode and its grouped actions (never
// doubled by the repeated header), the file read back by the independent
// checker, the ignored rows, and the RAAS dispatcher's refusals and runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/http_error.hpp"
#include "db/error_text.hpp"
#include "pec/pool.hpp"
#include "platform/body_memory.hpp"
#include "platform/log.hpp"
#include "platform/signature.hpp"
#include "sia/bpai/cid10_links.hpp"
#include "sia/catalogue/store.hpp"
#include "sia/raas/generation.hpp"
#include "sia/raas/pec_rows.hpp"
#include "sia/raas/routes.hpp"
#include "sia/raas/schema.hpp"
#include "support/bdsia_fixture.hpp"
#include "support/bpai_checker.hpp"
#include "support/bpai_dispatcher.hpp"
#include "support/client_tables.hpp"
#include "support/log_capture.hpp"
#include "support/pec_fixture.hpp"
#include "support/raas_month.hpp"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;
namespace r = sia::raas;
using Json = nlohmann::ordered_json;

// Turns a refusal into one text, status and message, so a single comparison checks both. An empty
// result means that nothing was thrown; an exception of another kind passes through and fails the
// test.
std::string erro_de(const std::function<void()>& f) {
  try {
    f();
  } catch (const common::HttpError& e) {
    return std::to_string(e.status()) + " " + e.what();
  }
  return "";
}

// The PEC database and the client's tables are built once for the suite, while the directories,
// catalogue, RAAS settings and CID-10 links are set again before each test. A test may therefore
// change the latter freely, but must restore whatever it changes in the suite's part.
class RaasGeneration : public BpaiDispatcher {
protected:
  // The order matters: the base suite comes first, then the PEC database, then the client's
  // tables, and only then the integration row that points at that database. The municipality code
  // is set last because the unit lookup is limited to it.
  static void SetUpTestSuite() {
    BpaiDispatcher::SetUpTestSuite();
    pec_ = std::make_unique<PecDatabase>("qraasgen");
    fill_raas_month(*pec_);
    {
      // Table creation runs inside this scope, which ends with the braces before the ordinary
      // statements that follow.
      db::SchemaMigrationScope scope;
      create_client_core_tables("cidadea");
      sia::_ensure_bpai_cid10_table();
      sia::_ensure_raas_config_table("_cidadea");
    }
    point_integrador_at("cidadea", *pec_);
    db::execute("UPDATE public.cd_clientes SET co_ibge = '2611606' WHERE id_cliente = $1", {cidade_a_});
  }
  // Undone in reverse: the open PEC connections are closed before the database object goes, and
  // the base suite ends last.
  static void TearDownTestSuite() {
    pec::fechar_tudo();
    pec_.reset();
    BpaiDispatcher::TearDownTestSuite();
  }
  void SetUp() override {
    BpaiDispatcher::SetUp();
    // The process id keeps test processes that run at the same time apart. Anything left by an
    // earlier process with the same id is removed first.
    raiz_ = fs::temp_directory_path() / ("raasgen-" + std::to_string(::getpid()));
    fs::remove_all(raiz_);
    ::setenv("RAAS_CATALOG_DIR", (raiz_ / "catalogo").c_str(), 1);
    ::setenv("RAAS_OUTPUT_DIR", (raiz_ / "saida").c_str(), 1);
    // The catalogue is stored for 202401, the competence that the tests generate, since the
    // instrument of each procedure is decided by month.
    sia::Tabelas t;
    for (auto& [k, v] : test::bdsia_tables({"202401"})) t.emplace_back(k, v);
    sia::salvar_membros("_cidadea", t);
    // The settings are written again for each test because some tests deactivate or delete the
    // row.
    db::execute("DELETE FROM public.raas_entidade_config_cidadea");
    db::execute("INSERT INTO public.raas_entidade_config_cidadea (id, nome_orgao_origem, sigla_orgao_origem, cgccpf,"
                " nome_orgao_destino, uf_codigo) VALUES (1, 'SECRETARIA DE SAUDE', 'SMS', '12345678000195',"
                " 'SECRETARIA ESTADUAL', 'PE')");
    db::execute("DELETE FROM public.bpai_cid10_vinculos");
    // Another client's link under a unit of the same name, for the same
    // patient, professional and day as one of this client's rows.
    db::execute("INSERT INTO public.bpai_cid10_vinculos (base, cliente, cpf, cns, profissional, profissional_norm,"
                " procedimento, cid10, cid10_normalizado, data_atendimento) VALUES"
                " ('_cidadea', 'CAPS CENTRO', $1, '', 'DRA. ANA SOUZA', 'DRA. ANA SOUZA', '0301080014', 'F20.0', 'F200',"
                " '2024-01-05'),"
                " ('_cidadeb', 'CAPS CENTRO', $1, '', 'DRA. ANA SOUZA', 'DRA. ANA SOUZA', '0301010072', 'J45', 'J45',"
                " '2024-01-05')",
                {raas_month_cpf()});
  }
  void TearDown() override {
    ::unsetenv("RAAS_CATALOG_DIR");
    ::unsetenv("RAAS_OUTPUT_DIR");
    // The whole tree goes, with the catalogue and any files that the test generated.
    fs::remove_all(raiz_);
  }
  // The whole of January 2024 for unit 2345678 with no team limit. The two listed procedures cover
  // three of the month's four records; the fourth has 0301010048 and is the one that counts as
  // ignored.
  static r::ConsultaRaas consulta() {
    r::ConsultaRaas q;
    q.start_raw = 20240101;
    q.end_raw = 20240131;
    q.cmp_value = "202401";
    q.unidade_cnes = "2345678";
    q.co_ibge = "2611606";
    q.procedimentos_base = {"0301010072", "0301080014"};
    return q;
  }
  // A valid request in which `extra` replaces or adds fields. It goes through from_json, so a
  // field that breaks the record's rules throws here, before generation is called.
  static r::GerarRaasRequest pedido(Json extra = Json::object()) {
    Json v = {{"cliente", "_cidadea"}, {"ano", 2024}, {"mes", 1}, {"unidade_id", 1}, {"srv", "115"}, {"clf", "1"}};
    for (auto& [k, x] : extra.items()) v[k] = x;
    return r::GerarRaasRequest::from_json(v);
  }
  // Posts a form the way the page does. The client's name is added only for the administrator's
  // session, and the form token for each one, so a form always reaches the dispatcher with one or
  // two fields more than the test lists.
  Answer raas(WebClient& c, std::vector<std::pair<std::string, std::string>> fields) {
    if (&c == admin_) fields.emplace_back("cliente", "cidadea");
    fields.emplace_back("csrf_token", token_of(c));
    return c.send("POST", "/gerar-raas", {{"content-type", "multipart/form-data; boundary=XYZ"}}, multipart(fields));
  }

  // Static because the suite functions create and destroy it, while every test reads the same
  // database.
  static inline std::unique_ptr<PecDatabase> pec_;
  fs::path raiz_;
};

TEST_F(RaasGeneration, ADatabaseFailureIsAnsweredWithALogReferenceOnly) {
  with_missing_pec_database(*pec_, [] {
    // The capture must exist before the call, since it can only hold lines written while it is
    // alive.
    LogCapture capture(log::channel("gerar_raas_esus"));
    const auto r = r::gerar_raas(pedido());
    // The line is an error, a PEC cause too, with the trace of the failed connection.
    const std::string entry = capture.entry_starting("error|Erro PostgreSQL ao gerar RAAS: ");
    // Only the first line of the entry is compared as the message; what follows it is the trace,
    // which must name the failed connection.
    EXPECT_TRUE(failure_line(entry, entry.substr(0, entry.find('\n')), "Connection::open"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body["message"], "Erro PostgreSQL ao consultar dados para o RAAS.");
    // A PEC that cannot be opened is named as such; the server's text stays in the log.
    EXPECT_EQ(r.body["detail"], db::PEC_INACESSIVEL) << r.body.dump();
    // Neither the database name nor the host may reach the caller, whichever field of the body
    // would carry them. The search therefore runs over the whole dumped answer.
    EXPECT_EQ(r.body.dump().find("qpec_inexistente"), std::string::npos) << r.body.dump();
    EXPECT_EQ(r.body.dump().find("127.0.0.1"), std::string::npos) << r.body.dump();
  });
}

TEST_F(RaasGeneration, SettingsAndUnitRefusals) {
  const Json cfg = r::get_esus_config("_cidadea");
  EXPECT_EQ(cfg["connect_timeout"], 10);
  EXPECT_EQ(cfg["_cliente"], "_cidadea");
  EXPECT_EQ(r::get_cliente_co_ibge("_cidadea"), "2611606");
  const auto u = r::get_unidade_selecionada(cfg, 1, "2611606");
  EXPECT_EQ(u.cnes, "2345678");
  EXPECT_EQ(u.nome, "CAPS Centro");
  // Unit 4 exists in the PEC but under another municipality, so it is refused with the same
  // message as an unknown unit.
  EXPECT_EQ(erro_de([&] { r::get_unidade_selecionada(cfg, 4, "2611606"); }),
            "422 Unidade selecionada nao encontrada no e-SUS: co_seq_dim_unidade_saude=4.")
      << "a unit of another municipality";
  // A client without an integration table gets a 422 that tells the user to configure it, not a
  // database error.
  EXPECT_EQ(erro_de([] { r::get_esus_config("_semtabela"); }),
            "422 Tabela public.rl_integrador_semtabela nao encontrada. Configure a conexao e-SUS antes de gerar RAAS.");
  // This row belongs to the suite's part of the data and is not rewritten in SetUp, so the test
  // has to switch it on again itself.
  db::execute("UPDATE public.rl_integrador_cidadea SET active = FALSE WHERE descricao = 'e-SUS APS'");
  EXPECT_EQ(erro_de([] { r::get_esus_config("_cidadea"); }), "422 Conexao e-SUS APS encontrada, mas esta inativa.");
  db::execute("UPDATE public.rl_integrador_cidadea SET active = TRUE WHERE descricao = 'e-SUS APS'");
}

TEST_F(RaasGeneration, RowsOfTheMonthReadEachRecordOnceDespiteTheRepeatedHeader) {
  const Json cfg = r::get_esus_config("_cidadea");
  // Four records are in the month. The one whose procedure is not listed is left out, and the
  // repeated header must not return any of the other three twice.
  auto rows = r::query_raas_rows(cfg, consulta());
  ASSERT_EQ(rows.size(), 3u) << Json(rows).dump();
  std::vector<std::string> chaves;
  for (const Json& row : rows) chaves.push_back(row["_source_key"]);
  // Same patient and day: the stored code 03.01.01.007-2 sorts before 0301080014, then the record id.
  EXPECT_EQ(chaves, (std::vector<std::string>{"raas:1", "raas:3", "raas:2"}));
  const Json& a = rows[0];
  EXPECT_EQ(a["procedimento_codigo"], "0301010072");
  EXPECT_EQ(a["prontuario"], "H-NOVO") << "the newest header gives the chart number";
  EXPECT_EQ(a["fim_atendimento_esus"], "20240105");
  EXPECT_EQ(a["data_atendimento"], "20240105");
  EXPECT_EQ(a["carater_atendimento"], "01");
  EXPECT_EQ(a["cids_avaliados"], "|F200|");
  EXPECT_EQ(a["cpf_paciente"], raas_month_cpf());
  EXPECT_EQ(a["data_nascimento"], "19800502");
  EXPECT_EQ(a["no_mae"], "Maria Lima");
  EXPECT_EQ(a["nu_telefone_celular"], "81999990000");
  EXPECT_EQ(a["nu_celular"], "");
  EXPECT_EQ(a["co_raca_cor"], "01");
  EXPECT_EQ(a["municipio_ibge"], "2611606");
  EXPECT_EQ(a["equipe_ine"], "0000111111");
  EXPECT_EQ(a["local_atendimento"], "UBS");
  EXPECT_EQ(a["usu_droga"], "") << "no registration: no answer about drugs";
  EXPECT_EQ(a["cobertura_esf"], "");
  EXPECT_EQ(a["st_conduta_alta_episodio"], "0");
  EXPECT_EQ(a["_unidade_registro_valido"], 1);

  // Matching goes by client as well as by unit, patient, professional and day. The J45 link for
  // 0301010072 belongs to _cidadeb, so rows[0] stays blank, while rows[2] has this client's own
  // link and gets F200.
  r::aplicar_cid10_vinculado("_cidadea", "CAPS Centro", rows, 20240101, 20240131);
  EXPECT_EQ(rows[0]["cid_codigo"], "") << "another client's link of a unit of the same name";
  EXPECT_EQ(rows[2]["cid_codigo"], "F200");
  // The copy already holds F200 in rows[2] from the call above. Expecting it blank afterwards
  // shows that each call clears what an earlier one set before applying its own links. The name is
  // also accepted without its leading underscore.
  auto como_b = rows;
  r::aplicar_cid10_vinculado("cidadeb", "CAPS Centro", como_b, 20240101, 20240131);
  EXPECT_EQ(como_b[0]["cid_codigo"], "J45") << "the same rows read as the other client's";
  EXPECT_EQ(como_b[2]["cid_codigo"], "");

  // The total counts all records of the month, listed or not: the three rows above and one ignored
  // make four.
  const r::TotaisRaas t = r::query_raas_totals(cfg, consulta());
  EXPECT_EQ(t.total_consultado, 4);
  EXPECT_EQ(t.total_ignorados, 1);

  // Team scope: the INE with or without its zeros, another team, no team.
  struct Caso {
    std::optional<std::vector<std::string>> equipes;
    std::size_t linhas;
    long long consultados;
  };
  // An empty list of teams permits nothing and gives zero. That differs from leaving the limit
  // unset, as `consulta` does, which reads every team.
  for (const Caso& c : std::vector<Caso>{{std::vector<std::string>{"111111"}, 3, 4},
                                         {std::vector<std::string>{"0000111111"}, 3, 4},
                                         {std::vector<std::string>{"222"}, 0, 0},
                                         {std::vector<std::string>{}, 0, 0}}) {
    r::ConsultaRaas q = consulta();
    q.allowed_team_ines = c.equipes;
    EXPECT_EQ(r::query_raas_rows(cfg, q).size(), c.linhas);
    EXPECT_EQ(r::query_raas_totals(cfg, q).total_consultado, c.consultados);
  }
  r::ConsultaRaas ign = consulta();
  // The flag turns the procedure filter round: the same list now selects what it does not contain,
  // which is record 4. With no list there is nothing to exclude, so all four records come back.
  ign.ignorados = true;
  const auto fora = r::query_raas_rows(cfg, ign);
  ASSERT_EQ(fora.size(), 1u);
  EXPECT_EQ(fora[0]["_source_key"], "raas:4");
  ign.procedimentos_base.clear();
  EXPECT_EQ(r::query_raas_rows(cfg, ign).size(), 4u) << "an empty RAAS list leaves every record out";
}

TEST_F(RaasGeneration, OneEpisodeWithGroupedActionsPassesTheChecker) {
  // From four records to two actions: one is ignored, and records 1 and 3 share patient, day and
  // procedure and become one action of quantity 2, beside record 2.
  const sia::RespostaGeracao res = r::gerar_raas(pedido());
  ASSERT_EQ(res.status, 200) << res.body.dump();
  const Json& p = res.body;
  EXPECT_EQ(p["total_consultado"], 4);
  EXPECT_EQ(p["total_ignorados"], 1);
  EXPECT_EQ(p["ignored_loaded"], false);
  // The answer returns the procedure list it used, so that the ignored rows can later be asked for
  // with exactly the same selection.
  EXPECT_EQ(p["ignored_query_procedures"], Json::array({"0301010072", "0301080014"}));
  EXPECT_EQ(p["total_pacientes"], 1);
  EXPECT_EQ(p["total_procedimentos"], 2) << "records 1 and 3 are one action of quantity 2";
  ASSERT_EQ(p["rows"].size(), 2u);
  // Comparing the dumped text shows that the quantity is the number 2; a string would carry
  // quotes.
  EXPECT_EQ(p["rows"][0]["qtd"].dump(), "2");
  EXPECT_EQ(p["filename"], "AA2345678a.JAN");
  // A value that is not strict base64 decodes to an empty text here, which then differs from the
  // file written on the server. The answer and that file must agree byte for byte.
  const std::string bytes = signature::base64_decode_strict(p["content_base64"].get<std::string>()).value_or("");
  EXPECT_EQ(conferir_arquivo_raas(bytes), std::vector<std::string>{});
  std::ifstream in(p["arquivo_servidor"].get<std::string>(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);

  // Refusals take two forms. A unit that is not found comes back as an answer with a message,
  // while an invalid service code or client name is thrown as an error, so the tests read each in
  // its own way.
  EXPECT_EQ(r::gerar_raas(pedido({{"unidade_id", 4}})).body["message"],
            "Unidade selecionada nao encontrada no e-SUS: co_seq_dim_unidade_saude=4.");
  EXPECT_EQ(erro_de([] { pedido({{"srv", "1234567"}}); }),
            "422 Codigo de servico ou classificacao invalido (ate 6 caracteres).");
  EXPECT_EQ(erro_de([] { r::gerar_raas(pedido({{"cliente", "a-b"}})); }),
            "422 Cliente/base invalido. Use apenas letras, numeros e underline.");
  // The switch is tried last because the settings row stays inactive until the next SetUp writes
  // it again.
  db::execute("UPDATE public.raas_entidade_config_cidadea SET active = FALSE");
  const auto desativada = r::gerar_raas(pedido());
  EXPECT_EQ(desativada.status, 422);
  EXPECT_EQ(desativada.body["message"], "Configuracao RAAS esta desativada.");
}

TEST_F(RaasGeneration, IgnoredRowsListing) {
  // The list is the one a generation would have used, so the row left over is record 4. Its reason
  // names the procedure and the competence for the user.
  const Json l = r::listar_raas_ignorados("_cidadea", 2024, 1, 1, nullptr, Json::array({"0301010072", "0301080014"}));
  EXPECT_EQ(l["message"], "Linhas ignoradas carregadas.");
  EXPECT_EQ(l["total_consultado"], 4);
  ASSERT_EQ(l["ignored_rows"].size(), 1u);
  const Json& row = l["ignored_rows"][0];
  EXPECT_EQ(row["_row_id"], "raas:4");
  EXPECT_EQ(row["_eligibility_reason"],
            "SIGTAP 0301010048 nao e do instrumento 09 na competencia 202401; a linha esta em Ignorados.");
  EXPECT_EQ(row["_validation_warnings"], Json::array());
  EXPECT_EQ(erro_de([] { r::listar_raas_ignorados("_cidadea", 2024, 13, 1, nullptr, Json::array()); }),
            "422 Competencia RAAS invalida.");
  // The list must be a JSON list. A single code as plain text is refused, not read as a list of
  // one.
  EXPECT_EQ(erro_de([] { r::listar_raas_ignorados("_cidadea", 2024, 1, 1, nullptr, "0301010072"); }),
            "422 A consulta original dos ignorados nao foi informada. Gere a selecao novamente.");
}

TEST_F(RaasGeneration, DispatcherRefusesBeforeWorking) {
  WebClient anon(app_);
  // The body is no valid form, yet the answer is 401: the session is checked before the body is
  // read.
  EXPECT_EQ(anon.send("POST", "/gerar-raas", {{"content-type", "multipart/form-data; boundary=XYZ"}}, "not a form").status,
            401);
  WebClient admin(app_);
  as_admin(admin);
  struct Caso {
    std::vector<std::pair<std::string, std::string>> campos;
    int status;
    std::string mensagem;
  };
  // The action is trimmed but is case-sensitive, so " gerar_raas " is accepted and GERAR_RAAS is
  // not. Without an action the request counts as a generation. The generation rows each get one
  // field further, which fixes the order of the checks: year, month, unit, then service code. The
  // nine-digit procedure makes the ignored query unusable, and an object is not accepted where
  // rows are expected.
  const std::vector<Caso> casos = {
      {{{"action", "GERAR_RAAS"}}, 400, "Ação inválida."},
      {{{"action", " gerar_raas "}, {"ano", "1999"}}, 422, "Informe um ano valido para gerar o RAAS."},
      {{{"ano", "2024"}, {"mes", "13"}}, 422, "Informe um mes valido para gerar o RAAS."},
      {{{"ano", "2024"}, {"mes", "1"}}, 422, "Selecione uma unidade de saude para gerar o RAAS."},
      {{{"ano", "2024"}, {"mes", "1"}, {"unidade_id", "1"}, {"srv", "1234567"}},
       422,
       "Codigo de servico ou classificacao invalido (ate 6 caracteres)."},
      {{{"action", "list_ignored_rows"}, {"ano", "2024"}, {"mes", "1"}, {"unidade_id", "1"},
        {"ignored_query_procedures", R"(["030101007"])"}},
       422,
       "A consulta original dos ignorados nao esta disponivel. Gere novamente a selecao."},
      {{{"action", "regenerate_raas_rows"}, {"ano", "2024"}, {"mes", "1"}, {"rows_json", "{}"}},
       422,
       "As linhas RAAS devem ser enviadas como lista."},
  };
  for (const Caso& c : casos) {
    const Answer a = raas(admin, c.campos);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.json_body()["message"], c.mensagem);
  }
  // The declared length is 65 × 1048576 + 1 bytes, one over the limit, while the body sent is
  // tiny. The refusal therefore rests on the header alone.
  const Answer grande = admin.send("POST", "/gerar-raas",
                                   {{"content-type", "multipart/form-data; boundary=XYZ"}, {"content-length", "68157441"}},
                                   multipart({{"action", "gerar_raas"}}));
  EXPECT_EQ(grande.status, 413);
  EXPECT_EQ(grande.json_body()["detail"], "O formulario RAAS excede 65 MiB. O lote permite ate 64 MiB; divida a remessa.");
  std::vector<std::pair<std::string, std::string>> muitos;
  // With the client and the form token the dispatcher gets 22 text fields, two over its 20.
  for (int i = 0; i < 20; ++i) muitos.emplace_back("c" + std::to_string(i), "x");
  EXPECT_EQ(raas(admin, muitos).json_body()["detail"], "Too many fields. Maximum number of fields is 20.");
  // The user without the RAAS page is refused before the action is looked at.
  WebClient usuario(app_);
  sign_in(usuario, "usuario", "usuario1", "cidadea");
  // The action is unknown and would give 400 if it were read first. Getting 403 shows that the
  // permission is checked earlier.
  EXPECT_EQ(raas(usuario, {{"action", "nada"}}).status, 403);
}

// A JSON body is built into a value only for a session with the RAAS page and
// the form's token, and the value's memory is counted before it is built.
// 40000 empty records in the body's list: once parsed, the body's record (a
// header block of 32 and room for 8 members of 48 bytes, a block of 400), the
// two texts (each a block of 48 for the text itself, and the action's 20
// characters a block of 32 more), the list's header (32) and room for 65536
// elements of 16 bytes (a block of 1048592), and each record's header (32):
// 2,329,184 bytes; and the stack the library destroys it through, which
// holds the record's first 4 members and the list's 40000 records, its room
// for the record's 5 members doubled to 40960 (a block of 655376, beside the
// outgrown one of 327696): 3,312,256 bytes. With a budget of a million bytes
// it can never be built (413, the batch too large), with four million it
// can, unless a million and a half of it is held by other requests (503). Refused for the
// right or the token, the body is never counted: it was not built.
TEST_F(RaasGeneration, AJsonBodyIsBuiltOnlyForTheRightAndTheTokenAndWithinTheBudget) {
  std::string lista = "[";
  for (int i = 0; i < 40000; ++i) lista += i ? ",{}" : "{}";
  lista += "]";
  // With a token the body carries it as a field of its own; without one the field is missing, so
  // the header has to supply it.
  const auto corpo = [&](const std::string& token) {
    std::string b = R"({"action":"regenerate_raas_rows","cliente":"cidadea","ano":2024,"mes":1,)";
    if (!token.empty()) b += R"("csrf_token":")" + token + R"(",)";
    return b + R"("rows_json":)" + lista + "}";
  };
  // The terms follow the comment above: the first seven add up to the parsed value, 2,329,184
  // bytes, and the last two are the blocks of the stack used to destroy it. A change to the body's
  // members or to the number of records changes this sum.
  constexpr std::uint64_t construido = 32 + 400 + (48 + 32) + 48 + 32 + 1048592 + 40000 * 32 + 655376 + 327696;
  WebClient admin(app_);
  const std::string token = as_admin(admin);
  WebClient usuario(app_);
  const std::string token_usuario = sign_in(usuario, "usuario", "usuario1", "cidadea");
  const auto json_de = [](const std::string& token) {
    std::vector<std::pair<std::string, std::string>> h = {{"content-type", "application/json"}};
    if (!token.empty()) h.emplace_back("x-csrf-token", token);
    return h;
  };
  struct Caso {
    const char* nome;
    WebClient* cliente;
    std::vector<std::pair<std::string, std::string>> cabecalhos;
    std::string corpo;
    std::uint64_t orcamento, ocupado;
    int status;
    std::string mensagem;
  };
  // The first three cases have the same small budget that later gives 413, so their 403 proves
  // that right and token are checked before any memory is counted. The wrong token differs from
  // the right one by a single added character. Both places for the token are tried, the header and
  // the body.
  const std::vector<Caso> casos = {
      {"sem a pagina", &usuario, json_de(token_usuario), corpo(""), 1000000, 0, 403,
       "Usuário sem permissão para esta página."},
      {"sem o token", &admin, json_de(""), corpo(""), 1000000, 0, 403,
       "Sessão inválida. Atualize a página e tente novamente."},
      {"token errado no corpo", &admin, json_de(""), corpo(token + "x"), 1000000, 0, 403,
       "Sessão inválida. Atualize a página e tente novamente."},
      {"nunca cabe (token no corpo)", &admin, json_de(""), corpo(token), 1000000, 0, 413,
       "Lote grande demais para regenerar de uma vez; envie menos linhas por vez."},
      {"nunca cabe (token no cabecalho)", &admin, json_de(token), corpo(""), 1000000, 0, 413,
       "Lote grande demais para regenerar de uma vez; envie menos linhas por vez."},
      {"ocupado", &admin, json_de(token), corpo(""), 4000000, 1500000, 503,
       "Servidor ocupado. Tente novamente em instantes."},
  };
  for (const Caso& c : casos) {
    // `em_uso` stands for what all requests hold together and starts at the share of the others.
    // In the last case 1,500,000 + 3,312,256 exceeds 4,000,000 although the body alone would fit,
    // so the answer is to try again and not that the batch is too large.
    std::atomic<std::uint64_t> em_uso{c.ocupado};
    http::RequestMemory conta(em_uso, c.orcamento);
    const Answer a = c.cliente->send("POST", "/gerar-raas", c.cabecalhos, c.corpo);
    EXPECT_EQ(a.status, c.status) << c.nome << ": " << a.body;
    const Json body = a.json_body();
    EXPECT_EQ(body.value("message", body.value("detail", Json())), c.mensagem) << c.nome;
    // A refused request must hold nothing and leave the shared count as it found it. Otherwise
    // refusals would use up the budget for later requests.
    EXPECT_EQ(conta.held(), 0u) << c.nome;
    EXPECT_EQ(em_uso.load(), c.ocupado) << c.nome;
  }
  // With room the rows are built, counted, and reach the regeneration.
  std::atomic<std::uint64_t> em_uso{0};
  http::RequestMemory conta(em_uso, 4000000);
  const Answer a = admin.send("POST", "/gerar-raas", json_de(token), corpo(""));
  // Empty records need not give a valid file, so only the refusals for permission, size and load
  // are excluded here.
  EXPECT_NE(a.status, 403) << a.body;
  EXPECT_NE(a.status, 413) << a.body;
  EXPECT_NE(a.status, 503) << a.body;
  // The account is still alive after the answer, so what the request counted can be read exactly,
  // and the shared count agrees with it.
  EXPECT_EQ(conta.held(), construido);
  EXPECT_EQ(em_uso.load(), construido);
}

TEST_F(RaasGeneration, SettingsSaveNormalisesKeepsStoredValuesAndChecksWidths) {
  WebClient admin(app_);
  as_admin(admin);
  // With no row stored, the settings are reported as not configured but still come with defaults,
  // such as service 115.
  db::execute("DELETE FROM public.raas_entidade_config_cidadea");
  Answer a = raas(admin, {{"action", "get_config"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body()["configured"], false);
  EXPECT_EQ(a.json_body()["config"]["servico_default"], "115");
  // A form that is valid as it stands but untidy: spaces, punctuation in the CNPJ, lower case, a
  // service with its description and a URL with slashes at the end. Each refusal case below
  // replaces one field of it, so the message belongs to that field.
  const std::vector<std::pair<std::string, std::string>> base = {
      {"action", "save_config"},       {"nome_orgao_origem", " Secretaria "}, {"sigla_orgao_origem", "sms"},
      {"cgccpf", "12.345.678/0001-95"}, {"nome_orgao_destino", "SES"},        {"indicador_destino", "estadual"},
      {"servico_default", "1350 - CAPS"}, {"tipo_droga", "ab1"},             {"selvan_api_url", "http://x//"}};
  struct Caso {
    std::string campo, valor, mensagem;
  };
  for (const Caso& c : std::vector<Caso>{
           {"cgccpf", "123456789", "CNPJ/CPF responsavel deve ter 11 ou 14 digitos."},
           {"indicador_destino", "x", "Indicador de destino invalido. Use M ou E."},
           {"sigla_orgao_origem", "SIGLA77",
            "Os dados da entidade excedem os tamanhos do cabecalho oficial RAAS (30/6/40/5/7)."},
           {"tipo_droga", "A-B", "Tipo de droga deve conter ate tres codigos alfanumericos do leiaute."},
           {"nome_orgao_destino", "", "Preencha os dados obrigatorios da entidade RAAS."}}) {
    auto campos = base;
    for (auto& [k, v] : campos) {
      if (k == c.campo) v = c.valor;
    }
    const Answer r = raas(admin, campos);
    EXPECT_EQ(r.status, 422) << c.campo;
    EXPECT_EQ(r.json_body()["message"], c.mensagem);
  }
  // None of the refused forms may have stored a row, not even with its valid fields.
  EXPECT_FALSE(db::fetch_one("SELECT 1 FROM public.raas_entidade_config_cidadea").has_value());
  a = raas(admin, base);
  ASSERT_EQ(a.status, 200) << a.body;
  // The stored values are the normalised ones: "estadual" is reduced to E, "1350 - CAPS" to the
  // three characters 135, and the slashes at the end of the URL are dropped. The fields not sent
  // take defaults, with the settings active.
  const Json c = a.json_body()["config"];
  EXPECT_EQ(c["nome_orgao_origem"], "Secretaria");
  EXPECT_EQ(c["sigla_orgao_origem"], "SMS");
  EXPECT_EQ(c["cgccpf"], "12345678000195");
  EXPECT_EQ(c["indicador_destino"], "E");
  EXPECT_EQ(c["servico_default"], "135");
  EXPECT_EQ(c["classificacao_default"], "002") << "absent: the stored default";
  EXPECT_EQ(c["tipo_droga"], "AB1");
  EXPECT_EQ(c["selvan_api_url"], "http://x");
  EXPECT_EQ(c["cobertura_esf"], "N");
  EXPECT_EQ(c["active"], true);
}

TEST_F(RaasGeneration, DispatcherGeneratesListsIgnoredAndRegenerates) {
  WebClient admin(app_);
  as_admin(admin);
  // The suite's tests share one database: this test's own audit rows are those it adds.
  const auto auditadas = [](const char* acao) {
    return db::fetch_one("SELECT count(*) AS n FROM public.quorvel_usuario_log WHERE acao = $1", {std::string(acao)})
        ->at("n")
        .get<long long>();
  };
  // Counts taken before the calls, so each audit check asks for exactly one row more.
  const long long geradas = auditadas("raas_gerar"), regeneradas = auditadas("raas_regenerar");
  Answer g = raas(admin, {{"ano", "2024"}, {"mes", "1"}, {"unidade_id", "1"}, {"servico_default", "115"}});
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.header("Cache-Control"), "no-store");
  const Json p = g.json_body();
  EXPECT_EQ(p["srv"], "115");
  ASSERT_EQ(p["rows"].size(), 2u);
  // Each row returns with its scope, which travels to the page and back and is what regeneration
  // checks the rows against.
  EXPECT_TRUE(p["rows"][0].contains("_sia_scope"));
  EXPECT_EQ(auditadas("raas_gerar"), geradas + 1);

  // The procedure list is passed back exactly as the generation returned it, which is what makes
  // the listing match the ignored total.
  const Answer i = raas(admin, {{"action", "list_ignored_rows"}, {"ano", "2024"}, {"mes", "1"}, {"unidade_id", "1"},
                                {"ignored_query_procedures", p["ignored_query_procedures"].dump()}});
  ASSERT_EQ(i.status, 200) << i.body;
  EXPECT_EQ(i.json_body()["ignored_rows"].size(), 1u);

  // The rows are posted back as the page would do after an edit, so regeneration works from them
  // and not from a new reading of the PEC.
  Json rows = p["rows"];
  rows[1]["procedimento_codigo"] = "0301010048";  // moved outside the instrument: set aside
  const Answer rg = raas(admin, {{"action", "regenerate_raas_rows"}, {"ano", "2024"}, {"mes", "1"},
                                 {"unidade_id", "1"}, {"unidade_cnes", "2345678"}, {"unidade_nome", "CAPS Centro"},
                                 {"srv", "115"}, {"rows_json", rows.dump()}});
  ASSERT_EQ(rg.status, 200) << rg.body;
  const Json q = rg.json_body();
  // One of the two rows is set aside and the other is still written, so a row outside the
  // instrument does not refuse the batch.
  EXPECT_EQ(q["rows"].size(), 1u);
  EXPECT_EQ(q["ignored_rows"].size(), 1u);
  EXPECT_EQ(q["total_procedimentos"], 1);
  EXPECT_EQ(conferir_arquivo_raas(signature::base64_decode_strict(q["content_base64"].get<std::string>()).value_or("")),
            std::vector<std::string>{});
  EXPECT_EQ(auditadas("raas_regenerar"), regeneradas + 1);
  // The unit comes back as posted in `unidade_id`, `unidade_cnes` and
  // `unidade_nome` (the fields its rows' scope is checked on): the identifier
  // stays text, never a number; `id`, `cnes` and `nome` are not read.
  EXPECT_EQ(q["unidade_id"], "1");
  EXPECT_EQ(q["unidade_cnes"], "2345678");
  EXPECT_EQ(q["unidade_nome"], "CAPS Centro");
  struct Unidade {
    std::vector<std::pair<std::string, std::string>> campos;
    Json id;
    std::string cnes;
  };
  // Each case sets the unread fields against the ones that count. 007 keeps its zeros, an absent
  // `unidade_id` comes back blank even though a CNES is given, and `cnes` never fills in for
  // `unidade_cnes`.
  for (const Unidade& u : std::vector<Unidade>{{{{"id", "01"}, {"unidade_id", "7"}, {"unidade_cnes", "2345678"}}, "7", "2345678"},
                                               {{{"id", ""}, {"unidade_id", "007"}, {"cnes", "2345678"}}, "007", ""},
                                               {{{"cnes", "234.567-8"}, {"unidade_cnes", "1"}}, "", "1"}}) {
    auto campos = u.campos;
    for (auto c : std::vector<std::pair<std::string, std::string>>{
             {"action", "regenerate_raas_rows"}, {"ano", "2024"}, {"mes", "1"}, {"rows_json", rows.dump()}})
      campos.push_back(c);
    const Answer a = raas(admin, campos);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json_body()["unidade_id"], u.id) << a.body.substr(0, 200);
    EXPECT_EQ(a.json_body()["unidade_cnes"], u.cnes);
  }
}

// A user limited to a team has the rows' scope checked on `unidade_id` and
// `unidade_cnes`, and the file is built for that same unit: other unit
// fields in the request (`id`, `cnes`, `nome`) name nothing, neither in the
// answer nor in the file name.
TEST_F(RaasGeneration, RegenerationUsesTheUnitItsScopeWasCheckedOn) {
  WebClient admin(app_);
  as_admin(admin);
  const Answer g = raas(admin, {{"ano", "2024"}, {"mes", "1"}, {"unidade_id", "1"}, {"servico_default", "115"}});
  ASSERT_EQ(g.status, 200) << g.body;
  const std::string rows = g.json_body()["rows"].dump();
  // A user limited to one team, in the form the session would give it. The limit is what makes the
  // scope of the rows decisive in this test.
  const Json equipe = {{"equipes_permitidas", {{"restricted", true}, {"ines", {"0000111111"}}}}};
  // Calls the regeneration directly, past the dispatcher, so the user's limit can be given without
  // a login. The unit's fields are added to the form as the case names them.
  const auto regerar = [&](Json unidade) {
    Json form = {{"action", "regenerate_raas_rows"}, {"ano", "2024"}, {"mes", "1"}, {"srv", "115"}, {"rows_json", rows}};
    for (auto& [k, v] : unidade.items()) form[k] = v;
    return r::_run_raas_rows_regeneration("_cidadea", form, equipe);
  };
  // The unread fields name another unit. If any of them were used, it would show in the answer or
  // in the file name, which has to carry 2345678.
  const http::Response a = regerar({{"id", "9"}, {"cnes", "9999999"}, {"nome", "Outra unidade"},
                                    {"unidade_id", "1"}, {"unidade_cnes", "2345678"}, {"unidade_nome", "CAPS Centro"}});
  ASSERT_EQ(a.status, 200) << a.body;
  const Json p = Json::parse(a.body);
  EXPECT_EQ(p["unidade_id"], "1");
  EXPECT_EQ(p["unidade_cnes"], "2345678");
  EXPECT_EQ(p["unidade_nome"], "CAPS Centro");
  EXPECT_EQ(p["filename"], "AA2345678a.JAN");
  // The same values the other way round: the unread fields now name the rows' own unit and the
  // checked ones another. The request has to be refused, since correct values in unread fields
  // give no right to the rows.
  const http::Response b = regerar({{"id", "1"}, {"cnes", "2345678"}, {"nome", "CAPS Centro"},
                                    {"unidade_id", "9"}, {"unidade_cnes", "9999999"}, {"unidade_nome", "Outra unidade"}});
  EXPECT_EQ(b.status, 403);
  EXPECT_EQ(Json::parse(b.body)["message"],
            "Linha fora do recorte autorizado. Gere novamente para a unidade, competencia e equipes atuais.");
}

}  // namespace
}  // namespace quorvel::testing
