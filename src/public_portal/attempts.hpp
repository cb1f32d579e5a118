// Attempt limits and lockouts of the public pages, counted per kind, key
// (a keyed hash of the address or CPF, never the value) and client base in
// the own database, so every process shares them; refusals made before any
// check go to the tally of auth/refusal_tally.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "auth/audit.hpp"
#include "auth/refusal_tally.hpp"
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
// One step of a failure limit as a try enters (pure): a lockout in force
// refuses it (wait > 0, nothing counted); otherwise it counts as a failure
// at once, and the try that passes the limit is still checked while the
// lockout it starts holds back the tries after it, as when failures were
// counted after their check.
EstadoTentativa decidir_reserva(const std::optional<EstadoTentativa>& estado, double agora, long long limite,
                                long long janela, long long bloqueio);
// The same where a lockout, once set off, lasts at least until the window
// ends, so the failures leave with their window (pure).
EstadoTentativa decidir_reserva_na_janela(const std::optional<EstadoTentativa>& estado, double agora, long long limite,
                                          long long janela, long long bloqueio);
// Counts one attempt and answers the wait (0: allowed). Fails open: a
// database failure is logged and gives 0. `agora` replaces the wall clock.
long long contar_tentativa(const std::string& tipo, const std::string& chave, const std::string& base,
                           std::optional<double> agora = std::nullopt);
// On one call in 100 (the counters' own draw; every counted attempt makes
// one), deletes the counters that hold nothing: a window ended without a
// lockout, or a lockout ended; so the table holds what the current windows
// need. Failures are logged only.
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

// How a try under a failure limit counts as it enters.
enum class RegraDaReserva {
  // A failure limit: the try that passes the limit is still checked and
  // starts the lockout (decidir_reserva).
  falhas,
  // The same, the lockout lasting at least until the window ends: a check
  // anyone may pass with data of their own, whose failures must leave only
  // with their window (decidir_reserva_na_janela).
  falhas_na_janela,
  // A limit on every try, as contar_tentativa counts them: the try that
  // passes the limit is refused and starts the lockout (decidir_tentativa).
  tentativas,
};

// A try under a failure limit (the identification of one CPF), counted as a
// failure when it enters, under the counter row's lock, so that tries checked
// at once meet the bound of tries checked one after another. A try given
// back returns to the window that counted it, or to none once that window
// is over. Fails open like the counters: a database failure is logged and
// lets the try through.
class ReservaDeFalha {
public:
  ReservaDeFalha(std::string tipo, std::string chave, std::string base, std::optional<double> agora = std::nullopt,
                 RegraDaReserva regra = RegraDaReserva::falhas);
  ReservaDeFalha(const ReservaDeFalha&) = delete;
  ReservaDeFalha& operator=(const ReservaDeFalha&) = delete;
  // A try that neither failed nor passed (its check could not run) is given back.
  ~ReservaDeFalha();
  // Whole seconds of a lockout in force (the try is refused); 0 when it may be checked.
  long long espera() const { return espera_; }
  // The check failed: the try stays counted.
  void falhou() { contada_ = false; }
  // The check passed: the counter is cleared.
  void conferiu();
  // The check passed where anyone may pass it with data of their own (a
  // minor's guardian): this try is given back, and the failures counted
  // before it stay until their window or lockout ends.
  void passou();

private:
  void devolver() noexcept;

  std::string tipo_, chave_, base_;
  std::string janela_;  // the start of the window that counted the try (epoch seconds, exact text)
  long long espera_ = 0;
  bool contada_ = false;
};

// The tally of refusals made before any check (auth/refusal_tally).
using auth::contar_recusa;
using auth::ENDERECOS_CONTADOS;
using auth::ENDERECOS_NOMEADOS;
using auth::GravarRecusas;
using auth::RecusasDoMinuto;
using auth::texto_das_recusas;
namespace detail {
using auth::detail::_bloqueios_registrados;
using auth::detail::_descarregar_recusas;
using auth::detail::_limpar_registro_de_bloqueios;
}  // namespace detail

// The reason a tally's row is written with: the refusal's own for a row
// that names its address; for the row that names none, the same without
// the wait a limit told one of its addresses (mensagem_de_espera's
// minutes are that address's alone).
std::string motivo_da_linha(const RecusasDoMinuto& r, const std::string& motivo);
// The tally's writer of the public pages (auth::gravar_recusas_auditadas),
// its reason as motivo_da_linha gives it for the row.
long long gravar_recusas_auditadas(const std::string& acao, auth::Fields campos, const std::string& motivo,
                                   const RecusasDoMinuto& r, std::optional<long long> id);

// Whether a refusal code is one the audit counts (CODIGOS_DE_BLOQUEIO).
bool codigo_de_bloqueio(const std::string& codigo);

}  // namespace quorvel::public_portal
