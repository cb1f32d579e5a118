// Route family of the BPA-I production pages (module `routes`): the shared
// service, classification and CID-10 link tables and the per-client BPA-I
// entity settings and saved procedure lists.
#pragma once

#include <string>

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

// Per-client tables; `cliente` is the client suffix as safe_base_suffix gives
// it. Each returns the client's table name (bare, as PostgreSQL stores it).
// The single-row entity settings `bpa_entidade_config` + suffix.
std::string _ensure_bpa_table(const std::string& cliente);
// The saved procedure lists `bpai_proceds` + suffix.
std::string _ensure_bpai_proceds_table(const std::string& cliente);

namespace detail {

// Hash digits of a table name used in derived index names: the first 12
// characters of the decimal magnitude of a stable 64-bit hash of the name.
std::string _bpai_table_hash_digits(const std::string& table);

}  // namespace detail

}  // namespace quorvel::sia
