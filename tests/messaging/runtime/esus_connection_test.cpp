/*
 * Checks how an integration's JDBC address becomes a connection to the e-SUS database. The address
 * tests are pure parsing: what is read from a good address and which error a bad one raises. The
 * last test uses the fixture's database to borrow a real connection through the pool and see it
 * listed under the integration's base.
 */
#include "messaging/runtime/esus_connection.hpp"

#include <gtest/gtest.h>

#include "common/user_error.hpp"
#include "pec/pool.hpp"
#include "support/pec_connection_fixture.hpp"

namespace wr = quorvel::messaging;
using json = nlohmann::ordered_json;
using quorvel::testing::EsusConexaoDb;

namespace {

TEST(EsusConnectionAddress, ReadsTheJdbcAddress) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* dbname;
    std::map<std::string, std::string> params;
  };
  // A missing port or port 0 gives 5432, and the host is lowercased. A parameter is split at its
  // first "=", so a=b=c keeps "b=c"; one with no "=" is dropped, while an empty value is kept.
  // Outer blanks, user info, the fragment, the slashes before the database name and the brackets
  // of an IPv6 host are removed.
  const Case cases[] = {
      {"jdbc:postgresql://10.0.0.5/esus", "10.0.0.5", 5432, "esus", {}},
      {"jdbc:postgresql://10.0.0.5/esus?sslmode=require&x", "10.0.0.5", 5432, "esus", {{"sslmode", "require"}}},
      {"jdbc:postgresql://DBHOST:5433/esus", "dbhost", 5433, "esus", {}},
      {"jdbc:postgresql://db:0/esus", "db", 5432, "esus", {}},
      {"jdbc:postgresql://db/esus?a=b=c&sslmode=", "db", 5432, "esus", {{"a", "b=c"}, {"sslmode", ""}}},
      {"  jdbc:postgresql://db//x/y  ", "db", 5432, "x/y", {}},
      {"jdbc:postgresql://user:pw@db:6000/esus#frag", "db", 6000, "esus", {}},
      {"jdbc:postgresql://[::1]:5434/esus", "::1", 5434, "esus", {}},
  };
  for (const auto& c : cases) {
    const auto a = wr::_parse_jdbc_postgres_url(json(c.url));
    EXPECT_EQ(a.host, c.host) << c.url;
    EXPECT_EQ(a.port, c.port) << c.url;
    EXPECT_EQ(a.dbname, c.dbname) << c.url;
    EXPECT_EQ(a.params, c.params) << c.url;
  }
}

TEST(EsusConnectionAddress, RefusesWithItsMessages) {
  const std::string invalid = "URL JDBC invalida. Use jdbc:postgresql://host:porta/banco";
  const std::pair<const char*, std::string> cases[] = {
      {"postgresql://10.0.0.5/esus", invalid},
      {"", invalid},
      {"JDBC:POSTGRESQL://db/esus", invalid},
      {"jdbc:postgresql:///esus", "Host nao identificado na URL JDBC do e-SUS."},
      {"jdbc:postgresql://db", "Banco nao identificado na URL JDBC do e-SUS."},
      {"jdbc:postgresql://db:5432/", "Banco nao identificado na URL JDBC do e-SUS."},
      {"jdbc:postgresql://:x/", "Host nao identificado na URL JDBC do e-SUS."},
  };
  for (const auto& [url, message] : cases) {
    try {
      wr::_parse_jdbc_postgres_url(json(url));
      ADD_FAILURE() << url;
    } catch (const quorvel::common::UserError& e) {
      EXPECT_EQ(std::string(e.what()), message) << url;
    }
  }
  // A port out of range or with a letter, and a bracketed host that is not IPv6 or is never
  // closed, raise std::invalid_argument instead of one of the messages above.
  for (const char* url : {"jdbc:postgresql://db:99999/esus", "jdbc:postgresql://db:5x/esus",
                          "jdbc:postgresql://[nao-ipv6]/esus", "jdbc:postgresql://[::1/esus"})
    EXPECT_THROW(wr::_parse_jdbc_postgres_url(json(url)), std::invalid_argument) << url;
}

TEST_F(EsusConexaoDb, IntegrationBorrowsUnderItsBase) {
  const auto s = pec->settings();
  auto integration = wr::make_integration("cidade");
  integration->esus_user = s["username"].get<std::string>();
  integration->esus_password = s["password"].get<std::string>();
  EXPECT_THROW(wr::_connect_esus(*integration), quorvel::common::UserError);  // blank address
  // Built from the fixture's own settings, so that the parsed address leads back to the same
  // database the query below names.
  integration->esus_url = "jdbc:postgresql://" + s["host"].get<std::string>() + ":" +
                          std::to_string(s["port"].get<int>()) + "/" + s["dbname"].get<std::string>() +
                          "?sslmode=" + s["sslmode"].get<std::string>();
  // Changed on a copy, so the original stays usable for the real connection; a user of blanks
  // alone counts as missing.
  auto no_user = *integration;
  no_user.esus_user = " ";
  EXPECT_THROW(wr::_connect_esus(no_user), quorvel::common::UserError);
  auto c = wr::_connect_esus(*integration);
  auto cur = c->cursor();
  cur.execute("SELECT current_database() AS db");
  EXPECT_EQ((*cur.fetchone())["db"], s["dbname"]);
  // Counted before the close, while the connection is still borrowed.
  EXPECT_EQ(sessoes("whatsapp"), 1);
  c->close();
  bool found = false;
  // Read after the close: the base must still be listed, and either spelling of its name is
  // accepted.
  for (auto& r : quorvel::pec::situacao()) found = found || r["base"] == "_cidade" || r["base"] == "cidade";
  EXPECT_TRUE(found);
}

}  // namespace
