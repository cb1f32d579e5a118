/*
 * Runs the paging client of a manual load against a loopback server that gives prepared answers,
 * and checks both what is posted and how a load ends. A test queues the answers in FakeRoute,
 * takes a ManualLoad that points at it and runs it. Each page's cursor and state feed the next
 * request, until the answers say stop. The last two tests skip the paging and call
 * manual_post_json directly, to fix the error text for each kind of bad answer. The recorded
 * requests show how many posts were made.
 */
#include "indicators/manual/page_driver.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "indicators/engine/app.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_fake.hpp"

namespace o = quorvel::indicators;
namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

// A load route that answers canned pages in order and keeps the requests.
struct FakeRoute {
  // The handler runs on the server's threads, so it takes this lock for the queue and the recorded
  // requests.
  std::mutex m;
  std::deque<t::FakeAnswer> answers;
  std::vector<ordered_json> requests;
  // Declared after the lock, the queue and the list its handler uses, so it is built after them
  // and destroyed before them.
  std::unique_ptr<quorvel::http::Server> server = t::start_loopback_fake(
      [this](quorvel::http::Request& r) {
        std::lock_guard<std::mutex> lock(m);
        requests.push_back(ordered_json::parse(r.body));
        // Once the queue is empty the route answers a plain success instead of failing. A load
        // that posts too often is then caught by the number of requests.
        t::FakeAnswer a{200, R"({"status": true})"};
        if (!answers.empty()) {
          a = answers.front();
          answers.pop_front();
        }
        return t::json_answer(a);
      },
      2);
  // Takes no lock, so queue the pages before the load starts to post.
  void add(const ordered_json& body, int status = 200) { answers.push_back({status, body.dump()}); }
  // The limit of 10 decides what a short page is in these tests: page_rows 3 is short, 10 is full.
  // The timeout of 10 seconds gives the 9000 ms expected in the request.
  o::ManualLoad load(const std::string& report = "c1_mais_acesso", long long limit = 10) {
    o::ManualLoad l;
    l.api_url = t::loopback_base(*server) + "/orvalis360/carga-agendada";
    l.base = "_mun";
    l.quad = "Q2.2025";
    l.report = report;
    l.limit = limit;
    l.timeout = 10;
    l.panel.source_keys = {"FAI", "FP", "CRIAN", "IDOSO", "AGD", "FVDT", "FV"};
    return l;
  }
};

ordered_json control(const char* status) { return {{"status", status}}; }

}  // namespace

TEST(ManualPageDriver, StatementLimitAndAnswerReaders) {
  // The statement limit stays below the request's timeout, so that the database gives up first.
  // The margin is a tenth of the timeout, at least 1 and at most 30 seconds: 1800 loses 30, 120
  // loses 12, 5 loses 1. The result never drops below 1000 ms, even for 0.
  for (auto [timeout, ms] : std::vector<std::pair<long long, long long>>{
           {1800, 1770000}, {300, 270000}, {120, 108000}, {60, 54000}, {10, 9000}, {5, 4000}, {1, 1000}, {0, 1000}})
    EXPECT_EQ(o::manual_statement_timeout_ms(timeout), ms) << timeout;
  const std::vector<std::string> keys = {"page_rows", "count_rows", "total_rows"};
  // The keys are tried in order and the first whole number wins. Null and "abc" are passed over,
  // but 0 is a real value and ends the search. "12.5" is no whole number, so with no other key
  // present the fallback 4 is returned.
  EXPECT_EQ(o::manual_response_int({{"page_rows", "7"}}, keys), 7);
  EXPECT_EQ(o::manual_response_int({{"page_rows", nullptr}, {"count_rows", 3}}, keys), 3);
  EXPECT_EQ(o::manual_response_int({{"page_rows", "abc"}, {"total_rows", 5}}, keys), 5);
  EXPECT_EQ(o::manual_response_int({{"page_rows", 0}, {"count_rows", 9}}, keys), 0);
  EXPECT_EQ(o::manual_response_int({{"page_rows", "12.5"}}, keys, 4), 4);
  // The status is compared in lower case, and a null control or null status reads as empty text.
  EXPECT_EQ(o::manual_control_status({{"controle_atualizacao", control("SUCCESS")}}), "success");
  EXPECT_EQ(o::manual_control_status({{"controle_atualizacao", nullptr}}), "");
  EXPECT_EQ(o::manual_control_status({{"controle_atualizacao", {{"status", nullptr}}}}), "");
}

TEST(ManualPageDriver, PostsPagesUntilTheControlSaysSuccess) {
  FakeRoute route;
  // A short page while the control still runs goes on; success ends the load.
  route.add({{"last_id", 10}, {"page_rows", 3}, {"controle_atualizacao", control("running")}, {"state", {{"k", 1}}}});
  route.add({{"last_id", 20}, {"page_rows", 10}, {"controle_atualizacao", control("success")}});
  std::vector<ordered_json> progress;
  auto load = route.load();
  // Zero is set on purpose: the request must still carry populacaoIBGE, not drop it as if it were
  // unset.
  load.population = 0;
  load.force_full_quad = true;
  load.full_load_pipeline = true;
  load.profile_generation_id = "g-1";
  load.progress = [&](const ordered_json& p) { progress.push_back(p); };
  // The second answer carries no state, so the load returns the one from the first page.
  EXPECT_EQ(o::run_manual_incremental(load), (ordered_json{{"k", 1}}));
  ASSERT_EQ(route.requests.size(), 2u);
  const auto& first = route.requests[0];
  EXPECT_EQ(first["last_id"], 0);
  EXPECT_EQ(first["uniqStarted"], 1);
  // The first request has no state key at all; from the second on it carries the state last
  // answered.
  EXPECT_FALSE(first.contains("state"));
  EXPECT_EQ(first["page_cache"], false);
  EXPECT_EQ(first["populacaoIBGE"], 0);
  EXPECT_EQ(first["force_full_quad"], true);
  EXPECT_EQ(first["full_load_pipeline"], true);
  EXPECT_EQ(first["profile_generation_id"], "g-1");
  EXPECT_EQ(first["statement_timeout_ms"], 9000);
  EXPECT_EQ(route.requests[1]["uniqStarted"], 2);
  EXPECT_EQ(route.requests[1]["last_id"], 10);
  EXPECT_EQ(route.requests[1]["state"], (ordered_json{{"k", 1}}));
  ASSERT_EQ(progress.size(), 2u);
  // total_rows adds up the pages, 3 + 10 = 13. last_id is the cursor the page was asked with,
  // next_id the one it answered.
  EXPECT_EQ(progress[1], (ordered_json{{"page", 2}, {"page_rows", 10}, {"total_rows", 13}, {"last_id", 10},
                                       {"next_id", 20}, {"status", "success"}}));
}

TEST(ManualPageDriver, StopsAndFailsAsTheAnswersSay) {
  struct Case {
    const char* name;
    std::vector<ordered_json> pages;
    const char* report;
    std::string error;  // empty: returns
    size_t posts;
  };
  // The cases turn on page size, control status and report. A page of 2 rows under the limit of 10
  // ends the load: with status error it fails for c1_mais_acesso but returns for Resumo, and
  // without a control it returns. A full page with no status goes on, so the next one, of 1 row,
  // ends it after two posts. In the last case the second page repeats the first, and the error
  // lists the six of seven sources not yet done.
  const std::vector<Case> cases = {
      {"false status without message", {{{"status", false}}}, "c1_mais_acesso", "Falha sem mensagem", 1},
      {"false status with message", {{{"status", false}, {"message", "x"}}}, "c1_mais_acesso", "x", 1},
      {"no cursor while running",
       {{{"page_rows", 10}, {"controle_atualizacao", control("running")}}},
       "c1_mais_acesso",
       "c1_mais_acesso terminou sem status success (status=running).",
       1},
      {"short page in error", {{{"last_id", 5}, {"page_rows", 2}, {"controle_atualizacao", control("error")}}},
       "c1_mais_acesso", "c1_mais_acesso terminou sem status success (status=error).", 1},
      {"short page in error for the panel",
       {{{"last_id", 5}, {"page_rows", 2}, {"controle_atualizacao", control("error")}}}, "Resumo", "", 1},
      {"short page without control", {{{"last_id", 5}, {"page_rows", 2}}}, "c1_mais_acesso", "", 1},
      {"full page with empty status goes on",
       {{{"last_id", 5}, {"page_rows", 10}}, {{"last_id", 9}, {"page_rows", 1}}}, "c1_mais_acesso", "", 2},
      {"panel without progress",
       {{{"page_rows", 10}, {"state", {{"FAI", {{"done", true}}}}}},
        {{"page_rows", 10}, {"state", {{"FAI", {{"done", true}}}}}}},
       "Resumo",
       "Carga Fiscal nao apresentou progresso entre paginas. Fontes pendentes: FP, CRIAN, IDOSO, AGD, FVDT, FV.",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoute route;
    for (const auto& p : c.pages) route.add(p);
    auto load = route.load(c.report);
    if (c.error.empty()) {
      // A stop the answers allow is no fault: nothing above the page lines is written.
      t::LogCapture log(o::logger());
      EXPECT_NO_THROW(o::run_manual_incremental(load));
      for (const auto& entry : log.entries()) EXPECT_EQ(entry.rfind("info|", 0), 0u) << entry;
    } else {
      try {
        o::run_manual_incremental(load);
        // ADD_FAILURE records the failure without throwing, so the catch below does not take it
        // for the expected error.
        ADD_FAILURE() << "no error";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
    }
    // Checked for both outcomes: a load that ends correctly but posts one page too many still
    // fails.
    EXPECT_EQ(route.requests.size(), c.posts);
  }
}

// An answer outside 2xx that names no reason fails with its status and its
// whole body; one that is not JSON with its first 500 characters: 499
// letters and then "é" (two bytes) keep the "é" whole. Bytes that are not
// UTF-8 come through as U+FFFD.
TEST(ManualPageDriver, TransportAnswersBecomeErrors) {
  // With 499 letters the "é" is character 500 but takes bytes 500 and 501, so a cut by bytes would
  // split it. In the last case the replaced byte counts as one character: 1 + 498 + "ç" makes 500,
  // and "ão" is dropped.
  const std::string letters(499, 'a');
  const struct {
    int status;
    std::string body, error;
  } cases[] = {
      {500, "quebrou", "HTTP 500: quebrou"},
      {502, "quebrou \xff no fim", "HTTP 502: quebrou \xEF\xBF\xBD no fim"},
      {200, std::string(800, 'x'), "Resposta nao JSON: " + std::string(500, 'x')},
      {200, letters + "\xC3\xA9" + "depois", "Resposta nao JSON: " + letters + "\xC3\xA9"},
      {200, "\xff" + std::string(498, 'b') + "\xC3\xA7\xC3\xA3o",
       "Resposta nao JSON: \xEF\xBF\xBD" + std::string(498, 'b') + "\xC3\xA7"},
  };
  for (const auto& c : cases) {
    FakeRoute route;
    // Pushed directly, since add() would turn the body into JSON and these bodies must arrive as
    // they are.
    route.answers.push_back({c.status, c.body});
    try {
      o::manual_post_json(route.load().api_url, {{"a", "ção"}}, 5);
      ADD_FAILURE() << c.body.size();
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.body.size();
    }
    ASSERT_EQ(route.requests.size(), 1u);
    // The request was sent although its answer failed, and its accented text arrived unchanged.
    EXPECT_EQ(route.requests[0]["a"], "ção");
  }
}

// A refusal of the engine fails with the reason it names, which the load
// board shows; only an answer naming none keeps the raw exchange.
TEST(ManualPageDriver, RefusedAnswersFailWithTheirReason) {
  // The reason may stand under message, error or detail, and is then the whole error text, without
  // the status. An empty message counts as no reason, and "[1]" is valid JSON but no object that
  // could name one; both fall back to the status and the body.
  const struct {
    int status;
    std::string body;
    std::string error;
  } cases[] = {
      {503, R"j({"status": false, "message": "Conexão e-SUS indisponível."})j", "Conexão e-SUS indisponível."},
      {500, R"j({"status": false, "message": "Erro ao processar C1: erro interno (ref. ab12)"})j",
       "Erro ao processar C1: erro interno (ref. ab12)"},
      {400, R"j({"error": "Parâmetros inválidos (quad)"})j", "Parâmetros inválidos (quad)"},
      {400, R"j({"detail": "Base inválida"})j", "Base inválida"},
      {503, R"j({"status": false, "message": ""})j", R"j(HTTP 503: {"status": false, "message": ""})j"},
      {502, "[1]", "HTTP 502: [1]"},
  };
  for (const auto& c : cases) {
    FakeRoute route;
    route.answers.push_back({c.status, c.body});
    try {
      o::manual_post_json(route.load().api_url, {{"a", 1}}, 5);
      ADD_FAILURE() << c.body;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.body;
    }
  }
}
