// The own database of the messaging tests with a hand-made satisfaction PEC
// beside it and an integration "cidade" (IBGE 3550308) whose e-SUS
// connection reaches that PEC on the test server.
#pragma once

#include <memory>
#include <string>

#include "db/migrations/runner.hpp"
#include "messaging/runtime/runtime.hpp"
#include "pec/pool.hpp"
#include "settings/store.hpp"
#include "support/messaging_world.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_satisfaction.hpp"

namespace quorvel::testing {

// A test fixture that puts the PEC and the integration on top of the set-up of MessagingWorld. The
// writers attendance and visit add rows to the PEC, while count reads through db, so a test can
// load one side and check the other.
class SurveyWorld : public MessagingWorld {
protected:
  void SetUp() override {
    MessagingWorld::SetUp();
    {
      db::SchemaMigrationScope scope;
      settings::ensure_config_table();
      db::detail::_prepare_esus_conexao_schema();
    }
    pec = std::make_unique<TempDatabase>("qpecsat");
    create_hand_satisfaction_pec(pec->name());
    auto p = pg_params();
    i = integration("cidade", "3550308");
    i->client_base = "cidade";
    i->satisfaction_active = true;
    // The address carries no credentials: user and password travel in their own fields, and the
    // password is empty when the server parameters have none.
    i->esus_url = "jdbc:postgresql://" + p["host"] + ":" + p["port"] + "/" + pec->name() + "?sslmode=disable";
    i->esus_user = p["user"];
    i->esus_password = p.count("password") ? p["password"] : "";
  }
  void TearDown() override {
    // The pools close before the PEC goes away, since PostgreSQL refuses a plain DROP DATABASE
    // while sessions are using the database.
    pec::fechar_tudo();
    pec.reset();
    MessagingWorld::TearDown();
  }
  long long attendance(const SatisfactionAttendance& a = {}) { return write_satisfaction_attendance(pec->name(), a); }
  long long visit(const SatisfactionVisit& v = {}) { return write_satisfaction_visit(pec->name(), v); }
  // COUNT(*) gives one row even when nothing matches, so the result is read unchecked.
  static long long count(const std::string& table, const std::string& where = "TRUE") {
    auto r = db::fetch_one("SELECT COUNT(*) AS n FROM public." + table + " WHERE " + where);
    return (*r)["n"].get<long long>();
  }
  std::unique_ptr<TempDatabase> pec;
  std::shared_ptr<messaging::Integration> i;
};

}  // namespace quorvel::testing
