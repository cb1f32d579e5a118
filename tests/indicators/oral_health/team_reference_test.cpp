#include "indicators/oral_health/team_reference.hpp"

#include <gtest/gtest.h>

#include "indicators/engine/request_state.hpp"
#include "support/own_db.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
using nlohmann::ordered_json;

namespace {

// The operator's table and the legacy 20-hour list on a database of their own.
class SaudeBucalTeamReference : public ::testing::Test {
protected:
  void SetUp() override {
    conn = db::connect();
    cur = std::make_unique<db::Cursor>(*conn);
    cur->execute("CREATE TABLE public.orvalis_360_equipe_enquadramento (id BIGSERIAL PRIMARY KEY, base TEXT NOT NULL, "
                 "nu_ine TEXT NOT NULL, profile_key TEXT NOT NULL, UNIQUE (base, nu_ine))");
    cur->execute("CREATE TABLE public.cd_clientes (base TEXT, eap_equipes_20h TEXT)");
    cur->execute("INSERT INTO public.orvalis_360_equipe_enquadramento (base, nu_ine, profile_key) VALUES "
                 "('_abc', ' 0001 ', ' esb_i_20h '), ('abc', '0002', 'eap_30'), ('abc', '0003', 'eap_20'), "
                 "('abc', '0004', '  '), ('xyz', '0009', 'eap_20')");
    conn->commit();
  }
  void legacy(const char* value) {
    cur->execute("DELETE FROM public.cd_clientes");
    cur->execute("INSERT INTO public.cd_clientes (base, eap_equipes_20h) VALUES ('abc', $1)", {value});
  }
  quorvel::testing::OwnDatabase own{"bucalref"};
  o::RequestScope request;
  std::unique_ptr<db::Connection> conn;
  std::unique_ptr<db::Cursor> cur;
};

}  // namespace

TEST_F(SaudeBucalTeamReference, ClassificationSources) {
  // "_abc" finds rows under "_abc" and "abc", trimmed; blank keys are ignored.
  EXPECT_EQ(o::enquadramentos_do_cliente(*cur, "_abc"),
            (ordered_json{{"0001", "esb_i_20h"}, {"0002", "eap_30"}, {"0003", "eap_20"}}));
  EXPECT_EQ(o::enquadramentos_do_cliente(*cur, "abc").size(), 2u);
  // A full load's frozen map wins even when empty; the operator's table is
  // read anyway when the configuration is asked for.
  o::mutable_request_state().perfis_carga = {{"enquadramentos_em_carga", ordered_json::object()}};
  EXPECT_TRUE(o::enquadramentos_do_cliente(*cur, "_abc").empty());
  EXPECT_EQ(o::enquadramentos_do_cliente(*cur, "_abc", true).size(), 3u);
  // A missing table falls back to an empty map without breaking the transaction.
  o::mutable_request_state().perfis_carga = nullptr;
  cur->execute("ALTER TABLE public.orvalis_360_equipe_enquadramento RENAME TO enquadramento_fora");
  const auto read = o::ler_enquadramentos_do_cliente(*cur, "_abc");
  EXPECT_FALSE(read.lido);
  EXPECT_TRUE(read.mapa.empty());
  cur->execute("SELECT 1");
  EXPECT_TRUE(cur->fetchone().has_value());
}

TEST_F(SaudeBucalTeamReference, TwentyHourEapTeams) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"[\"0002\", \"0005\", \" 0003 \", \"\"]", {"0003", "0005"}},  // 0002 is eap_30
      {"[7, 8]", {"0003", "7", "8"}},
      {"", {"0003"}},
      {"[]", {"0003"}},
      {"{\"a\": 1}", {"0003"}},
      {"not json", {"0003"}},
  };
  for (const auto& [value, expected] : cases) {
    legacy(value);
    EXPECT_EQ(o::ines_eap_20h(*cur, "_abc"), expected) << value;
  }
}
