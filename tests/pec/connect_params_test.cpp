// Connect parameters, the account fingerprint and the network parameters of PEC sessions.
#include "pec/connect_params.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pec/settings.hpp"

namespace esus = quorvel::pec;
using Registro = esus::Registro;

namespace {

TEST(EsusConexaoParams, KwargsDeFollowsTheRecord) {
  // Each case checks a single key: config and timeout go into kwargs_de, and the value found under
  // chave must equal esperado.
  struct Caso {
    const char* nome;
    Registro config;
    std::optional<long long> timeout;
    const char* chave;
    Registro esperado;
  };
  // An absent port and a port of 0 both become 5432, while the text "5433" becomes a number. For
  // the user, an empty username still wins over user, and only a null one lets user through.
  std::vector<Caso> casos = {
      {"empty host", Registro::object(), {}, "host", "localhost"},
      {"empty port", Registro::object(), {}, "port", 5432},
      {"port text", {{"port", "5433"}}, {}, "port", 5433},
      {"port zero", {{"port", 0}}, {}, "port", 5432},
      {"sslmode default", Registro::object(), {}, "sslmode", "prefer"},
      {"dbname default", Registro::object(), {}, "dbname", ""},
      {"timeout default", Registro::object(), {}, "connect_timeout", 10},
      {"timeout zero", Registro::object(), 0, "connect_timeout", 10},
      {"timeout given", Registro::object(), 3, "connect_timeout", 3},
      {"username empty wins", {{"username", ""}, {"user", "x"}}, {}, "user", ""},
      {"username null gives user", {{"username", nullptr}, {"user", "x"}}, {}, "user", "x"},
      {"plain password", {{"password", "segredo"}}, {}, "password", "segredo"},
      {"keepalives", Registro::object(), {}, "keepalives_idle", 30},
  };
  for (auto& c : casos) {
    Registro kw = esus::kwargs_de(c.config, "busca_ativa", c.timeout);
    // at() throws when the key is absent, where operator[] on this non-const record would quietly
    // insert a null.
    EXPECT_EQ(kw.at(c.chave), c.esperado) << c.nome;
  }
  Registro kw = esus::kwargs_de(Registro::object(), "busca_ativa");
  EXPECT_EQ(kw["application_name"], "quorvel-aps:busca_ativa");
  EXPECT_EQ(kw["cursor_factory"], "dict");
  // Comparing vectors fixes the order of the parameters too, not just which ones are present.
  std::vector<std::string> chaves;
  for (auto it = kw.begin(); it != kw.end(); ++it) chaves.push_back(it.key());
  EXPECT_EQ(chaves, (std::vector<std::string>{"host", "port", "dbname", "user", "password", "sslmode", "connect_timeout",
                                              "application_name", "keepalives", "keepalives_idle", "keepalives_interval",
                                              "keepalives_count", "cursor_factory"}));
  // An explicit nullopt as the fourth argument leaves cursor_factory out; omitting the argument
  // gives "dict", as checked above.
  EXPECT_FALSE(esus::kwargs_de(Registro::object(), "m", {}, std::nullopt).contains("cursor_factory"));
  EXPECT_EQ(esus::kwargs_de(Registro::object(), "")["application_name"], "quorvel-aps:quorvel");
  // The prefix "quorvel-aps:" has 12 characters, so 51 of the 60 letters fit in a total of 63, the
  // longest application_name a standard PostgreSQL server keeps.
  auto longo = esus::kwargs_de(Registro::object(), std::string(60, 'm'))["application_name"].get<std::string>();
  EXPECT_EQ(longo, "quorvel-aps:" + std::string(51, 'm'));
  // Text that only starts with digits is refused, not read as port 54.
  EXPECT_THROW(esus::kwargs_de({{"port", "54x"}}, "m"), std::invalid_argument);
}

TEST(EsusConexaoParams, FingerprintKeysTheAccountOnly) {
  Registro base = {{"host", "10.0.0.1"}, {"port", 5432}, {"dbname", "esus"}, {"username", "u"}, {"password", "p"}};
  // The fingerprint is taken from the finished connect parameters, so defaults are part of it:
  // base names no sslmode and is keyed with "prefer", which is why "require" gives another value
  // below.
  auto f = [](const Registro& cfg, const char* modulo, std::optional<long long> t = {}) {
    return esus::detail::_impressao(esus::kwargs_de(cfg, modulo, t));
  };
  std::string a = f(base, "busca_ativa");
  EXPECT_EQ(a.size(), 16u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The module name and the timeout change the connect parameters but must not change the
  // fingerprint.
  EXPECT_EQ(a, f(base, "outro", 30));
  Registro senha = base;
  senha["password"] = "q";
  Registro ssl = base;
  ssl["sslmode"] = "require";
  EXPECT_NE(a, f(senha, "busca_ativa"));
  EXPECT_NE(a, f(ssl, "busca_ativa"));
}

TEST(EsusConexaoParams, LimitsAndNetworkParameters) {
  EXPECT_EQ(esus::limite_do_modulo("busca_ativa"), 2);
  // The lookup is case sensitive: a name in other capitals gets the same limit of 3 as an empty
  // name.
  EXPECT_EQ(esus::limite_do_modulo("Busca_Ativa"), 3);
  EXPECT_EQ(esus::limite_do_modulo(""), 3);

  Registro cfg = {{"host", "h"}, {"connect_timeout", 30}};
  // The record is changed in place and returned by reference. A connect_timeout already present is
  // kept, and no account keys such as password are added.
  Registro& mesmo = esus::com_parametros_de_rede(cfg, "orvalis_carga");
  EXPECT_EQ(&mesmo, &cfg);
  EXPECT_EQ(cfg["connect_timeout"], 30);
  EXPECT_EQ(cfg["application_name"], "quorvel-aps:orvalis_carga");
  EXPECT_EQ(cfg["keepalives_count"], 3);
  EXPECT_FALSE(cfg.contains("password"));

  Registro interno = {{"_cliente", "centro"}, {"host", "h"}};
  // The internal key is dropped from a copy; the caller's record still has it afterwards.
  Registro limpo = esus::sem_chaves_internas(interno);
  EXPECT_EQ(limpo, (Registro{{"host", "h"}}));
  EXPECT_TRUE(interno.contains("_cliente"));
}

}  // namespace
