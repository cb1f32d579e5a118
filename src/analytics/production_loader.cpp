/*
 * Moves production facts from a client's PEC database into the summary store, one window of ids at
 * a time. _producao_process_ficha reads the last id from the control row, marks the control as
 * running, picks the id column, runs one query that limits and groups the facts, and passes the
 * groups and the new last id to _producao_commit_batch. The query text is put together from a
 * window (the CTEs lote and page_info) and a shared final select, so the CTE names and the
 * parameters $1 to $6 must stay in step across the builders. Table and column names from the
 * catalogue enter the SQL only through _producao_ident.
 */
#include "analytics/production_loader.hpp"

#include <algorithm>
#include <regex>
#include <stdexcept>

#include "analytics/production_store.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/identifiers.hpp"
#include "pec/pool.hpp"
#include "platform/json.hpp"

namespace quorvel::analytics {

using json = nlohmann::ordered_json;

namespace {

// Compares against ASCII ranges, so the result does not depend on the locale. "co_dim_cbo_1"
// passes; "1abc", "a-b" and an empty name do not.
bool identifier_ok(const std::string& s) {
  if (s.empty()) return false;
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!head(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

// A missing key, unreadable text or any other type counts as 0, and a fraction is cut off. The
// contains test must come first, because indexing a const JSON object with an absent key is not
// allowed.
long long int_of(const json& row, const char* key) {
  if (!row.contains(key)) return 0;
  const json& v = row[key];
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    try {
      return std::stoll(v.get<std::string>());
    } catch (...) {
    }
  }
  return 0;
}

// A fact row's unit lies in the client's municipality.
std::string scope_exists(const std::string& unit_column) {
  // The caller's query must name the fact table t1 and bind the IBGE code as $6. EXISTS is used
  // instead of a join so that a fact row matching several units or localities is still kept once;
  // duplicates would raise the counts and use up the window's limit.
  return "EXISTS (SELECT 1 FROM public.tb_dim_unidade_saude u_scope "
         "JOIN public.tb_unidade_saude us_scope ON us_scope.nu_cnes::TEXT = u_scope.nu_cnes::TEXT "
         "JOIN public.tb_localidade loc_scope ON loc_scope.co_localidade = us_scope.co_localidade_endereco "
         "WHERE u_scope.co_seq_dim_unidade_saude = t1." + unit_column + " AND loc_scope.co_ibge::TEXT = $6)";
}

// Needs lote, with co_dim_tempo and the given key columns, and the one-row page_info in front of
// it. The cross join repeats the batch totals on each group, which is why they also stand in GROUP
// BY. Left joins keep a fact whose dimension row is missing; its names come out null. An empty
// lote gives no rows at all, so the batch totals are then absent too.
std::string final_select(const std::string& ficha_literal, const std::string& order_by, const std::string& qt_registro,
                         const std::string& qt_proc, const std::string& prof, const std::string& cbo,
                         const std::string& unidade, const std::string& equipe, const std::string& lateral) {
  // $5, the sheet's display name, is used only here, while the other parameters belong to the
  // window.
  return "SELECT " + order_by + " AS order_by, pi.source_count, pi.next_last_id, " + qt_registro +
         " AS qt_registro, " + ficha_literal + "::TEXT AS co_ficha, $5::TEXT AS no_ficha, " + qt_proc +
         " AS qt_procedimentos_realizados, p.nu_cns AS nu_cns_prof, p.no_profissional, c.nu_cbo, c.no_cbo, "
         "u.nu_cnes, u.no_unidade_saude, e.nu_ine, e.no_equipe, TO_CHAR(tm.dt_registro, 'YYYY-MM') AS dt_registro "
         "FROM lote l CROSS JOIN page_info pi " + lateral +
         "LEFT JOIN public.tb_dim_profissional p ON p.co_seq_dim_profissional = l." + prof +
         " LEFT JOIN public.tb_dim_cbo c ON c.co_seq_dim_cbo = l." + cbo +
         " LEFT JOIN public.tb_dim_unidade_saude u ON u.co_seq_dim_unidade_saude = l." + unidade +
         " LEFT JOIN public.tb_dim_equipe e ON e.co_seq_dim_equipe = l." + equipe +
         " LEFT JOIN public.tb_dim_tempo tm ON tm.co_seq_dim_tempo = l.co_dim_tempo "
         "GROUP BY pi.source_count, pi.next_last_id, p.nu_cns, p.no_profissional, c.nu_cbo, c.no_cbo, u.nu_cnes, "
         "u.no_unidade_saude, e.nu_ine, e.no_equipe, TO_CHAR(tm.dt_registro, 'YYYY-MM') "
         "ORDER BY order_by ASC";
}

std::string literal(const std::string& code) {
  // The code is always a catalogue key (letters only); quoted all the same.
  std::string out = "'";
  for (char c : code) {
    // A quote inside the text is doubled, so a'b becomes 'a''b'.
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

// Takes the batch totals back out of the grouped rows. Each row carries the same source_count and
// next_last_id, so they are read with max and not summed: 200 facts after id 500 that fall into
// three groups give 200, not 600. With no rows the count stays 0 and the position stays at
// last_id.
ProducaoBatchResult reduce(db::Rows rows, long long last_id) {
  ProducaoBatchResult r;
  r.next_last_id = last_id;
  for (const auto& row : rows) {
    r.source_count = std::max(r.source_count, int_of(row, "source_count"));
    r.next_last_id = std::max({r.next_last_id, int_of(row, "next_last_id"), int_of(row, "order_by")});
  }
  // The rows are moved only after the loop has finished reading them.
  r.rows = std::move(rows);
  return r;
}

// Without this check a client with no municipality code would run the scope filter on a blank
// value, and a batch that matches nothing is reported as no new data. Failing here names the
// missing setting instead.
void require_ibge(const std::string& co_ibge) {
  if (common::strip(co_ibge).empty())
    throw common::UserError("IBGE do cliente nao definido para consultar a producao.");
}

// The order is a contract with the SQL text: $1 and $2 are the date keys, $3 the last id, $4 the
// limit, $5 the sheet's name and $6 the IBGE code. Both fetch functions bind this same list.
db::Params batch_params(const FichaProducao& fonte, long long inicio, long long fim, long long last_id, long long limit,
                        const std::string& co_ibge) {
  return {inicio, fim, last_id, limit, fonte.nome, co_ibge};
}

// Serves the sheets whose columns are all named in the catalogue. lote takes the lowest ids above
// last_id, so whatever the limit cuts off has a higher id and falls into the next window.
ProducaoBatchResult fetch_generic(pec::Conexao& conn, const std::string& ficha, const FichaProducao& fonte,
                                  const std::string& id_col, long long inicio, long long fim, long long last_id,
                                  long long limit, const std::string& co_ibge) {
  require_ibge(co_ibge);
  // Each name is checked before any SQL is built, and an empty one throws. A catalogue entry with
  // blank key columns, such as FAO, therefore cannot be read this way.
  const std::string id = _producao_ident(id_col), table = _producao_ident(fonte.table);
  const std::string prof = _producao_ident(fonte.prof), cbo = _producao_ident(fonte.cbo);
  const std::string unidade = _producao_ident(fonte.unidade), equipe = _producao_ident(fonte.equipe);
  std::string lateral, qt_proc = "0::BIGINT";
  // The field holds a list separated by bars. Outer bars are trimmed and blank pieces skipped, so
  // "|A||B|" counts 2 and a null field counts 0. The lateral COUNT returns exactly one row per
  // fact, so COUNT(*) in the final select still counts facts.
  if (!fonte.proc_field.empty()) {
    const std::string field = _producao_ident(fonte.proc_field);
    lateral = "LEFT JOIN LATERAL (SELECT COUNT(*) AS n FROM UNNEST(STRING_TO_ARRAY(BTRIM(l." + field +
              "::TEXT, '|'), '|')) AS piece WHERE piece <> '') pc ON TRUE ";
    qt_proc = "COALESCE(SUM(pc.n), 0)::BIGINT";
  }
  // source_count is taken from lote before grouping, so it can be compared with the limit.
  // COALESCE keeps next_last_id at $3 when the window is empty.
  const std::string sql =
      "WITH lote AS (SELECT t1.* FROM public." + table + " t1 WHERE t1." + id + " > $3::BIGINT "
      "AND t1.co_dim_tempo BETWEEN $1::BIGINT AND $2::BIGINT AND " + scope_exists(unidade) +
      " ORDER BY t1." + id + " ASC LIMIT $4::BIGINT), "
      "page_info AS (SELECT COUNT(*)::BIGINT AS source_count, COALESCE(MAX(" + id +
      "), $3::BIGINT)::BIGINT AS next_last_id FROM lote) " +
      final_select(literal(ficha), "MAX(l." + id + ")::BIGINT", "COUNT(*)::BIGINT", qt_proc, prof, cbo, unidade,
                   equipe, lateral);
  auto cur = conn.cursor();
  cur.execute(sql, batch_params(fonte, inicio, fim, last_id, limit, co_ibge));
  return reduce(cur.fetchall(), last_id);
}

// Here qt_registro counts distinct co_fat_atd_odnt values and qt_procedimentos_realizados counts
// the fact rows, so three rows sharing one value give 1 and 3. The professional, occupation, unit
// and team columns are fixed in this function because the catalogue leaves them blank for FAO.
ProducaoBatchResult fetch_fao(pec::Conexao& conn, const FichaProducao& fonte, const std::string& id_col,
                              long long inicio, long long fim, long long last_id, long long limit,
                              const std::string& co_ibge) {
  require_ibge(co_ibge);
  const std::string id = _producao_ident(id_col), table = _producao_ident(fonte.table);
  const std::string where = " WHERE t1." + id + " > $3::BIGINT AND t1.co_dim_tempo BETWEEN $1::BIGINT AND $2::BIGINT AND " +
                            scope_exists("co_dim_unidade_saude_1");
  std::string window;
  // This column can repeat, so the limit has to apply to distinct ids. A limit on rows could stop
  // in the middle of an id, and the next window, which starts above that id, would skip the rest.
  // With limit 2 and rows 7, 7, 7, 8, 9, ids holds 7 and 8, lote holds four rows, source_count is
  // 2 and the next last id is 8.
  if (id_col == "co_fat_atd_odnt") {
    window = "WITH ids AS (SELECT DISTINCT t1." + id + "::BIGINT AS source_id FROM public." + table + " t1" + where +
             " ORDER BY 1 ASC LIMIT $4::BIGINT), "
             "lote AS (SELECT t1.*, t1." + id + "::BIGINT AS source_id FROM public." + table +
             " t1 WHERE t1." + id + "::BIGINT IN (SELECT source_id FROM ids)), "
             "page_info AS (SELECT COUNT(*)::BIGINT AS source_count, COALESCE(MAX(source_id), $3::BIGINT)::BIGINT "
             "AS next_last_id FROM ids) ";
  } else {
    // With any other id column the limit and source_count apply to fact rows directly.
    window = "WITH lote AS (SELECT t1.*, t1." + id + "::BIGINT AS source_id FROM public." + table + " t1" + where +
             " ORDER BY t1." + id + " ASC LIMIT $4::BIGINT), "
             "page_info AS (SELECT COUNT(*)::BIGINT AS source_count, COALESCE(MAX(source_id), $3::BIGINT)::BIGINT "
             "AS next_last_id FROM lote) ";
  }
  // $6 is used by the window's scope; the final select needs no lateral count.
  const std::string sql =
      window + final_select(literal("FAO"), "MAX(l.source_id)::BIGINT", "COUNT(DISTINCT l.co_fat_atd_odnt)::BIGINT",
                            "COUNT(*)::BIGINT", "co_dim_profissional_1", "co_dim_cbo_1", "co_dim_unidade_saude_1",
                            "co_dim_equipe_1", "");
  auto cur = conn.cursor();
  cur.execute(sql, batch_params(fonte, inicio, fim, last_id, limit, co_ibge));
  return reduce(cur.fetchall(), last_id);
}

}  // namespace

// Built on the first call and kept for the life of the program, so references into it stay valid.
// The id columns are candidates in order of preference, and a blank last field means that
// procedures are not counted. The codes must agree with producao_fichas in the store, which
// decides the controls that a reset puts back to 0.
const std::vector<std::pair<std::string, FichaProducao>>& FICHAS_PRODUCAO() {
  static const std::vector<std::pair<std::string, FichaProducao>> fontes{
      {"FAI",
       {"Atendimento Individual", "tb_fat_atendimento_individual", {"co_seq_fat_atd_ind"}, "co_dim_profissional_1",
        "co_dim_cbo_1", "co_dim_unidade_saude_1", "co_dim_equipe_1", ""}},
      {"FP",
       {"Procedimento Individualizado", "tb_fat_proced_atend", {"co_seq_fat_proced_atend"}, "co_dim_profissional",
        "co_dim_cbo", "co_dim_unidade_saude", "co_dim_equipe", "ds_filtro_procedimento"}},
      {"FVDT",
       {"Visita Domiciliar e Territorial", "tb_fat_visita_domiciliar", {"co_seq_fat_visita_domiciliar"},
        "co_dim_profissional", "co_dim_cbo", "co_dim_unidade_saude", "co_dim_equipe", ""}},
      {"FAC",
       {"Atividade Coletiva", "tb_fat_atividade_coletiva", {"co_seq_fat_atividade_coletiva", "co_seq_fat_atvdd_cltv"},
        "co_dim_profissional", "co_dim_cbo", "co_dim_unidade_saude", "co_dim_equipe", ""}},
      {"FAO",
       {"Atendimento Odontológico", "tb_fat_atend_odonto_proced",
        {"co_seq_fat_atend_odonto_proced", "co_seq_fat_atd_odnt_proced", "co_fat_atd_odnt"}, "", "", "", "", ""}},
      {"FAD",
       {"Atendimento Domiciliar", "tb_fat_atendimento_domiciliar",
        {"co_seq_fat_atendimento_domiciliar", "co_seq_fat_atend_domiciliar", "co_seq_fat_atd_dmc"},
        "co_dim_profissional_1", "co_dim_cbo_1", "co_dim_unidade_saude_1", "co_dim_equipe_1",
        "ds_filtro_procedimentos"}},
      {"FV",
       {"Vacinação", "tb_fat_vacinacao", {"co_seq_fat_vacinacao"}, "co_dim_profissional", "co_dim_cbo",
        "co_dim_unidade_saude", "co_dim_equipe", "ds_filtro_imunobiologico"}},
  };
  return fontes;
}

// The accepted characters include no quote, so nothing needs escaping. Quoted names are
// case-sensitive in PostgreSQL, so the name must be spelled exactly as the database stores it.
std::string _producao_ident(const std::string& name) {
  if (!identifier_ok(name)) throw common::InvalidValue("Identificador invalido.");
  return "\"" + name + "\"";
}

db::Row _producao_esus_config(const std::string& base) {
  const std::string table = db::client_table_name("rl_integrador", db::safe_base_suffix(base));
  // Tested first so that a missing table gives a readable message and not an SQL error.
  if (!db::table_exists(table)) throw common::UserError("Tabela de conexão e-SUS não encontrada.");
  const auto row = db::fetch_one("SELECT host, port, sslmode, dbname, username, password, active, descricao FROM public." +
                                 db::quote_ident(table) + " WHERE descricao = $1 LIMIT 1",
                                 {"e-SUS APS"});
  if (!row) throw common::UserError("Conexão e-SUS APS não encontrada.");
  return *row;
}

// The caller owns the returned session. A blank base is refused before anything is opened.
std::unique_ptr<pec::ConexaoPec> _producao_connect_esus(const db::Row& config, const std::string& base) {
  const std::string trimmed = common::strip(base);
  if (trimmed.empty()) throw common::UserError("Cliente/base nao identificado para conectar ao e-SUS.");
  pec::OpcoesDedicada options;
  options.motivo = "leitura direta do e-SUS";
  options.somente_leitura = true;  // the load only reads the PEC
  auto conn = pec::abrir_dedicada(trimmed, config, "producao_carga", options);
  auto cur = conn->cursor();
  // SET accepts no bound parameters, so the number is written into the text. PostgreSQL reads it
  // as milliseconds: 600 s becomes 600000.
  cur.execute("SET statement_timeout = " + std::to_string(PRODUCAO_PEC_STATEMENT_TIMEOUT_S * 1000));
  // A SET made inside a transaction is undone if that transaction rolls back. Committing now keeps
  // the timeout for the whole session.
  conn->commit();
  return conn;
}

// The first candidate that exists in the table wins; failing that, the first column of the primary
// key is used. The stored last id is a value of the chosen column, so a change to the candidates
// that selects another column makes the stored ids meaningless until the year is reset.
std::string _producao_detect_id_column(pec::Conexao& conn, const std::string& table,
                                       const std::vector<std::string>& candidates) {
  auto cur = conn.cursor();
  for (const auto& c : candidates) {
    cur.execute(
        "SELECT 1 FROM information_schema.columns WHERE table_schema = 'public' AND table_name = $1 "
        "AND column_name = $2 LIMIT 1",
        {table, c});
    if (cur.fetchone()) return c;
  }
  cur.execute(
      "SELECT kcu.column_name FROM information_schema.table_constraints tc "
      "JOIN information_schema.key_column_usage kcu ON kcu.constraint_name = tc.constraint_name "
      "AND kcu.table_schema = tc.table_schema AND kcu.table_name = tc.table_name "
      "WHERE tc.table_schema = 'public' AND tc.table_name = $1 AND tc.constraint_type = 'PRIMARY KEY' "
      "ORDER BY kcu.ordinal_position LIMIT 1",
      {table});
  const auto row = cur.fetchone();
  // No key found and a key name that is not text both become an empty string, which the next check
  // refuses with the same message.
  const std::string col = row && (*row)["column_name"].is_string() ? (*row)["column_name"].get<std::string>() : "";
  if (!identifier_ok(col))
    throw common::UserError("Coluna de controle incremental não encontrada em " + table + ".");
  return col;
}

ProducaoBatchResult _producao_fetch_ficha(pec::Conexao& conn, const std::string& ficha, const FichaProducao& fonte,
                                         const std::string& id_col, long long inicio_ano, long long fim_ano,
                                         long long last_id, long long limit, const std::string& co_ibge) {
  // FAO has its own query because its counts and its window differ; the other codes are described
  // fully by the catalogue.
  if (ficha == "FAO") return fetch_fao(conn, fonte, id_col, inicio_ano, fim_ano, last_id, limit, co_ibge);
  return fetch_generic(conn, ficha, fonte, id_col, inicio_ano, fim_ano, last_id, limit, co_ibge);
}

// Runs one batch; while has_more is true the caller has to call again. An exception before the
// commit step leaves the control marked as running with its last id unchanged, so the same window
// can be read again.
ProducaoOutcome _producao_process_ficha(const std::string& base, int year, const std::string& ficha,
                                       const FichaProducao& fonte, pec::Conexao& conn, long long limit,
                                       const std::string& co_ibge) {
  // Date keys are written as year, month, day: 2024 gives 20240101 and 20241231, both included.
  const long long inicio = static_cast<long long>(year) * 10000 + 101;
  const long long fim = static_cast<long long>(year) * 10000 + 1231;
  // Must run before the start step, because it creates the control row that the later updates rely
  // on.
  const db::Row control = _producao_control_get(base, year, ficha);
  const long long last_id = int_of(control, "last_id");
  _producao_control_start(base, year, ficha);
  const std::string id_col = _producao_detect_id_column(conn, fonte.table, fonte.ids);
  ProducaoBatchResult batch = _producao_fetch_ficha(conn, ficha, fonte, id_col, inicio, fim, last_id, limit, co_ibge);
  if (conn.db().in_transaction()) conn.commit();  // the PEC read holds nothing past its batch
  const long long next_last_id = std::max(last_id, batch.next_last_id);
  // A full window means there may be more. If exactly limit rows were left, one further batch
  // finds 0 and ends the load. The limit must be above 0, otherwise this is true on every call.
  const bool has_more = batch.source_count >= limit;
  const std::string message = batch.source_count > 0 ? "Lote processado" : "Sem novos dados";
  // last_id goes along as the expected value, and the store refuses the batch if the control has
  // moved since it was read.
  _producao_commit_batch(base, year, ficha, last_id, batch.rows, next_last_id, batch.source_count, has_more, message);
  ProducaoOutcome out;
  out.ficha = ficha;
  out.id_column = id_col;
  out.source_count = batch.source_count;
  // Counts grouped rows, while source_count counts the ids or facts read from the PEC.
  out.groups = static_cast<long long>(batch.rows.size());
  out.last_id = next_last_id;
  out.has_more = has_more;
  return out;
}

}  // namespace quorvel::analytics
