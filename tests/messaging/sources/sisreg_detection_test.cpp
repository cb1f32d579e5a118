#include "messaging/sources/sisreg_detection.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "db/db.hpp"
#include "db/wait_bound.hpp"
#include "messaging/rules/status_rules.hpp"
#include "messaging/runtime/runtime.hpp"
#include "support/messaging_world.hpp"
#include "support/config_at.hpp"
#include "support/sisreg_fake.hpp"
#include "support/soon.hpp"
#include "messaging/runtime/event_log.hpp"
#include "messaging/sources/sisreg_archive.hpp"
#include "platform/http_client.hpp"

#include <sys/stat.h>
#include <utime.h>

namespace db = quorvel::db;
namespace wr = quorvel::messaging;
using json = nlohmann::ordered_json;
using quorvel::testing::MessagingWorld;
using quorvel::testing::SisregDoc;
using quorvel::testing::SisregFake;

namespace {

constexpr const char* kIbge = "3550308";
constexpr long long kDay = 86400000LL, kHour = 3600000LL, kMinute = 60000LL;

// A run's options with its pause between pages.
wr::SisregRunOptions paced(std::chrono::milliseconds pause) {
  wr::SisregRunOptions o;
  o.page_pause = pause;
  return o;
}

class SisregRun : public MessagingWorld {
protected:
  void SetUp() override {
    MessagingWorld::SetUp();
    cfg_ = wr::runtime().config();
    wr::runtime().config().sisreg_page_size = 500;
    wr::runtime().config().sisreg_max_messages_per_run = 1000;
    i = integration("cidade", kIbge);
    i->sisreg_active = true;
    i->sisreg_url = fake.url();
    i->sisreg_authorization = "Basic Y2lkYWRlOnNlbmhh";
  }
  void TearDown() override {
    wr::runtime().config() = cfg_;
    MessagingWorld::TearDown();
  }
  json run() { return wr::_detect_sisreg_integration(i, paced(std::chrono::milliseconds(0))); }

  SisregDoc doc(long long at, bool ours) {
    SisregDoc d;
    d.id = "d" + std::to_string(++serial_);
    d.at_ms = at;
    d.codigo_marcacao = serial_;
    d.source = {{"codigo_solicitacao", std::to_string(500000 + serial_)},
                {"status_solicitacao", "SOLICITAO / AUTORIZADA / REGULADOR"},
                {"codigo_unidade_executante", "2345678"},
                {"nome_unidade_executante", "Policlinica Central"},
                {"nome_profissional_executante", "Jose da Silva"},
                {"no_usuario", "maria de souza"},
                {"cns_usuario", std::to_string(700000000000000LL + serial_)},
                {"telefone", "(61) 99999-" + std::to_string(1000 + serial_ % 9000)},
                {"codigo_municipio", ours ? kIbge : "5300108"}};
    return d;
  }
  // Two procedure records of one visit of ours at `at`.
  void visit(std::vector<SisregDoc>& docs, long long at, const std::string& procedure) {
    SisregDoc a = doc(at, true), b = doc(at, true);
    b.source["cns_usuario"] = a.source["cns_usuario"];
    a.source["descricao_procedimento"] = procedure;
    b.source["descricao_procedimento"] = "ECG";
    docs.push_back(a);
    docs.push_back(b);
  }
  // `total` records on the day starting at `day`: six visits of ours at
  // 07:00, 07:10 ... and foreign records over eight hours from 08:00.
  void fill_day(std::vector<SisregDoc>& docs, long long day, long long total) {
    for (int v = 0; v < 6; ++v) visit(docs, day + 7 * kHour + v * 10 * kMinute, "Consulta em cardiologia");
    const long long foreign = total - 12;
    for (long long k = 0; k < foreign; ++k) docs.push_back(doc(day + 8 * kHour + k * 8 * kHour / foreign, false));
  }

  // `days` days of 20 records each from tomorrow on (fill_day's six visits of ours a day).
  std::vector<SisregDoc> days_from_tomorrow(int days) {
    const long long now = static_cast<long long>(std::time(nullptr)) * 1000;
    std::vector<SisregDoc> docs;
    for (int d = 1; d <= days; ++d) fill_day(docs, now - now % kDay + d * kDay, 20);
    return docs;
  }

  SisregFake fake;
  std::shared_ptr<wr::Integration> i;
  wr::Settings cfg_ = wr::runtime().config();
  long long serial_ = 0;
};

TEST_F(SisregRun, DayByDayAndADayThatChangesIsLeftForTheNextRun) {
  long long today = 0;
  {
    // The fake's "now/d" is the current UTC day.
    const long long now = static_cast<long long>(std::time(nullptr)) * 1000;
    today = now - now % kDay;
  }
  std::vector<SisregDoc> docs;
  const long long counts[] = {10400, 400, 600, 300, 300};  // 12,000 records over five days
  for (int d = 0; d < 5; ++d) fill_day(docs, today + (d + 1) * kDay, counts[d]);
  // Yesterday's records are not asked for.
  docs.push_back(doc(today - kDay + 9 * kHour, true));
  fake.set_docs(docs);
  const long long day3 = today + 3 * kDay;
  bool changed = false;
  fake.on_request([&](SisregFake& f, int, const json& body) {
    if (changed || body.value("from", 0) != 500) return;
    for (const auto& c : body["query"]["bool"]["filter"])
      if (c.contains("range") && c["range"]["data_marcacao"].value("gte", json()) == json(day3)) {
        changed = true;
        f.add_doc(doc(day3 + 9 * kHour, false));
      }
  });

  const json first = run();
  EXPECT_TRUE(changed);
  EXPECT_EQ(first["total"], 12000);
  EXPECT_EQ(first["read"], 11400);           // every day but the third
  EXPECT_EQ(first["ibge_blocked"], 11352);  // 11,400 less 4 days of 12 records of ours
  EXPECT_EQ(first["queued"], 24);
  EXPECT_EQ(first["already_notified"], 0);
  ASSERT_TRUE(first.contains("error"));
  const std::string error = first["error"];
  char label[16];
  const std::time_t t = static_cast<std::time_t>(day3 / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::strftime(label, sizeof label, "%d/%m/%Y", &tm);
  EXPECT_NE(error.find(std::string(label) + ": A consulta SISREG mudou durante a paginacao; sera repetida."),
            std::string::npos)
      << error;
  EXPECT_EQ(queue_rows("service_type = 'SISREG' AND status = 'pending'"), 24);
  // Day one held more than the search window: its last page was found by counting hours.
  int hour_queries = 0;
  for (const auto& b : fake.bodies())
    if (b.contains("aggs") && b["aggs"]["page_buckets"]["date_histogram"].contains("fixed_interval")) ++hour_queries;
  EXPECT_EQ(hour_queries, 1);
  for (const auto& b : fake.bodies()) EXPECT_LE(b.value("from", 0) + b.value("size", 0), 10000);
  for (const auto& a : fake.authorizations()) EXPECT_EQ(a, "Basic Y2lkYWRlOnNlbmhh");

  // One reminder per visit: both procedures, the smaller request code, the first phone.
  auto row = db::fetch_one(
      "SELECT agenda_id, telefone, template_params, agenda_aliases FROM public.wpp_message_queue "
      "ORDER BY data_hora_consulta, id LIMIT 1");
  ASSERT_TRUE(row);
  const json params = (*row)["template_params"];
  EXPECT_EQ(params["procedimento"], "CONSULTA EM CARDIOLOGIA + 1");
  EXPECT_EQ(params["custom_message"],
            "Procedimento: CONSULTA EM CARDIOLOGIA + 1. Lembre-se de levar seus documentos e chegar com 15 min de "
            "antecedencia.");
  EXPECT_EQ(params["paciente"], "MARIA DE SOUZA");
  EXPECT_EQ(params["hora"], "07:00");
  EXPECT_EQ(params["ds_tipo_atendimento"], "SOL/AUT/REG");
  EXPECT_EQ(params["_rule_source"], "sisreg");
  EXPECT_EQ(params["agenda_id"], (*row)["agenda_id"]);
  EXPECT_EQ((*row)["telefone"].get<std::string>().substr(0, 7), "6199999");

  // The next run reads the third day again; the others are already notified.
  fake.on_request(nullptr);
  const json second = run();
  EXPECT_FALSE(second.contains("error")) << second.dump();
  EXPECT_EQ(second["total"], 12001);
  EXPECT_EQ(second["queued"], 6);
  EXPECT_EQ(second["already_notified"], 24);
  EXPECT_EQ(queue_rows("service_type = 'SISREG'"), 30);
}

TEST_F(SisregRun, MaximumPerRunAndIntegrationSkips) {
  const long long now = static_cast<long long>(std::time(nullptr)) * 1000;
  const long long tomorrow = now - now % kDay + kDay;
  std::vector<SisregDoc> docs;
  for (int v = 0; v < 15; ++v) {
    auto d = doc(tomorrow + 8 * kHour + v * kMinute, true);
    docs.push_back(d);
  }
  auto no_phone = doc(tomorrow + 10 * kHour, true);
  no_phone.source["telefone"] = "sem telefone";
  docs.push_back(no_phone);
  fake.set_docs(docs);
  wr::runtime().config().sisreg_max_messages_per_run = 10;
  json r = run();
  EXPECT_EQ(r["queued"], 10);
  EXPECT_EQ(r["without_phone"], 0);  // not reached
  r = run();
  EXPECT_EQ(r["already_notified"], 10);
  EXPECT_EQ(r["queued"], 5);
  EXPECT_EQ(r["without_phone"], 1);

  // An integration without send statuses asks nothing: its own rules ignore
  // every default status (a default switched off in the table comes back at
  // the search).
  for (const char* status : {"SOLICITAO / AUTORIZADA / REGULADOR", "AGENDAMENTO / CANCELADO / REGULADOR",
                             "AGENDAMENTO / CANCELADO / SOLICITANTE", "AGENDAMENTO / CANCELADO / COORDENADOR"})
    wr::save_custom_agenda_status_rule("cidade", "sisreg", status, "ignore");
  const size_t before = fake.bodies().size();
  r = run();
  EXPECT_EQ(r["total"], 0);
  EXPECT_EQ(fake.bodies().size(), before);
}

TEST_F(SisregRun, RawPagesKeptOwnerOnlyAndPruned) {
  quorvel::testing::TempDir tmp;
  quorvel::testing::ConfigAt at(quorvel::config::paths().db_config_path, tmp.path());
  const long long now = static_cast<long long>(std::time(nullptr)) * 1000;
  fake.set_docs({doc(now - now % kDay + kDay + 8 * kHour, true)});
  i->name = "Cidade São Paulo";
  run();  // off by default: nothing written
  EXPECT_FALSE(std::filesystem::exists(wr::sisreg_archive_dir()));
  wr::runtime().config().sisreg_save_raw_json = true;
  run();
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(wr::sisreg_archive_dir())) {
    names.push_back(e.path().filename().string());
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  ASSERT_EQ(names.size(), 2u);  // the day list and the day's page
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names[0].rfind("sisreg_Cidade_S_o_Paulo_page_", 0), 0u) << names[0];
  struct stat dir {};
  ::stat(wr::sisreg_archive_dir().c_str(), &dir);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(wr::detail::sisreg_archive_name("", 0, 5), "sisreg_integracao_page_0_5.json");

  // Retention: an old page goes; other files and links stay.
  wr::runtime().config().sisreg_raw_json_retention_hours = 1;
  const auto old = wr::sisreg_archive_dir() / "sisreg_x_page_0_1.json";
  const auto other = wr::sisreg_archive_dir() / "notas.json";
  for (const auto& f : {old, other}) std::ofstream(f) << "{}";
  const auto link = wr::sisreg_archive_dir() / "sisreg_link_page_0_1.json";
  std::filesystem::create_symlink(other, link);
  const struct utimbuf past {std::time(nullptr) - 7200, std::time(nullptr) - 7200};
  ::utime(old.c_str(), &past);
  ::utime(other.c_str(), &past);
  wr::_prune_sisreg_json();
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(wr::sisreg_archive_dir()),
                          std::filesystem::directory_iterator()),
            4);
}

TEST_F(SisregRun, AnUnreadableArchiveFolderIsLoggedAndTheRunGoesOn) {
  quorvel::testing::TempDir tmp;
  quorvel::testing::ConfigAt at(quorvel::config::paths().db_config_path, tmp.path());
  wr::runtime().config().sisreg_save_raw_json = true;
  // A folder that cannot even be looked at (a link to itself; file modes do not stop root).
  std::filesystem::create_directories(wr::sisreg_archive_dir().parent_path());
  std::filesystem::create_symlink(wr::sisreg_archive_dir(), wr::sisreg_archive_dir());
  const json r = wr::detect_sisreg_once();
  EXPECT_EQ(r["status"], true) << r.dump();
  EXPECT_TRUE(r.contains("finished_at")) << r.dump();
  bool logged = false;
  for (const auto& e : wr::recent_events(200)) {
    logged = logged || e["message"].get<std::string>().rfind("Nao foi possivel aplicar retencao ao JSON SISREG: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

// A run of pages keeps its own limits whatever the bound of the thread that
// starts it (a pass's, a request's 20 s; 1 s here): four days of
// appointments, each page answered in 0.4 s with a pause of 0.3 s between
// them, are all read and give their reminders.
TEST_F(SisregRun, ARunOfPagesPastItsCallersBoundIsReadWhole) {
  fake.set_docs(days_from_tomorrow(4));
  fake.on_request([](SisregFake&, int, const json&) { std::this_thread::sleep_for(std::chrono::milliseconds(400)); });
  quorvel::http_client::set_deadline_source([] { return db::outside_wait_deadline(); });
  json r;
  {
    const db::WaitBound callers(std::chrono::seconds(1));
    r = wr::detail::run_sisreg_apart([&](const wr::SisregRunOptions& o) { return wr::_detect_sisreg_integration(i, o); },
                                     paced(std::chrono::milliseconds(300)));
  }
  quorvel::http_client::set_deadline_source(nullptr);
  fake.on_request(nullptr);
  EXPECT_FALSE(r.contains("error")) << r.dump();
  EXPECT_EQ(r["total"], 80) << r.dump();
  EXPECT_EQ(r["read"], 80) << r.dump();
  EXPECT_EQ(r["queued"], 24) << r.dump();
  EXPECT_EQ(queue_rows("service_type = 'SISREG'"), 24);
}

// Only its stop ends a run sooner: a page the search API holds, and the
// pause before the next one, end once the stop comes; the search is told
// stopped and queues nothing of the day it was reading.
TEST_F(SisregRun, ARunEndsAtItsStopInAPageOrAPause) {
  fake.set_docs(days_from_tomorrow(2));
  const struct {
    const char* name;
    int held_request;  // the request the API holds (0: none)
    std::chrono::milliseconds pause;
  } stops[] = {{"in a page", 2, std::chrono::milliseconds(0)}, {"in a pause", 0, std::chrono::minutes(10)}};
  for (const auto& stop : stops) {
    SCOPED_TRACE(stop.name);
    std::atomic<int> asked{0};
    std::atomic<bool> released{false};
    fake.on_request([&](SisregFake&, int n, const json&) {
      asked = n;
      while (n == stop.held_request && !released.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
    std::atomic<bool> stopping{false};
    wr::SisregRunOptions options = paced(stop.pause);
    options.stopping = [&] { return stopping.load(); };
    auto run = std::async(std::launch::async, [&] {
      return wr::detail::run_sisreg_apart([&](const wr::SisregRunOptions& o) { return wr::_detect_sisreg_integration(i, o); },
                                          options);
    });
    // Held in the day's page, or once the first day gave its reminders.
    ASSERT_TRUE(quorvel::testing::comes_true(
        [&] { return stop.held_request ? asked.load() >= 2 : queue_rows("service_type = 'SISREG'") >= 6; },
        std::chrono::minutes(1), std::chrono::milliseconds(20)));
    stopping = true;
    const bool ended = run.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    released = true;
    const json r = run.get();
    fake.on_request(nullptr);
    EXPECT_TRUE(ended);
    EXPECT_EQ(r.value("error", ""), wr::SISREG_RUN_STOPPED) << r.dump();
    EXPECT_EQ(r["queued"], stop.held_request ? 0 : 6) << r.dump();
    db::execute("DELETE FROM public.wpp_message_queue");
  }
}

}  // namespace
