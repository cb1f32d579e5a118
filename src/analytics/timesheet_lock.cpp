/*
 * Runs an action while holding a PostgreSQL advisory lock derived from the client's base, and
 * refuses at once when another session holds it. The lock belongs to the database session, so the
 * connection that took it stays open throughout the action and also releases it.
 */
#include "analytics/timesheet_lock.hpp"

#include "db/db.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"

namespace quorvel::analytics {

std::int64_t _ponto_lock_key(const std::string& base) {
  const std::string hex = digest::sha256_hex("quorvel-aps:inteligencia:ponto:" + db::safe_base_suffix(base));
  // Sixteen hex digits are exactly 64 bits, so stoull cannot overflow. The cast fits PostgreSQL's
  // signed bigint: ffffffffffffffff becomes -1.
  const std::uint64_t v = std::stoull(hex.substr(0, 16), nullptr, 16);
  return static_cast<std::int64_t>(v);
}

nlohmann::ordered_json _executar_ponto_limitado(const std::string& base,
                                                const std::function<nlohmann::ordered_json()>& action) {
  const std::int64_t key = _ponto_lock_key(base);
  auto conn = db::connect();
  bool acquired = false;
  // Failures are logged and not thrown, so they replace neither the action's result nor its
  // exception.
  auto release = [&] {
    if (!acquired) return;
    try {
      auto r = conn->exec("SELECT pg_advisory_unlock($1) AS released", {static_cast<long long>(key)});
      if (r.rows.empty() || r.rows.front()["released"] != true)
        log::channel("app.routes")->warn("A trava da consulta completa do Ponto não foi liberada para {}", base);
    } catch (const std::exception& e) {
      log::channel("app.routes")
          ->error("Falha ao liberar a trava da consulta completa do Ponto para {}: {}", base, log::safe(e.what()));
    }
  };
  try {
    // Without autocommit, a transaction would stay open for as long as the action runs.
    conn->set_autocommit(true);
    auto r = conn->exec("SELECT pg_try_advisory_lock($1) AS acquired", {static_cast<long long>(key)});
    acquired = !r.rows.empty() && r.rows.front()["acquired"] == true;
    if (!acquired) throw PontoOcupado();
    auto result = action();
    release();
    conn->close();
    return result;
  } catch (...) {
    release();
    conn->close();
    throw;
  }
}

}  // namespace quorvel::analytics
