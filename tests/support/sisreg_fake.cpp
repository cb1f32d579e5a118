/*
 * Answers search requests from records held in memory, over a real HTTP server on loopback. Each
 * request is parsed, recorded and shown to the hook, and only then evaluated, so what the hook
 * changes is already in that answer. Evaluation filters the records, sorts them, cuts the page
 * and, when asked, counts them by time bucket. Server threads and the test share the records, the
 * hook and the recorded requests, all under one mutex that is not recursive.
 */
#include "support/sisreg_fake.hpp"

#include <algorithm>
#include <ctime>
#include <map>

#include "support/loopback_fake.hpp"

namespace quorvel::testing {

namespace {

using json = nlohmann::ordered_json;

// Days since 1970-01-01 in the Gregorian calendar. Years are counted from March, so a leap day
// comes last and shifts no other month. For 2024-01-05: y becomes 2023, era 5, yoe 23, doy 310,
// doe 8710, and the result is 19727.
long long days_from_civil(int y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Milliseconds of an ISO text "YYYY-MM-DDTHH:MM:SS[.f...]Z".
long long parse_iso(const std::string& s) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // Parts the text lacks stay 0, so a bare date reads as midnight. A zone suffix is not looked at:
  // the time counts as UTC.
  std::sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &sec);
  long long ms = 0;
  if (auto dot = s.find('.'); dot != std::string::npos) {
    std::string frac;
    for (size_t i = dot + 1; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) frac.push_back(s[i]);
    // Padded, then cut to three digits: ".5" gives 500 and ".123456" gives 123.
    frac = (frac + "000").substr(0, 3);
    ms = std::stoll(frac);
  }
  return SisregFake::ms_of(y, mo, d, h, mi, sec, static_cast<int>(ms));
}

long long bound(const json& v, long long today) {
  if (v.is_number_integer()) return v.get<long long>();
  const std::string s = v.get<std::string>();
  if (s == "now/d") return today;
  return parse_iso(s);
}

// Lets a number equal its text form (5 and "5"); null reads as the empty text.
std::string as_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump(); }

// Handles one kind of clause per object, the first found in the order below. A clause of no known
// kind, or an empty query, matches every record.
bool matches(const SisregDoc& d, const json& clause, long long today) {
  if (clause.contains("terms")) {
    for (auto it = clause["terms"].begin(); it != clause["terms"].end(); ++it) {
      std::string field = it.key();
      const bool keyword = field.find(".keyword") != std::string::npos;
      if (keyword) field = field.substr(0, field.find(".keyword"));
      // codigo_marcacao is kept outside source, so it is taken from the record's own field. Being
      // a number there, it is also exempt from the text-only rule of keyword terms.
      json v = field == "codigo_marcacao" ? json(d.codigo_marcacao) : d.source.contains(field) ? d.source[field] : json();
      // A keyword term compares texts; a bare one also reads numbers.
      if (keyword && !v.is_string() && field != "codigo_marcacao") return false;
      bool any = false;
      for (const auto& want : it.value()) any = any || as_text(want) == as_text(v);
      if (!any) return false;
    }
    return true;
  }
  if (clause.contains("ids")) {
    for (const auto& v : clause["ids"]["values"])
      if (as_text(v) == d.id) return true;
    return false;
  }
  if (clause.contains("bool")) {
    const json& b = clause["bool"];
    if (b.contains("filter"))
      for (const auto& c : b["filter"])
        if (!matches(d, c, today)) return false;
    // At least one alternative must match, even beside a filter; an empty list matches nothing.
    if (b.contains("should")) {
      bool any = false;
      for (const auto& c : b["should"]) any = any || matches(d, c, today);
      if (!any) return false;
    }
    return true;
  }
  if (clause.contains("range")) {
    // The range must be on data_marcacao: reading an absent key of a const json is undefined.
    const json& r = clause["range"]["data_marcacao"];
    if (r.contains("gte") && d.at_ms < bound(r["gte"], today)) return false;
    if (r.contains("gt") && d.at_ms <= bound(r["gt"], today)) return false;
    if (r.contains("lt") && d.at_ms >= bound(r["lt"], today)) return false;
    if (r.contains("lte") && d.at_ms > bound(r["lte"], today)) return false;
    return true;
  }
  if (clause.contains("match_none")) return false;
  return true;
}

// A calendar interval counts as one UTC day. A fixed one not listed here gives 1 ms, so each
// distinct instant gets its own bucket.
long long interval_ms(const json& histogram) {
  if (histogram.contains("calendar_interval")) return 86400000LL;
  const std::string f = histogram["fixed_interval"].get<std::string>();
  if (f == "1h") return 3600000LL;
  if (f == "1m") return 60000LL;
  if (f == "1s") return 1000LL;
  return 1;
}

// Rounds down for negative values too (b must be positive): -1 by 1000 gives -1, where plain
// division gives 0.
long long floor_div(long long a, long long b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

}  // namespace

long long SisregFake::ms_of(int y, int mo, int d, int h, int mi, int s, int ms) {
  return ((days_from_civil(y, mo, d) * 24 + h) * 60 + mi) * 60000LL + s * 1000LL + ms;
}

std::string SisregFake::iso(long long ms) {
  const std::time_t t = static_cast<std::time_t>(floor_div(ms, 1000));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03lld", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, ms - floor_div(ms, 1000) * 1000);
  return buf;
}

SisregFake::SisregFake() {
  env_ = std::make_unique<ScopedEnv>("QUORVEL_V2_SISREG_ALLOW_LOOPBACK", "1");
  server_ = start_loopback_fake(
      [this](http::Request& req) {
        json body;
        try {
          body = json::parse(req.body);
        } catch (const std::exception&) {
          // Returns before the counter moves, so an unreadable body is neither numbered nor
          // recorded.
          return json_answer({400, R"({"error":"parse"})"});
        }
        std::function<void(SisregFake&, int, const json&)> hook;
        int n = 0;
        {
          std::lock_guard g(m_);
          n = ++requests_;
          bodies_.push_back(body);
          authorizations_.push_back(req.headers.value("authorization"));
          hook = hook_;
        }
        // Runs on a copy, with the mutex released: a hook that calls set_docs or add_doc would
        // otherwise deadlock.
        if (hook) hook(*this, n, body);
        auto [status, text] = evaluate(body);
        return json_answer({status, text});
      },
      4);
  base_ = loopback_base(*server_);
  // Midnight UTC of the day of construction; it does not move on by itself if a test runs past
  // midnight.
  today_ms_ = floor_div(static_cast<long long>(std::time(nullptr)) * 1000, 86400000LL) * 86400000LL;
}

// server_ is declared first and so destroyed last; without this stop, the mutex and the records
// would be gone before it.
SisregFake::~SisregFake() { server_->stop(); }

std::string SisregFake::url() const { return base_ + "/sisreg/_search"; }

void SisregFake::set_docs(std::vector<SisregDoc> docs) {
  std::lock_guard g(m_);
  docs_ = std::move(docs);
}

void SisregFake::add_doc(SisregDoc doc) {
  std::lock_guard g(m_);
  docs_.push_back(std::move(doc));
}

void SisregFake::set_today_ms(long long ms) {
  std::lock_guard g(m_);
  today_ms_ = ms;
}

void SisregFake::on_request(std::function<void(SisregFake&, int, const json&)> hook) {
  std::lock_guard g(m_);
  hook_ = std::move(hook);
}

std::vector<json> SisregFake::bodies() {
  std::lock_guard g(m_);
  return bodies_;
}

// Entry i belongs to the same request as entry i of bodies(), since both are added under one lock.
std::vector<std::string> SisregFake::authorizations() {
  std::lock_guard g(m_);
  return authorizations_;
}

std::pair<int, std::string> SisregFake::evaluate(const json& body) {
  std::vector<const SisregDoc*> hits;
  // Held to the end because hits points into docs_, which a concurrent add_doc could reallocate.
  std::lock_guard g(m_);
  const json query = body.value("query", json::object());
  const bool none = query.contains("match_none");
  for (const auto& d : docs_) {
    if (none) break;
    if (matches(d, query, today_ms_)) hits.push_back(&d);
  }
  std::sort(hits.begin(), hits.end(), [](const SisregDoc* a, const SisregDoc* b) {
    return std::tie(a->at_ms, a->codigo_marcacao) < std::tie(b->at_ms, b->codigo_marcacao);
  });
  const long long from = body.value("from", 0LL), size = body.value("size", 10LL);
  // Checked whatever the number of hits: from 9990 with size 10 passes, with size 11 it is
  // refused.
  if (from + size > 10000) {
    return {400, R"({"error":{"root_cause":[{"type":"illegal_argument_exception","reason":"Result window is too large, from + size must be less than or equal to: [10000]"}]},"status":400})"};
  }
  json out = {{"took", 1},
              {"timed_out", false},
              {"_shards", {{"total", 1}, {"successful", 1}, {"skipped", 0}, {"failed", 0}}},
              {"hits", {{"total", {{"value", hits.size()}, {"relation", "eq"}}}, {"hits", json::array()}}}};
  for (long long k = from; k < static_cast<long long>(hits.size()) && k < from + size; ++k) {
    const SisregDoc& d = *hits[k];
    json source = d.source;
    // Written over whatever source holds, so the answer agrees with the values used to filter and
    // sort.
    source["data_marcacao"] = iso(d.at_ms);
    source["codigo_marcacao"] = d.codigo_marcacao;
    if (body.contains("_source") && body["_source"].is_array()) {
      json kept = json::object();
      for (const auto& f : body["_source"])
        if (source.contains(f.get<std::string>())) kept[f.get<std::string>()] = source[f.get<std::string>()];
      source = kept;
    }
    out["hits"]["hits"].push_back({{"_index", "sisreg"}, {"_id", d.id}, {"_score", nullptr}, {"_source", source}});
  }
  if (body.contains("aggs")) {
    const json& histogram = body["aggs"]["page_buckets"]["date_histogram"];
    const long long width = interval_ms(histogram);
    std::map<long long, long long> counts;
    // Counts all the hits, not just the page. With a width of 3600000, an instant of 5400000 falls
    // under key 3600000. Intervals without hits get no bucket, and the map keeps the keys
    // ascending.
    for (const auto* d : hits) ++counts[floor_div(d->at_ms, width) * width];
    json buckets = json::array();
    for (const auto& [key, n] : counts)
      buckets.push_back({{"key_as_string", iso(key)}, {"key", key}, {"doc_count", n}});
    out["aggregations"] = {{"page_buckets", {{"buckets", buckets}}}};
  }
  return {200, out.dump()};
}

}  // namespace quorvel::testing
