/*
 * Answers the staff side of the booking panel in JSON. A handler obtains an AgendaRequest through
 * _agenda_context, which settles the session, the page access and the client base, and from then
 * on its booking queries are keyed by `sufixo`. Routes that change state check the anti-forgery
 * token before that step, through posted_values or, in agenda_salvar, after parsing the body
 * themselves. Synchronisation, the request list and the SIGTAP search take a place in the client's
 * queue before they read the PEC. A refusal leaves either as a thrown exception or as a body whose
 * `status` is false, and staff_route_handlers hands the handlers to the router by name.
 */
#include "booking/staff_routes.hpp"

#include <algorithm>
#include <limits>

#include "booking/basics.hpp"
#include "booking/catalogue.hpp"
#include "booking/configuration.hpp"
#include "booking/handling.hpp"
#include "booking/history_list.hpp"
#include "booking/offer.hpp"
#include "booking/pec_agenda.hpp"
#include "booking/projection.hpp"
#include "booking/reconciliation.hpp"
#include "booking/request_panel.hpp"
#include "booking/sigtap.hpp"
#include "booking/rules_links.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "db/error_text.hpp"
#include "pec/request_queue.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "routing/cross_site.hpp"
#include "routing/public_base.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"

namespace quorvel::booking {

namespace {

// Sent with the request list by agenda_solicitacoes when the PEC read fails; the list itself is
// still answered.
const char* const PEC_INDISPONIVEL =
    "Não foi possível consultar a agenda do PEC agora. Quem já foi agendado lá aparece como confirmado assim que o"
    " PEC responder.";

// The page whose access _agenda_context demands for the routes here, so changing it changes who
// may call them.
constexpr const char* PAGINA = "Agenda+";

std::shared_ptr<spdlog::logger> logger() { return log::channel("app.routes"); }

// A missing key, a null and a body that is not an object all read as null. A route that must tell
// "absent" from "empty" has to ask contains() itself, as agenda_salvar does.
json value_of(const json& values, const char* key) {
  return values.is_object() && values.contains(key) ? values[key] : json();
}

// Works byte by byte, which is enough for the ASCII keywords it is compared with. The unsigned
// char parameter matters: std::tolower is undefined for the negative values that UTF-8 bytes can
// take as plain char.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Puts the query parameters in the same JSON form as posted values, so value_of and _agenda_texto
// serve both kinds of route.
json query(http::Request& request) {
  json q = json::object();
  for (const auto& [k, v] : request.query) q[k] = v;
  return q;
}

// The client must be active: an inactive client's booking answers 404.
void require_active_client(const std::string& base) {
  // Several rows can match once the leading underscores of the stored base are trimmed. The order
  // puts true first, then false, then null, so one active row is enough to let the client through.
  // Only an explicit false answers 404; no row at all, or a null, passes. The column alone is
  // trimmed, so `base` must arrive without underscores.
  const auto row = db::fetch_one(
      "SELECT ativo FROM public.cd_clientes WHERE ltrim(base, '_') = $1 ORDER BY ativo DESC NULLS LAST LIMIT 1", {base});
  if (row && (*row)["ativo"].is_boolean() && !(*row)["ativo"].get<bool>())
    throw common::HttpError(404, "Agenda não encontrada.");
}

AgendaRequest context_for(http::Request& request, const json& base_value) {
  AgendaRequest r = _agenda_context(request, base_value);
  return r;
}

// A POST's request values, with the anti-forgery token checked.
json posted_values(http::Request& request) {
  (void)routing::_api_context(request);  // an anonymous caller hears 401 before the token check
  json values = routing::_request_values(request);
  routing::require_csrf_token(request, values);
  return values;
}

http::Response answer(json payload, int status = 200) { return routing::_json(payload, status); }

// The caller picks the HTTP status, and several routes send 200 with a refusal, so the page has to
// look at `status` in the body and not only at the HTTP code.
http::Response refusal(const std::string& message, int status) {
  return answer({{"status", false}, {"message", message}}, status);
}

// The text a failed route answers: the user's text for the failure (a refusal
// of our own, or a PEC fault the user can mend; anything else is named by its
// reference), or the route's own text when that is empty. Every failure is
// logged first as the route's line `line`, at error level with its trace,
// but a request refused (a busy e-SUS APS), whose line is a warning without
// a trace.
std::string failure_text(const std::exception& e, const std::string& line, const char* fallback) {
  // Refusals are split off first so that an expected outcome, such as a full queue, does not fill
  // the error log with traces.
  if (http::refusal_of(e)) {
    logger()->warn("{}: {}", line, log::safe(e.what()));
    return *e.what() ? e.what() : fallback;
  }
  const std::string text = db::failure_line_text(e, *logger(), line);
  return text.empty() ? fallback : text;
}

// A place in the client's queue of agenda PEC sessions for the caller, taken
// before the route reads the PEC: one user's repeated clicks never hold more
// of the server's workers than that queue allows, and past it the read is
// refused at once (pec::EsusOcupado) instead of waiting for the pool.
pec::LugarNaFila queue_place(const AgendaRequest& r) { return pec::LugarNaFila(r.sufixo, MODULO_PEC, r.login); }

// Unlike the plain refusal, this one carries `codigo`, which lets the page tell one broken booking
// rule from another without comparing sentences.
http::Response refusal(const SolicitacaoRecusada& e) {
  return answer({{"status", false}, {"codigo", e.codigo}, {"message", e.motivo}}, 422);
}

// ------------------------------------------------------------------ slot ranges

// A filter of the slot list: none when empty; a value that is not a whole
// number within `max` is the caller's mistake, refused with the route's
// JSON refusal (400) naming the filter.
std::optional<long long> filter_value(const json& q, const char* key,
                                      long long max = std::numeric_limits<long long>::max()) {
  // The value is turned to text and stripped first, so "  12 " and "12" filter alike and a field
  // of blanks means no filter. The bound is symmetric: with the limit of int, 2147483648 and
  // -2147483648 are both refused.
  const std::string text = common::strip(common::to_text(value_of(q, key)));
  if (text.empty()) return std::nullopt;
  const auto n = common::whole_number(json(text));
  if (!n || *n > max || *n < -max) throw http::Refusal("Filtro inválido: " + std::string(key), 400);
  return n;
}

// The three filters narrow only `faixas`. The lists of units, professionals and specialities, the
// summary, the offer and the requests per day are read for the whole base, so the choices on the
// page do not shrink when one is selected.
http::Response agenda_vagas(http::Request& request) {
  const json q = query(request);
  const AgendaRequest r = context_for(request, value_of(q, "base"));
  const auto unidade = filter_value(q, "unidade");
  const auto profissional = filter_value(q, "profissional");
  // Held to the range of int because the query casts this parameter to int; a larger number would
  // make the statement fail instead of being refused as a bad filter.
  const auto dia = filter_value(q, "dia", std::numeric_limits<int>::max());
  json out = {{"status", true}, {"base", r.sufixo}, {"resumo", resumo_das_vagas(r.sufixo)}};
  json dias = json::array();
  for (const auto& [id, nome] : DIAS_DA_SEMANA()) dias.push_back({{"id", id}, {"nome", nome}});
  out["dias"] = dias;
  // Grouping is by id alone and MIN picks one name, so a unit stored under two spellings still
  // appears once, with the ranges of both counted together. The professionals below are read the
  // same way.
  out["unidades"] = db::fetch_all(
      "SELECT pec_unidade_id AS id, MIN(unidade) AS nome, COUNT(*)::int AS faixas FROM public.agenda_vaga"
      " WHERE base = $1 AND pec_unidade_id IS NOT NULL GROUP BY pec_unidade_id ORDER BY 2",
      {r.sufixo});
  out["profissionais"] = db::fetch_all(
      "SELECT pec_profissional_id AS id, MIN(profissional) AS nome, MIN(pec_unidade_id) AS unidade_id,"
      " COUNT(*)::int AS faixas FROM public.agenda_vaga WHERE base = $1 AND pec_profissional_id IS NOT NULL"
      " GROUP BY pec_profissional_id ORDER BY 2",
      {r.sufixo});
  json especialidades = json::array();
  // The comparison with '' drops null specialities too, since a null comparison is not true in
  // SQL.
  for (const auto& row : db::fetch_all("SELECT DISTINCT especialidade FROM public.agenda_vaga WHERE base = $1"
                                       " AND especialidade <> '' ORDER BY 1",
                                       {r.sufixo}))
    especialidades.push_back(row["especialidade"]);
  out["especialidades"] = especialidades;
  // A filter that was not given is bound as null, which makes its IS NULL test true and switches
  // that condition off; one statement thus serves all combinations. The rows stop at 2000, so
  // `faixas` can hold fewer ranges than the counts above add up to.
  out["faixas"] = db::fetch_all(
      "SELECT id, pec_lotacao, pec_unidade_id, pec_profissional_id, unidade, profissional, cbo, equipe, dia_semana,"
      " hora_inicio, hora_fim, duracao_minutos, posicoes, vagas, tipo, especialidade, ativo, no_pec, observacao"
      " FROM public.agenda_vaga WHERE base = $1 AND ($2::bigint IS NULL OR pec_unidade_id = $2)"
      " AND ($3::bigint IS NULL OR pec_profissional_id = $3) AND ($4::int IS NULL OR dia_semana = $4)"
      " ORDER BY unidade, profissional, dia_semana, hora_inicio LIMIT 2000",
      {r.sufixo, unidade, profissional, dia});
  out["oferta"] = oferta_publicada(r.sufixo);
  out["pedidos"] = pedidos_por_dia(r.sufixo);
  return answer(out);
}

// Reads the agenda from the PEC into the stored ranges and answers with the result of
// projetar_vagas plus a fresh summary. Failures other than HttpError are answered with 200 and
// `status` false.
http::Response agenda_sincronizar(http::Request& request) {
  const json values = posted_values(request);
  const AgendaRequest r = context_for(request, value_of(values, "base"));
  json result;
  try {
    // Taken inside the try so that a full queue is answered like any other failed read. The place
    // is given up when the block ends, before the summary is queried.
    const pec::LugarNaFila place = queue_place(r);
    result = projetar_vagas(r.base, r.login);
  } catch (const common::HttpError&) {
    // Rethrown ahead of the general handler, which would otherwise flatten its own HTTP status
    // into a 200.
    throw;
  } catch (const std::exception& e) {
    return refusal(failure_text(e, "Falha ao sincronizar a agenda do cliente " + log::safe(r.base),
                                "Não foi possível ler a agenda do e-SUS."),
                   200);
  }
  result["status"] = true;
  result["resumo"] = resumo_das_vagas(r.sufixo);
  return answer(result);
}

// Checks the form only: ten bytes, dashes at positions 4 and 7, digits elsewhere. Whether the day
// exists in the calendar is left to the ::date cast in the update.
bool date_shape(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u})
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Keeps the positive whole numbers of the list and drops the rest without complaint: ["12", 0, -3,
// true, 7] gives 12 and 7. Anything but an array gives no ids, which the caller refuses.
std::vector<long long> posted_ids(const json& ids) {
  std::vector<long long> out;
  if (!ids.is_array()) return out;
  std::size_t seen = 0;
  for (const auto& e : ids) {
    // Counts the elements looked at, not the ids kept, so a long list of unusable entries also
    // stops at 5000. What follows is ignored.
    if (++seen > 5000) break;
    std::optional<long long> n;
    if (e.is_number()) n = common::whole_number(e);
    else if (e.is_string()) n = common::whole_number(e);
    if (n && *n > 0) out.push_back(*n);
  }
  return out;
}

// Changes the posted columns on all the selected ranges with one UPDATE. Only keys present in the
// body are touched; an absent key leaves its column as it is, while a present but empty one clears
// it or sets it to zero or false.
http::Response agenda_salvar(http::Request& request) {
  (void)routing::_api_context(request);  // an anonymous caller hears 401 before the token check
  // A body that is unreadable or not an object becomes an empty object, so the lookups below find
  // no keys instead of failing on the wrong type.
  auto parsed = quorvel::json::parse_bounded(request.body);
  const json body = parsed && parsed->is_object() ? *parsed : json::object();
  routing::require_csrf_token(request, body);
  const AgendaRequest r = context_for(request, value_of(body, "base"));
  const std::vector<long long> ids = posted_ids(value_of(body, "ids"));
  if (ids.empty()) return refusal("Nenhuma faixa selecionada.", 200);
  std::vector<std::string> sets;
  // The base must stay the first parameter: the WHERE clause below refers to it as $1.
  db::Params params = {r.sufixo};
  // Appends the value before numbering it, so the placeholder is the new size of `params`: with
  // only the base in place, the first column set becomes $2. Column names are literals from this
  // function, and what was posted travels as a parameter.
  auto set = [&](const char* column, auto value, const char* cast = "") {
    params.emplace_back(value);
    sets.push_back(std::string(column) + " = $" + std::to_string(params.size()) + cast);
  };
  if (body.contains("vagas")) {
    long long vagas = 0;
    const json& v = body["vagas"];
    // Null, an empty string, false and 0 mean no places. Another value must be a whole number,
    // given as a number or as text, and is then held to 0..999: 1500 is stored as 999 and -4 as 0.
    if (quorvel::json::truthy(v)) {
      const auto n = v.is_number() || v.is_string() ? common::whole_number(v) : std::nullopt;
      if (!n) return refusal("Quantidade de vagas inválida.", 200);
      vagas = *n;
    }
    set("vagas", std::clamp<long long>(vagas, 0, 999));
  }
  if (body.contains("tipo")) {
    // An empty type is accepted and clears the column; the check runs on the lowered text, so
    // "Exame" is stored as "exame".
    const std::string tipo = lower(_agenda_texto(body["tipo"], 20));
    if (tipo != "" && tipo != "consulta" && tipo != "exame") return refusal("Tipo deve ser consulta ou exame.", 200);
    set("tipo", tipo);
  }
  if (body.contains("especialidade")) set("especialidade", _agenda_texto(body["especialidade"], 80));
  if (body.contains("observacao")) set("observacao", _agenda_texto(body["observacao"], 240));
  if (body.contains("ativo")) {
    // Compared as text, so a JSON true, the number 1 and a form's "on" all switch the range on.
    // Whatever is not in this list switches it off, null included.
    const std::string t = lower(common::to_text(body["ativo"]));
    set("ativo", t == "1" || t == "sim" || t == "true" || t == "yes" || t == "on");
  }
  for (const char* column : {"vigencia_inicio", "vigencia_fim"}) {
    if (!body.contains(column)) continue;
    const std::string d = _agenda_texto(body[column], 10);
    if (!d.empty() && !date_shape(d)) return refusal("Data de vigência inválida.", 200);
    // An empty date is stored as NULL and so removes that limit. The two branches stay apart
    // because null and text are different types for `set`; the cast gives the parameter its date
    // type in both.
    if (d.empty())
      set(column, nullptr, "::date");
    else
      set(column, d, "::date");
  }
  // Must come before `definido_por` is added below; after that `sets` is never empty and a request
  // that changes nothing would still stamp the ranges.
  if (sets.empty()) return refusal("Nada para alterar.", 200);
  // Builds a PostgreSQL array literal such as {12,7}, so any number of ids takes a single
  // parameter. It is made from integers, hence needs no quoting.
  std::string ids_text = "{";
  for (std::size_t i = 0; i < ids.size(); ++i) ids_text += (i ? "," : "") + std::to_string(ids[i]);
  ids_text += "}";
  set("definido_por", r.login);
  // Pushed last, because the WHERE clause names the id list by the final size of `params`. A body
  // with only `vagas` gives $1 the base, $2 the places, $3 the login and $4 the ids.
  params.emplace_back(ids_text);
  std::string sql = "UPDATE public.agenda_vaga SET ";
  for (const auto& s : sets) sql += s + ", ";
  // The condition on `base` keeps an id that belongs to another client from being changed; such an
  // id simply matches no row and is missing from `alteradas`.
  sql += "updated_at = NOW() WHERE base = $1 AND id = ANY($" + std::to_string(params.size()) + "::bigint[])";
  long long alteradas = 0;
  db::cursor(true, [&](db::Cursor& cur) {
    cur.execute(sql, params);
    alteradas = cur.rowcount();
  });
  logger()->info("Agenda {}: {} faixa(s) configurada(s) por {}", r.sufixo, alteradas, log::safe(r.login));
  return answer({{"status", true}, {"alteradas", alteradas}, {"resumo", resumo_das_vagas(r.sufixo)}});
}

// ------------------------------------------------------------------ rule and link

http::Response agenda_regras(http::Request& request) {
  // The accepted bounds go out with the stored rule, so the page need not carry its own copy of
  // them.
  const json q = query(request);
  const AgendaRequest r = context_for(request, value_of(q, "base"));
  return answer({{"status", true},
                 {"regras", regras(r.sufixo)},
                 {"minimo", LIMITE_ABERTOS_MINIMO},
                 {"maximo", LIMITE_ABERTOS_MAXIMO}});
}

http::Response agenda_regras_salvar(http::Request& request) {
  const json values = posted_values(request);
  const AgendaRequest r = context_for(request, value_of(values, "base"));
  try {
    // The value is passed on as posted, and the answer and the log use what was stored. A value
    // the rule does not accept comes back as SolicitacaoRecusada and is answered 422 with its
    // code.
    const json stored = salvar_regras(r.sufixo, value_of(values, "limite_pedidos_abertos"), r.login);
    logger()->info("Agenda {}: limite de pedidos em aberto = {} (por {})", r.sufixo,
                   stored["limite_pedidos_abertos"].dump(), log::safe(r.login));
    return answer({{"status", true}, {"regras", stored}});
  } catch (const SolicitacaoRecusada& e) {
    return refusal(e);
  }
}

http::Response agenda_link(http::Request& request) {
  const json q = query(request);
  const AgendaRequest r = context_for(request, value_of(q, "base"));
  // Null when the client has no link; the answer then carries an empty `url`, and the token must
  // not be read.
  const json link = link_do_cliente(r.sufixo);
  return answer({{"status", true},
                 {"link", link},
                 {"url", link.is_null() ? "" : _agenda_url_publica(request, link["token"].get<std::string>())}});
}

http::Response agenda_link_gerar(http::Request& request) {
  const json values = posted_values(request);
  const AgendaRequest r = context_for(request, value_of(values, "base"));
  const json link = gerar_link(r.sufixo, r.login);
  logger()->info("Agenda {}: link publico gerado por {}", r.sufixo, log::safe(r.login));
  return answer({{"status", true}, {"link", link}, {"url", _agenda_url_publica(request, link["token"].get<std::string>())}});
}

http::Response agenda_link_revogar(http::Request& request) {
  const json values = posted_values(request);
  const AgendaRequest r = context_for(request, value_of(values, "base"));
  const long long revogados = revogar_link(r.sufixo, r.login);
  logger()->info("Agenda {}: link publico revogado por {}", r.sufixo, log::safe(r.login));
  return answer({{"status", true}, {"revogados", revogados}});
}

// ------------------------------------------------------------------ requests

http::Response agenda_solicitacoes(http::Request& request) {
  // The PEC is synchronised before the panel is read, so that the rows queried afterwards already
  // show what was found there. The order matters: the other way round, the list would lag one
  // request behind.
  const json q = query(request);
  const AgendaRequest r = context_for(request, value_of(q, "base"));
  FiltrosDoPainel f;
  const std::string inicio = common::to_text(value_of(q, "inicio"));
  const std::string fim = common::to_text(value_of(q, "fim"));
  const std::string unidade = common::to_text(value_of(q, "unidade"));
  // Set only when something was sent, so an empty form field leaves the default of FiltrosDoPainel
  // in place, just as an absent one does.
  if (!inicio.empty()) f.inicio = inicio;
  if (!fim.empty()) f.fim = fim;
  if (!unidade.empty()) f.unidade = unidade;
  f.tipo = lower(_agenda_texto(value_of(q, "tipo"), 20));
  f.situacao = lower(_agenda_texto(value_of(q, "situacao"), 20));
  f.especialidade = _agenda_texto(value_of(q, "especialidade"), 80);
  // The list follows what staff did in the PEC; an unreadable PEC, or a
  // client whose queue of PEC sessions is full, still shows the requests as
  // stored, with the note that the PEC could not be read.
  std::map<long long, json> achados;
  std::string pec_erro;
  try {
    const pec::LugarNaFila place = queue_place(r);
    achados = sincronizar_com_pec(r.base).achados;
  } catch (const std::exception& e) {
    // Every failure of the PEC read ends here, a full queue included. `achados` stays empty and
    // the route goes on with the stored requests.
    logger()->warn("Agenda {}: sincronizacao com o PEC indisponivel: {}", r.sufixo, log::safe(e.what()));
    pec_erro = PEC_INDISPONIVEL;
  }
  json painel;
  try {
    painel = painel_de_solicitacoes(r.sufixo, f);
  } catch (const http::Refusal&) {
    // Passed on so that it keeps its own status; the handler below would answer it with 200.
    throw;
  } catch (const std::exception& e) {
    return refusal(failure_text(e, "Falha ao montar o painel de solicitacoes de " + log::safe(r.base),
                                "Não foi possível ler as solicitações."),
                   200);
  }
  // Joins the two reads: `achados` adds to the panel what the PEC returned, and a non-empty
  // `pec_erro` adds the note.
  anotar_painel(r.sufixo, painel, achados, pec_erro);
  painel["regras"] = regras(r.sufixo);
  painel["status"] = true;
  return answer(painel);
}

http::Response agenda_solicitacao_recusar(http::Request& request) {
  const json values = posted_values(request);
  const AgendaRequest r = context_for(request, value_of(values, "base"));
  try {
    // The handler stored on the request: the login, else the user's name.
    std::string por = common::strip(r.login);
    if (por.empty()) por = common::strip(common::to_text(value_of(r.context, "nome_login")));
    // A broken booking rule is answered with its code and reason, while an invalid_argument gets
    // one fixed sentence; both are 422.
    json result = recusar(r.sufixo, value_of(values, "id"), value_of(values, "justificativa"), por);
    logger()->info("Agenda {}: pedido {} recusado por {}", r.sufixo, log::safe(common::to_text(result["protocolo"])),
                   log::safe(r.login));
    result["status"] = true;
    return answer(result);
  } catch (const SolicitacaoRecusada& e) {
    return refusal(e);
  } catch (const std::invalid_argument&) {
    return refusal("Pedido inválido.", 422);
  }
}

// Two answers share this route. With `solicitacao` it returns the timeline of that one request and
// ignores the other filters; without it, a page of events that `antes_de` continues.
http::Response agenda_historico_listar(http::Request& request) {
  const json q = query(request);
  const AgendaRequest r = context_for(request, value_of(q, "base"));
  const std::string solicitacao = common::strip(common::to_text(value_of(q, "solicitacao")));
  if (!solicitacao.empty()) {
    try {
      return answer({{"status", true}, {"eventos", linha_do_tempo(r.sufixo, json(solicitacao))}});
    } catch (const std::invalid_argument&) {
      return refusal("Pedido inválido.", 422);
    }
  }
  std::string entidade = lower(_agenda_texto(value_of(q, "entidade"), 20));
  const std::string profissional = _agenda_texto(value_of(q, "profissional"), 20);
  // Asking for a professional overrides the posted `entidade`: "solicitacao" together with a
  // professional lists "configuracao", and the flag passed to listar, true only for "solicitacao",
  // becomes false.
  if (!profissional.empty()) entidade = "configuracao";
  const std::string antes_de = common::strip(common::to_text(value_of(q, "antes_de")));
  const std::string limite = common::strip(common::to_text(value_of(q, "limite")));
  json page;
  try {
    // Empty texts are passed as null, which keeps "not given" apart from a value that cannot be
    // read; the latter raises invalid_argument and answers 422.
    page = listar(r.sufixo, entidade, profissional, entidade == "solicitacao", antes_de.empty() ? json() : json(antes_de),
                  limite.empty() ? json() : json(limite));
  } catch (const std::invalid_argument&) {
    return refusal("Filtro inválido.", 422);
  }
  page["status"] = true;
  // The list of professionals goes only with the first page; when `antes_de` is present the page
  // already has it.
  if (antes_de.empty()) page["profissionais"] = profissionais_com_historico(r.sufixo);
  return answer(page);
}

// ------------------------------------------------------------------ professional configuration

http::Response agenda_profissional(http::Request& request) {
  const json q = query(request);
  const AgendaRequest r = context_for(request, value_of(q, "base"));
  const auto id = common::whole_number(json(common::to_text(value_of(q, "profissional"))));
  // Zero is refused along with text that is not a number, so the configuration is read only for a
  // real choice.
  if (!id || *id == 0) return refusal("Escolha um profissional.", 422);
  json view = configuracoes_do_profissional(r.sufixo, *id);
  const auto sugerido = servico_sugerido_para_cbo(r.sufixo, _texto(view["cbo"]));
  // The key is present even without a suggestion, as null.
  view["servico_sugerido"] = sugerido ? json(*sugerido) : json();
  view["status"] = true;
  return answer(view);
}

http::Response agenda_configurar(http::Request& request) {
  const json values = posted_values(request);
  // The save replaces the professional's periods: an unreadable body, or
  // blocks that are missing, null or not a list of records, are refused,
  // never read as "no period" (only an empty list withdraws them all).
  routing::require_readable_body(request);
  const AgendaRequest r = context_for(request, value_of(values, "base"));
  const json blocos = value_of(values, "blocos");
  const bool readable = blocos.is_array() && std::all_of(blocos.begin(), blocos.end(), [](const json& bloco) {
                          return bloco.is_object();
                        });
  if (!readable) throw http::Refusal(routing::PARAMETROS_INVALIDOS, 400);
  const json profissional = value_of(values, "profissional");
  try {
    json result = salvar_configuracao(r.sufixo, profissional, blocos, r.login);
    logger()->info("Agenda {}: profissional {} configurado por {} ({} faixa(s), {} periodo(s))", r.sufixo,
                   log::safe(common::to_text(profissional)), log::safe(r.login), result["faixas"].dump(),
                   result["periodos"].dump());
    result["status"] = true;
    return answer(result);
  } catch (const SolicitacaoRecusada& e) {
    return refusal(e);
  } catch (const BlocosSemFaixa&) {
    // Blocks that passed the shape check above but turn out to hold no range get the same 400 as
    // unreadable ones.
    throw http::Refusal(routing::PARAMETROS_INVALIDOS, 400);
  } catch (const std::invalid_argument&) {
    return refusal("Profissional inválido.", 422);
  } catch (const http::Refusal&) {
    // Caught before the general handler, which would turn this refusal into a 500.
    throw;
  } catch (const std::exception& e) {
    return refusal(failure_text(e, "Falha ao configurar agenda em " + log::safe(r.base), "Não foi possível salvar."),
                   500);
  }
}

// ------------------------------------------------------------------ service catalogue

std::vector<std::string> cbo_names(const json& value) {
  // Takes the names as a JSON array or as one text separated by bars: "Enfermeiro| |Dentista"
  // gives two names, since blank pieces of a text are dropped. Array entries are kept as they
  // come, blank or not. Null and other empty values give no names; another kind of value throws.
  std::vector<std::string> out;
  if (value.is_array()) {
    for (const auto& e : value) out.push_back(e.is_string() ? e.get<std::string>() : common::to_text(e));
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    std::size_t start = 0;
    for (;;) {
      const std::size_t bar = text.find('|', start);
      // The last piece has no bar after it, so it runs to the end of the text and the loop stops
      // below. A piece is tested stripped but stored with its blanks.
      const std::string piece = text.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
      if (!common::strip(piece).empty()) out.push_back(piece);
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
  } else if (quorvel::json::truthy(value)) {
    throw std::invalid_argument("Lista de CBOs inválida.");
  }
  return out;
}

http::Response agenda_servicos_listar(http::Request& request) {
  const json q = query(request);
  const AgendaRequest r = context_for(request, value_of(q, "base"));
  const std::string tipo = lower(_agenda_texto(value_of(q, "tipo"), 20));
  json servicos = json::array();
  for (const auto& s : listar_servicos(r.sufixo, tipo)) servicos.push_back(s);
  json cbos = json::array();
  for (const auto& c : cbos_com_agenda(r.sufixo)) cbos.push_back(c);
  return answer({{"status", true}, {"servicos", servicos}, {"cbos", cbos}});
}

http::Response agenda_servicos_salvar(http::Request& request) {
  const json values = posted_values(request);
  // A JSON body that cannot be read is refused as such, never read as a
  // service with no type.
  routing::require_readable_body(request);
  const AgendaRequest r = context_for(request, value_of(values, "base"));
  try {
    return answer({{"status", true}, {"servico", salvar_servico(r.sufixo, values, r.login)}});
  } catch (const std::invalid_argument& e) {
    // The exception's own text is shown to the user here, so an invalid_argument thrown on the way
    // through salvar_servico must carry a sentence fit for the page.
    return refusal(e.what(), 422);
  } catch (const http::Refusal&) {
    throw;
  } catch (const std::exception& e) {
    return refusal(
        failure_text(e, "Falha ao salvar servico da agenda em " + log::safe(r.base), "Não foi possível salvar."), 500);
  }
}

http::Response agenda_servicos_excluir(http::Request& request) {
  const json values = posted_values(request);
  const AgendaRequest r = context_for(request, value_of(values, "base"));
  long long id = 0;
  try {
    id = inteiro_ou_zero(value_of(values, "id"));
  } catch (const std::invalid_argument& e) {
    return refusal(e.what(), 422);  // as the save answers an id that is not an integer
  }
  // An id read as 0 answers that nothing was removed, without calling the catalogue.
  return answer({{"status", true}, {"removidos", id == 0 ? 0 : excluir_servico(r.sufixo, id, r.login)}});
}

http::Response agenda_servicos_semear(http::Request& request) {
  const json values = posted_values(request);
  const AgendaRequest r = context_for(request, value_of(values, "base"));
  json result = semear_consultas_do_cbo(r.sufixo, cbo_names(value_of(values, "cbos")), r.login);
  result["status"] = true;
  return answer(result);
}

http::Response agenda_sigtap(http::Request& request) {
  const json q = query(request);
  const AgendaRequest r = context_for(request, value_of(q, "base"));
  const std::string termo = _agenda_texto(value_of(q, "q"), 80);
  const std::string tipo = lower(_agenda_texto(value_of(q, "tipo"), 20));
  try {
    // The place is held until the answer has been built, which covers the whole search. No limit
    // is passed, so the default of 60 procedures applies.
    const pec::LugarNaFila place = queue_place(r);
    return answer({{"status", true}, {"procedimentos", procurar_no_sigtap(r.sufixo, termo, tipo)}});
  } catch (const common::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    // The state of the client's e-SUS APS connection (none, switched off,
    // busy) is answered in its own words with 200, as the synchronisation
    // of the agenda answers it; any other failure 500.
    return refusal(
        failure_text(e, "Falha ao consultar o SIGTAP de " + log::safe(r.base), "Não foi possível consultar o SIGTAP."),
        db::own_refusal(e) ? 200 : 500);
  }
}

}  // namespace

// The order decides what a caller learns: session first, then access to the page and base, and
// only then whether the client is active. Later steps use the base returned by the access check,
// not the posted `valor`. The login may be empty when the session holds none.
AgendaRequest _agenda_context(http::Request& request, const json& valor) {
  AgendaRequest r;
  r.context = routing::_api_context(request);
  r.base = routing::detail::_require_commercial_page_access(r.context, valor, PAGINA);
  r.sufixo = db::safe_base_suffix(r.base);
  require_active_client(r.base);
  r.login = r.context.is_object() && r.context.contains("login") ? common::to_text(r.context["login"]) : "";
  return r;
}

// Walks the text one UTF-8 character at a time and remembers white space in `blank` instead of
// writing it. The blank is written only when another character follows, so leading and trailing
// runs vanish: "  Ana \t Lima " gives "Ana Lima". Null, false, 0 and other empty values give "".
std::string _agenda_texto(const json& valor, std::size_t limite) {
  if (!quorvel::json::truthy(valor)) return "";
  const std::string text = common::to_text(valor);
  std::string out;
  bool blank = false;
  // Unicode white space is collapsed through the shared trimming rule: each
  // run becomes one blank.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the length of the character. Taking it whole is needed because some
    // Unicode spaces are several bytes long, and a single byte of them would not be recognised as
    // space. At a truncated end substr simply returns what is left.
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    const std::string ch = text.substr(i, len);
    i += len;
    if (common::strip(ch).empty()) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += ch;
  }
  // Cut after collapsing, so blanks that were removed do not use up the limit.
  return common::cut(out, limite);
}

std::string _agenda_url_publica(const http::Request& request, const std::string& token) {
  if (token.empty()) return "";
  std::string base;
  try {
    // Failing to work out the public address does not fail the route: the base becomes empty and
    // the link is answered as the path alone.
    base = routing::public_base_url_from_request(request);
  } catch (...) {
    base.clear();
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The prefix starts with a slash, which is why trailing ones were taken off the base.
  return base + AGENDA_PREFIXO_PUBLICO + "/" + token;
}

std::map<std::string, http::Handler, std::less<>> staff_route_handlers() {
  // The keys must match the names used by the main route table. A new handler is unreachable until
  // it is entered here.
  return {{"agenda_vagas", agenda_vagas},
          {"agenda_sincronizar", agenda_sincronizar},
          {"agenda_salvar", agenda_salvar},
          {"agenda_solicitacoes", agenda_solicitacoes},
          {"agenda_solicitacao_recusar", agenda_solicitacao_recusar},
          {"agenda_historico_listar", agenda_historico_listar},
          {"agenda_regras", agenda_regras},
          {"agenda_regras_salvar", agenda_regras_salvar},
          {"agenda_link", agenda_link},
          {"agenda_link_gerar", agenda_link_gerar},
          {"agenda_link_revogar", agenda_link_revogar},
          {"agenda_profissional", agenda_profissional},
          {"agenda_configurar", agenda_configurar},
          {"agenda_servicos_listar", agenda_servicos_listar},
          {"agenda_servicos_salvar", agenda_servicos_salvar},
          {"agenda_servicos_excluir", agenda_servicos_excluir},
          {"agenda_servicos_semear", agenda_servicos_semear},
          {"agenda_sigtap", agenda_sigtap}};
}

}  // namespace quorvel::booking
