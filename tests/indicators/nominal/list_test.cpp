#include "indicators/nominal/list.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "indicators/engine/load_request.hpp"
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
  o::add_search(f, {"x", "y"}, "50%");
  EXPECT_EQ(o::numbered(f.where_sql()), "WHERE a = $1 AND (x ILIKE $2 OR y ILIKE $3)");
  EXPECT_EQ(f.params().size(), 3u);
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
