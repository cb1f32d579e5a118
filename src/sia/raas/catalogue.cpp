/*
 * Puts the catalogue store's questions with the RAAS instrument fixed, and turns an unavailable
 * catalogue into a 422. Notices can be remembered per thread while a scope object lives; outside
 * such a scope each call asks the store again.
 */
#include "sia/raas/catalogue.hpp"

#include "common/http_error.hpp"
#include "sia/bpai/fields.hpp"
#include "sia/catalogue/store.hpp"

#include <map>
#include <utility>

namespace quorvel::sia::raas {

std::set<std::string> procedimentos_raas_permitidos(const std::string& competencia, const std::string& cliente) {
  return elegiveis(cliente, competencia, INSTRUMENTO_RAAS);
}

namespace {

using AvisosLidos = std::map<std::pair<std::string, std::string>, std::string>;
thread_local AvisosLidos* avisos_lidos = nullptr;

}  // namespace

// Only the scope that finds no map creates one and later deletes it, so a nested scope shares the
// outer map and its end leaves the remembered notices in place.
AvisosDoCatalogoNaResposta::AvisosDoCatalogoNaResposta() : outer_(avisos_lidos == nullptr) {
  if (outer_) avisos_lidos = new AvisosLidos();
}

AvisosDoCatalogoNaResposta::~AvisosDoCatalogoNaResposta() {
  if (!outer_) return;
  delete avisos_lidos;
  avisos_lidos = nullptr;
}

std::string _catalogo_aviso_do_cliente(const std::string& competencia, const std::string& cliente) {
  if (avisos_lidos == nullptr) return aviso_do_catalogo(cliente, competencia, INSTRUMENTO_RAAS, "RAAS");
  const auto key = std::make_pair(cliente, competencia);
  // An empty notice is remembered too, since the test is for the key and not the text. If the
  // store throws below, nothing is kept and the next call asks again.
  if (auto it = avisos_lidos->find(key); it != avisos_lidos->end()) return it->second;
  std::string aviso = aviso_do_catalogo(cliente, competencia, INSTRUMENTO_RAAS, "RAAS");
  avisos_lidos->emplace(key, aviso);
  return aviso;
}

void exigir_catalogo_raas(const std::string& cliente, const std::string& competencia) {
  if (catalogo_disponivel(cliente, competencia, INSTRUMENTO_RAAS)) return;
  throw common::HttpError(422, "Catalogo SIA indisponivel para conferir a competencia " + competencia +
                                   ". Use Buscar do DATASUS ou Enviar pacote BDSIA (.exe) na faixa do catalogo. Um "
                                   "catalogo de competencia anterior pode ser usado com aviso explicito.");
}

std::vector<std::string> normalize_procedimentos(const nlohmann::ordered_json& values) {
  std::set<std::string> codigos;
  if (values.is_array()) {
    for (const auto& v : values) {
      // Anything not left with exactly ten digits is dropped silently, and a non-array input gives
      // an empty list. Equal lengths make the set's text order match numeric order.
      std::string d = only_digits(v);
      if (d.size() == 10) codigos.insert(std::move(d));
    }
  }
  return {codigos.begin(), codigos.end()};
}

}  // namespace quorvel::sia::raas
