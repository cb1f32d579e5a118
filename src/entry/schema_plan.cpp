/*
 * Gathers the table preparation of the program's subsystems into three steps and hands them to the
 * migration runner as one plan. The shared step clears the owners' once-per-process marks and then
 * prepares the tables that belong to no single client. The client step works on the tables named
 * by one client's suffix, and the closing step adds what relies on tables from the earlier steps.
 * The functions here keep no state of their own; the marks live with their owners, so the order of
 * calls is what holds the plan together.
 */
#include "entry/schema_plan.hpp"

#include <string>

#include "analytics/outline.hpp"
#include "analytics/pse_schools.hpp"
#include "analytics/schema.hpp"
#include "vaccination/schema.hpp"
#include "assistant/external_link.hpp"
#include "assistant/settings.hpp"
#include "auth/audit.hpp"
#include "auth/known_places.hpp"
#include "auth/server_sessions.hpp"
#include "db/ddl.hpp"
#include "db/summary_cache.hpp"
#include "indicators/emulti/results.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/integral/schema.hpp"
#include "indicators/special_teams/eapp_exception.hpp"
#include "loads/tracking/schema.hpp"
#include "booking/schema.hpp"
#include "messaging/admin/schema.hpp"
#include "messaging/console/schema.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/surveys/schema.hpp"
#include "patient/indicator_context.hpp"
#include "pbf/schema.hpp"
#include "settings/store.hpp"
#include "sia/bpai/schema.hpp"
#include "sia/raas/schema.hpp"
#include "teams/active_professionals.hpp"
#include "web/admin/client_tables.hpp"
#include "web/admin/user_tables.hpp"
#include "web/panel/schema.hpp"

namespace quorvel::entry {

namespace {

// Takes no client or suffix, so everything prepared here exists once per database. A new owner
// whose tables are not per client belongs in this step.
void prepare_shared() {
  // Owners that prepare their tables once per process must do it again in
  // every run, so that a run repairs whatever is missing.
  forget_prepared_tables();

  auth::ensure_audit_schema();
  auth::ensure_server_sessions_schema();
  auth::ensure_known_places_schema();
  db::ensure_summary_cache_schema();
  settings::ensure_config_table();
  assistant::ensure_external_link_schema();
  assistant::ensure_assistant_schema();
  teams::ensure_active_professionals_schema();
  messaging::runtime().initialize_database();
  messaging::_ensure_inbound_message_index();
  analytics::_ensure_producao_tables();
  analytics::_ensure_pse_escolas_table();
  analytics::territorio::ensure_table();
  vaccination::_prepare_vacinacao_schema();
  sia::_ensure_bpai_servicos_table();
  sia::_ensure_bpai_classificacoes_table();
  sia::_ensure_bpai_cid10_table();
  loads::_ensure_quorvel_tables();
  messaging::_ensure_wpp_unit_settings();
  messaging::_ensure_wpp_admin_tables();
  messaging::_ensure_satisfaction_reporting_columns();
  web::_ov360_ensure_groq_config_table();

  // The engine's shared tables take effect together or not at all.
  db::on_dedicated_connection([](db::Cursor& cur) {
    // All three calls use the one cursor, which is what ties them to a single outcome; a call that
    // opened its own connection would fall outside it.
    indicators::ensure_update_control_table(cur);
    indicators::ensure_tarnel_360_cache_table(cur);
    indicators::ensure_orvalis_geral_cache_table(cur);
  });

  db::cursor(true, [](db::Cursor& cur) {
    web::_ensure_user_permission_tables(cur);
    web::_ensure_personalizacao_table(cur);
    pbf::_pbf_control_ensure(cur);
  });
}

// An admin client gets the core tables and nothing else. For example, suffix "x" with admin true
// returns after the first call, so no BPA, PBF or indicator table is prepared for it.
void prepare_client(const nlohmann::ordered_json& client, const std::string& suffix, bool admin) {
  web::_ensure_client_core_tables(suffix);
  if (admin) return;

  sia::_ensure_bpa_table(suffix);
  sia::_ensure_bpai_proceds_table(suffix);
  sia::_ensure_raas_config_table(suffix);

  // The one step that reads the client record itself: the integration is found by a name derived
  // from the client, not by the suffix.
  messaging::_ensure_wpp_integration(messaging::_integration_name_for_client(client));

  db::cursor(true, [&](db::Cursor& cur) { pbf::_pbf_ensure_local_schema(cur, suffix); });

  db::on_dedicated_connection([&](db::Cursor& cur) {
    // Order matters within this block: the M2 marking works on stored rows, so it has to follow
    // the call that ensures the emulti tables. The lookup indexes come after the block, once the
    // tables they cover are in place.
    indicators::ensure_cad_acomp_cache_table(cur, suffix);
    indicators::ensure_cad_acomp_main_table(cur, suffix);
    indicators::ensure_tarnel_360_source_table(cur, suffix);
    indicators::ensure_orvalis_c1_table(cur, suffix);
    indicators::ensure_orvalis_c2_table(cur, suffix);
    indicators::ensure_orvalis_c3_table(cur, suffix);
    indicators::ensure_orvalis_linha_cuidado_table(cur, suffix);
    indicators::ensure_orvalis_bucal_tables(cur, suffix);
    indicators::ensure_orvalis_emulti_tables(cur, suffix);
    // M2 rows stored before they carried their shared-action mark get it here.
    indicators::mark_undecided_emulti_m2_rows(cur, suffix);
    indicators::ensure_integral_tables(cur, suffix);
  });

  // A failed lookup index is only a warning; the tables are complete without it.
  (void)patient::ensure_patient_lookup_indexes(suffix);
  (void)patient::ensure_patient_context_indexes(suffix);
}

void close_run() {
  db::execute(indicators::EAPP_EXCECAO_DDL);
  // After the agenda tables and the messaging runtime's tables exist.
  booking::ensure_booking_indexes();
}

}  // namespace

// Each reset pairs with an ensure or initialize call in prepare_shared. An owner that gains such a
// once-per-process mark needs its reset here too, or a second run in the same process would skip
// its tables.
void forget_prepared_tables() {
  auth::reset_audit_schema_ready();
  assistant::reset_external_link_schema_ready();
  messaging::runtime().reset_database_ready();
  messaging::_reset_wpp_admin_tables_ready();
}

// The members are filled by position: shared, client, closing.
db::SchemaPlan schema_plan() { return db::SchemaPlan{prepare_shared, prepare_client, close_run}; }

void use_schema_plan() { db::set_schema_plan(schema_plan()); }

}  // namespace quorvel::entry
