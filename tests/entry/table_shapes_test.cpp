// Tables that two owners create with their own CREATE TABLE statement. A
// stored database may carry the shape of either owner, so each table is built
// once through each owner alone, in a fresh database, and the two column sets
// (information_schema.columns) are compared. The differences the two
// statements are meant to have are written out below; any other difference, or
// a listed one that is no longer there, fails naming the table and column.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "assistant/external_link.hpp"
#include "db/db.hpp"
#include "db/ddl.hpp"
#include "db/migrations/runner.hpp"
#include "indicators/engine/schema.hpp"
#include "loads/tracking/schema.hpp"
#include "messaging/admin/schema.hpp"
#include "messaging/runtime/runtime.hpp"
#include "setup/install.hpp"
#include "web/admin/client_tables.hpp"
#include "web/admin/user_tables.hpp"
#include "support/ddl_probe.hpp"
#include "support/own_db.hpp"

namespace db = quorvel::db;
using namespace quorvel;  // the owners of every table under test
namespace ddl = quorvel::testing::ddl;
using quorvel::testing::OwnDatabase;

namespace {

using Shape = std::optional<ddl::Column>;  // nullopt: the column is absent

struct Owner {
  std::string name;
  std::function<void()> build;
};

struct Difference {
  std::string column;
  Shape a, b;  // the column as owner A and owner B make it
};

struct Case {
  std::string table;
  Owner a, b;
  std::vector<Difference> differences;
};

ddl::Column col(std::string type, bool nullable, std::string default_ = "") {
  return ddl::Column{std::move(type), nullable, std::move(default_)};
}

std::string describe(const Shape& s) {
  if (!s) return "(absent)";
  return s->type + (s->nullable ? " NULL" : " NOT NULL") + (s->default_.empty() ? "" : " DEFAULT " + s->default_);
}

bool same(const Shape& x, const Shape& y) {
  if (!x || !y) return !x && !y;
  return x->type == y->type && x->nullable == y->nullable && x->default_ == y->default_;
}

// The columns of `table` in a fresh database where only `owner` has run, inside
// a schema migration scope, with the registries the owner's foreign keys need.
std::map<std::string, ddl::Column> columns_through(const Owner& owner, const std::string& table) {
  OwnDatabase own("qshape");
  own.set_schema_version();
  messaging::_reset_wpp_admin_tables_ready();
  assistant::reset_external_link_schema_ready();
  db::SchemaMigrationScope scope;
  owner.build();
  EXPECT_TRUE(ddl::exists(table)) << owner.name << " did not create " << table;
  return ddl::columns(table);
}

void with_registries(const std::function<void(db::Cursor&)>& op) {
  ddl::create_registries();
  db::cursor(true, op);
}

void on_dedicated(const std::function<void(db::Cursor&)>& op) { db::on_dedicated_connection(op); }

// ---------------------------------------------------------------- the owners

const Owner kOrvalisInlineSet{"migrations inline set _prepare_orvalis_schema", db::detail::_prepare_orvalis_schema};
const Owner kEngineControl{"indicators::ensure_update_control_table",
                           [] { on_dedicated(indicators::ensure_update_control_table); }};
const Owner kEngineGeralCache{"indicators::ensure_orvalis_geral_cache_table",
                              [] { on_dedicated(indicators::ensure_orvalis_geral_cache_table); }};

const Owner kWppUnitSettings{"messaging::_ensure_wpp_unit_settings", messaging::_ensure_wpp_unit_settings};
const Owner kWppAdminTables{"messaging::_ensure_wpp_admin_tables", messaging::_ensure_wpp_admin_tables};
const Owner kWppRuntime{"messaging::WhatsAppRuntime::initialize_database", [] {
                          messaging::WhatsAppRuntime rt;
                          rt.initialize_database();
                        }};

const Owner kExternalLink{"assistant::ensure_external_link_schema", [] {
                            ddl::create_registries();
                            assistant::ensure_external_link_schema();
                          }};
const Owner kUserTables{"web::_ensure_user_permission_tables",
                        [] { with_registries(web::_ensure_user_permission_tables); }};
const Owner kPersonalizacao{"web::_ensure_personalizacao_table",
                            [] { with_registries(web::_ensure_personalizacao_table); }};
const Owner kSetupCore{"setup::_ensure_core_schema", [] {
                         db::cursor(true, [](db::Cursor& c) {
                           setup::detail::_ensure_core_schema(c, setup::Administrador{"Admin", "", "segredo1", "segredo1"});
                         });
                       }};

const Owner kLoadsTracking{"loads::_ensure_quorvel_tables", loads::_ensure_quorvel_tables};
const Owner kSetupLoads{"setup::_ensure_quorvel_tables",
                        [] { db::cursor(true, [](db::Cursor& c) { setup::_ensure_quorvel_tables(c); }); }};

const Owner kWebClientCore{"web::_ensure_client_core_tables", [] { web::_ensure_client_core_tables("exemplo"); }};
const Owner kSetupClientCore{"setup::_ensure_client_core_tables", [] {
                               db::cursor(true, [](db::Cursor& c) { setup::_ensure_client_core_tables(c, "exemplo"); });
                             }};

const char* kText = "text";
const char* kStamp = "timestamp without time zone";

std::vector<Case> cases() {
  return {
      // The engine writes NULL in last_id for a record without a last key and
      // relaxes the column on every run; the inline set still declares NOT NULL.
      {"orvalis_360_controle", kOrvalisInlineSet, kEngineControl,
       {{"last_id", col("bigint", false, "0"), col("bigint", true, "0")}}},
      {"orvalis_360_geral_cache", kOrvalisInlineSet, kEngineGeralCache, {}},
      // The administration declares the unit columns NOT NULL with defaults;
      // the runtime's table has them as plain nullable text.
      {"wpp_unit_settings", kWppUnitSettings, kWppRuntime,
       {{"integration_name", col(kText, false), col(kText, true)},
        {"service_type", col(kText, false, "'Agenda'::text"), col(kText, true)},
        {"nu_cnes", col(kText, false, "''::text"), col(kText, true)},
        {"unit_name", col(kText, false, "''::text"), col(kText, true)},
        {"maps_token", col(kText, false, "''::text"), col(kText, true)},
        {"site_link_token", col(kText, false, "''::text"), col(kText, true)},
        {"custom_message", col(kText, false, "''::text"), col(kText, true)},
        {"city_name", col(kText, false, "''::text"), col(kText, true)},
        {"uf_name", col(kText, false, "''::text"), col(kText, true)}}},
      {"wpp_integrations", kWppAdminTables, kWppRuntime,
       {{"created_at", col(kStamp, false, "CURRENT_TIMESTAMP"), col(kStamp, false, "now()")},
        {"updated_at", col(kStamp, false, "CURRENT_TIMESTAMP"), col(kStamp, false, "now()")}}},
      {"pec_external_integrations", kExternalLink, kSetupCore, {}},
      {"pec_external_access_log", kExternalLink, kSetupCore, {}},
      {"cd_usuario_page_access", kUserTables, kSetupCore, {}},
      {"cd_usuario_equipes", kUserTables, kSetupCore, {}},
      {"personalizacao_cliente", kPersonalizacao, kSetupCore, {}},
      {"carga_quorvel_execucoes", kLoadsTracking, kSetupLoads, {}},
      {"carga_quorvel_clientes", kLoadsTracking, kSetupLoads, {}},
      {"carga_quorvel_processos", kLoadsTracking, kSetupLoads, {}},
      // Per-client tables, under the suffix of one client.
      {"powerbi_embed_exemplo", kWebClientCore, kSetupClientCore, {}},
      {"powerbi_cache_exemplo", kWebClientCore, kSetupClientCore,
       {{"updated_at", col("timestamp with time zone", false, "now()"),
         col("timestamp with time zone", false, "CURRENT_TIMESTAMP")}}},
      {"rl_integrador_exemplo", kWebClientCore, kSetupClientCore, {}},
  };
}

TEST(TableShapes, BothOwnersOfATableBuildTheSameColumnsBarTheListedDifferences) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.table + ": A = " + c.a.name + ", B = " + c.b.name);
    const auto a = columns_through(c.a, c.table);
    const auto b = columns_through(c.b, c.table);
    ASSERT_FALSE(a.empty()) << c.table;
    ASSERT_FALSE(b.empty()) << c.table;

    std::map<std::string, const Difference*> listed;
    for (const auto& d : c.differences) listed[d.column] = &d;
    std::set<std::string> names;
    for (const auto& kv : a) names.insert(kv.first);
    for (const auto& kv : b) names.insert(kv.first);
    for (const auto& d : c.differences) names.insert(d.column);

    for (const auto& name : names) {
      const Shape in_a = a.count(name) ? Shape(a.at(name)) : std::nullopt;
      const Shape in_b = b.count(name) ? Shape(b.at(name)) : std::nullopt;
      const auto it = listed.find(name);
      if (it == listed.end()) {
        EXPECT_TRUE(same(in_a, in_b)) << "table " << c.table << " column " << name << ": unlisted difference, A "
                                      << describe(in_a) << ", B " << describe(in_b);
      } else {
        EXPECT_TRUE(same(in_a, it->second->a) && same(in_b, it->second->b))
            << "table " << c.table << " column " << name << ": listed as A " << describe(it->second->a) << ", B "
            << describe(it->second->b) << "; found A " << describe(in_a) << ", B " << describe(in_b);
      }
    }
  }
}

}  // namespace
