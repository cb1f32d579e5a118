// Shared fixture of the PEC connection layer tests: the own database with the
// settings table and the usage-metering table, a synthetic PEC database, and
// clients whose "e-SUS APS" connection row points at that PEC; every pool is
// closed and the cached settings and pending counters are forgotten around
// each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "pec/client_settings.hpp"
#include "pec/metering.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "pec/session.hpp"
#include "pec/settings.hpp"
#include "settings/store.hpp"
#include "support/client_tables.hpp"
#include "support/own_cluster.hpp"
#include "support/own_db.hpp"
#include "support/pec_fixture.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

class EsusConexaoDb : public ::testing::Test {
protected:
  using Registro = quorvel::pec::Registro;

  static inline OwnDatabase* own = nullptr;
  static inline PecDatabase* pec = nullptr;

  static void SetUpTestSuite() {
    own = new OwnDatabase("qesus");
    pec = new PecDatabase("qpec");
    own->set_schema_version();
    db::SchemaMigrationScope scope;
    quorvel::settings::ensure_config_table();
    quorvel::db::detail::_prepare_esus_conexao_schema();
  }
  static void TearDownTestSuite() {
    quorvel::pec::fechar_tudo();
    delete pec;
    delete own;
    pec = nullptr;
    own = nullptr;
  }

  void SetUp() override {
    quorvel::pec::fechar_tudo();
    quorvel::pec::detail::_esquecer_pecs_calados();
    own->exec("DELETE FROM public.quorvel_cargas_config; DELETE FROM public.esus_conexao_medicao;");
    quorvel::pec::detail::_esquecer_config();
    quorvel::pec::_retirar_medicoes();
  }
  void TearDown() override {
    quorvel::pec::fechar_tudo();
    quorvel::pec::detail::_esquecer_pecs_calados();
    quorvel::pec::detail::_esquecer_config();  // no setting of this test read by the next one
  }

  static void setting(const std::string& chave, const std::string& valor) {
    quorvel::settings::set_config_value(chave, valor);
    quorvel::pec::detail::_esquecer_config();
  }

  // A client with its integration table and an "e-SUS APS" row pointing at the PEC fixture.
  static Registro cliente(const std::string& base, bool ativo = true) {
    {
      db::SchemaMigrationScope scope;
      quorvel::testing::create_client_core_tables(base);
    }
    Registro s = pec->settings(ativo);
    db::execute("UPDATE public." + db::client_table("rl_integrador", db::safe_base_suffix(base)) +
                    " SET host = $1, port = $2, sslmode = $3, dbname = $4, username = $5, password = $6, active = $7"
                    " WHERE descricao = 'e-SUS APS'",
                {s["host"].get<std::string>(), s["port"].get<int>(), s["sslmode"].get<std::string>(),
                 s["dbname"].get<std::string>(), s["username"].get<std::string>(), s["password"].get<std::string>(),
                 ativo});
    auto row = quorvel::pec::esus_settings_row(base);
    EXPECT_TRUE(row.has_value());
    return *row;
  }

  // A client whose "e-SUS APS" row points at the server of a test's own
  // (its database "postgres", as its superuser with `password`).
  static Registro cliente_em(const std::string& base, const OwnCluster& server, const std::string& password) {
    cliente(base);
    db::execute("UPDATE public." + db::client_table("rl_integrador", db::safe_base_suffix(base)) +
                    " SET host = '127.0.0.1', port = $1, dbname = 'postgres', username = 'postgres', "
                    "password = $2 WHERE descricao = 'e-SUS APS'",
                {server.port(), password});
    return *quorvel::pec::esus_settings_row(base);
  }

  static long long sessoes(const std::string& modulo) {
    return std::stoll(pec->scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = '" + pec->name() +
                                  "' AND application_name = 'quorvel-aps:" + modulo + "'"));
  }

  // Waits until the server has let go of a backend.
  static bool saiu(long long pid) {
    for (int i = 0; i < 100; ++i) {
      if (pec->scalar("SELECT COUNT(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid)) == "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }
  static void derrubar(long long pid) {
    quorvel::testing::pg_exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")", pec->name());
    ASSERT_TRUE(saiu(pid));
  }
  static bool sem_sessoes(const std::string& modulo) {
    for (int i = 0; i < 100; ++i) {
      if (sessoes(modulo) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
  }

  static Registro pool_de(const std::string& base) {
    for (auto& r : quorvel::pec::situacao())
      if (r["base"] == base) return r;
    return nullptr;
  }

  // Sum of one counter over every window of (base, module).
  static double contador(const quorvel::pec::Medicoes& m, const std::string& base, const std::string& modulo,
                         const std::string& nome) {
    double total = 0;
    for (auto& [chave, vals] : m) {
      if (chave.base != base || chave.modulo != modulo) continue;
      for (auto& [n, v] : vals)
        if (n == nome) total += v;
    }
    return total;
  }

  static long long backend_pid(quorvel::pec::Conexao& c) {
    auto row = c.cursor().execute("SELECT pg_backend_pid() AS pid").fetchone();
    return row->at("pid").get<long long>();
  }
};

}  // namespace quorvel::testing
