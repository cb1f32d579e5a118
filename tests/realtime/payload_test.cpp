// The Real Time payload of a hand-made day: counters, rankings, the
// professionals attending, the waiting list and the value rules, every
// figure worked out by hand from the rows.
#include "realtime/payload.hpp"

#include <gtest/gtest.h>

#include "realtime/queue.hpp"

namespace rt = quorvel::realtime;
using Json = nlohmann::ordered_json;

namespace {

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
  r1["no_social"] = "  ";
  rows.push_back(r1);
  Json r2 = row("UBS Centro", "Ana", "Em atendimento", 5);
  r2["co_atend_prof"] = 7;
  rows.push_back(r2);
  Json r3 = row("UBS Norte", "Bruno", "Atendimento realizado", 1);
  r3["dt_fim"] = "2026-12-19T10:00:00";
  r3["no_equipe"] = nullptr;
  rows.push_back(r3);
  Json r4 = row("UBS Norte", nullptr, "Em escuta inicial", 2);
  r4["co_atend_prof"] = "9";
  rows.push_back(r4);
  Json r5 = row(nullptr, "Carla", "Aguardando", 45.2, "normal");
  r5["senha"] = "AN005";
  r5["no_cidadao"] = "Maria";
  r5["no_social"] = "Maria Social";
  r5["no_classificacao_risco"] = "";
  rows.push_back(r5);
  rows.push_back(row("UBS Centro", "Ana", "FINALIZADO", 3));
  Json r7 = row("UBS Norte", "Bruno", "Aguardando", 0, " preferencial ");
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
  EXPECT_EQ(t["maior_espera"], first);

  const Json& g = p["grupos"];
  std::vector<std::string> keys;
  for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"unidades", "profissionais", "equipes", "micro_areas",
                                            "classificacao_risco", "profissionais_atendimento", "fila_espera"}));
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
  EXPECT_TRUE(p["totais"]["maior_espera"].is_null());
  for (auto it = p["grupos"].begin(); it != p["grupos"].end(); ++it) EXPECT_EQ(*it, Json::array()) << it.key();
}

TEST(RealtimePayload, StatusBuckets) {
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
  EXPECT_EQ(rt::_duration(-10), "0min");
}

TEST(RealtimePayload, ProfessionalUnitsAndRankingOrder) {
  std::vector<Json> rows;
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
  EXPECT_EQ(prof[1]["unidades_label"], "A, B, C");

  // Ties by code point: capitals before small letters, accented letters after z.
  std::vector<Json> names;
  for (const char* u : {"ubs", "Ámbar", "UBS", "zeta"}) names.push_back(row(u, "X", "Aguardando", 1));
  std::vector<std::string> order;
  const Json ranked = rt::build_payload(names);
  for (const auto& e : ranked["grupos"]["unidades"]) order.push_back(e["label"]);
  EXPECT_EQ(order, (std::vector<std::string>{"UBS", "ubs", "zeta", "Ámbar"}));
}

TEST(RealtimePayload, ListsAreCut) {
  std::vector<Json> rows;
  for (int i = 0; i < 20; ++i) {
    Json r = row(("U" + std::to_string(100 + i)).c_str(), Json("P" + std::to_string(100 + i)), "Aguardando", i);
    r["no_equipe"] = "E" + std::to_string(100 + i);
    r["micro_area"] = "M" + std::to_string(100 + i);
    r["no_classificacao_risco"] = "R" + std::to_string(100 + i);
    rows.push_back(r);
  }
  const Json p = rt::build_payload(rows);
  EXPECT_EQ(p["totais"]["espera"], 20);
  const Json& g = p["grupos"];
  EXPECT_EQ(g["unidades"].size(), 15u);
  EXPECT_EQ(g["profissionais"].size(), 15u);
  EXPECT_EQ(g["equipes"].size(), 12u);
  EXPECT_EQ(g["micro_areas"].size(), 12u);
  EXPECT_EQ(g["classificacao_risco"].size(), 12u);
  ASSERT_EQ(g["fila_espera"].size(), 12u);
  EXPECT_EQ(g["fila_espera"][0]["tempo_espera"], 19);
  EXPECT_EQ(g["fila_espera"][11]["tempo_espera"], 8);
  EXPECT_EQ(p["totais"]["maior_espera"], g["fila_espera"][0]);
}

TEST(RealtimeValues, TruthyCleanLower) {
  for (const Json& v : {Json(true), Json(1), Json(1.0), Json("1"), Json("t"), Json("true"), Json("TRUE")})
    EXPECT_TRUE(rt::_truthy(v)) << v;
  for (const Json& v : {Json(false), Json(0), Json("True"), Json("T"), Json("yes"), Json(), Json(2)})
    EXPECT_FALSE(rt::_truthy(v)) << v;
  EXPECT_EQ(rt::_clean(nullptr, "f"), "f");
  EXPECT_EQ(rt::_clean(0, "f"), "f");
  EXPECT_EQ(rt::_clean("  texto  ", "f"), "texto");
  EXPECT_EQ(rt::_lower("  MiXto "), "  mixto ");
  EXPECT_EQ(rt::_lower(nullptr), "");
}

}  // namespace
