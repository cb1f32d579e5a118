#include "backend/orvalis_carga.hpp"

#include <cstdio>

namespace quorvel::orvalis_carga {

int main_carga(const http::ServeOptions& /*options*/) {
  // The indicator engine is not part of this build yet: say so and end
  // instead of answering on the load port.
  std::fputs("Servico de carga indisponivel nesta versao.\n", stderr);
  std::fflush(stderr);
  return 1;
}

}  // namespace quorvel::orvalis_carga
