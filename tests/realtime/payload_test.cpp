// The Real Time payload of a hand-made day: counters, rankings, the
// professionals attending, the waiting list and the value rules, every
// figure worked out by hand from the rows; and a busy day's payload, byte
// for byte the one the former builder made.
#include "realtime/payload.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "realtime/queue.hpp"

namespace rt = quorvel::realtime;
using Json = nlohmann::ordered_json;

namespace {

// A null unit pointer becomes JSON null. The ticket, both names, the end time and co_atend_prof
// are left out altogether, so tests that don't add them also cover absent keys.
Json row(const char* unit, const Json& prof, const char* status, double espera, const char* pref = "NORMAL") {
  return Json{{"no_unidade_saude", unit ? Json(unit) : Json()}, {"no_profissional", prof},
              {"no_status_atend", status},                     {"tempo_de_espera", espera},
              {"preferencial", pref},                           {"no_equipe", "ESF 1"},
              {"micro_area", "01"},                             {"no_classificacao_risco", "Urgente"}};
}

TEST(RealtimePayload, HandMadeDay) {
  std::vector<Json> rows;
  Json r1 = row("UBS Centro", "Ana", "Aguardando atendimento", 45.7, "PREFERENCIAL");
  r1["senha"] = "AP001";
  r1["no_cidadao"] = "João";
  // A blank social name doesn't count, so the entry shows "João"; in r5 a filled one replaces the
  // civil name.
  r1["no_social"] = "  ";
  rows.push_back(r1);
  Json r2 = row("UBS Centro", "Ana", "Em atendimento", 5);
  r2["co_atend_prof"] = 7;
  rows.push_back(r2);
  Json r3 = row("UBS Norte", "Bruno", "Atendimento realizado", 1);
  // The end time puts this row among the attended, and its null team is counted under "Sem
  // equipe".
  r3["dt_fim"] = "2026-12-19T10:00:00";
  r3["no_equipe"] = nullptr;
  rows.push_back(r3);
  Json r4 = row("UBS Norte", nullptr, "Em escuta inicial", 2);
  // A textual "9" marks an attendance just as the number 7 does in r2, so this row is being
  // attended under "Sem profissional".
  r4["co_atend_prof"] = "9";
  rows.push_back(r4);
  Json r5 = row(nullptr, "Carla", "Aguardando", 45.2, "normal");
  r5["senha"] = "AN005";
  r5["no_cidadao"] = "Maria";
  r5["no_social"] = "Maria Social";
  r5["no_classificacao_risco"] = "";
  rows.push_back(r5);
  rows.push_back(row("UBS Centro", "Ana", "FINALIZADO", 3));
  // Padding and small letters still make it preferential: r1 and r7 give fila_preferencial 2, and
  // r5 is the single normal one.
  Json r7 = row("UBS Norte", "Bruno", "Aguardando", 0, " preferencial ");
  // An unreadable wait becomes 0 minutes; the row still takes its place in the list, as the last
  // entry.
  r7["tempo_de_espera"] = "abc";
  r7["co_atend_prof"] = 0;
  rows.push_back(r7);

  const Json p = rt::build_payload(rows);
  ASSERT_EQ(p.size(), 2u);
  const Json& t = p["totais"];
  EXPECT_EQ(t["total"], 7);
  EXPECT_EQ(t["espera"], 3);
  EXPECT_EQ(t["atendimento"], 2);
  EXPECT_EQ(t["atendidos"], 2);
  EXPECT_EQ(t["fila_normal"], 1);
  EXPECT_EQ(t["fila_preferencial"], 2);
  EXPECT_EQ(t["profissionais_em_atendimento"], 2);  // Ana and "Sem profissional"
  EXPECT_EQ(t["unidades_ativas"], 3);               // Centro, Norte, "Sem unidade"
  const Json first = {{"paciente", "João"},  {"senha", "AP001"},    {"unidade", "UBS Centro"},
                      {"profissional", "Ana"}, {"risco", "Urgente"}, {"tempo_espera", 45},
                      {"tempo_espera_label", "45min"}, {"status", "Aguardando atendimento"}};
  // r1 waits 45.7 and r5 45.2, both 45 once cut to whole minutes, so the tie goes to the row that
  // came first. Objects of ordered_json also compare the order of their keys.
  EXPECT_EQ(t["maior_espera"], first);

  const Json& g = p["grupos"];
  std::vector<std::string> keys;
  for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"unidades", "profissionais", "equipes", "micro_areas",
                                            "classificacao_risco", "profissionais_atendimento", "fila_espera"}));
  // Centro and Norte tie at 3 rows and fall back to label order; the missing unit is ranked like
  // any other label.
  EXPECT_EQ(g["unidades"], Json::parse(R"([
    {"label":"UBS Centro","total":3,"espera":1,"atendimento":1,"atendidos":1},
    {"label":"UBS Norte","total":3,"espera":1,"atendimento":1,"atendidos":1},
    {"label":"Sem unidade","total":1,"espera":1,"atendimento":0,"atendidos":0}])"));
  EXPECT_EQ(g["equipes"], Json::parse(R"([
    {"label":"ESF 1","total":6,"espera":3,"atendimento":2,"atendidos":1},
    {"label":"Sem equipe","total":1,"espera":0,"atendimento":0,"atendidos":1}])"));
  EXPECT_EQ(g["classificacao_risco"][1]["label"], "Sem classificacao");
  EXPECT_EQ(g["profissionais_atendimento"], Json::parse(R"([
    {"label":"Ana","pacientes":1,"unidades_label":"UBS Centro"},
    {"label":"Sem profissional","pacientes":1,"unidades_label":"UBS Norte"}])"));
  ASSERT_EQ(g["fila_espera"].size(), 3u);
  EXPECT_EQ(g["fila_espera"][0], first);
  EXPECT_EQ(g["fila_espera"][1]["paciente"], "Maria Social");  // equal minutes keep input order
  EXPECT_EQ(g["fila_espera"][1]["unidade"], "Sem unidade");
  EXPECT_EQ(g["fila_espera"][1]["risco"], "Sem classificacao");
  EXPECT_EQ(g["fila_espera"][2]["paciente"], "Paciente sem nome");
  EXPECT_EQ(g["fila_espera"][2]["senha"], "-");
  EXPECT_EQ(g["fila_espera"][2]["tempo_espera_label"], "0min");
}

TEST(RealtimePayload, EmptyDay) {
  const Json p = rt::build_payload({});
  for (const char* k : {"total", "espera", "atendimento", "atendidos", "fila_normal", "fila_preferencial",
                        "profissionais_em_atendimento", "unidades_ativas"})
    EXPECT_EQ(p["totais"][k], 0) << k;
  // With nobody waiting there is no longest wait, so this is null, while the groups stay present
  // as empty arrays.
  EXPECT_TRUE(p["totais"]["maior_espera"].is_null());
  for (auto it = p["grupos"].begin(); it != p["grupos"].end(); ++it) EXPECT_EQ(*it, Json::array()) << it.key();
}

TEST(RealtimePayload, StatusBuckets) {
  // The cases fix the precedence: an end time, then a waiting word in the status, then the
  // professional. With none of these an unknown status counts as waiting, and blank text in either
  // column is the same as nothing.
  const struct {
    Json status, fim, atend_prof;
    const char* bucket;
  } cases[] = {
      {"Aguardando", "2026-12-19T10:00:00", nullptr, "atendidos"},  // an end time wins
      {"Aguardando atendimento", nullptr, 5, "espera"},             // a waiting token beats the professional
      {"Em escuta inicial", nullptr, 5, "atendimento"},
      {"Em escuta inicial", nullptr, nullptr, "espera"},
      {"FINALIZADO", nullptr, nullptr, "atendidos"},
      {"Chamado", nullptr, nullptr, "atendimento"},
      {"Na fila", nullptr, 5, "espera"},
      {"Qualquer", nullptr, 0, "espera"},        // 0 is no professional attendance
      {"Qualquer", " ", "  ", "espera"},
      {nullptr, nullptr, nullptr, "espera"},
      {"Não aguardou", nullptr, nullptr, "espera"},
      {"Atendimento realizado", nullptr, nullptr, "atendidos"},
  };
  for (const auto& c : cases) {
    const Json r = {{"no_status_atend", c.status}, {"dt_fim", c.fim}, {"co_atend_prof", c.atend_prof}};
    EXPECT_EQ(rt::_status_bucket(r), c.bucket) << c.status << " " << c.fim << " " << c.atend_prof;
  }
}

TEST(RealtimePayload, MinutesAndDurations) {
  // Minutes are cut, not rounded, and negative or unreadable values become 0. 125 is 2 x 60 + 5,
  // so "2h 5min"; a full hour drops its minutes, and 1563 stays "26h 3min" because hours don't
  // turn into days.
  const struct {
    Json value;
    long long minutes;
    const char* label;
  } cases[] = {{59.9, 59, "59min"}, {60, 60, "1h"},        {61, 61, "1h 1min"}, {125, 125, "2h 5min"},
               {-3, 0, "0min"},     {"abc", 0, "0min"},    {"12.8", 12, "12min"}, {nullptr, 0, "0min"},
               {1563, 1563, "26h 3min"}, {"nan", 0, "0min"}, {"inf", 0, "0min"}, {"", 0, "0min"}};
  for (const auto& c : cases) {
    EXPECT_EQ(rt::_minutes(c.value), c.minutes) << c.value;
    EXPECT_EQ(rt::_duration(rt::_minutes(c.value)), c.label) << c.value;
  }
  // Called directly because _minutes already turns negatives into 0, so the table never hands
  // _duration one.
  EXPECT_EQ(rt::_duration(-10), "0min");
}

TEST(RealtimePayload, ProfessionalUnitsAndRankingOrder) {
  std::vector<Json> rows;
  // Out of order and with "A" twice: five patients but four distinct units, listed sorted as "A,
  // B, C" with the fourth as "+1".
  for (const char* u : {"D", "B", "A", "C", "A"}) {
    Json r = row(u, "Zé", "Em atendimento", 1);
    rows.push_back(r);
  }
  for (const char* u : {"B", "A", "C"}) rows.push_back(row(u, "Ana", "Em atendimento", 1));
  const Json p = rt::build_payload(rows);
  const Json& prof = p["grupos"]["profissionais_atendimento"];
  EXPECT_EQ(prof[0]["label"], "Zé");
  EXPECT_EQ(prof[0]["pacientes"], 5);
  EXPECT_EQ(prof[0]["unidades_label"], "A, B, C +1");
  // Exactly three units fit, so no "+" is added. Ana comes second in spite of her name because 3
  // patients rank below 5.
  EXPECT_EQ(prof[1]["unidades_label"], "A, B, C");

  // Ties by code point: capitals before small letters, accented letters after z.
  std::vector<Json> names;
  // Each label has one row, so order rests on the bytes: 'U' is 0x55, 'u' 0x75, 'z' 0x7A, and "Á"
  // begins with 0xC3 in UTF-8.
  for (const char* u : {"ubs", "Ámbar", "UBS", "zeta"}) names.push_back(row(u, "X", "Aguardando", 1));
  std::vector<std::string> order;
  // Held in a variable so that the loop below doesn't walk an array inside a temporary that is
  // already destroyed.
  const Json ranked = rt::build_payload(names);
  for (const auto& e : ranked["grupos"]["unidades"]) order.push_back(e["label"]);
  EXPECT_EQ(order, (std::vector<std::string>{"UBS", "ubs", "zeta", "Ámbar"}));
}

TEST(RealtimePayload, ListsAreCut) {
  std::vector<Json> rows;
  for (int i = 0; i < 20; ++i) {
    // Numbers from 100 give all labels the same width, so text order and numeric order agree. The
    // temporary string outlives the call, and row copies it into the JSON.
    Json r = row(("U" + std::to_string(100 + i)).c_str(), Json("P" + std::to_string(100 + i)), "Aguardando", i);
    r["no_equipe"] = "E" + std::to_string(100 + i);
    r["micro_area"] = "M" + std::to_string(100 + i);
    r["no_classificacao_risco"] = "R" + std::to_string(100 + i);
    rows.push_back(r);
  }
  const Json p = rt::build_payload(rows);
  // The totals count every waiting row, including the eight that the list leaves out.
  EXPECT_EQ(p["totais"]["espera"], 20);
  const Json& g = p["grupos"];
  EXPECT_EQ(g["unidades"].size(), 15u);
  EXPECT_EQ(g["profissionais"].size(), 15u);
  EXPECT_EQ(g["equipes"].size(), 12u);
  EXPECT_EQ(g["micro_areas"].size(), 12u);
  EXPECT_EQ(g["classificacao_risco"].size(), 12u);
  ASSERT_EQ(g["fila_espera"].size(), 12u);
  // Waits run from 0 to 19 and the longest come first, so the 12 kept are 19 down to 8. Cutting
  // before sorting would keep the wrong ones.
  EXPECT_EQ(g["fila_espera"][0]["tempo_espera"], 19);
  EXPECT_EQ(g["fila_espera"][11]["tempo_espera"], 8);
  EXPECT_EQ(p["totais"]["maior_espera"], g["fila_espera"][0]);
}

TEST(RealtimeValues, TruthyCleanLower) {
  // Text is matched exactly: "true" and "TRUE" pass but "True" and "T" don't, and of the numbers
  // tried 1 passes and 2 doesn't.
  for (const Json& v : {Json(true), Json(1), Json(1.0), Json("1"), Json("t"), Json("true"), Json("TRUE")})
    EXPECT_TRUE(rt::_truthy(v)) << v;
  for (const Json& v : {Json(false), Json(0), Json("True"), Json("T"), Json("yes"), Json(), Json(2)})
    EXPECT_FALSE(rt::_truthy(v)) << v;
  EXPECT_EQ(rt::_clean(nullptr, "f"), "f");
  // The number 0 counts as empty here and gives the fallback, not "0".
  EXPECT_EQ(rt::_clean(0, "f"), "f");
  EXPECT_EQ(rt::_clean("  texto  ", "f"), "texto");
  // Lowering doesn't trim; the blanks around the text survive.
  EXPECT_EQ(rt::_lower("  MiXto "), "  mixto ");
  EXPECT_EQ(rt::_lower(nullptr), "");
}

}  // namespace

namespace {

// The builder as it was before it made JSON only for the waiting rows and
// ranking entries it keeps: every waiting row became an entry and every
// label's counts a JSON object. Kept here to compare the output with.
Json former_build_payload(const std::vector<Json>& rows) {
  // A missing key reads as null. Using operator[] for a missing key of a const object is undefined
  // behaviour in nlohmann::json.
  const auto column = [](const Json& row, const char* key) -> Json {
    auto it = row.find(key);
    return it == row.end() ? Json() : *it;
  };
  // Changes only the bytes a to z, so the bytes of accented UTF-8 letters pass through untouched.
  const auto upper_ascii = [](std::string text) {
    for (auto& c : text)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
  };
  // The set keeps each unit once and in sorted order, while count grows with every patient.
  struct Tally {
    long long count = 0;
    std::set<std::string> units;
  };
  long long total = 0, espera = 0, atendimento = 0, atendidos = 0, fila_normal = 0, fila_preferencial = 0;
  Json maior_espera;
  // Starts below zero so that a first waiting row with 0 minutes still becomes the longest wait.
  long long maior_minutos = -1;
  std::map<std::string, Json> unidades, profissionais, equipes, micro_areas, riscos;
  std::vector<Json> fila;
  std::map<std::string, Tally> atendendo;
  std::set<std::string> units_seen;
  for (const Json& row : rows) {
    // The value rules and the rankings come from the rt helpers, not from copies. A change in one
    // of them changes this side too, so such a change has to be caught by the tests with
    // hand-worked figures.
    const std::string bucket = rt::_status_bucket(row);
    const long long minutos = rt::_minutes(column(row, "tempo_de_espera"));
    const bool preferencial = upper_ascii(rt::_clean(column(row, "preferencial"), "")) == "PREFERENCIAL";
    const std::string unit = rt::_clean(column(row, "no_unidade_saude"), "Sem unidade");
    const std::string prof = rt::_clean(column(row, "no_profissional"), "Sem profissional");
    const std::string team = rt::_clean(column(row, "no_equipe"), "Sem equipe");
    const std::string micro = rt::_clean(column(row, "micro_area"), "Sem micro area");
    const std::string risk = rt::_clean(column(row, "no_classificacao_risco"), "Sem classificacao");
    ++total;
    units_seen.insert(unit);
    if (bucket == "atendimento") {
      ++atendimento;
      auto& tally = atendendo[prof];
      ++tally.count;
      tally.units.insert(unit);
    } else if (bucket == "atendidos") {
      ++atendidos;
    } else {
      // Any bucket other than the two above counts as waiting.
      ++espera;
      ++(preferencial ? fila_preferencial : fila_normal);
      // The order of these keys is part of the result, because the comparison is made on the
      // dumped text.
      Json entry = {{"paciente", rt::_patient_name(row)},
                    {"senha", rt::_clean(column(row, "senha"), "-")},
                    {"unidade", unit},
                    {"profissional", prof},
                    {"risco", risk},
                    {"tempo_espera", minutos},
                    {"tempo_espera_label", rt::_duration(minutos)},
                    {"status", rt::_clean(column(row, "no_status_atend"), "-")}};
      // Strictly greater, so the first of equal waits stays, the same row the stable sort below
      // puts on top. The copy must be made before entry is moved into fila.
      if (minutos > maior_minutos) {
        maior_minutos = minutos;
        maior_espera = entry;
      }
      fila.push_back(std::move(entry));
    }
    rt::_add_aggregate(unidades, Json(unit), bucket);
    rt::_add_aggregate(profissionais, Json(prof), bucket);
    rt::_add_aggregate(equipes, Json(team), bucket);
    rt::_add_aggregate(micro_areas, Json(micro), bucket);
    rt::_add_aggregate(riscos, Json(risk), bucket);
  }
  // Stable, so rows with equal minutes keep the order of the input; a plain sort could leave them
  // in another order and change the bytes.
  std::stable_sort(fila.begin(), fila.end(), [](const Json& a, const Json& b) {
    return a["tempo_espera"].get<long long>() > b["tempo_espera"].get<long long>();
  });
  if (fila.size() > 12) fila.resize(12);
  std::vector<Json> agora;
  // The map walks the labels in byte order, and the stable sort by patients below keeps that order
  // among ties.
  for (const auto& [label, tally] : atendendo) {
    std::string units;
    std::size_t shown = 0;
    for (const auto& u : tally.units) {
      if (shown == 3) break;
      if (shown) units += ", ";
      units += u;
      ++shown;
    }
    // Only three names are written; with five units the text ends in " +2".
    if (tally.units.size() > 3) units += " +" + std::to_string(tally.units.size() - 3);
    agora.push_back({{"label", label}, {"pacientes", tally.count}, {"unidades_label", units}});
  }
  std::stable_sort(agora.begin(), agora.end(), [](const Json& a, const Json& b) {
    return a["pacientes"].get<long long>() > b["pacientes"].get<long long>();
  });
  if (agora.size() > 15) agora.resize(15);
  // The professionals are counted from atendendo, not from the list cut to 15, so the figure may
  // exceed the entries shown. maior_espera stays null when no row waits.
  Json totais = {{"total", total},
                 {"espera", espera},
                 {"atendimento", atendimento},
                 {"atendidos", atendidos},
                 {"fila_normal", fila_normal},
                 {"fila_preferencial", fila_preferencial},
                 {"profissionais_em_atendimento", static_cast<long long>(atendendo.size())},
                 {"unidades_ativas", static_cast<long long>(units_seen.size())},
                 {"maior_espera", maior_espera}};
  Json grupos = {{"unidades", rt::_aggregate_list(unidades, 15)},
                 {"profissionais", rt::_aggregate_list(profissionais, 15)},
                 {"equipes", rt::_aggregate_list(equipes, 12)},
                 {"micro_areas", rt::_aggregate_list(micro_areas, 12)},
                 {"classificacao_risco", rt::_aggregate_list(riscos, 12)},
                 {"profissionais_atendimento", agora},
                 {"fila_espera", fila}};
  return Json{{"totais", std::move(totais)}, {"grupos", std::move(grupos)}};
}

// A busy day of a large municipality, shaped as the queue statement answers:
// 400 rows over 20 units, 30 professionals (some missing), every status,
// waits as numbers, texts and junk, ties in the minutes and the empty values
// each column can carry.
std::vector<Json> busy_day() {
  // Rows pick their status by (i * 3) % 8; 3 and 8 share no factor, so any eight rows in a row
  // carry all eight.
  const char* statuses[] = {"Aguardando atendimento", "Em atendimento", "Atendimento realizado", "Em escuta inicial",
                            "FINALIZADO", "Aguardando vacina", "Chamado", "Não aguardou"};
  const char* risks[] = {"Urgente", "Não urgente", "Emergência", "", "Pouco urgente"};
  std::vector<Json> rows;
  for (int i = 0; i < 400; ++i) {
    // The gaps follow different divisors (37, 53, 41, 23, 19), so missing units, tickets, names,
    // professionals and teams mostly fall on different rows. Everything derives from i, which
    // makes the day the same on each run.
    Json r = {{"co_ibge", "3550308"},
              {"co_unidade_saude", 1 + i % 20},
              {"no_unidade_saude", i % 37 == 0 ? Json() : Json("UBS " + std::to_string(1 + (i * 7) % 20))},
              {"co_seq_atend", 1000 + i},
              {"senha", i % 53 == 0 ? Json("") : Json((i % 5 == 0 ? "AP" : "AN") + std::to_string(100 + i))},
              {"preferencial", i % 5 == 0 ? (i % 10 == 0 ? " preferencial " : "PREFERENCIAL") : "NORMAL"},
              {"no_cidadao", i % 41 == 0 ? Json() : Json("Cidadão " + std::to_string(i))},
              {"no_social", i % 9 == 0 ? Json("Nome social " + std::to_string(i)) : Json(i % 2 ? "  " : "")},
              {"micro_area", i % 13 == 0 ? "Sem micro area" : std::to_string(1 + i % 17)},
              {"no_status_atend", statuses[(i * 3) % 8]},
              {"no_classificacao_risco", risks[i % 5]},
              {"dt_fim", i % 11 == 0 ? Json("2026-12-28T10:00:00") : Json()},
              {"co_atend_prof", i % 7 == 0 ? Json(i) : Json()},
              {"no_profissional", i % 23 == 0 ? Json() : Json("Profissional " + std::to_string(i % 30))},
              {"no_equipe", i % 19 == 0 ? Json() : Json("ESF " + std::to_string(i % 14))}};
    // Row 0 fits both conditions and takes "abc"; row 17 becomes the text "47.5". Otherwise i * 37
    // repeats modulo 240, so rows 1 and 241 both wait 37.25, which gives the ties.
    if (i % 31 == 0)
      r["tempo_de_espera"] = "abc";
    else if (i % 17 == 0)
      r["tempo_de_espera"] = std::to_string(30 + i % 90) + ".5";
    else
      r["tempo_de_espera"] = static_cast<double>((i * 37) % 240) + 0.25 * (i % 4);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

TEST(RealtimePayload, SameBytesAsTheFormerBuilderOnABusyDay) {
  const std::vector<Json> day = busy_day();
  // Nine rows stay under every cut, the reversed day turns round the input order that decides ties
  // between equal waits, and the empty one leaves the longest wait null.
  const std::vector<std::vector<Json>> cases = {
      day, std::vector<Json>(day.begin(), day.begin() + 9), std::vector<Json>(day.rbegin(), day.rend()), {}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    const Json now = rt::build_payload(cases[i]);
    // Text is compared because JSON equality would accept 45 and 45.0 as the same number; the dump
    // also shows a changed key order.
    EXPECT_EQ(now.dump(), former_build_payload(cases[i]).dump());
  }
  // The busy day exercises every cut: more waiting rows than the list keeps,
  // more units and professionals than the rankings keep.
  const Json p = rt::build_payload(day);
  EXPECT_GT(p["totais"]["espera"].get<long long>(), 12);
  EXPECT_EQ(p["grupos"]["fila_espera"].size(), 12u);
  // The rows name 30 professionals, and those without one add "Sem profissional", so this ranking
  // really is cut. A smaller day could match byte for byte without reaching the limits.
  EXPECT_EQ(p["grupos"]["profissionais"].size(), 15u);
  EXPECT_FALSE(p["totais"]["maior_espera"].is_null());
}
