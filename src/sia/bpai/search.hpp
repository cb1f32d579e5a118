// Search of the shared SIA service and classification tables for the BPA-I
// settings page, with the text forms the lookups use.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::sia {

std::string _strip_accents(const nlohmann::ordered_json& value);
std::vector<std::string> _bpai_search_terms(const nlohmann::ordered_json& value);
// UPPER(translate(<expr>, accented, plain)); `sql_expr` is always a fixed
// column expression of the caller, never outside input.
std::string _bpai_sql_unaccent_expr(const std::string& sql_expr);
std::string _bpai_normalize_lookup_text(const nlohmann::ordered_json& value);
// "" or three digits; common::InvalidValue "Codigo BPA-I invalido: ...".
std::string _bpai_normalize_bpa_3(const nlohmann::ordered_json& value, const std::string& side = "right");

// At most 50 services / 80 classifications; empty without terms or digits.
nlohmann::ordered_json _search_bpai_servicos(const nlohmann::ordered_json& query_text);
nlohmann::ordered_json _search_bpai_classificacoes(const nlohmann::ordered_json& query_text,
                                                   const nlohmann::ordered_json& srv);

}  // namespace quorvel::sia
