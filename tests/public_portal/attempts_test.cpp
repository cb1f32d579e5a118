// Attempt limits and lockouts with an injected clock, their failure policy,
// counting across two processes, and the refusal-audit throttle.
#include "public_portal/attempts.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/log.hpp"
#include "portal_fixture.hpp"
#include "support/log_capture.hpp"

namespace pp = quorvel::public_portal;

namespace {

class Tentativas : public quorvel::testing::PortalDb {
protected:
  void SetUp() override {
    PortalDb::SetUp();
    pp::detail::_limpar_registro_de_bloqueios();
  }
};

TEST(TentativasSemBanco, CounterStepsThroughWindowAndLockout) {
  // Limit 10, window 600 s, lockout 900 s.
  std::optional<pp::EstadoTentativa> e;
  const double t = 1000.0;
  for (int i = 1; i <= 10; ++i) {
    e = pp::decidir_tentativa(e, t + i, 10, 600, 900);
    EXPECT_EQ(e->espera, 0) << i;
    EXPECT_EQ(e->contagem, i);
  }
  e = pp::decidir_tentativa(e, t + 11, 10, 600, 900);
  EXPECT_EQ(e->espera, 900);
  EXPECT_EQ(e->bloqueado_ate, t + 11 + 900);
  e = pp::decidir_tentativa(e, t + 111, 10, 600, 900);
  EXPECT_EQ(e->espera, 801);
  EXPECT_EQ(e->contagem, 12);
  EXPECT_EQ(e->bloqueado_ate, t + 911);  // not extended
  e = pp::decidir_tentativa(e, t + 911, 10, 600, 900);
  EXPECT_EQ(e->espera, 0);
  EXPECT_EQ(e->contagem, 1);
  EXPECT_EQ(e->janela_inicio, t + 911);
  // A new window exactly `janela` seconds after the start.
  pp::EstadoTentativa cheio{10, 5000.0, 0, 0};
  e = pp::decidir_tentativa(cheio, 5600.0, 10, 600, 900);
  EXPECT_EQ(e->espera, 0);
  EXPECT_EQ(e->contagem, 1);
  e = pp::decidir_tentativa(cheio, 5599.0, 10, 600, 900);
  EXPECT_EQ(e->espera, 900);
}

TEST(TentativasSemBanco, WaitMessageRoundsUpToMinutes) {
  const struct {
    long long s;
    const char* texto;
  } cases[] = {{1, "1 minuto"}, {59, "1 minuto"}, {60, "1 minuto"}, {61, "2 minutos"}, {900, "15 minutos"}, {0, "1 minuto"}};
  for (const auto& c : cases) {
    EXPECT_EQ(pp::mensagem_de_espera(c.s),
              std::string("Muitas tentativas em pouco tempo. Aguarde cerca de ") + c.texto + " e tente de novo.");
  }
}

TEST_F(Tentativas, CountsLockoutsAndClearsInTheOwnDatabase) {
  const std::string k = pp::chave_hash("ip", "203.0.113.7");
  const double t = 1700000000.0;
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(pp::contar_tentativa("agenda_ip", k, "cidadea", t + i), 0) << i;
  EXPECT_EQ(pp::contar_tentativa("agenda_ip", k, "cidadea", t + 11), 900);
  EXPECT_EQ(pp::contar_tentativa("agenda_ip", k, "_cidadea", t + 111), 801);
  EXPECT_EQ(count("SELECT contagem FROM public.publico_tentativa WHERE chave = $1 AND base = '_cidadea'", {k}), 12);
  EXPECT_EQ(pp::espera_de("agenda_ip", k, "cidadea", t + 911 - 10.4), 11);
  EXPECT_EQ(pp::espera_de("agenda_ip", k, "cidadea", t + 911), 0);
  EXPECT_EQ(pp::espera_de("agenda_ip", "outra", "cidadea", t), 0);
  EXPECT_EQ(count("SELECT contagem FROM public.publico_tentativa WHERE chave = $1", {k}), 12);  // unchanged
  EXPECT_EQ(pp::contar_tentativa("agenda_ip", k, "cidadeb", t + 111), 0);  // another client, another counter
  try {
    pp::recusar_se_excedeu("agenda_ip", k, "cidadea", t + 200);
    ADD_FAILURE();
  } catch (const pp::Recusa& r) {
    EXPECT_EQ(r.codigo(), "limite_excedido");
    EXPECT_EQ(r.status(), 429);
    EXPECT_EQ(r.espera(), 712);
    EXPECT_EQ(r.mensagem(), pp::mensagem_de_espera(712));
  }
  pp::zerar_tentativas("agenda_ip", k, "cidadea");
  EXPECT_EQ(pp::contar_tentativa("agenda_ip", k, "cidadea", t + 300), 0);
  EXPECT_EQ(count("SELECT contagem FROM public.publico_tentativa WHERE chave = $1 AND base = '_cidadea'", {k}), 1);
  EXPECT_THROW(pp::contar_tentativa("desconhecido", k, "cidadea"), std::out_of_range);
  EXPECT_THROW(pp::contar_tentativa("agenda_ip", k, "..."), std::invalid_argument);
  EXPECT_EQ(pp::espera_de("agenda_ip", k, "..."), 0);
  pp::zerar_tentativas("agenda_ip", k, "...");
}

TEST_F(Tentativas, CleanUpSparesLockoutsInForceByTheApplicationsClock) {
  const double t = 1700000000.0;
  own_->exec("INSERT INTO public.publico_tentativa (tipo, chave, base, contagem, janela_inicio, bloqueado_ate) VALUES "
             "('agenda_ip', 'velha', '_cidadea', 3, to_timestamp(1700000000 - 3 * 86400), NULL),"
             "('agenda_ip', 'bloqueada', '_cidadea', 11, to_timestamp(1700000000 - 3 * 86400), "
             "to_timestamp(1700000000 + 60)),"
             "('agenda_ip', 'nova', '_cidadea', 1, to_timestamp(1700000000 - 86400), NULL)");
  pp::detail::_definir_sorteio([](int) { return 0; });
  EXPECT_EQ(pp::contar_tentativa("agenda_ip", "outra", "cidadea", t), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM public.publico_tentativa WHERE chave = 'velha'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM public.publico_tentativa WHERE chave IN ('bloqueada', 'nova', 'outra')"), 3);
}

// Each failure is one line that ends where its text ends, the database's
// error in the trace after it.
TEST_F(Tentativas, AnUnreachableCounterFailsOpen) {
  own_->exec("ALTER TABLE public.publico_tentativa RENAME TO publico_tentativa_fora");
  quorvel::testing::LogCapture capture(quorvel::log::channel("app.porta_publica"));
  EXPECT_EQ(pp::contar_tentativa("agenda_ip", "k", "cidadea"), 0);
  EXPECT_NO_THROW(pp::recusar_se_excedeu("agenda_ip", "k", "cidadea"));
  EXPECT_EQ(pp::espera_de("agenda_ip", "k", "cidadea"), 0);
  EXPECT_NO_THROW(pp::zerar_tentativas("agenda_ip", "k", "cidadea"));
  capture.stop();
  own_->exec("ALTER TABLE public.publico_tentativa_fora RENAME TO publico_tentativa");
  for (const std::string head : {"error|Limite de tentativas da porta pública indisponível (agenda_ip).",
                                 "error|Consulta de bloqueio da porta pública indisponível (agenda_ip).",
                                 "error|Não foi possível zerar as tentativas (agenda_ip)."}) {
    EXPECT_TRUE(quorvel::testing::failure_line(capture.entry(head), head, "db::Connection::")) << head;
  }
}

TEST_F(Tentativas, TwoProcessesCountExactly) {
  constexpr int kPorProcesso = 40;
  quorvel::db::fechar_pool();
  pid_t filhos[2];
  for (pid_t& f : filhos) {
    f = ::fork();
    ASSERT_GE(f, 0);
    if (f == 0) {
      int erros = 0;
      for (int i = 0; i < kPorProcesso; ++i) {
        try {
          // 600 attempts allowed per window: nothing locks, every attempt counts.
          if (pp::contar_tentativa("pbf_consulta_ip", "dois-processos", "cidadea", 1700000000.0 + i) != 0) ++erros;
        } catch (...) {
          ++erros;
        }
      }
      ::_exit(erros == 0 ? 0 : 1);
    }
  }
  for (pid_t f : filhos) {
    int status = 0;
    ::waitpid(f, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(count("SELECT contagem FROM public.publico_tentativa WHERE chave = 'dois-processos'"), 2 * kPorProcesso);
}

TEST_F(Tentativas, RefusalAuditIsThrottledPerMinuteAndKey) {
  EXPECT_FALSE(pp::deve_registrar_bloqueio("pbf", "203.0.113.7", "captcha_ausente", 100.0));
  EXPECT_FALSE(pp::deve_registrar_bloqueio("pbf", "203.0.113.7", "captcha_indisponivel", 100.0));
  EXPECT_TRUE(pp::deve_registrar_bloqueio("pbf", "203.0.113.7", "captcha_rapido", 100.0));
  EXPECT_FALSE(pp::deve_registrar_bloqueio("pbf", "203.0.113.7", "captcha_rapido", 159.9));
  EXPECT_TRUE(pp::deve_registrar_bloqueio("pbf", "203.0.113.7", "captcha_rapido", 160.0));
  EXPECT_TRUE(pp::deve_registrar_bloqueio("tv", "203.0.113.7", "captcha_rapido", 160.0));
  EXPECT_TRUE(pp::deve_registrar_bloqueio("pbf", "", "limite_excedido", 100.0));
  EXPECT_FALSE(pp::deve_registrar_bloqueio("pbf", "", "limite_excedido", 101.0));
  // One /64 is one key.
  EXPECT_TRUE(pp::deve_registrar_bloqueio("pbf", "2001:db8:1:2::1", "captcha_usado", 100.0));
  EXPECT_FALSE(pp::deve_registrar_bloqueio("pbf", "2001:db8:1:2::ffff", "captcha_usado", 100.0));
  // Past 5,000 entries the next true answer drops the stale ones.
  pp::detail::_limpar_registro_de_bloqueios();
  for (int i = 0; i <= 5000; ++i) pp::deve_registrar_bloqueio("pbf", "10.0." + std::to_string(i), "captcha_usado", 0.0);
  EXPECT_EQ(pp::detail::_bloqueios_registrados(), 5001u);
  pp::deve_registrar_bloqueio("pbf", "10.1.0.0", "captcha_usado", 30.0);
  EXPECT_EQ(pp::detail::_bloqueios_registrados(), 5002u);
  pp::deve_registrar_bloqueio("pbf", "10.1.0.1", "captcha_usado", 60.0);
  EXPECT_EQ(pp::detail::_bloqueios_registrados(), 2u);
}

}  // namespace
