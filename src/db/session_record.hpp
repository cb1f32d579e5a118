// What a connection records of its session beside the statements it runs:
// the statement timeout known to be in force, whether a transaction so far
// only read, and what the session holds of its own (db/session_state.hpp).
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvel::db::detail {

// A text of one statement, which the extended protocol takes (a ';' in a
// literal only counts it as several).
inline bool one_statement(std::string_view sql) { return sql.find(';') == std::string_view::npos; }

// Texts past this size carry rows (a batch of inserts), never a setting.
inline constexpr std::size_t kSettingTextMax = 64 * 1024;

}  // namespace quorvel::db::detail
