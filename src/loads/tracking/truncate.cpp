/*
 * Deletes what a load task has stored for one period, for one client or for every client fit for
 * the task, on a request to the truncation route. The handler checks the access level and the
 * token, reads the period the task needs, resolves the clients and then treats each in turn,
 * collecting failures as text. Indicator tasks delete here, table by table, under the client's
 * advisory lock; production and PBF take the client's load lock and leave the deletion to their
 * store or pipeline. Which reports an indicator request covers is decided by a selection function
 * registered for the whole process and guarded by a mutex.
 */
#include "loads/tracking/truncate.hpp"

#include <ctime>
#include <mutex>
#include <set>
#include <variant>

#include "auth/audit.hpp"
#include "common/user_error.hpp"
#include "db/connection.hpp"
#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "db/scope.hpp"
#include "loads/runners/client_loaders.hpp"
#include "loads/service/manual_queue.hpp"
#include "loads/tracking/runs.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "settings/periods.hpp"

namespace quorvel::loads {

using json = nlohmann::ordered_json;

namespace {

// Guards selection_slot. Being a local static it is built on first use, so a registration made
// while the program is still starting finds it ready.
std::mutex& selection_lock() {
  static std::mutex m;
  return m;
}
// Tests as false until set_orvalis_report_selection fills it; read and written only with
// selection_lock held.
ReportSelection& selection_slot() {
  static ReportSelection s;
  return s;
}

// A string gives its bare text, where dump would keep the quotes; null gives an empty text and a
// number its digits, so a year sent as 2024 or as "2024" reads the same.
std::string text_of(const json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}
// A text of blanks alone gives an empty one. Otherwise the length is last minus first plus one: in
// "  ab " the first kept position is 2 and the last 3, so two characters remain.
std::string trimmed(const json& v) {
  std::string s = text_of(v);
  const size_t a = s.find_first_not_of(" \t\r\n\f\v");
  return a == std::string::npos ? "" : s.substr(a, s.find_last_not_of(" \t\r\n\f\v") - a + 1);
}
// Works byte by byte. The cast to unsigned char is needed because tolower is undefined for the
// negative values a plain char may hold.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// A missing key, null and "" count as absent; any other value, 0 and false included, counts as
// given.
bool absent(const json& values, const char* key) {
  if (!values.contains(key)) return true;
  const json& v = values[key];
  return v.is_null() || (v.is_string() && v.get<std::string>().empty());
}
// The "status" in the body is the success flag the page reads; the HTTP code travels apart from
// it.
http::Response refusal(const std::string& message, int status) {
  return routing::_json(json{{"status", false}, {"message", message}}, status);
}

// DELETE on a per-client or shared table when it exists; the rows deleted.
long long delete_from(db::Cursor& cur, const std::string& table, const std::string& where, const db::Params& params) {
  // A missing table counts as zero rows. Sending the DELETE anyway would fail and, in PostgreSQL,
  // abort the whole transaction with the deletions made before it. `where` is joined to the
  // statement as it stands, so it must be fixed text with its values in `params`.
  if (!db::table_exists(table)) return 0;
  cur.execute("DELETE FROM public." + db::quote_ident(table) + " WHERE " + where, params);
  return cur.rowcount();
}

// The reports that share the table orvalis_360_linha_cuidado, where the `report` column tells them
// apart. A key left out of this set and of the other branches of delete_report deletes nothing.
const std::set<std::string>& care_line_reports() {
  static const std::set<std::string> keys{"c4_diabetes",     "c5_hipertensao",  "c6_pessoa_idosa",
                                          "c7_prevencao_cancer", "r2_cuidado_infantil", "r3_gestacao_puerperio",
                                          "r4_diabetes",     "r5_hipertensao",  "r6_prevencao_cancer",
                                          "p1_mais_acesso",  "p2_gestacao",     "p3_hipertensao_diabetes",
                                          "p4_rastreio_ist", "p5_tuberculose",  "p6_cancer_colo",
                                          "cr1_mais_acesso", "cr2_gestacao",    "cr3_rastreio_ist",
                                          "cr4_tuberculose"};
  return keys;
}

// Maps one report key to the tables that hold it and answers the rows removed from them together;
// a key no branch knows gives 0. Tables with one report are cleared by period alone, shared ones
// by period and report, or the other reports of that period would go too.
long long delete_report(db::Cursor& cur, const std::string& s, const std::string& r, const std::string& quad) {
  auto t = [&](const std::string& prefix) { return db::client_table_name(prefix, s); };
  const std::string by_quad = "quadrimestre = $1";
  const std::string by_quad_report = "quadrimestre = $1 AND report = $2";
  // Clears the report's own table and its rows in the generations table. The second condition
  // names the report first, so its parameters come in the opposite order to by_quad_report.
  auto integral = [&](const std::string& table) {
    return delete_from(cur, t(table), by_quad, {quad}) +
           delete_from(cur, t("orvalis_360_integral_geracoes"), "report = $1 AND quadrimestre = $2", {r, quad});
  };
  if (r == "cad_acomp")
    return delete_from(cur, t("cache_cadastro_acompanhamento"), "cliente = $1 AND quadrimestre = $2", {s, quad});
  if (r == "c1_mais_acesso") return delete_from(cur, t("orvalis_360_c1"), by_quad, {quad});
  if (r == "c2_cuidado_infantil") return delete_from(cur, t("orvalis_360_c2"), by_quad, {quad});
  if (r == "c2_acompanhamento_integral") return integral("orvalis_360_c2_integral");
  if (r == "c3_gestacao_puerperio") return delete_from(cur, t("orvalis_360_c3"), by_quad, {quad});
  if (r == "c3_acompanhamento_integral") return integral("orvalis_360_c3_integral");
  // The table name takes the part of the key before the first underscore:
  // "cr2_acompanhamento_integral" gives "cr2" and so orvalis_360_cr2_integral.
  if (r == "r2_acompanhamento_integral" || r == "r3_acompanhamento_integral" || r == "p2_acompanhamento_integral" ||
      r == "cr2_acompanhamento_integral")
    return integral("orvalis_360_" + r.substr(0, r.find('_')) + "_integral");
  if (care_line_reports().count(r)) return delete_from(cur, t("orvalis_360_linha_cuidado"), by_quad_report, {quad, r});
  // Matches keys from "b1_" to "b6_"; the size test comes first so that the three characters read
  // exist. Totals and nominal rows lie in separate tables and are removed together.
  if (r.size() > 2 && r[0] == 'b' && r[1] >= '1' && r[1] <= '6' && r[2] == '_')
    return delete_from(cur, t("orvalis_360_bucal"), by_quad_report, {quad, r}) +
           delete_from(cur, t("orvalis_360_bucal_nominal"), by_quad_report, {quad, r});
  if (r == "m1_media_atendimentos" || r == "m2_acoes_interprofissionais")
    return delete_from(cur, t("orvalis_360_emulti"), by_quad_report, {quad, r}) +
           delete_from(cur, t("orvalis_360_emulti_nominal"), by_quad_report, {quad, r});
  return 0;
}

// Thrown when a client's lock is held elsewhere. The handler catches it like any other failure, so
// a busy client becomes one entry in `errors` and the rest go on.
struct Busy : common::UserError {
  Busy() : common::UserError(TRUNCATE_BUSY) {}
};

// The default year of a production truncation. localtime_r fills a local struct, as request
// threads must not share the static one of localtime; tm_year counts from 1900, so 124 is 2024.
int local_year() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_year + 1900;
}

}  // namespace

// Replaces whatever was registered before; calls that already copied the old selection finish with
// it.
void set_orvalis_report_selection(ReportSelection selection) {
  std::lock_guard<std::mutex> guard(selection_lock());
  selection_slot() = std::move(selection);
}

std::vector<std::string> quorvel_orvalis_reports(const std::string& task, const std::string& report) {
  // For tarnel_360 the `report` argument is ignored.
  const std::string chosen = task == "tarnel_360" ? "fiscal" : report;
  ReportSelection selection;
  {
    // The function is copied under the lock and called after its release, so a slow selection
    // holds nobody up and one that registers another cannot deadlock.
    std::lock_guard<std::mutex> guard(selection_lock());
    selection = selection_slot();
  }
  if (selection) return selection(chosen);
  // With nothing registered only the fiscal names can be resolved. Others throw a runtime_error,
  // which the handler tells apart from the invalid_argument of a report that names none.
  if (chosen == "fiscal" || chosen == "tarnel_360" || chosen == "resumo_fiscal") return {"fiscal"};
  throw std::runtime_error("Seleção de indicadores do Orvalis/Fiscal indisponível.");
}

// Answers all rows removed, those of caches, summaries and controls included, so the total can
// exceed the rows of the reports themselves. The selection is resolved before the transaction
// opens: when it throws, nothing has been locked or deleted.
long long quorvel_truncate_orvalis_client(const std::string& base, const std::string& task, const std::string& quad,
                                          const std::string& report) {
  const std::string s = db::safe_base_suffix(base);
  const std::vector<std::string> selection = quorvel_orvalis_reports(task, report);
  long long total = 0;
  db::cursor(true, [&](db::Cursor& cur) {
    // The client's indicator pages take this lock for their whole transaction.
    cur.execute("SELECT pg_try_advisory_xact_lock($1::int, $2::int) AS held",
                {47430, client_lock_key(s)});
    // The try form answers at once instead of waiting for a load to end, and nothing has been
    // deleted yet when it fails. The lock belongs to the transaction and goes with it, so no
    // release is written.
    auto held = cur.fetchone();
    if (!held || !(*held)["held"].get<bool>()) throw Busy();
    const bool control = db::table_exists("orvalis_360_controle");
    // A selection of "fiscal" alone has its own table, cache and panel name in the controls, and
    // returns before the code below can touch the orvalis_360 rows.
    if (selection.size() == 1 && selection[0] == "fiscal") {
      total += delete_from(cur, db::client_table_name("tarnel_360", s), "quadrimestre = $1", {quad});
      total += delete_from(cur, "tarnel_360_cache", "base = $1 AND quadrimestre = $2", {s, quad});
      if (control) {
        cur.execute("DELETE FROM public.orvalis_360_controle WHERE base = $1 AND painel = 'tarnel_360' AND "
                    "quadrimestre = $2 AND report IN ('Resumo', 'fiscal')",
                    {s, quad});
        total += cur.rowcount();
      }
      return;
    }
    for (const auto& r : selection) total += delete_report(cur, s, r, quad);
    total += delete_from(cur, "orvalis_360_geral_cache", "base = $1 AND quadrimestre = $2", {s, quad});
    // The list travels as one JSON parameter that jsonb_array_elements_text turns back into rows,
    // whatever its length.
    json keys = json::array();
    for (const auto& r : selection) keys.push_back(r);
    // The client's general cache was just dropped, so its summary and control go too, even for a
    // single report: a selection of c1_mais_acesso gives the keys c1_mais_acesso and geral.
    keys.push_back("geral");
    // The stored summaries of these reports (every team scope, the base with
    // or without its underscore) go with their rows: a summary read finds no
    // control then and would serve them as they were.
    total += delete_from(cur, "quorvel_dashboard_summary_cache",
                         "area = 'orvalis_360' AND base IN ($1, $2) AND period = $3 AND "
                         "report IN (SELECT jsonb_array_elements_text($4::jsonb))",
                         {s, s.substr(1), quad, db::Param::from_json(keys)});
    if (control) {
      cur.execute("DELETE FROM public.orvalis_360_controle WHERE base = $1 AND painel = 'orvalis_360' AND "
                  "quadrimestre = $2 AND report IN (SELECT jsonb_array_elements_text($3::jsonb))",
                  {s, quad, db::Param::from_json(keys)});
      total += cur.rowcount();
    }
  });
  return total;
}

// Answers 403 for the access level, 400 for a bad task or period and 409 when no client can be
// treated, all before the first deletion.
http::Response quorvel_cargas_truncate(http::Request& request) {
  const json context = routing::_api_context(request);
  const json level = context.value("nivel_de_acesso", json(nullptr));
  // The level may come as a number or as text, so 1, "1" and " 1 " pass; a missing one reads as
  // empty and is refused.
  if (!(level.is_number() ? level.get<double>() == 1 : trimmed(level) == "1"))
    return refusal("Acesso nao autorizado.", 403);
  const json values = routing::_request_values(request);
  routing::require_csrf_token(request, values);
  const std::string task = lower(trimmed(values.value("task", json(""))));
  const std::string base = trimmed(values.value("base", json("")));
  std::string report = absent(values, "report") ? "all" : lower(trimmed(values["report"]));
  const bool indicator = task == "orvalis360" || task == "tarnel_360";
  std::string quad, vigencia;
  long long year = local_year();
  if (indicator) {
    quad = settings::valid_quad(trimmed(values.value("quad", json(""))));
    if (quad.empty()) return refusal("Quadrimestre inválido.", 400);
    if (task == "tarnel_360") report = "fiscal";
    // A report that names none is refused once, with its own text, before
    // any client is touched.
    try {
      quorvel_orvalis_reports(task, report);
    } catch (const std::invalid_argument& e) {
      // This catch must stay ahead of the general one, which would otherwise take the
      // invalid_argument as well and let the request go on.
      return refusal(e.what(), 400);
    } catch (const std::exception&) {
      // An engine that cannot select is each client's failure below.
    }
  } else if (task == "producao") {
    // Keeps the digits alone, so "ano 2024" reads as 2024. With no digit, or with a number too
    // large for stoll, the assignment is not reached and the current local year stays.
    std::string digits;
    for (char c : trimmed(values.value("year", json(""))))
      if (c >= '0' && c <= '9') digits.push_back(c);
    try {
      if (!digits.empty()) year = std::stoll(digits);
    } catch (...) {
    }
  } else if (task == "pbf_saude") {
    vigencia = settings::valid_vigencia(trimmed(values.value("vigencia", json(""))));
    if (vigencia.empty()) return refusal("Vigência inválida.", 400);
  } else {
    return refusal("Carga invalida para truncar.", 400);
  }
  const bool require_pbf = task == "pbf_saude";
  std::vector<ManualClient> clients;
  std::vector<std::string> skipped;
  const std::string lowered = lower(base);
  // For all clients the unfit ones are left out and told in `skipped`; a client named alone is
  // refused with the reason instead.
  if (lowered == "all" || lowered == "todos") {
    std::tie(clients, skipped) = manual_clients_for_task(require_pbf);
  } else {
    try {
      ManualClient c = manual_client_info(base);
      if (auto why = validate_manual_client(c, require_pbf)) return refusal(*why, 409);
      clients.push_back(c);
    } catch (const std::exception& e) {
      return refusal(run_failure_text(e, "Cliente da truncagem recusado"), 409);
    }
  }
  // Only the request for all clients can arrive here empty, as the single one has either been
  // added or refused.
  if (clients.empty()) {
    const char* none = indicator ? "Nenhum cliente apto para truncar."
                       : task == "producao" ? "Nenhum cliente apto para truncar produção."
                                            : "Nenhum cliente apto para truncar PBF.";
    return routing::_json(json{{"status", false}, {"message", none}, {"skipped", skipped}}, 409);
  }
  json errors = json::array();
  long long deleted = 0;
  // Each client has its own try: a failure adds one entry to `errors`, the next client still runs,
  // and what was removed for earlier ones stays removed.
  for (const auto& c : clients) {
    const std::string name = c.nome.empty() ? c.base : c.nome;
    try {
      if (indicator) {
        deleted += quorvel_truncate_orvalis_client(c.base, task, quad, report);
      } else {
        // Kept in a local so that it lasts through the reset below; the namespace follows the
        // task, apart for PBF and production.
        auto lock = ClientLoadLock::try_take(require_pbf ? PBF_LOAD_LOCK_NAMESPACE : PRODUCAO_LOAD_LOCK_NAMESPACE, c.base);
        if (!lock) throw Busy();
        if (require_pbf) {
          auto pipeline = current_pbf_pipeline();
          if (!pipeline) throw common::UserError("Carga PBF indisponivel nesta versao.");
          deleted += pipeline->reset_vigencia(0, c.base, vigencia);  // no run: the operator's own step
        } else {
          auto store = current_producao_store();
          if (!store) throw common::UserError("Carga de produção indisponivel nesta versao.");
          // No row count is taken here, so `deleted` stays 0 for production and its answer speaks
          // of clients only.
          store->reset_year(c.base, year);
        }
      }
    } catch (const std::exception& e) {
      errors.push_back(name + ": " + run_failure_text(e, "Truncagem de " + c.base + " falhou"));
    }
  }
  // Recorded before the outcome is judged, so failed truncations are logged too: three clients
  // with one error give "2/3 cliente(s)".
  auth::Fields f;
  f.pagina = "quorvel_cargas";
  f.ip = auth::client_ip(request);
  f.detalhe = task + " " + (base.empty() ? "-" : base) + ": " + std::to_string(clients.size() - errors.size()) + "/" +
              std::to_string(clients.size()) + " cliente(s)";
  auth::record("carga_truncar", context, f);
  const long long count = static_cast<long long>(clients.size());
  const long long ok = count - static_cast<long long>(errors.size());
  if (indicator) {
    // Takes both an error and no row removed. Without errors, finding nothing to delete is still a
    // success.
    if (!errors.empty() && deleted == 0)
      return routing::_json(
          json{{"status", false}, {"message", "Nao foi possivel truncar os dados selecionados."}, {"errors", errors}}, 500);
    return routing::_json(json{{"status", true},
                               {"message", "Truncagem concluida para " + std::to_string(count) + " cliente(s). " +
                                               std::to_string(deleted) + " registro(s) removido(s)."},
                               {"deleted", deleted},
                               {"clients", count},
                               {"errors", errors},
                               {"skipped", skipped}},
                          200);
  }
  // Here a failure means that no client succeeded; with some done the answer is 200 and `errors`
  // names the others.
  if (ok == 0)
    return routing::_json(json{{"status", false},
                               {"message", require_pbf ? "Não foi possível truncar PBF." : "Não foi possível truncar produção."},
                               {"errors", errors}},
                          500);
  std::string message = std::string(require_pbf ? "Truncagem PBF concluída para "
                                                : "Truncagem de produção concluída para ") +
                        std::to_string(ok) + " cliente(s).";
  // The period may hold nothing: say so rather than report a removal.
  if (require_pbf)
    message += deleted == 0 ? " Nenhum registro PBF da vigência " + vigencia + " havia para remover."
                            : " " + std::to_string(deleted) + " registro(s) removido(s).";
  return routing::_json(json{{"status", true},
                             {"message", message},
                             {"clients", count},
                             {"errors", errors},
                             {"skipped", skipped}},
                        200);
}

}  // namespace quorvel::loads
