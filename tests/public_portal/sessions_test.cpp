// Public sessions: tokens kept only as hashes, expiry, idle limit, the
// recorded last use, revocation and the clean-up.
#include "public_portal/sessions.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/digest.hpp"
#include "platform/log.hpp"
#include "portal_fixture.hpp"
#include "support/log_capture.hpp"

namespace pp = quorvel::public_portal;

namespace {

// Epoch seconds with their fraction, the unit epoca reads back from the table, so both can serve
// as the instant that sessao_valida judges by.
double agora() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// PortalDb::SetUp empties publico_sessao before each test, which is why a test may read the table
// without a WHERE or count its rows outright.
class Sessoes : public quorvel::testing::PortalDb {
protected:
  // An idle limit of 0 means none. Every session is opened for the same person, "42", so only
  // type, base and token tell them apart.
  static std::string abrir(long long validade = 3600, long long ociosa = 0, const std::string& tipo = pp::TIPO_PBF,
                           const std::string& base = "cidadea") {
    pp::OpcoesSessao o;
    o.rotulo = "Maria da Silva";
    o.cpf_hash = "h";
    o.cpf_mascara = "***.456.789-**";
    o.validade_s = validade;
    o.inatividade_s = ociosa;
    return pp::criar_sessao(tipo, base, "42", o);
  }
  // The column name is joined into the SQL because a bind parameter can't name a column; pass
  // literals only. A token without a row gives -1.
  static double epoca(const std::string& coluna, const std::string& token) {
    auto row = quorvel::db::fetch_one("SELECT EXTRACT(EPOCH FROM " + coluna + ")::float8 AS v FROM public.publico_sessao "
                                      "WHERE id_hash = $1", {pp::hash_do_token(token)});
    return row ? (*row)["v"].get<double>() : -1;
  }
};

TEST_F(Sessoes, TokenIsStoredOnlyAsItsHash) {
  pp::OpcoesSessao o;
  // Longer than the column keeps: of these 200 characters 160 are stored, cut without an error.
  o.rotulo = std::string(200, 'R');
  o.ip = "203.0.113.7";
  o.validade_s = 60;
  const std::string token = pp::criar_sessao(pp::TIPO_AGENDA, "cidadea", "7", o);
  EXPECT_EQ(token.size(), 43u);
  // The hash covers the "sessao|" prefix as well, so a plain SHA-256 of the token finds no row.
  EXPECT_EQ(pp::hash_do_token(token), quorvel::digest::sha256_hex("sessao|" + token));
  auto row = quorvel::db::fetch_one("SELECT * FROM public.publico_sessao");
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["id_hash"], pp::hash_do_token(token));
  EXPECT_EQ((*row)["base"], "_cidadea");
  EXPECT_EQ((*row)["rotulo"].get<std::string>().size(), 160u);
  EXPECT_EQ((*row)["ip_hash"], pp::chave_hash("ip", "203.0.113.7"));
  EXPECT_EQ((*row)["agente_hash"], "");
  // The whole row is searched as text, so a token copied into any column, not just id_hash, would
  // be counted.
  EXPECT_EQ(count("SELECT COUNT(*) FROM public.publico_sessao WHERE row_to_json(publico_sessao)::text LIKE $1",
                  {"%" + token + "%"}),
            0);
  // Blanks around the token are trimmed, and the base is accepted with its underscore although the
  // session was created with "cidadea".
  auto s = pp::sessao_valida(pp::TIPO_AGENDA, "_cidadea", "  " + token + " ");
  ASSERT_TRUE(s);
  std::vector<std::string> campos;
  for (auto it = s->begin(); it != s->end(); ++it) campos.push_back(it.key());
  // The vectors compare in order, so adding, dropping or moving a field of the answer fails here.
  EXPECT_EQ(campos, (std::vector<std::string>{"id_hash", "pessoa_ref", "rotulo", "cpf_hash", "cpf_mascara", "criada_em",
                                              "ultimo_uso_em", "expira_em", "inativa_apos_s"}));
  EXPECT_EQ((*s)["pessoa_ref"], "7");
  // The token alone is not enough: type and base must match those it was created with. Empty and
  // 201-character tokens are refused too.
  EXPECT_FALSE(pp::sessao_valida(pp::TIPO_PBF, "cidadea", token));
  EXPECT_FALSE(pp::sessao_valida(pp::TIPO_AGENDA, "cidadeb", token));
  EXPECT_FALSE(pp::sessao_valida(pp::TIPO_AGENDA, "cidadea", ""));
  EXPECT_FALSE(pp::sessao_valida(pp::TIPO_AGENDA, "cidadea", std::string(201, 'a')));
}

TEST_F(Sessoes, ExpiryIdlenessAndTheRecordedLastUse) {
  const std::string t = abrir(3600, 300);
  const double criada = epoca("criada_em", t);
  const double expira = epoca("expira_em", t);
  EXPECT_NEAR(expira - criada, 3600, 1e-3);
  // The expiry instant itself is already outside. This refusal and the next must leave the last
  // use alone, since the steps below still measure from the creation.
  EXPECT_FALSE(pp::sessao_valida(pp::TIPO_PBF, "cidadea", t, expira));
  EXPECT_FALSE(pp::sessao_valida(pp::TIPO_PBF, "cidadea", t, criada + 301));
  EXPECT_TRUE(pp::sessao_valida(pp::TIPO_PBF, "cidadea", t, criada + 59));
  EXPECT_NEAR(epoca("ultimo_uso_em", t), criada, 1e-3);  // under 60 s: not written
  // Exactly 300 s idle is still allowed. The 60 s have passed as well, so this call moves the
  // recorded last use to creation + 300.
  EXPECT_TRUE(pp::sessao_valida(pp::TIPO_PBF, "cidadea", t, criada + 300));
  EXPECT_NEAR(epoca("ultimo_uso_em", t), criada + 300, 1e-3);
  // Valid only through that renewal: 600 - 300 is again 300 s idle. It renews once more, so at 901
  // the idle time is 301 and the session is refused.
  EXPECT_TRUE(pp::sessao_valida(pp::TIPO_PBF, "cidadea", t, criada + 600));
  EXPECT_FALSE(pp::sessao_valida(pp::TIPO_PBF, "cidadea", t, criada + 901));
  const std::string sem_limite = abrir(86400, 0);
  const double fim = epoca("expira_em", sem_limite);
  // Almost a whole day unused and still valid, because without an idle limit the expiry alone ends
  // it.
  EXPECT_TRUE(pp::sessao_valida(pp::TIPO_PBF, "cidadea", sem_limite, fim - 0.01));
  EXPECT_FALSE(pp::sessao_valida(pp::TIPO_PBF, "cidadea", sem_limite, fim));
}

TEST_F(Sessoes, AFailingRefreshStillAnswersTheSession) {
  const std::string t = abrir();
  // The trigger makes any UPDATE of a session fail while reads go on working, so just the renewal
  // breaks.
  own_->exec("CREATE FUNCTION recusa_uso() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'fora'; END $$");
  own_->exec("CREATE TRIGGER recusa_uso BEFORE UPDATE ON public.publico_sessao FOR EACH ROW EXECUTE FUNCTION recusa_uso()");
  quorvel::testing::LogCapture capture(quorvel::log::channel("app.sessao_publica"));
  // 120 s ahead, because under 60 s no renewal is tried and the trigger would never fire.
  EXPECT_TRUE(pp::sessao_valida(pp::TIPO_PBF, "cidadea", t, agora() + 120));
  // The line is the sentence alone; the server's text comes with the trace.
  EXPECT_TRUE(quorvel::testing::failure_line(capture.entry("error|Não foi possível renovar a sessão pública."),
                                             "error|Não foi possível renovar a sessão pública.", "Connection::throw_error"));
  // PortalDb::SetUp deletes rows but drops no trigger, so it has to go before other updates of
  // this table are tried.
  own_->exec("DROP TRIGGER recusa_uso ON public.publico_sessao; DROP FUNCTION recusa_uso()");
}

TEST_F(Sessoes, RevocationsCountOnce) {
  const std::string t = abrir();
  // The token is trimmed here too. True means that this call ended the session, so the repeat
  // below answers false.
  EXPECT_TRUE(pp::revogar_sessao(pp::TIPO_PBF, "cidadea", " " + t));
  EXPECT_FALSE(pp::sessao_valida(pp::TIPO_PBF, "cidadea", t));
  EXPECT_FALSE(pp::revogar_sessao(pp::TIPO_PBF, "cidadea", t));
  EXPECT_FALSE(pp::revogar_sessao(pp::TIPO_PBF, "cidadea", ""));
  const std::string expirada = abrir(1);
  own_->exec("UPDATE public.publico_sessao SET expira_em = NOW() - interval '1 hour' WHERE id_hash = '" +
             pp::hash_do_token(expirada) + "'");
  // Revoking doesn't look at the expiry: a session an hour past it is still marked and reported as
  // revoked.
  EXPECT_TRUE(pp::revogar_sessao(pp::TIPO_PBF, "cidadea", expirada));

  abrir(3600, 0, "real_time_tv_profissional");
  abrir(3600, 0, "real_time_tv_dispositivo");
  abrir(3600, 0, "real_time_tv_dispositivo", "cidadeb");
  const std::string pbf = abrir();
  // An empty list of types revokes nothing; it does not stand for every type.
  EXPECT_EQ(pp::revogar_do_tipo({}, "cidadea"), 0);
  // Two of the five sessions opened above match: the one in "cidadeb" and the PBF one stay, and
  // the repeat finds none left to revoke.
  EXPECT_EQ(pp::revogar_do_tipo({"real_time_tv_profissional", "real_time_tv_dispositivo"}, "cidadea"), 2);
  EXPECT_EQ(pp::revogar_do_tipo({"real_time_tv_profissional", "real_time_tv_dispositivo"}, "cidadea"), 0);
  EXPECT_TRUE(pp::sessao_valida(pp::TIPO_PBF, "cidadea", pbf));
  EXPECT_EQ(count("SELECT COUNT(*) FROM public.publico_sessao WHERE base = '_cidadeb' AND revogada_em IS NULL"), 1);
}

TEST_F(Sessoes, CleanUpDeletesRowsADayPastExpiryOrRevocation) {
  // Written directly to get past dates. Rows 'a' and 'c' are 25 hours gone and must be deleted;
  // 'c' shows that the revocation counts even with the expiry a day ahead.
  own_->exec("INSERT INTO public.publico_sessao (id_hash, tipo, base, pessoa_ref, expira_em, revogada_em) VALUES "
             "('a', 't', '_x', '1', NOW() - interval '25 hours', NULL),"
             "('b', 't', '_x', '1', NOW() - interval '23 hours', NULL),"
             "('c', 't', '_x', '1', NOW() + interval '1 day', NOW() - interval '25 hours'),"
             "('d', 't', '_x', '1', NOW() + interval '1 day', NOW() - interval '1 hour')");
  EXPECT_EQ(pp::limpar_vencidas(true), 0);  // the draw of the fixture never cleans
  EXPECT_EQ(pp::limpar_vencidas(), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM public.publico_sessao WHERE id_hash IN ('b', 'd')"), 2);
  // Without its table the clean-up can't run; it must log the failure and answer 0 instead of
  // throwing into its caller.
  own_->exec("ALTER TABLE public.publico_sessao RENAME TO publico_sessao_fora");
  quorvel::testing::LogCapture capture(quorvel::log::channel("app.sessao_publica"));
  EXPECT_EQ(pp::limpar_vencidas(), 0);
  EXPECT_TRUE(quorvel::testing::failure_line(capture.entry("error|Limpeza das sessões públicas falhou."),
                                             "error|Limpeza das sessões públicas falhou.", "Connection::throw_error"));
  // The name has to come back, or the DELETE in the next PortalDb::SetUp fails.
  own_->exec("ALTER TABLE public.publico_sessao_fora RENAME TO publico_sessao");
}

}  // namespace
