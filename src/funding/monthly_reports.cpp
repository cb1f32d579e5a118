/*
 * Gathers the monthly rows of each indicator report of a period, from the stored summaries first
 * and from the source tables when a summary is absent or incomplete. _monthly_reports decides
 * which reports to rebuild, fonte_de pairs a report with its table and builder, and
 * _recompor_resumo runs the builder and stores the new summary. In quick mode nothing is rebuilt:
 * a preparation is requested and the unfinished reports are left out. Rebuilds share one
 * connection but commit one by one, so a failure in one report does not undo the others.
 */
#include "funding/monthly_reports.hpp"

#include <exception>
#include <functional>
#include <vector>

#include "common/text.hpp"
#include "db/identifiers.hpp"
#include "funding/base_forms.hpp"
#include "funding/freshness.hpp"
#include "funding/read_memo.hpp"
#include "indicators/c1_c3/dashboards.hpp"
#include "indicators/care_lines/dashboard.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/connection.hpp"
#include "indicators/engine/update_control.hpp"
#include "indicators/emulti/results.hpp"
#include "indicators/oral_health/dashboard.hpp"
#include "indicators/scores/summary_cache.hpp"
#include "platform/json_reserve.hpp"
#include "platform/log.hpp"

namespace quorvel::funding {

namespace {

auto channel() { return log::channel("app.financiamento_service"); }

// The fields a stored R6 row must have, none of them null, for its summary to be used without a
// rebuild.
const char* const R6_FIELDS[] = {"r6_num_a", "r6_den_a", "r6_num_b", "r6_den_b"};

Json records_of(const Json& list) {
  Json out = Json::array();
  for (const auto& item : list)
    if (item.is_object()) out.push_back(item);
  return out;
}

Json rows_json(const db::Rows& rows) {
  Json out = Json::array();
  for (const auto& r : rows) out.push_back(r);
  return out;
}

std::string cad_acomp_table(const std::string& suffix) {
  return db::client_table_name("cache_cadastro_acompanhamento", suffix);
}

// The table name is quoted into the text because PostgreSQL takes no parameter for an identifier;
// the period goes as a parameter.
Json read_cad_acomp(db::Cursor& cur, const std::string& suffix, const std::string& period) {
  cur.execute("SELECT * FROM public." + db::quote_ident(cad_acomp_table(suffix)) + " WHERE quadrimestre = $1",
              {period});
  return rows_json(cur.fetchall());
}

// Source table and builder of a rebuildable indicator report.
struct Fonte {
  std::string table;
  // The lambdas given here capture by value, so a Fonte can be used after the arguments of
  // fonte_de are gone.
  std::function<Json(db::Cursor&, const indicators::Control&)> build;
};

// Nothing means that the report has no builder here. CAD_ACOMP is read straight from its table, so
// both callers deal with it before asking.
std::optional<Fonte> fonte_de(const std::string& suffix, const std::string& period, const std::string& report) {
  namespace ind = indicators;
  const std::vector<std::string> all;
  if (report == "c1_mais_acesso" || report == R1)
    return Fonte{db::client_table_name("orvalis_360_c1", suffix), [=](db::Cursor& cur, const ind::Control& c) {
                   return ind::get_orvalis_c1_dashboard(cur, suffix, period, c, report, all);
                 }};
  if (report == "c2_cuidado_infantil")
    return Fonte{db::client_table_name("orvalis_360_c2", suffix), [=](db::Cursor& cur, const ind::Control& c) {
                   return ind::get_orvalis_c2_dashboard(cur, suffix, period, c, all);
                 }};
  if (report == "c3_gestacao_puerperio")
    return Fonte{db::client_table_name("orvalis_360_c3", suffix), [=](db::Cursor& cur, const ind::Control& c) {
                   return ind::get_orvalis_c3_dashboard(cur, suffix, period, c, all);
                 }};
  // Oral health and eMulti go through the engine's report summary like the
  // others, so eSB and eMulti teams get their Component III.
  if (ind::SAUDE_BUCAL_REPORTS().count(report))
    return Fonte{db::client_table_name("orvalis_360_bucal", suffix), [=](db::Cursor& cur, const ind::Control& c) {
                   return ind::get_orvalis_bucal_dashboard(cur, suffix, period, report, c, all);
                 }};
  if (ind::EMULTI_REPORTS().count(report))
    return Fonte{db::client_table_name("orvalis_360_emulti", suffix), [=](db::Cursor& cur, const ind::Control& c) {
                   return ind::get_orvalis_emulti_dashboard(cur, suffix, period, report, c, all);
                 }};
  if (ind::LINHA_CUIDADO_REPORTS().count(report) || ind::POR_PESSOA_REPORTS().count(report))
    return Fonte{db::client_table_name("orvalis_360_linha_cuidado", suffix), [=](db::Cursor& cur, const ind::Control& c) {
                   return ind::get_orvalis_linha_cuidado_dashboard(cur, suffix, period, report, c, all);
                 }};
  return std::nullopt;
}

// Whether the table a report is rebuilt from exists, asked once per table and
// request. Unknown (the question failed) counts as present: the rebuild then
// meets and reports the failure itself.
bool source_present(const std::string& suffix, const std::string& period, const std::string& report) {
  std::string table;
  if (report == CAD_ACOMP) {
    table = cad_acomp_table(suffix);
  } else {
    const auto fonte = fonte_de(suffix, period, report);
    // A report without a builder counts as absent, which takes it off the rebuild list.
    if (!fonte) return false;
    table = fonte->table;
  }
  try {
    // The answer is kept under the table's name, so reports that share a table, as the oral health
    // ones do, share the question too.
    return memo("tabela:" + table, [&] { return Json(db::table_exists(table)); }).get<bool>();
  } catch (const std::exception&) {
    return true;
  }
}

}  // namespace

// One incomplete row makes the whole report incomplete. An empty list is complete, so a period
// without rows is not rebuilt on each read.
bool r6_completo(const Json& rows) {
  if (!rows.is_array()) return false;
  for (const auto& row : rows) {
    if (!row.is_object()) return false;
    for (const char* f : R6_FIELDS)
      if (!row.contains(f) || row[f].is_null()) return false;
  }
  return true;
}

// Nothing means there was no source to rebuild from, and the caller then keeps what it had. An
// empty array means the rebuild ran and found no rows. The commit is left to the caller.
std::optional<Json> _recompor_resumo(db::Cursor& cur, const std::string& suffix, const std::string& period,
                                     const std::string& report) {
  if (report == CAD_ACOMP) {
    if (!indicators::table_exists(cur, cad_acomp_table(suffix))) return std::nullopt;
    return read_cad_acomp(cur, suffix, period);
  }
  const auto fonte = fonte_de(suffix, period, report);
  if (!fonte || !indicators::table_exists(cur, fonte->table)) return std::nullopt;
  // Read once, before the build, so that the builder and the stored summary work from the same
  // control.
  const indicators::Control controle =
      indicators::get_update_control(cur, suffix, std::string(indicators::PAINEL_ORVALIS), report, period);
  const Json summary = fonte->build(cur, controle);
  // Stored before its shape is checked: a summary without a "data" list is still kept in the
  // cache, and the caller receives no rows.
  indicators::store_saude_dashboard_summary_cache(cur, suffix, period, report, controle, summary,
                                                  indicators::SummaryScope{});
  if (!summary.is_object() || !summary.contains("data") || !summary["data"].is_array()) return Json::array();
  return records_of(summary["data"]);
}

// Gives an object of report to rows. It may hold reports that were not asked for, since every
// stored summary of the period is read. A needed report that could not be obtained is simply
// missing.
Json _monthly_reports(const std::string& base, const std::string& period,
                      const std::optional<std::set<std::string>>& needed_reports, bool refresh_caches) {
  Json reports = Json::object();
  try {
    // Whole-municipality summaries only: a team-restricted summary must never
    // price the municipality.
    db::Rows rows = db::fetch_all(
        "SELECT report, payload FROM public.quorvel_dashboard_summary_cache"
        " WHERE area = 'orvalis_360' AND base IN ($1, $2) AND period = $3 AND scope_key = $4",
        {base, without_leading_underscores(base), period, ESCOPO_MUNICIPIO});
    // Room for every report: the lists already in place are not copied as the record grows.
    json::reserve_members(reports, rows.size());
    for (auto& row : rows) {
      if (!row["payload"].is_object()) continue;
      Json& payload = row["payload"];
      if (!payload.contains("data") || !payload["data"].is_array()) continue;
      // The rows read are not needed past this point: their records move.
      Json records = Json::array();
      for (auto& item : payload["data"])
        if (item.is_object()) records.push_back(std::move(item));
      reports[common::to_text(row["report"])] = std::move(records);
    }
  } catch (const std::exception&) {
    // A failed read gives the same answer as a period with nothing stored, and no rebuild is
    // attempted after it.
    return Json::object();
  }

  std::set<std::string> needed = needed_reports.value_or(std::set<std::string>{});
  // Quick mode may still read this report, because it comes from its table as it is, with no
  // builder to run.
  if (!refresh_caches && needed.count(CAD_ACOMP) && !reports.contains(CAD_ACOMP)) {
    try {
      const std::string suffix = db::safe_base_suffix(base);
      reports[CAD_ACOMP] = rows_json(db::fetch_all("SELECT * FROM public." +
                                                       db::quote_ident(cad_acomp_table(suffix)) +
                                                       " WHERE quadrimestre = $1",
                                                   {period}));
    } catch (const std::exception&) {
      // No team cache yet: the report joins the rebuild list below.
    }
  }
  // A stored R6 is checked for completeness even when the caller did not ask for it.
  if (reports.contains(R6)) needed.insert(R6);

  std::vector<std::string> rebuild;  // ascending, as the set is ordered
  for (const auto& report : needed)
    if (!reports.contains(report) || (report == R6 && !r6_completo(reports[R6]))) rebuild.push_back(report);

  if (!refresh_caches) {
    if (!rebuild.empty()) {
      _request_finance_cache_prepare(base, period);
      // Matters for an incomplete R6, which is present until here. Once erased, the caller sees it
      // as missing instead of pricing from partial rows.
      for (const auto& report : rebuild) reports.erase(report);
    }
    return reports;
  }
  if (rebuild.empty()) return reports;

  // Worked out only when something has to be rebuilt.
  const std::string suffix = db::safe_base_suffix(base);
  // Nothing to rebuild from (no source table): no connection of its own.
  std::erase_if(rebuild, [&](const std::string& report) { return !source_present(suffix, period, report); });
  if (rebuild.empty()) return reports;
  auto conn = db::connect();
  try {
    db::Cursor cur(*conn);
    for (const auto& report : rebuild) {
      // Each report has its own try, so one that fails is logged and the next still runs.
      try {
        // When there is nothing to rebuild from, the entry stays as it was, which for R6 may be
        // the incomplete rows.
        if (auto rows = _recompor_resumo(cur, suffix, period, report)) reports[report] = std::move(*rows);
        conn->commit();
      } catch (const std::exception& e) {
        // After a failed statement PostgreSQL refuses further commands in the transaction, so
        // without this the remaining reports would fail too.
        conn->rollback();
        log::error_with_trace(*channel(), e, "Financiamento: não foi possível recompor o resumo {} de {} ({}).", report,
                              log::safe(suffix), log::safe(period));
      }
    }
  } catch (...) {
    // Reached when creating the cursor or the rollback itself throws. The connection is closed
    // before the error goes on to the caller.
    conn->close();
    throw;
  }
  conn->close();
  return reports;
}

}  // namespace quorvel::funding
