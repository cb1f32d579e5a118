// The gate of a route polled by a public session (the TV's data route): the
// session check, the renewal of its last use and the attempt counters of the
// poll, made by one statement outside any transaction instead of one
// transaction per step. Answers and refusals are those of sessao_valida
// followed by recusar_se_excedeu on each counter in order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "public_portal/guard.hpp"

namespace quorvel::public_portal {

// One attempt counter (kind and key, as given to recusar_se_excedeu).
struct Contador {
  std::string tipo;
  std::string chave;
};

// The live session of the token under that type and base whose person
// reference ends in `fim_da_ref` (as sessao_valida gives it), or nothing;
// only for such a session one attempt is counted on each counter in order,
// a counter only while the earlier ones allowed, and the first refusal is
// raised as Recusa "limite_excedido" (429, with the wait). A session of the
// type and base whose reference ends otherwise is renewed like any live one
// but answers nothing and counts nothing. When the one statement fails, or
// a counter's row appeared meanwhile from another request, the separate
// steps are taken instead, with their own failure rules (counters fail
// open). `agora` (epoch seconds) replaces the wall clock.
std::optional<Json> sessao_contada(const std::string& tipo, const std::string& base, const std::string& token,
                                   const std::string& fim_da_ref, const std::vector<Contador>& contadores,
                                   std::optional<double> agora = std::nullopt);

namespace detail {
// The statement of sessao_contada for that many counters.
std::string _sql_da_sessao_contada(std::size_t contadores);
}  // namespace detail

}  // namespace quorvel::public_portal
