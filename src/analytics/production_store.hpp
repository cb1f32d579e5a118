// The production summary store: monthly record counts per record type, unit,
// team, professional and occupation of each client and year
// (producao_resumo_agregado), the load control record of each record type
// (producao_resumo_controle) and the cached whole-year summary document
// (producao_resumo_cache). Every table is shared by all clients and keyed by
// the base without leading underscores.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::analytics {

// The record-type codes of the production catalogue, in load order.
const std::vector<std::string>& producao_fichas();

// The per-client suffix of a base ("_municipio"); "Base invalida." when nothing is left.
std::string _sanitize_base_no_prefix(const nlohmann::ordered_json& value);
// Exactly four digits of the value's text give the year; otherwise the current year.
int _sanitize_year(const nlohmann::ordered_json& value);
// "%d/%m/%Y %H:%M" in local time, null for a missing value, the value's own
// text for one that cannot be read.
nlohmann::ordered_json _format_updated_at(const nlohmann::ordered_json& value);

// Load control record of a base, year and record type.
db::Row _producao_control_get(const std::string& base, int year, const std::string& ficha);
void _producao_control_start(const std::string& base, int year, const std::string& ficha);
void _producao_control_finish(const std::string& base, int year, const std::string& ficha, long long last_id,
                              long long rows_change, bool has_more, const std::string& message);
void _producao_control_error(const std::string& base, int year, const std::string& ficha,
                             const std::string& message);
// The controls of a base and year as a page shows them: a form's control
// still "running" that a production run of the client and year began, whose
// process has ended with its close unwritten, is shown interrupted
// (settings::show_as_ended). Writes nothing.
db::Rows _producao_controles(const std::string& base, int year);

// Adds one batch's grouped rows to the aggregates in one transaction (on the
// cursor's, when given one).
void _producao_upsert_agregados(const std::string& base, int year, const db::Rows& rows);
void _producao_upsert_agregados(db::Cursor& cur, const std::string& base, int year, const db::Rows& rows);

// A batch's counts and its control advance in one transaction, under a
// compare-and-set of the control's last_id: when the stored last_id is no
// longer `expected_last_id` (another load read this window), nothing is
// written and the refusal text is thrown.
inline constexpr const char* PRODUCAO_CONTROLE_ALTERADO =
    "O controle da carga de produção foi alterado por outra carga; lote descartado.";
void _producao_commit_batch(const std::string& base, int year, const std::string& ficha, long long expected_last_id,
                            const db::Rows& rows, long long next_last_id, long long source_count, bool has_more,
                            const std::string& message);

// Removes a year's aggregates and cache and sets every catalogue record type back to pending at 0.
void _producao_reset_year_data(const nlohmann::ordered_json& base, int year);

// Summary result {data, source_rows, source_last_id, updated_at, updated_at_br}.
std::optional<nlohmann::ordered_json> _producao_cache_read(const std::string& base, int year);
nlohmann::ordered_json _producao_cache_rebuild(const std::string& base, int year);
nlohmann::ordered_json _producao_cache_get_or_build(const std::string& base, int year);
nlohmann::ordered_json producao_empty_summary();

}  // namespace quorvel::analytics
