// Login by client alias, the login payload, the stored password form at the
// login, the brand of the login page and the truth tests of stored flags.
#include "auth/login.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "auth/device_token.hpp"
#include "auth/known_places.hpp"
#include "auth/login_guard.hpp"
#include "auth/login_lanes.hpp"
#include "auth/password_hash.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "db/schema_gate.hpp"
#include "support/auth_fixture.hpp"
#include "support/held_turn.hpp"
#include "support/soon.hpp"
#include "support/pg_test.hpp"

namespace auth = quorvel::auth;
namespace common = quorvel::common;
namespace db = quorvel::db;
using nlohmann::ordered_json;
using quorvel::testing::legacy_sha256;
using quorvel::testing::HeldTurn;

namespace {

std::string login_error(const std::string& login, const std::string& senha, const std::string& alias) {
  try {
    auth::login_user(login, senha, alias);
  } catch (const auth::LoginRefused& e) {
    EXPECT_EQ(e.status(), 400);
    return e.what();
  }
  return "";
}

std::string stored_password(const std::string& login) {
  auto row = db::fetch_one("SELECT senha FROM public.cd_usuarios WHERE login = $1", {login});
  return (*row)["senha"].get<std::string>();
}

std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> out;
  for (const auto& [k, v] : object.items()) out.push_back(k);
  return out;
}

class Login : public quorvel::testing::AuthDatabase {
protected:
  static void SetUpTestSuite() {
    AuthDatabase::SetUpTestSuite();
    db::SchemaMigrationScope scope;
    auth::ensure_known_places_schema();
  }
  // Each test starts with the seeded passwords in their legacy form, no known place or network and a
  // wait long enough for a busy machine: what a test counts is who is let in and in which order, never how fast.
  void SetUp() override {
    use_lanes(std::chrono::minutes(1));
    auth::detail::reset_login_guard();
    restore_seed_passwords();
    db::execute("DELETE FROM public.quorvel_login_lugar");
    auth::known_places().reload();
  }
  void TearDown() override { auth::detail::reset_check_lanes(); }
  // Two shared turns, one turn of the returning tries' own; a try waits `wait` for its place and turn
  // (short in the tests that count tries refused for want of a turn).
  static void use_lanes(std::chrono::milliseconds wait) {
    auth::LaneLimits limits;
    limits.turns = 2;
    limits.own_turns = {1, 0, 0, 0};
    limits.turn_wait = wait;
    auth::detail::reset_check_lanes(limits);
  }
  // `turns` shared turns and `own` of each class's own, `places` in the room of `lane`; a wait of a minute.
  static auth::CheckLanes& use_room(std::size_t turns, std::array<std::size_t, auth::LANES> own, auth::Lane lane,
                                    std::size_t places) {
    auth::LaneLimits limits;
    limits.turns = turns;
    limits.own_turns = own;
    limits.places[static_cast<std::size_t>(lane)] = places;
    limits.turn_wait = std::chrono::minutes(1);
    auth::detail::reset_check_lanes(limits);
    return auth::check_lanes();
  }
};

// Whether tries from an address wait in the suspect lane now.
bool suspect(const std::string& address) { return auth::login_guard().admit(address, "x", "").suspect(); }

// The answer to a try: "ok" or the refusal's text.
std::string attempt(const std::string& login, const std::string& senha, const std::string& address,
                    const std::string& cookie = "") {
  try {
    auth::login_attempt(login, senha, "cidadea", address, cookie);
    return "ok";
  } catch (const auth::LoginRefused& e) {
    return e.what();
  }
}

// Holds every place of every class but the returning tries' until it goes.
struct FullLanes {
  explicit FullLanes(auth::CheckLanes& lanes) {
    for (auth::Lane lane : {auth::Lane::network, auth::Lane::stranger, auth::Lane::suspect}) {
      while (auto place = lanes.enter(lane, {"lugar " + std::to_string(held.size())})) held.push_back(std::move(*place));
    }
  }
  std::vector<auth::CheckLanes::Place> held;
};

TEST_F(Login, RefusalsGiveTheirTextsAndInactiveAccountsAreNamedOnlyAfterThePassword) {
  struct Case {
    const char* login;
    const char* senha;
    const char* alias;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"", "usuario1", "cidadea", "Informe login e senha."},
      {"   ", "usuario1", "cidadea", "Informe login e senha."},
      {"usuario", "", "cidadea", "Informe login e senha."},
      {"usuario", "errada", "cidadea", "Usuario ou senha incorretos."},
      {"usuario", "   ", "cidadea", "Usuario ou senha incorretos."},
      {"usuario", " usuario1", "cidadea", "Usuario ou senha incorretos."},  // the password is not trimmed
      {"Usuario", "usuario1", "cidadea", "Usuario ou senha incorretos."},   // logins match case-sensitively
      {"usuario", "usuario1", "cidadeb", "Usuario ou senha incorretos."},   // not linked to that client
      {"usuario", "usuario1", "nenhum", "Usuario ou senha incorretos."},    // no client has the alias
      {"ninguem", "qualquer", "cidadea", "Usuario ou senha incorretos."},
      {"inativo", "errada", "cidadea", "Usuario ou senha incorretos."},     // inactive, wrong password
      {"inativo", "inativo1", "cidadea", "Usuario (inativo) inativo."},
      {"usuario", "errada", "parada", "Usuario ou senha incorretos."},      // inactive client, wrong password
      {" usuario ", "usuario1", " parada ", "Cliente (parada) inativo."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(login_error(c.login, c.senha, c.alias), c.message) << c.login << "/" << c.senha << "/" << c.alias;
  }
  // Refused attempts never rewrite a stored legacy password.
  EXPECT_EQ(stored_password("inativo"), legacy_sha256("inativo1"));
  EXPECT_EQ(stored_password("usuario"), legacy_sha256("usuario1"));
}

TEST_F(Login, FailedTriesAreLimitedPerAddressAndSlowedPerLogin) {
  using Clock = std::chrono::steady_clock;
  auto attempt = [](const char* senha, const char* address) -> std::string {
    try {
      auth::login_attempt("usuario", senha, "cidadea", address);
      return "ok";
    } catch (const auth::LoginRefused& e) {
      return e.what();
    }
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("errada", "127.0.0.2"), auth::USUARIO_OU_SENHA_INCORRETOS);
  // That address is refused now, the right password included, and without a check.
  const std::string before = stored_password("usuario");
  EXPECT_EQ(attempt("usuario1", "127.0.0.2"), auth::MUITAS_TENTATIVAS);
  EXPECT_EQ(stored_password("usuario"), before);  // a check would have rewritten the legacy hash
  // Another address gets in, after the wait of a login with recent failures.
  auto started = Clock::now();
  EXPECT_EQ(attempt("usuario1", "127.0.0.3"), "ok");
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1900));
  // The success cleared only its own place's failures: the others still slow the login elsewhere.
  started = Clock::now();
  EXPECT_EQ(attempt("usuario1", "127.0.0.4"), "ok");
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(1900));
  // Refusals that are no wrong password do not count.
  for (int i = 0; i < 6; ++i) {
    try {
      auth::login_attempt("inativo", "inativo1", "cidadea", "127.0.0.5");
    } catch (const auth::LoginRefused& e) {
      EXPECT_EQ(std::string(e.what()), "Usuario (inativo) inativo.");
    }
  }
}

TEST_F(Login, AFloodOfUnknownLoginsCannotKeepTheRightUserOut) {
  using auth::Lane;
  auth::CheckLanes& lanes = auth::check_lanes();
  // Unknown logins, each from a new address of one /24: three wrong tries make the range suspect.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(attempt("desconhecido" + std::to_string(i), "errada", "203.0.113." + std::to_string(i)),
              auth::USUARIO_OU_SENHA_INCORRETOS);
  }
  EXPECT_TRUE(suspect("203.0.113.50"));
  EXPECT_FALSE(suspect("198.51.100.7"));

  // Both turns are taken by checks that wait for the test.
  quorvel::testing::HeldTurn clean_turn(lanes, Lane::stranger, {"vez ocupada"});
  quorvel::testing::HeldTurn suspect_turn(lanes, Lane::suspect, {"vez ocupada"});
  // The flood goes on from new addresses of its range: its tries wait as suspects.
  std::vector<std::future<std::string>> flood;
  for (std::size_t i = 1; i <= 2; ++i) {
    flood.push_back(std::async(std::launch::async, attempt, "desconhecido1" + std::to_string(i), "errada",
                               "203.0.113." + std::to_string(100 + i), std::string()));
    ASSERT_TRUE(quorvel::testing::comes_true([&] { return lanes.waiting(Lane::suspect) >= i; }));
  }
  // The user from her own address waits as a stranger, a class the flood's marks keep it out of, whose turns
  // come before theirs (the order of the classes' turns is the lanes' own test).
  auto user = std::async(std::launch::async, attempt, "usuario", "usuario1", "198.51.100.7", "");
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return lanes.waiting(Lane::stranger) >= 1; }));
  EXPECT_EQ(lanes.waiting(Lane::suspect), 2u);
  clean_turn.release();
  EXPECT_EQ(user.get(), "ok");

  suspect_turn.release();
  for (auto& f : flood) EXPECT_EQ(f.get(), auth::USUARIO_OU_SENHA_INCORRETOS);
  EXPECT_EQ(lanes.held(Lane::stranger), 0u);
  EXPECT_EQ(lanes.held(Lane::suspect), 0u);
}

TEST_F(Login, HerDeviceCookieGetsTheUserInWhileTheOtherLanesAreFull) {
  using auth::Lane;
  use_lanes(std::chrono::milliseconds(1000));
  quorvel::testing::ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "segredo-dos-aparelhos");
  auth::CheckLanes& lanes = auth::check_lanes();
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto token = [&](const char* alias, const char* login, std::int64_t at) {
    return auth::device_token("segredo-dos-aparelhos", alias, login, at);
  };
  const std::string hers = token("cidadea", "usuario", now - 3600);

  // Both turns are busy and every place of the clean and suspect lanes is held.
  HeldTurn clean_turn(lanes, Lane::stranger, {"vez ocupada"});
  HeldTurn suspect_turn(lanes, Lane::suspect, {"vez ocupada"});
  FullLanes full(lanes);
  ASSERT_EQ(lanes.held(Lane::stranger), lanes.limits().places[2]);
  ASSERT_EQ(lanes.held(Lane::suspect), lanes.limits().places[3]);

  std::string tampered = hers;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  struct Case {
    const char* what;
    std::string cookie;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"no cookie", "", auth::MUITAS_TENTATIVAS},
      {"tampered", tampered, auth::MUITAS_TENTATIVAS},
      {"another login's", token("cidadea", "gestor", now - 60), auth::MUITAS_TENTATIVAS},
      {"another client's", token("parada", "usuario", now - 60), auth::MUITAS_TENTATIVAS},
      {"expired", token("cidadea", "usuario", now - 181LL * 24 * 60 * 60), auth::MUITAS_TENTATIVAS},
      {"malformed", "x.y~~", auth::MUITAS_TENTATIVAS},
      {"hers", hers, "ok"},
      {"hers among others", token("cidadea", "gestor", now - 60) + "~" + hers, "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(attempt("usuario", "usuario1", "100.64.7.9", c.cookie), c.answer) << c.what;
  // Her sign-ins made the address she comes from known: from it, without the cookie, she gets in; not from
  // another address of its network.
  EXPECT_EQ(attempt("usuario", "usuario1", "100.64.7.9"), "ok");
  EXPECT_EQ(attempt("usuario", "usuario1", "100.64.7.200"), auth::MUITAS_TENTATIVAS);
  EXPECT_EQ(attempt("usuario", "usuario1", "100.64.9.1"), auth::MUITAS_TENTATIVAS);

  // A wrong password with her cookie counts against her cookie and, like any failure, the address it comes from.
  EXPECT_EQ(attempt("usuario", "errada", "100.64.8.9", hers), auth::USUARIO_OU_SENHA_INCORRETOS);
  for (int i = 0; i < 3; ++i) {  // three more of the address's own: not yet its five
    auto other = auth::login_guard().admit("100.64.8.9", "gestor", "");
    ASSERT_TRUE(other.claim(false, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
    other.settle(auth::Outcome::failed);
  }
  EXPECT_FALSE(auth::login_guard().address_blocked("100.64.8.9"));
  auto fifth = auth::login_guard().admit("100.64.8.9", "gestor", "");
  ASSERT_TRUE(fifth.claim(false, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
  fifth.settle(auth::Outcome::failed);
  EXPECT_TRUE(auth::login_guard().address_blocked("100.64.8.9"));
  // A token that failed as often as an address may is refused for a while; her place keeps its own.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(attempt("usuario", "errada", "100.64.10." + std::to_string(i), hers), auth::USUARIO_OU_SENHA_INCORRETOS);
  }
  EXPECT_EQ(attempt("usuario", "usuario1", "100.64.10.50", hers), auth::MUITAS_TENTATIVAS);
  EXPECT_EQ(lanes.held(Lane::returning), 0u);
  // Signed in from her place the tripped login waits its delay there, though a try from elsewhere holds the
  // login's one turn of the delay.
  auth::LoginGuard::Admission outsider = auth::login_guard().admit("100.99.0.1", "usuario", "");
  ASSERT_EQ(outsider.claim(false, std::chrono::steady_clock::now() + std::chrono::seconds(1)),
            std::chrono::milliseconds(2000));
  EXPECT_EQ(attempt("usuario", "usuario1", "100.99.0.2"), auth::MUITAS_TENTATIVAS);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(attempt("usuario", "usuario1", "100.64.7.9"), "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));
  outsider.settle(auth::Outcome::other);
}

TEST_F(Login, StaffOfOneAddressSigningInTogetherAreAllLetIn) {
  // Sixteen staff of one health unit behind one address, right passwords, at once.
  std::vector<std::string> logins;
  for (int i = 1; i <= 16; ++i) {
    logins.push_back("equipe" + std::to_string(i));
    link(add_user(logins.back(), 2, "Equipe " + std::to_string(i), legacy_sha256("senha" + std::to_string(i)),
                  "gestor"),
         seed_.cidade_a);
  }
  std::vector<std::future<std::string>> tries;
  for (int i = 1; i <= 16; ++i) {
    tries.push_back(std::async(std::launch::async, attempt, logins[i - 1], "senha" + std::to_string(i), "100.80.1.50", ""));
  }
  for (auto& t : tries) EXPECT_EQ(t.get(), "ok");
  EXPECT_FALSE(suspect("100.80.1.50"));
  EXPECT_TRUE(auth::login_guard().admit("100.80.1.50", "x", "").marked_keys().empty());
}

TEST_F(Login, AColleaguesTyposAtAUnitsAddressLockOutNoneWhoCarryTheirDeviceCookie) {
  quorvel::testing::ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "segredo-dos-aparelhos");
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  auto cookie = [&](const char* login) { return auth::device_token("segredo-dos-aparelhos", "cidadea", login, now); };
  link(add_user("colega", 2, "Colega", legacy_sha256("colega1"), "gestor"), seed_.cidade_a);
  link(add_user("novata", 2, "Novata", legacy_sha256("novata1"), "gestor"), seed_.cidade_a);
  for (const std::string unit : {"10.150.1.1", "2001:db8:150:1::1"}) {
    auth::detail::reset_login_guard();
    EXPECT_EQ(attempt("usuario", "usuario1", unit, cookie("usuario")), "ok");
    EXPECT_EQ(attempt("gestor", "gestor1", unit, cookie("gestor")), "ok");
    EXPECT_EQ(attempt("colega", "colega1", unit), "ok");
    // The colleague mistypes five times, with his own cookie: his cookie and the address are blocked.
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(attempt("colega", "errada", unit, cookie("colega")), auth::USUARIO_OU_SENHA_INCORRETOS);
    }
    struct Case {
      const char* what;
      const char* login;
      const char* senha;
      std::string cookie;
      const char* answer;
    };
    const std::vector<Case> cases = {
        {"her device cookie", "usuario", "usuario1", cookie("usuario"), "ok"},
        {"his device cookie", "gestor", "gestor1", cookie("gestor"), "ok"},
        {"the colleague, right password", "colega", "colega1", "", auth::MUITAS_TENTATIVAS},
        {"the colleague with his cookie", "colega", "colega1", cookie("colega"), auth::MUITAS_TENTATIVAS},
        {"a first-time colleague", "novata", "novata1", "", auth::MUITAS_TENTATIVAS},
        {"her known place without the cookie", "usuario", "usuario1", "", auth::MUITAS_TENTATIVAS},
        {"another login's cookie", "novata", "novata1", cookie("usuario"), auth::MUITAS_TENTATIVAS},
        {"her cookie, wrong password", "usuario", "errada", cookie("usuario"), auth::USUARIO_OU_SENHA_INCORRETOS},
        {"her cookie again", "usuario", "usuario1", cookie("usuario"), "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(attempt(c.login, c.senha, unit, c.cookie), c.answer) << unit << ": " << c.what;
  }
}

TEST_F(Login, AfterOneTypoStaffWhoNeverSignedInThereSignInTogetherAndAllGetIn) {
  struct Case {
    const char* what;
    const char* typo;     // the address of the one wrong password
    const char* address;  // of the staff signing in at once
    int staff;
  };
  const std::vector<Case> cases = {
      {"from the address of the typo", "10.222.1.1", "10.222.1.1", 32},
      {"from elsewhere in its /16", "10.243.1.200", "10.243.99.1", 16},
      {"from another /64 of its /48", "2001:db8:243:1::1", "2001:db8:243:2::1", 16},
  };
  int next = 0;
  for (const auto& c : cases) {
    auth::detail::reset_login_guard();
    EXPECT_EQ(attempt("usuario", "errada", c.typo), auth::USUARIO_OU_SENHA_INCORRETOS) << c.what;
    std::vector<std::string> logins;
    for (int i = 0; i < c.staff; ++i, ++next) {
      logins.push_back("nova" + std::to_string(next));
      link(add_user(logins.back(), 2, "Nova", legacy_sha256(logins.back() + "!"), "gestor"), seed_.cidade_a);
    }
    std::atomic<bool> go{false};
    std::vector<std::future<std::string>> tries;
    for (const auto& login : logins) {
      tries.push_back(std::async(std::launch::async, [&, login] {
        while (!go.load()) std::this_thread::yield();
        return attempt(login, login + "!", c.address);
      }));
    }
    go.store(true);
    int in = 0;
    for (auto& t : tries) in += t.get() == "ok";
    EXPECT_EQ(in, c.staff) << c.what;
  }
}

TEST_F(Login, TwoAddressesSigningInAgainAndAgainLeaveRoomForStaffOfEveryOtherSource) {
  using auth::Lane;
  auth::CheckLanes& lanes = use_room(1, {1, 0, 0, 0}, Lane::stranger, 6);
  link(add_user("estreante", 2, "Estreante", legacy_sha256("estreante1"), "gestor"), seed_.cidade_a);
  // The only turn is busy; one address fills the clean room with its right passwords, another takes a place.
  auto holder = std::make_unique<HeldTurn>(lanes, Lane::stranger, std::vector<std::string>{"vez ocupada"});
  std::vector<std::future<std::string>> first, second;
  for (std::size_t i = 1; i <= 5; ++i) {
    first.push_back(std::async(std::launch::async, attempt, "usuario", "usuario1", "10.50.1.1", ""));
    ASSERT_TRUE(quorvel::testing::comes_true([&] { return lanes.waiting(Lane::stranger) >= i; }));
  }
  second.push_back(std::async(std::launch::async, attempt, "gestor", "gestor1", "10.60.1.1", ""));
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return lanes.displaced(Lane::stranger) >= 1; }));
  // A first-time colleague from elsewhere is not turned away: she takes the place of the busiest address's
  // latest try, and is checked before the two addresses' other tries.
  auto newcomer = std::async(std::launch::async, attempt, "estreante", "estreante1", "172.20.1.1", "");
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return lanes.displaced(Lane::stranger) >= 2; }));
  holder.reset();
  EXPECT_EQ(newcomer.get(), "ok");
  EXPECT_EQ(second[0].get(), "ok");
  std::vector<std::string> answers;
  for (auto& f : first) answers.push_back(f.get());
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "ok"), 3);
  EXPECT_EQ(std::count(answers.begin(), answers.end(), auth::MUITAS_TENTATIVAS), 2);
  // Those refusals count against nothing: the address is not blocked, its ranges not marked.
  EXPECT_FALSE(auth::login_guard().address_blocked("10.50.1.1"));
  EXPECT_FALSE(suspect("10.50.1.1"));
}

TEST_F(Login, ATryWaitsForItsBudgetPlaceAndTurnWithinOneDeadline) {
  using auth::Lane;
  use_lanes(std::chrono::milliseconds(3000));
  auth::CheckLanes& lanes = auth::check_lanes();
  // The address has as many checks in flight as its block allows, and every shared turn is busy.
  std::vector<auth::LoginGuard::Admission> in_flight;
  for (int i = 0; i < 5; ++i) {
    in_flight.push_back(auth::login_guard().admit("10.51.1.1", "outro" + std::to_string(i), ""));
    ASSERT_TRUE(in_flight.back().claim(false, std::chrono::steady_clock::now() + std::chrono::seconds(1)));
  }
  HeldTurn one(lanes, Lane::stranger, {"vez ocupada"});
  HeldTurn two(lanes, Lane::stranger, {"outra vez ocupada"});
  const auto started = std::chrono::steady_clock::now();
  auto waiting = std::async(std::launch::async, attempt, "usuario", "usuario1", "10.51.1.1", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  in_flight[0].settle(auth::Outcome::succeeded);  // its budget comes after 2 s; its turn never does
  EXPECT_EQ(waiting.get(), auth::MUITAS_TENTATIVAS);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4500));  // not 2 s plus a whole wait of its own for the turn
}

// Waiting holds no place: a try waiting for its address's checks in flight, or out its tripped login's delay,
// takes its place only once its check may run, so a stranger from elsewhere finds the one place free.
TEST_F(Login, ATryWaitingForItsAddresssChecksOrItsLoginsDelayHoldsNoPlace) {
  using auth::Lane;
  auth::LaneLimits limits;
  limits.turns = 2;
  limits.places[2] = 1;
  limits.turn_wait = std::chrono::minutes(1);
  auth::detail::reset_check_lanes(limits);
  auth::CheckLanes& lanes = auth::check_lanes();
  // The address's checks in flight: as many as its block allows.
  std::vector<auth::LoginGuard::Admission> in_flight;
  for (int i = 0; i < 5; ++i) {
    in_flight.push_back(auth::login_guard().admit("10.52.1.1", "outro" + std::to_string(i), ""));
    ASSERT_TRUE(in_flight.back().claim(false, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  }
  auto waiting = std::async(std::launch::async, attempt, "usuario", "usuario1", "10.52.1.1", "");
  ASSERT_TRUE(quorvel::testing::comes_true([] { return auth::login_guard().waiting_for_budget(Lane::stranger) == 1; }));
  EXPECT_EQ(lanes.held(Lane::stranger), 0u);
  EXPECT_EQ(attempt("gestor", "gestor1", "10.53.1.1"), "ok");  // the one place was free
  for (auto& a : in_flight) a.settle(auth::Outcome::other);
  EXPECT_EQ(waiting.get(), "ok");
  // A login tripped by wrong passwords from five addresses: its next try waits out the login's delay first.
  link(add_user("atrasada", 2, "Atrasada", legacy_sha256("atrasada1"), "gestor"), seed_.cidade_a);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(attempt("atrasada", "errada", "10.55." + std::to_string(i) + ".1"), auth::USUARIO_OU_SENHA_INCORRETOS);
  }
  ASSERT_TRUE(auth::login_guard().login_tripped("atrasada"));
  auto delayed = std::async(std::launch::async, attempt, "atrasada", "atrasada1", "10.56.1.1", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // within its two seconds' delay
  EXPECT_EQ(lanes.held(Lane::stranger), 0u);
  EXPECT_EQ(delayed.get(), "ok");
}

TEST_F(Login, StaffWhoNeverSignedInAtAMarkedRangeSigningInTogetherAreAllLetIn) {
  // One wrong password from each of three addresses of a /24 marks it; then sixteen first-time staff sign
  // in there at once: they wait in the suspect lane, none is turned away.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(attempt("usuario", "errada", "10.77.9." + std::to_string(i)), auth::USUARIO_OU_SENHA_INCORRETOS);
  }
  ASSERT_TRUE(suspect("10.77.9.50"));
  std::vector<std::string> logins;
  for (int i = 0; i < 16; ++i) {
    logins.push_back("faixa" + std::to_string(i));
    link(add_user(logins.back(), 2, "Faixa", legacy_sha256(logins.back() + "!"), "gestor"), seed_.cidade_a);
  }
  std::atomic<bool> go{false};
  std::vector<std::future<std::string>> tries;
  for (std::size_t i = 0; i < logins.size(); ++i) {
    tries.push_back(std::async(std::launch::async, [&, i] {
      while (!go.load()) std::this_thread::yield();
      return attempt(logins[i], logins[i] + "!", "10.77.9." + std::to_string(50 + i % 4));
    }));
  }
  go.store(true);
  int in = 0;
  for (auto& t : tries) in += t.get() == "ok";
  EXPECT_EQ(in, 16);
}

// The class a try waited in: the one whose turns given grew by one while it went.
auth::Lane lane_of_try(const std::function<void()>& one_try) {
  auth::CheckLanes& lanes = auth::check_lanes();
  std::vector<std::uint64_t> before;
  for (std::size_t i = 0; i < auth::LANES; ++i) before.push_back(lanes.turns_given(static_cast<auth::Lane>(i)));
  one_try();
  std::size_t lane = auth::LANES;
  for (std::size_t i = 0; i < auth::LANES; ++i) {
    if (lanes.turns_given(static_cast<auth::Lane>(i)) == before[i] + 1) {
      EXPECT_EQ(lane, auth::LANES) << "turns given in two classes";
      lane = i;
    }
  }
  EXPECT_LT(lane, auth::LANES) << "no turn given";
  return static_cast<auth::Lane>(lane);
}

TEST_F(Login, StaffOfOneAddressSigningInTogetherAllWaitTheirTurnWhileNobodyElseWaitsInEveryClass) {
  using auth::Lane;
  struct Case {
    const char* what;
    const char* address;  // of the staff signing in at once
    int staff;
    Lane lane;
  };
  // More at once than the address's five checks in flight and the share of its class's waiting places.
  const std::vector<Case> cases = {
      {"a /24 marked by three typos", "10.77.8.200", 40, Lane::suspect},
      {"a known network", "10.141.9.200", 75, Lane::network},
      {"a network nobody used", "100.81.7.200", 70, Lane::stranger},
  };
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(attempt("usuario", "errada", "10.77.8." + std::to_string(i)), auth::USUARIO_OU_SENHA_INCORRETOS);
  }
  EXPECT_EQ(attempt("gestor", "gestor1", "10.141.1.1"), "ok");  // the /16 becomes a known network
  int next = 0;
  for (const auto& c : cases) {
    std::vector<std::string> logins;
    for (int i = 0; i < c.staff; ++i, ++next) {
      logins.push_back("junto" + std::to_string(next));
      link(add_user(logins.back(), 2, "Junto", legacy_sha256(logins.back() + "!"), "gestor"), seed_.cidade_a);
    }
    std::vector<std::future<std::string>> tries;
    // Every turn is busy while they come, so that all of them are there at once.
    auto one = std::make_unique<HeldTurn>(auth::check_lanes(), Lane::returning, std::vector<std::string>{"vez"});
    auto two = std::make_unique<HeldTurn>(auth::check_lanes(), Lane::returning, std::vector<std::string>{"outra"});
    auto three = std::make_unique<HeldTurn>(auth::check_lanes(), Lane::returning, std::vector<std::string>{"mais"});
    const std::uint64_t given = auth::check_lanes().turns_given(c.lane);
    for (const auto& login : logins) tries.push_back(std::async(std::launch::async, attempt, login, login + "!", c.address, ""));
    ASSERT_TRUE(quorvel::testing::comes_true([&] {
      std::size_t answered = 0;
      for (auto& t : tries) answered += t.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      return answered + auth::login_guard().waiting_for_budget(c.lane) + auth::check_lanes().held(c.lane) ==
             tries.size();
    })) << c.what;
    one.reset();
    two.reset();
    three.reset();
    int in = 0;
    for (auto& t : tries) in += t.get() == "ok";
    EXPECT_EQ(in, c.staff) << c.what;
    EXPECT_EQ(auth::check_lanes().turns_given(c.lane) - given, static_cast<std::uint64_t>(c.staff)) << c.what;
  }
}

TEST_F(Login, AMarkedRangeInsideAKnownNetworkIsSuspectAndAKnownNetworkOutranksStrangers) {
  using auth::Lane;
  EXPECT_EQ(attempt("gestor", "gestor1", "10.130.1.1"), "ok");  // the /16 becomes a known network
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(attempt("ninguem", "errada", "10.130.5." + std::to_string(i)), auth::USUARIO_OU_SENHA_INCORRETOS);
  }
  ASSERT_TRUE(suspect("10.130.5.100"));
  struct Case {
    const char* what;
    const char* login;
    const char* senha;
    const char* address;
    Lane lane;
  };
  const std::vector<Case> cases = {
      {"its login from its place", "gestor", "gestor1", "10.130.1.1", Lane::returning},
      {"another address of the known network", "usuario", "usuario1", "10.130.6.100", Lane::network},
      {"a marked /24 of the known network", "usuario", "usuario1", "10.130.5.100", Lane::suspect},
      {"a network nobody used", "usuario", "usuario1", "10.132.6.100", Lane::stranger},
  };
  for (const auto& c : cases) {
    const Lane lane = lane_of_try([&] { EXPECT_EQ(attempt(c.login, c.senha, c.address), "ok") << c.what; });
    EXPECT_EQ(auth::lane_name(lane), std::string(auth::lane_name(c.lane))) << c.what;
  }
}

TEST_F(Login, ReturningTriesAreSharedOutByLoginSoAColleagueAtTheSameAddressTakesABusyLoginsLatestPlace) {
  using auth::Lane;
  auth::CheckLanes& lanes = use_room(2, {0, 0, 0, 0}, Lane::returning, 2);
  const std::string unit = "10.140.1.1";
  EXPECT_EQ(attempt("gestor", "gestor1", unit), "ok");  // both sign in there: it is a known place of each
  EXPECT_EQ(attempt("usuario", "usuario1", unit), "ok");
  std::vector<std::future<std::string>> busy;
  std::future<std::string> colleague;
  auto one = std::make_unique<HeldTurn>(lanes, Lane::stranger, std::vector<std::string>{"vez ocupada"});
  auto two = std::make_unique<HeldTurn>(lanes, Lane::stranger, std::vector<std::string>{"outra vez ocupada"});
  // One login fills the returning room; a third try of hers is refused at once: her login holds it.
  for (std::size_t i = 1; i <= 2; ++i) {
    busy.push_back(std::async(std::launch::async, attempt, "gestor", "gestor1", unit, ""));
    ASSERT_TRUE(quorvel::testing::comes_true([&] { return lanes.waiting(Lane::returning) >= i; }));
  }
  EXPECT_EQ(attempt("gestor", "gestor1", unit), auth::MUITAS_TENTATIVAS);
  // Her colleague at the same address is another source: he takes her latest place.
  colleague = std::async(std::launch::async, attempt, "usuario", "usuario1", unit, "");
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return lanes.displaced(Lane::returning) >= 1; },
                                           std::chrono::seconds(10)));
  one.reset();
  two.reset();
  EXPECT_EQ(colleague.get(), "ok");
  std::vector<std::string> answers;
  for (auto& f : busy) answers.push_back(f.get());
  EXPECT_EQ(answers, (std::vector<std::string>{"ok", auth::MUITAS_TENTATIVAS}));
}

TEST_F(Login, TwelveStaffOfOneBrowserAreLetInAfterOneOfThemTypesFiveWrongPasswords) {
  quorvel::testing::ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "segredo-do-balcao");
  const std::string reception = "10.90.1.1";
  std::vector<std::string> logins;
  for (int i = 1; i <= 12; ++i) {
    logins.push_back("balcao" + std::to_string(i));
    link(add_user(logins.back(), 2, "Balcao", legacy_sha256(logins.back() + "!"), "gestor"), seed_.cidade_a);
  }
  // They sign in one after the other on the reception's browser, which keeps the cookie of each sign-in.
  std::string cookie;
  for (const auto& login : logins) {
    ASSERT_EQ(attempt(login, login + "!", reception, cookie), "ok") << login;
    cookie = auth::device_cookie_after_sign_in(cookie, "segredo-do-balcao", "cidadea", login, auth::device_clock_now());
  }
  // The last of them types five wrong passwords: the address is blocked, his cookie too.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt(logins[11], "errada", reception, cookie), auth::USUARIO_OU_SENHA_INCORRETOS);
  ASSERT_TRUE(auth::login_guard().address_blocked(reception));
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(attempt(logins[i], logins[i] + "!", reception, cookie), "ok") << logins[i];
  EXPECT_EQ(attempt(logins[11], logins[11] + "!", reception, cookie), auth::MUITAS_TENTATIVAS);
}

TEST_F(Login, ABlockedCookieIsWeighedAsNoCookieAndItsCopyGainsNoCheck) {
  quorvel::testing::ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "segredo-copiado");
  const std::string home = "10.70.1.1";
  ASSERT_EQ(attempt("usuario", "usuario1", home), "ok");  // her place becomes known
  const std::string cookie =
      auth::device_cookie_after_sign_in("", "segredo-copiado", "cidadea", "usuario", auth::device_clock_now());
  const std::string token_key = "aparelho " + cookie;
  // A copy of her cookie is used for wrong passwords from new addresses: five are checked, then the cookie
  // is blocked; the copy's next try is weighed as one without it (her login is slowed now: one check at a
  // time after its delay) and still counts against the cookie.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(attempt("usuario", "errada", "10.71." + std::to_string(i) + ".1", cookie), auth::USUARIO_OU_SENHA_INCORRETOS);
  }
  EXPECT_FALSE(auth::login_guard().admit("10.71.9.1", "usuario", token_key, true).device());
  EXPECT_EQ(attempt("usuario", "errada", "10.71.6.1", cookie), auth::USUARIO_OU_SENHA_INCORRETOS);
  // She, with her cookie at her place and her right password, is let in after her login's delay.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(attempt("usuario", "usuario1", home, cookie), "ok");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  // Her success did not unblock the copy's cookie.
  EXPECT_FALSE(auth::login_guard().admit("10.71.9.1", "usuario", token_key, true).device());
  // From a blocked address the blocked cookie helps nobody.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("gerente", "errada", "10.72.1.1"), auth::USUARIO_OU_SENHA_INCORRETOS);
  EXPECT_EQ(attempt("usuario", "usuario1", "10.72.1.1", cookie), auth::MUITAS_TENTATIVAS);
}

TEST_F(Login, AKnownPlaceLetsItsLoginInWhileTheOtherLanesAreFullAndNoNeighbourTakesItAway) {
  using auth::Lane;
  use_lanes(std::chrono::milliseconds(1000));
  auth::CheckLanes& lanes = auth::check_lanes();
  link(add_user("vizinha", 3, "Vizinha", legacy_sha256("vizinha1"), "gestor"), seed_.cidade_a);
  EXPECT_EQ(attempt("gestor", "gestor1", "192.0.2.10"), "ok");  // the place becomes known
  EXPECT_EQ(attempt("vizinha", "vizinha1", "192.0.2.11"), "ok");
  HeldTurn clean_turn(lanes, Lane::stranger, {"vez ocupada"});
  HeldTurn suspect_turn(lanes, Lane::suspect, {"vez ocupada"});
  FullLanes full(lanes);

  struct Case {
    const char* what;
    const char* login;
    const char* senha;
    const char* address;
    const char* answer;
  };
  // Another address of the network is answered alike whichever logins signed in nearby.
  const std::vector<Case> cases = {
      {"its login from its address", "gestor", "gestor1", "192.0.2.10", "ok"},
      {"its login from another address of its /24", "gestor", "gestor1", "192.0.2.77", auth::MUITAS_TENTATIVAS},
      {"its login from elsewhere", "gestor", "gestor1", "192.0.3.1", auth::MUITAS_TENTATIVAS},
      {"another login from it", "usuario", "usuario1", "192.0.2.10", auth::MUITAS_TENTATIVAS},
      {"an unknown login from it", "ninguem", "qualquer", "192.0.2.10", auth::MUITAS_TENTATIVAS},
      {"a login known nearby, wrong password", "vizinha", "errada", "192.0.2.100", auth::MUITAS_TENTATIVAS},
      {"a login never used nearby, wrong password", "usuario", "errada", "192.0.2.101", auth::MUITAS_TENTATIVAS},
      {"an unknown login nearby", "ninguem", "errada", "192.0.2.102", auth::MUITAS_TENTATIVAS},
  };
  for (const auto& c : cases) EXPECT_EQ(attempt(c.login, c.senha, c.address), c.answer) << c.what;

  // Kept across a restart: a process that starts afresh reads it from the table.
  auth::known_places().reload();
  EXPECT_EQ(attempt("gestor", "gestor1", "192.0.2.10"), "ok");
  const auto stored = db::fetch_one("SELECT COUNT(*) AS n FROM public.quorvel_login_lugar");
  EXPECT_GE((*stored)["n"].get<long long>(), 1);
  const auto clear = db::fetch_one(
      "SELECT COUNT(*) AS n FROM public.quorvel_login_lugar WHERE chave LIKE '%192.0%' OR conta LIKE '%gestor%'");
  EXPECT_EQ((*clear)["n"].get<long long>(), 0);  // the table holds no address and no login

  // A neighbour's five wrong passwords for her login block the neighbour and slow the login; from her
  // own address she still gets in, after the login's delay.
  clean_turn.release();
  suspect_turn.release();
  full.held.clear();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(attempt("gestor", "errada", "192.0.2.99"), auth::USUARIO_OU_SENHA_INCORRETOS);
  EXPECT_EQ(attempt("gestor", "gestor1", "192.0.2.99"), auth::MUITAS_TENTATIVAS);
  HeldTurn clean_again(lanes, Lane::stranger, {"vez ocupada"});
  HeldTurn suspect_again(lanes, Lane::suspect, {"vez ocupada"});
  FullLanes full_again(lanes);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(attempt("gestor", "gestor1", "192.0.2.10"), "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1900));

  // A deleted login's places go with it, in this process and in the table.
  auth::known_places().forget_login("vizinha");
  EXPECT_EQ(attempt("vizinha", "vizinha1", "192.0.2.11"), auth::MUITAS_TENTATIVAS);
  auth::known_places().reload();
  EXPECT_EQ(attempt("vizinha", "vizinha1", "192.0.2.11"), auth::MUITAS_TENTATIVAS);
  EXPECT_EQ(attempt("gestor", "gestor1", "192.0.2.10"), "ok");
}

// Holds every place of the strangers' and the suspects' rooms until it goes, each of a network of its own.
struct FullStrangerRooms {
  explicit FullStrangerRooms(auth::CheckLanes& lanes) {
    for (auth::Lane lane : {auth::Lane::stranger, auth::Lane::suspect}) {
      for (int i = 1;; ++i) {
        const std::string a = std::to_string(100 + i % 100) + "." + std::to_string(i / 100);
        auto place = lanes.enter(lane, {a + ".0.0/16", a + ".0.0/24", a + ".0.1"});
        if (!place) break;
        held.push_back(std::move(*place));
      }
    }
  }
  std::vector<auth::CheckLanes::Place> held;
};

TEST_F(Login, FirstTimeStaffOfTheClientsKnownNetworksGetInWhileAFloodOfStrangersFillsTheirRooms) {
  using auth::Lane;
  auth::CheckLanes& lanes = auth::check_lanes();
  // A colleague signed in from two units: their /16 and /48 are known networks of the client.
  EXPECT_EQ(attempt("gestor", "gestor1", "10.120.1.1"), "ok");
  EXPECT_EQ(attempt("gestor", "gestor1", "2001:db8:120:1::1"), "ok");
  for (const char* login : {"estreia_a", "estreia_b"}) {
    link(add_user(login, 2, "Nova", legacy_sha256(std::string(login) + "1"), "gestor"), seed_.cidade_a);
  }
  // Every shared turn is busy and strangers from many networks hold every place of theirs.
  auto one = std::make_unique<HeldTurn>(lanes, Lane::stranger, std::vector<std::string>{"vez ocupada"});
  HeldTurn two(lanes, Lane::stranger, {"outra vez ocupada"});
  FullStrangerRooms flood(lanes);
  ASSERT_EQ(lanes.held(Lane::stranger), lanes.limits().places[2]);
  const auto try_as = [](const char* login, const char* senha, const char* alias, const char* address) {
    try {
      auth::login_attempt(login, senha, alias, address);
      return std::string("ok");
    } catch (const auth::LoginRefused& e) {
      return std::string(e.what());
    }
  };
  // A newcomer of another network is one more stranger: refused at once. A known network is its client's.
  EXPECT_EQ(try_as("estreia_a", "estreia_a1", "cidadea", "10.121.1.1"), auth::MUITAS_TENTATIVAS);
  EXPECT_EQ(try_as("gestor", "gestor1", "cidadeb", "10.120.3.3"), auth::MUITAS_TENTATIVAS);
  // First-time staff of the known networks wait in their own class and are checked when a turn frees; an
  // unknown login there is answered alike.
  std::vector<std::future<std::string>> known;
  known.push_back(std::async(std::launch::async, try_as, "estreia_a", "estreia_a1", "cidadea", "10.120.7.7"));
  known.push_back(std::async(std::launch::async, try_as, "ninguem", "qualquer", "cidadea", "10.120.8.8"));
  known.push_back(std::async(std::launch::async, try_as, "estreia_b", "estreia_b1", "cidadea", "2001:db8:120:9::1"));
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return lanes.waiting(Lane::network) >= 3; }));
  one.reset();
  EXPECT_EQ(known[0].get(), "ok");
  EXPECT_EQ(known[1].get(), auth::USUARIO_OU_SENHA_INCORRETOS);
  EXPECT_EQ(known[2].get(), "ok");
  EXPECT_EQ(lanes.held(Lane::network), 0u);
}

// One login's sign-ins make only its first four networks known to its client; a flood from those networks holds
// the known networks' room, and a first-timer of a network three colleagues signed in from takes a place of theirs.
TEST_F(Login, AFloodFromTheNetworksOneLoginMadeKnownLeavesRoomForTheNetworksItsStaffSignInFrom) {
  using auth::Lane;
  auth::LaneLimits limits;
  limits.turns = 2;
  limits.own_turns = {1, 0, 0, 0};
  limits.places = {80, 4, 112, 48};
  limits.turn_wait = std::chrono::minutes(1);
  auth::detail::reset_check_lanes(limits);
  auth::CheckLanes& lanes = auth::check_lanes();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(attempt("gestor", "gestor1", "10.13" + std::to_string(i) + ".1.1"), "ok");
  for (const char* login : {"equipe_a", "equipe_b", "equipe_c", "estreia_c"}) {
    link(add_user(login, 2, "Equipe", legacy_sha256(std::string(login) + "1"), "gestor"), seed_.cidade_a);
  }
  for (const char* login : {"equipe_a", "equipe_b", "equipe_c"}) {
    EXPECT_EQ(attempt(login, std::string(login) + "1", "10.140.1." + std::to_string(login[7] - 'a' + 1)), "ok");
  }
  auth::KnownPlaces& known = auth::known_places();
  EXPECT_EQ(known.network_vouchers("cidadea", "10.133.9.9"), 1u);
  EXPECT_EQ(known.network_vouchers("cidadea", "10.134.9.9"), 0u);  // his fifth network: a stranger's
  EXPECT_EQ(known.network_vouchers("cidadea", "10.140.9.9"), 3u);
  // Both shared turns busy; unknown logins from his four networks fill the class's room.
  auto one = std::make_unique<HeldTurn>(lanes, Lane::stranger, std::vector<std::string>{"vez ocupada"});
  HeldTurn two(lanes, Lane::stranger, {"outra vez ocupada"});
  std::vector<std::future<std::string>> flood;
  for (int i = 0; i < 4; ++i) {
    flood.push_back(std::async(std::launch::async, attempt, "ninguem" + std::to_string(i), "errada",
                               "10.13" + std::to_string(i) + ".9.9", ""));
  }
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return lanes.waiting(Lane::network) == 4; }));
  auto mine = std::async(std::launch::async, attempt, "estreia_c", "estreia_c1", "10.140.7.7", "");
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return lanes.displaced(Lane::network) == 1; }));
  one.reset();
  EXPECT_EQ(mine.get(), "ok");
  std::vector<std::string> answers;
  for (auto& f : flood) answers.push_back(f.get());
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{auth::MUITAS_TENTATIVAS, auth::USUARIO_OU_SENHA_INCORRETOS,
                                               auth::USUARIO_OU_SENHA_INCORRETOS, auth::USUARIO_OU_SENHA_INCORRETOS}));
}

TEST_F(Login, TheOwnerWithHerCookieIsLetInWhileACopysChecksAreInFlight) {
  using auth::Lane;
  use_lanes(std::chrono::milliseconds(6000));
  quorvel::testing::ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "segredo-copiado");
  const std::string home = "10.74.1.1";
  ASSERT_EQ(attempt("usuario", "usuario1", home), "ok");  // her place becomes known
  const std::string cookie =
      auth::device_cookie_after_sign_in("", "segredo-copiado", "cidadea", "usuario", auth::device_clock_now());
  // Copies of her cookie from five other addresses have their checks in flight, as many as the cookie may.
  std::vector<auth::LoginGuard::Admission> copies;
  for (int i = 1; i <= 5; ++i) {
    const std::string address = "10.75." + std::to_string(i) + ".1";
    copies.push_back(auth::login_guard().admit(address, "usuario", "aparelho " + cookie, true));
    ASSERT_TRUE(copies.back().device());
    ASSERT_TRUE(copies.back().claim(true, std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  }
  // Her cookie counts for nothing now, as a blocked one: she is let in from her place (after her login's
  // delay, as its checks in flight trip it), her wait held by nothing of the copies'.
  EXPECT_FALSE(auth::login_guard().admit(home, "usuario", "aparelho " + cookie, true).device());
  EXPECT_EQ(attempt("usuario", "usuario1", home, cookie), "ok");
  EXPECT_GE(auth::check_lanes().turns_given(Lane::returning), 1u);
  for (auto& copy : copies) copy.settle(auth::Outcome::failed);
  EXPECT_EQ(attempt("usuario", "usuario1", home, cookie), "ok");
}

TEST_F(Login, PayloadCarriesIdentityClientAndBrandingWithDefaults) {
  const ordered_json a = auth::login_user(" gestor ", "gestor1", " cidadea ");
  EXPECT_EQ(keys_of(a), (std::vector<std::string>{"id", "login", "nome_login", "id_perfil", "responsavel", "info",
                                                  "alias", "cliente", "id_cliente", "base", "titulo_site",
                                                  "titulo_boas_vindas", "mensagem_boas_vindas", "logo_in", "favicon",
                                                  "access_true"}));
  EXPECT_EQ(a["id"], seed_.gestor);
  EXPECT_EQ(a["login"], "gestor");
  EXPECT_EQ(a["nome_login"], "Gestora Municipal");
  EXPECT_EQ(a["id_perfil"], 3);
  EXPECT_EQ(a["responsavel"], "admin");
  EXPECT_EQ(a["info"], "talvane");
  EXPECT_EQ(a["alias"], "cidadea");
  EXPECT_EQ(a["cliente"], "Cidade A");
  EXPECT_EQ(a["id_cliente"], seed_.cidade_a);
  EXPECT_EQ(a["base"], "cidadea");
  EXPECT_EQ(a["titulo_site"], "  Saúde de A ");
  EXPECT_EQ(a["logo_in"], "a_in.png");
  EXPECT_EQ(a["favicon"], "a.ico");
  EXPECT_EQ(a["access_true"], true);
  EXPECT_EQ(a.dump().find("senha"), std::string::npos);

  const ordered_json b = auth::login_user("gestor", "gestor1", "cidadeb");  // no branding row
  EXPECT_EQ(b["titulo_site"], "Início");
  EXPECT_EQ(b["titulo_boas_vindas"], "Bem-vindo");
  EXPECT_EQ(b["mensagem_boas_vindas"], "Acesse os recursos disponiveis no sistema.");
  EXPECT_EQ(b["logo_in"], "");
  EXPECT_EQ(b["favicon"], "quorvel.ico");
}

TEST_F(Login, CurrentHashVerifiesAndLegacyHashIsRewrittenAtTheFirstLogin) {
  // The administrator's password was stored by the setup wizard in the current form.
  const std::string admin_before = stored_password("admin");
  ASSERT_EQ(admin_before.rfind("pbkdf2_sha256$", 0), 0u);
  const ordered_json admin = auth::login_user("admin", "segredo1", "");  // empty alias: the own client
  EXPECT_EQ(admin["alias"], "admin");
  EXPECT_EQ(admin["id"], 1);
  EXPECT_EQ(stored_password("admin"), admin_before);
  EXPECT_EQ(login_error("admin", "segredo2", ""), "Usuario ou senha incorretos.");

  ASSERT_EQ(stored_password("gerente"), legacy_sha256("gerente1"));
  auth::login_user("gerente", "gerente1", "cidadea");
  const std::string upgraded = stored_password("gerente");
  EXPECT_EQ(upgraded.rfind("pbkdf2_sha256$", 0), 0u);
  EXPECT_FALSE(quorvel::auth::needs_rehash(upgraded));
  EXPECT_TRUE(quorvel::auth::verify_password("gerente1", upgraded));
  // The next login verifies the new form and leaves it alone.
  EXPECT_NO_THROW(auth::login_user("gerente", "gerente1", "cidadea"));
  EXPECT_EQ(stored_password("gerente"), upgraded);
  EXPECT_EQ(login_error("gerente", "gerente2", "cidadea"), "Usuario ou senha incorretos.");
}

TEST_F(Login, BrandOfTheLoginPage) {
  const ordered_json a = auth::login_brand("cidadea");
  EXPECT_EQ(a["brand_title"], "Saúde de A");
  EXPECT_EQ(a["brand_subtitle"], "Inteligência municipal");  // "Bem Vindo" is a placeholder
  EXPECT_EQ(a["logo_out"], "a_out.png");
  EXPECT_EQ(a["nome"], "Cidade A");
  EXPECT_EQ(a["titulo_site"], "  Saúde de A ");

  const ordered_json own = auth::login_brand("admin");  // seeded "Quorvel"
  EXPECT_EQ(own["brand_title"], "Quorvel APS");

  const ordered_json b = auth::login_brand("cidadeb");  // no branding row: the key is there, null
  ASSERT_TRUE(b.contains("titulo_site"));
  EXPECT_TRUE(b["titulo_site"].is_null());
  EXPECT_EQ(b["brand_title"], "Quorvel APS");

  const ordered_json none = auth::login_brand("nenhum");
  EXPECT_EQ(none.dump(), ordered_json({{"logo_out", "quorvel.ico"},
                                       {"alias", "nenhum"},
                                       {"brand_title", "Quorvel APS"},
                                       {"brand_subtitle", "Inteligência municipal"},
                                       {"titulo_site", "Quorvel APS"}})
                             .dump());
  EXPECT_EQ(auth::login_brand(" cidadea ")["alias"], " cidadea ");  // the alias is not trimmed
}

TEST(TruthValues, GrantFlagsAndTheTwoTruthTests) {
  for (const ordered_json& v : {ordered_json(true), ordered_json(1), ordered_json(1.0), ordered_json("1"),
                                ordered_json("true"), ordered_json("TRUE"), ordered_json("on"), ordered_json("")}) {
    EXPECT_TRUE(common::bool_access(v)) << v.dump();
  }
  for (const ordered_json& v : {ordered_json(false), ordered_json(0), ordered_json(nullptr), ordered_json("True"),
                                ordered_json("t"), ordered_json("ON"), ordered_json("yes"), ordered_json(2)}) {
    EXPECT_FALSE(common::bool_access(v)) << v.dump();
  }
  for (const ordered_json& v :
       {ordered_json(true), ordered_json(1), ordered_json("1"), ordered_json("t"), ordered_json("true"), ordered_json("TRUE")}) {
    EXPECT_TRUE(auth::is_true(v)) << v.dump();
  }
  for (const ordered_json& v : {ordered_json("True"), ordered_json("yes"), ordered_json(""), ordered_json(nullptr),
                                ordered_json(false), ordered_json(2)}) {
    EXPECT_FALSE(auth::is_true(v)) << v.dump();
  }
  for (const ordered_json& v : {ordered_json(false), ordered_json(0), ordered_json("0"), ordered_json("f"),
                                ordered_json("false"), ordered_json("FALSE"), ordered_json(nullptr)}) {
    EXPECT_TRUE(auth::is_false(v)) << v.dump();
  }
  for (const ordered_json& v : {ordered_json("False"), ordered_json(""), ordered_json("no"), ordered_json(true)}) {
    EXPECT_FALSE(auth::is_false(v)) << v.dump();
  }
}

TEST(Brand, PlaceholderTitlesGiveWayToTheDefaults) {
  const std::vector<std::tuple<ordered_json, std::string, std::string>> cases = {
      {nullptr, "Quorvel APS", "Inteligência municipal"},
      {ordered_json::object(), "Quorvel APS", "Inteligência municipal"},
      {{{"titulo_site", "  INÍCIO "}, {"titulo_boas_vindas", "Bem-Vindo"}}, "Quorvel APS", "Inteligência municipal"},
      {{{"titulo_site", "inicio"}, {"titulo_boas_vindas", " BEMVINDO"}}, "Quorvel APS", "Inteligência municipal"},
      {{{"titulo_site", "QuorVel"}, {"titulo_boas_vindas", "bem vindo"}}, "Quorvel APS", "Inteligência municipal"},
      {{{"titulo_site", "  Saúde Recife "}, {"titulo_boas_vindas", "Olá, equipe"}}, "Saúde Recife", "Olá, equipe"},
      {{{"titulo_site", "Quorvel Recife"}, {"titulo_boas_vindas", nullptr}}, "Quorvel Recife", "Inteligência municipal"},
      {{{"titulo_site", 0}, {"titulo_boas_vindas", "   "}}, "Quorvel APS", "Inteligência municipal"},
  };
  for (const auto& [source, title, subtitle] : cases) {
    const ordered_json brand = auth::brand_from(source);
    EXPECT_EQ(brand["title"], title) << source.dump();
    EXPECT_EQ(brand["subtitle"], subtitle) << source.dump();
  }
}

}  // namespace
