// The Windows Task Scheduler and PowerShell as the update channel uses them:
// one port for every external command (schtasks.exe, powershell.exe), the
// PowerShell quoting, the one-time SYSTEM task start and the stage clean-up
// task.
//
// Off Windows the default port refuses task creation and answers the
// task-state query "no such task", so a dead apply still ends "failed".
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::update {

struct CommandResult {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Runs one command (no shell: each argument its own item). Throws
// std::system_error when it cannot start, ChildTimeout past `timeout`.
class TaskPort {
public:
  virtual ~TaskPort() = default;
  virtual CommandResult run(const std::vector<std::string>& argv, std::chrono::seconds timeout) = 0;
};

// The port in use (the system's own unless replaced).
TaskPort& task_port();
// Replaces the port (tests); none restores the system's own.
void set_task_port(std::shared_ptr<TaskPort> port);

inline constexpr const char* TASK_SCHEDULER_UNAVAILABLE = "Agendador de tarefas do Windows indisponível neste sistema.";
inline constexpr const char* CLEANUP_TASK_NAME = "eSUSQuorvel-Update-Cleanup";

// <SystemRoot or C:\Windows>\System32\WindowsPowerShell\v1.0\powershell.exe
std::string powershell_program();
// A PowerShell single-quoted literal: every single quote (the typographic
// ones too) doubled.
std::string ps_quote(const std::string& value);
// Creates a one-time SYSTEM task running `command`, turns off its battery
// conditions and starts it; deletes it again when the last two steps fail.
void start_windows_task(const std::string& task_name, const std::string& command);
// Starts the stage clean-up task unless a complete, error-free clean-up
// result younger than a day exists.
void schedule_windows_cleanup();

// The installation's helper scripts.
std::filesystem::path install_folder();

}  // namespace quorvel::update
