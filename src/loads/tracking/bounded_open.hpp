// An own-database connection opened under the thread's db::WaitBound (a
// stop's close of what its loads left): its connect timeout is the time
// left, so that a server that does not answer holds the open no longer than
// the bound.
#pragma once

#include "db/connection.hpp"

namespace quorvel::loads {

// The keywords of such an open: none outside every bound. Throws the
// connection's error (the server out of reach) when less than libpq's
// least connect timeout (2 s) is left: the open is not tried.
db::Keywords open_within_wait_bound();

}  // namespace quorvel::loads
