/*
 * Checks how one page of SISREG records becomes report rows. build_page loads the records from the
 * fake, passes each source through normalize, hands the resulting rows to mark once, and then
 * merges the records of one visit into a single row. The helper request supplies both callbacks,
 * and its seen pointer lets a test look at the rows as they were before merging.
 */
#include "messaging/sisreg/report_page.hpp"

#include <gtest/gtest.h>

#include "messaging/sisreg/group_key.hpp"
#include "messaging/sisreg/search.hpp"
#include "support/sisreg_fake.hpp"

namespace sr = quorvel::messaging::sisreg;
using json = nlohmann::ordered_json;
using quorvel::testing::SisregDoc;
using quorvel::testing::SisregFake;

namespace {

SisregDoc rec(const std::string& id, long long n, const std::string& request, long long at, const std::string& cns,
              json procedure) {
  SisregDoc d;
  d.id = id;
  d.at_ms = at;
  d.codigo_marcacao = n;
  d.source = {{"codigo_solicitacao", request},
              {"cns_usuario", cns},
              {"codigo_unidade_executante", "2345678"},
              {"status_solicitacao", "SOLICITAO / AUTORIZADA / REGULADOR"},
              {"codigo_municipio", "3550308"}};
  // A null procedure leaves the field out altogether, which differs from sending a null value.
  if (!procedure.is_null()) d.source["procedimento"] = procedure;
  return d;
}

sr::ReportPageRequest request(SisregFake& fake, std::vector<json>* seen, json page, json size) {
  sr::ReportPageRequest r;
  r.url = fake.url();
  r.authorization = "Basic eA==";
  r.scope = "Cidade";
  r.co_ibge = "3550308";
  r.start = "2026-03-01";
  r.page = page;
  r.page_size = size;
  // Only the two codes survive normalize, so the procedures in the merged rows must come from the
  // raw source.
  r.normalize = [](json source) { return json{{"codigo_solicitacao", source["codigo_solicitacao"]},
                                              {"codigo_marcacao", source["codigo_marcacao"]}}; };
  // The rows are changed in place, and build_page reads the flags afterwards. seen is captured as
  // a pointer, so the vector must outlive the call; a null pointer skips the copy.
  r.mark = [seen](const json& scope, std::vector<json>& rows, const std::string& source, const std::string& from) {
    EXPECT_EQ(scope, "Cidade");
    EXPECT_EQ(source, "sisreg");
    EXPECT_EQ(from, "2026-03-01");
    // The second record of a visit was sent with another time; the third was delivered.
    for (size_t k = 0; k < rows.size(); ++k) {
      if (rows[k]["codigo_marcacao"] == 2) rows[k]["message_time_mismatch"] = true;
      if (rows[k]["codigo_marcacao"] == 3) rows[k]["whatsapp_entregue"] = true;
    }
    if (seen) *seen = rows;
  };
  return r;
}

TEST(SisregReportPage, VisitsMergeWithinThePage) {
  SisregFake fake;
  const long long at = SisregFake::ms_of(2026, 3, 2, 9);
  // a, b and c share patient, minute, unit and status, so they form one visit; d and e are other
  // patients, one and two minutes later. Five records thus give three rows.
  fake.set_docs({rec("a", 1, "10", at, "700000000000001", " ECG "), rec("b", 2, "9", at, "700000000000001", "ECG"),
                 rec("c", 3, "10", at, "700000000000001", "ecg"), rec("d", 4, "", at + 60000, "700000000000002",
                                                                      nullptr),
                 rec("e", 5, "12", at + 120000, "700000000000003", 123)});
  std::vector<json> seen;
  const json p = sr::build_page(request(fake, &seen, 1, 10));
  EXPECT_EQ(seen.size(), 5u);
  ASSERT_EQ(p["rows"].size(), 3u);
  const json& visit = p["rows"][0];
  EXPECT_EQ(visit["_source_record_id"], "b");  // the mismatched member
  // Names are trimmed and repeats dropped, but letter case still counts, so three records give two
  // names. procedure_count stays 3.
  EXPECT_EQ(visit["procedures"], json::array({"ECG", "ecg"}));
  EXPECT_EQ(visit["procedure_count"], 3);
  EXPECT_EQ(visit["group_solicitation_ids"], json::array({"10", "9"}));  // text order: 10 before 9
  // Markings follow the order of their requests: 1 and 3 belong to request 10, and 2 belongs to
  // request 9.
  EXPECT_EQ(visit["group_marking_ids"], json::array({"1", "3", "2"}));
  EXPECT_EQ(visit["message_time_mismatch_count"], 1);
  EXPECT_EQ(visit["message_sent_count"], 1);
  // Built by hand without the procedure, municipality or marking code, so the match shows that
  // none of them enters the key. It must stay equal to the key made from the raw record, as a
  // resend finds the visit by it.
  const json first_hit = {{"_id", "a"},
                          {"_source", {{"codigo_solicitacao", "10"}, {"cns_usuario", "700000000000001"},
                                       {"data_marcacao", SisregFake::iso(at)}, {"codigo_unidade_executante", "2345678"},
                                       {"status_solicitacao", "SOLICITAO / AUTORIZADA / REGULADOR"}}}};
  EXPECT_EQ(visit["resend_group_key"], sr::group_key(first_hit));
  EXPECT_EQ(p["rows"][1]["procedures"], json::array());
  EXPECT_EQ(p["rows"][1]["group_solicitation_ids"], json::array());
  EXPECT_EQ(p["rows"][2]["procedures"], json::array({"123"}));
  EXPECT_EQ(p["returned"], 3);
  EXPECT_EQ(p["source_returned"], 5);
  EXPECT_EQ(p["total_pages"], 1);
  EXPECT_EQ(p["grouping_scope"], "page");
  EXPECT_EQ(p["data_fim"], "");
}

TEST(SisregReportPage, TotalPagesAndEmptyPages) {
  SisregFake fake;
  const long long at = SisregFake::ms_of(2026, 3, 2, 9);
  // Pages are records divided by 10, rounded up, and at least 1: 25 gives 3, 30 still gives 3, and
  // 31 gives 4. The total counts source records, not merged rows.
  for (const auto& [records, pages] : std::vector<std::pair<int, int>>{{0, 1}, {25, 3}, {30, 3}, {31, 4}}) {
    std::vector<SisregDoc> docs;
    for (int k = 0; k < records; ++k)
      docs.push_back(rec("r" + std::to_string(k), 100 + k, std::to_string(k), at + k, std::to_string(700000000000100LL + k), nullptr));
    fake.set_docs(docs);
    // Starts with one entry, so finding it empty later proves that mark was called even for a page
    // with no rows.
    std::vector<json> seen = {json::object()};
    const json p = sr::build_page(request(fake, &seen, 9, 10));  // past the end
    EXPECT_EQ(p["total_pages"], pages) << records;
    EXPECT_EQ(p["total"], records);
    EXPECT_TRUE(p["rows"].empty());
    EXPECT_TRUE(seen.empty());  // marked once, with no rows
  }
  EXPECT_THROW(sr::build_page(request(fake, nullptr, 1, 501)), sr::ReportError);
}

}  // namespace
