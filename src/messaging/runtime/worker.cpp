#include "messaging/runtime/worker.hpp"

#include <cstdio>

namespace quorvel::messaging {

int main() {
  // The messaging runtime is not part of this build yet: say so and end
  // instead of pretending to send.
  std::fputs("Servico de mensagens WhatsApp indisponivel nesta versao.\n", stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace quorvel::messaging
