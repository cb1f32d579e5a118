#include "indicators/nominal/list.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "indicators/engine/app.hpp"
#include "indicators/engine/load_request.hpp"
#include "indicators/nominal/person_key.hpp"
#include "support/log_capture.hpp"
#include "support/own_cluster.hpp"
#include "support/own_db.hpp"

namespace o = quorvel::indicators;
namespace http = quorvel::http;
using nlohmann::ordered_json;

TEST(NominalList, RequestKeysPagingAndSort) {
  struct Case {
    ordered_json body;
    std::int64_t limit, start, length;
  } cases[] = {
      {ordered_json::object(), 0, 0, 25},  {{{"length", 600}}, 0, 0, 500}, {{{"length", -5}}, 0, 0, 25},
      {{{"start", -10}}, 0, 0, 25},        {{{"length", 0}}, 50, 0, 50},   {{{"length", "0"}}, 50, 0, 25},
      {{{"length", " 40 "}, {"start", "5"}}, 0, 5, 40}, {{{"length", 2.9}}, 0, 0, 2},
  };
  for (const auto& c : cases) {
    auto r = o::read_nominal_request(c.body, c.limit, 25);
    EXPECT_EQ(r.start, c.start) << c.body.dump();
    EXPECT_EQ(r.length, c.length) << c.body.dump();
  }
  EXPECT_THROW(o::read_nominal_request({{"length", "abc"}}, 0, 25), o::NominalParamError);
  EXPECT_THROW(o::read_nominal_request({{"start", "2.5"}}, 0, 25), o::NominalParamError);
  auto search = o::read_nominal_request({{"search_value", "  maria "}, {"export_csv", "false"}}, 0, 25);
  EXPECT_EQ(search.search_value, "maria");
  EXPECT_TRUE(search.export_csv);  // a non-empty text is true

  o::SortMap map{{{0, "competencia"}, {1, "no_cidadao"}}, "competencia"};
  struct SortCase {
    ordered_json order;
    std::string column;
    bool desc;
  } sorts[] = {{nullptr, "competencia", false},
               {ordered_json::array(), "competencia", false},
               {{{{"column", 1}, {"dir", "desc"}}}, "no_cidadao", true},
               {{{{"column", 1}, {"dir", "DESC"}}}, "no_cidadao", false},
               {{{{"column", 7}}}, "competencia", false},
               {{{{"column", "1"}}}, "no_cidadao", false}};
  for (const auto& s : sorts) {
    auto got = o::nominal_sort(s.order, map);
    EXPECT_EQ(got.column, s.column) << s.order.dump();
    EXPECT_EQ(got.descending, s.desc) << s.order.dump();
  }
  // A list whose default is another column than the first.
  o::SortMap second{{{0, "competencia"}, {1, "no_cidadao"}}, "competencia", 1};
  EXPECT_EQ(o::nominal_sort(nullptr, second).column, "no_cidadao");
  EXPECT_EQ(o::nominal_sort({{{"dir", "desc"}}}, second).column, "no_cidadao");
  EXPECT_EQ(o::nominal_sort({{{"column", 0}}}, second).column, "competencia");
  EXPECT_THROW(o::nominal_sort({{{"column", "x"}}}, map), std::invalid_argument);
  EXPECT_THROW(o::nominal_sort(ordered_json::array({1}), map), std::invalid_argument);

  o::SqlFilter f;
  f.add("a = $?", {1});
  o::add_search(f, {"x"}, "50%");
  EXPECT_EQ(o::numbered(f.where_sql()), "WHERE a = $1 AND (x ILIKE $2)");
  EXPECT_EQ(f.params().size(), 2u);
  EXPECT_EQ(*f.params()[1].text(), "%50%%");
}

namespace {

class Collect : public http::BodyWriter {
public:
  bool write(std::string_view chunk) override {
    chunks.emplace_back(chunk);
    return true;
  }
  bool open() const override { return true; }
  std::vector<std::string> chunks;
};

}  // namespace

// Chunks of 2000 rows after the header; a failure after the first chunk
// ends the stream with an error (the server then sends no final chunk).
TEST(NominalList, CsvChunksAndTruncatedStream) {
  quorvel::testing::OwnDatabase own("qcsv");
  own.exec("CREATE TABLE rows_csv (id BIGINT PRIMARY KEY, grupo TEXT, nome TEXT)");
  own.exec("INSERT INTO rows_csv SELECT g, CASE WHEN g % 3 = 0 THEN NULL ELSE 'g' || (g % 2) END, 'nome ' || g "
           "FROM generate_series(1, 2001) g");
  o::CsvExport csv_export;
  csv_export.filename = o::nominal_csv_filename("teste_lista_nominal_");
  csv_export.columns = {o::csv_field("Grupo", "grupo"), o::csv_field("Nome", "nome")};
  csv_export.row_sql = "SELECT id, grupo, nome FROM rows_csv WHERE id > $?";
  csv_export.params = {0};
  csv_export.order = {{"grupo", false}};
  quorvel::db::Rows first;
  {
    o::LocalConnection c(0);
    first = o::keyset_batch(c.cur(), csv_export, std::nullopt);
  }
  ASSERT_EQ(first.size(), 2000u);
  auto res = o::csv_export_response(csv_export, first);
  Collect all;
  res.stream(all);
  ASSERT_EQ(all.chunks.size(), 3u);
  EXPECT_EQ(all.chunks[0], "\xEF\xBB\xBFGrupo;Nome\n");
  std::string text = all.chunks[1] + all.chunks[2];
  EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')), 2001);
  // Every row once, in the export order with nulls last.
  EXPECT_EQ(text.rfind(";nome 2001\n"), text.size() - 11);
  EXPECT_EQ(text.substr(0, 8), "g0;nome ");
  EXPECT_EQ(res.headers.value("content-disposition").rfind("attachment; filename=\"orvalis_360_teste_lista_nominal_", 0), 0u);

  // The table goes away after the first batch was read: the stream fails after its first chunks.
  auto truncated = o::csv_export_response(csv_export, first);
  own.exec("DROP TABLE rows_csv");
  Collect part;
  EXPECT_THROW(truncated.stream(part), std::exception);
  EXPECT_EQ(part.chunks.size(), 2u);  // the header and the first batch went out
}

// A batch read after the answer began, on a connection its server leaves
// silent (every process of the server held still): the file is cut within
// the batch's bound (its statement timeout, 2 s here, and its margin), after
// the rows already sent, and a line says how many went out.
TEST(NominalList, ASilentBatchIsCutWithinItsBoundAndLogged) {
  using namespace std::chrono_literals;
  quorvel::testing::OwnCluster cluster;
  quorvel::testing::ScopedEnv uri("QUORVEL_TEST_PG_URI", cluster.uri().c_str());
  quorvel::testing::ScopedEnv pool("QUORVEL_V2_DB_POOL", nullptr);
  quorvel::testing::OwnDatabase own("qcsvmudo");
  own.exec("CREATE TABLE rows_csv (id BIGINT PRIMARY KEY, nome TEXT)");
  own.exec("INSERT INTO rows_csv SELECT g, 'nome ' || g FROM generate_series(1, 2001) g");
  o::CsvExport csv_export;
  csv_export.log_label = "teste";
  csv_export.columns = {o::csv_field("Nome", "nome")};
  csv_export.row_sql = "SELECT id, nome FROM rows_csv";
  csv_export.statement_timeout_ms = 2000;
  quorvel::db::Rows first;
  {
    o::LocalConnection c(0);
    first = o::keyset_batch(c.cur(), csv_export, std::nullopt);
  }
  ASSERT_EQ(first.size(), 2000u);
  auto res = o::csv_export_response(csv_export, first);
  quorvel::testing::LogCapture capture(o::logger());
  Collect part;
  cluster.pause();
  auto ended = std::async(std::launch::async, [&] {
    try {
      res.stream(part);
    } catch (const std::exception&) {
      return true;
    }
    return false;
  });
  // Far past the bound, for a busy machine; without a bound the wait ends
  // only once the server goes on again.
  const bool in_time = ended.wait_for(30s) == std::future_status::ready;
  cluster.resume();
  ASSERT_TRUE(in_time) << "the batch waited for its silent server past its bound";
  EXPECT_TRUE(ended.get()) << "the cut file ended as whole";
  EXPECT_EQ(part.chunks.size(), 2u);  // the header and the first batch
  EXPECT_NE(capture.entry_starting("error|Exportacao CSV teste interrompida apos 2000 linha(s)"), "")
      << ::testing::PrintToString(capture.entries());
}

// A batch of wide rows goes out in pieces as its lines are written, never
// as one text of the whole batch; the pieces make the same file.
TEST(NominalList, CsvOfWideRowsGoesOutInPieces) {
  quorvel::testing::OwnDatabase own("qcsvw");
  own.exec("CREATE TABLE wide_csv (id BIGINT PRIMARY KEY, nome TEXT)");
  own.exec("INSERT INTO wide_csv SELECT g, 'nome ' || g || ' ' || repeat('x', 1000) FROM generate_series(1, 700) g");
  o::CsvExport csv_export;
  csv_export.columns = {o::csv_field("Nome", "nome")};
  csv_export.row_sql = "SELECT id, nome FROM wide_csv";
  quorvel::db::Rows first;
  {
    o::LocalConnection c(0);
    first = o::keyset_batch(c.cur(), csv_export, std::nullopt);
  }
  ASSERT_EQ(first.size(), 700u);  // one batch of ~700 KB
  Collect pieces;
  o::csv_export_response(csv_export, first).stream(pieces);
  ASSERT_GE(pieces.chunks.size(), 4u);  // the header, then at least three pieces of the batch
  std::string text;
  for (std::size_t i = 1; i < pieces.chunks.size(); ++i) {
    EXPECT_LE(pieces.chunks[i].size(), 256u * 1024 + 1100) << i;
    EXPECT_EQ(pieces.chunks[i].back(), '\n') << i;  // whole lines only
    text += pieces.chunks[i];
  }
  EXPECT_EQ(static_cast<int>(std::count(text.begin(), text.end(), '\n')), 700);
  EXPECT_EQ(text.substr(0, 7), "nome 1 ");
  EXPECT_EQ(text.find("nome 700 "), text.size() - 1010);
}

// The batches after the first read what the columns, the order and the
// masking read, as the first row holds them; a column that does not say
// what it reads keeps every field.
TEST(NominalList, CsvBatchesAfterTheFirstReadTheFieldsTheFileNeeds) {
  const ordered_json row = {{"id", 1},         {"no_cidadao", "Ana"}, {"nu_cpf", "1"}, {"extra", 2},
                            {"grupo", "g"},    {"nome", "n"},         {"flag", true}, {"detalhes", nullptr}};
  o::CsvExport csv_export;
  csv_export.order = {{"grupo", false}};
  csv_export.columns = {o::csv_field("Nome", "nome"), o::csv_quantity_when("N", "nome", "flag"),
                        o::csv_json_field("Detalhes", "detalhes")};
  EXPECT_EQ(o::csv_batch_fields(csv_export, row),
            (std::vector<std::string>{"id", "no_cidadao", "nu_cpf", "grupo", "nome", "flag", "detalhes"}));
  csv_export.columns.push_back({"Livre", [](const ordered_json&) { return ordered_json(1); }});
  EXPECT_TRUE(o::csv_batch_fields(csv_export, row).empty());
}

// The row kept for each person, worked out once before the statements: the
// same rows as the ranking inside each statement, per scope. Person 10 has
// rows 1, 2 and 6; row 3 has no citizen id but shares its fact id with row 4
// (citizen 20); row 5 has neither and stands alone.
TEST(NominalList, PersonRowsWorkedOutOnceKeepTheRankedRows) {
  quorvel::testing::OwnDatabase own("qunique");
  own.exec("CREATE TABLE rows_pk (id BIGINT PRIMARY KEY, co_cidadao BIGINT, co_fat_cidadao_pec BIGINT, "
           "competencia TEXT, grupo TEXT)");
  own.exec("INSERT INTO rows_pk VALUES (1, 10, 100, '2025-01', 'A'), (2, 10, 100, '2025-03', 'A'), "
           "(3, 0, 200, '2025-02', 'A'), (4, 20, 200, '2025-01', 'A'), (5, 0, 0, '2025-04', 'A'), "
           "(6, 10, 100, '2025-04', 'B')");
  o::LocalConnection c(0);
  auto ids_of = [&](const o::SqlFilter& f) {
    c.cur().execute(o::numbered("SELECT id FROM rows_pk " + f.where_sql() + " ORDER BY id"), f.params());
    std::vector<std::int64_t> out;
    for (const auto& r : c.cur().fetchall()) out.push_back(r["id"].get<std::int64_t>());
    return out;
  };
  o::SqlFilter group, all, ranked_group, ranked_all;
  for (o::SqlFilter* f : {&group, &ranked_group}) f->add("grupo = $?", {"A"});
  for (o::SqlFilter* f : {&all, &ranked_all}) f->add("id > $?", {0});
  o::append_nominal_unique_ids(c.cur(), "rows_pk", {}, {&group, &all});
  o::append_nominal_unique_filter(ranked_group, "rows_pk");
  o::append_nominal_unique_filter(ranked_all, "rows_pk");
  EXPECT_EQ(ids_of(group), (std::vector<std::int64_t>{2, 3, 5}));
  EXPECT_EQ(ids_of(all), (std::vector<std::int64_t>{3, 5, 6}));
  EXPECT_EQ(ids_of(group), ids_of(ranked_group));
  EXPECT_EQ(ids_of(all), ids_of(ranked_all));
  // Conditions added later narrow the kept rows without choosing others.
  group.add("competencia >= $?", {"2025-03"});
  EXPECT_EQ(ids_of(group), (std::vector<std::int64_t>{2, 5}));
  // Episodes split a person (NULL is one more episode), rows without a
  // competence lose, and the other key shapes choose as the ranking does.
  c.rollback();  // the reads above hold the table
  own.exec("ALTER TABLE rows_pk ADD COLUMN ep TEXT");
  own.exec("INSERT INTO rows_pk VALUES (7, 10, 100, NULL, 'A', 'x'), (8, 10, 100, '2025-01', 'A', 'x'), "
           "(9, 10, 100, '2025-02', 'A', NULL), (10, 0, 300, '2025-02', 'A', 'x'), (11, 0, 300, '2025-03', 'A', 'x')");
  o::NominalUniqueOptions episodes;
  episodes.episode_columns = {"ep"};
  o::NominalUniqueOptions citizen_only;
  citizen_only.identity_columns = {"co_cidadao"};
  o::NominalUniqueOptions rows_only;
  rows_only.identity_columns = {};
  struct Case {
    const char* name;
    o::NominalUniqueOptions options;
    std::vector<std::int64_t> ids;
  } cases[] = {
      // Person 10: episode NULL has rows 1, 2, 9 (2 newest), episode x rows 7, 8 (7 has no competence);
      // fact 300 has no citizen id anywhere: its own person; row 3 joins citizen 20.
      {"episodios", episodes, {2, 3, 5, 8, 11}},
      // Without the fact id, rows 3, 5, 10 and 11 stand alone.
      {"so cidadao", citizen_only, {2, 3, 4, 5, 10, 11}},
      {"sem chave", rows_only, {1, 2, 3, 4, 5, 7, 8, 9, 10, 11}},
  };
  for (const auto& k : cases) {
    o::SqlFilter keyed, ranked;
    for (o::SqlFilter* f : {&keyed, &ranked}) f->add("grupo = $?", {"A"});
    o::append_nominal_unique_ids(c.cur(), "rows_pk", k.options, {&keyed});
    o::append_nominal_unique_filter(ranked, "rows_pk", k.options);
    EXPECT_EQ(ids_of(keyed), k.ids) << k.name;
    EXPECT_EQ(ids_of(ranked), k.ids) << k.name;
  }

  // An empty scope keeps nothing.
  o::SqlFilter none;
  none.add("grupo = $?", {"Z"});
  o::append_nominal_unique_ids(c.cur(), "rows_pk", {}, {&none});
  EXPECT_TRUE(ids_of(none).empty());
}

// The search over several texts finds exactly the rows one ILIKE per text
// finds: letters of any case, accented capitals, NULLs, the user's own
// wildcards (never across two texts) and texts that hold the joining mark.
TEST(NominalList, SearchOverSeveralTextsFindsWhatEachTextsOwnTestFinds) {
  quorvel::testing::OwnDatabase own("qsearch");
  own.exec("CREATE TABLE busca (id BIGINT PRIMARY KEY, nome TEXT, equipe TEXT, detalhes JSONB)");
  own.exec("INSERT INTO busca VALUES (1, 'JOÃO DA SILVA', 'Equipe Azul', '{\"ine\": \"0001\"}'), "
           "(2, 'maria souza', NULL, '{}'), (3, NULL, 'SILVEIRA', NULL), (4, 'Ana', 'Bela', '{\"ine\": \"50%\"}'), "
           "(5, 'ab' || chr(1) || 'cd', 'x', '{}'), (6, 'Zé', 'ÁGUA', '{\"ine\": \"sil\"}')");
  o::LocalConnection c(0);
  auto ids_of = [&](const std::string& where, const quorvel::db::Params& params) {
    c.cur().execute(o::numbered("SELECT id FROM busca " + where + " ORDER BY id"), params);
    std::vector<std::int64_t> out;
    for (const auto& r : c.cur().fetchall()) out.push_back(r["id"].get<std::int64_t>());
    return out;
  };
  const std::vector<std::string> texts = {"nome", "equipe", "detalhes->>'ine'"};
  struct Case {
    std::string text;
    std::vector<std::int64_t> ids;
  } cases[] = {
      {"silva", {1}},     {"SIL", {1, 3, 6}}, {"joão", {1}},   {"água", {6}},  {"a%b", {5}},  // row 4 has "a" and "b" only in two texts
      {"an_", {4}},        {"50%", {4}},      {"b" + std::string(1, '\x01') + "c", {5}},
      {"zé", {6}},         {"azul", {1}},     {"nada", {}},
  };
  for (const auto& k : cases) {
    o::SqlFilter joined;
    o::add_search(joined, texts, k.text);
    std::string each;
    quorvel::db::Params values;
    for (const auto& t : texts) {
      each += (each.empty() ? "" : " OR ") + t + " ILIKE $?";
      values.emplace_back("%" + k.text + "%");
    }
    EXPECT_EQ(ids_of(joined.where_sql(), joined.params()), k.ids) << k.text;
    EXPECT_EQ(ids_of("WHERE " + each, values), k.ids) << k.text;
  }
}

// The mark of a scope's rows moves with every row added, removed or changed
// in what the choice reads (ids, person keys, competence, NULL or not), and
// stays when only other columns change.
TEST(NominalList, TheChoiceMarkMovesWithEveryRowTheChoiceReads) {
  quorvel::testing::OwnDatabase own("qmark");
  own.exec("CREATE TABLE marca (id BIGINT PRIMARY KEY, co_cidadao BIGINT, co_fat_cidadao_pec BIGINT, "
           "competencia TEXT, grupo TEXT, nome TEXT)");
  own.exec("INSERT INTO marca VALUES (1, 10, 100, '2025-01', 'A', 'a'), (2, 10, 100, '2025-02', 'A', 'b'), "
           "(3, NULL, 200, '2025-01', 'A', 'c'), (4, 30, 300, '2025-01', 'B', 'd')");
  o::SqlFilter scope;
  scope.add("grupo = $?", {"A"});
  auto mark = [&] {
    o::LocalConnection c(0);
    return o::nominal_choice_mark(c.cur(), "marca", {}, scope);
  };
  const std::string first = mark();
  EXPECT_EQ(first.substr(0, 2), "3:");
  own.exec("UPDATE marca SET nome = 'z'");
  own.exec("UPDATE marca SET co_cidadao = 99 WHERE grupo = 'B'");
  EXPECT_EQ(mark(), first);
  const char* changes[][2] = {
      {"UPDATE marca SET co_cidadao = 11 WHERE id = 1", "UPDATE marca SET co_cidadao = 10 WHERE id = 1"},
      {"UPDATE marca SET co_cidadao = 0 WHERE id = 3", "UPDATE marca SET co_cidadao = NULL WHERE id = 3"},
      {"UPDATE marca SET competencia = NULL WHERE id = 2", "UPDATE marca SET competencia = '2025-02' WHERE id = 2"},
      {"UPDATE marca SET co_fat_cidadao_pec = 101 WHERE id = 2",
       "UPDATE marca SET co_fat_cidadao_pec = 100 WHERE id = 2"},
      // Two rows swapping their competences.
      {"UPDATE marca SET competencia = CASE id WHEN 1 THEN '2025-02' ELSE '2025-01' END WHERE id IN (1, 2)",
       "UPDATE marca SET competencia = CASE id WHEN 1 THEN '2025-01' ELSE '2025-02' END WHERE id IN (1, 2)"},
      {"UPDATE marca SET grupo = 'A' WHERE id = 4", "UPDATE marca SET grupo = 'B' WHERE id = 4"},
      {"DELETE FROM marca WHERE id = 3", "INSERT INTO marca VALUES (3, NULL, 200, '2025-01', 'A', 'c')"},
      {"UPDATE marca SET id = 5 WHERE id = 3", "UPDATE marca SET id = 3 WHERE id = 5"},
  };
  for (const auto& [change, undo] : changes) {
    own.exec(change);
    EXPECT_NE(mark(), first) << change;
    own.exec(undo);
    EXPECT_EQ(mark(), first) << undo;
  }
}
