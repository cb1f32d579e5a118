// The proof-of-work challenge of the public forms: a signed token bound to
// a context and a client base, valid for 300 seconds, not answerable in its
// first second, and accepted once (a registry of used identifiers in the own
// database; issuing stores nothing).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "public_portal/guard.hpp"

namespace quorvel::public_portal {

// {desafio, sal, bits, expira_em, espera_minima}. `bits` given (0 included)
// is clamped to 12..24; absent, the configured difficulty. `agora` in epoch
// seconds replaces the wall clock. common::InvalidValue for an unknown context.
Json emitir_desafio(const std::string& contexto, const std::string& base, std::optional<int> bits = std::nullopt,
                    std::optional<double> agora = std::nullopt);
// Accepts the solution in the fields `captcha` and `captcha_nonce` of
// `dados` once, or raises Recusa (captcha_ausente, captcha_invalido,
// captcha_expirado, captcha_rapido, captcha_usado; captcha_indisponivel 503
// when the registry cannot record the use).
void verificar_captcha(const std::string& contexto, const std::string& base, const Json& dados,
                       std::optional<double> agora = std::nullopt);
// The smallest number below `limite` whose proof has `bits` leading zero bits
// (std::runtime_error "Prova não encontrada no limite de tentativas." when none).
long long resolver_desafio(const std::string& sal, int bits, long long limite = 50000000);
// SHA-256 of the salt followed by the number in decimal (32 bytes).
std::string hash_da_prova(std::string_view sal, long long numero);
int zeros_a_esquerda(std::string_view digest);

namespace detail {

std::string _b64(std::string_view bytes);
std::optional<std::string> _b64_para_bytes(std::string_view texto);
std::string _chave_do_captcha();
std::string _assinar(std::string_view carga);
// Records the use of a challenge id; true when this was the first. The
// clean-up drawn now and then deletes ids expired more than 10 minutes
// before `agora` (the application's clock, never the database's).
bool _usar_uma_vez(const std::string& identificador, std::int64_t expira_em, double agora);
// The draw of the clean-ups: a uniform integer from 0 to n - 1 (tests replace it).
void _definir_sorteio(std::function<int(int)> sorteio);
int _sortear(int n);

}  // namespace detail

}  // namespace quorvel::public_portal
