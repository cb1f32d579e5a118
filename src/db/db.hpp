// The own-database layer as one include: connections and their errors, the
// idle pool, the request connection scope and cursor, the query helpers, the
// safe identifiers and the schema version gate. A module that needs only one
// of them may include its header instead.
#pragma once

#include "db/connection.hpp"
#include "db/error.hpp"
#include "db/identifiers.hpp"
#include "db/pool.hpp"
#include "db/query.hpp"
#include "db/schema_gate.hpp"
#include "db/scope.hpp"
