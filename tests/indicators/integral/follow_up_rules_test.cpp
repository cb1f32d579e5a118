// The practice statuses, actions, totals and points of the integral
// follow-up, with every expected figure worked out by hand from the dates
// and counts of the case.
#include <gtest/gtest.h>

#include "indicators/integral/enrichment.hpp"
#include "indicators/integral/good_practices.hpp"
#include "indicators/integral/names.hpp"

using namespace quorvel::indicators;
using nlohmann::ordered_json;

namespace {

// Cut-offs go through the same ISO conversion as the dates read from rows, so a test date and a
// row date are compared in the same form.
Date d(const char* iso) { return integral_as_date(ordered_json(iso)); }

// A null action reads as an empty string, which lets a waived practice be compared with "". The
// row is const, so the key must exist: the const operator[] of nlohmann inserts nothing for a
// missing one.
std::string action_of(const ordered_json& row, const std::string& key) {
  const ordered_json& a = row["status_praticas"][key]["acao"];
  return a.is_null() ? "" : a.get<std::string>();
}

// The child carries no counts, so each practice starts with nothing recorded. Team type 70 keeps
// the visit practice in force; the waiver cases overwrite it with 76.
ordered_json c2_child(const char* birth, const char* second) {
  return {{"dt_nascimento", birth}, {"dt_dois_anos", second}, {"tipo_equipe", "70"}};
}

// The end of the pregnancy is 294 days after the DUM, and the end of the puerperium 42 days after
// that.
ordered_json c3_pregnancy() {
  return {{"dt_dum", "2025-01-01"}, {"dt_parto", "2025-10-22"}, {"dt_fim_puerperio", "2025-12-03"},
          {"tipo_equipe", "70"}};
}

}  // namespace

TEST(IntegralNames, ReportFormsQuadrimestresAndCutoff) {
  EXPECT_EQ(normalize_integral_report(" C2 "), "c2_acompanhamento_integral");
  EXPECT_EQ(normalize_integral_report("CR2_INTEGRAL"), "cr2_acompanhamento_integral");
  // The bare "r2" is refused although "c2" is accepted; the riverside report needs at least
  // "r2_integral", as used below. The message must quote the value as it was given.
  for (const ordered_json& bad : {ordered_json("r2"), ordered_json("c2_cuidado_infantil"), ordered_json("")}) {
    try {
      normalize_integral_report(bad);
      FAIL() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "Relatório integral inválido: '" + bad.get<std::string>() + "'");
    }
  }
  // EXPECT_THROW checks just the type, so the inner handler compares the text and throws again. A
  // null appears in the message as None, without the quotes that surround a string.
  EXPECT_THROW(
      {
        try {
          normalize_integral_report(nullptr);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Relatório integral inválido: None");
          throw;
        }
      },
      std::invalid_argument);
  // The suffix brings its own underscore and is appended unchanged.
  EXPECT_EQ(integral_data_table_name("p2_integral", "_abc"), "orvalis_360_p2_integral_abc");
  EXPECT_EQ(integral_practices("c3").size(), 11u);
  EXPECT_EQ(integral_practices("r2_integral").size(), 4u);
  EXPECT_EQ(integral_practices("r3_integral").size(), 9u);
  EXPECT_EQ(integral_practices("cr2_integral").size(), 5u);

  EXPECT_EQ(iso_date(integral_quad_end("Q1.2024")), "2024-04-30");
  EXPECT_EQ(iso_date(integral_quad_end(" q3.2025 ")), "2025-12-31");
  // The number must be 1 to 3, followed by a dot and a four-digit year; each of these strings
  // breaks one of those rules.
  for (const char* bad : {"Q0.2025", "Q2.25", "Q2/2025", "Q4.2025"}) EXPECT_THROW(integral_quad_end(bad), std::invalid_argument);
  EXPECT_EQ(quadrimestre_of(d("2025-04-30")), "Q1.2025");
  EXPECT_EQ(quadrimestre_of(d("2025-05-01")), "Q2.2025");
  EXPECT_FALSE(quadrimestre_for_date(nullptr));

  // The cut-off is the earlier of the quadrimestre's end and the current day. 10/06 comes before
  // 31/08 and is kept, while 03/09 is past the end and falls back to 31/08; the time of day plays
  // no part.
  EXPECT_EQ(iso_date(integral_cutoff("2025-08-31", ordered_json("2025-06-10"))), "2025-06-10");
  EXPECT_EQ(iso_date(integral_cutoff("2025-08-31", ordered_json("2025-09-03T23:59:00"))), "2025-08-31");
}

// Worked example: born 10/03/2025, cut-off 30/04/2025, one consultation and
// one weight-and-height record, the 30-day visit only, no vaccine.
TEST(C2IntegralRules, WorkedExample) {
  ordered_json raw = c2_child("2025-03-10", "2027-03-10");
  raw["count_c2_fai_b"] = 1;
  // A count may arrive as text and still counts as a number: the target of 9 joint records less
  // this 1 gives the 8 asked for below.
  raw["count_c2_fp_c"] = "1";
  raw["count_c2_fvdt_30d_d"] = 1;
  const ordered_json row = c2_integral_enrich(raw, d("2025-04-30"));
  // Day 30 was 09/04/2025, before the cut-off. The consultation counted for practice b does not
  // satisfy a, which has a count of its own.
  EXPECT_EQ(row["status_a"], "prazo_perdido");
  EXPECT_EQ(action_of(row, "a"), "Registrar a perda da janela de 30 dias e garantir seguimento clínico imediato.");
  EXPECT_EQ(action_of(row, "b"), "Programar 8 consulta(s) até 10/03/2027.");
  EXPECT_EQ(action_of(row, "c"), "Realizar 8 registro(s) conjunto(s) de peso e altura.");
  EXPECT_EQ(row["status_d"], "ainda_pode_alcancar");
  EXPECT_EQ(action_of(row, "d"), "Agendar visita entre 31 dias e 6 meses.");
  EXPECT_EQ(row["status_e"], "ainda_pode_alcancar");
  EXPECT_EQ(action_of(row, "e"), "Atualizar esquema vacinal pendente (Penta: 3, Pólio: 3, SCR/SCRV: 2, Pneumo: 2).");
  // The totals split the five practices: a is lost, and b, c, d and e are still possible. One
  // consultation out of nine, or one visit out of two, earns no partial points.
  EXPECT_EQ(row["total_alcancadas"], 0);
  EXPECT_EQ(row["total_ainda_possiveis"], 4);
  EXPECT_EQ(row["total_prazo_perdido"], 1);
  EXPECT_EQ(row["pontos"], 0);
  // The quadrimestre comes from the second birthday, 10/03/2027, and not from the cut-off, which
  // lies in Q1.2025.
  EXPECT_EQ(row["quadrimestre_vinculo"], "Q1.2027");
  // A lost practice still suggests an action, so all five appear, with a first.
  EXPECT_EQ(row["acoes_sugeridas"].size(), 5u);
  EXPECT_EQ(row["acoes_sugeridas"][0]["pratica"], "a");
}

TEST(C2IntegralRules, WindowsExemptionAndVaccineTime) {
  struct Case {
    const char* cutoff;
    const char* key;
    const char* status;
  };
  // Born 10/03/2025: day 30 is 09/04 (still open), day 31 is 10/04.
  for (const Case& c : {Case{"2025-04-09", "a", "ainda_pode_alcancar"}, Case{"2025-04-10", "a", "prazo_perdido"},
                        Case{"2027-03-10", "b", "prazo_perdido"}, Case{"2027-03-09", "b", "ainda_pode_alcancar"}}) {
    // The two limits close differently. Day 30 itself is still open, whereas the second birthday
    // itself is already too late for practice b and the day before it is the last open one.
    const ordered_json row = c2_integral_enrich(c2_child("2025-03-10", "2027-03-10"), d(c.cutoff));
    EXPECT_EQ(row["status_" + std::string(c.key)], c.status) << c.cutoff << " " << c.key;
  }
  // Penta missing entirely needs 60 days before the second birthday (01/05/2025).
  ordered_json raw = c2_child("2023-05-01", "2025-05-01");
  // The other three vaccines are complete, so Penta alone decides practice e.
  raw["count_c2_fv_polio_e"] = 3;
  raw["count_c2_fv_scr_scrv_e"] = 2;
  raw["count_c2_fv_pneumo_e"] = 2;
  // From 02/03 to 01/05/2025 there are exactly 60 days, which is still enough; one day later 59
  // remain and the status changes.
  EXPECT_EQ(c2_integral_enrich(raw, d("2025-03-02"))["status_e"], "ainda_pode_alcancar");
  const ordered_json late = c2_integral_enrich(raw, d("2025-03-03"));
  EXPECT_EQ(late["status_e"], "nao_ha_tempo");
  EXPECT_EQ(action_of(late, "e"),
            "Não há intervalo mínimo suficiente até os 2 anos; registrar busca ativa e atualizar esquema vacinal "
            "pendente (Penta: 3).");
  // The status nao_ha_tempo is counted among the lost practices. Practices b and c stay out of
  // this total because the second birthday has not yet arrived.
  EXPECT_EQ(late["total_prazo_perdido"], 3);  // a, d (windows closed) and e

  ordered_json eap = c2_child("2025-03-10", "2027-03-10");
  // The team type is a number here and text in the C3 case; both forms of 76 waive the visits. A
  // waived practice counts as met and earns its full points, here 20 with nothing else met, and
  // suggests no action.
  eap["tipo_equipe"] = 76;
  const ordered_json waived = c2_integral_enrich(eap, d("2025-12-01"));
  EXPECT_EQ(waived["status_d"], "dispensado");
  EXPECT_EQ(waived["pratica_d_ok"], true);
  EXPECT_EQ(waived["pratica_d_dispensada"], true);
  EXPECT_EQ(waived["pontos"], 20);
  EXPECT_EQ(action_of(waived, "d"), "");
  // The team type is not trimmed, so " 76" gives no waiver. The visit practice is then judged by
  // its dates, and the six-month window had closed on 10/09/2025.
  eap["tipo_equipe"] = " 76";
  EXPECT_EQ(c2_integral_enrich(eap, d("2025-12-01"))["status_d"], "prazo_perdido");
  EXPECT_THROW(c2_integral_enrich({{"dt_nascimento", "2025-03-10"}}, d("2025-04-30")), std::invalid_argument);
}

// DUM 01/01/2025: day 84 is 26/03, day 91 is 02/04, day 139 is 20/05, day
// 140 is 21/05; the pregnancy ends 22/10/2025.
TEST(C3IntegralRules, WindowLimitsFromTheLastPeriod) {
  struct Case {
    const char* cutoff;
    const char* key;
    const char* status;
  };
  // Days 84 and 91 are inclusive limits, so a and g are lost only on the following day. The ends
  // of the pregnancy and of the puerperium are exclusive: on 22/10 practice b is already lost
  // while the puerperal practice i is open, and on 03/12 i is lost too.
  for (const Case& c : {Case{"2025-04-02", "g", "ainda_pode_alcancar"}, Case{"2025-04-03", "g", "prazo_perdido"},
                        Case{"2025-05-20", "f", "ainda_nao_aplicavel"}, Case{"2025-05-21", "f", "ainda_pode_alcancar"},
                        Case{"2025-03-26", "a", "ainda_pode_alcancar"}, Case{"2025-03-27", "a", "prazo_perdido"},
                        Case{"2025-10-22", "b", "prazo_perdido"}, Case{"2025-10-22", "i", "ainda_pode_alcancar"},
                        Case{"2025-12-03", "i", "prazo_perdido"}}) {
    const ordered_json row = c3_integral_enrich(c3_pregnancy(), d(c.cutoff));
    EXPECT_EQ(row["status_" + std::string(c.key)], c.status) << c.cutoff << " " << c.key;
  }
  const ordered_json early = c3_integral_enrich(c3_pregnancy(), d("2025-05-20"));
  EXPECT_EQ(action_of(early, "f"), "Planejar dTpa a partir de 21/05/2025 e antes do fim da gestação.");
  // The window for these tests closed on 02/04, yet the action still lists every missing test.
  EXPECT_EQ(action_of(early, "g"), "Realizar/avaliar exames do 1º trimestre: sífilis, HIV, HBV, HCV.");
  ordered_json first = c3_pregnancy();
  // Once a first consultation is recorded, its own date decides practice a, not the cut-off. Both
  // rows are read on 01/06/2025; day 84 meets the practice and day 85 does not.
  first["dt_primeira_consulta"] = "2025-03-26";
  EXPECT_EQ(c3_integral_enrich(first, d("2025-06-01"))["pratica_a_ok"], true);
  first["dt_primeira_consulta"] = "2025-03-27";
  EXPECT_EQ(c3_integral_enrich(first, d("2025-06-01"))["pratica_a_ok"], false);
}

// Worked example: DUM 01/03/2025, cut-off 31/08/2025, first consultation
// 20/04/2025, three consultations, pressure and weight records, one visit,
// syphilis and HIV of the first trimester only.
TEST(C3IntegralRules, WorkedExample) {
  ordered_json raw = {{"dt_dum", "2025-03-01"},           {"dt_parto", "2025-12-20"},
                      {"dt_fim_puerperio", "2026-01-31"}, {"dt_primeira_consulta", "2025-04-20"},
                      {"tipo_equipe", "70"},              {"count_c3_fai_b", 3},
                      {"count_c3_fai_c", 2},              {"count_c3_fp_c", 1},
                      {"count_c3_fai_d", 3},              {"count_c3_fvdt_e", 1},
                      {"count_c3_g_sifilis_1t", 1},       {"count_c3_g_hiv_1t", 1}};
  const ordered_json row = c3_integral_enrich(raw, d("2025-08-31"));
  EXPECT_EQ(row["status_a"], "alcancado");
  EXPECT_EQ(action_of(row, "b"), "Programar 4 consulta(s) de pré-natal até 20/12/2025.");
  // Pressure records from the two sources are added: 2 + 1 = 3, and 7 - 3 leaves 4. The
  // consultations give the same 7 - 3, and the visits 3 - 1 = 2.
  EXPECT_EQ(action_of(row, "c"), "Programar 4 registro(s) de pressão arterial até 20/12/2025.");
  EXPECT_EQ(action_of(row, "e"), "Programar 2 visita(s) domiciliar(es) durante a gestação até 20/12/2025.");
  EXPECT_EQ(action_of(row, "f"), "Planejar dTpa a partir de 19/07/2025 e antes do fim da gestação.");
  // Day 91 was 31/05/2025, so two of the four tests are not enough and the practice is lost; the
  // action names just the two that are missing.
  EXPECT_EQ(row["status_g"], "prazo_perdido");
  EXPECT_EQ(action_of(row, "g"), "Realizar/avaliar exames do 1º trimestre: HBV, HCV.");
  EXPECT_EQ(row["status_h"], "ainda_nao_aplicavel");
  EXPECT_EQ(action_of(row, "i"), "Planejar consulta puerperal até 31/01/2026.");
  EXPECT_EQ(row["total_alcancadas"], 1);
  // A practice that is not yet applicable, such as h, counts as still possible, so 1 + 9 + 1
  // covers all eleven.
  EXPECT_EQ(row["total_ainda_possiveis"], 9);
  EXPECT_EQ(row["total_prazo_perdido"], 1);
  EXPECT_EQ(row["pontos"], 10);
  // The end of the puerperium, 31/01/2026, sets the quadrimestre; the birth date of 20/12/2025
  // would have given Q3.2025.
  EXPECT_EQ(row["quadrimestre_vinculo"], "Q1.2026");

  raw["tipo_equipe"] = "76";
  const ordered_json eap = c3_integral_enrich(raw, d("2025-08-31"));
  EXPECT_EQ(eap["status_e"], "dispensado");
  EXPECT_EQ(eap["status_j"], "dispensado");
  // The waived e and j add 18 points together to the 10 of practice a.
  EXPECT_EQ(eap["pontos"], 28);
  EXPECT_EQ(action_of(eap, "j"), "");
}

TEST(SpecialTeamRules, ChildCareRiverside) {
  R2Inputs in;
  in.nascimento = "2025-01-01";
  in.dois_anos = "2027-01-01";
  in.corte = d("2025-01-10");
  in.ok = {{"a", false}, {"b", false}, {"c", false}, {"d", false}};
  const ordered_json block = integral_r2(in);
  // The first deadline is birth plus 30 days, the second is the six-month date, and the total of
  // six visits runs to the second birthday.
  EXPECT_EQ(block["status_praticas"]["c"]["acao"],
            "Agendar visita até 31/01/2025 e visita entre 31 dias e 01/07/2025; completar 6 visita(s) no total até "
            "01/01/2027.");
  EXPECT_EQ(block["data_corte"], "2025-01-10");
  in.corte = d("2025-02-01");  // the first window closed without a visit
  EXPECT_EQ(integral_r2(in)["status_praticas"]["c"]["status"], "prazo_perdido");
  // Each practice needs an entry in the map; a missing one throws instead of being read as not
  // met.
  in.ok.erase("c");
  EXPECT_THROW(integral_r2(in), std::out_of_range);

  // Cohort row: six consultations, weight and height 2+2+1+0, seven visits
  // (one in 30 days, none to six months), every vaccine complete.
  const ordered_json source = {{"dt_nascimento", "2025-01-01"}, {"dt_dois_anos", "2027-01-01"},
                               {"quadrimestre", "Q1.2027"},     {"elegivel_indicador", true},
                               {"count_c2_fai_b", 6},           {"count_c2_fai_c", 2},
                               {"count_c2_fp_c", 2},            {"count_c2_fac_c", 1},
                               {"count_c2_fvdt_total_d", 7},    {"count_c2_fvdt_30d_d", 1},
                               {"count_c2_fv_penta_e", 3},      {"count_c2_fv_polio_e", 3},
                               {"count_c2_fv_scr_scrv_e", 2},   {"count_c2_fv_pneumo_e", 2},
                               {"pratica_e_ok", true}};
  const ordered_json row = linha_da_coorte("r2_acompanhamento_integral", source, ordered_json("2025-08-31T10:00:00"));
  EXPECT_EQ(row["count_a"], 6);
  EXPECT_EQ(row["count_b"], 5);
  EXPECT_EQ(row["count_c"], 7);
  // This counts complete vaccines, four of them, not the ten doses recorded.
  EXPECT_EQ(row["count_d"], 4);
  EXPECT_EQ(row["pontos"], 50);
  EXPECT_EQ(row["competencia"], "2025-08");
  EXPECT_EQ(row["competencia_label"], "08/2025");
  EXPECT_EQ(row["quadrimestre_vinculo"], "Q1.2027");
  EXPECT_EQ(row["avaliado_no_quadrimestre"], true);
  // The riverside report has four practices, so the true value that the source holds for e is
  // overwritten and earns nothing.
  EXPECT_EQ(row["pratica_e_ok"], false);
  EXPECT_EQ(row["status_e"], "ainda_nao_aplicavel");
  EXPECT_EQ(row["status_c"], "prazo_perdido");  // the six-month visit window closed on 01/07/2025
  EXPECT_EQ(row["detalhes"]["integral"]["total_alcancadas"], 2);
  ordered_json missing = source;
  missing.erase("dt_nascimento");
  try {
    linha_da_coorte("r2_acompanhamento_integral", missing, ordered_json("2025-08-31"));
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "A coorte r2_acompanhamento_integral não contém as datas necessárias ao acompanhamento integral.");
  }
}

TEST(SpecialTeamRules, PregnancyPrisonStreetAndRiverside) {
  GestacaoInputs g;
  g.inicio = "2025-01-01";
  // 08/04/2025 is day 97, the last day for the first-trimester consultation here, while the
  // first-trimester tests of C3 and R3 close on day 91. The 22/10/2025 in the action is worked out
  // from the start date alone, 294 days later.
  g.corte = d("2025-04-08");
  g.ok = {{"a", false}, {"b", false}, {"c", false}, {"d", false}, {"e", false}};
  EXPECT_EQ(integral_gestacao(g)["status_praticas"]["a"]["acao"],
            "Garantir consulta no 1º e no 2º e no 3º trimestre até 22/10/2025.");
  g.corte = d("2025-04-09");
  EXPECT_EQ(integral_gestacao(g)["status_praticas"]["a"]["status"], "prazo_perdido");
  g.corte = d("2025-05-20");
  EXPECT_EQ(integral_gestacao(g)["status_praticas"]["c"]["status"], "ainda_nao_aplicavel");

  R3Inputs r;
  r.dum = "2025-01-01";
  r.parto = "2025-10-01";
  r.corte = d("2025-04-02");
  r.testes_1t = 1;
  // Fills the nine practices a to i, since the rules expect an entry for each.
  for (char c = 'a'; c <= 'i'; ++c) r.ok[std::string(1, c)] = false;
  EXPECT_EQ(integral_r3(r)["status_praticas"]["e"]["acao"],
            "Realizar/avaliar os testes do 1º trimestre (1 de 4 feitos) até 02/04/2025.");
  r.corte = d("2025-05-01");
  // The puerperium ends 42 days after the given birth date, 01/10/2025, and not after the date 294
  // days from the DUM, which would give 03/12/2025.
  EXPECT_EQ(integral_r3(r)["status_praticas"]["h"]["acao"], "Planejar visita domiciliar no puerpério até 12/11/2025.");

  // P2 and CR2 cohort rows: five consultations but none in the third
  // trimester, every other practice met: 60 points for P2, 70 for CR2.
  ordered_json source = {{"count_a", 5}, {"pratica_a_ok", true}, {"pratica_b_ok", true}, {"pratica_c_ok", true},
                         {"pratica_d_ok", true}, {"pratica_e_ok", true}, {"elegivel_indicador", true},
                         {"quadrimestre", "Q1.2026"},
                         {"detalhes", {{"inicio_gestacao", "2026-01-10"}, {"consultas_1t", 2}, {"consultas_2t", 3},
                                       {"consultas_3t", 0}}}};
  const ordered_json p2 = linha_da_coorte("p2_acompanhamento_integral", source, ordered_json("2026-04-30"));
  // The flag from the source is worked out again from the details: 2 + 3 + 0 reaches five
  // consultations, but a trimester without one fails the practice.
  EXPECT_EQ(p2["pratica_a_ok"], false);
  EXPECT_EQ(p2["pontos"], 60);
  // The source has no birth date, so it is set 294 days after the start of the pregnancy,
  // 10/01/2026.
  EXPECT_EQ(p2["dt_parto"], "2026-10-31");
  EXPECT_EQ(p2["quadrimestre_vinculo"], "Q3.2026");
  EXPECT_EQ(p2["avaliado_no_quadrimestre"], true);
  EXPECT_EQ(linha_da_coorte("cr2_acompanhamento_integral", source, ordered_json("2026-04-30"))["pontos"], 70);
  // The result gets its "integral" block in its own copy of the details; the caller's row must
  // stay as it was, because the same source is used for both reports.
  EXPECT_FALSE(source["detalhes"].contains("integral"));

  // Riverside pregnancy cohort row whose source carries no details: only
  // practices A (five consultations) and I (oral health) met, 15 + 15 points.
  // The fields come in the order they are written, details after the cut-off.
  const ordered_json r3_source = {{"quadrimestre", "Q3.2025"}, {"elegivel_indicador", true},
                                  {"dt_dum", "2025-01-01"},    {"dt_parto", "2025-10-01"},
                                  {"dt_fim_puerperio", "2025-11-12"}, {"count_c3_fai_b", 5},
                                  {"count_c3_fao_k", 1},       {"count_c3_fvdt_intervalo_dias_e", 45}};
  const ordered_json r3 = linha_da_coorte("r3_acompanhamento_integral", r3_source, ordered_json("2025-08-31"));
  EXPECT_EQ(r3["pontos"], 30);
  EXPECT_EQ(r3["visitas_intervalo_dias"], 45);
  EXPECT_EQ(r3["detalhes"]["dt_dum"], "2025-01-01");
  EXPECT_EQ(r3["quadrimestre_vinculo"], "Q3.2025");
  EXPECT_EQ(r3["avaliado_no_quadrimestre"], true);
  std::vector<std::string> written;
  // ordered_json iterates in insertion order, so the keys absent from the source appear in the
  // order they were written. A source field that was overwritten is skipped.
  for (auto it = r3.begin(); it != r3.end(); ++it)
    if (!r3_source.contains(it.key())) written.push_back(it.key());
  // Keeps the first seven names. If fewer were written, resize pads with empty strings and the
  // comparison fails cleanly.
  written.resize(7);
  EXPECT_EQ(written, (std::vector<std::string>{"competencia_fim", "competencia", "competencia_label", "data_corte",
                                               "detalhes", "visitas_intervalo_dias", "pontos"}));
}
