// Refusals made before any check (a flood's, mostly) are counted, not
// written one by one: each process keeps a few rows a minute per context and
// code, whose counts grow as the tries come. A row names an address only
// when every try it counts came from that address: the busiest addresses of
// the minute have a row each (up to ENDERECOS_NOMEADOS), the others share one
// row that names none. A flood grows the own database by a few rows a minute
// whatever addresses it uses.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "auth/audit.hpp"

namespace quorvel::auth {

// How long one row of a context and code counts.
inline constexpr double REFUSAL_MINUTE_S = 60.0;

// One row of a minute's refusals of one kind made before any check (a
// challenge missing or wrong, a limit in force): how many, from how many
// addresses (counted as the limits count them, IPv6 by /64; at most
// ENDERECOS_CONTADOS are told apart, `mais_enderecos` past them) and the
// address it names (`ip`: the address, an IPv6 /64 as "2001:db8:1:2::/64"),
// empty for the row of the addresses without a row of their own.
struct RecusasDoMinuto {
  long long tentativas = 0;
  long long enderecos = 0;
  bool mais_enderecos = false;
  std::string ip;
};
inline constexpr std::size_t ENDERECOS_CONTADOS = 4096;
// How many addresses of a minute, context and code have a row of their own:
// the busiest (an address in the shared row takes the place of the named one
// with the fewest tries once it has more), so a search by address finds
// every try of those.
inline constexpr std::size_t ENDERECOS_NOMEADOS = 20;
// Writes a tally's row: without `id` a new row, answering its id; with it the
// row of that id rewritten, its address and whatever else the writer adds of
// its request included (a row's place can pass to a busier address), or a
// new row, and its id, when that row is gone. A row is written by the writer
// given with the latest refusal of its own address (for the shared row, of
// one of its addresses), never by another address's. The shared row (`ip`
// empty) stands for many addresses: its writer adds nothing of one
// address's request to it (no agent, no wait told that address).
using GravarRecusas = std::function<long long(const RecusasDoMinuto&, std::optional<long long> id)>;
// Counts a refusal under `contexto` (the page and its client) and `codigo`.
// Each process keeps at most ENDERECOS_NOMEADOS + 1 rows per
// REFUSAL_MINUTE_S, context and code, each written on its first refusal and
// rewritten as its count grows: one writer at a time per minute, the refusal
// that finds none running, which writes every row of the minute changed
// since its last write; what is counted meanwhile goes with the next, or with
// the tally's flusher within two seconds, so the rows hold every refusal once
// the writes settle and no caller is held by a flood. A failed write reaches
// the caller (its rows go with the next). `agora` in monotonic seconds.
void contar_recusa(const std::string& contexto, const std::string& ip, const std::string& codigo,
                   const GravarRecusas& gravar, std::optional<double> agora = std::nullopt);
// "37 tentativas de 12 endereços" (singular forms for 1; "mais de 4096 endereços").
std::string texto_das_recusas(const RecusasDoMinuto& r);
// A tally's row in the audit trail: `campos` as record takes them, the
// row's address (none for the shared row), the detail "<motivo> · <counts>" (the reason
// cut at 200 characters). The writer for contar_recusa.
long long gravar_recusas_auditadas(const std::string& acao, Fields campos, const std::string& motivo,
                                   const RecusasDoMinuto& r, std::optional<long long> id);
// Writes what the tally counted and has not written yet (waiting for the
// writes its callers are doing, up to a few seconds) and ends its flusher:
// the web program's stop calls it, and whatever drops the database the
// tally writes into (a test's or a benchmark's) calls it first. The tally
// goes on counting afterwards as before: a later refusal is written by its
// caller as ever, and starts the flusher again for what comes during its
// rewrite.
void descarregar_e_parar_recusas();

namespace detail {
void _limpar_registro_de_bloqueios();
// Writes what the tally counted and has not written yet, now.
void _descarregar_recusas();
std::size_t _bloqueios_registrados();
}  // namespace detail

}  // namespace quorvel::auth
