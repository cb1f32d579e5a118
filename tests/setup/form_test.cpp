// The setup form: defaults, normalisation and checks of every field, the
// stored password taken over for the same server, and the configuration view
// that never carries a password.
#include "setup/form.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/user_error.hpp"
#include "setup_fixtures.hpp"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
namespace ss = quorvel::setup;

namespace quorvel::testing {
namespace {

// Returns the text of the UserError raised for the form, or "" when the form is accepted. Other
// exceptions pass through and fail the test.
std::string refusal(const json& form) {
  try {
    ss::_config_from_form(form);
  } catch (const common::UserError& e) {
    return e.what();
  }
  return "";
}

// The members depend on their order: file_ is built from dir_ and at_ from file_. Destruction runs
// the other way, so the override ends before the folder goes.
class SetupForm : public ::testing::Test {
protected:
  TempDir dir_;
  fs::path file_ = dir_.path() / "variaveis.json";
  ConfigAt at_{file_};
};

TEST_F(SetupForm, EmptyFormGivesTheDefaultsAndTakesOverTheStoredPasswordOfTheSameServer) {
  // No file exists yet, so there is no stored password to take over and dbpass stays empty.
  const json defaults = ss::_config_from_form(json::object());
  EXPECT_EQ(defaults.dump(), json({{"dbcheck", "postgres"}, {"dbname", "quorvel_aps"}, {"dbuser", "postgres"},
                                   {"dbpass", ""}, {"dbhost", "localhost"}, {"dbport", "5432"},
                                   {"sslmode", "prefer"}})
                                 .dump());
  // The stored port is the number 5432 while the form's is text, and the two must still match. The
  // stored name "x" differs from the default "quorvel_aps", so the database name plays no part in
  // the comparison.
  write_text(file_, json({{"dbname", "x"}, {"dbuser", "postgres"}, {"dbhost", "localhost"}, {"dbport", 5432},
                          {"dbpass", "guardada"}})
                        .dump());
  EXPECT_EQ(ss::_config_from_form(json::object())["dbpass"], "guardada");
  EXPECT_EQ(ss::_config_from_form({{"dbpass", " digitada "}})["dbpass"], " digitada ");  // typed wins, untrimmed
  EXPECT_EQ(ss::_config_from_form({{"dbport", "5433"}})["dbpass"], "");                 // another port
  EXPECT_EQ(ss::_config_from_form({{"dbuser", "outro"}})["dbpass"], "");                // another user
}

TEST_F(SetupForm, FieldsAreNormalisedAndCheckedInOrder) {
  // Blank host and sslmode fall back to their defaults, while the other values lose their outer
  // blanks.
  const json cfg = ss::_config_from_form(
      {{"dbname", "  base_1 "}, {"dbhost", "   "}, {"dbport", " 5433 "}, {"dbuser", " dono "}, {"sslmode", " "}});
  EXPECT_EQ(cfg["dbname"], "base_1");
  EXPECT_EQ(cfg["dbhost"], "localhost");
  EXPECT_EQ(cfg["dbport"], "5433");
  EXPECT_EQ(cfg["dbuser"], "dono");
  EXPECT_EQ(cfg["sslmode"], "prefer");
  EXPECT_EQ(ss::_config_from_form({{"dbport", "  "}})["dbport"], "5432");
  // 63 characters is the longest name accepted; the list below starts with 64.
  EXPECT_EQ(ss::_config_from_form({{"dbname", std::string(63, 'a')}})["dbname"], std::string(63, 'a'));

  // A blank name is refused, although a form without the key gets "quorvel_aps". The blank user
  // below behaves the same way, unlike host and port, whose blanks give the default.
  for (const std::string& bad : {std::string(64, 'a'), std::string("1banco"), std::string("com-hifen"),
                                std::string("ação"), std::string("   "), std::string("a b")}) {
    EXPECT_EQ(refusal({{"dbname", bad}}), ss::NOME_DO_BANCO_INVALIDO) << bad;
  }
  EXPECT_EQ(refusal({{"dbuser", "   "}}), ss::INFORME_USUARIO_POSTGRES);
  EXPECT_EQ(refusal({{"dbport", "54x"}}), ss::PORTA_INVALIDA);
  // The name is checked first, then the port, then the user.
  EXPECT_EQ(refusal({{"dbname", "1x"}, {"dbport", "x"}, {"dbuser", " "}}), ss::NOME_DO_BANCO_INVALIDO);
  EXPECT_EQ(refusal({{"dbport", "x"}, {"dbuser", " "}}), ss::PORTA_INVALIDA);
}

TEST_F(SetupForm, YesValuesAndTheViewWithoutPasswords) {
  // Case and outer blanks do not matter: "SIM" and " true " both count as yes.
  for (const char* yes : {"on", "SIM", "1", "t", " true ", "Yes"}) EXPECT_TRUE(ss::_bool(yes)) << yes;
  for (const char* no : {"off", "no", "0", "", "nao"}) EXPECT_FALSE(ss::_bool(no)) << no;
  // A JSON null, as from a field that was not sent, counts as no.
  EXPECT_FALSE(ss::_bool(json()));

  const json form = {{"dbhost", "db.interno"}, {"dbpass", "segredo-pg"}, {"admin_password", "segredo-adm"},
                     {"admin_password_confirm", "segredo-adm"}, {"setup_code", "ABCD-EFGH-JKLM"}};
  // Three sources are viewed: the raw form, the normalised record, and the call without argument,
  // which here has no configuration file to read.
  for (const json& view : {ss::_config_for_view(form), ss::_config_for_view(ss::_config_from_form(form)),
                           ss::_config_for_view()}) {
    const std::string text = view.dump();
    EXPECT_EQ(view["dbpass"], "");
    // Both passwords start with "segredo", so one search of the whole dump finds either of them
    // under any key.
    EXPECT_EQ(text.find("segredo"), std::string::npos) << text;
    EXPECT_EQ(text.find("ABCD"), std::string::npos) << text;
    EXPECT_EQ(view["dbcheck"], "postgres");
  }
  EXPECT_EQ(ss::_config_for_view(form)["dbhost"], "db.interno");
  EXPECT_EQ(ss::_config_for_view()["dbname"], "quorvel_aps");
}

}  // namespace
}  // namespace quorvel::testing
