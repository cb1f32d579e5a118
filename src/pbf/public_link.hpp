// The short public address of a client's PBF consultation page: "/pbf/"
// followed by an eight-character random code kept in the settings table,
// with its revocation mark. Codes are generated, renewed and revoked under
// one installation-wide advisory lock, which keeps them unique.
#pragma once

#include <optional>
#include <string>

#include "db/scope.hpp"
#include "platform/http_router.hpp"

namespace quorvel::pbf {

inline constexpr const char* PREFIXO_CHAVE = "pbf_profissional_link:";
inline constexpr const char* PREFIXO_REVOGADO = "pbf_profissional_link_revogado:";
inline constexpr const char* PREFIXO_CAMINHO = "/pbf";
inline constexpr const char* ALFABETO = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr std::size_t TAMANHO = 8;

// Whether the whole text is a code of valid form.
bool codigo_de_forma_valida(const std::string& codigo);
std::string caminho(const std::string& codigo);
std::optional<std::string> do_cliente(const std::string& base);
bool revogado(const std::string& base);
bool link_vale(const std::string& base, const std::string& codigo = "");
std::optional<std::string> cliente_por_codigo(const std::string& codigo);
std::string gerar_para_cliente(const std::string& base);
std::string renovar_para_cliente(const std::string& base);
bool revogar_para_cliente(const std::string& base);

// The link check of the public routes: nothing when the code (or, without
// one, the client's link) may be served, else the 401 "link_revogado" answer.
std::optional<http::Response> _pbf_recusa_link(const std::string& base, const std::string& codigo);

namespace detail {
std::string _codigo_livre(db::Cursor& cur, const std::string& anterior = "");
}  // namespace detail

}  // namespace quorvel::pbf
