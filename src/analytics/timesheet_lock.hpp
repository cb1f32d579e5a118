// At most one complete time-sheet query per client at a time, across every
// process sharing the own database: a session advisory lock keyed by the
// client, taken on a connection of its own for one run.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::analytics {

inline constexpr const char* PONTO_OCUPADO_MESSAGE =
    "Há uma consulta completa do Relatório de ponto em andamento para este cliente. Tente novamente em instantes.";

class PontoOcupado : public std::runtime_error {
public:
  PontoOcupado() : std::runtime_error(PONTO_OCUPADO_MESSAGE) {}
};

// First 8 bytes of SHA-256("quorvel-aps:inteligencia:ponto:" + suffix), big endian, signed.
std::int64_t _ponto_lock_key(const std::string& base);
// Runs `action` while holding the client's lock; PontoOcupado at once when
// another run holds it.
nlohmann::ordered_json _executar_ponto_limitado(const std::string& base,
                                                const std::function<nlohmann::ordered_json()>& action);

}  // namespace quorvel::analytics
