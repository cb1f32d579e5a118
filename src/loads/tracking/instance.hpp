// The mark of this process on the load runs it opens. Each process that
// opens runs draws a key of its own at random and holds, on a connection of
// its own to the own database, the session advisory lock of that key for as
// long as it lives; each run records the key (`instancia`). A run whose key's
// lock nobody holds was opened by a process that is gone (killed, crashed, or
// an earlier life of a process that got the same pid back); a run whose key
// is held belongs to a live process, of this installation or of another one
// on the same own database, and the start-up recovery leaves it alone.
//
// A restart of the own database ends every session, the lock's too: from the
// first hold on, a thread of the process ("quorvel-run-key") checks the
// lock's session every second and takes the lock again on a new session as
// soon as the database answers, and every run record checks it first, so a
// live process holds its key again within about a second of the database's
// return. So it does when the network cuts the lock's session on the way
// while the database answers (a relay or a firewall that stops carrying it):
// the cut session is never replaced behind the lock's back (db::Connection),
// the log says the key is free, and says again when a new session holds it. At each of those looks the thread also writes, on the lock's
// session, the process's sign of life (its key's row of
// settings::PROCESS_SIGNS_TABLE, stamped with the server's clock), so that a
// key found free for the moment its session was ended by the server is not
// taken for an ended process: a run is judged ended only when its key is free
// and its process silent for settings::PROCESS_SILENT_SECONDS
// (settings::ended_run_sql, which the recovery and every page use).
#pragma once

#include <chrono>
#include <optional>

namespace quorvel::loads {

// This process's key (positive, fixed for the process's life), drawn as the
// program starts: every session the process opens on the own database
// carries it in its application name (db::set_process_mark), so that any of
// them standing on the server tells that the process lives.
long long process_instance_key();
// Makes sure the key's lock is held (taken again on a new connection when the
// previous one was lost) and answers the key; none when the own database
// cannot be reached now (the run then records no key, as a run of old).
// Starts the thread that keeps the lock held.
std::optional<long long> hold_process_instance();
// The key this process has used, read without waiting for the thread that
// keeps its lock (which may be waiting on the database meanwhile); none
// before the first use: the process recorded no run under a key.
std::optional<long long> used_process_instance_key();

namespace detail {
// Ends the connection that holds the lock and stops keeping it, as the
// process's end would (until the next hold), with the key's sign of life
// deleted and the idle pooled sessions closed, and draws another key for
// what the process does next: its runs are then judged by the free key alone.
void release_process_instance();
// The sessions of this process end as its end would end them, its key's
// own session aside (the caller ends that one as the server would): those
// it opens from now on (until the next release) carry no key of its runs.
// Returns once none that carries its key is left on the server.
void end_process_sessions();
// The pause of the keeping thread between two checks (1 s by default).
void set_process_instance_check_pause(std::chrono::milliseconds pause);
}  // namespace detail

}  // namespace quorvel::loads
