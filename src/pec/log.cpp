#include "pec/log.hpp"

#include <string>

namespace quorvel::pec {

std::shared_ptr<spdlog::logger> log() {
  static const std::string nome = "app.esus_conexao";
  auto l = spdlog::get(nome);
  if (l) return l;
  try {
    l = spdlog::default_logger()->clone(nome);
    spdlog::register_logger(l);
  } catch (...) {
    l = spdlog::get(nome);
    if (!l) l = spdlog::default_logger();
  }
  return l;
}

}  // namespace quorvel::pec
