// The release feed: versions, the strict validation, and reading it from a
// loopback release server (no redirects, a hard size bound).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "support/update_world.hpp"
#include "update/errors.hpp"
#include "update/feed.hpp"

namespace quorvel::update {
namespace {

using testing::ujson;
using testing::UpdateWorld;

std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const UpdateError& e) {
    return e.what();
  }
  return "";
}

TEST(UpdateFeed, VersionsAreThreeGroupsOfDigitsComparedAsNumbers) {
  for (const char* bad : {"v1.2.3", "1.2", "1.2.3.4", "1.2.3-rc1", "123456.0.0", "", " 1.2.3", "1..3", "1.2.3 "}) {
    EXPECT_EQ(refusal_of([&] { version_tuple(bad); }), "Versão inválida no canal de atualização.") << bad;
  }
  EXPECT_EQ(version_tuple("01.002.3"), version_tuple("1.2.3"));
  EXPECT_TRUE(version_newer("1.10.0", "1.9.99"));
  EXPECT_TRUE(version_newer("7.10.0", "7.9.0"));
  EXPECT_FALSE(version_newer("7.1.0", "7.1.0"));
  EXPECT_FALSE(version_newer("7.0.9", "7.1.0"));
}

TEST(UpdateFeed, TheFeedIsJudgedStrictly) {
  UpdateWorld world;
  const std::string base = world.server().base() + "/update-download.php?platform=windows-x64&version=";
  const std::string sha(64, 'a');
  auto feed = [&](const ujson& entry) {
    return ujson{{"schema", 2}, {"channel", "stable"}, {"releases", {{"windows-x64", entry}, {"linux", 5}}}}.dump();
  };
  auto entry = [&](const std::string& v) { return ujson{{"version", v}, {"url", base + v}, {"sha256", sha}, {"size", 10}}; };
  struct Case {
    std::string name, raw, message;
  };
  ujson upper = entry("7.2.0");
  upper["sha256"] = std::string(64, 'A');
  const std::vector<Case> cases = {
      {"array", "[1]", "Formato do canal de atualização não suportado."},
      {"truncated", "{\"schema\": 2", "Canal de atualização inválido."},
      {"schema as text", R"({"schema":"2","channel":"stable","releases":{}})", "Formato do canal de atualização não suportado."},
      {"schema 3", R"({"schema":3,"channel":"stable","releases":{}})", "Formato do canal de atualização não suportado."},
      {"Stable", R"({"schema":2,"channel":"Stable","releases":{}})", "Formato do canal de atualização não suportado."},
      {"releases as list", R"({"schema":2,"channel":"stable","releases":[{"windows-x64":{}}]})", "Lista de releases inválida."},
      {"entry false", R"({"schema":2,"channel":"stable","releases":{"windows-x64":false}})", "Release inválido no canal de atualização."},
      {"no version", feed({{"url", base}, {"sha256", sha}, {"size", 1}}), "Versão inválida no canal de atualização."},
      {"url case", feed(ujson{{"version", "7.2.0"}, {"url", base + "7.2.0/"}, {"sha256", sha}, {"size", 1}}),
       "Endereço do pacote fora do canal oficial."},
      {"63 digits", feed(ujson{{"version", "7.2.0"}, {"url", base + "7.2.0"}, {"sha256", std::string(63, 'a')}, {"size", 1}}),
       "Hash inválido no canal de atualização."},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal_of([&] { verify_feed(c.raw, "windows-x64"); }), c.message) << c.name;
  for (const ujson& size : {ujson(0), ujson(-1), ujson(true), ujson(1.5), ujson(100.0), ujson("100"), ujson(8589934593LL)}) {
    ujson e = entry("7.2.0");
    e["size"] = size;
    EXPECT_EQ(refusal_of([&] { verify_feed(feed(e), "windows-x64"); }), "Tamanho inválido no canal de atualização.")
        << size.dump();
  }
  EXPECT_EQ(refusal_of([&] { verify_feed(std::string(65537, ' '), "windows-x64"); }),
            "Canal de atualização maior que o permitido.");

  const auto record = verify_feed("\xEF\xBB\xBF" + feed(upper), "windows-x64");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (ujson{{"version", "7.2.0"}, {"url", base + "7.2.0"}, {"sha256", sha}, {"size", 10}, {"platform", "windows-x64"}}));
  ujson big = entry("01.002.3");
  big["size"] = 8589934592LL;
  EXPECT_EQ((*verify_feed(feed(big), "windows-x64"))["version"], "01.002.3");
  EXPECT_FALSE(verify_feed(R"({"schema":2.0,"channel":"stable","releases":{"windows-x64":null}})", "windows-x64"));
  EXPECT_FALSE(verify_feed(R"({"schema":2,"channel":"stable","releases":{}})", "windows-x64"));
  // UTF-16 text with its byte-order mark.
  const std::string utf8 = feed(entry("7.2.0"));
  std::string utf16 = "\xFF\xFE";
  for (char c : utf8) utf16 += c, utf16 += '\0';
  EXPECT_TRUE(verify_feed(utf16, "windows-x64"));
}

TEST(UpdateFeed, TheOfferIsReadWithoutRedirectsAndWithinItsBound) {
  UpdateWorld world;
  world.server().set_feed(404, "");
  auto [none, raw] = fetch_offer();
  EXPECT_FALSE(none);
  EXPECT_TRUE(raw.empty());

  detail::set_machine_name("aarch64");
  EXPECT_EQ(refusal_of([] { fetch_offer(); }), "");  // still a 404: no platform question
  world.server().set_feed(200, R"({"schema":2,"channel":"stable","releases":{}})");
  EXPECT_EQ(refusal_of([] { fetch_offer(); }), "Atualização automática disponível apenas para x64.");
  detail::set_machine_name(std::nullopt);

  struct Case {
    int status;
    std::string body;
    std::map<std::string, std::string> headers;
    std::string message;
  };
  const std::vector<Case> cases = {
      {500, "erro", {}, "Não foi possível consultar o canal (HTTP 500)."},
      {204, "", {}, "Servidor de atualizações respondeu 204."},
      {302, "", {{"location", "https://127.0.0.2/feed"}}, "O servidor de atualizações redirecionou o pedido."},
      {302, "", {}, "Não foi possível consultar o canal (HTTP 302)."},
      {200, std::string(65537, ' '), {}, "Resposta do canal excede o limite permitido."},
      {200, std::string(65536, ' '), {}, "Canal de atualização inválido."},  // read whole, then judged
  };
  for (const Case& c : cases) {
    world.server().set_feed(c.status, c.body, c.headers);
    EXPECT_EQ(refusal_of([] { fetch_offer(); }), c.message) << c.status;
  }
  world.server().publish("7.0.0", "pacote");
  auto [older, bytes] = fetch_offer();
  ASSERT_TRUE(older);  // an older release is still returned: the callers compare
  EXPECT_EQ((*older)["version"], "7.0.0");
  EXPECT_EQ(bytes, world.server().feed_body_for("7.0.0", "pacote"));

  testing::ScopedEnv nowhere("QUORVEL_V2_UPDATE_SERVER_URL", "http://127.0.0.1:1");
  EXPECT_EQ(refusal_of([] { fetch_offer(); }), "Não foi possível conectar ao canal de atualizações.");
}

TEST(UpdateFeed, TheServerAddressIsHttpsOrLoopback) {
  for (const char* ok : {"https://atualizacoes.exemplo.invalid", "http://127.0.0.2:9000", "http://localhost:1/"}) {
    testing::ScopedEnv env("QUORVEL_V2_UPDATE_SERVER_URL", ok);
    EXPECT_NO_THROW(feed_url()) << ok;
  }
  for (const char* bad : {"http://atualizacoes.exemplo.invalid", "ftp://127.0.0.1", "https://user@host.invalid"}) {
    testing::ScopedEnv env("QUORVEL_V2_UPDATE_SERVER_URL", bad);
    EXPECT_THROW(feed_url(), UpdateError) << bad;
  }
  testing::ScopedEnv env("QUORVEL_V2_UPDATE_SERVER_URL", nullptr);
  EXPECT_EQ(feed_url(), std::string(DEFAULT_UPDATE_SERVER_URL) + "/updates/latest.php");
}

// A feed that trickles, a part every 200 ms (never a 10-s stall), is given up
// at its read's bound in all (60 s; 1.5 s here), in the channel's words, and
// not read for as long as the release server sends it (30 s).
TEST(UpdateFeed, AFeedThatTricklesIsGivenUpAtItsBoundInAll) {
  UpdateWorld world;
  const auto seen = std::make_shared<testing::SteadySend>();
  const std::string feed = world.server().feed_body_for("7.2.0", "pacote");
  world.server().feed = [&, seen](http::Request&) {
    return testing::steady_answer(feed + std::string(6000, ' '), 150, std::chrono::milliseconds(200), seen,
                                  "application/json");
  };
  detail::set_feed_read_bound(std::chrono::milliseconds(1500));
  auto read = std::async(std::launch::async, [] { return refusal_of([] { fetch_offer(); }); });
  const bool ended = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  const std::string told = read.get();
  detail::set_feed_read_bound(std::nullopt);
  EXPECT_TRUE(ended) << "the feed was read for as long as it trickled";
  EXPECT_EQ(told, "Não foi possível conectar ao canal de atualizações.");
  EXPECT_FALSE(seen->whole.load());
  EXPECT_EQ(feed_read_bound(), std::chrono::seconds(60));
}

}  // namespace
}  // namespace quorvel::update
