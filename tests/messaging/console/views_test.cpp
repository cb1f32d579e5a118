// The console's views on hand-made messaging rows: installation totals, the
// client list and the consumption details, the queue with the worker state,
// the audit with its received counts, and the conversation of one phone
// (an old reply found past hundreds of newer webhook events). Every expected
// figure is counted from the rows written here.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "common/user_error.hpp"
#include "messaging/console/schema.hpp"
#include "messaging/console/views.hpp"
#include "support/clocks_apart.hpp"
#include "support/committed_row.hpp"
#include "support/messaging_world.hpp"

namespace quorvel::testing {
namespace {

using json = nlohmann::ordered_json;
using namespace quorvel::messaging;

// Fixture for the console view tests. Its SQL helpers write one row each and return the row's id,
// so a test can compare the ids a view reports with the rows it made itself. Dates and status
// codes are arguments, which lets a test put a send one second inside or outside the period that
// may() asks for.
class ConsoleViews : public MessagingWorld {
protected:
  // The base class prepares its world first, then the inbound message index is made in a migration
  // scope that ends with this function. The index is in place before a test calls event(), so
  // received messages are indexed as they are stored. The inbound index test takes it away and
  // builds it again.
  void SetUp() override {
    MessagingWorld::SetUp();
    db::SchemaMigrationScope scope;
    _ensure_inbound_message_index();
  }

  // Only the name is a bound parameter. The extra columns and values are pasted into the statement
  // as SQL text, so each of the two must be empty or start with a comma, and both must list the
  // same number of items. Columns not named keep the table's defaults.
  static long long integration(const std::string& name, const std::string& columns, const std::string& values) {
    const auto row = committed_row("INSERT INTO public.wpp_integrations (name" + columns + ") VALUES ($1" + values +
                                       ") RETURNING id",
                                   {name});
    return (*row)["id"].get<long long>();
  }
  // Service, code and template are json so that nullptr can be written as SQL NULL: a send without
  // a status code is one of the cases counted. Phone and text default to an empty string, which is
  // a different case from NULL. The time is stored exactly as given, with no zone.
  static long long sent(const std::string& name, const json& service, const json& code, const std::string& at,
                        const std::string& phone = "", const std::string& text = "", const json& tmpl = nullptr) {
    const auto row = committed_row(
        "INSERT INTO public.wpp_sent_messages (integration_name, service_type, status_code, created_at, telefone, "
        "mensagem, template_name) VALUES ($1, $2, $3, $4::timestamp, $5, $6, $7) RETURNING id",
        {name, db::Param::from_json(service), db::Param::from_json(code), at, phone, text, db::Param::from_json(tmpl)});
    return (*row)["id"].get<long long>();
  }
  // The payload is stored whole as jsonb. The time given here is when the event was stored, not
  // when the phone sent the message; a message may carry its own timestamp inside the payload.
  static long long event(const std::string& name, const json& payload, const std::string& at) {
    const auto row = committed_row(
        "INSERT INTO public.wpp_webhook_events (phone_number_id, integration_name, payload, created_at) "
        "VALUES ('pn1', $1, $2::jsonb, $3::timestamp) RETURNING id",
        {name, payload.dump(), at});
    return (*row)["id"].get<long long>();
  }
  // Wraps the messages in the nesting of a webhook payload: one entry, one change, and a value
  // whose "messages" array holds the whole list. Two messages in one call therefore make one event
  // with two received messages.
  static json messages(std::initializer_list<json> list) {
    return json{{"entry", json::array({json{{"changes", json::array({json{{"value", json{{"messages", json(list)}}}}})}}})}};
  }
  // The filters shared by these tests: the whole of May 2025, with both end days included, at 0.05
  // per message. The client and the search text are empty unless a test narrows them.
  static ConsoleFilters may(const std::string& cliente = "", const std::string& busca = "", double price = 0.05) {
    ConsoleFilters f;
    f.data_inicio = "2025-05-01";
    f.data_fim = "2025-05-31";
    f.cliente = cliente;
    f.busca = busca;
    f.valor_msg = price;
    return f;
  }
  // Keeps the order of the page, so comparing the result with a fixed list checks the sorting as
  // well as the content.
  static std::vector<std::string> names(const json& page, const char* key) {
    std::vector<std::string> out;
    for (const auto& r : page["rows"]) out.push_back(r[key].get<std::string>());
    return out;
  }

  // Two clients, a placeholder of a third client's base, an orphan
  // placeholder-like row, and sends around May 2025.
  void consumption_world() {
    db::execute("INSERT INTO public.cd_clientes (nome, alias, base) VALUES ('Serra', 'serra', '__serra')");
    // Vila Nova has the survey switched on but its WhatsApp sending off, which is why
    // total_satisfacao_ativo is expected to be 0. Its e-SUS pair is fully on and gives the single
    // total_esus_ativo.
    integration("Vila Nova",
                ", active, esus_active, esus_whatsapp_active, sisreg_active, satisfaction_active, "
                "satisfaction_whatsapp_active, whatsapp_active, whatsapp_token",
                ", TRUE, TRUE, TRUE, FALSE, TRUE, FALSE, TRUE, 'tok'");
    // Inactive as a client but with both SISREG flags on. It still gives the single
    // total_sisreg_ativo and stays in the client list with active false.
    integration("Serra Alta", ", active, sisreg_active, sisreg_whatsapp_active, whatsapp_active",
                ", FALSE, TRUE, TRUE, TRUE");
    integration("_serra", "", "");  // the placeholder of base __serra: left out
    integration("_orfa", "", "");   // no client has this base: counted
    // Six of these eight sends fall in the period. Codes 200, 201 and 200 are the three successes;
    // 500, a missing code and 404 are the three failures. The first and the SISREG 201 sit on the
    // very first and last second of May, so a period that cut off either end day would change the
    // totals.
    sent("Vila Nova", "e-SUS", 200, "2025-05-01 00:00:00");
    sent("Vila Nova", "e-SUS", 500, "2025-05-10 10:00:00");
    sent("Vila Nova", "Pesquisa de Satisfação", nullptr, "2025-05-11 08:00:00");
    sent("Serra Alta", "SISREG", 201, "2025-05-31 23:59:59");
    // The service says Agenda but the template is the survey's, and the summary counts this
    // failure as a survey one. Together with the survey send that has no code it makes
    // total_falha_satisfacao 2, leaving the 500 as the only e-SUS failure.
    sent("Serra Alta", "Agenda", 404, "2025-05-20 09:00:00", "", "", "pesquisa_de_satisfacao");
    sent("Serra Alta", "SISREG", 200, "2025-06-01 00:00:00");  // the day after the period
    sent("Vila Nova", "e-SUS", 200, "2025-04-30 23:59:59");    // the day before
    // No integration has this name and the service is NULL. The send still counts in the totals
    // and gets its own group in the details, where the service shows as "-", but it adds no row to
    // the client list.
    sent("Sem Cadastro", nullptr, 200, "2025-05-05 12:00:00");
  }
};

TEST_F(ConsoleViews, SummaryClientsAndDetailsCountTheHandMadeRows) {
  consumption_world();
  const json s = _wpp_summary(may());
  const std::pair<const char*, long long> figures[] = {
      {"total_clientes", 3},   {"total_ativos", 2},  {"total_esus_ativo", 1},  {"total_sisreg_ativo", 1},
      {"total_satisfacao_ativo", 0}, {"total_tentativas", 6}, {"total_sucesso", 3}, {"total_falha", 3},
      {"total_falha_esus", 1}, {"total_falha_sisreg", 0}, {"total_falha_satisfacao", 2}};
  for (const auto& [key, value] : figures) EXPECT_EQ(s[key], value) << key;
  // Only successful sends cost: 3 x 0.05 = 0.15. The displayed amounts keep three decimals, so a
  // price below one cent would not vanish in rounding.
  EXPECT_DOUBLE_EQ(s["custo_total"].get<double>(), 0.15);
  EXPECT_EQ(s["custo_total_br"], "R$ 0,150");
  EXPECT_EQ(s["valor_msg_br"], "R$ 0,050");
  EXPECT_EQ(s["periodo_label"], "01/05/2025 ate 31/05/2025");
  // The client filter ignores case and matches part of the name: "serra" finds Serra Alta with its
  // two May sends. The placeholder "_serra" contains the text too but stays out of the count.
  EXPECT_EQ(_wpp_summary(may("serra"))["total_clientes"], 1);
  EXPECT_EQ(_wpp_summary(may("serra"))["total_tentativas"], 2);

  const json clients = _wpp_clients(may(), {0, 10});
  EXPECT_EQ(names(clients, "name"), (std::vector<std::string>{"Serra Alta", "Vila Nova", "_orfa"}));
  EXPECT_EQ(clients["total_rows"], 3);
  // Of two attempts one failed, so one is charged. The last send is the one at 23:59:59 on 31 May,
  // shown to the minute; the later send of 1 June lies outside the period and does not replace it.
  const json& serra = clients["rows"][0];
  EXPECT_EQ(serra["total_tentativas"], 2);
  EXPECT_EQ(serra["total_falha"], 1);
  EXPECT_EQ(serra["custo_br"], "R$ 0,050");
  EXPECT_EQ(serra["ultimo_envio_br"], "31/05/2025 23:59");
  EXPECT_EQ(serra["active"], false);
  EXPECT_EQ(serra["sisreg_whatsapp_active"], true);
  // A client without sends in the period has null as the raw time and "-" as the text for display.
  EXPECT_EQ(clients["rows"][2]["ultimo_envio"], nullptr);
  EXPECT_EQ(clients["rows"][2]["ultimo_envio_br"], "-");
  // The search also reads the words shown for the on and off flags, not just the name. "inativo"
  // matches the three clients, while "sisreg envio ativo" matches only the one written with
  // sisreg_whatsapp_active on.
  EXPECT_EQ(_wpp_clients(may("", "inativo"), {0, 10})["total_rows"], 3);
  EXPECT_EQ(names(_wpp_clients(may("", "sisreg envio ativo"), {0, 10}), "name"),
            (std::vector<std::string>{"Serra Alta"}));
  // The first number of the page is the row it starts from. Starting at 2 leaves one of three
  // rows, so next_offset is 2 + 1 = 3, which equals the total and makes has_more false. The total
  // counts all matching rows, not those on the page.
  const json last = _wpp_clients(may(), {2, 10});
  EXPECT_EQ(names(last, "name"), (std::vector<std::string>{"_orfa"}));
  EXPECT_EQ(last["total_rows"], 3);
  EXPECT_EQ(last["next_offset"], 3);
  EXPECT_EQ(last["has_more"], false);

  // One row per pair of integration and service, so the six sends make five groups. The pair with
  // two attempts comes first; among the pairs with one attempt, the two successful ones come
  // before the two failed ones.
  const json details = _wpp_details(may(), {0, 10});
  EXPECT_EQ(details["total_rows"], 5);
  std::vector<std::string> groups;
  for (const auto& r : details["rows"])
    groups.push_back(r["integration_name"].get<std::string>() + "/" + r["service_type"].get<std::string>());
  EXPECT_EQ(groups, (std::vector<std::string>{"Vila Nova/e-SUS", "Sem Cadastro/-", "Serra Alta/SISREG",
                                              "Serra Alta/Agenda", "Vila Nova/Pesquisa de Satisfação"}));
  const json& esus = details["rows"][0];
  EXPECT_EQ(esus["total_tentativas"], 2);
  EXPECT_EQ(esus["primeiro_envio_br"], "01/05/2025 00:00");
  EXPECT_EQ(esus["ultimo_envio_br"], "10/05/2025 10:00");
  EXPECT_EQ(esus["custo_br"], "R$ 0,050");
  // Finds the survey service only. The Agenda group, whose send used a template that also begins
  // with "pesquisa", is not found, so this search does not look at template names.
  EXPECT_EQ(_wpp_details(may("", "pesq"), {0, 10})["total_rows"], 1);

  // Without the history table: zero sends, clients with no consumption, no details.
  db::execute("DROP TABLE public.wpp_sent_messages CASCADE");
  EXPECT_EQ(_wpp_summary(may())["custo_total_br"], "R$ 0,000");
  EXPECT_EQ(_wpp_clients(may(), {0, 10})["rows"][0]["total_tentativas"], 0);
  EXPECT_EQ(_wpp_details(may(), {0, 10})["total_rows"], 0);
  EXPECT_EQ(_wpp_audit(may(), {20, 10})["next_offset"], 20);
}

TEST_F(ConsoleViews, QueueShowsTheWorkerAndTheRowsInSendingOrder) {
  // No worker has written its status row yet. Comparing the dumped text also fixes the order of
  // the keys, which ordered_json keeps as they were inserted.
  const json idle = _wpp_queue_status(may());
  EXPECT_EQ(idle["worker"].dump(),
            R"({"active":false,"status":"not-started","heartbeat_at_br":"-","heartbeat_age_seconds":null})");
  // The worker counts as active when its status is "running" in any case and its heartbeat is
  // recent: 119 seconds passes and 121 does not. The cases keep a second away from 120 because a
  // little time passes between the write and the read. A fresh heartbeat does not help a stopped
  // worker.
  const struct {
    const char* status;
    const char* age;
    bool active;
  } workers[] = {{"Running", "30 seconds", true}, {"Running", "121 seconds", false}, {"running", "119 seconds", true},
                 {"stopped", "1 second", false}};
  for (const auto& w : workers) {
    // The upsert makes each case overwrite the same row. The heartbeat is set back from the
    // database's own clock, so its age does not depend on the clock of the test process.
    db::execute("INSERT INTO public.wpp_runtime_status (name, status, heartbeat_at) VALUES "
                "('quorvel_whatsapp_worker', $1, LOCALTIMESTAMP - $2::interval) ON CONFLICT (name) DO UPDATE SET "
                "status = EXCLUDED.status, heartbeat_at = EXCLUDED.heartbeat_at",
                {w.status, w.age});
    const json worker = _wpp_queue_status(may())["worker"];
    EXPECT_EQ(worker["active"], w.active) << w.status << " " << w.age;
    // The status comes back as written, "Running" with its capital, even though the check for
    // activity ignores case.
    EXPECT_EQ(worker["status"], w.status);
  }

  // Inserts one queue row and returns its id. The first three parameters are fixed, so values
  // passed in the last argument are numbered from $4. The random agenda_id makes each row a
  // different appointment, and as in integration() the extra SQL pieces start with a comma.
  auto queue = [](const std::string& name, const std::string& service, const std::string& status,
                  const std::string& extra_columns, const std::string& extra_values, const db::Params& more = {}) {
    db::Params params{name, service, status};
    params.insert(params.end(), more.begin(), more.end());
    const auto row = committed_row("INSERT INTO public.wpp_message_queue (integration_name, service_type, status, "
                                   "agenda_id, telefone" + extra_columns + ") VALUES ($1, $2, $3, "
                                   "md5(random()::text), '5511900000000'" +
                                       extra_values + ") RETURNING id",
                                   params);
    return (*row)["id"].get<long long>();
  };
  // Waiting for three hours, yet not the next to go: the service's priority is compared before the
  // waiting time, and the survey comes after SISREG.
  queue("Vila Nova", "Pesquisa de Satisfação", "pending", ", queued_at", ", LOCALTIMESTAMP - interval '3 hours'");
  const long long sisreg = queue("Vila Nova", "SISREG", "pending", ", data_hora_consulta, template_params",
                                 ", LOCALTIMESTAMP + interval '1 day', '{\"nome_paciente\": \"Ana\"}'::jsonb");
  queue("Vila Nova", "SISREG", "queued", "", "");  // same priority, no appointment time: after the one with it
  const long long deferred = queue("Vila Nova", "e-SUS", "deferred", ", not_before, attempts, last_error",
                                   ", LOCALTIMESTAMP + interval '1 day', 2, 'timeout'");
  // It has two attempts behind it but an empty last_error, so it is left out of the retrying list,
  // and total_error_retry stays at 1.
  queue("Vila Nova", "e-SUS", "pending", ", attempts, last_error, template_params",
        ", 2, '', '{\"paciente\": \"\", \"nome_paciente\": \"Bia\"}'::jsonb");
  queue("Vila Nova", "e-SUS", "failed", ", last_error", ", 'recusado'");
  queue("Vila Nova", "Agenda", "skipped", "", "");
  queue("Serra Alta", "SISREG", "failed", "", "");

  const json q = _wpp_queue_status(may());
  std::vector<std::string> counts;
  for (const auto& c : q["counts"])
    counts.push_back(c["service_type"].get<std::string>() + ":" + c["status"].get<std::string>() + ":" +
                     c["status_label"].get<std::string>() + ":" + c["total_br"].get<std::string>());
  // Services come in sending priority, and the statuses of one service in alphabetical order. A
  // status without a label of its own, here "skipped", is shown as it is. The failed SISREG row
  // belongs to Serra Alta; without a client filter the counts mix the clients.
  EXPECT_EQ(counts, (std::vector<std::string>{"SISREG:failed:Falha final:1", "SISREG:pending:Pendente:1",
                                              "SISREG:queued:Na fila:1", "e-SUS:deferred:Aguardando tentativa:1",
                                              "e-SUS:failed:Falha final:1", "e-SUS:pending:Pendente:1",
                                              "Agenda:skipped:skipped:1", "Pesquisa de Satisfação:pending:Pendente:1"}));
  // The three pending rows, the queued one and the deferred one. The failed and skipped rows are
  // finished and do not count.
  EXPECT_EQ(q["total_active"], 5);
  ASSERT_TRUE(q["next"].is_object());
  EXPECT_EQ(q["next"]["id"], sisreg);
  EXPECT_EQ(q["next"]["paciente"], "Ana");
  EXPECT_EQ(q["next"]["attempts_label"], "0/5");
  ASSERT_EQ(q["retrying"].size(), 1u);
  EXPECT_EQ(q["retrying"][0]["id"], deferred);
  // The deferred row's not_before lies a day ahead, so that is when it will be tried again.
  EXPECT_EQ(q["retrying"][0]["next_attempt_at"], q["retrying"][0]["not_before"]);
  EXPECT_EQ(q["total_error_retry"], 1);
  EXPECT_EQ(q["failed"].size(), 2u);

  // The limit is read from the environment on each call, so a change shows at once. A limit of 0
  // is raised to 1, giving "2/1". The variable is removed afterwards so that later calls in this
  // process get the default of 5 again.
  setenv("QUORVEL_WHATSAPP_MAX_SEND_ATTEMPTS", "50", 1);
  EXPECT_EQ(_wpp_queue_status(may())["retrying"][0]["attempts_label"], "2/50");
  setenv("QUORVEL_WHATSAPP_MAX_SEND_ATTEMPTS", "0", 1);
  EXPECT_EQ(_wpp_queue_status(may())["retrying"][0]["attempts_label"], "2/1");
  unsetenv("QUORVEL_WHATSAPP_MAX_SEND_ATTEMPTS");

  // Serra Alta has a single failed row: one count, one failure, and null rather than an empty
  // object for the next row.
  const json serra = _wpp_queue_status(may("SERRA"));
  EXPECT_EQ(serra["counts"].size(), 1u);
  EXPECT_EQ(serra["next"], nullptr);
  EXPECT_EQ(serra["failed"].size(), 1u);
}

TEST_F(ConsoleViews, AuditPagesAttemptsWithCostsAndReceivedCounts) {
  const long long first = sent("Vila Nova", "e-SUS", 200, "2025-05-03 10:00:00", "(11) 98765-4321", "Template: a");
  const long long second = sent("Vila Nova", "e-SUS", 500, "2025-05-03 10:00:00", "5511987654321", "Template: b");
  sent("Vila Nova", "SISREG", nullptr, "2025-05-02 10:00:00", "", "sem telefone");
  sent("Serra Alta", "SISREG", 404, "2025-05-01 00:00:00", "1187654321", "x");
  sent("Serra Alta", "SISREG", 200, "2025-06-01 00:00:00", "1187654321", "fora");
  // Received: two messages in one payload and one in another, in any stored form.
  event("Vila Nova", messages({{{"from", "5511987654321"}, {"id", "m1"}}, {{"from", "11987654321"}, {"id", "m2"}}}),
        "2024-01-01 08:00:00");
  event("Vila Nova", messages({{{"from", "5511987654321"}, {"id", "m3"}}}), "2025-05-04 08:00:00");
  event("Serra Alta", messages({{{"from", "5511987654321"}, {"id", "m4"}}}), "2025-05-04 08:00:00");
  // A delivery status, not a message. It must not raise any received count.
  event("Vila Nova",
        json{{"entry", json::array({json{{"changes", json::array({json{{"value", json{{"statuses", json::array()}}}}})}}})}},
        "2025-05-04 09:00:00");

  const json page = _wpp_audit(may("vila"), {0, 10});
  EXPECT_EQ(page["total_rows"], 3);
  ASSERT_EQ(page["rows"].size(), 3u);
  EXPECT_EQ(page["rows"][0]["id"], second);  // same time: the higher id first
  EXPECT_EQ(page["rows"][1]["id"], first);
  // Each row sums the senders among its own phone forms: the national form
  // reaches all three messages, the stored 55 form only the two sent with 55.
  EXPECT_EQ(page["rows"][0]["chat_received_total"], 2);
  EXPECT_EQ(page["rows"][1]["chat_received_total"], 3);
  // The three messages also count as today's, although their events are dated 2024 and May 2025.
  // The expected figure does not follow the created_at given to the events.
  EXPECT_EQ(page["rows"][1]["chat_received_today"], 3);
  EXPECT_EQ(page["rows"][2]["chat_received_total"], 0);
  // A 200 costs one message; a 500 costs nothing. A send without a code is labelled "Sem status"
  // here, while the conversation view calls it "Falha".
  EXPECT_EQ(page["rows"][1]["custo_br"], "R$ 0,050");
  EXPECT_EQ(page["rows"][0]["custo_br"], "R$ 0,000");
  EXPECT_EQ(page["rows"][2]["status_label"], "Sem status");
  EXPECT_EQ(page["rows"][2]["telefone"], "-");
  EXPECT_EQ(page["rows"][2]["hora_agenda"], "");

  const json serra = _wpp_audit(may("", "404"), {0, 10});
  EXPECT_EQ(serra["total_rows"], 1);
  // Only the message stored for Serra Alta counts (the ninth-digit form of its 10 digits).
  EXPECT_EQ(serra["rows"][0]["chat_received_total"], 1);
  // The search goes through the trigram index of the joined columns, and a
  // text found only across two columns finds nothing.
  EXPECT_TRUE(db::fetch_one("SELECT 1 AS found FROM pg_indexes WHERE indexname = 'idx_wpp_sent_messages_search'"));
  // The code 404 is searched as text. Case is ignored, but punctuation is not: "98765-4321" finds
  // the phone stored with the dash and not the same number stored as plain digits. "fora" exists
  // only in the send of 1 June, outside the period.
  const struct {
    const char* busca;
    long long total;
  } searches[] = {{"404", 1}, {"template: A", 1}, {"98765-4321", 1}, {"Nova e-SUS", 0}, {"fora", 0}};
  for (const auto& c : searches) EXPECT_EQ(_wpp_audit(may("", c.busca), {0, 10})["total_rows"], c.total) << c.busca;
  const json all = _wpp_audit(may(), {0, 10});
  EXPECT_EQ(all["total_rows"], 4);
  // Past the last row the page is empty and next_offset stays where it was asked, so a client that
  // keeps loading does not jump back.
  const json beyond = _wpp_audit(may(), {10, 10});
  EXPECT_EQ(beyond["loaded"], 0);
  EXPECT_EQ(beyond["next_offset"], 10);
  EXPECT_EQ(beyond["has_more"], false);
}

TEST_F(ConsoleViews, ConversationFindsAnOldReplyPastNewerEventsAndMergesSurveyAnswers) {
  const long long ok = sent("Vila Nova", "e-SUS", 204, "2025-05-01 09:00:00", "(11) 98765-4321", "Template: c");
  sent("Vila Nova", "e-SUS", nullptr, "2025-05-01 09:30:00", "551187654321", "Template: d");  // without the ninth digit
  sent("Vila Nova", "e-SUS", 200, "2025-05-01 09:40:00", "21987654321", "outra pessoa");
  const long long old = event(
      "Vila Nova",
      messages({{{"from", "5511987654321"}, {"id", "wamid.A"}, {"type", "text"}, {"text", {{"body", "<b>oi</b>"}}}}}),
      "2025-05-02 10:00:00");
  // Newer events from other phones, 5521910000000 to 5521910000319. A view that read only the
  // latest few hundred events and then looked for the phone would miss the reply of 2 May.
  for (int i = 0; i < 320; ++i) {
    event("Vila Nova", messages({{{"from", "55219" + std::to_string(10000000 + i)}, {"id", "n" + std::to_string(i)}}}),
          "2025-05-20 10:00:00");
  }
  // Three survey answers for three cases. The first shares its message id with the stored reply
  // and is merged into it. The second has an id that no event holds and becomes a message of its
  // own. The third has no id and is not shown, so the conversation has two sends and two replies,
  // four in all.
  db::execute("INSERT INTO public.wpp_satisfaction_responses (integration_name, from_phone, whatsapp_message_id, "
              "response_type, response_text, match_status, created_at) VALUES "
              "('Vila Nova', '5511987654321', 'wamid.A', 'text', '5', 'flow_token', '2025-05-02 10:00:05'), "
              "('Vila Nova', '5511987654321', 'wamid.Z', '', '4', '', '2025-05-03 10:00:00'), "
              "('Vila Nova', '5511987654321', '', 'text', '3', 'x', '2025-05-03 11:00:00')");
  const json context{{"nivel_de_acesso", 1}};
  // The spaces around the client's name are trimmed, and the phone may come formatted. The result
  // gives it back as the eleven national digits, without the 55.
  const json conv = _wpp_conversation(may(), {{"integration_name", " Vila Nova "}, {"telefone", "(11) 98765-4321"}}, context);
  EXPECT_EQ(conv["telefone"], "11987654321");
  EXPECT_EQ(conv["telefone_br"], "(11) 98765-4321");
  ASSERT_EQ(conv["total_messages"], 4);
  EXPECT_EQ(conv["total_sent"], 2);
  EXPECT_EQ(conv["total_received"], 2);
  const json& m = conv["messages"];
  // Ids carry their origin: "sent-" and the row's id, or "webhook-" with the event's id and the
  // message's own id. The event's id alone would not be enough, since one event can hold several
  // messages.
  EXPECT_EQ(m[0]["id"], "sent-" + std::to_string(ok));
  EXPECT_EQ(m[0]["status_label"], "Enviada");
  EXPECT_EQ(m[0]["meta"], "e-SUS | HTTP 204");
  EXPECT_EQ(m[1]["status_label"], "Falha");
  EXPECT_EQ(m[1]["meta"], "e-SUS | HTTP -");
  EXPECT_EQ(m[2]["id"], "webhook-" + std::to_string(old) + "-wamid.A");
  EXPECT_EQ(m[2]["text"], "5");  // the recorded survey answer
  EXPECT_EQ(m[2]["meta"], "text | vinculo: flow_token");
  EXPECT_EQ(m[2]["details_label"], "Payload do webhook");
  EXPECT_EQ(m[3]["text"], "4");
  EXPECT_EQ(m[3]["meta"], "resposta | vinculo: -");

  // The same reply without a survey answer shows as written.
  db::execute("DELETE FROM public.wpp_satisfaction_responses");
  EXPECT_EQ(_wpp_conversation(may(), {{"integration_name", "Vila Nova"}, {"telefone", "11987654321"}}, context)
                ["messages"][2]["text"],
            "<b>oi</b>");

  // The client is checked before the phone, as the first case lacks both and is refused for the
  // client. At level 3 a user may open only their own client's conversations, and a level given as
  // the string "3" with no client is refused too.
  const struct {
    json params;
    json context;
    const char* refusal;
  } refusals[] = {
      {{{"integration_name", ""}, {"telefone", ""}}, context, CONVERSA_SEM_CLIENTE},
      {{{"integration_name", "Vila Nova"}, {"telefone", "sem"}}, context, CONVERSA_SEM_TELEFONE},
      {{{"integration_name", "Vila Nova"}, {"telefone", "11987654321"}}, {{"nivel_de_acesso", 3}, {"cliente", "Serra Alta"}},
       CONVERSA_NAO_AUTORIZADA},
      {{{"integration_name", "Vila Nova"}, {"telefone", "11987654321"}}, {{"nivel_de_acesso", "3"}}, CONVERSA_NAO_AUTORIZADA},
  };
  for (const auto& r : refusals) {
    try {
      _wpp_conversation(may(), r.params, r.context);
      // Reached only if nothing was thrown. An exception of another type is not caught here and
      // fails the test.
      ADD_FAILURE() << r.refusal;
    } catch (const common::InvalidValue& e) {
      EXPECT_STREQ(e.what(), r.refusal);
    }
  }
  // With an empty "cliente" the alias is enough to show that the conversation belongs to the
  // user's own client.
  const json own = _wpp_conversation(may(), {{"integration_name", "Vila Nova"}, {"telefone", "11987654321"}},
                                     {{"nivel_de_acesso", 3}, {"cliente", ""}, {"alias", "Vila Nova"}});
  EXPECT_EQ(own["total_messages"], 3);
}

TEST_F(ConsoleViews, InboundIndexHoldsEveryStoredMessageWhateverThePayloadShape) {
  // Lists the index as "client:digits:message id", sorted by the id. A missing id is read as an
  // empty string, so such a message sorts first.
  auto indexed = [] {
    std::vector<std::string> out;
    for (const auto& r : db::fetch_all("SELECT integration_name, from_digits, COALESCE(message_id, '') AS id "
                                       "FROM public.wpp_webhook_inbound_messages ORDER BY 3"))
      out.push_back(r["integration_name"].get<std::string>() + ":" + r["from_digits"].get<std::string>() + ":" +
                    r["id"].get<std::string>());
    return out;
  };
  // Stored before the index existed: filled when the index is made.
  db::execute("DROP TRIGGER trg_wpp_webhook_inbound_fill ON public.wpp_webhook_events");
  db::execute("DROP TABLE public.wpp_webhook_inbound_messages");
  event("Vila Nova", messages({{{"from", "+55 (11) 98765-4321"}, {"id", " m1 "}}, {{"from", "5521912345678"}}}),
        "2025-05-01 10:00:00");
  {
    db::SchemaMigrationScope scope;
    _ensure_inbound_message_index();
    _ensure_inbound_message_index();  // a second run adds nothing
  }
  // The sender is reduced to digits, so "+55 (11) 98765-4321" becomes 5511987654321, and the id "
  // m1 " is trimmed. A message without an id is kept.
  EXPECT_EQ(indexed(), (std::vector<std::string>{"Vila Nova:5521912345678:", "Vila Nova:5511987654321:m1"}));

  // Payloads of any other shape are stored and add nothing.
  for (const char* payload : {R"({"entry": 5})", R"({"entry": [7, {"changes": "x"}]})", R"(null)", R"([1, 2])",
                              R"({"entry": [{"changes": [{"value": {"messages": ["x", {"from": "abc"}, {"id": "y"}]}}]}]})",
                              R"({"entry": [{"changes": [{"value": {"statuses": [{"id": "s"}]}}]}]})"}) {
    EXPECT_NO_THROW(event("Serra Alta", json::parse(payload), "2025-05-02 10:00:00")) << payload;
  }
  const long long later = event("Serra Alta", messages({{{"from", "5511987654321"}, {"id", "m9"}}}), "2025-05-03 10:00:00");
  EXPECT_EQ(indexed().size(), 3u);
  // Deleting an event takes its index rows with it, so the count goes from 3 back to 2. It also
  // shows that the trigger was in place again, since "m9" had been indexed on arrival.
  db::execute("DELETE FROM public.wpp_webhook_events WHERE id = $1", {later});
  EXPECT_EQ(indexed().size(), 2u);
}


// The console shows its times in the host's local time, as every page does,
// with the database's clock 26 hours ahead of the host's. What the database
// wrote (a send, a reply's event, a heartbeat, a queue row's last change: 12:00
// UTC on 10 May 2025, 02:00 on the 11th by the database's clock) is shown in
// the host's time, 00:00 on the 10th; the reply the phone sent at 12:30 UTC
// comes after the send. What the worker wrote in the host's time (a queue
// row's next attempt, an hour from the host's now, long past by the
// database's clock) is shown as written and is still the row's next attempt.
TEST_F(ConsoleViews, TimesAreTheHostsLocalTimeWhateverTheDatabasesZone) {
  ClocksApart clocks(*own);
  // The cast from TIMESTAMPTZ to TIMESTAMP uses the session's time zone, so this expression stores
  // what the database's own clock would have written at that instant. A fixed literal would not
  // depend on the zone under test.
  const std::string written = "(TIMESTAMPTZ '2025-05-10 12:00:00+00')::TIMESTAMP";
  const std::string shown = "10/05/2025 00:00";
  integration("Vila Nova", "", "");
  db::execute("INSERT INTO public.wpp_sent_messages (integration_name, service_type, status_code, created_at, "
              "telefone, mensagem) VALUES ('Vila Nova', 'e-SUS', 200, " + written + ", '5511987654321', 'Lembrete')");
  // The event is stored at the same instant as the send, but the message carries its own time:
  // 1746880200 seconds is 12:30 UTC, shown as 00:30 in the host's time. That time places the reply
  // after the send.
  db::execute("INSERT INTO public.wpp_webhook_events (phone_number_id, integration_name, payload, created_at) "
              "VALUES ('pn1', 'Vila Nova', $1::jsonb, " + written + ")",
              {messages({{{"from", "5511987654321"}, {"id", "wamid.R"}, {"type", "text"},
                          {"timestamp", "1746880200"}, {"text", {{"body", "ok"}}}}})
                   .dump()});
  db::execute("INSERT INTO public.wpp_runtime_status (name, status, heartbeat_at) VALUES ('quorvel_whatsapp_worker', "
              "'running', " + written + ")");
  // Computed by the host, not by the database, and bound as plain text. It is one hour ahead for
  // the host and 26 - 1 = 25 hours in the past for the database.
  const std::string next = format_local(now_local() + std::chrono::hours(1));
  db::execute("INSERT INTO public.wpp_message_queue (integration_name, service_type, status, agenda_id, telefone, "
              "not_before, attempts, last_error, updated_at) VALUES ('Vila Nova', 'e-SUS', 'deferred', '1', "
              "'5511987654321', $1::TIMESTAMP, 1, 'timeout', " + written + ")",
              {next});

  EXPECT_EQ(_wpp_audit(may(), {0, 10})["rows"][0]["created_at_br"], shown);
  EXPECT_EQ(_wpp_clients(may(), {0, 10})["rows"][0]["ultimo_envio_br"], shown);
  // Copied by value, because the page it is taken from is a temporary that ends with this
  // statement.
  const json details = _wpp_details(may(), {0, 10})["rows"][0];
  EXPECT_EQ(details["primeiro_envio_br"], shown);
  EXPECT_EQ(details["ultimo_envio_br"], shown);
  const json conv = _wpp_conversation(may(), {{"integration_name", "Vila Nova"}, {"telefone", "11987654321"}},
                                      {{"nivel_de_acesso", 1}});
  ASSERT_EQ(conv["messages"].size(), 2u) << conv.dump();
  EXPECT_EQ(conv["messages"][0]["direction"], "sent");
  EXPECT_EQ(conv["messages"][0]["created_at_br"], shown);
  EXPECT_EQ(conv["messages"][1]["created_at_br"], "10/05/2025 00:30");
  const json q = _wpp_queue_status(may());
  EXPECT_EQ(q["worker"]["heartbeat_at_br"], shown);
  ASSERT_EQ(q["retrying"].size(), 1u) << q.dump();
  // A reference into q, which lives until the end of the test.
  const json& row = q["retrying"][0];
  EXPECT_EQ(row["updated_at_br"], shown);
  // "YYYY-MM-DD HH:MM:SS..." shown as "DD/MM/YYYY HH:MM".
  EXPECT_EQ(row["not_before_br"],
            next.substr(8, 2) + "/" + next.substr(5, 2) + "/" + next.substr(0, 4) + " " + next.substr(11, 5));
  EXPECT_EQ(row["next_attempt_at_br"], row["not_before_br"]);
}

}  // namespace
}  // namespace quorvel::testing
