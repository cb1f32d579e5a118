// The scheduler's command line: the help lists every option with its own
// help text, and asking for it ends the parse with status 0.
#include <gtest/gtest.h>

#include "loads/scheduler/orvalis_scheduler.hpp"

namespace l = quorvel::loads;

TEST(OrvalisSchedulerOptions, HelpListsEveryOptionWithItsText) {
  for (const char* flag : {"-h", "--help"}) {
    const auto parsed = l::parse_scheduler_options({flag});
    EXPECT_EQ(parsed.status, 0);
    EXPECT_FALSE(parsed.options.has_value());
    const std::string& text = parsed.out;
    EXPECT_NE(text.find("Atualizador automatico Orvalis 360"), std::string::npos);
    for (const char* line : {"--quad QUAD", "Ex.: Q2.2026 ou auto", "--base BASE", "Base especifica. Pode repetir.",
                             "all ou lista: cad_acomp,c1_mais_acesso,...,c7_prevencao_cancer,fiscal",
                             "Pausa entre lotes do mesmo cliente.", "Pausa entre clientes.",
                             "Limita a quantidade de clientes nesta execucao.", "Para no primeiro cliente com erro.",
                             "Janela local para iniciar/continuar a carga, ex.: 00:00-06:00.",
                             "Horario local fixo da proxima execucao diaria, ex.: 00:01.",
                             "Ignora o intervalo minimo ou a ancora diaria entre inicios.", "--api-url URL",
                             "--min-start-interval-hours H", "--lock-file ARQ", "--state-file ARQ"})
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // each option on its own line, its help text beside it
  const std::string text = l::parse_scheduler_options({"--help"}).out;
  EXPECT_NE(text.find("  --client-sleep S              Pausa entre clientes.\n"), std::string::npos) << text;
}
