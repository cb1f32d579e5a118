// Installs the core schema and the first administrator on the database named
// by the installation's configuration file, as the setup wizard does. Used by
// scripts/run on a fresh local database. The administrator's password comes
// from QUORVEL_RUN_ADMIN_SENHA or, on a terminal, from a prompt without echo;
// it is never printed. It holds the schema migration lock while it installs,
// so that it never changes the structure under another installation's
// migration; while it waits for that lock it says so, and SIGINT or SIGTERM
// end the wait at once.
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "config/installation.hpp"
#include "db/migrations/runner.hpp"
#include "setup/install.hpp"
#include "entry/program_failure.hpp"
#include "entry/roles.hpp"
#include "platform/program_end.hpp"

namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

std::string read_hidden(const char* prompt) {
  std::fputs(prompt, stderr);
  termios old{};
  bool tty = ::tcgetattr(STDIN_FILENO, &old) == 0;
  if (tty) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
  }
  std::string line;
  std::getline(std::cin, line);
  if (tty) ::tcsetattr(STDIN_FILENO, TCSANOW, &old);
  std::fputs("\n", stderr);
  return line;
}

}  // namespace

static int install() {
  try {
    quorvel::entry::prepare_paths();
    quorvel::setup::Administrador admin;
    admin.nome = env_or("QUORVEL_RUN_ADMIN_NOME", "");
    admin.cpf = env_or("QUORVEL_RUN_ADMIN_CPF", "");
    admin.senha = env_or("QUORVEL_RUN_ADMIN_SENHA", "");
    if (admin.senha.empty()) {
      if (!::isatty(STDIN_FILENO)) {
        std::cerr << "Defina QUORVEL_RUN_ADMIN_SENHA com a senha do primeiro administrador.\n";
        return 1;
      }
      admin.senha = read_hidden("Senha do primeiro administrador: ");
      admin.confirmacao = read_hidden("Confirme a senha: ");
    } else {
      admin.confirmacao = admin.senha;
    }
    quorvel::db::MigrationLock lock(quorvel::db::signal_stopped_lock_wait());
    quorvel::setup::_install_schema(quorvel::config::database_kwargs(), admin);
    lock.release();
    std::cout << "Estrutura inicial instalada.\n";
    return 0;
  } catch (const quorvel::db::MigrationStopped& e) {
    std::cerr << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    quorvel::entry::tell_program_failure("Instalação da estrutura inicial interrompida", e);
    return 1;
  }
}

// Ends once the schema is installed, every thread it started stopped first.
int main() { quorvel::platform::end_program(install()); }
