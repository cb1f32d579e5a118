#include "app/whatsapp_worker.hpp"

#include <cstdio>

namespace quorvel::whatsapp_worker {

int main() {
  // The messaging runtime is not part of this build yet: say so and end
  // instead of pretending to send.
  std::fputs("Servico de mensagens WhatsApp indisponivel nesta versao.\n", stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace quorvel::whatsapp_worker
