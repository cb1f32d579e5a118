// Connection and configuration helpers of the indicator engine: the
// validation of a client base name, the PEC connection settings of a client
// (opened through the PEC layer's dedicated sessions) and the relation and
// column tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "platform/http_router.hpp"

namespace quorvel::indicators {

// The refusal of an invalid base name: status 400, answered as {"detail": "Base inválida"}.
class BaseInvalida : public http::Refusal {
public:
  BaseInvalida() : http::Refusal("Base inválida", 400) {}
};

// `base` unchanged when it is one or more ASCII letters, digits or '_';
// otherwise throws BaseInvalida.
std::string safe_base_name(const nlohmann::ordered_json& base);
// {"status": true, "config": {...}} or {"status": false, "message": ...}.
// The settings open the PEC database read-only; never throws.
nlohmann::ordered_json get_esus_config(const std::string& base);
// True when public.<table_name> resolves to a relation.
bool table_exists(db::Cursor& cur, const std::string& table_name);
// True when public.<table_name> has the column `column`.
bool coluna_existe(db::Cursor& cur, const std::string& table_name, const std::string& column);

}  // namespace quorvel::indicators
