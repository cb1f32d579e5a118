// The analytics routes through the web application: who may call them
// (session, base, page permission, team restriction, the view that cannot
// be narrowed to teams), the time-sheet lock held elsewhere (429), input
// bounds, the agreed PSE schools (listed, or the reason they cannot be) and
// the bounds of a client's queue of requests; and the web program as
// installed, killed while an export is written, leaves no file of it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <atomic>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "analytics/routes.hpp"
#include "analytics/service.hpp"
#include "analytics/timesheet_lock.hpp"
#include "common/text.hpp"
#include "db/connection.hpp"
#include "db/error_text.hpp"
#include "pec/client_settings.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "pec/settings.hpp"
#include "platform/log.hpp"
#include "settings/store.hpp"
#include "platform/session_cookie.hpp"
#include "support/child_process.hpp"
#include "support/client_tables.hpp"
#include "support/held_pec_tables.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_relay.hpp"
#include "support/loopback_request.hpp"
#include "support/outage_lines.hpp"
#include "support/own_cluster.hpp"
#include "support/pec_schema.hpp"
#include "support/soon.hpp"
#include "support/stopped_worker.hpp"
#include "support/synthetic_analytics.hpp"
#include "support/web_fixture.hpp"

namespace an = quorvel::analytics;
using json = nlohmann::ordered_json;

namespace quorvel::testing {
namespace {

class AnalyticsRoutes : public WebDatabase {
protected:
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    mesh_ = std::make_unique<ScopedEnv>("QUORVEL_V2_IBGE_MALHA_URL", "http://127.0.0.1:9");
    pec_ = std::make_unique<TempDatabase>("qanarot");
    pec_->exec(pec_reference_ddl());
    load_small_analytics_fixture(*pec_);
    {
      db::SchemaMigrationScope scope;
      create_client_core_tables("cidadea");
    }
    const auto p = pg_params();
    auto get = [&](const char* k, const char* d) { return p.count(k) ? p.at(k) : std::string(d); };
    db::execute("UPDATE public.rl_integrador_cidadea SET host = $1, port = $2, sslmode = 'disable', dbname = $3,"
                " username = $4, password = $5, active = TRUE WHERE descricao = 'e-SUS APS'",
                {get("host", "127.0.0.1"), std::stoi(get("port", "5432")), pec_->name(), get("user", "postgres"),
                 get("password", "")});
    const std::string page = common::page_key(an::PAGINA);
    equipe_ = add_user("equipe", 2, "Da Equipe", "equipe1", "admin");
    db::execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) VALUES ($1, $2)", {equipe_, cidade_a_});
    db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES"
                " ($1, $3, $4, TRUE), ($2, $3, $4, TRUE)",
                {gestor_, equipe_, cidade_a_, page});
    db::execute("INSERT INTO public.cd_usuario_equipes (id_usuario, id_cliente, nu_ine, no_equipe) VALUES"
                " ($1, $2, '0000000011', 'Equipe Azul')",
                {equipe_, cidade_a_});
    register_subsystems();
    install_ = std::make_unique<WebInstall>();
    web::BuildOptions options;
    options.setup_required = [] { return false; };
    app_ = web::build_app(options);
  }
  static void TearDownTestSuite() {
    app_.reset();
    install_.reset();
    pec::fechar_tudo();
    pec_.reset();
    mesh_.reset();
    WebDatabase::TearDownTestSuite();
  }
  static WebClient as(const std::string& user, const std::string& senha, const std::string& alias) {
    WebClient c(app_);
    login(c, user, senha, alias);
    return c;
  }
  static std::string token(WebClient& c) {
    (void)c.get("/painel/users/list");
    auto s = session_cookie::decode(*c.session, "segredo-de-teste-da-sessao", 1L << 30, std::time(nullptr));
    return s && s->contains("token") ? (*s)["token"].get<std::string>() : "";
  }
  static json march(json body) {
    body["start"] = "2024-03-01";
    body["end"] = "2024-03-31";
    body["catalog"] = false;
    return body;
  }

  static inline std::unique_ptr<TempDatabase> pec_;
  static inline std::unique_ptr<ScopedEnv> mesh_;
  static inline std::unique_ptr<WebInstall> install_;
  static inline std::shared_ptr<http::Application> app_;
  static inline long long equipe_ = 0;
};

TEST_F(AnalyticsRoutes, AccessMatrix) {
  WebClient visitor(app_);
  WebClient usuario = as("usuario", "usuario1", "cidadea");
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  WebClient admin = as("admin", "segredo1", "admin");
  WebClient equipe = as("equipe", "equipe1", "cidadea");
  const std::string path = "/painel/inteligencia/relatorio";
  struct Case {
    WebClient* client;
    json body;
    int status;
    json registros;  // null: no report expected
    std::string message;
  };
  const std::vector<Case> cases = {
      {&visitor, march({{"view", "atendimento"}}), 401, nullptr, ""},
      {&usuario, march({{"view", "atendimento"}}), 403, nullptr, ""},
      {&gestor, march({{"view", "atendimento"}, {"base", "cidadeb"}}), 403, nullptr, ""},
      {&gestor, march({{"view", "atendimento"}}), 200, 4, ""},
      {&admin, march({{"view", "atendimento"}, {"base", "cidadea"}}), 200, 4, ""},
      {&equipe, march({{"view", "atendimento"}}), 200, 2, ""},
      {&equipe, march({{"view", "visitas"}}), 200, 2, ""},
      {&gestor, march({{"view", "auditoria_pec"}}), 200, 3, ""},
      {&equipe, march({{"view", "auditoria_pec"}}), 200, 0,
       "Esta visão não está disponível para usuários restritos a equipes."},
      {&gestor, json{{"view", "atendimento"}, {"start", "2023-12-31"}, {"end", "2024-03-31"}}, 400, nullptr,
       "O intervalo de pesquisa vai até 3 meses. De 31/12/2023 a 31/03/2024 são 92 dias: diminua o período e consulte "
       "de novo."},
      {&gestor, march({{"view", "atendimento"}, {"page", "abc"}}), 400, nullptr, ""},
      {&gestor, march({{"view", "atendimento"}, {"search", std::string(201, 'x')}}), 400, nullptr,
       "A busca aceita no máximo 200 caracteres."},
  };
  for (const auto& c : cases) {
    const Answer a = c.client->post_json(path, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << " " << a.body;
    const json body = a.json_body();
    if (!c.registros.is_null()) {
      EXPECT_EQ(body["totals"]["values"]["registros"], c.registros) << c.body.dump();
    }
    if (!c.message.empty()) {
      EXPECT_EQ(body["message"], c.message) << a.body;
    }
  }
  // The cross-site rule of the router.
  EXPECT_EQ(gestor.send("POST", path, {{"content-type", "application/json"}, {"origin", "https://outro.example"}},
                        march({{"view", "atendimento"}}).dump())
                .status,
            403);
  // A body over 1 MiB.
  EXPECT_EQ(gestor.post_json(path, json{{"search", std::string((1u << 20) + 10, 'x')}}).status, 413);
  // Detail and options follow the same rules.
  EXPECT_EQ(usuario.post_json("/painel/inteligencia/detalhe", json{{"view", "atendimento"}, {"id", 1}}).status, 403);
  EXPECT_EQ(equipe.post_json("/painel/inteligencia/detalhe", json{{"view", "atendimento"}, {"id", 3}}).json_body(),
            (json{{"status", true}, {"view", "atendimento"}, {"record", json::object()}}));
  const json found = gestor.post_json("/painel/inteligencia/detalhe", json{{"id", 3}}).json_body();
  EXPECT_EQ(found["record"]["id"], 3);
  const Answer ponto = gestor.post_json("/painel/inteligencia/detalhe", json{{"view", " Ponto "}, {"id", 1}});
  EXPECT_EQ(ponto.status, 400);
  EXPECT_EQ(ponto.json_body()["message"], "O Relatório de ponto apresenta apenas quantidades, sem fichas individuais.");
  const json opts = gestor.post_json("/painel/inteligencia/opcoes", json{{"view", "atendimento"}, {"dimension", "turno"},
                                                                          {"start", "2024-03-01"}, {"end", "2024-03-31"}})
                        .json_body();
  EXPECT_EQ(opts["status"], true);
  EXPECT_EQ(opts["options"].size(), 3u);
  // A database error reaches the answer only as the fixed text.
  const json bad = gestor.post_json("/painel/inteligencia/detalhe", json{{"view", "atendimento"}, {"id", "abc"}})
                       .json_body();
  EXPECT_EQ(bad, (json{{"status", false}, {"message", "Falha ao consultar o registro."}}));
}

// Collects a streamed body, or breaks off after `keep` chunks like a client
// that went away.
class Collector final : public http::BodyWriter {
public:
  explicit Collector(int keep = -1) : keep_(keep) {}
  bool write(std::string_view chunk) override {
    if (keep_ >= 0 && chunks_ >= keep_) return false;
    ++chunks_;
    body.append(chunk);
    return true;
  }
  bool open() const override { return keep_ < 0 || chunks_ < keep_; }
  std::string body;

private:
  int keep_;
  int chunks_ = 0;
};

// The page and page size of a report and of the PDF of its page, read
// alike: a number is cut toward zero, a text must hold a whole number (sign
// and blanks around it allowed), anything else is refused with 400; the
// engine then bounds the size to 5..200 and the page to the pages there are
// (March has 4 records: one page). The complete list (CSV) has no page and
// does not read them.
TEST_F(AnalyticsRoutes, PageAndPageSizeAreWholeNumbers) {
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  const struct {
    const char* key;  // nullptr: neither is sent
    json value;
    int status;
    long long page_size;  // the answer's, when 200
  } cases[] = {
      {nullptr, nullptr, 200, 25},
      {"page_size", 7.9, 200, 7},     {"page_size", "7", 200, 7},      {"page_size", " +7 ", 200, 7},
      {"page_size", "\t7\n", 200, 7}, {"page_size", -7.9, 200, 5},     {"page_size", true, 200, 5},
      {"page_size", false, 200, 25},  {"page_size", nullptr, 200, 25}, {"page_size", "", 200, 25},
      {"page_size", 0, 200, 25},      {"page_size", "0", 200, 25},     {"page_size", 1e30, 200, 200},
      {"page_size", "99999999999999999999", 200, 200},
      {"page_size", 7, 200, 7},       {"page_size", 7.0, 200, 7},
      {"page_size", "3.5", 400, 0},   {"page_size", "1e2", 400, 0},    {"page_size", "abc", 400, 0},
      {"page_size", " ", 400, 0},     {"page_size", "7 7", 400, 0},    {"page_size", json::array({7}), 400, 0},
      {"page", 3.5, 200, 25},         {"page", " -2 ", 200, 25},       {"page", "99999999999999999999", 200, 25},
      {"page", "3", 200, 25},         {"page", 3, 200, 25},            {"page", 2.0, 200, 25},
      {"page", "3.5", 400, 0},        {"page", "1e2", 400, 0},         {"page", "abc", 400, 0},
      {"page", json::array({1}), 400, 0},
  };
  const json refused = {{"status", false}, {"message", "Número de página inválido."}};
  for (const auto& c : cases) {
    json body = march({{"view", "atendimento"}});
    if (c.key) body[c.key] = c.value;
    const Answer a = gestor.post_json("/painel/inteligencia/relatorio", body);
    ASSERT_EQ(a.status, c.status) << body.dump() << " " << a.body;
    const json answer = a.json_body();
    if (c.status == 400) {
      EXPECT_EQ(answer, refused) << body.dump();
    } else {
      EXPECT_EQ(answer["table"]["page_size"], c.page_size) << body.dump();
      EXPECT_EQ(answer["table"]["page"], 1) << body.dump();
      EXPECT_EQ(answer["table"]["total"], 4) << body.dump();
    }

    body["format"] = "pdf";
    const Answer pdf = gestor.post_json("/painel/inteligencia/exportar", body);
    ASSERT_EQ(pdf.status, c.status) << body.dump() << " " << pdf.body;
    if (c.status == 400) {
      EXPECT_EQ(pdf.json_body(), refused) << body.dump();
    } else {
      ASSERT_TRUE(pdf.stream) << body.dump();
      Collector file;
      pdf.stream(file);
      EXPECT_EQ(file.body.rfind("%PDF-", 0), 0u) << body.dump();
    }

    body["format"] = "csv";
    const Answer csv = gestor.post_json("/painel/inteligencia/exportar", body);
    ASSERT_EQ(csv.status, 200) << body.dump() << " " << csv.body;
    ASSERT_TRUE(csv.stream) << body.dump();
    Collector file;
    csv.stream(file);
    EXPECT_EQ(std::count(file.body.begin(), file.body.end(), '\n'), 5) << body.dump();  // the header and 4 records
  }
}

TEST_F(AnalyticsRoutes, TimeSheetLockHeldElsewhereGives429) {
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  auto holder = db::connect();
  holder->set_autocommit(true);
  holder->exec("SELECT pg_advisory_lock($1)", {static_cast<long long>(an::_ponto_lock_key("cidadea"))});
  const Answer busy = gestor.post_json("/painel/inteligencia/relatorio", json{{"view", " Ponto "}});
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.json_body(), (json{{"status", false}, {"message", an::PONTO_OCUPADO_MESSAGE}}));
  holder->exec("SELECT pg_advisory_unlock($1)", {static_cast<long long>(an::_ponto_lock_key("cidadea"))});
  // Free again: the time-sheet refusal of a search comes after the lock.
  const Answer refused = gestor.post_json("/painel/inteligencia/relatorio", json{{"view", "ponto"}, {"search", "x"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json_body()["message"],
            "O Relatório de ponto apresenta apenas quantidades; use os filtros do relatório.");
  // The lock was released after that failed run.
  EXPECT_EQ(gestor.post_json("/painel/inteligencia/relatorio", json{{"view", "ponto"}}).status, 200);
}

TEST_F(AnalyticsRoutes, AgreedSchools) {
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  const std::string csrf = token(gestor);
  ASSERT_FALSE(csrf.empty());
  const json items = json::array({json{{"inep", " 26000002 "}, {"escola", "A"}}, json{{"inep", 26000002}, {"escola", "B"}},
                                  json{{"inep", nullptr}}, "26000009"});
  EXPECT_EQ(gestor.post_json("/painel/inteligencia/pse/escolas/salvar", json{{"escolas", items}}).status, 403);
  const json saved =
      gestor.post_json("/painel/inteligencia/pse/escolas/salvar", json{{"escolas", items}, {"csrf_token", csrf}})
          .json_body();
  EXPECT_EQ(saved, (json{{"status", true}, {"message", "Escolas pactuadas atualizadas."}, {"total", 3}}));
  const json listed = gestor.get("/painel/inteligencia/pse/escolas").json_body();
  EXPECT_EQ(listed["pactuadas"], 2);
  ASSERT_EQ(listed["escolas"].size(), 3u);
  EXPECT_EQ(listed["escolas"][1], (json{{"inep", "26000002"}, {"escola", "Escola B"}, {"pactuada", true}}));
  const json pse = gestor.post_json("/painel/inteligencia/relatorio",
                                    json{{"view", "pse"}, {"start", "2024-01-01"}, {"end", "2024-12-31"}})
                       .json_body();
  EXPECT_EQ(pse["pse_pactuadas"], (json{"26000002", "26000009"}));
  EXPECT_EQ(pse["totals"]["values"]["escolas"], 1);
  EXPECT_EQ(pse["totals"]["values"]["escolas_municipio"], 2);
  EXPECT_EQ(db::fetch_one("SELECT no_estabelecimento FROM public.pse_escolas_pactuadas WHERE nu_inep = '26000002'")
                ->at("no_estabelecimento"),
            "A");
}

// The school list and the exported files of a client whose e-SUS APS
// connection cannot be used answer why in words, as the report of the same
// page does (200, status false): the municipal administrator of a client whose connection is off,
// and the global administrator who names no base (his own client, whose
// connection the installation leaves off).
TEST_F(AnalyticsRoutes, SchoolsWithoutAUsableConnectionSayWhy) {
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  WebClient admin = as("admin", "segredo1", "admin");
  const json pse_report = {{"view", "pse"}, {"start", "2024-01-01"}, {"end", "2024-12-31"}};
  db::execute("UPDATE public.rl_integrador_cidadea SET active = FALSE WHERE descricao = 'e-SUS APS'");
  const struct {
    const char* who;
    WebClient* client;
    const char* message;
  } cases[] = {
      {"inactive connection", &gestor, "Conexão e-SUS APS está inativa para este cliente."},
      {"global administrator without a base", &admin, "Conexão e-SUS APS está inativa para este cliente."},
  };
  for (const auto& c : cases) {
    const Answer schools = c.client->get("/painel/inteligencia/pse/escolas");
    const Answer report = c.client->post_json("/painel/inteligencia/relatorio", pse_report);
    EXPECT_EQ(schools.status, 200) << c.who << ": " << schools.body;
    EXPECT_EQ(schools.json_body(), (json{{"status", false}, {"message", c.message}})) << c.who;
    EXPECT_EQ(report.status, 200) << c.who << ": " << report.body;
    EXPECT_EQ(report.json_body(), schools.json_body()) << c.who;
    // The list's and the active search's files, CSV and PDF, say the same.
    for (const auto& [path, body] :
         {std::pair{"/painel/inteligencia/exportar", march({{"view", "atendimento"}, {"format", "csv"}})},
          std::pair{"/painel/inteligencia/exportar", march({{"view", "atendimento"}, {"format", "pdf"}})},
          std::pair{"/painel/inteligencia/busca_ativa/exportar", json{{"format", "csv"}, {"imunobiologico", "BCG"}}},
          std::pair{"/painel/inteligencia/busca_ativa/exportar", json{{"format", "pdf"}, {"imunobiologico", "BCG"}}}}) {
      const Answer file = c.client->post_json(path, body);
      EXPECT_EQ(file.status, 200) << c.who << " " << path << " " << body["format"] << ": " << file.body;
      EXPECT_FALSE(file.streamed) << c.who << " " << path;
      EXPECT_EQ(file.json_body(), schools.json_body()) << c.who << " " << path << " " << body["format"];
    }
  }
  db::execute("UPDATE public.rl_integrador_cidadea SET active = TRUE WHERE descricao = 'e-SUS APS'");
  EXPECT_EQ(gestor.get("/painel/inteligencia/pse/escolas").json_body()["status"], true);
}

TEST_F(AnalyticsRoutes, ListExportsAsCsvAndPdf) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
  auto leftovers = [&] { return std::distance(std::filesystem::directory_iterator(tmp.path()), {}); };
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  WebClient equipe = as("equipe", "equipe1", "cidadea");
  const std::string path = "/painel/inteligencia/exportar";

  Answer csv = gestor.post_json(path, march({{"view", " Atendimento "}, {"format", "CSV"}, {"sort", "data"},
                                             {"direction", "ASC"}, {"page_size", 5}}));
  ASSERT_EQ(csv.status, 200) << csv.body;
  ASSERT_TRUE(csv.stream);
  EXPECT_EQ(csv.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.header("content-disposition"), "attachment; filename=\"inteligencia-aps-atendimento-completo.csv\"");
  // The file's name is gone once the answer holds it open.
  EXPECT_EQ(leftovers(), 0);
  Collector all;
  csv.stream(all);
  // Every attendance of March in date order (the CSV ignores the page size),
  // "-" placeholders guarded, the day keys as their eight digits.
  const std::string header =
      "\xEF\xBB\xBF"
      "Cidadão;Sexo;Idade;Unidade;Equipe;Profissional;CBO;Tipo;Turno;Data\r\n";
  ASSERT_EQ(all.body.rfind(header, 0), 0u) << all.body;
  std::vector<std::string> lines;
  std::stringstream rest(all.body.substr(header.size()));
  for (std::string line; std::getline(rest, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 4u) << all.body;
  EXPECT_EQ(lines[0].rfind("Maria Alves;Feminino;;UBS Centro;Equipe Azul;Ana Souza;Médico;Consulta agendada;Manhã;", 0),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find("20240305\r"), std::string::npos) << lines[0];
  EXPECT_NE(lines[2].find("Equipe Verde"), std::string::npos);
  EXPECT_NE(lines[2].find(";'-;"), std::string::npos) << lines[2];  // no attendance type
  EXPECT_NE(lines[3].find("20240320\r"), std::string::npos) << lines[3];

  // The team-restricted user's CSV holds her team's attendances only.
  Answer mine = equipe.post_json(path, march({{"format", "csv"}}));
  ASSERT_EQ(mine.status, 200);
  Collector mine_body;
  mine.stream(mine_body);
  EXPECT_EQ(std::count(mine_body.body.begin(), mine_body.body.end(), '\n'), 3) << mine_body.body;
  EXPECT_EQ(mine_body.body.find("Equipe Verde"), std::string::npos);

  // The PDF holds the page on screen, paged as the list pages it: a page
  // size of 3 counts as 5, so page 2 is page 1, with the 4 records.
  Answer pdf = gestor.post_json(path, march({{"format", "pdf"}, {"page", 2}, {"page_size", 3}}));
  ASSERT_EQ(pdf.status, 200) << pdf.body;
  EXPECT_EQ(pdf.header("content-type"), "application/pdf");
  EXPECT_EQ(pdf.header("content-disposition"),
            "attachment; filename=\"inteligencia-aps-atendimento-pagina-atual.pdf\"");
  Collector pdf_body;
  pdf.stream(pdf_body);
  EXPECT_EQ(pdf_body.body.rfind("%PDF-", 0), 0u);
  const std::filesystem::path copy = tmp.path() / "copia.pdf";
  std::ofstream(copy, std::ios::binary) << pdf_body.body;
  FILE* p = ::popen(("pdftotext '" + copy.string() + "' - 2>&1").c_str(), "r");
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  ::pclose(p);
  std::filesystem::remove(copy);
  EXPECT_NE(text.find("Atendimento individual"), std::string::npos) << text;
  EXPECT_NE(text.find("Registro 4"), std::string::npos) << text;
  EXPECT_EQ(text.find("Registro 5"), std::string::npos) << text;
  EXPECT_NE(text.find("Cidadão: Maria Alves"), std::string::npos) << text;

  // A download broken off after its first chunk leaves nothing behind, and
  // so does one never sent.
  Answer broken = gestor.post_json(path, march({{"format", "csv"}}));
  Collector cut(0);
  broken.stream(cut);
  Answer unsent = gestor.post_json(path, march({{"format", "pdf"}}));
  unsent.stream = nullptr;
  EXPECT_EQ(leftovers(), 0);

  struct Case {
    json body;
    int status;
    std::string message;
  };
  const std::vector<Case> refusals = {
      {march({{"format", "xlsx"}, {"view", "ponto"}}), 400, "Escolha CSV ou PDF para exportar."},
      {march({{"format", " csv"}}), 400, "Escolha CSV ou PDF para exportar."},
      {march({{"format", "csv"}, {"view", "ponto"}}), 400,
       "O Relatório de ponto apresenta apenas quantidades, sem fichas para exportar."},
      {march({{"format", "pdf"}, {"view", "RESUMO_PRODUCAO"}}), 400,
       "O resumo de produção não tem uma lista individual para exportar."},
      {march({{"format", "csv"}, {"view", "inexistente"}}), 400, "Relatório não disponível para exportação."},
      {json{{"format", "csv"}, {"start", "2023-12-31"}, {"end", "2024-03-31"}}, 400,
       "O intervalo de pesquisa vai até 3 meses. De 31/12/2023 a 31/03/2024 são 92 dias: diminua o período e consulte "
       "de novo."},
      {json{{"format", "csv"}, {"imunobiologico", ""}}, 400, "Selecione o imunobiológico para a busca ativa."},
  };
  for (std::size_t i = 0; i < refusals.size(); ++i) {
    const auto& c = refusals[i];
    const std::string target = i + 1 == refusals.size() ? "/painel/inteligencia/busca_ativa/exportar" : path;
    const Answer a = gestor.post_json(target, c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << " " << a.body;
    EXPECT_EQ(a.json_body(), (json{{"status", false}, {"message", c.message}})) << c.body.dump();
  }
  EXPECT_EQ(WebClient(app_).post_json(path, march({{"format", "csv"}})).status, 401);
  EXPECT_EQ(as("usuario", "usuario1", "cidadea").post_json(path, march({{"format", "csv"}})).status, 403);
  EXPECT_EQ(leftovers(), 0);
}

// A birth date key that is no calendar day (the "não informado" key 1) leaves
// the age empty instead of failing the whole export; a real one gives the age
// on the day of the attendance.
TEST_F(AnalyticsRoutes, CsvWithABirthKeyThatIsNoDate) {
  pec_->exec("UPDATE tb_fat_cidadao_pec SET co_dim_tempo_nascimento = CASE co_seq_fat_cidadao_pec WHEN 1 THEN 19900315"
             " ELSE 1 END");
  struct Restore {
    ~Restore() { pec_->exec("UPDATE tb_fat_cidadao_pec SET co_dim_tempo_nascimento = NULL"); }
  } restore;
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  Answer csv = gestor.post_json("/painel/inteligencia/exportar", march({{"format", "csv"}, {"sort", "data"},
                                                                          {"direction", "asc"}}));
  ASSERT_EQ(csv.status, 200) << csv.body;
  Collector all;
  csv.stream(all);
  std::vector<std::vector<std::string>> rows;
  std::stringstream in(all.body);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> cells;
    std::stringstream cut(line);
    for (std::string cell; std::getline(cut, cell, ';');) cells.push_back(cell);
    rows.push_back(cells);
  }
  ASSERT_EQ(rows.size(), 5u) << all.body;
  // Born 15/03/1990: 33 years old on 05/03 and 10/03/2024.
  EXPECT_EQ(rows[1][0], "Maria Alves");
  EXPECT_EQ(rows[1][2], "33");
  EXPECT_EQ(rows[2][2], "33");
  EXPECT_EQ(rows[3][0], "José Prado");
  EXPECT_EQ(rows[3][2], "");
}

// A table the client's e-SUS APS lacks is named in the answer (and the log)
// instead of the general failure text.
TEST_F(AnalyticsRoutes, MissingPecTableIsNamed) {
  pec_->exec("ALTER TABLE tb_fat_atendimento_individual RENAME TO tb_fat_atendimento_individual_fora");
  struct Restore {
    ~Restore() { pec_->exec("ALTER TABLE tb_fat_atendimento_individual_fora RENAME TO tb_fat_atendimento_individual"); }
  } restore;
  pec::fechar_tudo();  // no cached knowledge of the old table survives
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  const std::string text =
      "O e-SUS APS deste município não tem a tabela tb_fat_atendimento_individual, usada por esta consulta.";
  const Answer report = gestor.post_json("/painel/inteligencia/relatorio", march({{"view", "atendimento"}}));
  EXPECT_EQ(report.status, 200);
  EXPECT_EQ(report.json_body(), (json{{"status", false}, {"message", text}})) << report.body;
  const Answer csv = gestor.post_json("/painel/inteligencia/exportar", march({{"format", "csv"}}));
  EXPECT_EQ(csv.status, 500);
  EXPECT_EQ(csv.json_body(), (json{{"status", false}, {"message", text}})) << csv.body;
}

// A failure of the e-SUS APS that passes by itself is marked so in the
// report's answer, for the page to read again by itself; one the user must
// mend is not: an e-SUS APS out of reach (nothing listens on its port) is
// marked, a connection switched off and a table the PEC lacks are not.
TEST_F(AnalyticsRoutes, OnlyAPecFailureThatPassesIsMarkedTransient) {
  const auto stored = db::fetch_one("SELECT port FROM public.rl_integrador_cidadea WHERE descricao = 'e-SUS APS'");
  ASSERT_TRUE(stored);
  const long long port = (*stored)["port"].get<long long>();
  struct Restore {
    long long port;
    ~Restore() {
      db::execute("UPDATE public.rl_integrador_cidadea SET port = $1, active = TRUE WHERE descricao = 'e-SUS APS'", {port});
      pec::fechar_tudo();
      pec::detail::_esquecer_config();
    }
  } restore{port};
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  const auto report = [&] {
    pec::fechar_tudo();
    pec::detail::_esquecer_config();
    const Answer a = gestor.post_json("/painel/inteligencia/relatorio", march({{"view", "atendimento"}}));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json_body();
  };
  db::execute("UPDATE public.rl_integrador_cidadea SET port = $1 WHERE descricao = 'e-SUS APS'",
              {static_cast<long long>(quorvel::testing::free_port())});
  EXPECT_EQ(report(), (json{{"status", false}, {"message", db::PEC_INACESSIVEL}, {"transient", true}}));
  db::execute("UPDATE public.rl_integrador_cidadea SET port = $1, active = FALSE WHERE descricao = 'e-SUS APS'", {port});
  EXPECT_EQ(report(), (json{{"status", false}, {"message", "Conexão e-SUS APS está inativa para este cliente."}}));
}

// What the routes of the page log when the client's e-SUS APS fails them:
// each route's own line with the base, at the level its answer calls for.
// The detail, the filter options, the list search and the active-search
// export answer a busy or switched-off connection 200 in its own words.
TEST_F(AnalyticsRoutes, PecFailuresAreLoggedUnderEachRoutesLine) {
  struct Restore {
    ~Restore() {
      db::execute("UPDATE public.rl_integrador_cidadea SET active = TRUE WHERE descricao = 'e-SUS APS'");
      settings::set_config_value("esus_espera_pool_s", "20");
      pec::detail::_esquecer_config();
    }
  } restore;
  // Each call's answer, and the lines it logged on app.routes (level and text).
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  auto call = [&](const std::string& path, const json& body) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto routes_log = log::channel("app.routes");
    routes_log->sinks().push_back(sink);
    const Answer a = gestor.post_json(path, body);
    routes_log->sinks().pop_back();
    std::vector<std::pair<spdlog::level::level_enum, std::string>> lines;
    for (const auto& line : sink->last_raw())
      lines.emplace_back(line.level, std::string(line.payload.data(), line.payload.size()));
    return std::make_pair(a, lines);
  };
  const std::string ocupado(pec::MENSAGEM_OCUPADO);
  const std::string inativa = "Conexão e-SUS APS está inativa para este cliente.";
  const json detalhe = march({{"view", "atendimento"}, {"id", 1}});
  const json opcoes = march({{"view", "atendimento"}, {"dimension", "turno"}});
  const json busca = {{"imunobiologico", "BCG"}};
  const json exportacao = {{"format", "csv"}, {"imunobiologico", "BCG"}};
  const auto warn = spdlog::level::warn;

  struct Case {
    std::string path;
    json body;
    int status;
    std::string message;
    std::string line;  // the whole warning logged
    bool transient = false;  // marked as a failure that passes, for the page to read again by itself
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      const auto [a, lines] = call(c.path, c.body);
      EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
      json expected = {{"status", false}, {"message", c.message}};
      if (c.transient) expected["transient"] = true;
      EXPECT_EQ(a.json_body(), expected) << c.path;
      ASSERT_EQ(lines.size(), 1u) << c.path;
      EXPECT_EQ(lines[0].first, warn) << c.path;
      EXPECT_EQ(lines[0].second, c.line) << c.path;
    }
  };
  // Every session the client's e-SUS APS allows to each module is in use.
  settings::set_config_value("esus_espera_pool_s", "0.2");
  pec::detail::_esquecer_config();
  {
    const json config = pec::esus_config(json("_cidadea"));
    auto a1 = pec::abrir("_cidadea", config, an::MODULO), a2 = pec::abrir("_cidadea", config, an::MODULO);
    auto b1 = pec::abrir("_cidadea", config, "busca_ativa"), b2 = pec::abrir("_cidadea", config, "busca_ativa");
    check({
        {"/painel/inteligencia/detalhe", detalhe, 200, ocupado,
         "Detalhe da Inteligência APS falhou (base cidadea): " + ocupado, true},
        {"/painel/inteligencia/opcoes", opcoes, 200, ocupado,
         "Opções de filtro da Inteligência APS falharam (base cidadea): " + ocupado, true},
        {"/painel/inteligencia/busca_ativa", busca, 200, ocupado,
         "Busca ativa de vacinação falhou (base cidadea): " + ocupado},
        {"/painel/inteligencia/busca_ativa/exportar", exportacao, 200, ocupado,
         "Exportação da busca ativa falhou (base cidadea): " + ocupado},
    });
  }

  // The client's e-SUS APS connection is switched off.
  db::execute("UPDATE public.rl_integrador_cidadea SET active = FALSE WHERE descricao = 'e-SUS APS'");
  check({
      {"/painel/inteligencia/detalhe", detalhe, 200, inativa, "Detalhe da Inteligência APS falhou (base cidadea): " + inativa},
      {"/painel/inteligencia/opcoes", opcoes, 200, inativa,
       "Opções de filtro da Inteligência APS falharam (base cidadea): " + inativa},
      {"/painel/inteligencia/busca_ativa", busca, 200, inativa, "Busca ativa de vacinação falhou (base cidadea): " + inativa},
      {"/painel/inteligencia/busca_ativa/exportar", exportacao, 200, inativa,
       "Exportação da busca ativa falhou (base cidadea): " + inativa},
  });
  db::execute("UPDATE public.rl_integrador_cidadea SET active = TRUE WHERE descricao = 'e-SUS APS'");

  // A table the e-SUS APS lacks: named to the user, the server's own text in the log.
  pec_->exec("ALTER TABLE tb_fat_atendimento_individual RENAME TO tb_fat_atendimento_individual_fora");
  struct RestoreTable {
    ~RestoreTable() { pec_->exec("ALTER TABLE tb_fat_atendimento_individual_fora RENAME TO tb_fat_atendimento_individual"); }
  } restore_table;
  pec::fechar_tudo();
  const std::string sem_tabela =
      "O e-SUS APS deste município não tem a tabela tb_fat_atendimento_individual, usada por esta consulta.";
  for (const auto& [path, body, line] :
       {std::tuple{std::string("/painel/inteligencia/detalhe"), detalhe, std::string("Detalhe da Inteligência APS falhou (base cidadea): ")},
        std::tuple{std::string("/painel/inteligencia/opcoes"), opcoes,
                   std::string("Opções de filtro da Inteligência APS falharam (base cidadea): ")}}) {
    const auto [a, lines] = call(path, body);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.json_body(), (json{{"status", false}, {"message", sem_tabela}})) << path << " " << a.body;
    ASSERT_EQ(lines.size(), 1u) << path;
    EXPECT_EQ(lines[0].first, warn);
    EXPECT_EQ(lines[0].second.rfind(line, 0), 0u) << lines[0].second;
    EXPECT_NE(lines[0].second.find("tb_fat_atendimento_individual"), std::string::npos) << lines[0].second;
  }
}

// A client's e-SUS APS that does not answer in time (its attendance table
// held under a lock by another session): the report and its export run on
// the analytics pool under their route's bound (the e-SUS's own 90 s, not the
// request's 3 s here), and the e-SUS ending the statement (as its statement
// timeout does at the end of that bound; here its server cancels it as soon
// as it waits) is answered 200 in the words of an e-SUS that did not answer
// in time, never 500 "Não foi possível exportar o relatório.", the report
// marked to be offered again ("retry"), and leaves no statement of ours
// waiting there.
TEST_F(AnalyticsRoutes, ASilentPecIsToldWithinTheRequestsBound) {
  std::shared_ptr<http::Application> app;
  {
    ScopedEnv bound("QUORVEL_V2_REQUEST_WAIT_S", "3");
    web::BuildOptions options;
    options.setup_required = [] { return false; };
    app = web::build_app(options);
  }
  WebClient gestor(app);
  login(gestor, "gestor", "gestor1", "cidadea");
  auto keywords = pg_params();
  keywords["dbname"] = pec_->name();
  auto holder = db::Connection::open(db::Keywords(keywords.begin(), keywords.end()));
  holder->exec("LOCK TABLE public.tb_fat_atendimento_individual IN ACCESS EXCLUSIVE MODE");
  auto look = db::Connection::open(db::Keywords(keywords.begin(), keywords.end()));
  look->set_autocommit(true);
  const auto waiting = [&] {
    return look->exec_text("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                           " AND wait_event_type = 'Lock'")
        .text(0, 0);
  };
  const std::string words(db::PEC_SEM_RESPOSTA);
  for (const auto& [path, body] : {std::pair{std::string("/painel/inteligencia/relatorio"), march({{"view", "atendimento"}})},
                                   std::pair{std::string("/painel/inteligencia/exportar"),
                                             march({{"view", "atendimento"}, {"format", "csv"}})}}) {
    std::atomic<bool> past_the_request{false};
    std::thread server_end([&] {
      // Past the request's 3 s the statement still waits on the e-SUS; then
      // the e-SUS ends it.
      std::this_thread::sleep_for(std::chrono::seconds(5));
      if (!quorvel::testing::comes_true([&] { return waiting() == "1"; }, std::chrono::seconds(30),
                                        std::chrono::milliseconds(100)))
        return;
      past_the_request = true;
      look->exec("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE datname = current_database()"
                 " AND wait_event_type = 'Lock'");
    });
    const Answer a = gestor.post_json(path, body);
    server_end.join();
    EXPECT_TRUE(past_the_request.load()) << path << ": not waiting on the e-SUS past the request's bound";
    EXPECT_EQ(a.status, 200) << path << " " << a.body;
    // The report's page offers it to be read again: the e-SUS was slow, not the view wrong.
    json expected = {{"status", false}, {"message", words}};
    if (path == "/painel/inteligencia/relatorio") expected["retry"] = true;
    EXPECT_EQ(a.json_body(), expected) << path << " " << a.body;
    EXPECT_EQ(waiting(), "0") << path;
  }
  holder->rollback();

  // A PEC that falls silent under the session its pool keeps (a relay in
  // front of it stops answering): the report's statement on it is looked at
  // once it has waited a moment, found silent (the look's own connection
  // left unanswered too) and told in the PEC's words within seconds, far
  // inside the route's PEC bound, never left for as long as a connection
  // waits by itself (200 s here).
  const ScopedEnv connection_wait("QUORVEL_V2_DB_WAIT_S", "200");
  quorvel::testing::LoopbackRelay relay(std::stoi(keywords.count("port") ? keywords.at("port") : "5432"));
  db::execute("UPDATE public.rl_integrador_cidadea SET host = '127.0.0.1', port = $1 WHERE descricao = 'e-SUS APS'",
              {relay.port()});
  struct Restore {
    std::string port;
    ~Restore() {
      db::execute("UPDATE public.rl_integrador_cidadea SET port = $1 WHERE descricao = 'e-SUS APS'", {std::stoi(port)});
      pec::fechar_tudo();
      pec::detail::_esquecer_pecs_calados();
    }
  } restore{keywords.count("port") ? keywords.at("port") : "5432"};
  pec::fechar_tudo();
  const json report = march({{"view", "atendimento"}});
  const Answer served = gestor.post_json("/painel/inteligencia/relatorio", report);
  ASSERT_EQ(served.json_body().value("status", json()), true) << served.body;
  relay.silence();
  auto asked = std::async(std::launch::async, [&] { return gestor.post_json("/painel/inteligencia/relatorio", report); });
  // Told within seconds: the statement left unanswered under the silence is
  // looked at and ended. Past that, the relay cuts what it holds so that the
  // check comes here, not after a connection's own 200 s.
  const bool within_seconds = asked.wait_for(std::chrono::seconds(45)) == std::future_status::ready;
  if (!within_seconds) relay.cut();
  const Answer silent = asked.get();
  EXPECT_TRUE(within_seconds) << "the report's statement waited on the silent PEC for its route's bound";
  EXPECT_EQ(silent.status, 200) << silent.body;
  EXPECT_EQ(silent.json_body().value("message", ""), words) << silent.body;
  EXPECT_TRUE(pec::pec_calado("_cidadea")) << "the silence was not known from the report's statement";

  // The report's task reads the client's connection row from the own
  // database; that wait keeps the request's own bound (3 s here) inside the
  // task, so a row held under a lock is told within it, not after the 200 s
  // a wait outside every bound would take.
  // Its check comes at its own point: a report not told by then is one whose
  // wait has no bound of the request's, and the row is released for it.
  auto row_holder = db::connect();
  row_holder->exec("LOCK TABLE public.rl_integrador_cidadea IN ACCESS EXCLUSIVE MODE");
  auto held = std::async(std::launch::async, [&] { return gestor.post_json("/painel/inteligencia/relatorio", report); });
  const bool told_in_time = held.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  row_holder->rollback();
  const Answer held_answer = held.get();
  EXPECT_TRUE(told_in_time) << "the report's task waited on the own database past the request's bound "
                            << held_answer.body;
  EXPECT_NE(held_answer.json_body().value("status", json()), true) << held_answer.body;
}

// Each end of a statement the client's e-SUS APS decides itself is told by
// every route of the page in the e-SUS's words, logged as the route's one
// warning without a trace: its lock timeout (55P03, its tables held by
// another session), the statement ended there as its statement timeout ends
// it (57014), and its deadlock detection (40P01, a session of its own taking
// the table the statement took first). The report's lists offer it to be read
// again ("retry"); the export answers it 200, never 500.
TEST_F(AnalyticsRoutes, EachEndThePecDecidesIsToldInTheEsusWords) {
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  auto keywords = pg_params();
  keywords["dbname"] = pec_->name();
  const db::Keywords pec_keywords(keywords.begin(), keywords.end());
  struct Restore {
    ~Restore() {
      pec_->exec("ALTER DATABASE " + pec_->name() + " RESET lock_timeout");
      pec::fechar_tudo();
    }
  } restore;
  const struct Route {
    std::string path;
    json body;
    bool retry;  // the page offers to read it again
  } routes[] = {
      {"/painel/inteligencia/relatorio", march({{"view", "atendimento"}}), true},
      {"/painel/inteligencia/detalhe", march({{"view", "atendimento"}, {"id", 1}}), true},
      {"/painel/inteligencia/opcoes", march({{"view", "atendimento"}, {"dimension", "turno"}}), true},
      {"/painel/inteligencia/exportar", march({{"view", "atendimento"}, {"format", "csv"}}), false},
  };
  enum class End { lock_timeout, statement_ended, deadlock };
  const struct Case {
    const char* name;
    End end;
    std::string words;
    std::string server_says;  // in the warning
  } cases[] = {
      {"tempo de espera do bloqueio", End::lock_timeout, db::PEC_SEM_RESPOSTA, "lock timeout"},
      {"comando encerrado no e-SUS", End::statement_ended, db::PEC_SEM_RESPOSTA, "canceling statement"},
      {"impasse entre sessões", End::deadlock, db::PEC_IMPASSE, "deadlock detected"},
  };
  for (const auto& r : routes) {
    std::string first;  // the table the route's statement takes first, for the deadlock
    for (const auto& c : cases) {
      SCOPED_TRACE(r.path + ", " + c.name);
      if (c.end == End::lock_timeout) pec_->exec("ALTER DATABASE " + pec_->name() + " SET lock_timeout = '300ms'");
      pec::fechar_tudo();  // sessions opened now read the database's settings
      if (c.end == End::deadlock) {
        ASSERT_FALSE(first.empty()) << "the route never waited on the PEC's tables";
      }
      const EveryLogCapture logs;
      Answer a;
      if (c.end == End::lock_timeout) {
        const HeldPecTables held(pec_keywords, pec_->name(), HeldPecTables::Ending::none);
        a = gestor.post_json(r.path, r.body);
      } else if (c.end == End::statement_ended) {
        const HeldPecTables held(pec_keywords, pec_->name(), HeldPecTables::Ending::cancel);
        a = gestor.post_json(r.path, r.body);
        EXPECT_TRUE(comes_true([&] { return !held.waited().empty(); }, std::chrono::seconds(60),
                               std::chrono::milliseconds(20)));
        if (!held.waited().empty()) first = held.waited().front();
      } else {
        const PecDeadlock deadlock(pec_keywords, pec_->name(), first);
        a = gestor.post_json(r.path, r.body);
        EXPECT_TRUE(deadlock.took_first());
      }
      if (c.end == End::lock_timeout) pec_->exec("ALTER DATABASE " + pec_->name() + " RESET lock_timeout");
      EXPECT_EQ(a.status, 200) << a.body;
      json expected = {{"status", false}, {"message", c.words}};
      if (r.retry) expected["retry"] = true;
      EXPECT_EQ(a.json_body(), expected) << a.body;
      EXPECT_TRUE(ended_statements_warned_without_trace(logs, c.server_says));
      int warnings = 0;
      for (const auto& line : logs.at_level("warning"))
        warnings += line.find(c.server_says) != std::string::npos ? 1 : 0;
      EXPECT_EQ(warnings, 1) << "one warning line for the ended statement";
    }
  }
}

// Both exports asked as the client's e-SUS APS falls silent, before it is
// known so (a relay of the test's own takes their connections and answers
// nothing): each open left unanswered is told 200 in the e-SUS's words with
// the export's one warning, never 500 with an error line and its trace.
TEST_F(AnalyticsRoutes, AnExportAskedAsThePecFallsSilentIsToldInItsWords) {
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  const auto server_port = [] {
    const auto p = pg_params();
    return std::stoi(p.count("port") ? p.at("port") : "5432");
  };
  // The client's e-SUS APS at `port`, nothing of an earlier session, setting or silence kept.
  const auto reach_pec_at = [](int port) {
    db::execute("UPDATE public.rl_integrador_cidadea SET port = $1 WHERE descricao = 'e-SUS APS'", {port});
    pec::fechar_tudo();
    pec::detail::_esquecer_pecs_calados();
    pec::detail::_esquecer_config();
  };
  LoopbackRelay relay(server_port());
  const std::shared_ptr<void> back(nullptr, [&](void*) { reach_pec_at(server_port()); });
  relay.silence();
  const struct Export {
    std::string path;
    json body;
    std::string line;
  } exports[] = {
      {"/painel/inteligencia/exportar", march({{"view", "atendimento"}, {"format", "csv"}}),
       "Exportação da Inteligência APS falhou (base cidadea): "},
      {"/painel/inteligencia/busca_ativa/exportar", {{"format", "csv"}, {"imunobiologico", "BCG"}},
       "Exportação da busca ativa falhou (base cidadea): "},
  };
  for (const auto& x : exports) {
    SCOPED_TRACE(x.path);
    // Nothing known of the silence: the export's own open meets it.
    reach_pec_at(relay.port());
    const int taken = relay.taken();
    const EveryLogCapture logs;
    const Answer a = gestor.post_json(x.path, x.body);
    EXPECT_GT(relay.taken(), taken) << "the export never opened a session of the silent PEC";
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json_body(), (json{{"status", false}, {"message", db::PEC_SEM_RESPOSTA}})) << a.body;
    EXPECT_TRUE(logs.at_level("error").empty()) << logs.at_level("error").front();
    int told = 0;
    for (const auto& line : logs.at_level("warning")) {
      if (line.find(x.line) == std::string::npos) continue;
      ++told;
      EXPECT_EQ(line.find('\n'), std::string::npos) << "a trace after the line: " << line;
    }
    EXPECT_EQ(told, 1) << "the export's one warning";
  }
}

// A client whose queue of analytics requests is full: with one place per
// user and one (then three) per client, and both analytics PEC sessions of
// the client held by the test (the pool would make a request wait 30 s for
// one), a first report waits holding its place. Every further request past
// a bound is answered at once in the busy text, while another client's
// report and the health check are served; once the sessions are free the
// waiting reports are answered.
TEST_F(AnalyticsRoutes, AFullQueueIsRefusedAtOnceAndOthersAreServed) {
  struct Restore {
    ~Restore() {
      pec::detail::_definir_limites_da_fila(std::nullopt);
      settings::set_config_value("esus_espera_pool_s", "20");
      pec::detail::_esquecer_config();
    }
  } restore;
  {
    db::SchemaMigrationScope scope;
    create_client_core_tables("cidadeb");
  }
  db::execute("UPDATE public.rl_integrador_cidadeb i SET host = a.host, port = a.port, sslmode = a.sslmode,"
              " dbname = a.dbname, username = a.username, password = a.password, active = TRUE"
              " FROM public.rl_integrador_cidadea a WHERE i.descricao = 'e-SUS APS' AND a.descricao = 'e-SUS APS'");
  settings::set_config_value("esus_espera_pool_s", "30");
  pec::detail::_esquecer_config();
  const std::string path = "/painel/inteligencia/relatorio";
  const json report = march({{"view", "atendimento"}});
  const json ocupado = {{"status", false}, {"message", std::string(pec::MENSAGEM_OCUPADO)}};
  WebClient admin = as("admin", "segredo1", "admin");
  WebClient equipe = as("equipe", "equipe1", "cidadea");
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  WebClient gestor_again = as("gestor", "gestor1", "cidadea");  // a second session of the same user

  struct Refused {
    const char* who;
    WebClient* client;
    std::string path;
    json body;
  };
  // Each refusal comes well before the 30 s that the pool would have waited.
  auto refused_at_once = [&](const std::vector<Refused>& cases) {
    for (const auto& c : cases) {
      const auto started = std::chrono::steady_clock::now();
      const Answer a = c.client->post_json(c.path, c.body);
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.who;
      EXPECT_EQ(a.status, 200) << c.who << ": " << a.body;
      // The page's own report and options read again by themselves; a file is a person's ask.
      json expected = ocupado;
      if (c.path != "/painel/inteligencia/exportar") expected["transient"] = true;
      EXPECT_EQ(a.json_body(), expected) << c.who;
    }
  };
  auto wait_for_places = [&](int places) {
    EXPECT_TRUE(quorvel::testing::comes_true(
        [&] { return pec::detail::_lugares_do_cliente("cidadea", an::MODULO) >= places; }, std::chrono::minutes(1),
        std::chrono::milliseconds(10)));
    ASSERT_EQ(pec::detail::_lugares_do_cliente("cidadea", an::MODULO), places);
  };

  const json config = pec::esus_config(json("_cidadea"));
  {
    // One place per client: the client is full with gestor's waiting report.
    pec::detail::_definir_limites_da_fila(pec::LimitesDaFila{1, 1});
    auto s1 = pec::abrir("_cidadea", config, an::MODULO), s2 = pec::abrir("_cidadea", config, an::MODULO);
    Answer first;
    std::thread waiting([&] { first = gestor.post_json(path, report); });
    wait_for_places(1);
    refused_at_once({
        {"the same user in another session", &gestor_again, path, report},
        {"another user of the client", &equipe, path, report},
        {"the client's options", &equipe, "/painel/inteligencia/opcoes", march({{"view", "atendimento"}, {"dimension", "turno"}})},
        {"the client's file", &equipe, "/painel/inteligencia/exportar", march({{"format", "csv"}})},
    });
    // Another client is served, and so is the health check.
    const Answer other = admin.post_json(path, march({{"view", "atendimento"}, {"base", "cidadeb"}}));
    EXPECT_EQ(other.status, 200) << other.body;
    EXPECT_EQ(other.json_body()["totals"]["values"]["registros"], 4) << other.body;
    EXPECT_EQ(WebClient(app_).get("/health-v2").status, 200);
    s1->close();
    s2->close();
    waiting.join();
    EXPECT_EQ(first.json_body()["totals"]["values"]["registros"], 4) << first.body;
  }
  EXPECT_EQ(pec::detail::_lugares_do_cliente("cidadea", an::MODULO), 0);
  {
    // Three places per client, one per user: gestor's second session is
    // refused, equipe of the same client still takes a place and waits.
    pec::detail::_definir_limites_da_fila(pec::LimitesDaFila{3, 1});
    auto s1 = pec::abrir("_cidadea", config, an::MODULO), s2 = pec::abrir("_cidadea", config, an::MODULO);
    Answer first, second;
    std::thread waiting([&] { first = gestor.post_json(path, report); });
    wait_for_places(1);
    std::thread also_waiting([&] { second = equipe.post_json(path, report); });
    wait_for_places(2);
    refused_at_once({{"gestor's second session", &gestor_again, path, report}});
    s1->close();
    s2->close();
    waiting.join();
    also_waiting.join();
    EXPECT_EQ(first.json_body()["totals"]["values"]["registros"], 4) << first.body;
    EXPECT_EQ(second.json_body()["totals"]["values"]["registros"], 2) << second.body;  // equipe's one team
  }
  EXPECT_EQ(pec::detail::_lugares_do_cliente("cidadea", an::MODULO), 0);
  EXPECT_EQ(pec::detail::_lugares_do_usuario("gestor", an::MODULO), 0);
}

// A client's e-SUS APS that refuses new sessions because every place is
// taken (its login's connection limit reached, SQLSTATE 53300) is told busy
// at its right address by the report, every export of the page, CSV and
// PDF, the active search and its record's history: 200 in those words, one
// warning line each, no error and no trace.
TEST_F(AnalyticsRoutes, AFullPecIsToldBusyByEveryRouteAndExportWithoutATrace) {
  const std::string role = "quorvel_cheio_rotas";
  pec_->exec("DROP ROLE IF EXISTS " + role);
  pec_->exec("CREATE ROLE " + role + " LOGIN CONNECTION LIMIT 0");
  const auto stored = db::fetch_one("SELECT username FROM public.rl_integrador_cidadea WHERE descricao = 'e-SUS APS'");
  ASSERT_TRUE(stored);
  db::execute("UPDATE public.rl_integrador_cidadea SET username = $1 WHERE descricao = 'e-SUS APS'", {role});
  const std::shared_ptr<void> back(nullptr, [user = (*stored)["username"].get<std::string>(), role](void*) {
    db::execute("UPDATE public.rl_integrador_cidadea SET username = $1 WHERE descricao = 'e-SUS APS'", {user});
    pec::fechar_tudo();
    pec::detail::_esquecer_config();
    pec_->exec("DROP ROLE IF EXISTS " + role);
  });
  pec::fechar_tudo();
  pec::detail::_esquecer_config();
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  const json busca = {{"imunobiologico", "BCG"}, {"id", 1}};
  const std::vector<std::pair<std::string, json>> asks{
      {"/painel/inteligencia/relatorio", march({{"view", "atendimento"}})},
      {"/painel/inteligencia/exportar", march({{"view", "atendimento"}, {"format", "csv"}})},
      {"/painel/inteligencia/exportar", march({{"view", "atendimento"}, {"format", "pdf"}})},
      {"/painel/inteligencia/busca_ativa/exportar", json{{"format", "csv"}, {"imunobiologico", "BCG"}}},
      {"/painel/inteligencia/busca_ativa/exportar", json{{"format", "pdf"}, {"imunobiologico", "BCG"}}},
      {"/painel/inteligencia/busca_ativa", busca},
      {"/painel/inteligencia/busca_ativa/detalhe", busca}};
  for (const auto& [path, body] : asks) {
    SCOPED_TRACE(path + " " + body.dump());
    const EveryLogCapture logs;
    const Answer a = gestor.post_json(path, body);
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_FALSE(a.streamed);
    EXPECT_EQ(a.json_body()["status"], false) << a.body;
    EXPECT_EQ(a.json_body()["message"], db::PEC_OCUPADO) << a.body;
    EXPECT_TRUE(logs.at_level("error").empty()) << logs.at_level("error").front();
    int warnings = 0;
    for (const auto& line : logs.at_level("warning")) {
      EXPECT_EQ(line.find("Traceback"), std::string::npos) << line;
      warnings += 1;
    }
    EXPECT_EQ(warnings, 1);
  }
}

// The active search waits on its own sessions of the client: a full queue
// answers its search and its record's history at once in the busy text.
TEST_F(AnalyticsRoutes, AFullActiveSearchQueueIsRefusedAtOnce) {
  const pec::detail::LimitesFixos bounds(pec::LimitesDaFila{1, 1});
  const pec::LugarNaFila held("cidadea", "busca_ativa", "outra pessoa");
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  for (const char* path : {"/painel/inteligencia/busca_ativa", "/painel/inteligencia/busca_ativa/detalhe"}) {
    const Answer a = gestor.post_json(path, json{{"imunobiologico", "BCG"}, {"id", 1}});
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    EXPECT_EQ(a.json_body(), (json{{"status", false}, {"message", std::string(pec::MENSAGEM_OCUPADO)}})) << path;
  }
  // The report of the page has a queue of its own.
  EXPECT_EQ(gestor.post_json("/painel/inteligencia/relatorio", march({{"view", "atendimento"}})).json_body()["status"],
            true);
}

// The places of every client together stay within the process share, whose
// last place is kept for a client with nothing running: such a client's
// report is served while other clients hold the rest, and once it has work of
// its own running, its next report is refused at once in the server's words.
TEST_F(AnalyticsRoutes, AClientWithNothingRunningIsServedWhileTheServerIsBusy) {
  const pec::detail::LimitesDoProcessoFixos bounds(pec::LimitesDoProcesso{5, 2, 1, 2, 1, 1});
  std::vector<std::unique_ptr<pec::LugarNaFila>> held;
  for (const char* other : {"cidadex", "cidadex", "cidadey"})
    held.push_back(std::make_unique<pec::LugarNaFila>(other, an::MODULO, "outra pessoa"));
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  const json served = gestor.post_json("/painel/inteligencia/relatorio", march({{"view", "atendimento"}})).json_body();
  EXPECT_EQ(served["status"], true) << served.dump();
  held.push_back(std::make_unique<pec::LugarNaFila>("cidadea", "busca_ativa", "outra pessoa"));
  const Answer refused = gestor.post_json("/painel/inteligencia/relatorio", march({{"view", "atendimento"}}));
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(refused.json_body(),
            (json{{"status", false}, {"message", std::string(pec::MENSAGEM_SERVIDOR_OCUPADO)}, {"transient", true}}));
  held.clear();
  EXPECT_EQ(pec::detail::_lugares_do_processo(), 0);
}

// The options of every breakdown of a view in one request: each list is what
// the one-dimension request answers, a flag dimension and a dimension with a
// choice of its own included, and an unknown key gets an empty list.
TEST_F(AnalyticsRoutes, OptionsOfSeveralDimensionsAtOnce) {
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  const std::string path = "/painel/inteligencia/opcoes";
  const json filters = {{"equipe", {"Equipe Azul"}}};
  const std::vector<std::string> keys = {"turno", "unidade", "equipe", "conduta", "faixa_etaria", "inexistente"};
  const json batch = gestor.post_json(path, march({{"view", "atendimento"}, {"dimensions", keys}, {"filters", filters}}))
                         .json_body();
  ASSERT_EQ(batch["status"], true) << batch.dump();
  auto by_label = [](json list) {
    std::vector<json> items(list.begin(), list.end());
    std::sort(items.begin(), items.end(), [](const json& a, const json& b) { return a.dump() < b.dump(); });
    return json(items);
  };
  for (const auto& key : keys) {
    const json one =
        gestor.post_json(path, march({{"view", "atendimento"}, {"dimension", key}, {"filters", filters}})).json_body();
    EXPECT_EQ(by_label(batch["options_by_dimension"][key]), by_label(one["options"])) << key;
  }
  // Figures by hand: of March's attendances, team Azul holds 1 (Manhã) and 2
  // (Tarde); the team's own choice does not narrow its options: Azul holds 1
  // and 2, Verde 3 and 4.
  EXPECT_EQ(by_label(batch["options_by_dimension"]["turno"]),
            by_label(json::array({json{{"label", "Manhã"}, {"total", 1}}, json{{"label", "Tarde"}, {"total", 1}}})));
  EXPECT_EQ(by_label(batch["options_by_dimension"]["equipe"]),
            by_label(json::array({json{{"label", "Equipe Azul"}, {"total", 2}}, json{{"label", "Equipe Verde"}, {"total", 2}}})));
  // Azul's attendance 1 is scheduled, 2 scheduled and discharged: each flag counts what it finds.
  std::map<std::string, long long> conduta;
  for (const auto& o : batch["options_by_dimension"]["conduta"]) conduta[o["label"]] = o["total"];
  EXPECT_EQ(conduta, (std::map<std::string, long long>{{"Consulta agendada", 2}, {"Cuidado continuado programado", 0},
                                                       {"Agendamento para grupos", 0}, {"Agendamento eMulti", 0},
                                                       {"Alta do episódio", 1}, {"Manter em observação", 0}}));
  EXPECT_EQ(batch["options_by_dimension"]["inexistente"], json::array());
  const Answer many = gestor.post_json(path, march({{"dimensions", std::vector<std::string>(31, "turno")}}));
  EXPECT_EQ(many.json_body(), (json{{"status", false}, {"message", "Escolha no máximo 30 dimensões."}}));
}

TEST_F(AnalyticsRoutes, ProductionSummaryThroughTheReportRoute) {
  WebClient gestor = as("gestor", "gestor1", "cidadea");
  WebClient equipe = as("equipe", "equipe1", "cidadea");
  const json body = {{"view", "resumo_producao"}, {"start", "2024-03-01"}, {"end", "2024-03-31"}, {"catalog", false}};
  const json all = gestor.post_json("/painel/inteligencia/relatorio", body).json_body();
  ASSERT_EQ(all["view"], "resumo_producao") << all.dump();
  EXPECT_EQ(all["catalog"], json::array());
  // March: 4 attendances, 4 visits, 5 collective activities with a form id.
  EXPECT_EQ(all["totals"]["production"], 13);
  // The team user sees the blue team's 2 attendances, 2 visits and 2 activities.
  EXPECT_EQ(equipe.post_json("/painel/inteligencia/relatorio", body).json_body()["totals"]["production"], 6);
  const json opts = gestor.post_json("/painel/inteligencia/opcoes", json{{"view", "resumo_producao"},
                                                                          {"dimension", "equipe"},
                                                                          {"start", "2024-03-01"},
                                                                          {"end", "2024-03-31"},
                                                                          {"term", "verde"}})
                        .json_body();
  EXPECT_EQ(opts["options"], (json::array({json{{"value", "0000000022"}, {"label", "Equipe Verde · 0000000022"}}})));
  const Answer long_period = gestor.post_json(
      "/painel/inteligencia/relatorio", json{{"view", "resumo_producao"}, {"start", "2023-01-01"}, {"end", "2024-03-31"}});
  EXPECT_EQ(long_period.status, 400);
  EXPECT_EQ(long_period.json_body()["message"], "O Resumo de produção permite consultar até 12 meses. Diminua o período.");
}

// The Set-Cookie pairs of an answer's head, as one Cookie header's value.
std::string cookies_of(const std::string& head) {
  std::string line;
  std::istringstream lines(head);
  for (std::string h; std::getline(lines, h);) {
    if (h.size() < 11 || !std::equal(h.begin(), h.begin() + 11, "set-cookie:", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        }))
      continue;
    std::string pair = h.substr(11);
    pair = pair.substr(pair.find_first_not_of(' '));
    pair = pair.substr(0, pair.find(';'));
    if (pair.find('=') + 1 < pair.size()) line += (line.empty() ? "" : "; ") + pair;
  }
  return line;
}

// Where the descriptors of process `pid` that point into `dir` lead.
std::vector<std::string> files_open_in(pid_t pid, const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind(dir.string() + "/", 0) == 0) out.push_back(target);
  }
  return out;
}

// The web program as installed on the suite's own database, one process on a
// free port, once it has said it serves (`env` added to its environment).
struct InstalledWeb {
  explicit InstalledWeb(std::map<std::string, std::string> env = {}, int workers = 1) {
    for (const char* shared : {"public", "templates"})
      std::filesystem::create_directory_symlink(std::filesystem::path(QUORVEL_SOURCE_DIR) / shared, base.path() / shared);
    env.emplace("QUORVEL_V2_APP_BASE_DIR", base.path().string());
    env.emplace("QUORVEL_V2_DB_CONFIG", OwnDatabase::config_path().string());
    env.emplace("QUORVEL_V2_SECRET_KEY", "segredo-de-teste-da-sessao");
    program = std::make_unique<Child>(
        std::filesystem::path(QUORVEL_BIN_DIR) / "quorvel-web",
        std::vector<std::string>{"quorvel-web", "--host", "127.0.0.1", "--port", std::to_string(port), "--workers",
                                 std::to_string(workers)},
        env);
    const std::string started = "Servidor HTTP em http://127.0.0.1:" + std::to_string(port) + " ";
    EXPECT_TRUE(program->read_until(
        [&] { return occurrences(log(), started) >= static_cast<std::size_t>(workers); }, std::chrono::seconds(60)))
        << log();
  }
  std::string log() const { return program->out() + program->err(); }
  LoopbackReply post(const std::string& path, const std::string& type, const std::string& body,
                     const std::string& cookies) const {
    return loopback_request(static_cast<std::uint16_t>(port),
                            "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAccept: application/json\r\nConnection: close\r\nCookie: " + cookies +
                                "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body);
  }

  TempDir base;
  const int port = free_port();
  std::unique_ptr<Child> program;
};

// A session of its own on the suite's PEC.
std::unique_ptr<db::Connection> pec_session(const TempDatabase& pec) {
  const auto p = pg_params();
  auto get = [&](const char* k, const char* d) { return p.count(k) ? p.at(k) : std::string(d); };
  return db::Connection::open({{"host", get("host", "127.0.0.1")}, {"port", get("port", "5432")},
                               {"dbname", pec.name()}, {"user", get("user", "postgres")},
                               {"password", get("password", "")}});
}

// The web program as installed, SIGKILLed while it writes an export (its
// rows held up by a lock on the table they come from, the file begun):
// the temporary folder holds nothing of the export afterwards.
TEST_F(AnalyticsRoutes, AProgramKilledWhileItWritesAnExportLeavesNoFileOfIt) {
  TempDir tmp;
  const InstalledWeb web({{"TMPDIR", tmp.path().string()}});
  Child& program = *web.program;
  const auto send = [&](const std::string& path, const std::string& type, const std::string& body,
                        const std::string& cookies) { return web.post(path, type, body, cookies); };
  const LoopbackReply signed_in =
      send("/login/new_login", "application/x-www-form-urlencoded", "cliente=cidadea&login=gestor&senha=gestor1", "");
  const std::string cookies = cookies_of(signed_in.head);
  ASSERT_NE(signed_in.head.find("home?page=home"), std::string::npos) << signed_in.head << signed_in.body;

  // The rows wait on a lock of their table while the export's file is open.
  auto holder = pec_session(*pec_);
  holder->exec("LOCK TABLE public.tb_fat_atendimento_individual IN ACCESS EXCLUSIVE MODE");
  auto answer = std::async(std::launch::async, [&] {
    return send("/painel/inteligencia/exportar", "application/json",
                march({{"base", "cidadea"}, {"view", "atendimento"}, {"format", "csv"}}).dump(), cookies);
  });
  std::vector<std::string> open_files;
  EXPECT_TRUE(program.read_until([&] { return !(open_files = files_open_in(program.pid(), tmp.path())).empty(); },
                                 std::chrono::seconds(60)))
      << program.out() << program.err();
  for (const auto& file : open_files) EXPECT_NE(file.find(" (deleted)"), std::string::npos) << file;
  program.signal(SIGKILL);
  program.wait(std::chrono::seconds(30));
  const LoopbackReply cut = answer.get();
  EXPECT_NE(cut.status, 200) << cut.head;
  holder->rollback();
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
  EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& name) {
    return name.rfind("esus-quorvel-inteligencia-", 0) == 0;
  })) << "left: " << ::testing::PrintToString(left) << "; open while written: " << ::testing::PrintToString(open_files);
}

// The web program as installed, stopped while a person's export waits on the
// PEC for a table another session holds: once the stop's drain of requests
// is over, the export's statement is cancelled on the PEC, so the program
// ends within its stop by its own steps (never cut by its watch) and leaves
// no session of its own waiting on the municipality's server, the lock still
// held.
TEST_F(AnalyticsRoutes, AStopCancelsAPecStatementHeldByALockAndLeavesNoSessionOnThePec) {
  const InstalledWeb web;
  Child& program = *web.program;
  const auto log = [&] { return web.log(); };
  const std::string cookies = cookies_of(
      web.post("/login/new_login", "application/x-www-form-urlencoded", "cliente=cidadea&login=gestor&senha=gestor1", "")
          .head);
  ASSERT_FALSE(cookies.empty());

  auto holder = pec_session(*pec_);
  holder->exec("LOCK TABLE public.tb_fat_atendimento_individual IN ACCESS EXCLUSIVE MODE");
  const std::string holder_pid = holder->exec("SELECT pg_backend_pid()::text AS p").rows.at(0)["p"];
  const auto waiting = [&] {
    return db::fetch_one("SELECT count(*)::int AS n FROM pg_stat_activity WHERE datname = '" + pec_->name() +
                         "' AND pid <> " + holder_pid + " AND wait_event_type = 'Lock'")
        ->at("n")
        .get<int>();
  };
  auto answer = std::async(std::launch::async, [&] {
    return web.post("/painel/inteligencia/exportar", "application/json",
                    march({{"base", "cidadea"}, {"view", "atendimento"}, {"format", "csv"}}).dump(), cookies);
  });
  ASSERT_TRUE(program.read_until([&] { return waiting() == 1; }, std::chrono::seconds(60))) << log();
  const auto asked = std::chrono::steady_clock::now();
  program.signal(SIGTERM);
  const int code = program.wait(std::chrono::seconds(120));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  (void)answer.get();
  // the lock still held: nobody of the program waits for it any more
  EXPECT_TRUE(comes_true([&] { return waiting() == 0; }, std::chrono::seconds(10), std::chrono::milliseconds(50)))
      << log();
  holder->rollback();
  EXPECT_NE(code, -1) << log();
  EXPECT_LT(took, 35.0) << log();
  EXPECT_NE(log().find("Parada: 1 consulta(s) ao e-SUS ainda em andamento interrompida(s)."), std::string::npos)
      << log();
  EXPECT_EQ(log().find(" passou de "), std::string::npos) << log();
}

// The suite on a PostgreSQL server of its own, which a test may hold still
// (every process of it stopped): the own database and the PEC alike.
class AnalyticsRoutesOnItsOwnServer : public AnalyticsRoutes {
protected:
  static void SetUpTestSuite() {
    cluster_ = std::make_unique<OwnCluster>();
    uri_ = std::make_unique<ScopedEnv>("QUORVEL_TEST_PG_URI", cluster_->uri().c_str());
    AnalyticsRoutes::SetUpTestSuite();
  }
  static void TearDownTestSuite() {
    cluster_->resume();
    AnalyticsRoutes::TearDownTestSuite();
    uri_.reset();
    cluster_.reset();
  }
  static inline std::unique_ptr<OwnCluster> cluster_;
  static inline std::unique_ptr<ScopedEnv> uri_;
};

// The web program as installed with two workers, stopped while a person's
// report and its export wait on the PEC for a table another session holds
// and the server of the own database (and of the PEC) is then held still:
// the PEC reads left unanswered are told in the PEC's words, and whatever
// the stop then waits on ends within its own share, so every worker ends by
// its own end within the stop's bound, none by its watchdog.
TEST_F(AnalyticsRoutesOnItsOwnServer, ALoadedStopOnASilentOwnDatabaseEndsByItsOwnEnd) {
  const InstalledWeb web({}, 2);
  Child& program = *web.program;
  const auto log = [&] { return web.log(); };
  const std::string cookies = cookies_of(
      web.post("/login/new_login", "application/x-www-form-urlencoded", "cliente=cidadea&login=gestor&senha=gestor1", "")
          .head);
  ASSERT_FALSE(cookies.empty()) << log();
  auto holder = pec_session(*pec_);
  holder->exec("LOCK TABLE public.tb_fat_atendimento_individual IN ACCESS EXCLUSIVE MODE");
  auto look = pec_session(*pec_);
  look->set_autocommit(true);
  const auto waiting = [&] {
    return look->exec_text("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                           " AND wait_event_type = 'Lock'")
        .text(0, 0);
  };
  std::vector<std::future<LoopbackReply>> answers;
  for (const auto& [path, body] : {std::pair{std::string("/painel/inteligencia/relatorio"), march({{"view", "atendimento"}})},
                                   std::pair{std::string("/painel/inteligencia/exportar"),
                                             march({{"view", "atendimento"}, {"format", "csv"}})}})
    answers.push_back(std::async(std::launch::async, [&web, &cookies, path = path, body = body.dump()] {
      return web.post(path, "application/json", body, cookies);
    }));
  ASSERT_TRUE(comes_true([&] { return waiting() == "2"; }, std::chrono::seconds(60), std::chrono::milliseconds(50)))
      << waiting() << log();
  cluster_->pause();
  const auto asked = std::chrono::steady_clock::now();
  program.signal(SIGTERM);
  const int code = program.wait(std::chrono::seconds(120));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  cluster_->resume();
  std::vector<LoopbackReply> replies;
  for (auto& a : answers) replies.push_back(a.get());
  holder->rollback();
  std::printf("stop of the loaded program: %.2f s, status %d\n", took, code);
  // The statements left waiting on the silent server are looked at and told
  // in the PEC's words before the drain is over.
  for (const auto& reply : replies) EXPECT_NE(reply.body.find(db::PEC_SEM_RESPOSTA), std::string::npos) << reply.body;
  // The end's step that writes to the silent own database overruns its
  // share: said by the end's own line, never by the watchdog's.
  EXPECT_EQ(code, 1) << log();
  EXPECT_LT(took, 40.0) << log();  // its leader's kill of a worker still there
  EXPECT_EQ(log().find(" passou de "), std::string::npos) << log();
  EXPECT_NE(log().find("Encerramento do processo "), std::string::npos) << log();
}

// The web program as installed with two workers, the client's PEC behind a
// relay that falls silent. A report on one worker and the administrator's
// team profiles on the other each open a session the PEC holds; once the
// report's open has waited the PEC's whole connect bound, the silence is
// known to the first worker and, through what the workers share, to the
// other, whose open under way ends in the e-SUS's words, the silence learned
// from the first (its line), never found again by an open of its own; an
// ask either worker takes afterwards is told so at once as well.
TEST_F(AnalyticsRoutes, APecSilenceOneWorkerFindsEndsTheOtherWorkersOpenUnderWay) {
  const auto p = pg_params();
  quorvel::testing::LoopbackRelay relay(std::stoi(p.count("port") ? p.at("port") : "5432"));
  struct Restore {
    std::string port;
    ~Restore() {
      db::execute("UPDATE public.rl_integrador_cidadea SET port = $1 WHERE descricao = 'e-SUS APS'", {std::stoi(port)});
    }
  } restore{p.count("port") ? p.at("port") : "5432"};
  db::execute("UPDATE public.rl_integrador_cidadea SET host = '127.0.0.1', port = $1 WHERE descricao = 'e-SUS APS'",
              {relay.port()});
  const InstalledWeb web({}, 2);
  const auto log = [&] { return web.log(); };
  const std::set<pid_t> workers = quorvel::testing::serving_workers(log(), web.port);
  ASSERT_EQ(workers.size(), 2u) << log();
  const pid_t first = *workers.begin(), second = *workers.rbegin();
  const auto sign_in = [&](const std::string& form) {
    return cookies_of(web.post("/login/new_login", "application/x-www-form-urlencoded", form, "").head);
  };
  const std::string gestor = sign_in("cliente=cidadea&login=gestor&senha=gestor1");
  const std::string admin = sign_in("cliente=admin&login=admin&senha=segredo1");
  ASSERT_FALSE(gestor.empty() || admin.empty()) << log();
  const std::string team_words = std::string("Não foi possível ler as equipes no e-SUS agora. ") + db::PEC_SEM_RESPOSTA;
  const auto teams = [&] {
    return web.post("/painel/orvalis_360/equipes_perfil", "application/x-www-form-urlencoded", "base=cidadea&quad=Q1.2026",
                    admin);
  };
  const std::string found_here = "e-SUS APS do cliente _cidadea nao responde: cada consulta a ele e recusada na hora";
  const std::string learned = "e-SUS APS do cliente _cidadea nao responde, como outro processo do programa achou";

  relay.silence();
  std::future<LoopbackReply> report, profiles;
  {
    const quorvel::testing::Stopped other(second);
    report = std::async(std::launch::async, [&] {
      return web.post("/painel/inteligencia/relatorio", "application/json", march({{"view", "atendimento"}}).dump(),
                      gestor);
    });
    ASSERT_TRUE(quorvel::testing::comes_true([&] { return relay.taken() >= 1; })) << log();
  }
  // The other's open begins half the PEC's connect bound later, so that its
  // own bound would end seconds after the first one's tells the silence.
  std::this_thread::sleep_for(std::chrono::seconds(pec::CONNECT_TIMEOUT_PADRAO / 2));
  {
    const quorvel::testing::Stopped other(first);
    const int before = relay.taken();
    profiles = std::async(std::launch::async, teams);
    ASSERT_TRUE(quorvel::testing::comes_true([&] { return relay.taken() > before; })) << log();
  }
  const LoopbackReply told_report = report.get();
  const LoopbackReply told_profiles = profiles.get();
  EXPECT_NE(told_report.body.find(db::PEC_SEM_RESPOSTA), std::string::npos) << told_report.body;
  const json listed = json::parse(told_profiles.body, nullptr, false);
  EXPECT_EQ(listed.value("disponivel", json()), false) << told_profiles.body;
  EXPECT_EQ(listed.value("mensagem", json()), team_words) << told_profiles.body;
  // Both lines written by the time both answers came: the first worker's
  // finding, the other's learning of it.
  EXPECT_TRUE(web.program->read_until(
      [&] { return occurrences(log(), found_here) + occurrences(log(), learned) >= 2; }, std::chrono::seconds(30)))
      << log();
  EXPECT_EQ(occurrences(log(), found_here), 1u) << log();
  EXPECT_EQ(occurrences(log(), learned), 1u) << log();
  for (const pid_t serving : workers) {
    const quorvel::testing::Stopped other(serving == first ? second : first);
    const LoopbackReply again = teams();
    EXPECT_EQ(json::parse(again.body, nullptr, false).value("mensagem", json()), team_words) << serving << again.body;
  }
  EXPECT_EQ(occurrences(log(), found_here), 1u) << log();
}

}  // namespace
}  // namespace quorvel::testing
