// The production panel's publication on a synthetic municipality: what the
// generation writes and publishes against the former forms of the same
// steps (the raw rows written by INSERT of one array per column, the summary
// cache rebuilt from the published rows), and what a reader sees while a
// publication is under way.
#include <gtest/gtest.h>

#include <limits>
#include <map>

#include "db/db.hpp"
#include "indicators/engine/load_request.hpp"
#include "indicators/engine/update_control.hpp"
#include "indicators/production_panel/generation.hpp"
#include "indicators/production_panel/sources.hpp"
#include "indicators/production_panel/storage.hpp"
#include "pec/session.hpp"
#include "support/engine_world.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"
#include "staging_twins.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

constexpr const char* END_DATE = "2025-08-31";

struct Municipality {
  t::EngineWorld world;
  t::SyntheticPeriod quad;
  explicit Municipality(long pessoas) {
    t::SyntheticOptions options;
    options.end_date = END_DATE;
    options.pessoas = pessoas;
    options.seed = 5;
    options.complete = true;
    options.create_schema = false;
    t::generate_synthetic_municipality(world.pec.name(), options);
    quad = t::quadrimestre_of(END_DATE);
  }
};

ordered_json page_body(const std::string& quad, int limit, bool first, const ordered_json& state) {
  ordered_json b = {{"base", "_mun"},        {"quad", quad},           {"limit", limit},       {"last_id", 0},
                    {"origem", "dashboard"}, {"populacaoIBGE", 20000}, {"page_cache", false}, {"report", "Resumo"},
                    {"uniqStarted", first ? 1 : 0}};
  if (!first) b["state"] = state;
  return b;
}

// Every page of a generation; the generation id.
std::string generate(const t::EngineWorld& w, const std::string& quad, int limit) {
  auto app = w.app("scheduler");
  ordered_json state;
  for (int page = 0; page < 500; ++page) {
    auto a = t::EngineWorld::post(*app, "/orvalis360/carga-agendada", page_body(quad, limit, page == 0, state));
    EXPECT_EQ(a.status, 200) << a.text;
    if (a.status != 200) return "";
    state = a.body["state"];
    if (o::every_source_done(state)) return o::fiscal_generation_id_from_state(state);
  }
  ADD_FAILURE() << "the generation did not end";
  return "";
}

t::EngineAnswer finalize(const t::EngineWorld& w, const std::string& quad, const std::string& generation) {
  auto app = w.app("scheduler");
  ordered_json b = page_body(quad, 500, false, nullptr);
  b.erase("state");
  b["page_cache"] = true;
  b["finalize_fiscal_load"] = true;
  b["generation_id"] = generation;
  return t::EngineWorld::post(*app, "/orvalis360/carga-agendada", b);
}

// The published cache row of the quadrimestre as text, every column a
// reader of the panel gets from it.
std::string published_cache(const t::EngineWorld& w, const std::string& quad) {
  return w.own_scalar("SELECT concat_ws(' | ', data::TEXT, totals::TEXT, summary::TEXT, source_rows, source_last_id) "
                      "FROM tarnel_360_cache WHERE base = '_mun' AND report = 'Resumo' AND quadrimestre = '" + quad + "'");
}

// The raw rows of every source as the generation pages read them (one
// page per source, the paging key dropped, the categories as a list); the
// same rows read as plain records into `page` when given.
std::vector<ordered_json> source_rows(const t::EngineWorld& w, const t::SyntheticPeriod& quad,
                                      o::RawPage* page = nullptr) {
  o::LoadContext ctx = o::build_load_context(quad.name, 20000, true);
  o::SourceFrameParams frame;
  frame.quad = quad.name;
  frame.start_quad = ctx.startQuad;
  frame.end_quad = ctx.endQuad;
  frame.start_quad_raw = ctx.startQuadRaw;
  frame.end_quad_raw = ctx.endQuadRaw;
  auto kw = t::pg_params();
  kw["dbname"] = w.pec.name();
  auto conn = db::Connection::open(db::Keywords(kw.begin(), kw.end()));
  quorvel::pec::Cursor cur(*conn);
  frame.scope = o::fiscal_ibge_unit_scope(cur, "3550308");
  std::vector<ordered_json> rows;
  constexpr std::int64_t all = std::numeric_limits<std::int64_t>::max();
  for (const char* key : o::TARNEL_360_SOURCE_KEYS) {
    const auto params = o::tarnel_360_source_params(frame, 0, all, all);
    if (page) {
      const db::TextRows text = cur.execute_text(o::tarnel_360_source_sql(key, false), params);
      page->add(text, text.size());
    }
    cur.execute(o::tarnel_360_source_sql(key, false), params);
    for (auto& r : cur.fetchall()) {
      r["categoria"] = o::normalizar_categorias(r.value("categoria", ordered_json()));
      r.erase("order_by");
      rows.push_back(std::move(r));
    }
  }
  conn->rollback();
  return rows;
}

// The grouping of the page answer in its former form: the key of a group is
// the JSON text of the array of its descriptive fields.
ordered_json former_grouping(const std::vector<ordered_json>& rows) {
  std::map<std::string, std::size_t> index;
  ordered_json groups = ordered_json::array();
  for (const auto& row : rows) {
    for (const auto& cat : row["categoria"]) {
      ordered_json key = ordered_json::array();
      for (const auto& f : o::GROUP_TEXT_FIELDS()) key.push_back(f == "categoria" ? cat : row.value(f, ordered_json()));
      auto [found, fresh] = index.try_emplace(key.dump(), groups.size());
      if (fresh) {
        ordered_json g = ordered_json::object();
        std::size_t i = 0;
        for (const auto& f : o::GROUP_TEXT_FIELDS()) {
          g[f] = key[i++];
          if (f == "categoria") g["total"] = 0;
        }
        groups.push_back(std::move(g));
      }
      auto& g = groups[found->second];
      g["total"] = g["total"].get<std::int64_t>() + row["total"].get<std::int64_t>();
    }
  }
  return groups;
}

}  // namespace

TEST(ProductionPanelPublication, StoredRowsAndSummaryAreThoseOfTheFormerForms) {
  Municipality m(400);
  const std::string quad = m.quad.name;

  // The raw rows: one COPY against INSERT statements of one array per column.
  o::RawPage records;
  const auto rows = source_rows(m.world, m.quad, &records);
  ASSERT_GT(rows.size(), 1000u);
  // The same rows read as plain records: each record, the groups.
  ASSERT_EQ(records.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(records.record(i).dump(), rows[i].dump()) << "row " << i;
  EXPECT_EQ(o::agrupar_para_front(records).dump(), former_grouping(rows).dump());
  EXPECT_EQ(o::groups_json_text(records), former_grouping(rows).dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  // The groups of a page answer.
  const std::vector<ordered_json> page(rows.begin(), rows.begin() + 1000);
  EXPECT_EQ(o::agrupar_para_front(page).dump(), former_grouping(page).dump());
  EXPECT_EQ(o::agrupar_para_front(rows).dump(), former_grouping(rows).dump());
  m.world.own_exec(staging_twins_sql({"raw_by_insert", "raw_by_copy", "raw_by_records"}));
  {
    auto conn = db::connect();
    db::Cursor cur(*conn);
    o::write_tarnel_360_raw_rows(cur, rows, "raw_by_insert", o::RawWrite::insert);
    o::write_tarnel_360_raw_rows(cur, rows, "raw_by_copy", o::RawWrite::copy);
    o::write_tarnel_360_raw_rows(cur, records, "raw_by_records");
    conn->commit();
  }
  // The plain records stored row for row in the same order as the JSON ones.
  EXPECT_EQ(m.world.own_scalar("SELECT COUNT(*) FROM raw_by_copy c FULL JOIN raw_by_records r USING (id) "
                               "WHERE (c.*)::TEXT IS DISTINCT FROM (r.*)::TEXT"),
            "0");
  EXPECT_EQ(m.world.own_scalar("SELECT COUNT(*) FROM raw_by_copy"), std::to_string(rows.size()));
  EXPECT_EQ(m.world.own_scalar("SELECT COUNT(*) FROM ((SELECT * FROM raw_by_insert EXCEPT ALL SELECT * FROM raw_by_copy) "
                               "UNION ALL (SELECT * FROM raw_by_copy EXCEPT ALL SELECT * FROM raw_by_insert)) d"),
            "0");

  // A generation in several pages and its publication: the published rows
  // are the rows the sources give, and the summary cache is the one the
  // former publication rebuilt from them.
  const std::string generation = generate(m.world, quad, 700);
  ASSERT_FALSE(generation.empty());
  EXPECT_EQ(m.world.own_scalar("SELECT COUNT(*) FROM tarnel_360_cache WHERE base = '_mun@" + generation + "'"), "1");
  auto fin = finalize(m.world, quad, generation);
  ASSERT_EQ(fin.status, 200) << fin.text;
  EXPECT_EQ(m.world.own_scalar("SELECT COUNT(*) FROM tarnel_360_cache WHERE base <> '_mun' OR report <> 'Resumo'"), "0");
  EXPECT_EQ(m.world.own_scalar("SELECT COUNT(*) FROM ((SELECT quadrimestre, mes, ano, categoria, total, nu_cbo, no_cbo, "
                               "nu_ine, no_equipe, nu_cns, no_profissional, nu_cnes, no_unidade_saude, ds_sexo, "
                               "ds_local_atendimento, ds_tipo_atendimento, origem, responsavel, dt_atend, nu_cns_cidadao, "
                               "nu_cpf_cidadao, dt_nascimento, no_cidadao FROM tarnel_360_mun EXCEPT ALL "
                               "SELECT quadrimestre, mes, ano, categoria, total, nu_cbo, no_cbo, nu_ine, no_equipe, nu_cns, "
                               "no_profissional, nu_cnes, no_unidade_saude, ds_sexo, ds_local_atendimento, "
                               "ds_tipo_atendimento, origem, responsavel, dt_atend, nu_cns_cidadao, nu_cpf_cidadao, "
                               "dt_nascimento, no_cidadao FROM raw_by_insert)) d"),
            "0");
  EXPECT_EQ(m.world.own_scalar("SELECT COUNT(*) FROM tarnel_360_mun"), std::to_string(rows.size()));
  const std::string published = published_cache(m.world, quad);
  ASSERT_FALSE(published.empty());
  const std::string id = m.world.own_scalar("SELECT id FROM tarnel_360_cache WHERE report = 'Resumo'");
  {
    auto conn = db::connect();
    db::Cursor cur(*conn);
    ASSERT_TRUE(o::rebuild_tarnel_360_summary_cache(cur, "_mun", quad));
    conn->commit();
  }
  EXPECT_EQ(published_cache(m.world, quad), published);

  // A second generation publishes over the first one's row, which keeps its identity.
  const std::string second = generate(m.world, quad, 5000);
  ASSERT_EQ(finalize(m.world, quad, second).status, 200);
  EXPECT_EQ(published_cache(m.world, quad), published);
  EXPECT_EQ(m.world.own_scalar("SELECT id FROM tarnel_360_cache WHERE report = 'Resumo'"), id);
  EXPECT_EQ(m.world.own_scalar("SELECT COUNT(*) FROM tarnel_360_cache"), "1");
}

TEST(ProductionPanelPublication, AReaderDuringThePublicationSeesOneWholePanel) {
  Municipality m(150);
  const std::string quad = m.quad.name;
  ASSERT_EQ(finalize(m.world, quad, generate(m.world, quad, 5000)).status, 200);
  const std::string first = published_cache(m.world, quad);
  const std::string first_rows = m.world.own_scalar("SELECT COUNT(*) FROM tarnel_360_mun");

  // The next generation reads fewer home visits.
  m.world.pec_exec("DELETE FROM tb_fat_visita_domiciliar WHERE co_seq_fat_visita_domiciliar % 2 = 0");
  const std::string generation = generate(m.world, quad, 5000);
  ASSERT_FALSE(generation.empty());

  auto pub = db::connect();
  db::Cursor cur(*pub);
  o::lock_fiscal_generation(cur, "_mun");
  ASSERT_TRUE(o::publish_prepared_tarnel_360_summary(cur, "_mun", quad, generation));
  o::publish_tarnel_360_staging(cur, "_mun");
  // Not committed yet: a reader finds the former panel, one row of it.
  EXPECT_EQ(m.world.own_scalar("SELECT COUNT(*) FROM tarnel_360_cache WHERE base = '_mun' AND report = 'Resumo'"), "1");
  EXPECT_EQ(published_cache(m.world, quad), first);
  pub->commit();

  const std::string second = published_cache(m.world, quad);
  EXPECT_NE(second, first);
  const std::string second_rows = m.world.own_scalar("SELECT COUNT(*) FROM tarnel_360_mun");
  EXPECT_LT(std::stol(second_rows), std::stol(first_rows));
  EXPECT_EQ(m.world.own_scalar("SELECT source_rows FROM tarnel_360_cache WHERE report = 'Resumo'"), second_rows);
  EXPECT_EQ(m.world.own_scalar("SELECT COUNT(*) FROM tarnel_360_cache"), "1");
  // The former panel's rows wait in the staging table for the next generation.
  EXPECT_EQ(m.world.own_scalar("SELECT COUNT(*) FROM tarnel_360_staging_mun"), first_rows);
  // Nothing prepared is left to publish a second time.
  EXPECT_FALSE(o::publish_prepared_tarnel_360_summary(cur, "_mun", quad, generation));
  pub->rollback();
}
