// The shared snapshot: one PEC read per window however many callers, the
// window setting, single flight with its failure and its wait limit, and
// the checks that run on every call.
#include "realtime/dashboard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "db/wait_bound.hpp"
#include "realtime_fixture.hpp"
#include "support/named_threads.hpp"

namespace quorvel::testing {
namespace {

namespace rt = realtime;
using Json = nlohmann::ordered_json;

std::string failure_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "ok";
}

class RealtimeSnapshot : public RealtimeDb {
protected:
  static void SetUpTestSuite() {
    RealtimeDb::SetUpTestSuite();
    RealtimeDay day(pec_->name());
    const long long unit = day.unit("UBS Centro", IBGE_TESTE);
    RealtimeDay::Attendance a;
    a.unit = unit;
    a.record = day.citizen("João Silva");
    a.waiting_minutes = 12;
    day.attendance(a);
    day.flush();
  }
};

TEST_F(RealtimeSnapshot, TenSimultaneousFirstCallsMakeOnePecRead) {
  const auto before = rt::leituras_do_pec();
  std::vector<rt::Payload> got(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i) threads.emplace_back([&, i] { got[i] = rt::realtime_dashboard(context()); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(rt::leituras_do_pec() - before, 1u);
  for (const auto& p : got) EXPECT_EQ(p.get(), got[0].get());
  const Json& p = *got[0];
  EXPECT_EQ(p["totais"]["espera"], 1);
  EXPECT_EQ(p["status"], true);
  EXPECT_EQ(p["message"], "Real Time atualizado.");
  EXPECT_EQ(p["cliente"], "Cidade A");
  EXPECT_EQ(p["co_ibge"], 2611606);
  EXPECT_TRUE(std::regex_match(p["atualizado_em"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")));
  EXPECT_TRUE(std::regex_match(p["atualizado_em_br"].get<std::string>(),
                               std::regex(R"(\d\d/\d\d/\d{4} \d\d:\d\d:\d\d)")));
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"totais", "grupos", "status", "message", "cliente", "co_ibge",
                                            "atualizado_em", "atualizado_em_br"}));
  // Within the window the same record; another IBGE code is another snapshot.
  EXPECT_EQ(rt::realtime_dashboard(context()).get(), got[0].get());
  Json other = context();
  other["row"]["co_ibge"] = "3550308";
  EXPECT_EQ((*rt::realtime_dashboard(other))["totais"]["total"], 0);
  EXPECT_EQ(rt::leituras_do_pec() - before, 2u);
}

TEST_F(RealtimeSnapshot, WindowSetting) {
  const struct {
    const char* value;
    double seconds;
  } cases[] = {{"", 5.0},    {"0", 0.0},   {"-3", 0.0},  {"120", 60.0},  {"2.5", 2.5},     {" 1e1 ", 10.0},
               {"inf", 60.0}, {"5,5", 5.0}, {"abc", 5.0}, {"nan", 5.0},   {"0x10", 5.0},    {"-0X1p3", 5.0}};
  for (const auto& c : cases) {
    window(c.value);
    EXPECT_DOUBLE_EQ(rt::_janela_compartilhada(), c.seconds) << c.value;
  }
  window("0");
  const auto before = rt::leituras_do_pec();
  rt::realtime_dashboard(context());
  rt::realtime_dashboard(context());
  EXPECT_EQ(rt::leituras_do_pec() - before, 2u);  // no sharing
  window("0.3");
  auto first = rt::realtime_dashboard(context());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_NE(rt::realtime_dashboard(context()).get(), first.get());
}

TEST_F(RealtimeSnapshot, SingleFlightHandsEveryWaiterTheFailure) {
  std::atomic<int> runs{0};
  auto failing = [&]() -> Json {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    throw std::runtime_error("PEC fora do ar");
  };
  std::vector<std::string> outcomes(10);
  std::vector<std::thread> threads;
  for (int i = 0; i < 10; ++i)
    threads.emplace_back([&, i] { outcomes[i] = failure_of([&] { rt::_leitura_compartilhada("k|1", failing); }); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  for (const auto& o : outcomes) EXPECT_EQ(o, "PEC fora do ar");
  // A failure is not remembered: the next call computes again.
  EXPECT_EQ(*rt::_leitura_compartilhada("k|1", [&] { ++runs; return Json{{"ok", true}}; }), (Json{{"ok", true}}));
  EXPECT_EQ(runs.load(), 2);
}

TEST_F(RealtimeSnapshot, WaitersGiveUpWhileTheComputationGoesOn) {
  rt::detail::_definir_espera_maxima(0.2);
  std::atomic<int> runs{0};
  auto slow = [&]() -> Json {
    ++runs;
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return Json{{"feito", true}};
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of([&] { rt::_leitura_compartilhada("lento|1", slow); }), rt::MENSAGEM_ESPERA_ESGOTADA);
  EXPECT_EQ(failure_of([&] { rt::_leitura_compartilhada("lento|1", slow); }), rt::MENSAGEM_ESPERA_ESGOTADA);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
  EXPECT_EQ(runs.load(), 1);  // the second caller joined the running computation
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(*rt::_leitura_compartilhada("lento|1", slow), (Json{{"feito", true}}));  // its snapshot, no new run
  EXPECT_EQ(runs.load(), 1);
}

// The read a request starts keeps that request's deadline on the databases,
// and a waiter whose deadline comes before the wait limit gives up by it.
TEST_F(RealtimeSnapshot, AReadKeepsTheDeadlineOfTheRequestThatStartedIt) {
  rt::detail::_definir_espera_maxima(10);
  const auto deadline = db::WaitClock::now() + std::chrono::seconds(30);
  {
    const db::WaitBound bound(deadline);
    const auto seen = rt::_leitura_compartilhada("prazo|1", [] {
      const auto d = db::wait_deadline();
      return Json{{"prazo", d ? d->time_since_epoch().count() : 0}};
    }, 5.0);
    EXPECT_EQ((*seen)["prazo"], deadline.time_since_epoch().count());
  }
  std::atomic<bool> release{false};
  auto held = [&]() -> Json {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return Json{{"feito", true}};
  };
  const auto start = std::chrono::steady_clock::now();
  {
    const db::WaitBound bound(std::chrono::milliseconds(300));
    EXPECT_EQ(failure_of([&] { rt::_leitura_compartilhada("prazo|2", held, 5.0); }), rt::MENSAGEM_ESPERA_ESGOTADA);
  }
  // By its deadline, well before the 10 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  release.store(true);
  rt::esperar_leituras();
}

// A read its waiters gave up on goes on past them; the program's stop waits
// for it: when the stop returns the read has ended and left no thread.
TEST_F(RealtimeSnapshot, TheStopWaitsForAReadItsWaitersGaveUpOn) {
  rt::esperar_leituras();  // none of the tests before left in flight
  rt::detail::_definir_espera_maxima(0.05);
  std::atomic<bool> stopping{false}, finished{false};
  auto slow = [&]() -> Json {
    while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The rest of the read, after the stop began.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    finished.store(true);
    return Json{{"feito", true}};
  };
  EXPECT_EQ(failure_of([&] { rt::_leitura_compartilhada("parada|1", slow); }), rt::MENSAGEM_ESPERA_ESGOTADA);
  EXPECT_EQ(threads_named(rt::READ_THREAD_NAME), 1);
  stopping.store(true);
  rt::esperar_leituras();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(threads_named(rt::READ_THREAD_NAME), 0);
  rt::detail::_definir_espera_maxima(0);
}

TEST_F(RealtimeSnapshot, SettingsAreCheckedOnEveryCall) {
  rt::realtime_dashboard(context());
  point_client_at(*pec_, false);
  EXPECT_EQ(failure_of([] { rt::realtime_dashboard(context()); }), "Conexao e-SUS inativa para este cliente.");
  point_client_at(*pec_);
  Json no_row = context();
  no_row.erase("row");
  EXPECT_EQ(failure_of([&] { rt::realtime_dashboard(no_row); }),
            "IBGE do cliente nao definido para consultar o Real Time.");
  Json bad = context();
  bad["row"]["co_ibge"] = "26.11606-0";
  EXPECT_EQ(failure_of([&] { rt::realtime_dashboard(bad); }), "IBGE do cliente invalido.");
}

}  // namespace
}  // namespace quorvel::testing
