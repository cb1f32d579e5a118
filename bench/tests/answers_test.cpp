// How the benchmarks judge an answer: served, refused soundly in its route's
// words, or failed (which makes a benchmark's exit status non-zero).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bench_support.hpp"
#include "heavy_report_answers.hpp"

namespace {

// The busy texts are matched whole: a case below adds " Erro 42." to this one and expects a
// failure.
const std::string kPecBusy = "O banco e-SUS deste cliente está ocupado agora. Tente de novo em instantes.";
const std::string kServerPecShare =
    "O servidor está atendendo muitas consultas ao e-SUS agora. Tente de novo em instantes.";
const std::string kServerBusy = "Servidor ocupado. Tente novamente em instantes.";
// Belongs to the TV poll's route alone: it is sound with tv_words() and a failure with the plain
// busy words.
const std::string kTvPoll = "Não foi possível atualizar agora. Tentaremos novamente.";

// Built through the JSON library, so a quote or backslash in the text is escaped and the body
// stays valid JSON.
std::string message(const std::string& text) { return nlohmann::ordered_json{{"message", text}}.dump(); }

// The list is static, so the reference returned, and the pointers to it kept in the case tables,
// hold until the program ends.
const bench_support::RouteWords& tv_words() {
  static const auto words = bench_support::busy_words_and({kTvPoll});
  return words;
}

// One row of a table: an answer, the words its route may refuse in, and whether it must be judged
// a failure. The words are borrowed, so they must outlive the row.
struct Case {
  const char* what;
  int status;
  std::string body;
  const bench_support::RouteWords* words;
  bool fails;
};

// A failure's reason names what was answered, so its line says why.
void expect_judged(const Case& c, const std::string& why) {
  // An empty reason means the answer was sound. For a failure only the presence of a reason is
  // checked here; its exact wording is pinned by the separate checks at the end of the tests.
  if (c.fails) {
    EXPECT_FALSE(why.empty()) << c.what;
  } else {
    EXPECT_EQ(why, "") << c.what;
  }
}

// The same 503 text can pass or fail depending on the route's words, so the poll's text appears
// twice, once with each list. Status 0 stands for a request that got no answer.
TEST(FailedAnswer, RefusalsInTheRoutesWordsAreSoundAndOtherServerErrorsFail) {
  const auto& busy = bench_support::busy_words();
  const std::vector<Case> cases = {
      {"a 503 in the PEC's busy text", 503, message(kPecBusy), &busy, false},
      {"a 503 in the server's PEC share text", 503, message(kServerPecShare), &busy, false},
      {"a 503 in the server's busy text", 503, message(kServerBusy), &busy, false},
      {"a TV poll's own words, with its route's words", 503, message(kTvPoll), &tv_words(), false},
      {"the TV poll's words on a route that does not say them", 503, message(kTvPoll), &busy, true},
      {"a 503 in other words", 503, message("Serviço indisponível."), &busy, true},
      {"a 500 in other words", 500, message("Erro interno."), &tv_words(), true},
      {"a 500 page without a message", 500, "<html><body>erro</body></html>", &busy, true},
      {"a 500 with a text that only begins as a busy one", 500, message(kPecBusy + " Erro 42."), &busy, true},
      {"no answer", 0, "", &busy, true},
      {"a 200", 200, message("ok"), &busy, false},
  };
  for (const Case& c : cases) {
    const std::string why = bench_support::failed_answer(c.status, "HTTP/1.1 " + std::to_string(c.status), c.body,
                                                         false, *c.words);
    expect_judged(c, why);
  }
  // These two calls leave out the words and so use the default ones. They pin the reason's form:
  // the status, then the message taken from the body.
  EXPECT_EQ(bench_support::failed_answer(0, "", "", false), "no answer");
  EXPECT_EQ(bench_support::failed_answer(500, "", message("Erro interno."), false), "answered 500: Erro interno.");
}

// The last argument, true here, marks the request as signed in. A redirect to the login page and a
// 401 must then give a reason, while a busy 503 remains a sound refusal.
TEST(FailedAnswer, ASignedInRequestAnsweredAsAStrangersFails) {
  const std::string to_login = "HTTP/1.1 303 See Other\r\nLocation: /login?cliente=cidade1\r\n";
  EXPECT_NE(bench_support::failed_answer(303, to_login, "", true), "");
  EXPECT_NE(bench_support::failed_answer(401, "HTTP/1.1 401", message("Sessão expirada."), true), "");
  EXPECT_EQ(bench_support::failed_answer(503, "HTTP/1.1 503", message(kPecBusy), true), "");
}

// Stricter than failed_answer on a 200: the body must be JSON whose status is true. An HTML page,
// an empty body or a false status counts as a failure. A request never answered has status -1
// here, not 0.
TEST(HeavyReportsCrowd, ServedWithItsDataOrRefusedInItsRoutesWordsElseFailed) {
  using heavy_reports::Reply;
  const auto& busy = bench_support::busy_words();
  const std::vector<Case> cases = {
      {"a 200 with its data", 200, R"({"status":true,"unidades":[]})", &busy, false},
      {"the PEC busy", 503, message(kPecBusy), &busy, false},
      {"the server busy", 503, message(kServerBusy), &busy, false},
      {"a poll whose PEC cannot answer, in its own words", 503, message(kTvPoll), &tv_words(), false},
      {"the poll's words from the units' route", 503, message(kTvPoll), &busy, true},
      {"a 503 in other words", 503, message("Tente mais tarde."), &tv_words(), true},
      {"a 500", 500, message("Erro interno."), &tv_words(), true},
      {"a 200 without its data", 200, R"({"status":false,"message":"Sem dados."})", &busy, true},
      {"a 200 page", 200, "<html><body>Unidades</body></html>", &busy, true},
      {"a 200 with an empty body", 200, "", &busy, true},
      {"never answered", -1, "", &busy, true},
  };
  for (const Case& c : cases) {
    // The last two members are the same for every case, so the verdicts differ only by status,
    // body and words.
    const Reply r{c.status, c.body, "", 10};
    expect_judged(c, heavy_reports::crowd_failure(r, *c.words));
  }
  // A missing answer reads the same however long the wait, and a 200 without data carries the
  // body's own message in its reason.
  EXPECT_EQ(heavy_reports::crowd_failure(Reply{-1, "", "", 300000}, busy), "no answer");
  EXPECT_EQ(heavy_reports::crowd_failure(Reply{200, R"({"status":false,"message":"Sem dados."})", "", 5}, busy),
            "answered 200 without its data: Sem dados.");
}

// failure_of is given no route words, and the poll's text fails here while the server's PEC share
// text passes. A 200 whose status is false gives "answered 200: Falhou.", without the "without its
// data" that crowd_failure adds.
TEST(HeavyReportsReport, AReportIsServedWithItsDataOrRefusedBusy) {
  using heavy_reports::Reply;
  EXPECT_EQ(heavy_reports::failure_of(Reply{200, R"({"status":true,"rows":[]})", "", 1}, true, true), "");
  EXPECT_EQ(heavy_reports::failure_of(Reply{503, message(kServerPecShare), "", 1}, true, true), "");
  EXPECT_EQ(heavy_reports::failure_of(Reply{200, R"({"status":false,"message":"Falhou."})", "", 1}, true, true),
            "answered 200: Falhou.");
  EXPECT_EQ(heavy_reports::failure_of(Reply{503, message(kTvPoll), "", 1}, true, true),
            "answered 503: " + kTvPoll);
  EXPECT_EQ(heavy_reports::failure_of(Reply{-1, "", "", 1}, true, true), "no answer");
}

}  // namespace
