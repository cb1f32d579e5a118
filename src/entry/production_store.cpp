/*
 * Implements the loads' production interface with the analytics production functions. The store
 * prepares the tables, opens sessions, records errors and resets a year, while a session runs
 * batches of one form at a time over its own PEC connection. Years come in as long long and are
 * narrowed to int on the way to analytics.
 */
#include "entry/production_store.hpp"

#include <memory>
#include <stdexcept>

#include "analytics/production_loader.hpp"
#include "analytics/production_store.hpp"
#include "analytics/schema.hpp"
#include "db/schema_gate.hpp"
#include "loads/runners/client_loaders.hpp"

namespace quorvel::entry {

namespace {

// The first entry with this code wins. The reference points into the table FICHAS_PRODUCAO()
// gives, so it holds only as long as that table does. An unknown code throws before any batch is
// started.
const analytics::FichaProducao& ficha_de(const std::string& form) {
  for (const auto& [code, fonte] : analytics::FICHAS_PRODUCAO())
    if (code == form) return fonte;
  throw std::invalid_argument("Ficha de produção desconhecida: " + form);
}

class Session final : public loads::ProducaoSession {
public:
  explicit Session(std::unique_ptr<pec::ConexaoPec> conn) : conn_(std::move(conn)) {}
  loads::ProducaoBatch process_form(const std::string& bare_base, long long year, const std::string& form,
                                    long long limit, const std::string& co_ibge) override {
    // The load that calls this holds the client's production lock already.
    const auto out = analytics::_producao_process_ficha(bare_base, static_cast<int>(year), form, ficha_de(form), *conn_,
                                                       limit, co_ibge);
    return loads::ProducaoBatch{out.source_count, out.has_more};
  }

private:
  // Owned by the session and reused by its process_form calls, which dereference it unchecked, so
  // it must not be null.
  std::unique_ptr<pec::ConexaoPec> conn_;
};

class Store final : public loads::ProducaoStore {
public:
  void ensure_tables() override {
    // The tables come first and the schema check second; an exception from either goes up to the
    // load.
    analytics::_ensure_producao_tables();
    db::require_current_schema();
  }
  db::Row esus_config(const std::string& base) override { return analytics::_producao_esus_config(base); }
  std::unique_ptr<loads::ProducaoSession> open_session(const db::Row& esus, const std::string& base) override {
    return std::make_unique<Session>(analytics::_producao_connect_esus(esus, base));
  }
  void control_error(const std::string& bare_base, long long year, const std::string& form,
                     const std::string& message) override {
    analytics::_producao_control_error(bare_base, static_cast<int>(year), form, message);
  }
  void reset_year(const std::string& base, long long year) override {
    analytics::_producao_reset_year_data(base, static_cast<int>(year));
  }
};

}  // namespace

void install_production_store() { loads::set_producao_store(std::make_shared<Store>()); }

}  // namespace quorvel::entry
