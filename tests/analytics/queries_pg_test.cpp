// Paging an analytics list: walked page by page under an order that many
// records share, every record of the period comes once; the complete export
// and the page export follow the same order.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "analytics/export_rows.hpp"
#include "analytics/service.hpp"
#include "support/synthetic_analytics.hpp"

namespace an = quorvel::analytics;
using json = nlohmann::ordered_json;

namespace quorvel::testing {
namespace {

// Beside the small fixture's March records (attendances 1 to 4, visits 1 to
// 4): attendances 101 to 123 on 12 March, the even ones of sex 1 (Feminino)
// at unit 1 and the odd ones of sex 2 (Masculino) at unit 2; visits 101 to
// 120 on 15 March with no sex, copies of visit 2.
constexpr const char* SHARED_VALUES = R"SQL(
INSERT INTO tb_fat_atendimento_individual
SELECT (jsonb_populate_record(f, jsonb_build_object('co_seq_fat_atd_ind', g, 'co_dim_tempo', 20240312,
  'co_dim_sexo', 1 + g % 2, 'co_dim_unidade_saude_1', 1 + g % 2))).*
FROM tb_fat_atendimento_individual f, generate_series(101, 123) g WHERE f.co_seq_fat_atd_ind = 1;
INSERT INTO tb_fat_visita_domiciliar
SELECT (jsonb_populate_record(f, jsonb_build_object('co_seq_fat_visita_domiciliar', g, 'co_dim_tempo', 20240315,
  'nu_uuid_ficha', NULL))).*
FROM tb_fat_visita_domiciliar f, generate_series(101, 120) g WHERE f.co_seq_fat_visita_domiciliar = 2;
ANALYZE;
)SQL";

std::vector<long long> range(long long from, long long to, long long step = 1) {
  std::vector<long long> out;
  for (long long i = from; i <= to; i += step) out.push_back(i);
  return out;
}

std::vector<long long> joined(std::vector<long long> a, const std::vector<long long>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class AnalyticsPaging : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    world_ = std::make_unique<AnalyticsWorld>();
    world_->load_small_fixture();
    world_->pec_exec(SHARED_VALUES);
  }
  static void TearDownTestSuite() { world_.reset(); }

  struct Walk {
    std::vector<long long> ids;  // in list order, every page after the other
    std::map<long long, std::string> column;  // the sorted column of each record
    long long total = 0;
    long long pages = 0;
  };

  static json page(const std::string& view, const std::string& sort, const std::string& direction, long long n) {
    an::ReportRequest r;
    r.view = view;
    r.start = "2024-03-01";
    r.end = "2024-03-31";
    r.page = n;
    r.page_size = 5;
    r.sort = sort;
    r.direction = direction;
    r.include_catalog = false;
    return an::build_report(world_->base, r)["table"];
  }

  static Walk walk(const std::string& view, const std::string& sort, const std::string& direction) {
    Walk w;
    const json first = page(view, sort, direction, 1);
    w.total = first["total"];
    w.pages = first["pages"];
    for (long long n = 1; n <= w.pages; ++n) {
      const json t = n == 1 ? first : page(view, sort, direction, n);
      for (const auto& row : t["rows"]) {
        w.ids.push_back(row["__id"]);
        if (!sort.empty()) w.column[row["__id"]] = row[sort].dump();
      }
    }
    return w;
  }

  static an::NominalExport exported(const std::string& view, const std::string& sort, const std::string& direction) {
    an::NominalExport e;
    e.view = view;
    e.start = "2024-03-01";
    e.end = "2024-03-31";
    e.sort = sort;
    e.direction = direction;
    return e;
  }

  static std::vector<long long> ids_of(an::RowSource& rows) {
    std::vector<long long> out;
    while (auto row = rows.next()) out.push_back((*row)["__id"]);
    return out;
  }

  static inline std::unique_ptr<AnalyticsWorld> world_;
};

TEST_F(AnalyticsPaging, EveryPageWalkFindsEachRecordOnce) {
  const auto attendances = joined(range(1, 4), range(101, 123));
  const auto visits = joined(range(1, 4), range(101, 120));
  struct Case {
    std::string view, sort, direction;
    std::vector<long long> records;
    // The records of one value of the sorted column, in the order the key
    // puts them (the direction of the list), and that value as drawn.
    std::string value;
    std::vector<long long> of_value;
  };
  const std::vector<Case> cases = {
      {"atendimento", "sexo", "asc", attendances, "\"Feminino\"", joined({1, 2}, range(102, 122, 2))},
      {"atendimento", "sexo", "desc", attendances, "\"Masculino\"", {123, 121, 119, 117, 115, 113, 111, 109, 107,
                                                                     105, 103, 101, 3}},
      {"atendimento", "unidade", "asc", attendances, "\"UBS Norte\"", joined({3, 4}, range(101, 123, 2))},
      {"atendimento", "", "desc", attendances, "", {}},
      {"visitas", "sexo", "asc", visits, "\"-\"", joined(range(1, 4), range(101, 120))},
      {"visitas", "", "desc", visits, "", {}},
  };
  for (const auto& c : cases) {
    const std::string label = c.view + " " + c.sort + " " + c.direction;
    const Walk w = walk(c.view, c.sort, c.direction);
    EXPECT_EQ(w.total, static_cast<long long>(c.records.size())) << label;
    EXPECT_EQ(w.pages, (w.total + 4) / 5) << label;
    std::vector<long long> sorted = w.ids;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, c.records) << label;  // each once, none left out
    std::vector<long long> of_value;
    for (long long id : w.ids)
      if (!c.value.empty() && w.column.at(id) == c.value) of_value.push_back(id);
    EXPECT_EQ(of_value, c.of_value) << label;
  }
}

TEST_F(AnalyticsPaging, ExportsFollowThePagesOrder) {
  const Walk w = walk("atendimento", "sexo", "asc");
  an::ExportSource all = an::_nominal_source(world_->base, exported("atendimento", "sexo", "asc"));
  EXPECT_EQ(ids_of(*all.rows), w.ids);

  an::NominalExport third = exported("atendimento", "sexo", "asc");
  third.page_only = true;
  third.page = 3;
  third.page_size = 5;
  an::ExportSource page = an::_nominal_source(world_->base, third);
  EXPECT_EQ(ids_of(*page.rows), std::vector<long long>(w.ids.begin() + 10, w.ids.begin() + 15));
}

}  // namespace
}  // namespace quorvel::testing
