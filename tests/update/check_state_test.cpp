// The update check with its record and lock, the state reader with its
// estimate and status payload, and the stale apply detection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "platform/log.hpp"
#include "support/update_world.hpp"
#include "update/check.hpp"
#include "update/stage.hpp"
#include "update/stale.hpp"
#include "update/state_reader.hpp"

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;
using testing::ujson;
using testing::UpdateWorld;

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

ujson read_json(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return ujson::parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

std::uintmax_t read_bytes_size(const fs::path& p) { return fs::file_size(p); }

std::string ago(std::chrono::seconds s) { return format_timestamp(std::chrono::system_clock::now() - s); }

TEST(UpdateCheck, ASourceRunIsUnavailableAndTouchesNothing) {
  UpdateWorld world(false);
  const ujson answer = run_update_check(true);
  EXPECT_EQ(answer["status"], "unavailable");
  EXPECT_EQ(answer["enabled"], false);
  EXPECT_FALSE(check_update_daily().has_value());
  EXPECT_FALSE(cached_update_available());
  EXPECT_TRUE(fs::is_empty(world.stage()));
  EXPECT_EQ(world.server().feed_requests(), 0);
  EXPECT_TRUE(world.tasks().calls().empty());
  const ujson state = update_state();
  EXPECT_EQ(state["status"], "unavailable");
  EXPECT_EQ(state["last_check"], ujson::object());
}

TEST(UpdateCheck, TheRecordFollowsTheFeedAndKeepsTheLastOfferThroughFailures) {
  UpdateWorld world;
  world.server().publish("7.2.0", "pacote-novo");
  ujson r = run_update_check(false);
  EXPECT_EQ(r["status"], "ok");
  EXPECT_EQ(r["available"], true);
  EXPECT_EQ(r["latest_version"], "7.2.0");
  EXPECT_EQ(r["size"], 11);
  EXPECT_TRUE(cached_update_available());
  EXPECT_EQ(read_bytes_size(world.stage() / "check.lock"), 1u);
  const auto checked = parse_timestamp(r["checked_at"].get<std::string>());
  EXPECT_EQ(*parse_timestamp(r["next_check_at"].get<std::string>()) - *checked, std::chrono::hours(24));

  // Not due: no new request.
  run_update_check(false);
  EXPECT_EQ(world.server().feed_requests(), 1);

  // A forced check that fails keeps the offer and retries in an hour.
  world.server().set_feed(500, "erro");
  r = run_update_check(true);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["message"], "Não foi possível consultar o canal (HTTP 500).");
  EXPECT_EQ(r["latest_version"], "7.2.0");
  EXPECT_EQ(r["platform"], "windows-x64");
  EXPECT_FALSE(r.contains("enabled"));
  EXPECT_EQ(*parse_timestamp(r["next_check_at"].get<std::string>()) - *parse_timestamp(r["checked_at"].get<std::string>()),
            std::chrono::hours(1));
  EXPECT_FALSE(cached_update_available());

  world.server().set_feed(404, "");
  r = run_update_check(true);
  EXPECT_EQ(r["available"], false);
  EXPECT_EQ(r["message"], "Nenhum pacote foi publicado para esta plataforma.");
}

TEST(UpdateCheck, TheStoredOfferIsJudgedAgainstTheRunningVersion) {
  UpdateWorld world;
  const std::pair<ujson, bool> cases[] = {
      {"7.2.0", true}, {"7.1.0", false}, {"7.2", false}, {"7.2.x", false}, {nullptr, false}, {"7.10.0", true}};
  for (const auto& [latest, available] : cases) {
    write_bytes(world.stage() / "check.json",
                ujson{{"status", "ok"}, {"latest_version", latest}, {"available", !available}}.dump());
    EXPECT_EQ(read_last_check()["available"], available) << latest.dump();
    EXPECT_EQ(cached_update_available(), available) << latest.dump();
  }
  for (const char* broken : {"[1]", "\"texto\"", "{"}) {
    write_bytes(world.stage() / "check.json", broken);
    EXPECT_EQ(read_last_check(), ujson::object()) << broken;
  }
}

TEST(UpdateCheck, DueRule) {
  const auto now = *parse_timestamp("2026-12-19T12:00:00+00:00");
  const std::pair<ujson, bool> cases[] = {
      {ujson::object(), true},
      {{{"next_check_at", "2026-12-19T11:59:59+00:00"}}, true},
      {{{"next_check_at", "2026-12-19T12:00:00Z"}}, true},
      {{{"next_check_at", "2026-12-19T14:00:00+03:00"}}, true},   // 11:00 UTC
      {{{"next_check_at", "2026-12-19T16:00:00+03:00"}}, false},  // 13:00 UTC
      {{{"next_check_at", "2026-12-19T13:00:00"}}, true},         // no offset
      {{{"next_check_at", "depois"}}, true},
      {{{"next_check_at", 5}}, true},
      {{{"next_check_at", "2099-01-01T00:00:00+00:00"}}, false},
  };
  for (const auto& [state, due] : cases) EXPECT_EQ(check_is_due(state, now), due) << state.dump();
}

TEST(UpdateCheck, ABusyLockAnswersAtOnceFromTheRecord) {
  UpdateWorld world;
  world.server().publish("7.2.0", "p");
  {
    CheckFileLock held;
    ASSERT_TRUE(held.acquired());
    const ujson busy = run_update_check(true);
    EXPECT_EQ(busy, (ujson{{"status", "checking"}, {"message", "Outra verificação já está em andamento."}}));
    write_bytes(world.stage() / "check.json", ujson{{"status", "ok"}, {"latest_version", "7.2.0"}}.dump());
    EXPECT_EQ(run_update_check(true)["latest_version"], "7.2.0");
    EXPECT_EQ(world.server().feed_requests(), 0);
  }
  EXPECT_EQ(run_update_check(true)["status"], "ok");
}

TEST(UpdateCheck, AnUnusableStageFolderGivesTheStorageAnswer) {
  UpdateWorld world(true, false);
  const ujson r = run_update_check(true);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["error_code"], "update_storage_unavailable");
  EXPECT_EQ(r["message"],
            "Pasta protegida de atualização não foi criada pelo instalador. Execute novamente o instalador do Quorvel "
            "APS como Administrador para reparar a instalação.");
  const ujson s = update_state();
  EXPECT_EQ(s["error_code"], "update_storage_unavailable");
  EXPECT_EQ(s["last_check"]["message"], r["message"]);
}

TEST(UpdateCheck, TheDailyCheckStartsTheCleanUpUnlessARecentCompleteOneExists) {
  UpdateWorld world;
  world.server().set_feed(404, "");
  struct Case {
    std::string name;
    std::optional<ujson> result;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"none", std::nullopt, true},
      {"23 hours", ujson{{"generated_at", ago(std::chrono::hours(23))}, {"cleanup_complete", true}, {"errors", ujson::array()}}, false},
      {"25 hours", ujson{{"generated_at", ago(std::chrono::hours(25))}, {"cleanup_complete", true}}, true},
      {"future", ujson{{"generated_at", ago(-std::chrono::minutes(1))}, {"cleanup_complete", true}}, true},
      {"no zone", ujson{{"generated_at", "2026-12-19T10:00:00"}, {"cleanup_complete", true}}, true},
      {"text true", ujson{{"generated_at", ago(std::chrono::hours(1))}, {"cleanup_complete", "true"}}, true},
      {"errors", ujson{{"generated_at", ago(std::chrono::hours(1))}, {"cleanup_complete", true}, {"errors", {"x"}}}, true},
  };
  for (const Case& c : cases) {
    fs::remove(world.stage() / "cleanup-result.json");
    fs::remove(world.stage() / "check.json");
    if (c.result) write_bytes(world.stage() / "cleanup-result.json", c.result->dump());
    const auto before = world.tasks().calls().size();
    check_update_daily();
    const auto calls = world.tasks().calls();
    EXPECT_EQ(calls.size() > before, c.starts) << c.name;
    if (c.starts && calls.size() >= before + 3) {
      const auto& create = calls[before];
      ASSERT_EQ(create.size(), 15u);
      EXPECT_EQ(create[4], "eSUSQuorvel-Update-Cleanup");
      EXPECT_EQ(create[14], "\"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoProfile -ExecutionPolicy "
                            "Bypass -File \"" + (world.release_root() / "install" / "cleanup-update-windows.ps1").string() +
                                "\" -InstallDir \"" + world.release_root().string() + "\" -Cleanup -RepairStage -Automatic");
    }
  }
}

TEST(UpdateCheck, ACleanUpThatCannotStartIsLoggedOnTheChannelAndTheCheckRuns) {
  UpdateWorld world;
  world.server().set_feed(404, "");
  world.tasks().answer = [](const std::vector<std::string>&) { return CommandResult{1, "", "negado"}; };
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(20);
  const auto channel = log::channel("app.update_channel");
  channel->sinks().push_back(sink);
  const auto answer = check_update_daily();
  channel->sinks().pop_back();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->value("status", ujson()), "ok");
  bool logged = false;
  for (const auto& line : sink->last_formatted())
    logged = logged || line.find("Falha ao iniciar a limpeza automatica das atualizacoes") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST(UpdateCheck, NoCleanUpWhileADownloadOrAnApplyRuns) {
  UpdateWorld world;
  world.server().set_feed(404, "");
  world.write_state({{"status", "downloading"}, {"phase", "download"}});
  check_update_daily();
  EXPECT_TRUE(world.tasks().calls().empty());
  world.write_state({{"status", "ready"}, {"version", "7.2.0"}});
  // Another process holds the operation lock.
  const int fd = ::open((world.stage() / "operation.lock").c_str(), O_RDWR | O_CREAT, 0644);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  EXPECT_EQ(check_update_daily()->value("status", ujson()), "ok");  // the check still runs
  EXPECT_TRUE(world.tasks().calls().empty());
  ::close(fd);
  check_update_daily();
  EXPECT_FALSE(world.tasks().calls().empty());
}

TEST(UpdateState, TheEstimateComesFromTheLastSuccess) {
  UpdateWorld world;
  const std::pair<ujson, std::optional<long long>> cases[] = {
      {754.4, 754}, {754.5, 754}, {755.5, 756}, {86400, 86400}, {0, {}}, {-5, {}}, {86400.5, {}}, {true, {}}, {"300", {}}};
  for (const auto& [duration, estimate] : cases) {
    write_bytes(world.stage() / "last-success.json", ujson{{"duration_seconds", duration}}.dump());
    const ujson e = read_estimate();
    if (estimate) {
      EXPECT_EQ(e, (ujson{{"estimate_seconds", *estimate}, {"estimate_source", "previous_success"}})) << duration.dump();
    } else {
      EXPECT_EQ(e, ujson::object()) << duration.dump();
    }
  }
  fs::remove(world.stage() / "last-success.json");
  world.write_state({{"status", "installed"}, {"version", "7.1.0"}, {"started_at", "2025-05-12T10:00:00+00:00"},
                     {"finished_at", "2025-05-12T10:12:34.5Z"}});
  EXPECT_EQ(read_estimate()["estimate_seconds"], 754);
  const ujson last = read_json(world.stage() / "last-success.json");
  EXPECT_EQ(last.dump(), R"({"duration_seconds":754.5,"version":"7.1.0","finished_at":"2025-05-12T10:12:34.500000+00:00"})");
  fs::remove(world.stage() / "last-success.json");
  world.write_state({{"status", "installed"}, {"started_at", "2025-05-12T10:00:00"}, {"finished_at", "2025-05-12T10:12:34Z"}});
  EXPECT_EQ(read_estimate(), ujson::object());
  EXPECT_FALSE(fs::exists(world.stage() / "last-success.json"));
}

TEST(UpdateState, TheReaderHidesStaleReleasesAndOpensPreparationPhases) {
  UpdateWorld world;
  for (const char* v : {"7.1.0", "7.0.0", "7.2"}) {
    world.write_state({{"status", "ready"}, {"version", v}});
    EXPECT_EQ(read_application_state(), ujson::object()) << v;
  }
  world.write_state({{"status", "ready"}, {"version", "7.2.0"}, {"message", "Pacote baixado"}});
  EXPECT_EQ(read_application_state()["status"], "ready");
  world.write_state({{"status", "applying"}, {"phase", "extract"}, {"maintenance_required", true}, {"started_at", ago(std::chrono::minutes(1))}});
  EXPECT_EQ(read_application_state()["maintenance_required"], false);
  EXPECT_EQ(world.state()["maintenance_required"], true);  // the file is not rewritten
  write_bytes(world.stage() / "state.json", "{quebrado");
  EXPECT_EQ(read_application_state(), ujson::object());
}

TEST(UpdateState, ThePayloadCarriesTheRecordTheEstimateAndTheElapsedTime) {
  UpdateWorld world;
  write_bytes(world.stage() / "check.json", ujson{{"status", "ok"}, {"latest_version", "7.2.0"}}.dump());
  ujson p = update_state();
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "installed_version", "last_check", "status"}));
  EXPECT_EQ(p["status"], "idle");
  EXPECT_EQ(p["last_check"]["available"], true);

  world.write_state({{"status", "applying"}, {"phase", "stop_services"}, {"started_at", ago(std::chrono::hours(1))}});
  p = update_state();
  EXPECT_NEAR(p["elapsed_seconds"].get<double>(), 3600, 5);
  world.write_state({{"status", "failed"}, {"started_at", "2025-05-12T10:00:00+00:00"}, {"finished_at", "2025-05-12T09:00:00+00:00"}});
  EXPECT_EQ(update_state()["elapsed_seconds"], 0);
  world.write_state({{"status", "failed"}, {"started_at", "2025-05-12T10:00:00"}});
  EXPECT_FALSE(update_state().contains("elapsed_seconds"));
}

TEST(UpdateStale, ADeadApplyIsClosedAsFailedAndTheAnswerIsCached) {
  UpdateWorld world;
  double clock = 100;
  detail::set_stale_clock([&] { return clock; });
  const std::string id = "0123456789abcdef01234567";
  std::string printed = "0";
  int exit_code = 0;
  world.tasks().answer = [&](const std::vector<std::string>&) { return CommandResult{exit_code, printed, ""}; };
  auto record = [&](std::chrono::seconds age, const std::string& op) {
    return ujson{{"status", "applying"}, {"phase", "install_files"}, {"operation_id", op}, {"started_at", ago(age)}};
  };
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Too young, a bad id, no offset: false without a query.
  EXPECT_FALSE(application_is_stale(record(minutes(44) + seconds(59), id)));
  EXPECT_FALSE(application_is_stale(record(minutes(50), "0123456789ABCDEF01234567")));
  EXPECT_FALSE(application_is_stale(record(minutes(50), id.substr(1))));
  EXPECT_FALSE(application_is_stale({{"status", "applying"}, {"operation_id", id}, {"started_at", "2020-01-01T00:00:00"}}));
  EXPECT_TRUE(world.tasks().calls().empty());

  const std::pair<std::pair<std::string, int>, bool> answers[] = {
      {{"0", 0}, true}, {{"1", 0}, true}, {{"3\r\n", 0}, true}, {{"4", 0}, false}, {{"2", 0}, false}, {{"0", 2}, false}};
  for (const auto& [answer, stale] : answers) {
    printed = answer.first;
    exit_code = answer.second;
    clock += 46;
    EXPECT_EQ(application_is_stale(record(minutes(45), id)), stale) << answer.first << "/" << answer.second;
  }
  const auto calls = world.tasks().calls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0][0], "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  EXPECT_EQ(calls[0][4],
            "$ErrorActionPreference='Stop';try {$service=New-Object -ComObject Schedule.Service;$service.Connect();"
            "$task=$service.GetFolder('\\').GetTask('eSUSQuorvel-Update-" + id +
                "');[Console]::Out.Write([int]$task.State)} catch {if ($_.Exception.HResult -eq -2147024894) "
                "{[Console]::Out.Write('0'); exit 0}; exit 2}");
  // Within 45 s the answer comes from the cache; another task replaces the entry.
  clock += 10;
  EXPECT_FALSE(application_is_stale(record(minutes(50), id)));
  EXPECT_EQ(world.tasks().calls().size(), 6u);
  application_is_stale(record(minutes(50), "ffffffffffffffffffffffff"));
  application_is_stale(record(minutes(50), id));
  EXPECT_EQ(world.tasks().calls().size(), 8u);

  // Through the reader: the record becomes "failed" and stays so.
  printed = "0";
  exit_code = 0;
  clock += 100;
  world.write_state(record(minutes(60), id));
  const ujson read = read_application_state();
  EXPECT_EQ(read["status"], "failed");
  EXPECT_EQ(read["message"],
            "O instalador foi interrompido sem registrar um resultado. Verifique os serviços e o registro da instalação.");
  EXPECT_EQ(read["operation_id"], id);
  EXPECT_TRUE(read.contains("finished_at"));
  EXPECT_EQ(world.state()["status"], "failed");
  detail::set_stale_clock(nullptr);
}

TEST(UpdateStale, OffWindowsEveryTaskIsMissingSoADeadApplyStillFails) {
  UpdateWorld world;
  set_task_port(nullptr);  // the system's own port
  world.write_state({{"status", "applying"}, {"phase", "migrate"}, {"operation_id", "0123456789abcdef01234567"},
                     {"started_at", ago(std::chrono::hours(2))}});
  EXPECT_EQ(read_application_state()["status"], "failed");
}

}  // namespace
}  // namespace quorvel::update
