/*
 * Serves the production panel through three paths: loading a page from the PEC database into
 * staging, reading the summary, and listing the rows of one indicator. A load's first page creates
 * a generation id under a lock, and later pages must bring that id back in the state, which also
 * carries each source's read position. The last page asks for the summary to be prepared, and a
 * summary read with the finalize flag then publishes it together with the staging rows. The paths
 * share the request's handles and close them before they answer.
 */
#include "indicators/production_panel/branch.hpp"

#include <chrono>
#include <limits>
#include <map>
#include <string>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/catalogue.hpp"
#include "indicators/engine/load_cycle.hpp"
#include "indicators/engine/load_end.hpp"
#include "indicators/engine/local_times.hpp"
#include "indicators/engine/log_text.hpp"
#include "indicators/engine/masking.hpp"
#include "indicators/engine/team_scope.hpp"
#include "indicators/engine/uniq_started.hpp"
#include "indicators/engine/update_control.hpp"
#include "indicators/production_panel/generation.hpp"
#include "indicators/production_panel/raw_rows.hpp"
#include "indicators/production_panel/sources.hpp"
#include "indicators/production_panel/storage.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

namespace {

using Clock = std::chrono::steady_clock;

// Measured on the steady clock, so a change of the system time during a request cannot distort the
// logged durations.
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

const char* MSG_NOT_ACTIVE = "A geracao Fiscal nao esta mais ativa para receber lotes.";
const char* MSG_NOT_CURRENT = "A geracao Fiscal a publicar nao e mais a geracao ativa.";
const char* MSG_INCOMPLETE = "Os dados brutos do Fiscal ainda nao estao completos.";
const char* MSG_SUPERSEDED_RUN = "Geracao Fiscal substituida por uma rodada mais recente.";

std::string painel_of(const EngineRequest& req) { return req.painel.empty() ? std::string(PAINEL_TARNEL) : req.painel; }

// Lower-cased so that the comparisons with "running" and "success" ignore case. A missing control
// row or a null status gives an empty text, which matches neither. The cast to unsigned char is
// needed because tolower is undefined for negative char values.
std::string status_of(const Control& c) {
  if (!c || !c->is_object()) return "";
  const ordered_json s = c->value("status", ordered_json());
  std::string out = s.is_null() ? "" : common::to_text(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Gives a JSON null when there is no control row, so callers can pass the result on without
// testing the row first.
ordered_json control_state(const Control& c) {
  if (!c || !c->is_object()) return ordered_json();
  return c->value("state", ordered_json());
}

http::Response masked(const ordered_json& payload) { return json_answer(mask_patient_payload(payload)); }

// --- reads --------------------------------------------------------------------

http::Response summary_read(const EngineRequest& req, Handles& handles) {
  const auto t0 = Clock::now();
  const bool finalize = req.finalize_fiscal_load;
  const std::string painel = painel_of(req);
  Control controle;
  try {
    auto& cur = handles.local->cur();
    if (finalize) {
      // The first page of a load takes this same lock before it empties staging. Taking it ahead
      // of the control read keeps the generation compared below from being replaced between the
      // check and the publication.
      lock_fiscal_generation(cur, req.base);
      // Read locked: a close of the load waits for this publication, and a
      // load closed first is not published.
      controle = get_update_control_for_update(cur, req.base, painel, PANEL_REPORT, req.quad);
      // The requested id is also tested for being empty, because an empty request and a control
      // row without a generation would otherwise compare as equal and pass.
      const std::string current = fiscal_generation_id_from_state(control_state(controle));
      if (req.requested_fiscal_generation_id.empty() || req.requested_fiscal_generation_id != current)
        throw common::UserError(MSG_NOT_CURRENT);
      // A load already at "success" is let through on purpose: a repeated finalize skips the
      // publication below and simply answers with the stored summary.
      if (status_of(controle) != "success" && status_of(controle) != "running") throw common::UserError(MSG_NOT_CURRENT);
      if (status_of(controle) != "success") {
        const ordered_json state = control_state(controle);
        if (!every_source_done(state)) throw common::UserError(MSG_INCOMPLETE);
        const ordered_json last = controle->value("last_id", ordered_json(0));
        // The success mark is written before the summary and the rows are published, but on the
        // same cursor. The commit comes after all of them, so a failure in between does not leave
        // a load marked as published.
        set_update_control(cur, req.base, painel, PANEL_REPORT, req.quad, "success",
                           common::whole_number(last).value_or(0), state, 0,
                           std::string("Carga Fiscal publicada e resumo concluido"));
        // The last page prepared the summary; a generation without one (its
        // preparation failed) has it built here from the staging rows.
        if (!publish_prepared_tarnel_360_summary(cur, req.base, req.quad, current))
          rebuild_tarnel_360_summary_cache(cur, req.base, req.quad, tarnel_360_staging_name(req.base));
        // Has to come after the summary step, whose fallback reads the staging table by name.
        publish_tarnel_360_staging(cur, req.base);
        // Read again because the row held so far still says "running", and the answer shows this
        // row to the page.
        controle = get_update_control(cur, req.base, painel, PANEL_REPORT, req.quad);
      }
    } else {
      controle = get_shown_update_control(cur, req.base, painel, PANEL_REPORT, req.quad);
    }
    ordered_json state = req.state;
    ordered_json answer =
        tarnel_360_summary_cache_response(cur, req.base, req.quad, state, controle, req.summary_only, req.allowed_equipes);
    // The summary outlives its rows: the page says when the rows kept are another quadrimestre's.
    const auto stored = tarnel_360_stored_quad(cur, req.base, painel);
    answer["quadrimestre_dos_registros"] = stored ? ordered_json(*stored) : ordered_json();
    if (answer.contains("controle_atualizacao")) add_control_local_times(answer["controle_atualizacao"]);
    add_local_times(answer, {"cache_updated_at"});
    handles.local->commit();
    logger()->info("Tarnel 360 cache resumo | registros={} | tempo={:.2f}s", answer["count_rows"].get<std::int64_t>(),
                   seconds_since(t0));
    handles.close_all();
    return masked(answer);
  } catch (const std::exception& e) {
    log_error(e, "\u274c Erro ao consultar cache resumo Tarnel 360: {}", error_log_text(e));
    // Closing the handles first ends the failed transaction and its locks before the error is
    // recorded below by a call that is given no cursor of this request.
    handles.close_all();
    const std::string shown = failure_message("", e);
    // Only a finalizing request marks the load as failed. A plain read that fails says nothing
    // about the load and leaves its control row alone.
    if (finalize) {
      mark_fiscal_generation_error(req.base, painel, PANEL_REPORT, req.quad, req.requested_fiscal_generation_id,
                                   shown);
    }
    return refusal_answer("Erro ao consultar cache do Tarnel 360: " + shown, 500);
  }
}

http::Response category_read(const EngineRequest& req, Handles& handles) {
  const auto t0 = Clock::now();
  // The lower bound matters for the paging below: with a limit of 0 an empty page would count as
  // full (0 rows == limit 0) and the listing would never report its end.
  const std::int64_t limit = std::clamp<std::int64_t>(req.limit, 1, static_cast<std::int64_t>(PANEL_READ_LIMIT_MAX));
  try {
    auto& cur = handles.local->cur();
    // The table holds one quadrimestre: another one's rows are no empty list of this one.
    if (const auto stored = tarnel_360_stored_quad(cur, req.base, painel_of(req)); stored && *stored != req.quad) {
      handles.local->rollback();
      handles.close_all();
      return refusal_answer(tarnel_360_other_quad_message(*stored, req.quad), 409);
    }
    // The first three values are fixed as $1, $2 and $3 in the SQL text, so their order must not
    // change. Further values go through next(), which appends one and returns its position: with a
    // team scope and a unit filter, the teams become $4 and the unit $5.
    db::Params params = {req.last_id, req.quad, limit};
    auto next = [&](db::Param p) {
      params.push_back(std::move(p));
      return "$" + std::to_string(params.size());
    };
    std::string where;
    // The team scope is joined by AND with the filters from the request body, so an "equipe"
    // outside the scope finds no rows instead of widening it.
    if (!req.allowed_equipes.empty()) where += " AND nu_ine = ANY(" + next(pg_text_array(req.allowed_equipes)) + "::TEXT[])";
    // A filter that is absent, null or empty gives an empty text and adds no condition.
    auto text = [&](const char* k) {
      auto it = req.body.find(k);
      return it == req.body.end() || it->is_null() ? std::string() : common::to_text(*it);
    };
    if (auto v = text("unidade"); !v.empty()) where += " AND nu_cnes = " + next(v);
    if (auto v = text("equipe"); !v.empty()) where += " AND nu_ine = " + next(v);
    if (auto v = text("profissional"); !v.empty()) where += " AND nu_cns = " + next(v);
    const auto& codes = categorias_do_relatorio(req.report);
    // The overlap operator keeps a row that has at least one of the report's codes; the
    // containment test below narrows this to the one code asked for.
    if (!codes.empty()) where += " AND categoria && " + next(pg_text_array(codes)) + "::TEXT[]";
    const std::string one = text("categoria");
    if (!one.empty()) where += " AND categoria @> ARRAY[" + next(one) + "::TEXT]";
    // The codes left in the categoria of each returned row. A row stored with C4PA, CONSHIPER and
    // C5PA comes back for C5 as CONSHIPER and C5PA, and with C5PA as the chosen category as C5PA
    // alone. The ordinality keeps the stored order.
    const std::string recorte = next(one.empty() ? pg_text_array(codes) : pg_text_array({one}));
    const std::string table = "public." + db::quote_ident(tarnel_360_table_name(req.base));
    // The limit is applied inside the page subquery, so the two window functions see only that
    // page: count_rows is the number of rows on the page, not the total of the filter, and last_id
    // is where the next page starts.
    const std::string sql =
        "WITH page AS (SELECT * FROM " + table + " WHERE id > $1 AND quadrimestre = $2" + where +
        " ORDER BY id LIMIT $3) SELECT id, quadrimestre, mes, ano, ARRAY(SELECT u.c FROM unnest(categoria) WITH "
        "ORDINALITY AS u(c, n) WHERE u.c = ANY(" + recorte +
        "::TEXT[]) ORDER BY u.n) AS categoria, total, nu_cbo, no_cbo, nu_ine, no_equipe, nu_cns, no_profissional, "
        "nu_cnes, no_unidade_saude, ds_sexo, ds_local_atendimento, ds_tipo_atendimento, origem, responsavel, "
        "dt_atend, nu_cns_cidadao, nu_cpf_cidadao, dt_nascimento, no_cidadao, MAX(id) OVER () AS last_id, "
        "COUNT(*) OVER () AS count_rows FROM page";
    logger()->info("Tarnel 360: Executando consulta local ... (limit={} last_id={})", limit, req.last_id);
    cur.execute(sql, params);
    db::Rows rows = cur.fetchall();
    // An empty page has no row to read these from. Keeping the requested last_id stops the reading
    // position from falling back to the start.
    std::int64_t count_rows = 0, last_id = req.last_id;
    if (!rows.empty()) {
      count_rows = common::whole_number(rows.front()["count_rows"]).value_or(0);
      last_id = common::whole_number(rows.front()["last_id"]).value_or(req.last_id);
    }
    logger()->info("Check (count_rows={} | last_id={})", count_rows, last_id);
    // A full page is taken to have a successor. With 1000 matching rows and a limit of 500, the
    // second page is full too, and a third, empty one ends the listing.
    const bool more = count_rows == limit;
    logger()->info("Consulta concluída | registros={} | tempo={:.2f}s", rows.size(), seconds_since(t0));
    ordered_json state = req.state;
    // On the last page every entry of the client's state is set to done. An entry that is not an
    // object cannot carry the flag, so it is refused and the request ends in the error answer.
    if (!more && state.is_object()) {
      for (auto& [k, v] : state.items()) {
        if (!v.is_object()) throw std::runtime_error("Estado da pagina invalido.");
        v["done"] = true;
      }
    }
    ordered_json list = ordered_json::array();
    for (auto& r : rows) list.push_back(std::move(r));
    ordered_json answer = {{"count_rows", count_rows},
                           {"data", linhas_para_front(list)},
                           {"state", state},
                           {"last_id", last_id}};
    Control controle = get_shown_update_control(cur, req.base, painel_of(req), PANEL_REPORT, req.quad);
    answer["controle_atualizacao"] = controle ? *controle : ordered_json();
    handles.local->rollback();
    handles.close_all();
    return masked(answer);
  } catch (const std::exception& e) {
    log_error(e, "\u274c Erro ao consultar a tabela local: {}", error_log_text(e));
    handles.close_all();
    return refusal_answer(failure_message("Erro ao consultar no banco local: ", e), 500);
  }
}

// --- generation -----------------------------------------------------------------

// Reads one source into `page`. A key may yield several rows (an
// appointment with several audit events), so a full page never ends inside
// a key: the rows of its last key are left to the next page, or, when that
// key alone fills the page, read whole on this one.
void read_source(pec::Cursor& pcur, const std::string& key, const SourceFrameParams& frame, ordered_json& entry,
                 std::int64_t remaining, RawPage& page) {
  const std::string sql = tarnel_360_source_sql(key, !frame.allowed_equipes.empty());
  const std::int64_t last_id = entry["last_id"].get<std::int64_t>();
  constexpr std::int64_t no_upper = std::numeric_limits<std::int64_t>::max();
  // For a single row one more is read: when it belongs to another key, the
  // first key is known to be whole without reading it again.
  const bool single = remaining == 1;
  // After the frame come the key to start after, the row limit and the highest key to read. The
  // start is exclusive, so passing the stored last_id continues right behind the keys already
  // taken.
  db::TextRows got = pcur.execute_text(sql, tarnel_360_source_params(frame, last_id, single ? 2 : remaining, no_upper));
  auto key_of = [&](int r) { return source_row_key(got, r); };
  // Reached by a source without rows, and also when the previous page ended exactly on the
  // source's last row: that page was full and could not yet tell that nothing followed.
  if (got.size() == 0) {
    entry["done"] = true;
    return;
  }
  const bool single_key_whole = single && (got.size() == 1 || key_of(1) != key_of(0));
  // In the single-row case the second row is only a probe. It is not kept, and since the position
  // stops at the first key, the next page reads it again.
  int keep = single ? 1 : got.size();
  const std::int64_t last_key = source_row_key(got, keep - 1, last_id);
  std::int64_t next_last_id = last_key;
  // Relies on rows arriving in key order. With 5 rows remaining and keys 7, 7, 8, 9, 9 the page is
  // full and key 9 may continue, so its two rows are dropped, three are kept and the position
  // becomes 8. The next page then reads key 9 from its beginning.
  if (single_key_whole) {
    // The page is full with this one row; its key is whole.
  } else if (keep >= remaining) {
    while (keep > 0 && key_of(keep - 1) == last_key) --keep;
    if (keep > 0) {
      next_last_id = key_of(keep - 1);
    } else {
      // Nothing was left after dropping the last key, so it fills the page by itself. Starting
      // after last_key - 1 and stopping at last_key reads exactly that key, without a row limit.
      // The page may therefore exceed its limit, and the position stays at last_key.
      got = pcur.execute_text(sql, tarnel_360_source_params(frame, last_key - 1, no_upper, last_key));
      keep = got.size();
    }
  } else {
    // Fewer rows came back than were asked for, so the source is exhausted and its last key is
    // whole.
    entry["done"] = true;
  }
  entry["last_id"] = next_last_id;
  page.add(got, keep);
}

// The answer of a generation page as the compact dump of its JSON writes
// it ({count_rows, page_rows, processed_rows, data, state,
// controle_atualizacao, last_id}), the groups given as their JSON text.
http::Response page_answer(std::int64_t rows, const std::string& groups, const ordered_json& state,
                           const Control& controle, std::int64_t last_id) {
  // The replace handler substitutes invalid UTF-8 bytes; the library's default would throw and
  // lose the whole answer over one bad character.
  auto dump = [](const ordered_json& v) { return v.dump(-1, ' ', false, ordered_json::error_handler_t::replace); };
  const std::string n = std::to_string(rows);
  std::string body;
  // The groups make up most of the body; the extra 4096 bytes leave room for the counts, the state
  // and the control row without growing the string repeatedly.
  body.reserve(groups.size() + 4096);
  body += "{\"count_rows\":" + n + ",\"page_rows\":" + n + ",\"processed_rows\":" + n + ",\"data\":";
  body += groups;
  body += ",\"state\":" + dump(state) + ",\"controle_atualizacao\":" + (controle ? dump(*controle) : "null") +
          ",\"last_id\":" + std::to_string(last_id) + "}";
  http::Response r;
  r.status = 200;
  r.headers.add_unchecked("content-type", "application/json");
  r.body = std::move(body);
  return r;
}

http::Response generation_page(const EngineRequest& req, Handles& handles) {
  const std::string painel = painel_of(req);
  const std::string staging = tarnel_360_staging_name(req.base);
  ordered_json state = req.state;
  std::string generation = fiscal_generation_id_from_state(state);
  const bool first = first_page_of_production_panel(req.uniq_started);
  logger()->info(" uniqStarted= {}", req.uniq_started.is_null() ? "None" : json::dumps(req.uniq_started));
  if (first) {
    generation = new_fiscal_generation_id();
    // The state sent by the client is discarded here, so a new load cannot continue from the
    // positions of an old one. The source entries are filled in later by normalizar_state_360.
    state = {{"generation_id", generation}};
    try {
      auto& cur = handles.local->cur();
      lock_fiscal_generation(cur, req.base);
      // the loads it supersedes that were still running are told, at their
      // next page, which load took the report over
      const SupersededLoads superseded = supersede_other_quadrimestres(
          cur, req.base, painel, PANEL_REPORT, req.quad, MSG_SUPERSEDED_RUN, true);
      // TRUNCATE is transactional in PostgreSQL. It is committed together with the control row
      // holding the new generation id, so other connections never see staging emptied while the
      // old id still counts as current.
      cur.execute("TRUNCATE TABLE public." + db::quote_ident(staging) + " RESTART IDENTITY");
      discard_prepared_tarnel_360_summaries(cur, req.base);
      cur.execute("SELECT COUNT(*)::BIGINT AS n FROM public." + db::quote_ident(staging));
      auto n = cur.fetchone();
      // A count that cannot be read falls back to 1, which is treated as a table that is not
      // empty, so the load does not start on an unconfirmed truncate.
      if (!n || common::whole_number((*n)["n"]).value_or(1) != 0)
        throw common::UserError("Erro ao redefinir os dados. Tente novamente mais tarde ...");
      set_update_control(cur, req.base, painel, PANEL_REPORT, req.quad, "running", req.last_id, state, 0,
                         std::string("Atualizacao iniciada"), true);
      record_taken_loads(cur, req.base, painel, PANEL_REPORT, req.quad, superseded.keys);
      handles.local->commit();
      logger()->info("\u2705 Tabela limpa (uniqStarted=1) e RESTART IDENTITY aplicada");
    } catch (const std::exception& e) {
      log_error(e, "\u274c Erro truncar tabela: {}", error_log_text(e));
      // Unlike the later failures, no error is recorded for the generation: until the commit its
      // id is not stored, so there is no load to mark.
      handles.close_all();
      return refusal_answer(failure_message("", e), 500);
    }
  } else {
    Control controle = get_update_control(handles.local->cur(), req.base, painel, PANEL_REPORT, req.quad);
    handles.local->rollback();
    const std::string current = fiscal_generation_id_from_state(control_state(controle));
    // A page goes on only while its id is the stored one and the load is still running. A page of
    // a replaced load gets a 409 and marks nothing, because the control row now belongs to another
    // generation.
    if (generation.empty() || generation != current || status_of(controle) != "running") {
      handles.close_all();
      return refusal_answer(MSG_NOT_ACTIVE, 409);
    }
  }

  SourceFrameParams frame;
  frame.quad = req.quad;
  frame.start_quad = req.load.startQuad;
  frame.end_quad = req.load.endQuad;
  frame.start_quad_raw = req.load.startQuadRaw;
  frame.end_quad_raw = req.load.endQuadRaw;
  frame.allowed_equipes = req.allowed_equipes;
  try {
    auto pcur = handles.pec->cursor();
    frame.scope = fiscal_ibge_unit_scope(pcur, req.co_ibge);
    handles.pec->rollback();
    logger()->info("Tarnel 360 escopo IBGE {} | unidades_dim={} | cnes={}", req.co_ibge, frame.scope.dim_ids.size(),
                   frame.scope.cnes.size());
    // Without a unit of the municipality every source would read nothing
    // and an empty panel would be published over the last good one.
    if (frame.scope.empty()) throw common::UserError(EMPTY_UNIT_SCOPE_MESSAGE);
  } catch (const std::exception& e) {
    handles.close_all();
    const std::string shown = failure_message("", e);
    mark_fiscal_generation_error(req.base, painel, PANEL_REPORT, req.quad, generation, shown);
    return refusal_answer("Erro ao definir escopo Fiscal: " + shown, 500);
  }

  try {
    const auto t0 = Clock::now();
    // Works on its own copy, with an entry for each source key, as the loop below reads "done" and
    // "last_id" from the entries without checking that they exist.
    ordered_json page_state = normalizar_state_360(state, source_keys());
    RawPage rows;
    logger()->info("Executando consultas por base (limit={})", req.limit);
    auto pcur = handles.pec->cursor();
    without_jit(pcur);
    for (const char* key : TARNEL_360_SOURCE_KEYS) {
      ordered_json& entry = page_state[key];
      if (entry["done"].get<bool>()) continue;
      // The page limit is shared by the sources in their fixed order. With a limit of 1000, a
      // first source that ends after 400 rows leaves 600 for the second. The rest can turn
      // negative, since a key read whole may overrun the limit, hence the test for <= 0.
      const std::int64_t remaining = req.limit - static_cast<std::int64_t>(rows.size());
      // Sources not reached keep their position and stay undone, so a following page picks them
      // up.
      if (remaining <= 0) break;
      read_source(pcur, key, frame, entry, remaining, rows);
    }
    handles.pec->rollback();
    const double pec_seconds = seconds_since(t0);
    // Without a team scope or masking to apply the answer is written as
    // text straight from the records (the same bytes as its JSON's dump).
    const bool as_text = patient_payload_unchanged();
    std::size_t group_count = 0;
    std::string groups_text;
    ordered_json groups;
    if (as_text) {
      groups_text = groups_json_text(rows, &group_count);
    } else {
      groups = agrupar_para_front(rows);
      group_count = groups.size();
    }
    const bool complete = every_source_done(page_state);
    // One number for the control row and the answer's last_id; the position of each source is
    // carried by the state, which is what the next page continues from.
    const std::int64_t summary_key = state_summary_key(page_state);
    logger()->info("Consultas concluídas | registros={} | agrupamento={} | tempo={:.2f}s", rows.size(),
                   group_count, seconds_since(t0));
    // The request's local handle is released before the page is stored, as
    // inserir_local_background is given no cursor of this request.
    handles.local.reset();
    ControlMeta meta;
    meta.base = req.base;
    meta.painel = painel;
    meta.report = PANEL_REPORT;
    meta.quad = req.quad;
    meta.last_id = summary_key;
    meta.state = page_state;
    meta.message = complete ? "Dados brutos prontos; resumo aguardando publicacao" : "Atualizacao em andamento";
    meta.generation_id = generation;
    meta.owner = req.load_owner;
    meta.statement_timeout_ms = req.statement_timeout_ms;
    // Asked for only when all sources are done, since a summary built earlier would miss the rows
    // of the pages still to come.
    meta.prepare_summary = complete;
    const auto t_local = Clock::now();
    Control controle = inserir_local_background(rows, staging, meta);
    handles.close_all();
    const auto n = static_cast<std::int64_t>(rows.size());
    note_load_page_times({pec_seconds, seconds_since(t_local), n});
    // page_answer writes the same fields in the same order as the JSON built below. A field added
    // to one of the two has to be added to the other, or the answer would depend on whether
    // masking applies.
    if (as_text) return page_answer(n, groups_text, page_state, controle, summary_key);
    ordered_json answer = ordered_json::object();
    answer["count_rows"] = n;
    answer["page_rows"] = n;
    answer["processed_rows"] = n;
    answer["data"] = std::move(groups);
    // The state can be moved out here because the copy in meta has already been stored.
    answer["state"] = std::move(page_state);
    answer["controle_atualizacao"] = controle ? std::move(*controle) : ordered_json();
    answer["last_id"] = summary_key;
    // The groups are the bulk of the answer: moved into it, not copied.
    return json_answer(mask_patient_payload(std::move(answer)));
  } catch (const std::exception& e) {
    log_error(e, "\u274c Erro ao executar consultas e-SUS: {}", error_log_text(e));
    handles.close_all();
    const std::string shown = failure_message("", e);
    mark_fiscal_generation_error(req.base, painel, PANEL_REPORT, req.quad, generation, shown);
    return refusal_answer("Erro ao executar query no e-SUS: " + shown, 500);
  }
}

}  // namespace

const std::vector<std::string>& categorias_do_relatorio(const std::string& report) {
  static const std::map<std::string, std::vector<std::string>> m = {
      {"C1", {"C1TOTALCONS", "CNSAGENDPEC", "CNSAGENDCDS", "AGEND", "ATENDAGENDA"}},
      {"C2",
       {"CRIANTOTAL30DIAS", "CRIANCONS30DIASS", "CRIAN30DIASVINCL", "CRIANCONS30VINCL", "CRIANTOTAL2ANOSS",
        "CRIANCONS2ANOSSS", "CRIAN2ANOSVINCUL", "CRIANCONS2AVINCL"}},
      {"C3", {"C3PN", "C3PP", "C3INT", "C3TRA", "CRIANCONSQD", "C3TRR"}},
      {"C4", {"C4HSA", "CONSDIA", "C4HR", "C4EPD", "C4PA", "C4ANTROP"}},
      {"C5", {"CONSHIPER", "C5PA", "C5ANTROP"}},
      {"C6", {"IDOSOQDATUAL", "IDOSOCOMCONS", "IDOSOPROXQDD"}},
      {"C7", {"C7SX", "C7MM", "C7MMR", "C7PCCUSA", "MULHE", "MULHE0914", "MULHE2564", "MULHE6069", "C7PCCUR", "C7HPV"}},
      {"C99",
       {"VISTREAL", "VISTREALPESO", "VISTREALALTURA", "VISTREALPESOALTURA", "VISTASEMPESOALTURA", "VISTOUT"}}};
  // Static, as the function returns a reference: an unknown report gets this lasting empty list,
  // not a temporary.
  static const std::vector<std::string> none;
  auto it = m.find(report);
  return it == m.end() ? none : it->second;
}

bool production_panel_category_read(const EngineRequest& req) {
  return req.origem == "dashboard" && !categorias_do_relatorio(req.report).empty();
}

// The report is tested first, so any report other than the panel's own is listed by category
// whatever its page-cache flag says. For the panel, false loads a page and true reads the summary.
// With neither flag the result is empty, which tells the caller that no answer was made and the
// handles are still open.
std::optional<http::Response> production_panel_branch(const EngineRequest& req, Handles& handles) {
  if (req.report != PANEL_REPORT) return category_read(req, handles);
  if (req.page_cache_false()) return generation_page(req, handles);
  if (req.page_cache_true()) return summary_read(req, handles);
  return std::nullopt;
}

}  // namespace quorvel::indicators
