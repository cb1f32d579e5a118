#include "messaging/admin/send_marks.hpp"

#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <stdexcept>
#include <vector>

#include "common/user_error.hpp"
#include "db/db.hpp"
#include "platform/ascii.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

struct Clock {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

bool valid(const Clock& c) {
  using namespace std::chrono;
  const year_month_day ymd{year{c.year}, month{static_cast<unsigned>(c.month)}, day{static_cast<unsigned>(c.day)}};
  return ymd.ok() && c.hour < 24 && c.minute < 60 && c.second < 60;
}

int group_int(const std::smatch& m, int i) { return m[i].matched ? std::stoi(m[i].str()) : 0; }

std::optional<Clock> parse_fixed(const std::string& text) {
  static const std::regex dmy(R"(^(\d{1,2})/(\d{1,2})/(\d{4}) (\d{1,2}):(\d{1,2})(?::(\d{1,2}))?$)");
  static const std::regex ymd(R"(^(\d{4})-(\d{1,2})-(\d{1,2}) (\d{1,2}):(\d{1,2})(?::(\d{1,2}))?$)");
  std::smatch m;
  Clock c;
  if (std::regex_match(text, m, dmy)) {
    c = {group_int(m, 3), group_int(m, 2), group_int(m, 1), group_int(m, 4), group_int(m, 5), group_int(m, 6)};
  } else if (std::regex_match(text, m, ymd)) {
    c = {group_int(m, 1), group_int(m, 2), group_int(m, 3), group_int(m, 4), group_int(m, 5), group_int(m, 6)};
  } else {
    return std::nullopt;
  }
  return valid(c) ? std::optional<Clock>(c) : std::nullopt;
}

// ISO 8601 date or date-time; `has_time` tells which. The offset is ignored.
std::optional<Clock> parse_iso(std::string text, bool& has_time) {
  for (auto at = text.find('Z'); at != std::string::npos; at = text.find('Z', at)) text.replace(at, 1, "+00:00");
  static const std::regex iso(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.\d{1,6})?)?(?:[+-]\d{2}:?\d{2}(?::\d{2})?)?)?$)");
  std::smatch m;
  if (!std::regex_match(text, m, iso)) return std::nullopt;
  has_time = m[4].matched;
  Clock c{group_int(m, 1), group_int(m, 2), group_int(m, 3), group_int(m, 4), group_int(m, 5), group_int(m, 6)};
  return valid(c) ? std::optional<Clock>(c) : std::nullopt;
}

std::string display(const Clock& c) {
  char out[32];
  std::snprintf(out, sizeof out, "%02d/%02d/%04d %02d:%02d", c.day, c.month, c.year, c.hour, c.minute);
  return out;
}

std::string value_text(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

// A row identifier: missing, null, false, zero and blank give "".
std::string identifier(const json& row, const char* key) {
  if (!row.is_object() || !row.contains(key)) return "";
  const json& v = row[key];
  if (v.is_null() || (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v == 0)) return "";
  return ascii::trim(value_text(v));
}

std::vector<std::string> identifiers(const json& rows) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const json& row : rows) {
    for (const char* key : {"codigo_solicitacao", "codigo_marcacao"}) {
      std::string id = identifier(row, key);
      if (!id.empty() && seen.insert(id).second) out.push_back(std::move(id));
    }
  }
  return out;
}

json id_array(const std::vector<std::string>& ids) { return json(ids); }

void set(json& row, const char* key, json value) { row[key] = std::move(value); }

}  // namespace

std::string _schedule_display_day(const std::string& shown) {
  if (shown.size() < 10) return "";
  return shown.substr(6, 4) + "-" + shown.substr(3, 2) + "-" + shown.substr(0, 2);
}

std::string _agenda_schedule_display(const json& value, const json& hour) {
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) return "";
  std::string text = ascii::trim(value_text(value));
  if (!hour.is_null()) {
    const std::string h = ascii::trim(value_text(hour));
    if (h.empty()) return "";
    text += " " + h;
  }
  if (auto c = parse_fixed(text)) return display(*c);
  bool has_time = false;
  const auto c = parse_iso(text, has_time);
  if (!c || !has_time) return "";
  return display(*c);
}

std::string _format_sisreg_datetime(const json& value) {
  if (value.is_null() || (value.is_string() && value.get<std::string>().empty()) ||
      (value.is_number() && value == 0) || (value.is_boolean() && !value.get<bool>())) {
    return "";
  }
  const std::string text = value_text(value);
  bool has_time = false;
  const auto c = parse_iso(text, has_time);
  return c ? display(*c) : text;
}

std::string _agenda_event_display(const json& value) {
  if (value.is_null() || (value.is_boolean() && !value.get<bool>())) return "";
  const std::string text = value_text(value);
  if (text.rfind("__reenvio__:", 0) != 0) return text;
  const auto first = text.find(':');
  const auto second = text.find(':', first + 1);
  return std::string("Reenvio · ") + (second == std::string::npos ? text.substr(first + 1) : text.substr(second + 1));
}

std::set<std::string> _load_whatsapp_notificados(const std::string& cliente, const json& rows) {
  const auto ids = identifiers(rows);
  std::set<std::string> out;
  if (ids.empty() || !db::table_exists("wpp_agenda_notified")) return out;
  for (const json& r : db::fetch_all(
           "SELECT DISTINCT agenda_id::text AS agenda_id FROM public.wpp_agenda_notified "
           "WHERE integration_name = $1 AND agenda_id::text = ANY(ARRAY(SELECT jsonb_array_elements_text($2::jsonb)))",
           {cliente, db::json_param(id_array(ids))})) {
    const std::string id = ascii::trim(value_text(r.value("agenda_id", json())));
    if (!id.empty()) out.insert(id);
  }
  return out;
}

std::map<std::string, SentSchedule> _load_whatsapp_sent_schedules(const std::string& cliente, const json& rows,
                                                                  const std::string& source_type) {
  std::map<std::string, SentSchedule> out;
  const auto ids = identifiers(rows);
  if (ids.empty() || (source_type != "esus" && source_type != "sisreg") || !db::table_exists("wpp_sent_messages")) {
    return out;
  }
  const std::string service = source_type == "sisreg" ? "SISREG" : "e-SUS";
  const json ids_json = id_array(ids);
  db::Rows found;
  if (db::table_exists("wpp_message_queue")) {
    found = db::fetch_all(
        "WITH ids AS (SELECT jsonb_array_elements_text($1::jsonb) AS id), candidates AS ("
        " SELECT s.id FROM public.wpp_sent_messages s WHERE s.agenda_id IN (SELECT id FROM ids)"
        " AND s.integration_name = $2 AND s.service_type = $3 AND s.status_code >= 200 AND s.status_code < 300"
        " UNION SELECT q.sent_message_id FROM public.wpp_message_queue q"
        " WHERE q.agenda_aliases && ARRAY(SELECT jsonb_array_elements_text($4::jsonb))"
        " AND q.integration_name = $5 AND q.service_type = $6 AND q.sent_message_id IS NOT NULL)"
        " SELECT s.agenda_id, s.data_agenda, s.hora_agenda, q.agenda_aliases,"
        " q.template_params ->> '_resend_target_marcacao' AS target_marcacao,"
        " q.template_params -> '_resend_group_marcacoes' AS group_marcacoes"
        " FROM public.wpp_sent_messages s JOIN candidates c ON c.id = s.id"
        " LEFT JOIN public.wpp_message_queue q ON q.sent_message_id = s.id"
        " WHERE s.integration_name = $7 AND s.service_type = $8 AND s.status_code >= 200 AND s.status_code < 300"
        " ORDER BY s.created_at DESC, s.id DESC",
        {db::json_param(ids_json), cliente, service, db::json_param(ids_json), cliente, service, cliente, service});
  } else {
    found = db::fetch_all(
        "SELECT agenda_id, data_agenda, hora_agenda, NULL::text[] AS agenda_aliases, NULL::text AS target_marcacao,"
        " NULL::jsonb AS group_marcacoes FROM public.wpp_sent_messages"
        " WHERE integration_name = $1 AND service_type = $2 AND status_code >= 200 AND status_code < 300"
        " AND agenda_id IN (SELECT jsonb_array_elements_text($3::jsonb)) ORDER BY created_at DESC, id DESC",
        {cliente, service, db::json_param(ids_json)});
  }
  long long rank = 0;
  for (const json& r : found) {
    const std::string shown = _agenda_schedule_display(r.value("data_agenda", json()), r.value("hora_agenda", json()));
    std::vector<std::string> targets;
    const json group = r.value("group_marcacoes", json());
    if (source_type == "sisreg" && group.is_array()) {
      for (const json& g : group) {
        if (g.is_null() || (g.is_boolean() && !g.get<bool>())) continue;
        std::string t = ascii::trim(value_text(g));
        if (!t.empty()) targets.push_back(t);
      }
    }
    if (targets.empty()) {
      const std::string target = value_text(r.value("target_marcacao", json()));
      if (!target.empty()) {
        targets.push_back(target);
      } else {
        targets.push_back(value_text(r.value("agenda_id", json())));
        const json aliases = r.value("agenda_aliases", json());
        if (aliases.is_array()) {
          for (const json& a : aliases) targets.push_back(value_text(a));
        }
      }
    }
    for (const std::string& t : targets) {
      const std::string key = ascii::trim(t);
      if (!key.empty() && !out.count(key)) out[key] = SentSchedule{shown, rank};
    }
    ++rank;
  }
  return out;
}

void _mark_whatsapp_rows(const std::string& cliente, json& rows, const std::string& source_type,
                         const std::string& check_from) {
  const std::set<std::string> notified = _load_whatsapp_notificados(cliente, rows);
  std::string from;
  if (!check_from.empty()) {
    static const std::regex day(R"(^\d{4}-\d{2}-\d{2}$)");
    bool has_time = false;
    if (!std::regex_match(check_from, day) || !parse_iso(check_from, has_time)) {
      throw common::InvalidValue("Data invalida: " + check_from);
    }
    from = check_from;
  }
  json eligible = json::array();
  for (json& row : rows) {
    std::string current = _agenda_schedule_display(row.value("data_marcacao_formatada", json()));
    if (current.empty()) current = _agenda_schedule_display(row.value("data_marcacao", json()));
    const bool ok = !current.empty() && (from.empty() || _schedule_display_day(current) >= from);
    set(row, "source_schedule_display", current);
    set(row, "message_time_check_eligible", ok);
    set(row, "message_time_check_from", from);
    if (ok) eligible.push_back(row);
  }
  const auto sent = _load_whatsapp_sent_schedules(cliente, eligible, source_type);
  for (json& row : rows) {
    const std::string first = identifier(row, "codigo_solicitacao");
    const std::string second = identifier(row, "codigo_marcacao");
    bool delivered = (!first.empty() && notified.count(first)) || (!second.empty() && notified.count(second));
    set(row, "whatsapp_entregue", delivered);
    set(row, "whatsapp_status", delivered ? "Mensagem enviada ao contato" : "Mensagem ainda não enviada");
    const SentSchedule* best = nullptr;
    for (const std::string& id : {first, second}) {
      auto it = sent.find(id);
      if (it != sent.end() && (!best || it->second.rank < best->rank)) best = &it->second;
    }
    const std::string sent_display = best ? best->display : "";
    const std::string current = row["source_schedule_display"].get<std::string>();
    set(row, "source_type", source_type);
    set(row, "resend_agenda_id", first.empty() ? second : first);
    set(row, "sent_schedule_display", sent_display);
    set(row, "message_time_mismatch", row["message_time_check_eligible"].get<bool>() && !sent_display.empty() &&
                                          !current.empty() && sent_display != current);
    if (!sent_display.empty()) {
      set(row, "whatsapp_entregue", true);
      set(row, "whatsapp_status", "Mensagem enviada ao contato");
    }
  }
}

}  // namespace quorvel::messaging
