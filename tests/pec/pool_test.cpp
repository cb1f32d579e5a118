// Pooled borrowing, limits and waits, idle pruning, read-only sessions, the maintenance thread and the pool status.
#include "pec/pool.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/db.hpp"
#include "db/error_text.hpp"
#include "pec/clock.hpp"
#include "pec/log.hpp"
#include "pec/metering.hpp"
#include "pec/request_queue.hpp"
#include "pec/retries.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_relay.hpp"
#include "support/named_threads.hpp"
#include "support/own_cluster.hpp"
#include "support/own_database_away.hpp"
#include "support/soon.hpp"
#include "support/pec_connection_fixture.hpp"

namespace esus = quorvel::pec;
namespace db = quorvel::db;
using Registro = esus::Registro;
using quorvel::testing::EsusConexaoDb;

namespace {

// A client's connection `config` reached through a relay on `port` of this machine.
Registro through(Registro config, int port) {
  config["host"] = "127.0.0.1";
  config["port"] = port;
  return config;
}

TEST_F(EsusConexaoDb, BorrowGivesBackAndReusesTheSameSession) {
  Registro cfg = cliente("reuso");
  auto a = esus::abrir("reuso", cfg, "mod_reuso");
  EXPECT_FALSE(a->reaproveitada());
  long long pid = backend_pid(*a);
  a->close();
  a->close();  // a second close changes nothing
  Registro p = pool_de("_reuso");
  EXPECT_EQ(p["abertas"], 1);
  EXPECT_EQ(p["ociosas"]["mod_reuso"], 1);

  auto b = esus::abrir("reuso", cfg, "mod_reuso");
  EXPECT_TRUE(b->reaproveitada());
  EXPECT_EQ(backend_pid(*b), pid);
  b->close();

  // Returned A then B: the next borrow gets B, the most recent one.
  auto c1 = esus::abrir("reuso", cfg, "mod_reuso");
  auto c2 = esus::abrir("reuso", cfg, "mod_reuso");
  long long pid2 = backend_pid(*c2);
  c1->close();
  c2->close();
  auto c3 = esus::abrir("reuso", cfg, "mod_reuso");
  EXPECT_EQ(backend_pid(*c3), pid2);
  c3->descartar();
  c3->close();
  EXPECT_EQ(pool_de("_reuso")["abertas"], 1);  // discarded: closed, not pooled

  auto m = esus::_retirar_medicoes();
  EXPECT_EQ(contador(m, "_reuso", "mod_reuso", "aberturas"), 2);
  EXPECT_EQ(contador(m, "_reuso", "mod_reuso", "emprestimos"), 5);
  EXPECT_EQ(contador(m, "_reuso", "mod_reuso", "reusos"), 3);

  // A session dropped without close gives itself back.
  { auto esquecida = esus::abrir("reuso", cfg, "mod_reuso"); }
  EXPECT_EQ(pool_de("_reuso")["ociosas"]["mod_reuso"], 1);
  EXPECT_FALSE(pool_de("_reuso")["emprestadas"].contains("mod_reuso"));
}

// A borrow's statement timeout is the session's own: a statement under a
// shorter deadline runs with a shorter limit on the server, and the session
// goes back to the pool with the borrow's; one whose timeout a borrower
// changed by a statement of its own gets the next borrow's again.
TEST_F(EsusConexaoDb, ASessionGoesBackWithItsBorrowsTimeoutWhateverItsStatementsWereBoundTo) {
  Registro cfg = cliente("limites");
  esus::OpcoesAbrir noventa;
  noventa.statement_timeout_ms = 90000;
  auto setting_ms = [](esus::Emprestada& e) {
    auto cur = e.cursor();
    cur.execute("SELECT setting::int AS ms FROM pg_settings WHERE name = $1", {"statement_timeout"});
    return (*cur.fetchone())["ms"].get<int>();
  };
  auto a = esus::abrir("limites", cfg, "mod_limites", noventa);
  {
    const db::WaitBound request(std::chrono::seconds(5));
    EXPECT_LE(setting_ms(*a), 3000);
  }
  EXPECT_EQ(setting_ms(*a), 90000);
  a->close();
  auto b = esus::abrir("limites", cfg, "mod_limites", noventa);
  ASSERT_TRUE(b->reaproveitada());
  EXPECT_EQ(setting_ms(*b), 90000);
  b->cursor().execute("SET statement_timeout = 1000");
  b->close();
  auto c = esus::abrir("limites", cfg, "mod_limites", noventa);
  ASSERT_TRUE(c->reaproveitada());
  EXPECT_EQ(setting_ms(*c), 90000);
  c->close();
}

TEST_F(EsusConexaoDb, ModuleLimitWaitsThenRefuses) {
  Registro cfg = cliente("limite");
  setting("esus_espera_pool_s", "0.4");
  auto a = esus::abrir("limite", cfg, "busca_ativa");
  auto b = esus::abrir("limite", cfg, "busca_ativa");
  auto inicio = std::chrono::steady_clock::now();
  try {
    esus::abrir("limite", cfg, "busca_ativa");
    FAIL() << "third borrow of a module limited to 2 was served";
  } catch (const esus::EsusOcupado& e) {
    EXPECT_EQ(std::string(e.what()), "O banco e-SUS deste cliente está ocupado agora. Tente de novo em instantes.");
  }
  EXPECT_GE(std::chrono::steady_clock::now() - inicio, std::chrono::milliseconds(350));
  EXPECT_EQ(pool_de("_limite")["abertas"], 2);  // the client still had room; nothing was evicted or opened

  // A waiting borrower is served as soon as a connection comes back.
  setting("esus_espera_pool_s", "5");
  std::atomic<bool> servido{false};
  std::thread t([&] {
    auto c = esus::abrir("limite", cfg, "busca_ativa");
    servido = c->reaproveitada();
    c->close();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  a->close();
  t.join();
  EXPECT_TRUE(servido);
  b->close();
  auto m = esus::_retirar_medicoes();
  EXPECT_EQ(contador(m, "_limite", "busca_ativa", "recusas_pool"), 1);
  EXPECT_GE(contador(m, "_limite", "busca_ativa", "espera_ms_max"), 150);
}

// A give-back wakes the waiters of every module: the same module's waiter
// takes the connection, and another module's waiter whose wait is over by
// the layer's clock is refused at once instead of when its timer runs out.
TEST_F(EsusConexaoDb, AGiveBackWakesEveryWaiter) {
  Registro cfg = cliente("acorda");
  setting("esus_espera_pool_s", "8");
  auto b1 = esus::abrir("acorda", cfg, "busca_ativa");
  auto b2 = esus::abrir("acorda", cfg, "busca_ativa");
  auto i1 = esus::abrir("acorda", cfg, "inteligencia_aps");
  auto i2 = esus::abrir("acorda", cfg, "inteligencia_aps");
  std::atomic<bool> servido{false}, recusado{false}, soltar{false};
  std::thread mesmo([&] {
    auto c = esus::abrir("acorda", cfg, "busca_ativa");
    servido = c->reaproveitada();
    while (!soltar) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // held: no give-back of its own
    c->close();
  });
  std::thread outro([&] {
    try {
      esus::abrir("acorda", cfg, "inteligencia_aps")->close();
    } catch (const esus::EsusOcupado&) {
      recusado = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // both wait: each module is at its limit
  esus::detail::_avancar_relogio(10.0);
  const auto devolvida = std::chrono::steady_clock::now();
  b1->close();
  outro.join();
  EXPECT_LT(std::chrono::steady_clock::now() - devolvida, std::chrono::seconds(3));
  EXPECT_TRUE(recusado);
  soltar = true;
  mesmo.join();
  EXPECT_TRUE(servido);
  for (auto* c : {&b2, &i1, &i2}) (*c)->close();
}

TEST_F(EsusConexaoDb, ClientLimitEvictsTheOldestIdleOfAnotherModule) {
  Registro cfg = cliente("cheio");
  setting("esus_max_conexoes_cliente", "3");
  setting("esus_espera_pool_s", "0.2");
  auto a1 = esus::abrir("cheio", cfg, "mod_a");
  auto a2 = esus::abrir("cheio", cfg, "mod_a");
  auto b1 = esus::abrir("cheio", cfg, "mod_b");
  // Client full, no idle connection of another module: wait, then refuse.
  EXPECT_THROW(esus::abrir("cheio", cfg, "mod_c"), esus::EsusOcupado);
  long long velho = backend_pid(*a1);
  a1->close();
  esus::detail::_avancar_relogio(1.0);
  b1->close();
  auto c1 = esus::abrir("cheio", cfg, "mod_c");
  EXPECT_FALSE(c1->reaproveitada());
  Registro p = pool_de("_cheio");
  EXPECT_EQ(p["abertas"], 3);
  EXPECT_FALSE(p["ociosas"].contains("mod_a"));  // the oldest idle one was evicted
  EXPECT_EQ(p["ociosas"]["mod_b"], 1);
  EXPECT_TRUE(saiu(velho));
  a2->close();
  c1->close();
}

TEST_F(EsusConexaoDb, IdleSessionsArePrunedAndProbed) {
  Registro cfg = cliente("poda");
  auto a = esus::abrir("poda", cfg, "mod_poda");
  long long pid = backend_pid(*a);
  a->close();
  // Idle for 25 s: probed before reuse; a dead one is replaced by a new session.
  esus::detail::_avancar_relogio(25.0);
  derrubar(pid);
  auto b = esus::abrir("poda", cfg, "mod_poda");
  EXPECT_FALSE(b->reaproveitada());
  EXPECT_NE(backend_pid(*b), pid);
  b->close();
  EXPECT_EQ(pool_de("_poda")["abertas"], 1);

  esus::detail::_avancar_relogio(119.0);  // up to 120 s idle stays
  esus::detail::_podar_todos();
  EXPECT_EQ(pool_de("_poda")["abertas"], 1);
  esus::detail::_avancar_relogio(2.0);
  esus::detail::_podar_todos();
  EXPECT_TRUE(pool_de("_poda").is_null());  // emptied pools leave the registry
  EXPECT_TRUE(sem_sessoes("mod_poda"));

  // A pass never removes a pool with a borrowed connection; fechar_tudo leaves it open.
  auto c = esus::abrir("poda", cfg, "mod_poda");
  auto d = esus::abrir("poda", cfg, "mod_poda");
  d->close();
  esus::detail::_avancar_relogio(200.0);
  esus::detail::_podar_todos();
  EXPECT_EQ(pool_de("_poda")["abertas"], 1);
  esus::fechar_tudo();
  EXPECT_TRUE(esus::situacao().empty());
  EXPECT_EQ(backend_pid(*c) > 0, true);
  c->close();
}

// Counts the statements any connection sends whose text holds `marca`, for
// as long as it lives.
struct Envios {
  explicit Envios(std::string m) : marca(std::move(m)) {
    db::set_statement_observer([this](const db::Connection&, std::string_view sql) {
      if (sql.find(marca) != std::string_view::npos) ++n;
    });
  }
  ~Envios() { db::set_statement_observer(nullptr); }
  const std::string marca;
  std::atomic<int> n{0};
};

// A PEC's server that ended the pool's idle sessions (a restart, its backends
// terminated) leaves each of them dead on its socket: the next borrow finds
// that without a round trip (no statement sent to a dead session), drops
// every idle session so ended at once and answers on a new one; every later
// ask is answered too.
TEST_F(EsusConexaoDb, IdleSessionsTheServerEndedAreDroppedAndEveryAskIsAnswered) {
  quorvel::testing::OwnCluster reiniciado{"segredo"};
  struct Caso {
    std::string base;
    std::function<Registro()> cliente;
    std::function<void(const std::vector<long long>&)> encerrar;
  };
  const Caso casos[] = {
      {"terminadas", [] { return cliente("terminadas"); },
       [](const std::vector<long long>& pids) {
         for (long long pid : pids) derrubar(pid);
       }},
      {"reiniciado", [&] { return cliente_em("reiniciado", reiniciado, "segredo"); },
       [&](const std::vector<long long>&) {
         reiniciado.stop();
         reiniciado.start();
       }},
  };
  for (const Caso& caso : casos) {
    const Registro cfg = caso.cliente();
    const std::string modulo = "mod_" + caso.base, pool = "_" + caso.base;
    std::vector<std::unique_ptr<esus::Emprestada>> lentes;
    for (int i = 0; i < 3; ++i) lentes.push_back(esus::abrir(caso.base, cfg, modulo));
    std::vector<long long> pids;
    for (auto& e : lentes) pids.push_back(backend_pid(*e));
    for (auto& e : lentes) e->close();
    ASSERT_EQ(pool_de(pool)["ociosas"][modulo], 3) << caso.base;
    caso.encerrar(pids);

    Envios enviados("SELECT 7 AS n");
    for (int pedido = 0; pedido < 4; ++pedido) {
      auto e = esus::abrir(caso.base, cfg, modulo);
      auto row = e->cursor().execute("SELECT 7 AS n").fetchone();
      EXPECT_EQ(enviados.n.load(), pedido + 1) << caso.base << ": a statement went to a session the server had ended";
      ASSERT_TRUE(row.has_value()) << caso.base << " " << pedido;
      EXPECT_EQ(row->at("n").get<int>(), 7) << caso.base << " " << pedido;
      e->close();
      // The three dead sessions went with the first ask: one session is left.
      EXPECT_EQ(pool_de(pool)["abertas"], 1) << caso.base << " " << pedido;
    }
    EXPECT_EQ(contador(esus::_retirar_medicoes(), pool, modulo, "aberturas"), 4) << caso.base;
  }
}

// A session its server ended once it was lent, before the loan sent anything:
// the loan's first statement is sent once more on a new session and
// answered. A statement after the loan's first, which may come after writes
// of the same transaction or of the session, is never sent again: its
// caller is told the PEC ended the session, in the words for that.
TEST_F(EsusConexaoDb, ALoansFirstStatementGoesOnANewSessionAndNoLaterOneIsSentTwice) {
  Registro cfg = cliente("corte");
  Envios enviados("'depois do corte'");
  struct Caso {
    const char* autocommit;
    bool primeiro;  // the loan sent nothing before the cut
  };
  for (const Caso caso : {Caso{"1", true}, Caso{"0", true}, Caso{"1", false}, Caso{"0", false}}) {
    const std::string nome = std::string("autocommit ") + caso.autocommit + (caso.primeiro ? ", first" : ", later");
    setting("esus_autocommit", caso.autocommit);
    esus::fechar_tudo();
    esus::abrir("corte", cfg, "mod_corte")->close();
    auto e = esus::abrir("corte", cfg, "mod_corte");
    ASSERT_TRUE(e->reaproveitada()) << nome;
    if (!caso.primeiro) e->cursor().execute("SELECT 1");
    derrubar(PQbackendPID(e->db().native()));
    enviados.n = 0;
    try {
      auto row = e->cursor().execute("SELECT 'depois do corte' AS n").fetchone();
      EXPECT_TRUE(caso.primeiro) << nome << ": a later statement was sent again";
      ASSERT_TRUE(row.has_value()) << nome;
      EXPECT_EQ(row->at("n").get<std::string>(), "depois do corte") << nome;
      EXPECT_EQ(enviados.n.load(), 2) << nome;
      EXPECT_FALSE(e->reaproveitada()) << nome;
      e->cursor().execute("SELECT 2");  // the new session serves the rest of the loan
    } catch (const db::DbError& erro) {
      EXPECT_FALSE(caso.primeiro) << nome << ": " << erro.what();
      EXPECT_EQ(enviados.n.load(), 1) << nome;
      EXPECT_EQ(db::named_cause_text(erro).value_or(""), db::PEC_SESSAO_ENCERRADA) << nome;
    }
    e->close();
  }
}

// A session idle past the probe's age whose PEC stops answering (every
// process of its server stopped, as a server frozen on its storage) fails its
// probe within the probe's own bound, as a dead session does: the borrow says
// so, drops it and opens a new session, which the PEC gives once it answers.
TEST_F(EsusConexaoDb, AnIdleSessionWhosePecDoesNotAnswerFailsItsProbeWithinItsBound) {
  quorvel::testing::OwnCluster parado{"segredo"};
  const Registro cfg = cliente_em("sonda", parado, "segredo");
  auto a = esus::abrir("sonda", cfg, "mod_sonda");
  const long long pid = backend_pid(*a);
  a->close();
  esus::detail::_avancar_relogio(25.0);
  quorvel::testing::LogCapture told(esus::log());
  parado.pause();
  std::unique_ptr<esus::Emprestada> b;
  std::exception_ptr failure;
  std::thread borrow([&] {
    try {
      b = esus::abrir("sonda", cfg, "mod_sonda");
    } catch (...) {
      failure = std::current_exception();
    }
  });
  const bool probed = quorvel::testing::comes_true(
      [&] {
        for (const auto& line : told.entries())
          if (line.find("nao respondeu a sonda em 2 s") != std::string::npos) return true;
        return false;
      },
      std::chrono::minutes(1), std::chrono::milliseconds(25));
  parado.resume();
  borrow.join();
  EXPECT_TRUE(probed) << "the probe waited on the stopped PEC past its bound";
  ASSERT_FALSE(failure);
  EXPECT_FALSE(b->reaproveitada());
  EXPECT_NE(backend_pid(*b), pid);
  b->close();
}

// A PEC that takes the connections and answers nothing (a relay in front
// of nothing): the asks that meet it are told it did not answer, never the
// address words; once it is known so, the asks that wait for the places its
// silent asks hold are told so too, not that the PEC is busy, and every new
// ask is told at once; the first session that opens (its address mended)
// ends it. A refused address keeps the address words.
TEST_F(EsusConexaoDb, APecThatTakesConnectionsAndAnswersNothingIsToldAsNotAnswering) {
  using namespace std::chrono_literals;
  Registro real = cliente("calado");
  quorvel::testing::LoopbackRelay silent(std::nullopt);
  const Registro cfg = through(real, silent.port());
  setting("esus_espera_pool_s", "60");
  spdlog::logger quiet("quieto", std::make_shared<spdlog::sinks::null_sink_mt>());
  struct Told {
    std::string text;
    std::chrono::duration<double> took;
  };
  // One ask of the busca ativa (two sessions at most), within `bound`.
  const auto ask = [&](const Registro& config, std::chrono::seconds bound) {
    const auto began = std::chrono::steady_clock::now();
    try {
      const db::WaitBound wait(bound);
      esus::abrir("calado", config, "busca_ativa");
      return Told{"aberta", std::chrono::steady_clock::now() - began};
    } catch (const std::exception& e) {
      return Told{db::user_error_text(e, quiet, "teste"), std::chrono::steady_clock::now() - began};
    }
  };
  const std::string not_answering = db::PEC_SEM_RESPOSTA;

  // Two asks wait on it the PEC's whole connect bound, holding the module's
  // places; a third waits for one.
  auto a = std::async(std::launch::async, [&] { return ask(cfg, 30s); });
  auto b = std::async(std::launch::async, [&] { return ask(cfg, 30s); });
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return silent.taken() == 2; }));
  auto c = std::async(std::launch::async, [&] { return ask(cfg, 40s); });
  EXPECT_EQ(a.get().text, not_answering);
  EXPECT_EQ(b.get().text, not_answering);
  const Told waited = c.get();
  EXPECT_EQ(waited.text, not_answering) << "a place held by an ask on the silent PEC told as something else";
  EXPECT_LT(waited.took, 20s) << "the waiting ask was not told once the PEC was known silent";

  // Known silent: asks one after another are each told at once; only the
  // watch tries the PEC, one session at a time.
  const int taken = silent.taken();
  for (int i = 0; i < 4; ++i) {
    const Told at_once = ask(cfg, 30s);
    EXPECT_EQ(at_once.text, not_answering);
    EXPECT_LT(at_once.took, 2s) << "ask " << i << " tried the PEC known silent";
  }
  EXPECT_LE(silent.taken() - taken, 1);

  // The PEC reached again (its address mended): the first session that opens ends it.
  EXPECT_EQ(ask(real, 30s).text, "aberta");
  EXPECT_FALSE(esus::pec_calado("_calado"));

  // An address where nothing listens keeps the address words.
  Registro nowhere = real;
  nowhere["host"] = "127.0.0.1";
  nowhere["port"] = quorvel::testing::free_port();
  EXPECT_EQ(ask(nowhere, 30s).text, std::string(db::PEC_INACESSIVEL));
}

// A client's PEC that falls silent on its own address (a relay in front of
// it that stops answering) and comes back: its silence is told by one begin
// line; the asks one after another meanwhile are each told at once, in the
// PEC's words and with no line of their own, while the watch alone tries
// it, one session at a time; once it answers again the watch tells its end
// in one line, the next ask opens and the watch leaves.
TEST_F(EsusConexaoDb, ASilentPecIsKnownOnceAndOneWatchFindsItsEnd) {
  using namespace std::chrono_literals;
  const Registro real = cliente("sumido");
  quorvel::testing::LoopbackRelay relay(real["port"].get<int>());
  const Registro cfg = through(real, relay.port());
  quorvel::testing::LogCapture pool_log(esus::log());
  auto asked = std::make_shared<spdlog::logger>("perguntas", std::make_shared<spdlog::sinks::null_sink_mt>());
  quorvel::testing::LogCapture ask_log(asked);
  const auto ask = [&](std::chrono::seconds bound) {
    try {
      const db::WaitBound wait(bound);
      esus::abrir("sumido", cfg, "busca_ativa")->close();
      return std::string("aberta");
    } catch (const std::exception& e) {
      return db::user_error_text(e, *asked, "teste");
    }
  };
  const auto lines = [&](const std::string& part) {
    int n = 0;
    for (const auto& line : pool_log.entries()) n += line.find(part) != std::string::npos;
    return n;
  };
  const std::string begun = "nao responde: cada consulta a ele e recusada na hora";
  const std::string ended = "respondeu de novo apos";
  ASSERT_EQ(ask(30s), "aberta");
  esus::fechar_tudo();

  relay.silence();
  EXPECT_EQ(ask(30s), db::PEC_SEM_RESPOSTA);  // the open that finds it silent, its whole connect bound
  ASSERT_TRUE(esus::pec_calado("_sumido"));
  EXPECT_EQ(lines(begun), 1);
  const std::size_t traced = ask_log.entries().size();
  const int taken = relay.taken();
  for (int i = 0; i < 12; ++i) EXPECT_EQ(ask(30s), db::PEC_SEM_RESPOSTA) << "ask " << i;
  // None of them tried the PEC: what was taken meanwhile is the watch's, one
  // session at a time (each within its bound, a second apart).
  EXPECT_LE(relay.taken() - taken, 2);
  EXPECT_EQ(ask_log.entries().size(), traced) << "an ask told at once wrote a line of its own";
  EXPECT_EQ(lines(begun), 1);
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return relay.taken() - taken >= 2; }))
      << "the watch never tried the PEC again";

  relay.speak();
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return lines(ended) == 1; })) << "the end was not found";
  EXPECT_FALSE(esus::pec_calado("_sumido"));
  EXPECT_EQ(ask(30s), "aberta");
  EXPECT_EQ(lines(begun), 1);
  EXPECT_EQ(lines(ended), 1);
  EXPECT_TRUE(quorvel::testing::comes_true([] { return !esus::detail::_vigia_ativa(); }));
}

// The asks that wait for the places held by asks whose open the PEC leaves
// unanswered are told the PEC does not answer once a try of it has waited
// the PEC's own connect bound: a full pool at the end of its wait, and a full
// queue, never as busy.
TEST_F(EsusConexaoDb, PlacesHeldByOpensThePecLeavesUnansweredAreToldAsThePecNotAnswering) {
  using namespace std::chrono_literals;
  quorvel::testing::LoopbackRelay silent(std::nullopt);
  const Registro cfg = through(cliente("mudo"), silent.port());
  setting("esus_espera_pool_s", "1");
  spdlog::logger quiet("quieto", std::make_shared<spdlog::sinks::null_sink_mt>());
  const esus::detail::LimitesFixos fila(esus::LimitesDaFila{2, 2});
  const auto ask = [&](std::chrono::seconds bound, bool with_place) {
    try {
      const db::WaitBound wait(bound);
      std::optional<esus::LugarNaFila> place;
      if (with_place) place.emplace("mudo", "busca_ativa", "");
      esus::abrir("mudo", cfg, "busca_ativa");
      return std::string("aberta");
    } catch (const std::exception& e) {
      return db::user_error_text(e, quiet, "teste");
    }
  };
  // Two asks hold the module's two sessions and the queue's two places, each
  // in an open the PEC leaves unanswered.
  auto a = std::async(std::launch::async, [&] { return ask(30s, true); });
  auto b = std::async(std::launch::async, [&] { return ask(30s, true); });
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return silent.taken() == 2; }));
  ASSERT_TRUE(quorvel::testing::comes_true([] { return esus::abertura_sem_resposta("_mudo"); }));
  ASSERT_FALSE(esus::pec_calado("_mudo"));
  EXPECT_EQ(ask(30s, true), db::PEC_SEM_RESPOSTA) << "a full queue";
  EXPECT_EQ(ask(30s, false), db::PEC_SEM_RESPOSTA) << "a full pool past its wait";
  EXPECT_EQ(a.get(), db::PEC_SEM_RESPOSTA);
  EXPECT_EQ(b.get(), db::PEC_SEM_RESPOSTA);
}

// A client's PEC `real` reached through a relay of the test's own.
struct BehindRelay {
  explicit BehindRelay(const Registro& real) : relay(real["port"].get<int>()), cfg(through(real, relay.port())) {}
  quorvel::testing::LoopbackRelay relay;
  Registro cfg;
};

// What an ask of the busca ativa on `config` was told, and how long it took.
struct Told {
  std::string text;
  std::chrono::duration<double> took;
};

// An ask of the busca ativa that reads the PEC (`sql`) within `bound`: with a
// place of the client's queue when `with_place`; "lido" when it read.
Told read_with_place(const std::string& base, const Registro& config, std::chrono::seconds bound, bool with_place,
                     const std::string& sql = "SELECT count(*) FROM public.tb_cbo") {
  static spdlog::logger quiet("quieto_leitura", std::make_shared<spdlog::sinks::null_sink_mt>());
  const auto began = std::chrono::steady_clock::now();
  try {
    const db::WaitBound wait(bound);
    std::optional<esus::LugarNaFila> place;
    if (with_place) place.emplace(base, "busca_ativa", "");
    auto c = esus::abrir(base, config, "busca_ativa");
    try {
      c->cursor().execute(sql);
    } catch (...) {
      c->close();
      throw;
    }
    c->close();
    return Told{"lido", std::chrono::steady_clock::now() - began};
  } catch (const std::exception& e) {
    return Told{db::user_error_text(e, quiet, "teste"), std::chrono::steady_clock::now() - began};
  }
}

// A table of the PEC held by a session of the test's own while it lives.
struct HeldTable {
  std::unique_ptr<db::Connection> holder;
  explicit HeldTable(const db::Keywords& keywords) : holder(db::Connection::open(keywords)) {
    holder->exec("LOCK TABLE public.tb_cbo IN ACCESS EXCLUSIVE MODE");
  }
  ~HeldTable() { release(); }
  void release() {
    if (holder) holder->rollback();
    holder.reset();
  }
};

// In the first second of a silence, before any open of the PEC has waited,
// the asks that find the client's places held by asks reading sessions kept
// from a moment ago (taken without a probe) are told the PEC does not
// answer, as are the readers themselves within seconds, and the silence is
// known from them; on a PEC whose table is held (slow, not silent) the same
// places are busy, and their readers, looked at meanwhile, read once it is
// free.
TEST_F(EsusConexaoDb, PlacesHeldByAsksOnASilentPecAreToldAsItsSilenceAndOnALockedOneAsBusy) {
  using namespace std::chrono_literals;
  const esus::detail::LimitesFixos fila(esus::LimitesDaFila{2, 2});
  enum class Pec { silent, locked };
  struct Case {
    Pec pec;
    std::string base;
    std::string refused;  // the third ask
    std::string readers;  // the two that hold the places
  };
  const std::vector<Case> cases{{Pec::silent, "calando", db::PEC_SEM_RESPOSTA, db::PEC_SEM_RESPOSTA},
                                {Pec::locked, "travado", std::string(esus::MENSAGEM_OCUPADO), "lido"}};
  for (const Case& c : cases) {
    BehindRelay behind(cliente(c.base));
    auto& relay = behind.relay;
    const Registro& cfg = behind.cfg;
    {
      auto a = esus::abrir(c.base, cfg, "busca_ativa");
      auto b = esus::abrir(c.base, cfg, "busca_ativa");
      a->close();
      b->close();
    }
    std::optional<HeldTable> held;
    if (c.pec == Pec::locked) held.emplace(pec->keywords());
    if (c.pec == Pec::silent) relay.silence();
    auto a = std::async(std::launch::async, [&] { return read_with_place(c.base, cfg, 60s, true); });
    auto b = std::async(std::launch::async, [&] { return read_with_place(c.base, cfg, 60s, true); });
    ASSERT_TRUE(quorvel::testing::comes_true(
        [&] { return esus::detail::_lugares_do_cliente(c.base, "busca_ativa") == 2; }))
        << c.base;
    ASSERT_FALSE(esus::abertura_sem_resposta(db::safe_base_suffix(c.base))) << c.base;
    EXPECT_EQ(read_with_place(c.base, cfg, 30s, true).text, c.refused) << c.base;
    if (c.pec == Pec::locked) {
      // Both readers wait on the lock, and their sessions are looked at
      // (each look a connection through the relay) before it is let go.
      ASSERT_TRUE(quorvel::testing::comes_true(
          [&] {
            return pec->scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                               "application_name = 'quorvel-aps:busca_ativa' AND datname = current_database()") == "2";
          },
          std::chrono::minutes(1), 20ms));
      const int taken = relay.taken();
      EXPECT_TRUE(quorvel::testing::comes_true([&] { return relay.taken() >= taken + 2; }, std::chrono::minutes(1), 20ms))
          << "the readers waiting on the lock were never looked at";
      held->release();
    }
    const Told ta = a.get(), tb = b.get();
    EXPECT_EQ(ta.text, c.readers) << c.base;
    EXPECT_EQ(tb.text, c.readers) << c.base;
    EXPECT_EQ(esus::pec_calado(db::safe_base_suffix(c.base)).has_value(), c.pec == Pec::silent) << c.base;
    if (c.pec == Pec::silent) {
      EXPECT_LT(ta.took, 30s) << "a reader the PEC fell silent under waited its whole bound";
      EXPECT_LT(tb.took, 30s) << "a reader the PEC fell silent under waited its whole bound";
    }
  }
}

// A PEC on a slow link (every chunk held a while) or slow to take new
// connections (each open held seconds, sessions kept answering at once)
// answers inside its own bounds: two asks that open sessions hold the
// client's places, and the ask that finds them held, trying the PEC, is told
// the places are busy, never that the PEC does not answer; both asks read,
// and the PEC is never taken for silent.
TEST_F(EsusConexaoDb, APecSlowToOpenOrOnASlowLinkIsServedAtItsPaceNeverToldSilent) {
  using namespace std::chrono_literals;
  const esus::detail::LimitesFixos fila(esus::LimitesDaFila{2, 2});
  struct Case {
    std::string base;
    std::chrono::milliseconds each_chunk;
    std::chrono::milliseconds each_open;
  };
  const std::vector<Case> cases{{"abrelento", 0ms, 4000ms}, {"linkalento", 600ms, 0ms}};
  for (const Case& c : cases) {
    BehindRelay behind(cliente(c.base));
    behind.relay.hold_each_chunk(c.each_chunk);
    behind.relay.slow_opens(c.each_open);
    auto a = std::async(std::launch::async, [&] { return read_with_place(c.base, behind.cfg, 60s, true); });
    auto b = std::async(std::launch::async, [&] { return read_with_place(c.base, behind.cfg, 60s, true); });
    // Both asks' opens under way, for a while now.
    ASSERT_TRUE(quorvel::testing::comes_true([&] { return behind.relay.taken() == 2; })) << c.base;
    ASSERT_TRUE(quorvel::testing::comes_true([&] { return esus::abertura_sem_resposta(db::safe_base_suffix(c.base)); }))
        << c.base;
    ASSERT_EQ(esus::detail::_lugares_do_cliente(c.base, "busca_ativa"), 2) << c.base;
    EXPECT_EQ(read_with_place(c.base, behind.cfg, 60s, true).text, std::string(esus::MENSAGEM_OCUPADO)) << c.base;
    EXPECT_EQ(a.get().text, "lido") << c.base;
    EXPECT_EQ(b.get().text, "lido") << c.base;
    EXPECT_FALSE(esus::pec_calado(db::safe_base_suffix(c.base)).has_value()) << c.base;
    EXPECT_EQ(read_with_place(c.base, behind.cfg, 60s, false).text, "lido") << c.base;
  }
}

// A PEC that refuses a new session because every place is taken (the
// role's or the database's connection limit reached, SQLSTATE 53300) is
// told busy at its right address, in one warning line without a trace, and
// is never taken for silent.
TEST_F(EsusConexaoDb, AFullPecIsToldBusyInOneLineNeverAsAWrongAddress) {
  struct Case {
    std::string base;
    std::string role;
    std::string database;  // empty: the PEC's own
  };
  const std::vector<Case> cases{{"cheiopapel", "quorvel_cheio_papel", ""},
                                {"cheiobanco", "quorvel_cheio_banco", "quorvel_cheio_banco"}};
  for (const Case& c : cases) {
    pec->exec("DROP ROLE IF EXISTS " + c.role);
    pec->exec("CREATE ROLE " + c.role + " LOGIN" + (c.database.empty() ? " CONNECTION LIMIT 0" : ""));
    if (!c.database.empty()) {
      pec->exec("DROP DATABASE IF EXISTS " + c.database);
      pec->exec("CREATE DATABASE " + c.database + " CONNECTION LIMIT 0");
    }
    Registro cfg = cliente(c.base);
    cfg["username"] = c.role;
    cfg["password"] = "";
    if (!c.database.empty()) cfg["dbname"] = c.database;
    auto told = std::make_shared<spdlog::logger>("cheio", std::make_shared<spdlog::sinks::null_sink_mt>());
    quorvel::testing::LogCapture lines(told);
    std::string text;
    try {
      esus::abrir(c.base, cfg, "busca_ativa")->close();
      text = "aberta";
    } catch (const std::exception& e) {
      text = db::user_error_text(e, *told, "Consulta falhou");
    }
    EXPECT_EQ(text, db::PEC_OCUPADO) << c.base;
    ASSERT_EQ(lines.entries().size(), 1u) << c.base;
    EXPECT_EQ(lines.entries()[0].find('\n'), std::string::npos) << "a trace under the line: " << lines.entries()[0];
    EXPECT_FALSE(esus::pec_calado(db::safe_base_suffix(c.base)).has_value()) << c.base;
    if (!c.database.empty()) pec->exec("DROP DATABASE " + c.database);
    pec->exec("DROP ROLE " + c.role);
  }
}

// A statement in flight when its PEC falls silent (a relay in front of it
// stops carrying anything) ends within seconds, far inside its bound, in the
// PEC's words; the silence is known from it, told by one begin line, and
// the next ask is told at once without trying the PEC.
TEST_F(EsusConexaoDb, AStatementInFlightWhenThePecFallsSilentEndsInItsWordsAndMakesTheSilenceKnown) {
  using namespace std::chrono_literals;
  BehindRelay behind(cliente("emvoo"));
  auto& relay = behind.relay;
  const Registro& cfg = behind.cfg;
  quorvel::testing::LogCapture pool_log(esus::log());
  const std::string sleeping = "SELECT pg_sleep(600)";
  struct EndSleep {
    ~EndSleep() {
      pec->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(600)' "
                "AND datname = current_database()");
    }
  } end_sleep;
  auto in_flight = std::async(std::launch::async, [&] { return read_with_place("emvoo", cfg, 90s, false, sleeping); });
  ASSERT_TRUE(quorvel::testing::comes_true(
      [&] {
        return pec->scalar("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND query = '" +
                           sleeping + "'") == "1";
      },
      std::chrono::minutes(1), 20ms));
  relay.silence();
  const Told told = in_flight.get();
  EXPECT_EQ(told.text, db::PEC_SEM_RESPOSTA);
  EXPECT_LT(told.took, 45s) << "the statement waited its whole bound";
  EXPECT_TRUE(esus::pec_calado("_emvoo")) << "the silence was not known from the statement";
  const int taken = relay.taken();
  EXPECT_EQ(read_with_place("emvoo", cfg, 30s, false).text, db::PEC_SEM_RESPOSTA);
  EXPECT_EQ(relay.taken(), taken) << "an ask after the silence was known tried the PEC";
  int begun = 0;
  for (const auto& line : pool_log.entries())
    begun += line.find("nao responde: cada consulta a ele e recusada na hora") != std::string::npos;
  EXPECT_EQ(begun, 1);
}

// A pooled session whose connection a relay stops carrying while new ones
// pass (the PEC answering) is found cut under its statement within seconds,
// ended on the PEC, and the read is done again on a new session; the PEC is
// not taken for silent.
TEST_F(EsusConexaoDb, APecSessionCutOnTheWayIsReadAgainOnANewOne) {
  using namespace std::chrono_literals;
  BehindRelay behind(cliente("cortado"));
  auto& relay = behind.relay;
  const Registro& cfg = behind.cfg;
  esus::abrir("cortado", cfg, "busca_ativa")->close();
  relay.stall();
  const auto began = std::chrono::steady_clock::now();
  const db::WaitBound wait(60s);
  const int n = esus::ler("cortado", "busca_ativa", cfg, [](esus::Emprestada& c) {
    auto cur = c.cursor();
    cur.execute("SELECT 41 + 1 AS n");
    return (*cur.fetchone())["n"].get<int>();
  });
  EXPECT_EQ(n, 42);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << "the cut session was waited on for its whole bound";
  EXPECT_FALSE(esus::pec_calado("_cortado"));
}

TEST_F(EsusConexaoDb, PooledSessionsAreReadOnly) {
  Registro cfg = cliente("leitura");
  for (const char* autocommit : {"1", "0"}) {
    setting("esus_autocommit", autocommit);
    auto c = esus::abrir("leitura", cfg, "mod_leitura");
    EXPECT_TRUE(c->readonly());
    try {
      c->cursor().execute("INSERT INTO public.tb_cbo (co_cbo, no_cbo) VALUES (99, 'X')");
      FAIL() << "a write went through a pooled session";
    } catch (const db::DbError& e) {
      EXPECT_EQ(e.sqlstate(), "25006") << autocommit;
    }
    c->close();
  }
  EXPECT_EQ(pec->scalar("SELECT COUNT(*) FROM public.tb_cbo WHERE co_cbo = 99"), "0");

  // A session switched to read-write is closed on its return, never pooled.
  setting("esus_autocommit", "1");
  esus::fechar_tudo();
  auto c = esus::abrir("leitura", cfg, "mod_leitura");
  c->cursor().execute("SET default_transaction_read_only = off");
  c->close();
  EXPECT_EQ(pool_de("_leitura")["abertas"], 0);

  // Dedicated sessions: read-only unless the caller asks to write.
  auto ro = esus::abrir_dedicada("leitura", cfg, "carga_pbf");
  EXPECT_THROW(ro->cursor().execute("CREATE TABLE public.tmp_x (id int)"), db::DbError);
  ro->close();
  esus::OpcoesDedicada escrita;
  escrita.somente_leitura = false;
  escrita.motivo = "teste";
  auto rw = esus::abrir_dedicada("leitura", cfg, "carga_pbf", escrita);
  EXPECT_FALSE(rw->autocommit());
  rw->cursor().execute("CREATE TABLE public.tmp_x (id int)");
  rw->commit();
  rw->close();
  EXPECT_EQ(pec->scalar("SELECT to_regclass('public.tmp_x') IS NOT NULL"), "t");
  pec->exec("DROP TABLE public.tmp_x");
}

// A plan made with every JIT threshold at zero, read through `c`: whether the
// server compiled it.
bool compiled_at_any_cost(esus::Conexao& c) {
  auto cur = c.cursor();
  for (const char* sql : {"SET LOCAL jit_above_cost = 0", "SET LOCAL jit_inline_above_cost = 0",
                          "SET LOCAL jit_optimize_above_cost = 0"})
    cur.execute(sql);
  cur.execute("EXPLAIN (ANALYZE, FORMAT JSON) SELECT sum(g) FROM generate_series(1, 1000) AS g WHERE g % 7 = 3");
  const auto plan = cur.fetchall();
  c.rollback();
  return plan.at(0).dump().find("\"JIT\"") != std::string::npos;
}

// A load's dedicated session runs its statements without JIT, whatever the
// PEC's database sets, and keeps it after a rollback and a commit; a pooled
// session of the same PEC compiles the same plan (the server can).
TEST_F(EsusConexaoDb, DedicatedSessionsRunWithoutJit) {
  Registro cfg = cliente("semjit");
  pec->exec("ALTER DATABASE " + pec->name() + " SET jit = on");
  auto pooled = esus::abrir("semjit", cfg, "mod_semjit");
  pooled->set_autocommit(false);
  EXPECT_TRUE(compiled_at_any_cost(*pooled));
  pooled->close();
  for (const bool escreve : {false, true}) {
    esus::OpcoesDedicada opcoes;
    opcoes.somente_leitura = !escreve;
    auto c = esus::abrir_dedicada("semjit", cfg, "carga_semjit", opcoes);
    EXPECT_FALSE(compiled_at_any_cost(*c)) << escreve;
    c->cursor().execute("SELECT 1");
    c->commit();
    EXPECT_FALSE(compiled_at_any_cost(*c)) << escreve;
    c->close();
  }
  pec->exec("ALTER DATABASE " + pec->name() + " RESET jit");
}

TEST_F(EsusConexaoDb, MaintenanceThreadStartsWithTheFirstMeteredEvent) {
  Registro cfg = cliente("fio");
  esus::abrir("fio", cfg, "mod_fio")->close();
  EXPECT_TRUE(esus::detail::_manutencao_ativa());
  // The thread names itself as it starts: give it a moment.
  bool achou = false;
  for (int tentativa = 0; tentativa < 100 && !achou; ++tentativa) {
    for (auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream f(t.path() / "comm");
      std::string nome;
      std::getline(f, nome);
      if (nome == "esus-conexao") achou = true;
    }
    if (!achou) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(achou);
}

// A process ending stops the maintenance thread before its objects go (a
// pass logging into a destroyed logger crashed slow teardowns): an exit
// handler registered before the thread starts runs after that stop.
TEST_F(EsusConexaoDb, ProcessExitStopsTheMaintenanceThreadFirst) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Registro cfg = cliente("saida");
  EXPECT_EXIT(
      {
        std::atexit([] { std::_Exit(esus::detail::_manutencao_ativa() ? 3 : 0); });
        esus::abrir("saida", cfg, "mod_saida")->close();
        if (!esus::detail::_manutencao_ativa()) std::_Exit(2);
        std::exit(1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The stop of an ending process waits for a pass in hand however long it
// takes (it was given five seconds, the thread then left running on its
// own), and no maintenance thread is left once it returns.
TEST_F(EsusConexaoDb, TheStopWaitsForAPassInHandAndLeavesNoMaintenanceThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Registro cfg = cliente("parada");
  EXPECT_EXIT(
      {
        // The pass's write of the measurements waits on the table held here.
        auto kw = quorvel::testing::pg_params();
        kw["dbname"] = own->name();
        auto holder = db::Connection::open(kw);
        holder->exec("LOCK TABLE public.esus_conexao_medicao IN ACCESS EXCLUSIVE MODE");
        esus::abrir("parada", cfg, "mod_parada")->close();
        esus::detail::_passar_agora();
        bool esperando = false;
        for (int i = 0; i < 1200 && !esperando; ++i) {
          const auto row = db::fetch_one(
              "SELECT count(*)::int AS n FROM pg_stat_activity WHERE datname = $1 AND wait_event_type = 'Lock'",
              {own->name()});
          esperando = row && (*row)["n"].get<int>() > 0;
          if (!esperando) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!esperando) std::_Exit(2);
        std::mutex m;
        std::condition_variable cv;
        bool parou = false;
        std::thread parada([&] {
          esus::detail::_parar_manutencao();
          std::lock_guard lk(m);
          parou = true;
          cv.notify_all();
        });
        {
          // Past the five seconds the stop once allowed: still waiting for the pass.
          std::unique_lock lk(m);
          if (cv.wait_for(lk, std::chrono::seconds(7), [&] { return parou; })) std::_Exit(3);
        }
        holder->rollback();
        parada.join();
        if (quorvel::testing::threads_named("esus-conexao") != 0) std::_Exit(4);
        if (esus::detail::_manutencao_ativa()) std::_Exit(5);
        // A metered event after the stop starts no thread again.
        esus::abrir("parada", cfg, "mod_parada")->close();
        if (esus::detail::_manutencao_ativa()) std::_Exit(6);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A forked copy (a worker of the web program) inherits the maintenance
// thread as an object, never as a thread: its first metered event starts one
// of its own, and its stop waits for that one (waiting for the parent's, it
// hung).
TEST_F(EsusConexaoDb, AForkedCopyStartsAndStopsAMaintenanceThreadOfItsOwn) {
  Registro cfg = cliente("copia");
  esus::abrir("copia", cfg, "mod_copia")->close();
  ASSERT_TRUE(esus::detail::_manutencao_ativa());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    try {
      if (esus::detail::_manutencao_ativa()) code = 2;  // the parent's, not here
      esus::abrir("copia", cfg, "mod_copia")->close();
      if (code == 0 && !esus::detail::_manutencao_ativa()) code = 3;
      esus::detail::_parar_manutencao();
      if (code == 0 && quorvel::testing::threads_named("esus-conexao") != 0) code = 4;
    } catch (...) {
      code = 5;
    }
    std::_Exit(code);
  }
  // A bound that only catches a hang.
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1200 && done == 0; ++i) {
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the forked copy's stop hung";
  }
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the parent's thread taken for its own; 3: none started; 4: one left; 5: failed";
  EXPECT_TRUE(esus::detail::_manutencao_ativa());
}

// A maintenance pass whose measurements cannot be written because the own
// database is away writes no line of its own: the process's outage notice
// tells the outage once and counts each pass put off.
TEST_F(EsusConexaoDb, AMeasurementPassWhileTheOwnDatabaseIsAwayIsToldByTheOutageNotice) {
  Registro cfg = cliente("medida");
  esus::abrir("medida", cfg, "mod_medida")->close();  // a measurement to write, kept while it cannot be
  quorvel::testing::LogCapture pec_log(esus::log());
  quorvel::testing::LogCapture told(spdlog::default_logger());
  {
    quorvel::testing::OwnDatabaseAway away;
    for (int pass = 0; pass < 3; ++pass) esus::detail::_passada_de_manutencao();
  }
  EXPECT_EQ(pec_log.entries(), std::vector<std::string>{});
  EXPECT_TRUE(quorvel::testing::told_passes_put_off(told.entries(), 3));
}

TEST_F(EsusConexaoDb, PoolSwitchedOffOpensAndClosesEveryTime) {
  Registro cfg = cliente("semPool");
  setting("esus_pool_ativo", "off");
  auto a = esus::abrir("semPool", cfg, "busca_ativa");
  auto b = esus::abrir("semPool", cfg, "busca_ativa");
  auto c = esus::abrir("semPool", cfg, "busca_ativa");  // no limit without the pool
  a->close();
  b->close();
  c->close();
  EXPECT_TRUE(esus::situacao().empty());
  EXPECT_TRUE(sem_sessoes("busca_ativa"));
}

}  // namespace
