#pragma once

// The municipal stratum (1 to 4) of Component I: the manual stratum an
// administrator sets for a client, else the official one of the IED data
// file installed with the program (data/ied_portaria_3493_2024.json under the
// program's folder; see the README for its format).

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::funding {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view CHAVE_ESTRATO = "_municipio";
inline constexpr std::string_view CONCEITO_ESTRATO = "estrato";
inline constexpr std::string_view IED_FILE_NAME = "ied_portaria_3493_2024.json";

// The IED table (code text to entry), read once per process; empty when the
// file is missing or unusable.
const Json& _ied_tabela();
// Where the IED file is read from: <app folder>/data/<file>.
std::filesystem::path ied_file_path();
// Whether the IED table holds any municipality (the file is installed and usable).
bool ied_table_installed();
// What the funding page says about the stratum in use: empty when one is
// known; otherwise why none is (no IED table installed, or no entry for the
// municipality in it).
std::string stratum_notice(const Json& resolved);
// Test hook: forget the table so the next read loads the file again.
void reset_ied_table_for_tests();

// A copy of the municipality's entry with `co_ibge` set to the key that
// matched (first six digits, then all), or {}.
Json finance_ied_oficial(const Json& co_ibge);

// The manual stratum 1..4, or 0. Never throws.
int finance_estrato(const Json& base);

// Stores the manual stratum (1..4) or clears it (empty, or a number outside
// 1..4) and answers what is stored (0 when cleared). Refusals: "Base vazia.",
// "Base não informada.", "Estrato inválido.".
int finance_save_estrato(const Json& base, const Json& estrato, const Json& usuario = "");

// RESOLVED_STRATUM {estrato, origem, oficial, municipio, uf[, ivs, porte]}.
Json finance_estrato_resolvido(const Json& base, const Json& co_ibge);

}  // namespace quorvel::funding
