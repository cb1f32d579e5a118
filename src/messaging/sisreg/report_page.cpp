/*
 * Builds one report page in a fixed order: load the grouped records, flatten them into member
 * rows, have the caller mark all rows in one call, then fold each group back into one row. The
 * flat list and the groups are matched by position, so `mark` must neither reorder nor resize the
 * list. Totals and page numbers count source records, so a page can return fewer rows than its
 * page size.
 */
#include "messaging/sisreg/report_page.hpp"

#include <algorithm>

#include "db/wait_bound.hpp"
#include "messaging/sisreg/deep_paging.hpp"
#include "messaging/sisreg/group_key.hpp"
#include "messaging/runtime/values.hpp"

namespace quorvel::messaging::sisreg {

namespace {

using json = nlohmann::ordered_json;

bool flag(const json& row, const char* k) { return row.contains(k) && row[k] == true; }

void add_distinct(json& list, const std::string& value) {
  if (value.empty()) return;
  if (std::find(list.begin(), list.end(), json(value)) == list.end()) list.push_back(value);
}

// Falls through to the next field when one is absent or its text comes out empty.
std::string procedure_name(const json& source) {
  for (const char* k : {"descricao_interna_procedimento", "descricao_sigtap_procedimento", "descricao_procedimento",
                        "procedimento"}) {
    const std::string t = _safe(json(text_form(source.contains(k) ? source[k] : json())));
    if (!t.empty()) return t;
  }
  return "";
}

}  // namespace

json build_page(const ReportPageRequest& r) {
  // The page's queries keep their own budget, not the asking request's
  // bound; the send marks read after them keep a bound of their own.
  const db::OutsideWaitBound budget{std::chrono::seconds(MAX_SECONDS)};
  const GroupedPage page = load_page(r.url, r.authorization, r.co_ibge, r.start, r.end, r.page, r.page_size);
  std::vector<json> members;
  std::vector<size_t> first_of_group;
  for (const auto& group : page.groups) {
    // Remembers where the group starts in the flat list: groups of 2 and 3 hits start at 0 and 2,
    // so the second covers indexes 2 to 4.
    first_of_group.push_back(members.size());
    for (const auto& hit : group) {
      json row = r.normalize(hit["_source"]);
      // A row that is not an object is replaced, since the keys written to it from here on need
      // one.
      if (!row.is_object()) row = json::object();
      row["_source_record_id"] = text_form(hit["_id"]);
      members.push_back(std::move(row));
    }
  }
  r.mark(r.scope, members, "sisreg", r.start);
  json rows = json::array();
  for (size_t g = 0; g < page.groups.size(); ++g) {
    const auto& hits = page.groups[g];
    const size_t from = first_of_group[g], to = from + hits.size();
    std::optional<size_t> mismatched, sent;
    long long mismatch_count = 0, sent_count = 0;
    for (size_t k = from; k < to; ++k) {
      if (flag(members[k], "message_time_mismatch")) {
        ++mismatch_count;
        if (!mismatched) mismatched = k;
      }
      if (flag(members[k], "whatsapp_entregue")) {
        ++sent_count;
        if (!sent) sent = k;
      }
    }
    // The row shown is a copy of the first mismatched member, else the first sent one, else the
    // group's first. The flags and counts set below then speak for the whole group.
    json row = members[mismatched ? *mismatched : sent ? *sent : from];
    json procedures = json::array(), requests = json::array(), bookings = json::array();
    for (const auto& hit : hits) add_distinct(procedures, procedure_name(hit["_source"]));
    for (size_t k = from; k < to; ++k) {
      add_distinct(requests, text_form(members[k].value("codigo_solicitacao", json())));
      add_distinct(bookings, text_form(members[k].value("codigo_marcacao", json())));
    }
    const long long n = static_cast<long long>(hits.size());
    row["procedures"] = procedures;
    // Counts records, not names: three hits with two distinct procedure names give 3 here and two
    // entries in "procedures".
    row["procedure_count"] = n;
    row["group_member_count"] = n;
    row["group_solicitation_ids"] = requests;
    row["group_marking_ids"] = bookings;
    row["resend_group_key"] = group_key(hits.front());
    row["message_time_mismatch"] = mismatch_count > 0;
    row["message_time_mismatch_count"] = mismatch_count;
    row["whatsapp_entregue"] = sent_count > 0;
    row["message_sent_count"] = sent_count;
    rows.push_back(std::move(row));
  }
  const long long size = r.page_size.get<long long>();
  // Rounds up: 41 records at 10 a page give 50 / 10 = 5 pages, and no records still give 1.
  const long long total_pages = std::max(1LL, (page.source_total + size - 1) / size);
  return {{"status", true},
          {"source", "sisreg"},
          {"rows", rows},
          {"total", page.source_total},
          {"returned", rows.size()},
          {"source_total", page.source_total},
          {"source_returned", page.source_returned},
          {"page", r.page},
          {"page_size", r.page_size},
          {"total_pages", total_pages},
          {"data_inicio", r.start},
          {"data_fim", r.end},
          {"grouped", true},
          {"grouping_scope", "page"},
          {"http_code", 200}};
}

}  // namespace quorvel::messaging::sisreg
