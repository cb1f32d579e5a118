/*
 * Reads the booking history back for display, either as a filtered page, newest first, or as the
 * full timeline of one request, oldest first. Both paths select the same columns, fill gaps in
 * older entries from the request row, pass each entry through preparar for labels and changes, and
 * finish with com_nomes, which looks up the authors' names in one query. The gaps are filled in
 * memory only; nothing here writes to the database. A separate query sums up which professionals
 * have agenda entries.
 */
#include "booking/history_list.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "booking/history.hpp"
#include "booking/history_text.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace quorvel::booking {

namespace {

const char* COLUMNS = "id, entidade, entidade_id, acao, titulo, antes, depois, detalhe, feito_por, created_at";

json field(const json& o, const char* key) { return o.is_object() && o.contains(key) ? o[key] : json(); }
// A non-object, a missing key and a JSON null all read as "", so callers need only one emptiness
// test.
std::string text(const json& o, const char* key) {
  const json v = field(o, key);
  return v.is_null() ? "" : common::to_text(v);
}

bool known_entity(const std::string& e) {
  for (const auto& [k, label] : ENTIDADES())
    if (k == e) return true;
  return false;
}

// Labels start as the raw keys, so an entity or action absent from the tables is still shown.
// mudancas reads the row as it stands, so any filling of detalhe has to happen before this call.
json preparar(json row) {
  const std::string entidade = text(row, "entidade"), acao = text(row, "acao");
  std::string rotulo = acao, nome = entidade;
  for (const auto& r : ROTULOS())
    if (r.entidade == entidade && r.acao == acao) rotulo = r.rotulo;
  for (const auto& [k, label] : ENTIDADES())
    if (k == entidade) nome = label;
  row["rotulo"] = rotulo;
  row["entidade_nome"] = nome;
  row["mudancas"] = mudancas(row);
  return row;
}

// Adds feito_por_nome to entries whose author is a known login. The two fixed author labels are
// not logins and are left out of the lookup.
void com_nomes(json& entries) {
  std::set<std::string> logins;
  for (const auto& e : entries) {
    const std::string l = common::strip(text(e, "feito_por"));
    if (!l.empty() && l != PELO_PEC && l != PELO_PACIENTE) logins.insert(l);
  }
  if (logins.empty()) return;
  std::map<std::string, std::string> names;
  try {
    // Builds a PostgreSQL array literal to pass as one parameter. Each login is quoted, with
    // quotes and backslashes escaped, so commas or braces inside it stay data: the logins ana and
    // b"c give {"ana","b\"c"}.
    std::string array = "{";
    for (const auto& l : logins) {
      array += array.size() > 1 ? ",\"" : "\"";
      for (char c : l) {
        if (c == '"' || c == '\\') array += '\\';
        array += c;
      }
      array += "\"";
    }
    array += "}";
    // If a login occurs in several rows, DISTINCT ON with this ordering keeps the one with the
    // lowest id_usuario.
    for (const auto& r : db::fetch_all("SELECT DISTINCT ON (login) login, nome FROM public.cd_usuarios"
                                       " WHERE login = ANY($1::text[]) ORDER BY login, id_usuario",
                                       {array}))
      names[common::to_text(r["login"])] = common::strip(text(r, "nome"));
  } catch (const std::exception& e) {
    // Names are an extra: a failed lookup is logged and the history is still returned with bare
    // logins.
    log::channel("app.agenda_historico")->warn("Nomes dos autores do historico indisponiveis: {}", e.what());
    names.clear();
  }
  for (auto& e : entries) {
    const std::string l = common::strip(text(e, "feito_por"));
    auto it = names.find(l);
    // A name that differs from the login only in case adds nothing, so it is left out.
    if (it != names.end() && !it->second.empty() && common::casefold(it->second) != common::casefold(l))
      e["feito_por_nome"] = it->second;
  }
}

// Request entries written before the end hour went into their detail get it,
// in the listed copies only, from the request itself.
void completar_pedidos(const std::string& sufixo, db::Rows& rows) {
  auto sem_fim = [](const db::Row& r) {
    return text(r, "acao") == "pediu" && r.contains("detalhe") && r["detalhe"].is_object() &&
           text(r["detalhe"], "hora_fim").empty();
  };
  std::set<long long> ids;
  for (const auto& r : rows) {
    // Only plain digits, 18 at most, reach std::stoll: the largest such value fits in a long long,
    // so the conversion cannot throw.
    const std::string id = text(r, "entidade_id");
    if (text(r, "entidade") == "solicitacao" && sem_fim(r) && !id.empty() && id.size() < 19 &&
        std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; }))
      ids.insert(std::stoll(id));
  }
  if (ids.empty()) return;
  std::string array = "{";
  for (long long id : ids) array += (array.size() > 1 ? "," : "") + std::to_string(id);
  array += "}";
  std::map<std::string, std::string> fins;
  for (const auto& r : db::fetch_all("SELECT id, hora_fim FROM public.agenda_solicitacao WHERE base = $1"
                                     " AND id = ANY($2::bigint[])",
                                     {sufixo, array}))
    fins[common::to_text(r["id"])] = text(r, "hora_fim");
  for (auto& r : rows) {
    if (!sem_fim(r)) continue;
    auto it = fins.find(text(r, "entidade_id"));
    if (it != fins.end() && !it->second.empty()) r["detalhe"]["hora_fim"] = it->second;
  }
}

}  // namespace

json listar(const std::string& base, const std::string& entidade, const std::string& entidade_id, bool incluir_pedidos,
            const json& antes_de, const json& limite) {
  const std::string sufixo = db::safe_base_suffix(base);
  // A missing or zero limit takes the default, then the result is clamped to 1..200: -5 becomes 1
  // and 1000 becomes 200.
  long long size = quorvel::json::truthy(limite) ? inteiro(limite, "Filtro inválido.") : 0;
  if (size == 0) size = HISTORICO_PAGINA_PADRAO;
  size = std::max<long long>(1, std::min<long long>(size, 200));
  std::string where = "base = $1";
  db::Params params = {sufixo};
  // An unknown entity is ignored, not refused, and the listing falls back to the general one.
  // Asking for solicitacao by name lists requests even when incluir_pedidos is false.
  if (known_entity(entidade)) {
    // Each value is appended before its placeholder is written, so params.size() is its number:
    // with entidade and antes_de given, they become $2 and $3 and the limit $4.
    params.emplace_back(entidade);
    where += " AND entidade = $" + std::to_string(params.size());
  } else if (!incluir_pedidos) {
    where += " AND entidade <> 'solicitacao'";
  }
  if (!entidade_id.empty()) {
    params.emplace_back(entidade_id);
    where += " AND entidade_id = $" + std::to_string(params.size());
  }
  if (quorvel::json::truthy(antes_de)) {
    params.emplace_back(inteiro(antes_de, "Filtro inválido."));
    where += " AND id < $" + std::to_string(params.size());
  }
  // One row beyond the page is fetched to learn whether more exist: for a size of 50, a 51st row
  // sets mais and is then dropped.
  params.emplace_back(size + 1);
  db::Rows rows = db::fetch_all(std::string("SELECT ") + COLUMNS + " FROM public.agenda_historico WHERE " + where +
                                    " ORDER BY id DESC LIMIT $" + std::to_string(params.size()),
                                params);
  db::Rows page(rows.begin(), rows.begin() + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(rows.size()), size));
  completar_pedidos(sufixo, page);
  const bool mais = static_cast<long long>(rows.size()) > size;
  rows = std::move(page);
  json itens = json::array();
  for (std::size_t i = 0; i < rows.size() && static_cast<long long>(i) < size; ++i) itens.push_back(preparar(rows[i]));
  com_nomes(itens);
  // proximo is the lowest id on the page; passed back as antes_de it continues just below it, so
  // newer entries do not shift the following page. It is set even when mais is false.
  return {{"itens", itens},
          {"mais", mais},
          {"proximo", itens.empty() ? json() : itens.back()["id"]}};
}

json linha_do_tempo(const std::string& base, const json& id_solicitacao) {
  const std::string sufixo = db::safe_base_suffix(base);
  const long long id = inteiro(id_solicitacao, "Pedido inválido.");
  db::Rows entries = db::fetch_all(std::string("SELECT ") + COLUMNS +
                                       " FROM public.agenda_historico WHERE base = $1 AND entidade = 'solicitacao'"
                                       " AND entidade_id = $2 ORDER BY id",
                                   {sufixo, std::to_string(id)});
  // Without a matching request and slot, the timeline holds just the stored entries, with nothing
  // filled in or rebuilt.
  const auto req = db::fetch_one(
      "SELECT s.protocolo, s.servico_nome, s.data_atendimento, s.hora_inicio, s.hora_fim, s.situacao, s.justificativa,"
      " s.tratado_por, s.tratado_em, s.pec_agendado_em, s.created_at, v.unidade FROM public.agenda_solicitacao s"
      " JOIN public.agenda_vaga v ON v.id = s.id_vaga WHERE s.base = $1 AND s.id = $2",
      {sufixo, id});
  if (req) {
    std::set<std::string> actions;
    for (auto& e : entries) {
      const std::string acao = text(e, "acao");
      actions.insert(acao);
      if (acao == "pediu" && e["detalhe"].is_object() && text(e["detalhe"], "hora_fim").empty())
        e["detalhe"]["hora_fim"] = text(*req, "hora_fim");
      if (acao == "recusou" && common::strip(text(e, "feito_por")).empty()) e["feito_por"] = text(*req, "tratado_por");
    }
    // Stands in for an entry the history lacks, built from the request row and flagged
    // reconstruido. It appends to entries, so it must not be called inside the loop above, whose
    // references it could invalidate.
    auto rebuilt = [&](const std::string& acao, const std::string& autor, const json& quando, json detalhe) {
      entries.push_back({{"id", 0},         {"entidade", "solicitacao"}, {"entidade_id", std::to_string(id)},
                         {"acao", acao},    {"titulo", text(*req, "protocolo")}, {"antes", nullptr},
                         {"depois", nullptr}, {"detalhe", std::move(detalhe)}, {"feito_por", autor},
                         {"created_at", quando}, {"reconstruido", true}});
    };
    if (!actions.count("pediu"))
      rebuilt("pediu", PELO_PACIENTE, (*req)["created_at"],
              {{"servico", text(*req, "servico_nome")}, {"data", (*req)["data_atendimento"]}, {"hora", text(*req, "hora_inicio")},
               {"hora_fim", text(*req, "hora_fim")}, {"unidade", text(*req, "unidade")}});
    const std::string situacao = text(*req, "situacao");
    const bool handled = !(*req)["tratado_em"].is_null();
    if (situacao == "recusada" && !actions.count("recusou") && handled)
      rebuilt("recusou", text(*req, "tratado_por"), (*req)["tratado_em"], {{"justificativa", text(*req, "justificativa")}});
    // Any one of the three actions already accounts for the confirmation, so a rebuilt entry would
    // show it twice.
    if (situacao == "confirmada" && handled && !actions.count("confirmado_pec") && !actions.count("remarcado_pec") &&
        !actions.count("confirmou")) {
      std::string autor = text(*req, "tratado_por");
      if (autor.empty()) autor = PELO_PEC;
      const std::string at = text(*req, "pec_agendado_em");
      // Keeps date and minutes, joined by T: YYYY-MM-DD HH:MM:SS becomes YYYY-MM-DDTHH:MM. Shorter
      // text is passed on unchanged.
      const std::string quando = at.size() >= 16 ? at.substr(0, 10) + "T" + at.substr(11, 5) : at;
      rebuilt(autor == PELO_PEC ? "confirmado_pec" : "confirmou", autor, (*req)["tratado_em"], {{"quando", quando}});
    }
  }
  // Rebuilt entries sit at the end until this sort. created_at is compared as text, so the order
  // relies on one timestamp format throughout; on a tie, a rebuilt entry's id 0 puts it ahead of
  // stored ones with positive ids.
  std::stable_sort(entries.begin(), entries.end(), [](const json& a, const json& b) {
    return std::make_pair(text(a, "created_at"), a["id"].get<long long>()) <
           std::make_pair(text(b, "created_at"), b["id"].get<long long>());
  });
  json out = json::array();
  for (auto& e : entries) out.push_back(preparar(std::move(e)));
  com_nomes(out);
  return out;
}

json profissionais_com_historico(const std::string& base) {
  json out = json::array();
  // The title of the newest entry serves as the name, so a professional whose title changed
  // appears once, under the latest one. ORDER BY 2 sorts by that name.
  for (const auto& r : db::fetch_all(
           "SELECT entidade_id AS id, (ARRAY_AGG(titulo ORDER BY id DESC))[1] AS nome, COUNT(*)::int AS alteracoes"
           " FROM public.agenda_historico WHERE base = $1 AND entidade = 'configuracao' GROUP BY entidade_id ORDER BY 2",
           {db::safe_base_suffix(base)}))
    out.push_back(r);
  return out;
}

}  // namespace quorvel::booking
