#include "indicators/dispatch/cad_acomp_branch.hpp"

#include <algorithm>
#include <chrono>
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

// The row's value, or null when it is missing or empty.
ordered_json get_val(const ordered_json& row, const char* key) {
  ordered_json v = value_of(row, key);
  return json::truthy(v) ? v : ordered_json();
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

BatchRow stage_tuple(const ordered_json& r) {
  BatchRow out;
  out.reserve(40);
  for (const auto& c : stage_columns()) {
    const char* k = c.name.c_str();
    if (c.pg_type == "boolean") {
      out.emplace_back(json::truthy(value_of(r, k)));
    } else if (c.name == "st_recebe_beneficio" || c.name.rfind("count_", 0) == 0) {
      out.emplace_back(get_int(r, k));
    } else if (c.name == "nu_ms") {
      ordered_json v = get_val(r, k);
      std::string text = v.is_null() ? "" : common::to_text(v);
      out.emplace_back(text.empty() ? ordered_json() : ordered_json(text));
    } else {
      out.emplace_back(get_val(r, k));
    }
  }
  return out;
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
      if (!db::own_database_away(e) || std::chrono::steady_clock::now() >= until) return std::nullopt;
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
  db::Rows rows;
  double pec_seconds = 0;  // how long the PEC held the page
  try {
    pec::Cursor pcur = handles.pec->cursor();
    CadAcompPageArgs args{req.last_id, req.limit, ctx.startQuadRaw, ctx.endQuadRaw, ctx.oneYearsAgoFormatted,
                          req.co_ibge};
    pcur.execute(cad_acomp_page_sql(), cad_acomp_page_params(args));
    rows = pcur.fetchall();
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
  const ordered_json first = rows.empty() ? ordered_json::object() : rows.front();
  {
    const ordered_json total = value_of(first, "total_rows");
    page_total_rows = json::truthy(total) ? common::whole_number(total).value_or(0) : 0;
    const ordered_json next = value_of(first, "next_last_id");
    page_next_last_id = json::truthy(next) ? common::whole_number(next).value_or(req.last_id) : req.last_id;
  }
  rows.erase(std::remove_if(rows.begin(), rows.end(),
                            [](const db::Row& r) { return value_of(r, "co_seq_cidadao").is_null(); }),
             rows.end());
  logger()->info("Pagina e-SUS | cidadaos={} | last_id={} -> {}", page_total_rows, req.last_id, page_next_last_id);
  logger()->info("Linhas recebidas: {} | tempo={:.2f}s", rows.size(), since(t_query));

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
  const std::set<std::string> eap20(eap20_list.begin(), eap20_list.end());
  std::set<std::string> esfr;
  for (auto it = perfis.begin(); it != perfis.end(); ++it)
    if (it->is_string() && it->get<std::string>() == teams::PERFIL_ESFR_40) esfr.insert(it.key());
  local.rollback();

  std::vector<Tally> tallies;
  std::map<std::pair<std::string, std::string>, std::size_t> tally_index;
  std::map<std::string, std::size_t> name_ranks;
  ordered_json micro_areas = ordered_json::array();
  std::set<std::string> micro_seen;
  ordered_json ine_names = ordered_json::object(), unit_names = ordered_json::object();
  std::int64_t total_fci = 0, total_fcdt = 0, total_inserted = 0;
  const Date two_years_ago = detail::_parse_date(ctx.two_years_ago);
  const Date start_quad = detail::_parse_date(ctx.startQuadDate.substr(0, 10));
  const BatchWriter writer("public." + db::quote_ident(cad_acomp_stage_table_name(suffix)), stage_columns(), kBatchRows,
                           OnConflict::do_nothing, {"co_seq_cidadao", "co_fat_cidadao_pec"});

  try {
    const auto t_rows = std::chrono::steady_clock::now();
    // The page's rows, its control and (on the last page) the publication
    // are one transaction: a page whose load was closed meanwhile leaves
    // nothing in the stage.
    lock_client_loads(cur, req.base);
    std::vector<BatchRow> batch;
    auto flush = [&](bool last) {
      writer.write(cur, batch);
      const auto n = static_cast<std::int64_t>(batch.size());
      total_inserted += n;
      if (last) logger()->info("Último batch inserido: {} (Total: {})", n, total_inserted);
      else logger()->info("Batch inserido: {} (Total: {})", n, total_inserted);
      batch.clear();
    };
    for (auto& r : rows) {
      const std::string ine = common::strip(value_of(r, "nu_ine").is_null() ? "" : common::to_text(r["nu_ine"]));
      const ordered_json own_ms = value_of(r, "nu_ms");
      ordered_json profile = perfis.contains(ine) ? perfis[ine] : ordered_json();
      r["nu_ms"] = teams::tipo_ms_do_perfil(profile, own_ms);
      batch.push_back(stage_tuple(r));
      if (!json::truthy(value_of(r, "elegivel_indicador"))) {
        if (batch.size() >= kBatchRows) flush(false);
        continue;
      }
      const ordered_json name = json::truthy(value_of(r, "no_equipe")) ? r["no_equipe"] : ordered_json("SEM_EQUIPE");
      const ordered_json ine_value = value_of(r, "nu_ine");
      const auto key = std::make_pair(common::to_text(name), ine_value.is_null() ? "" : common::to_text(ine_value));
      auto found = tally_index.find(key);
      if (found == tally_index.end()) {
        Tally t;
        t.no_equipe = name;
        t.nu_ine = ine_value;
        t.name_rank = name_ranks.emplace(key.first, name_ranks.size()).first->second;
        tallies.push_back(t);
        found = tally_index.emplace(key, tallies.size() - 1).first;
      }
      Tally& t = tallies[found->second];
      if (json::truthy(value_of(r, "nu_micro_area"))) {
        const std::string area = common::to_text(r["nu_micro_area"]);
        if (micro_seen.insert(area).second) micro_areas.push_back(r["nu_micro_area"]);
      }
      if (json::truthy(ine_value) && json::truthy(value_of(r, "no_equipe")))
        ine_names[common::to_text(ine_value)] = r["no_equipe"];
      if (json::truthy(value_of(r, "nu_cnes")) && json::truthy(value_of(r, "no_unidade_saude")))
        unit_names[common::to_text(r["nu_cnes"])] = r["no_unidade_saude"];

      const auto dt_fci = date_of(value_of(r, "dt_fci"));
      if (dt_fci) {
        ++total_fci;
        if (*dt_fci > two_years_ago) ++t.fci_atu;
        else ++t.fci_atr;
      }
      const auto dt_fcdt = date_of(value_of(r, "dt_fcdt"));
      if (dt_fcdt) {
        ++total_fcdt;
        if (*dt_fcdt > two_years_ago && dt_fci && *dt_fci > two_years_ago) ++t.fcdt_atu;
        else ++t.fcdt_atr;
      }
      const auto tipo = teams::classificar_tipo(r["nu_ms"], value_of(r, "sg_tipo_equipe").is_null()
                                                                ? ordered_json("")
                                                                : r["sg_tipo_equipe"]);
      if (tipo.familia == teams::FAMILIA_ESF) {
        t.tipo_equipe = short_label(esfr.count(ine) ? teams::PERFIL_ESFR_40 : teams::PERFIL_ESF_40);
        t.parametro = ctx.esf;
      } else if (tipo.familia == teams::FAMILIA_EAP) {
        const bool h20 = eap20.count(ine) > 0;
        t.tipo_equipe = h20 ? "EAP 20h" : "EAP 30h";
        t.parametro = h20 ? ctx.eap20 : ctx.eap30;
      }
      const auto age = compute_age(date_of(value_of(r, "dt_nascimento")), start_quad);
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
      if (batch.size() >= kBatchRows) flush(false);
    }
    if (!batch.empty()) flush(true);
    logger()->info("Inserção completa | Total: {} | Tempo: {:.2f}s", total_inserted, since(t_rows));
  } catch (const std::exception& e) {
    return fatal(e);
  }

  // The summary groups the teams by name, in the order the names came, and
  // the INEs of one name in the order they came.
  std::stable_sort(tallies.begin(), tallies.end(),
                   [](const Tally& a, const Tally& b) { return a.name_rank < b.name_rank; });
  ordered_json data = ordered_json::array();
  std::int64_t total_calculado = 0;
  for (const auto& t : tallies) {
    data.push_back({{"no_equipe", t.no_equipe},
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
    total_calculado += t.fci_atu + t.fci_atr + t.fcdt_atu + t.fcdt_atr;
  }
  const bool soma_valida = total_calculado == total_fci + total_fcdt;

  const bool done = page_total_rows < req.limit || page_next_last_id <= req.last_id;
  const auto kept = static_cast<std::int64_t>(rows.size());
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

  handles.close_all();
  if (req.minimal_incremental_response)
    return masked(incremental_minimal_payload(req.report, page_total_rows, page_next_last_id, kept, controle));
  ordered_json payload = {{"total_fci", total_fci},
                          {"total_fcdt", total_fcdt},
                          {"soma_valida", soma_valida},
                          {"total_calculado", total_calculado},
                          {"data", data},
                          {"searchable",
                           {{"nu_micro_area", micro_areas},
                            {"nu_ine_no_equipe", ine_names},
                            {"nu_cnes_no_unidade_saude", unit_names}}},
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
