// The HTML of the citizens' booking portal: the page frame with its inline
// stylesheet, the header and footer with the client's branding, the portal
// body with every screen of the booking flow, and the unavailable page.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "booking/basics.hpp"
#include "platform/http_router.hpp"

namespace quorvel::booking {

struct MarcaPublica {
  std::string municipio;
  std::string produto;
  std::string logo;
};
struct PwaPublico {
  std::string prefixo;
  std::string token;
};

// The public address of an uploaded or packaged image, "" when no such
// image exists; the web application fills it in (it owns the image folders).
void definir_endereco_de_imagem(std::function<std::string(const std::string&)> resolver);

extern const char* const _AGENDA_CSS_PUBLICO;

// `nonce` marks the page's own inline style and script elements for its
// content security policy.
std::string _agenda_html_publico_moldura(const std::string& titulo, const std::string& corpo,
                                         const std::optional<PwaPublico>& pwa, const std::string& nonce);
std::string _agenda_html_cabecalho(const MarcaPublica& marca);
std::string _agenda_html_rodape(const std::string& token, const MarcaPublica& marca);
std::string _agenda_html_publico(const MarcaPublica& marca, const std::string& token, bool tem_oferta,
                                 const std::string& nonce);
MarcaPublica _agenda_marca_publica(const std::string& base);
http::Response _agenda_pagina_indisponivel(const std::string& mensagem);

// The portal's page headers: no referrer leaves the page, and a content
// security policy that runs only the page's own scripts.
void cabecalhos_da_pagina(http::Response& resposta, const std::string& nonce);
std::string novo_nonce();

}  // namespace quorvel::booking
