// The benchmarks page a load through the scheduled-load route as the
// production drivers do: with the load's own key, so each later page holds
// the report's page lock and checks that its load still holds the report.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "bench_support.hpp"
#include "support/load_service_client.hpp"

namespace {

using nlohmann::ordered_json;
namespace t = quorvel::testing;

// A page of a cad_acomp load of the load-service client (300 persons) in
// pages of 50, its body as the load benchmarks write it.
ordered_json cad_acomp_page(const t::EngineWorld& world, long long last_id, bool first) {
  return {{"base", world.base},       {"quad", "Q2.2025"},       {"limit", 50},
          {"last_id", last_id},       {"origem", "dashboard"},   {"populacaoIBGE", 12000},
          {"page_cache", false},      {"report", "cad_acomp"},   {"uniqStarted", first ? 1 : 0}};
}

// The load paged by the benchmarks' driver; `between` runs once, after the
// first page's answer.
bench_support::LoadFigures cad_acomp_load(const t::EngineWorld& world, const quorvel::http::Application& app,
                                          const std::function<void()>& between) {
  bool first_answered = false;
  return bench_support::run_scheduled_load(app, [&](long long last_id, bool first) {
    if (!first && !first_answered) {
      first_answered = true;
      if (between) between();
    }
    return cad_acomp_page(world, last_id, first);
  });
}

// Alone, the load runs to its end over its pages. When, between two of its
// pages, its control is closed under it (as a recovery closes a load it took
// for dead) and another load of the report starts (its first page takes the
// report), the next page is refused without writing: the benchmark counts
// one failed request and stops there, and the report stays the other load's.
TEST(ScheduledPages, ALaterPageOfALoadWhoseReportAnotherLoadStartedIsAFailure) {
  t::EngineWorld world;
  t::prepare_load_service_client(world);
  const auto app = world.app("scheduler");
  const int failures_before = bench_support::failure_count();

  const bench_support::LoadFigures alone = cad_acomp_load(world, *app, nullptr);
  EXPECT_FALSE(alone.failed);
  EXPECT_GT(alone.pages, 2);
  EXPECT_EQ(bench_support::failure_count(), failures_before);

  const bench_support::LoadFigures cut = cad_acomp_load(world, *app, [&] {
    world.own_exec("UPDATE public.orvalis_360_controle SET status = 'error' WHERE report = 'cad_acomp'");
    ordered_json first = cad_acomp_page(world, 0, true);
    first["carga_id"] = "outra-carga";
    const auto answer = t::EngineWorld::post(*app, "/orvalis360/carga-agendada", first);
    EXPECT_EQ(answer.body["controle_atualizacao"]["status"], "running") << answer.text;
  });
  const int failed = bench_support::failure_count() - failures_before;
  bench_support::failure_count() = failures_before;
  EXPECT_TRUE(cut.failed);
  EXPECT_EQ(cut.pages, 2);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(world.own_scalar("SELECT status || ' ' || carga_dona FROM public.orvalis_360_controle "
                             "WHERE painel = 'orvalis_360' AND report = 'cad_acomp'"),
            "running outra-carga");
}

}  // namespace
