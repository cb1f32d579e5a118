#include "indicators/dispatch/cad_acomp_branch.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include "common/text.hpp"
#include "db/error_text.hpp"
#include "indicators/dispatch/cad_acomp_query.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/batch_writer.hpp"
#include "indicators/engine/calendar.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/load_end.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/masking.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_profiles.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/engine/uniq_started.hpp"
#include "indicators/nominal/list.hpp"
#include "indicators/publication/cad_acomp.hpp"
#include "indicators/scores/cad_acomp_summary.hpp"
#include "indicators/scores/summary_cache.hpp"
#include "platform/ascii.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "teams/team_types.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

namespace {

constexpr std::size_t kBatchRows = 5000;

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

ordered_json value_of(const ordered_json& row, const char* key) {
  auto it = row.find(key);
  return it == row.end() ? ordered_json() : *it;
}

// The row's value as an integer, 0 when it is missing or empty.
std::int64_t get_int(const ordered_json& row, const char* key) {
  ordered_json v = value_of(row, key);
  if (!json::truthy(v)) return 0;
  if (v.is_boolean()) return 1;
  if (v.is_string()) {
    auto n = common::whole_number(ordered_json(common::strip(v.get<std::string>())));
    if (!n) throw std::invalid_argument("invalid literal for int(): " + v.get<std::string>());
    return *n;
  }
  auto n = common::whole_number(v);
  if (!n) throw std::invalid_argument("valor inteiro invalido");
  return *n;
}

const std::vector<BatchColumn>& stage_columns() {
  static const std::vector<BatchColumn> cols = {
      {"st_recebe_beneficio", "integer"},      {"co_seq_cidadao", "bigint"},
      {"nu_cpf", "text"},                      {"nu_cns", "text"},
      {"nu_nis_pis_pasep", "text"},            {"no_cidadao", "text"},
      {"st_responsavel_familiar", "integer"},  {"nu_cpf_cidadao", "text"},
      {"nu_cns_cidadao", "text"},              {"dt_nascimento", "date"},
      {"beneficio_fci", "text"},               {"nu_cpf_responsavel", "text"},
      {"nu_cns_responsavel", "text"},          {"co_dim_tipo_saida_cadastro", "bigint"},
      {"co_seq_fat_cad_individual", "bigint"}, {"co_fat_cidadao_pec", "bigint"},
      {"dt_fcdt", "date"},                     {"dt_fci", "date"},
      {"nu_ine", "text"},                      {"no_equipe", "text"},
      {"sg_tipo_equipe", "text"},              {"nu_ms", "text"},
      {"nu_cnes", "text"},                     {"no_unidade_saude", "text"},
      {"nu_micro_area", "text"},               {"tem_cadastro_individual", "boolean"},
      {"cadastro_sem_saida", "boolean"},       {"vinculado_equipe_valida", "boolean"},
      {"fora_area", "boolean"},                {"mudou_territorio", "boolean"},
      {"obito", "boolean"},                    {"elegivel_indicador", "boolean"},
      {"motivo_inelegibilidade", "text"},      {"count_fai", "integer"},
      {"count_fv", "integer"},                 {"count_fp", "integer"},
      {"count_fao", "integer"},                {"count_fvdt", "integer"},
      {"count_fac", "integer"},                {"count_mca", "integer"}};
  return cols;
}

// How a stage column is taken from a row of the page query.
enum class Take {
  value,      // the row's value, null when missing or empty
  integer,    // the row's value as an integer, 0 when missing or empty
  flag,       // the row's value as a boolean, false when missing
  team_code,  // the team's federal type code after the profile rule, null when empty
};

Take take_of(const BatchColumn& c) {
  if (c.pg_type == "boolean") return Take::flag;
  if (c.name == "st_recebe_beneficio" || c.name.rfind("count_", 0) == 0) return Take::integer;
  if (c.name == "nu_ms") return Take::team_code;
  return Take::value;
}

// The stored value of one column from the row's value (for team_code, the
// code the profile rule gave).
ordered_json stage_value(Take take, const ordered_json& v) {
  switch (take) {
    case Take::flag:
      return json::truthy(v);
    case Take::integer: {
      ordered_json row = {{"v", v}};
      return get_int(row, "v");
    }
    case Take::team_code: {
      std::string text = v.is_null() ? "" : common::to_text(v);
      return text.empty() ? ordered_json() : ordered_json(text);
    }
    case Take::value:
      break;
  }
  return json::truthy(v) ? v : ordered_json();
}

// The page's rows in the stage table's form, as the text each stored value
// is written in (none for null): the cells of the rows the server sent are
// read where they are, and only the values a rule changes are made anew.
class StageCells {
public:
  StageCells(const db::TextRows& rows, const ordered_json& perfis) : rows_(rows) {
    const auto& cols = stage_columns();
    source_.reserve(cols.size());
    for (const auto& c : cols) {
      source_.push_back(rows.column(c.name));
      takes_.push_back(take_of(c));
    }
    key_ = rows.column("co_seq_cidadao");
    ine_ = rows.column("nu_ine");
    for (int r = 0; r < rows.size(); ++r)
      if (key_ >= 0 && !rows.is_null(r, key_)) kept_.push_back(r);
    cells_.reserve(kept_.size() * cols.size());
    for (const int r : kept_) add_row(r, perfis);
  }
  // The rows kept (those of a citizen), by their place in the page.
  const std::vector<int>& kept() const { return kept_; }
  std::optional<std::string_view> cell(std::size_t row, std::size_t column) const {
    return cells_[row * stage_columns().size() + column];
  }
  // Whether two kept rows share the stage's unique key (citizen and citizen
  // fact, a null equal to a null).
  bool repeats_key() const {
    const std::size_t fact = column_of("co_fat_cidadao_pec"), citizen = column_of("co_seq_cidadao");
    std::set<std::pair<std::string_view, std::optional<std::string_view>>> seen;
    for (std::size_t r = 0; r < kept_.size(); ++r)
      if (!seen.emplace(cell(r, citizen).value_or(""), cell(r, fact)).second) return true;
    return false;
  }
  // The row as a record with the team code the profile rule gave.
  db::Row record(std::size_t row) const {
    db::Row out = rows_.row(kept_[row]);
    const auto code = cell(row, column_of("nu_ms"));
    out["nu_ms"] = code ? ordered_json(std::string(*code)) : ordered_json("");
    return out;
  }

private:
  static std::size_t column_of(std::string_view name) {
    const auto& cols = stage_columns();
    for (std::size_t c = 0; c < cols.size(); ++c)
      if (cols[c].name == name) return c;
    throw std::logic_error("coluna de estagio desconhecida");
  }
  // The cell's text when the rule keeps it as the server wrote it: a
  // value kept unless empty, an integer taken as it is, a flag written as
  // a flag. None when the value must go through the rule.
  std::optional<std::optional<std::string_view>> as_sent(int r, int source, Take take) const {
    const db::ColumnType type = rows_.type(source);
    const bool null = rows_.is_null(r, source);
    const std::string_view text = rows_.text(r, source);
    if (take == Take::value && (type == db::ColumnType::integer || type == db::ColumnType::text)) {
      const bool empty = null || (type == db::ColumnType::integer ? text == "0" : text.empty());
      return empty ? std::optional<std::string_view>() : text;
    }
    if (take == Take::integer && type == db::ColumnType::integer)
      return null ? std::optional<std::string_view>("0") : text;
    if (take == Take::flag && type == db::ColumnType::boolean)
      return null ? std::optional<std::string_view>("f") : text;
    return std::nullopt;
  }
  void add_row(int r, const ordered_json& perfis) {
    const auto& cols = stage_columns();
    for (std::size_t c = 0; c < cols.size(); ++c) {
      const int source = source_[c];
      const Take take = takes_[c];
      if (take != Take::team_code && source >= 0)
        if (auto sent = as_sent(r, source, take)) {
          cells_.push_back(*sent);
          continue;
        }
      ordered_json v = source >= 0 ? rows_.value(r, source) : ordered_json();
      if (take == Take::team_code) {
        const ordered_json ine_value = ine_ >= 0 ? rows_.value(r, ine_) : ordered_json();
        const std::string ine = common::strip(ine_value.is_null() ? "" : common::to_text(ine_value));
        const ordered_json profile = perfis.contains(ine) ? perfis[ine] : ordered_json();
        v = teams::tipo_ms_do_perfil(profile, v);
      }
      const ordered_json stored = stage_value(take, v);
      if (stored.is_null()) {
        cells_.emplace_back();
        continue;
      }
      made_.push_back(batch_element_text(stored));
      cells_.emplace_back(made_.back());
    }
  }

  const db::TextRows& rows_;
  std::vector<int> source_;  // each stage column's place in the page (-1 when the page has none)
  std::vector<Take> takes_;
  int key_ = -1, ine_ = -1;
  std::vector<int> kept_;
  std::vector<std::optional<std::string_view>> cells_;  // kept rows by stage columns
  std::deque<std::string> made_;                        // the texts the rules made (stable places)
};

// The page's rows go into the stage in batches of kBatchRows rows, each told
// as it is written with the page's running total; a shorter batch left at
// the end is told as the last.
void write_stage_batches(db::Cursor& cur, const BatchWriter& writer, const StageCells& cells) {
  const std::size_t count = cells.kept().size();
  std::size_t total = 0;
  for (std::size_t start = 0; start < count; start += kBatchRows) {
    const std::size_t rows = std::min(kBatchRows, count - start);
    writer.write_new_text(cur, rows, [&](std::size_t r, std::size_t c) { return cells.cell(start + r, c); });
    total += rows;
    if (rows == kBatchRows)
      logger()->info("Batch inserido: {} (Total: {})", rows, total);
    else
      logger()->info("Último batch inserido: {} (Total: {})", rows, total);
  }
}

// Whether the stage holds a row of a citizen after `last_id`: a page whose
// rows are all new (every page of a load run once) is copied in as it is;
// one sent again meets its own rows and goes through the conflict rule.
bool stage_holds_after(db::Cursor& cur, const std::string& stage, std::int64_t last_id) {
  cur.execute("SELECT EXISTS (SELECT 1 FROM " + stage + " WHERE co_seq_cidadao > $1::BIGINT) AS held",
              {static_cast<long long>(last_id)});
  auto row = cur.fetchone();
  return row && (*row)["held"] == ordered_json(true);
}

struct Tally {
  ordered_json no_equipe, nu_ine;
  std::size_t name_rank = 0;  // the team name's place among the page's names
  std::int64_t fci_atu = 0, fci_atr = 0, fcdt_atu = 0, fcdt_atr = 0;
  ordered_json tipo_equipe;
  std::int64_t parametro = 0;
  std::int64_t sem_criterio = 0, somente_idosos_ou_criancas = 0, somente_beneficiarios = 0,
               idosos_ou_criancas_beneficiarios = 0, insuficientes = 0, nao_acompanhado = 0;
};

std::string short_label(std::string_view profile) {
  auto l = teams::rotulo_curto(profile);
  return l ? std::string(*l) : std::string();
}

std::optional<Date> date_of(const ordered_json& v) {
  auto dt = parse_dt(v);
  if (!dt) return std::nullopt;
  return dt->date;
}

std::string status_text(const Control& c) {
  if (!c || !c->is_object() || !c->contains("status") || (*c)["status"].is_null()) return "";
  return ascii::lower(common::to_text((*c)["status"]));
}

http::Response masked(const ordered_json& payload) { return json_answer(mask_patient_payload(payload, false)); }

// The page's summary per team, counted from its eligible citizens in the
// order they come.
struct PageSummary {
  ordered_json data;
  std::int64_t total_fci = 0, total_fcdt = 0, total_calculado = 0;
};

class PageTally {
public:
  PageTally(const LoadContext& ctx, const std::vector<std::string>& eap20, const ordered_json& perfis)
      : ctx_(ctx), eap20_(eap20.begin(), eap20.end()) {
    for (auto it = perfis.begin(); it != perfis.end(); ++it)
      if (it->is_string() && it->get<std::string>() == teams::PERFIL_ESFR_40) esfr_.insert(it.key());
    two_years_ago_ = detail::_parse_date(ctx.two_years_ago);
    start_quad_ = detail::_parse_date(ctx.startQuadDate.substr(0, 10));
  }

  // One citizen of the page (`nu_ms` after the profile rule); those not
  // eligible count for nothing.
  void add(const ordered_json& r) {
    if (!json::truthy(value_of(r, "elegivel_indicador"))) return;
    const std::string ine = common::strip(value_of(r, "nu_ine").is_null() ? "" : common::to_text(r["nu_ine"]));
    const ordered_json name = json::truthy(value_of(r, "no_equipe")) ? r["no_equipe"] : ordered_json("SEM_EQUIPE");
    const ordered_json ine_value = value_of(r, "nu_ine");
    Tally& t = team(name, ine_value);
    searchable_of(r, ine_value);
    registrations(r, t);
    const auto tipo = teams::classificar_tipo(r["nu_ms"], value_of(r, "sg_tipo_equipe").is_null()
                                                              ? ordered_json("")
                                                              : r["sg_tipo_equipe"]);
    if (tipo.familia == teams::FAMILIA_ESF) {
      t.tipo_equipe = short_label(esfr_.count(ine) ? teams::PERFIL_ESFR_40 : teams::PERFIL_ESF_40);
      t.parametro = ctx_.esf;
    } else if (tipo.familia == teams::FAMILIA_EAP) {
      const bool h20 = eap20_.count(ine) > 0;
      t.tipo_equipe = h20 ? "EAP 20h" : "EAP 30h";
      t.parametro = h20 ? ctx_.eap20 : ctx_.eap30;
    }
    follow_up(r, t);
  }

  // The teams grouped by name, in the order the names came, and the INEs
  // of one name in the order they came.
  PageSummary summary() {
    std::stable_sort(tallies_.begin(), tallies_.end(),
                     [](const Tally& a, const Tally& b) { return a.name_rank < b.name_rank; });
    PageSummary out;
    out.data = ordered_json::array();
    out.total_fci = total_fci_;
    out.total_fcdt = total_fcdt_;
    for (const auto& t : tallies_) {
      out.data.push_back({{"no_equipe", t.no_equipe},
                          {"nu_ine", t.nu_ine},
                          {"qt_fci_atualizado", t.fci_atu},
                          {"qt_fci_atrasado", t.fci_atr},
                          {"qt_fcdt_atualizado", t.fcdt_atu},
                          {"qt_fcdt_atrasado", t.fcdt_atr},
                          {"tipo_equipe", t.tipo_equipe},
                          {"parametro", t.parametro},
                          {"sem_criterio", t.sem_criterio},
                          {"somente_idosos_ou_criancas", t.somente_idosos_ou_criancas},
                          {"somente_beneficiarios", t.somente_beneficiarios},
                          {"idosos_ou_criancas_beneficiarios", t.idosos_ou_criancas_beneficiarios},
                          {"insuficientes", t.insuficientes},
                          {"nao_acompanhado", t.nao_acompanhado}});
      out.total_calculado += t.fci_atu + t.fci_atr + t.fcdt_atu + t.fcdt_atr;
    }
    return out;
  }

  ordered_json searchable() const {
    return {{"nu_micro_area", micro_areas_}, {"nu_ine_no_equipe", ine_names_}, {"nu_cnes_no_unidade_saude", unit_names_}};
  }

private:
  Tally& team(const ordered_json& name, const ordered_json& ine_value) {
    const auto key = std::make_pair(common::to_text(name), ine_value.is_null() ? "" : common::to_text(ine_value));
    auto found = index_.find(key);
    if (found == index_.end()) {
      Tally t;
      t.no_equipe = name;
      t.nu_ine = ine_value;
      t.name_rank = name_ranks_.emplace(key.first, name_ranks_.size()).first->second;
      tallies_.push_back(t);
      found = index_.emplace(key, tallies_.size() - 1).first;
    }
    return tallies_[found->second];
  }

  void searchable_of(const ordered_json& r, const ordered_json& ine_value) {
    if (json::truthy(value_of(r, "nu_micro_area"))) {
      const std::string area = common::to_text(r["nu_micro_area"]);
      if (micro_seen_.insert(area).second) micro_areas_.push_back(r["nu_micro_area"]);
    }
    if (json::truthy(ine_value) && json::truthy(value_of(r, "no_equipe")))
      ine_names_[common::to_text(ine_value)] = r["no_equipe"];
    if (json::truthy(value_of(r, "nu_cnes")) && json::truthy(value_of(r, "no_unidade_saude")))
      unit_names_[common::to_text(r["nu_cnes"])] = r["no_unidade_saude"];
  }

  void registrations(const ordered_json& r, Tally& t) {
    const auto dt_fci = date_of(value_of(r, "dt_fci"));
    if (dt_fci) {
      ++total_fci_;
      if (*dt_fci > two_years_ago_) ++t.fci_atu;
      else ++t.fci_atr;
    }
    const auto dt_fcdt = date_of(value_of(r, "dt_fcdt"));
    if (dt_fcdt) {
      ++total_fcdt_;
      if (*dt_fcdt > two_years_ago_ && dt_fci && *dt_fci > two_years_ago_) ++t.fcdt_atu;
      else ++t.fcdt_atr;
    }
  }

  void follow_up(const ordered_json& r, Tally& t) const {
    const auto age = compute_age(date_of(value_of(r, "dt_nascimento")), start_quad_);
    const bool elderly = age && *age >= 60;
    const bool child = age && *age < 5;
    const bool beneficiary = get_int(r, "st_recebe_beneficio") == 1;
    const std::int64_t sum_acomp = get_int(r, "count_fai") + get_int(r, "count_fao") + get_int(r, "count_fac") +
                                   get_int(r, "count_fvdt") + get_int(r, "count_mca");
    const std::int64_t sum_proc = get_int(r, "count_fp") + get_int(r, "count_fv");
    const bool followed = sum_acomp > 1 || (sum_acomp == 1 && sum_proc >= 1);
    if (!followed) {
      if (sum_acomp != 1 && sum_proc >= 1) ++t.insuficientes;
      else ++t.nao_acompanhado;
    } else if (beneficiary && (elderly || child)) {
      ++t.idosos_ou_criancas_beneficiarios;
    } else if (beneficiary) {
      ++t.somente_beneficiarios;
    } else if (elderly || child) {
      ++t.somente_idosos_ou_criancas;
    } else {
      ++t.sem_criterio;
    }
  }

  const LoadContext& ctx_;
  std::set<std::string> eap20_, esfr_;
  Date two_years_ago_{}, start_quad_{};
  std::vector<Tally> tallies_;
  std::map<std::pair<std::string, std::string>, std::size_t> index_;
  std::map<std::string, std::size_t> name_ranks_;
  ordered_json micro_areas_ = ordered_json::array();
  std::set<std::string> micro_seen_;
  ordered_json ine_names_ = ordered_json::object(), unit_names_ = ordered_json::object();
  std::int64_t total_fci_ = 0, total_fcdt_ = 0;
};

// --- load page ------------------------------------------------------------------

// The control of a publication whose commit failed to answer, read back on a
// connection of its own: the control when it holds that publication (a
// success under the load's key with the page's key and words), else none.
// While the own database is away it tries again for up to end_wait().
Control published_control(const EngineRequest& req, std::int64_t last_id, const std::string& message) {
  const auto until = std::chrono::steady_clock::now() + end_wait();
  for (;;) {
    try {
      Control out;
      db::cursor(false, [&](db::Cursor& c) {
        c.execute(
            "SELECT 1 FROM public.orvalis_360_controle WHERE base = $1 AND painel = $2 AND report = $3 "
            "AND quadrimestre = $4 AND status = 'success' AND carga_dona IS NOT DISTINCT FROM NULLIF($5, '') "
            "AND last_id = $6::BIGINT AND message = $7",
            {req.base, req.painel, req.report, req.quad, req.load_owner, last_id, message});
        if (c.fetchone()) out = get_update_control(c, req.base, req.painel, req.report, req.quad);
      });
      return out;
    } catch (const std::exception& e) {
      if (!db::own_database_answers_later(e) || std::chrono::steady_clock::now() >= until) return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

http::Response load_page_steps(const EngineRequest& req, Handles& handles) {
  const auto t_request = std::chrono::steady_clock::now();
  auto& local = *handles.local;
  auto& cur = local.cur();
  const auto& ctx = req.load;
  const std::string suffix = db::safe_base_suffix(req.base);
  const std::string painel = req.painel;
  // Every write of the page's progress holds only while the control is
  // still the load's (indicators/engine/load_end.hpp).
  auto error_control = [&](const std::string& message) {
    set_load_control(cur, req.base, painel, req.report, req.quad, req.load_owner, "error", req.last_id,
                     ordered_json::object(), 0, message);
    local.commit();
  };

  if (first_page_of_registration(req.uniq_started)) {
    try {
      const auto clear = [&](db::Cursor& c) { prepare_cad_acomp_stage_table(c, suffix); };
      if (!begin_report_load(cur, req.base, painel, req.report, req.quad, req.last_id, clear))
        return load_in_progress_answer(req, handles);
      local.commit();
      logger()->info("\u2705 Tabela limpa (uniqStarted=1) e RESTART IDENTITY aplicada");
    } catch (const std::exception& e) {
      local.rollback();
      handles.close_all();
      log_error(e, "\u274c Erro truncar tabela: {}", error_log_text(e));
      return refusal_answer(failure_message("", e), 500);
    }
  }

  std::int64_t page_total_rows = 0, page_next_last_id = req.last_id;
  const auto t_query = std::chrono::steady_clock::now();
  logger()->info("Executando consulta no e-SUS... (limit={} last_id={})", req.limit, req.last_id);
  db::TextRows rows;
  double pec_seconds = 0;  // how long the PEC held the page
  try {
    pec::Cursor pcur = handles.pec->cursor();
    CadAcompPageArgs args{req.last_id, req.limit, ctx.startQuadRaw, ctx.endQuadRaw, ctx.oneYearsAgoFormatted,
                          req.co_ibge};
    rows = pcur.execute_text(cad_acomp_page_sql(), cad_acomp_page_params(args));
    handles.pec->rollback();
    pec_seconds = since(t_query);
  } catch (const std::exception& e) {
    log_error(e, "Erro ao executar query no e-SUS: {}", error_log_text(e));
    const std::string shown = failure_message("", e);
    try {
      local.rollback();
      // a later page whose PEC session was lost is a cut of the load
      error_control(page_failure_control_text(!first_page_of_registration(req.uniq_started), e, shown));
    } catch (...) {
      // The query's own error is what the caller hears about.
    }
    handles.close_all();
    return refusal_answer("Erro ao executar query no e-SUS: " + shown, 500);
  }
  {
    const auto first = [&](const char* name) {
      const int c = rows.column(name);
      return rows.size() == 0 || c < 0 ? ordered_json() : rows.value(0, c);
    };
    const ordered_json total = first("total_rows");
    page_total_rows = json::truthy(total) ? common::whole_number(total).value_or(0) : 0;
    const ordered_json next = first("next_last_id");
    page_next_last_id = json::truthy(next) ? common::whole_number(next).value_or(req.last_id) : req.last_id;
  }
  logger()->info("Pagina e-SUS | cidadaos={} | last_id={} -> {}", page_total_rows, req.last_id, page_next_last_id);
  const auto t_local = std::chrono::steady_clock::now();

  // A failure to write what the PEC gave (the page's own connection lost
  // while the PEC held the page, say) ends the load in its words.
  const auto fatal = [&](const std::exception& e) {
    log_error(e, "Erro fatal no processamento/inserção: {}", error_log_text(e));
    const std::string shown = page_failure_message("", e, pec_seconds);
    try {
      local.rollback();
      error_control(shown);
    } catch (...) {
      // The page's own error is what the caller hears about.
    }
    handles.close_all();
    return refusal_answer("Erro fatal: " + shown, 500);
  };

  // Team context of the load.
  std::vector<std::string> eap20_list;
  ordered_json perfis;
  try {
    eap20_list = ines_do_perfil(cur, req.base, std::string(teams::PERFIL_EAP_20), req.quad);
    perfis = perfis_em_uso(cur, req.base, req.quad);
  } catch (const std::exception& e) {
    return fatal(e);
  }
  local.rollback();

  // The page's summary goes only into the full answer: a scheduled load's
  // pages, answered in the minimal form, do not count their teams.
  PageTally tally(ctx, eap20_list, perfis);
  std::int64_t kept = 0;
  try {
    const StageCells cells(rows, perfis);
    kept = static_cast<std::int64_t>(cells.kept().size());
    logger()->info("Linhas recebidas: {} | tempo={:.2f}s", kept, since(t_query));
    if (!req.minimal_incremental_response)
      for (std::size_t r = 0; r < cells.kept().size(); ++r) tally.add(cells.record(r));
    // The page's rows, its control and (on the last page) the publication
    // are one transaction: a page whose load was closed meanwhile leaves
    // nothing in the stage.
    lock_client_loads(cur, req.base);
    if (kept > 0) {
      const std::string stage = "public." + db::quote_ident(cad_acomp_stage_table_name(suffix));
      // Rows after the page's key already in the stage (a page sent again)
      // or repeated within the page keep the first of each citizen fact.
      const bool fresh = !stage_holds_after(cur, stage, req.last_id) && !cells.repeats_key();
      BatchWriter writer(stage, stage_columns(), kBatchRows, fresh ? OnConflict::error : OnConflict::do_nothing,
                         {"co_seq_cidadao", "co_fat_cidadao_pec"});
      if (!fresh) writer.expect_stored_keys();
      write_stage_batches(cur, writer, cells);
    }
    logger()->info("Inserção completa | Total: {} | Tempo: {:.2f}s", kept, since(t_local));
  } catch (const std::exception& e) {
    return fatal(e);
  }
  const auto [data, total_fci, total_fcdt, total_calculado] = tally.summary();
  const bool soma_valida = total_calculado == total_fci + total_fcdt;

  const bool done = page_total_rows < req.limit || page_next_last_id <= req.last_id;
  Control controle;
  if (!done) {
    if (!set_load_control(cur, req.base, painel, req.report, req.quad, req.load_owner, "running", page_next_last_id,
                          ordered_json::object(), kept, "Atualizacao em andamento"))
      return refused_page_answer(req, handles, PageClaim::closed);
    controle = get_update_control(cur, req.base, painel, req.report, req.quad);
    local.commit();
  } else {
    // The guard: a load that brought far fewer citizens than the published
    // table holds (a PEC answering partly) is not published unless asked.
    std::optional<std::string> refused;
    try {
      cur.execute("SAVEPOINT cad_acomp_guard");
      // Without a stage table the publication below reports it.
      if (relation_oid(cur, cad_acomp_stage_table_name(suffix))) {
        const std::int64_t staged = cad_acomp_citizens(cur, cad_acomp_stage_table_name(suffix));
        const std::int64_t published = cad_acomp_citizens(cur, cad_acomp_table_name(suffix));
        refused = cad_acomp_guard_message(staged, published, cad_acomp_min_share(), req.force_full_quad);
      }
      cur.execute("RELEASE SAVEPOINT cad_acomp_guard");
    } catch (const std::exception& e) {
      refused.reset();
      cur.execute("ROLLBACK TO SAVEPOINT cad_acomp_guard");
      logger()->warn("Nao foi possivel comparar a carga cad_acomp com a publicada: {}", error_log_text(e));
    }
    if (refused) {
      logger()->warn("{}", *refused);
      local.rollback();
      error_control(*refused);
      handles.close_all();
      return refusal_answer(*refused, 409);
    }
    // One transaction: the last page's rows, swap, statistics, team cache and
    // the "success" control; a failure leaves the last published table and
    // cache in place.
    std::string published_message;
    try {
      publish_cad_acomp_stage_table(cur, suffix);
      cur.execute("SAVEPOINT cad_acomp_analyze");
      try {
        cur.execute("ANALYZE public." + db::quote_ident(cad_acomp_table_name(suffix)));
        cur.execute("RELEASE SAVEPOINT cad_acomp_analyze");
      } catch (const std::exception& e) {
        cur.execute("ROLLBACK TO SAVEPOINT cad_acomp_analyze");
        cur.execute("RELEASE SAVEPOINT cad_acomp_analyze");
        logger()->warn("Nao foi possivel atualizar estatisticas cad_acomp: {}", error_log_text(e));
      }
      CadAcompCacheArgs cache{req.base, suffix, req.quad, ctx.esf, ctx.eap30, ctx.eap20,
                              ctx.startQuadDate.substr(0, 10), ctx.end_date.substr(0, 10), ctx.two_years_ago};
      const std::int64_t teams_written = rebuild_cad_acomp_cache_from_raw(cur, cache);
      published_message =
          "Atualizacao concluida; cache agregado atualizado (" + std::to_string(teams_written) + " equipes)";
      if (!set_load_control(cur, req.base, painel, req.report, req.quad, req.load_owner, "success", page_next_last_id,
                            ordered_json::object(), kept, published_message))
        throw LoadClosed();
      controle = get_update_control(cur, req.base, painel, req.report, req.quad);
      local.commit();
    } catch (const LoadClosed&) {
      return refused_page_answer(req, handles, PageClaim::closed);
    } catch (const std::exception& e) {
      // A commit whose answer was lost may have published all the same: what
      // the control holds says so before a failure is told.
      controle = published_message.empty() ? Control() : published_control(req, page_next_last_id, published_message);
      if (!controle) {
        log_error(e, "Erro ao publicar cad_acomp/cache agregado: {}", error_log_text(e));
        const std::string shown = failure_message("Falha ao publicar dados gerados: ", e);
        try {
          local.rollback();
          error_control(shown);
        } catch (...) {
          // The publication's own error is what the caller hears about.
        }
        handles.close_all();
        return refusal_answer(shown, 500);
      }
      logger()->warn("Publicacao cad_acomp de {} ({}) confirmada pelo controle apos a falha da confirmacao: {}",
                     req.base, log::safe(req.quad), error_log_text(e));
    }
  }

  note_load_page_times({pec_seconds, since(t_local), kept});
  handles.close_all();
  if (req.minimal_incremental_response)
    return masked(incremental_minimal_payload(req.report, page_total_rows, page_next_last_id, kept, controle));
  ordered_json payload = {{"total_fci", total_fci},
                          {"total_fcdt", total_fcdt},
                          {"soma_valida", soma_valida},
                          {"total_calculado", total_calculado},
                          {"data", data},
                          {"searchable", tally.searchable()},
                          {"last_id", page_next_last_id},
                          {"total_rows", page_total_rows},
                          {"controle_atualizacao", controle ? *controle : ordered_json(nullptr)}};
  logger()->info("\u2705 Resultado final | FCI={} | FCDT={} | Equipes={} | registros_processados={} | tempo_total={:.2f}s",
                 total_fci, total_fcdt, data.size(), page_total_rows, since(t_request));
  return masked(payload);
}

// A failure the steps do not answer themselves (the team context, the
// page's control write) still ends the load: its control says "error" with
// the failure's text, and the failure goes on to the caller.
http::Response load_page(const EngineRequest& req, Handles& handles) {
  try {
    return load_page_steps(req, handles);
  } catch (const std::exception& e) {
    if (handles.local) {
      try {
        handles.local->rollback();  // its locks go before the control is written
      } catch (...) {
        // A broken connection holds nothing either.
      }
    }
    close_running_load(req.base, req.painel, req.report, req.quad, req.last_id, failure_message("", e),
                       req.load_owner);
    throw;
  }
}

// --- dashboard read ---------------------------------------------------------------

http::Response dashboard(const EngineRequest& req, Handles& handles) {
  auto& local = *handles.local;
  auto& cur = local.cur();
  const std::string suffix = db::safe_base_suffix(req.base);
  const bool forced = req.force_dashboard_cache_rebuild;
  Control controle = get_update_control(cur, req.base, req.painel, req.report, req.quad);
  if (auto loaded = cad_acomp_loaded_quad(cur, req.base); loaded && *loaded != req.quad) {
    local.rollback();
    handles.close_all();
    return refusal_answer(cad_acomp_other_quad_message(*loaded, req.quad), 409);
  }
  if (forced) {
    controle = get_update_control_for_update(cur, req.base, req.painel, req.report, req.quad);
    if (status_text(controle) != "success") {
      local.rollback();
      handles.close_all();
      return refusal_answer(CAD_ACOMP_NOT_FINISHED, 409);
    }
  }
  auto add_controls = [&](ordered_json& payload) {
    if (forced) return;
    const ordered_json own = payload.value("controle_atualizacao", ordered_json());
    payload["controle_indicador"] = json::truthy(own) ? own : (controle ? *controle : ordered_json(nullptr));
    payload["controle_atualizacao"] = get_orvalis_geral_update_control(cur, req.base, req.quad);
  };
  try {
    if (req.last_id == 0) {
      if (auto summary = get_cad_acomp_summary_cache(cur, req.base, req.quad, controle, req.allowed_equipes, forced)) {
        add_controls(*summary);
        local.commit();
        handles.close_all();
        return masked(*summary);
      }
    }
    const std::string cache = "public." + db::quote_ident(cad_acomp_cache_table_name(suffix));
    SqlFilter scope;
    scope.add("quadrimestre = $?", {req.quad});
    if (!req.allowed_equipes.empty()) scope.add("nu_ine = ANY($?::TEXT[])", {pg_text_array(req.allowed_equipes)});
    SqlFilter page = scope;
    std::string tail = " ORDER BY id";
    db::Params params;
    if (!forced) {
      page.add("id > $?", {static_cast<long long>(req.last_id)});
      tail += " LIMIT $?";
    }
    params = page.params();
    if (!forced) params.emplace_back(static_cast<long long>(req.limit));
    params.emplace_back(static_cast<long long>(req.last_id));
    const std::string sql =
        "WITH pagina AS (SELECT * FROM " + cache + " " + page.where_sql() + tail + ") "
        "SELECT json_build_object("
        "'total_fci', COALESCE(SUM(qt_fci_atualizado), 0) + COALESCE(SUM(qt_fci_atrasado), 0), "
        "'total_fcdt', COALESCE(SUM(qt_fcdt_atualizado), 0) + COALESCE(SUM(qt_fcdt_atrasado), 0), "
        "'soma_valida', TRUE, "
        "'total_calculado', COALESCE(SUM(qt_fci_atualizado), 0) + COALESCE(SUM(qt_fci_atrasado), 0) + "
        "COALESCE(SUM(qt_fcdt_atualizado), 0) + COALESCE(SUM(qt_fcdt_atrasado), 0), "
        "'data', COALESCE(json_agg(json_build_object('no_equipe', no_equipe, 'nu_ine', nu_ine, "
        "'qt_fci_atualizado', qt_fci_atualizado, 'qt_fci_atrasado', qt_fci_atrasado, "
        "'qt_fcdt_atualizado', qt_fcdt_atualizado, 'qt_fcdt_atrasado', qt_fcdt_atrasado, 'tipo_equipe', tipo_equipe, "
        "'parametro', parametro, 'sem_criterio', sem_criterio, 'somente_idosos_ou_criancas', "
        "somente_idosos_ou_criancas, 'somente_beneficiarios', somente_beneficiarios, "
        "'idosos_ou_criancas_beneficiarios', idosos_ou_criancas_beneficiarios, 'insuficientes', insuficientes, "
        "'nao_acompanhado', nao_acompanhado, 'mensal', COALESCE(mensal, '[]'::JSONB)) ORDER BY id), '[]'::JSON), "
        "'searchable', json_build_object("
        "'nu_micro_area', COALESCE((SELECT to_json(p.nu_micro_area) FROM pagina p ORDER BY p.id LIMIT 1), '[]'::JSON), "
        "'nu_ine_no_equipe', COALESCE((SELECT p.nu_ine_no_equipe::JSON FROM pagina p ORDER BY p.id LIMIT 1), "
        "'{}'::JSON), 'nu_cnes_no_unidade_saude', COALESCE((SELECT p.nu_cnes_no_unidade_saude::JSON FROM pagina p "
        "ORDER BY p.id LIMIT 1), '{}'::JSON)), "
        "'last_id', COALESCE(MAX(id), $?::BIGINT), "
        "'total_rows', COUNT(*)) AS result FROM pagina";
    logger()->info("Executando consulta local ...");
    const auto t0 = std::chrono::steady_clock::now();
    cur.execute(numbered(sql), params);
    auto row = cur.fetchone();
    ordered_json result = row ? (*row)["result"] : ordered_json::object();
    logger()->info("Consulta local concluida | equipes={} | tempo={:.2f}s", result.value("total_rows", 0), since(t0));
    result["controle_atualizacao"] = controle ? *controle : ordered_json(nullptr);
    if (req.last_id == 0) {
      // Only a page that holds every team of the quadrimestre (in the
      // request's scope) is kept as the summary; a small first limit
      // never stores partial totals.
      bool whole = forced;
      if (!whole) {
        cur.execute(numbered("SELECT COUNT(*)::BIGINT AS n FROM " + cache + " " + scope.where_sql()), scope.params());
        auto n = cur.fetchone();
        whole = n && common::whole_number((*n)["n"]).value_or(-1) == result.value("total_rows", std::int64_t{0});
      }
      if (whole) {
        SummaryScope summary_scope{req.allowed_equipes, req.perfis_carga, nullptr};
        store_saude_dashboard_summary_cache(cur, req.base, req.quad, req.report, controle, result, summary_scope);
      }
      result["dashboard_cache"] = {{"hit", false}};
      local.commit();
    }
    add_controls(result);
    local.commit();
    handles.close_all();
    return masked(result);
  } catch (const std::exception& e) {
    log_error(e, "\u274c Erro ao consultar a tabela local: {}", error_log_text(e));
    handles.close_all();
    return refusal_answer(failure_message("Erro ao consultar no banco local: ", e), 500);
  }
}

}  // namespace

std::optional<http::Response> cad_acomp_dashboard_branch(const EngineRequest& req, Handles& handles) {
  if (req.page_cache_false()) return load_page(req, handles);
  if (req.page_cache_true()) return dashboard(req, handles);
  return std::nullopt;
}

}  // namespace quorvel::indicators
