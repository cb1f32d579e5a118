/*
 * Streams query results from a PEC session through iter_query_rows and checks both the rows and
 * the statements sent to obtain them. The sequence is lazy: the first next() opens a server-side
 * cursor, later calls fetch batches, and the end of the rows, an error or destruction rolls the
 * transaction back. The tests share one own database and one PEC database, and close the pools
 * before each test so that no session carries over. StatementLog shows what was sent, while the
 * transaction state and autocommit show whether the session came back as it was.
 */
#include "pec/export_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <unistd.h>

#include "db/db.hpp"
#include "pec/pool.hpp"
#include "pec/settings.hpp"
#include "settings/store.hpp"
#include "db/migrations/runner.hpp"
#include "support/own_db.hpp"
#include "support/pec_fixture.hpp"

namespace esus = quorvel::pec;
namespace xs = quorvel::pec;
namespace db = quorvel::db;

namespace {

// Resident memory of this process in kB, from the second field of statm, which counts pages: with
// 4096-byte pages, 1000 of them give 4000. It returns 0 if the file cannot be read.
long rss_kb() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

int count_matching(const std::vector<std::string>& log, const std::string& prefix) {
  return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }));
}

class ExportStream : public ::testing::Test {
protected:
  static inline quorvel::testing::OwnDatabase* own = nullptr;
  static inline quorvel::testing::PecDatabase* pec = nullptr;

  static void SetUpTestSuite() {
    own = new quorvel::testing::OwnDatabase("qexp");
    pec = new quorvel::testing::PecDatabase("qpecx");
    own->set_schema_version();
    // The scope has to stay alive while the two calls below prepare the tables.
    db::SchemaMigrationScope scope;
    quorvel::settings::ensure_config_table();
    quorvel::db::detail::_prepare_esus_conexao_schema();
  }
  static void TearDownTestSuite() {
    // The pooled sessions are closed first, while the databases they are connected to still exist.
    esus::fechar_tudo();
    delete pec;
    delete own;
  }
  // The PEC settings read from this suite's own database alone, none kept from another test's.
  void SetUp() override {
    esus::fechar_tudo();
    esus::detail::_esquecer_config();
  }

  std::unique_ptr<esus::Emprestada> borrow() { return esus::abrir("exportacao", pec->settings(), "analytics"); }
};

TEST_F(ExportStream, RefusesASessionThatIsNotReadOnly) {
  esus::OpcoesDedicada escrita;
  escrita.somente_leitura = false;
  auto rw = esus::abrir_dedicada("exportacao", pec->settings(), "analytics", escrita);
  quorvel::testing::StatementLog log;
  // Creating the sequence checks nothing yet; the refusal comes from next(), which is why only
  // that call sits in the try block.
  auto seq = xs::iter_query_rows(*rw, "SELECT 1 AS x");
  try {
    seq.next();
    FAIL() << "a read-write session was streamed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Exportação do e-SUS requer conexão somente leitura.");
  }
  EXPECT_TRUE(log.take().empty());
  // After the refusal the sequence is finished: a second next() gives no row instead of throwing
  // again.
  EXPECT_FALSE(seq.next().has_value());
  rw->close();
}

TEST_F(ExportStream, FetchesInBatchesAndAlwaysRollsBack) {
  struct Caso {
    int linhas;
    std::size_t lote;
    int fetches;
  };
  // Only an empty batch ends the fetching, not a short one: 12 rows in batches of 5 arrive as 5,
  // 5, 2 and 0, hence 4 fetches, and 5 rows need a second fetch to find the end.
  for (auto c : std::vector<Caso>{{0, 5, 1}, {5, 5, 2}, {12, 5, 4}, {4, 5, 2}}) {
    auto con = borrow();
    ASSERT_TRUE(con->autocommit());
    quorvel::testing::StatementLog log;
    auto seq = xs::iter_query_rows(*con, "SELECT g AS n, 'linha ' || g AS texto FROM generate_series(1, $1::int) g",
                                   {c.linhas}, c.lote);
    EXPECT_TRUE(log.take().empty());  // nothing before the first row is asked for
    int n = 0;
    for (auto& row : seq) {
      ++n;
      EXPECT_EQ(row["n"], n);
      EXPECT_EQ(row["texto"], "linha " + std::to_string(n));
      EXPECT_LE(seq.buffered(), c.lote);
    }
    EXPECT_EQ(n, c.linhas);
    auto sent = log.take();
    EXPECT_EQ(count_matching(sent, "FETCH FORWARD " + std::to_string(c.lote)), c.fetches) << c.linhas;
    // The third argument, true, makes the timeout local to the transaction, so the rollback also
    // removes it from the borrowed session.
    EXPECT_EQ(count_matching(sent, "SELECT set_config('statement_timeout', $1, true)"), 1);
    EXPECT_EQ(count_matching(sent, "COMMIT"), 0);
    EXPECT_EQ(count_matching(sent, "ROLLBACK"), 1);
    EXPECT_EQ(con->estado_transacao(), esus::EstadoTransacao::ocioso);
    EXPECT_TRUE(con->autocommit());
    con->close();
  }
}

TEST_F(ExportStream, DecimalsAsExactTextWhenTheSessionAsksForIt) {
  auto con = borrow();
  con->db().set_numeric_text(true);
  auto seq = xs::iter_query_rows(*con, "SELECT g AS n, (g * 1.25)::numeric(8,2) AS valor FROM generate_series(1, 2) g");
  std::vector<std::string> valores;
  for (auto& row : seq) {
    valores.push_back(row["valor"]);
    EXPECT_EQ(seq.numeric_columns(), std::vector<std::string>{"valor"});
  }
  // As text, 2 * 1.25 keeps the scale of numeric(8,2) and reads "2.50"; as a number the final zero
  // would be lost.
  EXPECT_EQ(valores, (std::vector<std::string>{"1.25", "2.50"}));
  // The setting belongs to the session, so it is undone before the session is given back.
  con->db().set_numeric_text(false);
  con->close();
}

TEST_F(ExportStream, AbandonedSequenceCleansUp) {
  auto con = borrow();
  std::string nome;
  {
    // The inner block destroys the sequence after 2 of its 100 rows, so the cleanup checked below
    // is the destructor's work.
    auto seq = xs::iter_query_rows(*con, "SELECT g FROM generate_series(1, 100) g", {}, 10);
    ASSERT_TRUE(seq.next().has_value());
    seq.next();
    nome = seq.cursor_name();
    EXPECT_TRUE(std::regex_match(nome, std::regex("quorvel_export_[0-9a-f]{16}")));
    EXPECT_EQ(con->estado_transacao(), esus::EstadoTransacao::em_transacao);
  }
  EXPECT_EQ(con->estado_transacao(), esus::EstadoTransacao::ocioso);
  EXPECT_TRUE(con->autocommit());
  EXPECT_EQ(con->cursor().execute("SELECT COUNT(*) AS n FROM pg_cursors").fetchone()->at("n"), 0);
  // Every sequence draws a new name.
  auto outra = xs::iter_query_rows(*con, "SELECT 1 AS x");
  outra.next();
  EXPECT_NE(outra.cursor_name(), nome);
  outra.close();
  con->close();
}

TEST_F(ExportStream, JoinsAnOpenTransactionAndEndsIt) {
  auto con = esus::abrir_dedicada("exportacao", pec->settings(), "analytics");
  ASSERT_FALSE(con->autocommit());
  con->cursor().execute("SELECT 1");
  ASSERT_EQ(con->estado_transacao(), esus::EstadoTransacao::em_transacao);
  // The sequence uses the transaction already open, and its closing rollback ends that one as
  // well: a caller loses whatever it had pending there.
  auto seq = xs::iter_query_rows(*con, "SELECT g FROM generate_series(1, 3) g");
  int n = 0;
  while (seq.next()) ++n;
  EXPECT_EQ(n, 3);
  EXPECT_EQ(con->estado_transacao(), esus::EstadoTransacao::ocioso);
  EXPECT_FALSE(con->autocommit());
  con->close();
}

TEST_F(ExportStream, StatementTimeoutCancelsAndCleansUp) {
  auto con = borrow();
  // The last two arguments are the batch size and the timeout in milliseconds: 200 ms cuts the 3 s
  // sleep, and the server reports the cancel as 57014.
  auto seq = xs::iter_query_rows(*con, "SELECT pg_sleep(3) AS x", {}, 500, 200);
  try {
    seq.next();
    FAIL() << "the export outlived its timeout";
  } catch (const db::DbError& e) {
    EXPECT_EQ(e.sqlstate(), "57014");
  }
  EXPECT_EQ(con->estado_transacao(), esus::EstadoTransacao::ocioso);
  EXPECT_TRUE(con->autocommit());
  // A session left in a failed transaction would refuse this query.
  EXPECT_EQ(con->cursor().execute("SELECT 7 AS x").fetchone()->at("x"), 7);
  con->close();
}

TEST_F(ExportStream, TwoHundredThousandRowsInFlatMemory) {
  auto con = borrow();
  auto seq = xs::iter_query_rows(*con,
                                 "SELECT g AS id, md5(g::text) AS chave, repeat('x', 200) AS carga "
                                 "FROM generate_series(1, 200000) g");
  auto primeira = seq.next();
  ASSERT_TRUE(primeira.has_value());
  // Measured after the first row, so that the cursor and the first batch are already part of the
  // baseline.
  long inicio = rss_kb();
  long pico = inicio;
  std::size_t maior_lote = 0;
  // Both start at 1 because the first row, whose id is 1, was taken before the loop.
  long long linhas = 1, soma = 1;
  while (auto row = seq.next()) {
    ++linhas;
    soma += row->at("id").get<long long>();
    maior_lote = std::max(maior_lote, seq.buffered());
    if (linhas % 10000 == 0) pico = std::max(pico, rss_kb());
  }
  EXPECT_EQ(linhas, 200000);
  EXPECT_EQ(soma, 200000LL * 200001LL / 2);
  // No batch size was passed, so this bound is the default one.
  EXPECT_LE(maior_lote, 500u);
  // Holding every row would take well over 100 MB.
  EXPECT_LT(pico - inicio, 30 * 1024) << "RSS grew by " << (pico - inicio) << " kB";
  con->close();
}

}  // namespace
