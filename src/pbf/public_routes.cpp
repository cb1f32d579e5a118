/*
 * Serves the public consultation page for health professionals, its sign-in and sign-out, its
 * installable-app files and the staff calls that manage the link. A page request resolves the
 * client from the base or the short code, then the session cookie decides between the
 * identification form and the search. Sign-in goes through a challenge and sets that cookie, which
 * later requests present again. A lookup is released by _pbf_liberar_consulta_publica, which wants
 * a live session, free limits and a written audit record. The logo resolver, guarded by a mutex,
 * is the state held in memory here.
 */
#include "pbf/public_routes.hpp"

#include <cctype>
#include <mutex>
#include <regex>

#include "auth/audit.hpp"
#include "auth/login.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "config/version.hpp"
#include "db/db.hpp"
#include "pbf/load_routes.hpp"
#include "pbf/public_link.hpp"
#include "pbf/values.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/templates.hpp"
#include "public_portal/attempts.hpp"
#include "public_portal/challenge.hpp"
#include "public_portal/identity.hpp"
#include "public_portal/installable.hpp"
#include "public_portal/sessions.hpp"
#include "routing/cross_site.hpp"
#include "routing/public_base.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "settings/periods.hpp"
#include "settings/store.hpp"

namespace quorvel::pbf {

namespace pp = public_portal;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* APP_NAME = "VUR id Ovave";
constexpr const char* LINK_NAO_ENCONTRADO = "Link profissional não encontrado.";
constexpr const char* BASE_INVALIDA = "Base inválida.";
constexpr const char* DESCRICAO_APP =
    "Consulta de acompanhamento do Programa Bolsa Família na Saúde, para profissionais de saúde.";

// Function-level statics exist from their first use on, so set_logo_resolver may run during
// start-up in any order.
std::mutex& resolver_mutex() {
  static std::mutex m;
  return m;
}
// Empty until set_logo_resolver runs; read or replace it while holding resolver_mutex.
std::function<std::string(const std::string&)>& resolver() {
  static std::function<std::string(const std::string&)> f;
  return f;
}

// A missing key, a null and a value that is no object all read as empty text, so callers test one
// case.
std::string texto(const Json& values, const char* key) {
  if (!values.is_object() || !values.contains(key)) return "";
  const Json& v = values[key];
  return v.is_null() ? std::string() : common::to_text(v);
}

// "_abc" gives "abc" and "___" gives empty text; underscores further in stay.
std::string sem_sublinhados(const std::string& sufixo) {
  const auto first = sufixo.find_first_not_of('_');
  return first == std::string::npos ? std::string() : sufixo.substr(first);
}

std::string e(std::string_view text) { return templates::html_escape(text); }
std::string asset(const char* path) { return std::string(config::ASSET_BASE_PATH) + path; }
// The result brings its own double quotes, which is why the placeholders in the scripts stand
// without any.
std::string js_string(const std::string& text) { return Json(text).dump(-1, ' ', false); }

// The page differs by session, so a stored copy could show one person's view to the next user of
// the browser. Two headers forbid framing because older browsers know only X-Frame-Options;
// Referrer-Policy keeps the address, which holds the client or code, from other sites.
void sem_cache_da_pagina(http::Response& r) {
  r.headers.set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  r.headers.set("Pragma", "no-cache");
  r.headers.set("Expires", "0");
  r.headers.set("X-Frame-Options", "DENY");
  r.headers.set("Content-Security-Policy", "frame-ancestors 'none'");
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.headers.set("Referrer-Policy", "same-origin");
}

http::Response json_sem_cache(const Json& body, int status = 200) {
  auto r = routing::_json(body, status);
  r.headers.set("Cache-Control", "no-store");
  return r;
}

http::Response base_invalida() { return json_sem_cache(Json{{"status", false}, {"message", BASE_INVALIDA}}, 400); }

// The refusal object fixes status, code and wait; the page script reads codigo to decide on a
// retry and message for the text it shows.
http::Response resposta_da_recusa(const pp::Recusa& recusa) {
  return json_sem_cache(Json{{"status", false},
                             {"codigo", recusa.codigo()},
                             {"message", recusa.mensagem()},
                             {"espera", recusa.espera()}},
                        recusa.status());
}

// The brand falls back to PBF_PUBLIC_NAME when the client row has no name; that is no
// municipality, so the plain app name is used. A client called Exemplo gives "VUR id Ovave —
// Exemplo".
std::string nome_do_app(const std::string& municipio) {
  if (municipio.empty() || municipio == PBF_PUBLIC_NAME) return APP_NAME;
  return std::string(APP_NAME) + " \u2014 " + municipio;
}

// The start address must lie within the scope, or browsers disregard the given scope. It also
// serves as the app's identity, so a renewed code counts as a different app. The client's name is
// inside, hence private caching, for 300 seconds.
http::Response manifesto(const std::string& base, const std::string& inicio, const std::string& escopo) {
  pp::DadosManifesto d;
  d.nome = nome_do_app(common::strip(_pbf_public_brand(base).name));
  d.nome_curto = PBF_PUBLIC_NAME;
  d.descricao = DESCRICAO_APP;
  d.inicio = inicio;
  d.escopo = escopo;
  d.identificador = inicio;
  d.tema = pp::TEMA_QUORVEL;
  auto r = http::Response::text(pp::manifesto_json(d));
  r.headers.set("Content-Type", "application/manifest+json");
  r.headers.set("Cache-Control", "private, max-age=300");
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

// The session alone picks the mode, so a reload after sign-in or sign-out changes the view at the
// same address. The codigo is empty on the long address and stays with the page for its later
// requests.
http::Response pagina(const std::string& base, const http::Request& request, const std::string& codigo) {
  const std::string vigencia = _pbf_public_vigencia(base);
  const auto sessao = _pbf_sessao_do_pedido(request, base);
  // A staff user who also signed in here corrects a sex through the staff
  // route, which takes the form token of the staff session.
  auto r = http::Response::html(_pbf_consulta_publica_html(base, vigencia, sessao ? "profissional" : "identificacao",
                                                           sessao, codigo, routing::csrf_token_of(request)));
  sem_cache_da_pagina(r);
  return r;
}

// ---------------------------------------------------------------- page pieces

const char* const _PBF_SECAO_IDENTIFICACAO = R"HTML(<section class="public-search-card pa-panel" aria-labelledby="idTitulo">
<h2 id="idTitulo">Acesse com seus dados</h2>
<p>Informe seu nome e CPF como constam no cadastro profissional do e-SUS.</p>
<div id="idAviso" class="public-error" role="alert" hidden></div>
<form id="formIdentidade" class="public-search-form public-id-form" autocomplete="off" novalidate>
<label for="idNome">Nome completo</label>
<input id="idNome" name="nome" maxlength="120" placeholder="Seu nome, sem abreviações" autofocus>
<label for="idCpf">CPF</label>
<input id="idCpf" name="cpf" type="tel" inputmode="numeric" maxlength="14" placeholder="000.000.000-00">
<div class="public-isca" aria-hidden="true"><label for="idSite">Não preencha este campo</label>
<input id="idSite" name="website" tabindex="-1" autocomplete="off"></div>
<button type="submit" id="idEntrar" class="pa-primary">Entrar</button>
</form>
<p class="public-note">Use o seu cadastro de profissional. Após a identificação, você poderá consultar o acompanhamento dos cidadãos deste município.</p>
</section>)HTML";

// The solver of the challenge script, with the rejection the page expects.
const char* const _PBF_JS_DESAFIO = R"JS(<script>
window.CaptchaPublico = window.CaptchaPublico || {obter: function (url) {
  return window.portaPublicaDesafio.obter(url).catch(function (err) {
    throw {mensagem: (err && (err.mensagem || err.message)) || ""};
  });
}};
</script>)JS";

// BASE and CODIGO are filled in on the server. Each send first fetches and solves a new challenge,
// then posts it with the typed data; when the answer names an expired, used or too fast challenge,
// one resend follows with another challenge, and a second refusal is shown. The mask keeps eleven
// digits: 12345678901 becomes 123.456.789-01. The field people are told to leave blank is sent as
// website. Success reloads the page, since the cookie now makes the server draw the search.
const char* const _PBF_JS_IDENTIFICACAO = R"JS(<script>
(function () {
  var BASE = __BASE__, CODIGO = __CODIGO__;
  var form = document.getElementById("formIdentidade");
  if (!form) return;
  var cpf = document.getElementById("idCpf"), aviso = document.getElementById("idAviso"),
      botao = document.getElementById("idEntrar");
  cpf.addEventListener("input", function () {
    var d = cpf.value.replace(/\D/g, "").slice(0, 11);
    if (d.length > 9) d = d.slice(0, 3) + "." + d.slice(3, 6) + "." + d.slice(6, 9) + "-" + d.slice(9);
    else if (d.length > 6) d = d.slice(0, 3) + "." + d.slice(3, 6) + "." + d.slice(6);
    else if (d.length > 3) d = d.slice(0, 3) + "." + d.slice(3);
    cpf.value = d;
  });
  function avisar(texto) { aviso.textContent = texto; aviso.hidden = !texto; }
  function urlDesafio() {
    return "/painel/pbf_saude/captcha?base=" + encodeURIComponent(BASE) +
      (CODIGO ? "&codigo=" + encodeURIComponent(CODIGO) : "");
  }
  function enviar(dados) {
    return CaptchaPublico.obter(urlDesafio()).then(function (desafio) {
      var corpo = Object.assign({}, dados, desafio);
      return fetch("/painel/pbf_saude/profissional/entrar", {
        method: "POST", credentials: "same-origin",
        headers: {"Content-Type": "application/json", "Accept": "application/json"},
        body: JSON.stringify(corpo)
      }).then(function (r) {
        return r.json().catch(function () { return {}; }).then(function (b) { return {ok: r.ok, body: b || {}}; });
      });
    });
  }
  form.addEventListener("submit", function (ev) {
    ev.preventDefault();
    avisar("");
    var dados = {base: BASE, codigo: CODIGO, nome: document.getElementById("idNome").value,
                 cpf: cpf.value, website: document.getElementById("idSite").value};
    if (!dados.nome.trim() || !dados.cpf.trim()) { avisar("Preencha o nome completo e o CPF."); return; }
    botao.disabled = true;
    botao.textContent = "Verificando…";
    var repetiveis = ["captcha_expirado", "captcha_usado", "captcha_rapido"];
    enviar(dados).then(function (res) {
      if (!res.ok && repetiveis.indexOf(res.body.codigo) >= 0) return enviar(dados);
      return res;
    }).then(function (res) {
      if (res.ok && res.body.status !== false) { window.location.reload(); return; }
      avisar(res.body.message || "Não foi possível concluir agora. Tente de novo em instantes.");
    }).catch(function (err) {
      avisar((err && err.mensagem) || "Não foi possível verificar agora. Tente de novo em instantes.");
    }).then(function () { botao.disabled = false; botao.textContent = "Entrar"; });
  });
})();
</script>)JS";

// A failed request still ends in a reload, so the server's answer, not the script, shows whether
// the session is over.
const char* const _PBF_JS_SAIR = R"JS(<script>
(function () {
  var botao = document.getElementById("btnSair");
  if (!botao) return;
  botao.addEventListener("click", function () {
    botao.disabled = true;
    fetch("/painel/pbf_saude/profissional/sair", {method: "POST", credentials: "same-origin",
      headers: {"Content-Type": "application/json"}, body: JSON.stringify({base: __BASE__})})
      .catch(function () {}).then(function () { window.location.reload(); });
  });
})();
</script>)JS";

// One lookup per click: the period comes from the hidden field and the names in VAZIOS go out
// empty. A 401 shows its message and reloads after 1.6 seconds, which brings the sign-in form if
// the session is gone. Only the first row is drawn, and its text passes through esc because the
// card is set as innerHTML. Dates turn 2024-05-07 into 07/05/2024 and 3000-12-31 into N/A. nao
// also takes any longer text from N to O, such as a NÃO with a garbled middle letter. Changing the
// sex posts TOKEN along with the new value.
const char* const _PBF_JS_BUSCA = R"JS(<script>
(function () {
  var BASE = __BASE__, CODIGO = __CODIGO__, IMAGENS = __IMAGENS__, TOKEN = __TOKEN__;
  var form = document.getElementById("formSearch"), botao = document.getElementById("searchButton"),
      carga = document.getElementById("loadSearch"), saida = document.getElementById("cidadao");
  if (!form) return;
  var inicial = null;
  var VAZIOS = ["cd_cns", "cd_nome", "sexo", "st_obrigatorio", "st_acomp", "pbf_correto", "cnes_vinculo",
    "prof_vinculo", "cnes_acomp", "prof_acomp", "st_gestante", "st_prenatal", "st_vacina", "outro_municipio",
    "sistema_acomp", "cns_no_pec"];
  function esc(v) {
    return String(v).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;").replace(/'/g, "&#39;");
  }
  function padrao(v, f) {
    if (f === undefined) f = "N/A";
    if (v === null || v === undefined) return f;
    var t = String(v).trim();
    if (!t || t.toLowerCase() === "null" || t.toLowerCase() === "undefined") return f;
    return t;
  }
  function chave(v) { return padrao(v, "").normalize("NFD").replace(/[\u0300-\u036f]/g, "").toUpperCase(); }
  function sim(v) { if (v === true || v === 1) return true; return ["T", "TRUE", "1", "SIM"].indexOf(chave(v)) >= 0; }
  function nao(v) {
    if (v === false || v === 0) return true;
    var t = chave(v);
    return ["F", "FALSE", "0", "NAO"].indexOf(t) >= 0 || (t.length > 1 && t[0] === "N" && t[t.length - 1] === "O");
  }
  function simNao(v, f) { return sim(v) ? "SIM" : nao(v) ? "NÃO" : esc(padrao(v, f)); }
  function data(v) {
    var t = padrao(v, "");
    if (!t || t === "3000-12-31") return "N/A";
    var m = /^(\d{4})-(\d{2})-(\d{2})/.exec(t);
    return m ? m[3] + "/" + m[2] + "/" + m[1] : esc(t);
  }
  function docs(v) {
    var itens = String(padrao(v, "")).replace(/[{}"']/g, "").split(",").map(function (s) { return s.trim(); })
      .filter(Boolean).map(esc);
    return itens.length ? itens.join("<br>") : "N/A";
  }
  function item(rotulo, valor, largo) {
    return '<div class="public-info-item' + (largo ? " is-wide" : "") + '"><span>' + rotulo + "</span><strong>" +
      valor + "</strong></div>";
  }
  function cartao(r) {
    var regular = sim(r.pbf_regular);
    var sexo = padrao(r.sexo, "EM BRANCO");
    var sistema = padrao(r.sistema_acomp, "") || (sim(r.st_acomp) ? "e-SUS APS" : "N/A");
    return '<article class="public-result-card"><header><h3 class="public-result-name">' + esc(padrao(r.cd_nome)) +
      '</h3><div class="public-result-doc">NIS: ' + docs(r.cd_nis) + "</div>" +
      (regular ? '<span class="public-status-badge is-regular">REGULAR</span>'
               : '<span class="public-status-badge is-irregular">IRREGULAR</span>') +
      '</header><div class="public-info-grid">' +
      item("Data de Nascimento", data(r.cd_dt_nasc)) +
      item("Sexo", '<span class="mudarSexo" data-id="' + esc(padrao(r.id_cd_beneficiario, "")) + '">' + esc(sexo) +
        ' <i data-feather="edit-2"></i></span>') +
      item("Vigência atual", esc(padrao(r.cd_vigencia, "") || padrao(document.getElementById("vigencia").value))) +
      item("Acompanhamento obrigatório", simNao(r.st_obrigatorio, "NÃO")) +
      item("Acompanhamento realizado", simNao(r.st_acomp, "NÃO")) +
      item("Data do acompanhamento", data(r.dt_acomp)) +
      item("Motivo do acompanhamento", esc(padrao(r.motivo_acomp)), true) +
      item("Local do acompanhamento", esc(padrao(r.cnes_acomp_nome)), true) +
      item("Peso", esc(padrao(r.peso))) + item("Altura", esc(padrao(r.altura))) +
      item("Vacina", simNao(r.st_vacina)) + item("Gestante", simNao(r.st_gestante)) +
      item("DUM", data(r.dt_dum)) + item("Pré-Natal", simNao(r.st_prenatal)) +
      item("Sistema", esc(sistema)) + item("Última atualização PBF", data(r.dt_atualizacao), true) +
      "</div></article>";
  }
  function bloco(classe, texto) { saida.innerHTML = '<div class="' + classe + '">' + esc(texto) + "</div>"; }
  form.addEventListener("keydown", function (ev) {
    if (ev.key === "Enter") { ev.preventDefault(); botao.click(); }
  });
  form.addEventListener("submit", function (ev) { ev.preventDefault(); });
  botao.addEventListener("click", function () {
    if (inicial === null) inicial = botao.innerHTML;
    var nis = document.getElementById("nis").value;
    if (!nis) return;
    saida.innerHTML = "";
    carga.innerHTML = '<span class="spinner-border spinner-border-sm" role="status"></span>';
    botao.disabled = true;
    var corpo = new URLSearchParams({base: BASE, codigo: CODIGO, vigencia: document.getElementById("vigencia").value,
                                     cd_nis: nis});
    VAZIOS.forEach(function (k) { corpo.append(k, ""); });
    fetch("/painel/pbf_saude/consulta_publica/search", {method: "POST", credentials: "same-origin",
      headers: {"Accept": "application/json"}, body: corpo}).then(function (r) {
      return r.json().catch(function () { return null; }).then(function (b) {
        if (!r.ok) {
          bloco("public-error", (b && b.message) || "Erro ao consultar documento.");
          if (r.status === 401) setTimeout(function () { window.location.reload(); }, 1600);
          return;
        }
        if (b && b.status === "isset") return;
        if (b && b.status === "no_result") { bloco("public-empty", "Documento não encontrado."); return; }
        if (b && b.status === false) { bloco("public-error", b.message || "Erro ao consultar documento."); return; }
        if (Array.isArray(b) && b.length) {
          saida.innerHTML = cartao(b[0]);
          if (window.feather) window.feather.replace();
          return;
        }
        bloco("public-empty", "Documento não encontrado.");
      });
    }).catch(function () { bloco("public-error", "Erro ao consultar documento."); }).then(function () {
      botao.disabled = false;
      botao.innerHTML = inicial;
      carga.innerHTML = "";
    });
  });
  saida.addEventListener("click", function (ev) {
    var alvo = ev.target.closest(".mudarSexo");
    if (!alvo) return;
    var atual = alvo.textContent.trim();
    var sel = document.createElement("select");
    sel.className = "selectSexo";
    sel.id = alvo.getAttribute("data-id");
    ["", "MASCULINO", "FEMININO"].forEach(function (v) {
      var o = document.createElement("option");
      o.value = v; o.textContent = v; o.selected = v && v === atual;
      sel.appendChild(o);
    });
    alvo.replaceWith(sel);
    sel.focus();
    sel.addEventListener("change", function () {
      var img = document.createElement("img");
      img.src = IMAGENS + "/load.svg"; img.width = 20; img.alt = "";
      var dados = new URLSearchParams({id: sel.id, sexo: sel.value, base: BASE, csrf_token: TOKEN});
      sel.replaceWith(img);
      fetch("/painel/pbf_saude/mudar_sexo", {method: "POST", credentials: "same-origin",
        headers: {"Accept": "application/json"}, body: dados})
        .then(function (r) {
          return r.json().catch(function () { return null; }).then(function (b) {
            img.src = IMAGENS + (r.ok && b && b.status === true ? "/success.svg" : "/erro.svg");
          });
        })
        .catch(function () { img.src = IMAGENS + "/erro.svg"; });
    });
  });
})();
</script>)JS";

// The search resumes behind the inserted text, so a value that contains the placeholder is not
// replaced again. An empty de must not be passed, as the loop would not end.
std::string substituir(std::string text, const std::string& de, const std::string& para) {
  for (std::size_t pos = text.find(de); pos != std::string::npos; pos = text.find(de, pos + para.size()))
    text.replace(pos, de.size(), para);
  return text;
}

// Both marks go with the text between them. After an erase the search stays at the same position,
// where the following text now begins; an opening mark without its end leaves the rest untouched.
std::string remover_entre(std::string text, const std::string& abre, const std::string& fecha) {
  for (std::size_t pos = text.find(abre); pos != std::string::npos; pos = text.find(abre, pos)) {
    const std::size_t fim = text.find(fecha, pos + abre.size());
    if (fim == std::string::npos) break;
    text.erase(pos, fim + fecha.size() - pos);
  }
  return text;
}

// The first character of a name in upper case, as text ("élida" gives "É").
std::string primeira_letra(const std::string& nome, const char* vazio) {
  if (nome.empty()) return vazio;
  return common::upper(common::cut(nome, 1));
}

// Cut to 300 because the client chooses this header and its length.
std::string user_agent(const http::Request& request) {
  return common::cut(std::string(request.header("user-agent").value_or("")), 300);
}

}  // namespace

// ---------------------------------------------------------------- gates and brand

bool _pbf_public_search_allowed(const Json& data) {
  // Admits one lookup of one NIS. The period must have six digits, so "2024-01" passes as 202401
  // and "000000" does not. A draw value or a start other than 0 belongs to table paging and is
  // turned away. A base that cannot be normalised becomes empty and fails the size test.
  std::string base;
  try {
    base = db::safe_base_suffix(texto(data, "base"));
  } catch (const std::exception&) {
    base.clear();
  }
  const std::string vigencia = ascii_digits(texto(data, "vigencia"));
  std::string nis = ascii_digits(texto(data, "cd_nis"));
  // cd_nis goes first; nis is read when the former holds no digits.
  if (nis.empty()) nis = ascii_digits(texto(data, "nis"));
  const std::string draw = common::strip(texto(data, "draw"));
  std::string start = texto(data, "start");
  // A missing start means the first page, so it counts as 0.
  start = common::strip(start.empty() ? std::string("0") : start);
  return base.size() > 1 && vigencia.size() == 6 && vigencia != "000000" && !nis.empty() && draw.empty() &&
         start == "0";
}

// Null, blank and refused bases all come back empty, so handlers choose their own answer instead
// of letting an exception out.
std::string _pbf_public_base(const Json& value) {
  const std::string t = common::strip(value.is_null() ? std::string() : common::to_text(value));
  if (t.empty()) return "";
  try {
    return db::safe_base_suffix(t);
  } catch (const std::exception&) {
    return "";
  }
}

// The base is not used; the period comes from the settings without regard to the client.
std::string _pbf_public_vigencia(const std::string&) { return settings::current_vigencia(); }

// Takes the lock because requests may be copying the function at the same moment.
void set_logo_resolver(std::function<std::string(const std::string&)> f) {
  std::lock_guard lock(resolver_mutex());
  resolver() = std::move(f);
}

// Works on marca and keeps a finished default copy in padrao, because an error halfway would leave
// a mix of the client's and default fields. Without a client row the name stays empty, which the
// page and manifest builders handle.
PublicBrand _pbf_public_brand(const std::string& base) {
  PublicBrand marca;
  marca.product = std::string(config::BRAND_TITLE_DEFAULT);
  {
    const Json padrao = auth::brand_from(Json::object());
    marca.product = common::to_text(padrao.value("title", Json(marca.product)));
    marca.subtitle = common::to_text(padrao.value("subtitle", Json("")));
  }
  const PublicBrand padrao = marca;
  try {
    const std::string sufixo = db::safe_base_suffix(base);
    // Clients may be stored with or without the leading underscore. Both forms are asked for, and
    // the ordering prefers the one without when two rows match.
    const std::string chave = sem_sublinhados(sufixo);
    std::optional<db::Row> row;
    if (db::table_exists("personalizacao_cliente")) {
      row = db::fetch_one(
          "SELECT c.nome, c.alias, p.logo_out, p.logo_in, p.titulo_site, p.titulo_boas_vindas "
          "FROM public.cd_clientes c LEFT JOIN public.personalizacao_cliente p ON p.id_cliente = c.id_cliente "
          "WHERE c.base IN ($1, $2) ORDER BY (c.base = $3) DESC LIMIT 1",
          {chave, sufixo, chave});
    } else {
      // Yields NULL columns under the same names, so the code below reads either result alike.
      row = db::fetch_one(
          "SELECT c.nome, c.alias, NULL AS logo_out, NULL AS logo_in, NULL AS titulo_site, "
          "NULL AS titulo_boas_vindas FROM public.cd_clientes c WHERE c.base IN ($1, $2) "
          "ORDER BY (c.base = $3) DESC LIMIT 1",
          {chave, sufixo, chave});
    }
    if (!row) return marca;
    std::string logo = texto(*row, "logo_out");
    if (logo.empty()) logo = texto(*row, "logo_in");
    // Keeps what follows the last slash or backslash: "logos/a.png" gives "a.png". The resolver
    // thus receives a bare file name.
    logo = logo.substr(logo.find_last_of("/\\") == std::string::npos ? 0 : logo.find_last_of("/\\") + 1);
    if (!logo.empty()) {
      std::function<std::string(const std::string&)> f;
      {
        // The function is copied under the lock and called after it, so a slow resolver does not
        // hold up other requests, and one that calls set_logo_resolver does not block itself.
        std::lock_guard lock(resolver_mutex());
        f = resolver();
      }
      if (f) marca.logo_url = f(logo);
    }
    marca.name = texto(*row, "nome");
    if (marca.name.empty()) marca.name = texto(*row, "alias");
    if (marca.name.empty()) marca.name = PBF_PUBLIC_NAME;
    const Json b = auth::brand_from(*row);
    marca.product = common::to_text(b.value("title", Json(marca.product)));
    marca.subtitle = common::to_text(b.value("subtitle", Json(marca.subtitle)));
  } catch (const std::exception& ex) {
    // The page must open without the client's brand, so the error ends in a warning.
    log::channel("app.routes")->warn("PBF público: marca padrão para {}: {}", log::safe(base), log::safe(ex.what()));
    return padrao;
  }
  return marca;
}

// ---------------------------------------------------------------- cookies and release

std::string _pbf_cookie_nome(const std::string& base) {
  // One cookie per client, so signing in at a second municipality leaves the first session alone.
  // The leading underscores go and at most 32 bytes stay, which keeps the name short.
  return _PBF_COOKIE + sem_sublinhados(db::safe_base_suffix(base)).substr(0, 32);
}

// Here this cookie is read, revoked and expired, but not given a value.
std::string _pbf_cookie_nome_antigo(const std::string& base) {
  return _PBF_COOKIE_ANTIGO + sem_sublinhados(db::safe_base_suffix(base)).substr(0, 32);
}

// The current cookie goes first; an invalid one does not end the search, as the former cookie may
// still hold a live session. The client and session type go into each check along with the token.
std::optional<Json> _pbf_sessao_do_pedido(const http::Request& request, const std::string& base) {
  const std::string atual = request.cookie(_pbf_cookie_nome(base)).value_or("");
  if (!atual.empty()) {
    if (auto s = pp::sessao_valida(pp::TIPO_PBF, base, atual)) return s;
  }
  return pp::sessao_valida(pp::TIPO_PBF, base, request.cookie(_pbf_cookie_nome_antigo(base)).value_or(""));
}

// Path "/" is needed because the page may live under /pbf while its requests go to /painel.
// http_only hides the token from scripts, and secure follows the request, since browsers generally
// drop a secure cookie set over plain http.
void _pbf_definir_cookie(http::Response& resposta, const http::Request& request, const std::string& base,
                         const std::string& token, long long segundos) {
  http::CookieOptions c;
  c.max_age = static_cast<long>(segundos);
  c.path = "/";
  c.http_only = true;
  c.same_site = "lax";
  c.secure = pp::https_da_requisicao(request);
  resposta.set_cookie(_pbf_cookie_nome(base), token, c);
  // Browsers tell cookies apart by name and path, so the former cookie expires only when its own
  // path is given. Leaving it would keep a second token in use, because _pbf_sessao_do_pedido
  // falls back to it.
  http::CookieOptions antigo;
  antigo.max_age = 0;
  antigo.path = "/painel/pbf_saude";
  antigo.http_only = false;
  antigo.same_site = "";
  resposta.set_cookie(_pbf_cookie_nome_antigo(base), "", antigo);
}

// Each cookie is expired under its own path. This touches the browser alone; the caller revokes
// the sessions behind the tokens.
void _pbf_apagar_cookie(http::Response& resposta, const http::Request&, const std::string& base) {
  http::CookieOptions atual;
  atual.max_age = 0;
  atual.path = "/";
  atual.http_only = false;
  atual.same_site = "";
  resposta.set_cookie(_pbf_cookie_nome(base), "", atual);
  atual.path = "/painel/pbf_saude";
  resposta.set_cookie(_pbf_cookie_nome_antigo(base), "", atual);
}

// Runs while a refusal is being answered, so no error may leave it; with noexcept an escaping one
// would end the process. That is why even the log call has its own catch.
void _pbf_registrar_bloqueio(const http::Request& request, const std::string& base,
                             const pp::Recusa& recusa) noexcept {
  try {
    const std::string ip = pp::ip_do_cliente(request);
    // Refusals with other codes are answered but not counted.
    if (!pp::codigo_de_bloqueio(recusa.codigo())) return;
    // Refused before any check: counted in the minute's row of its client and code.
    // Kept by the tally for its later writes: it holds copies, never references.
    const auto gravar = [=](const pp::RecusasDoMinuto& r, std::optional<long long> id) {
      return pp::gravar_recusas_auditadas("pbf_bloqueio", pp::campos_pbf(base),
                                          recusa.codigo() + ": " + recusa.mensagem(), r, id);
    };
    // The tally is kept by client, address and code, and gets gravar to write its row.
    pp::contar_recusa("pbf|" + base, ip, recusa.codigo(), gravar);
  } catch (const std::exception& ex) {
    try {
      log::error_with_trace(*log::channel("app.routes"), ex, "PBF público: não foi possível registrar o bloqueio em {}.",
                            log::safe(base));
    } catch (...) {
    }
  }
}

// Nothing returned means the lookup may go on; otherwise the caller sends the given answer. The
// session comes first, as its hash is the key of the first limit, and the audit last, so that a
// lookup over the limits leaves no record of a consultation.
std::optional<http::Response> _pbf_liberar_consulta_publica(const http::Request& request, const std::string& base,
                                                            const Json& data) {
  const auto sessao = _pbf_sessao_do_pedido(request, base);
  if (!sessao)
    return routing::_json(Json{{"status", false},
                               {"codigo", "sessao_expirada"},
                               {"message", pp::MENSAGEM_SESSAO_EXPIRADA}},
                          401);
  const std::string ip = pp::ip_do_cliente(request);
  try {
    // Two counters: the first follows the session across addresses, the second the address across
    // sessions.
    pp::recusar_se_excedeu("pbf_consulta_sessao",
                           pp::chave_hash("sessao-pbf", common::to_text(sessao->value("id_hash", Json("")))), base);
    pp::recusar_se_excedeu("pbf_consulta_ip", pp::chave_de_endereco(ip), base);
  } catch (const pp::Recusa& recusa) {
    _pbf_registrar_bloqueio(request, base, recusa);
    return resposta_da_recusa(recusa);
  }
  try {
    const std::string periodo = ascii_digits(texto(data, "vigencia"));
    std::string nis = texto(data, "cd_nis");
    if (nis.empty()) nis = texto(data, "nis");
    // The audit detail holds the masked NIS, so the record does not spell out the number; nis is
    // used when cd_nis is empty.
    const std::string detalhe = "NIS " + pp::mascarar_nis(Json(nis)) + " \u00b7 vigência " + periodo;
    pp::auditar_pbf("pbf_consulta", base,
                    {texto(*sessao, "cpf_mascara"), texto(*sessao, "rotulo"), ip, detalhe, true});
  } catch (const std::exception& ex) {
    // No record, no data: a failed audit refuses the lookup with 503 rather than letting it pass
    // unrecorded.
    log::error_with_trace(*log::channel("app.routes"), ex,
                          "PBF público: a auditoria da consulta falhou em {}; consulta recusada.", log::safe(base));
    return routing::_json(Json{{"status", false},
                               {"codigo", "auditoria_indisponivel"},
                               {"message", "Não foi possível registrar a consulta agora. Tente de novo em instantes."}},
                          503);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- page

std::string _pbf_consulta_publica_html(const std::string& base, const std::string& vigencia, const std::string& modo,
                                       const std::optional<Json>& profissional, const std::string& codigo_curto,
                                       const std::string& token_formulario) {
  // The mode alone is not enough: without session data the page falls back to the identification
  // form.
  const bool mostrar_busca = modo == "profissional" && profissional && profissional->is_object() &&
                             !profissional->empty();
  // Two escapings are at work: js_string for text placed in scripts, e for text placed in HTML.
  const std::string base_json = js_string(base);
  const std::string codigo_json = js_string(codigo_curto);
  std::string acesso_html;
  if (mostrar_busca) {
    const std::string nome = common::strip(texto(*profissional, "rotulo"));
    const std::string cpf = common::strip(texto(*profissional, "cpf_mascara"));
    const std::string linha = cpf.empty() ? std::string("Profissional de saúde") : e(cpf) + " · Profissional de saúde";
    acesso_html = "<section class=\"public-professional-card\" aria-label=\"Profissional identificado\">"
                  "<span class=\"public-professional-initial\" aria-hidden=\"true\">" +
                  e(primeira_letra(nome, "?")) + "</span><div class=\"public-professional-name\">" + e(nome) +
                  "<small>" + linha +
                  "</small></div><button type=\"button\" id=\"btnSair\" class=\"public-professional-exit\">Sair"
                  "</button></section>";
  }
  // The sign-in parts and the sign-out script exclude each other, so the browser gets just the one
  // its view needs.
  const std::string identificacao_html = mostrar_busca ? "" : _PBF_SECAO_IDENTIFICACAO;
  const std::string identificacao_js =
      mostrar_busca ? "" : substituir(substituir(_PBF_JS_IDENTIFICACAO, "__BASE__", base_json), "__CODIGO__", codigo_json);
  const std::string sair_js = mostrar_busca ? substituir(_PBF_JS_SAIR, "__BASE__", base_json) : "";
  // Each call fills one placeholder; one left out would reach the browser as an unknown name and
  // stop the script.
  std::string busca_js =
      substituir(substituir(substituir(_PBF_JS_BUSCA, "__BASE__", base_json), "__CODIGO__", codigo_json),
                 "__IMAGENS__", js_string(asset("/painel/pbf_saude")));
  busca_js = substituir(std::move(busca_js), "__TOKEN__", js_string(token_formulario));
  const std::string vigencia_html = e(vigencia);
  std::string label = settings::vigencia_label(vigencia);
  if (label.empty()) label = "Selecione a vigência";
  const std::string vigencia_label_html = e(label);
  const PublicBrand brand = _pbf_public_brand(base);
  std::string brand_name = common::strip(brand.name);
  // An empty name comes from a client without a row or from a failed brand query.
  if (brand_name.empty()) brand_name = PBF_PUBLIC_NAME;
  const std::string brand_name_html = e(brand_name);
  const std::string brand_initial_html = e(primeira_letra(brand_name, ""));
  const std::string brand_product_html =
      e(brand.product.empty() ? std::string(config::BRAND_TITLE_DEFAULT) : brand.product);
  // Shown before sign-in; afterwards the professional's card introduces the page and the layout
  // class changes.
  std::string introducao_html;
  if (!mostrar_busca) {
    introducao_html =
        "<section class=\"pa-intro\" aria-labelledby=\"pbfTituloPublico\"><p class=\"pa-eyebrow\">VUR id Ovave — "
        "acesso profissional</p><h1 id=\"pbfTituloPublico\">O cuidado de cada família,<br>mais perto.</h1>"
        "<p class=\"pa-lead\">Consulte o acompanhamento de saúde dos beneficiários do Programa Bolsa Família de "
        "<strong>" +
        brand_name_html + "</strong>.</p><span class=\"public-period-badge\">" + vigencia_label_html +
        "</span><div class=\"pa-callout\"><strong>Exclusivo para profissionais de saúde</strong> Para entrar, é "
        "preciso ter cadastro profissional no e-SUS deste município e pelo menos uma lotação ativa. Não possui esse "
        "cadastro? Procure a gestão da unidade antes de tentar.</div><ol class=\"pa-steps\"><li><strong>"
        "Identifique-se</strong> Use seu nome completo e CPF do cadastro profissional.</li><li><strong>Consulte "
        "pelo NIS</strong> Encontre o acompanhamento de um cidadão por vez.</li></ol></section>";
  }
  const std::string layout_class = mostrar_busca ? "pa-layout pa-pbf-consulta" : "pa-layout";
  const std::string pbf_logo_url = asset("/painel/pbf_saude/pbf-saude-logo.png");
  // The address carries the base without leading underscores and percent-encoded; _pbf_public_base
  // normalises it again when it comes back.
  const std::string base_publica = http::percent_encode(sem_sublinhados(base));
  // Manifest, worker and scope switch together. By default a service worker controls only pages
  // below its own script's folder, so /pbf/sw.js serves the /pbf/ scope and the long address needs
  // its own worker path.
  const bool curto = !codigo_curto.empty();
  const std::string manifesto_url = curto ? caminho(codigo_curto) + "/manifest.webmanifest"
                                          : "/painel/pbf_saude/manifest.webmanifest?base=" + base_publica;
  const std::string service_worker_url = curto ? "/pbf/sw.js" : "/painel/pbf_saude/sw.js";
  const std::string escopo_pwa = curto ? "/pbf/" : "/painel/pbf_saude/";
  const std::string pwa_head =
      pp::tags_do_head(manifesto_url, PBF_PUBLIC_NAME, service_worker_url, escopo_pwa, pp::TEMA_QUORVEL) +
      "<link rel=\"icon\" type=\"image/png\" href=\"" + e(pbf_logo_url) + "\">";
  const std::string pwa_bloco = pp::bloco_instalar("pbf:" + base_publica, APP_NAME);
  // Built in both views, then cut out between its marks when nobody is signed in. The period field
  // sits outside the form, but the script finds it by id. The button does not submit: a click or
  // Enter runs the script.
  const std::string busca_html =
      "<!--@busca--><section class=\"public-search-card pa-panel\" aria-labelledby=\"publicSearchTitle\">"
      "<p class=\"public-vigencia\">Vigência da consulta <strong>" +
      vigencia_label_html +
      "</strong></p><h2 id=\"publicSearchTitle\">Consulte pelo NIS</h2><p>Informe o Número de Identificação Social "
      "para verificar o acompanhamento.</p><input type=\"hidden\" id=\"vigencia\" value=\"" +
      vigencia_html +
      "\"><form id=\"formSearch\" class=\"public-search-form\"><label for=\"nis\" title=\"Número de Identificação "
      "Social\">Número do NIS</label><input id=\"nis\" name=\"nis\" type=\"tel\" inputmode=\"numeric\" "
      "pattern=\"[0-9]*\" maxlength=\"11\" autocomplete=\"off\" placeholder=\"00000000000\" autofocus>"
      "<button type=\"button\" id=\"searchButton\" class=\"pa-primary\">Consultar acompanhamento "
      "<i data-feather=\"search\"></i></button><span id=\"loadSearch\" aria-live=\"polite\"></span></form>"
      "</section><!--@/busca-->";
  // Order matters in the assembly. The captcha script comes before the small adapter, which keeps
  // a CaptchaPublico already defined. The page scripts follow the markup because they look their
  // elements up as soon as they run. The icon library comes last, and the search script reaches it
  // through window.feather when it draws a result.
  std::string pagina =
      "<!doctype html><html lang=\"pt-br\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width, initial-scale=1, viewport-fit=cover\"><meta name=\"description\" content=\"DER "
      "Avudi\"><meta name=\"author\" content=\"" +
      brand_product_html + "\"><meta name=\"generator\" content=\"DER Avudi v1.0.0\"><title>DER Avudi</title>" +
      pwa_head + "<script src=\"" + asset("/vendor/bootstrap/js/bootstrap.bundle.min.js") + "\"></script><script src=\"" +
      asset("/vendor/jquery/jquery.min.js") + "\"></script><script src=\"" + asset("/js/captcha_publico.js") +
      "\"></script>" + _PBF_JS_DESAFIO + "<link rel=\"stylesheet\" href=\"" +
      asset("/vendor/bootstrap/css/bootstrap.min.css") + "\"><link rel=\"stylesheet\" href=\"" +
      asset("/css/public-access.css") +
      "\"></head><body class=\"pa-body pa-pbf\"><header class=\"pa-topbar\"><span class=\"pa-mark\">" +
      brand_initial_html + "</span><div><h1 class=\"pa-topbar-title\">VUR id Ovave</h1><span>" + brand_name_html +
      "</span></div>" + pp::link_do_rodape() + "</header>" + pwa_bloco + acesso_html +
      "<main class=\"pa-page pa-pbf\"><div class=\"" + layout_class + "\">" + introducao_html + identificacao_html +
      busca_html +
      "</div><div id=\"cidadao\" aria-live=\"polite\"></div><footer class=\"pa-footer\"><p>" + brand_name_html +
      " · " + brand_product_html + "</p>" + pp::link_do_rodape() + "</footer></main><!--@busca-js-->" + busca_js +
      "<!--@/busca-js-->" + identificacao_js + sair_js + "<script src=\"" + asset("/vendor/feather-icons/feather.min.js") +
      "\"></script><script>document.querySelectorAll('[data-feather]').forEach(function (i) { i.setAttribute('aria-hidden', "
      "'true'); }); if (window.feather) window.feather.replace();</script></body></html>";
  // Besides the form, this removes the search script with its form token, so a visitor who has not
  // signed in receives neither. The marks must match those written above, since an unmatched one
  // removes nothing.
  if (!mostrar_busca) {
    pagina = remover_entre(pagina, "<!--@busca-->", "<!--@/busca-->");
    pagina = remover_entre(pagina, "<!--@busca-js-->", "<!--@/busca-js-->");
  }
  return pagina;
}

// ---------------------------------------------------------------- routes

http::Response pbf_consulta_publica(http::Request& request) {
  const std::string base = _pbf_public_base(request.query_param("base") ? Json(*request.query_param("base")) : Json());
  // A request without a usable base gets an empty page, while a revoked link gets 404.
  if (base.empty()) return http::Response::html("");
  // The empty code makes the revocation mark decide: a revoked client loses this address too, not
  // just the short one.
  if (!link_vale(base, "")) throw common::HttpError(404, LINK_NAO_ENCONTRADO);
  return pagina(base, request, "");
}

http::Response pbf_captcha(http::Request& request) {
  const std::string base = _pbf_public_base(request.query_param("base") ? Json(*request.query_param("base")) : Json());
  if (base.empty()) return base_invalida();
  // The link is checked before a challenge is issued, so a revoked address hands out none.
  if (auto recusa = _pbf_recusa_link(base, request.query_param("codigo").value_or(""))) return *recusa;
  Json body{{"status", true}};
  const Json desafio = pp::emitir_desafio("pbf", base);
  // The challenge fields sit beside status, not in an object of their own.
  for (auto it = desafio.begin(); it != desafio.end(); ++it) body[it.key()] = it.value();
  return json_sem_cache(body);
}

http::Response pbf_profissional_entrar(http::Request& request) {
  const Json values = routing::_request_values(request);
  const std::string base = _pbf_public_base(values.value("base", Json()));
  if (base.empty()) return base_invalida();
  if (auto recusa = _pbf_recusa_link(base, texto(values, "codigo"))) return *recusa;
  // The outcome sets the answer: success sets the cookie, a Recusa is handed to the tally and
  // returned with its own status, and an identity source that is unavailable gives 503 without
  // being tallied here.
  try {
    const Json r = pp::entrar_profissional(base, values, pp::ip_do_cliente(request), user_agent(request));
    // The token goes into the cookie below, not into a field of this body.
    auto resposta = json_sem_cache(Json{{"status", true}, {"profissional", r.value("profissional", Json::object())}});
    // Without validade_s in the result, the cookie lives for the default hours times 3600 seconds.
    _pbf_definir_cookie(resposta, request, base, r.value("token", std::string()),
                        r.value("validade_s", static_cast<long long>(pp::SESSAO_PBF_HORAS_PADRAO) * 3600));
    return resposta;
  } catch (const pp::Recusa& recusa) {
    _pbf_registrar_bloqueio(request, base, recusa);
    return resposta_da_recusa(recusa);
  } catch (const pp::IdentidadeIndisponivel&) {
    return json_sem_cache(Json{{"status", false}, {"codigo", "indisponivel"}, {"message", pp::MENSAGEM_INDISPONIVEL}},
                          503);
  }
}

// Answers status true even when the revocation fails, so the page can simply reload. Without a
// base the cookie names are unknown, and nothing is cleared.
http::Response pbf_profissional_sair(http::Request& request) {
  const Json values = routing::_request_values(request);
  const std::string base = _pbf_public_base(values.value("base", Json()));
  auto resposta = json_sem_cache(Json{{"status", true}});
  if (base.empty()) return resposta;
  try {
    // Read before the revocation, because afterwards the audit record would have no name or masked
    // CPF.
    const auto sessao = _pbf_sessao_do_pedido(request, base);
    // Both cookies may carry a token, and the session check accepts either, so both are revoked.
    pp::revogar_sessao(pp::TIPO_PBF, base, request.cookie(_pbf_cookie_nome(base)).value_or(""));
    pp::revogar_sessao(pp::TIPO_PBF, base, request.cookie(_pbf_cookie_nome_antigo(base)).value_or(""));
    if (sessao)
      pp::auditar_pbf("pbf_saida", base,
                      {texto(*sessao, "cpf_mascara"), texto(*sessao, "rotulo"), pp::ip_do_cliente(request), "saiu",
                       false});
  } catch (const std::exception& ex) {
    log::channel("app.routes")->error("PBF público: não foi possível encerrar a sessão em {}. {}", log::safe(base),
                                      log::safe(ex.what()));
  }
  // Outside the try, so the browser is told to drop its cookies even if the revocation threw.
  _pbf_apagar_cookie(resposta, request, base);
  return resposta;
}

http::Response pbf_service_worker(http::Request&) {
  auto r = http::Response::text(pp::SERVICE_WORKER_JS);
  r.headers.set("Content-Type", "application/javascript");
  // no-cache makes the browser ask again before using a stored copy, so a changed worker is
  // noticed.
  r.headers.set("Cache-Control", "no-cache");
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

// The same script under the short path, because the path sets the reach of the worker.
http::Response pbf_service_worker_curto(http::Request& request) { return pbf_service_worker(request); }

http::Response pbf_manifesto(http::Request& request) {
  const std::string base = _pbf_public_base(request.query_param("base") ? Json(*request.query_param("base")) : Json());
  if (base.empty()) return http::Response::text("", 404);
  // This start address must stay below the scope passed on the next line.
  const std::string inicio = "/painel/pbf_saude/consulta_publica?base=" + http::percent_encode(sem_sublinhados(base));
  return manifesto(base, inicio, "/painel/pbf_saude/");
}

http::Response pbf_manifesto_curto(http::Request& request) {
  const std::string codigo = request.path_param("codigo");
  const auto base = cliente_por_codigo(codigo);
  // An unknown code gets a bare 404, as the browser fetches this file in the background.
  if (!base) return http::Response::text("", 404);
  return manifesto(*base, caminho(codigo), "/pbf/");
}

http::Response pbf_consulta_publica_curta(http::Request& request) {
  const std::string codigo = request.path_param("codigo");
  // No separate revocation check is needed: revoking deletes the code's row and renewing
  // overwrites it, so an old code finds no client.
  const auto base = cliente_por_codigo(codigo);
  if (!base) throw common::HttpError(404, LINK_NAO_ENCONTRADO);
  return pagina(*base, request, codigo);
}

// ---------------------------------------------------------------- link administration

namespace {

// Access is settled before the action: the context gives the caller, the base is required, and the
// module check may refuse. An empty action reads the link and leaves no audit record.
Json link_profissional_info(http::Request& request, const std::string& acao) {
  const Json context = routing::_api_context(request);
  const std::string base = routing::_require_context_base(
      context, request.query_param("base") ? Json(*request.query_param("base")) : Json());
  _pbf_assert_module_allowed(context, base);
  std::optional<std::string> codigo;
  // Revoking leaves codigo empty, so the answer carries no path; any other word falls through to a
  // plain read.
  if (acao == "gerar") codigo = gerar_para_cliente(base);
  else if (acao == "renovar") codigo = renovar_para_cliente(base);
  else if (acao == "revogar") revogar_para_cliente(base);
  else codigo = do_cliente(base);
  // A new or withdrawn link also ends the open sessions, so those who came by the former address
  // must identify themselves again. Generating keeps them, as an existing code stays the same.
  if (acao == "renovar" || acao == "revogar") pp::revogar_do_tipo({pp::TIPO_PBF}, base);
  if (!acao.empty()) {
    auth::Fields f;
    f.pagina = PBF_PAGE;
    f.config = "pbf_saude";
    f.ip = pp::ip_do_cliente(request);
    f.detalhe = acao;
    auth::record("pbf_link_profissional", context, f);
  }
  const std::string path = codigo ? caminho(*codigo) : std::string();
  // public_base_url_from_request goes first; the request's own origin fills in when it gives
  // nothing. Trailing slashes go because the path starts with one.
  std::string origem = routing::public_base_url_from_request(request);
  if (origem.empty()) origem = routing::request_origin(request);
  while (!origem.empty() && origem.back() == '/') origem.pop_back();
  return Json{{"status", true}, {"path", path}, {"url", path.empty() ? std::string() : origem + path}};
}

}  // namespace

// The empty action changes nothing, so no form token is asked for.
http::Response pbf_link_profissional(http::Request& request) {
  return routing::_json(link_profissional_info(request, ""));
}

http::Response pbf_link_profissional_mudar(http::Request& request) {
  (void)routing::_api_context(request);  // an anonymous caller hears 401 before the token check
  routing::require_csrf_token(request, routing::_request_values(request));
  std::string acao = request.query_param("acao").value_or("");
  // A missing action means gerar, which leaves an existing link as it is.
  if (acao.empty()) acao = "gerar";
  // Checked here because link_profissional_info would treat an unknown action as a read and still
  // audit it.
  if (acao != "gerar" && acao != "renovar" && acao != "revogar")
    throw common::HttpError(400, "Ação inválida para o link profissional.");
  return routing::_json(link_profissional_info(request, acao));
}

// The keys must equal the names in the main route table, and the transparent comparison allows
// lookups without building a string.
std::map<std::string, http::Handler, std::less<>> pbf_public_handlers() {
  return {{"pbf_consulta_publica", pbf_consulta_publica},
          {"pbf_captcha", pbf_captcha},
          {"pbf_profissional_entrar", pbf_profissional_entrar},
          {"pbf_profissional_sair", pbf_profissional_sair},
          {"pbf_service_worker", pbf_service_worker},
          {"pbf_manifesto", pbf_manifesto},
          {"pbf_service_worker_curto", pbf_service_worker_curto},
          {"pbf_manifesto_curto", pbf_manifesto_curto},
          {"pbf_consulta_publica_curta", pbf_consulta_publica_curta},
          {"pbf_link_profissional", pbf_link_profissional},
          {"pbf_link_profissional_mudar", pbf_link_profissional_mudar}};
}

}  // namespace quorvel::pbf
