/*
 * Reads one page of a date-sorted search, including pages that start beyond the RESULT_WINDOW
 * records reachable by offset. For those, date histograms count the records ahead of the page
 * until a later starting instant brings the remaining offset within the window. The page is then
 * queried from there, checked against those counts, and its hits are grouped and sorted. The
 * requests are separate, so totals are compared between them and a mismatch ends the read with an
 * error instead of a shifted page.
 */
#include "messaging/sisreg/deep_paging.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "messaging/sisreg/group_key.hpp"
#include "messaging/sisreg/municipality.hpp"
#include "messaging/sisreg/search.hpp"

namespace quorvel::messaging::sisreg {

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// `width` is the interval's length in milliseconds and must agree with it, since a bucket's upper
// edge is computed as its key plus the width.
struct Level {
  const char* member;
  const char* interval;
  long long width;
};
// Ordered from coarse to fine, as each level splits one bucket of the level before. The loop in
// _page_position counts to 5 and must follow any change in the number of entries.
constexpr Level kLevels[] = {{"calendar_interval", "day", 86400000LL},
                             {"fixed_interval", "1h", 3600000LL},
                             {"fixed_interval", "1m", 60000LL},
                             {"fixed_interval", "1s", 1000LL},
                             {"fixed_interval", "1ms", 1LL}};

const char* const kChanged = "Os dados do SISREG mudaram durante a consulta. Consulte novamente.";

// Works on a copy, so the caller's filters stay as they were and can be narrowed afresh at each
// level.
json with_clause(json filters, json clause) {
  filters.push_back(std::move(clause));
  return filters;
}

// The date must stay the first key, ascending: skipping whole histogram buckets is only right
// while hits come in the same order. The second key orders records of the same instant.
json sort_clauses() {
  return json::array({{{"data_marcacao", {{"order", "asc"}, {"unmapped_type", "date"}}}},
                      {{"codigo_marcacao", {{"order", "asc"}, {"unmapped_type", "long"}}}}});
}

}  // namespace

const std::vector<std::string>& source_fields() {
  static const std::vector<std::string> f = {
      "codigo_solicitacao", "codigo_marcacao", "no_usuario", "cpf_usuario", "cns_usuario", "telefone",
      "data_marcacao", "status_solicitacao", "sigla_situacao", "descricao_interna_procedimento",
      "descricao_sigtap_procedimento", "descricao_procedimento", "procedimento", "codigo_unidade_executante",
      "nome_unidade_executante", "municipio_unidade_executante", "nome_profissional_executante",
      "nome_unidade_solicitante", "chave_confirmacao", "data_solicitacao", "data_confirmacao", "data_aprovacao",
      "data_atualizacao", "codigo_cid_agendado", "descricao_cid_agendado", "codigo_central_solicitante",
      "codigo_municipio", "codigo_municipio_solicitante", "co_ibge"};
  return f;
}

// Both days count whole, in UTC; an empty `end` leaves the period open above.
json period_clause(const std::string& start, const std::string& end) {
  json range = {{"gte", start + "T00:00:00.000000Z"}};
  if (!end.empty()) range["lte"] = end + "T23:59:59.999999Z";
  return {{"range", {{"data_marcacao", range}}}};
}

// `level` runs from 1 to 5. Only counts are asked for, no hits, and the total is tracked exactly
// because the caller compares it with earlier counts.
json bucket_query(const json& filters, int level) {
  const Level& l = kLevels[level - 1];
  json histogram = {{"field", "data_marcacao"}, {"min_doc_count", 1}, {l.member, l.interval}};
  return {{"size", 0},
          {"_source", false},
          {"track_total_hits", true},
          {"query", {{"bool", {{"filter", filters}}}}},
          {"aggs", {{"page_buckets", {{"date_histogram", histogram}}}}}};
}

// Say the window is 100, the offset 250, the page size 10 and the days hold 120, 80 and 90
// records. Two days are skipped, so `before` is 200 and `local` is 50; 50 + 10 fits, and the page
// is read from the third day's start at offset 50.
Position _page_position(const ReadFn& read, const json& filters, long long offset, long long page_size) {
  if (offset + page_size <= RESULT_WINDOW) return {filters, offset, std::nullopt, 0};
  json current = filters;
  long long local = offset, before = 0;
  std::optional<long long> total, expected;
  for (int level = 1; level <= 5; ++level) {
    const Buckets b = _buckets(read(bucket_query(current, level)));
    // A level's total must equal the count of the bucket it opens; otherwise records came or went
    // between the two requests.
    if (expected && b.total != *expected) throw ReportError(kChanged);
    if (!total) total = b.total;
    // The offset lies past the last record: the known total is returned, and read_page_hits
    // answers with an empty page without a further query.
    if (offset >= *total) return {filters, offset, total, 0};
    const json* stop = nullptr;
    for (const auto& bucket : b.buckets) {
      const long long n = bucket["doc_count"].get<long long>();
      // A bucket of n records holds positions 0 to n - 1, so a `local` equal to n moves on to the
      // next bucket as 0.
      if (local < n) {
        stop = &bucket;
        break;
      }
      local -= n;
      before += n;
    }
    if (!stop) throw ReportError();
    const long long key = (*stop)["key"].get<long long>();
    // Only a lower bound is added, so a page that starts near the end of a bucket runs on into the
    // following ones.
    if (local + page_size <= RESULT_WINDOW)
      return {with_clause(filters, {{"range", {{"data_marcacao", {{"gte", key}}}}}}), local, total, before};
    // The upper edge is exclusive, since that instant belongs to the next bucket. `local` already
    // counts from this bucket's start, so it carries over to the next level.
    current = with_clause(filters, {{"range", {{"data_marcacao", {{"gte", key}, {"lt", key + kLevels[level - 1].width}}}}}});
    expected = (*stop)["doc_count"].get<long long>();
  }
  // Reached when even a single millisecond holds too many records ahead of the page to fit the
  // window.
  throw ReportError("Há muitos registros no mesmo instante para acessar essa página. Reduza o período da consulta.",
                    422);
}

PageHits read_page_hits(const PageRead& p) {
  const ReadFn& read = *p.read;
  const Position pos = _page_position(read, p.filters, p.offset, p.page_size);
  if (pos.source_total && p.offset >= *pos.source_total) return {json::array(), *pos.source_total, 0};
  json body = {{"from", pos.local_offset}, {"size", p.page_size}, {"track_total_hits", true}};
  if (p.fields) body["_source"] = *p.fields;
  body["query"] = {{"bool", {{"filter", pos.page_filters}}}};
  body["sort"] = sort_clauses();
  const std::string raw = read(body);
  const Decoded d = _decode(raw);
  long long source_total = d.total;
  if (pos.source_total) {
    // The narrowed query no longer sees the skipped records: with 290 in all and 200 before, it
    // must report 90.
    if (d.total != *pos.source_total - pos.before) throw ReportError(kChanged);
    source_total = *pos.source_total;
  }
  // The hits this page must hold: a total of 23 read from offset 20 with size 10 leaves 3, and an
  // offset past the end leaves 0. A longer or shorter answer is refused.
  const long long due = std::min(p.page_size, std::max(0LL, d.total - pos.local_offset));
  if (static_cast<long long>(d.hits.size()) != due) throw ReportError();
  // Hit by hit in answer order, its identity before its municipality: the
  // first failing hit names the refusal.
  std::set<std::string> seen;
  for (const auto& hit : d.hits) {
    const std::string id = text_form(hit.contains("_id") ? hit["_id"] : json());
    if (id.empty() || !seen.insert(id).second) throw ReportError();
    if (p.belongs && !p.belongs(hit["_source"]))
      throw ReportError("A API SISREG retornou dados fora do município autorizado.");
  }
  return {d.hits, source_total, static_cast<long long>(raw.size())};
}

// Groups only the hits of this page, keeping groups in the order their first hit appears; records
// of one key that fall on another page are not joined.
GroupedPage read_grouped_page(const PageRead& p) {
  const PageHits page = read_page_hits(p);
  std::vector<std::vector<json>> groups;
  std::map<std::string, size_t> index;
  for (const auto& hit : page.hits) {
    const std::string key = group_key(hit);
    // The candidate index is the position a new group would take, so it is right only if the group
    // is appended at once when the key is new.
    auto [it, fresh] = index.emplace(key, groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(hit);
  }
  auto field_text = [](const json& hit, const char* k) {
    const json& s = hit["_source"];
    return text_form(s.contains(k) ? s[k] : json());
  };
  for (auto& g : groups) {
    std::stable_sort(g.begin(), g.end(), [&](const json& a, const json& b) {
      // Codes compare as text, so "10" sorts before "9"; the hit's _id settles equal codes.
      return std::make_tuple(field_text(a, "codigo_solicitacao"), field_text(a, "codigo_marcacao"),
                             text_form(a.contains("_id") ? a["_id"] : json())) <
             std::make_tuple(field_text(b, "codigo_solicitacao"), field_text(b, "codigo_marcacao"),
                             text_form(b.contains("_id") ? b["_id"] : json()));
    });
  }
  return {std::move(groups), page.source_total, static_cast<long long>(page.hits.size()), page.bytes_used};
}

GroupedPage load_page(const std::string& url, const std::string& authorization, const json& co_ibge,
                      const std::string& start, const std::string& end, const json& page, const json& page_size) {
  // The type checks come first because get<long long>() throws on a value that is not a number.
  if (!_integer(page) || page.get<long long>() == 0 || !_integer(page_size) || page_size.get<long long>() < 1 ||
      page_size.get<long long>() > 500)
    throw ReportError("Página ou quantidade de registros inválida.", 400);
  const long long size = page_size.get<long long>();
  // Pages count from 1: page 3 of size 50 starts at offset 100.
  const long long offset = (page.get<long long>() - 1) * size;
  const json filters = json::array({period_clause(start, end)});
  // One deadline covers the whole page, which can take six requests: five histograms and the page
  // query.
  const auto deadline = Clock::now() + std::chrono::seconds(MAX_SECONDS);
  const char* const kLate = "A consulta SISREG excedeu o tempo disponível. Tente novamente.";
  const ReadFn read = [&](const json& payload) {
    const double remaining = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (remaining <= 0) throw ReportError(kLate, 422);
    // Each request gets no more than the time left, and an answer arriving after the deadline is
    // dropped.
    std::string raw = _request_page(url, authorization, payload, std::min(QUERY_TIMEOUT_SECONDS, remaining));
    if (Clock::now() > deadline) throw ReportError(kLate, 422);
    return raw;
  };
  const json client = {{"co_ibge", co_ibge}};
  PageRead p;
  // `p` points at `read` and its check refers to `client`, both locals, so it must not outlive
  // this call.
  p.read = &read;
  p.filters = filters;
  p.offset = offset;
  p.page_size = size;
  p.fields = source_fields();
  p.belongs = [&](const json& source) { return _sisreg_hit_matches_municipality(client, source); };
  return read_grouped_page(p);
}

}  // namespace quorvel::messaging::sisreg
