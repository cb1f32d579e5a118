// The places of a client's queue of PEC sessions: the bounds of each module,
// and who is refused at once once a client or a user holds all of theirs.
#include "pec/request_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "db/error_text.hpp"
#include "pec/pool.hpp"
#include "platform/request_worker.hpp"
#include "support/soon.hpp"

namespace esus = quorvel::pec;

namespace {

// No usage counters (and no maintenance thread writing them) in these tests.
class RequestQueue : public ::testing::Test {
protected:
  void SetUp() override { setenv("QUORVEL_V2_ESUS_MEDICAO", "off", 1); }
  void TearDown() override {
    esus::detail::_definir_limites_da_fila(std::nullopt);
    esus::detail::_definir_limites_do_processo(std::nullopt);
    unsetenv("QUORVEL_V2_ESUS_MEDICAO");
  }
};

// Small process bounds: 8 places, 3 per client's staff, the last 2 for
// clients that hold none; anonymous callers 4, 2 per client, 1 per address.
// The module bounds are out of the way.
constexpr esus::LimitesDoProcesso PEQUENOS{8, 3, 2, 4, 2, 1};
constexpr esus::LimitesDaFila FOLGADOS{100, 100};

// Who takes a place, or is refused (and in which words), one step after the
// other.
struct Passo {
  const char* nome;
  const char* base;
  const char* endereco;  // null: a staff member; else an anonymous caller of that address
  const char* recusa;    // null: admitted
};

void seguir(const std::vector<Passo>& passos, std::map<std::string, std::unique_ptr<esus::LugarNaFila>>& held) {
  for (const auto& p : passos) {
    try {
      held[p.nome] = p.endereco ? std::make_unique<esus::LugarNaFila>(p.base, "inteligencia_aps",
                                                                      esus::Anonimo{p.endereco})
                                : std::make_unique<esus::LugarNaFila>(p.base, "inteligencia_aps", "");
      EXPECT_EQ(p.recusa, nullptr) << p.nome << " was admitted";
    } catch (const esus::EsusOcupado& e) {
      ASSERT_NE(p.recusa, nullptr) << p.nome << " was refused: " << e.what();
      EXPECT_EQ(e.what(), std::string(p.recusa)) << p.nome;
      EXPECT_EQ(e.status(), 503);
    }
  }
}

// Twice the module's sessions per client (the borrowers and as many
// waiting), one more than its sessions per user.
TEST_F(RequestQueue, BoundsFollowTheModulesSessions) {
  const struct {
    const char* modulo;
    int por_cliente, por_usuario;
  } cases[] = {
      {"inteligencia_aps", 4, 3},  // 2 sessions
      {"busca_ativa", 4, 3},       // 2 sessions
      {"real_time", 6, 4},         // the default 3 sessions
  };
  for (const auto& c : cases) {
    const auto l = esus::limites_da_fila(c.modulo);
    EXPECT_EQ(l.por_cliente, c.por_cliente) << c.modulo;
    EXPECT_EQ(l.por_usuario, c.por_usuario) << c.modulo;
  }
}

// With 2 places per client and 1 per user, one request after another: who
// gets a place and who is refused, and what each client and user then holds.
TEST_F(RequestQueue, AFullClientOrUserIsRefusedAtOnce) {
  esus::detail::_definir_limites_da_fila(esus::LimitesDaFila{2, 1});
  std::map<std::string, std::unique_ptr<esus::LugarNaFila>> held;
  struct Step {
    const char* name;  // the place's name in `held`
    const char* base;
    const char* modulo;
    const char* usuario;
    bool admitted;
  };
  const std::vector<Step> steps = {
      {"ana", "cidadea", "inteligencia_aps", "ana", true},
      {"ana2", "_cidadea", "inteligencia_aps", "ana", false},  // the same client under its suffix, ana's one place
      {"ana_busca", "cidadea", "busca_ativa", "ana", true},    // another module has a queue of its own
      {"bia", "cidadea", "inteligencia_aps", "bia", true},     // the client's second place
      {"caio", "cidadea", "inteligencia_aps", "caio", false},  // the client is full
      {"anonimo", "cidadea", "inteligencia_aps", "", false},   // no user: the client's bound still holds
      {"caio_b", "cidadeb", "inteligencia_aps", "caio", true},  // another client is served
  };
  for (const auto& s : steps) {
    try {
      held[s.name] = std::make_unique<esus::LugarNaFila>(s.base, s.modulo, s.usuario);
      EXPECT_TRUE(s.admitted) << s.name;
    } catch (const esus::EsusOcupado& e) {
      EXPECT_FALSE(s.admitted) << s.name;
      EXPECT_EQ(e.what(), std::string(esus::MENSAGEM_OCUPADO));
      EXPECT_EQ(e.status(), 503);
    }
  }
  EXPECT_EQ(esus::detail::_lugares_do_cliente("cidadea", "inteligencia_aps"), 2);
  EXPECT_EQ(esus::detail::_lugares_do_cliente("cidadea", "busca_ativa"), 1);
  EXPECT_EQ(esus::detail::_lugares_do_cliente("cidadeb", "inteligencia_aps"), 1);
  EXPECT_EQ(esus::detail::_lugares_do_usuario("caio", "inteligencia_aps"), 1);

  // A place given back is free again: caio now fits in cidadea, though not
  // twice (his place in cidadeb is his one place).
  held.erase("ana");
  EXPECT_EQ(esus::detail::_lugares_do_usuario("ana", "inteligencia_aps"), 0);
  EXPECT_THROW(esus::LugarNaFila("cidadea", "inteligencia_aps", "caio"), esus::EsusOcupado);
  held.erase("caio_b");
  { const esus::LugarNaFila caio("cidadea", "inteligencia_aps", "caio"); }
  held.clear();
  EXPECT_EQ(esus::detail::_lugares_do_cliente("cidadea", "inteligencia_aps"), 0);
  EXPECT_EQ(esus::detail::_lugares_do_cliente("cidadea", "busca_ativa"), 0);
}

// Half of the server's workers may wait on PECs; of those, one client's
// staff 3/8, the last quarter for clients that hold none, anonymous callers
// half, a quarter per client and two per address.
TEST_F(RequestQueue, ProcessBoundsFollowTheServersWorkers) {
  const struct {
    int trabalhadores;
    esus::LimitesDoProcesso l;
  } cases[] = {
      {32, {16, 6, 4, 8, 4, 2}},
      {8, {4, 1, 1, 2, 1, 2}},
      {1, {2, 1, 1, 1, 1, 2}},  // a server of one worker still has a place
  };
  for (const auto& c : cases) {
    const auto l = esus::limites_para_trabalhadores(c.trabalhadores);
    EXPECT_EQ(l.lugares, c.l.lugares) << c.trabalhadores;
    EXPECT_EQ(l.por_cliente, c.l.por_cliente) << c.trabalhadores;
    EXPECT_EQ(l.reserva, c.l.reserva) << c.trabalhadores;
    EXPECT_EQ(l.anonimos, c.l.anonimos) << c.trabalhadores;
    EXPECT_EQ(l.anonimos_por_cliente, c.l.anonimos_por_cliente) << c.trabalhadores;
    EXPECT_EQ(l.anonimos_por_endereco, c.l.anonimos_por_endereco) << c.trabalhadores;
  }
}

// Busy clients fill the process only up to the places kept for the others:
// a client with nothing running is served while busy clients are refused, a
// client never holds more than its share, and the process never more than
// its places.
TEST_F(RequestQueue, AClientWithNothingRunningFindsAPlaceWhileBusyClientsAreRefused) {
  const esus::detail::LimitesFixos modulos(FOLGADOS);
  const esus::detail::LimitesDoProcessoFixos processo(PEQUENOS);
  const char* cheio = esus::MENSAGEM_SERVIDOR_OCUPADO.data();
  std::map<std::string, std::unique_ptr<esus::LugarNaFila>> held;
  seguir({{"a1", "cidadea", nullptr, nullptr},
          {"a2", "cidadea", nullptr, nullptr},
          {"a3", "_cidadea", nullptr, nullptr},  // the same client under its suffix
          {"a4", "cidadea", nullptr, cheio},      // its share of 3 is taken
          {"b1", "cidadeb", nullptr, nullptr},
          {"b2", "cidadeb", nullptr, nullptr},
          {"b3", "cidadeb", nullptr, nullptr},  // 6 held: exactly the 2 kept places are left
          {"c1", "cidadec", nullptr, nullptr},  // a client with none takes a kept place
          {"c2", "cidadec", nullptr, cheio},    // but not a second one
          {"d1", "cidaded", nullptr, nullptr},  // 8 held: every place
          {"e1", "cidadee", nullptr, cheio}},   // the process is full
         held);
  EXPECT_EQ(esus::detail::_lugares_do_processo(), 8);
  EXPECT_EQ(esus::detail::_lugares_do_processo_do_cliente("cidadea"), 3);
  held.erase("a1");
  held.erase("d1");
  // Two free: cidadef, which holds none, is served; cidadea, which holds
  // two, would leave fewer than the two kept places.
  seguir({{"a5", "cidadea", nullptr, cheio}, {"f2", "cidadef", nullptr, nullptr}}, held);
  held.clear();
  EXPECT_EQ(esus::detail::_lugares_do_processo(), 0);
  EXPECT_EQ(esus::detail::_lugares_do_processo_do_cliente("cidadea"), 0);
}

// Fairness while clients come and go between their requests: a busy client
// that holds none for a moment leaves the kept place to a client with
// nothing running; refused with none, it gets the next free place before
// clients holding their fair part take more.
TEST_F(RequestQueue, ABusyClientBetweenItsRequestsLeavesTheKeptPlaceAndGetsTheNextFree) {
  const esus::detail::LimitesFixos modulos(FOLGADOS);
  // 8 places, 4 per client's staff, the last one kept.
  const esus::detail::LimitesDoProcessoFixos processo(esus::LimitesDoProcesso{8, 4, 1, 4, 2, 1});
  const char* cheio = esus::MENSAGEM_SERVIDOR_OCUPADO.data();
  std::map<std::string, std::unique_ptr<esus::LugarNaFila>> held;
  const auto devolver = [&](std::initializer_list<const char*> nomes) {
    for (const char* n : nomes) held.erase(n);
  };
  seguir({{"a1", "cidadea", nullptr, nullptr},
          {"a2", "cidadea", nullptr, nullptr},
          {"a3", "cidadea", nullptr, nullptr},
          {"a4", "cidadea", nullptr, nullptr},  // cidadea asked for more than one: a busy client
          {"b1", "cidadeb", nullptr, nullptr},
          {"b2", "cidadeb", nullptr, nullptr},
          {"b3", "cidadeb", nullptr, nullptr}},
         held);
  devolver({"a1", "a2", "a3", "a4"});  // cidadea between two rounds of its requests
  seguir({{"c1", "cidadec", nullptr, nullptr},
          {"c2", "cidadec", nullptr, nullptr},
          {"c3", "cidadec", nullptr, nullptr},
          {"c4", "cidadec", nullptr, nullptr},  // 7 held: only the kept place is left
          {"a5", "cidadea", nullptr, cheio},    // holds none, but is busy: not the kept place
          {"e1", "cidadee", nullptr, nullptr}},  // a client with nothing running takes it
         held);
  EXPECT_EQ(esus::detail::_lugares_do_processo(), 8);
  devolver({"c1", "c2"});
  // Two free. cidadec holds two, its fair part of 8 places over the four
  // clients holding or asking; cidadea, refused holding none, goes first.
  seguir({{"c5", "cidadec", nullptr, cheio},
          {"a6", "cidadea", nullptr, nullptr},
          {"c6", "cidadec", nullptr, cheio}},  // none waits now, but the last place is kept
         held);
  EXPECT_EQ(esus::detail::_lugares_do_processo_do_cliente("cidadea"), 1);
  EXPECT_EQ(esus::detail::_lugares_do_processo(), 7);
}

// Anonymous callers have their own smaller share, per client and per
// address, never the places kept for clients with nothing running, and they
// do not count against the client's staff.
TEST_F(RequestQueue, AnonymousCallersHaveTheirOwnShare) {
  const esus::detail::LimitesFixos modulos(FOLGADOS);
  const esus::detail::LimitesDoProcessoFixos processo(PEQUENOS);
  const char* cheio = esus::MENSAGEM_SERVIDOR_OCUPADO.data();
  std::map<std::string, std::unique_ptr<esus::LugarNaFila>> held;
  seguir({{"x1", "cidadea", "10.0.0.1", nullptr},
          {"x2", "cidadea", "10.0.0.1", cheio},    // one place per address
          {"y1", "cidadea", "10.0.0.2", nullptr},
          {"z1", "cidadea", "10.0.0.3", cheio},    // two per client
          {"z2", "cidadeb", "10.0.0.3", nullptr},
          {"w1", "cidadeb", "10.0.0.4", nullptr},  // 4 anonymous: their share is taken
          {"v1", "cidadec", "10.0.0.5", cheio},
          {"a1", "cidadea", nullptr, nullptr},     // the staff of a client keep their own share
          {"a2", "cidadea", nullptr, nullptr},     // 6 held
          {"a3", "cidadea", nullptr, cheio}},      // a third would take a kept place
         held);
  EXPECT_EQ(esus::detail::_lugares_anonimos_do_cliente("cidadea"), 2);
  EXPECT_EQ(esus::detail::_lugares_do_processo_do_cliente("cidadea"), 2);
  held.erase("w1");
  // A free anonymous place is taken again; then the staff of cidadea, who
  // hold two, would leave fewer than the two kept places.
  seguir({{"w2", "cidadeb", "10.0.0.4", nullptr}, {"a4", "cidadea", nullptr, cheio}}, held);
  held.clear();
  EXPECT_EQ(esus::detail::_lugares_do_processo(), 0);
}

// The module's client bound answers first, in the client's words; the
// process bound after it, in the server's.
TEST_F(RequestQueue, TheModulesBoundAndTheProcessBoundEachAnswerInTheirWords) {
  const esus::detail::LimitesFixos modulos(esus::LimitesDaFila{1, 1});
  const esus::detail::LimitesDoProcessoFixos processo(esus::LimitesDoProcesso{1, 1, 0, 1, 1, 1});
  std::map<std::string, std::unique_ptr<esus::LugarNaFila>> held;
  seguir({{"a1", "cidadea", nullptr, nullptr},
          {"a2", "cidadea", nullptr, esus::MENSAGEM_OCUPADO.data()},
          {"b1", "cidadeb", nullptr, esus::MENSAGEM_SERVIDOR_OCUPADO.data()}},
         held);
}

// While the process tells the own database away, the places are held by asks
// that wait on it: a full queue is refused in the own database's words, not
// as the PEC's load; once it is back, in the queue's own words again.
TEST_F(RequestQueue, AFullQueueWhileTheOwnDatabaseIsAwayIsRefusedInTheOutagesWords) {
  const esus::detail::LimitesFixos modulos(esus::LimitesDaFila{1, 1});
  const esus::detail::LimitesDoProcessoFixos processo(esus::LimitesDoProcesso{1, 1, 0, 1, 1, 1});
  auto& notice = quorvel::db::own_database_outage();
  std::map<std::string, std::unique_ptr<esus::LugarNaFila>> held;
  notice.refused(quorvel::db::OutageNotice::Refused::request, quorvel::db::OutageNotice::Cause::away);
  seguir({{"a1", "cidadea", nullptr, nullptr},
          {"a2", "cidadea", nullptr, quorvel::db::BANCO_PROPRIO_INACESSIVEL},
          {"b1", "cidadeb", nullptr, quorvel::db::BANCO_PROPRIO_INACESSIVEL}},
         held);
  notice.opened(notice.asking());
  seguir({{"a3", "cidadea", nullptr, esus::MENSAGEM_OCUPADO.data()},
          {"b2", "cidadeb", nullptr, esus::MENSAGEM_SERVIDOR_OCUPADO.data()}},
         held);
}

// While a client's PEC is known silent, the places of its queue are held by
// asks waiting on it: its full queue is refused as the PEC not answering,
// never as busy (another client keeps the server's words); once it answers,
// in the queue's own words again.
TEST_F(RequestQueue, AFullQueueOfAClientWhosePecIsKnownSilentIsRefusedAsThePecNotAnswering) {
  const esus::detail::LimitesFixos modulos(esus::LimitesDaFila{1, 1});
  const esus::detail::LimitesDoProcessoFixos processo(esus::LimitesDoProcesso{1, 1, 0, 1, 1, 1});
  std::map<std::string, std::unique_ptr<esus::LugarNaFila>> held;
  esus::pec_calou("_cidadea", quorvel::db::DbError("timeout expired", "08001", quorvel::db::Origin::pec, false,
                                                   true, true));
  seguir({{"a1", "cidadea", nullptr, nullptr},
          {"a2", "cidadea", nullptr, quorvel::db::PEC_SEM_RESPOSTA},
          {"b1", "cidadeb", nullptr, esus::MENSAGEM_SERVIDOR_OCUPADO.data()}},
         held);
  held.clear();
  seguir({{"b2", "cidadeb", nullptr, nullptr}, {"a3", "cidadea", nullptr, quorvel::db::PEC_SEM_RESPOSTA}}, held);
  esus::pec_respondeu("_cidadea");
  seguir({{"a4", "cidadea", nullptr, esus::MENSAGEM_SERVIDOR_OCUPADO.data()}}, held);
}

// One watch for every client told silent: a client told silent just as the
// watch leaves (the one silence it watched has ended, and nothing else is
// silent) is tried all the same, by a watch of its own if need be, never
// left to a watch that is on its way out.
TEST_F(RequestQueue, AClientToldSilentAsTheWatchLeavesIsTried) {
  using namespace std::chrono_literals;
  const quorvel::db::DbError unanswered("timeout expired", "08001", quorvel::db::Origin::pec, false, true, true);
  auto tries = std::make_shared<std::atomic<int>>(0);
  auto told = std::make_shared<std::atomic<bool>>(false);
  struct Unhook {
    ~Unhook() {
      esus::detail::_ao_deixar_a_vigia(nullptr);
      esus::detail::_esquecer_pecs_calados();
    }
  } unhook;
  // As the watch leaves, a second client is told silent (its PEC never answers the watch).
  esus::detail::_ao_deixar_a_vigia([=] {
    if (told->exchange(true)) return;
    esus::pec_calou("_vigiadob", unanswered, "", [=] {
      ++*tries;
      throw unanswered;
    });
  });
  // The first client's PEC answers the watch's first try.
  esus::pec_calou("_vigiadoa", unanswered, "", [] {});
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return told->load(); })) << "the watch never left";
  EXPECT_TRUE(quorvel::testing::comes_true([&] { return tries->load() > 0; }, 30s))
      << "a client told silent as the watch left was never tried";
  EXPECT_TRUE(esus::pec_calado("_vigiadob"));
  esus::detail::_ao_deixar_a_vigia(nullptr);
  esus::detail::_esquecer_pecs_calados();
  EXPECT_TRUE(quorvel::testing::comes_true([] { return !esus::detail::_vigia_ativa(); }));
}

// A PEC session opened on a request worker takes a place of its client's
// process share for its life, unless the thread holds one already; inside an
// anonymous call it takes the caller's anonymous place; elsewhere none.
TEST_F(RequestQueue, ASessionOnARequestWorkerTakesItsPlace) {
  const esus::detail::LimitesFixos modulos(FOLGADOS);
  const esus::detail::LimitesDoProcessoFixos processo(PEQUENOS);
  EXPECT_EQ(esus::_lugar_implicito("cidadea", "agenda"), nullptr);  // not a request worker
  {
    const quorvel::http::detail::AsRequestWorker worker;
    auto first = esus::_lugar_implicito("cidadea", "agenda");
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(esus::detail::_lugares_do_processo_do_cliente("cidadea"), 1);
    EXPECT_EQ(esus::_lugar_implicito("cidadea", "agenda"), nullptr);  // this thread holds one
    first.reset();
    EXPECT_EQ(esus::detail::_lugares_do_processo(), 0);

    // Three other request workers hold cidadea's share; this one is refused.
    std::promise<void> done;
    std::shared_future<void> release = done.get_future().share();
    std::vector<std::promise<void>> taken(3);
    std::vector<std::thread> others;
    for (auto& t : taken) {
      others.emplace_back([&t, release] {
        const quorvel::http::detail::AsRequestWorker w;
        auto held = esus::_lugar_implicito("cidadea", "agenda");
        t.set_value();
        release.wait();
      });
    }
    for (auto& t : taken) t.get_future().wait();
    EXPECT_EQ(esus::detail::_lugares_do_processo_do_cliente("cidadea"), 3);
    try {
      (void)esus::_lugar_implicito("cidadea", "agenda");
      ADD_FAILURE() << "a fourth place of cidadea";
    } catch (const esus::EsusOcupado& e) {
      EXPECT_EQ(e.what(), std::string(esus::MENSAGEM_SERVIDOR_OCUPADO));
    }
    done.set_value();
    for (auto& t : others) t.join();
    {
      const esus::ChamadaAnonima anonima("10.0.0.9");
      auto anonimo = esus::_lugar_implicito("cidadea", "agenda");
      EXPECT_NE(anonimo, nullptr);
      EXPECT_EQ(esus::detail::_lugares_anonimos_do_cliente("cidadea"), 1);
      EXPECT_EQ(esus::detail::_lugares_do_processo_do_cliente("cidadea"), 0);
      EXPECT_EQ(esus::detail::_lugares_do_cliente("cidadea", "agenda"), 1);  // the module's queue too
    }
  }
  EXPECT_EQ(esus::detail::_lugares_do_processo(), 0);
  EXPECT_EQ(esus::detail::_lugares_do_cliente("cidadea", "agenda"), 0);
}

// Off until the web application turns it on; then sized by the running
// servers' workers (32 when none runs).
TEST_F(RequestQueue, TheProcessBoundIsSizedByTheWorkersOnceTurnedOn) {
  esus::ativar_limites_do_processo();
  EXPECT_EQ(esus::limites_do_processo().lugares, 16);
  quorvel::http::detail::count_request_workers(8);
  EXPECT_EQ(esus::limites_do_processo().lugares, 4);
  quorvel::http::detail::count_request_workers(-8);
  esus::detail::_desativar_limites_do_processo();
  EXPECT_EQ(esus::limites_do_processo().lugares, 0);
}

}  // namespace
