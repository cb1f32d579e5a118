// The one entry to a client's Real Time payload: checks the client's PEC
// settings on every call, then hands out the client's shared snapshot,
// computed at most once per snapshot window.
//
// Single flight: while one computation of a key runs, every other caller of
// that key waits for its outcome (payload or failure) instead of starting its
// own; only a call that arrives after it ended computes again. The
// computation runs on a thread of its own, so a waiter (its starter
// included) gives up after the wait limit with its own failure while the
// computation goes on: a slow PEC holds at most one thread per key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::realtime {

using Json = nlohmann::ordered_json;
using Payload = std::shared_ptr<const Json>;

inline constexpr double SNAPSHOT_SEGUNDOS_PADRAO = 5.0;
inline constexpr double SNAPSHOT_SEGUNDOS_MAXIMO = 60.0;
inline constexpr double ESPERA_MAXIMA_S = 10.0;
inline constexpr const char* MENSAGEM_ESPERA_ESGOTADA =
    "A consulta do Real Time ainda nao terminou. Tente novamente em instantes.";

// The payload of the context's client (staff request context, or the TV's
// record {base_suffix, cliente, row}); the stored snapshot itself.
// The name of the thread of a shared read (Linux keeps 15 bytes).
inline constexpr const char* READ_THREAD_NAME = "quorvel-rt-read";
// The program's stop: waits for the shared reads still in flight (their
// waiters may have given up; each read is bounded by its statement timeouts).
void esperar_leituras();

Payload realtime_dashboard(const Json& context);

// What a caller has read already, with its own statement, for the
// dashboard: whether the client's integration table exists and the stored
// text of the snapshot window setting ("" when absent). Each one left empty
// is read by the dashboard itself.
struct LidoAntes {
  std::optional<bool> tabela_de_integracao;
  std::optional<std::string> janela;
};
// `lugar`, when given, takes the caller's place in the client's queue once
// the own database's reads are done, held while the PEC read is waited on:
// a caller waiting on the own database holds no place of the PEC's, and one
// that joins the read under way (a second read of the same panel while the
// first waits on a slow PEC) takes none: it is that one read.
using TomarLugar = std::function<std::shared_ptr<void>()>;
Payload realtime_dashboard(const Json& context, const LidoAntes& lido, const TomarLugar& lugar = {});

// The client a context names: its base_suffix, else its base ("" when neither).
std::string base_do_contexto(const Json& context);

// The snapshot window in seconds (setting realtime_cache_segundos, 0..60, default 5).
double _janela_compartilhada();
// The window given by the setting's stored text ("" when absent).
double _janela_de(const std::string& text);
// The key's snapshot within the window, else the outcome of the one running
// or a new computation.
Payload _leitura_compartilhada(const std::string& chave, const std::function<Json()>& calcular);
Payload _leitura_compartilhada(const std::string& chave, const std::function<Json()>& calcular, double janela);
// The same, `lugar` taken (and held until the answer) unless a read is under way.
Payload _leitura_compartilhada(const std::string& chave, const std::function<Json()>& calcular, double janela,
                               const TomarLugar& lugar);
// The appended envelope fields for a moment (seconds since the epoch).
void _completar(Json& payload, const std::string& cliente, long long co_ibge, double agora);

// How many PEC reads the dashboard has made in this process.
std::uint64_t leituras_do_pec();

namespace detail {
// Replaces the wait limit (tests); a value <= 0 restores ESPERA_MAXIMA_S.
void _definir_espera_maxima(double segundos);
// Forgets every snapshot (tests).
void _limpar_snapshots();
}  // namespace detail

}  // namespace quorvel::realtime
