// Activation codes and browser credentials: generation, the one exchange of
// a code, credential checks, revocation and the administrator's listing.
#include "assistant/activation.hpp"

#include <gtest/gtest.h>

#include "assistant_fixture.hpp"

namespace a = quorvel::assistant;
namespace db = quorvel::db;
using Json = nlohmann::ordered_json;

namespace {

// Follows an activation code from generation through its single exchange for a credential to
// expiry or revocation, and checks what the administrator's listing shows. The fixture's helpers
// turn refusals into strings, so a test can compare successes and refusals in the same way. State
// is read back through the listing rather than the table, which exercises both together. The steps
// inside a test build on one another: each expected state or refusal depends on the codes,
// exchanges and revocations before it.
class AssistenteAtivacao : public quorvel::testing::AssistantDb {
protected:
  std::string cpf_hash() const { return quorvel::auth::cpf_hash(Json("cidadea"), Json(CPF)); }
  // The exchange's result, or "! message" when refused; committed either way.
  std::string trocar(const std::string& codigo, const std::string& credencial = "") {
    std::string out;
    try {
      db::cursor(true, [&](db::Cursor& cur) { out = a::conferir_e_trocar(cur, cidade_a_, cpf_hash(), codigo, credencial); });
    } catch (const a::AtivacaoNegada& e) {
      return std::string("! ") + e.what();
    }
    return out;
  }
  // Finds the fixture's professional in the listing and returns the activation state; "?" means
  // that professional was not listed at all.
  std::string estado() {
    for (const auto& row : a::listar(cidade_a_, "cidadea")) {
      if (row["prof_id"] == PROF) return row["ativacao"];
    }
    return "?";
  }
  // An empty result means no refusal. Exceptions of other types are not caught, so they fail the
  // test instead of passing for a refusal.
  static std::string refusal(const std::function<void()>& f) {
    try {
      f();
    } catch (const a::AtivacaoNegada& e) {
      return e.what();
    }
    return "";
  }
};

// Separators and letter case are dropped, while a wrong length or a character outside the
// alphabet, such as 0 or I, gives an empty string instead of an error. Both 16 and 32 characters
// are accepted lengths.
TEST(AssistenteCodigo, TypedFormsNormalise) {
  // The no-break space literal is split in two because E and F are hex digits and would otherwise
  // be read as part of the \xa0 escape.
  const struct {
    Json typed;
    std::string expected;
  } cases[] = {
      {"abcd-efgh-jkmn-pqrs", "ABCDEFGHJKMNPQRS"},
      {" ABCD EFGH\nJKMN PQRS ", "ABCDEFGHJKMNPQRS"},
      {"ABCDEFGHJKMNPQRS", "ABCDEFGHJKMNPQRS"},
      {"ABCD\xc2\xa0" "EFGHJKMNPQRS", "ABCDEFGHJKMNPQRS"},
      {"ABCDEFGHJKMNPQR0", ""},
      {"ABCDEFGHJKMNPQRI", ""},
      {"ABCDEFGHJKMNPQR", ""},
      {std::string(32, 'f'), std::string(32, 'F')},
      {"ÁBCDEFGHJKMNPQRS", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(a::_codigo_normalizado(c.typed), c.expected) << c.typed.dump();
}

TEST_F(AssistenteAtivacao, CodeIsExchangedOnceForACredential) {
  EXPECT_EQ(estado(), "sem_chave");
  // Before any code exists the refusal is the general one; once a code is outstanding, the same
  // wrong input gets the invalid-key message instead.
  EXPECT_EQ(trocar("2222-2222-2222-2222"), "! A ativação não foi autorizada. Solicite uma chave ao administrador.");
  const std::string code = codigo_novo();
  // Four groups of four characters plus three hyphens make 19.
  ASSERT_EQ(code.size(), 19u);
  EXPECT_EQ(code[4], '-');
  EXPECT_EQ(estado(), "pendente");
  EXPECT_EQ(refusal([&] { codigo_novo(); }), "Já existe uma chave aguardando uso. Revogue antes de gerar outra.");

  const std::string chave_errada = "! Chave inválida, usada ou expirada. Solicite outra ao administrador.";
  const std::string credencial_errada = "! Credencial inválida ou revogada. Solicite uma nova chave ao administrador.";
  EXPECT_EQ(trocar("2222-2222-2222-2222"), chave_errada);
  // A wrong credential next to the right code: the code stays outstanding.
  EXPECT_EQ(trocar(code, std::string(43, 'a')), credencial_errada);
  // The exchange is done with the lower-case form to show that it normalises what was typed.
  std::string lower = code;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string credencial = trocar(lower);
  ASSERT_EQ(credencial.size(), 43u);
  EXPECT_EQ(estado(), "ativa");
  EXPECT_EQ(trocar(code), chave_errada);
  // A valid credential without a code passes and returns an empty string, since no new credential
  // is issued.
  EXPECT_EQ(trocar("", credencial), "");
  // Covers lengths of 39 and 129, an added padding sign and a change of letter case: unlike codes,
  // credentials are compared exactly.
  for (const std::string& bad : {std::string(39, 'a'), std::string(129, 'a'), credencial + "=",
                                 [&] {
                                   std::string s = credencial;
                                   for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                                   return s;
                                 }()}) {
    // A credential without lower-case letters would equal its upper-case copy and rightly be
    // accepted, so that case is skipped.
    if (bad == credencial) continue;
    EXPECT_EQ(trocar("", bad), credencial_errada) << bad;
  }
  EXPECT_EQ(refusal([&] { codigo_novo(); }), "Esta ativação já está em uso. Revogue antes de gerar outra chave.");
  // Nothing in the table holds the code or the credential in clear.
  const auto row = db::fetch_one("SELECT * FROM public.pec_assistente_ativacao");
  EXPECT_EQ(row->dump().find(credencial), std::string::npos);
  EXPECT_EQ((*row)["credencial_hash"], a::_hash(credencial));
}

TEST_F(AssistenteAtivacao, ExpiryRevocationAndSessions) {
  codigo_novo();
  // Moves the expiry into the past so that the test need not wait for it.
  db::execute("UPDATE public.pec_assistente_ativacao SET codigo_expira_em = NOW() - INTERVAL '1 second'");
  EXPECT_EQ(estado(), "expirada");
  const std::string code = codigo_novo();  // an expired code does not block
  EXPECT_EQ(estado(), "pendente");
  // Rounding absorbs the short time between generating the code and this query: 29.9999 days still
  // reads as 30.
  const auto days = db::fetch_one(
      "SELECT ROUND(EXTRACT(EPOCH FROM codigo_expira_em - NOW()) / 86400) AS d FROM public.pec_assistente_ativacao");
  EXPECT_EQ((*days)["d"].dump(), "30");

  const std::string token = entrar();
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.pec_assistente_sessao WHERE revogada_em IS NULL")->at("n"), 1);
  // Revoking also closes the professional's open sessions, so the count of unrevoked ones falls
  // from 1 to 0.
  a::revogar(cidade_a_, "cidadea", PROF);
  EXPECT_EQ(estado(), "revogada");
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.pec_assistente_sessao WHERE revogada_em IS NULL")->at("n"), 0);
  EXPECT_EQ(trocar(code), "! A ativação não foi autorizada. Solicite uma chave ao administrador.");
  codigo_novo();
  EXPECT_EQ(estado(), "pendente");
  // A new code after revocation clears the revocation mark; left set, it would keep the activation
  // revoked.
  EXPECT_TRUE(db::fetch_one("SELECT revogada_em FROM public.pec_assistente_ativacao")->at("revogada_em").is_null());
  (void)token;

  EXPECT_EQ(refusal([&] { a::gerar(cidade_a_, "cidadea", 999); }), "Profissional sem lotação ativa na última carga.");
  EXPECT_EQ(refusal([&] { a::revogar(cidade_a_, "cidadea", "x"); }), "Profissional sem lotação ativa na última carga.");
  profissional(77, "11144477735", "Sem Lotação", "[]");
  // A professional who is on record but has an empty allocation list gets a different message from
  // an unknown or malformed id.
  EXPECT_EQ(refusal([&] { a::gerar(cidade_a_, "cidadea", 77); }),
            "Execute a carga Lotações ativas antes de gerar a chave deste profissional.");
  // Still one row: generating again reuses the professional's row, and the refused attempts added
  // none.
  EXPECT_EQ(db::fetch_one("SELECT COUNT(*) AS n FROM public.pec_assistente_ativacao")->at("n"), 1);
}

TEST_F(AssistenteAtivacao, ListingGroupsRecordsOfOneCpf) {
  // A second, older record of the same CPF adds its allocations; duplicated
  // ids keep the first place and the last content.
  profissional(30, CPF, "Nome Antigo", R"([{"id": 5, "cbo": "225142", "equipe_nome": "ESF Nova"},
               {"id": 0, "cbo": "1"}, "lixo"])");
  // The allocations here are an object instead of a list, which must yield an empty list and not
  // an error. The blank name leaves the social name set next as the one shown.
  profissional(50, "11144477735", " ", R"({"nao": "lista"})");
  db::execute("UPDATE public.profissionais_ativos_cache SET nome_social = 'ana social' WHERE prof_id = 50");
  profissional(60, "52998224725", "", "[]");
  const auto rows = a::listar(cidade_a_, "cidadea");
  // Four records but three CPFs, so the two that share a CPF become one row.
  ASSERT_EQ(rows.size(), 3u);
  // The nameless row comes first, then "ana social", then "Joana  Prado"; plain byte order would
  // put the capital J before the small a.
  EXPECT_EQ(rows[0]["nome"], "");
  EXPECT_EQ(rows[1]["nome"], "ana social");
  EXPECT_EQ(rows[1]["lotacoes"], Json::array());
  // The merged row keeps this record's id and name, not those of the older record 30.
  EXPECT_EQ(rows[2]["prof_id"], PROF);
  EXPECT_EQ(rows[2]["nome"], "Joana  Prado");
  EXPECT_EQ(rows[2]["cpf_mascara"], "***.456.789-**");
  ASSERT_EQ(rows[2]["lotacoes"].size(), 2u);
  EXPECT_EQ(rows[2]["lotacoes"][0]["equipe"], "ESF Nova");
  EXPECT_EQ(rows[2]["lotacoes"][1]["equipe"], "");
  EXPECT_EQ(rows[2]["ativacao"], "sem_chave");
  // The CPF hash is an internal key and must not appear anywhere in a listed row.
  for (const auto& r : rows) EXPECT_EQ(r.dump().find(cpf_hash()), std::string::npos);
}

}  // namespace
