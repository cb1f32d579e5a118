// The trace of a failure for a log line: the frames of the place where the
// exception was thrown, not of the place where it is logged.
//
// A C++ exception carries no trace of its own, so every program that links
// this layer records one when an exception is thrown: the runtime's throw
// entry (__cxa_throw) is wrapped, the wrapper keeps the return addresses of
// the throwing thread's stack beside the exception object and forgets them
// when the object is destroyed. The record follows the object, so an
// exception carried to another thread (a worker pool's future, an
// exception_ptr) keeps the trace of the thread that threw it. The names are
// read from the symbol tables of the program and of its libraries only when a
// trace is written, each table once per process; the debug tables are never
// read (for the web program they would cost the process far more memory than
// the failure), so a frame gives the address of its call in its file instead
// of the source line, and an offline step on the same build gives the line and
// the functions inlined there:
//   addr2line -f -i -C -e <program> <address>
#pragma once

#include <exception>
#include <string>

namespace quorvel::log {

// The trace of `e` as the lines written after a log line's message:
//   Traceback (most recent call first):
//     at <function> (<file>+<address>)
//     ...
//   <type>: <text>
// followed by the same for each exception nested in it (std::nested_exception),
// each introduced by "Caused by:". The texts are escaped as log::safe()
// does. When no record of the throw exists (an exception made without a
// throw, or thrown while the recorder could not keep it) the traceback lines
// say so and the type and text still follow. <file> is the name of the
// program or library holding the frame and <address> the call's address in it
// (hexadecimal); <function> is "?" when its symbol table names none there.
std::string failure_trace(const std::exception& e);

// How a trace writes the text of an exception (before escaping it): for a
// log that keeps some texts out, such as a database server's message, which
// can carry the values of a row.
using ErrorText = std::string (*)(const std::exception&);

// The same, each exception's text (the nested ones too) as `text` gives it;
// e.what() when `text` is null.
std::string failure_trace(const std::exception& e, ErrorText text);

namespace detail {
// Turns the recording of throws off and on again (on from the start), so a
// benchmark can weigh what it costs.
void set_throw_recording(bool on);
}  // namespace detail

}  // namespace quorvel::log
