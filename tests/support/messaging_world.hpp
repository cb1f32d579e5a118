// An own database with the messaging tables, seeds and the client registry,
// for the tests of the send rules and the appointment sources. The process
// runtime is made to forget its queue between tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "db/db.hpp"
#include "messaging/runtime/runtime.hpp"
#include "support/ddl_probe.hpp"
#include "support/own_db.hpp"

namespace quorvel::testing {

class MessagingWorld : public ::testing::Test {
protected:
  void SetUp() override {
    own = std::make_unique<OwnDatabase>("qwppr");
    {
      db::SchemaMigrationScope scope;
      messaging::WhatsAppRuntime rt;
      rt.initialize_database();
    }
    own->set_schema_version();
    ddl::create_registries(", co_ibge TEXT");
    messaging::runtime().reset_database_ready();
  }
  void TearDown() override {
    messaging::runtime().reset_database_ready();
    own.reset();
  }
  static std::shared_ptr<messaging::Integration> integration(const std::string& name, const std::string& ibge) {
    auto i = messaging::make_integration(name);
    i->co_ibge = ibge;
    return i;
  }
  static long long queue_rows(const std::string& where = "TRUE") {
    auto r = db::fetch_one("SELECT COUNT(*) AS n FROM public.wpp_message_queue WHERE " + where);
    return (*r)["n"].get<long long>();
  }
  std::unique_ptr<OwnDatabase> own;
};

}  // namespace quorvel::testing
