#include "messaging/rules/status_rules.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "common/user_error.hpp"
#include "db/db.hpp"
#include "messaging/runtime/cloud_api.hpp"
#include "messaging/runtime/event_log.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/values.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char* const kRuleColumns =
    "id, integration_name, source_type, status_text, event_type, event_key, label, is_default, active, "
    "to_char(updated_at, 'DD/MM/YYYY HH24:MI') AS updated_at_br";

bool is_event_type(const std::string& e) {
  return e == AGENDA_STATUS_EVENT_APPOINTMENT || e == AGENDA_STATUS_EVENT_CANCELLATION ||
         e == AGENDA_STATUS_EVENT_IGNORE;
}

}  // namespace

long long _rule_id_value(const json& value) {
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    return d == static_cast<double>(static_cast<long long>(d)) ? static_cast<long long>(d) : 0;
  }
  if (!value.is_string()) return 0;
  const std::string s = _safe(value);
  if (s.empty()) return 0;
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return 0;
  for (size_t k = i; k < s.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(s[k]))) return 0;
  if (s.size() - i > 18) return 0;
  return std::strtoll(s.c_str(), nullptr, 10);
}

json agenda_status_rules(const std::string& integration_name) {
  runtime().ensure_database();
  const std::string integration = _safe(json(integration_name));
  auto rows = db::fetch_all(std::string("SELECT ") + kRuleColumns +
                                " FROM public.wpp_agenda_status_rules "
                                "WHERE is_default OR ($1 <> '' AND integration_name = $1 AND NOT is_default) "
                                "ORDER BY is_default, source_type, event_type, status_text, id",
                            {integration});
  json out = json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

json save_custom_agenda_status_rule(const std::string& integration_name, const std::string& source_type,
                                    const std::string& status_text, const std::string& event_type,
                                    const std::string& event_key, bool active, const json& rule_id) {
  runtime().ensure_database();
  const std::string integration = _safe(json(integration_name));
  if (integration.empty()) throw common::UserError("Cliente nao identificado para salvar a regra.");
  const std::string source = lower(_safe(json(source_type)));
  if (source != AGENDA_STATUS_SOURCE_ESUS && source != AGENDA_STATUS_SOURCE_SISREG)
    throw common::UserError("Fonte invalida para a regra.");
  const std::string status = _safe(json(status_text));
  if (status.empty()) throw common::UserError("Informe o status que deve disparar a mensagem.");
  const std::string event = lower(_safe(json(event_type)));
  if (!is_event_type(event)) throw common::UserError("Tipo de envio invalido para a regra.");
  std::string key = _safe(json(event_key));
  if (key.empty()) key = status;
  const long long id = _rule_id_value(rule_id);
  json saved = json::object();
  db::cursor(true, [&](db::Cursor& cur) {
    if (id > 0) {
      cur.execute(std::string("UPDATE public.wpp_agenda_status_rules SET source_type = $3, status_text = $4, "
                              "event_type = $5, event_key = $6, label = 'Regra personalizada', active = $7, "
                              "updated_at = CURRENT_TIMESTAMP "
                              "WHERE id = $1 AND integration_name = $2 AND NOT is_default RETURNING ") +
                      kRuleColumns,
                  {static_cast<std::int64_t>(id), integration, source, status, event, key, active});
      auto row = cur.fetchone();
      if (!row) throw common::UserError("Regra invalida para edicao.");
      saved = *row;
    } else {
      cur.execute(std::string("INSERT INTO public.wpp_agenda_status_rules (integration_name, source_type, "
                              "status_text, event_type, event_key, label, is_default, active, updated_at) "
                              "VALUES ($1, $2, $3, $4, $5, 'Regra personalizada', FALSE, $6, CURRENT_TIMESTAMP) "
                              "ON CONFLICT (integration_name, source_type, status_text, is_default) DO UPDATE SET "
                              "event_type = EXCLUDED.event_type, event_key = EXCLUDED.event_key, "
                              "label = EXCLUDED.label, active = EXCLUDED.active, updated_at = CURRENT_TIMESTAMP "
                              "RETURNING ") +
                      kRuleColumns,
                  {integration, source, status, event, key, active});
      if (auto row = cur.fetchone()) saved = *row;
    }
  });
  return saved;
}

void delete_custom_agenda_status_rule(const std::string& integration_name, const json& rule_id) {
  runtime().ensure_database();
  const std::string integration = _safe(json(integration_name));
  const long long id = _rule_id_value(rule_id);
  if (integration.empty() || id <= 0) throw common::UserError("Regra invalida.");
  db::execute("DELETE FROM public.wpp_agenda_status_rules WHERE id = $1 AND integration_name = $2 AND NOT is_default",
              {static_cast<std::int64_t>(id), integration});
}

std::optional<json> _agenda_status_rule(const std::string& source_type, const json& status_text,
                                        const std::string& integration_name) {
  const std::string status = _safe(status_text);
  if (status.empty()) return std::nullopt;
  const std::string integration = _safe(json(integration_name));
  return db::fetch_one(
      "SELECT id, integration_name, source_type, status_text, event_type, event_key, is_default, active "
      "FROM public.wpp_agenda_status_rules "
      "WHERE source_type = $1 AND active AND UPPER(status_text) = UPPER($2) "
      "AND (is_default OR ($3 <> '' AND integration_name = $3 AND NOT is_default)) "
      "ORDER BY is_default, id DESC LIMIT 1",
      {lower(_safe(json(source_type))), status, integration});
}

std::string _agenda_event_type(const std::string& source_type, const json& status_text,
                               const std::string& integration_name, const std::string& fallback) {
  if (auto rule = _agenda_status_rule(source_type, status_text, integration_name)) {
    const std::string e = _safe((*rule)["event_type"]);
    if (is_event_type(e)) return e;
  }
  const std::string status = _safe(status_text);
  if (source_type == AGENDA_STATUS_SOURCE_ESUS && lower(status) == "edicao do agendamento") return "edit";
  if (_is_cancelamento(json(status))) return AGENDA_STATUS_EVENT_CANCELLATION;
  return fallback;
}

std::string _agenda_event_key(const std::string& source_type, const json& status_text, const std::string& fallback,
                              const std::string& integration_name) {
  if (auto rule = _agenda_status_rule(source_type, status_text, integration_name)) {
    const std::string key = _safe((*rule)["event_key"]);
    return key.empty() ? _safe((*rule)["status_text"]) : key;
  }
  const std::string f = _safe(json(fallback));
  return f.empty() ? _safe(status_text) : f;
}

std::vector<std::string> _active_sisreg_send_statuses(const std::string& integration_name) {
  try {
    // The default rules are written again at every call, so a default
    // edited or switched off in the table is back for the search. The table
    // and its indexes are set up again only where the database layer allows
    // schema changes.
    runtime().ensure_database();
    if (db::schema_changes_allowed()) {
      _ensure_agenda_status_rules();
    } else {
      _restore_default_agenda_status_rules();
    }
    const std::string integration = _safe(json(integration_name));
    auto rows = db::fetch_all(
        "SELECT DISTINCT status_text FROM ("
        "SELECT DISTINCT ON (UPPER(status_text)) status_text, event_type "
        "FROM public.wpp_agenda_status_rules "
        "WHERE source_type = 'sisreg' AND active "
        "AND (is_default OR ($1 <> '' AND integration_name = $1 AND NOT is_default)) "
        "ORDER BY UPPER(status_text), is_default, id DESC) r "
        "WHERE event_type IN ('appointment', 'cancellation')",
        {integration});
    std::vector<std::string> out;
    for (auto& r : rows) {
      const std::string s = _safe(r["status_text"]);
      if (!s.empty()) out.push_back(s);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  } catch (const std::exception& e) {
    _log(std::string("Nao foi possivel carregar regras SISREG personalizadas: ") + e.what());
    return {"SOLICITAO / AUTORIZADA / REGULADOR", "AGENDAMENTO / CANCELADO / REGULADOR",
            "AGENDAMENTO / CANCELADO / SOLICITANTE", "AGENDAMENTO / CANCELADO / COORDENADOR"};
  }
}

}  // namespace quorvel::messaging
