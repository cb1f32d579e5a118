// The client's booking rule (open requests per person) and its public link
// tokens: issued at random, shown, revoked and resolved back to the client.
#pragma once

#include <optional>
#include <string>

#include "booking/basics.hpp"

namespace quorvel::booking {

inline constexpr int LIMITE_ABERTOS_POR_PESSOA = 3;
inline constexpr int LIMITE_ABERTOS_MINIMO = 1;
inline constexpr int LIMITE_ABERTOS_MAXIMO = 50;

// {limite_pedidos_abertos, atualizado_por, updated_at}; the default when none was saved.
json regras(const std::string& base);
// Validates and stores the limit; SolicitacaoRecusada "limite_invalido" or
// "limite_fora_da_faixa". A changed limit writes a history entry.
json salvar_regras(const std::string& base, const json& limite_pedidos_abertos, const std::string& atualizado_por);

inline constexpr int TAMANHO_DO_TOKEN = 10;
inline constexpr const char* ALFABETO_DO_TOKEN = "abcdefghjkmnpqrstuvwxyz23456789";

// A new token from the operating system's secure random source.
std::string _sortear_token();
// The client's newest active link {id, token, criado_por, created_at}, or null.
json link_do_cliente(const std::string& base);
// Revokes the active links and issues a new one, in one transaction.
json gerar_link(const std::string& base, const std::string& criado_por = "");
// Revokes every active link; the number revoked.
long long revogar_link(const std::string& base, const std::string& por = "");
// The base key of the client whose active link has this token.
std::optional<std::string> cliente_por_token(const json& token);

}  // namespace quorvel::booking
