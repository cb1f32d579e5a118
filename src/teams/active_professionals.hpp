// Cache of the professionals that hold at least one active allocation
// (lotação) in a client's PEC, with their allocations, a keyed hash of the
// CPF and the CPF in the system's one mask (the CPF itself is never stored).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::teams {

using Json = nlohmann::ordered_json;

// The cache table: one row per client suffix (`base`) and PEC professional.
inline constexpr const char* TABLE = "profissionais_ativos_cache";

// Creates or completes the cache table and its CPF-hash index inside a schema
// migration; anywhere else only confirms that the installed schema is current.
// The statements take effect together (one committed transaction).
void ensure_active_professionals_schema();

// PEC module key, purpose and statement timeout of the load's one PEC read.
inline constexpr const char* MODULO_CARGA = "carga_profissionais_ativos";
inline constexpr const char* MOTIVO_CARGA = "Atualização dos profissionais com lotação ativa";
inline constexpr int STATEMENT_TIMEOUT_CARGA_MS = 120000;
// First key of the transaction lock of a client's load (second: hashtext of the suffix).
inline constexpr int ADVISORY_LOCK_KEY = 45192;
inline constexpr std::size_t LOTE_INSERCAO = 1000;

// Replaces every cached row of the client with a fresh read of its PEC and
// returns the number of professionals written. The PEC is read before the
// own database is touched; the delete and inserts commit together under the
// advisory transaction lock (45192, hashtext(suffix)), so concurrent loads of
// one client run one after the other and readers never see a partial set.
// Errors (settings, PEC read, own database) reach the caller and leave the
// previous rows in place.
long long atualizar(const Json& base);

// Cached records: prof_id, nome_civil, nome_social, cns, cpf_hash, cpf_mascara, lotacoes.
std::vector<Json> consultar_por_cpf(const Json& base, const Json& cpf);
std::vector<Json> consultar_por_hash(const Json& base, const Json& cpf_hash);
std::optional<Json> consultar_por_id(const Json& base, const Json& prof_id);
std::optional<Json> consultar_por_id_hash(const Json& base, const Json& prof_id, const Json& cpf_hash);

namespace detail {

// The stored allocation list: copies of its object elements; anything else gives [].
Json _lotacoes_json(const Json& valor);

}  // namespace detail

}  // namespace quorvel::teams
