// Integral follow-up generations on the own database: begin, pages, ready,
// publication (which deletes no generation) and failure marks, then the
// dashboard, the nominal list and the export statement over hand-made rows
// whose figures are counted by hand.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/csv.hpp"
#include "db/db.hpp"
#include "indicators/c1_c3/integral_csv.hpp"
#include "indicators/integral/enrichment.hpp"
#include "indicators/integral/lifecycle.hpp"
#include "indicators/integral/page.hpp"
#include "indicators/integral/reading.hpp"
#include "indicators/integral/schema.hpp"
#include "platform/http_router.hpp"
#include "support/own_db.hpp"

using namespace quorvel;
using namespace quorvel::indicators;
using nlohmann::ordered_json;

namespace {

constexpr const char* SFX = "_abc";
constexpr const char* Q = "Q2.2025";
constexpr const char* C2 = "c2_acompanhamento_integral";

class IntegralStore : public ::testing::Test {
protected:
  void SetUp() override {
    own.set_schema_version();
    db::SchemaMigrationScope scope;
    auto c = db::connect();
    db::Cursor cur(*c);
    ensure_integral_tables(cur, SFX);
    c->commit();
    conn = db::connect();
  }

  db::Cursor cur() { return db::Cursor(*conn); }

  std::string scalar(const std::string& sql) {
    auto c = cur();
    c.execute(sql);
    auto row = c.fetchone();
    if (!row || row->empty()) return "";
    const ordered_json v = row->begin().value();
    return v.is_null() ? "" : v.is_string() ? v.get<std::string>() : v.dump();
  }

  // A C2 child as the page stores it: enriched at the generation's cut-off.
  ordered_json child(long order_by, long co_cidadao, const std::string& name, const std::string& ine, bool eligible,
                     int consultations) {
    ordered_json raw = {{"quadrimestre", Q},          {"data_corte", "2025-06-10"},
                        {"competencia", "2025-06"},   {"competencia_label", "06/2025"},
                        {"order_by", order_by},       {"co_fat_cidadao_pec", order_by},
                        {"co_cidadao", co_cidadao},   {"no_cidadao", name},
                        {"dt_nascimento", "2025-01-05"}, {"dt_dois_anos", "2027-01-05"},
                        {"nu_ine", ine},              {"no_equipe", "Equipe " + ine},
                        {"nu_cnes", "0001234"},       {"no_unidade_saude", "UBS Central"},
                        {"nu_micro_area", "03"},      {"tipo_equipe", "70"},
                        {"elegivel_indicador", eligible}, {"count_c2_fai_a", consultations > 0 ? 1 : 0},
                        {"count_c2_fai_b", consultations},
                        {"tem_cadastro_individual", true}, {"cadastro_sem_saida", true},
                        {"vinculado_equipe_valida", true}, {"fora_area", false},
                        {"mudou_territorio", false},      {"obito", false}};
    for (const auto& column : C2_INTEGRAL_INSERT_COLUMNS())  // the page statement reads every count, 0 without records
      if (column.name.rfind("count_", 0) == 0 && !raw.contains(column.name)) raw[column.name] = 0;
    return c2_integral_enrich(raw, integral_as_date(ordered_json("2025-06-10")));
  }

  void write(const std::string& generation, const std::vector<ordered_json>& rows) {
    std::vector<ordered_json> tagged;
    for (auto r : rows) {
      r["generation_id"] = generation;
      r["published"] = false;
      tagged.push_back(r);
    }
    auto c = cur();
    insert_integral_rows(c, integral_data_table(C2, SFX), C2_INTEGRAL_INSERT_COLUMNS(), tagged);
  }

  std::string begin(const std::string& today = "2025-06-10") {
    auto c = cur();
    BeginOptions options;
    options.today = ordered_json(today);
    const std::string id = begin_generation(c, SFX, C2, Q, nullptr, options);
    conn->commit();  // each run begins in a transaction of its own
    return id;
  }

  void finish(const std::string& generation, bool publish = true) {
    auto c = cur();
    update_integral_generation_progress(c, SFX, C2, Q, generation, 99, 3, true);
    if (publish) publish_integral_generation(c, SFX, C2, Q, generation);
    conn->commit();
  }

  std::string status_of(const std::string& generation) {
    return scalar("SELECT status || ':' || published FROM orvalis_360_integral_geracoes_abc WHERE generation_id = '" +
                  generation + "'");
  }

  quorvel::testing::OwnDatabase own{"qintg"};
  std::unique_ptr<db::Connection> conn;
};

std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST_F(IntegralStore, LifecycleFromBeginToPublicationAndRetry) {
  const std::string a = begin();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_EQ(scalar("SELECT data_corte::TEXT FROM orvalis_360_integral_geracoes_abc"), "2025-06-10");
  const std::vector<ordered_json> page = {child(11, 1, "Ana", "0000000101", true, 2),
                                          child(12, 2, "Bia", "0000000102", false, 0)};
  write(a, page);
  write(a, page);  // the same page twice keeps one row per key
  auto c = cur();
  EXPECT_EQ(update_integral_generation_progress(c, SFX, C2, Q, a, 12, 2, false), 2);
  EXPECT_EQ(update_integral_generation_progress(c, SFX, C2, Q, a, 12, 2, false), 2);
  EXPECT_EQ(refusal([&] { publish_integral_generation(c, SFX, C2, Q, a); }),
            "Somente uma geracao integral completa e ainda nao publicada pode ser publicada.");
  EXPECT_EQ(refusal([&] { publish_integral_generation(c, SFX, C2, "Q1.2025", a); }),
            "Geração integral inexistente para o quadrimestre informado.");
  finish(a);
  EXPECT_EQ(status_of(a), "success:true");
  EXPECT_EQ(scalar("SELECT COUNT(*) FILTER (WHERE published) FROM orvalis_360_c2_integral_abc"), "2");

  // A published generation takes no page, no second publication and no failure mark.
  EXPECT_EQ(refusal([&] { assert_integral_generation(c, SFX, C2, Q, a); }),
            "Uma geração publicada é imutável; inicie uma nova geração.");
  EXPECT_EQ(refusal([&] { publish_integral_generation(c, SFX, C2, Q, a); }),
            "Somente uma geracao integral completa e ainda nao publicada pode ser publicada.");
  mark_integral_generation_error(c, SFX, C2, Q, a, "falhou");
  conn->commit();
  EXPECT_EQ(status_of(a), "success:true");

  // A failed generation may take pages again; its message keeps 4000 characters.
  const std::string b = begin();
  mark_integral_generation_error(c, SFX, C2, Q, b, std::string(5000, 'x'));
  EXPECT_EQ(scalar("SELECT status || ':' || LENGTH(message) FROM orvalis_360_integral_geracoes_abc WHERE "
                   "generation_id = '" + b + "'"),
            "error:4000");
  EXPECT_NO_THROW(assert_integral_generation(c, SFX, C2, Q, b));
  write(b, {child(11, 1, "Ana", "0000000101", true, 9)});
  finish(b);
  EXPECT_EQ(status_of(a), "success:false");
  EXPECT_EQ(status_of(b), "success:true");
  EXPECT_EQ(scalar("SELECT string_agg((generation_id = '" + b + "')::TEXT || ':' || published, ',' ORDER BY id) FROM "
                   "orvalis_360_c2_integral_abc"),
            "false:false,false:false,true:true");

  // A generation begun on one day and continued on the next (the local
  // midnight passed while the quadrimestre is open) is refused.
  const std::string late = begin("2025-06-10");
  IntegralPageRequest next_day;
  next_day.base = SFX;
  next_day.report = C2;
  next_day.quadrimestre = Q;
  next_day.end_quad = "2025-08-31";
  next_day.generation_id = late;
  next_day.today = ordered_json("2025-06-11");
  EXPECT_EQ(refusal([&] { generate_integral_page(nullptr, c, next_day); }),
            "A data de corte difere da geração iniciada; abra uma nova geração.");
}

// A page written again after its generation was published updates its rows
// and leaves them published: the dashboard, the list and the CSV still find them.
TEST_F(IntegralStore, APageWrittenAgainAfterPublicationKeepsItsRowsPublished) {
  const std::string a = begin();
  write(a, {child(11, 1, "Ana", "0000000101", true, 2), child(12, 2, "Bia", "0000000102", false, 0)});
  finish(a);
  ASSERT_EQ(scalar("SELECT COUNT(*) FILTER (WHERE published) FROM orvalis_360_c2_integral_abc"), "2");
  write(a, {child(11, 1, "Ana Maria", "0000000101", true, 2)});
  conn->commit();
  EXPECT_EQ(scalar("SELECT string_agg(order_by || ':' || no_cidadao || ':' || published, ',' ORDER BY order_by) "
                   "FROM orvalis_360_c2_integral_abc"),
            "11:Ana Maria:true,12:Bia:true");
}

TEST_F(IntegralStore, PublicationDeletesNoGenerationSoALongOneStillFinishes) {
  const std::string first = begin();
  write(first, {child(11, 1, "Ana", "0000000101", true, 1)});
  finish(first);
  const std::string slow = begin();  // began after the first, still running through two publications
  write(slow, {child(11, 1, "Ana", "0000000101", true, 1)});
  const std::string second = begin();
  write(second, {child(11, 1, "Ana", "0000000101", true, 2)});
  finish(second);
  const std::string third = begin();
  write(third, {child(11, 1, "Ana", "0000000101", true, 3)});
  finish(third);
  // Every generation stays with its rows; only the third is published.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orvalis_360_integral_geracoes_abc"), "4");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM orvalis_360_c2_integral_abc"), "4");
  EXPECT_EQ(status_of(first), "success:false");
  EXPECT_EQ(status_of(second), "success:false");
  EXPECT_EQ(status_of(third), "success:true");
  // The slow one takes its last page and is published in its turn.
  auto c = cur();
  EXPECT_NO_THROW(assert_integral_generation(c, SFX, C2, Q, slow));
  finish(slow);
  EXPECT_EQ(status_of(slow), "success:true");
  EXPECT_EQ(status_of(third), "success:false");
  EXPECT_EQ(scalar("SELECT COUNT(*) FILTER (WHERE published) FROM orvalis_360_c2_integral_abc"), "1");
}

// Published rows: Ana (Azul, eligible, 2 consultations) twice under the
// same citizen (order 11 older, 13 newer), Bia (Verde, not eligible, none),
// Caio (Azul, eligible, 9 consultations). Cut-off 10/06/2025, born
// 05/01/2025: practice a is lost without a consultation in 30 days
// (deadline 04/02/2025) and met with one; b is met only by Caio.
TEST_F(IntegralStore, DashboardListAndExportOfThePublishedGeneration) {
  auto c = cur();
  EXPECT_EQ(get_integral_dashboard(c, SFX, C2, Q)["praticas"].size(), 0u);
  const std::string g = begin();
  ordered_json caio = child(15, 3, "=HYPERLINK(\"x\")", "0000000101", true, 9);
  write(g, {child(11, 1, "Ana", "0000000101", true, 2), child(13, 1, "Ana", "0000000101", true, 2),
            child(12, 2, "Bia", "0000000102", false, 0), caio});
  finish(g);

  const ordered_json dash = get_integral_dashboard(c, SFX, "C2", Q, {{"status", "success"}});
  EXPECT_EQ(dash["total_rows"], 3);
  EXPECT_EQ(dash["total_considerados"], 2);
  EXPECT_EQ(dash["total_nao_considerados"], 1);
  EXPECT_EQ(dash["praticas"][0]["alcancado"], 2);      // a: Ana and Caio
  EXPECT_EQ(dash["praticas"][0]["prazo_perdido"], 1);  // a: Bia
  EXPECT_EQ(dash["praticas"][1]["alcancado"], 1);      // b: Caio
  EXPECT_EQ(dash["situacoes"]["alcancado"], 3);
  EXPECT_EQ(dash["data_referencia"], "2025-06-10");
  EXPECT_EQ(dash["controle_atualizacao"]["status"], "success");
  EXPECT_EQ(dash["searchable"]["nu_ine_no_equipe"].size(), 2u);
  const ordered_json restricted = get_integral_dashboard(c, SFX, C2, Q, nullptr, {"0000000102", " "});
  EXPECT_EQ(restricted["total_rows"], 1);

  ordered_json request = {{"draw", "3"}, {"length", 0}, {"formData", {{"elegibilidadeForm", "todos"}}}};
  ordered_json list = get_integral_nominal(c, SFX, C2, Q, request);
  EXPECT_EQ(list["draw"], 3);
  EXPECT_EQ(list["recordsTotal"], 3);
  EXPECT_EQ(list["recordsFiltered"], 3);
  EXPECT_EQ(list["practice_summary"]["items"][1]["percentual"], 33.33);  // b: 1 of 3
  request["practice_filter"] = {{"key", " B "}, {"status", "nao_cumprido"}};
  list = get_integral_nominal(c, SFX, C2, Q, request);
  EXPECT_EQ(list["recordsFiltered"], 2);
  EXPECT_EQ(list["data"][0]["order_by"], 13);  // Ana's newer row stands for her
  request.erase("practice_filter");
  request["formData"]["elegibilidadeForm"] = "xyz";
  request["search_value"] = "Programar";
  EXPECT_EQ(get_integral_nominal(c, SFX, C2, Q, request)["recordsFiltered"], 1);  // Ana (Caio met b)
  EXPECT_EQ(get_integral_nominal(c, SFX, C2, Q, request)["recordsTotal"], 2);

  const IntegralCsvPlan plan = prepare_integral_csv(c, SFX, C2, Q, {{"formData", {{"elegibilidadeForm", "todos"}}}});
  c.execute(numbered(plan.row_sql + " ORDER BY quadrimestre_vinculo, no_cidadao, id"), plan.params);
  const db::Rows rows = c.fetchall();
  ASSERT_EQ(rows.size(), 3u);  // one row per person, every eligibility
  EXPECT_EQ(plan.meta["practices"].size(), 5u);
}

// The export read in batches of one row (each batch after the first reads
// only the fields the file shows) writes the same file as one batch of
// whole rows; so does the export written from the rows as the server's
// text, of whole rows or of the narrowed statement (its suggested actions
// as JSON text). The rows hold what a cell must take care of: formulas
// behind Unicode spaces, separators, quotes and line ends, NULLs, and each
// stored form of the suggested actions.
TEST_F(IntegralStore, ExportInBatchesWritesWhatOneBatchWrites) {
  const std::string g = begin();
  write(g, {child(11, 1, "Ana", "0000000101", true, 2), child(12, 2, "Bia", "0000000102", false, 0),
            child(13, 3, "Caio", "0000000101", true, 9), child(14, 4, "Davi", "0000000102", true, 1)});
  finish(g);
  {
    auto c = cur();
    c.execute("UPDATE orvalis_360_c2_integral_abc SET no_cidadao = E'\\u00a0=Ana', nu_micro_area = NULL, "
              "acoes_sugeridas = '{\"pratica\": \" B \", \"acao\": \"+ligar\"}' WHERE order_by = 11");
    c.execute("UPDATE orvalis_360_c2_integral_abc SET no_equipe = E'Equipe \"Norte\"; 2\\nlinha', "
              "acoes_sugeridas = '\"revisar\"' WHERE order_by = 12");
    c.execute("UPDATE orvalis_360_c2_integral_abc SET acoes_sugeridas = 'null', percentual = 12.5 WHERE order_by = 14");
    conn->commit();
  }
  auto file_of = [&](std::size_t rows, bool text, bool narrow) {
    auto c = cur();
    IntegralCsvPlan plan = prepare_integral_csv(c, SFX, C2, Q, {{"formData", {{"elegibilidadeForm", "todos"}}}});
    PracticePairs practices;
    for (const auto& p : plan.meta["practices"]) practices.emplace_back(p[0].get<std::string>(), p[1].get<std::string>());
    const IntegralCsvLayout layout = integral_csv_schema(C2, practices);
    CsvExport csv_export;
    csv_export.order = {{"quadrimestre_vinculo", false}, {"no_cidadao", false}};
    std::vector<std::string> fields = {"id", "quadrimestre_vinculo", "no_cidadao", "acoes_sugeridas"};
    for (const auto& [header, field] : layout) fields.push_back(field);
    const bool actions_text = narrow && !narrow_integral_csv(c, plan, fields).empty();
    csv_export.columns = integral_csv_columns(layout, actions_text ? StoredActions::json_text : StoredActions::value);
    csv_export.row_sql = plan.row_sql;
    csv_export.params = plan.params;
    csv_export.batch_rows = rows;
    struct Collect : http::BodyWriter {
      bool write(std::string_view chunk) override {
        text.append(chunk);
        return true;
      }
      bool open() const override { return true; }
      std::string text;
    } file;
    if (text) {
      csv_export.text_columns = integral_csv_text_columns(layout);
      db::TextRows first = keyset_text_batch(c, csv_export, std::nullopt);
      conn->rollback();
      csv_export_response(std::move(csv_export), std::move(first)).stream(file);
    } else {
      db::Rows first = keyset_batch(c, csv_export, std::nullopt);
      conn->rollback();
      csv_export_response(std::move(csv_export), std::move(first)).stream(file);
    }
    return file.text;
  };
  const std::string whole = file_of(100, false, false);
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 6) << whole;  // the header, four persons, Bia's team
  EXPECT_NE(whole.find(";2025-06-10;06/2025;Bia;"), std::string::npos) << whole;  // cut-off, month and name
  EXPECT_NE(whole.find(";'\u00a0=Ana;"), std::string::npos) << whole;              // a formula behind a space
  EXPECT_NE(whole.find(";\"Equipe \"\"Norte\"\"; 2\nlinha\";"), std::string::npos) << whole;
  EXPECT_NE(whole.find(";'+ligar;"), std::string::npos) << whole;                   // practice B's action
  EXPECT_NE(whole.find(";B: +ligar;"), std::string::npos) << whole;                 // the text of all
  EXPECT_NE(whole.find(";;revisar;"), std::string::npos) << whole;                  // Bia: no practice, one action
  EXPECT_NE(whole.find(";12.50;"), std::string::npos) << whole;                     // Davi's percentage
  EXPECT_EQ(file_of(1, false, false), whole);
  EXPECT_EQ(file_of(100, true, false), whole);
  EXPECT_EQ(file_of(1, true, false), whole);
  EXPECT_EQ(file_of(100, true, true), whole);
  EXPECT_EQ(file_of(1, true, true), whole);
  EXPECT_EQ(file_of(2, false, true), whole);
}

// The fixed-point figures of the export as the table stores them, read back
// from the server: two decimals, even where they are whole or end in zero.
TEST_F(IntegralStore, ExportWritesFixedPointFiguresAsStored) {
  const IntegralCsvLayout layout = integral_csv_schema("c3_acompanhamento_integral", {{"a", "A"}});
  const std::vector<CsvColumn> columns = integral_csv_columns(layout);
  auto text_of = [&](const ordered_json& row, const std::string& header) {
    for (const auto& c : columns)
      if (c.header == header) return common::csv_value_text(c.value(row), c.scale);
    return std::string("(sem coluna)");
  };
  struct Case {
    std::string percentual, ig;  // as the server is given them
    std::string csv_percentual, csv_ig;
  };
  for (const Case& k : {Case{"60", "12.5", "60.00", "12.50"}, Case{"33.33", "NULL", "33.33", ""},
                        Case{"0", "40", "0.00", "40.00"}}) {
    auto c = cur();
    c.execute("SELECT " + k.percentual + "::NUMERIC(6,2) AS percentual, " + k.ig +
              "::NUMERIC(6,2) AS ig_primeira_consulta, 3 AS total_alcancadas");
    const ordered_json row = *c.fetchone();
    EXPECT_EQ(text_of(row, "Percentual"), k.csv_percentual) << k.percentual;
    EXPECT_EQ(text_of(row, "IG na primeira consulta"), k.csv_ig) << k.ig;
    EXPECT_EQ(text_of(row, "Práticas alcançadas"), "3");
  }
}
