// The data-protection notice of the booking portal: the client's details
// and the installation's operator and data officer, as a list of parts and
// rendered as an HTML section or as Markdown. A gap is refused, never shown.
#pragma once

#include <string>
#include <stdexcept>
#include <utility>
#include <vector>

#include "booking/basics.hpp"

namespace quorvel::booking {

inline constexpr const char* VERSAO_AVISO = "2026-09-26";
inline constexpr const char* OPERADORA_NOME = "Plumacor Solutions LTDA";
inline constexpr int RETENCAO_MESES_PADRAO = 24;

// Installation settings (QUORVEL_V2_AGENDA_OPERADORA_EMAIL,
// QUORVEL_V2_AGENDA_ENCARREGADO_NOME, QUORVEL_V2_AGENDA_ENCARREGADO_EMAIL).
std::string OPERADORA_EMAIL();
std::string ENCARREGADO_NOME();
std::string ENCARREGADO_EMAIL();

// The notice is refused when a required detail is missing.
class AvisoIncompleto : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

std::string _exigir(const json& valor, const std::string& campo);
json contexto_do_aviso(const json& municipio, const json& controlador = "", const json& controlador_contato = "",
                       const json& retencao_meses = nullptr);
std::string resumo_consentimento(const json& contexto);
// The 22 (kind, content) parts; a "ul" part carries its items as a JSON array.
std::vector<std::pair<std::string, json>> aviso_texto(const json& contexto);
std::string aviso_html(const json& municipio, const json& controlador = "", const json& controlador_contato = "",
                       const json& retencao_meses = nullptr);
std::string aviso_markdown(const json& municipio, const json& controlador = "", const json& controlador_contato = "",
                           const json& retencao_meses = nullptr);

// Standard HTML escaping of text (& < > " ').
std::string escapar_html(const std::string& texto);

}  // namespace quorvel::booking
