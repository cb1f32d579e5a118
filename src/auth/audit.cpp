#include "auth/audit.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <map>
#include <string>

#include <spdlog/spdlog.h>

#include "auth/client_address.hpp"
#include "auth/login_guard.hpp"
#include "auth/refusal_tally.hpp"
#include "auth/record_fields.hpp"
#include "common/search_text.hpp"
#include "db/arrays.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "settings/local_time.hpp"
#include "common/text.hpp"
#include "platform/json.hpp"
#include "platform/utf8.hpp"

namespace quorvel::auth {

namespace {

std::atomic<bool> g_ready{false};

std::string table_sql() {
  return std::string("CREATE TABLE IF NOT EXISTS public.") + TABLE + " ("
         "id_log BIGSERIAL PRIMARY KEY, "
         "ocorrido_em TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
         "acao TEXT NOT NULL, "
         "id_usuario INTEGER, "
         "login TEXT NOT NULL DEFAULT '', "
         "nome TEXT NOT NULL DEFAULT '', "
         "id_cliente INTEGER, "
         "cliente TEXT NOT NULL DEFAULT '', "
         "alias TEXT NOT NULL DEFAULT '', "
         "pagina TEXT NOT NULL DEFAULT '', "
         "config TEXT NOT NULL DEFAULT '', "
         "ip TEXT NOT NULL DEFAULT '', "
         "detalhe TEXT NOT NULL DEFAULT ''"
         ")";
}

}  // namespace

void ensure_audit_schema() {
  if (g_ready.load()) return;
  const std::string table = TABLE;
  db::execute(table_sql());
  db::execute("CREATE INDEX IF NOT EXISTS idx_" + table + "_recentes ON public." + table +
              " (ocorrido_em DESC, id_log DESC)");
  db::execute("CREATE INDEX IF NOT EXISTS idx_" + table + "_usuario ON public." + table +
              " (id_usuario, ocorrido_em DESC)");
  // The audit page counts a period's rows by action and user, and a
  // client's manager reads its clients' newest rows: both read these two
  // covering indexes alone.
  db::execute("CREATE INDEX IF NOT EXISTS idx_" + table + "_periodo ON public." + table +
              " (ocorrido_em) INCLUDE (acao, id_cliente, cliente, login)");
  db::execute("CREATE INDEX IF NOT EXISTS idx_" + table + "_cliente ON public." + table +
              " (id_cliente, ocorrido_em DESC, id_log DESC) INCLUDE (acao, cliente, login)");
  // The whole trail's count by action reads this narrow one alone: a third
  // of the pages of the wide period index and a quarter of the table's.
  db::execute("CREATE INDEX IF NOT EXISTS idx_" + table + "_acoes ON public." + table + " (ocorrido_em) INCLUDE (acao)");
  // A row of counted refusals stands for `quantidade` of them; the few such
  // rows are added to the counts through their own small index.
  db::execute("ALTER TABLE public." + table + " ADD COLUMN IF NOT EXISTS quantidade INTEGER NOT NULL DEFAULT 1");
  db::execute("CREATE INDEX IF NOT EXISTS idx_" + table + "_contadas ON public." + table +
              " (ocorrido_em) INCLUDE (acao, quantidade) WHERE quantidade > 1");
  // The distinct logins and client names of the choice lists.
  db::execute("CREATE INDEX IF NOT EXISTS idx_" + table + "_login ON public." + table + " (login, ocorrido_em DESC)");
  db::execute("CREATE INDEX IF NOT EXISTS idx_" + table + "_nome_cliente ON public." + table + " (cliente)");
  // A client's id and name go together: without this the planner takes a
  // manager's "id and name" filter for a few rows and sorts all of them
  // instead of reading the newest down the client index.
  const std::string stats = table + "_cliente_nome";
  if (!db::fetch_one("SELECT 1 AS x FROM pg_statistic_ext WHERE stxname = $1", {stats})) {
    db::execute("CREATE STATISTICS IF NOT EXISTS public." + stats + " (dependencies) ON id_cliente, cliente FROM public." +
                table);
    db::execute("ANALYZE public." + table);
  }
  g_ready.store(true);
}

void reset_audit_schema_ready() { g_ready.store(false); }

}  // namespace quorvel::auth

// ===========================================================================
// Actions, the writer and the queries of the audit page.
// ===========================================================================

namespace quorvel::auth {

using nlohmann::ordered_json;

const std::vector<std::pair<std::string, Action>> ACTIONS = {
    {"login", {"Entrada", "bom", "fa-right-to-bracket"}},
    {"login_falha", {"Acesso recusado", "regular", "fa-ban"}},
    {"logout", {"Saída", "neutro", "fa-right-from-bracket"}},
    {"pagina", {"Abertura de módulo", "otimo", "fa-window-maximize"}},
    {"acesso_negado", {"Bloqueado", "suficiente", "fa-lock"}},
    {"incidente", {"Incidente de acesso", "regular", "fa-triangle-exclamation"}},
    {"pbf_entrada", {"Entrada de profissional (PBF)", "bom", "fa-id-badge"}},
    {"pbf_recusa", {"Acesso recusado (PBF)", "regular", "fa-user-lock"}},
    {"pbf_consulta", {"Consulta pública do PBF", "otimo", "fa-magnifying-glass"}},
    {"pbf_saida", {"Saída (PBF)", "neutro", "fa-right-from-bracket"}},
    {"pbf_bloqueio", {"Uso excessivo bloqueado (PBF)", "regular", "fa-shield-halved"}},
    {"pbf_link_profissional", {"Link profissional do PBF", "neutro", "fa-link"}},
    {"real_time_tv_link", {"Link da TV", "neutro", "fa-link"}},
    {"real_time_tv_entrada", {"Identificação na TV", "bom", "fa-id-badge"}},
    {"real_time_tv_recusa", {"Acesso recusado (TV)", "regular", "fa-user-lock"}},
    {"real_time_tv_abertura", {"Reabertura da TV", "otimo", "fa-tv"}},
    {"real_time_tv_saida", {"Saída (TV)", "neutro", "fa-right-from-bracket"}},
    {"real_time_tv_bloqueio", {"Uso excessivo bloqueado (TV)", "regular", "fa-shield-halved"}},
    {"pec_assistente_entrada", {"Entrada no assistente SOAP", "bom", "fa-id-badge"}},
    {"pec_assistente_recusa", {"Acesso recusado ao assistente SOAP", "regular", "fa-user-lock"}},
    {"pec_assistente_bloqueio", {"Bloqueio do assistente SOAP", "regular", "fa-shield-halved"}},
    {"pec_assistente_contexto", {"Consulta do assistente SOAP", "otimo", "fa-notes-medical"}},
    {"pec_assistente_pergunta", {"Pergunta ao assistente SOAP", "neutro", "fa-comment-medical"}},
};

const Action* find_action(std::string_view key) {
  for (const auto& [name, action] : ACTIONS) {
    if (name == key) return &action;
  }
  return nullptr;
}

namespace {

// The text form of a value, trimmed and cut to `limit` characters; null,
// false, 0 and empty values give "". NUL bytes and invalid UTF-8 (which the
// database refuses) become U+FFFD, so that the row is still written.
std::string _text(const ordered_json& value, std::size_t limit) {
  if (!json::truthy(value)) return "";
  return common::cut(common::strip(utf8::repaired(common::to_text(value))), limit);
}

// A value passed by name counts unless it is null or empty; 0 and false count.
bool given(const ordered_json& value) {
  if (value.is_null() || value.is_discarded()) return false;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return true;
}

db::Param id_param(const ordered_json& value) {
  const auto n = common::whole_number(value);
  if (!n || *n < INT_MIN || *n > INT_MAX) return db::Param();
  return db::Param(*n);
}

// Appends a parameter and answers its placeholder.
std::string add_param(db::Params& params, db::Param value) {
  params.push_back(std::move(value));
  return "$" + std::to_string(params.size());
}

std::string joined(const std::vector<std::string>& conditions) {
  std::string out;
  for (const auto& c : conditions) {
    if (!out.empty()) out += " AND ";
    out += c;
  }
  return out.empty() ? "TRUE" : out;
}

std::string period_condition(db::Params& params, int dias) {
  return "ocorrido_em >= NOW() - (" + add_param(params, std::to_string(dias)) + "::text || ' days')::interval";
}

void add_scope(std::vector<std::string>& conditions, db::Params& params, const ClientScope& scope) {
  auto [condition, scope_params] = detail::_scope_clause(scope, static_cast<int>(params.size()) + 1);
  conditions.push_back(condition);
  for (auto& p : scope_params) params.push_back(std::move(p));
}

long long count_of(const std::optional<db::Row>& row, const char* key) {
  if (!row) return 0;
  return common::whole_number(field_of(*row, key)).value_or(0);
}

ordered_json error_answer(const std::string& message) {
  return ordered_json{{"rows", ordered_json::array()}, {"total", 0}, {"page", 1}, {"pages", 1}, {"error", message}};
}

// A failed reading of the trail in the words of its cause; the own database
// away or busy (a failure that passes) is marked "transient", so the page reads again.
ordered_json failed_reading(const std::exception& e, std::string_view what) {
  ordered_json out = error_answer(db::user_error_text(e, *spdlog::default_logger(), what));
  if (db::own_database_answers_later(e)) out["transient"] = true;
  return out;
}

// The rows of client name `cliente`. The trail stores text only (valid UTF-8
// without NUL bytes), so a name that is not text is held by no row, and is
// not sent to the database, which could not compare it.
std::string client_condition(db::Params& params, std::string_view cliente) {
  return utf8::valid_text(cliente) ? "cliente = " + add_param(params, std::string(cliente)) : "FALSE";
}

}  // namespace

long long record_row(std::string_view acao, const Fields& fields) {
  static const ordered_json empty = ordered_json::object();
  const ordered_json& context = fields.context ? *fields.context : empty;
  std::string action = _text(ordered_json(std::string(acao)), 40);
  if (action.empty()) action = "evento";
  ensure_audit_schema();
  auto pick = [&](const ordered_json& value, const char* key) -> const ordered_json& {
    return given(value) ? value : field_of(context, key);
  };
  std::optional<db::Row> row;
  db::cursor(true, [&](db::Cursor& cur) {
    row = cur.execute(std::string("INSERT INTO public.") + TABLE +
                          " (acao, id_usuario, login, nome, id_cliente, cliente, alias, pagina, config, ip, detalhe,"
                          " quantidade) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) RETURNING id_log",
                      {action, id_param(pick(fields.id_usuario, "id")), _text(pick(fields.login, "login"), 80),
                                  _text(pick(fields.nome, "nome_login"), 120), id_param(pick(fields.id_cliente, "id_cliente")),
                                  _text(pick(fields.cliente, "cliente"), 160), _text(pick(fields.alias, "alias"), 80),
                                  _text(fields.pagina, 120), _text(fields.config, 80), _text(fields.ip, 60),
                                  _text(fields.detalhe, 400), std::max<long long>(fields.quantidade, 1)})
              .fetchone();
  });
  return count_of(row, "id_log");
}

bool rewrite_detail(long long id, const ordered_json& detalhe, long long quantidade,
                    const std::optional<std::string>& ip) {
  std::optional<db::Row> row;
  db::cursor(true, [&](db::Cursor& cur) {
    row = cur.execute(std::string("UPDATE public.") + TABLE +
                          " SET detalhe = $2, quantidade = $3, ip = COALESCE($4::text, ip) WHERE id_log = $1 RETURNING id_log",
                      {id, _text(detalhe, 400), std::max<long long>(quantidade, 1),
                       ip ? db::Param(_text(ordered_json(*ip), 60)) : db::Param()})
              .fetchone();
  });
  return row.has_value();
}

void record(std::string_view acao, const Fields& fields) {
  try {
    record_row(acao, fields);
  } catch (const std::exception& e) {
    // The own database that cannot be used is told by the outage's notice:
    // counted here, or, for a strict record, by whoever catches it next.
    if (db::own_database_unavailable(e)) {
      if (fields.estrito) throw;
      db::refused_by_outage(e);
      return;
    }
    std::string action = "evento";
    try {
      action = _text(ordered_json(std::string(acao)), 40);
    } catch (...) {
    }
    spdlog::warn("audit_service: registro de auditoria '{}' nao gravado: {}", action, e.what());
    if (fields.estrito) throw;
  }
}

void count_refusal(std::string_view acao, std::string_view detalhe, std::string_view ip) {
  const std::string action(acao), reason(detalhe);
  try {
    contar_recusa(action, std::string(ip), reason,
                  [action, reason](const RecusasDoMinuto& r, std::optional<long long> id) {
                    return gravar_recusas_auditadas(action, Fields{}, reason, r, id);
                  });
  } catch (const std::exception& e) {
    // Kept and written later; the own database away (or refusing its login) is told once by its outage's notice.
    if (!db::own_database_unavailable(e)) spdlog::warn("audit_service: contagem de '{}' nao gravada agora: {}", action, e.what());
  }
}

void flush_refusal_counts() { detail::_descarregar_recusas(); }

std::string client_ip(const http::Request& request) {
  try {
    return auth::client_address(request);
  } catch (const std::exception&) {
    return "";
  }
}

std::pair<std::string, db::Params> detail::_scope_clause(const ClientScope& allowed, int first_placeholder) {
  if (!allowed) return {"TRUE", {}};
  if (allowed->empty()) return {"FALSE", {}};
  std::string array = "{";
  for (size_t i = 0; i < allowed->size(); ++i) {
    if (i) array += ",";
    array += std::to_string((*allowed)[i]);
  }
  array += "}";
  return {"id_cliente = ANY($" + std::to_string(first_placeholder) + "::bigint[])", {db::Param(array)}};
}

namespace {

// The first value of `column` after `after` (an SQL expression), as a
// one-row subquery read down the column's index.
std::string next_value_sql(const std::string& table, const char* column, const std::string& after,
                           const std::string& scope) {
  return std::string("SELECT ") + column + " FROM " + table + " WHERE " + column + " > " + after +
         (scope.empty() ? "" : " AND " + scope) + " ORDER BY " + column + " LIMIT 1";
}

// The first 200 distinct non-empty values of `column`, in order. Without a
// scope they are walked one by one down the column's index; within a scope
// (a few clients' rows) they are grouped directly.
std::string first_distinct_sql(const std::string& table, const char* column, const std::string& scope) {
  const std::string c = column;
  if (!scope.empty()) {
    return "SELECT " + c + " FROM " + table + " WHERE " + c + " <> '' AND " + scope + " GROUP BY " + c +
           " ORDER BY " + c + " LIMIT 200";
  }
  return "WITH RECURSIVE v AS ((" + next_value_sql(table, column, "''", "") + ") UNION ALL SELECT (" +
         next_value_sql(table, column, "v." + c, "") + ") FROM v WHERE v." + c + " IS NOT NULL) SELECT " + c +
         " FROM v WHERE " + c + " IS NOT NULL LIMIT 200";
}

}  // namespace

ordered_json options(const ClientScope& allowed) {
  ordered_json out{{"usuarios", ordered_json::array()}, {"clientes", ordered_json::array()}};
  try {
    auto [scope, params] = detail::_scope_clause(allowed);
    ensure_audit_schema();
    const std::string table = std::string("public.") + TABLE;
    ordered_json usuarios = ordered_json::array();
    ordered_json clientes = ordered_json::array();
    if (!allowed) {
      for (const auto& row : db::fetch_all(first_distinct_sql(table, "login", ""), params))
        usuarios.push_back({{"value", text_of(row, "login")}});
      for (const auto& row : db::fetch_all(first_distinct_sql(table, "cliente", ""), params))
        clientes.push_back({{"value", text_of(row, "cliente")}});
    } else {
      // Within a scope both lists come from one pass over its rows.
      const auto rows = db::fetch_all(
          "WITH g AS MATERIALIZED (SELECT login, cliente, GROUPING(login) AS so_cliente FROM " + table + " WHERE " +
              scope + " GROUP BY GROUPING SETS ((login), (cliente))) "
              "(SELECT 'login' AS k, login AS v FROM g WHERE so_cliente = 0 AND login <> '' ORDER BY login LIMIT 200) "
              "UNION ALL (SELECT 'cliente', cliente FROM g WHERE so_cliente = 1 AND cliente <> '' ORDER BY cliente "
              "LIMIT 200)",
          params);
      for (const auto& row : rows)
        (text_of(row, "k") == "login" ? usuarios : clientes).push_back({{"value", text_of(row, "v")}});
    }
    out["usuarios"] = std::move(usuarios);
    out["clientes"] = std::move(clientes);
  } catch (const std::exception& e) {
    spdlog::warn("audit_service: opcoes do registro de auditoria indisponiveis: {}", e.what());
  }
  return out;
}

namespace {

// Where the search text is one IP address, however it is written (zero
// groups written out, upper case, an IPv4-mapped address in hex), the rows
// of that address in the form every row records it in (canonical_address,
// as the client address is given; an IPv4-mapped address in its IPv4 form
// too) and the rows that count its refusals under what its limits count it
// under (an IPv6 address's /64), as a further condition of the search;
// nothing for any other text.
std::string address_rows_of(db::Params& params, const std::string& termo) {
  const std::string address = common::strip(termo);
  if (address.find('/') != std::string::npos) return "";
  const auto written = canonical_address(address);
  if (!written) return "";
  std::vector<std::string> forms{*written};
  if (const std::string key = address_key(*written); key != *written) forms.push_back(key);
  return " OR ip = ANY(" + add_param(params, db::text_array_literal(forms)) + "::TEXT[])";
}

// The text a search looks for: an address written as proxy and server logs
// write it ("10.1.2.3:443", "[2001:db8::1]", "[2001:db8::1]:443") is read
// as the address itself, as the sign-in reads it in X-Forwarded-For, so it
// finds what the bare address finds; any other text as it is.
std::string search_text(const std::string& termo) {
  const std::string written = common::strip(termo);
  const std::string address = hop_address(written);
  return address != written && canonical_address(address) ? address : termo;
}

}  // namespace

ordered_json search(const SearchQuery& asked) {
  // Bytes that are no text, in the search text or in any filter, cannot be
  // matched against the trail's texts: the caller's mistake, answered as a
  // bad search before anything runs.
  for (const std::string* given : {&asked.termo, &asked.acao, &asked.usuario, &asked.cliente})
    if (!utf8::valid_text(*given)) return error_answer(BUSCA_INVALIDA);
  if (common::search_too_long(asked.termo)) return error_answer(common::BUSCA_LONGA);
  SearchQuery query = asked;
  query.termo = search_text(asked.termo);
  try {
    ensure_audit_schema();
  } catch (const std::exception& e) {
    return failed_reading(e, "audit_service: registro de auditoria indisponivel");
  }
  std::vector<std::string> conditions;
  db::Params params;
  add_scope(conditions, params, query.allowed_client_ids);
  if (query.dias > 0) conditions.push_back(period_condition(params, query.dias));
  if (!query.acao.empty() && find_action(query.acao)) conditions.push_back("acao = " + add_param(params, query.acao));
  if (!query.usuario.empty()) conditions.push_back("login = " + add_param(params, query.usuario));
  if (!query.cliente.empty()) conditions.push_back(client_condition(params, query.cliente));
  if (!query.termo.empty()) {
    const std::string p = add_param(params, "%" + query.termo + "%");
    conditions.push_back("(login ILIKE " + p + " OR nome ILIKE " + p + " OR cliente ILIKE " + p + " OR pagina ILIKE " +
                         p + " OR detalhe ILIKE " + p + " OR ip ILIKE " + p + address_rows_of(params, query.termo) +
                         ")");
  }
  const std::string where = " WHERE " + joined(conditions);
  const std::string table = std::string("public.") + TABLE;

  long long total = 0;
  const bool narrowed = (!query.acao.empty() && find_action(query.acao)) || !query.usuario.empty() || !query.termo.empty();
  if (query.known_total && !narrowed) {
    total = *query.known_total;
  } else {
    try {
      total = count_of(db::fetch_one("SELECT COUNT(*) AS c FROM " + table + where, params), "c");
    } catch (const std::exception& e) {
      return failed_reading(e, "audit_service: contagem do registro de auditoria falhou");
    }
  }
  const long long page_size = std::clamp(query.page_size == 0 ? 100 : query.page_size, 25, 500);
  const long long pages = std::max<long long>(1, (total + page_size - 1) / page_size);
  const long long page = std::clamp<long long>(query.page == 0 ? 1 : query.page, 1, pages);
  const long long offset = (page - 1) * page_size;

  db::Params page_params = params;
  const std::string limit = add_param(page_params, page_size);
  const std::string off = add_param(page_params, offset);
  db::Rows rows;
  try {
    rows = db::fetch_all(
        "SELECT ocorrido_em, acao, login, nome, cliente, pagina, config, ip, detalhe FROM " + table + where +
            " ORDER BY ocorrido_em DESC, id_log DESC LIMIT " + limit + " OFFSET " + off,
        page_params);
  } catch (const std::exception& e) {
    return failed_reading(e, "audit_service: leitura do registro de auditoria falhou");
  }

  settings::FormatOptions when_options;
  when_options.empty = "";
  when_options.invalid = "";
  ordered_json out_rows = ordered_json::array();
  for (const auto& row : rows) {
    const std::string code = text_of(row, "acao");
    const Action* action = find_action(code);
    out_rows.push_back(ordered_json{
        {"quando", settings::format_local_datetime(settings::Value(field_of(row, "ocorrido_em")),
                                                   settings::DEFAULT_FORMAT, when_options)},
        {"acao", code},
        {"acao_label", action ? std::string(action->label) : code},
        {"concept", action ? action->concept_ : "neutro"},
        {"login", text_of(row, "login")},
        {"nome", text_of(row, "nome")},
        {"cliente", text_of(row, "cliente")},
        {"pagina", text_of(row, "pagina")},
        {"config", text_of(row, "config")},
        {"ip", text_of(row, "ip")},
        {"detalhe", text_of(row, "detalhe")},
    });
  }
  return ordered_json{{"rows", std::move(out_rows)}, {"total", total},        {"page", page},
                      {"pages", pages},              {"page_size", page_size}, {"error", ""}};
}

namespace {

// What the rows of counted refusals add to the counts beyond one each, by
// action, over `where` (read down their own small index).
std::map<std::string, long long> counted_extras(const std::string& where, const db::Params& params) {
  std::map<std::string, long long> out;
  for (const auto& row : db::fetch_all("SELECT acao, SUM(quantidade - 1)::bigint AS extra FROM public." +
                                           std::string(TABLE) + where + " AND quantidade > 1 GROUP BY acao",
                                       params)) {
    out[text_of(row, "acao")] = count_of(row, "extra");
  }
  return out;
}

// The summary of the period and the number of its rows (a row of counted
// refusals is one row however many tries it stands for).
struct Summary {
  ordered_json counts;
  long long rows = 0;
};

// The summary's counts from its rows per action: each action's rows plus what
// its counted rows add beyond one each.
Summary summed(const std::vector<db::Row>& per_action, const std::map<std::string, long long>& extras,
               long long usuarios) {
  Summary out{ordered_json::object()};
  long long total = 0;
  for (const auto& row : per_action) {
    const std::string acao = text_of(row, "acao");
    const auto extra = extras.find(acao);
    const long long rows = count_of(row, "total");
    const long long tries = rows + (extra == extras.end() ? 0 : extra->second);
    out.rows += rows;
    out.counts[acao] = tries;
    total += tries;
  }
  out.counts["total"] = total;
  out.counts["usuarios"] = usuarios;
  return out;
}

Summary counted_summary(int dias, const ClientScope& allowed, std::string_view cliente) {
  try {
    std::vector<std::string> conditions;
    db::Params params;
    if (dias > 0) conditions.push_back(period_condition(params, dias));
    add_scope(conditions, params, allowed);
    if (!cliente.empty()) conditions.push_back(client_condition(params, cliente));
    const std::string where = " WHERE " + joined(conditions);
    const std::string table = std::string("public.") + TABLE;
    ensure_audit_schema();
    flush_refusal_counts();
    const bool whole_trail = !allowed && cliente.empty();
    std::vector<db::Row> per_action;
    long long usuarios = 0;
    if (whole_trail) {
      // Nearly every row of the period is counted, so the planner prices a
      // parallel reading of the whole table below the narrow action index;
      // measured, the index-only reading takes about half the time. The
      // setting lasts for this statement alone (its savepoint is rolled back).
      db::cursor(false, [&](db::Cursor& cur) {
        cur.execute("SET LOCAL enable_seqscan = off");
        per_action = cur.execute("SELECT acao, COUNT(*) AS total FROM " + table + where + " GROUP BY acao ORDER BY acao",
                                 params)
                         .fetchall();
      });
      // Over the whole trail the logins are walked one by one down their
      // index (a few hundred probes instead of counting every row).
      const std::string users_sql =
          "WITH RECURSIVE logins AS ((" + next_value_sql(table, "login", "''", "") + ") UNION ALL SELECT (" +
          next_value_sql(table, "login", "l.login", "") +
          ") FROM logins l WHERE l.login IS NOT NULL) SELECT COUNT(*) AS total FROM logins l WHERE "
          "l.login IS NOT NULL AND EXISTS (SELECT 1 FROM " + table + " t WHERE t.login = l.login" +
          (dias > 0 ? " AND t.ocorrido_em >= NOW() - ($1::text || ' days')::interval" : "") + ")";
      usuarios = count_of(db::fetch_one(users_sql, params), "total");
    } else {
      // Within a scope the rows are few: the actions and the logins in one pass.
      for (auto& row : db::fetch_all("SELECT acao, login, GROUPING(acao) AS por_login, COUNT(*) AS total FROM " + table +
                                         where + " GROUP BY GROUPING SETS ((acao), (login)) ORDER BY por_login, acao",
                                     params)) {
        if (count_of(row, "por_login") == 0)
          per_action.push_back(std::move(row));
        else if (!text_of(row, "login").empty())
          ++usuarios;
      }
    }
    return summed(per_action, counted_extras(where, params), usuarios);
  } catch (const std::exception& e) {
    spdlog::warn("audit_service: resumo do registro de auditoria indisponivel: {}", e.what());
    return {ordered_json{{"total", 0}, {"usuarios", 0}}};
  }
}

}  // namespace

ordered_json summary(int dias, const ClientScope& allowed, std::string_view cliente) {
  return counted_summary(dias, allowed, cliente).counts;
}

Overview summary_and_options(int dias, const ClientScope& allowed, std::string_view cliente) {
  if (!allowed) {
    Summary counted = counted_summary(dias, allowed, cliente);
    return {std::move(counted.counts), options(allowed), counted.rows};
  }
  Overview out{ordered_json{{"total", 0}, {"usuarios", 0}},
               ordered_json{{"usuarios", ordered_json::array()}, {"clientes", ordered_json::array()}}};
  try {
    ensure_audit_schema();
    // The lists take every row of the scope, the summary only those of the
    // period and client. The scope's rows are first grouped per action,
    // login and client name, counting the summary's rows (one hashing of each
    // row, the period's bound worked out once), and those few groups are then
    // grouped by action, by login and by client name. A group of the summary
    // exists where its count is above zero.
    std::vector<std::string> conditions;
    db::Params params;
    add_scope(conditions, params, allowed);
    std::vector<std::string> counted;
    if (dias > 0)
      counted.push_back("ocorrido_em >= (SELECT NOW() - (" + add_param(params, std::to_string(dias)) +
                        "::text || ' days')::interval)");
    if (!cliente.empty()) counted.push_back(client_condition(params, cliente));
    const auto rows = db::fetch_all(
        "SELECT GROUPING(acao, login, cliente) AS conjunto, acao, login, cliente, SUM(n)::bigint AS total"
        " FROM (SELECT acao, login, cliente, COUNT(*) FILTER (WHERE " + joined(counted) + ") AS n FROM public." +
            TABLE + " WHERE " + joined(conditions) +
            " GROUP BY 1, 2, 3) porcao GROUP BY GROUPING SETS ((acao), (login), (cliente))"
            " ORDER BY conjunto, acao, login, cliente",
        params);
    std::vector<db::Row> per_action;
    ordered_json usuarios = ordered_json::array();
    ordered_json clientes = ordered_json::array();
    long long logins = 0;
    for (const auto& row : rows) {
      const long long n = count_of(row, "total");
      switch (count_of(row, "conjunto")) {
        case 3:  // by action
          if (n > 0) per_action.push_back(row);
          break;
        case 5: {  // by login
          const std::string login = text_of(row, "login");
          if (login.empty()) break;
          if (n > 0) ++logins;
          if (usuarios.size() < 200) usuarios.push_back({{"value", login}});
          break;
        }
        default: {  // by client name
          const std::string name = text_of(row, "cliente");
          if (!name.empty() && clientes.size() < 200) clientes.push_back({{"value", name}});
        }
      }
    }
    Summary counted_rows =
        summed(per_action, counted_extras(" WHERE " + joined(conditions) + " AND " + joined(counted), params), logins);
    out.summary = std::move(counted_rows.counts);
    out.rows = counted_rows.rows;
    out.options = ordered_json{{"usuarios", std::move(usuarios)}, {"clientes", std::move(clientes)}};
  } catch (const std::exception& e) {
    spdlog::warn("audit_service: resumo e opcoes do registro de auditoria indisponiveis: {}", e.what());
  }
  return out;
}

}  // namespace quorvel::auth
