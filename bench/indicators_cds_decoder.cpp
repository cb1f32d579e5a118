// Throughput of the CDS record reader: decoded payloads per second for
// individual-attendance forms of 1, 5 and 20 attendances and for a record
// near the size cap, the child-care proof per fact, and (when a PostgreSQL
// server is given in QUORVEL_TEST_PG_URI) the reader's pages over the
// children of a synthetic municipality.
//
//   build/bench/bench_indicators_cds_decoder [--pessoas 100000] [benchmark options]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "indicators/c1_c3/cds_decoder.hpp"
#include "indicators/c1_c3/childcare_evidence.hpp"
#include "pec/session.hpp"
#include "support/cds_encoder.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_cds.hpp"
#include "support/synthetic_municipality.hpp"

namespace o = quorvel::indicators;
namespace t = quorvel::testing;

namespace {

// Default size of the synthetic municipality. bench_main overwrites it from the command line
// before any benchmark runs, so the reader benchmark sees the final value.
long g_pessoas = 100000;

// The identifiers are derived from k so that a fact can be matched to one attendance: k = 3 gives
// the CNS 700000000000013 and the CPF built from 100000003. The CNS suffix runs from 10 to 99 and
// repeats after 90 attendances, while the CPF base keeps growing.
t::CdsAtendimento attendance(int k) {
  t::CdsAtendimento a;
  a.cns = "7000000000000" + std::to_string(10 + k % 90);
  a.cpf = t::cpf_from(100000000ULL + static_cast<unsigned>(k));
  a.condicoes = {"K86", "T90", k % 2 ? "ABP004" : "A98"};
  a.problemas = {{"K86", true, false}, {"A98", k % 3 == 0, false}};
  return a;
}

std::string form(int attendances) {
  t::CdsFichaAtendimentoIndividual f;
  // Adding the count to a 12-digit number keeps the last UUID group at 12 digits: 5 attendances
  // end in 100000000005.
  f.uuid = "b6f1c9a0-0000-4000-8000-" + std::to_string(100000000000LL + attendances);
  for (int k = 0; k < attendances; ++k) f.atendimentos.push_back(attendance(k));
  return t::encode_ficha_atendimento_individual(f);
}

void BM_DecodeForm(benchmark::State& state) {
  // Encoded once outside the timed loop, so only decoding is measured.
  const std::string payload = form(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(o::decode_payload(payload));
  state.SetItemsProcessed(state.iterations());  // payloads
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_DecodeForm)->Arg(1)->Arg(5)->Arg(20);

void BM_DecodeNearTheCap(benchmark::State& state) {
  t::ThriftWriter w;
  // Two fields of 999,000 bytes, one plain ASCII and one of bare 0xC3 bytes. 0xC3 opens a two-byte
  // UTF-8 sequence and no continuation byte follows, so the second field is invalid UTF-8
  // throughout.
  w.text_field(1, std::string(999'000, 'a')).text_field(2, std::string(999'000, '\xC3')).stop();
  const std::string payload = w.bytes();
  for (auto _ : state) benchmark::DoNotOptimize(o::decode_payload(payload));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(payload.size()));
}
BENCHMARK(BM_DecodeNearTheCap)->Unit(benchmark::kMillisecond);

void BM_RefuseTruncated(benchmark::State& state) {
  std::string payload = form(5);
  // Cutting the tail leaves the start of the form intact, so the decoder reads nearly all of it
  // before the data runs out.
  payload.resize(payload.size() - 3);
  for (auto _ : state) {
    try {
      (void)o::decode_payload(payload);
    } catch (const o::PayloadInvalido& e) {
      // The time per item includes throwing and catching the exception. Any other exception type
      // would leave the benchmark.
      benchmark::DoNotOptimize(e.what());
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RefuseTruncated);

void BM_ProofOfOneFact(benchmark::State& state) {
  // Decoded once before timing, so the loop measures the proof alone. The fact below carries the
  // CPF and CNS of attendance(3), the fourth of the five in the form.
  const o::CdsStruct master = o::decode_payload(form(5));
  const nlohmann::ordered_json fato = {{"co_seq_fat_atd_ind", 1}, {"nu_uuid_ficha", "f"}, {"nu_atendimento", 4},
                                       {"nu_cpf_cidadao", t::cpf_from(100000003ULL)}, {"nu_cns", "700000000000013"},
                                       {"co_seq_dado_transp", 1}};
  for (auto _ : state) benchmark::DoNotOptimize(o::child_tem_puericultura(master, fato));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProofOfOneFact);

// Every page of children of the synthetic municipality (turning 2 in the
// window), 2000 children a page; items are consultations proven.
void BM_ReaderPagesOnTheSyntheticMunicipality(benchmark::State& state) {
  // Static, because the library may call this function more than once, for instance with
  // repetitions; the municipality is then generated only the first time.
  static t::TempDatabase pec("qbcds");
  static bool made = false;
  // The children turning 2 in the twelve months that end with the current quadrimestre.
  static std::string cohort_end;
  if (!made) {
    t::SyntheticOptions options;
    options.pessoas = g_pessoas;
    options.complete = true;
    options.end_date = bench_support::benchmark_end_date();
    cohort_end = t::quadrimestre_of(generate_synthetic_municipality(pec.name(), options).end_date).end;
    made = true;
  }
  auto params = t::pg_params();
  params["dbname"] = pec.name();
  quorvel::pec::ConexaoPec conn(quorvel::db::Connection::open(quorvel::db::Keywords(params.begin(), params.end())),
                                true);
  std::int64_t proven = 0;
  for (auto _ : state) {
    auto cur = conn.cursor();
    // Going back 364 days and then snapping to day 1 gives twelve whole months even across a leap
    // day: an end of 2024-04-30 goes back to 2023-05-02 and becomes 2023-05-01.
    const std::string cohort_start = t::days_before(cohort_end, 364).substr(0, 8) + "01";
    for (const auto& page : t::c2_cohort_pages(cur, cohort_start, cohort_end, 2000))
      proven += static_cast<std::int64_t>(o::carregar_cds_puericultura_ids(cur, page).size());
    // Ends the pass's transaction, so the next pass does not continue in it.
    conn.rollback();
  }
  // Sums over all passes, hence the division below: 4500 proven in 3 passes reports 1500 per pass.
  state.SetItemsProcessed(proven);
  state.counters["proven_per_pass"] = static_cast<double>(proven) / static_cast<double>(state.iterations());
}

}  // namespace

int bench_main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--pessoas") == 0) {
      g_pessoas = std::atol(argv[i + 1]);
      // Closes the gap left by the flag and its value, so the benchmark library never parses them.
      // The bound lets k + 2 reach argc, which also moves the terminating null pointer down.
      for (int k = i; k + 2 < argc + 1; ++k) argv[k] = argv[k + 2];
      argc -= 2;
      break;
    }
  }
  // Registered at run time, so that without a server the benchmark does not exist at all. Real
  // time is used because much of the work happens in the PostgreSQL process, which this process's
  // CPU time does not count.
  if (std::getenv("QUORVEL_TEST_PG_URI"))
    benchmark::RegisterBenchmark("BM_ReaderPagesOnTheSyntheticMunicipality", BM_ReaderPagesOnTheSyntheticMunicipality)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(bench_support::iterations(3));
  bench_support::initialize_benchmarks(argc, argv);
  bench_support::run_benchmarks();
  benchmark::Shutdown();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
