// What the BPA-I generator reads about a client: the checked client value,
// the names of its tables, its BPA-I entity settings row, its e-SUS APS PEC
// connection settings and its IBGE municipality code. Nothing is cached.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::sia {

// Surrounding blanks removed; common::HttpError 422 "Cliente/base não
// informado." or "Cliente/base inválido. Use apenas letras, números e
// underline.".
std::string safe_cliente_suffix(const nlohmann::ordered_json& cliente);

std::string bpa_table_name(const nlohmann::ordered_json& cliente);
std::string integrador_table_name(const nlohmann::ordered_json& cliente);
std::string bpai_proceds_table_name(const nlohmann::ordered_json& cliente);
// At most 63 characters: table + "_" + suffix, or, beyond 60, the first 45
// characters of the table, "_", ten hexadecimal digits of SHA-1 and the
// first six characters of the suffix.
std::string safe_constraint_name(const std::string& table, const std::string& suffix);

// Every column of the settings row; 422 "Configuração BPA não encontrada.".
nlohmann::ordered_json get_bpa_config(const nlohmann::ordered_json& cliente);
// host, port, dbname, user, password, sslmode, connect_timeout 10, _cliente
// and the network parameters of the module "bpai_geracao"; 422 refusals for
// a missing table or row, an inactive row and empty required columns.
nlohmann::ordered_json get_esus_config(const nlohmann::ordered_json& cliente);

// What differs between the generators' reads of the "e-SUS APS" row.
struct TextosConexaoEsus {
  std::string tabela_ausente;  // after "Tabela public." and the table name
  std::string nao_localizada, inativa, incompleta;  // incompleta: before the field names
  std::string modulo;          // of the network parameters
  bool zero_falta = false;     // a port (or other field) of 0 or false counts as missing
};
// The PEC settings record of the client's table `table` (see get_esus_config).
nlohmann::ordered_json ler_esus_config(const nlohmann::ordered_json& cliente, const std::string& table,
                                       const TextosConexaoEsus& textos);
// Digits of cd_clientes.co_ibge for the base (or alias) without leading
// underscores; "" when unknown.
std::string get_cliente_co_ibge(const nlohmann::ordered_json& cliente);

// Statement timeout of the generator's PEC reads, milliseconds
// (QUORVEL_V2_SIA_STATEMENT_TIMEOUT_S, default 600 s).
int sia_statement_timeout_ms();

}  // namespace quorvel::sia
