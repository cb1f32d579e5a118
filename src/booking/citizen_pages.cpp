/*
 * Builds the HTML of the citizens' booking page on the server, together with its brand lookup, its
 * response headers and the 404 page shown when booking is unavailable. A page is made from the
 * inside out: the brand is read from the database, the body is put together from header, screens
 * and footer, and the frame adds the document head, the styles and the optional install block. One
 * nonce ties these steps together: the value written into the script tags must be the one given to
 * the response headers, or browsers refuse the inline scripts. The image address function is the
 * one piece of changeable shared state, and a mutex guards it. Text from the brand or the token is
 * escaped where it is placed in markup, while body fragments pass through as finished HTML.
 */
#include "booking/citizen_pages.hpp"

#include <mutex>

#include "booking/privacy.hpp"
#include "booking/staff_routes.hpp"
#include "common/text.hpp"
#include "config/version.hpp"
#include "db/db.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/secret_box.hpp"
#include "public_portal/installable.hpp"

namespace quorvel::booking {

namespace {

// The mutex and the function it guards are function-local statics, so they are built on first use,
// by one thread, whatever order the program's other static objects start in.
std::mutex& resolver_mutex() {
  static std::mutex m;
  return m;
}
// Returns a reference to the shared function, so hold resolver_mutex() for as long as the
// reference is used. It starts out empty, and calling an empty std::function throws, hence the
// test before the call in _agenda_marca_publica.
std::function<std::string(const std::string&)>& resolver() {
  static std::function<std::string(const std::string&)> f;
  return f;
}

// For plain text going into markup. Apply it once, at the point of insertion: escaping twice would
// show the entity itself to the reader, and passing finished HTML through it would show the tags.
std::string e(const std::string& s) { return escapar_html(s); }
// Joins by plain concatenation, so the path has to bring its own leading slash, as in
// "/css/public-access.css".
std::string asset(const char* path) { return std::string(config::ASSET_BASE_PATH) + path; }

// Moves past the inserted text after each replacement, so text that contains the search term is
// not matched again and the loop ends. With "</" and "<\/", a match at position 5 continues at 8.
// The search term must not be empty: an empty one matches at every position and the string would
// grow without end.
void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (std::size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
}

// The page's own inline elements carry the nonce of its policy.
std::string with_nonce(std::string html, const std::string& nonce) {
  // Matches the bare tag alone. A tag that already has attributes, such as a script with a src, is
  // left as it is and depends on the 'self' source of the policy.
  replace_all(html, "<script>", "<script nonce=\"" + nonce + "\">");
  replace_all(html, "<style>", "<style nonce=\"" + nonce + "\">");
  return html;
}

std::string lugar(const MarcaPublica& m) {
  if (!m.municipio.empty()) return m.municipio;
  if (!m.produto.empty()) return m.produto;
  return "Agendamento";
}

// Wraps one step of the booking in a section that starts hidden, to be revealed by script through
// its data-tela name. The arguments go into the markup unescaped, so pass fixed text or finished
// HTML. A null pointer leaves out the matching part: the receipt passes null for title and help
// and so gets its content alone.
std::string screen(const char* tela, const char* titulo, const char* ajuda, const std::string& conteudo,
                   const char* voltar = nullptr, const char* titulo_id = nullptr, const char* ajuda_id = nullptr) {
  std::string out = std::string("<section data-tela=\"") + tela + "\" hidden>";
  if (titulo)
    out += std::string("<h2 class=\"ag-passo-titulo\"") + (titulo_id ? std::string(" id=\"") + titulo_id + "\"" : "") +
           ">" + titulo + "</h2>";
  if (ajuda)
    out += std::string("<p class=\"ag-passo-ajuda\"") + (ajuda_id ? std::string(" id=\"") + ajuda_id + "\"" : "") + ">" +
           ajuda + "</p>";
  out += conteudo;
  // The value of data-voltar is the data-tela of the screen to return to, so renaming a screen
  // means changing both. Screens that place the back button beside another button write it in
  // their own content and pass nothing here.
  if (voltar)
    out += std::string("<button type=\"button\" class=\"ag-voltar-btn\" data-voltar=\"") + voltar + "\">Voltar</button>";
  return out + "</section>";
}

}  // namespace

// Replaces the previous function; an empty one turns logos off, and the header then falls back to
// the letter. A lookup that has already copied the old function finishes with it.
void definir_endereco_de_imagem(std::function<std::string(const std::string&)> f) {
  std::lock_guard lock(resolver_mutex());
  resolver() = std::move(f);
}

// The !important on [hidden] is needed: later class rules such as .ag-cracha and .ag-trilha set
// display:flex with the same specificity and would otherwise show elements that are marked hidden.
// The raw string ends at the first )CSS" sequence, so that sequence cannot occur in the styles.
// Rules here lose to rules of equal specificity in public-access.css, because the frame links that
// sheet after this block.
const char* const _AGENDA_CSS_PUBLICO = R"CSS(
:root{--ag-verde:#174f41;--ag-verde-claro:#e6efeb;--ag-azul:#2a5fb0;--ag-tinta:#15221d;--ag-tinta-2:#35443e;--ag-apagado:#54635c;--ag-linha:#dce3de;--ag-fundo:#f7f8f5;--ag-branco:#ffffff}
[hidden]{display:none!important}
*,*::before,*::after{box-sizing:border-box}
body{margin:0;background:var(--ag-fundo);color:var(--ag-tinta);font-family:"Segoe UI",system-ui,-apple-system,sans-serif;font-size:16px;line-height:1.5}
a{color:var(--ag-azul)}
.ag-topo{background:var(--ag-verde);color:#fff;padding:18px 16px}
.ag-topo h1{font-size:17px;font-weight:600;margin:0}
.ag-topo p{font-size:12.5px;opacity:.82;margin:0}
.ag-marca{width:40px;height:40px;border-radius:10px;background:rgba(255,255,255,.18);display:flex;align-items:center;justify-content:center;font-weight:700;overflow:hidden;flex:0 0 40px}
.ag-marca img{width:100%;height:100%;object-fit:cover}
.ag-corpo{max-width:720px;margin:0 auto;padding:16px 16px 40px}
.ag-cracha{background:var(--ag-branco);border-bottom:1px solid var(--ag-linha);display:flex;align-items:center;gap:10px;padding:10px 16px}
.ag-cracha-inicial{width:34px;height:34px;border-radius:50%;background:var(--ag-verde-claro);color:var(--ag-verde);display:flex;align-items:center;justify-content:center;font-weight:700}
.ag-cracha-nome{flex:1;font-size:13.5px;font-weight:600}
.ag-cracha-nome small{display:block;font-weight:400;color:var(--ag-apagado)}
.ag-sair{background:transparent;border:1px solid var(--ag-linha);border-radius:8px;padding:6px 12px;color:var(--ag-tinta-2);font-size:14px}
.ag-trilha{display:flex;gap:6px;max-width:720px;margin:10px auto 0;padding:0 16px}
.ag-trilha span{flex:1;height:4px;border-radius:2px;background:var(--ag-linha)}
.ag-trilha span.is-feito{background:var(--ag-verde)}
.ag-trilha span.is-atual{background:var(--ag-azul)}
.ag-passo-titulo{font-size:19px;margin:12px 0 4px}
.ag-passo-ajuda{font-size:13.5px;color:var(--ag-apagado);margin:0 0 14px}
.ag-opcoes{display:grid;gap:10px}
@media (min-width:620px){.ag-opcoes.is-duplo{grid-template-columns:1fr 1fr}}
.ag-opcao{display:flex;align-items:center;gap:12px;min-height:62px;width:100%;text-align:left;background:var(--ag-branco);border:1px solid var(--ag-linha);border-radius:12px;padding:10px 14px;cursor:pointer;font:inherit;color:inherit}
.ag-opcao:hover,.ag-opcao[aria-pressed="true"]{border-color:var(--ag-verde)}
.ag-opcao[aria-pressed="true"]{background:var(--ag-verde-claro)}
.ag-opcao.is-bloqueada{opacity:.55;cursor:not-allowed}
.ag-opcao-marca{width:40px;height:40px;border-radius:10px;background:var(--ag-verde-claro);display:flex;align-items:center;justify-content:center;flex:0 0 40px}
.ag-opcao-corpo{flex:1}
.ag-opcao-corpo strong{display:block;font-size:15.5px}
.ag-opcao-corpo span{display:block;font-size:12.5px;color:var(--ag-apagado)}
.ag-opcao-seta{color:var(--ag-apagado)}
.ag-dias{display:flex;gap:8px;overflow-x:auto;padding-bottom:6px}
.ag-dia{flex:0 0 78px;background:var(--ag-branco);border:1px solid var(--ag-linha);border-radius:12px;padding:8px 4px;text-align:center;cursor:pointer;font:inherit;color:inherit}
.ag-dia[aria-pressed="true"]{border-color:var(--ag-verde);background:var(--ag-verde-claro)}
.ag-dia.is-lotado{opacity:.5}
.ag-dia-semana{display:block;font-size:11px;text-transform:uppercase}
.ag-dia-numero{display:block;font-size:20px;font-weight:700}
.ag-dia-mes{display:block;font-size:12px}
.ag-dia-vagas{display:block;font-size:11.5px;color:var(--ag-verde)}
.ag-horarios{display:grid;gap:8px;margin-top:12px}
.ag-horario{display:flex;align-items:center;justify-content:space-between;background:var(--ag-branco);border:1px solid var(--ag-linha);border-radius:12px;padding:12px 14px;cursor:pointer;font:inherit;color:inherit;width:100%;text-align:left}
.ag-horario-periodo{font-size:16px;font-weight:700;font-variant-numeric:tabular-nums}
.ag-horario-vagas{background:var(--ag-verde-claro);color:var(--ag-verde);border-radius:999px;padding:2px 10px;font-size:12.5px}
.ag-horario.is-lotado{opacity:.5;cursor:not-allowed}
.ag-horario.is-lotado .ag-horario-vagas{background:#f0f0ee;color:var(--ag-apagado)}
.ag-carregando{text-align:center;color:var(--ag-apagado);font-size:13.5px;padding:14px}
.ag-confirma{background:var(--ag-branco);border-left:4px solid var(--ag-verde);border-radius:10px;padding:12px 16px;margin-bottom:12px}
.ag-confirma dt{font-size:11.5px;text-transform:uppercase;color:var(--ag-apagado)}
.ag-confirma dd{margin:0 0 8px;font-weight:600}
.ag-meus{margin-top:22px}
.ag-meus h3{font-size:12.5px;text-transform:uppercase;letter-spacing:.04em;color:var(--ag-apagado)}
.ag-pedido{background:var(--ag-branco);border:1px solid var(--ag-linha);border-radius:10px;padding:10px 12px;margin-bottom:8px;font-size:14px}
.ag-pedido.is-recusada{border-color:#e7c3bf}
.ag-situacao{float:right;border-radius:999px;padding:1px 10px;font-size:12px;background:var(--ag-verde-claro);color:var(--ag-verde)}
.ag-situacao.is-recusada{background:#f8e3e1;color:#9b2c22}
.ag-situacao.is-solicitada{background:#fbefdf;color:#8a4f0f}
.ag-resposta{margin-top:6px;border-radius:8px;padding:6px 10px;font-size:13px}
.ag-resposta.is-recusa{background:#fbf1f0;color:#6d231c}
.ag-resposta.is-confirmado{background:var(--ag-verde-claro);color:var(--ag-verde)}
.ag-form{display:grid;gap:12px}
.ag-escolhido{background:var(--ag-verde-claro);border-radius:10px;padding:10px 12px}
.ag-campo label{display:block;font-size:14px;font-weight:600;margin-bottom:4px}
.ag-campo input,.ag-campo select{display:block;width:100%;font-size:16px;padding:10px 12px;border:1px solid var(--ag-linha);border-radius:10px;background:var(--ag-branco);color:var(--ag-tinta)}
.ag-campo input:focus,.ag-campo select:focus{outline:2px solid var(--ag-verde);outline-offset:1px}
.ag-subtitulo{font-size:15px;margin:8px 0 0}
.ag-consent{display:flex;gap:10px;align-items:flex-start;font-size:14px;margin:12px 0}
.ag-consent input{width:22px;height:22px;flex:0 0 22px}
.ag-acoes{display:flex;gap:10px;margin-top:12px}
.ag-pedir{display:block;width:100%;background:var(--ag-verde);color:#fff;border:0;border-radius:12px;padding:13px 16px;font-size:16px;font-weight:600;cursor:pointer}
.ag-pedir:disabled{opacity:.6}
.ag-voltar-btn{background:transparent;border:1px solid var(--ag-linha);color:var(--ag-tinta-2);border-radius:12px;padding:12px 16px;font-size:15px;cursor:pointer;margin-top:12px}
.ag-acoes .ag-voltar-btn{margin-top:0}
.ag-isca{position:absolute;left:-10000px;top:auto;width:1px;height:1px;overflow:hidden}
.ag-erro{background:#fdecea;border-left:4px solid #c0392f;color:#7a2018;border-radius:8px;padding:10px 12px;margin:10px 0}
.ag-sem-cadastro{background:var(--ag-branco);border-left:4px solid var(--ag-azul);border-radius:10px;padding:12px 14px;margin:10px 0}
.ag-vazio{background:var(--ag-branco);border:1px solid var(--ag-linha);border-radius:10px;padding:12px 14px;margin-bottom:16px}
.ag-nota{border:1px dashed var(--ag-linha);border-radius:10px;padding:10px 12px;font-size:13.5px;color:var(--ag-apagado)}
.ag-aviso{max-width:620px;margin:40px auto;text-align:center;padding:0 16px}
.ag-recibo{background:var(--ag-branco);border-top:4px solid var(--ag-verde);border-radius:12px;padding:16px}
.ag-protocolo{display:inline-block;font-size:19px;font-weight:700;letter-spacing:.08em;background:var(--ag-verde-claro);color:var(--ag-verde);border-radius:8px;padding:4px 12px}
.ag-passo{font-size:12px;text-transform:uppercase;color:var(--ag-apagado)}
.ag-escolhas{display:grid;grid-template-columns:1fr 1fr;gap:10px}
.ag-escolha{min-height:76px;border:1px solid var(--ag-linha);border-radius:12px;background:var(--ag-branco);font:inherit}
.ag-filtro{width:100%;font-size:16px;padding:8px 10px;border:1px solid var(--ag-linha);border-radius:10px}
.ag-lista{display:grid;gap:8px}
.ag-vaga{background:var(--ag-branco);border-left:4px solid var(--ag-azul);border-radius:10px;padding:10px 12px}
.ag-onde,.ag-quando,.ag-vagas{display:block;font-size:14px}
.ag-privacidade{max-width:720px;margin:0 auto;padding:16px}
.ag-privacidade h2{font-size:19px}
.ag-privacidade h3{font-size:15px}
.ag-privacidade-rodape{font-size:12.5px;color:var(--ag-apagado)}
.ag-voltar{max-width:720px;margin:0 auto;padding:0 16px 32px}
.ag-rodape{border-top:1px solid var(--ag-linha);margin-top:28px;padding-top:12px;font-size:12.5px;color:var(--ag-apagado)}
.ag-rodape a{color:var(--ag-azul)}
)CSS";

// 18 random bytes give exactly 24 base64 characters with no padding. That alphabet has no quotes
// or angle brackets, so the value goes unescaped into attributes and into the policy header. Take
// a new one for each response; a repeated nonce no longer tells the page's own scripts from
// others.
std::string novo_nonce() { return secret_box::base64_encode(secret_box::random_bytes(18)); }

// Call it with the nonce used to build the body. The page address contains the token, and
// no-referrer keeps that address from being sent along when a link is followed.
void cabecalhos_da_pagina(http::Response& r, const std::string& nonce) {
  r.headers.set("Referrer-Policy", "no-referrer");
  r.headers.set("X-Content-Type-Options", "nosniff");
  // Several parts of the page depend on these sources. Scripts from asset() and calls made by them
  // must stay on the page's own origin, and a logo must be on that origin or be a data: address.
  // Inline styles are admitted by 'unsafe-inline'; adding a nonce to style-src would make browsers
  // ignore that keyword and block style attributes. form-action 'none' fits a page that has no
  // form element and whose buttons are all type="button", so data has to leave through script.
  r.headers.set("Content-Security-Policy",
                "default-src 'self'; script-src 'self' 'nonce-" + nonce +
                    "'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self';"
                    " manifest-src 'self'; worker-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none';"
                    " frame-ancestors 'self'");
}

// The title is escaped here, but the body is inserted as it comes, so whoever builds the body must
// already have escaped its text. Without a pwa value the page gets neither the install tags nor
// the install block.
std::string _agenda_html_publico_moldura(const std::string& titulo, const std::string& corpo_in,
                                         const std::optional<PwaPublico>& pwa, const std::string& nonce) {
  std::string head_tags, corpo = corpo_in;
  if (pwa) {
    // The manifest address carries ASSET_VERSION, so a new version gives a new address and a
    // cached manifest is not reused. The generated tags pass through with_nonce because the policy
    // would otherwise block an inline script among them.
    head_tags = with_nonce(public_portal::tags_do_head(pwa->prefixo + "/" + pwa->token + "/manifest.webmanifest?v=" +
                                                           std::string(config::ASSET_VERSION),
                                                       "Agenda+", pwa->prefixo + "/sw.js", pwa->prefixo + "/"),
                           nonce);
    const std::string bloco = with_nonce(public_portal::bloco_instalar("agenda:" + pwa->token, "Agenda+"), nonce);
    // The install block goes directly below the header, which depends on _agenda_html_cabecalho
    // closing with this exact text. The 9 added to the position is the length of "</header>":
    // found at 200, the block goes in at 209. A body without a header gets the block at its start.
    const auto at = corpo.find("</header>");
    if (at == std::string::npos) corpo = bloco + corpo;
    else corpo.insert(at + 9, bloco);
  }
  return "<!doctype html><html lang=\"pt-br\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1, viewport-fit=cover\">"
         "<meta name=\"robots\" content=\"noindex, nofollow\"><meta name=\"theme-color\" content=\"#174f41\">" +
         head_tags + "<title>" + e(titulo) + "</title><style nonce=\"" + nonce + "\">" + _AGENDA_CSS_PUBLICO +
         "</style><link rel=\"stylesheet\" href=\"" + asset("/css/public-access.css") +
         "\"></head><body class=\"pa-body pa-agenda\">" + corpo + "</body></html>";
}

// The closing header tag is also the marker that the frame searches for to place the install
// block, so keep it in this form and keep it the first one in the body.
std::string _agenda_html_cabecalho(const MarcaPublica& marca) {
  const std::string nome = lugar(marca);
  std::string sinal;
  // The alt text is empty because the place name stands beside the image as text, and a screen
  // reader would otherwise read it twice.
  if (!marca.logo.empty()) sinal = "<img src=\"" + e(marca.logo) + "\" alt=\"\">";
  else {
    // Escaping comes last. Done before the cut, a name starting with "&" would become "&amp;" and
    // the cut could leave part of an entity. "Recife" gives "R".
    sinal = e(common::upper(common::cut(nome, 1)));
  }
  return "<header class=\"ag-topo pa-topbar\"><div class=\"pa-topbar-inner\"><div class=\"pa-brand\"><div class=\"ag-marca\">" +
         sinal + "</div><div><h1>Agenda+</h1><p>" + e(nome) + "</p></div></div>" + public_portal::link_do_rodape() +
         "</div></header>";
}

// The token is escaped as part of the link. The product name falls back to the default title,
// since a brand passed in may have it empty.
std::string _agenda_html_rodape(const std::string& token, const MarcaPublica& marca) {
  return "<footer class=\"ag-rodape pa-footer\"><p>Seus dados são usados só para marcar este atendimento. <a href=\"" +
         e(std::string(AGENDA_PREFIXO_PUBLICO) + "/" + token + "/privacidade") + "\">Como seus dados são usados</a>. " +
         public_portal::link_do_rodape() + "</p><p>" + e(marca.produto.empty() ? std::string(config::BRAND_TITLE_DEFAULT) : marca.produto) +
         "</p></footer>";
}

// Joins header, badge bar, progress bar, screens and footer into a body for
// _agenda_html_publico_moldura; it is not a whole document. The identification screen is written
// by hand without the hidden attribute, so it is what a visitor sees first, while the screens made
// by screen() wait for script. The element ids and data attributes are the hooks by which script
// reaches the page, so change them together with the scripts that use them.
std::string _agenda_html_publico(const MarcaPublica& marca, const std::string& token, bool tem_oferta,
                                 const std::string& nonce) {
  const std::string privacidade = e(std::string(AGENDA_PREFIXO_PUBLICO) + "/" + token + "/privacidade");
  const std::string municipio = marca.municipio.empty() ? "seu município" : marca.municipio;
  std::string id =
      "<section data-tela=\"identificacao\" class=\"pa-layout ag-identificacao\"><div class=\"pa-intro\">"
      "<p class=\"pa-eyebrow\">Seu próximo cuidado</p><h2>Seu atendimento começa por aqui.</h2>"
      "<p class=\"pa-lead\">Peça consultas e exames na rede de saúde de <strong>" + e(municipio) +
      "</strong>, direto pelo celular.</p><ol class=\"pa-steps\">"
      "<li><strong>Informe seus dados</strong><span>Localizamos seu cadastro na unidade de saúde.</span></li>"
      "<li><strong>Escolha o atendimento</strong><span>Veja os serviços, as unidades e os períodos disponíveis.</span></li>"
      "<li><strong>Acompanhe seu pedido</strong><span>A equipe entra em contato para confirmar.</span></li></ol>"
      "<div class=\"pa-callout\"><strong>Ainda não tem cadastro?</strong> Vá primeiro a uma unidade de saúde para se"
      " cadastrar. Depois, volte aqui para fazer seu pedido.</div></div>"
      "<div class=\"pa-panel\"><h3 class=\"pa-panel-heading\">Primeiro, seus dados</h3>"
      "<p class=\"pa-panel-help\">Informe uma vez. Nas próximas, este aparelho já lembra de você.</p>"
      "<div id=\"agSemCadastro\" class=\"ag-sem-cadastro\" role=\"alert\" hidden><h3>Você ainda não tem cadastro</h3>"
      "<p id=\"agSemCadastroTexto\"></p><button type=\"button\" id=\"agSemCadastroOk\" class=\"ag-voltar-btn\">Entendi</button></div>";
  // Having nothing on offer adds a notice but keeps the form, so citizens can still enter their
  // details. The same flag reaches the script as temOferta.
  if (!tem_oferta)
    id += "<div class=\"ag-vazio\"><strong>Ainda não há horários publicados.</strong><p>A equipe de saúde está preparando"
          " a agenda. Você pode deixar seus dados salvos e voltar mais tarde.</p></div>";
  // The maxlength of 14 on the CPF fits the punctuated form: 11 digits, two dots and a hyphen. The
  // field named website is moved off the screen by .ag-isca, taken out of the tab order and hidden
  // from screen readers, so a person filling in the form does not normally meet it. It is kept in
  // the layout instead of using display:none.
  id += "<div class=\"ag-form-grid\">"
        "<div class=\"ag-campo pa-field ag-form-wide\"><label for=\"agNome\">Nome completo</label><input type=\"text\""
        " id=\"agNome\" name=\"nome\" autocomplete=\"name\" placeholder=\"Como está no seu documento\"></div>"
        "<div class=\"ag-campo pa-field\"><label for=\"agCpf\">CPF</label><input type=\"text\" id=\"agCpf\" name=\"cpf\""
        " inputmode=\"numeric\" autocomplete=\"off\" placeholder=\"000.000.000-00\" maxlength=\"14\"></div>"
        "<div class=\"ag-campo pa-field\"><label for=\"agNascimento\">Data de nascimento</label><input type=\"date\""
        " id=\"agNascimento\" name=\"nascimento\" autocomplete=\"bday\"></div>"
        "<div class=\"ag-campo pa-field\"><label for=\"agSexo\">Sexo</label><select id=\"agSexo\" name=\"sexo\">"
        "<option value=\"\">Prefiro não informar</option><option value=\"feminino\">Feminino</option>"
        "<option value=\"masculino\">Masculino</option></select></div>"
        "<div class=\"ag-campo pa-field\"><label for=\"agTelefone\">Telefone com DDD</label><input type=\"tel\""
        " id=\"agTelefone\" name=\"telefone\" inputmode=\"numeric\" autocomplete=\"tel\" placeholder=\"(00) 00000-0000\""
        " required></div></div>"
        "<div class=\"ag-isca\" aria-hidden=\"true\"><label for=\"agSite\">Não preencha este campo</label><input"
        " type=\"text\" id=\"agSite\" name=\"website\" tabindex=\"-1\" autocomplete=\"off\"></div>"
        "<label class=\"ag-consent\"><input type=\"checkbox\" id=\"agConsent\" name=\"consentimento\"><span>Concordo com o"
        " uso dos meus dados para marcar atendimento. <a href=\"" + privacidade +
        "\" target=\"_blank\" rel=\"noopener\">Ler como meus dados são usados</a>.</span></label>"
        "<button type=\"button\" id=\"agEntrar\" class=\"ag-pedir pa-primary\">Continuar</button></div></section>";
  std::string telas = id;
  // From here the screens follow the order of the booking: type, service, unit, calendar,
  // guardian, confirmation, receipt. The back targets run the same way in reverse, so a screen
  // added in between needs the back target of the one after it changed as well.
  telas += screen("tipo", "O que você precisa?", "Escolha uma das duas para ver o que está disponível.",
                  "<div id=\"agTipos\" class=\"ag-opcoes is-duplo\"></div><div id=\"agMeus\" class=\"ag-meus\" hidden>"
                  "<h3>Seus pedidos</h3><div id=\"agMeusLista\"></div></div>");
  telas += screen("servico", "Qual atendimento?", "Só aparece o que o município tem com horário aberto.",
                  "<div id=\"agServicos\" class=\"ag-opcoes\"></div>", "tipo", "agServicoTitulo", "agServicoAjuda");
  telas += screen("unidade", "Em qual unidade?", "Escolha onde prefere ser atendido.",
                  "<div id=\"agUnidades\" class=\"ag-opcoes\"></div>", "servico", nullptr, "agUnidadeAjuda");
  telas += screen("calendario", "Quando?", "Os números mostram quantas vagas ainda restam.",
                  "<div id=\"agDias\" class=\"ag-dias\"></div><div id=\"agHorarios\" class=\"ag-horarios\"></div>",
                  "unidade", nullptr, "agCalendarioAjuda");
  // The age of 18 is written out in this text, apart from IDADE_MINIMA in citizen.hpp, so changing
  // that constant leaves this sentence as it was. The back button sits in the content, next to the
  // continue button, which is why no back target is passed.
  telas += screen(
      "responsavel", "Responsável pelo paciente",
      "O paciente tem menos de 18 anos. Informe um adulto que responda por ele, com o cadastro no município: o nome, o"
      " CPF e a data de nascimento precisam ser os do cadastro. A equipe liga para ele para confirmar o pedido.",
      "<div class=\"ag-form\"><div class=\"ag-campo\"><label for=\"agRespNome\">Nome completo do responsável</label>"
      "<input type=\"text\" id=\"agRespNome\" required autocomplete=\"off\" placeholder=\"Nome completo, como no cadastro\">"
      "</div><div class=\"ag-campo\"><label for=\"agRespCpf\">CPF</label><input type=\"text\" id=\"agRespCpf\" required"
      " autocomplete=\"off\" inputmode=\"numeric\" placeholder=\"000.000.000-00\" maxlength=\"14\"></div>"
      "<div class=\"ag-campo\"><label for=\"agRespNascimento\">Data de nascimento</label><input type=\"date\""
      " id=\"agRespNascimento\" required autocomplete=\"off\"></div><div class=\"ag-campo\"><label"
      " for=\"agRespTelefone\">Telefone com DDD</label><input type=\"tel\" id=\"agRespTelefone\" required"
      " autocomplete=\"off\" inputmode=\"numeric\" placeholder=\"(00) 00000-0000\"></div></div>"
      "<div class=\"ag-acoes\"><button type=\"button\" class=\"ag-voltar-btn\" data-voltar=\"calendario\">Voltar</button>"
      "<button type=\"button\" id=\"agContinuarContato\" class=\"ag-pedir\">Continuar</button></div>");
  telas += screen("confirmar", "Confirma este pedido?", "Confira antes de enviar. Você recebe um protocolo em seguida.",
                  "<dl id=\"agConfirma\" class=\"ag-confirma\"></dl><div class=\"ag-acoes\"><button type=\"button\""
                  " class=\"ag-voltar-btn\" data-voltar=\"responsavel\">Voltar</button><button type=\"button\""
                  " id=\"agEnviar\" class=\"ag-pedir\">Enviar pedido</button></div>");
  // The receipt has no way back, just a button for starting another request.
  telas += screen("recibo", nullptr, nullptr,
                  "<div id=\"agRecibo\" class=\"ag-recibo\"></div><button type=\"button\" id=\"agNovoPedido\""
                  " class=\"ag-voltar-btn\">Fazer outro pedido</button>");
  const json dados = {{"token", token}, {"raiz", std::string(AGENDA_PREFIXO_PUBLICO) + "/" + token}, {"temOferta", tem_oferta}};
  // HTML escaping would be wrong here, because browsers do not decode entities inside a script
  // element. JSON accepts \/ as another spelling of /, so the value read by script is unchanged:
  // "x</y" is written as "x<\/y" and is read as "x</y".
  std::string script_data = dados.dump();
  // A JSON string inside a script element must not close it.
  replace_all(script_data, "</", "<\\/");
  // Order matters at the end of the body. The scripts come after the markup, so the elements exist
  // when they run, and window.AG_DADOS is set before agenda_publico.js loads. The inline script
  // needs the nonce, whereas the two external ones are admitted by 'self'.
  return _agenda_html_cabecalho(marca) +
         "<div id=\"agCracha\" class=\"ag-cracha\" hidden><div id=\"agCrachaInicial\" class=\"ag-cracha-inicial\">·</div>"
         "<div id=\"agCrachaNome\" class=\"ag-cracha-nome\"></div><button type=\"button\" id=\"agSair\" class=\"ag-sair\">"
         "Sair</button></div><div id=\"agTrilha\" class=\"ag-trilha\" hidden><span data-passo=\"1\"></span><span"
         " data-passo=\"2\"></span><span data-passo=\"3\"></span><span data-passo=\"4\"></span><span data-passo=\"5\">"
         "</span></div><main class=\"ag-corpo\"><div id=\"agErro\" class=\"ag-erro\" hidden></div>" +
         telas + _agenda_html_rodape(token, marca) + "</main><script nonce=\"" + nonce + "\">window.AG_DADOS = " +
         script_data + ";</script><script src=\"" + asset("/js/captcha_publico.js") + "\"></script><script src=\"" +
         asset("/js/agenda_publico.js") + "\"></script>";
}

// Starts from a default brand and overwrites it piece by piece, so the page can be built even when
// the client is unknown or the database fails. Exceptions derived from std::exception are logged
// and not passed on.
MarcaPublica _agenda_marca_publica(const std::string& base) {
  MarcaPublica m{"", std::string(config::BRAND_TITLE_DEFAULT), ""};
  try {
    const std::string sufixo = db::safe_base_suffix(base);
    // Strips the leading underscores, so "_centro" gives "centro" and "centro" stays the same. If
    // the suffix is nothing but underscores the search returns npos, and substr(npos) would throw;
    // using the size gives empty text instead.
    const std::string limpo = sufixo.substr(sufixo.find_first_not_of('_') == std::string::npos ? sufixo.size()
                                                                                                : sufixo.find_first_not_of('_'));
    std::optional<db::Row> row;
    // The joined query fails where the customisation table does not exist, so the name alone is
    // read there.
    if (db::table_exists("personalizacao_cliente")) {
      // The client may be stored under either form of the name. PostgreSQL sorts true above false,
      // so the descending order puts the row matching the stripped form first when both exist. The
      // left join keeps a client that has no customisation row.
      row = db::fetch_one(
          "SELECT c.nome, p.logo_out, p.titulo_site FROM public.cd_clientes c LEFT JOIN public.personalizacao_cliente p"
          " ON p.id_cliente = c.id_cliente WHERE c.base IN ($1, $2) ORDER BY (c.base = $1) DESC LIMIT 1",
          {limpo, sufixo});
    } else {
      row = db::fetch_one("SELECT nome FROM public.cd_clientes WHERE base IN ($1, $2) LIMIT 1", {limpo, sufixo});
    }
    if (row) {
      m.municipio = common::to_text((*row).value("nome", json()));
      // The plain query returns no logo_out or titulo_site column; value() then supplies a null
      // json, so both branches can be read by the same code.
      const std::string logo = common::to_text((*row).value("logo_out", json()));
      if (!logo.empty()) {
        std::function<std::string(const std::string&)> f;
        {
          // Copies the function under the lock and calls it after the lock is released. A slow
          // call then does not hold up other pages, and a function that itself calls
          // definir_endereco_de_imagem does not deadlock.
          std::lock_guard lock(resolver_mutex());
          f = resolver();
        }
        // If this call throws, the handler below returns what has been set so far: the
        // municipality name is already in place, the logo stays empty and the product keeps its
        // default, because the site title is read afterwards.
        if (f) m.logo = f(logo);
      }
      const std::string titulo = common::to_text((*row).value("titulo_site", json()));
      if (!titulo.empty()) m.produto = titulo;
    }
  } catch (const std::exception& ex) {
    log::warn_with_trace(*log::channel("app.routes"), ex, "Nao foi possivel resolver a marca publica da agenda para {}",
                         log::safe(base));
  }
  return m;
}

// Answers with status 404 and the caller's message, which is escaped here, so pass plain text. No
// pwa value is given, so an unavailable page does not offer installation.
http::Response _agenda_pagina_indisponivel(const std::string& mensagem) {
  // Generated once and used twice below, for the body and for the headers.
  const std::string nonce = novo_nonce();
  http::Response r = http::Response::html(
      _agenda_html_publico_moldura("Agendamento indisponível",
                                   "<div class=\"ag-aviso\"><h1>Agendamento indisponível</h1><p>" + e(mensagem) +
                                       "</p><p>Procure a unidade de saúde mais próxima para marcar seu atendimento.</p></div>",
                                   std::nullopt, nonce),
      404);
  r.headers.set("Cache-Control", "no-store");
  r.headers.set("Pragma", "no-cache");
  cabecalhos_da_pagina(r, nonce);
  return r;
}

}  // namespace quorvel::booking
