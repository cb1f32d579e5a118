// The web program as a packaged installation for the browser test of the
// updates page. Before it serves, it lays out in the folder named by
// QUORVEL_E2E_UPDATE_DIR what the installer and the release server would
// have: the stage folder, the installation's helper script and release key,
// and a signed package of 7.2.0 with its feed document (the test's release
// server serves those two files). The Task Scheduler is a stand-in that
// accepts every command and writes it to tasks.jsonl.
//
//   web_e2e_update_page --host 127.0.0.1 --port <port>   (options of quorvel-web)
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "config/paths.hpp"
#include "entry/roles.hpp"
#include "entry/web_app.hpp"
#include "support/update_world.hpp"
#include "update/tasks.hpp"

namespace fs = std::filesystem;
using quorvel::testing::ujson;

namespace {

fs::path work() { return fs::path(std::getenv("QUORVEL_E2E_UPDATE_DIR")); }

void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

class AcceptingPort : public quorvel::update::TaskPort {
public:
  quorvel::update::CommandResult run(const std::vector<std::string>& argv, std::chrono::seconds) override {
    std::lock_guard lock(m_);
    std::ofstream out(work() / "tasks.jsonl", std::ios::app);
    out << ujson(argv).dump() << "\n";
    return {};
  }

private:
  std::mutex m_;
};

void lay_out() {
  const fs::path release = work() / "release";
  fs::create_directories(release / "app");
  fs::create_directories(work() / "ProgramData" / "eSUSQuorvelUpdates");
  quorvel::testing::TestKey key;
  write(release / "install" / "update-signing-key.pem", key.public_pem());
  write(release / "install" / "apply-update-windows.ps1", "param()\r\nWrite-Output 'auxiliar'\r\n");
  quorvel::testing::PackageOptions o;
  o.files = quorvel::testing::minimal_release_files();
  const std::string package = quorvel::testing::build_package(key, o);
  write(work() / "package.zip", package);
  const std::string server = std::getenv("QUORVEL_V2_UPDATE_SERVER_URL");
  write(work() / "feed.json",
        ujson{{"schema", 2},
              {"channel", "stable"},
              {"releases",
               {{"windows-x64",
                 {{"version", "7.2.0"},
                  {"url", server + "/update-download.php?platform=windows-x64&version=7.2.0"},
                  {"sha256", quorvel::testing::sha256_hex(package)},
                  {"size", package.size()}}}}}}
            .dump());
}

}  // namespace

int main(int argc, char** argv) {
  lay_out();
  auto services = quorvel::entry::default_services();
  services.web_app = [] {
    quorvel::config::Paths p = quorvel::config::paths();
    p.packaged_app_dir = work() / "release" / "app";
    p.release_root = work() / "release";
    quorvel::config::override_paths(p);
    quorvel::update::set_task_port(std::make_shared<AcceptingPort>());
    return quorvel::entry::build_web_app();
  };
  std::vector<std::string> args(argv, argv + argc);
  args[0] = "quorvel-web";
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  return quorvel::entry::run_main(static_cast<int>(ptrs.size()), ptrs.data(), services);
}
