/*
 * Prepares an own database with one client's tables and offers shortcuts that write its control
 * rows. The constructor records the schema version, creates the tables within a migration scope
 * and then stores the quadrimestre in the settings; control later writes its rows under that same
 * quadrimestre, kept in quad_.
 */
#include "support/patient_world.hpp"

#include "db/ddl.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/integral/schema.hpp"
#include "patient/indicator_context.hpp"
#include "pbf/schema.hpp"
#include "settings/store.hpp"
#include "web/admin/client_tables.hpp"

namespace quorvel::testing {

PatientWorld::PatientWorld(const std::string& quad) : own_("qpatient"), quad_(quad) {
  own_.set_schema_version();
  {
    db::SchemaMigrationScope scope;
    settings::ensure_config_table();
    web::_ensure_client_core_tables(SUFFIX);
    db::on_dedicated_connection([](db::Cursor& cur) {
      indicators::ensure_update_control_table(cur);
      indicators::ensure_cad_acomp_main_table(cur, SUFFIX);
      indicators::ensure_orvalis_linha_cuidado_table(cur, SUFFIX);
      indicators::ensure_orvalis_bucal_tables(cur, SUFFIX);
      indicators::ensure_orvalis_emulti_tables(cur, SUFFIX);
      indicators::ensure_integral_tables(cur, SUFFIX);
      pbf::_pbf_control_ensure(cur);
      pbf::_pbf_ensure_local_schema(cur, SUFFIX);
    });
    // The indexes come last in the scope, once the tables above have been prepared.
    patient::ensure_patient_lookup_indexes(SUFFIX);
    patient::ensure_patient_context_indexes(SUFFIX);
  }
  // Needs the settings table that ensure_config_table prepared above.
  settings::set_config_value(settings::CURRENT_QUAD_KEY, quad);
}

void PatientWorld::control(const std::string& report, const std::string& status,
                           const std::string& last_success_at) const {
  own_.exec("INSERT INTO public.orvalis_360_controle (base, painel, report, quadrimestre, status, last_success_at, "
            "rows_processed) VALUES ('" + std::string(SUFFIX) + "', 'orvalis_360', '" + report + "', '" + quad_ +
            "', '" + status + "', '" + last_success_at + "', 120)");
}

void PatientWorld::pbf_complete(const std::string& vigencia, const std::string& acomp_at) const {
  // unnest yields one row per stage, eight in all. The seven others get the fixed 2026-03-01 04:00
  // UTC, so ACOMP is the last to succeed only when acomp_at is later than that.
  own_.exec("INSERT INTO public.pbf_saude_controle (base, vigencia, etapa, status, last_success_at) "
            "SELECT '" + std::string(SUFFIX) + "', '" + vigencia + "', etapa, 'success', "
            "CASE WHEN etapa = 'ACOMP' THEN '" + acomp_at + "'::timestamptz ELSE '2026-03-01 04:00:00+00' END "
            "FROM unnest(ARRAY['BENEFICIARIO','CIDADAO_PEC','FAI','FVDT','FAC','FP','VINCULO','ACOMP']) AS etapa");
}

}  // namespace quorvel::testing
