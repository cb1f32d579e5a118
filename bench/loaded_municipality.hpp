// A synthetic municipality with every report of the indicator panel loaded,
// as the list and dashboard benchmarks read it: the client's tables as the
// installation prepares them, the manual generation of all reports run page
// by page through the scheduled-load route, and the bodies of the public
// route's dashboard and list requests.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/integral/schema.hpp"
#include "support/engine_world.hpp"
#include "support/manual_load.hpp"

namespace bench_support {

inline nlohmann::ordered_json read_body(const std::string& report,
                                        const nlohmann::ordered_json& extra = nlohmann::ordered_json::object()) {
  nlohmann::ordered_json body = {{"base", "_mun"},        {"quad", quad().name},        {"limit", 5000},
                                 {"last_id", 0},          {"origem", "dashboard"},       {"populacaoIBGE", nullptr},
                                 {"page_cache", true},    {"report", report}};
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

inline nlohmann::ordered_json list_body(const std::string& report, long start,
                                        const nlohmann::ordered_json& extra = nlohmann::ordered_json::object()) {
  nlohmann::ordered_json body =
      read_body(report, {{"origem", "nominal"}, {"limit", 25}, {"draw", 1}, {"start", start}, {"length", 25},
                         {"search_value", ""}, {"formData", nlohmann::ordered_json::object()},
                         {"order", nlohmann::ordered_json::array()}});
  for (auto it = extra.begin(); it != extra.end(); ++it) body[it.key()] = it.value();
  return body;
}

// The tables a registered client holds, as the installation prepares them.
inline void client_tables(quorvel::testing::EngineWorld& world) {
  namespace o = quorvel::indicators;
  quorvel::db::SchemaMigrationScope scope;
  auto c = quorvel::db::connect();
  quorvel::db::Cursor cur(*c);
  const std::string sfx = quorvel::db::safe_base_suffix(world.base);
  o::ensure_cad_acomp_cache_table(cur, sfx);
  o::ensure_cad_acomp_main_table(cur, sfx);
  o::ensure_orvalis_c1_table(cur, sfx);
  o::ensure_orvalis_c2_table(cur, sfx);
  o::ensure_orvalis_c3_table(cur, sfx);
  o::ensure_orvalis_linha_cuidado_table(cur, sfx);
  o::ensure_integral_tables(cur, sfx);
  c->commit();
  world.own_exec("ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS ativo BOOLEAN DEFAULT TRUE, "
                 "ADD COLUMN IF NOT EXISTS equipes_perfil JSONB");
}

// Every report loaded for the municipality's quadrimestre.
inline bool load_everything(const quorvel::testing::EngineWorld& world) {
  std::shared_ptr<quorvel::http::Application> app = world.app("scheduler");
  return quorvel::testing::load_every_report(std::move(app), world.base, "Municipio de teste", quad().name, 3600);
}

}  // namespace bench_support
