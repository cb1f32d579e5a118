// Device tokens of staff sign-ins: what verifies for which alias and login,
// for how long, and how a cookie keeps the tokens of several sign-ins.
#include "auth/device_token.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

namespace auth = quorvel::auth;

namespace {

constexpr const char* SECRET = "segredo-da-instalacao";
constexpr std::int64_t ISSUED = 1'800'000'000;
constexpr std::int64_t DAY = 24 * 60 * 60;

TEST(DeviceToken, VerifiesOnlyForItsAliasAndLoginUntilItExpires) {
  const std::string token = auth::device_token(SECRET, "cidadea", "usuario", ISSUED);
  const std::string signature = token.substr(token.find('.') + 1);
  std::string flipped = token;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string upper = token;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::string token;
    const char* alias;
    const char* login;
    std::int64_t now;
    const char* secret;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"valid", token, "cidadea", "usuario", ISSUED + 10, SECRET, true},
      {"last second of 180 days", token, "cidadea", "usuario", ISSUED + 180 * DAY, SECRET, true},
      {"expired", token, "cidadea", "usuario", ISSUED + 180 * DAY + 1, SECRET, false},
      {"issued a minute ahead of this clock", token, "cidadea", "usuario", ISSUED - 60, SECRET, true},
      {"issued an hour ahead of this clock", token, "cidadea", "usuario", ISSUED - 3600, SECRET, false},
      {"other login", token, "cidadea", "gestor", ISSUED + 10, SECRET, false},
      {"other alias", token, "cidadeb", "usuario", ISSUED + 10, SECRET, false},
      {"fields shifted", token, "cidadeau", "suario", ISSUED + 10, SECRET, false},
      {"login of other case", token, "cidadea", "Usuario", ISSUED + 10, SECRET, false},
      {"other installation", token, "cidadea", "usuario", ISSUED + 10, "outro-segredo", false},
      {"tampered signature", flipped, "cidadea", "usuario", ISSUED + 10, SECRET, false},
      {"tampered issue time", std::to_string(ISSUED + 1) + "." + signature, "cidadea", "usuario", ISSUED + 10, SECRET,
       false},
      {"upper-case hex", upper, "cidadea", "usuario", ISSUED + 10, SECRET, false},
      {"empty", "", "cidadea", "usuario", ISSUED + 10, SECRET, false},
      {"signature only", signature, "cidadea", "usuario", ISSUED + 10, SECRET, false},
      {"no issue time", "." + signature, "cidadea", "usuario", ISSUED + 10, SECRET, false},
      {"short signature", token.substr(0, token.size() - 2), "cidadea", "usuario", ISSUED + 10, SECRET, false},
      {"trailing text", token + "0", "cidadea", "usuario", ISSUED + 10, SECRET, false},
      {"negative issue time", "-" + token, "cidadea", "usuario", ISSUED + 10, SECRET, false},
      {"issue time of letters", "18a0000000." + signature, "cidadea", "usuario", ISSUED + 10, SECRET, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth::device_token_valid(c.token, c.secret, c.alias, c.login, c.now), c.valid) << c.what;
  }
  // The token names neither the client nor the login.
  EXPECT_EQ(token.find("cidadea"), std::string::npos);
  EXPECT_EQ(token.find("usuario"), std::string::npos);
  EXPECT_EQ(token.rfind(std::to_string(ISSUED) + ".", 0), 0u);
}

TEST(DeviceToken, ACookieKeepsTheNewestTokenOfEachLoginThatSignedInOnTheBrowser) {
  auto token = [](const char* login, std::int64_t at) { return auth::device_token(SECRET, "cidadea", login, at); };
  auto after = [](const std::string& cookie, const char* login, std::int64_t at) {
    return auth::device_cookie_after_sign_in(cookie, SECRET, "cidadea", login, at);
  };
  auto admits = [](const std::string& cookie, const char* login, std::int64_t now) {
    return auth::device_cookie_admits(cookie, SECRET, "cidadea", login, now);
  };

  const std::string first = after("", "usuario", ISSUED);
  EXPECT_EQ(first, token("usuario", ISSUED));
  // A second login on the same computer: both tokens, the newest first.
  const std::string shared = after(first, "gestor", ISSUED + 5);
  EXPECT_EQ(shared, token("gestor", ISSUED + 5) + "~" + token("usuario", ISSUED));
  EXPECT_TRUE(admits(shared, "usuario", ISSUED + 10));
  EXPECT_TRUE(admits(shared, "gestor", ISSUED + 10));
  EXPECT_FALSE(admits(shared, "gerente", ISSUED + 10));
  // Signing in again replaces that login's token.
  EXPECT_EQ(after(shared, "usuario", ISSUED + 9), token("usuario", ISSUED + 9) + "~" + token("gestor", ISSUED + 5));
  // Expired tokens are dropped; junk among the tokens is passed over.
  EXPECT_EQ(after(shared, "gerente", ISSUED + 180 * DAY + 3), token("gerente", ISSUED + 180 * DAY + 3) + "~" +
                                                                    token("gestor", ISSUED + 5));
  EXPECT_TRUE(admits("lixo~~" + first, "usuario", ISSUED + 10));
  // A unit's reception computer: forty staff sign in one after the other and every one keeps a token; the
  // forty-first login pushes out the oldest. The full cookie stays within what a browser keeps of one cookie
  // (4,096 bytes with its name) and leaves room for the session cookie in a proxy's 8 KB request line.
  std::string cookie;
  std::vector<std::string> logins;
  for (int i = 1; i <= 41; ++i) logins.push_back("equipe." + std::to_string(i));
  for (std::size_t i = 0; i < 40; ++i) cookie = after(cookie, logins[i].c_str(), ISSUED + static_cast<int>(i));
  for (std::size_t i = 0; i < 40; ++i) EXPECT_TRUE(admits(cookie, logins[i].c_str(), ISSUED + 60)) << logins[i];
  EXPECT_LE(cookie.size() + std::string(auth::DEVICE_COOKIE_NAME).size() + 1, 3200u);
  cookie = after(cookie, logins[40].c_str(), ISSUED + 40);
  EXPECT_FALSE(admits(cookie, logins[0].c_str(), ISSUED + 60));
  for (std::size_t i = 1; i <= 40; ++i) EXPECT_TRUE(admits(cookie, logins[i].c_str(), ISSUED + 60)) << logins[i];
  EXPECT_EQ(cookie.rfind(token(logins[40].c_str(), ISSUED + 40), 0), 0u);  // the newest first
  // A value too long to be ours admits nothing.
  EXPECT_FALSE(admits(std::string(3200, 'x') + "~" + first, "usuario", ISSUED + 10));
}

}  // namespace
