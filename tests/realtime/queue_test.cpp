// Today's attendance queue read from a synthetic PEC: the municipality
// restriction, late and yesterday's attendances left out, ticket numbers
// over the whole day (past 999 too), the fallbacks of professional, team,
// micro-area and risk class, the PEC variants, the statement kept prepared
// on the pooled session, and the settings checks.
#include "realtime/queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "pec/retries.hpp"
#include "realtime/payload.hpp"
#include "realtime_fixture.hpp"

namespace quorvel::testing {
namespace {

namespace rt = realtime;
using Json = nlohmann::ordered_json;

// Borrows a pooled session for the client's base, opened with the test PEC's settings, and returns
// what the queue statement reads on it for one municipality. The queue tests first fill a PEC
// through hand_day or RealtimeDay and then compare these rows, so one check covers the pool, the
// SQL and the shaping of the rows together. The default code is IBGE_TESTE as a number; zero or a
// negative one reaches the guard, whose exception comes out to the caller.
std::vector<Json> read_queue(const PecDatabase& pec, long long ibge = 2611606) {
  return pec::ler("_cidadea", rt::MODULO, pec.settings(),
                  [&](pec::Emprestada& c) { return rt::_fetch_rows(c, ibge); });
}

// The hand-made day of the tests: answers the keys of its attendances.
struct HandDay {
  // The late attendance and yesterday's leave no key here: neither may show up, and the row count
  // of 3 is what catches them.
  long long other_town, waiting, attending, finished;
};
// The order of the calls matters, since the tickets follow it: the neighbouring town's attendance
// takes 1, then waiting takes 2, attending 3 and finished 4, while the late one and yesterday's
// take none in between. Without a team table no team is written and the attendance carries team 0.
HandDay hand_day(const std::string& dbname, bool team_table = true) {
  RealtimeDay day(dbname);
  const long long centro = day.unit("UBS Centro", IBGE_TESTE);
  const long long vizinha = day.unit("UBS Vizinha", "3550308");
  // The false leaves this unit without a state: its locality must come back null, yet its
  // attendance must stay in the municipality's queue.
  const long long sem_uf = day.unit("UBS Sem Estado", IBGE_TESTE, false);
  const long long azul = team_table ? day.team(centro, "ESF Azul", "0001234567") : 0;
  const long long ana = day.professional("Ana Lima", centro);
  const long long bruno = day.professional("Bruno Reis", centro);
  const long long joao = day.citizen("João Silva", "", " 07 ");
  const long long maria = day.citizen("Maria Souza", "Mariana", "   ");
  HandDay d{};
  RealtimeDay::Attendance a;
  a.unit = vizinha;
  a.record = joao;
  d.other_town = day.attendance(a);  // numbered 1, not shown
  // The reset drops the fields of the attendance before. A professional left over from an earlier
  // one, for example, would hide the "Sem profissional" fallback that the finished attendance is
  // there to show.
  a = {};
  a.unit = centro, a.record = joao, a.status = 1, a.risk = 3, a.responsible = ana, a.services = {2};
  a.waiting_minutes = 40, a.age_minutes = 50;
  d.waiting = day.attendance(a);
  a = {};
  a.unit = centro, a.record = maria, a.status = 2, a.attending = bruno, a.responsible = ana, a.team = azul;
  a.services = {3, 1}, a.waiting_minutes = 10;
  d.attending = day.attendance(a);
  a = {};
  a.unit = centro, a.record = joao, a.late = true;
  day.attendance(a);
  a = {};
  a.unit = centro, a.record = joao, a.yesterday = true;
  day.attendance(a);
  a = {};
  // Service 4 and risk 5 are the awkward entries: a service name with "preferencial" in lower case
  // and a risk class with a blank name. No professional is set either.
  a.unit = sem_uf, a.record = maria, a.status = 4, a.finished = true, a.risk = 5, a.services = {4};
  a.waiting_minutes = 5;
  d.finished = day.attendance(a);
  day.flush();
  return d;
}

// The tests that read the queue create a PEC of their own and leave the suite's shared one alone;
// only the settings test repoints the client's connection row.
class RealtimeQueue : public RealtimeDb {};

TEST_F(RealtimeQueue, HandMadeDayOfTheMunicipality) {
  PecDatabase pec("qrtq");
  create_realtime_pec_schema(pec.name());
  const HandDay d = hand_day(pec.name());
  const auto rows = read_queue(pec);
  ASSERT_EQ(rows.size(), 3u);
  std::vector<std::string> keys;
  // An ordered_json keeps its keys as they were inserted, so comparing the list checks the order
  // of the columns as well as their names.
  for (auto it = rows[0].begin(); it != rows[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "co_ibge", "no_localidade", "co_unidade_saude", "no_unidade_saude", "co_seq_atend", "senha",
                      "preferencial", "co_prontuario", "no_cidadao", "no_social", "micro_area", "st_atend",
                      "no_status_atend", "co_classificacao_risco", "no_classificacao_risco", "dt_inicio", "dt_fim",
                      "dt_ultima_alteracao_status", "tempo_de_vida_senha", "tempo_de_espera", "tp_atend_prof",
                      "no_tipo_atend_prof", "co_atend_prof", "no_profissional", "nomes_servico", "no_equipe",
                      "nu_ine"}));
  // Longest-unchanged first.
  const Json& w = rows[0];
  // The statuses last changed 40, 10 and 5 minutes ago, which puts waiting, attending and finished
  // in rows 0, 1 and 2.
  EXPECT_EQ(w["co_seq_atend"], d.waiting);
  EXPECT_EQ(w["senha"], "AP002");  // the other town's attendance holds number 1
  EXPECT_EQ(w["preferencial"], "PREFERENCIAL");
  EXPECT_EQ(w["co_ibge"], IBGE_TESTE);
  EXPECT_EQ(w["no_localidade"], "Cidade Exemplo - PE");
  // The citizen's record holds " 07 ", so the blanks around the value are trimmed.
  EXPECT_EQ(w["micro_area"], "07");
  EXPECT_EQ(w["no_status_atend"], "Aguardando atendimento");
  EXPECT_EQ(w["no_classificacao_risco"], "Urgente");
  EXPECT_EQ(w["no_profissional"], "Ana Lima");  // the responsible professional
  EXPECT_EQ(w["nomes_servico"], "ATENDIMENTO PREFERENCIAL");
  EXPECT_EQ(w["no_equipe"], "Sem equipe");
  EXPECT_EQ(w["nu_ine"], "");
  EXPECT_TRUE(w["co_atend_prof"].is_null());
  // The day's statuses stay on today: within 40 minutes of the server's
  // midnight the wait is the time since midnight.
  const long long since_midnight =
      std::stoll(pec.scalar("SELECT (EXTRACT(EPOCH FROM LOCALTIMESTAMP - CURRENT_DATE) / 60)::BIGINT"));
  // At 00:20 the bound is min(40, 20 - 1) = 19, and at noon it is min(40, 719) = 40. The cast to
  // BIGINT rounds, so 20 minutes and 40 seconds count as 21; taking one off keeps the bound from
  // passing the real wait.
  EXPECT_GE(rt::_minutes(w["tempo_de_espera"]), std::min(40LL, since_midnight - 1));  // read a moment later
  EXPECT_LT(rt::_minutes(w["tempo_de_espera"]), 42);
  EXPECT_GE(rt::_minutes(w["tempo_de_vida_senha"]), 50);

  const Json& a = rows[1];
  EXPECT_EQ(a["co_seq_atend"], d.attending);
  EXPECT_EQ(a["senha"], "AN003");
  // Ana is set as responsible on this attendance too, so the name shows which of the two wins.
  EXPECT_EQ(a["no_profissional"], "Bruno Reis");  // the attending professional first
  EXPECT_EQ(a["no_tipo_atend_prof"], "Consulta");
  EXPECT_EQ(a["nomes_servico"], "CONSULTA, ESCUTA INICIAL");
  EXPECT_EQ(a["no_equipe"], "ESF Azul");
  EXPECT_EQ(a["nu_ine"], "0001234567");
  EXPECT_EQ(a["no_social"], "Mariana");
  EXPECT_EQ(a["micro_area"], "Sem micro area");  // blanks only
  EXPECT_EQ(a["no_classificacao_risco"], "Sem classificacao");

  const Json& f = rows[2];
  EXPECT_EQ(f["co_seq_atend"], d.finished);
  EXPECT_EQ(f["senha"], "AN004");  // late and yesterday's rows take no number
  EXPECT_EQ(f["preferencial"], "NORMAL");  // "fila preferencial" is lower case
  EXPECT_TRUE(f["no_localidade"].is_null());
  EXPECT_EQ(f["no_profissional"], "Sem profissional");
  EXPECT_EQ(f["no_classificacao_risco"], "Sem classificacao");  // blank name
  EXPECT_FALSE(f["dt_fim"].is_null());
}

TEST_F(RealtimeQueue, PecVariantsAndTheIbgeGuard) {
  PecDatabase sem_equipe("qrtnoteam");
  // The first option says whether the PEC has the team table, the second names its micro-area
  // column, with an empty name for a PEC that has none.
  create_realtime_pec_schema(sem_equipe.name(), {false, "nu_micro_area"});
  hand_day(sem_equipe.name(), false);
  for (const auto& r : read_queue(sem_equipe)) {
    EXPECT_EQ(r["no_equipe"], "Sem equipe");
    EXPECT_EQ(r["nu_ine"], "");
  }
  // PostgreSQL rejects a statement that names a missing table even if no row would need it, so the
  // join has to be absent from the text itself.
  EXPECT_EQ(rt::_queue_sql("nu_micro_area", false).find("tb_equipe"), std::string::npos);

  PecDatabase microarea("qrtmicro");
  create_realtime_pec_schema(microarea.name(), {true, "nu_microarea"});
  hand_day(microarea.name());
  EXPECT_EQ(read_queue(microarea)[0]["micro_area"], "07");

  PecDatabase sem_micro("qrtnomicro");
  create_realtime_pec_schema(sem_micro.name(), {true, ""});
  hand_day(sem_micro.name());
  for (const auto& r : read_queue(sem_micro)) EXPECT_EQ(r["micro_area"], "Sem micro area");

  for (long long ibge : {0LL, -5LL}) {
    try {
      // A read that does not throw goes on to ADD_FAILURE, which records the code that got through
      // and lets the loop try the next one.
      read_queue(microarea, ibge);
      ADD_FAILURE() << ibge;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "IBGE do cliente nao definido para consultar o Real Time.");
    }
  }
}

TEST_F(RealtimeQueue, TicketsPast999KeepEveryDigit) {
  PecDatabase pec("qrttickets");
  create_realtime_pec_schema(pec.name());
  {
    RealtimeDay day(pec.name());
    const long long unit = day.unit("UBS Grande", IBGE_TESTE);
    day.attendances(unit, day.citizen("Paciente Repetido"), 1001);
    day.flush();
  }
  const auto rows = read_queue(pec);
  ASSERT_EQ(rows.size(), 1001u);
  std::set<std::string> tickets;
  for (const auto& r : rows) tickets.insert(r["senha"].get<std::string>());
  // A set drops duplicates, so 1001 entries mean that no ticket repeats. Cutting 1000 to three
  // digits would give AN100 a second time and shrink the set.
  EXPECT_EQ(tickets.size(), 1001u);
  EXPECT_TRUE(tickets.count("AN001"));
  EXPECT_TRUE(tickets.count("AN999"));
  EXPECT_TRUE(tickets.count("AN1000"));
  EXPECT_TRUE(tickets.count("AN1001"));
}

// The queue statement is prepared on the pooled session and kept there: a
// later read of the same session sees the rows written since, a session
// whose prepared statements were dropped prepares it again, and the plan
// setting of the read does not stay on the session.
TEST_F(RealtimeQueue, PreparedStatementOnThePooledSession) {
  PecDatabase pec("qrtprep");
  create_realtime_pec_schema(pec.name());
  hand_day(pec.name());
  pec::ler("_cidadea", rt::MODULO, pec.settings(), [&](pec::Emprestada& c) {
    EXPECT_EQ(rt::_fetch_rows(c, 2611606).size(), 3u);
    c.rollback();
    {
      RealtimeDay day(pec.name());
      day.attendances(day.unit("UBS Nova", IBGE_TESTE), day.citizen("Paciente Novo"), 2);
      day.flush();
    }
    // The 3 rows of the hand-made day plus the 2 just written.
    EXPECT_EQ(rt::_fetch_rows(c, 2611606).size(), 5u);
    c.rollback();
    auto cur = c.cursor();
    cur.execute("SELECT current_setting('plan_cache_mode') AS modo, "
                "(SELECT COUNT(*) FROM pg_prepared_statements) AS preparadas");
    const auto row = cur.fetchone();
    // Read after the rollback, on the same session: a plan mode left behind by the read would show
    // here instead of the default, and a second preparation would make the count 2.
    EXPECT_EQ((*row)["modo"], "auto");
    EXPECT_EQ((*row)["preparadas"], 1);
    c.rollback();
    cur.execute("DEALLOCATE ALL");
    // Dropping prepared statements is not transactional, so this rollback does not bring them back
    // and the next read has to prepare again.
    c.rollback();
    EXPECT_EQ(rt::_fetch_rows(c, 2611606).size(), 5u);
    // Another municipality through the same prepared statement.
    EXPECT_EQ(rt::_fetch_rows(c, 3550308).size(), 1u);
  });
}

TEST_F(RealtimeQueue, SettingsOfTheClient) {
  const Json ok = rt::_client_esus_config(context());
  EXPECT_EQ(ok["descricao"], "e-SUS APS");
  // A base written with capitals reaches the same table, created folded.
  EXPECT_EQ(rt::_client_esus_config(Json{{"base_suffix", "_CidadeA"}})["descricao"], "e-SUS APS");
  EXPECT_NO_THROW(rt::_validar_config_esus(ok, "_cidadea"));
  // Turns a refusal into its text. A call that throws nothing answers "ok", which matches none of
  // the expected messages and so fails the check.
  auto message = [](const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("ok");
  };
  EXPECT_EQ(message([] { rt::_client_esus_config(Json{{"base_suffix", "_semtabela"}}); }),
            "Tabela de integracao do cliente nao encontrada.");
  EXPECT_EQ(message([] { rt::_client_esus_config(Json{{"base_suffix", "..."}}); }), "Base vazia.");
  Json incomplete = ok;
  // An empty text, a null and a zero port all count as missing. The message lists them as host,
  // port, password, whatever order they were set in here.
  incomplete["host"] = "";
  incomplete["password"] = nullptr;
  incomplete["port"] = 0;
  EXPECT_EQ(message([&] { rt::_validar_config_esus(incomplete, "_cidadea"); }),
            "Conexao e-SUS incompleta: host, port, password");
  EXPECT_EQ(message([&] { rt::_validar_config_esus(ok, "  "); }),
            "Cliente/base nao identificado para conectar ao e-SUS.");
  point_client_at(*pec_, false);
  EXPECT_EQ(message([] { rt::_client_esus_config(context()); }), "Conexao e-SUS inativa para este cliente.");
  db::execute("DELETE FROM public.rl_integrador_cidadea WHERE descricao = 'e-SUS APS'");
  EXPECT_EQ(message([] { rt::_client_esus_config(context()); }),
            "Conexao e-SUS APS nao configurada para este cliente.");
  // The row has to exist again before point_client_at, which only updates; later tests of the
  // suite rely on the same row.
  db::execute("INSERT INTO public.rl_integrador_cidadea (descricao, active) VALUES ('e-SUS APS', TRUE)");
  point_client_at(*pec_);
}

}  // namespace
}  // namespace quorvel::testing
