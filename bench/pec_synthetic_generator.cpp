// The synthetic municipality every load benchmark starts from: the time to
// build it on an empty database (aim: under 120 s for 100,000 persons) and
// the split by step, so a miss shows which tables or steps take the time.
//
//   build/bench/bench_pec_synthetic_generator [--pessoas 100000] [--seed 1] [--completo 1] [--manter NOME]
//
// --completo 1 (the default) builds the complete municipality, every PEC
// table the system reads; --completo 0 only the core and its report
// extensions.
// --manter builds into database NOME (created here, kept at the end) instead
// of a throwaway one, for comparing the generated rows by hand.
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it).
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "bench_support.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"

namespace t = quorvel::testing;

namespace {

constexpr double kAimSeconds = 120;

struct Args {
  t::SyntheticOptions options;
  std::string keep;  // database kept at the end; empty: a throwaway one
};

Args parse(int argc, char** argv) {
  Args a;
  a.options.pessoas = 100000;
  a.options.seed = 1;
  a.options.complete = true;
  a.options.end_date = bench_support::benchmark_end_date();
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view k(argv[i]);
    if (k == "--pessoas") a.options.pessoas = std::stol(argv[i + 1]);
    if (k == "--seed") a.options.seed = std::stoull(argv[i + 1]);
    if (k == "--manter") a.keep = argv[i + 1];
    if (k == "--completo") a.options.complete = std::string_view(argv[i + 1]) != "0";
  }
  return a;
}

void print_split(const t::SyntheticSummary& made) {
  std::printf("etapas:\n");
  for (const auto& [step, s] : made.steps)
    std::printf("  %-48s %7.1f s  %5.1f%%\n", step.c_str(), s, made.seconds > 0 ? 100 * s / made.seconds : 0);
}

// The step that took longest and its share of the whole.
void explain_miss(const t::SyntheticSummary& made) {
  std::pair<std::string, double> top{"", 0};
  for (const auto& step : made.steps)
    if (step.second > top.second) top = step;
  std::printf("meta nao atingida: o tempo restante esta nas etapas acima; a maior e '%s' com %.1f s (%.0f%%), "
              "trabalho do servidor (COPY, INSERT ... SELECT, indices) medido por etapa\n",
              top.first.c_str(), top.second, made.seconds > 0 ? 100 * top.second / made.seconds : 0);
}

}  // namespace

int bench_main(int argc, char** argv) {
  Args args = parse(argc, argv);
  std::unique_ptr<t::TempDatabase> temp;
  std::string dbname = args.keep;
  if (dbname.empty()) {
    temp = std::make_unique<t::TempDatabase>("qbgen");
    dbname = temp->name();
  } else {
    if (dbname.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_") != std::string::npos) {
      std::fprintf(stderr, "--manter: nome de banco invalido (use a-z, 0-9 e _)\n");
      return 2;
    }
    t::pg_exec("CREATE DATABASE " + dbname);
  }
  const auto made = t::generate_synthetic_municipality(dbname, args.options);
  std::printf("gerador%s: %ld pessoas, %ld fatos cidadao, %ld atendimentos, %ld odonto, ultimo dia %s, em %.1f s "
              "(meta < %.0f s)\n",
              args.options.complete ? " (municipio completo)" : "", made.pessoas, made.cidadao_pec, made.atendimentos,
              made.odonto, made.end_date.c_str(), made.seconds, kAimSeconds);
  std::printf("pico de memoria do processo: %ld MB\n", bench_support::peak_rss_kb() / 1024);
  print_split(made);
  if (args.options.pessoas >= 100000) {
    if (made.seconds < kAimSeconds) std::printf("meta atingida\n");
    else explain_miss(made);
  } else {
    std::printf("tamanho reduzido: a meta vale para 100000 pessoas\n");
  }
  if (!args.keep.empty()) std::printf("banco mantido: %s\n", dbname.c_str());
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
