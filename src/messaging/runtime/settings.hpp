// Settings, constants and the two records of the messaging runtime.
//
// The QUORVEL_WHATSAPP_ settings are read once per process, the first time
// settings() is called; the send window is read at every evaluation
// (send_window.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::messaging {

inline constexpr const char* GRAPH_VERSION = "v25.0";
inline constexpr const char* GRAPH_BASE_URL_ENV = "QUORVEL_WHATSAPP_GRAPH_BASE_URL";
inline constexpr const char* DEFAULT_GRAPH_BASE_URL = "https://graph.facebook.com";
inline constexpr const char* WHATSAPP_SEND_WINDOW_ENV = "QUORVEL_WHATSAPP_SEND_WINDOW";
inline constexpr const char* DEFAULT_WHATSAPP_SEND_WINDOW = "07:00-22:00";
inline constexpr const char* SATISFACTION_TEMPLATE_NAME = "pesquisa_de_satisfacao";
inline constexpr const char* SATISFACTION_SERVICE_TYPE = "Pesquisa de Satisfação";
inline constexpr const char* WORKER_STATUS_NAME = "quorvel_whatsapp_worker";
inline constexpr int WORKER_STALE_SECONDS = 120;
inline constexpr const char* AGENDA_STATUS_EVENT_APPOINTMENT = "appointment";
inline constexpr const char* AGENDA_STATUS_EVENT_CANCELLATION = "cancellation";
inline constexpr const char* AGENDA_STATUS_EVENT_IGNORE = "ignore";
inline constexpr const char* AGENDA_STATUS_SOURCE_ESUS = "esus";
inline constexpr const char* AGENDA_STATUS_SOURCE_SISREG = "sisreg";

// Integer setting: unset, blank or not a base-10 integer gives `def`; the
// result is clamped to [minimum, maximum] (no upper bound when none).
int _env_int(const char* name, int def, int minimum = 1, std::optional<int> maximum = std::nullopt);
// True exactly for "1", "true", "yes", "on" (trimmed, any case); unset gives
// the default's text.
bool _env_bool(const char* name, bool def = false);

struct Settings {
  int esus_interval_seconds;
  int sisreg_interval_seconds;
  int satisfaction_interval_seconds;
  int satisfaction_sync_batch_size;
  int satisfaction_detail_backfill_batch_size;
  int satisfaction_initial_backfill_days;
  int initial_delay_seconds;
  int send_interval_seconds;
  int send_max_per_minute;
  int esus_queue_skip_threshold;
  int sisreg_queue_skip_threshold;
  int satisfaction_queue_skip_threshold;
  int esus_lookback_days;
  int max_send_attempts;
  int send_retry_base_seconds;
  int send_retry_max_seconds;
  int sisreg_page_size;
  int sisreg_max_messages_per_run;
  bool sisreg_save_raw_json;
  int sisreg_raw_json_retention_hours;
  std::string graph_base_url;  // without a trailing "/"

  // Reads the environment now.
  static Settings read();
};

// The settings of this process, read on the first call.
const Settings& settings();

// One client's messaging integration.
struct Integration {
  std::string name;
  std::int64_t client_id = 0;
  std::string client_name;
  std::string client_alias;
  std::string client_base;
  std::string co_ibge;
  bool active = true;
  std::string esus_url;
  std::string esus_user;
  std::string esus_password;
  bool esus_active = false;
  std::string whatsapp_phone_number_id;
  std::string whatsapp_token;
  bool whatsapp_active = false;
  std::string sisreg_url;
  std::string sisreg_authorization;
  bool sisreg_active = false;
  bool satisfaction_active = false;
  bool esus_whatsapp_active = true;
  bool sisreg_whatsapp_active = true;
  bool satisfaction_whatsapp_active = true;
};

// An integration with only its name.
std::shared_ptr<Integration> make_integration(std::string name);

// One outgoing template message. The two dates are loose values (null, or
// text that _datetime_from_any reads); template_params is an object of texts.
struct MessageTask {
  std::shared_ptr<Integration> integration;
  std::string telefone;
  nlohmann::ordered_json template_params = nlohmann::ordered_json::object();
  nlohmann::ordered_json data_hora_consulta;
  nlohmann::ordered_json dt_criacao;
  std::string agenda_id;
  std::string evento;
  std::string service_type = "Agenda";
  std::vector<std::string> agenda_aliases;
  std::optional<std::int64_t> survey_id;
  std::string queued_at;  // local date-time text; set at construction by make_task
  bool freshness_validated_at_enqueue = false;
  bool deferred_by_send_window = false;
  std::optional<std::int64_t> queue_id;
};

// A task with its required fields and queued_at = now.
MessageTask make_task(std::shared_ptr<Integration> integration, std::string telefone,
                      nlohmann::ordered_json template_params);

}  // namespace quorvel::messaging
