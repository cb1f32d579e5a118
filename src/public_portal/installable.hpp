// The pieces that let a public page be installed as a web app: the
// manifest, the head tags, the status-bar colouring, the install banner with
// its steps dialog and script, the footer link and the service worker (which
// keeps nothing on the device: pages carry health data). Pure functions.
#pragma once

#include <string>

#include "public_portal/guard.hpp"

namespace quorvel::public_portal {

inline constexpr const char* TEMA = "#174f41";
inline constexpr const char* TEMA_QUORVEL = "#0e3b31";
inline constexpr const char* FUNDO = "#f2f4f0";
inline constexpr const char* ICONES_BASE = "/assets/img/pwa";
inline constexpr const char* ICONE_APPLE = "/assets/img/pwa/apple-touch-icon.png";
extern const char* const SERVICE_WORKER_JS;

struct DadosManifesto {
  std::string nome;
  std::string nome_curto;
  std::string descricao;
  std::string inicio;
  std::string escopo;
  std::string identificador;
  std::string tema = TEMA;
};
// The manifest record; common::InvalidValue when the start address lies
// outside the scope.
Json manifesto(const DadosManifesto& dados);
// The manifest as compact JSON, non-ASCII written as itself.
std::string manifesto_json(const DadosManifesto& dados);
std::string barra_de_status(const std::string& tema);
std::string tags_do_head(const std::string& manifesto_url, const std::string& titulo_curto,
                         const std::string& service_worker_url, const std::string& escopo,
                         const std::string& tema = "");
std::string bloco_instalar(const std::string& chave, const std::string& nome_app);
std::string link_do_rodape();

}  // namespace quorvel::public_portal
