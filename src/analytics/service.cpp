/*
 * Answers report, record-detail and filter-option requests by turning a view name into a key and
 * branching on it. The keys "ponto" and "resumo_producao" go to hooks installed at run time, or
 * are refused for record detail; every other key is looked up as a view definition, narrowed to
 * the allowed teams and run on one borrowed PEC session. Once the session is open, the definition
 * is adapted to that connection before any query uses it. The hooks and the statement observer are
 * process-wide state behind one mutex, and are copied out before use.
 */
#include "analytics/service.hpp"

#include <algorithm>
#include <mutex>

#include "analytics/outline.hpp"
#include "common/search_text.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "pec/client_settings.hpp"
#include "db/wait_bound.hpp"
#include "pec/pool.hpp"

namespace quorvel::analytics {

namespace {

// Guards both the delegated reports and the statement observer. The function-local statics are
// built on first use, so setters may run during static initialisation of other files.
std::mutex& hooks_mutex() {
  static std::mutex m;
  return m;
}
DelegatedReports& hooks() {
  static DelegatedReports h;
  return h;
}
std::function<void(const std::string&, const db::Params&)>& observer_slot() {
  static std::function<void(const std::string&, const db::Params&)> o;
  return o;
}

// Returns a copy so that the lock is released before a hook runs; a long report then does not hold
// up other requests or a setter.
DelegatedReports delegated() {
  std::lock_guard lock(hooks_mutex());
  return hooks();
}

// Null and whitespace-only text count as blank; 0, false and empty arrays do not.
bool blank(const json& v) {
  if (v.is_null()) return true;
  if (v.is_string()) return common::strip(v.get<std::string>()).empty();
  return false;
}

// Runs `work` on one borrowed PEC session and gives it back in every case.
template <class F>
auto on_session(const std::string& base, F&& work) {
  const db::Row config = pec::esus_config(json(base));
  auto conn = connect(base, config);
  // Runs on return and on exception alike. An open transaction is rolled back first, so the next
  // borrower does not inherit it; if that fails the connection is discarded, and the exception is
  // swallowed because a destructor must not throw. It is declared before the runner, so the runner
  // is destroyed while the session is still held.
  struct Giveback {
    pec::Emprestada* c;
    ~Giveback() {
      try {
        if (!c->closed() && c->db().in_transaction()) c->rollback();
      } catch (...) {
        c->descartar();
      }
      c->close();
    }
  } giveback{conn.get()};
  // The deadline is taken once, after the session is obtained, and is shared by every statement of
  // the work.
  Runner runner(*conn, work_deadline());
  {
    std::lock_guard lock(hooks_mutex());
    runner.observer = observer_slot();
  }
  return work(runner);
}

void check_search(const std::string& text) {
  if (common::search_too_long(text)) throw common::InvalidValue(common::BUSCA_LONGA);
}

}  // namespace

std::chrono::steady_clock::time_point work_deadline() {
  const auto now = std::chrono::steady_clock::now();
  auto deadline = now + std::chrono::milliseconds(REQUEST_BUDGET_MS);
  if (const auto caller = db::wait_deadline(db::Origin::pec)) {
    // The server's end comes first, by a second or half of what is left.
    const auto left = std::max(std::chrono::steady_clock::duration::zero(), *caller - now);
    // With 10 s left to the caller the margin is 1 s and work ends after 9 s; with 1 s left the
    // margin is half, so 0.5 s. A caller deadline already past gives `left` = 0 and a deadline of
    // now.
    deadline = std::min(deadline, now + left - std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1), left / 2));
  }
  return deadline;
}

int statement_timeout_until(std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  // The floor of 1 matters: PostgreSQL reads a statement timeout of 0 as no limit, so an expired
  // deadline must not round down to it.
  return static_cast<int>(std::clamp<long long>(left, 1, STATEMENT_TIMEOUT_MS));
}

void set_delegated_reports(DelegatedReports reports) {
  std::lock_guard lock(hooks_mutex());
  hooks() = std::move(reports);
}

void set_statement_observer(std::function<void(const std::string&, const db::Params&)> observer) {
  std::lock_guard lock(hooks_mutex());
  observer_slot() = std::move(observer);
}

std::unique_ptr<pec::Emprestada> connect(const std::string& base, const json& config) {
  pec::OpcoesAbrir options;
  options.statement_timeout_ms = STATEMENT_TIMEOUT_MS;
  auto conn = pec::abrir(base, config, MODULO, options);
  // Closed by hand here because the guard in on_session does not exist until this function has
  // returned.
  if (!conn->readonly()) {
    conn->close();
    throw common::UserError("A conexão do e-SUS APS não é somente leitura.");
  }
  return conn;
}

void with_session(const std::string& base, const std::function<void(Runner&)>& work) {
  on_session(base, [&](Runner& cur) {
    work(cur);
    return 0;
  });
}

// Null, false and 0 give ""; " Visitas " gives "visitas". The unsigned char parameter keeps
// std::tolower defined for the bytes of accented UTF-8 text.
std::string view_key(const json& view) {
  if (view.is_null() || (view.is_boolean() && !view.get<bool>()) || (view.is_number() && view == 0)) return "";
  std::string t = common::strip(view.is_string() ? view.get<std::string>() : common::to_text(view));
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return t;
}

// Delegated views return early, before any period, filter or dimension is examined here, so their
// hooks receive the request as it came.
json build_report(const std::string& base, const ReportRequest& req) {
  const std::string key = view_key(req.view);
  if (key == "ponto") {
    if (req.table_only || !common::strip(req.search).empty()) throw common::InvalidValue(PONTO_SO_QUANTIDADES);
    auto h = delegated();
    if (!h.ponto_report) throw common::UserError(RELATORIO_INDISPONIVEL);
    return h.ponto_report(base, req);
  }
  if (key == "resumo_producao") {
    auto h = delegated();
    if (!h.resumo_report) throw common::UserError(RELATORIO_INDISPONIVEL);
    json out = h.resumo_report(base, req);
    // Overwrites any catalogue the hook returned, so the request flag decides for this view too.
    out["catalog"] = req.include_catalog ? view_catalog() : json::array();
    return out;
  }
  check_search(req.search);
  const ViewDef& chosen = _view_def(req.view);
  // Read from the chosen definition before `def` becomes a narrowed copy; the later comparisons
  // with "visitas" rely on it.
  const std::string answer_key = view_key_of(chosen);
  ViewDef def = _scoped_view(chosen, req.allowed_ines);
  json start = req.start, end = req.end;
  // The default window applies when both ends are blank; a single blank end is left to
  // resolve_period. Views with `periodo_por_ano` skip both the default and the window check below.
  if (!def.periodo_por_ano && blank(start) && blank(end)) {
    const auto w = default_window();
    start = w.first;
    end = w.second;
  }
  const Period period = resolve_period(start, end);
  if (!def.periodo_por_ano) validar_janela(period);
  const Filters filters = _normalize_filters(req.filters);
  std::vector<std::string> wanted;
  if (req.dimensions.is_array()) {
    // Non-text and unknown dimensions are dropped silently, while duplicates stay and each costs a
    // breakdown. The limit counts what remains: 31 names with 2 unknown leave 29 and pass.
    for (const auto& d : req.dimensions)
      if (d.is_string() && def.dimensions.contains(d.get<std::string>())) wanted.push_back(d.get<std::string>());
  }
  if (wanted.size() > static_cast<std::size_t>(DIMENSIONS_MAX)) throw common::InvalidValue(MUITAS_DIMENSOES);
  if (wanted.empty()) wanted = def.default_dimensions;

  json tot, breakdowns = json::array(), table, points = json::array();
  on_session(base, [&](Runner& cur) {
    // Must come first, as all the queries below read `def`. The lambda captures it by reference,
    // so the label, unit and `unnarrowable` flag used after the session also come from the adapted
    // definition.
    def = _adapt_view_for_connection(cur, def);
    const auto reach = _pse_medidas_do_alcance(answer_key, def, req.escolas_pactuadas);
    tot = totals(cur, def, period, filters, req.search, reach);
    for (const auto& d : wanted) breakdowns.push_back(breakdown(cur, def, d, period, filters, req.search));
    table = nominal(cur, def, period, filters, req.search, req.page, req.page_size, req.sort, req.direction);
    if (answer_key == "visitas") points = map_points(cur, def, period, filters, req.search);
    return 0;
  });
  json outline = json::array();
  // Fetched after the session has been given back. The outline is optional: a failure leaves it
  // empty and the report still goes out.
  if (answer_key == "visitas" && !points.empty()) {
    try {
      outline = territorio::outline(territorio::client_ibge(base));
    } catch (const std::exception&) {
      outline = json::array();
    }
  }
  json filters_json = json::object();
  for (const auto& [k, v] : filters) filters_json[k] = v;
  json out = {{"status", true},
              {"view", answer_key},
              {"view_label", def.label},
              {"unit", def.unit},
              {"period", {{"start", period.first}, {"end", period.second}}},
              {"filters", filters_json},
              {"dimensions", wanted},
              {"totals", tot},
              {"breakdowns", breakdowns},
              {"table", table},
              {"points", points},
              {"outline", outline},
              {"catalog", req.include_catalog ? view_catalog() : json::array()}};
  if (def.unnarrowable) out["message"] = VISAO_SEM_EQUIPE;
  return out;
}

// Both delegated views are refused before a session is borrowed. The answer echoes `view` as
// received, whereas build_report returns the resolved key.
json build_detail(const std::string& base, const json& view, const json& record_id,
                  const std::optional<std::vector<std::string>>& allowed_ines) {
  const std::string key = view_key(view);
  if (key == "ponto") throw common::InvalidValue(PONTO_SEM_FICHAS);
  if (key == "resumo_producao") throw common::InvalidValue(RESUMO_SEM_FICHAS);
  ViewDef def = _scoped_view(_view_def(view), allowed_ines);
  json record = on_session(base, [&](Runner& cur) {
    def = _adapt_view_for_connection(cur, def);
    return detail(cur, def, record_id);
  });
  json out = {{"status", true}, {"view", view}, {"record", record}};
  if (def.unnarrowable) out["message"] = VISAO_SEM_EQUIPE;
  return out;
}

namespace {

// The options of every dimension of the production summary, from one summary report.
json resumo_options(const std::string& base, const json& view, const json& start, const json& end,
                    const json& filters, const std::optional<std::vector<std::string>>& allowed_ines) {
  auto h = delegated();
  if (!h.resumo_report) throw common::UserError(RELATORIO_INDISPONIVEL);
  ReportRequest req;
  req.view = view;
  req.start = start;
  req.end = end;
  req.filters = filters;
  req.allowed_ines = allowed_ines;
  req.include_catalog = false;
  const json payload = h.resumo_report(base, req);
  // A missing or non-object "options" becomes an empty object, so callers can look up dimensions
  // without checking the type.
  return payload.contains("options") && payload["options"].is_object() ? payload["options"] : json::object();
}

}  // namespace

json build_filter_options(const std::string& base, const json& view, const json& dimension, const json& start,
                          const json& end, const json& filters, const json& term,
                          const std::optional<std::vector<std::string>>& allowed_ines) {
  const std::string key = view_key(view);
  const std::string term_text = term.is_string() ? term.get<std::string>() : (term.is_null() ? "" : common::to_text(term));
  // Placed ahead of the branches so that the length limit also covers the delegated views.
  check_search(term_text);
  if (key == "ponto") {
    auto h = delegated();
    if (!h.ponto_options) throw common::UserError(RELATORIO_INDISPONIVEL);
    return h.ponto_options(base, dimension, start, end, filters, term, allowed_ines);
  }
  if (key == "resumo_producao") {
    const json all = resumo_options(base, view, start, end, filters, allowed_ines);
    const std::string dim = dimension.is_string() ? dimension.get<std::string>() : common::to_text(dimension);
    json options = all.contains(dim) ? all[dim] : json::array();
    // The summary hook is not given the term, so matching happens here, as a case-insensitive
    // substring of the label: "ENF" keeps "Enfermeiro". Options without a label are dropped once a
    // term is present.
    if (!term_text.empty()) {
      json kept = json::array();
      const std::string folded = common::casefold(term_text);
      for (const auto& o : options) {
        const std::string label = o.contains("label") && !o["label"].is_null() ? common::to_text(o["label"]) : "";
        if (common::casefold(label).find(folded) != std::string::npos) kept.push_back(o);
      }
      options = kept;
    }
    return {{"status", true}, {"dimension", dimension}, {"options", options}};
  }
  ViewDef def = _scoped_view(_view_def(view), allowed_ines);
  // Blank dates go straight to resolve_period; the default window of build_report is not applied
  // here.
  const Period period = resolve_period(start, end);
  const std::string dim = dimension.is_string() ? dimension.get<std::string>() : common::to_text(dimension);
  json options = on_session(base, [&](Runner& cur) {
    def = _adapt_view_for_connection(cur, def);
    return filter_options(cur, def, dim, period, _normalize_filters(filters), term_text);
  });
  json out = {{"status", true}, {"dimension", dimension}, {"options", options}};
  if (def.unnarrowable) out["message"] = VISAO_SEM_EQUIPE;
  return out;
}

json build_filter_options_of(const std::string& base, const json& view, const std::vector<std::string>& dimensions,
                             const json& start, const json& end, const json& filters,
                             const std::optional<std::vector<std::string>>& allowed_ines) {
  const std::string key = view_key(view);
  json by_dimension = json::object();
  if (key == "ponto") {
    auto h = delegated();
    if (!h.ponto_options) throw common::UserError(RELATORIO_INDISPONIVEL);
    // The hook takes one dimension at a time, so this costs one call per dimension, each with an
    // empty term.
    for (const auto& dim : dimensions) {
      const json answer = h.ponto_options(base, json(dim), start, end, filters, json(""), allowed_ines);
      by_dimension[dim] = answer.contains("options") ? answer["options"] : json::array();
    }
    return {{"status", true}, {"options_by_dimension", by_dimension}};
  }
  if (key == "resumo_producao") {
    // One summary report carries the options of all dimensions, so it is run once and then split;
    // a dimension it lacks gets an empty list.
    const json options = resumo_options(base, view, start, end, filters, allowed_ines);
    for (const auto& dim : dimensions) by_dimension[dim] = options.contains(dim) ? options[dim] : json::array();
    return {{"status", true}, {"options_by_dimension", by_dimension}};
  }
  ViewDef def = _scoped_view(_view_def(view), allowed_ines);
  const Period period = resolve_period(start, end);
  by_dimension = on_session(base, [&](Runner& cur) {
    def = _adapt_view_for_connection(cur, def);
    return filter_options_of_dimensions(cur, def, dimensions, period, _normalize_filters(filters));
  });
  json out = {{"status", true}, {"options_by_dimension", by_dimension}};
  if (def.unnarrowable) out["message"] = VISAO_SEM_EQUIPE;
  return out;
}

worker_pool::Pool& analytics_pool() {
  // Built on the first call and shared from then on by all callers.
  static worker_pool::Pool pool(16, "analytics");
  return pool;
}

}  // namespace quorvel::analytics
