// The download into the stage folder, the staged pair read back, and the
// apply up to the scheduled task, with the task commands recorded.
#include <gtest/gtest.h>

#include <fstream>
#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "support/update_world.hpp"
#include "update/apply.hpp"
#include "update/apply_lock.hpp"
#include "update/download.hpp"
#include "update/errors.hpp"
#include "update/tasks.hpp"

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;
using testing::ujson;
using testing::UpdateWorld;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

template <class F>
std::string refusal_of(F&& f) {
  try {
    f();
    return "ok";
  } catch (const UpdateError& e) {
    return e.what();
  }
}

std::vector<std::string> stage_files(const UpdateWorld& world) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(world.stage())) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UpdateDownload, APackageIsStagedOnlyWhenItsSizeAndHashMatch) {
  UpdateWorld world;
  const std::string package = std::string(3u << 20, 'p') + "fim";  // a few chunks
  world.server().publish("7.2.0", package);
  const ujson result = download_update();
  EXPECT_EQ(result, (ujson{{"status", "ready"}, {"version", "7.2.0"}, {"size", package.size()}}));
  EXPECT_EQ(read_all(world.stage() / "package.archive"), package);
  EXPECT_EQ(read_all(world.stage() / "channel.json"), world.server().feed_body_for("7.2.0", package));
  const ujson state = world.state();
  EXPECT_EQ(state["status"], "ready");
  EXPECT_EQ(state["message"], "Pacote baixado; a assinatura será conferida antes da instalação.");
  EXPECT_FALSE(state.contains("operation_id"));
  EXPECT_EQ(verified_staged_release({}).release["version"], "7.2.0");

  // Each bad answer leaves the staged pair as it was and no partial file.
  struct Case {
    std::string name;
    std::function<http::Response(http::Request&)> answer;
    std::string message;
  };
  std::string changed = package;
  changed[10] = 'x';
  const std::vector<Case> cases = {
      {"one byte changed", [&](http::Request&) { return http::Response::text(changed); },
       "O arquivo baixado não corresponde ao pacote informado pelo site."},
      {"one byte more", [&](http::Request&) { return http::Response::text(package + "!"); },
       "Pacote excedeu o tamanho informado pelo site."},
      {"shorter", [&](http::Request&) { return http::Response::text(package.substr(1)); },
       "O arquivo baixado não corresponde ao pacote informado pelo site."},
      {"empty", [&](http::Request&) { return http::Response::text(""); },
       "O arquivo baixado não corresponde ao pacote informado pelo site."},
      {"204", [&](http::Request&) { return http::Response::text("", 204); }, "Download respondeu HTTP 204."},
      {"redirect", [&](http::Request&) { return http::Response::redirect("https://127.0.0.2/pacote", 302); },
       "O servidor de atualizações redirecionou o pedido."},
  };
  world.server().publish("7.3.0", package);  // the feed offers 7.3.0 with the same bytes
  for (const Case& c : cases) {
    world.server().download = c.answer;
    EXPECT_EQ(refusal_of([] { download_update(); }), c.message) << c.name;
    EXPECT_EQ(read_all(world.stage() / "package.archive"), package) << c.name;
    EXPECT_EQ(stage_files(world), (std::vector<std::string>{"channel.json", "operation.lock", "package.archive", "state.json"}))
        << c.name;
    EXPECT_EQ(world.state()["status"], "failed") << c.name;
    EXPECT_EQ(world.state()["message"], c.message) << c.name;
    EXPECT_EQ(world.state()["version"], "7.3.0") << c.name;
  }
  // A 5xx of the download is a network failure the route reports.
  world.server().download = [](http::Request&) { return http::Response::text("erro", 503); };
  EXPECT_THROW(download_update(), HttpStatusError);
}

TEST(UpdateDownload, NothingNewerMeansNoDownloadAndNoStateChange) {
  UpdateWorld world;
  world.write_state({{"status", "installed"}});
  for (const char* v : {"7.1.0", "7.0.0"}) {
    world.server().publish(v, "p");
    EXPECT_EQ(refusal_of([] { download_update(); }), "Não há versão nova para baixar.") << v;
  }
  world.server().set_feed(404, "");
  EXPECT_EQ(refusal_of([] { download_update(); }), "Não há versão nova para baixar.");
  EXPECT_EQ(world.state(), (ujson{{"status", "installed"}}));
  EXPECT_EQ(world.server().download_requests(), 0);

  UpdateWorld source(false);
  EXPECT_EQ(refusal_of([] { download_update(); }),
            "Este servidor executa o código fonte; atualizações pelo dist estão desativadas.");
  EXPECT_EQ(refusal_of([] { apply_update(); }), "Este servidor executa o código fonte; atualização pelo dist desativada.");
  EXPECT_EQ(source.server().feed_requests(), 0);
}

TEST(UpdateDownload, TheStagedPairIsCheckedAgainBeforeUse) {
  UpdateWorld world;
  const std::string package = "conteudo do pacote";
  world.server().publish("7.2.0", package);
  download_update();
  std::string altered = package;
  altered[0] = 'C';
  write_bytes(world.stage() / "package.archive", altered);
  std::vector<std::int64_t> seen;
  EXPECT_EQ(refusal_of([&] { verified_staged_release([&](std::int64_t done, std::int64_t) { seen.push_back(done); }); }),
            "Pacote preparado foi alterado.");
  EXPECT_EQ(seen.back(), static_cast<std::int64_t>(package.size()));
  write_bytes(world.stage() / "package.archive", package.substr(1));
  EXPECT_EQ(refusal_of([] { verified_staged_release({}); }), "Pacote preparado está ausente ou incompleto.");
  fs::remove(world.stage() / "package.archive");
  fs::create_directory(world.stage() / "package.archive");
  EXPECT_EQ(refusal_of([] { verified_staged_release({}); }), "Pacote preparado está ausente ou incompleto.");
  write_bytes(world.stage() / "channel.json", world.server().feed_body_for("7.1.0", package));
  EXPECT_EQ(refusal_of([] { verified_staged_release({}); }), "Pacote preparado não é mais recente que a instalação.");
}

// Downloads a good signed package of 7.2.0.
void stage_good_package(UpdateWorld& world) {
  testing::PackageOptions o;
  o.files = testing::minimal_release_files();
  world.server().publish("7.2.0", testing::build_package(world.key(), o));
  download_update();
}

TEST(UpdateApply, AVerifiedPackageIsHandedToTheHelperThroughAOneTimeTask) {
  UpdateWorld world;
  stage_good_package(world);
  const ujson result = apply_update();
  EXPECT_EQ(result["status"], "applying");
  EXPECT_EQ(result["phase"], "schedule");
  EXPECT_EQ(result["version"], "7.2.0");
  EXPECT_EQ(result["message"], "Iniciando o auxiliar da atualização; serviços ainda ativos.");
  EXPECT_EQ(result["maintenance_required"], false);
  const std::string id = result["operation_id"];
  ASSERT_EQ(id.size(), 24u);
  const ujson state = world.state();
  EXPECT_EQ(state["status"], "applying");
  EXPECT_EQ(state["version"], "7.2.0");
  EXPECT_EQ(state["operation_id"], id);

  const fs::path stage = world.stage();
  const std::string root = (stage / "extracted" / "esus-quorvel-7.2.0-windows-x64").string();
  const std::string started = result["started_at"];
  const std::string manifest_hash =
      testing::sha256_hex(read_all(stage / "extracted" / "esus-quorvel-7.2.0-windows-x64" / "app" / "config" /
                                   "integrity_manifest.json"));
  auto q = [](const std::string& s) { return "'" + s + "'"; };
  const std::string expected =
      "\xEF\xBB\xBF"
      "$ErrorActionPreference = 'Stop'\r\n"
      "Start-Sleep -Seconds 2\r\n"
      "try {\r\n"
      "& " + q((stage / "apply-helper.ps1").string()) + " -PackageRoot " + q(root) + " -InstallDir " +
      q(world.release_root().string()) + " -StageDir " + q(stage.string()) + " -Version '7.2.0' -OperationId " + q(id) +
      " -StartedAt " + q(started) + " -ManifestSha256 " + q(manifest_hash) + "\r\n"
      "} finally {\r\n"
      "try {\r\n"
      "$state = Get-Content -Raw -LiteralPath " + q((stage / "state.json").string()) + " | ConvertFrom-Json\r\n"
      "if ($state.status -notin @('installed','rolled_back','failed')) {\r\n"
      "$temporary = " + q((stage / ("state." + id + ".tmp")).string()) + "\r\n"
      "@{status='failed';message='O auxiliar da atualização terminou sem registrar o resultado; consulte apply.log.';"
      "version='7.2.0';operation_id=" + q(id) + ";started_at=" + q(started) +
      ";finished_at=[DateTime]::UtcNow.ToString('o')} | ConvertTo-Json -Compress | Set-Content -LiteralPath $temporary "
      "-Encoding UTF8\r\n"
      "Move-Item -LiteralPath $temporary -Destination " + q((stage / "state.json").string()) + " -Force\r\n"
      "}\r\n"
      "} catch {}\r\n"
      "& schtasks.exe /Delete /TN " + q("eSUSQuorvel-Update-" + id) + " /F | Out-Null\r\n"
      "}\r\n";
  EXPECT_EQ(read_all(stage / "apply.ps1"), expected);
  // The helper copy: the installation's own script, BOM and CR LF line ends.
  EXPECT_EQ(read_all(stage / "apply-helper.ps1"), "\xEF\xBB\xBFparam($PackageRoot)\r\nWrite-Output 'ok'\r\n");

  const auto calls = world.tasks().calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::string task = "eSUSQuorvel-Update-" + id;
  EXPECT_EQ(calls[0], (std::vector<std::string>{
                          "schtasks.exe", "/Create", "/F", "/TN", task, "/SC", "ONCE", "/ST", "23:59", "/RU", "SYSTEM",
                          "/RL", "HIGHEST", "/TR",
                          "\"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoProfile -ExecutionPolicy "
                          "Bypass -File \"" + (stage / "apply.ps1").string() + "\""}));
  EXPECT_EQ(calls[1][4],
            "$ErrorActionPreference='Stop';$service=New-Object -ComObject Schedule.Service;$service.Connect();"
            "$folder=$service.GetFolder('\\');$task=$folder.GetTask('" + task +
                "');$definition=$task.Definition;$definition.Settings.DisallowStartIfOnBatteries=$false;"
                "$definition.Settings.StopIfGoingOnBatteries=$false;$folder.RegisterTaskDefinition('" + task +
                "',$definition,6,'SYSTEM',$null,5,$null) | Out-Null");
  EXPECT_EQ(calls[2], (std::vector<std::string>{"schtasks.exe", "/Run", "/TN", task}));

  // A second apply while this one runs is refused and changes nothing.
  EXPECT_EQ(refusal_of([] { apply_update(); }), OPERATION_RUNNING);
  EXPECT_EQ(world.state()["operation_id"], id);
}

TEST(UpdateApply, AFailureBeforeTheHandOverReturnsTheStateToReady) {
  UpdateWorld world;
  // Nothing staged.
  world.write_state({{"status", "failed"}, {"version", "7.2.0"}});
  const std::string missing = refusal_of([] {
    try {
      apply_update();
    } catch (const std::system_error& e) {
      throw UpdateError(std::string("sistema: ") + e.what());
    }
  });
  EXPECT_EQ(missing.rfind("sistema: ", 0), 0u);
  EXPECT_EQ(world.state()["status"], "ready");
  EXPECT_EQ(world.state()["message"].get<std::string>().rfind("A aplicação não foi iniciada: ", 0), 0u);
  EXPECT_FALSE(world.state().contains("operation_id"));

  // Off Windows the task cannot be created.
  stage_good_package(world);
  set_task_port(nullptr);
  EXPECT_EQ(refusal_of([] { apply_update(); }), TASK_SCHEDULER_UNAVAILABLE);
  EXPECT_EQ(world.state()["status"], "ready");
  EXPECT_EQ(world.state()["message"], std::string("A aplicação não foi iniciada: ") + TASK_SCHEDULER_UNAVAILABLE);
  EXPECT_EQ(world.state()["version"], "7.2.0");

  // The run step fails: the task is deleted again.
  auto port = std::make_shared<testing::RecordingTaskPort>();
  port->answer = [](const std::vector<std::string>& argv) {
    return CommandResult{argv.size() > 1 && argv[1] == "/Run" ? 1 : 0, "", ""};
  };
  set_task_port(port);
  EXPECT_THROW(apply_update(), ChildProcessError);
  const auto calls = port->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3][1], "/Delete");

  // The helper already took over: its record is the answer, nothing raised.
  port->answer = [&](const std::vector<std::string>& argv) {
    if (argv.size() > 1 && argv[1] == "/Run") {
      ujson s = world.state();
      s["phase"] = "backup";
      s["message"] = "Copiando";
      world.write_state(s);
      return CommandResult{1, "", ""};
    }
    return CommandResult{};
  };
  const ujson taken = apply_update();
  EXPECT_EQ(taken["phase"], "backup");
  EXPECT_EQ(world.state()["message"], "Copiando");

  // A missing helper script: no task, no copy.
  world.write_state({{"status", "ready"}, {"version", "7.2.0"}});
  fs::remove(world.stage() / "apply-helper.ps1");
  fs::remove(world.release_root() / "install" / "apply-update-windows.ps1");
  const auto before = port->calls().size();
  EXPECT_EQ(refusal_of([] { apply_update(); }), "Auxiliar de atualização Windows ausente na instalação atual.");
  EXPECT_EQ(port->calls().size(), before);
  EXPECT_FALSE(fs::exists(world.stage() / "apply-helper.ps1"));

  // A helper that is not UTF-8 text (a Windows-1252 "ç", a NUL): nothing is
  // copied or started, and the record says why.
  for (const std::string& bytes : {std::string("Write-Host 'instala\xe7\xe3o'\r\n"), std::string("a\0b", 3)}) {
    world.write_state({{"status", "ready"}, {"version", "7.2.0"}});
    stage_good_package(world);
    std::ofstream(world.release_root() / "install" / "apply-update-windows.ps1", std::ios::binary) << bytes;
    EXPECT_EQ(refusal_of([] { apply_update(); }),
              "Auxiliar de atualização Windows da instalação atual não é um texto UTF-8 válido.");
    EXPECT_EQ(port->calls().size(), before);
    EXPECT_FALSE(fs::exists(world.stage() / "apply-helper.ps1"));
    EXPECT_EQ(world.state()["status"], "ready");
    EXPECT_EQ(world.state()["message"],
              "A aplicação não foi iniciada: Auxiliar de atualização Windows da instalação atual não é um texto "
              "UTF-8 válido.");
  }
}

TEST(UpdateApply, OneOperationAtATimeAcrossProcessesAndThreads) {
  UpdateWorld world;
  world.server().publish("7.2.0", "p");
  // Another process holds the operation lock: a second handle of the file.
  const int fd = ::open((world.stage() / "operation.lock").c_str(), O_RDWR | O_CREAT, 0644);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_len = 1;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
  EXPECT_EQ(refusal_of([] { download_update(); }), OPERATION_RUNNING);
  EXPECT_EQ(refusal_of([] { apply_update(); }), OPERATION_RUNNING);
  ::close(fd);
  // A thread holding the channel: the other answers at once.
  std::promise<void> holding, done;
  std::thread holder([&] {
    ApplyLock l = ApplyLock::try_take();
    holding.set_value();
    done.get_future().wait();
  });
  holding.get_future().wait();
  EXPECT_EQ(refusal_of([] { download_update(); }), OPERATION_RUNNING);
  done.set_value();
  holder.join();
  EXPECT_EQ(refusal_of([] { download_update(); }), "ok");
}

TEST(UpdateApply, PowerShellQuotingDoublesEveryKindOfSingleQuote) {
  EXPECT_EQ(ps_quote(""), "''");
  EXPECT_EQ(ps_quote("C:\\Program Files\\O'Brien"), "'C:\\Program Files\\O''Brien'");
  EXPECT_EQ(ps_quote("a\u2019b\u2018c"), "'a\u2019\u2019b\u2018\u2018c'");
}

}  // namespace
}  // namespace quorvel::update
