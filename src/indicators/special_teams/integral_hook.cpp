/*
 * Holds one replaceable follow-up rule behind a mutex and applies it to the rows passed in.
 */
#include "indicators/special_teams/integral_hook.hpp"

#include <memory>
#include <mutex>

namespace quorvel::indicators {

namespace {

std::mutex& guarda() {
  static std::mutex m;
  return m;
}

std::shared_ptr<const ParaALinha>& registrada() {
  static std::shared_ptr<const ParaALinha> r;
  return r;
}

}  // namespace

void definir_para_a_linha(ParaALinha regra) {
  std::lock_guard lock(guarda());
  registrada() = regra ? std::make_shared<const ParaALinha>(std::move(regra)) : nullptr;
}

std::optional<nlohmann::ordered_json> para_a_linha(std::string_view chave, const nlohmann::ordered_json& linha,
                                                   const std::optional<std::string>& hoje) {
  std::shared_ptr<const ParaALinha> regra;
  {
    // Only the pointer is copied under the lock. The rule runs outside it, so it may be slow or
    // register another, and the shared copy keeps it alive if replaced meanwhile.
    std::lock_guard lock(guarda());
    regra = registrada();
  }
  if (!regra) return std::nullopt;
  return (*regra)(chave, linha, hoje);
}

}  // namespace quorvel::indicators
