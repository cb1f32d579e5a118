/*
 * Drives the catalogue actions end to end and checks the HTTP status, the JSON message, the audit
 * rows and the files left behind. Each test gets a database and a directory of its own, the latter
 * handed over through RAAS_CATALOG_DIR. Packages come from the fixture builders and travel as a
 * part held in memory or as one appended in pieces to a temporary file, while the DATASUS portal
 * is played by local HTTPS and FTP fakes reached through stored settings. Audit counts add up over
 * a whole test, so its calls can't be reordered freely.
 */
#include "sia/catalogue/routes.hpp"

#include "auth/audit.hpp"
#include "db/db.hpp"
#include "db/schema_gate.hpp"
#include "db/wait_bound.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "settings/store.hpp"
#include "sia/catalogue/store.hpp"
#include "support/bdsia_fixture.hpp"
#include "support/datasus_fakes.hpp"
#include "support/log_capture.hpp"
#include "support/own_db.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

namespace s = quorvel::sia;
namespace t = quorvel::test;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

class CatalogueRoutes : public ::testing::Test {
protected:
  // The database has to exist before the audit and settings tables are created in it. The audit
  // readiness flag is cleared first because it can outlast the database of an earlier test, which
  // would let ensure_audit_schema skip the new one.
  void SetUp() override {
    own_ = std::make_unique<quorvel::testing::OwnDatabase>("qsiacat");
    own_->set_schema_version();
    quorvel::auth::reset_audit_schema_ready();
    quorvel::auth::ensure_audit_schema();
    // Lives until SetUp returns, so the settings table below is created inside the migration
    // scope.
    quorvel::db::SchemaMigrationScope scope;
    quorvel::settings::ensure_config_table();
    // The process id keeps parallel runs apart. Tests of one process share the path, so it is
    // emptied here as well as in TearDown, in case a run that ended early left files.
    root_ = fs::temp_directory_path() / ("siacat_routes_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("RAAS_CATALOG_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    fs::remove_all(root_);
    own_.reset();
    quorvel::auth::reset_audit_schema_ready();
  }
  static json body(const quorvel::http::Response& r) { return json::parse(r.body); }
  // Counts publications only, by their action name. The count comes from this test's own database,
  // so it starts at 0.
  static long audit_rows() {
    return quorvel::db::fetch_all("SELECT acao FROM public.quorvel_usuario_log WHERE acao = 'catalogo_sia_publicado'").size();
  }
  std::unique_ptr<quorvel::testing::OwnDatabase> own_;
  fs::path root_;
};

// `arquivo` is the field name the upload actions accept. The default file name ends in .exe, so
// content that is no package still arrives under a plausible name.
quorvel::http::MultipartPart part_of(std::string data, std::string name = "BDSIA202401a.exe") {
  quorvel::http::MultipartPart p;
  p.name = "arquivo";
  p.filename = std::move(name);
  p.data = std::move(data);
  return p;
}

s::ArquivoEnviado file_part(std::string data, std::string name = "BDSIA202401a.exe") {
  return s::ArquivoEnviado(part_of(std::move(data), std::move(name)));
}

// The file as the form reader keeps it: written to a temporary file in pieces.
s::ArquivoEnviado spooled(const std::string& data, std::size_t piece = 4096) {
  quorvel::http::MultipartPart p = part_of("");
  s::ArquivoEnviado f(std::move(p));
  // substr shortens the last piece by itself: 10000 bytes go in as 4096, 4096 and 1808. Empty data
  // appends nothing.
  for (std::size_t at = 0; at < data.size(); at += piece) f.acrescentar(std::string_view(data).substr(at, piece));
  return f;
}

}  // namespace

// One scenario whose steps build on each other: the refusals come before anything is published,
// the status and option queries read what the first accepted upload published, and a second upload
// then replaces it with a longer range.
TEST_F(CatalogueRoutes, UploadStatusAndOptions) {
  const json ctx = {{"id", 3}, {"login", "gestor"}, {"id_cliente", 1}, {"cliente", "Cidade"}};
  auto none = s::run_catalogue_action("upload_catalogo_raas", "_cidade", json::object(), nullptr, "09", {ctx, "127.0.0.1"});
  EXPECT_EQ(none.status, 422);
  EXPECT_EQ(body(none)["message"], "Selecione o pacote BDSIA (.exe) completo para enviar.");
  EXPECT_EQ(none.headers.get("Cache-Control").value_or(""), "no-store");
  // A package under another field name, or with a text value of `arquivo`
  // beside it, is no package.
  auto outra_parte = part_of(t::make_bdsia_package({"202401"}));
  outra_parte.name = "pacote";
  const s::ArquivoEnviado pkg_outro(std::move(outra_parte));
  auto pkg_texto = file_part(t::make_bdsia_package({"202401"}));
  for (const auto& [form, part] : std::vector<std::pair<json, const s::ArquivoEnviado*>>{
           {json::object(), &pkg_outro}, {{{"arquivo", "BDSIA202401a.exe"}}, &pkg_texto}}) {
    auto r = s::run_catalogue_action("upload_catalogo_sia", "_cidade", form, part, "02");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(body(r)["message"], "Selecione o pacote BDSIA (.exe) completo para enviar.");
  }
  // One byte over the limit is enough. The content is no package either, yet the answer is 413 and
  // not 422, so the size is judged before the content, in memory and in a temporary file alike.
  for (const auto& big : {file_part(std::string(s::SIA_CATALOGO_UPLOAD_MAX_BYTES + 1, 'M')),
                          spooled(std::string(s::SIA_CATALOGO_UPLOAD_MAX_BYTES + 1, 'M'), 1u << 20)}) {
    auto r = s::run_catalogue_action("upload_catalogo_sia", "_cidade", {}, &big, "02");
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(body(r)["message"], "O pacote do catalogo do SIA excede o limite de 40 MiB.");
  }
  // The right table, but alone and under a .DBF name. The same bytes sent further down under an
  // .exe name get a longer message, so the two wordings must not be merged.
  auto dbf = file_part(t::bdsia_tables()[0].second, "S_PROCED.DBF");
  auto refused = s::run_catalogue_action("upload_catalogo_sia", "_cidade", {}, &dbf, "02");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(body(refused)["message"], "Envie o pacote BDSIA (.exe), sem descompactar. DBF avulso nao e aceito.");
  EXPECT_EQ(audit_rows(), 0);

  // The package ends at 202402 while the form asks for month 3 of 2024. The month is padded to
  // give 202403, and since no table of that month exists the catalogue is marked provisional.
  auto pkg = file_part(t::make_bdsia_package({"202401", "202402"}));
  auto ok = s::run_catalogue_action("upload_catalogo_raas", "_cidade", {{"ano", "2024"}, {"mes", "3"}}, &pkg, "09", {ctx, "127.0.0.1"});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body(ok)["message"], "Catalogo do SIA atualizado, de 202401 a 202402.");
  EXPECT_EQ(body(ok)["catalogo"]["competencia_solicitada"], "202403");
  EXPECT_EQ(body(ok)["catalogo"]["provisorio"], true);
  EXPECT_EQ(audit_rows(), 1);
  // The year and month are whole numbers as text, a sign and blanks allowed.
  EXPECT_EQ(body(s::run_catalogue_action("catalogo_sia_status", "_cidade", {{"ano", " +2025 "}, {"mes", 3}}, nullptr, "02"))
                ["catalogo"]["competencia_solicitada"],
            "202503");
  // With no year and month the status falls back to the newest published competence, 202402, and
  // not to the 202403 asked for at upload.
  auto st = body(s::run_catalogue_action("catalogo_sia_status", "_cidade", {}, nullptr, "02"));
  EXPECT_EQ(st["message"], "Catalogo do SIA.");
  EXPECT_EQ(st["catalogo"]["competencia_solicitada"], "202402");
  EXPECT_EQ(s::resumo_das_competencias(json{{"competencias", json::array()}}), "sem competencias reconhecidas");

  auto op = body(s::run_catalogue_action("catalogo_sia_opcoes", "_cidade", {{"competencia", "202402"}, {"campo", "carater"}}, nullptr, ""));
  EXPECT_EQ(op["opcoes"]["disponivel"], true);
  EXPECT_EQ(op["opcoes"]["opcoes"][0]["texto"], "Eletivo");
  EXPECT_EQ(op["opcoes"]["competencia"], "202402");
  // The procedure goes in with its ten digits, and each value joins service and classification
  // with a slash, as in 135/001.
  auto srv = body(s::run_catalogue_action("catalogo_sia_opcoes", "_cidade",
                                          {{"competencia", "202402"}, {"campo", "servico_classificacao"}, {"procedimento", "0301010072"}},
                                          nullptr, ""));
  EXPECT_EQ(srv["opcoes"]["opcoes"][0]["valor"], "135/001");
  // A field that has no list is an error, while a known field sent without a competence, just
  // below, is answered normally with `disponivel` false and an empty array. A form can thus tell a
  // wrong request from a missing list.
  auto bad = s::run_catalogue_action("catalogo_sia_opcoes", "_cidade", {{"campo", "sexo"}}, nullptr, "");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(body(bad)["message"], "Campo sem lista de valores permitidos.");
  auto sem_cmp = body(s::run_catalogue_action("catalogo_sia_opcoes", "_cidade", {{"campo", "carater"}}, nullptr, ""));
  EXPECT_EQ(sem_cmp["message"], "Valores permitidos.");
  EXPECT_EQ(sem_cmp["opcoes"]["disponivel"], false);
  EXPECT_EQ(sem_cmp["opcoes"]["opcoes"], json::array());

  // The dispatchers' entry: a foreign action is left to them; the status
  // lists the checks the loaded tables make possible for the instrument.
  EXPECT_FALSE(s::handle_catalogue_action("gerar_raas", "09", "_cidade", {}, nullptr).has_value());
  auto raas = s::handle_catalogue_action("catalogo_raas_status", "09", "_cidade", {}, nullptr);
  ASSERT_TRUE(raas.has_value());
  json cat = body(*raas)["catalogo"];
  EXPECT_EQ(cat["conferencias_ativas"], (json{"idade, sexo e quantidade", "CBO", "servico/classificacao", "CID",
                                              "atributos do procedimento", "nacionalidade", "etnia", "CID na tabela oficial"}));
  // ordered_json keeps insertion order and compares it too, so moving a key in the answer fails
  // this check.
  EXPECT_EQ(cat["tabelas"], (json{{"cbo", true}, {"servico", true}, {"cid", true}, {"atributos", true}, {"dominios", true},
                                  {"cid_oficial", true}}));
  EXPECT_EQ(cat["nao_verificadas"], (json{"habilitacao CNES", "vinculo profissional/estabelecimento", "regras condicionadas"}));
  // Instrument 02 has one check fewer than 09 on the same tables: nationality is left out.
  auto bpai = s::handle_catalogue_action("catalogo_sia_status", "02", "_cidade", {}, nullptr);
  EXPECT_EQ(body(*bpai)["catalogo"]["conferencias_ativas"].size(), 7u);

  // The package as the form reader keeps it, in a temporary file, publishes
  // the same way; its tables go through files of the store, not memory.
  const auto em_arquivo = spooled(t::make_bdsia_package({"202401", "202402", "202403"}));
  // Guards the rest of the block: a part still held in memory would not exercise the path through
  // a temporary file.
  ASSERT_TRUE(em_arquivo.em_arquivo());
  std::uint64_t expandidos = 0;
  // The hook runs while the publication is in progress, the only moment when the expanded tables
  // are still counted. It captures a local by reference, so it is cleared right after the call and
  // before the ASSERT, which could leave the test early.
  s::detail::during_publication = [&] { expandidos = s::detail::bytes_extraidos_em_disco(); };
  auto ok3 = s::run_catalogue_action("upload_catalogo_raas", "_cidade", {}, &em_arquivo, "09", {ctx, "127.0.0.1"});
  s::detail::during_publication = nullptr;
  ASSERT_EQ(ok3.status, 200) << ok3.body;
  EXPECT_EQ(body(ok3)["message"], "Catalogo do SIA atualizado, de 202401 a 202403.");
  EXPECT_GT(expandidos, 0u);
  EXPECT_EQ(s::detail::bytes_extraidos_em_disco(), 0u);
  for (const auto& [label, pacote] : std::vector<std::pair<std::string, std::string>>{
           {"dbf", t::bdsia_tables()[0].second}, {"exe without archive", t::make_exe("nada")}}) {
    const auto falso = spooled(pacote);
    auto r = s::run_catalogue_action("upload_catalogo_sia", "_cidade", {}, &falso, "02");
    EXPECT_EQ(r.status, 422) << label;
    EXPECT_EQ(body(r)["message"], "Envie o pacote BDSIA (.exe autoextraivel 7z), sem descompactar. DBF avulso nao e aceito.")
        << label;
  }
  // The archive itself is sound here, so the refusal names the missing table and not the file
  // format.
  const auto sem_proced = spooled(t::make_exe(t::make_7z({{"S_CID.DBF", "x"}})));
  EXPECT_EQ(body(s::run_catalogue_action("upload_catalogo_sia", "_cidade", {}, &sem_proced, "02"))["message"],
            "O pacote BDSIA baixado nao contem S_PROCED.DBF.");
  // Two accepted uploads, two rows. The refusals, status calls and option queries in between added
  // none.
  EXPECT_EQ(audit_rows(), 2);
}

// A package whose 7z archive is broken is refused in our words; what the
// archive reader said goes to the log with the trace.
TEST_F(CatalogueRoutes, ABroken7zIsRefusedInOurWordsWithTheReadersTextInTheLog) {
  const auto tables = t::bdsia_tables();
  const std::string archive = t::make_7z(tables);
  // Stored without compression, the table's bytes appear unchanged in the archive. That lets the
  // test find them and damage one exactly.
  std::string stored = t::make_7z(tables, "store");
  const std::string& proced = tables[0].second;
  // The search below and the message of the last case both rely on the first table being
  // S_PROCED.DBF.
  ASSERT_EQ(tables[0].first, "S_PROCED.DBF");
  // Flips a single bit in the middle of the table. Sizes and archive structure stay intact, so
  // only the checksum can reveal it, and the message can name the table concerned.
  stored[stored.find(proced) + proced.size() / 2] ^= 0x01;
  const std::string invalid = "O arquivo baixado nao e um 7z valido: ";
  const struct {
    const char* name;
    std::string package;
    std::string message;
  } cases[] = {
      {"garbage after the signature", t::make_exe(std::string("\x37\x7A\xBC\xAF\x27\x1C", 6) + std::string(64, 'x')),
       invalid + "a estrutura do arquivo esta truncada ou corrompida."},
      {"cut in half", t::make_exe(archive.substr(0, archive.size() / 2)),
       invalid + "a estrutura do arquivo esta truncada ou corrompida."},
      {"a table whose CRC fails", t::make_exe(stored), invalid + "o conteudo de S_PROCED.DBF esta truncado ou corrompido."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so a line logged by an earlier package can't satisfy the check
    // of a later one.
    quorvel::testing::LogCapture log(quorvel::log::channel("app.routes"));
    const auto pacote = spooled(c.package);
    const auto r = s::run_catalogue_action("upload_catalogo_sia", "_cidade", {}, &pacote, "02");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(body(r)["message"], c.message);
    const std::string line = log.entry_starting("warning|Catalogo do SIA recusado (cliente _cidade): ");
    EXPECT_NE(line.find("\nTraceback (most recent call first):\n"), std::string::npos) << line;
  }
  EXPECT_FALSE(fs::exists(root_ / "_cidade" / s::PONTEIRO));  // nothing published
  EXPECT_EQ(audit_rows(), 0);
}

// A listing the portal sends steadily past the asking request's bound (2 s
// here) is read whole within the fetch's own limits (45 s a wait, 600 s in
// all), the package downloaded and published, and what is written after it
// keeps a bound of its own.
TEST_F(CatalogueRoutes, AFetchSentPastItsRequestsBoundKeepsItsOwnLimits) {
  // The source is global to the HTTP client, so it is taken back before the first ASSERT;
  // otherwise a failure would leave it set for later tests.
  quorvel::http_client::set_deadline_source([] { return quorvel::db::outside_wait_deadline(); });
  t::HttpsFake https;
  t::FtpFake ftp;
  ftp.put("pub/BDSIA202402b.exe", t::make_bdsia_package({"202401", "202402"}));
  https.answer(200, "<a href=\"ftp://127.0.0.1/pub/BDSIA202402b.exe\">" + std::string(400, ' '));
  https.pace(8, std::chrono::milliseconds(500));
  quorvel::settings::set_config_value("datasus_sia_base_url", https.base_url());
  quorvel::settings::set_config_value("datasus_ftp_port", std::to_string(ftp.port()));
  quorvel::settings::set_config_value("datasus_ftp_hosts", "127.0.0.1");
  std::optional<quorvel::http::Response> fetched;
  {
    // The bound ends with this block. The response is declared outside it so that the checks,
    // including the audit query, run without the two-second limit.
    const quorvel::db::WaitBound request(std::chrono::seconds(2));
    fetched = s::run_catalogue_action("buscar_catalogo_sia_datasus", "_cidade",
                                      {{"ano", 2024}, {"mes", 2}, {"ignorar_certificado", "1"}}, nullptr, "02");
  }
  quorvel::http_client::set_deadline_source(nullptr);
  ASSERT_EQ(fetched->status, 200) << fetched->body;
  EXPECT_EQ(body(*fetched)["catalogo"]["arquivo_origem"], "BDSIA202402b.exe") << fetched->body;
  EXPECT_EQ(audit_rows(), 1);
}

TEST_F(CatalogueRoutes, FetchFromDatasusThroughTheSettings) {
  t::HttpsFake https;
  t::FtpFake ftp;
  ftp.put("pub/BDSIA202402b.exe", t::make_bdsia_package({"202401", "202402"}));
  https.answer(200, "<a href=\"ftp://127.0.0.1/pub/BDSIA202402b.exe\">");
  quorvel::settings::set_config_value("datasus_sia_base_url", https.base_url());
  quorvel::settings::set_config_value("datasus_ftp_port", std::to_string(ftp.port()));
  // The fake's address is second in the list and follows a blank, so the fetch works only if the
  // setting is split at commas and each entry trimmed.
  quorvel::settings::set_config_value("datasus_ftp_hosts", "ftp.datasus.example, 127.0.0.1");

  // Without `ignorar_certificado` the fake's certificate ends the fetch. Only the fixed first 40
  // characters of the message are compared.
  auto refused = s::run_catalogue_action("buscar_catalogo_raas_datasus", "_cidade", {{"ano", 2024}, {"mes", 2}}, nullptr, "09");
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(body(refused)["message"].get<std::string>().substr(0, 40), "O portal do DATASUS respondeu com um cer");
  // "Sim" switches the certificate check off just as "1" does in the other requests.
  auto ok = s::run_catalogue_action("buscar_catalogo_raas_datasus", "_cidade",
                                    {{"ano", 2024}, {"mes", 2}, {"ignorar_certificado", "Sim"}}, nullptr, "09");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body(ok)["message"], "Catalogo do SIA atualizado a partir de BDSIA202402b.exe, de 202401 a 202402.");
  EXPECT_EQ(body(ok)["catalogo"]["arquivo_origem"], "BDSIA202402b.exe");
  EXPECT_EQ(audit_rows(), 1);

  // One fetch at a time: another one asked for while the first publishes is
  // refused at once; the first expands its tables into files under the
  // uploads' reservation, not into memory.
  const json pedido = {{"ano", 2024}, {"mes", 2}, {"ignorar_certificado", "1"}};
  std::uint64_t expandidos = 0;
  json segunda;
  // Joining inside the hook makes the second request finish while the first still holds its turn.
  // It comes from another client and through the other action, so the limit spans both. If it
  // waited for its turn and was not refused, the join would never return.
  s::detail::during_publication = [&] {
    expandidos = s::detail::bytes_extraidos_em_disco();
    std::thread outra([&] {
      auto r = s::run_catalogue_action("buscar_catalogo_sia_datasus", "_outra", pedido, nullptr, "02");
      segunda = json{{"status", r.status}, {"body", body(r)}};
    });
    outra.join();
  };
  auto primeira = s::run_catalogue_action("buscar_catalogo_raas_datasus", "_cidade", pedido, nullptr, "09");
  s::detail::during_publication = nullptr;
  EXPECT_EQ(primeira.status, 200) << primeira.body;
  EXPECT_GT(expandidos, 0u);
  EXPECT_EQ(s::detail::bytes_extraidos_em_disco(), 0u);
  EXPECT_EQ(segunda["status"], 422);
  EXPECT_EQ(segunda["body"]["message"],
            "Ja existe uma busca do catalogo do SIA no DATASUS em andamento. Aguarde o fim dela e tente novamente.");
  // Once the first has ended the next one runs.
  EXPECT_EQ(s::run_catalogue_action("buscar_catalogo_sia_datasus", "_cidade", pedido, nullptr, "02").status, 200);

  // A package whose tables expand past the settings' cap is refused with
  // nothing left counted or written.
  auto tabelas = t::bdsia_tables({"202401", "202402"});
  // Four MiB of zeros pack down to very little, so the download is small and only the expanded
  // size passes the 2 MiB set below. The content is no valid DBF, but the size is refused first.
  tabelas.emplace_back("S_CID.DBF", std::string(4 * s::MIB, '\0'));
  ftp.put("pub/BDSIA202402b.exe", t::make_exe(t::make_7z(tabelas)));
  quorvel::settings::set_config_value("sia_bdsia_pacote_max_mib", "2");
  auto grande = s::run_catalogue_action("buscar_catalogo_sia_datasus", "_cidade", pedido, nullptr, "02");
  EXPECT_EQ(grande.status, 422);
  EXPECT_EQ(body(grande)["message"], "Pacote BDSIA com tabelas maiores que o limite aceito (2 MiB).");
  EXPECT_EQ(s::detail::bytes_extraidos_em_disco(), 0u);
  // is_empty throws when the directory is missing, so this also requires `.envios` to exist.
  EXPECT_TRUE(fs::is_empty(root_ / ".envios"));
  // Three fetches succeeded. Those refused for the certificate, for running at the same time and
  // for size left no row.
  EXPECT_EQ(audit_rows(), 3);
}
