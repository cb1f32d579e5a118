// Attempt limits and lockouts of the public pages, counted per kind, key
// (a keyed hash of the address or CPF, never the value) and client base in
// the own database, so every process shares them; and the per-process
// tally that writes refusals made before any check as a few counted rows
// a minute.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "auth/audit.hpp"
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

// A try under a failure limit (the identification of one CPF), counted as a
// failure when it enters, under the counter row's lock, so that tries checked
// at once meet the bound of tries checked one after another. Fails open like
// the counters: a database failure is logged and lets the try through.
class ReservaDeFalha {
public:
  ReservaDeFalha(std::string tipo, std::string chave, std::string base, std::optional<double> agora = std::nullopt);
  ReservaDeFalha(const ReservaDeFalha&) = delete;
  ReservaDeFalha& operator=(const ReservaDeFalha&) = delete;
  // A try that neither failed nor passed (its check could not run) is given back.
  ~ReservaDeFalha();
  // Whole seconds of a lockout in force (the try is refused, nothing counted); 0 when it may be checked.
  long long espera() const { return espera_; }
  // The check failed: the try stays counted.
  void falhou() { contada_ = false; }
  // The check passed: the counter is cleared.
  void conferiu();

private:
  std::string tipo_, chave_, base_;
  long long espera_ = 0;
  bool contada_ = false;
};

// A minute's refusals of one kind made before any check (a challenge missing
// or wrong, a limit in force): how many, and from how many addresses
// (counted as the limits count them, IPv6 by /64; at most ENDERECOS_CONTADOS
// are told apart, `mais_enderecos` past them).
struct RecusasDoMinuto {
  long long tentativas = 0;
  long long enderecos = 0;
  bool mais_enderecos = false;
  std::string primeiro_ip;
};
inline constexpr std::size_t ENDERECOS_CONTADOS = 4096;
// Writes a tally's row: without `id` a new row, answering its id; with it the
// row of that id rewritten (a new row, and its id, when that row is gone).
using GravarRecusas = std::function<long long(const RecusasDoMinuto&, std::optional<long long> id)>;
// Whether a refusal code is one the audit counts (CODIGOS_DE_BLOQUEIO).
bool codigo_de_bloqueio(const std::string& codigo);
// Counts a refusal under `contexto` (the page and its client) and `codigo`.
// Each process keeps one row per JANELA_DO_REGISTRO_S, context and
// code, written on the first refusal and rewritten as the count grows: one
// rewrite at a time, by the refusal that finds no rewrite running; what is
// counted during a rewrite goes with the next, or with the tally's flusher
// within two seconds, so the row holds every refusal once the writes settle
// and no caller is held by a flood. A failed write reaches the caller (its
// count goes with the next). `agora` in monotonic seconds.
void contar_recusa(const std::string& contexto, const std::string& ip, const std::string& codigo,
                   const GravarRecusas& gravar, std::optional<double> agora = std::nullopt);
// "37 tentativas de 12 endereços" (singular forms for 1; "mais de 4096 endereços").
std::string texto_das_recusas(const RecusasDoMinuto& r);
// A tally's row in the audit trail: `campos` as auth::record takes them, the
// first address of the minute, the detail "<motivo> · <counts>" (the reason
// cut at 200 characters). The writer for contar_recusa.
long long gravar_recusas_auditadas(const std::string& acao, auth::Fields campos, const std::string& motivo,
                                   const RecusasDoMinuto& r, std::optional<long long> id);

namespace detail {
void _limpar_registro_de_bloqueios();
// Writes what the tally counted and has not written yet, now.
void _descarregar_recusas();
std::size_t _bloqueios_registrados();
}  // namespace detail

}  // namespace quorvel::public_portal
