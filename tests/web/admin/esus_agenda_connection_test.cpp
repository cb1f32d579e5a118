// The PEC address of a messaging integration: what a JDBC-style address gives
// (host, port, database, decoded parameters), what it refuses, and that no
// part of it reaches the connection settings except host, port, database and
// sslmode.
#include "web/admin/esus_agenda_connection.hpp"

#include <gtest/gtest.h>

#include "common/user_error.hpp"

namespace quorvel::web {
namespace {

using json = nlohmann::ordered_json;

// Checks how a JDBC address turns into connection settings, in three stages: accepted addresses
// are compared part by part, refused ones by the exact message, and whole integration records by
// the settings built from them. The last test also pins which complaint wins when a record has
// several problems. The messages are compared in full, so rewording one in the program means
// changing it here.
constexpr const char* FORMATO = "URL JDBC invalida. Use o formato: jdbc:postgresql://host:porta/banco";
constexpr const char* SEM_HOST = "Não foi possível identificar o host na URL JDBC do e-SUS.";
constexpr const char* SEM_BANCO = "Não foi possível identificar o nome do banco na URL JDBC do e-SUS.";
constexpr const char* PORTA = "Porta invalida na URL JDBC do e-SUS.";

// An accepted address gives an empty string, which matches none of the expected messages.
// Exceptions other than UserError are not caught and fail the test.
std::string refusal(const json& url) {
  try {
    (void)_parse_jdbc_postgres_url(url);
  } catch (const common::UserError& e) {
    return e.what();
  }
  return "";
}

TEST(JdbcUrl, ReadsHostPortDatabaseAndParameters) {
  // The host is lowercased, and port 0 becomes 5432 like a missing one. An empty parameter is
  // dropped, so "sslmode=&sslmode=disable" leaves "disable". Leading slashes of the path go, but
  // the one inside "esus/inner" stays. User and password before the @ are discarded, as are the
  // brackets of an IPv6 host. In the last case "+" and "%20" become blanks, "%2B" a real plus, and
  // the fragment is cut off.
  const struct {
    const char* url;
    const char* host;
    int port;
    const char* dbname;
    std::map<std::string, std::string> params;
  } cases[] = {
      {"jdbc:postgresql://PecHost/esus", "pechost", 5432, "esus", {}},
      {"  jdbc:postgresql://PecHost:5433/esus?sslmode=require&ApplicationName=x  ", "pechost", 5433, "esus",
       {{"ApplicationName", "x"}, {"sslmode", "require"}}},
      {"jdbc:postgresql://h:0/esus?sslmode=&sslmode=disable", "h", 5432, "esus", {{"sslmode", "disable"}}},
      {"jdbc:postgresql://h/esus?sslmode=", "h", 5432, "esus", {}},
      {"jdbc:postgresql://h//esus/inner", "h", 5432, "esus/inner", {}},
      {"jdbc:postgresql://user:pw@10.0.0.5:6543/esus", "10.0.0.5", 6543, "esus", {}},
      {"jdbc:postgresql://[::1]:5434/esus", "::1", 5434, "esus", {}},
      {"jdbc:postgresql://h/esus?nome+da%20app=a%2Bb+c#frag", "h", 5432, "esus", {{"nome da app", "a+b c"}}},
  };
  for (const auto& c : cases) {
    const JdbcPostgresUrl u = _parse_jdbc_postgres_url(json(c.url));
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.dbname, c.dbname) << c.url;
    EXPECT_EQ(u.params, c.params) << c.url;
  }
}

TEST(JdbcUrl, RefusesMalformedAndInjectingAddresses) {
  // The prefix is case-sensitive. The database is checked before the port: "h:porta" without a
  // database reports the missing database, and only with one does it report the port. 70000 is
  // numeric but above 65535, the highest TCP port.
  const struct {
    json url;
    const char* message;
  } cases[] = {
      {json(), FORMATO},
      {"", FORMATO},
      {"JDBC:postgresql://h/esus", FORMATO},
      {"postgresql://h/esus", FORMATO},
      {"jdbc:mysql://h/esus", FORMATO},
      {"jdbc:postgresql://h:5432", SEM_BANCO},
      {"jdbc:postgresql://h:5432/", SEM_BANCO},
      {"jdbc:postgresql://:5432/esus", SEM_HOST},
      {"jdbc:postgresql://h:porta/esus", PORTA},
      {"jdbc:postgresql://h:70000/esus", PORTA},
      {"jdbc:postgresql://h:porta", SEM_BANCO},
      // A host list, a socket folder or connection keywords in the host.
      {"jdbc:postgresql://evil,127.0.0.1/esus", SEM_HOST},
      {"jdbc:postgresql://%2Ftmp/esus", SEM_HOST},
      {"jdbc:postgresql://h%20options=-c/esus", SEM_HOST},
      {"jdbc:postgresql://h host=evil/esus", SEM_HOST},
      {"jdbc:postgresql://[not-ipv6]/esus", SEM_HOST},
      {"jdbc:postgresql://[::1]x/esus", SEM_HOST},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.url), c.message) << c.url.dump();
}

TEST(JdbcUrl, SettingsTakeOnlyAddressPartsAndTheIntegrationsAccount) {
  // The address repeats user, password and host as parameters and adds options; of all these only
  // sslmode may come through. The blanks around the user are trimmed, but those around the
  // password are kept, since they can be part of it.
  const json integration{{"esus_url", "jdbc:postgresql://pec:5433/esus?sslmode=require&user=postgres&password=x&"
                                      "options=-c%20default_transaction_read_only%3Doff&host=evil"},
                         {"esus_user", "  leitor  "},
                         {"esus_password", "  senha com brancos  "}};
  const json s = _esus_wpp_settings(integration);
  // This json is nlohmann's ordered_json, whose objects are equal only when their keys come in the
  // same order, so the order of these settings is checked too.
  EXPECT_EQ(s, (json{{"host", "pec"},
                     {"port", 5433},
                     {"dbname", "esus"},
                     {"username", "leitor"},
                     {"password", "  senha com brancos  "},
                     {"sslmode", "require"},
                     {"active", true}}));
  // The database name stays one value: it is never read as a connection string.
  const json odd{{"esus_url", "jdbc:postgresql://pec/dbname=x%20host=evil"}, {"esus_user", "u"}};
  // Unlike the parameters, the database name is not percent-decoded: "%20" stays as written.
  EXPECT_EQ(_esus_wpp_settings(odd)["dbname"], "dbname=x%20host=evil");
  EXPECT_EQ(_esus_wpp_settings(json{{"esus_url", "jdbc:postgresql://pec/esus"}, {"esus_user", "u"}})["sslmode"],
            "prefer");

  // Turns the refusal into text, as the helper above does for parsing. The records below are all
  // refused before a connection would be attempted, so no PEC server is needed.
  auto failure = [](const json& record) {
    try {
      (void)_connect_esus_wpp(record, "esus_sisreg");
    } catch (const common::UserError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const std::string incompletas = "Credenciais do banco e-SUS APS PEC incompletas.";
  EXPECT_EQ(failure(json{{"esus_url", "jdbc:postgresql://pec/esus"}, {"esus_user", "   "}}), incompletas);
  EXPECT_EQ(failure(json{{"esus_url", "  "}, {"esus_user", "u"}}), incompletas);
  // Missing credentials come before a malformed address, and that before a missing base.
  EXPECT_EQ(failure(json{{"esus_url", "x"}, {"esus_user", ""}}), incompletas);
  // The record has no password either, yet the address is what gets reported: only a blank address
  // or user counts as incomplete.
  EXPECT_EQ(failure(json{{"esus_url", "x"}, {"esus_user", "u"}}), FORMATO);
  // A base made of blanks counts as missing, and it is reported only once credentials and address
  // have passed.
  EXPECT_EQ(failure(json{{"esus_url", "jdbc:postgresql://pec/esus"}, {"esus_user", "u"}, {"base", " "}}),
            "Cliente/base nao identificado para conectar ao e-SUS.");
}

}  // namespace
}  // namespace quorvel::web
