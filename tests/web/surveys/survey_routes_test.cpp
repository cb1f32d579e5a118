// The satisfaction survey routes on a migrated own database: the dashboard
// figures of hand-made attendances and surveys (worked out by hand below),
// the log in its three forms with the CSV read back strictly, the send lists,
// and the scope of each route (another client's rows never counted, a user
// without the page refused, no session refused).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/served_app.hpp"
#include "support/web_fixture.hpp"
#include "web/surveys/scope.hpp"

namespace quorvel::testing {
namespace {

// One attendance to insert. The json fields can hold null for a column without a value, and team
// and role may be left off the end of a row. Seeds are filled by position, so a new field belongs
// at the end.
struct EventSeed {
  const char* cliente;
  // Surveys refer to an attendance by this id within the same client. The ids repeat between
  // clients: both Cidade A and Cidade B have an e1.
  const char* id;
  const char* when;
  json unit, prof, paciente, team = nullptr, role = nullptr;
};

// One survey to insert, filled by position like EventSeed. To set a late field, the ones before it
// are passed as nullptr, as the Flow answer of s9 does.
struct SurveySeed {
  const char* cliente;
  const char* atendimento_id;
  const char* status;
  // atendimento_data may be null, and then created_at dates the survey. The default phone is
  // displayed as (81) 99999-0000, which the log and CSV tests expect.
  json paciente, unit, prof, atendimento_data, created_at, sent_at = nullptr, response_at = nullptr,
      response_text = nullptr, response_payload = nullptr, telefone = "5581999990000", match = nullptr;
};

db::Param p(const json& v) { return db::Param::from_json(v); }

// The parameters follow the column list, not the struct: the patient comes before the professional
// here, and the unit goes last. The time is passed as text and cast by the database.
void add_event(const EventSeed& e) {
  db::execute(
      "INSERT INTO public.wpp_satisfaction_events (integration_name, event_id, source_type, source_id, paciente_nome, "
      "profissional_nome, profissional_cargo, equipe_nome, unidade_nome, atendimento_data) "
      "VALUES ($1, $2, 'atendimento', 0, $3, $4, $5, $6, $7, $8::timestamp)",
      {e.cliente, e.id, p(e.paciente), p(e.prof), p(e.role), p(e.team), p(e.unit), e.when});
}

// Returns the generated id, which the tests compare with the ids in the answers. $14 is bound once
// and fills both created_at and updated_at, so the change time of a seeded survey equals its
// creation time.
long long add_survey(const SurveySeed& s) {
  long long id = 0;
  db::cursor(true, [&](db::Cursor& cur) {
    // A null payload is bound as an empty parameter instead of being dumped: dump() would give the
    // text null, which the jsonb cast turns into a JSON null, and that is not an SQL NULL.
    const auto row = cur.execute(
      "INSERT INTO public.wpp_satisfaction_surveys (integration_name, atendimento_id, telefone, paciente_nome, "
      "unidade_nome, profissional_nome, atendimento_data, status, sent_at, response_at, response_text, "
      "response_payload, response_match_status, created_at, updated_at) VALUES ($1, $2, $3, $4, $5, $6, "
      "$7::timestamp, $8, $9::timestamp, $10::timestamp, $11, $12::jsonb, $13, $14::timestamp, $14::timestamp) "
      "RETURNING id",
      {s.cliente, s.atendimento_id, p(s.telefone), p(s.paciente), p(s.unit), p(s.prof), p(s.atendimento_data),
       s.status, p(s.sent_at), p(s.response_at), p(s.response_text),
       s.response_payload.is_null() ? db::Param() : db::Param(s.response_payload.dump()), p(s.match),
       p(s.created_at)}).fetchone();
    id = (*row)["id"].get<long long>();
  });
  return id;
}

// Wraps the answers as a Flow reply. They are dumped to a string first, because response_json
// holds JSON text and not a nested object.
json flow_reply(const json& answers) {
  return json{{"type", "interactive"}, {"interactive", {{"type", "nfm_reply"}, {"nfm_reply", {{"response_json", answers.dump()}}}}}};
}

// The rows are seeded once for the suite and shared by its tests, while the application is built
// anew for each test. A test that stores a rule or an integration therefore has to remove it
// again, or another test will count it.
class SurveyRoutes : public WebDatabase {
protected:
  static void SetUpTestSuite() {
    // Comes first because the inserts below need the migrated tables and the two client ids.
    WebDatabase::SetUpTestSuite();
    // The global administrator works in both clients.
    db::execute(
        "INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) SELECT id_usuario, c FROM "
        "public.cd_usuarios, unnest(ARRAY[$1, $2]::bigint[]) AS c WHERE login = 'admin'",
        {cidade_a_, cidade_b_});
    // Cidade B gets no integration row. The tests rely on that twice: its dashboard reports
    // satisfaction_active as false, and the integration record is first built without a stored
    // row.
    db::execute("INSERT INTO public.wpp_integrations (name, satisfaction_active) VALUES ('Cidade A', TRUE)");
    // Two of these mark the edges of the March and April period. e5 falls on the day before it,
    // and e7 half a second after 23:59:59 on its last day, so e7 is not among the 8 rows of the
    // dashboard.
    const EventSeed events[] = {
        {"Cidade A", "e1", "2025-03-02 09:00:00", "UBS Centro", "Maria Silva | Enfermeira", "Ana", "Equipe Azul", "Enfermeiro"},
        {"Cidade A", "e2", "2025-03-02 10:00:00", "UBS Centro", "Maria Silva", "Bruno", "Equipe Azul", "Enfermeiro"},
        {"Cidade A", "e3", "2025-04-01 08:00:00", "UBS Norte", "João Souza", "Carla", "Equipe Verde", "Médico"},
        {"Cidade A", "e4", "2025-04-01 11:00:00", nullptr, nullptr, "Davi"},
        {"Cidade A", "e5", "2025-02-28 10:00:00", "UBS Norte", "João Souza", "Elis"},
        {"Cidade A", "e7", "2025-04-30 23:59:59.5", "UBS Norte", "João Souza", "Fábio"},
        {"Cidade B", "e1", "2025-03-05 09:00:00", "UBS B", "Outro Profissional", "Gil"},
    };
    for (const auto& e : events) add_event(e);
    // The stored status is still sent, but the answer time makes it count as responded and shows
    // it as such.
    s1 = add_survey({"Cidade A", "e1", "sent", "Ana", "UBS Centro", "Maria Silva", "2025-03-02 09:00:00",
                     "2025-03-02 09:05:00", "2025-03-02 09:06:00", "2025-03-02 12:00:00", "Excelente (5/5)"});
    // Has no sent_at, yet counts as sent, because an answered survey must have gone out.
    s2 = add_survey({"Cidade A", "e2", "responded", "Bruno", "UBS Centro", "Maria Silva", "2025-03-02 10:00:00",
                     "2025-03-02 10:05:00", nullptr, "2025-03-03 08:00:00", "Nota 3. Comentário: demorou"});
    s3 = add_survey({"Cidade A", "e3", "failed", "Carla", "UBS Norte", "João Souza", "2025-04-01 08:00:00",
                     "2025-04-01 08:05:00"});
    // The event lies outside the period, the survey's own date inside it.
    s5 = add_survey({"Cidade A", "e5", "expired", "Elis", "UBS Sul", "Pedro Lima", "2025-03-15 10:00:00",
                     "2025-03-15 10:05:00", "2025-03-15 10:06:00"});
    // Has neither an attendance x9 nor a date of its own, so created_at puts it on 10 April.
    s6 = add_survey({"Cidade A", "x9", "pending", "Hugo", "UBS Norte", nullptr, nullptr, "2025-04-10 12:00:00"});
    // The answer is a media record with no score: it counts as responded but leaves the average
    // alone. The part of the professional's name after the bar is cut, which groups the survey
    // with Maria Silva.
    s7 = add_survey({"Cidade A", "x10", "sent", "Iara", "UBS Centro", "Maria Silva | Enfermeira", "2025-04-20 15:00:00",
                     "2025-04-20 15:05:00", "2025-04-20 15:06:00", "2025-04-21 09:00:00",
                     "{'mime_type': 'image/jpeg', 'sha256': 'abc', 'id': '77'}"});
    // The answer lies in the payload alone, with no response text and no answer time. The survey
    // is therefore not counted as responded, although its score of 4 enters the average and its
    // comment is listed.
    s9 = add_survey({"Cidade A", "x11", "prepared", "Joana", "UBS Centro", "João Souza", "2025-03-20 09:00:00",
                     "2025-03-20 09:05:00", nullptr, nullptr, nullptr,
                     flow_reply({{"screen_0_Nota_0", "4"}, {"screen_0_Comentario_1", "Sala cheia"}})});
    // Shares the attendance id e1 with a survey of Cidade A. If the join ignored the client, this
    // score of 1 would pull down the averages worked out for Cidade A.
    add_survey({"Cidade B", "e1", "sent", "Gil", "UBS B", "Outro Profissional", "2025-03-05 09:00:00",
                "2025-03-05 09:05:00", "2025-03-05 09:06:00", "2025-03-05 10:00:00", "1"});
    // May: what the CSV must carry through unchanged.
    s10 = add_survey({"Cidade A", "m1", "sent", "Silva; \"Zé\"", "UBS Centro", "Maria Silva", "2025-05-10 09:00:00",
                      "2025-05-10 09:05:00", "2025-05-10 09:06:00", "2025-05-10 10:00:00",
                      "=HYPERLINK(\"http://exemplo.invalid/x\";\"clique\")", nullptr, "5511987654321", "matched_context"});
    // Failed and answered at once. The three May surveys have falling dates, 10, 9 and 8 May,
    // which fixes the order of their CSV rows.
    s11 = add_survey({"Cidade A", "m2", "failed", "Luana", "UBS Centro", "Maria Silva", "2025-05-09 09:00:00",
                      "2025-05-09 09:05:00", nullptr, "2025-05-09 10:00:00", "Ótimo (5/5)\nobrigada"});
    add_survey({"Cidade A", "m3", "sent", "Nina", "UBS Centro", "Maria Silva", "2025-05-08 09:00:00",
                "2025-05-08 09:05:00", nullptr, "2025-05-08 10:00:00", "Comentario: bom\nobrigado"});
  }
  void SetUp() override { app_ = installed_app(); }

  // Static because the static suite setup fills them, before there is an object of the fixture.
  static inline long long s1 = 0, s2 = 0, s3 = 0, s5 = 0, s6 = 0, s7 = 0, s9 = 0, s10 = 0, s11 = 0;
  WebInstall install_;
  std::shared_ptr<http::Application> app_;
};

// Builds one expected entry of a dashboard group. The average is null where no answer has a score,
// while the rate is then still a number.
json group(const char* label, long long total, long long responded, json avg, json rate) {
  return json{{"label", label}, {"total", total}, {"responded", responded}, {"avg_score", avg}, {"response_rate", rate}};
}

// Already contains the question mark, so the tests append further parameters with an ampersand.
const char* const MARCH_APRIL = "/painel/pesquisa_satisfacao/dashboard?data_inicio=2025-03-01&data_fim=2025-04-30";

// The figures come from attendances joined with their surveys, plus surveys that reach the period
// by their own date. An attendance without a survey is still a row, and so is a survey whose
// attendance was not read.
TEST_F(SurveyRoutes, DashboardFiguresOfAPeriodWorkedOutByHand) {
  WebClient c(app_);
  sign_in(c, "admin", "segredo1", "cidadea");
  const Answer a = c.get(MARCH_APRIL);
  ASSERT_EQ(a.status, 200) << a.body;
  const json d = a.json_body();
  EXPECT_EQ(d["cliente"], "Cidade A");
  EXPECT_EQ(d["satisfaction_active"], true);
  EXPECT_EQ(d["load_error"], "");
  // Rows: e1+s1, e2+s2, e3+s3, e4 (no survey), then s5, s6, s7, s9 (no attendance read).
  EXPECT_EQ(d["summary"], (json{{"total", 8},
                                {"sent", 4},  // s1 (sent_at), s2 (responded), s5 (sent_at), s7
                                {"responded", 3},  // s1, s2, s7
                                {"pending", 1},    // s6
                                {"failed", 1},     // s3
                                {"expired", 1},    // s5
                                {"not_sent", 2},   // e4 and the expired s5
                                {"response_rate", 75.0},
                                {"avg_score", 4.0},  // 5, 3 and the Flow's 4
                                {"nps", 0.0},        // (1 - 1) / 3
                                {"promoters", 1},
                                {"neutrals", 1},
                                {"detractors", 1}}));
  // Days are ordered by their label as text, so 01/04 comes before 02/03. A group's rate is taken
  // over its total, unlike the 75.0 of the summary, which is 3 answers over 4 sent.
  EXPECT_EQ(d["daily"], json::array({group("01/04", 2, 0, nullptr, 0.0), group("02/03", 2, 2, 4.0, 100.0),
                                     group("10/04", 1, 0, nullptr, 0.0), group("20/03", 1, 0, 4.0, 0.0),
                                     group("20/04", 1, 1, nullptr, 100.0),
                                     group("28/02", 1, 0, nullptr, 0.0)}));  // s5 shows its event's date
  // March has e1, e2 and s9 with two answered, so 2 of 3 gives 66.7. February appears although the
  // period starts in March: s5 is let in by its own date of 15 March and labelled by its event's
  // date.
  EXPECT_EQ(d["monthly"], json::array({group("02/2025", 1, 0, nullptr, 0.0), group("03/2025", 3, 2, 4.0, 66.7),
                                       group("04/2025", 4, 1, nullptr, 25.0)}));
  // The largest total comes first. s5 counts under UBS Norte, the unit of its event, not under its
  // own UBS Sul, so Norte reaches 3 with e3, s5 and s6.
  EXPECT_EQ(d["units"], json::array({group("UBS Centro", 4, 3, 4.0, 75.0), group("UBS Norte", 3, 0, nullptr, 0.0),
                                     group("Nao informado", 1, 0, nullptr, 0.0)}));
  // João Souza has e3, s9 and s5, the last through its event, as the survey itself names Pedro
  // Lima. e4 and s6 both lack a professional, yet they land under two different labels with one
  // row each.
  EXPECT_EQ(d["professionals"],
            json::array({group("Maria Silva", 3, 3, 4.0, 100.0), group("João Souza", 3, 0, 4.0, 0.0),
                         group("Nao informado", 1, 0, nullptr, 0.0),
                         group("Profissional nao informado", 1, 0, nullptr, 0.0)}));
  // Newest first by answer date: 21 April, 20 March, 3 March. s1 is left out because its text is a
  // score with no comment to display. The size is asserted since the lines below index the array.
  ASSERT_EQ(d["comments"].size(), 3u) << d["comments"].dump();
  EXPECT_EQ(d["comments"][0], (json{{"id", s7},
                                    {"text", "Imagem recebida"},
                                    {"media_kind", "image"},
                                    {"media_label", "Imagem recebida"},
                                    {"score", nullptr},
                                    {"bucket", "sem_nota"},
                                    {"paciente_nome", "Iara"},
                                    {"profissional_nome", "Maria Silva"},
                                    {"unidade_nome", "UBS Centro"},
                                    {"response_at", "21/04/2025"}}));
  EXPECT_EQ(d["comments"][1]["id"], s9);
  EXPECT_EQ(d["comments"][1]["text"], "Sala cheia");
  EXPECT_EQ(d["comments"][1]["score"], 4);
  EXPECT_EQ(d["comments"][1]["response_at"], "20/03/2025");  // no answer time: the change time
  // The comment is the part after the marker in "Nota 3. Comentário: demorou", and the 3 before it
  // gives the bucket.
  EXPECT_EQ(d["comments"][2]["id"], s2);
  EXPECT_EQ(d["comments"][2]["text"], "demorou");
  EXPECT_EQ(d["comments"][2]["bucket"], "detrator");
  EXPECT_EQ(d["comments"][2]["paciente_nome"], "Bruno");
  EXPECT_EQ(d["rows"], json::array());
  // UBS Sul is offered although no group above carries it: the survey's own unit is listed besides
  // that of its event. The professional Pedro Lima below gets in the same way.
  EXPECT_EQ(d["unit_options"], json::array({"UBS Centro", "UBS Norte", "UBS Sul"}));
  EXPECT_EQ(d["team_options"], json::array({"Equipe Azul", "Equipe Verde"}));
  EXPECT_EQ(d["role_options"], json::array({"Enfermeiro", "Médico"}));
  EXPECT_EQ(d["professional_options"], json::array({"João Souza", "Maria Silva", "Pedro Lima"}));
}

TEST_F(SurveyRoutes, DashboardFiltersMatchWholeValuesAndLeaveTheOptionsAlone) {
  WebClient c(app_);
  sign_in(c, "admin", "segredo1", "cidadea");
  // The pluses decode to spaces. The value is trimmed before it is matched and echoed, but the
  // echo keeps the case the user typed.
  const json unit = c.get(std::string(MARCH_APRIL) + "&unidade=+ubs+centro+").json_body();
  EXPECT_EQ(unit["filters"]["unidade"], "ubs centro");
  EXPECT_EQ(unit["summary"]["total"], 4);  // e1+s1, e2+s2, s7, s9
  // The options still hold the three units of the unfiltered answer, so the user can switch from
  // one unit to another.
  EXPECT_EQ(unit["unit_options"].size(), 3u);
  const json prof = c.get(std::string(MARCH_APRIL) + "&profissional=MARIA%20SILVA").json_body();
  EXPECT_EQ(prof["summary"]["total"], 3);  // e1+s1, e2+s2 and s7 by the name before the bar
  EXPECT_EQ(prof["summary"]["responded"], 3);
  // The role of a survey without event is its own (null here), which matches no role.
  EXPECT_EQ(c.get(std::string(MARCH_APRIL) + "&cargo=ENFERMEIRO").json_body()["summary"]["total"], 2);
  // Filters are combined with AND, so a row has to match the team and the role at once.
  const json both = c.get(std::string(MARCH_APRIL) + "&equipe=equipe+verde&cargo=m%C3%A9dico").json_body();
  EXPECT_EQ(both["summary"]["total"], 1);  // e3 with its survey
  EXPECT_EQ(both["summary"]["failed"], 1);
  // UBS Centro is the start of this value, but part of a name is not a match, so nothing is found.
  const json none = c.get(std::string(MARCH_APRIL) + "&unidade=UBS+Centro+II").json_body();
  EXPECT_FALSE(none.contains("filters"));  // nothing in scope: the empty answer
  EXPECT_EQ(none["summary"]["total"], 0);

  // A period without data: the empty answer with the options of all time.
  const json empty =
      c.get("/painel/pesquisa_satisfacao/dashboard?data_inicio=2024-01-01&data_fim=2024-01-31").json_body();
  // With no scores the average is null rather than 0, which would read as a very bad rating.
  EXPECT_EQ(empty["summary"]["avg_score"], nullptr);
  EXPECT_EQ(empty["satisfaction_active"], true);
  EXPECT_FALSE(empty.contains("comments"));
  // UBS Sul is absent here because just a survey names it: these options come from the
  // attendances.
  EXPECT_EQ(empty["unit_options"], json::array({"UBS Centro", "UBS Norte"}));
}

// One administrator is signed in to two clients with separate sessions. What a request may see or
// change depends on the client chosen at sign-in, not on a parameter or an id it sends.
TEST_F(SurveyRoutes, EachRouteKeepsToTheSessionsClient) {
  WebClient b(app_);
  const std::string token_b = sign_in(b, "admin", "segredo1", "cidadeb");
  // The cliente parameter names the other client and must have no effect on the answer.
  const json d = b.get(std::string(MARCH_APRIL) + "&cliente=Cidade+A").json_body();
  EXPECT_EQ(d["cliente"], "Cidade B");
  EXPECT_EQ(d["summary"]["total"], 1);  // Cidade B's own attendance with its survey
  EXPECT_EQ(d["summary"]["avg_score"], 1.0);
  EXPECT_EQ(d["satisfaction_active"], false);
  // The range covers the whole of 2025 and so the surveys of Cidade A as well, which makes a total
  // of 1 telling.
  const json logs = b.get("/painel/pesquisa_satisfacao/logs?data_inicio=2025-01-01&data_fim=2025-12-31&draw=1")
                        .json_body();
  EXPECT_EQ(logs["recordsTotal"], 1);
  EXPECT_EQ(logs["data"][0]["paciente_nome"], "Gil");
  // Cidade A's rule ids mean nothing to Cidade B.
  WebClient a(app_);
  const std::string token_a = sign_in(a, "admin", "segredo1", "cidadea");
  // Stores a rule in Cidade A to obtain a real id. The list has to be empty before this, as the
  // size of 1 is asserted next.
  const json saved = a.post_form("/painel/pesquisa_satisfacao/whatsapp_unit_rules",
                                 "action=save&nu_cnes=7654321&unit_name=UBS+A&csrf_token=" + token_a)
                         .json_body();
  ASSERT_EQ(saved["rules"].size(), 1u) << saved.dump();
  const std::string id = std::to_string(saved["rules"][0]["id"].get<long long>());
  // Saving with the id of the other client's rule is refused as an unknown rule. B's list is then
  // read to show that no new rule was added in its place.
  const Answer other = b.post_form("/painel/pesquisa_satisfacao/whatsapp_unit_rules",
                                   "action=save&nu_cnes=1111111&id=" + id + "&csrf_token=" + token_b);
  EXPECT_EQ(other.status, 422);
  EXPECT_EQ(other.json_body()["message"], "Unidade invalida para edicao.");
  EXPECT_EQ(b.post_form("/painel/pesquisa_satisfacao/whatsapp_unit_rules", "").json_body()["rules"], json::array());
  // Removes the rule again, since the tests of the send lists expect to start from an empty list.
  a.post_form("/painel/pesquisa_satisfacao/whatsapp_unit_rules", "action=delete&id=" + id + "&csrf_token=" + token_a);

  // A user without the survey page, and no session at all.
  WebClient u(app_);
  sign_in(u, "usuario", "usuario1", "cidadea");
  WebClient anonymous(app_);
  // The two refusals differ: a signed-in user without the page gets 403, a request without a
  // session gets 401.
  for (const std::string& path : {std::string(MARCH_APRIL), std::string("/painel/pesquisa_satisfacao/logs?draw=1")}) {
    const Answer refused = u.get(path);
    EXPECT_EQ(refused.status, 403) << path;
    EXPECT_EQ(refused.json_body()["message"], "Acesso nao autorizado.");
    EXPECT_EQ(anonymous.get(path).status, 401) << path;
  }
  for (const char* path : {"/painel/pesquisa_satisfacao/whatsapp_unit_rules",
                           "/painel/pesquisa_satisfacao/whatsapp_professional_rules"}) {
    // The body is malformed percent-encoding, so an answer of 403 shows that the access check ran
    // before any parsing.
    EXPECT_EQ(u.post_form(path, "action=%%%").status, 403) << path;  // refused before the body is read
    EXPECT_EQ(anonymous.post_form(path, "").status, 401) << path;
  }
}

// The same route answers in two JSON shapes. A draw parameter, even an empty one, selects the
// DataTables form with data and recordsTotal; without it the answer has rows and total_pages.
TEST_F(SurveyRoutes, LogPagesSearchesAndOrders) {
  WebClient c(app_);
  sign_in(c, "admin", "segredo1", "cidadea");
  const std::string base = "/painel/pesquisa_satisfacao/logs?data_inicio=2025-03-01&data_fim=2025-04-30";
  const json dt = c.get(base + "&draw=3&start=0&length=10").json_body();
  EXPECT_EQ(dt["draw"], 3);
  // The log lists surveys, not attendances, so e4 is not in it and the total is 7 instead of the
  // dashboard's 8.
  EXPECT_EQ(dt["recordsTotal"], 7);
  EXPECT_EQ(dt["recordsFiltered"], 7);
  EXPECT_EQ(dt["page_size"], 10);
  std::vector<long long> ids;
  for (const json& r : dt["data"]) ids.push_back(r["id"].get<long long>());
  EXPECT_EQ(ids, (std::vector<long long>{s7, s6, s3, s9, s2, s1, s5}));  // event date, else own date, newest first
  const json s7_row = dt["data"][0];
  // Stored as sent, but shown as responded because the survey has an answer time.
  EXPECT_EQ(s7_row["status"], "responded");
  EXPECT_EQ(s7_row["status_label"], "Respondida");
  EXPECT_EQ(s7_row["response_text"], "Imagem recebida");
  EXPECT_EQ(s7_row["response_media_kind"], "image");
  EXPECT_EQ(s7_row["telefone"], "(81) 99999-0000");
  EXPECT_EQ(s7_row["profissional_nome"], "Maria Silva");
  EXPECT_EQ(dt["data"][6]["unidade_nome"], "UBS Norte");  // s5 shows its event's unit
  EXPECT_EQ(dt["data"][6]["atendimento_data"], "28/02/2025");
  EXPECT_EQ(dt["data"][3]["score"], 4);  // the Flow's score
  // A status without a label of its own is shown by its raw name.
  EXPECT_EQ(dt["data"][3]["status_label"], "prepared");

  // An empty draw is echoed as 0.
  const json paged = c.get(base + "&draw=&start=2&length=2").json_body();
  EXPECT_EQ(paged["draw"], 0);
  EXPECT_EQ(paged["page_size"], 10);  // 2 is no accepted size
  // A page size of 250 is lowered to 100, so the 7 rows fit on one page. Page 2 then lies past the
  // end and comes back empty; it is not moved to the last page.
  const json page_form = c.get(base + "&page=2&page_size=250").json_body();
  EXPECT_FALSE(page_form.contains("draw"));
  EXPECT_EQ(page_form["page_size"], 100);
  EXPECT_EQ(page_form["rows"], json::array());
  EXPECT_EQ(page_form["total_pages"], 1);

  // The key is search[value], percent-encoded as DataTables sends it. The search ignores case and
  // reaches the answer text, and recordsTotal keeps the count before searching.
  const json found = c.get(base + "&draw=1&search%5Bvalue%5D=DEMOROU").json_body();
  EXPECT_EQ(found["recordsFiltered"], 1);
  EXPECT_EQ(found["recordsTotal"], 7);
  EXPECT_EQ(found["data"][0]["id"], s2);
  EXPECT_EQ(c.get(base + "&draw=1&search=%25").json_body()["recordsFiltered"], 7);
  // Column 1 sorts by patient name, and the direction is accepted in capitals. The seven names run
  // from Ana to Joana.
  const json by_name = c.get(base + "&draw=1&order%5B0%5D%5Bcolumn%5D=1&order%5B0%5D%5Bdir%5D=ASC").json_body();
  EXPECT_EQ(by_name["data"][0]["paciente_nome"], "Ana");
  EXPECT_EQ(by_name["data"][6]["paciente_nome"], "Joana");

  // The period is checked before the output form is chosen: the first request asks for a CSV but
  // gets the refusal as JSON.
  for (const auto& [q, message] : std::vector<std::pair<std::string, std::string>>{
           {"?data_inicio=2025-04-01&data_fim=2025-03-01&export_csv=sim", "A data final nao pode ser menor que a inicial."},
           {"?data_inicio=ontem", "Data inicial invalida."}}) {
    const Answer refused = c.get("/painel/pesquisa_satisfacao/logs" + q);
    EXPECT_EQ(refused.status, 400) << q;
    EXPECT_EQ(refused.json_body()["message"], message) << q;
  }
}

// Follows one client through four states of its connection: active with defaults, active with its
// own port and SSL mode, inactive, and overruled by a stored integration row. Each step builds on
// the table contents left by the one before.
TEST_F(SurveyRoutes, TheIntegrationRecordTakesThePecConnectionOnlyWhenItLacksOne) {
  db::execute(
      "CREATE TABLE IF NOT EXISTS public.rl_integrador_cidadeb (id_sistema BIGSERIAL PRIMARY KEY, descricao TEXT NOT "
      "NULL UNIQUE, host TEXT, port INTEGER, sslmode TEXT, dbname TEXT, username TEXT, password TEXT, active BOOLEAN "
      "NOT NULL DEFAULT FALSE)");
  // The description is unique in this table, so a row already there would make the insert below
  // fail.
  db::execute("DELETE FROM public.rl_integrador_cidadeb WHERE descricao = 'e-SUS APS'");
  // The port and SSL mode are NULL to bring out the defaults, and the spaces around the host and
  // the password show which of the two is trimmed.
  db::execute(
      "INSERT INTO public.rl_integrador_cidadeb (descricao, host, port, sslmode, dbname, username, password, active) "
      "VALUES ('e-SUS APS', ' pec.local ', NULL, NULL, 'esus', 'leitor', ' s3nha ', TRUE)");
  const json context = {{"cliente", "Cidade B"}, {"base", "cidadeb"}, {"base_suffix", "_cidadeb"},
                        {"id_cliente", cidade_b_}};
  const auto record = web::_satisfaction_integration_for_context(context, "Cidade B");
  ASSERT_TRUE(record.has_value());
  // The host is trimmed, the port becomes 5432 and the SSL mode prefer. The password keeps its
  // outer spaces, since they may belong to it.
  EXPECT_EQ(*record, (json{{"client_base", "cidadeb"},
                           {"base", "cidadeb"},
                           {"co_ibge", "26116060"},
                           {"name", "Cidade B"},
                           {"esus_url", "jdbc:postgresql://pec.local:5432/esus?sslmode=prefer"},
                           {"esus_user", "leitor"},
                           {"esus_password", " s3nha "}}));
  db::execute("UPDATE public.rl_integrador_cidadeb SET sslmode = 'verify full', port = 6543");
  // The blank in the SSL mode is percent-encoded; left as it is, it would break the URL.
  EXPECT_EQ((*web::_satisfaction_integration_for_context(context, "Cidade B"))["esus_url"],
            "jdbc:postgresql://pec.local:6543/esus?sslmode=verify%20full");
  db::execute("UPDATE public.rl_integrador_cidadeb SET active = FALSE");
  // An inactive connection still yields a record, but without the URL key, so a caller has to
  // check for the key and not just for the record.
  EXPECT_FALSE(web::_satisfaction_integration_for_context(context, "Cidade B")->contains("esus_url"));

  // A row that has its own PEC values keeps them; the connection table is not read.
  db::execute("UPDATE public.rl_integrador_cidadeb SET active = TRUE");
  db::execute(
      "INSERT INTO public.wpp_integrations (name, esus_url, esus_user) VALUES ('Cidade B', 'jdbc:postgresql://x/y', "
      "'u')");
  const auto own = web::_satisfaction_integration_for_context(context, "Cidade B");
  EXPECT_EQ((*own)["esus_url"], "jdbc:postgresql://x/y");
  EXPECT_EQ((*own)["client_base"], "cidadeb");
  // Puts back the state without an integration row for Cidade B, which the dashboard test of that
  // client relies on.
  db::execute("DELETE FROM public.wpp_integrations WHERE name = 'Cidade B'");
}

// A strict reader of the log's CSV: BOM, ";" fields, CR LF rows, quotes only
// around fields that need them (doubled inside). Any other shape fails.
std::vector<std::vector<std::string>> read_csv_strictly(const std::string& body) {
  // Only recorded as a failure, so reading goes on; the parser below starts at byte 3 in either
  // case.
  EXPECT_EQ(body.substr(0, 3), "\xEF\xBB\xBF");
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  std::size_t i = 3;
  // Each pass reads one field and then the separator or row end behind it. A field may be empty,
  // so two separators in a row give an empty cell.
  while (i < body.size()) {
    if (body[i] == '"') {
      ++i;
      // The doubled quote is tested before the single one, otherwise the first of the pair would
      // end the field. The bytes "a""b" in the file thus give the cell a"b. Separators and line
      // breaks in here are plain content.
      while (true) {
        if (i >= body.size()) throw std::runtime_error("aspas sem fim");
        if (body[i] == '"' && i + 1 < body.size() && body[i + 1] == '"') {
          cell += '"';
          i += 2;
        } else if (body[i] == '"') {
          ++i;
          break;
        } else {
          cell += body[i++];
        }
      }
    } else {
      while (i < body.size() && body[i] != ';' && body[i] != '\r') {
        // Such a field should have been quoted by the writer, so it is an error here and not taken
        // as it stands.
        if (body[i] == '"' || body[i] == '\n') throw std::runtime_error("campo sem aspas com aspas ou quebra");
        cell += body[i++];
      }
    }
    row.push_back(cell);
    cell.clear();
    // When the row ends right after this separator, the next pass finds an empty field in front of
    // the CR LF and adds it. The trailing empty columns of the log depend on this.
    if (i < body.size() && body[i] == ';') {
      ++i;
    } else if (body.compare(i, 2, "\r\n") == 0) {
      rows.push_back(row);
      row.clear();
      i += 2;
    } else {
      throw std::runtime_error("fim de campo inesperado");
    }
  }
  // A partial row is left here when the body ends right after a separator. A last field with no CR
  // LF behind it has already thrown above.
  if (!row.empty()) throw std::runtime_error("linha sem CR LF");
  return rows;
}

// The three May surveys hold what a CSV can damage: separators and quotes in a name, a text
// starting with an equals sign, and a line break inside an answer.
TEST_F(SurveyRoutes, TheCsvReadsBackCellForCellAndNeverCarriesAFormula) {
  WebClient c(app_);
  sign_in(c, "admin", "segredo1", "cidadea");
  // The export flag is trimmed and its case ignored, and it takes precedence over the draw
  // parameter, which would otherwise select the DataTables form.
  const Answer a =
      c.get("/painel/pesquisa_satisfacao/logs?data_inicio=2025-05-01&data_fim=2025-05-31&export_csv=+TRUE+&draw=1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.header("content-type"), "text/csv; charset=utf-8");
  EXPECT_EQ(a.header("content-disposition"),
            "attachment; filename=\"pesquisa_satisfacao_log_2025-05-01_a_2025-05-31.csv\"");
  const auto rows = read_csv_strictly(a.body);
  // The header and three surveys. Asserted, because the rows are indexed below.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"Atendimento", "Paciente", "Telefone", "Unidade", "Profissional",
                                               "Envio", "Enviado em", "Nota", "Resposta", "Vinculo", "Log",
                                               "WhatsApp message id"}));
  // The answer starts with an equals sign, which a spreadsheet would run as a formula, so an
  // apostrophe is put in front. The name and the answer come back with their quotes and semicolons
  // intact, and the phone loses its 55.
  EXPECT_EQ(rows[1], (std::vector<std::string>{"10/05/2025", "Silva; \"Zé\"", "(11) 98765-4321", "UBS Centro",
                                               "Maria Silva", "Respondida", "10/05/2025", "",
                                               "'=HYPERLINK(\"http://exemplo.invalid/x\";\"clique\")", "matched_context",
                                               "", ""}));
  // A failed send keeps its status even with an answer; the score comes
  // from the text and the text itself, holding a score, shows no comment.
  EXPECT_EQ(rows[2], (std::vector<std::string>{"09/05/2025", "Luana", "(81) 99999-0000", "UBS Centro", "Maria Silva",
                                               "Falha", "", "5", "", "", "", ""}));
  // A comment across a line break stays one quoted field.
  EXPECT_EQ(rows[3], (std::vector<std::string>{"08/05/2025", "Nina", "(81) 99999-0000", "UBS Centro", "Maria Silva",
                                               "Respondida", "", "", "Comentario: bom\nobrigado", "", "", ""}));
  EXPECT_EQ(s10 + 1, s11);

  // Without a survey of the period: the header row alone.
  const Answer empty =
      c.get("/painel/pesquisa_satisfacao/logs?data_inicio=2020-01-01&data_fim=2020-01-02&export_csv=csv");
  EXPECT_EQ(read_csv_strictly(empty.body).size(), 1u);
}

// Both send lists read their fields from the form body alone, URL-encoded or
// multipart: a JSON body, or a query string beside an empty body, names no
// action, so the request lists and changes nothing, even with the form token
// sent as its header.
TEST_F(SurveyRoutes, SendListsChangeOnlyByAFormBody) {
  // Sets the token on the client, so the requests below that change nothing cannot owe that to an
  // absent token.
  WebClient c(app_);
  c.csrf = sign_in(c, "admin", "segredo1", "cidadea");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // The two routes follow the same contract and differ in fields and messages, so one loop checks
  // both.
  const struct {
    std::string path;
    Fields save;
    std::string listed, saved, removed;
  } lists[] = {
      {"/painel/pesquisa_satisfacao/whatsapp_unit_rules",
       {{"action", "save"}, {"nu_cnes", "7777777"}, {"unit_name", "UBS Corpo"}},
       "Unidades carregadas.", "Unidade habilitada para envio.", "Unidade removida da regra de envio."},
      {"/painel/pesquisa_satisfacao/whatsapp_professional_rules",
       {{"action", "save"}, {"documento", "98765432100"}, {"professional_name", "Rita Corpo"}},
       "Profissionais carregados.", "Profissional habilitado para envio.", "Profissional removido da regra de envio."},
  };
  for (const auto& list : lists) {
    // Without a kind the request has neither a body nor a content type, which is how the cases
    // with just a query string are sent.
    auto send = [&](std::optional<BodyKind> kind, const Fields& fields, const std::string& query) {
      if (!kind) return c.send("POST", list.path + query);
      const SentBody body = body_of(*kind, fields);
      return c.send("POST", list.path + query, {{"content-type", body.type}}, body.bytes);
    };
    // Later counts are relative to this one, so the test does not depend on the list being empty
    // at the start.
    const std::size_t before = c.post_form(list.path, "").json_body()["rules"].size();
    // Condenses an answer into one string, such as "200 Unidades carregadas. +0": status, message
    // and growth of the list. The subtraction is unsigned, so a list shorter than at the start
    // gives a huge number and fails the comparison.
    auto told = [&](const Answer& a) {
      const json b = a.json_body();
      const std::size_t rules = b.contains("rules") ? b["rules"].size() : 0;
      return std::to_string(a.status) + " " + b.value("message", json("")).get<std::string>() + " +" +
             std::to_string(rules - before);
    };
    std::string save_query;
    for (const auto& [k, v] : list.save) save_query += (save_query.empty() ? "?" : "&") + k + "=" + http::percent_encode(v);
    // Both requests carry a full set of valid fields, but not in a form body, so they get the
    // listing message and the list does not grow.
    EXPECT_EQ(told(send(BodyKind::json, list.save, "")), "200 " + list.listed + " +0") << list.path;
    EXPECT_EQ(told(send(std::nullopt, {}, save_query)), "200 " + list.listed + " +0") << list.path;

    const Answer saved = send(BodyKind::form, list.save, "");
    // Asserted because the delete cases need the stored rule.
    ASSERT_EQ(told(saved), "200 " + list.saved + " +1") << saved.body;
    std::string id;
    const json stored = saved.json_body();
    // The loop serves both lists: a rule lacks one of the two name fields, and the empty default
    // keeps that side of the condition false.
    for (const json& rule : stored["rules"])
      if (rule.value("unit_name", json("")) == "UBS Corpo" || rule.value("professional_name", json("")) == "Rita Corpo")
        id = std::to_string(rule["id"].get<long long>());
    ASSERT_FALSE(id.empty()) << saved.body;
    // The order matters. The first three requests must leave the rule in place, which +1 shows,
    // and the multipart one at the end removes it, so the list returns to its starting size.
    const struct {
      std::optional<BodyKind> kind;
      Fields fields;
      std::string query, told;
    } deletes[] = {
        {BodyKind::json, {{"action", "delete"}, {"id", id}}, "", "200 " + list.listed + " +1"},
        {std::nullopt, {}, "?action=delete&id=" + id, "200 " + list.listed + " +1"},
        {BodyKind::form, {}, "?action=delete&id=" + id, "200 " + list.listed + " +1"},
        {BodyKind::multipart, {{"action", "delete"}, {"id", id}}, "", "200 " + list.removed + " +0"},
    };
    for (const auto& d : deletes) {
      const std::string kind = d.kind ? body_kind_name(*d.kind) : "none";
      EXPECT_EQ(told(send(d.kind, d.fields, d.query)), d.told) << list.path << " " << kind << " " << d.query;
    }
  }
}

// Walks through listing, saving, refusals and deletion on one session. The steps build on each
// other: the single unit saved early on has to survive the refusals and is deleted at the end.
TEST_F(SurveyRoutes, SendListsSaveAndDeleteWithTheFormToken) {
  WebClient c(app_);
  const std::string token = sign_in(c, "admin", "segredo1", "cidadea");
  const std::string units = "/painel/pesquisa_satisfacao/whatsapp_unit_rules";
  const std::string people = "/painel/pesquisa_satisfacao/whatsapp_professional_rules";
  auto post = [&](const std::string& path, const std::string& form) { return c.post_form(path, form); };
  auto message = [](const Answer& a) { return a.json_body().value("message", json("")).get<std::string>(); };
  // Appended to the requests that change something. Listing works without it, as the next two
  // requests show.
  const std::string t = "&csrf_token=" + token;

  EXPECT_EQ(message(post(units, "")), "Unidades carregadas.");
  EXPECT_EQ(message(post(units, "action=load")), "Unidades carregadas.");
  // A well-formed save without the token is refused, and the list is read back to show that the
  // refusal came before the insert.
  const Answer forged = post(units, "action=save&nu_cnes=1234567&unit_name=UBS+Centro");
  EXPECT_EQ(forged.status, 403);
  EXPECT_EQ(message(forged), "Sessão inválida. Atualize a página e tente novamente.");
  EXPECT_EQ(post(units, "").json_body()["rules"], json::array());  // nothing was stored

  // The action is trimmed and lowercased, and the CNES number reduced to its digits, so 12.345-67
  // is stored as 1234567.
  const Answer saved = post(units, "action=+SAVE+&nu_cnes=12.345-67&unit_name=UBS+Centro" + t);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(message(saved), "Unidade habilitada para envio.");
  ASSERT_EQ(saved.json_body()["rules"].size(), 1u);
  EXPECT_EQ(saved.json_body()["rules"][0]["nu_cnes"], "1234567");
  // Of a repeated field the last value counts, here 1234567. It equals the number already stored,
  // so the rule is renamed and no second one appears; the id abc is not a number and does not get
  // in the way.
  const Answer again = post(units, "action=save&nu_cnes=0000000&nu_cnes=1234567&unit_name=UBS+Centro+II&id=abc" + t);
  ASSERT_EQ(again.json_body()["rules"].size(), 1u) << again.body;
  EXPECT_EQ(again.json_body()["rules"][0]["unit_name"], "UBS Centro II");

  // An action of blanks is invalid, although an empty form merely lists. Deleting an id that does
  // not exist still answers 200, so a repeated delete does no harm. A document of 14 digits fits
  // neither accepted length, and the last row has no token and is refused with 403.
  const struct {
    std::string path, form;
    int status;
    std::string message;
  } refusals[] = {
      {units, "action=update" + t, 400, "Acao invalida."},
      {units, "action=+++" + t, 400, "Acao invalida."},
      {units, "action=save&nu_cnes=abc" + t, 422, "Informe o numero CNES da unidade."},
      {units, "action=delete" + t, 422, "Unidade invalida."},
      {units, "action=delete&id=999999" + t, 200, "Unidade removida da regra de envio."},
      {people, "action=save&documento=12345678901234&professional_name=Ana+Lima" + t, 422,
       "Informe um CNS (15 digitos) ou CPF (11 digitos) valido."},
      {people, "action=save&documento=12345678901&professional_name=Ana" + t, 422,
       "Informe o nome completo do profissional."},
      {people, "action=delete" + t, 422, "Profissional invalido."},
      {people, "action=delete&id=5" , 403, "Sessão inválida. Atualize a página e tente novamente."},
  };
  for (const auto& r : refusals) {
    const Answer a = post(r.path, r.form);
    EXPECT_EQ(a.status, r.status) << r.form << " " << a.body;
    EXPECT_EQ(message(a), r.message) << r.form;
  }
  // The rule saved before the table is still there, so neither the refused requests nor the delete
  // of an unknown id touched it.
  EXPECT_EQ(post(units, "").json_body()["rules"].size(), 1u);

  // Without its punctuation the document has 11 digits, which makes it a cpf; 15 digits would make
  // it a CNS.
  const Answer person = post(people, "action=save&documento=123.456.789-01&professional_name=Ana++Lima" + t);
  ASSERT_EQ(person.status, 200) << person.body;
  EXPECT_EQ(message(person), "Profissional habilitado para envio.");
  ASSERT_EQ(person.json_body()["rules"].size(), 1u);
  EXPECT_EQ(person.json_body()["rules"][0]["tipo_documento"], "cpf");
  const std::string pid = std::to_string(person.json_body()["rules"][0]["id"].get<long long>());
  const Answer removed = post(people, "action=delete&id=" + pid + t);
  EXPECT_EQ(message(removed), "Profissional removido da regra de envio.");
  EXPECT_EQ(removed.json_body()["rules"], json::array());
  // Deletes the remaining unit as well, which leaves both lists empty for the other tests on this
  // database.
  const std::string uid = std::to_string(post(units, "").json_body()["rules"][0]["id"].get<long long>());
  EXPECT_EQ(post(units, "action=delete&id=" + uid + t).json_body()["rules"], json::array());
}

}  // namespace
}  // namespace quorvel::testing
