/*
 * Records how far loads have got, in rows keyed by base, panel, report and quadrimestre, and
 * answers questions about that progress. One writer upserts a row and, on a first page, hands it
 * to the request's load key; the guarded writer then updates a running row under that same key.
 * Reads go through serialize_controle, so callers get ISO timestamps or an empty Control. For
 * display, a row marked running is also tested against the state of its run. Where no row exists,
 * the last functions derive a control from stored report rows or from the published overall cache.
 */
#include "indicators/engine/update_control.hpp"

#include <array>
#include <cctype>

#include "indicators/engine/schema.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/connection.hpp"
#include "indicators/engine/overall_cache.hpp"
#include "indicators/engine/full_load_state.hpp"
#include "indicators/engine/load_end.hpp"
#include "indicators/engine/request_state.hpp"
#include "settings/run_recovery.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

// Shared by the plain read and the locking read, which appends FOR UPDATE after the LIMIT. The
// load key columns are not selected, so a Control never tells which load holds the row.
constexpr const char* SELECT_CONTROL =
    "SELECT base, painel, report, quadrimestre, status, started_at, finished_at, last_success_at, last_id, "
    "state, rows_processed, message, updated_at FROM public.orvalis_360_controle "
    "WHERE base = $1 AND painel = $2 AND report = $3 AND quadrimestre = $4 LIMIT 1";

// The overall-score report keys, in their list order.
// The reports of the overall score, in its order.
constexpr std::array<const char*, 16> GERAL_REPORT_KEYS = {
    "cad_acomp",          "c1_mais_acesso",          "c2_cuidado_infantil",         "c3_gestacao_puerperio",
    "c4_diabetes",        "c5_hipertensao",          "c6_pessoa_idosa",             "c7_prevencao_cancer",
    "b1_primeira_consulta", "b2_tratamento_concluido", "b3_taxa_exodontia",          "b4_escovacao_supervisionada",
    "b5_procedimentos_preventivos", "b6_tratamento_restaurador", "m1_media_atendimentos",
    "m2_acoes_interprofissionais"};

// Reads a count without throwing on text: "42" gives 42, "12abc" gives 12 because stoll stops at
// the first non-digit, and a text with no leading number or one out of range gives 0. A fraction
// is cut, 3.9 to 3; null and booleans give 0.
std::int64_t as_int(const ordered_json& v) {
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

}  // namespace

// A row that goes back to "running" keeps its earlier finished_at and last_success_at, so the last
// good load stays visible during a new one. An absent last_id or message likewise leaves the
// stored value alone. With 500 rows stored and a rows_change of 200, a later page leaves 700 and a
// first page leaves 200.
void set_update_control(db::Cursor& cur, const std::string& base, const std::string& painel,
                        const std::string& report, const std::string& quad, const std::string& status,
                        std::optional<std::int64_t> last_id, const std::optional<ordered_json>& state,
                        std::int64_t rows_change, const std::optional<std::string>& message, bool first_page) {
  ensure_update_control_table(cur);
  // A given state that is not an object is stored as {}. Keeping the old state below depends on
  // the argument being absent, so a JSON null passed as state still replaces what was stored.
  ordered_json stored_state = (state && state->is_object()) ? *state : ordered_json::object();
  // The team-profile snapshot lives in the state of its row: a status write
  // that brings no state must not lose the published profiles.
  const bool keep_state = !state && painel == PAINEL_ORVALIS && report == REPORT_EQUIPES_PERFIL;
  // In the update part, t is the row as it was before the statement, so t.status is still the old
  // status although status is assigned first. If key A is running and B sends a first page, the
  // holder becomes B, the previous key A, and the replaced list {A}; had A finished, that list
  // would be empty. If B sends another first page, the previous key stays A and the list is
  // emptied.
  cur.execute(
      "INSERT INTO public.orvalis_360_controle AS t "
      "(base, painel, report, quadrimestre, status, started_at, finished_at, last_success_at, last_id, state, "
      "rows_processed, message, updated_at, carga_dona, carga_iniciada_em) VALUES ($1, $2, $3, $4, $5, "
      "CASE WHEN $5 = 'running' THEN NOW() END, "
      "CASE WHEN $5 IN ('success', 'error') THEN NOW() END, "
      "CASE WHEN $5 = 'success' THEN NOW() END, "
      "$6::BIGINT, $7::JSONB, $8::BIGINT, $9, NOW(), CASE WHEN $11::BOOLEAN THEN NULLIF($12, '') END, "
      "CASE WHEN $11::BOOLEAN THEN NOW() END) "
      "ON CONFLICT (base, painel, report, quadrimestre) DO UPDATE SET "
      "status = EXCLUDED.status, "
      "started_at = CASE WHEN EXCLUDED.status = 'running' THEN NOW() ELSE t.started_at END, "
      "finished_at = CASE WHEN EXCLUDED.status IN ('success', 'error') THEN NOW() ELSE t.finished_at END, "
      "last_success_at = CASE WHEN EXCLUDED.status = 'success' THEN NOW() ELSE t.last_success_at END, "
      "last_id = COALESCE(EXCLUDED.last_id, t.last_id), "
      "state = CASE WHEN $10::BOOLEAN THEN t.state ELSE EXCLUDED.state END, "
      "rows_processed = CASE WHEN $11::BOOLEAN THEN $8::BIGINT "
      "ELSE t.rows_processed + $8::BIGINT END, "
      "message = COALESCE(EXCLUDED.message, t.message), "
      "updated_at = NOW(), "
      // the first page of a load takes the report: its key holds it from now on
      // (since its start); the key that held it before is kept, and among the
      // loads it took the report from, the one still running here
      "carga_dona = CASE WHEN $11::BOOLEAN THEN EXCLUDED.carga_dona ELSE t.carga_dona END, "
      "carga_iniciada_em = CASE WHEN $11::BOOLEAN THEN NOW() ELSE t.carga_iniciada_em END, "
      "carga_anterior = CASE WHEN $11::BOOLEAN AND t.carga_dona IS DISTINCT FROM EXCLUDED.carga_dona "
      "THEN t.carga_dona ELSE t.carga_anterior END, "
      "substituidas = CASE WHEN NOT $11::BOOLEAN THEN t.substituidas "
      "WHEN LOWER(COALESCE(t.status, '')) = 'running' AND t.carga_dona IS NOT NULL "
      "AND t.carga_dona IS DISTINCT FROM EXCLUDED.carga_dona THEN ARRAY[t.carga_dona] ELSE '{}'::TEXT[] END",
      {base, painel, report, quad, status, last_id, db::json_param(stored_state), rows_change, message, keep_state,
       first_page, request_state().load_owner});
}

// Unlike set_update_control, this replaces state and message on every write and never restarts the
// row count. A write of "success" or "error" ends the running status that the condition requires,
// so a repeated closing write matches nothing, returns false and does not add its rows twice.
bool set_load_control(db::Cursor& cur, const std::string& base, const std::string& painel, const std::string& report,
                      const std::string& quad, const std::string& owner, const std::string& status,
                      std::optional<std::int64_t> last_id, const ordered_json& state, std::int64_t rows_change,
                      const std::string& message) {
  // An empty owner becomes NULL and must match a NULL holder. IS NOT DISTINCT FROM does that,
  // where a plain = would never be true for NULL and loads without a key could not write their
  // progress.
  cur.execute(
      "UPDATE public.orvalis_360_controle SET status = $5, "
      "started_at = CASE WHEN $5 = 'running' THEN NOW() ELSE started_at END, "
      "finished_at = CASE WHEN $5 IN ('success', 'error') THEN NOW() ELSE finished_at END, "
      "last_success_at = CASE WHEN $5 = 'success' THEN NOW() ELSE last_success_at END, "
      "last_id = COALESCE($6::BIGINT, last_id), state = $7::JSONB, rows_processed = rows_processed + $8::BIGINT, "
      "message = $9, updated_at = NOW() "
      "WHERE base = $1 AND painel = $2 AND report = $3 AND quadrimestre = $4 "
      "AND LOWER(COALESCE(status, '')) = 'running' AND carga_dona IS NOT DISTINCT FROM NULLIF($10, '')",
      {base, painel, report, quad, status, last_id, db::json_param(state.is_object() ? state : ordered_json::object()),
       rows_change, message, owner});
  return cur.rowcount() > 0;
}

Control get_update_control(db::Cursor& cur, const std::string& base, const std::string& painel,
                           const std::string& report, const std::string& quad) {
  ensure_update_control_table(cur);
  cur.execute(SELECT_CONTROL, {base, painel, report, quad});
  return serialize_controle(cur.fetchone());
}

// The lock on a found row lasts until the caller's transaction ends. When there is no row, nothing
// is locked and the result is empty.
Control get_update_control_for_update(db::Cursor& cur, const std::string& base, const std::string& painel,
                                      const std::string& report, const std::string& quad) {
  ensure_update_control_table(cur);
  cur.execute(std::string(SELECT_CONTROL) + " FOR UPDATE", {base, painel, report, quad});
  return serialize_controle(cur.fetchone());
}

namespace {

// The control `alias` as the judgement reads it: the run its key names (or a
// NULL BIGINT), and `of_run`'s condition on the run that began it (FALSE on a
// control table of old that keeps no start).
struct ControlJudged {
  // Both hold SQL text to be placed inside a larger condition, not values read from the database.
  std::string owner, begun_by;
};

// The alias goes into the text unquoted, so it must be a plain name that the surrounding query
// defines. The function passed as of_run decides which question is asked about the run that began
// the control.
ControlJudged control_judged(db::Cursor& cur, const std::string& alias,
                             std::string (*of_run)(const std::string&, const std::string&, const std::string&)) {
  // a control table of old keeps no key or no start: only what it keeps is judged
  cur.execute("SELECT COALESCE(bool_or(column_name = 'carga_dona'), FALSE) AS keyed, "
              "COALESCE(bool_or(column_name = 'started_at'), FALSE) AS started FROM information_schema.columns "
              "WHERE table_schema = 'public' AND table_name = 'orvalis_360_controle'");
  // An aggregate without GROUP BY returns one row even when no column matches, and COALESCE turns
  // its NULL into false. A missing table therefore reads as neither keyed nor started.
  const auto columns = cur.fetchone();
  const bool keyed = columns && (*columns)["keyed"] == ordered_json(true);
  const bool started = columns && (*columns)["started"] == ordered_json(true);
  const std::string run = settings::HOLDER_RUN, client = settings::HOLDER_CLIENT;
  // Naming a column the table lacks would make the whole query fail, so a constant stands in for
  // it. NULL::BIGINT keeps the "IS NOT NULL" tests of the callers valid and sends them on to
  // begun_by. The extra condition ties a run to the control by period and by an object under the
  // control's detail key; an absent key gives NULL, which does not match.
  return {keyed ? load_key_run_sql(alias + ".carga_dona") : std::string("NULL::BIGINT"),
          !started ? std::string("FALSE")
                   : of_run(alias + ".base", alias + ".started_at",
                            run + ".periodo = " + alias + ".quadrimestre AND jsonb_typeof(" + client +
                                ".detalhes::jsonb -> " + settings::control_detail_key_sql(alias) + ") = 'object'")};
}

}  // namespace

// The text does not test the control's own status, so the query that embeds it must also ask for
// "running". If the key names run 42 and that run is stored as "success", the inner SELECT finds
// nothing and NOT EXISTS gives true; a run 42 that is "running" and not judged ended gives false.
std::string ended_load_control_sql(db::Cursor& cur, const std::string& alias) {
  // The constant is itself a valid condition, so callers can embed the result without a special
  // case.
  if (!settings::runs_judged_by_process(cur)) return "FALSE";
  const ControlJudged c = control_judged(cur, alias, settings::control_of_ended_run_sql);
  return "(CASE WHEN " + c.owner + " IS NOT NULL THEN NOT EXISTS (SELECT 1 FROM public.carga_quorvel_execucoes AS o "
         "WHERE o.id_execucao = " + c.owner + " AND o.status IN ('running', 'pending') AND NOT " +
         settings::ended_run_sql("o") + ") ELSE " + c.begun_by + " END)";
}

// A key that names a run is enough here, and this function adds no test of that run's status.
// Whether the load has ended is left to ended_load_control_sql.
std::string load_control_of_a_run_sql(db::Cursor& cur, const std::string& alias) {
  if (!settings::runs_judged_by_process(cur)) return "FALSE";
  const ControlJudged c = control_judged(cur, alias, settings::control_of_a_run_sql);
  return "(" + c.owner + " IS NOT NULL OR " + c.begun_by + ")";
}

Control get_shown_update_control(db::Cursor& cur, const std::string& base, const std::string& painel,
                                 const std::string& report, const std::string& quad) {
  Control control = get_update_control(cur, base, painel, report, quad);
  if (!control) return control;
  // A NULL status arrives as a JSON null, not as the default, so the type is checked before it is
  // read as text. It then counts as empty and the control is returned unchanged.
  const ordered_json stored = control->value("status", ordered_json(""));
  std::string status = stored.is_string() ? stored.get<std::string>() : "";
  // Lower-casing matches the LOWER in the SQL conditions, so "Running" is treated alike in both.
  // The cast is needed because tolower is undefined for negative char values.
  for (auto& ch : status) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (status != "running") return control;
  // ended_load_control_sql asks whether the runs can be judged ("FALSE" where not)
  cur.execute("SELECT " + ended_load_control_sql(cur, "ctl") +
                  " AS ended FROM public.orvalis_360_controle AS ctl WHERE ctl.base = $1 AND ctl.painel = $2 "
                  "AND ctl.report = $3 AND ctl.quadrimestre = $4 AND LOWER(COALESCE(ctl.status, '')) = 'running'",
              {base, painel, report, quad});
  // The query asks again for a running status. A control closed between the two reads may thus
  // yield no row, and the control is returned as first read.
  const auto row = cur.fetchone();
  if (row && (*row)["ended"] == ordered_json(true)) settings::show_as_ended(*control);
  return control;
}

ordered_json get_update_controls(db::Cursor& cur, const std::string& base, const std::string& quad) {
  ensure_update_control_table(cur);
  std::vector<std::string> reports(GERAL_REPORT_KEYS.begin(), GERAL_REPORT_KEYS.end());
  std::string array = "{";
  // The values are joined without quoting, which works because the keys are fixed plain words. A
  // key with a comma, quote, brace or space would need the quoting of a real array literal.
  for (size_t i = 0; i < reports.size(); ++i) array += (i ? "," : "") + reports[i];
  array += "}";
  cur.execute(
      "SELECT base, painel, report, quadrimestre, status, started_at, finished_at, last_success_at, last_id, "
      "state, rows_processed, message, updated_at FROM public.orvalis_360_controle "
      "WHERE base = $1 AND quadrimestre = $2 AND ((painel = 'orvalis_360' AND report = ANY($3::TEXT[])) "
      "OR (painel = 'tarnel_360' AND report = 'Resumo'))",
      {base, quad, array});
  ordered_json out = ordered_json::object();
  // Filling in nulls first fixes the order of the answer, since ordered_json keeps insertion
  // order, and leaves a null for each report that has no row.
  for (const auto& r : reports) out[r] = nullptr;
  out["tarnel_360"] = nullptr;
  for (const auto& row : cur.fetchall()) {
    // The summary row is stored under the report name "Resumo" but is answered under its panel
    // name, so it is the panel that picks the key here.
    std::string key = row.value("painel", "") == PAINEL_TARNEL ? std::string(PAINEL_TARNEL) : row.value("report", "");
    if (out.contains(key)) out[key] = *serialize_controle(row);
  }
  return out;
}

// A text shorter than 19 characters is returned as it came. The character at position 10 is
// skipped whatever it is, so applying this to its own output changes nothing, and callers may pass
// values already converted.
std::string iso_timestamp(const std::string& s) {
  if (s.size() < 19) return s;
  std::string out = s.substr(0, 10) + "T" + s.substr(11, 8);
  size_t p = 19;
  if (p < s.size() && s[p] == '.') {
    size_t q = p + 1;
    while (q < s.size() && std::isdigit(static_cast<unsigned char>(s[q]))) ++q;
    // Padding then cutting gives exactly six digits: "5" becomes "500000" and "1234567" becomes
    // "123456", without rounding. A fraction of zeros is dropped altogether.
    std::string frac = (s.substr(p + 1, q - p - 1) + "000000").substr(0, 6);
    if (frac != "000000") out += "." + frac;
    p = q;
  }
  if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    std::string off = s.substr(p);  // +HH, +HH:MM or +HH:MM:SS
    if (off.size() == 3) off += ":00";
    out += off;
  }
  return out;
}

// Works on a copy. Timestamps that are null or not among the selected columns are left alone, so
// one key list serves rows of different queries.
Control serialize_controle(const std::optional<ordered_json>& row) {
  if (!row || !row->is_object()) return std::nullopt;
  ordered_json out = *row;
  for (const char* key : {"started_at", "finished_at", "last_success_at", "created_at", "updated_at"}) {
    auto it = out.find(key);
    if (it != out.end() && it->is_string()) *it = iso_timestamp(it->get<std::string>());
  }
  return out;
}

// The page size fills both page_rows and total_rows. A missing control is still written, as null,
// while a missing state leaves its key out.
ordered_json incremental_minimal_payload(const std::string& report, std::int64_t page_rows, std::int64_t last_id,
                                         std::int64_t processed_rows, const Control& controle,
                                         const std::optional<ordered_json>& state) {
  ordered_json out = {{"status", true},
                      {"report", report},
                      {"page_rows", page_rows},
                      {"total_rows", page_rows},
                      {"last_id", last_id},
                      {"processed_rows", processed_rows},
                      {"controle_atualizacao", controle ? *controle : ordered_json(nullptr)}};
  if (state) out["state"] = *state;
  return out;
}

Control ensure_linha_cuidado_update_control(db::Cursor& cur, const std::string& base, const std::string& painel,
                                            const std::string& report, const std::string& quad) {
  Control controle = get_update_control(cur, base, painel, report, quad);
  // An existing record is the truth about the load: a failed or running
  // load is never turned into a success from rows that may be partial.
  if (controle) return controle;
  const std::string table = db::client_table_name("orvalis_360_linha_cuidado", base);
  if (!table_exists(cur, table)) return controle;
  // The highest order_by becomes the control's last_id. COALESCE covers the case of no matching
  // rows, where MAX is NULL.
  cur.execute("SELECT COUNT(*)::BIGINT AS total, COALESCE(MAX(order_by), 0)::BIGINT AS last_id FROM " +
                  db::quote_ident(table) + " WHERE quadrimestre = $1 AND report = $2",
              {quad, report});
  auto row = cur.fetchone();
  const std::int64_t total = row ? as_int((*row)["total"]) : 0;
  if (total == 0) return controle;
  // No first_page is passed, so a newly inserted control has no holding key. The count goes in as
  // rows_change: 120 stored rows give rows_processed 120 on the new row.
  set_update_control(cur, base, painel, report, quad, "success", as_int((*row)["last_id"]), ordered_json::object(),
                     total, std::string("Controle reconstruido a partir do cache existente"));
  return get_update_control(cur, base, painel, report, quad);
}

ordered_json get_orvalis_geral_update_control(db::Cursor& cur, const std::string& base, const std::string& quad) {
  // A stored marker wins whatever its status, so a failed or running full load is not hidden by an
  // older cache that looks complete.
  if (auto geral = get_update_control(cur, base, std::string(PAINEL_ORVALIS), "geral", quad)) return *geral;
  ordered_json legacy = orvalis_full_report_state(cur, base, quad);
  auto cache = get_orvalis_geral_cache(cur, base, quad);
  ordered_json cache_updated_at = cache ? (*cache)["updated_at"] : ordered_json(nullptr);
  const auto expected = static_cast<std::int64_t>(MANUAL_ORVALIS_REPORTS().size());
  // The counts must both equal the number of reports in the full load. The type checks also
  // protect the query below, which takes these three values as texts.
  bool complete = as_int(legacy.value("report_count", ordered_json(0))) == expected &&
                  as_int(legacy.value("success_count", ordered_json(0))) == expected &&
                  cache_updated_at.is_string() && legacy.value("completed_at", ordered_json()).is_string() &&
                  legacy.value("first_completed_at", ordered_json()).is_string();
  if (complete) {
    // Reports first and last completed more than six hours apart are not accepted as one load, and
    // the cache must not be older than the last of them. With 08:00 and 13:30 and a cache at 13:40
    // the load is recognised; a last report at 14:30 or a cache at 13:20 leaves it pending.
    cur.execute(
        "SELECT ($1::TIMESTAMPTZ - $2::TIMESTAMPTZ) <= INTERVAL '6 hours' "
        "AND $3::TIMESTAMPTZ >= $1::TIMESTAMPTZ AS ok",
        {legacy["completed_at"].get<std::string>(), legacy["first_completed_at"].get<std::string>(),
         cache_updated_at.get<std::string>()});
    auto r = cur.fetchone();
    complete = r && (*r)["ok"].is_boolean() && (*r)["ok"].get<bool>();
  }
  auto ts = [](const ordered_json& v) { return v.is_string() ? ordered_json(iso_timestamp(v.get<std::string>())) : v; };
  if (complete) {
    // The end times are those of the cache, not of the last report. The state flag tells this
    // derived record from a stored one.
    return {{"base", base},
            {"painel", PAINEL_ORVALIS},
            {"report", "geral"},
            {"quadrimestre", quad},
            {"status", "success"},
            {"started_at", ts(legacy.value("started_at", ordered_json()))},
            {"finished_at", ts(cache_updated_at)},
            {"last_success_at", ts(cache_updated_at)},
            {"last_id", 0},
            {"state", {{"legacy_cache_complete", true}}},
            {"rows_processed", as_int(legacy.value("rows_processed", ordered_json(0)))},
            {"message", "Carga completa reconhecida pelo cache geral publicado."},
            {"updated_at", ts(cache_updated_at)}};
  }
  // The record has the same keys as a stored control, so callers can read them without testing
  // which kind they got.
  return {{"base", base},
          {"painel", PAINEL_ORVALIS},
          {"report", "geral"},
          {"quadrimestre", quad},
          {"status", "pending"},
          {"started_at", nullptr},
          {"finished_at", nullptr},
          {"last_success_at", nullptr},
          {"last_id", 0},
          {"state", ordered_json::object()},
          {"rows_processed", 0},
          {"message", "Carga completa ainda nao registrada para este periodo."},
          {"updated_at", nullptr}};
}

PartialResults orvalis_partial_results(db::Cursor& cur, const std::string& base, const std::string& quad) {
  PartialResults out;
  // This test must come first, because the control read further down calls
  // ensure_update_control_table. On this path partial keeps its default of true.
  if (!table_exists(cur, "orvalis_360_controle")) {
    out.missing = MANUAL_ORVALIS_REPORTS();
    return out;
  }
  out.missing = orvalis_reports_not_loaded(cur, base, quad);
  const ordered_json geral = get_orvalis_geral_update_control(cur, base, quad);
  // Both conditions count: a successful "geral" with one report missing is partial, and so is a
  // pending "geral" with nothing missing, in which case the list is empty.
  out.partial = !out.missing.empty() || geral.value("status", ordered_json()) != "success";
  return out;
}

}  // namespace quorvel::indicators
