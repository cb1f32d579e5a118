/*
 * Repairs stored events and surveys in three steps: pick the ids of incomplete rows from the own
 * database, read those records from the PEC, and write the values back. Ids travel to the PEC as
 * bare numbers and return as the text key under which events and surveys are stored, so the key
 * built by each query must keep matching both tables. The same test for missing details guards the
 * choice and the write. Either table may be absent, and the steps then work with the other alone.
 */
#include "messaging/surveys/detail_backfill.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "common/text.hpp"
#include "db/db.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/values.hpp"
#include "messaging/surveys/event_sync.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

// A row misses details while its occupation, team name or INE is blank.
const char* const MISSING_DETAILS =
    "(COALESCE(btrim(profissional_cargo), '') = '' OR COALESCE(btrim(equipe_nome), '') = '' "
    "OR COALESCE(btrim(nu_ine), '') = '')";

// The order is part of the contract: these values are bound after the integration name and the
// key, so they become $3 to $8 of the update. Moving one here without moving its placeholder would
// write it into the wrong column.
const char* const DETAIL_COLUMNS[] = {"profissional_nome", "profissional_cargo", "equipe_nome",
                                      "nu_ine",            "unidade_nome",       "nu_cnes"};

// Builds a PostgreSQL array literal, so that a list of any length fits in one parameter: 7 and 12
// become "{7,12}", which the queries cast to bigint[].
std::string id_array(const std::vector<std::int64_t>& ids) {
  std::string out = "{";
  for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + std::to_string(ids[i]);
  return out + "}";
}

// The key carries the 'VISITA_ACS:' prefix because visits are stored under it. The inner joins on
// unit and locality keep only visits of the municipality in $2, while a visit without a known
// professional or team is still returned, with those details empty or replaced by the fallback
// name.
const std::string& visit_detail_query() {
  static const std::string q =
      "SELECT v.co_seq_fat_visita_domiciliar::bigint AS source_order,"
      " 'VISITA_ACS:' || v.co_seq_fat_visita_domiciliar::text AS atendimento_id,"
      " COALESCE(NULLIF(dp.no_profissional::text, ''), 'Profissional nao informado') AS profissional_nome,"
      " dc.no_cbo::text AS profissional_cargo, de.no_equipe::text AS equipe_nome, de.nu_ine::text AS nu_ine,"
      " COALESCE(us.no_unidade_saude, dus.no_unidade_saude)::text AS unidade_nome,"
      " COALESCE(us.nu_cnes::text, dus.nu_cnes::text) AS nu_cnes"
      " FROM public.tb_fat_visita_domiciliar v"
      " JOIN public.tb_dim_cbo dc ON dc.co_seq_dim_cbo = v.co_dim_cbo"
      " JOIN public.tb_dim_unidade_saude dus ON dus.co_seq_dim_unidade_saude = v.co_dim_unidade_saude"
      " JOIN public.tb_unidade_saude us ON us.nu_cnes::text = dus.nu_cnes::text"
      " JOIN public.tb_localidade lo ON lo.co_localidade = us.co_localidade_endereco AND lo.co_ibge::text = $2"
      " LEFT JOIN public.tb_dim_profissional dp ON dp.co_seq_dim_profissional = v.co_dim_profissional"
      " LEFT JOIN public.tb_dim_equipe de ON de.co_seq_dim_equipe = v.co_dim_equipe"
      " WHERE v.co_seq_fat_visita_domiciliar = ANY($1::bigint[])";
  return q;
}

// The key here is the plain attendance number, without a prefix. The attending professional's name
// comes first and the responsible person's is the fallback, but occupation, team and INE come from
// the attending professional alone. The text is assembled once, on the first call, because it
// embeds the shared professional subquery.
const std::string& attendance_detail_query() {
  static const std::string q =
      "SELECT a.co_seq_atend::bigint AS source_order, a.co_seq_atend::text AS atendimento_id,"
      " COALESCE(NULLIF(pa.no_civil_profissional, ''), NULLIF(resp.no_civil_profissional::text, ''),"
      "  'Profissional nao informado') AS profissional_nome,"
      " pa.no_cbo AS profissional_cargo, pa.equipe_nome, pa.nu_ine,"
      " us.no_unidade_saude::text AS unidade_nome, us.nu_cnes::text AS nu_cnes"
      " FROM public.tb_atend a"
      " LEFT JOIN public.tb_ator_papel ap ON ap.co_seq_ator_papel = a.co_responsavel"
      " LEFT JOIN public.tb_prof resp ON resp.co_seq_prof = ap.co_prof"
      " LEFT JOIN (" +
      attending_professional_summary() +
      ") pa ON pa.co_seq_atend_prof = a.co_atend_prof"
      " JOIN public.tb_unidade_saude us ON us.co_seq_unidade_saude = a.co_unidade_saude"
      " JOIN public.tb_localidade lo ON lo.co_localidade = us.co_localidade_endereco AND lo.co_ibge::text = $2"
      " WHERE a.co_seq_atend = ANY($1::bigint[])";
  return q;
}

// The set removes ids found in both tables and keeps the highest first. Values that are not whole
// numbers are dropped, and so is the 0 which the survey query gives to keys of the other source.
void collect(std::set<std::int64_t, std::greater<>>& ids, const db::Rows& rows) {
  for (const auto& r : rows)
    if (auto n = common::whole_number(r["source_id"]); n && *n > 0) ids.insert(*n);
}

}  // namespace

std::vector<std::int64_t> _satisfaction_detail_candidate_ids(const std::string& integration_name,
                                                             const std::string& source_type) {
  const bool events = db::table_exists("wpp_satisfaction_events");
  const bool surveys = db::table_exists("wpp_satisfaction_surveys");
  if (!events && !surveys) return {};
  const int limit = runtime().config().satisfaction_detail_backfill_batch_size;
  std::set<std::int64_t, std::greater<>> ids;
  if (events) {
    collect(ids, db::fetch_all(std::string("SELECT DISTINCT source_id::bigint AS source_id "
                                           "FROM public.wpp_satisfaction_events WHERE integration_name = $1 "
                                           "AND source_type = $2 AND source_id > 0 AND ") +
                                   MISSING_DETAILS + " ORDER BY source_id DESC LIMIT $3",
                               {integration_name, source_type, limit}));
  }
  if (surveys) {
    // This query takes the source from the shape of the key instead of a source column.
    // 'VISITA_ACS:' is 11 characters long, so the number starts at position 12 and
    // 'VISITA_ACS:845' gives 845. Keys of the other shape become 0, which sorts after the real ids
    // and so does not push them out of the limit.
    collect(ids, db::fetch_all(std::string("SELECT CASE "
                                           "WHEN $2 = 'visita_acs' AND atendimento_id ~ '^VISITA_ACS:[0-9]+$' "
                                           "THEN substring(atendimento_id FROM 12)::bigint "
                                           "WHEN $2 <> 'visita_acs' AND atendimento_id ~ '^[0-9]+$' "
                                           "THEN atendimento_id::bigint ELSE 0 END AS source_id "
                                           "FROM public.wpp_satisfaction_surveys WHERE integration_name = $1 AND ") +
                                   MISSING_DETAILS + " ORDER BY 1 DESC LIMIT $3",
                               {integration_name, source_type, limit}));
  }
  std::vector<std::int64_t> out(ids.begin(), ids.end());
  // Each query may fill the limit by itself, so the union can be twice as long. With a limit of 3,
  // events 90, 80, 70 and surveys 95, 80, 60 merge into 95, 90, 80, 70, 60 and are cut to 95, 90,
  // 80.
  if (out.size() > static_cast<size_t>(limit)) out.resize(static_cast<size_t>(limit));
  return out;
}

std::vector<json> _fetch_satisfaction_detail_rows(pec::Cursor& cur, const std::string& source_type,
                                                  const std::vector<std::int64_t>& source_ids,
                                                  const std::string& co_ibge) {
  if (source_ids.empty()) return {};
  // Both statements take the id array as $1 and the municipality as $2, so one parameter list
  // serves either. Any source other than visits is read as attendances.
  cur.execute(source_type == SOURCE_VISITA_ACS ? visit_detail_query() : attendance_detail_query(),
              {id_array(source_ids), co_ibge});
  std::vector<json> rows;
  for (auto& r : cur.fetchall()) rows.push_back(std::move(r));
  return rows;
}

std::int64_t _apply_satisfaction_detail_backfill(const std::string& integration_name, const std::vector<json>& rows) {
  if (rows.empty()) return 0;
  const bool events = db::table_exists("wpp_satisfaction_events");
  const bool surveys = db::table_exists("wpp_satisfaction_surveys");
  // A non-empty PEC value replaces the stored one; an empty one keeps it.
  const std::string set =
      " SET profissional_nome = COALESCE(NULLIF($3, ''), profissional_nome),"
      " profissional_cargo = COALESCE(NULLIF($4, ''), profissional_cargo),"
      " equipe_nome = COALESCE(NULLIF($5, ''), equipe_nome), nu_ine = COALESCE(NULLIF($6, ''), nu_ine),"
      " unidade_nome = COALESCE(NULLIF($7, ''), unidade_nome), nu_cnes = COALESCE(NULLIF($8, ''), nu_cnes),"
      " updated_at = CURRENT_TIMESTAMP WHERE integration_name = $1 AND ";
  std::int64_t total = 0;
  db::cursor(true, [&](db::Cursor& cur) {
    for (const auto& r : rows) {
      const std::string key = _safe(r.value("atendimento_id", json()));
      // Without a key no stored row can be matched, so the record is skipped.
      if (key.empty()) continue;
      // Both updates share this list, because they differ only in the table and in the column
      // compared with $2.
      db::Params params = {integration_name, key};
      for (const char* column : DETAIL_COLUMNS) params.push_back(_safe(r.value(column, json())));
      if (events) {
        // The missing-details test is repeated here so that a row completed since the ids were
        // chosen is left as it is.
        cur.execute("UPDATE public.wpp_satisfaction_events" + set + "event_id = $2 AND " + MISSING_DETAILS, params);
        // A negative row count is taken as zero, so it cannot lower the total.
        total += std::max<std::int64_t>(0, cur.rowcount());
      }
      if (surveys) {
        cur.execute("UPDATE public.wpp_satisfaction_surveys" + set + "atendimento_id = $2 AND " + MISSING_DETAILS,
                    params);
        total += std::max<std::int64_t>(0, cur.rowcount());
      }
    }
  });
  return total;
}

std::int64_t _backfill_satisfaction_reporting_details(pec::Cursor& cur, const Integration& integration,
                                                      const std::string& source_type) {
  const auto ids = _satisfaction_detail_candidate_ids(integration.name, source_type);
  if (ids.empty()) return 0;
  // Nothing is caught here: a failed PEC read reaches the caller, which has to roll the session
  // back before using it again.
  return _apply_satisfaction_detail_backfill(integration.name,
                                             _fetch_satisfaction_detail_rows(cur, source_type, ids, integration.co_ibge));
}

}  // namespace quorvel::messaging
