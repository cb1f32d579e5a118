// The TV's access: sessions and device credentials tied to one link code,
// the cookie, the audit rows, the TV page with the professional's sign-in,
// resume with the device credential, polling and exit.
#include <chrono>
#include <fstream>
#include <sstream>

#include "auth/audit.hpp"
#include "auth/person_keys.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "config/paths.hpp"
#include "config/version.hpp"
#include "db/error_text.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "platform/digest.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/templates.hpp"
#include "public_portal/attempts.hpp"
#include "public_portal/challenge.hpp"
#include "public_portal/challenge_script.hpp"
#include "public_portal/identity.hpp"
#include "public_portal/installable.hpp"
#include "public_portal/session_gate.hpp"
#include "public_portal/sessions.hpp"
#include "realtime/dashboard.hpp"
#include "realtime/queue.hpp"
#include "realtime/tv.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "settings/local_time.hpp"

namespace quorvel::realtime {

namespace pp = public_portal;

namespace {

const char* const LOG = "app.realtime_publico";

// An absent key, a record that isn't an object and a value json::truthy rejects all come back as
// an empty string. Callers therefore test for empty alone, and can pass a null session without
// checking it first.
std::string text_of(const Json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  if (it == record.end() || !json::truthy(*it)) return "";
  return common::to_text(*it);
}

std::string agente(const http::Request& request) { return common::cut(request.headers.value("user-agent"), 300); }

// The file is read again on each call, so an edited template shows on the next page without a
// restart. A file that can't be opened throws instead of yielding an empty page.
std::string read_template(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("Modelo de página não encontrado: " + file.filename().string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // can't loop. Replacing "a" with "aa" in "ba" gives "baa" and stops there.
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

std::string assets_prefix() { return std::string(config::ASSET_BASE_PATH); }

std::string escaped_name(const Json& cliente) {
  std::string nome = text_of(cliente, "nome");
  return templates::html_escape(nome.empty() ? "Município" : nome);
}

// Undoes the first half of _pessoa_ref: "45|" followed by the link's digest gives "45". Without a
// bar, find returns npos and the whole text is kept.
std::string prof_id_of(const Json& sessao) {
  const std::string ref = text_of(sessao, "pessoa_ref");
  return ref.substr(0, ref.find('|'));
}

// Gives nothing when the value is not text or does not parse as a moment. _conferir_ao_abrir then
// can't take its shortcut and goes on to the full staffing check.
std::optional<double> age_seconds(const Json& criada_em) {
  if (!criada_em.is_string()) return std::nullopt;
  auto moment = settings::parse_iso(criada_em.get<std::string>());
  if (!moment || !moment->valid()) return std::nullopt;
  const auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  return std::chrono::duration<double>(now - moment->instant()).count();
}

http::Response html_answer(std::string body, int status) {
  auto resposta = http::Response::html(std::move(body), status);
  resposta.headers.set("Content-Type", "text/html; charset=utf-8");
  _com_cabecalhos(resposta);
  return resposta;
}

http::Response refusal_answer(const pp::Recusa& r) {
  return _json({{"status", false}, {"codigo", r.codigo()}, {"message", r.mensagem()}, {"espera", r.espera()}},
               r.status());
}

http::Response unavailable_answer() {
  return _json({{"status", false}, {"codigo", "indisponivel"}, {"message", pp::MENSAGEM_INDISPONIVEL}}, 503);
}

std::string ip_key(const std::string& ip) { return pp::chave_de_endereco(ip); }

}  // namespace

// ---------------------------------------------------------------- sessions

std::string _cookie(const std::string& token) { return "quorvel_tv_" + digest::sha256_hex(token).substr(0, 16); }

std::string _caminho(const std::string& token) { return "/tv/" + token; }

// The "tv|" prefix makes this digest differ from the one in the cookie name, although both come
// from the same link code. Stored sessions and credentials end with it, so changing the recipe or
// the length of 16 disconnects all of them.
std::string _vinculo(const std::string& token) { return digest::sha256_hex("tv|" + token).substr(0, 16); }

// The reference has the form "45|" plus 16 hex digits: who signed in, then through which link.
// Whole numbers are written in one canonical form, so a professional read back as text by
// prof_id_of and converted again gives the same reference.
std::string _pessoa_ref(const Json& prof_id, const std::string& token) {
  const auto id = common::whole_number(prof_id);
  return (id ? std::to_string(*id) : common::to_text(prof_id)) + "|" + _vinculo(token);
}

// Passes the record on when its reference ends with this link's digest, and otherwise returns
// nothing. Sessions are looked up by type and client, so this is what separates two codes of the
// same client, for instance the one before and the one after a renewal.
std::optional<Json> _do_link(const std::optional<Json>& sessao, const std::string& token) {
  if (!sessao || !json::truthy(*sessao)) return std::nullopt;
  const std::string ref = text_of(*sessao, "pessoa_ref");
  const std::string tail = "|" + _vinculo(token);
  // The bar is part of the tail, 17 characters in all. The size test must come first, because a
  // shorter reference would make the subtraction wrap around.
  if (ref.size() < tail.size() || ref.compare(ref.size() - tail.size(), tail.size(), tail) != 0) return std::nullopt;
  return sessao;
}

// Looks the session up without touching the poll counters, for opening the page and for exit.
// Polling goes through _sessao_da_consulta instead.
std::optional<Json> _sessao(const http::Request& request, const std::string& token, const Json& cliente) {
  const auto value = request.cookie(_cookie(token));
  if (!value) return std::nullopt;
  return _do_link(pp::sessao_valida(TIPO_SESSAO, text_of(cliente, "base_suffix"), *value), token);
}

std::optional<Json> _sessao_da_consulta(const http::Request& request, const std::string& token, const Json& cliente) {
  const auto value = request.cookie(_cookie(token));
  if (!value) return std::nullopt;
  // The poll counts once per session and once per address, the session's
  // counter first; both only for a live session of this link.
  const std::vector<pp::Contador> contadores = {{"tv_consulta", pp::hash_do_token(common::strip(*value))},
                                                {"tv_consulta_ip", ip_key(pp::ip_do_cliente(request))}};
  // The link's tail is handed to the lookup rather than checked afterwards with _do_link. A
  // session of another link is thus turned down before the counters move.
  return pp::sessao_contada(TIPO_SESSAO, text_of(cliente, "base_suffix"), *value, "|" + _vinculo(token), contadores);
}

// Shared by sign-in and resume, so both give a session the same lifetime. The secret goes back
// together with that lifetime because the caller must set the cookie's age from the same number;
// otherwise the browser and the stored session would end at different times.
std::pair<std::string, long long> _abrir_sessao(const http::Request& request, const std::string& token,
                                                const Json& cliente, const Json& prof_id, const std::string& rotulo,
                                                const std::string& cpf_hash, const std::string& cpf_mascara,
                                                const std::string& ip) {
  const long long validade = pp::verificacao_da_tv_s();
  pp::OpcoesSessao opcoes;
  opcoes.rotulo = rotulo;
  opcoes.cpf_hash = cpf_hash;
  opcoes.cpf_mascara = cpf_mascara;
  opcoes.ip = ip;
  opcoes.agente = agente(request);
  opcoes.validade_s = validade;
  opcoes.inatividade_s = 0;
  const std::string segredo =
      pp::criar_sessao(TIPO_SESSAO, text_of(cliente, "base_suffix"), _pessoa_ref(prof_id, token), opcoes);
  return {segredo, validade};
}

// The path limits the cookie to this link's page and the addresses below it, such as its data and
// exit routes. http_only keeps the secret out of page scripts. Exit has to repeat the same name
// and path, or the browser would keep this cookie.
void _cookie_da_sessao(http::Response& resposta, const http::Request& request, const std::string& token,
                       const std::string& segredo, long long validade_s) {
  http::CookieOptions cookie;
  cookie.max_age = static_cast<long>(validade_s);
  cookie.path = _caminho(token);
  cookie.secure = pp::https_da_requisicao(request);
  cookie.http_only = true;
  cookie.same_site = "strict";
  resposta.set_cookie(_cookie(token), segredo, cookie);
}

auth::Fields _campos(const Json& cliente, const std::string& ip, const Json& sessao, const std::string& detalhe,
                     bool estrito) {
  // Any object with cpf_mascara and rotulo will do: a TV session, a device credential or the small
  // record sign_in builds. With null, as for blocked requests, the person's fields stay empty
  // while the client's are still filled.
  const Json pessoa = json::truthy(sessao) ? sessao : Json::object();
  auth::Fields fields;
  fields.login = text_of(pessoa, "cpf_mascara");
  fields.nome = text_of(pessoa, "rotulo");
  fields.id_cliente = cliente.value("id_cliente", Json());
  fields.cliente = text_of(cliente, "nome");
  fields.alias = text_of(cliente, "alias");
  fields.pagina = PAGINA_TV;
  fields.config = "real_time";
  fields.ip = ip;
  fields.detalhe = detalhe;
  fields.estrito = estrito;
  return fields;
}

void _auditar(const std::string& acao, const Json& cliente, const std::string& ip, const Json& sessao,
              const std::string& detalhe, bool estrito) {
  auth::record(acao, _campos(cliente, ip, sessao, detalhe, estrito));
}

// Runs inside the handlers' catch blocks, where an escaping exception would replace the refusal
// being answered, and noexcept would end the process. Everything is therefore swallowed here,
// including a failure of the logging itself.
void _registrar_bloqueio(const http::Request& request, const std::string& token, const pp::Recusa& recusa) noexcept {
  try {
    const std::string ip = pp::ip_do_cliente(request);
    // Tested before the client is looked up, so refusals that are not blocks, such as a mistyped
    // CPF if its code is not listed, cost no further database read.
    if (!pp::codigo_de_bloqueio(recusa.codigo())) return;
    const Json cliente = _cliente_do_token(token);
    // Refused before any check: counted in the minute's row of its client and code.
    // Kept by the tally for its later writes: it holds copies, never references.
    const auto gravar = [=](const pp::RecusasDoMinuto& r, std::optional<long long> id) {
      return pp::gravar_recusas_auditadas("real_time_tv_bloqueio", _campos(cliente, ip, nullptr, "", false),
                                          recusa.codigo() + ": " + recusa.mensagem(), r, id);
    };
    // The tally key joins the link's client, the address and the refusal code. Repeats of one
    // refusal from one address share a row, while a different code is counted apart.
    pp::contar_recusa("tv|" + text_of(cliente, "base_suffix"), ip, recusa.codigo(), gravar);
  } catch (const std::exception& e) {
    try {
      if (!db::refused_by_outage(e))
        log::error_with_trace(*log::channel(LOG), e, "Falha ao registrar o bloqueio da TV");
    } catch (...) {
    }
  } catch (...) {
  }
}

// ---------------------------------------------------------------- shell

std::string _head_pwa(const std::string& token) {
  // Notice pages have no link code to build a manifest address from, so they get the status bar
  // tags alone and nothing to install or register.
  if (token.empty()) return pp::barra_de_status(pp::TEMA_QUORVEL);
  std::string tags =
      pp::tags_do_head(_caminho(token) + "/manifest.webmanifest", "Real Time", "/tv/sw.js", "/tv/", pp::TEMA_QUORVEL);
  // The worker's address and scope are read from the meta tag, so they are defined in one place,
  // the tags above. A failed registration is ignored because the page works without it.
  tags +=
      "<script>(function(){var m=document.querySelector('meta[name=\"pwa-service-worker\"]');"
      "if(!m||!('serviceWorker' in navigator))return;"
      "navigator.serviceWorker.register(m.getAttribute('content'),{scope:m.getAttribute('data-escopo')||'/'})"
      ".catch(function(){});})();</script>";
  return tags;
}

std::string _documento(const std::string& titulo, const std::string& corpo, const std::string& token) {
  // The class is chosen by finding this exact markup in the body. Changing the main element's
  // attributes in a template, even their order, silently drops the class from the page.
  const std::string classe =
      corpo.find("<main class=\"pa-page pa-tv\">") != std::string::npos ? " class=\"tv-public-access\"" : "";
  std::string text = read_template(config::paths().templates_dir / "realtime_publico.html");
  std::string body = corpo;
  replace_all(body, "/assets/", assets_prefix() + "/");
  replace_all(text, "__HEAD_PWA__", _head_pwa(token));
  replace_all(text, "__ASSETS__", assets_prefix());
  replace_all(text, "__BODY_CLASS__", classe);
  replace_all(text, "__TITULO__", templates::html_escape(titulo));
  // The body goes in last, so placeholder-like text inside it is not expanded by the replacements
  // above. The title is escaped here, whereas the body must arrive as finished HTML with its
  // values already escaped.
  replace_all(text, "__CORPO__", body);
  return text;
}

http::Response _pagina_de_aviso(const std::string& mensagem, int status, bool tentar_de_novo) {
  const std::string corpo =
      "<main class=\"tv-login\"><h1>Acesso à TV</h1><p>" + templates::html_escape(mensagem) + "</p></main>";
  auto resposta = html_answer(_documento(PAGINA_TV, corpo), status);
  // The Refresh header makes the browser reload after 60 seconds. A wall screen with nobody at
  // hand can then recover by itself once the service answers again.
  if (tentar_de_novo) resposta.headers.set("Refresh", "60");
  return resposta;
}

// ---------------------------------------------------------------- page and sign-in

bool _conferir_ao_abrir(const http::Request& request, const std::string& token, const Json& cliente,
                        const Json& sessao) {
  // A session younger than JA_CONFERIDA_S was checked when it was opened, so the reload right
  // after sign-in or resume skips a second check. It also writes no opening row, since those steps
  // recorded their own.
  if (auto age = age_seconds(sessao.value("criada_em", Json())); age && *age < JA_CONFERIDA_S) return true;
  const std::string base = text_of(cliente, "base_suffix");
  const std::string ip = pp::ip_do_cliente(request);
  bool ativa = false;
  try {
    ativa = json::truthy(
        pp::profissional_com_lotacao_ativa(base, Json(prof_id_of(sessao)), Json(text_of(sessao, "cpf_hash"))));
  } catch (const pp::IdentidadeIndisponivel&) {
    // When the professional list can't be read, the running TV keeps its session and the audit row
    // says so. resume decides the opposite in the same case, because it would be issuing a new
    // session.
    _auditar("real_time_tv_abertura", cliente, ip, sessao,
             "TV aberta (lista local indisponível: sessão anterior mantida)");
    return true;
  }
  if (!ativa) {
    pp::revogar_sessao(TIPO_SESSAO, base, request.cookie(_cookie(token)).value_or(""));
    _auditar("real_time_tv_recusa", cliente, ip, sessao, "abertura recusada: profissional sem lotação ativa");
    return false;
  }
  _auditar("real_time_tv_abertura", cliente, ip, sessao, "TV aberta (lotação conferida)");
  return true;
}

namespace {

std::string sign_in_body(const Json& cliente, const std::string& caminho) {
  std::string body = read_template(config::paths().templates_dir / "partials" / "realtime_identificacao.html");
  replace_all(body, "__MUNICIPIO__", escaped_name(cliente));
  replace_all(body, "__CAMINHO__", caminho);
  replace_all(body, "__CHAVE_LOCAL__", CHAVE_LOCAL);
  return body + "<script>" + pp::SCRIPT_DO_DESAFIO + "</script>";
}

// Exit runs through fetch so that the device credential kept in local storage can go along in the
// JSON body. The stored copy is erased after a successful answer only. On failure it stays and the
// buttons come back, so a second try can still send it for revocation.
constexpr const char* EXIT_SCRIPT = R"JS(<script>(function(){
var f=document.getElementById("tvSair");if(!f)return;
f.addEventListener("submit",function(ev){ev.preventDefault();var b=f.querySelector("button");if(b)b.disabled=true;
var chave=f.getAttribute("data-chave-local"),v="";try{v=window.localStorage.getItem(chave)||""}catch(e){v=""}
function falhou(){if(b){b.disabled=false;b.textContent="Falha ao sair. Tente novamente"}
var c=document.getElementById("rtTvExitConfirm"),x=document.getElementById("rtTvExitCancel"),t=document.getElementById("rtTvExitError");
if(c&&x&&t){c.disabled=false;x.disabled=false;c.textContent="Tentar novamente";t.textContent="Não foi possível encerrar o acesso. Tente novamente."}}
fetch(f.getAttribute("action"),{method:"POST",credentials:"same-origin",headers:{"Content-Type":"application/json"},
body:JSON.stringify({dispositivo:v})}).then(function(r){if(!r.ok){falhou();return}
try{window.localStorage.removeItem(chave)}catch(e){}window.location.reload()}).catch(falhou)});})();</script>)JS";

std::string panel_body(const Json& cliente, const std::string& caminho) {
  const std::string nome = escaped_name(cliente);
  // Local storage is shared by the whole origin. Adding the link's path to the key keeps the
  // credentials of two TV links opened in one browser from overwriting each other.
  const std::string chave = std::string(CHAVE_LOCAL) + ":" + caminho;
  std::string panel = read_template(config::paths().templates_dir / "modules" / "real_time.html");
  replace_all(panel, "__QUORVEL_CTX_CLIENTE_NOME_HTML__", nome);
  // The TV has no staff session, so no form token.
  replace_all(panel, "let CSRF_TOKEN = ;", "let CSRF_TOKEN = \"\";");
  // The replacement looks for the template's attribute character by character. If that attribute
  // is reworded in the module, nothing is replaced and no error is raised, so the TV page would go
  // on polling the staff endpoint. Change both together.
  replace_all(panel, "data-endpoint=\"./painel/real_time/realtime_data\"",
              "data-public-tv=\"true\" data-endpoint=\"" + caminho + "/dados\" data-retomar=\"" + caminho +
                  "/retomar\" data-chave-local=\"" + templates::html_escape(chave) + "\"");
  replace_all(panel, "/assets/", assets_prefix() + "/");
  std::string body = "<header class=\"tv-public-bar\"><strong>" + nome +
                     " · Real Time</strong><form method=\"post\" action=\"" + caminho +
                     "/sair\" id=\"tvSair\" data-chave-local=\"" + templates::html_escape(chave) +
                     "\"><button type=\"submit\" class=\"rp-btn\">Encerrar acesso da TV</button></form></header>";
  return body + panel + EXIT_SCRIPT;
}

http::Response build_page(http::Request& request, const std::string& token) {
  const Json cliente = _cliente_do_token(token);
  auto sessao = _sessao(request, token, cliente);
  // Dropping the session here selects the sign-in form below, so a professional who has left gets
  // the form with status 200, not an error page.
  if (sessao && !_conferir_ao_abrir(request, token, cliente, *sessao)) sessao.reset();
  const std::string caminho = _caminho(token);
  const std::string body = sessao ? panel_body(cliente, caminho) : sign_in_body(cliente, caminho);
  const std::string nome = text_of(cliente, "nome");
  return html_answer(_documento("Real Time · " + (nome.empty() ? std::string("TV") : nome), body, token), 200);
}

// A confirmed sign-in: the device credential for the page, the TV session for the cookie.
struct SignedIn {
  std::string dispositivo;
  std::string segredo;
  long long validade_s = 0;
};

// The order matters: decoy field, address limit, captcha, form of the data, failure limit per CPF,
// and the professional lookup last. A request stopped early doesn't reach the lookup or use up a
// CPF's attempts. Refusals are thrown as Recusa, which entrar_tv records and turns into the
// answer.
SignedIn sign_in(http::Request& request, const std::string& token, const Json& dados) {
  const Json cliente = _cliente_do_token(token);
  const std::string base = text_of(cliente, "base_suffix");
  const std::string ip = pp::ip_do_cliente(request);
  // This field has to be blank. A filled one is refused under the captcha code, before the address
  // counter is touched.
  if (!common::strip(text_of(dados, "website")).empty())
    throw pp::Recusa("captcha_invalido", "Não foi possível validar o acesso. Tente novamente.");
  pp::recusar_se_excedeu("tv_entrada_ip", ip_key(ip), base);
  pp::verificar_captcha(CONTEXTO_CAPTCHA, base, dados);
  const std::string cpf = auth::digitos(dados.value("cpf", Json()));
  if (!auth::cpf_valido(Json(cpf)))
    throw pp::Recusa("dados_invalidos", "Confira o CPF: o número informado não é válido.");
  const Json nome = dados.value("nome", Json());
  const std::string normalizado = pp::normalizar_nome(nome);
  // At least two words are required: a normalized "maria" is refused, "maria silva" goes on. The
  // lookup further down receives the name as typed, not this form.
  if (normalizado.find(' ') == std::string::npos)
    throw pp::Recusa("dados_invalidos", "Informe seu nome completo, como está no cadastro profissional.");
  // The client is part of the key, so failures with one CPF at one municipality do not lock the
  // same CPF out at another. The key is a hash, which keeps the number itself out of the counter.
  const std::string chave_cpf = pp::chave_hash("cpf-tv", base + "|" + cpf);
  pp::ReservaDeFalha tentativa("tv_entrada_falha_cpf", chave_cpf, base);
  if (const long long espera = tentativa.espera())
    throw pp::Recusa("limite_excedido", pp::mensagem_de_espera(espera), 429, static_cast<int>(espera));
  const auto profissional = pp::conferir_profissional(base, nome, Json(cpf));
  // Built before the outcome is examined, because the refusal row also needs it. A refused attempt
  // is recorded with the masked CPF and no name; the name joins later and comes from the registry,
  // not from the form.
  Json pessoa = {{"cpf_mascara", auth::cpf_mascara(Json(cpf))}};
  if (!profissional) {
    tentativa.falhou();
    _auditar("real_time_tv_recusa", cliente, ip, pessoa, "dados não conferem ou sem lotação ativa");
    throw pp::Recusa("nao_confere", pp::MENSAGEM_RECUSA_PBF);
  }
  const std::string rotulo = text_of(*profissional, "nome");
  pessoa["rotulo"] = rotulo;
  _auditar("real_time_tv_entrada", cliente, ip, pessoa, "identificação confirmada");
  // Both records keep this pseudonym in place of the CPF. The later staffing checks pass it on
  // with the professional's id, so a page opening or a resume needs no CPF typed again.
  const std::string pseudonimo = auth::cpf_hash(Json(base), Json(cpf));
  const Json prof_id = (*profissional)["prof_id"];
  auto [segredo, validade] =
      _abrir_sessao(request, token, cliente, prof_id, rotulo, pseudonimo, pessoa["cpf_mascara"], ip);
  pp::OpcoesSessao opcoes;
  opcoes.rotulo = rotulo;
  opcoes.cpf_hash = pseudonimo;
  opcoes.cpf_mascara = pessoa["cpf_mascara"];
  opcoes.ip = ip;
  opcoes.agente = agente(request);
  opcoes.validade_s = pp::CREDENCIAL_TV_SEM_PRAZO_S;
  opcoes.inatividade_s = 0;
  // The credential carries the same link-bound reference as the session but another type and
  // lifetime. It outlives the session and is what resume accepts to open a new one.
  const std::string dispositivo = pp::criar_sessao(TIPO_DISPOSITIVO, base, _pessoa_ref(prof_id, token), opcoes);
  // Reached after both records exist. If creating either one throws, the attempt is not marked as
  // confirmed.
  tentativa.conferiu();
  return {dispositivo, segredo, validade};
}

// Trades the stored device credential for a fresh session cookie, without captcha or CPF. The
// credential is neither replaced nor returned, so the page keeps using the copy it has until exit
// or a lost post revokes it.
http::Response resume(http::Request& request, const std::string& token, const Json& dados) {
  const Json cliente = _cliente_do_token(token);
  const std::string base = text_of(cliente, "base_suffix");
  const std::string ip = pp::ip_do_cliente(request);
  pp::recusar_se_excedeu("tv_retomada_ip", ip_key(ip), base);
  const std::string segredo = common::strip(text_of(dados, "dispositivo"));
  const auto credencial = _do_link(pp::sessao_valida(TIPO_DISPOSITIVO, base, segredo), token);
  // An unknown credential, an expired one and one from another link get the same 401, so the
  // answer doesn't tell which it was.
  if (!credencial)
    return _json({{"status", false}, {"codigo", "credencial_invalida"}, {"message", CREDENCIAL_INVALIDA}}, 401);
  const std::string prof_id = prof_id_of(*credencial);
  bool ativa = false;
  try {
    ativa = json::truthy(pp::profissional_com_lotacao_ativa(base, Json(prof_id), Json(text_of(*credencial, "cpf_hash"))));
  } catch (const pp::IdentidadeIndisponivel&) {
    return unavailable_answer();
  }
  if (!ativa) {
    // The credential is revoked as well as refused, so later tries with it end at the 401 above
    // without another staffing check.
    pp::revogar_sessao(TIPO_DISPOSITIVO, base, segredo);
    _auditar("real_time_tv_recusa", cliente, ip, *credencial, "reabertura recusada: profissional sem lotação ativa");
    return _json({{"status", false}, {"codigo", "credencial_invalida"}, {"message", pp::MENSAGEM_RECUSA_PBF}}, 403);
  }
  _auditar("real_time_tv_abertura", cliente, ip, *credencial, "TV reaberta com a credencial guardada");
  const auto id = common::whole_number(Json(prof_id));
  auto [novo, validade] = _abrir_sessao(request, token, cliente, Json(id ? *id : 0), text_of(*credencial, "rotulo"),
                                        text_of(*credencial, "cpf_hash"), text_of(*credencial, "cpf_mascara"), ip);
  auto resposta = _json({{"status", true}});
  _cookie_da_sessao(resposta, request, token, novo, validade);
  return resposta;
}

http::Response leave(http::Request& request, const std::string& token, const Json& dados) {
  const Json cliente = _cliente_do_token(token);
  const std::string base = text_of(cliente, "base_suffix");
  // Read before the revocations, since a revoked session could no longer name the person for the
  // audit row. The credential below follows the same order.
  const auto sessao = _sessao(request, token, cliente);
  pp::revogar_sessao(TIPO_SESSAO, base, request.cookie(_cookie(token)).value_or(""));
  const std::string segredo = common::strip(text_of(dados, "dispositivo"));
  std::optional<Json> credencial;
  if (!segredo.empty()) {
    credencial = _do_link(pp::sessao_valida(TIPO_DISPOSITIVO, base, segredo), token);
    pp::revogar_sessao(TIPO_DISPOSITIVO, base, segredo);
  }
  // The session's person comes first and the credential's stands in when the session has already
  // expired. With neither, the exit still succeeds but leaves no audit row.
  const auto pessoa = sessao ? sessao : credencial;
  if (pessoa) {
    // By now the access has been revoked, so a failed audit write is logged and the answer goes
    // on. Letting it out would skip the cookie's removal and make the page report a failed exit.
    try {
      _auditar("real_time_tv_saida", cliente, pp::ip_do_cliente(request), *pessoa, "", false);
    } catch (const std::exception& e) {
      if (!db::refused_by_outage(e))
        log::channel(LOG)->error("Falha ao registrar a saída da TV: {}", log::safe(e.what()));
    }
  }
  auto resposta = _json({{"status", true}});
  http::CookieOptions cookie;
  // An age of zero makes the browser drop the cookie. It does so because name and path match those
  // set in _cookie_da_sessao.
  cookie.max_age = 0;
  cookie.path = _caminho(token);
  cookie.http_only = true;
  cookie.same_site = "strict";
  resposta.set_cookie(_cookie(token), "", cookie);
  return resposta;
}

}  // namespace

http::Response pagina_tv(http::Request& request) {
  const std::string token = request.path_param("token");
  try {
    return build_page(request, token);
  } catch (const http::Refusal& e) {
    return _pagina_de_aviso(e.what(), e.status());
  } catch (const std::exception& e) {
    // The own database that cannot be used is told once by the process's notice.
    if (!db::refused_by_outage(e)) log::error_with_trace(*log::channel(LOG), e, "Falha ao abrir o Real Time TV");
    return _pagina_de_aviso(pp::MENSAGEM_INDISPONIVEL, 503, true);
  }
}

http::Response captcha_tv(http::Request& request) {
  const Json cliente = _cliente_do_token(request.path_param("token"));
  Json answer = {{"status", true}};
  // The challenge is issued for the same context and client that sign_in verifies against, so the
  // two calls must change together. Its fields are then laid beside status at the top level of the
  // answer.
  const Json desafio = pp::emitir_desafio(CONTEXTO_CAPTCHA, text_of(cliente, "base_suffix"));
  for (auto it = desafio.begin(); it != desafio.end(); ++it) answer[it.key()] = it.value();
  return _json(answer);
}

http::Response entrar_tv(http::Request& request) {
  routing::require_same_site(request);
  const std::string token = request.path_param("token");
  const Json dados = routing::_request_values(request);
  try {
    const SignedIn result = sign_in(request, token, dados);
    // The two secrets travel apart: the device credential in the body, for the page to store, and
    // the session's in a cookie that scripts can't read.
    auto resposta = _json({{"status", true}, {"dispositivo", result.dispositivo}});
    _cookie_da_sessao(resposta, request, token, result.segredo, result.validade_s);
    return resposta;
  } catch (const pp::Recusa& r) {
    _registrar_bloqueio(request, token, r);
    return refusal_answer(r);
  } catch (const http::Refusal&) {
    // Rethrown so that the refusal keeps its own status instead of becoming the general 503 of the
    // next handler.
    throw;
  } catch (const std::exception& e) {
    if (!db::refused_by_outage(e, db::OutageNotice::Refused::sign_in))
      log::error_with_trace(*log::channel(LOG), e, "Falha na identificação do Real Time TV");
    return _json({{"status", false}, {"message", pp::MENSAGEM_INDISPONIVEL}}, 503);
  }
}

http::Response retomar_tv(http::Request& request) {
  routing::require_same_site(request);
  const std::string token = request.path_param("token");
  const Json dados = routing::_request_values(request);
  try {
    return resume(request, token, dados);
  } catch (const pp::Recusa& r) {
    _registrar_bloqueio(request, token, r);
    return refusal_answer(r);
  } catch (const http::Refusal&) {
    throw;
  } catch (const std::exception& e) {
    if (!db::refused_by_outage(e))
      log::channel(LOG)->error("Falha ao reabrir o Real Time TV: {}", log::safe(e.what()));
    return unavailable_answer();
  }
}

http::Response dados_tv(http::Request& request) {
  routing::require_same_site(request);
  const std::string token = request.path_param("token");
  try {
    // Takes the integration flag and the snapshot window along with the client, because
    // realtime_dashboard wants them and this route is polled. The other routes need the client
    // alone and call _cliente_do_token.
    const ClienteDoLink lido = _cliente_e_leituras(token);
    const Json& cliente = lido.cliente;
    const auto sessao = _sessao_da_consulta(request, token, cliente);
    if (!sessao) return _json({{"status", false}, {"message", pp::MENSAGEM_SESSAO_EXPIRADA}}, 401);
    const std::string base = text_of(cliente, "base_suffix");
    const Json contexto = {{"base_suffix", base}, {"cliente", cliente.value("nome", Json())}, {"row", cliente}};
    // A screen is an anonymous caller: its poll takes a place of the
    // client's anonymous callers (and of its address) before it waits on the
    // client's PEC read, once the own database's reads are done.
    const Payload payload = realtime_dashboard(contexto, lido.lido, [&] {
      return pec::tomar_lugar_anonimo(base, MODULO, pp::endereco_de_contagem(pp::ip_do_cliente(request)));
    });
    return _json(*payload);
  } catch (const pp::Recusa& r) {
    _registrar_bloqueio(request, token, r);
    return _json({{"status", false}, {"message", r.mensagem()}}, r.status());
  } catch (const http::Refusal& e) {
    // Busy (EsusOcupado, 503) among them.
    return _json({{"status", false}, {"message", std::string(e.what())}}, e.status());
  } catch (const std::exception& e) {
    if (!db::refused_by_outage(e))
      log::channel(LOG)->error("Consulta do Real Time TV indisponível: {}", log::safe(e.what()));
    return _json({{"status", false}, {"message", ATUALIZACAO_INDISPONIVEL}}, 503);
  }
}

http::Response sair_tv(http::Request& request) {
  routing::require_same_site(request);
  const std::string token = request.path_param("token");
  const Json dados = routing::_request_values(request);
  return leave(request, token, dados);
}

}  // namespace quorvel::realtime
