// The production summary store and its PEC batch loader on a hand-made PEC:
// counts per month, unit, team, professional and occupation worked out by
// hand from the rows below, keyset windows and their control record, the
// batch whose counts and control advance commit together, a second load of
// an already-read window, the year reset and the cached summary.
#include <gtest/gtest.h>

#include "analytics/production_loader.hpp"
#include "analytics/production_store.hpp"
#include "analytics/schema.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "pec/pool.hpp"
#include "settings/local_time.hpp"
#include "settings/run_recovery.hpp"
#include "support/ended_load.hpp"
#include "support/synthetic_analytics.hpp"

namespace an = quorvel::analytics;
using json = nlohmann::ordered_json;

namespace quorvel::testing {
namespace {

// Dimension rows shared by the whole suite. Unit 1 lies in the municipality with IBGE 3550308, the
// code the tests pass to the loader, and unit 2 in 3500000, so facts of unit 2 must stay out of
// the counts. The two unit tables carry the same CNES numbers. Day keys are dates written as
// numbers, such as 20250305, which lets a year be read as the range 20250101 to 20251231.
const char* PEC_ROWS = R"SQL(
INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, co_situacao_localidade, co_ibge,
  no_localidade_filtro) VALUES (1, 35, '1', 'Cidade', 1, 1, '3550308', 'cidade'), (2, 35, '2', 'Vizinha', 1, 1, '3500000', 'vizinha');
INSERT INTO tb_unidade_saude (co_seq_unidade_saude, nu_cnes, co_localidade_endereco) VALUES (1, '0000001', 1), (2, '0000002', 2);
INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, nu_cnes, no_unidade_saude) VALUES (1, '0000001', 'UBS Centro'), (2, '0000002', 'UBS Vizinha');
INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) VALUES (1, '0000000011', 'Equipe Azul');
INSERT INTO tb_dim_profissional (co_seq_dim_profissional, nu_cns, no_profissional) VALUES (1, '700000000000001', 'Ana Souza');
INSERT INTO tb_dim_cbo (co_seq_dim_cbo, nu_cbo, no_cbo) VALUES (1, '225142', 'Médico da estratégia');
INSERT INTO tb_dim_tempo (co_seq_dim_tempo, dt_registro) VALUES (20250305, '2025-03-05'), (20250410, '2025-04-10'), (20240110, '2024-01-10');
)SQL";

// One world serves every test of the suite. The dimension rows are inserted once and stay, while
// SetUp empties the fact and summary tables, so a test sees only the facts it inserts itself.
class ProductionStore : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    world_ = std::make_unique<AnalyticsWorld>("_prodmun", "3550308");
    {
      // The scope object lives only in this inner block: it covers the making of the summary
      // tables and has ended before the PEC rows are inserted.
      db::SchemaMigrationScope scope;
      an::_ensure_producao_tables();
    }
    world_->pec_exec(PEC_ROWS);
  }
  static void TearDownTestSuite() { world_.reset(); }
  // Both sides have to be emptied. A control row left by an earlier test would keep its last id,
  // and the next load would start after it and pass over freshly inserted facts with low ids.
  void SetUp() override {
    world_->own.exec("TRUNCATE producao_resumo_agregado, producao_resumo_controle, producao_resumo_cache");
    world_->pec_exec("TRUNCATE tb_fat_atendimento_individual, tb_fat_proced_atend, tb_fat_atend_odonto_proced");
  }
  static std::unique_ptr<pec::ConexaoPec> pec() {
    return an::_producao_connect_esus(an::_producao_esus_config("prodmun"), "prodmun");
  }
  // Looks a form up by its code in the list of pairs. An unknown code throws, so a mistyped one
  // fails the test instead of loading another form.
  static const an::FichaProducao& fonte(const std::string& code) {
    for (const auto& [c, s] : an::FICHAS_PRODUCAO())
      if (c == code) return s;
    throw std::logic_error(code);
  }
  // FAI rows: three of 2025 in the municipality, one of another
  // municipality's unit, one of 2024 and one whose professional has no
  // dimension row.
  static void fai_rows() {
    // The order of the ids matters: 4 and 5, which must not count, stand between 3 and 6. A window
    // of three therefore ends at id 3, and the next one has to pass over both to reach 6. Four
    // rows count in all: 1, 2, 3 and 6.
    world_->pec_exec(R"SQL(
INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, co_dim_tempo, co_dim_unidade_saude_1, co_dim_equipe_1,
  co_dim_profissional_1, co_dim_cbo_1, co_dim_prof_finalizador_obs, co_dim_cbo_finalizador_obs,
  co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs, co_dim_tp_particip_cidadao, co_dim_tp_particip_prof_conv, st_conduta_manter_observacao,
  st_nasf, co_mchat_risco, co_mchat_rf_risco) VALUES
  (1, 20250305, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0),
  (2, 20250305, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0),
  (3, 20250410, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0),
  (4, 20250305, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0),
  (5, 20240110, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0),
  (6, 20250410, 1, 1, 99, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0);
)SQL");
  }
  // The fixed order lets a test compare the whole list at once. Rows of other years are left out,
  // so an empty result speaks for 2025 alone.
  static db::Rows aggregates() {
    return db::fetch_all(
        "SELECT ficha, mes, unidade, equipe, profissional, cbo, qt_registro, qt_procedimentos_realizados "
        "FROM producao_resumo_agregado WHERE base = 'prodmun' AND ano = 2025 ORDER BY ficha, mes, profissional");
  }
  // The result is dereferenced without a check, so the form's 2025 control row must already exist
  // when this is called.
  static json control(const std::string& ficha) {
    return *db::fetch_one("SELECT last_id, status, rows_processed, message, finished_at FROM producao_resumo_controle "
                          "WHERE base = 'prodmun' AND ano = 2025 AND ficha = $1",
                          {ficha});
  }
  // The keys stand in the column order of the SELECT in aggregates(), because two ordered_json
  // objects are equal only when their keys come in the same order.
  static json agg(const char* ficha, const char* mes, const char* prof, long long n, long long procs) {
    return json{{"ficha", ficha}, {"mes", mes}, {"unidade", "UBS Centro"}, {"equipe", "Equipe Azul"},
                {"profissional", prof}, {"cbo", "Médico da estratégia"}, {"qt_registro", n},
                {"qt_procedimentos_realizados", procs}};
  }
  // Holds a world only between SetUpTestSuite and TearDownTestSuite; the static helpers above rely
  // on it being set.
  static inline std::unique_ptr<AnalyticsWorld> world_;
};

TEST(ProductionStoreValues, NormalisersAndIdentifiers) {
  const int now = settings::now_local().year;
  const std::vector<std::pair<json, int>> years{{"2025", 2025}, {" ano 2024 ", 2024}, {"2.0.2.3", 2023},
                                                {"25", now},      {"20250", now},     {nullptr, now},
                                                {"0000", 0}};
  for (const auto& [in, out] : years) EXPECT_EQ(an::_sanitize_year(in), out) << in.dump();
  // The result carries one leading underscore, added when absent and not doubled when present.
  // Spaces and hyphens are dropped, so "---" has nothing left and is refused below just like an
  // empty or null base.
  EXPECT_EQ(an::_sanitize_base_no_prefix("municipio"), "_municipio");
  EXPECT_EQ(an::_sanitize_base_no_prefix("_municipio"), "_municipio");
  EXPECT_EQ(an::_sanitize_base_no_prefix("Vila Nova-1"), "_VilaNova1");
  for (const json& bad : {json(""), json(nullptr), json("---")}) {
    try {
      an::_sanitize_base_no_prefix(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Base invalida.");
    }
  }
  EXPECT_TRUE(an::_format_updated_at(nullptr).is_null());
  EXPECT_TRUE(an::_format_updated_at("").is_null());
  // A column name cannot be bound as a query parameter, so it is checked and quoted instead. A
  // hyphen, a leading digit, an empty name or an embedded quote is refused rather than escaped.
  EXPECT_EQ(an::_producao_ident("co_dim_cbo_1"), "\"co_dim_cbo_1\"");
  for (const char* bad : {"co-dim", "1abc", "", "a\"b"}) EXPECT_THROW(an::_producao_ident(bad), std::invalid_argument);
}

TEST_F(ProductionStore, BatchWriteMergesAddsAndSkips) {
  // The first two rows share a key once " UBS " is trimmed, and their counts, one a number and one
  // a text, merge to 3 + 4 = 7. The last two lack a month or a form code and are skipped, so
  // neither 9 may show up in the total.
  const db::Rows batch{
      {{"co_ficha", "FAI"}, {"no_ficha", "Primeiro"}, {"dt_registro", "2025-03"}, {"no_unidade_saude", " UBS "}, {"qt_registro", 3}},
      {{"co_ficha", "FAI"}, {"no_ficha", "Segundo"}, {"dt_registro", "2025-03"}, {"no_unidade_saude", "UBS"}, {"qt_registro", "4"}},
      {{"co_ficha", "FAI"}, {"dt_registro", " "}, {"qt_registro", 9}},
      {{"co_ficha", ""}, {"dt_registro", "2025-03"}, {"qt_registro", 9}},
  };
  an::_producao_upsert_agregados("prodmun", 2025, batch);
  // A second call adds to the stored row, 7 + 5 = 12, and replaces the form's name with the newest
  // one. A procedure count that is not a number is taken as 0.
  an::_producao_upsert_agregados("prodmun", 2025, {{{"co_ficha", "FAI"}, {"dt_registro", "2025-03"},
                                                    {"no_unidade_saude", "UBS"}, {"no_ficha", "Terceiro"},
                                                    {"qt_registro", 5}, {"qt_procedimentos_realizados", "x"}}});
  const auto rows = db::fetch_all("SELECT unidade, equipe, no_ficha, qt_registro, qt_procedimentos_realizados FROM producao_resumo_agregado");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (json{{"unidade", "UBS"}, {"equipe", ""}, {"no_ficha", "Terceiro"}, {"qt_registro", 12},
                           {"qt_procedimentos_realizados", 0}}));

  // 2500 keys go in three statements of one transaction: a month too long
  // for its column in the third leaves none of them written.
  db::Rows many;
  // Each row has its own professional, so nothing merges and 2500 separate keys are written. The
  // bad month stands at index 2400, late enough for earlier statements to have run before the
  // failure.
  for (int i = 0; i < 2500; ++i)
    many.push_back({{"co_ficha", "FP"}, {"dt_registro", i == 2400 ? "2025-031" : "2025-04"},
                    {"no_profissional", "P" + std::to_string(i)}, {"qt_registro", 1}});
  EXPECT_ANY_THROW(an::_producao_upsert_agregados("prodmun", 2025, many));
  // Zero rows, not 1000 or 2000, shows that the statements before the failing one were rolled back
  // with it.
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM producao_resumo_agregado WHERE ficha = 'FP'")->at("n"), 0);
  many[2400]["dt_registro"] = "2025-04";
  an::_producao_upsert_agregados("prodmun", 2025, many);
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM producao_resumo_agregado WHERE ficha = 'FP'")->at("n"), 2500);
}

TEST_F(ProductionStore, LoaderWalksTheYearInWindows) {
  fai_rows();
  auto conn = pec();
  // The window size is 3, so this call takes ids 1, 2 and 3 and leaves id 6 for the next one. The
  // start is not passed in: it comes from the control record.
  const auto first = an::_producao_process_ficha("prodmun", 2025, "FAI", fonte("FAI"), *conn, 3, "3550308");
  EXPECT_EQ(first.id_column, "co_seq_fat_atd_ind");
  EXPECT_EQ(first.source_count, 3);
  EXPECT_EQ(first.last_id, 3);
  EXPECT_TRUE(first.has_more);
  // Between windows the control stays open, without a finish time; only the window that finds no
  // more rows ahead closes it as a success.
  EXPECT_EQ(control("FAI")["status"], "running");
  EXPECT_TRUE(control("FAI")["finished_at"].is_null());
  // Id 4 (another municipality) and id 5 (2024) are neither counted nor read.
  const auto second = an::_producao_process_ficha("prodmun", 2025, "FAI", fonte("FAI"), *conn, 3, "3550308");
  EXPECT_EQ(second.source_count, 1);
  EXPECT_EQ(second.last_id, 6);
  EXPECT_FALSE(second.has_more);
  const json c = control("FAI");
  EXPECT_EQ(c["status"], "success");
  // The control adds up its windows: 3 from the first and 1 from the second.
  EXPECT_EQ(c["rows_processed"], 4);
  EXPECT_EQ(c["message"], "Lote processado");
  // The fact row whose professional has no dimension row counts with an empty name.
  const db::Rows expected{agg("FAI", "2025-03", "Ana Souza", 2, 0), agg("FAI", "2025-04", "", 1, 0),
                          agg("FAI", "2025-04", "Ana Souza", 1, 0)};
  // March holds ids 1 and 2. April splits into id 6 under the empty name, which sorts first, and
  // id 3 under Ana Souza.
  EXPECT_EQ(aggregates(), expected);
  // Nothing new: counts stay, the control says so.
  const auto third = an::_producao_process_ficha("prodmun", 2025, "FAI", fonte("FAI"), *conn, 3, "3550308");
  EXPECT_EQ(third.source_count, 0);
  EXPECT_EQ(third.groups, 0);
  // An empty window keeps the last id at 6. Falling back to 0 would make the next load count the
  // whole year again.
  EXPECT_EQ(third.last_id, 6);
  EXPECT_EQ(control("FAI")["message"], "Sem novos dados");
  EXPECT_EQ(aggregates(), expected);
}

TEST_F(ProductionStore, ProceduresAndOralHealthAttendances) {
  world_->pec_exec(R"SQL(
INSERT INTO tb_fat_proced_atend (co_seq_fat_proced_atend, co_dim_tempo, co_dim_unidade_saude, co_dim_equipe,
  co_dim_profissional, co_dim_cbo, ds_filtro_procedimento) VALUES
  (10, 20250305, 1, 1, 1, 1, '|0301010072||0301010064|'), (11, 20250305, 1, 1, 1, 1, NULL), (12, 20250305, 1, 1, 1, 1, '');
INSERT INTO tb_fat_atend_odonto_proced (co_seq_fat_atend_odonto_proced, co_fat_atd_odnt, co_dim_tempo,
  co_dim_unidade_saude_1, co_dim_equipe_1, co_dim_profissional_1, co_dim_cbo_1, co_dim_procedimento) VALUES
  (1, 500, 20250410, 1, 1, 1, 1, 7), (2, 500, 20250410, 1, 1, 1, 1, 8), (3, 500, 20250410, 1, 1, 1, 1, NULL),
  (4, 501, 20250410, 1, 1, 1, 1, 7);
)SQL");
  auto conn = pec();
  an::_producao_process_ficha("prodmun", 2025, "FP", fonte("FP"), *conn, 100, "3550308");
  // Three records give two procedures: record 10 lists two codes between bars, while the NULL and
  // the empty list add none but still count as records.
  EXPECT_EQ(aggregates(), (db::Rows{agg("FP", "2025-03", "Ana Souza", 3, 2)}));
  // Counted by attendance: a window of one attendance takes its three procedure rows.
  const auto batch = an::_producao_fetch_ficha(*conn, "FAO", fonte("FAO"), "co_fat_atd_odnt", 20250101, 20251231, 0, 1,
                                              "3550308");
  // The window is measured in attendances, not in procedure rows. With a size of 1 it takes
  // attendance 500 with all its rows, leaves 501 for later, and moves the last id to 500. The row
  // without a procedure key is also among the 3 procedures.
  ASSERT_EQ(batch.rows.size(), 1u);
  EXPECT_EQ(batch.source_count, 1);
  EXPECT_EQ(batch.next_last_id, 500);
  EXPECT_EQ(batch.rows[0]["qt_registro"], 1);
  EXPECT_EQ(batch.rows[0]["qt_procedimentos_realizados"], 3);
  EXPECT_EQ(batch.rows[0]["co_ficha"], "FAO");
  EXPECT_EQ(batch.rows[0]["no_ficha"], "Atendimento Odontológico");
}

TEST_F(ProductionStore, FailedAdvanceAddsNoCountsAndTheRetryCountsOnce) {
  fai_rows();
  // The control's advance fails after the counts were written in the same transaction.
  world_->own.exec(R"SQL(
CREATE FUNCTION test_refuse_advance() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN IF NEW.message = 'Lote processado' THEN RAISE EXCEPTION 'falha simulada'; END IF; RETURN NEW; END $$;
CREATE TRIGGER test_refuse_advance BEFORE UPDATE ON producao_resumo_controle FOR EACH ROW EXECUTE FUNCTION test_refuse_advance();
)SQL");
  auto conn = pec();
  // The trigger refuses only the message of a finished batch, so the control can still be created
  // and started before the failure.
  EXPECT_ANY_THROW(an::_producao_process_ficha("prodmun", 2025, "FAI", fonte("FAI"), *conn, 100, "3550308"));
  // Dropped before the checks and the retry. SetUp only truncates, so a trigger left here would
  // also break the later tests of the suite.
  world_->own.exec("DROP TRIGGER test_refuse_advance ON producao_resumo_controle; DROP FUNCTION test_refuse_advance()");
  EXPECT_TRUE(aggregates().empty());
  // The control row outlives the rollback with its last id still 0, so the retry reads the same
  // window again. Had the counts been kept, the total below would be 8 instead of 4.
  EXPECT_EQ(control("FAI")["last_id"], 0);
  an::_producao_process_ficha("prodmun", 2025, "FAI", fonte("FAI"), *conn, 100, "3550308");
  long long total = 0;
  for (const auto& r : aggregates()) total += r["qt_registro"].get<long long>();
  EXPECT_EQ(total, 4);
}

TEST_F(ProductionStore, SecondLoadOfAReadWindowIsRefused) {
  fai_rows();
  auto conn = pec();
  // Two loads read the window after last id 0; the first commits it.
  const auto window = an::_producao_fetch_ficha(*conn, "FAI", fonte("FAI"), "co_seq_fat_atd_ind", 20250101, 20251231, 0,
                                               100, "3550308");
  an::_producao_control_get("prodmun", 2025, "FAI");
  an::_producao_process_ficha("prodmun", 2025, "FAI", fonte("FAI"), *conn, 100, "3550308");
  try {
    // The 0 is the last id this load started from. The control has since moved to 6, and the
    // mismatch is what refuses the commit; without that comparison the same four records would be
    // added twice.
    an::_producao_commit_batch("prodmun", 2025, "FAI", 0, window.rows, window.next_last_id, window.source_count, false,
                               "Lote processado");
    ADD_FAILURE() << "the second commit went through";
  } catch (const common::UserError& e) {
    EXPECT_STREQ(e.what(), an::PRODUCAO_CONTROLE_ALTERADO);
  }
  long long total = 0;
  for (const auto& r : aggregates()) total += r["qt_registro"].get<long long>();
  EXPECT_EQ(total, 4);
  EXPECT_EQ(control("FAI")["rows_processed"], 4);
}

TEST_F(ProductionStore, MissingIbgeLeavesTheControlRunning) {
  auto conn = pec();
  try {
    // The empty IBGE code is refused only after the control was started, so the exception leaves
    // it "running". The loader does not record the error itself: that takes the separate call to
    // _producao_control_error below.
    an::_producao_process_ficha("prodmun", 2025, "FAI", fonte("FAI"), *conn, 100, "");
    ADD_FAILURE();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "IBGE do cliente nao definido para consultar a producao.");
  }
  EXPECT_EQ(control("FAI")["status"], "running");
  an::_producao_control_error("prodmun", 2025, "FAI", "FAI: falhou");
  EXPECT_EQ(control("FAI")["status"], "error");
  EXPECT_EQ(control("FAI")["message"], "FAI: falhou");
}

TEST_F(ProductionStore, ResetAndCachedSummary) {
  // With no counts the empty summary is returned but not stored, as the next line shows. A stored
  // one would stand in the way of the first real load, since a cached document is served until a
  // rebuild.
  EXPECT_EQ(an::_producao_cache_get_or_build("prodmun", 2025), an::producao_empty_summary());
  EXPECT_FALSE(an::_producao_cache_read("prodmun", 2025).has_value());
  fai_rows();
  auto conn = pec();
  an::_producao_process_ficha("prodmun", 2025, "FAI", fonte("FAI"), *conn, 100, "3550308");
  // A row of another year, there to show at the end that the reset of 2025 leaves 2024 alone.
  an::_producao_upsert_agregados("prodmun", 2024, {{{"co_ficha", "FV"}, {"dt_registro", "2024-01"}, {"qt_registro", 2}}});
  const json built = an::_producao_cache_get_or_build("prodmun", 2025);
  // This is the sum of the records, not the number of groups: 2 + 1 + 1 = 4 over three groups. The
  // 9 added below makes it 13 after the rebuild.
  EXPECT_EQ(built["source_rows"], 4);
  EXPECT_EQ(built["source_last_id"], 6);
  EXPECT_EQ(built["data"]["2025-03"].size(), 1u);
  EXPECT_EQ(built["data"]["2025-04"].size(), 2u);
  EXPECT_FALSE(built["updated_at_br"].is_null());
  // A stored document stands until a rebuild.
  an::_producao_upsert_agregados("prodmun", 2025, {{{"co_ficha", "FV"}, {"dt_registro", "2025-05"}, {"qt_registro", 9}}});
  EXPECT_EQ(an::_producao_cache_get_or_build("prodmun", 2025)["source_rows"], 4);
  EXPECT_EQ(an::_producao_cache_rebuild("prodmun", 2025)["source_rows"], 13);
  // A stored value that is valid JSON but not an object is read as an empty object, so readers can
  // count on a map of months.
  db::execute("UPDATE producao_resumo_cache SET data = '[1]'::jsonb");
  EXPECT_EQ(an::_producao_cache_read("prodmun", 2025)->at("data"), json::object());

  // The base is given with its underscore here and without it elsewhere; both forms reach the same
  // rows.
  an::_producao_reset_year_data("_prodmun", 2025);
  EXPECT_TRUE(aggregates().empty());
  EXPECT_FALSE(an::_producao_cache_read("prodmun", 2025).has_value());
  const db::Rows controls = an::_producao_controles("prodmun", 2025);
  // Seven controls come back although only FAI was loaded for 2025: the other forms are listed as
  // pending too.
  ASSERT_EQ(controls.size(), 7u);
  for (const auto& c : controls) {
    EXPECT_EQ(c["status"], "pending");
    EXPECT_EQ(c["last_id"], 0);
    EXPECT_EQ(c["rows_processed"], 0);
  }
  // The reset clears progress but keeps the time of the last success.
  EXPECT_FALSE(db::fetch_one("SELECT last_success_at FROM producao_resumo_controle WHERE ficha = 'FAI'")->at("last_success_at").is_null());
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM producao_resumo_agregado WHERE ano = 2024")->at("n"), 1);
}

// The controls as a page reads them judge a form's control left "running" by
// the process of the production run of the client and year that began it:
// under way while that process lives; interrupted once it has ended without
// writing its close, with nothing written. Another year's control, which no
// run of that year began, is told as stored.
TEST_F(ProductionStore, ControlsJudgeARunningFormByTheProcessOfItsRun) {
  ASSERT_TRUE(own_database_up_past_the_grace());
  // The run covers 2025 only, which is why the 2024 control started below has no process to be
  // judged by.
  RunOfAProcess run("producao", "2025", "_prodmun", "producao");
  for (int year : {2025, 2024}) {
    an::_producao_control_get("prodmun", year, "FAI");
    an::_producao_control_start("prodmun", year, "FAI");
  }
  // Picks out the FAI control alone. If it were missing the result would be a null value, which
  // matches none of the expected objects.
  auto shown = [](int year) {
    for (const auto& c : an::_producao_controles("prodmun", year))
      if (c["ficha"] == "FAI") return json{{"status", c["status"]}, {"message", c["message"]}};
    return json();
  };
  const json running = {{"status", "running"}, {"message", nullptr}};
  EXPECT_EQ(shown(2025), running);
  EXPECT_EQ(shown(2024), running);
  run.end_process();
  EXPECT_EQ(shown(2025), (json{{"status", "error"}, {"message", settings::ENDED_PROCESS_DISPLAY_MESSAGE}}));
  EXPECT_EQ(shown(2024), running);
  // The table still says "running" for both years, so the error shown for 2025 is worked out at
  // reading time and not saved.
  EXPECT_EQ(db::fetch_one("SELECT string_agg(status, ',') AS s FROM producao_resumo_controle")->at("s"), "running,running");
  // SetUp does not empty the table of runs, so the run made here is removed by hand.
  db::execute("DELETE FROM carga_quorvel_execucoes");
}

}  // namespace
}  // namespace quorvel::testing
