// The RAAS side of the SIA catalogue store: every question names the RAAS
// instrument ("09") and, for notices, the label "RAAS".
#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::sia::raas {

inline constexpr const char* INSTRUMENTO_RAAS = "09";

std::set<std::string> procedimentos_raas_permitidos(const std::string& competencia, const std::string& cliente);
std::string _catalogo_aviso_do_cliente(const std::string& competencia, const std::string& cliente);

// While one lives on a thread, the catalogue notice of a (client,
// competence) is read once and reused: the rows of one answer all get the
// notice of the catalogue the answer pinned.
class AvisosDoCatalogoNaResposta {
public:
  AvisosDoCatalogoNaResposta();
  ~AvisosDoCatalogoNaResposta();
  AvisosDoCatalogoNaResposta(const AvisosDoCatalogoNaResposta&) = delete;
  AvisosDoCatalogoNaResposta& operator=(const AvisosDoCatalogoNaResposta&) = delete;

private:
  bool outer_;
};
// Throws common::HttpError 422 when no catalogue can serve the competence.
void exigir_catalogo_raas(const std::string& cliente, const std::string& competencia);
// Ten-digit procedure codes, without repeats, in ascending order.
std::vector<std::string> normalize_procedimentos(const nlohmann::ordered_json& values);

}  // namespace quorvel::sia::raas
