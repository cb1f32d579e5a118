// Small helpers shared by the routines that own tables: the schema-change
// gate, statement batches and a stable hash for names derived from table names.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db.hpp"

namespace quorvel::db {

// The gate of every table-owning routine. True when the caller may run its
// DDL (inside a schema migration scope); otherwise it checks that the
// installed schema is current, which throws when it is not, and answers false.
bool changes_allowed();

// Runs the statements in order on one committing cursor block: they take
// effect together or not at all.
void run_committed(const std::vector<std::string>& statements);

// Runs the statements in order on the caller's cursor, inside the caller's
// transaction; nothing is committed here.
void run_on(db::Cursor& cur, const std::vector<std::string>& statements);

// Runs `block` on a connection of its own and commits once; on any error the
// work is rolled back, the connection closed and the error raised again.
void on_dedicated_connection(const std::function<void(db::Cursor&)>& block);

// 64-bit FNV-1a of the bytes of `text`: the same value in every process.
std::uint64_t stable_hash(std::string_view text);

// The magnitude of the hash read as a signed 64-bit number.
std::uint64_t stable_hash_magnitude(std::string_view text);

}  // namespace quorvel::db
