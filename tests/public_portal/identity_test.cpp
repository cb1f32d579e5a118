// Professional identification against the cache of active professionals,
// the PBF sign-in with its limits, challenge and audit rows, the session
// settings and NIS masking.
#include "public_portal/identity.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "auth/person_keys.hpp"
#include "public_portal/sessions.hpp"
#include "portal_fixture.hpp"
#include "support/at_once.hpp"

namespace pp = quorvel::public_portal;
namespace db = quorvel::db;
namespace auth = quorvel::auth;
using Json = nlohmann::ordered_json;

namespace {

// These tests sign professionals in against a cache table filled afresh before each test. An
// attempt passes the honeypot, the address limit, the challenge, the data checks and the CPF
// lockout before the name is compared, and each stage refuses with its own code. Results are
// checked both in the returned code and in what is left behind: attempt counters, audit rows and
// the session. The challenge is off by default, so only the test that needs it has to solve one.
class Identidade : public quorvel::testing::PortalDb {
protected:
  void SetUp() override {
    PortalDb::SetUp();
    db::execute("DELETE FROM public.profissionais_ativos_cache");
    db::execute("DELETE FROM public.quorvel_usuario_log");
    // Ids 10 and 12 share one CPF under different names, which lets the tests check which row is
    // chosen. The third row has only a social name, with uneven blanks.
    profissional("cidadea", 10, "12345678909", "José da Silva", "", "700000000000001");
    profissional("cidadea", 12, "12345678909", "Outro Nome", "Ana Maria Lopes", "1234");
    profissional("cidadea", 20, "11144477735", "", "Beatriz  Souza ", "");
    setting("captcha_publico_ativo", "0");
  }
  static void profissional(const std::string& base, long long id, const std::string& cpf, const std::string& civil,
                           const std::string& social, const std::string& cns) {
    // The row holds the CPF only as a hash and a mask, and the hash also takes the base, so
    // lookups must hash with the same base.
    db::execute("INSERT INTO public.profissionais_ativos_cache (base, prof_id, cpf_hash, nome_civil, nome_social, cns, "
                "cpf_mascara, lotacoes) VALUES ($1, $2, $3, $4, $5, $6, $7, '[]'::jsonb)",
                {db::safe_base_suffix(base), id, auth::cpf_hash(Json(base), Json(cpf)), civil, social, cns,
                 auth::cpf_mascara(Json(cpf))});
  }
};

TEST(IdentidadeNomes, NormalisedWholeNamesMustBeEqual) {
  // Accents and case are dropped, apostrophes and hyphens become blanks, and runs of blanks shrink
  // to one.
  EXPECT_EQ(pp::normalizar_nome("JOSÉ  D'Ávila-Lopes"), "jose d avila lopes");
  EXPECT_EQ(pp::normalizar_nome(nullptr), "");
  // Names must match as a whole and in order; a missing "da", swapped words or an initial all
  // fail. A single word fails even when it equals the registered one.
  const struct {
    const char* digitado;
    const char* cadastrado;
    bool confere;
  } cases[] = {
      {"JOSÉ DA  SILVA", "José da Silva", true},   {"Ana Maria-Lopes", "Ana Maria Lopes", true},
      {"  ana   maria lopes ", "ANA MARIA LOPES", true}, {"Maria Silva", "Maria da Silva", false},
      {"Silva Maria", "Maria Silva", false},     {"Maria", "Maria", false},
      {"Maria S", "Maria Silva", false},         {"Çábio Ñúñez", "Cabio Nunez", true},
  };
  for (const auto& c : cases) EXPECT_EQ(pp::nomes_conferem(c.digitado, {Json(c.cadastrado)}), c.confere) << c.digitado;
  // Empty and null candidates are passed over, and one match among the rest is enough.
  EXPECT_TRUE(pp::nomes_conferem("Ana Lima", {Json(""), Json(nullptr), Json("Ana Lima")}));
}

TEST(IdentidadeNomes, NisMaskAndSessionSettingsBounds) {
  EXPECT_EQ(pp::mascarar_nis(""), "");
  EXPECT_EQ(pp::mascarar_nis("a-b"), "");
  EXPECT_EQ(pp::mascarar_nis("123"), "123");
  // Only digits count: the 11 digits become 7 asterisks and the last four. Up to four digits there
  // would be nothing to hide, as "123" shows.
  EXPECT_EQ(pp::mascarar_nis("123.45678.90-1"), "*******8901");
  EXPECT_EQ(auth::cpf_mascara("123.456.789-09"), "***.456.789-**");
  // A CPF without exactly 11 digits is masked completely, so a mistyped one does not leak into a
  // log.
  EXPECT_EQ(auth::cpf_mascara("1234567890"), "***.***.***-**");
  // The check digits must be right, so 12345678900 fails where ...09 passes. Eleven equal digits
  // are refused although their check digits do add up.
  const struct {
    const char* cpf;
    bool valido;
  } cpfs[] = {{"123.456.789-09", true}, {"11144477735", true}, {"12345678900", false},
              {"11111111111", false},   {"1234567890", false}, {"529.982.247-25", true}};
  for (const auto& c : cpfs) EXPECT_EQ(auth::cpf_valido(c.cpf), c.valido) << c.cpf;
}

TEST_F(Identidade, SessionSettingsAreClampedOrDefaulted) {
  // Numbers outside the range move to its nearest end, while unreadable text gives the default.
  // For example 48 hours becomes 24, 300 minutes becomes 240 (14400 s), and "muitas" gives 8 hours
  // (28800 s).
  const struct {
    const char* chave;
    const char* valor;
    // Each row carries the reader for its own setting, so one loop covers all three.
    long long (*leitor)();
    long long esperado;
  } cases[] = {
      {"pbf_sessao_horas", "0", pp::validade_da_sessao_pbf_s, 3600},
      {"pbf_sessao_horas", "48", pp::validade_da_sessao_pbf_s, 24 * 3600},
      {"pbf_sessao_horas", "8.5", pp::validade_da_sessao_pbf_s, 28800},
      {"pbf_sessao_horas", "muitas", pp::validade_da_sessao_pbf_s, 28800},
      {"pbf_sessao_inatividade_min", "1", pp::inatividade_da_sessao_pbf_s, 300},
      {"pbf_sessao_inatividade_min", "300", pp::inatividade_da_sessao_pbf_s, 14400},
      {"pbf_sessao_inatividade_min", "", pp::inatividade_da_sessao_pbf_s, 1800},
      {"tv_verificacao_horas", "100", pp::verificacao_da_tv_s, 72 * 3600},
      {"tv_verificacao_horas", "-3", pp::verificacao_da_tv_s, 3600},
  };
  for (const auto& c : cases) {
    setting(c.chave, c.valor);
    EXPECT_EQ(c.leitor(), c.esperado) << c.chave << "=" << c.valor;
  }
}

TEST_F(Identidade, CheckAgainstTheCache) {
  const struct {
    const char* nome;
    const char* cpf;
    long long prof_id;  // 0: none
    const char* exibido;
  } cases[] = {
      {"JOSE DA SILVA", "123.456.789-09", 10, "José da Silva"},
      {"Ana Maria-Lopes", "12345678909", 12, "Outro Nome"},  // social name; civil shown
      {"Outro  Nome", "12345678909", 12, "Outro Nome"},      // higher id first
      {"Beatriz Souza", "11144477735", 20, "Beatriz Souza"},  // no civil name: the social one, blanks folded
      {"José Silva", "12345678909", 0, ""},
      {"José da Silva", "11144477735", 0, ""},
      {"José da Silva", "1234567890", 0, ""},
  };
  for (const auto& c : cases) {
    const auto r = pp::conferir_profissional("cidadea", c.nome, c.cpf);
    // No match is mapped to 0, the value the table uses for a refusal.
    EXPECT_EQ(r ? (*r)["prof_id"].get<long long>() : 0, c.prof_id) << c.nome;
    if (r) {
      EXPECT_EQ((*r)["nome"], c.exibido);
      // The CPF comes back as bare digits whatever punctuation was typed.
      EXPECT_EQ((*r)["cpf"], auth::digitos(c.cpf));
    }
  }
  EXPECT_FALSE(pp::conferir_profissional("cidadeb", "José da Silva", "12345678909"));  // per client

  const std::string h = auth::cpf_hash("cidadea", "12345678909");
  EXPECT_EQ(pp::profissional_com_lotacao_ativa("cidadea", 10, h), true);
  // The id and the hash must belong to the same row; professional 20 exists but has another CPF.
  EXPECT_EQ(pp::profissional_com_lotacao_ativa("cidadea", 20, h), false);
  // An unusable id or an empty hash gives plain false even when details are requested, so a caller
  // must handle both shapes.
  EXPECT_EQ(pp::profissional_com_lotacao_ativa("cidadea", "abc", h, true), false);
  EXPECT_EQ(pp::profissional_com_lotacao_ativa("cidadea", 10, "", true), false);
  EXPECT_EQ(pp::profissional_com_lotacao_ativa("cidadea", 10, h, true), (Json{{"ativa", true}, {"cns", "700000000000001"}}));
  // The stored CNS "1234" is not a full number and is returned blank, while the person still
  // counts as active.
  EXPECT_EQ(pp::profissional_com_lotacao_ativa("cidadea", 12, h, true), (Json{{"ativa", true}, {"cns", ""}}));
  EXPECT_EQ(pp::profissional_com_lotacao_ativa("cidadea", 99, h, true), (Json{{"ativa", false}, {"cns", ""}}));

  // With the table gone the lookup must report that it is unavailable, not that the person does
  // not match.
  own_->exec("ALTER TABLE public.profissionais_ativos_cache RENAME TO profissionais_fora");
  EXPECT_EQ(codigo([] { pp::conferir_profissional("cidadea", "José da Silva", "12345678909"); }), "indisponivel");
  EXPECT_EQ(codigo([&] { pp::profissional_com_lotacao_ativa("cidadea", 10, h); }), "indisponivel");
  own_->exec("ALTER TABLE public.profissionais_fora RENAME TO profissionais_ativos_cache");
}

TEST_F(Identidade, SignInRefusalsInTheirOrder) {
  // A honeypot field holding only blanks counts as empty, so this sign-in is accepted.
  const Json bom = {{"cpf", "123.456.789-09"}, {"nome", "José da Silva"}, {"website", "   "}};
  // All five attempts come from one address, and the counts checked after the loop depend on these
  // rows.
  const struct {
    const char* nome;
    Json dados;
    const char* esperado;
  } cases[] = {
      {"armadilha", {{"website", "x"}, {"cpf", "12345678909"}, {"nome", "José da Silva"}}, "captcha_invalido/422"},
      {"cpf inválido", {{"cpf", "111.111.111-11"}, {"nome", "José da Silva"}}, "dados_invalidos/422"},
      {"uma palavra", {{"cpf", "12345678909"}, {"nome", "José"}}, "dados_invalidos/422"},
      {"não confere", {{"cpf", "11144477735"}, {"nome", "José da Silva"}}, "nao_confere/422"},
      {"confere", bom, "aceito"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(codigo([&] { pp::entrar_profissional("cidadea", c.dados, "203.0.113.7", "Agente"); }), c.esperado) << c.nome;
  }
  // The honeypot is refused before anything is counted: four attempts counted.
  EXPECT_EQ(count("SELECT contagem FROM public.publico_tentativa WHERE tipo = 'pbf_entrada_ip'"), 4);
  const auto recusa = audit_rows("pbf_recusa");
  // Only the failed identity check is audited as a refusal; malformed data and the honeypot leave
  // no such row.
  ASSERT_EQ(recusa.size(), 1u);
  EXPECT_EQ(recusa[0]["login"], "***.444.777-**");
  EXPECT_EQ(recusa[0]["detalhe"], "dados não conferem ou sem lotação ativa");
  // The refusal row leaves the name empty, whereas the accepted entry stores the registered one.
  EXPECT_EQ(recusa[0]["nome"], "");
  EXPECT_EQ(recusa[0]["cliente"], "Cidade A");
  EXPECT_EQ(recusa[0]["pagina"], "VUR id Ovave (consulta pública)");
  const auto entrada = audit_rows("pbf_entrada");
  ASSERT_EQ(entrada.size(), 1u);
  EXPECT_EQ(entrada[0]["nome"], "José da Silva");
  EXPECT_EQ(entrada[0]["detalhe"], "sessão aberta");
  // Turning the whole row into text searches every column at once for an unmasked CPF.
  EXPECT_EQ(count("SELECT COUNT(*) FROM public.quorvel_usuario_log WHERE row_to_json(quorvel_usuario_log)::text "
                  "LIKE '%12345678909%' OR row_to_json(quorvel_usuario_log)::text LIKE '%11144477735%'"),
            0);

  const Json r = pp::entrar_profissional("cidadea", bom, "203.0.113.7");
  EXPECT_EQ(r["validade_s"], 28800);
  EXPECT_EQ(r["profissional"], (Json{{"nome", "José da Silva"}, {"cpf_mascara", "***.456.789-**"}}));
  // The returned token must open a session that points back to the professional by id, as text,
  // and by CPF hash.
  const auto s = pp::sessao_valida(pp::TIPO_PBF, "cidadea", r["token"]);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["pessoa_ref"], "10");
  EXPECT_EQ((*s)["cpf_hash"], auth::cpf_hash("cidadea", "12345678909"));
  EXPECT_EQ((*s)["inativa_apos_s"], 1800);
}

TEST_F(Identidade, CpfLockoutAfterFourFailuresAndAResetOnSuccess) {
  const Json errado = {{"cpf", "12345678909"}, {"nome", "Nome Errado"}};
  // Each failure comes from a new address, so what locks is the count for the CPF and not the one
  // for the address.
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(codigo([&] { pp::entrar_profissional("cidadea", errado, "203.0.113." + std::to_string(i)); }),
              "nao_confere/422")
        << i;
  }
  try {
    // The name is right this time; during the lockout even that is refused.
    pp::entrar_profissional("cidadea", {{"cpf", "12345678909"}, {"nome", "José da Silva"}}, "203.0.113.9");
    ADD_FAILURE();
  } catch (const pp::Recusa& r) {
    EXPECT_EQ(r.codigo(), "limite_excedido");
    EXPECT_EQ(r.status(), 429);
    // The lockout lasts 900 s, with a second of slack for the time the test itself takes.
    EXPECT_GE(r.espera(), 899);
    EXPECT_LE(r.espera(), 901);
  }
  EXPECT_EQ(audit_rows("pbf_recusa").size(), 5u);  // the locked attempt did not look the identity up
  // Another CPF: a success clears its earlier failures.
  const Json outro_errado = {{"cpf", "11144477735"}, {"nome", "Nome Errado"}};
  EXPECT_EQ(codigo([&] { pp::entrar_profissional("cidadea", outro_errado, "198.51.100.1"); }), "nao_confere/422");
  EXPECT_EQ(codigo([&] { pp::entrar_profissional("cidadea", {{"cpf", "11144477735"}, {"nome", "Beatriz Souza"}}, "198.51.100.1"); }),
            "aceito");
  // The one row left belongs to the first CPF. The success removed the row of the second.
  EXPECT_EQ(count("SELECT COUNT(*) FROM public.publico_tentativa WHERE tipo = 'pbf_entrada_falha_cpf'"), 1);
}

// 64 wrong names for one CPF released at once from 64 addresses: the 4
// failures allowed and the fifth, whose failure starts the lockout, are
// checked, as five tries in a row are; the other 59 are refused unchecked.
TEST_F(Identidade, OneCpfFromManyAddressesAtOnceMeetsTheBoundOfTriesInARow) {
  const Json errado = {{"cpf", "12345678909"}, {"nome", "Nome Errado"}};
  const auto answers = quorvel::testing::at_once(64, [&](int i) {
    return codigo([&] { pp::entrar_profissional("cidadea", errado, "198.51.100." + std::to_string(i + 1)); });
  });
  // 5 + 59 = 64, so every attempt is accounted for. If counting and checking were separate steps,
  // more than five could slip through together.
  EXPECT_EQ(quorvel::testing::answered(answers, "nao_confere/422"), 5);
  EXPECT_EQ(quorvel::testing::answered(answers, "limite_excedido/429"), 59);
  EXPECT_EQ(audit_rows("pbf_recusa").size(), 5u);
  // Refused attempts do not raise the counter, which stays at 5.
  EXPECT_EQ(count("SELECT contagem FROM public.publico_tentativa WHERE tipo = 'pbf_entrada_falha_cpf'"), 5);
}

TEST_F(Identidade, SignInWithTheChallengeAndTheAddressLimitByItsSlash64) {
  setting("captcha_publico_ativo", "1");
  setting("captcha_publico_bits", "12");
  // The sign-in takes no time argument, so the challenge must be dated by the real clock.
  const double agora = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Issued five seconds in the past, it has already passed the one-second minimum wait.
  Json d = pp::emitir_desafio("pbf", "cidadea", std::nullopt, agora - 5);
  Json dados = {{"cpf", "12345678909"}, {"nome", "José da Silva"}, {"captcha", d["desafio"]},
                {"captcha_nonce", std::to_string(pp::resolver_desafio(d["sal"], d["bits"]))}};
  EXPECT_EQ(codigo([&] { pp::entrar_profissional("cidadea", dados, "2001:db8:1:2::1"); }), "aceito");
  EXPECT_EQ(codigo([&] { pp::entrar_profissional("cidadea", dados, "2001:db8:1:2::1"); }), "captcha_usado/422");
  // The name is missing too, yet the answer is about the challenge, because that is checked before
  // the data.
  EXPECT_EQ(codigo([&] { pp::entrar_profissional("cidadea", {{"cpf", "12345678909"}}, "2001:db8:1:2::1"); }),
            "captcha_ausente/422");
  // Three attempts from this /64 are already counted, including the two refused over the
  // challenge, so a limit of 3 is used up.
  setting("limite_publico_pbf_entrada_ip", "3,600,600");
  // A fourth attempt from another address of the same /64 is over the limit.
  EXPECT_EQ(codigo([&] { pp::entrar_profissional("cidadea", dados, "2001:db8:1:2:ffff::9"); }), "limite_excedido/429");
  // The neighbouring /64 has its own count, so this attempt gets past the limit and fails only on
  // the spent challenge.
  EXPECT_EQ(codigo([&] { pp::entrar_profissional("cidadea", dados, "2001:db8:1:3::1"); }), "captcha_usado/422");
}

}  // namespace
