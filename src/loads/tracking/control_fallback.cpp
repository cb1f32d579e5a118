/*
 * Rebuilds board rows from the control tables for task and base pairs the caller has no row for
 * yet. quorvel_control_fallback_rows queries each table, folds the results into one item per pair
 * through add_detail, then checks consolidation, sorts and cuts to the limit. The status helpers
 * reduce many report or stage statuses to one: running goes ahead of error, error ahead of the
 * rest, and a missing part blocks success. Dates are compared as epoch seconds. Each query runs in
 * its own try block, so a failure in one leaves the other's rows in place.
 */
#include "loads/tracking/control_fallback.hpp"

#include <algorithm>
#include <map>

#include "db/query.hpp"
#include "db/scope.hpp"
#include "indicators/engine/update_control.hpp"
#include "loads/runners/client_loaders.hpp"
#include "loads/tracking/board_texts.hpp"
#include "pbf/control.hpp"
#include "settings/run_recovery.hpp"

namespace quorvel::loads {

namespace {

std::string text_of(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
// Missing keys and non-object records both read as null, so calls can be nested without checking
// each level.
json field(const json& record, const char* key) {
  return record.is_object() && record.contains(key) ? record[key] : json(nullptr);
}
// 0 stands for no readable date. Callers lean on this: a marker without a success time compares as
// older than a dated report, and some test for 0 directly.
double sv(const json& value, const Clock& clock) {
  auto t = quorvel_parse_datetime(value, clock);
  return t ? epoch_seconds(t->at) : 0.0;
}
// Null and "" both count as unset, so the order of the keys is the order of preference.
json first_set(const json& row, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    const json v = field(row, k);
    if (!text_of(v).empty()) return v;
  }
  return nullptr;
}
// A tie keeps left, so when neither date is readable the value already held stays.
json newer(const json& left, const json& right, const Clock& clock) {
  return sv(left, clock) >= sv(right, clock) ? left : right;
}

// Picks the quadrimestre with the latest activity for each panel and base, keeps the $2 most
// recently active pairs, then joins back to fetch every control row of the kept periods. IS NOT
// DISTINCT FROM lets a null quadrimestre match itself, which = would drop. $1 is the JSON array of
// bases, and %ENDED% must be replaced before the query is sent.
const char* kQueryA =
    "WITH candidates AS (SELECT painel, base, quadrimestre, max(COALESCE(last_success_at, finished_at, updated_at, "
    "started_at)) AS activity FROM public.orvalis_360_controle WHERE painel IN ('orvalis_360', 'tarnel_360') AND base "
    "IN (SELECT jsonb_array_elements_text($1::jsonb)) GROUP BY painel, base, quadrimestre), ranked AS (SELECT *, "
    "row_number() OVER (PARTITION BY painel, base ORDER BY activity DESC NULLS LAST, quadrimestre DESC) AS rn FROM "
    "candidates), kept AS (SELECT painel, base, quadrimestre FROM ranked WHERE rn = 1 ORDER BY activity DESC NULLS "
    "LAST LIMIT $2) SELECT c.*, %ENDED% AS carga_encerrada, COALESCE((SELECT cl.nome FROM public.cd_clientes cl "
    "WHERE cl.base = c.base OR cl.base = ltrim(c.base, '_') LIMIT 1), c.base) AS cliente_nome "
    "FROM public.orvalis_360_controle c JOIN kept k ON k.painel = "
    "c.painel AND k.base = c.base AND k.quadrimestre IS NOT DISTINCT FROM c.quadrimestre ORDER BY "
    "COALESCE(c.last_success_at, c.finished_at, c.updated_at, c.started_at) DESC NULLS LAST";
// Same shape as kQueryA, with vigencia as the period and the base alone as the key, so $2 limits
// bases. Activity prefers updated_at here, where kQueryA prefers last_success_at.
const char* kQueryB =
    "WITH candidates AS (SELECT base, vigencia, max(COALESCE(updated_at, finished_at, last_success_at, started_at)) "
    "AS activity FROM public.pbf_saude_controle WHERE base IN (SELECT jsonb_array_elements_text($1::jsonb)) GROUP BY "
    "base, vigencia), ranked AS (SELECT *, row_number() OVER (PARTITION BY base ORDER BY activity DESC NULLS LAST, "
    "vigencia DESC) AS rn FROM candidates), kept AS (SELECT base, vigencia FROM ranked WHERE rn = 1 ORDER BY activity "
    "DESC NULLS LAST LIMIT $2) SELECT c.*, COALESCE((SELECT cl.nome FROM public.cd_clientes cl WHERE cl.base = c.base "
    "OR cl.base = ltrim(c.base, '_') LIMIT 1), c.base) AS cliente_nome FROM public.pbf_saude_controle c JOIN kept k ON "
    "k.base = c.base AND k.vigencia IS NOT DISTINCT FROM c.vigencia ORDER BY COALESCE(c.updated_at, c.finished_at, "
    "c.last_success_at, c.started_at) DESC NULLS LAST";

}  // namespace

// The details a full load must have on record. Adding a key turns bases without that detail from
// success into partial. "geral" is the consolidation marker and is skipped wherever report times
// are compared with it. The list is built once, on the first call.
const std::vector<std::string>& quorvel_saude_full_reports() {
  static const std::vector<std::string> reports = [] {
    std::vector<std::string> r;
    for (const char* k :
         {"cad_acomp", "c1_mais_acesso", "c2_cuidado_infantil", "c2_acompanhamento_integral", "c3_gestacao_puerperio",
          "c3_acompanhamento_integral", "c4_diabetes", "c5_hipertensao", "c6_pessoa_idosa", "c7_prevencao_cancer",
          "b1_primeira_consulta", "b2_tratamento_concluido", "b3_taxa_exodontia", "b4_escovacao_supervisionada",
          "b5_procedimentos_preventivos", "b6_tratamento_restaurador", "m1_media_atendimentos",
          "m2_acoes_interprofissionais", "r1_mais_acesso", "r2_cuidado_infantil", "r2_acompanhamento_integral",
          "r3_gestacao_puerperio", "r3_acompanhamento_integral", "r4_diabetes", "r5_hipertensao",
          "r6_prevencao_cancer", "p1_mais_acesso", "p2_gestacao", "p2_acompanhamento_integral",
          "p3_hipertensao_diabetes", "p4_rastreio_ist", "p5_tuberculose", "p6_cancer_colo", "cr1_mais_acesso",
          "cr2_gestacao", "cr2_acompanhamento_integral", "cr3_rastreio_ist", "cr4_tuberculose", "geral"})
      r.push_back(k);
    return r;
  }();
  return reports;
}

// Reduces the expected details to one status. Other entries in details have no effect, save
// equipes_perfil for orvalis360. For tarnel_360 a successful "fiscal" is enough.
std::string quorvel_grouped_status(const std::string& task, const json& details, const Clock& clock) {
  const std::vector<std::string> expected =
      task == "tarnel_360" ? std::vector<std::string>{"fiscal"} : quorvel_saude_full_reports();
  std::vector<std::string> statuses;
  for (const auto& key : expected) {
    const json d = field(details, key.c_str());
    if (!d.is_object()) {
      // Recorded rather than left out: skipping it would let the all-success test pass on an
      // incomplete load.
      statuses.push_back("missing");
      continue;
    }
    std::string s = lower(text_of(field(d, "status")));
    statuses.push_back(s.empty() ? "pending" : s);
  }
  std::string profile_status;
  if (task == "orvalis360") {
    const json profile = field(details, "equipes_perfil"), marker = field(details, "geral");
    // The profile counts only when it was updated after the marker's last success; an older
    // profile failure is ignored.
    if (sv(field(profile, "updated_at"), clock) > sv(field(marker, "last_success_at"), clock))
      profile_status = lower(text_of(field(profile, "status")));
  }
  auto has = [&](const char* s) { return std::find(statuses.begin(), statuses.end(), s) != statuses.end(); };
  // A pending profile is reported as running, while a pending report is not.
  if (has("running") || profile_status == "pending" || profile_status == "running") return "running";
  if (has("error") || profile_status == "error") return "error";
  if (!statuses.empty() && std::all_of(statuses.begin(), statuses.end(), [](const std::string& s) { return s == "success"; })) {
    if (task != "orvalis360") return "success";
    const double marker_at = sv(field(field(details, "geral"), "last_success_at"), clock);
    double reports_at = 0;
    for (const auto& key : expected) {
      if (key == "geral") continue;
      const json d = field(details, key.c_str());
      if (d.is_object()) reports_at = std::max(reports_at, sv(field(d, "last_success_at"), clock));
    }
    // All reports succeeded, yet the marker must be at least as new as the newest of them. With
    // "geral" at 10:00 and c4_diabetes at 11:00 the result is "partial"; at equal times it is
    // "success".
    return marker_at == 0 || marker_at < reports_at ? "partial" : "success";
  }
  // Nothing is running or failed here and not everything succeeded, so a single success is enough
  // for "partial".
  return has("success") ? "partial" : "pending";
}

std::string quorvel_pbf_stages_status(const std::vector<json>& rows, const Clock& clock) {
  std::map<std::string, std::string> by_stage;
  for (const auto& r : rows) {
    const std::string s = lower(text_of(field(r, "status")));
    // Stage names are upper-cased before they are matched against pbf_stage_order, and a blank
    // status counts as pending.
    by_stage[upper(text_of(field(r, "etapa")))] = s.empty() ? "pending" : s;
  }
  std::vector<std::string> expected;
  for (const auto& stage : pbf_stage_order()) expected.push_back(by_stage.count(stage) ? by_stage[stage] : "missing");
  auto has = [&](const char* s) { return std::find(expected.begin(), expected.end(), s) != expected.end(); };
  if (has("running")) return "running";
  if (has("error")) return "error";
  if (std::all_of(expected.begin(), expected.end(), [](const std::string& s) { return s == "success"; })) {
    double acomp_at = 0, latest = 0;
    bool acomp_seen = false;
    for (const auto& r : rows) {
      const double at = sv(field(r, "last_success_at"), clock);
      // Every row feeds latest, ACOMP included, so the final test means that no stage succeeded
      // after ACOMP. ACOMP at 09:00 with another stage at 09:30 gives "partial".
      latest = std::max(latest, at);
      if (!acomp_seen && upper(text_of(field(r, "etapa"))) == "ACOMP") {
        acomp_seen = true;
        acomp_at = at;
      }
    }
    return acomp_at != 0 && acomp_at >= latest ? "success" : "partial";
  }
  return has("success") ? "partial" : "pending";
}

// Downgrades a "geral" marker that claims success while something newer is not consolidated, then
// derives the row's status and message again. It works in place: d refers into row, and the
// changed marker is written back before quorvel_grouped_status reads it.
void quorvel_consolidation_check(json& row, const Clock& clock) {
  json& d = row["detalhes"];
  const json marker = d.is_object() && d.contains("geral") && d["geral"].is_object() ? d["geral"] : json::object();
  const double marker_at = sv(field(marker, "last_success_at"), clock);
  const json profile =
      d.is_object() && d.contains("equipes_perfil") && d["equipes_perfil"].is_object() ? d["equipes_perfil"] : json::object();
  const std::string profile_status = lower(text_of(field(profile, "status")));
  // A profile update that succeeded does not set this, however recent it is.
  const bool newer_profile_attempt =
      (profile_status == "error" || profile_status == "pending" || profile_status == "running") &&
      sv(field(profile, "updated_at"), clock) > marker_at;
  double latest_report_at = 0;
  for (const auto& key : quorvel_saude_full_reports()) {
    if (key == "geral") continue;
    latest_report_at = std::max(latest_report_at, sv(field(field(d, key.c_str()), "last_success_at"), clock));
  }
  json current_marker = marker;
  // Only a marker in success is touched, so a stored error or running state keeps its own message.
  // A success without a readable time is downgraded too.
  if (lower(text_of(field(marker, "status"))) == "success" &&
      (marker_at == 0 || latest_report_at > marker_at || newer_profile_attempt)) {
    // The copy keeps the marker's last_success_at; only its start and finish are removed.
    current_marker["status"] = "partial";
    current_marker["message"] = CONSOLIDATION_NOT_DONE;
    current_marker.erase("started_at");
    current_marker.erase("finished_at");
    d["geral"] = current_marker;
  }
  row["status"] = quorvel_grouped_status("orvalis360", d, clock);
  if (newer_profile_attempt) {
    // The profile's message goes ahead of the marker's, with a fixed text when it is blank.
    const std::string m = text_of(field(profile, "message"));
    row["message"] = m.empty() ? "Consolidação da carga completa não concluída." : m;
  } else if (lower(text_of(field(current_marker, "status"))) == "partial") {
    row["message"] = field(current_marker, "message");
  }
}

std::vector<json> quorvel_control_fallback_rows(const std::set<std::pair<std::string, std::string>>& existing_keys,
                                                long long limit, const std::set<std::string>& eligible,
                                                const Clock& clock) {
  // Nothing can be returned in either case, so the database is not touched.
  if (limit <= 0 || eligible.empty()) return {};
  json bases = json::array();
  for (const auto& b : eligible) bases.push_back(b);
  // Existing pairs can take up places in the queries and are dropped afterwards, so their number
  // is added: limit 10 with 3 existing pairs asks for 13 keys and still leaves room for 10.
  const long long key_limit = std::max(0LL, limit) + static_cast<long long>(existing_keys.size());
  // grouped finds an item by its key; order remembers arrival, which the stable sort later keeps
  // for rows with equal dates.
  std::vector<std::pair<std::string, std::string>> order;
  std::map<std::pair<std::string, std::string>, json> grouped;
  auto add_detail = [&](const std::string& task, const std::string& base, const std::string& name,
                        const std::string& report, const std::string& status, const std::string& message,
                        const json& row) {
    const size_t a = base.find_first_not_of('_');
    if (!eligible.count(base) && !eligible.count(a == std::string::npos ? "" : base.substr(a))) return;
    const auto key = std::make_pair(task, base);
    if (existing_keys.count(key)) return;
    const json updated = first_set(row, {"updated_at", "finished_at", "last_success_at", "started_at"});
    json detail{{"status", status.empty() ? "pending" : status},
                {"message", message},
                {"started_at", field(row, "started_at")},
                {"finished_at", text_of(field(row, "finished_at")).empty() ? field(row, "last_success_at")
                                                                           : field(row, "finished_at")},
                {"last_success_at", field(row, "last_success_at")},
                {"updated_at", updated}};
    auto it = grouped.find(key);
    if (it == grouped.end()) {
      // The period comes from whichever column the source row has: quadrimestre, else vigencia.
      std::string period = text_of(field(row, "quadrimestre"));
      if (period.empty()) period = text_of(field(row, "vigencia"));
      json item{{"id_execucao", nullptr},
                {"tarefa", task},
                {"periodo", period},
                {"base", base},
                {"nome", name.empty() ? base : name},
                {"status", "pending"},
                {"message", message},
                {"detalhes", json::object()},
                {"started_at", field(row, "started_at")},
                {"finished_at", detail["finished_at"]},
                {"updated_at", updated}};
      it = grouped.emplace(key, std::move(item)).first;
      order.push_back(key);
    }
    json& item = it->second;
    item["detalhes"][report] = detail;
    // The item carries the newest dates of its details, whatever order they arrive in.
    item["updated_at"] = newer(item["updated_at"], updated, clock);
    item["finished_at"] = newer(item["finished_at"], detail["finished_at"], clock);
    // Recomputed after each detail because the grouped status depends on all details merged so
    // far; the last call gives the final value. For pbf_saude the detail already carries the
    // verdict over all stages.
    item["status"] = task == "pbf_saude" ? detail["status"] : json(quorvel_grouped_status(task, item["detalhes"], clock));
  };
  if (db::table_exists("orvalis_360_controle")) {
    try {
      // a running control whose load has ended is shown so, by the one judgement
      std::string query = kQueryA;
      db::cursor([&](db::Cursor& cur) {
        // The alias passed here must match the one kQueryA gives orvalis_360_controle, and 7 is
        // the length of %ENDED%.
        query.replace(query.find("%ENDED%"), 7, "(" + indicators::ended_load_control_sql(cur, "c") + ")");
      });
      for (const auto& r : db::fetch_all(query, {db::Param::from_json(bases), key_limit})) {
        const std::string task = text_of(field(r, "painel")) == "tarnel_360" ? "tarnel_360" : "orvalis360";
        const std::string report = task == "tarnel_360" ? "fiscal" : text_of(field(r, "report"));
        if (report.empty()) continue;
        // Both conditions are needed: a row that already finished keeps its stored status and
        // message, whatever carga_encerrada says.
        const bool ended = lower(text_of(field(r, "status"))) == "running" && field(r, "carga_encerrada") == json(true);
        const std::string status = ended ? "error" : text_of(field(r, "status"));
        std::string message = ended ? std::string(settings::ENDED_PROCESS_DISPLAY_MESSAGE) : text_of(field(r, "message"));
        if (message.empty()) {
          const std::string q = text_of(field(r, "quadrimestre"));
          message = "Controle local | " + (q.empty() ? "-" : q);
        }
        add_detail(task, text_of(field(r, "base")), text_of(field(r, "cliente_nome")), report,
                   status.empty() ? "pending" : status, message, r);
      }
    } catch (...) {
      // a failing source contributes what it merged so far
    }
  }
  if (db::table_exists("pbf_saude_controle")) {
    try {
      // by_base sorts by name, so base_order keeps the query's order, with the most recently
      // active base first.
      std::vector<std::string> base_order;
      std::map<std::string, std::vector<json>> by_base;
      for (auto& r : db::fetch_all(kQueryB, {db::Param::from_json(bases), key_limit})) {
        const std::string b = text_of(field(r, "base"));
        if (!by_base.count(b)) base_order.push_back(b);
        by_base[b].push_back(std::move(r));
      }
      for (const auto& b : base_order) {
        // add_detail would refuse this base as well; stopping here spares the status work and the
        // load state lookup.
        if (existing_keys.count({"pbf_saude", b})) continue;
        const auto& rows = by_base[b];
        std::string status = quorvel_pbf_stages_status(rows, clock);
        const json* latest = &rows.front();
        // -1 lies below the 0 of an unreadable date, so the first row is chosen even when no stage
        // has a date. Later rows need a strictly newer one to replace it.
        double best = -1;
        for (const auto& r : rows) {
          const double at = sv(first_set(r, {"updated_at", "finished_at", "last_success_at", "started_at"}), clock);
          if (at > best) {
            best = at;
            latest = &r;
          }
        }
        std::string message = text_of(field(*latest, "message"));
        if (message.empty()) {
          const std::string v = text_of(field(*latest, "vigencia"));
          message = "Controle local PBF | " + (v.empty() ? "-" : v);
        }
        // A stage left running by a page-driven load that is no longer live
        // (its tab closed between batches) is a load that did not end.
        if (status == "running") {
          // Looked up only for a running verdict; an interrupted load then becomes an error, with
          // the state's aviso as its message.
          const json state = pbf::pbf_last_load_state(b, text_of(field(*latest, "vigencia")));
          if (state.is_object() && text_of(field(state, "status")) == "interrompida") {
            status = "error";
            message = text_of(field(state, "aviso"));
          }
        }
        // The status sums up all stages, but the name, period and dates come from the latest row
        // alone.
        add_detail("pbf_saude", b, text_of(field(*latest, "cliente_nome")), "pbf_saude", status, message, *latest);
      }
    } catch (...) {
    }
  }
  std::vector<json> out;
  for (const auto& key : order) {
    json row = grouped[key];
    // Runs only once all details are merged, since it compares the marker with the success time of
    // each report.
    if (row["tarefa"] == "orvalis360") quorvel_consolidation_check(row, clock);
    out.push_back(std::move(row));
  }
  // Newest first. last_success_at is not among the keys because items do not carry it; finished_at
  // already took its value where the finish was blank.
  std::stable_sort(out.begin(), out.end(), [&](const json& a, const json& b) {
    return sv(first_set(a, {"updated_at", "finished_at", "started_at"}), clock) >
           sv(first_set(b, {"updated_at", "finished_at", "started_at"}), clock);
  });
  // Cut after the sort, so the newest rows across both tables remain; each query was limited only
  // on its own.
  if (static_cast<long long>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

}  // namespace quorvel::loads
