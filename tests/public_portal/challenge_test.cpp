// The proof-of-work challenge: issue, check, expiry, single use (also under
// two simultaneous checks), the registry's failure and its clean-up.
#include "public_portal/challenge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/user_error.hpp"
#include "platform/digest.hpp"
#include "portal_fixture.hpp"

namespace pp = quorvel::public_portal;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;

namespace {

// These tests run the challenge through its life: issue, solve, check, spend and clean up. Times
// are passed in as numbers, so expiry and the minimum wait are tested without sleeping. A check
// that accepts records the token's use in public.publico_captcha_uso, and the refusals tested here
// leave that table empty, so several tests count its rows. The difficulty is set to 12 bits before
// each test, which keeps solving quick.
class Desafio : public quorvel::testing::PortalDb {
protected:
  void SetUp() override {
    PortalDb::SetUp();
    setting("captcha_publico_bits", "12");
  }
  // An issued challenge and its smallest solution.
  static std::pair<Json, Json> resolvido(double t0 = 1000000.0, const std::string& ctx = "pbf",
                                         const std::string& base = "cidadea") {
    // Without an explicit difficulty the configured 12 bits apply. The nonce is sent as text, as a
    // form field would be.
    Json d = pp::emitir_desafio(ctx, base, std::nullopt, t0);
    const long long n = pp::resolver_desafio(d["sal"], d["bits"]);
    return {d, Json{{"captcha", d["desafio"]}, {"captcha_nonce", std::to_string(n)}}};
  }
  static Json carga(const Json& d) {
    const std::string t = d["desafio"];
    return Json::parse(*pp::detail::_b64_para_bytes(t.substr(0, t.find('.'))));
  }
};

TEST_F(Desafio, IssuedTokenCarriesItsPayloadInOrder) {
  const Json d = pp::emitir_desafio("agenda", "São_José", 40, 1000.7);
  // The 40 bits asked for are cut to 24. The expiry is the whole second of issue plus 300: 1000.7
  // becomes 1000, and 1000 + 300 = 1300.
  EXPECT_EQ(d["bits"], 24);
  EXPECT_EQ(d["expira_em"], 1300);
  EXPECT_EQ(d["espera_minima"], 1);
  std::vector<std::string> campos;
  for (auto it = d.begin(); it != d.end(); ++it) campos.push_back(it.key());
  EXPECT_EQ(campos, (std::vector<std::string>{"desafio", "sal", "bits", "expira_em", "espera_minima"}));
  const std::string t = d["desafio"];
  const std::string bytes = *pp::detail::_b64_para_bytes(t.substr(0, t.find('.')));
  EXPECT_EQ(bytes.find("\"base\":\"_S\\u00e3o_Jos\\u00e9\",\"bits\":24,\"ctx\":\"agenda\",\"exp\":1300,\"id\":\""), 1u)
      << bytes;
  const Json c = Json::parse(bytes);
  std::vector<std::string> membros;
  for (auto it = c.begin(); it != c.end(); ++it) membros.push_back(it.key());
  EXPECT_EQ(membros, (std::vector<std::string>{"base", "bits", "ctx", "exp", "id", "sal", "t0", "v"}));
  EXPECT_EQ(c["t0"], 1000);
  EXPECT_EQ(c["v"], 1);
  EXPECT_EQ(c["id"].get<std::string>().size(), 24u);
  EXPECT_EQ(c["sal"], d["sal"]);
  EXPECT_EQ(d["sal"].get<std::string>().size(), 32u);
  // The signature follows the dot. Unpadded base64 of 32 bytes takes 43 characters.
  EXPECT_EQ(t.substr(t.find('.') + 1).size(), 43u);
  // A difficulty of 0 is raised to the minimum of 12.
  EXPECT_EQ(pp::emitir_desafio("pbf", "x", 0)["bits"], 12);
  EXPECT_EQ(pp::emitir_desafio("pbf", "x")["bits"], 12);  // the configured difficulty
  EXPECT_THROW(pp::emitir_desafio("outro", "x"), quorvel::common::InvalidValue);
  EXPECT_THROW(pp::emitir_desafio("pbf", "..."), std::invalid_argument);
}

TEST_F(Desafio, ProofHashesAndTheReferenceSolver) {
  EXPECT_EQ(pp::zeros_a_esquerda(std::string(32, '\0')), 256);
  // The explicit length is needed because the bytes include NULs, at which a plain literal would
  // stop. Two zero bytes give 16 bits and 0x3f (00111111) gives 2 more, hence 18.
  EXPECT_EQ(pp::zeros_a_esquerda(std::string("\x00\x00\x3f\xff", 4)), 18);
  EXPECT_EQ(pp::zeros_a_esquerda(std::string("\x80\x00", 2)), 0);
  // The proof is the SHA-256 of the salt followed directly by the nonce in decimal.
  EXPECT_EQ(pp::hash_da_prova("ab", 12), quorvel::digest::sha256("ab12"));
  const long long n = pp::resolver_desafio("abc", 8);
  EXPECT_GE(pp::zeros_a_esquerda(pp::hash_da_prova("abc", n)), 8);
  // Every lower nonce must fail, which proves the solver returns the smallest solution and not
  // just a valid one.
  for (long long i = 0; i < n; ++i) EXPECT_LT(pp::zeros_a_esquerda(pp::hash_da_prova("abc", i)), 8);
  try {
    // With a limit of 0 attempts the solver must give up by throwing instead of returning a nonce
    // that proves nothing.
    pp::resolver_desafio("abc", 8, 0);
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Prova não encontrada no limite de tentativas.");
  }
}

TEST_F(Desafio, CheckRefusesEachFaultWithItsCode) {
  auto [d, campos] = resolvido();
  const std::string token = d["desafio"];
  const std::string nonce = campos["captcha_nonce"];
  // Swaps one character for a different one, so the token always changes. The signature case
  // alters the last but one character because the final one of 43 carries only 4 significant bits,
  // and a change there might decode to the same bytes.
  const auto alterado = [&](size_t pos) {
    std::string t = token;
    t[pos] = t[pos] == 'A' ? 'B' : 'A';
    return t;
  };
  // Looks for a nonce that really fails the 12 bits instead of assuming that 0 does, since 0 could
  // happen to solve the salt.
  long long sem_solucao = 0;
  while (pp::zeros_a_esquerda(pp::hash_da_prova(d["sal"].get<std::string>(), sem_solucao)) >= 12) ++sem_solucao;
  // All rows share one token, issued at 1000000 and expiring at 1000300. The 13-digit nonce has
  // the right value and is refused for its length: a nonce of 4 digits gets 7 + 2 zeros in front.
  // The late row uses "_cidadea" and still reaches the expiry check, so the prefixed base counts
  // as the same one.
  const struct {
    const char* nome;
    Json campos;
    const char* ctx;
    const char* base;
    double agora;
    const char* esperado;
  } cases[] = {
      {"sem campos", Json::object(), "pbf", "cidadea", 1000010, "captcha_ausente/422"},
      {"nonce em branco", {{"captcha", token}, {"captcha_nonce", "   "}}, "pbf", "cidadea", 1000010, "captcha_ausente/422"},
      {"token falso", {{"captcha", false}, {"captcha_nonce", nonce}}, "pbf", "cidadea", 1000010, "captcha_ausente/422"},
      {"sem ponto", {{"captcha", token.substr(0, token.find('.'))}, {"captcha_nonce", nonce}}, "pbf", "cidadea", 1000010, "captcha_invalido/422"},
      {"carga alterada", {{"captcha", alterado(3)}, {"captcha_nonce", nonce}}, "pbf", "cidadea", 1000010, "captcha_invalido/422"},
      {"assinatura alterada", {{"captcha", alterado(token.size() - 2)}, {"captcha_nonce", nonce}}, "pbf", "cidadea", 1000010, "captcha_invalido/422"},
      {"assinatura com =", {{"captcha", token + "="}, {"captcha_nonce", nonce}}, "pbf", "cidadea", 1000010, "captcha_invalido/422"},
      {"nonce não inteiro", {{"captcha", token}, {"captcha_nonce", "7a"}}, "pbf", "cidadea", 1000010, "captcha_invalido/422"},
      {"outro contexto", campos, "agenda", "cidadea", 1000010, "captcha_invalido/422"},
      {"outra base", campos, "pbf", "cidadeb", 1000010, "captcha_invalido/422"},
      {"depois de exp", campos, "pbf", "_cidadea", 1000300.001, "captcha_expirado/422"},
      {"cedo demais", campos, "pbf", "cidadea", 1000000.9, "captcha_rapido/422"},
      {"nonce negativo", {{"captcha", token}, {"captcha_nonce", "-5"}}, "pbf", "cidadea", 1000010, "captcha_invalido/422"},
      {"nonce de 13", {{"captcha", token}, {"captcha_nonce", "0000000" + std::string(6 - std::min<size_t>(6, nonce.size()), '0') + nonce}}, "pbf", "cidadea", 1000010, "captcha_invalido/422"},
      {"sem a prova", {{"captcha", token}, {"captcha_nonce", std::to_string(sem_solucao)}}, "pbf", "cidadea", 1000010, "captcha_invalido/422"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codigo([&] { pp::verificar_captcha(c.ctx, c.base, c.campos, c.agora); }), c.esperado) << c.nome;
  }
  // No refusal may spend the challenge; otherwise the valid solution would be rejected just below.
  EXPECT_EQ(count("SELECT COUNT(*) FROM public.publico_captcha_uso"), 0);
  // Exactly at exp, and with a padded nonce, it passes; the second time it is spent.
  EXPECT_EQ(codigo([&] {
              // Blanks around the nonce and leading zeros are tolerated, and the expiry second
              // itself is still valid.
              pp::verificar_captcha("pbf", "cidadea", Json{{"captcha", token}, {"captcha_nonce", " 00" + nonce + " "}}, 1000300);
            }),
            "aceito");
  EXPECT_EQ(codigo([&] { pp::verificar_captcha("pbf", "cidadea", campos, 1000010); }), "captcha_usado/422");
  // Once past the expiry, a spent token is reported as expired, not as used.
  EXPECT_EQ(codigo([&] { pp::verificar_captcha("pbf", "cidadea", campos, 1000301); }), "captcha_expirado/422");
}

TEST_F(Desafio, FirstSecondCountsFromTheWholeSecondAndNumbersAreReadAsText) {
  Json d = pp::emitir_desafio("pbf", "cidadea", std::nullopt, 1000.7);
  const long long n = pp::resolver_desafio(d["sal"], d["bits"]);
  // The nonce is a JSON number here, not text.
  const Json numero = {{"captcha", d["desafio"]}, {"captcha_nonce", n}};
  EXPECT_EQ(codigo([&] { pp::verificar_captcha("pbf", "cidadea", numero, 1000.9); }), "captcha_rapido/422");
  // Only 0.3 s have passed since 1000.7, but the wait counts from 1000, so 1001.0 is enough. The
  // earlier refusal did not spend the token.
  EXPECT_EQ(codigo([&] { pp::verificar_captcha("pbf", "cidadea", numero, 1001.0); }), "aceito");
}

TEST_F(Desafio, SwitchedOffTheCheckReadsNothing) {
  setting("captcha_publico_ativo", "off");
  // An empty form would be refused as captcha_ausente if the switch were on.
  EXPECT_EQ(codigo([&] { pp::verificar_captcha("pbf", "cidadea", Json::object()); }), "aceito");
  EXPECT_EQ(count("SELECT COUNT(*) FROM public.publico_captcha_uso"), 0);
}

TEST_F(Desafio, TwoSimultaneousChecksAcceptOnce) {
  for (int round = 0; round < 5; ++round) {
    auto [d, campos] = resolvido(2000000.0 + round);
    std::atomic<int> aceitos{0}, usados{0}, prontos{0};
    // The lambda takes its own copy of campos, because C++17 does not let a lambda capture a
    // structured binding directly.
    auto checar = [&, campos = campos] {
      // Each thread announces itself and spins until both have arrived, so that the two checks
      // overlap.
      prontos++;
      while (prontos.load() < 2) std::this_thread::yield();
      const std::string c = codigo([&] { pp::verificar_captcha("pbf", "cidadea", campos, 2000010.0 + round); });
      if (c == "aceito") aceitos++;
      if (c == "captcha_usado/422") usados++;
    };
    std::thread a(checar), b(checar);
    a.join();
    b.join();
    EXPECT_EQ(aceitos.load(), 1);
    // The loser must see the ordinary used refusal, not a database error.
    EXPECT_EQ(usados.load(), 1);
  }
}

TEST_F(Desafio, RegistryFailureRefusesWith503) {
  auto [d, campos] = resolvido();
  own_->exec("ALTER TABLE public.publico_captcha_uso RENAME TO publico_captcha_uso_fora");
  // The result is kept and the table renamed back before anything is asserted, so the table is
  // restored whatever code came back.
  const std::string c = codigo([&, campos = campos] { pp::verificar_captcha("pbf", "cidadea", campos, 1000010); });
  own_->exec("ALTER TABLE public.publico_captcha_uso_fora RENAME TO publico_captcha_uso");
  // When a use cannot be recorded the check refuses; accepting would let one solution serve many
  // times.
  EXPECT_EQ(c, "captcha_indisponivel/503");
}

TEST_F(Desafio, CleanUpComparesWithTheApplicationsClock) {
  // The database's clock is far ahead of the application's: against it every
  // row below would be old. Expiries are judged against the application's.
  own_->exec("INSERT INTO public.publico_captcha_uso (id, expira_em) VALUES "
             "('velho', to_timestamp(3000000 - 601)), ('recente', to_timestamp(3000000 - 599)), "
             "('futuro', NOW() + interval '1 day')");
  // The clean-up depends on a draw. Fixing it at 0 makes it run here, so the outcome does not rest
  // on chance.
  pp::detail::_definir_sorteio([](int) { return 0; });
  EXPECT_TRUE(pp::detail::_usar_uma_vez("novo", 3000300, 3000000.0));
  // The same id a second time returns false, which is how a reuse is detected.
  EXPECT_FALSE(pp::detail::_usar_uma_vez("novo", 3000300, 3000000.0));
  const auto rows = db::fetch_all("SELECT id FROM public.publico_captcha_uso ORDER BY id");
  std::vector<std::string> ids;
  for (const auto& r : rows) ids.push_back(r["id"]);
  // With the clock at 3000000, the row expired for 601 s is deleted and the one expired for 599 s
  // stays, so rows outlive their expiry by about ten minutes.
  EXPECT_EQ(ids, (std::vector<std::string>{"futuro", "novo", "recente"}));
}

}  // namespace
