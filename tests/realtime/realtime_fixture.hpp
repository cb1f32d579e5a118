// A migrated own database (WebDatabase) whose client "cidadea" reads a
// synthetic PEC with today's attendance queue, for the dashboard and TV tests.
#pragma once

#include <string>

#include "db/db.hpp"
#include "pec/pool.hpp"
#include "pec/settings.hpp"
#include "realtime/dashboard.hpp"
#include "settings/store.hpp"
#include "support/client_tables.hpp"
#include "support/pec_fixture.hpp"
#include "support/synthetic_realtime.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {

// Sets up, once per suite, a client whose e-SUS connection row leads to a synthetic PEC, and puts
// the caches back to a known state before each test. The code is kept as text, as the client's row
// and the units take it; it ties the two together, because the queue shows the units of the
// client's municipality.
inline constexpr const char* IBGE_TESTE = "2611606";

class RealtimeDb : public WebDatabase {
protected:
  // The own database comes first, since the client's tables and the updates below are written to
  // it; the connection row must exist before point_client_at can fill it.
  static void SetUpTestSuite() {
    WebDatabase::SetUpTestSuite();
    pec_ = std::make_unique<PecDatabase>("qrtpec");
    create_realtime_pec_schema(pec_->name());
    {
      db::SchemaMigrationScope scope;
      create_client_core_tables("cidadea");
    }
    db::execute("UPDATE public.cd_clientes SET co_ibge = $1 WHERE alias = 'cidadea'", {IBGE_TESTE});
    point_client_at(*pec_);
  }
  static void TearDownTestSuite() {
    // Pooled sessions are closed while their PEC still exists: PostgreSQL does not drop a database
    // that has sessions on it.
    pec::fechar_tudo();
    pec_.reset();
    WebDatabase::TearDownTestSuite();
  }
  void SetUp() override {
    // Snapshots outlive a test within the process, so one left over could answer the next test
    // with old rows.
    realtime::detail::_limpar_snapshots();
    realtime::detail::_definir_espera_maxima(0);
    settings::detail::_clear_config_cache();
    db::execute("DELETE FROM public.quorvel_cargas_config WHERE config_key = 'realtime_cache_segundos'");
  }
  static void point_client_at(const PecDatabase& pec, bool active = true) {
    const auto s = pec.settings(active);
    // An empty password is stored as "trust", because _validar_config_esus counts an empty one as
    // missing and would refuse the connection.
    db::execute("UPDATE public.rl_integrador_cidadea SET host = $1, port = $2, sslmode = $3, dbname = $4, "
                "username = $5, password = $6, active = $7 WHERE descricao = 'e-SUS APS'",
                {s["host"].get<std::string>(), s["port"].get<int>(), s["sslmode"].get<std::string>(),
                 s["dbname"].get<std::string>(), s["username"].get<std::string>(), s["password"].get<std::string>().empty() ? std::string("trust") : s["password"].get<std::string>(),
                 active});
    // Without this, a remembered configuration could still lead reads to the connection set
    // before.
    pec::detail::_esquecer_config();
  }
  static void window(const std::string& value) {
    settings::set_config_value("realtime_cache_segundos", value);
    settings::detail::_clear_config_cache();
  }
  // The staff-like context of client cidadea.
  static nlohmann::ordered_json context() {
    return {{"base_suffix", "_cidadea"},
            {"base", "cidadea"},
            {"cliente", "Cidade A"},
            {"row", {{"co_ibge", IBGE_TESTE}, {"nome", "Cidade A"}}}};
  }
  // Shared by the whole suite, as is the connection row: a test that repoints or switches off the
  // client has to point it back.
  static inline std::unique_ptr<PecDatabase> pec_;
};

}  // namespace quorvel::testing
