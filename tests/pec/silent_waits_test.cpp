// The waits on a client's PEC that its silence, once known (by another ask,
// or by another process of the program), ends at once: a statement waiting
// on a session of the client and an open of one under way.
#include "pec/silent_waits.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "db/error_text.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "pec/shared_silences.hpp"
#include "support/held_pec_tables.hpp"
#include "support/loopback_relay.hpp"
#include "support/pec_connection_fixture.hpp"
#include "support/soon.hpp"

namespace esus = quorvel::pec;
namespace db = quorvel::db;
using Registro = esus::Registro;
using quorvel::testing::EsusConexaoDb;

namespace {

using namespace std::chrono_literals;

// What an ask of the busca ativa on `config` was told: "lido" when it read
// the held table, else the words a person reads. Its connect timeout is
// `connect_s`, its deadline minutes away: only the PEC's silence, once known,
// ends its wait.
std::string ask(const std::string& base, const Registro& config, long long connect_s) {
  static spdlog::logger quiet("quieto_calado", std::make_shared<spdlog::sinks::null_sink_mt>());
  try {
    const db::WaitBound wait(5min);
    esus::OpcoesAbrir opcoes;
    opcoes.timeout = connect_s;
    auto c = esus::abrir(base, config, "busca_ativa", opcoes);
    try {
      c->cursor().execute("SELECT count(*) FROM public.tb_cbo");
    } catch (...) {
      c->close();
      throw;
    }
    c->close();
    return "lido";
  } catch (const std::exception& e) {
    return db::user_error_text(e, quiet, "teste");
  }
}

// The silence of `sufixo` as an open left unanswered its whole bound finds it.
db::DbError unanswered_open() {
  return db::DbError("timeout expired", "08001", db::Origin::pec, false, true, true);
}

// Another process of the program finds the PEC of `sufixo` silent.
void found_by_another_process(const std::string& sufixo) {
  const pid_t child = ::fork();
  if (child == 0) {
    const bool placed = esus::publicar_silencio(esus::SilencioCompartilhado{
        sufixo, "", "timeout expired", "08001", true, true, ::getpid()});
    ::_exit(placed ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process could not place the silence";
}

// A slot of the shared table that a process killed while writing it left
// half written is passed by: the next silence placed takes another slot.
TEST(SharedSilences, ASlotLeftHalfWrittenByAKilledWriterIsPassedBy) {
  esus::compartilhar_silencios_com_trabalhadores();
  esus::detail::_esvaziar_silencios_compartilhados();
  const pid_t writer = ::fork();
  if (writer == 0) {
    esus::detail::_deixar_vaga_pela_metade(0);
    ::_exit(0);  // gone in the middle of its write
  }
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  EXPECT_TRUE(esus::publicar_silencio(
      esus::SilencioCompartilhado{"caladonovo", "", "timeout expired", "08001", true, true, ::getpid()}));
  const auto placed = esus::silencios_publicados();
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0].sufixo, "caladonovo");
  esus::retirar_silencio("caladonovo");
}

// A statement waiting on a held table (its session answering every look) and
// an open the PEC holds (its connect timeout minutes long) are each told the
// PEC does not answer as soon as its silence is known, whether another ask
// of this process or another process of the program found it; neither waits
// for the table or the open to be let go. Without the silence both would be
// served: the table let go or the open let through, they read.
TEST_F(EsusConexaoDb, WaitsOnAPecKnownSilentAreToldAtOnceWhereverItIsFound) {
  esus::compartilhar_silencios_com_trabalhadores();
  enum class Wait { statement, open };
  enum class Found { here, elsewhere };
  struct Case {
    std::string base;
    Wait wait;
    Found found;
  };
  const std::vector<Case> cases{{"travadoaqui", Wait::statement, Found::here},
                                {"abrindoaqui", Wait::open, Found::here},
                                {"travadoali", Wait::statement, Found::elsewhere},
                                {"abrindoali", Wait::open, Found::elsewhere}};
  for (const Case& c : cases) {
    Registro real = cliente(c.base);
    quorvel::testing::LoopbackRelay relay(real["port"].get<int>());
    Registro cfg = real;
    cfg["host"] = "127.0.0.1";
    cfg["port"] = relay.port();
    const std::string sufixo = db::safe_base_suffix(c.base);
    std::optional<quorvel::testing::HeldPecTables> held;
    if (c.wait == Wait::statement) {
      held.emplace(pec->keywords(), pec->name(), quorvel::testing::HeldPecTables::Ending::none);
    } else {
      relay.slow_opens(10min);
    }
    auto waiting = std::async(std::launch::async, [&] { return ask(c.base, cfg, 600); });
    if (c.wait == Wait::statement) {
      ASSERT_TRUE(quorvel::testing::comes_true(
          [&] {
            return pec->scalar("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                               "application_name = 'quorvel-aps:busca_ativa' AND datname = current_database()") == "1";
          },
          std::chrono::minutes(1), 20ms))
          << c.base;
    } else {
      ASSERT_TRUE(quorvel::testing::comes_true([&] { return relay.taken() == 1; })) << c.base;
    }
    if (c.found == Found::here) {
      esus::pec_calou(sufixo, unanswered_open());
    } else {
      found_by_another_process(sufixo);
    }
    // Told by the silence, or, failing that, served once let go.
    if (waiting.wait_for(1min) != std::future_status::ready) {
      held.reset();
      relay.let_opens_through();
    }
    EXPECT_EQ(waiting.get(), db::PEC_SEM_RESPOSTA) << c.base;
    EXPECT_TRUE(esus::pec_calado(sufixo).has_value()) << c.base;
    held.reset();
    esus::detail::_esquecer_pecs_calados();
    esus::fechar_tudo();
  }
}

// A PEC known silent whose new connections take seconds, though far inside
// its own connect bound, is found answering by the watch's first try, which
// waits that bound: its silence ends and the asks are served again.
TEST_F(EsusConexaoDb, TheWatchFindsTheEndOfASilenceOfAPecSlowToOpen) {
  Registro real = cliente("voltalento");
  quorvel::testing::LoopbackRelay relay(real["port"].get<int>());
  relay.slow_opens(6s);
  db::Keywords through = pec->keywords();
  through["host"] = "127.0.0.1";
  through["port"] = std::to_string(relay.port());
  through["connect_timeout"] = std::to_string(esus::CONNECT_TIMEOUT_PADRAO);
  esus::pec_calou("_voltalento", unanswered_open(), "", [through] { db::Connection::open(through, db::Origin::pec)->close(); });
  ASSERT_TRUE(esus::pec_calado("_voltalento").has_value());
  EXPECT_TRUE(quorvel::testing::comes_true([] { return !esus::pec_calado("_voltalento").has_value(); },
                                           std::chrono::minutes(2), 50ms))
      << "the watch never found the PEC answering";
}

}  // namespace
