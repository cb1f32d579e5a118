/*
 * Builds the text that lets a public page be installed as a web app. A page takes tags_do_head in
 * its head and bloco_instalar in its body; the script in the block reads the service worker
 * address from a meta tag written by the head tags, then drives the banner and the steps dialog
 * through fixed element ids. The footer button joins in through its data-pwa-abrir attribute.
 * Caller values placed in markup are HTML-escaped, while the key placed in the script is written
 * as a JSON literal.
 */
#include "public_portal/installable.hpp"

#include <tuple>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "platform/json.hpp"
#include "platform/templates.hpp"

namespace quorvel::public_portal {

namespace {

// Results go inside double-quoted attributes as well as element text, so the escaping has to cover
// double quotes.
std::string esc(const std::string& v) { return templates::html_escape(v); }

// The script shows and hides things only through the hidden attribute. The display:flex of the
// banner and dialog would beat the browser's own style for that attribute, so the [hidden] rule
// has to stay. The dialog, at z-index 1090, covers the banner at 5, and its bottom padding grows
// with the device's safe area. The slide-in runs only for users who have not asked for reduced
// motion. The text goes into a style element as it is and must not contain a closing style tag.
const char* const CSS = R"CSS(.pwa-instalar{display:flex;flex-wrap:wrap;align-items:center;gap:10px 12px;width:calc(100% - 24px);max-width:520px;margin:10px auto 0;padding:12px 14px;background:#fff;color:#15221d;border:1px solid #c7d1cb;border-radius:16px;box-shadow:0 1px 2px rgba(17,34,28,.08),0 8px 24px rgba(17,34,28,.10);position:relative;z-index:5;box-sizing:border-box}
.pwa-instalar img{width:44px;height:44px;border-radius:11px}
.pwa-instalar-texto{flex:1 1 170px;min-width:0}
.pwa-instalar-texto strong{display:block;font-size:.95rem}
.pwa-instalar-texto span{display:block;font-size:.8rem;color:#54635c}
.pwa-instalar-botoes{display:flex;align-items:center;gap:6px;margin-left:auto}
.pwa-instalar-acao{background:#174f41;color:#fff;border:0;border-radius:12px;padding:.6rem 1rem;font-size:.9rem;font-weight:700;cursor:pointer}
.pwa-instalar-acao:hover{background:#0e3b31}
.pwa-instalar-fechar{background:transparent;border:0;color:#54635c;font-size:1.4rem;line-height:1;cursor:pointer;padding:0 .3rem}
.pwa-instalar[hidden],.pwa-passos[hidden],.pwa-link[hidden]{display:none!important}
.pwa-passos{position:fixed;inset:0;z-index:1090;background:rgba(17,34,28,.45);display:flex;align-items:flex-end;justify-content:center;padding:12px;box-sizing:border-box}
.pwa-passos-cartao{width:100%;max-width:480px;background:#fff;color:#15221d;border-radius:18px 18px 14px 14px;padding:18px 18px calc(18px + env(safe-area-inset-bottom,0px));box-shadow:0 20px 60px rgba(17,34,28,.35);box-sizing:border-box}
.pwa-passos-cartao h2{font-size:1.05rem;margin:0 0 .4rem}
.pwa-passos-cartao p{font-size:.86rem;color:#54635c;margin:0 0 .6rem}
.pwa-passos-cartao ol{font-size:.92rem;line-height:1.55;padding-left:1.2rem;margin:0 0 .9rem}
.pwa-icone{display:inline-block;border:1px solid #c7d1cb;border-radius:6px;background:#f7f8f5;padding:0 .35rem;font-weight:700}
.pwa-passos-cartao button{width:100%;background:#174f41;color:#fff;border:0;border-radius:12px;padding:.7rem 1rem;font-weight:700;cursor:pointer}
.pwa-link{background:none;border:0;padding:0;font:inherit;color:inherit;text-decoration:underline;cursor:pointer}
@media (prefers-color-scheme:dark){.pwa-instalar,.pwa-passos-cartao{background:#1b2a25;color:#e8efe9;border-color:#35443e}.pwa-instalar-texto span,.pwa-passos-cartao p,.pwa-instalar-fechar{color:#a9b8b0}.pwa-icone{background:#24352f;border-color:#35443e}}
@media (max-width:420px){.pwa-instalar-botoes{width:100%}.pwa-instalar-acao{flex:1}}
@media (prefers-reduced-motion:no-preference){.pwa-instalar:not([hidden]){animation:pwa-subir .28s ease-out}@keyframes pwa-subir{from{opacity:0;transform:translateY(16px)}to{opacity:1;transform:none}}})CSS";

// evento keeps the browser's install prompt until a click, and pronto keeps preparar from acting
// before iniciar has found the elements; a prompt that arrives earlier is picked up by the
// preparar call in iniciar. instalar clears evento before prompting because a prompt event serves
// once, and escolha ignores an answer that belongs to an older event. With no prompt at hand, the
// click opens written steps for Apple, Android or other browsers. Closing the banner stores the
// time and hides it for 7 days, 604800000 ms, while the links stay visible.
const char* const JS = R"JS((function(){
var CHAVE=__CHAVE__,DIAS=7,ARMAZEM="pwa_fechada_"+CHAVE;
var pronto=false,evento=null,banner,dialogo,botao,textoBotao,dica,lista,links=[];
function ler(){try{return parseInt(localStorage.getItem(ARMAZEM)||"0",10)||0}catch(e){return 0}}
function gravar(v){try{localStorage.setItem(ARMAZEM,String(v))}catch(e){}}
function instalado(){try{if(window.matchMedia&&window.matchMedia("(display-mode: standalone)").matches)return true}catch(e){}return window.navigator.standalone===true}
function apple(){var u=navigator.userAgent||"";return /iphone|ipad|ipod/i.test(u)||(navigator.platform==="MacIntel"&&navigator.maxTouchPoints>1)}
function android(){return /android/i.test(navigator.userAgent||"")}
function fechadoHaPouco(){var t=ler();return t>0&&(Date.now()-t)<DIAS*86400000}
function passos(){
if(apple())return["Toque em <span class=\"pwa-icone\">Compartilhar</span> no navegador (o quadrado com a seta para cima).","Escolha <span class=\"pwa-icone\">Adicionar à Tela de Início</span>. Se a opção não aparecer, abra este link no Safari e use o menu Compartilhar.","Toque em <span class=\"pwa-icone\">Adicionar</span>. O ícone aparece na tela inicial."];
if(android())return["Abra o menu do navegador (os três pontinhos, no canto).","Toque em <span class=\"pwa-icone\">Instalar aplicativo</span> ou <span class=\"pwa-icone\">Adicionar à tela inicial</span>.","Confirme. O ícone aparece na tela inicial."];
return["Abra o menu do navegador, ao lado da barra de endereço.","Procure <span class=\"pwa-icone\">Instalar aplicativo</span> ou <span class=\"pwa-icone\">Instalar esta página como aplicativo</span>. A opção também pode aparecer na barra de endereço.","Se essa opção estiver disponível, selecione e confirme. Caso não apareça, continue usando a página pelo navegador ou abra o link no celular."]}
function esconder(){if(banner)banner.hidden=true;links.forEach(function(l){l.hidden=true})}
function preparar(){
if(!pronto)return;
if(instalado()){esconder();return}
if(botao)botao.textContent=evento?textoBotao:"Como instalar";
if(dica)dica.textContent=apple()?"Adicione à tela de início do iPhone ou iPad.":"Abra com um toque, sem digitar o endereço.";
links.forEach(function(l){l.hidden=false});
if(banner)banner.hidden=fechadoHaPouco()}
function abrirPassos(){if(!dialogo)return;if(lista){lista.innerHTML="";passos().forEach(function(p){var li=document.createElement("li");li.innerHTML=p;lista.appendChild(li)})}dialogo.hidden=false}
function fecharPassos(){if(dialogo)dialogo.hidden=true}
function escolha(origem,resultado){
if(evento&&origem!==evento)return;
evento=null;
if(resultado&&resultado.outcome==="accepted")esconder();else preparar()}
function acompanhar(e,promessa){if(!promessa||typeof promessa.then!=="function")return;promessa.then(function(r){escolha(e,r)},function(){escolha(e,null)})}
function instalar(ev){
if(ev&&ev.preventDefault&&ev.currentTarget&&ev.currentTarget.hasAttribute&&ev.currentTarget.hasAttribute("data-pwa-abrir"))ev.preventDefault();
var e=evento;
if(e&&typeof e.prompt==="function"){
evento=null;
try{var r=e.prompt();if(!e.userChoice)acompanhar(e,r)}catch(x){preparar();abrirPassos()}
return}
abrirPassos()}
window.addEventListener("beforeinstallprompt",function(e){evento=e;if(e.userChoice)acompanhar(e,e.userChoice);preparar()});
window.addEventListener("appinstalled",function(){evento=null;esconder()});
function iniciar(){
banner=document.getElementById("pwaInstalar");dialogo=document.getElementById("pwaPassos");
botao=document.getElementById("pwaInstalarBotao");textoBotao=(botao&&botao.textContent)||"Instalar";
dica=document.getElementById("pwaInstalarDica");lista=document.getElementById("pwaPassosLista");
links=Array.prototype.slice.call(document.querySelectorAll("[data-pwa-abrir]"));
if(botao)botao.addEventListener("click",instalar);
links.forEach(function(l){l.addEventListener("click",instalar)});
var fechar=document.getElementById("pwaInstalarFechar");
if(fechar)fechar.addEventListener("click",function(){gravar(Date.now());if(banner)banner.hidden=true});
var entendi=document.getElementById("pwaPassosFechar");
if(entendi)entendi.addEventListener("click",fecharPassos);
if(dialogo)dialogo.addEventListener("click",function(e){if(e.target===dialogo)fecharPassos()});
pronto=true;
if("serviceWorker" in navigator){var m=document.querySelector("meta[name=\"pwa-service-worker\"]");if(m&&m.getAttribute("content")){try{navigator.serviceWorker.register(m.getAttribute("content"),{scope:m.getAttribute("data-escopo")||"/"}).catch(function(){})}catch(e){}}}
preparar();
window.pwaInstalar={abrir:instalar,preparar:preparar}}
if(document.readyState==="loading")document.addEventListener("DOMContentLoaded",iniciar);else iniciar()})();)JS";

}  // namespace

// Only page navigations are handled, and they go to the network. The built-in page appears only
// when fetch rejects, as it does without a connection; an error answer from the server, such as a
// 500, passes through unchanged. That page carries its own style and loads nothing, since there is
// no network when it shows, and it sits in a single-quoted script string, so an apostrophe in its
// text would end the string. skipWaiting and clients.claim let a new worker take over open pages
// without waiting for them to close.
const char* const SERVICE_WORKER_JS = R"JS(self.addEventListener("install",function(e){self.skipWaiting()});
self.addEventListener("activate",function(e){e.waitUntil(self.clients.claim())});
var SEM_CONEXAO='<!doctype html><html lang="pt-br"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>Sem conexão</title><style>body{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#f2f4f0;color:#15221d;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;text-align:center;padding:24px;box-sizing:border-box}p{color:#54635c;max-width:420px}button{background:#174f41;color:#fff;border:0;border-radius:12px;padding:.7rem 1.2rem;font-weight:700;font-size:1rem;cursor:pointer}</style></head><body><main><h1>Sem conexão com a internet</h1><p>Este aplicativo precisa de internet para consultar dados atualizados. Conecte-se e tente de novo.</p><button type="button" onclick="location.reload()">Tentar de novo</button></main></body></html>';
self.addEventListener("fetch",function(e){
if(e.request.mode!=="navigate")return;
e.respondWith(fetch(e.request).catch(function(){return new Response(SEM_CONEXAO,{status:503,headers:{"Content-Type":"text/html; charset=utf-8","Cache-Control":"no-store"}})}))});
)JS";

Json manifesto(const DadosManifesto& d) {
  // This shortened scope serves the comparison only; the manifest gets d.escopo as given. Without
  // the query and the closing slashes, "/app/?base=x" becomes "/app", so a start address of
  // "/app?base=x" is accepted. A scope of "/" shrinks to empty text and accepts any start address.
  std::string escopo = d.escopo.substr(0, d.escopo.find('?'));
  while (!escopo.empty() && escopo.back() == '/') escopo.pop_back();
  // A start address shorter than the scope compares as different and is refused too. Browsers
  // ignore a start address outside the scope, hence the error here.
  if (d.inicio.compare(0, escopo.size(), escopo) != 0) {
    throw common::InvalidValue("O endereço de partida precisa estar dentro do escopo do aplicativo.");
  }
  Json icones = Json::array();
  // The maskable icon is an entry of its own because launchers crop such an icon to their own
  // shape, while the "any" icons are shown as drawn.
  for (const auto& [arquivo, tamanho, uso] : {std::tuple{"/icon-192.png", "192x192", "any"},
                                              std::tuple{"/icon-512.png", "512x512", "any"},
                                              std::tuple{"/icon-maskable-512.png", "512x512", "maskable"}}) {
    icones.push_back({{"src", std::string(ICONES_BASE) + arquivo}, {"sizes", tamanho}, {"type", "image/png"}, {"purpose", uso}});
  }
  // The id is what browsers use to recognise an installed app, so changing identificador makes an
  // existing installation look like a different app, while the start address may change under the
  // same id. An empty short name falls back to the full name, under the same limit of 14.
  return Json{{"id", d.identificador},
              {"name", common::cut(d.nome, 60)},
              {"short_name", common::cut(d.nome_curto.empty() ? d.nome : d.nome_curto, 14)},
              {"description", common::cut(d.descricao, 200)},
              {"lang", "pt-BR"},
              {"dir", "ltr"},
              {"start_url", d.inicio},
              {"scope", d.escopo},
              {"display", "standalone"},
              {"orientation", "portrait"},
              {"background_color", FUNDO},
              {"theme_color", d.tema},
              {"categories", Json::array({"health", "medical"})},
              {"icons", icones}};
}

std::string manifesto_json(const DadosManifesto& d) { return json::dumps(manifesto(d), ",", ":"); }

std::string barra_de_status(const std::string& tema) {
  const std::string cor = esc(tema);
  // With black-translucent, iOS draws the page beneath the status bar, so a fixed strip as high as
  // the top inset paints the theme colour there. Where there is no inset the height is 0px and
  // nothing shows. The strip lets taps through, and in standalone mode the root padding moves the
  // content below it.
  return "<meta name=\"theme-color\" content=\"" + cor +
         "\"><meta name=\"apple-mobile-web-app-status-bar-style\" content=\"black-translucent\"><style>"
         ":root::before{content:\"\";position:fixed;z-index:2147483000;top:0;left:0;right:0;"
         "height:env(safe-area-inset-top,0px);background:" + cor + ";pointer-events:none}"
         "@media all and (display-mode:standalone){:root{padding-top:env(safe-area-inset-top,0px)}}</style>";
}

std::string tags_do_head(const std::string& manifesto_url, const std::string& titulo_curto,
                         const std::string& service_worker_url, const std::string& escopo, const std::string& tema) {
  // The two branches are exclusive so that the head gets a single status-bar style tag; without a
  // theme there is no theme-color tag either.
  std::string out = tema.empty() ? "<meta name=\"apple-mobile-web-app-status-bar-style\" content=\"default\">"
                                 : barra_de_status(tema);
  out += "<link rel=\"manifest\" href=\"" + esc(manifesto_url) + "\">";
  out += "<link rel=\"icon\" type=\"image/png\" sizes=\"96x96\" href=\"" + std::string(ICONES_BASE) + "/favicon-96.png\">";
  out += "<link rel=\"apple-touch-icon\" href=\"" + std::string(ICONE_APPLE) + "\">";
  // Both names are needed: older iOS versions know only the one with the apple prefix.
  out += "<meta name=\"mobile-web-app-capable\" content=\"yes\">";
  out += "<meta name=\"apple-mobile-web-app-capable\" content=\"yes\">";
  // Cut at 14 like short_name in the manifest, so that the label under the icon has the same limit
  // on iOS and elsewhere.
  out += "<meta name=\"apple-mobile-web-app-title\" content=\"" + esc(common::cut(titulo_curto, 14)) + "\">";
  // This tag is how the worker's address reaches the script in bloco_instalar. With an empty
  // address the script registers no worker, and with an empty scope it uses "/".
  out += "<meta name=\"pwa-service-worker\" content=\"" + esc(service_worker_url) + "\" data-escopo=\"" + esc(escopo) +
         "\">";
  return out;
}

// Meant for one use per page: the element ids are fixed, and getElementById would find only the
// first of two blocks.
std::string bloco_instalar(const std::string& chave, const std::string& nome_app) {
  std::string js = JS;
  // A JSON string literal, with "<" escaped so that no value can close the script.
  std::string literal;
  for (char c : json::dumps(Json(chave))) {
    if (c == '<') literal += "\\u003c";
    else literal.push_back(c);
  }
  // The 9 is the length of the placeholder, which must stay in JS: if find did not locate it,
  // replace would throw std::out_of_range. The key ends up in the localStorage name, so closing
  // the banner under one key does not hide it under another.
  js.replace(js.find("__CHAVE__"), 9, literal);
  std::string out = "\n<style>" + std::string(CSS) + "</style>\n";
  // Starts hidden, so nothing shows when scripts are off; preparar reveals it unless the app is
  // already installed or the banner was closed recently. The ids must match those looked up in
  // iniciar, which skips missing elements without an error.
  out += "<div class=\"pwa-instalar\" id=\"pwaInstalar\" role=\"region\" aria-label=\"Instalar como aplicativo\" hidden>";
  out += "<img src=\"" + std::string(ICONES_BASE) + "/icon-192.png\" alt=\"\" width=\"44\" height=\"44\">";
  out += "<div class=\"pwa-instalar-texto\"><strong>Use como aplicativo</strong><span id=\"pwaInstalarDica\">"
         "Abra com um toque, sem digitar o endereço.</span></div>";
  // The script keeps this button's text as the label for when a native prompt is available and
  // shows "Como instalar" otherwise, so a new label here carries over by itself.
  out += "<div class=\"pwa-instalar-botoes\"><button type=\"button\" class=\"pwa-instalar-acao\" id=\"pwaInstalarBotao\">"
         "Instalar</button><button type=\"button\" class=\"pwa-instalar-fechar\" id=\"pwaInstalarFechar\" "
         "aria-label=\"Fechar aviso de instalação\">&times;</button></div></div>";
  // The list of steps stays empty in the markup because abrirPassos fills it on each opening with
  // the steps for the visitor's device.
  out += "<div class=\"pwa-passos\" id=\"pwaPassos\" role=\"dialog\" aria-modal=\"true\" aria-labelledby=\"pwaPassosTitulo\" "
         "hidden><div class=\"pwa-passos-cartao\"><h2 id=\"pwaPassosTitulo\">Instalar " + esc(nome_app) +
         "</h2><p>Fica na tela inicial, abre em tela cheia e não precisa de loja de aplicativos.</p>"
         "<ol id=\"pwaPassosLista\"></ol><button type=\"button\" id=\"pwaPassosFechar\">Entendi</button></div></div>";
  // While the page is still loading the script waits for DOMContentLoaded, so it also finds
  // install links placed after this block, such as the one in the footer.
  out += "<script>" + js + "</script>\n";
  return out;
}

std::string link_do_rodape() {
  // Stays hidden until the script of bloco_instalar finds it by data-pwa-abrir, so on a page
  // without that block it never appears. It carries no id, so a page may hold several.
  return "<button type=\"button\" class=\"pwa-link\" data-pwa-abrir hidden>Instalar como aplicativo</button>";
}

}  // namespace quorvel::public_portal
