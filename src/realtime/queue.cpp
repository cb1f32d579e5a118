/*
 * Turns a client's context record into the rows of its attendance queue for today. The settings
 * step finds the client's own settings table and takes its active e-SUS APS row; a separate check
 * then refuses a missing base or an incomplete connection record. With a PEC session in hand, the
 * fetch step probes the schema, builds the statement from those answers, prepares it on that
 * session if needed and executes it. Probe answers go through the schema cache, and refusals
 * worded for the user are thrown as UserError.
 */
#include "realtime/queue.hpp"

#include <stdexcept>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "pec/retries.hpp"
#include "platform/json.hpp"

namespace quorvel::realtime {

namespace {

// Any value's text, with null, false, 0 and "" as the empty text.
std::string text_or_empty(const Json& value) {
  // Arrays and objects skip this shortcut even when they are empty, so they still go through
  // to_text.
  if (!json::truthy(value) && !value.is_array() && !value.is_object()) return "";
  return common::to_text(value);
}

// A missing key and a record that is not an object both give the shared null, so callers need no
// check of their own. The result is a reference into `record` and must not outlive it.
const Json& member(const Json& record, const char* key) {
  static const Json none;
  if (!record.is_object()) return none;
  auto it = record.find(key);
  return it == record.end() ? none : *it;
}

// The cache key is the kind of probe plus table and column; the kind keeps a table's answer apart
// from a column's. `consultar` holds the real query and is handed over as a callback. An answer
// that is not a boolean counts as absent.
bool probe(pec::Conexao& conn, const std::string& tipo, const std::string& tabela, const std::string& coluna,
           const std::function<bool()>& consultar) {
  const Json answer = pec::esquema_guardado(conn, {tipo, tabela, coluna}, [&] { return Json(consultar()); });
  return answer.is_boolean() && answer.get<bool>();
}

}  // namespace

bool _truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() == 1.0;
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // Exact matches without trimming or case folding: "True", "T" and " 1" are all false.
    return s == "1" || s == "t" || s == "true" || s == "TRUE";
  }
  // Null ends here, so a settings row without an `active` value counts as switched off.
  return false;
}

// Text made only of blanks also gives `fallback`, which is returned as it stands, untrimmed.
std::string _clean(const Json& value, const std::string& fallback) {
  std::string out = common::strip(text_or_empty(value));
  return out.empty() ? fallback : out;
}

std::string _lower(const Json& value) {
  std::string out = text_or_empty(value);
  // Only ASCII letters change. The bytes of accented UTF-8 letters stay as they are, so "SÃO"
  // becomes "sÃo".
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Json _client_esus_config(const Json& context) { return _client_esus_config(context, std::nullopt); }

Json _client_esus_config(const Json& context, std::optional<bool> table_known) {
  const std::string table =
      db::client_table_name("rl_integrador", db::safe_base_suffix(common::to_text(member(context, "base_suffix"))));
  // Checked before the SELECT, so a client without the table gets a readable refusal instead of a
  // database error. A caller's `table_known` saves the lookup.
  if (!(table_known ? *table_known : db::table_exists(table)))
    throw common::UserError("Tabela de integracao do cliente nao encontrada.");
  // A table name cannot be a bound parameter, so it is quoted into the text; the description is
  // bound.
  const auto row = db::fetch_one_alone(
      "SELECT * FROM public." + db::quote_ident(table) + " WHERE descricao = $1 LIMIT 1", {"e-SUS APS"});
  if (!row) throw common::UserError("Conexao e-SUS APS nao configurada para este cliente.");
  if (!_truthy(member(*row, "active"))) throw common::UserError("Conexao e-SUS inativa para este cliente.");
  return *row;
}

void _validar_config_esus(const Json& config, const Json& base) {
  if (common::strip(text_or_empty(base)).empty())
    throw common::UserError("Cliente/base nao identificado para conectar ao e-SUS.");
  std::string missing;
  // Collects every empty key before refusing, so one message names them all: without host and
  // password it ends in "host, password". Only presence is checked, not whether the values work.
  for (const char* key : {"host", "port", "dbname", "username", "password"}) {
    if (json::truthy(member(config, key))) continue;
    if (!missing.empty()) missing += ", ";
    missing += key;
  }
  if (!missing.empty()) throw common::UserError("Conexao e-SUS incompleta: " + missing);
}

bool _table_exists(pec::Conexao& conn, const std::string& table) {
  return probe(conn, "tabela", table, "", [&] {
    auto cur = conn.cursor();
    // information_schema lists only what the session's role may access, so a table without any
    // grant reads as absent.
    cur.execute("SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' AND table_name = $1 LIMIT 1",
                {table});
    return cur.fetchone().has_value();
  });
}

bool _column_exists(pec::Conexao& conn, const std::string& table, const std::string& column) {
  return probe(conn, "coluna", table, column, [&] {
    auto cur = conn.cursor();
    cur.execute(
        "SELECT 1 FROM information_schema.columns WHERE table_schema = 'public' AND table_name = $1 "
        "AND column_name = $2 LIMIT 1",
        {table, column});
    return cur.fetchone().has_value();
  });
}

// Builds text only; $1 stays open for the municipality code, compared as text. Ticket 7 without a
// preferential service becomes "AN007", and preferential ticket 1234 becomes "AP1234", since LPAD
// to 3 would cut it to "123".
std::string _queue_sql(const std::string& micro_area_column, bool with_team_table) {
  // Without a column the expression is a typed NULL, and a blank value is turned into NULL too, so
  // both end as 'Sem micro area' in the COALESCE below.
  const std::string micro = micro_area_column.empty()
                                ? std::string("NULL::text")
                                : "NULLIF(BTRIM(cid." + db::quote_ident(micro_area_column) + "::text), '')";
  // Ticket numbers run over the whole day of the PEC database, before the
  // municipality restriction, and keep every digit past 999.
  std::string sql =
      "WITH dia AS ("
      " SELECT a.*, resp.no_civil_profissional AS no_profissional_responsavel,"
      "  STRING_AGG(ts.no_tipo_servico::text, ', ' ORDER BY ts.no_tipo_servico::text) AS nomes_servico,"
      "  CASE WHEN COALESCE(STRING_AGG(ts.no_tipo_servico::text, ', '), '') LIKE '%PREFERENCIAL%'"
      "   THEN 'PREFERENCIAL' ELSE 'NORMAL' END AS preferencial,"
      "  ROW_NUMBER() OVER (ORDER BY a.co_seq_atend) AS nu_senha"
      " FROM public.tb_atend a"
      " LEFT JOIN public.tb_ator_papel ap ON ap.co_seq_ator_papel = a.co_responsavel"
      " LEFT JOIN public.tb_prof resp ON resp.co_seq_prof = ap.co_prof"
      " LEFT JOIN public.rl_atend_tipo_servico rts ON rts.co_atend = a.co_seq_atend"
      " LEFT JOIN public.tb_tipo_servico ts ON ts.co_seq_tipo_servico = rts.tp_servico"
      " WHERE a.st_registro_tardio = 0"
      "  AND a.dt_ultima_alteracao_status >= CURRENT_DATE"
      "  AND a.dt_ultima_alteracao_status < CURRENT_DATE + 1"
      " GROUP BY a.co_seq_atend, resp.co_seq_prof"
      ")"
      " SELECT loc.co_ibge, loc.no_localidade || ' - ' || uf.sg_uf AS no_localidade,"
      "  d.co_unidade_saude, us.no_unidade_saude, d.co_seq_atend,"
      "  CASE WHEN d.preferencial = 'PREFERENCIAL' THEN 'AP' ELSE 'AN' END ||"
      "   CASE WHEN LENGTH(d.nu_senha::text) >= 3 THEN d.nu_senha::text ELSE LPAD(d.nu_senha::text, 3, '0') END"
      "   AS senha,"
      "  d.preferencial, d.co_prontuario, cid.no_cidadao, cid.no_social,"
      "  COALESCE(" + micro + ", 'Sem micro area') AS micro_area,"
      "  d.st_atend, sa.no_status_atend, d.co_classificacao_risco,"
      "  COALESCE(NULLIF(cr.no_classificacao_risco::text, ''), 'Sem classificacao') AS no_classificacao_risco,"
      "  d.dt_inicio, d.dt_fim, d.dt_ultima_alteracao_status,"
      "  EXTRACT(EPOCH FROM (NOW() - d.dt_inicio)) / 60.0 AS tempo_de_vida_senha,"
      "  EXTRACT(EPOCH FROM (NOW() - d.dt_ultima_alteracao_status)) / 60.0 AS tempo_de_espera,"
      "  atp.tp_atend_prof, tap.no_tipo_atend_prof, d.co_atend_prof,"
      "  COALESCE(NULLIF(prof.no_civil_profissional::text, ''), NULLIF(d.no_profissional_responsavel::text, ''),"
      "   'Sem profissional') AS no_profissional,"
      "  d.nomes_servico,";
  // Both branches must yield the same two columns, no_equipe and nu_ine, so readers of the rows
  // need not know whether the table exists.
  if (with_team_table) {
    sql +=
        "  COALESCE(NULLIF(eq.no_equipe::text, ''), 'Sem equipe') AS no_equipe,"
        "  COALESCE(NULLIF(eq.nu_ine::text, ''), '') AS nu_ine";
  } else {
    sql += "  'Sem equipe'::text AS no_equipe, ''::text AS nu_ine";
  }
  sql +=
      " FROM dia d"
      " LEFT JOIN public.tb_atend_prof atp ON atp.co_seq_atend_prof = d.co_atend_prof"
      " LEFT JOIN public.tb_lotacao lot ON lot.co_ator_papel = atp.co_lotacao"
      " LEFT JOIN public.tb_prof prof ON prof.co_seq_prof = lot.co_prof"
      " LEFT JOIN public.tb_tipo_atend_prof tap ON tap.co_tipo_atend_prof = atp.tp_atend_prof"
      " LEFT JOIN public.tb_status_atend sa ON sa.co_status_atend = d.st_atend"
      " LEFT JOIN public.tb_prontuario pr ON pr.co_seq_prontuario = d.co_prontuario"
      " LEFT JOIN public.tb_cidadao cid ON cid.co_seq_cidadao = pr.co_cidadao"
      " LEFT JOIN public.tb_classificacao_risco cr ON cr.co_classificacao_risco = d.co_classificacao_risco";
  // Tied to the same flag as the columns above: they use the alias `eq`, which exists only through
  // this join.
  if (with_team_table) sql += " LEFT JOIN public.tb_equipe eq ON eq.co_seq_equipe = d.co_equipe";
  // These two inner joins restrict the rows to the municipality; the earlier left joins keep an
  // attendance that lacks a professional, citizen or risk class.
  sql +=
      " JOIN public.tb_unidade_saude us ON us.co_seq_unidade_saude = d.co_unidade_saude"
      " JOIN public.tb_localidade loc ON loc.co_localidade = us.co_localidade_endereco AND loc.co_ibge::text = $1"
      " LEFT JOIN public.tb_uf uf ON uf.co_uf = us.co_uf"
      " ORDER BY d.dt_ultima_alteracao_status";
  return sql;
}

std::vector<Json> _fetch_rows(pec::Conexao& conn, long long co_ibge) {
  if (co_ibge <= 0) throw common::UserError("IBGE do cliente nao definido para consultar o Real Time.");
  std::string micro;
  // The first name found wins and ends the probing; if none exists, `micro` stays empty.
  for (const char* candidate : {"nu_micro_area", "nu_microarea", "nu_area"}) {
    if (_column_exists(conn, "tb_cidadao", candidate)) {
      micro = candidate;
      break;
    }
  }
  const bool team = _table_exists(conn, "tb_equipe");
  // The statement is prepared once per PEC session (pooled sessions live on
  // between reads) and run with its generic plan, so a refresh does not plan
  // its dozen joins again. Its name carries the probe choices, so a changed
  // schema gets its own.
  const std::string name = "quorvel_rt_fila_" + (micro.empty() ? std::string("sem") : micro) + (team ? "_eq" : "");
  auto cur = conn.cursor();
  // This view shows only the current session's statements, so each pooled session prepares its own
  // copy.
  cur.execute("SELECT 1 FROM pg_prepared_statements WHERE name = $1", {name});
  // The name, such as "quorvel_rt_fila_nu_area_eq", is all that tells whether the statement is
  // already there. Any further choice that alters the SQL must therefore enter the name, or a
  // session would go on running the earlier text.
  if (!cur.fetchone()) cur.execute("PREPARE " + db::quote_ident(name) + " (text) AS " + _queue_sql(micro, team));
  // One message, so one transaction also in autocommit: the plan setting
  // holds for this execution only. EXECUTE takes no bound parameters; the
  // code is an integer written here.
  cur.execute("SET LOCAL plan_cache_mode = force_generic_plan; EXECUTE " + db::quote_ident(name) + " ('" +
              std::to_string(co_ibge) + "')");
  return cur.fetchall();
}

}  // namespace quorvel::realtime
