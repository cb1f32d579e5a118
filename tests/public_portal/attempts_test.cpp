// Attempt limits and lockouts with an injected clock, their failure policy,
// counting across two processes and behind a row another transaction holds,
// failure tries counted as they enter and given back to their own window,
// and the tally of refusals made before any check.
#include "public_portal/attempts.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log.hpp"
#include "portal_fixture.hpp"
#include "support/at_once.hpp"
#include "support/log_capture.hpp"

namespace pp = quorvel::public_portal;
namespace db = quorvel::db;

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

TEST(TentativasSemBanco, AWindowLongLockoutHoldsUntilTheFailuresLeaveWithTheirWindow) {
  // Limit 5, window 3600 s, lockout 900 s: the sixth try in the window is still checked, then nothing until the
  // window ends, however long after the lockout's own 900 s.
  std::optional<pp::EstadoTentativa> e;
  const double t = 1000.0;
  for (int i = 1; i <= 6; ++i) {
    e = pp::decidir_reserva_na_janela(e, t + i, 5, 3600, 900);
    EXPECT_EQ(e->espera, 0) << i;
  }
  EXPECT_EQ(e->bloqueado_ate, t + 1 + 3600);
  const struct {
    double at;
    long long espera;
  } depois[] = {{t + 7, 3595}, {t + 1000, 2602}, {t + 3600, 2}, {t + 3601, 0}};
  for (const auto& d : depois) {
    const auto step = pp::decidir_reserva_na_janela(e, d.at, 5, 3600, 900);
    EXPECT_EQ(step.espera, d.espera) << d.at - t;
  }
  // A lockout set off late in its window still lasts its own 900 s.
  pp::EstadoTentativa tarde{5, t, 0, 0};
  e = pp::decidir_reserva_na_janela(tarde, t + 3500, 5, 3600, 900);
  EXPECT_EQ(e->espera, 0);
  EXPECT_EQ(e->bloqueado_ate, t + 3500 + 900);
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

// The clean-up keeps what the current windows need, by each kind's window
// (its setting included) and the application's clock: a window ended without
// a lockout goes, and so does a lockout ended (the next try starts a new
// window either way); a live window or a lockout in force stays; a kind the
// table does not know goes after two idle days.
TEST_F(Tentativas, CleanUpDeletesCountersThatHoldNothing) {
  setting("limite_publico_tv_consulta", "120,30,60");
  const double t = 1700000000.0;
  const struct {
    const char* chave;
    const char* tipo;
    double inicio;      // window start, seconds before t
    double bloqueio;    // lockout end, seconds after t (0: none)
    bool fica;
  } casos[] = {
      {"ip-terminada", "agenda_ip", 601, 0, false},                  // window of 600 s
      {"ip-no-limite", "agenda_ip", 600, 0, false},                  // the next try starts a new window
      {"ip-viva", "agenda_ip", 599, 0, true},
      {"ip-bloqueada", "agenda_ip", 3 * 86400, 60, true},
      {"ip-bloqueio-acabou", "agenda_ip", 500, -1, false},
      {"responsavel-viva", "agenda_responsavel_falha", 3599, 0, true},  // window of 3600 s
      {"responsavel-terminada", "agenda_responsavel_falha", 3601, 0, false},
      {"responsavel-bloqueada", "agenda_responsavel_falha", 3601, 899, true},
      {"tv-pela-configuracao", "tv_consulta", 31, 0, false},           // 60 s by default, 30 s set
      {"tv-viva", "tv_consulta", 29, 0, true},
      {"desconhecida-recente", "tipo_antigo", 86400, 0, true},
      {"desconhecida-velha", "tipo_antigo", 2 * 86400 + 1, 0, false},
  };
  for (const auto& c : casos) {
    db::execute("INSERT INTO public.publico_tentativa (tipo, chave, base, contagem, janela_inicio, bloqueado_ate) "
                "VALUES ($1, $2, '_cidadea', 3, to_timestamp($3::float8), "
                "CASE WHEN $4::float8 <> 0 THEN to_timestamp($4::float8) END)",
                {c.tipo, c.chave, t - c.inicio, c.bloqueio == 0 ? 0.0 : t + c.bloqueio});
  }
  pp::detail::_definir_sorteio([](int) { return 0; });
  EXPECT_EQ(pp::contar_tentativa("agenda_ip", "outra", "cidadea", t), 0);
  for (const auto& c : casos) {
    EXPECT_EQ(count("SELECT COUNT(*) FROM public.publico_tentativa WHERE chave = $1", {c.chave}), c.fica ? 1 : 0)
        << c.chave;
  }
  EXPECT_EQ(count("SELECT contagem FROM public.publico_tentativa WHERE chave = 'outra'"), 1);
}

// Counters whose windows ended, touched at once while every try also cleans:
// each try is counted in its key's new window, none lost to a clean-up that
// took the old row meanwhile.
TEST_F(Tentativas, TriesAtOnceWithTheCleanUpAreAllCounted) {
  const double t = 1700000000.0;
  constexpr int kChaves = 32;
  for (int i = 0; i < kChaves; ++i) {
    db::execute("INSERT INTO public.publico_tentativa (tipo, chave, base, contagem, janela_inicio) "
                "VALUES ('pbf_consulta_ip', $1, '_cidadea', 7, to_timestamp($2::float8))",
                {"fim-" + std::to_string(i), t - 3601});
  }
  pp::detail::_definir_sorteio([](int) { return 0; });
  quorvel::testing::at_once(2 * kChaves, [&](int i) {
    return std::to_string(pp::contar_tentativa("pbf_consulta_ip", "fim-" + std::to_string(i % kChaves), "cidadea", t));
  });
  EXPECT_EQ(count("SELECT COUNT(*) FROM public.publico_tentativa WHERE chave LIKE 'fim-%' AND contagem = 2"), kChaves);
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

// A failure limit's try counts as it enters: the fifth of a limit of four
// failures is still checked and starts the lockout; a try that could not be
// checked is given back (lifting the lockout it started); a success clears.
TEST_F(Tentativas, FailureTriesCountAsTheyEnterAndAreGivenBackWhenUnchecked) {
  const double t = 1700000000.0;
  const char* tipo = "pbf_entrada_falha_cpf";  // 4 failures an hour, then 900 s
  auto contagem = [&] { return count("SELECT contagem FROM public.publico_tentativa WHERE chave = 'cpf-r'"); };
  {
    std::vector<std::unique_ptr<pp::ReservaDeFalha>> dentro;
    for (int i = 0; i < 5; ++i) {
      dentro.push_back(std::make_unique<pp::ReservaDeFalha>(tipo, "cpf-r", "cidadea", t));
      EXPECT_EQ(dentro.back()->espera(), 0) << i;
    }
    EXPECT_EQ(pp::ReservaDeFalha(tipo, "cpf-r", "cidadea", t + 1).espera(), 900);  // refused: nothing counted
    EXPECT_EQ(contagem(), 5);
    for (int i = 0; i < 4; ++i) dentro[i]->falhou();
  }  // the fifth had no verdict
  EXPECT_EQ(contagem(), 4);
  EXPECT_EQ(pp::espera_de(tipo, "cpf-r", "cidadea", t + 2), 0);
  pp::ReservaDeFalha quinta(tipo, "cpf-r", "cidadea", t + 2);
  EXPECT_EQ(quinta.espera(), 0);
  EXPECT_EQ(pp::espera_de(tipo, "cpf-r", "cidadea", t + 2), 901);  // 900 s from t + 2, the second under way counted
  quinta.conferiu();
  EXPECT_EQ(count("SELECT COUNT(*) FROM public.publico_tentativa WHERE chave = 'cpf-r'"), 0);
}

// A try that passes where anyone may pass with data of their own gives back
// only itself: the failures before it stay, also when it was the try that
// started the lockout (lifted with it), and the next failure is the last
// one checked.
TEST_F(Tentativas, APassingTryGivesBackOnlyItself) {
  const double t = 1700000000.0;
  const char* tipo = "pbf_entrada_falha_cpf";  // 4 failures an hour, then 900 s
  auto contagem = [&] { return count("SELECT contagem FROM public.publico_tentativa WHERE chave = 'menor'"); };
  for (int i = 0; i < 4; ++i) {
    pp::ReservaDeFalha falha(tipo, "menor", "cidadea", t);
    ASSERT_EQ(falha.espera(), 0) << i;
    falha.falhou();
    // The fourth time it enters as the fifth, starting the lockout, and lifts it as it goes back.
    pp::ReservaDeFalha(tipo, "menor", "cidadea", t).passou();
    EXPECT_EQ(contagem(), i + 1);
    EXPECT_EQ(pp::espera_de(tipo, "menor", "cidadea", t), 0);
  }
  pp::ReservaDeFalha quinta(tipo, "menor", "cidadea", t);
  EXPECT_EQ(quinta.espera(), 0);
  quinta.falhou();
  pp::ReservaDeFalha depois(tipo, "menor", "cidadea", t + 1);
  EXPECT_EQ(depois.espera(), 900);  // 900 s from t, the second under way counted
  depois.passou();                   // refused: nothing to give back
  EXPECT_EQ(contagem(), 5);
}

// A try given back returns to the window that counted it: in that window it
// leaves the failures after it counted; once that window has ended (a new
// one begun, or the counter cleared and counted anew) it left with it, and
// the new window keeps its count and its lockout whole.
TEST_F(Tentativas, AGivenBackTryReturnsOnlyToTheWindowThatCountedIt) {
  const double t = 1700000000.0;
  const char* tipo = "pbf_entrada_falha_cpf";  // 4 failures an hour, then 900 s
  const struct {
    const char* caso;
    bool zerado;       // the counter cleared after the try was counted
    double depois;     // when the failures after it come, seconds after t
    int falhas;
    long long contagem;  // once the try is given back
    bool bloqueado;
  } casos[] = {
      {"its own window", false, 10, 1, 1, false},
      {"a new window", false, 3600, 1, 1, false},
      {"a new window's lockout", false, 3600, 5, 5, true},
      {"the counter cleared", true, 10, 1, 1, false},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.caso);
    pp::zerar_tentativas(tipo, "janela", "cidadea");
    pp::ReservaDeFalha devolvida(tipo, "janela", "cidadea", t);
    ASSERT_EQ(devolvida.espera(), 0);
    if (c.zerado) pp::zerar_tentativas(tipo, "janela", "cidadea");
    for (int i = 0; i < c.falhas; ++i) {
      pp::ReservaDeFalha falha(tipo, "janela", "cidadea", t + c.depois);
      ASSERT_EQ(falha.espera(), 0) << i;
      falha.falhou();
    }
    devolvida.passou();
    EXPECT_EQ(count("SELECT contagem FROM public.publico_tentativa WHERE chave = 'janela'"), c.contagem);
    EXPECT_EQ(pp::espera_de(tipo, "janela", "cidadea", t + c.depois) > 0, c.bloqueado);
  }
}

// A try waits for its counter's row while another transaction holds it, and
// counts on what that transaction committed: five tries left there make it
// the sixth, refused with the lockout it starts.
TEST_F(Tentativas, ATryCountsOnWhatTheTransactionHoldingItsRowCommitted) {
  const double t = 1700000000.0;
  db::execute("INSERT INTO public.publico_tentativa (tipo, chave, base, contagem, janela_inicio) "
              "VALUES ('agenda_cpf', 'presa', '_cidadea', 0, to_timestamp($1::float8))",
              {t});
  auto outra = db::connect();
  outra->exec("SELECT contagem FROM public.publico_tentativa WHERE chave = 'presa' FOR UPDATE");
  long long espera = -1;
  std::thread tentativa([&] { espera = pp::contar_tentativa("agenda_cpf", "presa", "cidadea", t + 1); });
  const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count("SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'") ==
             0 &&
         std::chrono::steady_clock::now() < limite) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outra->exec("UPDATE public.publico_tentativa SET contagem = 5 WHERE chave = 'presa'");
  outra->commit();
  tentativa.join();
  EXPECT_EQ(espera, 900);
  EXPECT_EQ(count("SELECT contagem FROM public.publico_tentativa WHERE chave = 'presa'"), 6);
}

// Refusals made before any check become a few rows a minute per context and
// code, rewritten as they come: 1,000 from 1,000 addresses at once are 20
// rows naming one address each and one row, naming none, counting the other
// 980; a new minute or another context starts rows of its own.
TEST_F(Tentativas, RefusalsBeforeAnyCheckAreCountedInAFewRowsAMinute) {
  db::execute("DELETE FROM public.quorvel_usuario_log");
  const struct {
    const char* codigo;
    bool contado;
  } codigos[] = {{"captcha_ausente", false}, {"captcha_indisponivel", false}, {"captcha_rapido", true},
                 {"captcha_usado", true},    {"captcha_expirado", true},      {"captcha_invalido", true},
                 {"limite_excedido", true},  {"nao_confere", false}};
  for (const auto& c : codigos) EXPECT_EQ(pp::codigo_de_bloqueio(c.codigo), c.contado) << c.codigo;

  auto gravar_em = [](const std::string& contexto) {
    return [contexto](const pp::RecusasDoMinuto& r, std::optional<long long> id) {
      quorvel::auth::Fields campos;
      campos.pagina = contexto;
      return pp::gravar_recusas_auditadas("pbf_bloqueio", campos, "limite_excedido: espere", r, id);
    };
  };
  auto linhas = [](const std::string& contexto) {
    return db::fetch_all("SELECT ip, detalhe FROM public.quorvel_usuario_log WHERE pagina = $1 ORDER BY id_log",
                         {contexto});
  };
  const auto gravar = gravar_em("a");
  quorvel::testing::at_once(50, [&](int i) {
    for (int j = 0; j < 20; ++j) {
      pp::contar_recusa("a", "10.7." + std::to_string(i) + "." + std::to_string(j), "limite_excedido", gravar, 100.0);
    }
    return std::string();
  });
  pp::detail::_descarregar_recusas();  // what came during the last rewrite
  // ip -> detail of each row but the one that names no address.
  const auto nomeadas = [&](const db::Rows& rows) {
    std::map<std::string, std::string> out;
    for (const auto& row : rows)
      if (row["ip"] != "") out[row["ip"]] = row["detalhe"];
    return out;
  };
  const auto sem_endereco = [&](const db::Rows& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows)
      if (row["ip"] == "") out.push_back(row["detalhe"]);
    return out;
  };
  auto a = linhas("a");
  ASSERT_EQ(a.size(), 21u);
  EXPECT_EQ(sem_endereco(a), std::vector<std::string>{"limite_excedido: espere · 980 tentativas de 980 endereços"});
  for (const auto& [ip, detalhe] : nomeadas(a)) {
    EXPECT_EQ(ip.rfind("10.7.", 0), 0u) << ip;
    EXPECT_EQ(detalhe, "limite_excedido: espere · 1 tentativa de 1 endereço") << ip;
  }
  EXPECT_EQ(nomeadas(a).size(), 20u);
  // The same minute goes on in its rows; one /64 is one address, whose second
  // try makes it busier than a named address of 1: it takes that one's row.
  pp::contar_recusa("a", "2001:db8:1:2::1", "limite_excedido", gravar, 159.0);
  pp::contar_recusa("a", "2001:db8:1:2::ffff", "limite_excedido", gravar, 159.5);
  a = linhas("a");
  ASSERT_EQ(a.size(), 21u);
  EXPECT_EQ(sem_endereco(a), std::vector<std::string>{"limite_excedido: espere · 981 tentativas de 981 endereços"});
  EXPECT_EQ(nomeadas(a).size(), 20u);
  EXPECT_EQ(nomeadas(a)["2001:db8:1:2::/64"], "limite_excedido: espere · 2 tentativas de 1 endereço");
  // The next minute, and another context, start rows of their own.
  pp::contar_recusa("a", "10.8.0.1", "limite_excedido", gravar, 160.0);
  pp::contar_recusa("b", "10.8.0.1", "limite_excedido", gravar_em("b"), 160.0);
  a = linhas("a");
  ASSERT_EQ(a.size(), 22u);
  EXPECT_EQ(a[21]["ip"], "10.8.0.1");
  EXPECT_EQ(a[21]["detalhe"], "limite_excedido: espere · 1 tentativa de 1 endereço");
  EXPECT_EQ(linhas("b").size(), 1u);
  // A failed write reaches the caller; the next refusal writes every row counted.
  int falhas = 1;
  const auto falha_uma_vez = [&](const pp::RecusasDoMinuto& r, std::optional<long long> id) {
    if (falhas-- > 0) throw std::runtime_error("banco fora");
    return gravar_em("c")(r, id);
  };
  EXPECT_THROW(pp::contar_recusa("c", "10.9.0.1", "captcha_usado", falha_uma_vez, 100.0), std::runtime_error);
  pp::contar_recusa("c", "10.9.0.2", "captcha_usado", falha_uma_vez, 101.0);
  const auto c = linhas("c");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(nomeadas(c), (std::map<std::string, std::string>{
                             {"10.9.0.1", "limite_excedido: espere · 1 tentativa de 1 endereço"},
                             {"10.9.0.2", "limite_excedido: espere · 1 tentativa de 1 endereço"}}));
  // Past ENDERECOS_CONTADOS addresses the count says "more than".
  pp::RecusasDoMinuto muitas{5000, 4096, true, ""};
  EXPECT_EQ(pp::texto_das_recusas(muitas), "5000 tentativas de mais de 4096 endereços");
  EXPECT_EQ(pp::detail::_bloqueios_registrados(), 3u);
  // A minute whose write failed is still written once the next minute has begun.
  falhas = 1;
  const auto falha_em_d = [&](const pp::RecusasDoMinuto& r, std::optional<long long> id) {
    if (falhas-- > 0) throw std::runtime_error("banco fora");
    return gravar_em("d")(r, id);
  };
  EXPECT_THROW(pp::contar_recusa("d", "10.9.1.1", "captcha_usado", falha_em_d, 100.0), std::runtime_error);
  pp::contar_recusa("d", "10.9.1.2", "captcha_usado", falha_em_d, 170.0);
  pp::detail::_descarregar_recusas();
  const auto d = linhas("d");
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0]["detalhe"], "limite_excedido: espere · 1 tentativa de 1 endereço");
  EXPECT_EQ(d[1]["detalhe"], "limite_excedido: espere · 1 tentativa de 1 endereço");
}

}  // namespace
