// Waits on a server that another part of the process knows to be in vain: a
// statement or an open of a client's PEC that was found silent elsewhere
// while it waited (another ask's open left unanswered its whole bound, a
// worker of the same program that found it so). Whoever knows it gives the
// check; a connection's wait asks it each time it has heard nothing from its
// server for a slice of its wait, never while answers come, and a wait found
// in vain ends at once as one its deadline ended: the connection dropped,
// the wait failed as unanswered (DbError::unanswered).
#pragma once

struct pg_conn;

namespace quorvel::db {

// The check of the process (none: no wait is in vain). Set once, at any time.
using WaitInVain = bool (*)(pg_conn* connection);
void set_wait_in_vain_check(WaitInVain check);

// Whether the wait of `connection` (one being opened or one under a
// statement) waits in vain now.
bool wait_in_vain(pg_conn* connection);

}  // namespace quorvel::db
