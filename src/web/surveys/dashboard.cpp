/*
 * Builds the satisfaction survey dashboard as one JSON answer. The handler checks access, turns
 * the request into a scope and hands it to satisfaction_dashboard, which loads the survey rows,
 * walks the completed attendances joining each to its survey through a RowRef, and last adds the
 * surveys that no attendance claimed. Every row goes into one Tally, which keeps counters, four
 * group maps and the answer comments, and works out averages, rates and sorted lists once reading
 * is over. The survey rows must outlive the walk, since the join keeps pointers into them.
 */
#include "web/surveys/dashboard.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/rounding.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/ascii.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "web/admin/branding.hpp"
#include "web/admin/sisreg_report.hpp"
#include "web/surveys/answers.hpp"
#include "web/surveys/survey_query.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

// A shared null with static lifetime, so that an absent key can be returned or passed by reference
// without dangling.
const json& null_value() {
  static const json n;
  return n;
}

std::string text_of(const json& v) {
  if (v.is_null()) return "";
  return v.is_string() ? v.get<std::string>() : common::to_text(v);
}

// Python truthiness of a stored value: what "empty" means for a row's field.
bool empty_value(const json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return !v.get<bool>();
  // Zero counts as empty, so a date field holding 0 makes RowRef::date move on to created_at.
  if (v.is_number()) return v.get<double>() == 0.0;
  return v.empty();
}

// One merged row: the attendance's own keys win over its survey's.
struct RowRef {
  // Borrowed pointers, either of which may be null; attendance stays unset for a survey whose
  // attendance was not read. Both objects must outlive the RowRef and the references it returns.
  const json* survey = nullptr;
  const json* attendance = nullptr;

  const json& get(const char* key) const {
    // Presence decides, not content: an attendance key that holds null still hides the survey's
    // value.
    if (attendance && attendance->contains(key)) return (*attendance)[key];
    if (survey && survey->contains(key)) return (*survey)[key];
    return null_value();
  }
  // The status comes from the survey alone, so a "status" key on the attendance has no effect. An
  // empty one reads as "not_sent" when there is an attendance and stays empty for a lone survey,
  // which Tally::add then counts as pending unless it was answered.
  std::string status() const {
    if (!attendance) return survey ? text_of(survey->value("status", json())) : "";
    const std::string s = survey ? text_of(survey->value("status", json())) : "";
    return s.empty() ? "not_sent" : s;
  }
  // The survey's non-empty created_at comes first here, ahead of the attendance-wins rule of get.
  // Without it an attendance row falls back to atendimento_data, and a lone survey to whatever
  // created_at holds, possibly null.
  const json& created_at() const {
    if (survey && survey->contains("created_at") && !empty_value((*survey)["created_at"])) {
      return (*survey)["created_at"];
    }
    if (attendance) return get("atendimento_data");
    return survey ? get("created_at") : null_value();
  }
  // This date places a row in the day and month groups and orders its comment.
  const json& date() const {
    const json& d = get("atendimento_data");
    return empty_value(d) ? created_at() : d;
  }
};

// Scores have their own count because an unscored row belongs in total but must not pull the
// average down. With scores 5 and 4 and one unscored row, total is 3 and the average 9 / 2 = 4.5.
struct Group {
  std::string label;
  long long total = 0, responded = 0, score_sum = 0, score_count = 0;
};
using GroupMap = std::map<std::string, Group, std::less<>>;

// seq is the order in which rows were tallied and settles ties between equal sort keys. record is
// finished JSON holding its own copies, so the source row may go away.
struct Comment {
  long long sort_key = 0;
  std::size_t seq = 0;
  json record;
};

// Wall-clock microseconds of an ISO date or date-time (its UTC offset
// dropped); the earliest time when it cannot be read.
long long sort_key_of(const json& value) {
  constexpr long long EARLIEST = -62135596800LL * 1000000LL;  // 0001-01-01 00:00
  if (empty_value(value)) return EARLIEST;
  // Static, so the pattern is compiled once and not for each comment. Time, seconds, fraction and
  // offset are optional; leftover text or a fraction beyond six digits fails the match and gives
  // EARLIEST.
  static const std::regex iso(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,6}))?)?(?:Z|[+-]\d{2}(?::?\d{2})?)?)?$)");
  std::smatch m;
  const std::string text = text_of(value);
  if (!std::regex_match(text, m, iso)) return EARLIEST;
  const std::chrono::year_month_day ymd{std::chrono::year{std::stoi(m[1])},
                                        std::chrono::month{static_cast<unsigned>(std::stoi(m[2]))},
                                        std::chrono::day{static_cast<unsigned>(std::stoi(m[3]))}};
  // The pattern checks digits only, so 2024-02-30 gets this far and is turned away here.
  if (!ymd.ok()) return EARLIEST;
  const long long days = std::chrono::sys_days(ymd).time_since_epoch().count();
  const long long h = m[4].matched ? std::stoll(m[4]) : 0, mi = m[5].matched ? std::stoll(m[5]) : 0,
                  s = m[6].matched ? std::stoll(m[6]) : 0;
  long long us = 0;
  if (m[7].matched) {
    std::string f = m[7].str();
    // Padding on the right turns the fraction into microseconds: ".5" becomes "500000", not 5.
    f.resize(6, '0');
    us = std::stoll(f);
  }
  // For "1970-01-02 01:02:03" days is 1, which gives 25 hours, 1502 minutes and 90123 seconds, so
  // 90123000000 microseconds.
  return ((days * 24 + h) * 60 + mi) * 60 * 1000000LL + s * 1000000LL + us;
}

// The group of `key` ("Nao informado" when empty), created with the label
// that `label_of` gives, counting one more row.
template <class LabelOf>
Group& add_group(GroupMap& target, std::string_view key, std::optional<int> score, bool responded,
                 const LabelOf& label_of) {
  if (key.empty()) key = "Nao informado";
  // The map's std::less<> lets find take the string_view, so a std::string key is built only for a
  // new group. The label is set at that moment and later rows leave it alone.
  auto it = target.find(key);
  if (it == target.end()) {
    it = target.emplace(std::string(key), Group{}).first;
    it->second.label = label_of(key);
  }
  Group& g = it->second;
  g.total += 1;
  if (responded) g.responded += 1;
  if (score) {
    g.score_sum += *score;
    g.score_count += 1;
  }
  return g;
}

Group& add_group(GroupMap& target, std::string_view key, std::optional<int> score, bool responded) {
  return add_group(target, key, score, responded, [](std::string_view k) { return std::string(k); });
}

// The day and month groups of a row's date: "%Y-%m-%d" / "%d/%m" and
// "%Y-%m" / "%m/%Y" of its text, "Sem data" and "Sem mes" without one.
void add_dated(GroupMap& daily, GroupMap& monthly, const json& dt, std::optional<int> score, bool responded) {
  // owned keeps converted text alive behind the view; the maps copy their keys, so neither is
  // needed after this call.
  std::string owned;
  std::string_view text;
  if (dt.is_string()) {
    text = dt.get_ref<const std::string&>();
  } else if (!empty_value(dt)) {
    owned = text_of(dt);
    text = owned;
  }
  if (empty_value(dt) || text.empty()) {
    add_group(daily, "sem_data", score, responded, [](std::string_view) { return std::string("Sem data"); });
    add_group(monthly, "sem_mes", score, responded, [](std::string_view) { return std::string("Sem mes"); });
    return;
  }
  // Keys keep the year first while labels are reversed for display: "2024-03-05T10:00" counts
  // under "2024-03-05" with label "05/03" and under "2024-03" with label "03/2024". The same day
  // of two years shares a label but stays two groups.
  const std::string_view day = text.substr(0, 10);
  add_group(daily, day, score, responded, [](std::string_view d) {
    return d.size() == 10 ? std::string(d.substr(8, 2)) + "/" + std::string(d.substr(5, 2)) : std::string("Sem data");
  });
  // Seven to nine characters still give a month, though the day is labelled "Sem data"; shorter
  // text joins the sem_mes group.
  if (day.size() >= 7) {
    add_group(monthly, day.substr(0, 7), score, responded, [](std::string_view m) {
      return std::string(m.substr(5, 2)) + "/" + std::string(m.substr(0, 4));
    });
  } else {
    add_group(monthly, "sem_mes", score, responded, [](std::string_view) { return std::string("Sem mes"); });
  }
}

// A stored text without a copy where it is one.
std::string_view text_view(const json& v, std::string& owned) {
  // The view points into v or into owned, so both must stay alive and unchanged while it is used.
  // A null gives an empty view, which add_group files under "Nao informado".
  if (v.is_string()) return v.get_ref<const std::string&>();
  owned = text_of(v);
  return owned;
}

json average(long long sum, long long count) {
  // Null rather than 0 tells a group without scores from one with low scores; write_lists relies
  // on this when it ranks professionals.
  if (count == 0) return nullptr;
  return round_half_even(static_cast<double>(sum) / static_cast<double>(count), 2);
}

json rate(long long part, long long whole) {
  // An empty whole gives 0 instead of a division by zero. Otherwise the result is a percentage to
  // one decimal: 1 of 3 gives 33.3.
  if (whole == 0) return 0;
  return round_half_even(static_cast<double>(part) / static_cast<double>(whole) * 100, 1);
}

std::vector<json> finish_groups(const GroupMap& target, std::size_t limit = 9999) {
  std::vector<const Group*> groups;
  for (const auto& [key, g] : target) groups.push_back(&g);
  // Largest total first, then label, so that limit keeps the groups with the most rows. The sorted
  // pointers hold because target is not changed meanwhile.
  std::stable_sort(groups.begin(), groups.end(), [](const Group* a, const Group* b) {
    if (a->total != b->total) return a->total > b->total;
    return a->label < b->label;
  });
  std::vector<json> out;
  for (const Group* g : groups) {
    if (out.size() >= limit) break;
    out.push_back(json{{"label", g->label},
                       {"total", g->total},
                       {"responded", g->responded},
                       {"avg_score", average(g->score_sum, g->score_count)},
                       {"response_rate", rate(g->responded, g->total)}});
  }
  return out;
}

void sort_by_label(std::vector<json>& groups) {
  std::stable_sort(groups.begin(), groups.end(), [](const json& a, const json& b) {
    return a["label"].get_ref<const std::string&>() < b["label"].get_ref<const std::string&>();
  });
}

// Each row enters through one call of add or add_unsent; summary and write_lists only read. Both
// entry points feed the same four maps, so an unsent attendance also counts in its day, month,
// unit and professional group.
class Tally {
public:
  // An attendance without survey: "not_sent", no score, no answer.
  void add_unsent(const json& attendance) {
    total_ += 1;
    not_sent_ += 1;
    const auto date = attendance.find("atendimento_data");
    add_dated(daily_, monthly_, date == attendance.end() ? null_value() : *date, std::nullopt, false);
    std::string unit, professional;
    const auto u = attendance.find("unidade_nome");
    const auto p = attendance.find("profissional_nome");
    add_group(units_, text_view(u == attendance.end() ? null_value() : *u, unit), std::nullopt, false);
    add_group(professionals_, text_view(p == attendance.end() ? null_value() : *p, professional), std::nullopt, false);
  }

  void add(const RowRef& row, std::size_t seq) {
    const std::string status = ascii::lower(row.status());
    const json& response_text = row.get("response_text");
    const json& response_payload = row.get("response_payload");
    SurveyAnswer answer;
    // A row with neither text nor payload skips the parser and gets its bucket directly.
    if (!response_text.is_null() || !response_payload.is_null()) {
      answer = read_survey_answer(response_text, response_payload);
    } else {
      answer.bucket = "sem_nota";
    }
    const std::optional<int> score = answer.score;
    // A response date is enough whatever the status says: a "failed" row with a response_at counts
    // as responded, and not as failed in the chain below.
    const bool responded = !text_of(row.get("response_at")).empty() || status == "responded";
    total_ += 1;
    // One state at most applies to a row, though an expired one also adds to not_sent_. A
    // "delivered" row without a response matches no branch and adds only to total_ and sent_ among
    // the state counters.
    if (responded) {
      responded_ += 1;
    } else if (status == "not_sent") {
      not_sent_ += 1;
    } else if (status == "failed") {
      failed_ += 1;
    } else if (status == "expired") {
      expired_ += 1;
      not_sent_ += 1;
    } else if (status.empty() || PENDING.count(status)) {
      pending_ += 1;
    }
    // Sent is judged apart from the states above, so a failed row with a sent_at counts in both.
    // Including responded keeps responded_ at or below sent_, and so response_rate at or below
    // 100.
    if (!text_of(row.get("sent_at")).empty() || SENT.count(status) || responded) sent_ += 1;
    if (score) {
      score_sum_ += *score;
      score_count_ += 1;
      // Scores of 5 and up are promoters, 4 is neutral, 3 and below are detractors. With 6, 2 and
      // 2 of them the nps is (6 - 2) / 10 * 100 = 40.
      if (*score >= 5) promoters_ += 1;
      else if (*score == 4) neutrals_ += 1;
      else if (*score <= 3) detractors_ += 1;
    }
    const json& dt = row.date();
    add_dated(daily_, monthly_, dt, score, responded);
    std::string unit, professional;
    add_group(units_, text_view(row.get("unidade_nome"), unit), score, responded);
    add_group(professionals_, text_view(row.get("profissional_nome"), professional), score, responded);
    // A score without text to display counts in the figures but yields no comment.
    if (!answer.display.empty()) add_comment(row, answer, seq, dt);
  }

  bool empty() const { return total_ == 0; }

  // response_rate is measured against the sent rows, not against total. avg_score and nps are null
  // while no row has a score.
  json summary() const {
    return json{{"total", total_},
                {"sent", sent_},
                {"responded", responded_},
                {"pending", pending_},
                {"failed", failed_},
                {"expired", expired_},
                {"not_sent", not_sent_},
                {"response_rate", rate(responded_, sent_)},
                {"avg_score", average(score_sum_, score_count_)},
                {"nps", score_count_ == 0 ? json(nullptr)
                                          : json(round_half_even(static_cast<double>(promoters_ - detractors_) /
                                                                     static_cast<double>(score_count_) * 100,
                                                                 1))},
                {"promoters", promoters_},
                {"neutrals", neutrals_},
                {"detractors", detractors_}};
  }

  void write_lists(json& out) const {
    std::vector<json> daily = finish_groups(daily_);
    sort_by_label(daily);
    std::vector<json> monthly = finish_groups(monthly_);
    sort_by_label(monthly);
    std::vector<json> professionals = finish_groups(professionals_);
    // Best average first. The -1 standing for a missing average ranks unscored professionals below
    // those averaging zero or more; ties go to more responses, then more rows, then the label.
    std::stable_sort(professionals.begin(), professionals.end(), [](const json& a, const json& b) {
      const double sa = a["avg_score"].is_null() ? -1.0 : a["avg_score"].get<double>();
      const double sb = b["avg_score"].is_null() ? -1.0 : b["avg_score"].get<double>();
      if (sa != sb) return sa > sb;
      if (a["responded"] != b["responded"]) return a["responded"].get<long long>() > b["responded"].get<long long>();
      if (a["total"] != b["total"]) return a["total"].get<long long>() > b["total"].get<long long>();
      return a["label"].get_ref<const std::string&>() < b["label"].get_ref<const std::string&>();
    });
    out["daily"] = daily;
    out["monthly"] = monthly;
    // Units keep the order of finish_groups, so the cut at 20 leaves those with the most rows.
    out["units"] = finish_groups(units_, 20);
    out["professionals"] = professionals;
    // The cut to COMMENT_LIMIT has to wait for the sort, since a row tallied late may carry the
    // newest date. Sorting pointers avoids moving whole records.
    std::vector<const Comment*> newest;
    for (const Comment& c : comments_) newest.push_back(&c);
    std::stable_sort(newest.begin(), newest.end(), [](const Comment* a, const Comment* b) {
      if (a->sort_key != b->sort_key) return a->sort_key > b->sort_key;
      return a->seq < b->seq;
    });
    json comments = json::array();
    for (const Comment* c : newest) {
      if (comments.size() >= COMMENT_LIMIT) break;
      comments.push_back(c->record);
    }
    out["comments"] = comments;
  }

private:
  static constexpr std::size_t COMMENT_LIMIT = 60;
  inline static const std::set<std::string> PENDING = {"deferred", "pending", "queued", "retry", "sending", "waiting"};
  inline static const std::set<std::string> SENT = {"delivered", "read", "responded", "sent"};

  void add_comment(const RowRef& row, const SurveyAnswer& answer, std::size_t seq, const json& dt) {
    const json& id = row.get("id");
    // The date shown is the response time, then updated_at, then created_at, whereas the sort key
    // comes from dt, the date the row is grouped by.
    json when = row.get("response_at");
    if (empty_value(when)) when = row.get("updated_at");
    if (empty_value(when)) when = row.created_at();
    auto shown = [&](const char* key) { return empty_value(row.get(key)) ? std::string() : text_of(row.get(key)); };
    Comment c;
    c.sort_key = sort_key_of(dt);
    c.seq = seq;
    // answer is const, so the media lookups cannot create a key: media that is not empty has to
    // hold both kind and label. An id that is not a whole number becomes 0.
    c.record = json{{"id", common::whole_number(id).value_or(0)},
                    {"text", answer.display},
                    {"media_kind", answer.media.empty() ? json("") : answer.media["kind"]},
                    {"media_label", answer.media.empty() ? json("") : answer.media["label"]},
                    {"score", answer.score ? json(*answer.score) : json(nullptr)},
                    {"bucket", answer.bucket},
                    {"paciente_nome", shown("paciente_nome")},
                    {"profissional_nome", shown("profissional_nome")},
                    {"unidade_nome", shown("unidade_nome")},
                    {"response_at", _format_satisfaction_date(when)}};
    comments_.push_back(std::move(c));
  }

  long long total_ = 0, sent_ = 0, responded_ = 0, pending_ = 0, failed_ = 0, expired_ = 0, not_sent_ = 0;
  long long score_sum_ = 0, score_count_ = 0, promoters_ = 0, neutrals_ = 0, detractors_ = 0;
  GroupMap daily_, monthly_, units_, professionals_;
  std::vector<Comment> comments_;
};

// Without the survey table there are no rows, and the dashboard then counts attendances alone.
// survey_conditions fills params, so it has to run before params.bound() is read.
db::Rows survey_rows(const DashboardScope& scope) {
  if (!db::table_exists("wpp_satisfaction_surveys")) return {};
  const SurveyExpressions e = survey_expressions(db::table_exists("wpp_satisfaction_events"));
  SqlParams params;
  const std::string where = survey_conditions(e, scope.cliente, scope.period, scope.filters, params);
  db::Rows rows = db::fetch_all("SELECT " + survey_columns(e) + " FROM " + e.from + " WHERE " + where +
                                    " ORDER BY " + e.sort + " DESC, s.id DESC LIMIT 5000",
                                params.bound());
  // In a merged row, an attendance that has its own profissional_nome still wins over the name set
  // here.
  for (json& row : rows) row["profissional_nome"] = _satisfaction_professional_name(row["profissional_nome"]);
  return rows;
}

http::Response refusal(const std::string& message, int status) {
  return routing::_json(json{{"status", false}, {"message", message}}, status);
}

}  // namespace

double round_half_even(double value, int digits) { return common::round_half_even(value, digits); }

json satisfaction_dashboard(const DashboardScope& scope) {
  const db::Rows surveys = survey_rows(scope);
  // The values point into surveys, which is const and so never moves its rows while they are in
  // use. When two surveys share an attendance, the later one in query order takes the slot.
  std::unordered_map<std::string, const json*> by_attendance;
  for (const json& row : surveys) {
    const std::string id = text_of(row.value("atendimento_id", json()));
    if (!id.empty()) by_attendance[id] = &row;
  }
  Tally tally;
  // Ids of attendances that found their survey; the second loop checks them so that such a survey
  // is not counted twice.
  std::unordered_set<std::string> seen;
  std::size_t seq = 0;
  // The returned error text goes out as load_error and does not stop the answer, so figures from
  // the surveys still accompany it.
  const std::string attendance_error = for_each_completed_attendance(
      scope.cliente, scope.period.data_inicio_ts, scope.period.data_fim_ts, scope.filters, [&](const json& record) {
        const auto found = record.find("atendimento_id");
        std::string owned;
        // All branches are lvalues, so id refers to the record's own string without a copy, or to
        // owned, which is declared first in order to outlive it.
        const std::string& id = found == record.end() ? owned
                                : found->is_string() ? found->get_ref<const std::string&>()
                                                     : (owned = text_of(*found));
        const auto it = id.empty() ? by_attendance.end() : by_attendance.find(id);
        if (it == by_attendance.end()) {
          tally.add_unsent(record);
          ++seq;
          return;
        }
        seen.insert(id);
        RowRef row;
        row.attendance = &record;
        row.survey = it->second;
        tally.add(row, seq++);
      },
      true);
  // What remains are surveys without an attendance id or whose attendance was not read. They get
  // the highest seq values, so on equal dates their comments follow those of attendances.
  for (const json& survey : surveys) {
    const std::string id = text_of(survey.value("atendimento_id", json()));
    if (!id.empty() && seen.count(id)) continue;
    RowRef row;
    row.survey = &survey;
    tally.add(row, seq++);
  }
  const json& options = scope.filter_options;
  auto option = [&](const char* key) { return options.contains(key) ? options[key] : json::array(); };
  // With no row of either kind the option lists are still filled in, so the filters keep their
  // choices when the period is empty.
  if (tally.empty()) {
    json out = _satisfaction_empty_payload(scope.cliente, scope.period.data_inicio, scope.period.data_fim);
    out["satisfaction_active"] = scope.satisfaction_active;
    out["load_error"] = attendance_error;
    for (const char* key : {"unit_options", "team_options", "role_options", "professional_options"}) {
      out[key] = option(key);
    }
    return out;
  }
  json out = {{"status", true},
              {"cliente", scope.cliente},
              {"data_inicio", scope.period.data_inicio},
              {"data_fim", scope.period.data_fim},
              {"satisfaction_active", scope.satisfaction_active},
              {"load_error", attendance_error},
              {"filters",
               {{"unidade", scope.filters.unidade},
                {"equipe", scope.filters.equipe},
                {"cargo", scope.filters.cargo},
                {"profissional", scope.filters.profissional}}},
              {"summary", tally.summary()}};
  tally.write_lists(out);
  out["rows"] = json::array();
  for (const char* key : {"unit_options", "team_options", "role_options", "professional_options"}) {
    out[key] = option(key);
  }
  return out;
}

// Access is checked before the query parameters are read and refused with 403. A bad period or a
// missing client gives 400 before the figures are computed.
http::Response pesquisa_satisfacao_dashboard(http::Request& request) {
  const json context = routing::_api_context(request);
  if (!_pesquisa_satisfacao_access(context)) return refusal("Acesso nao autorizado.", 403);
  DashboardScope scope;
  try {
    scope.period = _satisfaction_period(request.query);
  } catch (const std::invalid_argument& e) {
    return refusal(e.what(), 400);
  }
  scope.cliente = _agenda_cliente(context);
  if (scope.cliente.empty()) return refusal(routing::CLIENTE_NAO_IDENTIFICADO, 400);
  scope.filters = satisfaction_filters(request.query);
  const auto integration = _satisfaction_integration_for_context(context, scope.cliente);
  // This needs an integration that exists, is not empty and has the flag set; a missing flag is
  // read as false.
  scope.satisfaction_active =
      integration && !integration->empty() && _conn_bool(integration->value("satisfaction_active", json(false)));
  scope.filter_options =
      _satisfaction_filter_options(scope.cliente, scope.period.data_inicio_ts, scope.period.data_fim_ts);
  (void)routing::detail::_context_co_ibge(context);
  return routing::_json(satisfaction_dashboard(scope));
}

}  // namespace quorvel::web
