// The end of a program's process. Whatever keeps a thread of its own
// running (a pool's maintenance, a metering pass, a preparer) registers the
// step that stops and joins it (or writes what must outlive the process);
// the program ends by end_program once its work is done: those steps, then
// its last lines flushed, then _exit. No static object is destroyed, so no
// thread, one a step could not stop included, ever reads what the exit has
// torn down, and the end has a bound of its own.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace quorvel::platform {

// The longest the end's steps may take when the program gave no deadline.
inline constexpr std::chrono::seconds END_STEPS_BOUND{5};

// Registers `step` (never throws out; safe to register again: each
// registration runs once). end_program runs the registered steps latest
// first; a process that leaves through exit() (a test program returning
// from main) runs each one from an exit hook registered with it, before the
// static objects that were complete at its registration are destroyed.
// `what` names the step in the line of an end that overran its bound.
void at_program_end(const char* what, void (*step)());

// The latest moment the end may take (the program's stop bound): an
// earlier deadline than END_STEPS_BOUND from now cuts the steps there.
void end_program_by(std::chrono::steady_clock::time_point deadline);

// Runs every step not yet run within its bound (END_STEPS_BOUND, or the
// deadline set by end_program_by if earlier), on a thread of its own (on
// the calling thread, under an alarm of that bound, when no thread can be
// started: the process at its limit of threads); flushes the log, standard output and error; then ends the process with
// `status`, or 1 with the line "Encerramento do processo <pid>: <what> nao
// terminou em <n> s; encerrado sem esperar" when a step overran.
[[noreturn]] void end_program(int status);

// How long a program's last line (an end or a stop cut short) may take to be
// written before the process ends without it.
inline constexpr std::chrono::seconds LAST_LINE_BOUND{1};

// Ends the process with `status` (_exit: nothing run, flushed or destroyed
// besides) once `tell` has written its line, or after LAST_LINE_BOUND
// whatever the line waits on (a log whose pipe is full, a stream another
// thread holds while its write waits): `tell` runs on a thread of its own
// with every signal blocked.
[[noreturn]] void exit_after_line(void (*tell)(const void* context), const void* context, int status);

// The line of a step of the process's end that overran its bound: "Encerramento
// do processo <pid>: <what> nao terminou em <n> s; encerrado sem esperar".
std::string end_overran_line(const std::string& what, std::chrono::seconds bound);

namespace detail {

// How end_program starts the thread of its steps (a detached std::thread);
// one that throws std::system_error is a process that can start no thread.
using ThreadStart = std::function<void(std::function<void()> body)>;
void set_thread_start(ThreadStart start);

}  // namespace detail

}  // namespace quorvel::platform
