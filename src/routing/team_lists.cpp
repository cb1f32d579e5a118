/*
 * Builds a client's team list as a JSON object keyed by INE, filled first from the client's
 * own-database tables and then from its PEC database, so the earlier source wins when names
 * differ. Both readers return rows of the same shape, and _merge_team_rows folds them together
 * before sorted_entries turns the map into an array. A PEC failure travels as data, in PecTeams
 * and then TeamList, so each caller can choose between refusing and answering with fewer teams.
 * The request handler checks the caller's access before it reads a team, then adds the edited
 * user's stored teams and marks the selected ones.
 */
#include "routing/team_lists.hpp"

#include <algorithm>

#include "auth/session_context.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "pec/client_settings.hpp"
#include "pec/municipal_teams.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "routing/digits.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"

namespace quorvel::routing {

// These are table name prefixes, which _team_list completes with the client's suffix. Order
// matters: the first non-blank name met for an INE is kept, so a table placed earlier decides how
// the team is shown.
const std::vector<std::string> TEAM_SOURCE_TABLES = {
    "cache_cadastro_acompanhamento", "tarnel_360",          "orvalis_360_c1",
    "orvalis_360_c2",                "orvalis_360_c3",      "orvalis_360_linha_cuidado",
    "orvalis_360_bucal",             "orvalis_360_bucal_agregado", "orvalis_360_emulti",
    "orvalis_360_emulti_agregado",   "cd_beneficiario_pec"};

namespace {

// Passed both to the queue place and to the session opening, so the two count under the same
// module.
constexpr const char* MODULO_PEC_EQUIPES = "producao";

// Placeholder texts stored in place of an INE. The comparison trims and upper-cases first, so "
// n/a " is left out as well.
constexpr const char* NOT_A_TEAM = "UPPER(BTRIM({ine})) NOT IN ('N/A', 'NULL', 'SEM_INE', 'SEM INE')";

// Replaces the one placeholder, 5 being the length of "{ine}". The argument enters the SQL as it
// stands, so pass only a column expression written in the code, never a value.
std::string not_a_team(const std::string& ine) {
  std::string out = NOT_A_TEAM;
  out.replace(out.find("{ine}"), 5, ine);
  return out;
}

// A row that is no object, a missing key and a null all read as "", so callers need a single
// emptiness test.
std::string text_of(const json& row, const char* key) {
  if (!row.is_object() || !row.contains(key) || row[key].is_null()) return "";
  return common::strip(common::to_text(row[key]));
}

json team_rows(const db::Rows& rows) {
  json out = json::array();
  for (const auto& r : rows) out.push_back({{"nu_ine", r.value("nu_ine", json())}, {"no_equipe", r.value("no_equipe", json())}});
  return out;
}

// Matches exact values only: the integer 2, "TRUE" and " 1" all read as false, and so does null.
bool conn_bool(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() == 1;
  if (v.is_number_float()) return v.get<double>() == 1.0;
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return s == "1" || s == "true" || s == "t" || s == "on" || s == "yes";
  }
  return false;
}

// A team map's entries by the lower-cased name, or INE for an unnamed team,
// compared by character code; equal keys keep the map's order.
json sorted_entries(const json& teams) {
  std::vector<json> entries;
  for (const auto& [ine, entry] : teams.items()) entries.push_back(entry);
  // Needs both fields to be strings, which holds for entries written by _merge_team_rows; a null
  // here would throw. An unnamed team sorts by its INE among the names of the others.
  auto key = [](const json& e) {
    const std::string name = e["no_equipe"].get<std::string>();
    return common::casefold(name.empty() ? e["nu_ine"].get<std::string>() : name);
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const json& a, const json& b) { return key(a) < key(b); });
  return json(entries);
}

// A missing parameter, or one that is no whole number, becomes 0, which api_get_teams takes as "no
// user being edited" for id_usuario.
long long query_int(const http::Request& request, const char* name) {
  auto n = common::whole_number(json(request.query.value(name, "0")));
  return n ? *n : 0;
}

}  // namespace

std::string _client_base(long long client_id) {
  auto row = db::fetch_one("SELECT base FROM public.cd_clientes WHERE id_cliente = $1 LIMIT 1", {client_id});
  if (!row || (*row)["base"].is_null()) return "";
  return common::to_text((*row)["base"]);
}

std::string _client_co_ibge_by_base(const json& base) {
  std::string key = common::strip(base.is_null() ? "" : common::to_text(base));
  // For a key made of underscores alone the search returns npos; the min turns that into the whole
  // length, so "___" becomes "" while "__abc" becomes "abc".
  key.erase(0, std::min(key.find_first_not_of('_'), key.size()));
  if (key.empty()) return "";
  // One client's alias may equal another's base. The exact base match sorts first, and the lowest
  // id_cliente settles what remains.
  auto row = db::fetch_one(
      "SELECT co_ibge FROM public.cd_clientes WHERE base = $1 OR alias = $1 ORDER BY (base = $1) DESC, id_cliente LIMIT 1",
      {key});
  return row ? _scope_digits((*row)["co_ibge"]) : "";
}

// The table name is bound as a value here, so it must be the bare name as the catalogue stores it,
// without quotes or schema.
std::set<std::string> _table_columns(const std::string& table) {
  std::set<std::string> out;
  for (const auto& r : db::fetch_all("SELECT column_name FROM information_schema.columns WHERE table_schema = 'public'"
                                     " AND table_name = $1 AND column_name IN ('nu_ine', 'no_equipe')",
                                     {table})) {
    out.insert(common::to_text(r["column_name"]));
  }
  return out;
}

json _fetch_teams_from_table(const std::string& table) {
  if (!db::table_exists(table)) return json::array();
  const auto columns = _table_columns(table);
  if (!columns.count("nu_ine")) return json::array();
  // A table without no_equipe still contributes its INEs, with a blank name that a later source
  // can fill.
  const std::string name = columns.count("no_equipe") ? "NULLIF(BTRIM(COALESCE(no_equipe::text, '')), '')" : "''";
  const std::string ine = "NULLIF(BTRIM(nu_ine::text), '')";
  // DISTINCT works on the pair, so an INE stored under two names gives two rows. The merge keeps
  // the first, and NULLS LAST puts unnamed rows behind the named ones.
  return team_rows(db::fetch_all("SELECT DISTINCT " + ine + " AS nu_ine, " + name + " AS no_equipe FROM public." +
                                 db::quote_ident(table) + " WHERE BTRIM(COALESCE(nu_ine::text, '')) <> '' AND " +
                                 not_a_team("nu_ine::text") + " ORDER BY no_equipe NULLS LAST, nu_ine"));
}

PecTeams _read_teams_from_esus(const std::string& base, const std::string& co_ibge, std::string_view usuario) {
  const std::string suffix = db::safe_base_suffix(base);
  PecTeams out;
  // Shared end of both failure paths: it records the user's text and the status, 503 unless the
  // error is a refusal with its own, and empties the rows so that no partial list gets out.
  auto unread = [&](const std::exception& e) {
    const auto* refusal = http::refusal_of(e);
    out.unread = PecTeamsUnread{
        db::user_error_text(e, *log::channel("app.routes"), "Falha ao ler as equipes do e-SUS APS de " + suffix),
        refusal ? refusal->status() : 503};
    out.rows = json::array();
    return out;
  };
  std::optional<db::Row> settings;
  try {
    settings = pec::esus_settings_row(suffix);
  } catch (const std::exception& e) {
    return unread(e);
  }
  // No settings or an inactive connection is a complete answer: the rows are empty and `unread`
  // stays unset, so callers do not take it for a failure.
  if (!settings || !conn_bool(settings->value("active", json()))) return out;
  const std::string code = _scope_digits(json(co_ibge));
  std::string sql =
      "SELECT DISTINCT NULLIF(BTRIM(e.nu_ine::text), '') AS nu_ine,"
      " NULLIF(BTRIM(COALESCE(d.no_equipe::text, e.no_equipe::text, '')), '') AS no_equipe"
      " FROM public.tb_equipe e LEFT JOIN public.tb_dim_equipe d ON d.nu_ine::text = e.nu_ine::text"
      " WHERE BTRIM(COALESCE(e.nu_ine::text, '')) <> '' AND " + not_a_team("e.nu_ine::text");
  db::Params params;
  // The condition is told to use parameter 1, so the code must be the first one bound. Without a
  // code the query runs over the teams of every municipality in that database.
  if (!code.empty()) {
    sql += pec::municipal_team_condition("e", 1);
    params.emplace_back(code);
  }
  sql += " ORDER BY no_equipe NULLS LAST, nu_ine";
  // Declared outside the try so that the catch can still close it.
  std::unique_ptr<pec::Emprestada> session;
  try {
    // The place is taken before the session is opened and lives until the try block ends, so the
    // query runs while it is held.
    const pec::LugarNaFila place(suffix, MODULO_PEC_EQUIPES, usuario);
    session = pec::abrir(suffix, *settings, MODULO_PEC_EQUIPES);
    auto rows = session->cursor().execute(sql, params).fetchall();
    session->close();
    out.rows = team_rows(rows);
    return out;
  } catch (const std::exception& e) {
    // Null when the queue or the opening failed. An error from this close is swallowed so that the
    // first one, `e`, stays the reported cause.
    if (session) {
      try {
        session->close();
      } catch (const std::exception&) {
        // The session is gone already; nothing to give back.
      }
    }
    return unread(e);
  }
}

// The reason is dropped, so an unreadable PEC looks the same as one without teams. Use
// _read_teams_from_esus where the difference matters.
json _available_teams_from_esus(const std::string& base, const std::string& co_ibge, std::string_view usuario) {
  return _read_teams_from_esus(base, co_ibge, usuario).rows;
}

void _merge_team_rows(json& target, const json& rows) {
  for (const auto& row : rows) {
    const std::string ine = text_of(row, "nu_ine");
    if (ine.empty()) continue;
    const std::string name = text_of(row, "no_equipe");
    // With "0001" held unnamed, a row ("0001", "Azul") names it, and a later ("0001", "Verde")
    // changes nothing. The entry is replaced whole, so any extra field on it would be lost.
    if (!target.contains(ine) || (target[ine]["no_equipe"].get<std::string>().empty() && !name.empty())) {
      target[ine] = {{"nu_ine", ine}, {"no_equipe", name}};
    }
  }
}

TeamList _team_list(long long client_id, const std::string& base, bool include_esus_fallback,
                    std::string_view usuario) {
  const std::string chosen = base.empty() ? _client_base(client_id) : base;
  const std::string suffix = db::safe_base_suffix(chosen);
  json teams = json::object();
  for (const auto& prefix : TEAM_SOURCE_TABLES) {
    _merge_team_rows(teams, _fetch_teams_from_table(db::client_table_name(prefix, suffix)));
  }
  TeamList out;
  if (include_esus_fallback) {
    // Merged last, so PEC names only fill gaps left by the own tables. A failure leaves the teams
    // gathered so far in place and is passed on in pec_unread.
    PecTeams pec_teams = _read_teams_from_esus(suffix, _client_co_ibge_by_base(suffix), usuario);
    _merge_team_rows(teams, pec_teams.rows);
    out.pec_unread = std::move(pec_teams.unread);
  }
  out.equipes = sorted_entries(teams);
  return out;
}

json _available_teams(long long client_id, const std::string& base, bool include_esus_fallback,
                      std::string_view usuario) {
  return _team_list(client_id, base, include_esus_fallback, usuario).equipes;
}

json _load_user_management_target(db::Cursor& cur, const json& context, long long id_usuario, bool lock) {
  // The lock names only u: PostgreSQL refuses FOR UPDATE on the nullable side of an outer join,
  // which p is.
  auto target = cur.execute("SELECT u.id_usuario, u.nome, u.cpf, u.login, u.id_perfil, u.ativo, u.responsavel,"
                            " p.descricao AS perfil FROM public.cd_usuarios u"
                            " LEFT JOIN public.lt_perfil p ON p.id_perfil = u.id_perfil WHERE u.id_usuario = $1" +
                                std::string(lock ? " FOR UPDATE OF u" : ""),
                            {id_usuario})
                    .fetchone();
  // An unknown id gives the same refusal as a user out of reach, so the answer does not reveal
  // which ids exist.
  if (!target) throw OutsideAdministration();
  json clients = json::array();
  for (const auto& r : cur.execute("SELECT id_cliente FROM public.cd_usuario_clientes WHERE id_usuario = $1"
                                   " ORDER BY id_cliente",
                                   {id_usuario})
                           .fetchall()) {
    clients.push_back(r["id_cliente"]);
  }
  (*target)["_managed_client_ids"] = clients;
  const int level = auth::access_level(context);
  if (level == 1) return *target;
  const auto own_client = common::whole_number(context.value("id_cliente", json()));
  const auto perfil = common::whole_number(target->value("id_perfil", json()));
  // Level 3 reaches a user only when every condition holds, including exactly one linked client,
  // the caller's own. A manager of client 5 is refused a user linked to 5 and 7.
  const bool manages = level == 3 && id_usuario > 1 && perfil && (*perfil == 2 || *perfil == 3) &&
                       text_of(*target, "responsavel") == common::strip(common::to_text(context.value("login", json(""))))
                       && clients.size() == 1 && own_client && clients[0] == *own_client;
  if (!manages) throw OutsideAdministration();
  return *target;
}

http::Response api_get_teams(http::Request& request) {
  const json context = _api_context(request);
  const long long id_cliente = query_int(request, "id_cliente");
  const long long id_usuario = query_int(request, "id_usuario");
  const int level = auth::access_level(context);
  const auto own_client = common::whole_number(context.value("id_cliente", json()));
  if (!(level == 1 || (level == 3 && own_client && *own_client == id_cliente))) {
    return _json(json{{"status", false}, {"message", "Acesso não autorizado."}});
  }
  if (id_usuario > 0) {
    try {
      // Called for its check alone; the row is discarded and no lock is asked for.
      db::cursor([&](db::Cursor& cur) { (void)_load_user_management_target(cur, context, id_usuario); });
    } catch (const OutsideAdministration&) {
      return _json(json{{"status", false}, {"message", "Acesso não autorizado."}}, 403);
    }
  }
  const std::string base = _client_base(id_cliente);
  if (base.empty()) return _json(json{{"status", false}, {"message", BASE_NAO_ENCONTRADA}}, 404);
  TeamList list = _team_list(id_cliente, base, true, common::to_text(context.value("login", json())));
  // A list without the PEC's teams would show a restricted user's teams
  // unticked, and saving it would drop them: the editor is told instead, and
  // sends nothing for this client.
  if (list.pec_unread) {
    return _json(json{{"status", false},
                      {"message", std::string(EQUIPES_DO_PEC_NAO_LIDAS) + " " + list.pec_unread->message}},
                 list.pec_unread->status);
  }
  json stored = json::array();
  if (id_usuario > 0 && db::table_exists("cd_usuario_equipes")) {
    for (const auto& r : db::fetch_all("SELECT nu_ine, no_equipe FROM public.cd_usuario_equipes"
                                       " WHERE id_usuario = $1 AND id_cliente = $2 ORDER BY nu_ine",
                                       {id_usuario, id_cliente})) {
      stored.push_back({{"nu_ine", r.value("nu_ine", json())}, {"no_equipe", r.value("no_equipe", json())}});
    }
  }
  std::set<std::string> selected;
  for (const auto& r : stored) selected.insert(text_of(r, "nu_ine"));
  // A stored team that no source names any more is still listed, ticked, so
  // that a save keeps it unless it is unticked.
  json by_ine = json::object();
  // The sources go in before the stored rows, so a current name wins over the one saved with the
  // user, which serves only when the sources give none.
  _merge_team_rows(by_ine, list.equipes);
  _merge_team_rows(by_ine, stored);
  json teams = sorted_entries(by_ine);
  // Both sides were trimmed by text_of, so the INEs compare equal despite stray blanks in the
  // stored rows.
  for (auto& t : teams) t["selected"] = selected.count(t["nu_ine"].get<std::string>()) > 0;
  return _json(json{{"status", true}, {"id_cliente", id_cliente}, {"equipes", teams}});
}

}  // namespace quorvel::routing
