// Loaded into the system's programs under test (LD_PRELOAD): an end by
// exit() made a fault that cannot be missed. A program that leaves by exit()
// (its main returned, or exit called) destroys its static objects while its
// other threads may still run: a pool's thread held inside its read (its
// database paused) wakes into what was torn down, which once grew a process
// to many gigabytes before the kernel killed it, and may as well never show.
// The trap's handler, registered before any static object of the program,
// runs once every one of them is destroyed: it tells how many threads were
// still running over the teardown and aborts (SIGABRT), so that every end by
// exit() is seen, whatever the threads did meanwhile. A process that ends by
// the programs' one end (_exit, nothing destroyed) never reaches it. Armed
// only in the system's own programs (their names begin with "quorvel-"),
// never in a tool they run.
#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int threads_running() {
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(tasks))
    if (e->d_name[0] != '.') ++n;
  ::closedir(tasks);
  return n;
}

void after_the_teardown() {
  char line[200];
  const int n = std::snprintf(line, sizeof line,
                              "[armadilha de exit] o processo %d saiu por exit(): seus objetos estaticos foram "
                              "destruidos (%d outras threads ainda vivas)\n",
                              static_cast<int>(::getpid()), threads_running() - 1);
  if (n > 0) (void)!::write(2, line, static_cast<std::size_t>(n));
  std::abort();
}

bool ours() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return false;
  exe[n] = '\0';
  const char* name = std::strrchr(exe, '/');
  return std::strncmp(name ? name + 1 : exe, "quorvel-", 8) == 0;
}

__attribute__((constructor)) void arm() {
  if (ours()) std::atexit(after_the_teardown);
}

}  // namespace
