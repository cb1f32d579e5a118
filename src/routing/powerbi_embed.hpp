// Embedding of a client's Power BI reports: the client's embed table and a
// report row, the stored application secret, the reports one embed token
// covers for a user (the token scope) and its hash, the client's token
// cache, and the generation of a new embed token.
//
// Power BI answer records ({"status", "tipo", "message", ...}) always go
// out with HTTP 200; refusals of access are common::HttpError.
#pragma once

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::routing {

using json = nlohmann::ordered_json;

inline constexpr const char* PAGINA_POWERBI_INVALIDA = "Pagina PowerBI invalida.";
inline constexpr const char* RELATORIO_NAO_AUTORIZADO = "Relatório não autorizado para este usuário.";
inline constexpr const char* CREDENCIAIS_INCOMPLETAS = "Credenciais Power BI incompletas.";
inline constexpr const char* RELATORIO_INCOMPLETO = "Relatório Power BI incompleto.";
inline constexpr const char* SCOPE_VERSION = "powerbi-v2-multiple-reports-v1";
inline constexpr std::size_t SCOPE_BATCH = 50;
inline constexpr const char* OK_MARK = "&#9745; ";
inline constexpr const char* FAIL_MARK = "&#9746; ";

// The stored application secret of a report row: a sealed value opened with
// the local secret-box key, a legacy plain value as it is; "" when missing
// or unreadable.
std::string powerbi_client_secret(const json& stored);
// The stored form of a new application secret (sealed with the local key).
std::string seal_powerbi_client_secret(const std::string& plain);

// (page, suffix, embed table) from the request values `page` (default
// "powerbi_embed"; after safe_identifier it must match powerbi_embed[0-9]*)
// and `base` (checked against the session). common::InvalidValue for a page
// or base refused; the HttpErrors of the base check pass through.
std::tuple<std::string, std::string, std::string> _powerbi_table_from_values(const json& data, const json& context);

// The active row `id_embed` of the embed table whose page the user may see,
// its secret opened; HttpError 403 "Relatório não autorizado para este
// usuário." otherwise (a key that is not a positive integer, beyond 64 bits
// included, is refused without a query).
json _powerbi_report_row(const json& context, const std::string& table, const json& id_embed_value);

// The scope hash of (table, report row, scope rows), dataset ids taken from
// `datasets` (report id -> dataset id) where it has a non-empty entry.
std::string _powerbi_token_scope_hash(const std::string& table, const json& selected, const json& rows,
                                      const json& datasets = nullptr);
// (scope hash, scope rows) of a report row for the user. common::InvalidValue
// CREDENCIAIS_INCOMPLETAS / RELATORIO_INCOMPLETO; HttpError 403
// RELATORIO_NAO_AUTORIZADO.
std::pair<std::string, json> _powerbi_authorized_token_scope(const json& context, const std::string& table,
                                                             const json& selected);
// The cache table of an embed table.
std::string powerbi_cache_table(const std::string& table);
// The usable cache row of a scope ({} when none).
json _powerbi_cached_token(const std::string& table, const std::string& scope_hash);
// Whether a cache record's report_ids holds the report id.
bool _powerbi_token_covers(const json& cached, const json& report_id);

// A new embed token for the scope of `row`, stored in the cache; the answer
// record (HTTP 200) or the scope's 403.
http::Response _generate_powerbi_embed_token(const json& context, const std::string& table, const json& row,
                                             const std::string& access_token, const std::string& success_type = "token",
                                             std::optional<bool> renewed = std::nullopt);

// A Power BI answer record.
json powerbi_answer(bool status, const std::string& tipo, const std::string& message);

}  // namespace quorvel::routing
