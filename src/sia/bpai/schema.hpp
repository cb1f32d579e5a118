// Route family of the BPA-I production pages (module `routes`): the shared
// service, classification and CID-10 link tables and the per-client BPA-I
// entity settings and saved procedure lists.
#pragma once

#include <string>
#include <string_view>

namespace quorvel::sia {

inline constexpr const char* BPAI_SERVICOS_TABLE = "bpai_servicos";
inline constexpr const char* BPAI_CLASSIFICACOES_TABLE = "bpai_classificacoes";
inline constexpr const char* BPAI_CID10_TABLE = "bpai_cid10_vinculos";
// The links stored before links named their client, kept aside.
inline constexpr const char* BPAI_CID10_SEM_CLIENTE_TABLE = "bpai_cid10_vinculos_sem_cliente";

// Each shared-table operation creates its table and indexes inside a schema
// migration scope (outside it only checks that the installed schema is
// current) and returns the table name.
std::string _ensure_bpai_servicos_table();
std::string _ensure_bpai_classificacoes_table();
// The CID-10 links and, beside them, the links that named no client (moved
// there by the migration).
std::string _ensure_bpai_cid10_table();

// The first columns of a single-row entity settings table (BPA-I and RAAS):
// the row key and the bodies that send and receive the file.
inline constexpr const char* COLUNAS_DO_CABECALHO =
    "id SMALLINT PRIMARY KEY DEFAULT 1, "
    "nome_orgao_origem VARCHAR(120) NOT NULL DEFAULT '', "
    "sigla_orgao_origem VARCHAR(20) NOT NULL DEFAULT '', "
    "cgccpf VARCHAR(14) NOT NULL DEFAULT '', "
    "nome_orgao_destino VARCHAR(120) NOT NULL DEFAULT '', "
    "indicador_destino CHAR(1) NOT NULL DEFAULT 'M', ";

// The name of a client's table: the prefix and the client suffix with the
// suffix's letter case kept (the name is always quoted), cut to 63 bytes,
// when a table of that exact name exists; otherwise the name folded to lower
// case, which is how the migrations and every other area name and find the
// client's tables. A suffix in lower case gives the one name either way.
std::string _tabela_do_cliente(std::string_view prefixo, std::string_view sufixo);
// Whether a table of exactly this name (letter case included) is in `public`.
bool _tabela_existe(const std::string& table);

// Per-client tables; `cliente` is the client suffix as safe_base_suffix gives
// it. Each returns the client's table name (bare, as PostgreSQL stores it).
// The single-row entity settings `bpa_entidade_config` + suffix, as the
// production pages define it (the check named table + "_single_row", no
// generator address).
std::string _ensure_bpa_table(const std::string& cliente);
// The same table as the generator defines it when it is still missing: the
// check named by safe_constraint_name and the generator's own address as the
// default of `selvan_api_url`.
std::string _ensure_bpa_generator_table(const std::string& cliente);
// The saved procedure lists `bpai_proceds` + suffix.
std::string _ensure_bpai_proceds_table(const std::string& cliente);

namespace detail {

// Hash digits of a table name used in derived index names: the first 12
// characters of the decimal magnitude of a stable 64-bit hash of the name.
std::string _bpai_table_hash_digits(const std::string& table);

}  // namespace detail

}  // namespace quorvel::sia
