/*
 * Sends JSON requests to the indicator engine's routes and checks the status, the answer body, the
 * log lines and, where it matters, the stored rows. Most tests build a fresh EngineWorld, ask it
 * for an app by mode ("public" or "scheduler") and post to /orvalis360 or to
 * /orvalis360/carga-agendada. The log redaction and the reading of request keys are checked by
 * direct calls, with no world at all. Within a test the steps share one world, and changes made by
 * SQL stay in force for the steps after them, so the order of the blocks is part of what is
 * tested.
 */
#include "indicators/dispatch/dispatcher.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "db/error_text.hpp"
#include "db/pool.hpp"
#include "indicators/engine/app.hpp"
#include "settings/run_recovery.hpp"
#include "support/clocks_apart.hpp"
#include "support/config_at.hpp"
#include "support/ended_load.hpp"
#include "support/engine_world.hpp"
#include "support/log_capture.hpp"

namespace o = quorvel::indicators;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;
using quorvel::testing::ScopedEnv;

namespace {

// Starts from a body that holds every required key and lays the extras over it, so a case names
// only what differs. With no extras it is a cached dashboard read, because page_cache is true; a
// load page is made by passing page_cache as false.
ordered_json load_body(ordered_json extra = ordered_json::object()) {
  ordered_json b = {{"base", "_mun"},  {"quad", "Q2.2025"},  {"limit", 100},           {"last_id", 0},
                    {"origem", "dashboard"}, {"populacaoIBGE", 20000}, {"page_cache", true},
                    {"report", "m1_media_atendimentos"}};
  // A null under a key that starts with "-" removes that key: {"-report", nullptr} erases
  // "report". Both conditions are needed, so a null under a plain key is stored as a JSON null,
  // which lets a case tell a missing key from a null one.
  for (auto it = extra.begin(); it != extra.end(); ++it) {
    if (it->is_null() && it.key().front() == '-') b.erase(it.key().substr(1));
    else b[it.key()] = it.value();
  }
  return b;
}

}  // namespace

// Every refusal of the intake and the fallbacks, on the route and mode where they apply.
TEST(Dispatcher, IntakeRefusalsAndFallbacks) {
  ScopedEnv mode("ORVALIS_APP_MODE", nullptr);
  EngineWorld world;
  auto pub = world.app("public");
  // Far beyond the limit of 200 characters. The same text goes in as search_value, as search.value
  // and as formData.nomeForm, since the lists take their search text from different places.
  const std::string huge(100000, 'a');
  std::string longest;  // 200 characters, 400 bytes
  // Each "ã" takes two bytes in UTF-8. The last two cases depend on this: 200 of them (400 bytes)
  // must pass and one more character must be refused, so a limit counted in bytes would fail the
  // passing case.
  for (int i = 0; i < 200; ++i) longest += "ã";
  // A braced list of pairs that each begin with a text becomes a JSON object, so {{"value", huge}}
  // is a record. A body or value meant as a list therefore has to be written with
  // ordered_json::array.
  struct Case {
    const char* name;
    ordered_json body;
    int status;
    ordered_json expected;  // members the answer must hold
  } cases[] = {
      {"not an object", ordered_json::array({1}), 400, {{"error", "Parâmetros inválidos"}}},
      {"not json", "{oops", 400, {{"error", "Parâmetros inválidos"}}},
      {"required key missing", load_body({{"-populacaoIBGE", nullptr}}), 400, {{"error", "Parâmetros inválidos"}}},
      {"page_cache missing", load_body({{"-page_cache", nullptr}}), 400, {{"error", "Parâmetros inválidos"}}},
      {"report missing", load_body({{"-report", nullptr}}), 400, {{"error", "Parâmetros inválidos"}}},
      {"limit not a number", load_body({{"limit", "dez"}}), 400, {{"error", "Parâmetros inválidos"}}},
      {"limit fractional", load_body({{"limit", 2.5}}), 400, {{"error", "Parâmetros inválidos"}}},
      {"last_id not a number", load_body({{"last_id", ordered_json::array()}}), 400, {{"error", "Parâmetros inválidos"}}},
      {"bad base", load_body({{"base", "_mun; drop"}}), 400, {{"detail", "Base inválida"}}},
      {"bad quad", load_body({{"quad", "Q4.2025"}}), 400, {{"error", "Parâmetros inválidos (quad)"}}},
      {"controle with bad panel", {{"action", "controle_atualizacao"}, {"painel", "x"}}, 400,
       {{"status", false}, {"message", "Painel invalido."}}},
      {"controle bad quad", {{"action", "controle_atualizacao"}, {"base", "_mun"}, {"quad", 2025}}, 400,
       {{"error", "Parâmetros inválidos (quad)"}}},
      {"load page in public mode", load_body({{"page_cache", false}}), 409,
       {{"status", false}, {"message", "Geracao lendo e-SUS APS foi movida para o servico exclusivo de carga agendada."}}},
      {"manual generation on the panel route", {{"action", "gerar_indicador"}, {"report", "c1_mais_acesso"}}, 409,
       {{"status", false}, {"message", "Geracao lendo e-SUS APS foi movida para o servico exclusivo de carga agendada."}}},
      {"abandoning a full load on the panel route",
       {{"action", "abandonar_carga_completa"}, {"base", "_mun"}, {"quad", "Q2.2025"}, {"profile_generation_id", "g-1"}},
       409,
       {{"status", false}, {"message", "Geracao lendo e-SUS APS foi movida para o servico exclusivo de carga agendada."}}},
      {"page_cache neither true nor false", load_body({{"page_cache", "false"}}), 400, {{"result", "Failed request"}}},
      {"cad_acomp page_cache neither", load_body({{"report", "cad_acomp"}, {"page_cache", 1}}), 400,
       {{"result", "Failed request"}}},
      {"nominal of geral", load_body({{"origem", "nominal"}, {"report", "geral"}}), 400, {{"result", "Failed request"}}},
      {"list length not a number", load_body({{"origem", "nominal"}, {"length", "abc"}}), 400,
       {{"error", "Parâmetros inválidos"}}},
      // A list's paging key that is not an integer is the caller's mistake on every list.
      {"C1 list draw not a number", load_body({{"origem", "nominal"}, {"report", "c1_mais_acesso"}, {"draw", "um"}}), 400,
       {{"error", "Parâmetros inválidos"}}},
      {"M1 list start fractional", load_body({{"origem", "nominal"}, {"start", "2.5"}}), 400,
       {{"error", "Parâmetros inválidos"}}},
      {"integral list length a list",
       load_body({{"origem", "nominal"}, {"report", "c2_acompanhamento_integral"}, {"length", ordered_json::array({10})}}),
       400, {{"error", "Parâmetros inválidos"}}},
      {"cad_acomp list draw a record",
       load_body({{"origem", "nominal"}, {"report", "cad_acomp"}, {"draw", {{"n", 1}}}}), 400,
       {{"error", "Parâmetros inválidos"}}},
      {"list form not a record", load_body({{"origem", "nominal"}, {"formData", "x"}}), 400,
       {{"error", "Parâmetros inválidos"}}},
      // A search text beyond 200 characters is refused on every list, before any statement.
      {"M1 list search of 100,000 characters", load_body({{"origem", "nominal"}, {"search_value", huge}}), 400,
       {{"error", "Parâmetros inválidos"}}},
      {"C1 list search of 100,000 characters",
       load_body({{"origem", "nominal"}, {"report", "c1_mais_acesso"}, {"search_value", huge}}), 400,
       {{"error", "Parâmetros inválidos"}}},
      {"integral list search record of 100,000 characters",
       load_body({{"origem", "nominal"}, {"report", "c2_acompanhamento_integral"}, {"search", {{"value", huge}}}}), 400,
       {{"error", "Parâmetros inválidos"}}},
      {"cad_acomp name of 100,000 characters",
       load_body({{"origem", "nominal"}, {"report", "cad_acomp"}, {"formData", {{"nomeForm", huge}}}}), 400,
       {{"error", "Parâmetros inválidos"}}},
      {"M1 list search of 201 characters", load_body({{"origem", "nominal"}, {"search_value", longest + "a"}}), 400,
       {{"error", "Parâmetros inválidos"}}},
      {"M1 list search of 200 characters", load_body({{"origem", "nominal"}, {"search_value", longest}}), 200,
       {{"recordsFiltered", 0}}},
  };
  // All cases run against one app and one world. EXPECT is used rather than ASSERT, so one failing
  // case does not hide the rest, and the trace names the case that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = EngineWorld::post(*pub, "/orvalis360", c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    // Only the members listed in the case are compared, so an answer may hold more. A listed
    // member that the answer lacks reads as null and fails the comparison; the raw text is printed
    // because this lookup can add such a null to the parsed body.
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it) EXPECT_EQ(a.body[it.key()], it.value()) << a.text;
  }

  // The scheduler app works on the same world as the public one. Its route refuses in the other
  // direction: the default body, a cached read, is turned away here with 400, while the load page
  // that the public app answers with 409 belongs here.
  auto sched = world.app("scheduler");
  struct SchedCase {
    const char* name;
    ordered_json body;
    int status;
    std::string message;
  } scases[] = {
      {"nominal on the load route", load_body({{"origem", "nominal"}}), 400,
       "Apenas cargas de dashboard sao permitidas no endpoint de carga agendada."},
      {"cached read on the load route", load_body(), 400, "Consultas de cache do painel devem usar o endpoint publico."},
      {"panel action on the load route", {{"action", "controle_atualizacao"}}, 400,
       "Ações de consulta do painel nao sao permitidas no endpoint de carga agendada."},
      {"manual generation of no report", {{"action", "gerar_indicador"}, {"report", "geral"}}, 400,
       "Indicador invalido para disparo manual."},
      {"abandon without its load", {{"action", "abandonar_carga_completa"}, {"base", "_mun"}, {"quad", "Q2.2025"}}, 400,
       "Identificador da carga completa ausente."},
  };
  // The message is compared whole, because four of the five refusals concern what may be asked of
  // this route and the status 400 is the same for all five.
  for (const auto& c : scases) {
    SCOPED_TRACE(c.name);
    auto a = EngineWorld::post(*sched, "/orvalis360/carga-agendada", c.body);
    EXPECT_EQ(a.status, c.status) << a.text;
    EXPECT_EQ(a.body["message"], c.message);
  }
  // Abandoning a load that froze nothing removes nothing.
  auto abandon = EngineWorld::post(*sched, "/orvalis360/carga-agendada",
                                   {{"action", "abandonar_carga_completa"}, {"base", "_mun"}, {"quad", "Q2.2025"},
                                    {"profile_generation_id", "g-1"}});
  // Unlike the last case of the table, this request names its load, so it passes the intake.
  // Finding nothing to remove is no error: the status is 200 and status is true, and only
  // abandonada tells that nothing was done.
  EXPECT_EQ(abandon.status, 200) << abandon.text;
  EXPECT_EQ(abandon.body, (ordered_json{{"status", true}, {"abandonada", false}}));
  // A client without its IBGE code never loads.
  world.own_exec("UPDATE cd_clientes SET co_ibge = ''");
  // The body is a well-formed load page, so the 409 comes from the client's record and not from
  // the intake. The same body is sent again below with the database out of reach and must then
  // give 503.
  auto no_ibge = EngineWorld::post(*sched, "/orvalis360/carga-agendada", load_body({{"page_cache", false}}));
  EXPECT_EQ(no_ibge.status, 409);
  EXPECT_EQ(no_ibge.body["message"], "IBGE do cliente nao configurado.");

  // While the own database is down the client's record cannot be read: that
  // is the database's failure, not a client without its IBGE code.
  world.own_exec("UPDATE cd_clientes SET co_ibge = '3550308'");
  // Declared outside the blocks below so that the directory outlives both the writing of the file
  // and the ConfigAt that points to it.
  quorvel::testing::TempDir down_dir;
  {
    // The working configuration is copied and only its port is changed, so the failure that
    // follows can come from the connection alone and not from a missing setting.
    std::ifstream in(quorvel::testing::OwnDatabase::config_path());
    auto cfg = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    cfg["dbport"] = "1";  // nothing listens there
    // The stream is a temporary, so it is flushed and closed at the end of this statement. The
    // file is therefore complete before ConfigAt names it.
    std::ofstream(down_dir.path() / "variaveis.json") << cfg.dump();
  }
  {
    quorvel::testing::ConfigAt down(down_dir.path() / "variaveis.json");
    // Closed only after the other configuration is in place: a connection kept from the earlier
    // requests would still reach the real database, and the outage would not show.
    quorvel::db::fechar_pool();
    auto& notice = quorvel::db::own_database_outage();
    notice.answered(notice.asking());  // no outage left by another test
    // Two captures tell apart who wrote the line: the engine's own logger must stay silent about
    // the failed connection, and the default logger must carry the outage notice.
    quorvel::testing::LogCapture capture(o::logger());
    quorvel::testing::LogCapture told(spdlog::default_logger());
    auto outage = EngineWorld::post(*sched, "/orvalis360/carga-agendada", load_body({{"page_cache", false}}));
    // No line of the engine's own: the process's outage notice tells it,
    // with the trace of the failed connection.
    EXPECT_EQ(capture.entry_starting("error|\u274c Erro conexão local: "), "");
    // The entry holds several lines. Its first line is checked by its opening words only and is
    // then handed back to failure_line as the headline, so that the check bears on what follows
    // it. Were no entry found, the text would be empty and the check would have nothing to match.
    const std::string line = told.entry_starting("error|Banco de dados do Quorvel APS fora do ar ou reiniciando");
    EXPECT_TRUE(quorvel::testing::failure_line(line, line.substr(0, line.find('\n')), "Connection::open")) << line;
    // Ends the outage that this block itself caused, in the same way as before the request, so
    // that a later test does not begin with one already noted.
    notice.answered(notice.asking());
    EXPECT_EQ(outage.status, 503) << outage.text;
    EXPECT_EQ(outage.body["status"], false) << outage.text;
    // Told as the own database out of reach, in words, not as a reference.
    EXPECT_EQ(outage.body["message"], std::string("Erro conexão local: ") + quorvel::db::BANCO_PROPRIO_INACESSIVEL)
        << outage.text;
  }
  // Closed again once ConfigAt has gone out of scope, so that nothing opened or noted under the
  // dead port is carried over to the tests that follow.
  quorvel::db::fechar_pool();
}

TEST(Dispatcher, ControlStatusAndPecLink) {
  ScopedEnv mode("ORVALIS_APP_MODE", nullptr);
  EngineWorld world;
  auto pub = world.app("public");
  // No report is sent, so the answer gives the overall control together with that of the default
  // report. No control row is written by the test either: "pending" is what the overall control
  // says when a load has left nothing.
  auto a = EngineWorld::post(*pub, "/orvalis360", {{"action", "controle_atualizacao"}, {"base", "_mun"}, {"quad", "Q2.2025"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["status"], true);
  EXPECT_EQ(a.body["controle"]["status"], "pending");  // the overall control of the load
  EXPECT_TRUE(a.body["controle_indicador"].is_null());  // cad_acomp has no record yet
  // Without a base the action fails with 500, whereas a base with a bad quad is refused with 400
  // in the test above.
  auto bad = EngineWorld::post(*pub, "/orvalis360", {{"action", "controle_atualizacao"}, {"quad", "Q2.2025"}});
  EXPECT_EQ(bad.status, 500);
  // rfind with position 0 looks at the start of the text only, so this is a "starts with" check.
  // The words after the prefix are left open.
  EXPECT_EQ(bad.body["message"].get<std::string>().rfind("Erro ao consultar controle de atualização: ", 0), 0u);

  // A load page whose PEC database cannot be reached is answered 503.
  world.own_exec("UPDATE rl_integrador_mun SET dbname = 'pec_que_nao_existe'");
  auto unreachable = EngineWorld::post(*world.app("scheduler"), "/orvalis360/carga-agendada",
                                       load_body({{"page_cache", false}, {"uniqStarted", 1}}));
  // Only the database name is wrong in the link; the world's own database still answers. The
  // message is thus the one for the e-SUS connection, not the "Erro conexão local" of an own
  // database that is down.
  EXPECT_EQ(unreachable.status, 503) << unreachable.text;
  EXPECT_EQ(unreachable.body,
            (ordered_json{{"status", false}, {"message", "Conexão e-SUS indisponível."}}));

  // An inactive PEC link answers 200 with the link's text, even for a cached read.
  // The intake's line and the link's warning start with their marker symbols.
  world.own_exec("UPDATE rl_integrador_mun SET active = FALSE");
  // Set up after the unreachable load page, so the entries looked for below can only come from the
  // request with the inactive link.
  quorvel::testing::LogCapture capture(o::logger());
  // The link still names the database that does not exist, yet the answer is 200 with the inactive
  // text and not 503, so the inactive link is what decides the answer here.
  auto inactive = EngineWorld::post(*pub, "/orvalis360", load_body());
  EXPECT_EQ(inactive.status, 200);
  EXPECT_EQ(inactive.body, (ordered_json{{"status", false}, {"message", "Conexao e-SUS APS inativa."}}));
  EXPECT_NE(capture.entry("warning|\u26a0\ufe0f Conexao e-SUS APS inativa."), "");
  // Only the start is matched, because the line goes on with the logged request. The warning above
  // is complete in itself and is looked up whole.
  EXPECT_NE(capture.entry_starting("info|\U0001F4E5 Requisição recebida em /orvalis360: {"), "");
}

// The load status the Orvalis 360 pages read judges a control left "running"
// by the process of the run that began it: under way while that process
// lives; once it has ended without writing its close (the load service
// stopped while its own database was away), interrupted, with nothing
// written. A control that no run's client row loads is told as stored.
TEST(Dispatcher, ControlStatusJudgesARunningLoadByItsProcess) {
  ScopedEnv mode("ORVALIS_APP_MODE", nullptr);
  EngineWorld world;
  // An ASSERT, because the judgement of the running loads tested below would mean nothing if this
  // did not hold.
  ASSERT_TRUE(quorvel::testing::own_database_up_past_the_grace());
  // The run covers c2_cuidado_infantil only. c3_gestacao_puerperio gets a control row below but no
  // run, which makes it the control told as stored.
  quorvel::testing::RunOfAProcess run("orvalis360", "Q2.2025", "_mun", "c2_cuidado_infantil");
  // The two rows differ in nothing but the report, so any difference between their answers comes
  // from the run. No finished_at is written, and updated_at lies 20 seconds back.
  for (const char* report : {"c2_cuidado_infantil", "c3_gestacao_puerperio"})
    world.own_exec(std::string("INSERT INTO orvalis_360_controle (base, painel, report, quadrimestre, status, "
                               "started_at, rows_processed, message, updated_at) VALUES ('_mun', 'orvalis_360', '") +
                   report + "', 'Q2.2025', 'running', now() - interval '30 seconds', 40, 'Atualizacao iniciada', "
                   "now() - interval '20 seconds')");
  auto pub = world.app("public");
  // Asks for one report's control and keeps three facts of it. The times are set from now() and
  // cannot be written down in advance, so finished_at is compared with updated_at instead of with
  // a fixed value.
  auto shown = [&](const std::string& report) {
    auto a = EngineWorld::post(*pub, "/orvalis360", {{"action", "controle_atualizacao"}, {"base", "_mun"},
                                                     {"quad", "Q2.2025"}, {"report", report}});
    EXPECT_EQ(a.status, 200) << a.text;
    // Being const, the record cannot gain members when it is read: the four keys used below must
    // be present in the answer, with null as a permitted value.
    const ordered_json c = a.body["controle_indicador"];
    return ordered_json{{"status", c["status"]}, {"message", c["message"]},
                        {"finished_at_is_updated_at", c["finished_at"] == c["updated_at"]}};
  };
  const ordered_json running = {{"status", "running"}, {"message", "Atualizacao iniciada"},
                                {"finished_at_is_updated_at", false}};
  EXPECT_EQ(shown("c2_cuidado_infantil"), running);
  EXPECT_EQ(shown("c3_gestacao_puerperio"), running);
  run.end_process();
  // The answer changes with no write in between. The end it shows is the last time the control was
  // updated, not the moment of asking.
  EXPECT_EQ(shown("c2_cuidado_infantil"),
            (ordered_json{{"status", "error"}, {"message", quorvel::settings::ENDED_PROCESS_DISPLAY_MESSAGE},
                          {"finished_at_is_updated_at", true}}));
  EXPECT_EQ(shown("c3_gestacao_puerperio"), running);
  // Both rows must still be stored as "running", so the "error" shown above exists in the answer
  // only. The join needs no ORDER BY since the two values are equal, and a third row would show up
  // in the text.
  EXPECT_EQ(world.own_scalar("SELECT string_agg(status, ',') FROM orvalis_360_controle"), "running,running");
}

// The Orvalis 360 pages show a load's times in the host's local time, as
// every page does: the status answer gives each control's times so beside
// it, whatever the own database's zone (here 26 hours ahead of the host's).
TEST(Dispatcher, ControlStatusGivesTheLoadsTimesInTheHostsLocalTime) {
  ScopedEnv mode("ORVALIS_APP_MODE", nullptr);
  EngineWorld world;
  quorvel::testing::ClocksApart clocks(world.own);
  // One row for the overall control, "geral", and one for the indicator, so that both parts of the
  // answer have times to convert. The times are written with +00 and so name fixed instants,
  // whatever the zone of the session.
  for (const char* report : {"geral", "c2_cuidado_infantil"})
    world.own_exec(std::string("INSERT INTO orvalis_360_controle (base, painel, report, quadrimestre, status, "
                               "started_at, finished_at, last_success_at, rows_processed, message, updated_at) "
                               "VALUES ('_mun', 'orvalis_360', '") +
                   report + "', 'Q2.2025', 'success', '2025-05-10 12:00:00+00', '2025-05-10 12:30:00+00', "
                   "'2025-05-10 12:30:00+00', 40, 'Carga concluida', '2025-05-10 12:31:00+00')");
  auto a = EngineWorld::post(*world.app("public"), "/orvalis360",
                             {{"action", "controle_atualizacao"}, {"base", "_mun"}, {"quad", "Q2.2025"},
                              {"report", "c2_cuidado_infantil"}});
  ASSERT_EQ(a.status, 200) << a.text;
  // The stored 12:00 UTC is 00:00 of the same day on a host 12 hours behind UTC. In the database's
  // zone, 26 hours further on, it would be 02:00 on 11/05/2025, so a time given in the wrong zone
  // shows in both the hour and the day.
  const ordered_json host = {{"started_at", "10/05/2025 00:00"},
                             {"finished_at", "10/05/2025 00:30"},
                             {"updated_at", "10/05/2025 00:31"},
                             {"last_success_at", "10/05/2025 00:30"}};
  for (const char* key : {"controle", "controle_indicador"}) {
    // Makes sure each part carries its own control, since both rows hold the same times and a
    // mix-up would not show there. The key is wrapped in std::string because two char pointers
    // would be compared by address.
    EXPECT_EQ(a.body[key]["report"], key == std::string("controle") ? "geral" : "c2_cuidado_infantil") << key;
    EXPECT_EQ(a.body[key]["horario_local"], host) << key << " " << a.text;
  }
}

TEST(Dispatcher, RequestLogKeepsNoPatientValues) {
  // Mixes the plain keys the log may show with search texts, a document number, form fields, team
  // codes and paging state. A new request key that can hold personal data belongs here too.
  ordered_json body = {{"base", "_mun"},
                       {"report", "c1_mais_acesso"},
                       {"quad", "Q2.2025"},
                       {"origem", "nominal"},
                       {"limit", 25},
                       {"last_id", 0},
                       {"uniqStarted", 1},
                       {"search_value", "maria da silva"},
                       {"search", {{"value", "529.982.247-25"}}},
                       {"nu_cpf", "52998224725"},
                       {"formData", {{"equipeForm", "0001"}, {"microareaForm", "03"}}},
                       {"equipes_permitidas", ordered_json::array({"0001", "0002"})},
                       {"state", {{"generation_id", "g"}}}};
  // Seven of the thirteen keys are kept and the others vanish without even their names. The order
  // counts as well: ordered_json compares members in sequence, and the expected order is not the
  // one in which the body was built.
  EXPECT_EQ(o::redacted_request_log(body), (ordered_json{{"origem", "nominal"},
                                                         {"report", "c1_mais_acesso"},
                                                         {"base", "_mun"},
                                                         {"quad", "Q2.2025"},
                                                         {"limit", 25},
                                                         {"last_id", 0},
                                                         {"uniqStarted", 1}}));
  // A structured value where a plain one belongs is shown by its kind only.
  EXPECT_EQ(o::redacted_request_log({{"base", {{"cpf", "52998224725"}}}}), (ordered_json{{"base", "{...}"}}));
  // A body that is not an object gives an empty object, neither null nor an error, so the intake
  // can log a malformed request before refusing it.
  EXPECT_EQ(o::redacted_request_log(ordered_json::array({1})), ordered_json::object());
}

// A summary warm-up of a full load is a cached read: it reads the stored
// team profiles and never starts the load's own part, so it needs no PEC
// session even when no load part was frozen yet.
TEST(Dispatcher, FullLoadWarmUpReadsTheStoredProfiles) {
  ScopedEnv mode("ORVALIS_APP_MODE", nullptr);
  EngineWorld world;
  auto sched = world.app("scheduler");
  // page_cache stays true from load_body. That alone is refused on this route with 400, as the
  // first test shows; with warm_dashboard_cache the cached read is let through.
  auto a = EngineWorld::post(*sched, "/orvalis360/carga-agendada",
                             load_body({{"warm_dashboard_cache", true},
                                        {"full_load_pipeline", true},
                                        {"profile_generation_id", "g-1"}}));
  EXPECT_EQ(a.status, 200) << a.text;
  // An answer without a status member counts as good, because value() then supplies true. Only an
  // explicit false fails.
  EXPECT_NE(a.body.value("status", ordered_json(true)), false) << a.text;
}

// The intake reads each key once, by the rule of its own: the load-route
// flags only on that route, the population sent (none for null and "", 0 for
// what is not a number), `force_full_quad` only as JSON true, the texts as
// sent.
TEST(Dispatcher, IntakeReadsEachKeyByItsRule) {
  // Only the path is set, since it is what decides whether the load-route flags are read. No app
  // or database takes part in this test.
  quorvel::http::Request pub, sched;
  pub.path = "/orvalis360";
  sched.path = "/orvalis360/carga-agendada";
  // The values are deliberately of mixed kinds. On the load route all five booleans below come out
  // true, although force_cache_rebuild is 0 and summary_only is false, so they do not simply
  // mirror the values sent.
  const ordered_json flags = {{"mark_full_load_complete", true}, {"force_cache_rebuild", 0},
                              {"finalize_fiscal_load", "sim"},   {"warm_dashboard_cache", true},
                              {"statement_timeout_ms", 500},     {"summary_only", false}};
  for (const auto* route : {&pub, &sched}) {
    const bool on_load_route = route == &sched;
    SCOPED_TRACE(route->path);
    const auto r = o::read_engine_request(*route, flags);
    EXPECT_EQ(r.mark_full_load_complete, on_load_route);
    EXPECT_EQ(r.force_general_cache_rebuild, on_load_route);
    EXPECT_EQ(r.finalize_fiscal_load, on_load_route);
    EXPECT_EQ(r.summary_only, on_load_route);
    EXPECT_EQ(r.force_dashboard_cache_rebuild, on_load_route);
    // The 500 sent is raised to 1000 on the load route. On the public route the key is ignored and
    // the field stays 0.
    EXPECT_EQ(r.statement_timeout_ms, on_load_route ? 1000 : 0);
    EXPECT_FALSE(r.required_keys_present);
  }

  // An empty optional and 0 are different results: null means no population was sent, while "abc",
  // false and "0" all read as 0. A number sent as text, such as "25000", is read as that number.
  struct PopulationCase {
    ordered_json sent;
    std::optional<long long> read;
  } populations[] = {{nullptr, std::nullopt}, {"", std::nullopt}, {"abc", 0},   {"25000", 25000},
                     {false, 0},              {30000, 30000},   {"0", 0}};
  for (const auto& c : populations) {
    SCOPED_TRACE(c.sent.dump());
    EXPECT_EQ(o::read_engine_request(pub, {{"populacaoIBGE", c.sent}}).populacao_sent, c.read);
  }

  for (const auto& [sent, full] : std::vector<std::pair<ordered_json, bool>>{{true, true}, {"true", false}, {1, false}}) {
    SCOPED_TRACE(sent.dump());
    EXPECT_EQ(o::read_engine_request(pub, {{"force_full_quad", sent}}).force_full_quad, full);
  }

  // One body with unfit values side by side. Unfit texts become "" (action 7, painel null), while
  // base 5 and last_id 2.5 leave their optionals empty; "10" is still read as the number 10.
  const auto r = o::read_engine_request(
      pub, {{"action", 7}, {"base", 5}, {"quad", "Q1.2025"}, {"limit", "10"}, {"last_id", 2.5},
            {"profile_generation_id", " g-1 "}, {"painel", nullptr}, {"populacaoIBGE", 1}, {"origem", "nominal"},
            {"page_cache", "false"}, {"report", "c1_mais_acesso"}});
  EXPECT_EQ(r.action, "");
  EXPECT_FALSE(r.base_sent.has_value());
  EXPECT_EQ(r.quad_sent, std::optional<std::string>("Q1.2025"));
  EXPECT_EQ(r.limit_sent, std::optional<std::int64_t>(10));
  EXPECT_FALSE(r.last_id_sent.has_value());
  EXPECT_EQ(r.profile_generation_id, " g-1 ");
  EXPECT_EQ(r.painel_sent, "");
  // True although base and last_id could not be read: the flag tells that the keys were sent, not
  // that their values are usable, which has to be checked apart.
  EXPECT_TRUE(r.required_keys_present);
  // The text is kept as sent and not turned into a boolean. The first test shows the effect: a
  // dashboard request with "false" as text gets 400 in public mode, where a JSON false gets the
  // 409 of a load page.
  EXPECT_EQ(r.page_cache, "false");
  EXPECT_FALSE(r.load_page());
}
