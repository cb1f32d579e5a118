#include "setup/run.hpp"

#include <spdlog/spdlog.h>

#include "auth/server_sessions.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "setup/files.hpp"
#include "setup/form.hpp"
#include "setup/install.hpp"
#include "setup/status.hpp"

namespace quorvel::setup {

using json = nlohmann::ordered_json;

json run_setup(const json& form) {
  const json cfg = _config_from_form(form);
  const auto [exists, maintenance] = _database_exists(cfg);
  (void)maintenance;
  bool created = false;
  if (!exists) {
    if (!_bool(form.is_object() ? form.value("create_database", json()) : json())) {
      throw common::UserError(BANCO_NAO_ENCONTRADO);
    }
    _create_database(cfg);
    created = true;
  }
  _write_config_files(cfg);
  _write_environment_files();
  // Whatever this process learnt of an earlier configuration no longer holds.
  forget_installation();
  db::fechar_pool();
  _install_schema(_connection_kwargs(cfg), form);
  db::run_schema_migrations();
  // The run has just set the first administrator's password: sessions opened
  // with an earlier one end here.
  try {
    auth::end_user_sessions(1);
  } catch (const std::exception& e) {
    spdlog::warn("Falha ao encerrar as sessoes anteriores do administrador: {}", e.what());
  }
  return json{{"created_database", created}, {"config", _config_for_view(cfg)}};
}

}  // namespace quorvel::setup
