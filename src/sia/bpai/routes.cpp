/*
 * Answers the BPA-I page through one handler, bpai_save_config, which reads a form, settles the
 * client and branches on the `action` field. Declared size, page right, CSRF token and client
 * access are checked in that order before the first action runs. Configuration is normalised,
 * validated, stored and then read back, while the saved procedure lists are replaced as a whole.
 * The form helpers reduce loose input (null, blank, "key[]", JSON inside text) to plain texts and
 * ten-digit codes, and the answers written here are put together by _bpai_json.
 */
#include "sia/bpai/routes.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <set>

#include "auth/session_context.hpp"
#include "common/http_error.hpp"
#include "common/search_text.hpp"
#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/error_text.hpp"
#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "db/scope.hpp"
#include "pec/request_queue.hpp"
#include "platform/json.hpp"
#include "platform/multipart.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "sia/bpai/cid10_links.hpp"
#include "sia/bpai/fields.hpp"
#include "sia/bpai/log.hpp"
#include "sia/bpai/form_reader.hpp"
#include "sia/bpai/production_routes.hpp"
#include "sia/bpai/pec_search.hpp"
#include "sia/bpai/schema.hpp"
#include "sia/bpai/search.hpp"
#include "sia/catalogue/routes.hpp"

namespace quorvel::sia {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* PAGINA_BPAI = "BPA-I";


// The early check of the declared size and the form reader are given this same object, so both
// judge a request by the same bounds and answer in the same texts.
const LimitesFormulario& limites_bpai() {
  static const LimitesFormulario l{"regenerate_bpa_rows", routing::FORM_VALUES_MAX_FIELDS,
                                   "O formulario BPA-I excede 65 MiB. O lote permite ate 64 MiB; divida a remessa.",
                                   "O lote BPA-I excede o limite de 64 MiB. Divida a remessa para regenerar.",
                                   "Lote ampliado permitido somente para regenerar BPA-I."};
  return l;
}

// Loading also passes through _ensure_bpa_table, so a failure there is answered here like a failed
// read, with status 500.
http::Response carregar(const std::string& cliente) {
  try {
    const BpaConfig c = _load_bpa_config(cliente);
    return _bpai_json(true, "Configuracao BPA carregada.",
                      {{"table", c.table}, {"configured", c.configured}, {"config", c.config}});
  } catch (const common::UserError& e) {
    return _bpai_json(false, std::string("Erro ao carregar configuracao BPA: ") + e.what(), Json::object(), 500);
  } catch (const std::exception& e) {
    return _bpai_json(false, "Erro ao carregar configuracao BPA: " +
                                 db::user_error_text(e, *bpai_log(), "Erro ao carregar configuracao BPA"),
                      Json::object(), 500);
  }
}

// Nothing is caught here: a database failure leaves as an exception, while invalid values are
// answered with 422 before the write.
http::Response salvar(const std::string& cliente, const Json& form) {
  const std::string table = _ensure_bpa_table(cliente);
  const Json v = normalizar_config_bpa(form);
  const std::string erro = validar_config_bpa(v);
  if (!erro.empty()) return _bpai_json(false, erro, Json::object(), 422);
  // The table holds a client's configuration in the single row with id 1, the one _load_bpa_config
  // reads, so a second save overwrites the first. The table name cannot be a bound parameter and
  // is quoted as an identifier; the values are bound.
  db::execute(
      "INSERT INTO public." + db::quote_ident(table) +
          " (id, nome_orgao_origem, sigla_orgao_origem, cgccpf, nome_orgao_destino, indicador_destino, "
          "versao_sistema, selvan_api_url, active, updated_at) "
          "VALUES (1, $1, $2, $3, $4, $5, $6, $7, $8, CURRENT_TIMESTAMP) "
          "ON CONFLICT (id) DO UPDATE SET nome_orgao_origem = EXCLUDED.nome_orgao_origem, "
          "sigla_orgao_origem = EXCLUDED.sigla_orgao_origem, cgccpf = EXCLUDED.cgccpf, "
          "nome_orgao_destino = EXCLUDED.nome_orgao_destino, indicador_destino = EXCLUDED.indicador_destino, "
          "versao_sistema = EXCLUDED.versao_sistema, selvan_api_url = EXCLUDED.selvan_api_url, "
          "active = EXCLUDED.active, updated_at = CURRENT_TIMESTAMP",
      {v["nome_orgao_origem"].get<std::string>(), v["sigla_orgao_origem"].get<std::string>(),
       v["cgccpf"].get<std::string>(), v["nome_orgao_destino"].get<std::string>(),
       v["indicador_destino"].get<std::string>(), v["versao_sistema"].get<std::string>(),
       v["selvan_api_url"].get<std::string>(), v["active"].get<bool>()});
  // Read back from the table so that the page shows what was stored, after trimming and
  // upper-casing, and not what was typed.
  const BpaConfig c = _load_bpa_config(cliente);
  return _bpai_json(true, "Configuracao BPA salva com sucesso.",
                    {{"table", table}, {"configured", c.configured}, {"config", c.config}});
}

http::Response listar_proceds(const std::string& cliente) {
  const std::string table = _ensure_bpai_proceds_table(cliente);
  const Json todos = _proceds_salvos(table);
  Json considerar = Json::array(), ignorar = Json::array();
  // Whatever is not "i" goes to the considered list; that is right only because _proceds_salvos
  // returns no other type than "c" and "i".
  for (const Json& r : todos) (r["tipo"] == "i" ? ignorar : considerar).push_back(r);
  return _bpai_json(true, "Procedimentos salvos carregados.",
                    {{"table", table},
                     {"procedimentos", todos},
                     {"procedimentos_considerar", considerar},
                     {"procedimentos_ignorar", ignorar},
                     {"total_considerar", considerar.size()},
                     {"total_ignorar", ignorar.size()}});
}

// Whether a list field holds JSON text that cannot be read as a list: saved
// as "no codes", it would wipe the saved lists.
bool lista_ilegivel(const Json& form, const std::string& key) {
  // Both spellings are examined, although _form_list reads just one of them, so an unreadable text
  // under either refuses the save.
  for (const std::string& k : {key, key + "[]"}) {
    if (!form.contains(k)) continue;
    const Json& v = form[k];
    // A single value is wrapped as a list of one, so repeated fields and lone ones take the same
    // path.
    for (const Json& e : v.is_array() ? v : Json::array({v})) {
      if (!e.is_string()) continue;
      const std::string t = common::strip(e.get<std::string>());
      // Only text that opens with "[" claims to be a JSON list; plain codes and blanks are left to
      // _form_list.
      if (t.empty() || t[0] != '[') continue;
      const auto parsed = quorvel::json::parse_bounded(t);
      // A list of two codes cut off before its closing bracket would otherwise reach _form_list as
      // one run of 20 digits, fail its length test and be saved as no codes.
      if (!parsed || !parsed->is_array()) return true;
    }
  }
  return false;
}

http::Response salvar_proceds(const std::string& cliente, const Json& form) {
  // Must run before _salvar_proceds, which empties the table first.
  if (lista_ilegivel(form, "procedimentos_considerar") || lista_ilegivel(form, "procedimentos_ignorar")) {
    return _bpai_json(false, routing::PARAMETROS_INVALIDOS, Json::object(), 400);
  }
  const std::string table = _ensure_bpai_proceds_table(cliente);
  const auto considerar = _form_list(form, "procedimentos_considerar");
  const auto ignorar = _form_list(form, "procedimentos_ignorar");
  std::vector<std::string> todos;
  for (const auto* lista : {&considerar, &ignorar}) {
    for (const auto& c : *lista) {
      if (std::find(todos.begin(), todos.end(), c) == todos.end()) todos.push_back(c);
    }
  }
  _salvar_proceds(table, considerar, ignorar);
  const auto registros = [](const std::vector<std::string>& codigos, const char* tipo) {
    Json out = Json::array();
    // The label is the bare code because _salvar_proceds stores an empty name, which also makes
    // the listing show the code alone.
    for (const auto& c : codigos) out.push_back({{"co_proced", c}, {"tipo", tipo}, {"text", c}});
    return out;
  };
  Json missing = Json::array();
  for (const auto& c : todos) {
    if (c.size() != 10) missing.push_back(c);
  }
  return _bpai_json(true, "Listas de procedimentos salvas.",
                    {{"table", table},
                     {"procedimentos_considerar", registros(considerar, "c")},
                     {"procedimentos_ignorar", registros(ignorar, "i")},
                     {"missing", missing}});
}

}  // namespace

// The refusal's own status is passed on, so the page can tell a 403 from a 422.
http::Response _bpai_refusal(const http::Refusal& refusal) {
  return _bpai_json(false, common::refusal_text(refusal), Json::object(), refusal.status());
}

http::Response _bpai_json(bool status, const std::string& message, const Json& extra, int status_code) {
  Json payload = {{"status", status}, {"message", message}};
  // Extras are set after the two base keys, so one named "status" or "message" would replace the
  // base value. The ordered object keeps the base keys first in the text.
  for (const auto& [k, v] : extra.items()) payload[k] = v;
  http::Response r;
  r.status = status_code;
  r.headers.set("Content-Type", "application/json; charset=utf-8");
  r.headers.set("Cache-Control", "no-store");
  r.body = quorvel::json::dumps(payload);
  return r;
}

// Absent means no such key, null or the empty string. Blanks, false and 0 count as sent, so
// callers that care about blanks strip the text themselves.
bool _form_ausente(const Json& form, const char* key) {
  if (!form.is_object() || !form.contains(key)) return true;
  const Json& v = form[key];
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty());
}

// `padrao` replaces absent values only: a field holding one blank comes back as that blank.
std::string _form_texto(const Json& form, const char* key, const char* padrao) {
  return _form_ausente(form, key) ? std::string(padrao) : common::to_text(form[key]);
}

// Works on Unicode characters, so "ç" becomes "Ç", and with the root locale the result does not
// depend on the server's language. The text can grow: "ß" becomes "SS".
std::string _maiusculas(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string _only_digits(const Json& value) {
  const std::string s = texto_ou_vazio(value);
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    const int32_t start = i;
    UChar32 c;
    // U8_NEXT moves `i` past one character and sets `c` negative for malformed bytes; those are
    // given no numeric type and dropped.
    U8_NEXT(bytes, i, len, c);
    const int tipo = c < 0 ? U_NT_NONE : u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE);
    // Digit-like characters such as "²" pass as well; fractions such as "½" have another numeric
    // type and are left out.
    if (tipo == U_NT_DECIMAL || tipo == U_NT_DIGIT) {
      out.append(s, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

// Accepts a lone value, a list, or a text holding a JSON list, even one inside another, and
// flattens them into one list of codes. `form` is looked up by key, and a form without either
// spelling gives an empty list.
std::vector<std::string> _form_list(const Json& form, const std::string& key) {
  // A key sent as null counts as absent: the "key[]" spelling is read then.
  Json valor;
  if (form.contains(key) && !form[key].is_null()) {
    valor = form[key];
  } else if (form.contains(key + "[]")) {
    valor = form[key + "[]"];
  }
  std::vector<Json> pendentes;
  if (valor.is_array()) {
    for (const Json& v : valor) pendentes.push_back(v);
  } else if (!valor.is_null()) {
    pendentes.push_back(valor);
  }
  std::vector<std::string> out;
  // Goes by index because decoded lists are appended to `pendentes` during the walk, which would
  // invalidate iterators.
  for (std::size_t i = 0; i < pendentes.size(); ++i) {
    // A copy, not a reference: the appends below may move the vector's storage.
    const Json v = pendentes[i];
    if (v.is_string()) {
      const std::string t = common::strip(v.get<std::string>());
      if (!t.empty() && t[0] == '[') {
        if (auto parsed = quorvel::json::parse_bounded(t); parsed && parsed->is_array()) {
          // Decoded entries join the end of the queue, so the order can change: A, "[B, C]", D is
          // read as A, D, B, C.
          for (const Json& e : *parsed) pendentes.push_back(e);
          continue;
        }
      }
    }
    const std::string codigo = _only_digits(v);
    // Other lengths are dropped without an error. A repeated code keeps its first position.
    if (codigo.size() == 10 && std::find(out.begin(), out.end(), codigo) == out.end()) out.push_back(codigo);
  }
  return out;
}

Json _proceds_salvos(const std::string& table) {
  Json out = Json::array();
  // The label reads "code - name", or only the code when the name is null or empty. Ordering by
  // type puts the "c" rows before the "i" rows.
  for (auto& r : db::fetch_all("SELECT co_proced, tipo, co_seq_dim_procedimento, no_procedimento, active, "
                               "co_proced || CASE WHEN COALESCE(no_procedimento, '') <> '' THEN ' - ' || "
                               "no_procedimento ELSE '' END AS text FROM public." +
                               db::quote_ident(table) +
                               " WHERE active IS TRUE AND tipo IN ('c', 'i') ORDER BY tipo, co_proced")) {
    out.push_back(std::move(r));
  }
  return out;
}

// Replaces the saved lists instead of merging them: codes in neither list disappear, and two empty
// lists leave the table empty. Callers must therefore have ruled out unreadable input beforehand.
void _salvar_proceds(const std::string& table, const std::vector<std::string>& considerar,
                     const std::vector<std::string>& ignorar) {
  const std::string quoted = "public." + db::quote_ident(table);
  db::cursor(true, [&](db::Cursor& cur) {
    cur.execute("TRUNCATE TABLE " + quoted);
    // A code present in both lists is stored twice, once per type, because the conflict key is the
    // pair of code and type.
    for (const auto& [codigos, tipo] : {std::pair{&considerar, "c"}, std::pair{&ignorar, "i"}}) {
      for (const std::string& c : *codigos) {
        // The conflict clause turns a code repeated within one list into an update, where a plain
        // insert would break the unique key.
        cur.execute("INSERT INTO " + quoted +
                        " (co_proced, tipo, no_procedimento, active, updated_at) VALUES ($1, $2, '', TRUE, "
                        "CURRENT_TIMESTAMP) ON CONFLICT (co_proced, tipo) DO UPDATE SET no_procedimento = "
                        "EXCLUDED.no_procedimento, active = TRUE, updated_at = CURRENT_TIMESTAMP",
                    {c, std::string(tipo)});
      }
    }
  });
}

// Blanks are stripped before the test, so a client of spaces falls back to the session's base like
// an empty one. The result still has to pass _require_context_base.
std::string _bpai_cliente(const Json& context, const Json& raw) {
  Json valor = raw;
  if (valor.is_string()) valor = common::strip(valor.get<std::string>());
  // `context` is const, and operator[] on a missing key of a const object is undefined, hence the
  // contains test.
  if (falso(valor)) valor = context.contains("base_suffix") ? context["base_suffix"] : Json("");
  return routing::_require_context_base(context, valor);
}

// What the page shows before a first save. The "M" and "TALVANE" here match the defaults in
// normalizar_config_bpa and are to be changed together with them.
Json _empty_bpa_config() {
  return {{"nome_orgao_origem", ""}, {"sigla_orgao_origem", ""}, {"cgccpf", ""},        {"nome_orgao_destino", ""},
          {"indicador_destino", "M"}, {"versao_sistema", "TALVANE"}, {"selvan_api_url", ""}, {"active", false}};
}

// Without a row of id 1 the defaults come back with `configured` false, so callers tell "never
// saved" from saved values by that flag and not by empty fields.
BpaConfig _load_bpa_config(const std::string& cliente) {
  BpaConfig out;
  out.table = _ensure_bpa_table(cliente);
  out.config = _empty_bpa_config();
  const auto row = db::fetch_one("SELECT nome_orgao_origem, sigla_orgao_origem, cgccpf, nome_orgao_destino, "
                                 "indicador_destino, versao_sistema, selvan_api_url, active FROM public." +
                                 db::quote_ident(out.table) + " WHERE id = 1 LIMIT 1");
  if (!row) return out;
  out.configured = true;
  for (const char* k : {"nome_orgao_origem", "sigla_orgao_origem", "cgccpf", "nome_orgao_destino", "selvan_api_url"}) {
    out.config[k] = common::to_text((*row)[k]);
  }
  const std::string ind = falso((*row)["indicador_destino"]) ? "M" : common::to_text((*row)["indicador_destino"]);
  const std::string cortado = common::cut(_maiusculas(common::strip(ind)), 1);
  // Brings stored text to one upper-case letter, so " estadual" loads as "E"; a text of blanks
  // only falls back to "M". The letter is not checked against M and E here.
  out.config["indicador_destino"] = cortado.empty() ? "M" : cortado;
  out.config["versao_sistema"] =
      falso((*row)["versao_sistema"]) ? std::string("TALVANE") : common::to_text((*row)["versao_sistema"]);
  // Only a boolean true counts as active; null or a value of another type loads as false.
  out.config["active"] = (*row)["active"].is_boolean() && (*row)["active"].get<bool>();
  return out;
}

// Brings the form to the shape validar_config_bpa and the insert expect: every key is present,
// `active` is a boolean and the rest are strings.
Json normalizar_config_bpa(const Json& form) {
  Json v = Json::object();
  v["nome_orgao_origem"] = common::strip(_form_texto(form, "nome_orgao_origem"));
  v["sigla_orgao_origem"] = _maiusculas(common::strip(_form_texto(form, "sigla_orgao_origem")));
  // Punctuation goes before the length is validated: "11.111.111/1111-11" becomes 14 digits.
  v["cgccpf"] = _only_digits(_form_ausente(form, "cgccpf") ? Json("") : form["cgccpf"]);
  v["nome_orgao_destino"] = common::strip(_form_texto(form, "nome_orgao_destino"));
  std::string ind = _maiusculas(common::strip(_form_texto(form, "indicador_destino", "M")));
  // The default passed above covers an absent field; this one covers a field of blanks, which is
  // empty only after stripping.
  if (ind.empty()) ind = "M";
  // Keeps the first character, so "municipal" is stored as "M", while "x" stays "X" and is refused
  // by the validation.
  v["indicador_destino"] = common::cut(ind, 1);
  v["versao_sistema"] = _maiusculas(common::strip(_form_texto(form, "versao_sistema", "TALVANE")));
  std::string url = common::strip(_form_texto(form, "selvan_api_url"));
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Trailing slashes are gone by now, so "api//" is stored as "api".
  v["selvan_api_url"] = url;
  // An absent or empty field counts as active. A field that is sent has to be exactly "1": the
  // text "on" gives false.
  v["active"] = _form_texto(form, "active", "1") == "1";
  return v;
}

// Expects the output of normalizar_config_bpa, since it reads the keys as strings without testing
// that they exist. An empty return means valid; otherwise the first broken rule is returned as the
// message.
std::string validar_config_bpa(const Json& v) {
  for (const char* k : {"nome_orgao_origem", "sigla_orgao_origem", "cgccpf", "nome_orgao_destino"}) {
    if (v[k].get<std::string>().empty()) return "Preencha os dados obrigatorios da entidade.";
  }
  std::size_t n = 0;
  // Counts characters and not bytes, because _only_digits also keeps digits of other scripts:
  // eleven two-byte digits are 22 bytes and still count as 11.
  for (char c : v["cgccpf"].get<std::string>()) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (n != 11 && n != 14) return "CNPJ/CPF responsavel deve ter 11 ou 14 digitos.";
  const std::string ind = v["indicador_destino"].get<std::string>();
  if (ind != "M" && ind != "E") return "Indicador de destino invalido. Use M ou E.";
  return "";
}

http::Response bpai_save_config(http::Request& request) {
  // Comes first, so that a body declared too large is turned away before the session is looked at
  // or the body is parsed.
  recusar_formulario_declarado_grande(request, limites_bpai());
  const Json context = routing::_api_context(request);
  // The page's right depends on the session alone: it is checked before any
  // of the body is read, whatever its kind, so that a user without it gets
  // the same refusal for a form, a JSON body and a multipart one (whose
  // reader's bounds would speak first otherwise).
  routing::detail::_require_commercial_page_right(context, PAGINA_BPAI);
  if (request.form_encoded()) {
    // An ordinary form is built only with the form's token (in the header,
    // or a field of the body read without building the rest). A multipart
    // body carries its token among its parts: it is read as it arrives,
    // under the reader's bounds, and the token checked once read.
    routing::require_csrf_token(request, http::form_texts(request.body, {"csrf_token"}));
  }
  // `f` owns the fields and the uploaded file. `form` and the pointers passed on below lead into
  // it, so it has to live until the action has answered.
  Formulario f = ler_formulario_sia(request, limites_bpai());
  const Json& form = f.campos;
  // Runs for every kind of body. For multipart and JSON it is the first token check; an ordinary
  // form passes it a second time, now with its fields built.
  routing::require_csrf_token(request, form);
  const std::string acao = common::strip(_form_texto(form, "action"));

  std::string cliente;
  try {
    // Only InvalidValue is turned into a 422 here; other exceptions leave the handler.
    cliente = _bpai_cliente(context, _form_ausente(form, "cliente") ? Json("") : form["cliente"]);
  } catch (const common::InvalidValue& e) {
    return _bpai_json(false, e.what(), Json::object(), 422);
  }
  // Stands before the first action because the branches below read and write this client's data
  // without checking page access again.
  routing::detail::_require_commercial_page_access(context, cliente, PAGINA_BPAI);

  if (acao == "get_config" || acao == "load_config") return carregar(cliente);
  if (acao == "save_config") return salvar(cliente, form);
  if (acao == "list_saved_procedimentos") return listar_proceds(cliente);
  if (acao == "save_procedimentos") return salvar_proceds(cliente, form);
  // The search text may come as `q` or as `term`; `q` wins when both hold something.
  std::string q = _form_texto(form, "q");
  if (q.empty()) q = _form_texto(form, "term");
  // Placed ahead of the branches so that the PEC and the service searches share one length bound;
  // the actions after them pass through it too.
  if (common::search_too_long(q)) return _bpai_json(false, common::BUSCA_LONGA, Json::object(), 400);
  if (acao == "list_unidades" || acao == "search_unidades" || acao == "search_procedimentos") {
    try {
      // A search typed in a hurry holds one place in the client's queue of
      // PEC sessions: past the client's or the user's bound it is refused at
      // once, in the words the route gives the connection's other states.
      const pec::LugarNaFila place(cliente, MODULO_BUSCA_BPAI, common::to_text(context.value("login", Json())));
      // `place` belongs to the try block, so it is held while the search runs and given back on
      // return or on an exception.
      if (acao == "search_procedimentos") {
        return _bpai_json(true, "Procedimentos carregados.", {{"results", _search_esus_procedimentos(cliente, q)}});
      }
      const Json unidades = _search_esus_unidades(cliente, q);
      // The same list goes out under two keys, so a client may read either name.
      return _bpai_json(true, "Unidades carregadas.", {{"results", unidades}, {"unidades", unidades}});
    } catch (const std::exception& e) {
      return _bpai_json(false, db::user_error_text(e, *bpai_log(), "Falha na busca do e-SUS para o BPA-I"),
                        Json::object(), 422);
    }
  }
  if (acao == "search_servicos_bpa" || acao == "search_classificacoes_bpa") {
    try {
      if (acao == "search_servicos_bpa") {
        return _bpai_json(true, "Servicos BPA-I carregados.",
                          {{"results", _search_bpai_servicos(q)}, {"table", BPAI_SERVICOS_TABLE}});
      }
      // Classifications are looked up together with the service in `srv`; without that field an
      // empty text is passed.
      return _bpai_json(true, "Classificacoes BPA-I carregadas.",
                        {{"results", _search_bpai_classificacoes(q, _form_texto(form, "srv"))},
                         {"table", BPAI_CLASSIFICACOES_TABLE}});
    } catch (const std::exception& e) {
      return _bpai_json(false, db::user_error_text(e, *bpai_log(), "Falha na busca de servicos BPA-I"), Json::object(),
                        422);
    }
  }
  CatalogueCaller caller{context, routing::_request_ip(request)};
  // An empty result means the action is not one of the catalogue's, and the chain goes on. The
  // file pointer is null when nothing was uploaded.
  if (auto r = handle_catalogue_action(acao, INSTRUMENTO_BPAI, cliente, form, f.arquivo ? &*f.arquivo : nullptr, caller)) {
    return *r;
  }
  if (acao == "gerar_bpa") return _run_bpai_generation(cliente, form, context);
  // Passing `f` lets the decoded rows be counted against this form's own body budget.
  if (acao == "regenerate_bpa_rows") return _run_bpai_rows_regeneration(cliente, form, context, &f);
  if (acao == "list_bpai_cid10_sem_cliente") {
    // Links of no client are the installation's, not this client's.
    if (auth::access_level(context) != 1) return _bpai_json(false, routing::ACESSO_NAO_AUTORIZADO, Json::object(), 403);
    // This action has no handler of its own for exceptions, unlike the CID-10 branch below, so a
    // failed read leaves bpai_save_config.
    return _bpai_json(true, "CID-10 sem cliente carregados.", _list_bpai_cid10_sem_cliente());
  }
  if (acao == "list_bpai_cid10_competencia" || acao == "update_bpai_cid10") {
    // Listing and updating share one handler, so a failure in either is answered with 422 and the
    // text user_error_text gives.
    try {
      if (acao == "list_bpai_cid10_competencia") {
        return _bpai_json(true, "CID-10 informados na competencia carregados.",
                          _scoped_sia_cid10(cliente, form, context, "bpai"));
      }
      return _bpai_json(true, "CID-10 atualizado com sucesso.",
                        {{"item", _update_scoped_sia_cid10(cliente, form, context, "bpai")},
                         {"table", BPAI_CID10_TABLE}});
    } catch (const std::exception& e) {
      return _bpai_json(false, db::user_error_text(e, *bpai_log(), "Falha no CID-10 do BPA-I"), Json::object(), 422);
    }
  }
  // Reached when no branch knew the action, an empty one included; a new action needs its branch
  // above this line.
  return _bpai_json(false, "Ação inválida.", Json::object(), 400);
}

}  // namespace quorvel::sia
