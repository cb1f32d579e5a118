/*
 * Turns environment variables into one bounded settings record and builds the starting form of
 * integrations and message tasks. Settings::read fetches each number through _env_int and the one
 * flag through _env_bool, so bad text falls back to a default instead of raising an error.
 * settings() caches the first result for the whole process, while a direct Settings::read() looks
 * at the environment again. The two factories don't use the settings; make_task takes its time
 * stamp from the local clock helpers.
 */
#include "messaging/runtime/settings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "messaging/runtime/values.hpp"

namespace quorvel::messaging {

namespace {

std::string trimmed(std::string s) {
  // Taking unsigned char matters: std::isspace is undefined for negative values, which a plain
  // char can give for non-ASCII bytes.
  auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && ws(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && ws(s[i])) ++i;
  return s.substr(i);
}

}  // namespace

int _env_int(const char* name, int def, int minimum, std::optional<int> maximum) {
  int value = def;
  if (const char* raw = std::getenv(name)) {
    std::string text = trimmed(raw);
    if (!text.empty()) {
      const char* b = text.data();
      const char* e = b + text.size();
      // std::from_chars accepts a leading minus but not a plus, so "+15" is read from the "1".
      if (*b == '+') ++b;
      long long parsed = 0;
      auto [p, ec] = std::from_chars(b, e, parsed);
      // Requiring p == e rejects trailing text, so "30s" gives the default, not 30. A number too
      // big for long long also fails here, whereas 3000000000 parses and is cut to INT32_MAX.
      if (ec == std::errc() && p == e && b != e) {
        value = static_cast<int>(std::clamp<long long>(parsed, INT32_MIN, INT32_MAX));
      }
    }
  }
  // The bounds apply to the default as well as to parsed values: "60" with a minimum of 300 gives
  // 300. The maximum comes last, so it wins if the two ever conflict.
  value = std::max(value, minimum);
  if (maximum) value = std::min(value, *maximum);
  return value;
}

bool _env_bool(const char* name, bool def) {
  const char* raw = std::getenv(name);
  // Only an unset variable takes the default. One that is set but blank becomes "" and reads as
  // false, even when def is true.
  std::string text = trimmed(raw ? raw : (def ? "1" : "0"));
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text == "1" || text == "true" || text == "yes" || text == "on";
}

Settings Settings::read() {
  Settings s{};
  s.esus_interval_seconds = _env_int("QUORVEL_WHATSAPP_ESUS_INTERVAL_SECONDS", 1800, 300);
  s.sisreg_interval_seconds = _env_int("QUORVEL_WHATSAPP_SISREG_INTERVAL_SECONDS", 7200, 1800);
  s.satisfaction_interval_seconds = _env_int("QUORVEL_WHATSAPP_SATISFACTION_INTERVAL_SECONDS", 600, 300);
  s.satisfaction_sync_batch_size = _env_int("QUORVEL_WHATSAPP_SATISFACTION_SYNC_BATCH_SIZE", 500, 50, 2000);
  s.satisfaction_detail_backfill_batch_size =
      _env_int("QUORVEL_WHATSAPP_SATISFACTION_DETAIL_BACKFILL_BATCH_SIZE", 200, 50, 1000);
  s.satisfaction_initial_backfill_days = _env_int("QUORVEL_WHATSAPP_SATISFACTION_INITIAL_BACKFILL_DAYS", 180, 1, 3650);
  s.initial_delay_seconds = _env_int("QUORVEL_WHATSAPP_INITIAL_DELAY_SECONDS", 10, 1);
  s.send_interval_seconds = _env_int("QUORVEL_WHATSAPP_SEND_INTERVAL_SECONDS", 5, 1, 60);
  s.send_max_per_minute = _env_int("QUORVEL_WHATSAPP_MAX_SENDS_PER_MINUTE", 12, 1, 60);
  s.esus_queue_skip_threshold = _env_int("QUORVEL_WHATSAPP_ESUS_QUEUE_SKIP_THRESHOLD", 300, 0);
  s.sisreg_queue_skip_threshold = _env_int("QUORVEL_WHATSAPP_SISREG_QUEUE_SKIP_THRESHOLD", 200, 0);
  s.satisfaction_queue_skip_threshold = _env_int("QUORVEL_WHATSAPP_SATISFACTION_QUEUE_SKIP_THRESHOLD", 500, 0);
  s.esus_lookback_days = _env_int("QUORVEL_WHATSAPP_ESUS_LOOKBACK_DAYS", 2, 1, 7);
  s.max_send_attempts = _env_int("QUORVEL_WHATSAPP_MAX_SEND_ATTEMPTS", 5, 1, 20);
  s.send_retry_base_seconds = _env_int("QUORVEL_WHATSAPP_SEND_RETRY_BASE_SECONDS", 300, 30, 86400);
  s.send_retry_max_seconds = _env_int("QUORVEL_WHATSAPP_SEND_RETRY_MAX_SECONDS", 3600, 60, 86400);
  s.sisreg_page_size = _env_int("QUORVEL_WHATSAPP_SISREG_PAGE_SIZE", 100, 25, 500);
  s.sisreg_max_messages_per_run = _env_int("QUORVEL_WHATSAPP_SISREG_MAX_MESSAGES_PER_RUN", 100, 10, 1000);
  s.sisreg_save_raw_json = _env_bool("QUORVEL_WHATSAPP_SISREG_SAVE_RAW_JSON", false);
  s.sisreg_raw_json_retention_hours = _env_int("QUORVEL_WHATSAPP_SISREG_RAW_JSON_RETENTION_HOURS", 24, 1, 720);
  const char* base = std::getenv(GRAPH_BASE_URL_ENV);
  s.graph_base_url = trimmed(base ? base : "");
  // Trimming comes first so that slashes followed by blanks are still at the end when the loop
  // below strips them.
  if (s.graph_base_url.empty()) s.graph_base_url = DEFAULT_GRAPH_BASE_URL;
  while (!s.graph_base_url.empty() && s.graph_base_url.back() == '/') s.graph_base_url.pop_back();
  return s;
}

const Settings& settings() {
  // Initialised once, even with concurrent first callers; later changes to the environment aren't
  // seen, and the reference stays valid until static destruction.
  static const Settings s = Settings::read();
  return s;
}

std::shared_ptr<Integration> make_integration(std::string name) {
  auto i = std::make_shared<Integration>();
  i->name = std::move(name);
  return i;
}

MessageTask make_task(std::shared_ptr<Integration> integration, std::string telefone,
                      nlohmann::ordered_json template_params) {
  MessageTask t;
  t.integration = std::move(integration);
  t.telefone = std::move(telefone);
  // Anything but an object, null included, becomes an empty object, so template_params is an
  // object in every new task.
  t.template_params = template_params.is_object() ? std::move(template_params) : nlohmann::ordered_json::object();
  t.queued_at = format_local(now_local());
  return t;
}

}  // namespace quorvel::messaging
