#include "update/tasks.hpp"

#include <cstdlib>
#include <mutex>

#include "config/paths.hpp"
#include "platform/json.hpp"
#include "update/errors.hpp"
#include "update/stage.hpp"

namespace quorvel::update {

namespace {

constexpr std::chrono::seconds TASK_COMMAND_LIMIT{15};

bool ends_with_nocase(const std::string& s, const std::string& tail) {
  if (s.size() < tail.size()) return false;
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - tail.size() + i])) !=
        std::tolower(static_cast<unsigned char>(tail[i]))) {
      return false;
    }
  }
  return true;
}

// The system's own port off Windows: no Task Scheduler, so creating or
// changing a task is refused and every task-state query finds no task.
class SystemTaskPort : public TaskPort {
public:
  CommandResult run(const std::vector<std::string>& argv, std::chrono::seconds) override {
    if (!argv.empty() && ends_with_nocase(argv.front(), "powershell.exe") && argv.size() >= 5 &&
        argv[4].find(".GetTask(") != std::string::npos && argv[4].find("RegisterTaskDefinition") == std::string::npos) {
      return CommandResult{0, "0", ""};
    }
    throw UpdateError(TASK_SCHEDULER_UNAVAILABLE);
  }
};

std::mutex& port_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<TaskPort>& port_slot() {
  static std::shared_ptr<TaskPort> port = std::make_shared<SystemTaskPort>();
  return port;
}

std::shared_ptr<TaskPort> current_port() {
  std::lock_guard lock(port_mutex());
  return port_slot();
}

void run_checked(const std::vector<std::string>& argv) {
  const CommandResult r = current_port()->run(argv, TASK_COMMAND_LIMIT);
  if (r.exit_code != 0) {
    throw ChildProcessError("O comando " + argv.front() + " " + (argv.size() > 1 ? argv[1] : std::string()) +
                            " terminou com o código " + std::to_string(r.exit_code) + ".");
  }
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

TaskPort& task_port() {
  std::lock_guard lock(port_mutex());
  return *port_slot();
}

void set_task_port(std::shared_ptr<TaskPort> port) {
  std::lock_guard lock(port_mutex());
  port_slot() = port ? std::move(port) : std::make_shared<SystemTaskPort>();
}

std::string powershell_program() {
  const char* root = std::getenv("SystemRoot");
  const std::string base = root && *root ? root : "C:\\Windows";
  return base + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
}

std::string ps_quote(const std::string& value) {
  // PowerShell also ends a single-quoted string at the typographic single
  // quotes (U+2018, U+2019, U+201A, U+201B): each is doubled like "'".
  static const char* const typographic[] = {"\xE2\x80\x98", "\xE2\x80\x99", "\xE2\x80\x9A", "\xE2\x80\x9B"};
  std::string out = "'";
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] == '\'') {
      out += "''";
      ++i;
      continue;
    }
    bool doubled = false;
    for (const char* q : typographic) {
      if (value.compare(i, 3, q) == 0) {
        out += q;
        out += q;
        i += 3;
        doubled = true;
        break;
      }
    }
    if (!doubled) out += value[i++];
  }
  return out + "'";
}

void start_windows_task(const std::string& task_name, const std::string& command) {
  run_checked({"schtasks.exe", "/Create", "/F", "/TN", task_name, "/SC", "ONCE", "/ST", "23:59", "/RU", "SYSTEM", "/RL",
               "HIGHEST", "/TR", command});
  try {
    const std::string script =
        "$ErrorActionPreference='Stop';$service=New-Object -ComObject Schedule.Service;$service.Connect();"
        "$folder=$service.GetFolder('\\');$task=$folder.GetTask(" +
        ps_quote(task_name) +
        ");$definition=$task.Definition;$definition.Settings.DisallowStartIfOnBatteries=$false;"
        "$definition.Settings.StopIfGoingOnBatteries=$false;$folder.RegisterTaskDefinition(" +
        ps_quote(task_name) + ",$definition,6,'SYSTEM',$null,5,$null) | Out-Null";
    run_checked({powershell_program(), "-NoProfile", "-NonInteractive", "-Command", script});
    run_checked({"schtasks.exe", "/Run", "/TN", task_name});
  } catch (...) {
    current_port()->run({"schtasks.exe", "/Delete", "/TN", task_name, "/F"}, TASK_COMMAND_LIMIT);
    throw;
  }
}

std::filesystem::path install_folder() { return config::paths().release_root / "install"; }

void schedule_windows_cleanup() {
  if (!config::paths().packaged_app_dir) return;
  const auto script = install_folder() / "cleanup-update-windows.ps1";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(script, ec)) return;
  const char* program_data = std::getenv("ProgramData");
  if (!program_data || !*program_data) return;
  const auto stage = std::filesystem::path(program_data) / STAGE_FOLDER_NAME;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(stage, ec))) {
    throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                            "Pasta de atualizacao redirecionada; limpeza cancelada.");
  }
  bool recent = false;
  try {
    const json result = read_update_json(stage / "cleanup-result.json");
    if (result.is_object()) {
      std::string generated = result.contains("generated_at") && result["generated_at"].is_string()
                                  ? result["generated_at"].get<std::string>()
                                  : "";
      for (std::size_t p; (p = generated.find('Z')) != std::string::npos;) generated.replace(p, 1, "+00:00");
      const auto when = parse_timestamp(generated);
      const bool complete = result.contains("cleanup_complete") && result["cleanup_complete"].is_boolean() &&
                            result["cleanup_complete"].get<bool>();
      const bool no_errors = !result.contains("errors") || !quorvel::json::truthy(result["errors"]);
      if (when && complete && no_errors) {
        const auto age = std::chrono::system_clock::now() - *when;
        recent = age >= std::chrono::seconds(0) && age < std::chrono::hours(24);
      }
    }
  } catch (const std::system_error&) {
  } catch (const ContentError&) {
  }
  if (recent) return;
  const std::string command = quoted(powershell_program()) + " -NoProfile -ExecutionPolicy Bypass -File " +
                              quoted(script.string()) + " -InstallDir " +
                              quoted(config::paths().release_root.string()) + " -Cleanup -RepairStage -Automatic";
  start_windows_task(CLEANUP_TASK_NAME, command);
}

}  // namespace quorvel::update
