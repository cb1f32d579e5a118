// Entry of the web program; the role comes from the file name it was started by.
#include "app/quorvel_web.hpp"
#include "backend/orvalis_carga.hpp"

int main(int argc, char** argv) {
  auto services = quorvel::quorvel_web::default_services();
  services.carga = [](const quorvel::http::ServeOptions& options) {
    return quorvel::orvalis_carga::main_carga(options);
  };
  return quorvel::quorvel_web::run_main(argc, argv, services);
}
