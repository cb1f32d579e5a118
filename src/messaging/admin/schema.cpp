#include "messaging/admin/schema.hpp"

#include <atomic>
#include <mutex>

#include "db/db.hpp"
#include "db/ddl.hpp"
#include "platform/ascii.hpp"

namespace quorvel::messaging {

namespace {

using ascii::trim;

std::atomic<bool> g_wpp_admin_tables_ready{false};
std::mutex g_wpp_admin_tables_lock;

bool present_and_not_empty(const nlohmann::ordered_json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v != 0;
  return !v.empty();
}

std::string text_of(const nlohmann::ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

}  // namespace

std::string _integration_name_for_client(const nlohmann::ordered_json& client) {
  if (!client.is_object()) return "";
  for (const char* key : {"nome", "alias", "base"}) {
    auto it = client.find(key);
    if (it != client.end() && present_and_not_empty(*it)) return trim(text_of(*it));
  }
  return "";
}

void _ensure_wpp_integration(const std::string& cliente) {
  _ensure_wpp_admin_tables();
  if (db::schema_changes_allowed()) {
    db::execute(
        "ALTER TABLE public.wpp_integrations "
        "ADD COLUMN IF NOT EXISTS satisfaction_active BOOLEAN NOT NULL DEFAULT FALSE");
  } else {
    db::require_current_schema();
  }
  db::execute(
      "INSERT INTO public.wpp_integrations "
      "(name, active, esus_url, esus_user, esus_password, whatsapp_phone_number_id, whatsapp_token, "
      "satisfaction_active) VALUES ($1, TRUE, '', '', '', '', '', FALSE) "
      "ON CONFLICT (name) DO NOTHING",
      {cliente});
}

void _ensure_wpp_unit_settings() {
  if (!db::changes_allowed()) return;
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS public.wpp_unit_settings ("
      "id BIGSERIAL PRIMARY KEY, "
      "integration_name TEXT NOT NULL, "
      "service_type TEXT NOT NULL DEFAULT 'Agenda', "
      "nu_cnes TEXT NOT NULL DEFAULT '', "
      "unit_name TEXT NOT NULL DEFAULT '', "
      "maps_token TEXT NOT NULL DEFAULT '', "
      "site_link_token TEXT NOT NULL DEFAULT '', "
      "custom_message TEXT NOT NULL DEFAULT '', "
      "city_name TEXT NOT NULL DEFAULT '', "
      "uf_name TEXT NOT NULL DEFAULT '', "
      "created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT NOW()"
      ")",
      "ALTER TABLE public.wpp_unit_settings "
      "ADD COLUMN IF NOT EXISTS integration_name TEXT, "
      "ADD COLUMN IF NOT EXISTS service_type TEXT, "
      "ADD COLUMN IF NOT EXISTS nu_cnes TEXT, "
      "ADD COLUMN IF NOT EXISTS unit_name TEXT, "
      "ADD COLUMN IF NOT EXISTS maps_token TEXT, "
      "ADD COLUMN IF NOT EXISTS site_link_token TEXT, "
      "ADD COLUMN IF NOT EXISTS custom_message TEXT, "
      "ADD COLUMN IF NOT EXISTS city_name TEXT, "
      "ADD COLUMN IF NOT EXISTS uf_name TEXT",
      "ALTER TABLE public.wpp_unit_settings "
      "ADD COLUMN IF NOT EXISTS created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT NOW()",
  });
}

void _ensure_wpp_admin_tables() {
  if (g_wpp_admin_tables_ready.load()) return;
  if (!db::schema_changes_allowed()) {
    db::require_current_schema();
    g_wpp_admin_tables_ready.store(true);
    return;
  }
  std::lock_guard<std::mutex> lock(g_wpp_admin_tables_lock);
  if (g_wpp_admin_tables_ready.load()) return;
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS public.wpp_integrations ("
      "id BIGSERIAL PRIMARY KEY, "
      "name TEXT UNIQUE NOT NULL, "
      "active BOOLEAN NOT NULL DEFAULT TRUE, "
      "esus_url TEXT, esus_user TEXT, esus_password TEXT, "
      "whatsapp_phone_number_id TEXT, whatsapp_token TEXT, "
      "sisreg_url TEXT, sisreg_authorization TEXT, "
      "esus_active BOOLEAN NOT NULL DEFAULT FALSE, "
      "sisreg_active BOOLEAN NOT NULL DEFAULT FALSE, "
      "whatsapp_active BOOLEAN NOT NULL DEFAULT FALSE, "
      "satisfaction_active BOOLEAN NOT NULL DEFAULT FALSE, "
      "esus_whatsapp_active BOOLEAN NOT NULL DEFAULT TRUE, "
      "sisreg_whatsapp_active BOOLEAN NOT NULL DEFAULT TRUE, "
      "satisfaction_whatsapp_active BOOLEAN NOT NULL DEFAULT TRUE, "
      "created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "updated_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP"
      ")",
      "ALTER TABLE public.wpp_integrations "
      "ADD COLUMN IF NOT EXISTS name TEXT, "
      "ADD COLUMN IF NOT EXISTS active BOOLEAN NOT NULL DEFAULT TRUE, "
      "ADD COLUMN IF NOT EXISTS esus_url TEXT, "
      "ADD COLUMN IF NOT EXISTS esus_user TEXT, "
      "ADD COLUMN IF NOT EXISTS esus_password TEXT, "
      "ADD COLUMN IF NOT EXISTS whatsapp_phone_number_id TEXT, "
      "ADD COLUMN IF NOT EXISTS whatsapp_token TEXT, "
      "ADD COLUMN IF NOT EXISTS sisreg_url TEXT, "
      "ADD COLUMN IF NOT EXISTS sisreg_authorization TEXT, "
      "ADD COLUMN IF NOT EXISTS esus_active BOOLEAN NOT NULL DEFAULT FALSE, "
      "ADD COLUMN IF NOT EXISTS sisreg_active BOOLEAN NOT NULL DEFAULT FALSE, "
      "ADD COLUMN IF NOT EXISTS whatsapp_active BOOLEAN NOT NULL DEFAULT FALSE, "
      "ADD COLUMN IF NOT EXISTS satisfaction_active BOOLEAN NOT NULL DEFAULT FALSE, "
      "ADD COLUMN IF NOT EXISTS esus_whatsapp_active BOOLEAN NOT NULL DEFAULT TRUE, "
      "ADD COLUMN IF NOT EXISTS sisreg_whatsapp_active BOOLEAN NOT NULL DEFAULT TRUE, "
      "ADD COLUMN IF NOT EXISTS satisfaction_whatsapp_active BOOLEAN NOT NULL DEFAULT TRUE, "
      "ADD COLUMN IF NOT EXISTS created_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP, "
      "ADD COLUMN IF NOT EXISTS updated_at TIMESTAMP WITHOUT TIME ZONE NOT NULL DEFAULT CURRENT_TIMESTAMP",
      // The Cloud API app secret that signs webhook posts (stored sealed).
      "ALTER TABLE public.wpp_integrations ADD COLUMN IF NOT EXISTS whatsapp_app_secret TEXT",
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_wpp_integrations_name_unique "
      "ON public.wpp_integrations (name)",
  });
  g_wpp_admin_tables_ready.store(true);
}

void _reset_wpp_admin_tables_ready() { g_wpp_admin_tables_ready.store(false); }

}  // namespace quorvel::messaging
