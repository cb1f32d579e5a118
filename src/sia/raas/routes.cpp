/*
 * Turns one page request into one operation and its JSON answer. raas_dispatch settles session,
 * page right, body, token, client and client access in that order, then compares the action name
 * and calls a handler. The settings handlers pass a record from _load_raas_config through
 * normalizar_config_raas and validar_config_raas before writing it back. The three production
 * handlers check year, month and their own inputs, run the generator inside a Snapshot and hand
 * the result to _sia_result. Bad input is answered through recusa, with status 422 unless the
 * caller names another.
 */
#include "sia/raas/routes.hpp"

#include <regex>

#include "auth/audit.hpp"
#include "auth/team_restriction.hpp"
#include "common/http_error.hpp"
#include "common/search_text.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/error_text.hpp"
#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "platform/body_memory.hpp"
#include "platform/json.hpp"
#include "platform/json_memory.hpp"
#include "platform/log.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "sia/bpai/cid10_links.hpp"
#include "sia/bpai/fields.hpp"
#include "sia/bpai/form_reader.hpp"
#include "sia/bpai/pec_search.hpp"
#include "sia/bpai/production_routes.hpp"
#include "sia/bpai/request_rules.hpp"
#include "sia/bpai/routes.hpp"
#include "sia/catalogue/routes.hpp"
#include "sia/catalogue/store.hpp"
#include "sia/raas/catalogue.hpp"
#include "sia/raas/generation.hpp"
#include "sia/raas/payload.hpp"
#include "sia/raas/schema.hpp"

namespace quorvel::sia::raas {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* PAGINA_RAAS = "RAAS";
constexpr const char* BPAI_CID10_TABLE = "bpai_cid10_vinculos";

// The action name held here is compared with the request's action when a JSON body is refused for
// its size, so it must stay equal to the name raas_dispatch tests for the rebuild.
const LimitesFormulario& limites_raas() {
  static const LimitesFormulario l{"regenerate_raas_rows", 20,
                                   "O formulario RAAS excede 65 MiB. O lote permite ate 64 MiB; divida a remessa.",
                                   "O lote RAAS excede o limite de 64 MiB. Divida a remessa para regenerar.",
                                   "Lote ampliado permitido somente para regenerar RAAS."};
  return l;
}

// A context that is not an object is replaced by an empty one, so the team lookup is given an
// object in either case.
std::optional<std::vector<std::string>> equipes_do(const Json& context) {
  return auth::allowed_team_ines(context.is_object() ? context : Json::object());
}

// Keeps two answers apart: no value from equipes_do becomes JSON null, while a list, even an empty
// one, becomes an array. Merging the two would lose the difference for the generator that receives
// it.
Json equipes_json(const Json& context) {
  const auto e = equipes_do(context);
  return e ? Json(*e) : Json();
}

// Builds the audit detail from the generator's own answer, with a default for a missing key: an
// answer without total_pacientes is logged as folhas=0. An answer that is not an object is still
// recorded, but without detail.
void auditar(const char* acao, const Json& context, const std::string& cliente, const Json& resposta) {
  auth::Fields f;
  f.context = &context;
  f.pagina = PAGINA_RAAS;
  f.config = cliente;
  if (resposta.is_object()) {
    f.detalhe = "competencia=" + common::to_text(resposta.value("competencia", Json(""))) +
                " | unidade_id=" + common::to_text(resposta.value("unidade_id", Json(""))) +
                " | folhas=" + common::to_text(resposta.value("total_pacientes", Json(0))) +
                " | acoes=" + common::to_text(resposta.value("total_procedimentos", Json(0))) +
                " | status=" + common::to_text(resposta.value("status", Json(false)));
  }
  auth::record(acao, f);
}

// The refusal shape shared by the handlers: status false, the message, no extra data and HTTP 422
// by default.
http::Response recusa(const std::string& message, int status = 422) {
  return _bpai_json(false, message, Json::object(), status);
}

// Reads a submitted switch after trimming and case folding, so " SIM " counts as true. A word
// outside the list, a blank included, counts as false.
bool verdadeiro(const Json& v) {
  static const std::set<std::string> sim = {"1", "true", "t", "sim", "s", "on"};
  return sim.count(common::casefold(common::strip(common::to_text(v)))) != 0;
}

// Digits are collected first and cut afterwards: "1-15002" becomes "115002" and, with n = 3,
// "115".
std::string primeiros_digitos(const Json& v, std::size_t n) { return _only_digits(v).substr(0, n); }

}  // namespace

// One list drives the SELECT, the INSERT and the update clause, so a new setting needs its name
// here, a column in the table, and a value from normalizar_config_raas, whose result the save
// reads by these same names.
const std::vector<std::string>& _RAAS_CONFIG_CAMPOS() {
  static const std::vector<std::string> c = {
      "nome_orgao_origem", "sigla_orgao_origem", "cgccpf",        "nome_orgao_destino", "indicador_destino",
      "uf_codigo",         "versao_sistema",     "versao_bdsia",  "servico_default",    "classificacao_default",
      "cobertura_esf",     "cnes_esf",           "uso_drogas",    "tipo_droga",         "selvan_api_url",
      "active"};
  return c;
}

// Gives every setting a key, so later lookups by name find one even for a client with nothing
// saved. The values set after the loop repeat the column defaults in _ensure_raas_config_table;
// change both together.
Json _empty_raas_config() {
  Json c = Json::object();
  for (const auto& k : _RAAS_CONFIG_CAMPOS()) c[k] = "";
  c["indicador_destino"] = "M";
  c["versao_sistema"] = "02.35";
  c["servico_default"] = "115";
  c["classificacao_default"] = "002";
  c["cobertura_esf"] = "N";
  c["uso_drogas"] = "N";
  c["active"] = true;
  return c;
}

// Starts from the defaults and overwrites them only when the row with id 1 exists. configured
// tells the two cases apart, since a saved record may hold the same values as the defaults.
RaasConfig _load_raas_config(const std::string& cliente) {
  RaasConfig out;
  out.table = _ensure_raas_config_table(cliente);
  out.config = _empty_raas_config();
  std::string colunas;
  for (const auto& k : _RAAS_CONFIG_CAMPOS()) colunas += (colunas.empty() ? "" : ", ") + db::quote_ident(k);
  const auto row =
      db::fetch_one("SELECT " + colunas + " FROM public." + db::quote_ident(out.table) + " WHERE id = 1 LIMIT 1");
  if (!row) return out;
  out.configured = true;
  for (const auto& k : _RAAS_CONFIG_CAMPOS()) {
    const Json& v = (*row)[k];
    // A null column becomes an empty string, so text settings are strings whatever the row holds;
    // active alone is kept as a boolean.
    out.config[k] = k == "active" ? Json(bool_value(v)) : Json(v.is_null() ? std::string() : common::to_text(v));
  }
  return out;
}

// Needs `armazenado` with the full set of keys, as _load_raas_config returns it, because missing
// fields are read from it by name. Fields fall in two groups: the entity's names, document and
// versions come from the form or a fixed default, while the service codes, coverage, drug use,
// address and active flag can fall back to the stored record.
Json normalizar_config_raas(const Json& form, const Json& armazenado) {
  // Presence decides, not content: a field sent blank clears the stored value, and a field left
  // out keeps it.
  const auto guardado = [&](const char* k) { return form.is_object() && form.contains(k) ? form[k] : armazenado[k]; };
  // Empty values such as null or false become "" instead of their text form, but the number 0
  // stays "0".
  const auto como_texto = [](const Json& v) { return falso(v) && !v.is_number() ? std::string() : common::to_text(v); };
  Json v = Json::object();
  v["nome_orgao_origem"] = common::strip(_form_texto(form, "nome_orgao_origem"));
  v["sigla_orgao_origem"] = _maiusculas(common::strip(_form_texto(form, "sigla_orgao_origem")));
  v["cgccpf"] = _only_digits(_form_ausente(form, "cgccpf") ? Json("") : form["cgccpf"]);
  v["nome_orgao_destino"] = common::strip(_form_texto(form, "nome_orgao_destino"));
  std::string ind = _maiusculas(common::strip(_form_texto(form, "indicador_destino", "M")));
  // The default given to _form_texto does not settle a value made of blanks, which is empty after
  // trimming; it becomes M here.
  if (ind.empty()) ind = "M";
  v["indicador_destino"] = common::cut(ind, 1);
  v["uf_codigo"] = common::cut(_maiusculas(common::strip(_form_texto(form, "uf_codigo"))), 2);
  v["versao_sistema"] = common::strip(_form_texto(form, "versao_sistema", "02.35"));
  v["versao_bdsia"] = common::strip(_form_texto(form, "versao_bdsia"));
  for (const char* k : {"servico_default", "classificacao_default"}) {
    const std::string d = primeiros_digitos(_form_ausente(form, k) ? Json("") : form[k], 3);
    // A code without digits keeps the stored one, so these two fields cannot be cleared by a save.
    // "115/002" in servico_default is stored as "115".
    v[k] = d.empty() ? armazenado[k] : Json(d);
  }
  v["cobertura_esf"] = _maiusculas(common::strip(como_texto(guardado("cobertura_esf"))));
  v["cnes_esf"] = _only_digits(guardado("cnes_esf"));
  v["uso_drogas"] = _maiusculas(common::strip(como_texto(guardado("uso_drogas"))));
  v["tipo_droga"] = _maiusculas(common::strip(como_texto(guardado("tipo_droga"))));
  std::string url = common::strip(como_texto(guardado("selvan_api_url")));
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Trailing slashes are gone by now, so a path can be appended with its own slash without
  // doubling it.
  v["selvan_api_url"] = url;
  // An absent flag keeps the stored state; a present one is read by verdadeiro, so a blank value
  // switches the settings off.
  v["active"] = _form_ausente(form, "active") ? Json(bool_value(armazenado["active"])) : Json(verdadeiro(form["active"]));
  return v;
}

// Expects the output of normalizar_config_raas: the fields read here must exist and be strings, or
// get<std::string> throws. Stops at the first broken rule, so the order of the tests decides which
// message the user sees.
std::string validar_config_raas(const Json& v) {
  for (const char* k : {"nome_orgao_origem", "sigla_orgao_origem", "cgccpf", "nome_orgao_destino"}) {
    if (v[k].get<std::string>().empty()) return "Preencha os dados obrigatorios da entidade RAAS.";
  }
  const std::size_t n = v["cgccpf"].get<std::string>().size();
  // The value holds digits alone by now, so its size is the digit count: 11 for a CPF, 14 for a
  // CNPJ.
  if (n != 11 && n != 14) return "CNPJ/CPF responsavel deve ter 11 ou 14 digitos.";
  const std::string ind = v["indicador_destino"].get<std::string>();
  if (ind != "M" && ind != "E") return "Indicador de destino invalido. Use M ou E.";
  // These limits follow the record's fixed widths and are counted by caracteres. They can be
  // tighter than the columns: versao_sistema has room for 20 in the table but 5 here.
  if (caracteres(v["nome_orgao_origem"]) > 30 || caracteres(v["sigla_orgao_origem"]) > 6 ||
      caracteres(v["nome_orgao_destino"]) > 40 || caracteres(v["versao_sistema"]) > 5 ||
      caracteres(v["versao_bdsia"]) > 7) {
    return "Os dados da entidade excedem os tamanhos do cabecalho oficial RAAS (30/6/40/5/7).";
  }
  // Runs after upper-casing, so "a1" typed by the user arrives as "A1" and passes. An empty type
  // is allowed and skips the pattern.
  static const std::regex tipo("^[A-Z0-9]{1,3}$");
  const std::string t = v["tipo_droga"].get<std::string>();
  if (!t.empty() && !std::regex_match(t, tipo)) {
    return "Tipo de droga deve conter ate tres codigos alfanumericos do leiaute.";
  }
  return "";
}

// Loads the stored record first, both for the fields the form leaves out and for the table name.
// Nothing is written when a rule fails.
http::Response _save_raas_config(const std::string& cliente, const Json& form) {
  const RaasConfig atual = _load_raas_config(cliente);
  const Json v = normalizar_config_raas(form, atual.config);
  const std::string erro = validar_config_raas(v);
  if (!erro.empty()) return recusa(erro);
  std::string colunas, valores, atualiza;
  db::Params params;
  int i = 0;
  for (const auto& k : _RAAS_CONFIG_CAMPOS()) {
    const std::string c = db::quote_ident(k);
    colunas += ", " + c;
    // The placeholder number and the parameter grow in the same pass, which keeps $n bound to the
    // n-th field. The id and the timestamp are literals and take no number.
    valores += ", $" + std::to_string(++i);
    atualiza += c + " = EXCLUDED." + c + ", ";
    params.push_back(db::Param::from_json(v[k]));
  }
  // The fixed id 1 makes the first save an insert and later ones an update of that same row, in
  // line with the table's CHECK (id = 1). On an update created_at is left alone.
  db::execute("INSERT INTO public." + db::quote_ident(atual.table) + " (id" + colunas + ", updated_at) VALUES (1" +
                  valores + ", CURRENT_TIMESTAMP) ON CONFLICT (id) DO UPDATE SET " + atualiza +
                  "updated_at = CURRENT_TIMESTAMP",
              params);
  // Read back from the table, so the answer shows what was stored and configured is now taken from
  // the row itself.
  const RaasConfig c = _load_raas_config(cliente);
  return _bpai_json(true, "Configuracao RAAS salva com sucesso.",
                    {{"table", c.table}, {"configured", c.configured}, {"config", c.config}});
}

// Checks the period and the unit before the generator starts. Only http::Refusal is turned into an
// answer here; other exceptions pass to the caller.
http::Response _run_raas_generation(const std::string& cliente, const Json& form, const Json& context) {
  const long long ano = _form_int(form, "ano"), mes = _form_int(form, "mes"), unidade = _form_int(form, "unidade_id");
  if (ano < 2000 || ano > 2100) return recusa("Informe um ano valido para gerar o RAAS.");
  if (mes < 1 || mes > 12) return recusa("Informe um mes valido para gerar o RAAS.");
  if (unidade <= 0) return recusa("Selecione uma unidade de saude para gerar o RAAS.");
  // Takes the first name unless it is blank after trimming, then the second. A form with srv = " "
  // and servico_default = "115" therefore gives "115".
  const auto primeiro = [&](const char* a, const char* b) {
    const std::string x = common::strip(_form_texto(form, a));
    return x.empty() ? common::strip(_form_texto(form, b)) : x;
  };
  Json registro = Json::object();
  registro["cliente"] = cliente;
  registro["ano"] = ano;
  registro["mes"] = mes;
  registro["unidade_id"] = unidade;
  registro["srv"] = primeiro("srv", "servico_default");
  registro["clf"] = primeiro("clf", "classificacao_default");
  registro["allowed_team_ines"] = equipes_json(context);
  RespostaGeracao resposta;
  try {
    const GerarRaasRequest pedido = GerarRaasRequest::from_json(registro);
    // Must be declared before gerar_raas is called and stay in the same block: it is destroyed at
    // the end of the try, once the result has been assigned.
    Snapshot pin(cliente);
    resposta = gerar_raas(pedido);
  } catch (const http::Refusal& e) {
    return _bpai_refusal(e);
  }
  // A refusal has already returned, so it leaves no audit entry. An answer whose own status is
  // false is recorded, with that status in the detail.
  auditar("raas_gerar", context, cliente, resposta.body);
  return _sia_result(std::move(resposta), cliente, "raas");
}

// Rebuilds the ignored list for the procedures of an earlier selection, which the page sends back.
// Unlike generation and rebuild, it writes no audit entry.
http::Response _run_raas_ignored_rows(const std::string& cliente, const Json& form, const Json& context) {
  const long long ano = _form_int(form, "ano"), mes = _form_int(form, "mes"), unidade = _form_int(form, "unidade_id");
  if (ano < 2000 || ano > 2100 || mes < 1 || mes > 12 || unidade <= 0) {
    return recusa("Informe unidade e competencia validas para consultar os ignorados.");
  }
  Json lista = form.is_object() && form.contains("ignored_query_procedures") ? form["ignored_query_procedures"] : Json();
  // A form field can carry the list as JSON text, so a string is parsed first. Text that does not
  // parse becomes null and fails the array test below.
  if (lista.is_string()) {
    const auto lido = quorvel::json::parse_bounded(lista.get<std::string>());
    lista = lido ? *lido : Json();
  }
  static const std::regex dez("^[0-9]{10}$");
  // One bad element spoils the whole list: ["0301080208", "123"] is refused because "123" lacks
  // ten digits. An empty array passes.
  bool valida = lista.is_array();
  for (const Json& c : valida ? lista : Json::array()) {
    if (!c.is_string() || !std::regex_match(c.get<std::string>(), dez)) valida = false;
  }
  if (!valida) return recusa("A consulta original dos ignorados nao esta disponivel. Gere novamente a selecao.");
  Json resultado;
  try {
    Snapshot pin(cliente);
    resultado = listar_raas_ignorados(cliente, ano, mes, unidade, equipes_json(context), lista);
  } catch (const http::Refusal& e) {
    return _bpai_refusal(e);
  } catch (const std::exception& e) {
    return recusa(db::user_error_text(e, *log::channel("gerar_raas_esus"), "Falha ao listar os ignorados do RAAS"));
  }
  return _sia_result({200, std::move(resultado)}, cliente, "raas");
}

// Rebuilds the production from rows edited on the page. The rows may belong to the form
// (lidas.lista) or have been decoded into `lidas`, and `lidas` must outlive the reference `rows`
// taken from it.
http::Response _run_raas_rows_regeneration(const std::string& cliente, const Json& form, const Json& context,
                                           const Formulario* origem) {
  const long long ano = _form_int(form, "ano"), mes = _form_int(form, "mes");
  if (ano < 2000 || ano > 2100) return recusa("Informe um ano valido para gerar o RAAS.");
  if (mes < 1 || mes > 12) return recusa("Informe um mes valido para gerar o RAAS.");
  LinhasEditadas lidas = _ler_linhas_editadas(form, origem, "RAAS");
  if (!lidas.recusa.empty()) return recusa(lidas.recusa, lidas.status);
  const Json& rows = lidas.linhas();
  Json resultado;
  try {
    // Comes before the regeneration slot and the Snapshot are taken, so rows outside the permitted
    // scope are refused without holding either. It must also precede the call below, which may
    // move the rows away.
    _validate_sia_rows_scope(rows, cliente, "raas", form, context);
    // The unit the rows' scope was checked against, its identifier kept as text.
    const UnidadeSelecionada unidade{_form_texto(form, "unidade_id"), _form_texto(form, "unidade_cnes"),
                                     _form_texto(form, "unidade_nome")};
    // Held until the try block ends, so it covers the whole rebuild and is released on an
    // exception as well.
    const VagaDeRegeneracao vaga;
    Snapshot pin(cliente);
    // Rows decoded here are handed over; the form's own list is copied.
    resultado = gerar_raas_from_rows(cliente, static_cast<int>(ano), static_cast<int>(mes),
                                     lidas.lista ? *lidas.lista : std::move(lidas.rows), unidade,
                                     common::strip(_form_texto(form, "srv")), common::strip(_form_texto(form, "clf")),
                                     equipes_json(context));
  } catch (const http::Refusal& e) {
    return _bpai_refusal(e);
  } catch (const common::UserError& e) {
    // This message is shown as written, so the handler stands before the general one, which would
    // pass it through db::user_error_text.
    return recusa(e.what(), 500);
  } catch (const std::exception& e) {
    const auto channel = log::channel("gerar_raas_esus");
    const std::string shown = db::user_error_text(e, *channel, "Erro inesperado ao regenerar RAAS");
    return recusa("Erro inesperado ao gerar RAAS: " + shown, 500);
  }
  auditar("raas_regenerar", context, cliente, resultado);
  return _sia_result({200, std::move(resultado)}, cliente, "raas");
}

// The order of the checks matters: the declared size comes before anything else, the client is
// resolved from the form, and access to that client is tested before any action runs. A new action
// belongs below that access check.
http::Response raas_dispatch(http::Request& request) {
  recusar_formulario_declarado_grande(request, limites_raas());
  const Json context = routing::_api_context(request);
  // The page's right depends on the session alone: checked before any of the
  // body is read, whatever its kind (a multipart body's reader would speak
  // first otherwise).
  routing::detail::_require_commercial_page_right(context, PAGINA_RAAS);
  Formulario f;
  if (request.headers.value("content-type").find("application/json") != std::string::npos) {
    // A JSON body is built into a value only with the form's token (in the
    // header, or a text member of the body, read without building the rest).
    const Json antes = quorvel::json::top_level_texts(request.body, {"csrf_token", "action"});
    // Checked on the extracted texts, so a request without a valid token is turned away before the
    // full JSON value is built in memory.
    routing::require_csrf_token(request, antes);
    std::optional<Json> lido;
    try {
      lido = quorvel::json::parse_bounded(request.body);
    } catch (const http::MemoryRefusal& e) {
      // Two causes share this exception: a body too large for the limits gives 413, and any other
      // memory refusal gives 503, which tells the client to try later.
      if (!e.too_large()) return recusa(SERVIDOR_OCUPADO, 503);
      const bool regenera = common::strip(antes.value("action", "")) == limites_raas().acao_regenerar;
      return recusa(regenera ? LOTE_GRANDE_DEMAIS : e.what(), 413);
    }
    // Swapping with an empty string releases the buffer, which clear() need not do. From here on
    // request.body is empty and the parsed form is the only source.
    std::string().swap(request.body);
    // Text that does not parse, or a JSON value other than an object, leaves the form's fields as
    // they were initialised.
    if (lido && lido->is_object()) f.campos = std::move(*lido);
  } else {
    if (request.form_encoded()) {
      // An ordinary form likewise (a multipart body is read as it arrives,
      // under the reader's bounds, and its token checked once read).
      routing::require_csrf_token(request, http::form_texts(request.body, {"csrf_token"}));
    }
    f = ler_formulario_sia(request, limites_raas());
  }
  const Json& form = f.campos;
  // Tests the form finally read. For a multipart body this is the first token check; for the other
  // kinds it repeats the early one on the complete fields.
  routing::require_csrf_token(request, form);
  std::string acao = common::strip(_form_texto(form, "action"));
  // A request that names no action asks for a generation.
  if (_form_ausente(form, "action")) acao = "gerar_raas";

  std::string cliente;
  try {
    cliente = _bpai_cliente(context, _form_ausente(form, "cliente") ? Json("") : form["cliente"]);
  } catch (const common::InvalidValue& e) {
    return recusa(e.what());
  }
  // The earlier test covered the page alone; this one needs the resolved client, so it cannot move
  // above _bpai_cliente.
  routing::detail::_require_commercial_page_access(context, cliente, PAGINA_RAAS);

  std::string q = _form_texto(form, "q");
  if (q.empty()) q = _form_texto(form, "term");
  // Applied whatever the action, so an overlong q is refused even on a request that does not
  // search.
  if (common::search_too_long(q)) return recusa(common::BUSCA_LONGA, 400);
  // Turns an exception from the wrapped operation into a refusal with a readable message. The
  // parameter f is that operation and hides the form f inside this lambda.
  const auto guardado = [&](auto&& f) -> http::Response {
    try {
      return f();
    } catch (const std::exception& e) {
      return recusa(db::user_error_text(e, *log::channel("gerar_raas_esus"), "Falha numa acao do RAAS"));
    }
  };
  if (acao == "list_unidades" || acao == "search_unidades") {
    return guardado([&] {
      const Json unidades = _search_esus_unidades(cliente, q, "raas");
      // The same list goes out under two keys, so callers may read either name.
      return _bpai_json(true, "Unidades carregadas.", {{"results", unidades}, {"unidades", unidades}});
    });
  }
  if (acao == "get_config" || acao == "load_config") {
    return guardado([&] {
      const RaasConfig c = _load_raas_config(cliente);
      return _bpai_json(true, "Configuracao RAAS carregada.",
                        {{"table", c.table}, {"configured", c.configured}, {"config", c.config}});
    });
  }
  if (acao == "save_config") return _save_raas_config(cliente, form);
  CatalogueCaller caller{context, routing::_request_ip(request)};
  // An empty result means the action is not a catalogue one, and the comparisons go on below. An
  // uploaded file is passed as a pointer into f, null when there is none, and so is valid only
  // while f lives.
  if (auto r = handle_catalogue_action(acao, INSTRUMENTO_RAAS, cliente, form, f.arquivo ? &*f.arquivo : nullptr, caller)) {
    return *r;
  }
  if (acao == "list_bpai_cid10_competencia" || acao == "list_cid10_competencia") {
    return guardado([&] {
      return _bpai_json(true, "CID-10 informados na competencia carregados.",
                        _scoped_sia_cid10(cliente, form, context, "raas"));
    });
  }
  if (acao == "update_bpai_cid10" || acao == "update_cid10") {
    return guardado([&] {
      return _bpai_json(true, "CID-10 atualizado com sucesso.",
                        {{"item", _update_scoped_sia_cid10(cliente, form, context, "raas")},
                         {"table", BPAI_CID10_TABLE}});
    });
  }
  if (acao == "gerar_raas") return _run_raas_generation(cliente, form, context);
  if (acao == "list_ignored_rows") return _run_raas_ignored_rows(cliente, form, context);
  if (acao == "regenerate_raas_rows") return _run_raas_rows_regeneration(cliente, form, context, &f);
  // Reached by an action name that matched no branch above, the catalogue included.
  return recusa("Ação inválida.", 400);
}

}  // namespace quorvel::sia::raas
