// The look at a session whose server has sent nothing for a while under a
// statement (db/connection.hpp tells when a connection looks): through a new
// connection of its own, what the server shows of that session.
#pragma once

#include "db/connection.hpp"

namespace quorvel::db::detail {

// What a look at a silent session found: `silent` when the look's own new
// connection was left unanswered its whole connect bound too (the server
// itself does not answer).
enum class SessionSeen { working, cut, silent, unknown };

// Asks the server of `kw` (its connect keywords) through a new connection
// about the session of backend `pid`, whose socket is `answer_fd`; that
// socket is read first, an answer that has begun to come being working. See
// session_look.cpp.
SessionSeen look_at_session(int pid, Keywords kw, Origin origin, int answer_fd);

// Whether this thread is looking at a session now: the look's own
// statements are no statements of the program's.
bool looking();

// The socket whose answer this thread's look is for (-1: none): every wait of
// the look ends as soon as it can be read.
int watched_answer();

}  // namespace quorvel::db::detail
