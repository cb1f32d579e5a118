// Integral follow-up on a synthetic municipality: one C2 integral page
// through the scheduled-load route against the bare page statement in a
// plain libpq call (aim: within 1.3x), then the nominal list of the
// published generation with one generation in the table and with 120 old
// ones beside it (aim: within 1.2x).
//
//   build/bench/bench_indicators_integral_page [--pessoas 100000] [--seed 1]
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its databases there and drops them at the end.
#include <libpq-fe.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/integral/page_queries.hpp"
#include "indicators/integral/schema.hpp"
#include "support/engine_world.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using bench_support::Clock;
using bench_support::conninfo;
using bench_support::p95;
using bench_support::seconds_since;
using nlohmann::ordered_json;
using quorvel::testing::EngineWorld;

namespace {

constexpr long kLimit = 10000;

ordered_json page_body(long long last_id, bool first) {
  return {{"base", "_mun"},        {"quad", "Q2.2025"},      {"limit", kLimit},     {"last_id", last_id},
          {"origem", "dashboard"}, {"populacaoIBGE", 100000}, {"page_cache", false}, {"report", "c2_acompanhamento_integral"},
          {"uniqStarted", first ? 1 : 0}, {"force_full_quad", true}};
}

// The first page statement alone, as a plain libpq call.
double bare_page(const EngineWorld& world) {
  ordered_json params = {{"quadrimestre", "Q2.2025"}, {"data_corte", "2025-08-31"}, {"end_quad", "2025-08-31"},
                         {"last_id", 0},              {"limit", kLimit},           {"co_ibge", "3550308"},
                         {"perfil_eap_ines", ordered_json::array()}, {"perfil_esf_ines", ordered_json::array()},
                         {"c2_cds_puericultura_ids", ordered_json::array()}};
  auto q = o::bind_named(o::c2_integral_page_sql(), params);
  std::vector<std::string> texts;
  std::vector<const char*> values;
  for (const auto& p : q.params) texts.push_back(p.text().value_or(""));
  for (std::size_t i = 0; i < texts.size(); ++i) values.push_back(q.params[i].is_null() ? nullptr : texts[i].c_str());
  PGconn* pec = PQconnectdb(conninfo(world.pec.name()).c_str());
  const auto t0 = Clock::now();
  PGresult* res = PQexecParams(pec, q.sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                               nullptr, 0);
  const double s = seconds_since(t0);
  if (PQresultStatus(res) != PGRES_TUPLES_OK) std::fprintf(stderr, "bare: %s\n", PQresultErrorMessage(res));
  PQclear(res);
  PQfinish(pec);
  return s;
}

double list_p95(const quorvel::http::Application& app) {
  ordered_json body = page_body(0, false);
  body["origem"] = "nominal";
  body["formData"] = {{"elegibilidadeForm", "todos"}};
  std::vector<double> ms;
  for (int i = 0; i < 30; ++i) {
    const auto t0 = Clock::now();
    auto a = EngineWorld::post(app, "/orvalis360", body);
    ms.push_back(seconds_since(t0) * 1000);
    if (a.status != 200) std::fprintf(stderr, "lista: %s\n", a.text.c_str());
  }
  return p95(ms);
}

}  // namespace

int main(int argc, char** argv) {
  EngineWorld world;
  {
    db::SchemaMigrationScope scope;
    auto c = db::connect();
    db::Cursor cur(*c);
    o::ensure_integral_tables(cur, "_mun");
    c->commit();
  }
  auto made = bench_support::synthetic_municipality(world, argc, argv);
  std::printf("gerador: %ld pessoas, %ld atendimentos em %.1f s\n", made.pessoas, made.atendimentos, made.seconds);
  auto sched = world.app("scheduler");
  const double bare = bare_page(world);
  const auto t0 = Clock::now();
  auto first = EngineWorld::post(*sched, "/orvalis360/carga-agendada", page_body(0, true));
  const double page = seconds_since(t0);
  if (first.status != 200) std::fprintf(stderr, "pagina: %s\n", first.text.c_str());
  std::printf("pagina C2 integral (%lld linhas): %.2f s; consulta pura %.2f s; razao %.2f (meta <= 1.3)\n",
              first.body.value("processed_rows", 0LL), page, bare, page / std::max(1e-9, bare));

  // Finish the generation so that it is published, then time the list.
  ordered_json state = first.body.value("state", ordered_json());
  long long last_id = first.body.value("last_id", 0LL);
  for (ordered_json a = first.body; a.value("controle_atualizacao", ordered_json::object()).value("status", "") != "success";) {
    ordered_json b = page_body(last_id, false);
    b["state"] = state;
    auto next = EngineWorld::post(*sched, "/orvalis360/carga-agendada", b);
    if (next.status != 200) {
      std::fprintf(stderr, "pagina: %s\n", next.text.c_str());
      break;
    }
    a = next.body;
    state = a["state"];
    last_id = a["last_id"].get<long long>();
  }
  auto pub = world.app("public");
  world.own_exec("ANALYZE orvalis_360_c2_integral_mun;");
  const double one = list_p95(*pub);
  // 120 old generations of the same rows beside the published one.
  std::string columns, values;
  for (const auto& c : o::C2_INTEGRAL_INSERT_COLUMNS()) {
    columns += (columns.empty() ? "" : ", ") + c.name;
    values += (values.empty() ? "" : ", ") +
              (c.name == "generation_id" ? std::string("'antiga-' || g")
                                         : c.name == "published" ? std::string("FALSE") : c.name);
  }
  world.own_exec("INSERT INTO orvalis_360_c2_integral_mun (" + columns + ") SELECT " + values +
                 " FROM orvalis_360_c2_integral_mun, generate_series(1, 120) g WHERE published;"
                 "ANALYZE orvalis_360_c2_integral_mun;");
  const double many = list_p95(*pub);
  std::printf("lista nominal p95: 1 geracao %.1f ms; 120 geracoes antigas %.1f ms; razao %.2f (meta <= 1.2)\n", one,
              many, many / std::max(1e-9, one));
  return 0;
}
