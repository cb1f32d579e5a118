// One citizen's indicator context on a municipality of 100,000 people whose
// loads are published in the own database (link table, C2 and C3
// generations, the four care lines and the oral-health nominal rows over the
// quadrimestre's months, the PBF beneficiaries), beside the bare reads the
// context cannot do without, each sent on its own as the context sends it:
// the tables and controls, the identity row, per card the latest
// competência and the citizen's rows, and the PBF reads.
//
//   build/bench/bench_patient_context [--pessoas 100000] [--runs 200] [--breakdown]
//
// With --breakdown it also prints the median of each card builder alone.
//
// Needs a PostgreSQL server in QUORVEL_TEST_PG_URI (as scripts/test sets it,
// or any local server); builds its database there and drops it at the end.
// Prints the median and p95 of a context and of the bare statements
// (aim: under 20 ms, within 2x of the bare statements).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "db/db.hpp"
#include "patient/identity.hpp"
#include "patient/indicator_context.hpp"
#include "settings/store.hpp"
#include "patient/integral_indicator.hpp"
#include "patient/line_indicator.hpp"
#include "patient/load_control.hpp"
#include "patient/oral_indicators.hpp"
#include "patient/pbf_indicator.hpp"
#include "patient/patient_context.hpp"
#include "patient/practice_rules.hpp"
#include "support/own_db.hpp"
#include "support/patient_world.hpp"

namespace db = quorvel::db;
namespace pt = quorvel::patient;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
  double median = 0, p95 = 0;
};

Figures time_ms(int runs, const std::function<void(int)>& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs + 5; ++i) {
    const auto t0 = Clock::now();
    f(i);
    if (i >= 5) ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[static_cast<std::size_t>(0.95 * static_cast<double>(ms.size() - 1))]};
}

std::string cpf_of(long g) {
  std::string s = std::to_string(g);
  return std::string(11 - s.size(), '0') + s;
}

void seed(const quorvel::testing::PatientWorld& w, const std::string& n) {
  const std::string person =
      "lpad(g::text, 11, '0'), '7' || lpad(g::text, 14, '0'), DATE '1950-01-01' + (g % 25000)";
  w.exec("INSERT INTO public.tb_dados_vinculo_acomp_talvane_exemplo (co_seq_cidadao, no_cidadao, nu_cpf, nu_cns, "
         "nu_cpf_cidadao, nu_cns_cidadao, dt_nascimento, nu_ine, no_equipe) SELECT g, 'Pessoa ' || g, "
         "lpad(g::text, 11, '0'), '7' || lpad(g::text, 14, '0'), lpad(g::text, 11, '0'), '7' || lpad(g::text, 14, '0'), "
         "DATE '1950-01-01' + (g % 25000), '00000' || (g % 40), 'Equipe ' || (g % 40) FROM generate_series(1, " + n +
         ") g");
  const char* reports[] = {"c4_diabetes", "c5_hipertensao", "c6_pessoa_idosa", "c7_prevencao_cancer"};
  const int shares[] = {5, 3, 4, 2};
  for (int r = 0; r < 4; ++r) {
    w.control(reports[r]);
    w.exec("INSERT INTO public.orvalis_360_linha_cuidado_exemplo (quadrimestre, report, report_label, competencia, "
           "competencia_label, mes, ano, competencia_fim, order_by, nu_cpf_cidadao, nu_cns_cidadao, dt_nascimento, "
           "elegivel_indicador, pratica_a_ok, count_a, pontos, detalhes) SELECT 'Q1.2026', '" + std::string(reports[r]) +
           "', 'L', '2026-0' || m, 'M' || m, m, 2026, (DATE '2026-01-01' + (m || ' month')::interval - interval '1 day')"
           "::date, g, " + person + ", TRUE, g % 2 = 0, g % 3, 25, '{}' FROM generate_series(1, " + n +
           ") g, generate_series(1, 3) m WHERE g % " + std::to_string(shares[r]) + " = 0");
  }
  for (const char* report : {"b1_primeira_consulta", "b2_tratamento_concluido", "b3_taxa_exodontia",
                             "b4_escovacao_supervisionada", "b5_procedimentos_preventivos",
                             "b6_tratamento_restaurador"}) {
    w.control(report);
  }
  const std::string nominal =
      "INSERT INTO public.orvalis_360_bucal_nominal_exemplo (quadrimestre, report, report_label, competencia, "
      "competencia_label, mes, ano, competencia_fim, order_by, source_key, dt_registro, nu_cpf_cidadao, "
      "nu_cns_cidadao, dt_nascimento, nu_ine, is_numerador, is_denominador, detalhes) ";
  w.exec(nominal + "SELECT 'Q1.2026', 'b1_primeira_consulta', 'B1', '2026-0' || m, 'M' || m, m, 2026, "
                   "(DATE '2026-01-01' + (m || ' month')::interval - interval '1 day')::date, g, 'pop:' || g, NULL, " +
         person + ", '0001', FALSE, TRUE, jsonb_build_object('nu_cns_profissional', '70200000000000' || (g % 8), "
                  "'passivel_primeira_consulta', true) FROM generate_series(1, " + n + ") g, generate_series(1, 3) m");
  w.exec(nominal + "SELECT 'Q1.2026', r, 'B', '2026-0' || m, 'M' || m, m, 2026, "
                   "(DATE '2026-01-01' + (m || ' month')::interval - interval '1 day')::date, g, 'num:' || g, "
                   "DATE '2026-01-05' + (m - 1) * 30, " + person +
         ", '0001', TRUE, FALSE, jsonb_build_object('nu_cns_profissional', '70200000000000' || (g % 8)) "
         "FROM generate_series(1, " + n + ") g, generate_series(1, 3) m, "
         "unnest(ARRAY['b1_primeira_consulta', 'b5_procedimentos_preventivos', 'b6_tratamento_restaurador']) r "
         "WHERE g % 7 = 0");
  for (const char* report : {"c2", "c3"}) {
    const std::string key = std::string(report) + "_acompanhamento_integral";
    w.exec("INSERT INTO public.orvalis_360_integral_geracoes_exemplo (report, quadrimestre, generation_id, data_corte, "
           "status, total_rows, published, published_at) VALUES ('" + key + "', 'Q1.2026', 'g', '2026-03-01', "
           "'success', 5000, TRUE, NOW())");
    const std::string statuses = std::string(report) == "c2"
                                     ? "'alcancado', 'ainda_pode_alcancar', 'alcancado', 'alcancado', 'prazo_perdido'"
                                     : "'alcancado', 'ainda_pode_alcancar', 'alcancado', 'alcancado', 'prazo_perdido', "
                                       "'alcancado', 'ainda_pode_alcancar', 'alcancado', 'alcancado', 'alcancado', "
                                       "'ainda_pode_alcancar'";
    const std::string status_columns = std::string(report) == "c2"
                                           ? "status_a, status_b, status_c, status_d, status_e"
                                           : "status_a, status_b, status_c, status_d, status_e, status_f, status_g, "
                                             "status_h, status_i, status_j, status_k";
    w.exec("INSERT INTO public.orvalis_360_" + std::string(report) + "_integral_exemplo (generation_id, published, "
           "quadrimestre, data_corte, competencia, competencia_label, order_by, nu_cpf_cidadao, nu_cns_cidadao, "
           "dt_nascimento, elegivel_indicador, pratica_a_ok, " + status_columns + ") SELECT 'g', TRUE, 'Q1.2026', "
           "'2026-03-01', '2026-03', 'Mar', g, " + person + ", TRUE, TRUE, " + statuses +
           " FROM generate_series(1, " + n + ") g WHERE g % 20 = " + (std::string(report) == "c2" ? "1" : "2"));
  }
  w.exec("INSERT INTO public.cd_beneficiario_pec_exemplo (cd_vigencia, cd_nis, cd_cpf, cd_nome, cd_dt_nasc, st_acomp) "
         "SELECT '202601', ARRAY[g::text], ARRAY[lpad(g::text, 11, '0')], 'P', DATE '1950-01-01' + (g % 25000), 'SIM' "
         "FROM generate_series(1, " + n + ") g WHERE g % 3 = 0");
  w.exec("INSERT INTO public.rl_integrador_exemplo (descricao, dbname, active) VALUES ('VIGENCIA_PBF', '202601', FALSE)");
  w.pbf_complete("202601", "2026-03-14 03:00:00+00");
  quorvel::settings::set_config_value(quorvel::settings::CURRENT_VIGENCIA_KEY, "202601");
  {
    // The indexes of the migrations' schema step, now that the tables hold rows.
    quorvel::db::SchemaMigrationScope scope;
    pt::ensure_patient_context_indexes(quorvel::testing::PatientWorld::SUFFIX);
  }
  w.exec("ANALYZE");
}

// The reads a context cannot do without, one after the other, each sent on
// its own as the context sends them (no BEGIN or ROLLBACK around it): the
// tables asked after and the successful controls, the identity row, per
// card the latest competência and then (when there is one) the citizen's
// rows: its row for a care line, its numerator and denominator rows for an
// oral-health card (every row of the quadrimestre for B2), its row of the
// published generation for C2 and C3; and the PBF vigência, column types,
// beneficiary rows and completed load.
void bare_statements(const std::string& cpf) {
  const std::string s = quorvel::testing::PatientWorld::SUFFIX;
  const std::string link = "tb_dados_vinculo_acomp_talvane" + s;
  const pt::ContextReadScope reads(
      s, "Q1.2026",
      {link, "orvalis_360_controle", "orvalis_360_linha_cuidado" + s, "orvalis_360_bucal_nominal" + s,
       "orvalis_360_integral_geracoes" + s, "orvalis_360_c2_integral" + s, "orvalis_360_c3_integral" + s,
       "rl_integrador" + s, "pbf_saude_controle", "cd_beneficiario_pec" + s});
  pt::successful_control(s, "Q1.2026", "c4_diabetes");
  const auto identity = pt::fetch_identity(link, cpf);
  const auto person = [&](db::Params& params) { return pt::identity_predicate(*identity, cpf, params); };
  for (const char* report : {"c4_diabetes", "c5_hipertensao", "c6_pessoa_idosa", "c7_prevencao_cancer"}) {
    db::fetch_one_alone("SELECT competencia FROM public.orvalis_360_linha_cuidado_exemplo WHERE quadrimestre = $1 "
                        "AND report = $2 ORDER BY competencia_fim DESC, competencia DESC LIMIT 1",
                        {"Q1.2026", report});
    db::Params p{"Q1.2026", report, "2026-03"};
    const std::string where = person(p);
    db::fetch_one_alone("SELECT * FROM public.orvalis_360_linha_cuidado_exemplo WHERE quadrimestre = $1 AND report = "
                        "$2 AND competencia = $3 AND " + where + " ORDER BY id DESC LIMIT 1",
                        p);
  }
  for (const char* report : {"b1_primeira_consulta", "b2_tratamento_concluido", "b3_taxa_exodontia",
                             "b4_escovacao_supervisionada", "b5_procedimentos_preventivos",
                             "b6_tratamento_restaurador"}) {
    const auto latest = db::fetch_one_alone(
        "SELECT competencia FROM public.orvalis_360_bucal_nominal_exemplo WHERE quadrimestre = $1 AND report = $2 AND "
        "competencia <= $3 ORDER BY competencia_fim DESC, competencia DESC LIMIT 1",
        {"Q1.2026", report, "2026-03"});
    if (!latest) continue;  // a card without a month reads no row
    const std::string month = (*latest)["competencia"].get<std::string>();
    if (std::string(report) == "b2_tratamento_concluido") {
      // The treatments of the quadrimestre, every row of the citizen.
      db::Params p{"Q1.2026", report, month};
      const std::string where = person(p);
      db::fetch_all_alone("SELECT * FROM public.orvalis_360_bucal_nominal_exemplo WHERE quadrimestre = $1 AND report "
                          "= $2 AND competencia <= $3 AND " + where + " ORDER BY competencia DESC, id DESC",
                          p);
      continue;
    }
    // The citizen's numerator row and denominator row of the month.
    for (const char* side : {"is_numerador", "is_denominador"}) {
      db::Params p{"Q1.2026", report, month};
      const std::string where = person(p);
      db::fetch_one_alone("SELECT * FROM public.orvalis_360_bucal_nominal_exemplo WHERE quadrimestre = $1 AND report "
                          "= $2 AND competencia = $3 AND " + std::string(side) + " IS TRUE AND " + where +
                              " ORDER BY id DESC LIMIT 1",
                          p);
    }
  }
  for (const char* report : {"c2", "c3"}) {
    db::fetch_one_alone("SELECT generation_id FROM public.orvalis_360_integral_geracoes_exemplo WHERE report = $1 AND "
                        "quadrimestre = $2 AND published IS TRUE AND status = 'success' ORDER BY published_at DESC "
                        "NULLS LAST, updated_at DESC LIMIT 1",
                        {std::string(report) + "_acompanhamento_integral", "Q1.2026"});
    db::Params p{"g", "Q1.2026"};
    const std::string where = person(p);
    db::fetch_one_alone("SELECT * FROM public.orvalis_360_" + std::string(report) +
                            "_integral_exemplo WHERE generation_id = $1 AND quadrimestre = $2 AND " + where + " LIMIT 1",
                        p);
  }
  const std::string vigencia = pt::pbf_selected_vigencia(s);
  pt::table_column_types("cd_beneficiario_pec" + s);
  db::fetch_all_alone("SELECT * FROM public.cd_beneficiario_pec_exemplo WHERE cd_vigencia = $1 AND cd_cpf && "
                      "$2::text[] LIMIT 2",
                      {vigencia, pt::text_array({cpf})});
  pt::pbf_completed_load(s, vigencia);
}

}  // namespace

int bench_main(int argc, char** argv) {
  long people = 100000;
  int runs = 200;
  for (int i = 1; i + 1 < argc; ++i) {
    if (!std::strcmp(argv[i], "--pessoas")) people = std::stol(argv[i + 1]);
    if (!std::strcmp(argv[i], "--runs")) runs = std::stoi(argv[i + 1]);
  }
  bool breakdown = false;
  for (int i = 1; i < argc; ++i) breakdown = breakdown || !std::strcmp(argv[i], "--breakdown");
  pt::set_today(pt::Date{std::chrono::year(2026), std::chrono::March, std::chrono::day(15)});
  quorvel::testing::PatientWorld world;
  const auto t0 = Clock::now();
  seed(world, std::to_string(people));
  std::printf("%ld people published in %.1f s\n", people, std::chrono::duration<double>(Clock::now() - t0).count());

  pt::ContextOptions options;
  options.professional_document = "702000000000003";
  options.include_pbf = true;
  const auto citizen = [&](int i) { return cpf_of(1 + (static_cast<long>(i) * 7919) % people); };
  const Figures context = time_ms(runs, [&](int i) {
    quorvel::db::RequestConnectionScope scope;
    const auto c = pt::build_patient_indicator_context("exemplo", citizen(i), options);
    if (c["status"] == "unavailable") bench_support::fail("unexpected status %s", c["status"].dump().c_str());
  });
  const Figures bare = time_ms(runs, [&](int i) {
    quorvel::db::RequestConnectionScope scope;
    bare_statements(citizen(i));
  });
  // The aims judged from the median to the p95 of the runs: the context's
  // time, and its ratio to the bare reads at the median and at the p95.
  const double ratio_median = context.median / bare.median, ratio_p95 = context.p95 / bare.p95;
  std::printf("one citizen's context: median %.2f ms, p95 %.2f ms; bare statements: median %.2f ms, p95 %.2f ms "
              "(%.2fx, %.2fx at the p95); aim under 20 ms: %s; aim within 2x of the bare: %s\n",
              context.median, context.p95, bare.median, bare.p95, ratio_median, ratio_p95,
              bench_support::spread_verdict(context.median, context.median, context.p95, 20, true),
              bench_support::spread_verdict(std::min(ratio_median, ratio_p95), ratio_median,
                                            std::max(ratio_median, ratio_p95), 2, true));
  // Statements sent and waits for the server of one context and of the bare statements.
  const auto count = [](const std::function<void()>& f) {
    quorvel::db::RequestConnectionScope scope;
    std::uint64_t trips = 0, waits = 0;
    db::cursor([&](db::Cursor& c) { c.execute("SELECT 1"); });  // borrow the scope's connection
    db::cursor([&](db::Cursor& c) {
      trips = c.connection().round_trips();
      waits = c.connection().exchanges();
    });
    f();
    db::cursor([&](db::Cursor& c) {
      trips = c.connection().round_trips() - trips;
      waits = c.connection().exchanges() - waits;
    });
    return std::pair{trips, waits};
  };
  const auto [context_trips, context_waits] =
      count([&] { pt::build_patient_indicator_context("exemplo", citizen(3), options); });
  const auto [bare_trips, bare_waits] = count([&] { bare_statements(citizen(3)); });
  // Of the statements sent, the reads (the rest open, mark or close a transaction).
  const auto reads = [](const std::function<void()>& f) {
    quorvel::db::RequestConnectionScope scope;
    quorvel::testing::StatementLog log;
    f();
    std::size_t n = 0;
    for (const auto& sent : log.take())
      if (sent.rfind("BEGIN", 0) && sent.rfind("COMMIT", 0) && sent.rfind("ROLLBACK", 0) &&
          sent.rfind("SAVEPOINT", 0) && sent.rfind("RELEASE", 0))
        ++n;
    return n;
  };
  const std::size_t context_reads = reads([&] { pt::build_patient_indicator_context("exemplo", citizen(3), options); });
  const std::size_t bare_reads = reads([&] { bare_statements(citizen(3)); });
  std::printf("statements sent (waits for the server): context %llu (%llu), bare %llu (%llu); reads among them: "
              "context %zu, bare %zu\n",
              static_cast<unsigned long long>(context_trips), static_cast<unsigned long long>(context_waits),
              static_cast<unsigned long long>(bare_trips), static_cast<unsigned long long>(bare_waits), context_reads,
              bare_reads);
  if (std::getenv("QUORVEL_BENCH_SHOW_STATEMENTS")) {
    quorvel::db::RequestConnectionScope scope;
    quorvel::testing::StatementLog log;
    pt::build_patient_indicator_context("exemplo", citizen(3), options);
    for (const auto& sent : log.take()) std::fprintf(stderr, "%s\n", sent.substr(0, 200).c_str());
  }
  if (context.p95 >= 20)
    std::printf("aim missed: the bare statements alone take %.2f ms (p95 %.2f ms) here; the context adds %.2f ms "
                "(median) over them (its card rules and the statements it cannot share; see --breakdown)\n",
                bare.median, bare.p95, context.median - bare.median);
  if (breakdown) {
    const auto identity = *pt::fetch_identity("tb_dados_vinculo_acomp_talvane_exemplo", citizen(7));
    const std::string doc = citizen(7);
    const std::string s = quorvel::testing::PatientWorld::SUFFIX;
    const std::vector<std::pair<std::string, std::function<void()>>> parts = {
        {"identity", [&] { pt::fetch_identity("tb_dados_vinculo_acomp_talvane_exemplo", doc); }},
        {"B1", [&] { pt::bucal_indicator(s, "Q1.2026", identity, doc, "b1_primeira_consulta", "702000000000007"); }},
        {"B2", [&] { pt::b2_indicator(s, "Q1.2026", identity, doc, "702000000000007"); }},
        {"B5", [&] { pt::bucal_indicator(s, "Q1.2026", identity, doc, "b5_procedimentos_preventivos"); }},
        {"C2", [&] { pt::integral_indicator(s, "Q1.2026", identity, doc, "c2"); }},
        {"C5", [&] { pt::line_indicator(s, "Q1.2026", identity, doc, "c5_hipertensao"); }},
        {"PBF", [&] { pt::pbf_indicator(s, identity, doc); }},
        {"  PBF vigência", [&] { pt::pbf_selected_vigencia(s); }},
        {"  PBF beneficiary rows",
         [&] { pt::pbf_fetch_rows("cd_beneficiario_pec" + s, "202601", identity, doc); }},
        {"  PBF column types", [&] { pt::table_column_types("cd_beneficiario_pec" + s); }},
        {"  PBF completed load", [&] { pt::pbf_completed_load(s, "202601"); }},
    };
    for (const auto& [name, f] : parts) {
      const Figures one = time_ms(50, [&](int) {
        quorvel::db::RequestConnectionScope scope;
        f();
      });
      std::printf("  %s: median %.2f ms\n", name.c_str(), one.median);
    }
  }
  if (breakdown) {
    // The plan of the beneficiary read (found through the document index,
    // then ordered), as the server reports it.
    for (const auto& row : db::fetch_all("EXPLAIN (ANALYZE, BUFFERS) WITH found AS MATERIALIZED (SELECT * FROM "
                                         "public.cd_beneficiario_pec_exemplo WHERE cd_vigencia = $1 AND cd_cpf && "
                                         "$2::text[]) SELECT * FROM found ORDER BY id_cd_beneficiario DESC LIMIT 2",
                                         {"202601", pt::text_array({citizen(7)})}))
      std::printf("    %s\n", row.begin()->get<std::string>().c_str());
  }
  db::fechar_pool();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
