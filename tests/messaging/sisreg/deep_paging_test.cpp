/*
 * Checks how a page of the SISREG search is reached when it ends beyond the 10,000 records that
 * can be read directly, and how search answers are validated. The paging tests fill a SisregFake
 * with numbered records, call load_page through page_of, then compare both the page and the
 * request bodies the fake kept. In march_period a record's number is its place in time order, so
 * an id such as h25000 shows at once which offset was read. The last two tests pass answer texts
 * and addresses straight to the checking functions.
 */
#include "messaging/sisreg/deep_paging.hpp"

#include <gtest/gtest.h>

#include "messaging/sisreg/search.hpp"
#include "support/sisreg_fake.hpp"

namespace sr = quorvel::messaging::sisreg;
using json = nlohmann::ordered_json;
using quorvel::testing::SisregDoc;
using quorvel::testing::SisregFake;

namespace {

constexpr const char* kIbge = "3550308";

SisregDoc record(long long n, long long at_ms) {
  SisregDoc d;
  d.id = "h" + std::to_string(n);
  d.at_ms = at_ms;
  d.codigo_marcacao = n;
  // The patient number follows n, so records with different n never merge into one group.
  d.source = {{"codigo_solicitacao", std::to_string(900000 + n)},
              {"cns_usuario", std::to_string(700000000000000LL + n)},
              {"codigo_unidade_executante", "2345678"},
              {"status_solicitacao", "SOLICITAO / AUTORIZADA / REGULADOR"},
              {"codigo_municipio", kIbge}};
  return d;
}

// `count` records spread evenly over [start, start + span).
void spread(std::vector<SisregDoc>& docs, long long start, long long span, long long count) {
  // The number is the vector's size before the push, so it runs on across calls. Multiplying
  // before dividing keeps the steps even: 6,000 records over 3,600,000 ms fall 600 ms apart, and k
  // < count keeps the last one inside the span.
  for (long long k = 0; k < count; ++k) docs.push_back(record(static_cast<long long>(docs.size()), start + k * span / count));
}

// 1 to 3 March 2025: 5,000 records on the 1st, 30,000 on the 2nd (6,000
// from 08:00, 8,000 from 09:00, 9,000 from 10:00, 7,000 from 11:00) and
// 5,000 on the 3rd. Records are numbered in the API's order.
std::vector<SisregDoc> march_period() {
  // Counted from zero, the four hours of the 2nd start at records 5,000, 11,000, 19,000 and
  // 28,000, and the 3rd starts at 35,000. The ids, offsets and totals expected below rest on these
  // positions.
  std::vector<SisregDoc> docs;
  const long long hour = 3600000LL;
  spread(docs, SisregFake::ms_of(2025, 3, 1, 8), 8 * hour, 5000);
  spread(docs, SisregFake::ms_of(2025, 3, 2, 8), hour, 6000);
  spread(docs, SisregFake::ms_of(2025, 3, 2, 9), hour, 8000);
  spread(docs, SisregFake::ms_of(2025, 3, 2, 10), hour, 9000);
  spread(docs, SisregFake::ms_of(2025, 3, 2, 11), hour, 7000);
  spread(docs, SisregFake::ms_of(2025, 3, 3, 8), 8 * hour, 5000);
  return docs;
}

// page and size are json so that the refusal cases can pass text or a real number.
sr::GroupedPage page_of(SisregFake& fake, const json& page, const json& size) {
  return sr::load_page(fake.url(), "Basic dXNlcjpzZW5oYQ==", json(kIbge), "2025-03-01", "2025-03-03", page, size);
}

TEST(SisregDeepPaging, PageBeyondTheWindowIsFoundByDayThenHour) {
  SisregFake fake;
  fake.set_docs(march_period());
  // The offset is 250 * 100 = 25,000. Taking off the 5,000 records of the 1st leaves 20,000 within
  // the 2nd, still too deep, so its hours are counted; the 6,000 + 8,000 before 10:00 leave the
  // 6,000 expected as from.
  const auto p = page_of(fake, 251, 100);
  EXPECT_EQ(p.source_total, 40000);
  EXPECT_EQ(p.source_returned, 100);
  ASSERT_EQ(p.groups.size(), 100u);  // one patient per record
  // Records 25,000 to 25,099 of the period, in order.
  for (size_t k = 0; k < p.groups.size(); ++k) EXPECT_EQ(p.groups[k][0]["_id"], "h" + std::to_string(25000 + k));

  const auto bodies = fake.bodies();
  ASSERT_EQ(bodies.size(), 3u);  // days, hours of 2 March, the page
  EXPECT_EQ(bodies[0]["aggs"]["page_buckets"]["date_histogram"]["calendar_interval"], "day");
  EXPECT_EQ(bodies[1]["aggs"]["page_buckets"]["date_histogram"]["fixed_interval"], "1h");
  const long long march2 = SisregFake::ms_of(2025, 3, 2);
  EXPECT_EQ(bodies[1]["query"]["bool"]["filter"][1]["range"]["data_marcacao"],
            json({{"gte", march2}, {"lt", march2 + 86400000LL}}));
  EXPECT_EQ(bodies[2]["from"], 6000);
  EXPECT_EQ(bodies[2]["size"], 100);
  // There is a lower bound but no upper one, so a page that starts near the end of an hour can run
  // on into the next.
  EXPECT_EQ(bodies[2]["query"]["bool"]["filter"][1]["range"]["data_marcacao"],
            json({{"gte", SisregFake::ms_of(2025, 3, 2, 10)}}));
  EXPECT_EQ(bodies[2]["_source"].size(), sr::source_fields().size());
  for (const auto& a : fake.authorizations()) EXPECT_EQ(a, "Basic dXNlcjpzZW5oYQ==");
}

TEST(SisregDeepPaging, PagesInsideTheWindowAndPastTheEnd) {
  SisregFake fake;
  fake.set_docs(march_period());
  // The last page that ends at the window is read directly.
  auto p = page_of(fake, 20, 500);
  EXPECT_EQ(fake.bodies().size(), 1u);
  // 19 * 500 = 9,500, and 9,500 + 500 = 10,000 just fits the window, so nothing is counted first.
  EXPECT_EQ(fake.bodies()[0]["from"], 9500);
  EXPECT_EQ(p.groups.front()[0]["_id"], "h9500");
  // Past the end, beyond the window: one bucket query, no page query.
  p = page_of(fake, 81, 500);
  // Offset 80 * 500 = 40,000 equals the total, which the day counts already show. The other body
  // is from the first call.
  EXPECT_EQ(fake.bodies().size(), 2u);
  EXPECT_EQ(p, (sr::GroupedPage{{}, 40000, 0, 0}));
  // The last record exactly: counted across the days, then read.
  p = page_of(fake, 40000, 1);
  // Offset 39,999 less the 35,000 records of the first two days is 4,999 within the 3rd, shallow
  // enough without counting hours.
  ASSERT_EQ(p.groups.size(), 1u);
  EXPECT_EQ(p.groups[0][0]["_id"], "h39999");
}

TEST(SisregDeepPaging, RefusesChangedForeignAndBadPages) {
  struct Case {
    const char* what;
    std::function<void(SisregFake&, int, const json&)> hook;
    json page, size;
    std::string message;
    int status;
  };
  // Page 251 starts at 10:40, so a record added at 11:30 leaves its 100 hits unchanged and only
  // counts can reveal it. In the first case the range from 10:00 holds 21,001 records instead of
  // 21,000; in the second the hours add up to 30,001 against a day count of 30,000.
  const Case cases[] = {
      {"a record added after the counting", [](SisregFake& f, int n, const json&) {
         if (n == 3) f.add_doc(record(99999, SisregFake::ms_of(2025, 3, 2, 11, 30)));
       }, 251, 100, "Os dados do SISREG mudaram durante a consulta. Consulte novamente.", 503},
      {"a record added while narrowing", [](SisregFake& f, int n, const json&) {
         if (n == 2) f.add_doc(record(99999, SisregFake::ms_of(2025, 3, 2, 11, 30)));
       }, 251, 100, "Os dados do SISREG mudaram durante a consulta. Consulte novamente.", 503},
      {"a record of another municipality", [](SisregFake& f, int n, const json&) {
         if (n == 1) {
           auto d = record(99999, SisregFake::ms_of(2025, 3, 1, 8));
           d.source["codigo_municipio"] = "5300108";
           f.add_doc(d);
         }
       }, 1, 10, "A API SISREG retornou dados fora do município autorizado.", 503},
      {"a foreign record before a repeated id", [](SisregFake& f, int n, const json&) {
         if (n == 1) {
           // The foreign record comes first and both h0 follow. Together with the reverse case
           // below, this shows that the first problem in page order decides the message.
           auto foreign = record(99999, SisregFake::ms_of(2025, 3, 1, 7));
           foreign.source["codigo_municipio"] = "5300108";
           f.add_doc(foreign);
           f.add_doc(record(0, SisregFake::ms_of(2025, 3, 1, 7, 30)));  // "h0" twice on the page
         }
       }, 1, 10, "A API SISREG retornou dados fora do município autorizado.", 503},
      {"a repeated id before a foreign record", [](SisregFake& f, int n, const json&) {
         if (n == 1) {
           // The two h0 take the first two places; the foreign record at 08:00:30 falls between h5
           // and h6, eighth on the page.
           f.add_doc(record(0, SisregFake::ms_of(2025, 3, 1, 7)));
           auto foreign = record(99999, SisregFake::ms_of(2025, 3, 1, 8, 0, 30));
           foreign.source["codigo_municipio"] = "5300108";
           f.add_doc(foreign);
         }
       }, 1, 10, "Resposta incompleta da API do SISREG. Tente novamente.", 503},
      {"page zero", nullptr, 0, 10, "Página ou quantidade de registros inválida.", 400},
      {"page given as text", nullptr, "2", 10, "Página ou quantidade de registros inválida.", 400},
      {"page size above 500", nullptr, 1, 501, "Página ou quantidade de registros inválida.", 400},
      {"page size as a real number", nullptr, 1, 10.0, "Página ou quantidade de registros inválida.", 400},
  };
  for (const auto& c : cases) {
    SisregFake fake;
    fake.set_docs(march_period());
    if (c.hook) fake.on_request(c.hook);
    try {
      page_of(fake, c.page, c.size);
      ADD_FAILURE() << c.what;
    } catch (const sr::ReportError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.what;
      EXPECT_EQ(e.status(), c.status) << c.what;
    }
  }
}

TEST(SisregDeepPaging, OneInstantTooDeepIsRefused) {
  SisregFake fake;
  std::vector<SisregDoc> docs;
  // Page 101 starts at offset 10,000. With every record on the same millisecond no finer interval
  // can split them, so the offset within the bucket never shrinks.
  for (long long k = 0; k < 10500; ++k) docs.push_back(record(k, SisregFake::ms_of(2025, 3, 2, 9)));
  fake.set_docs(docs);
  try {
    page_of(fake, 101, 100);
    ADD_FAILURE();
  } catch (const sr::ReportError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Há muitos registros no mesmo instante para acessar essa página. Reduza o período da consulta.");
    EXPECT_EQ(e.status(), 422);
  }
  EXPECT_EQ(fake.bodies().size(), 5u);
}

TEST(SisregSearchAnswers, DecodeAndBucketChecks) {
  struct Case {
    const char* body;
    bool ok;
  };
  // A total is an integer or an object marked eq, because gte gives only a lower bound and pages
  // could not be counted from it. timed_out and _shards may be absent, but when present they must
  // be well formed and report no failure.
  const Case decode[] = {
      {R"({"hits":{"total":5,"hits":[]}})", true},
      {R"({"hits":{"total":{"value":7,"relation":"eq"},"hits":[{"_id":"a","_source":{}}]}})", true},
      {R"({"hits":{"total":{"value":5},"hits":[]}})", false},
      {R"({"hits":{"total":{"value":10000,"relation":"gte"},"hits":[]}})", false},
      {R"({"hits":{"total":5.0,"hits":[]}})", false},
      {R"({"hits":{"total":0,"hits":[{"_id":"a","_source":{}}]}})", false},
      {R"({"hits":{"total":1,"hits":[{"_id":"a"}]}})", false},
      {R"({"timed_out":true,"hits":{"total":0,"hits":[]}})", false},
      {R"({"timed_out":"false","hits":{"total":0,"hits":[]}})", false},
      {R"({"_shards":{"failed":1},"hits":{"total":0,"hits":[]}})", false},
      {R"({"_shards":{},"hits":{"total":0,"hits":[]}})", false},
      {R"([])", false},
      {"", false},
  };
  for (const auto& c : decode) {
    if (c.ok) {
      EXPECT_NO_THROW(sr::_decode(c.body)) << c.body;
    } else {
      EXPECT_THROW(sr::_decode(c.body), sr::ReportError) << c.body;
    }
  }
  // Bucket counts must add up to the total, as 3 + 4 = 7, since page offsets are worked out from
  // them. The cases with a repeated key, a zero count and a negative key have correct sums, so
  // each is refused for that one reason.
  const Case buckets[] = {
      {R"({"hits":{"total":7,"hits":[]},"aggregations":{"page_buckets":{"buckets":[{"key":1000,"doc_count":3},{"key":2000,"doc_count":4}]}}})", true},
      {R"({"hits":{"total":0,"hits":[]},"aggregations":{"page_buckets":{"buckets":[]}}})", true},
      {R"({"hits":{"total":7,"hits":[]},"aggregations":{"page_buckets":{"buckets":[{"key":1000,"doc_count":3},{"key":1000,"doc_count":4}]}}})", false},
      {R"({"hits":{"total":3,"hits":[]},"aggregations":{"page_buckets":{"buckets":[{"key":1000,"doc_count":3},{"key":2000,"doc_count":0}]}}})", false},
      {R"({"hits":{"total":7,"hits":[]},"aggregations":{"page_buckets":{"buckets":[{"key":-1000,"doc_count":7}]}}})", false},
      {R"({"hits":{"total":7,"hits":[]},"aggregations":{"page_buckets":{"buckets":[{"key":1000,"doc_count":6}]}}})", false},
      {R"({"hits":{"total":5,"hits":[]},"aggregations":{"page_buckets":{"buckets":[]}}})", false},
      {R"({"hits":{"total":7,"hits":[]}})", false},
  };
  for (const auto& c : buckets) {
    if (c.ok) {
      EXPECT_NO_THROW(sr::_buckets(c.body)) << c.body;
    } else {
      EXPECT_THROW(sr::_buckets(c.body), sr::ReportError) << c.body;
    }
  }
}

TEST(SisregSearchAnswers, LoopbackAddressesNeedTheSetting) {
  // The last entry is a whole address written as one decimal number, 127 * 2^24 + 1. A private
  // network address, as in the second list, does not count as loopback.
  for (const char* url : {"http://127.0.0.1:9/x", "https://localhost/x", "http://[::1]:80/", "http://127.1.2.3/",
                          "http://user@127.0.0.1/", "http://2130706433/"})
    EXPECT_TRUE(sr::loopback_address(url)) << url;
  for (const char* url : {"https://sisreg.example.gov.br/_search", "http://10.0.0.5:9200/idx/_search"})
    EXPECT_FALSE(sr::loopback_address(url)) << url;
  try {
    sr::_request_page("http://127.0.0.1:9/_search", "x", json::object(), 1.0);
    ADD_FAILURE();
  } catch (const sr::ReportError& e) {
    EXPECT_EQ(e.status(), 422);
  }
}

}  // namespace
