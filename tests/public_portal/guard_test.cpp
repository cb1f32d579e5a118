// Guard settings, the lookup hash, the address under which attempts are
// counted and the body limit of public routes.
#include "public_portal/guard.hpp"

#include <gtest/gtest.h>

#include "portal_fixture.hpp"

namespace pp = quorvel::public_portal;
namespace http = quorvel::http;

namespace {

// These tests cover how stored settings steer the public routes: the challenge switch and
// difficulty, the attempt limits and the trusted proxies. Tests on this fixture write a setting
// and then read it back through the guard functions, while the GuardaSemBanco tests need no
// database and check pure functions. Most cases are tables that pair a stored text with the value
// in force, including malformed text, which must fall back to a defined value and not fail.
class Guarda : public quorvel::testing::PortalDb {};

TEST_F(Guarda, ChallengeSwitchAndDifficultyReadTheStore) {
  // Blanks are trimmed but case matters: "off" switches the challenge off, while "OFF" and "False"
  // leave it on, as does an empty value.
  const struct {
    const char* stored;
    bool on;
  } switches[] = {{"não", false}, {"  off ", false}, {"0", false}, {"nao", false}, {"false", false},
                  {"OFF", true},  {"False", true},   {"sim", true}, {"", true}};
  for (const auto& c : switches) {
    setting("captcha_publico_ativo", c.stored);
    EXPECT_EQ(pp::captcha_ativo(), c.on) << c.stored;
  }
  // Integers are held between 12 and 24, so 30 gives 24 and 5 gives 12. Text that is not a number
  // gives the default of 18.
  const struct {
    const char* stored;
    int bits;
  } bits[] = {{"30", 24}, {"5", 12}, {"20", 20}, {" 16 ", 16}, {"18.5", 18}, {"muitos", 18}, {"", 18}};
  for (const auto& c : bits) {
    setting("captcha_publico_bits", c.stored);
    EXPECT_EQ(pp::bits_configurados(), c.bits) << c.stored;
  }
}

TEST_F(Guarda, LimitOverridesNeedThreePositiveIntegers) {
  // An override is taken whole or not at all. One bad, missing or extra number restores all three
  // defaults, so "20,300" does not yield a limit of 20.
  const struct {
    const char* stored;
    pp::Limite expected;
  } cases[] = {{"20 , 300 , 600", {20, 300, 600}}, {"20,300", {10, 600, 900}},       {"20,0,600", {10, 600, 900}},
               {"20,300,600,1", {10, 600, 900}},   {"20;300;600", {10, 600, 900}},   {"-1,300,600", {10, 600, 900}},
               {"", {10, 600, 900}}};
  for (const auto& c : cases) {
    setting("limite_publico_agenda_ip", c.stored);
    EXPECT_EQ(pp::limites_de("agenda_ip"), c.expected) << c.stored;
  }
  // Without an override each name has its own defaults.
  EXPECT_EQ(pp::limites_de("pbf_entrada_ip"), (pp::Limite{30, 600, 600}));
  EXPECT_EQ(pp::limites_de("tv_entrada_falha_cpf"), (pp::Limite{5, 900, 900}));
  EXPECT_EQ(pp::LIMITES_PADRAO().size(), 16u);
  // An unknown name throws, so a mistyped limit cannot pass as unlimited.
  EXPECT_THROW(pp::limites_de("desconhecido"), std::out_of_range);
}

TEST_F(Guarda, SettingsAreCachedForThirtySeconds) {
  setting("captcha_publico_bits", "20");
  namespace st = quorvel::settings;
  EXPECT_EQ(st::cached_config_value("captcha_publico_bits", "18", 1000.0), "20");
  // This write goes straight to the store and leaves the cached 20 in place, unlike the fixture's
  // setting, whose changes the other tests see at once.
  st::set_config_value("captcha_publico_bits", "22");
  EXPECT_EQ(st::cached_config_value("captcha_publico_bits", "18", 1029.9), "20");
  // The entry read at 1000.0 still serves at 1029.9 and is read again at exactly 30 s.
  EXPECT_EQ(st::cached_config_value("captcha_publico_bits", "18", 1030.0), "22");
}

TEST_F(Guarda, TrustedProxiesComeFromTheStoreAndTheAddressFollowsThem) {
  // A null value removes the variable for this scope, so the store decides until the override at
  // the end of the test.
  quorvel::testing::ScopedEnv sem_override("QUORVEL_V2_TRUSTED_PROXIES", nullptr);
  auto pedido = [](const char* peer, const char* xff, const char* proto = nullptr) {
    http::Request r;
    r.peer_address = peer;
    if (xff) r.headers.add("X-Forwarded-For", xff);
    if (proto) r.headers.add("X-Forwarded-Proto", proto);
    return r;
  };
  EXPECT_EQ(pp::ip_do_cliente(pedido("127.0.0.1", "203.0.113.7")), "203.0.113.7");  // default: loopback trusted
  setting("proxies_confiaveis", "10.0.0.0/8, nenhuma, 192.168.0.1");
  EXPECT_EQ(pp::ip_do_cliente(pedido("10.9.8.7", "203.0.113.7")), "203.0.113.7");
  EXPECT_EQ(pp::ip_do_cliente(pedido("127.0.0.1", "203.0.113.7")), "127.0.0.1");
  EXPECT_TRUE(pp::https_da_requisicao(pedido("192.168.0.1", nullptr, "HTTPS")));
  // A list with no usable entry trusts nobody; it does not fall back to loopback.
  setting("proxies_confiaveis", "nada, também nada");
  EXPECT_EQ(pp::ip_do_cliente(pedido("127.0.0.1", "203.0.113.7")), "127.0.0.1");
  EXPECT_FALSE(pp::https_da_requisicao(pedido("127.0.0.1", nullptr, "https")));
  setting("proxies_confiaveis", "");
  // An empty setting brings the loopback default back, and the forwarded IPv6 address is returned
  // in its short lower-case form.
  EXPECT_EQ(pp::ip_do_cliente(pedido("::1", "2001:DB8:0:0:0:0:0:1")), "2001:db8::1");
  // The installation's environment override wins over the store.
  quorvel::testing::ScopedEnv nenhum("QUORVEL_V2_TRUSTED_PROXIES", "");
  EXPECT_EQ(pp::ip_do_cliente(pedido("127.0.0.1", "203.0.113.7")), "127.0.0.1");
}

TEST_F(Guarda, LookupHashIsKeyedAndLabelled) {
  const std::string h = pp::chave_hash("ip", "203.0.113.7");
  EXPECT_EQ(h.size(), 40u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(h, pp::chave_hash("ip", "203.0.113.7"));
  // The label is part of the hash, so the same text under another label cannot be matched to it.
  EXPECT_NE(h, pp::chave_hash("cpf", "203.0.113.7"));
  quorvel::testing::ScopedEnv outro("QUORVEL_V2_SECRET_KEY", "outro-segredo");
  // Changing the secret changes every hash, so rows counted under the old key are no longer found.
  EXPECT_NE(h, pp::chave_hash("ip", "203.0.113.7"));
}

TEST(GuardaSemBanco, AddressesAreCountedWithIpv6ByTheirSlash64) {
  const struct {
    const char* ip;
    const char* counted;
  } cases[] = {{"203.0.113.7", "203.0.113.7"},
               {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
               {"2001:db8:1:2::9", "2001:db8:1:2::/64"},
               {"::1", "::/64"},
               {"::ffff:203.0.113.7", "203.0.113.7"},  // the same host as its IPv4 form
               {"", ""},
               {"nome", "nome"}};
  // Addresses that share their first 64 bits share one count. Text that is not an address comes
  // back unchanged.
  for (const auto& c : cases) EXPECT_EQ(pp::endereco_de_contagem(c.ip), c.counted) << c.ip;
}

TEST(GuardaSemBanco, PublicRoutesTakeSixtyFourKibibytes) {
  http::RouteGroup grupo("", {});
  auto rota = [](const char* pattern, std::uint64_t limit = 0) {
    http::Route r({"POST"}, pattern, [](http::Request&) { return http::Response::empty(); });
    r.max_body_bytes = limit;
    return r;
  };
  // A limit of 0 means that the route sets none. Public routes get 65536, a larger limit (1u <<
  // 20) is cut to it and a smaller one (1024) is kept. Of the panel routes only the professional
  // sign-in is treated as public.
  grupo.routes = {rota("/a/{token}/identificar"), rota("/agenda/{token}/solicitar", 1u << 20),
                  rota("/pbf/{codigo}", 1024), rota("/api/pec-assistente/identificar"), rota("/tv/{token}/entrar"),
                  rota("/painel/pbf_saude/profissional/entrar"), rota("/painel/agenda/salvar"), rota("/login/new_login")};
  pp::limitar_corpos_publicos(grupo);
  const std::uint64_t expected[] = {65536, 65536, 1024, 65536, 65536, 65536, 0, 0};
  for (size_t i = 0; i < grupo.routes.size(); ++i) {
    EXPECT_EQ(grupo.routes[i].max_body_bytes, expected[i]) << grupo.routes[i].pattern;
  }
}

TEST(GuardaSemBanco, RefusalAnswer) {
  const pp::Recusa r("limite_excedido", "Muitas tentativas.", 429, 900);
  const auto a = r.resposta();
  EXPECT_EQ(a.status, 429);
  // The wait travels in the body as espera, so the page can tell the visitor how long to hold off.
  EXPECT_EQ(nlohmann::ordered_json::parse(a.body),
            (nlohmann::ordered_json{{"status", false}, {"codigo", "limite_excedido"}, {"message", "Muitas tentativas."}, {"espera", 900}}));
  EXPECT_STREQ(pp::Recusa("x", "m").what(), "m");
  // Without an explicit status a refusal answers 422.
  EXPECT_EQ(pp::Recusa("x", "m").status(), 422);
}

}  // namespace
