// The PEC pool settings: the keys esus_pool_ativo, esus_autocommit,
// esus_max_conexoes_cliente and esus_espera_pool_s of quorvel_cargas_config,
// read through a per-process cache that keeps each value for 30 seconds from
// the moment its read began, and the connection limits per client pool and
// per module.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace quorvel::pec {

inline constexpr int LIMITE_POR_CLIENTE_PADRAO = 6;
inline constexpr int LIMITE_MODULO_PADRAO = 3;
inline constexpr std::array<std::pair<std::string_view, int>, 4> LIMITE_POR_MODULO{{
    {"inteligencia_aps", 2}, {"busca_ativa", 2}, {"esus_sisreg_relatorio", 2}, {"pesquisa_satisfacao", 2}}};
inline constexpr double ESPERA_MAXIMA_S = 20.0;

// The value of a setting, or `padrao`, served from the 30-second cache; a
// failing settings store gives `padrao` (cached like a stored value).
std::string _config(const std::string& chave, const std::string& padrao);
bool pool_ativo();
bool autocommit_ativo();
// A setting read as a whole number within minimo..maximo; `padrao` when it is
// not a whole number.
int _inteiro(const std::string& chave, int padrao, int minimo = 1, int maximo = 64);
int limite_por_cliente();
int limite_do_modulo(std::string_view modulo);
// The wait setting esus_espera_pool_s in seconds; a value that is not a
// number gives ESPERA_MAXIMA_S and a logged warning.
double espera_pool_s();

namespace detail {

// Forgets the cached settings (tests only).
void _esquecer_config();

}  // namespace detail

}  // namespace quorvel::pec
