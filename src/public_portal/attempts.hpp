// Attempt limits and lockouts of the public pages, counted per kind, key
// (a keyed hash of the address or CPF, never the value) and client base in
// the own database, so every process shares them; and the per-process
// throttle that keeps refusal audit rows at one a minute per key.
#pragma once

#include <optional>
#include <string>

#include "public_portal/guard.hpp"

namespace quorvel::public_portal {

// A counter's state in epoch seconds (`bloqueado_ate` 0: no lockout);
// `espera` in results: whole seconds to refuse for, 0 when allowed.
struct EstadoTentativa {
  long long contagem = 0;
  double janela_inicio = 0;
  double bloqueado_ate = 0;
  long long espera = 0;
};

// One step of a counter (pure).
EstadoTentativa decidir_tentativa(const std::optional<EstadoTentativa>& estado, double agora, long long limite,
                                  long long janela, long long bloqueio);
// Counts one attempt and answers the wait (0: allowed). Fails open: a
// database failure is logged and gives 0. `agora` replaces the wall clock.
long long contar_tentativa(const std::string& tipo, const std::string& chave, const std::string& base,
                           std::optional<double> agora = std::nullopt);
// On one call in 100 (the counters' own draw), deletes the counters idle
// for two days and not locked; failures are logged only.
void limpar_tentativas_ocasional(double agora);
// The wait of a lockout in force, without counting (0 on any failure).
long long espera_de(const std::string& tipo, const std::string& chave, const std::string& base,
                    std::optional<double> agora = std::nullopt);
// Deletes the counter (failures are logged only).
void zerar_tentativas(const std::string& tipo, const std::string& chave, const std::string& base);
// Counts one attempt; Recusa "limite_excedido" (429, with the wait) when a wait results.
void recusar_se_excedeu(const std::string& tipo, const std::string& chave, const std::string& base,
                        std::optional<double> agora = std::nullopt);
std::string mensagem_de_espera(long long segundos);
// Whether this refusal deserves an audit row: codes of CODIGOS_DE_BLOQUEIO,
// at most once per JANELA_DO_REGISTRO_S for (context, address, code).
// `agora` in monotonic seconds. The address is taken as counted (IPv6 by /64).
bool deve_registrar_bloqueio(const std::string& contexto, const std::string& ip, const std::string& codigo,
                             std::optional<double> agora = std::nullopt);

namespace detail {
void _limpar_registro_de_bloqueios();
std::size_t _bloqueios_registrados();
}  // namespace detail

}  // namespace quorvel::public_portal
