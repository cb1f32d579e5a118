/*
 * Checks how an installation is located and read: recognising the packaged layout, deriving its
 * folders, loading the database settings, keeping the session secret and finding sibling programs.
 * Each test builds a small tree in a temporary folder and passes explicit paths, so the result
 * does not depend on where the test program lies. The computed paths are handed on to the lookup
 * of sibling programs, which uses their release root as its limit. The secret tests share one file
 * between calls, threads and processes, and that file alone decides the value.
 */
#include "config/installation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "config/bootstrap.hpp"
#include "support/startup_env.hpp"
#include "support/pg_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace config = quorvel::config;
using quorvel::testing::StartupEnv;
using quorvel::testing::TempDir;

// Makes the missing parent folders first, because opening a stream does not. Old content is
// dropped, and binary mode keeps bytes such as "\r\n" exactly as given.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
}

// A file that cannot be opened gives an empty text, so a comparison with expected content fails
// instead of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// --- packaged layout ---------------------------------------------------------------

TEST(PackagedLayout, RecognisedOnlyWithDistInsideBinAndAnAppFolder) {
  // The folder name bin is matched without regard to case, the .dist ending exactly; bins or .DIST
  // is not enough. The app folder must exist beside bin, as the fifth row shows with an otherwise
  // correct layout.
  struct Case {
    const char* program;  // relative to the release root
    bool make_app;
    bool packaged;
  } cases[] = {
      {"bin/quorvel-carga-scheduler.dist/quorvel-carga-scheduler.exe", true, true},
      {"Bin/quorvel-web.dist/quorvel-web.exe", true, true},
      {"BIN/x.dist/x", true, true},
      {"bin/quorvel-web.DIST/quorvel-web.exe", true, false},
      {"bin/quorvel-web.dist/quorvel-web.exe", false, false},
      {"bin/quorvel-web/quorvel-web.exe", true, false},
      {"bins/quorvel-web.dist/quorvel-web.exe", true, false},
      {"bin/quorvel-web.exe", true, false},
  };
  for (const auto& c : cases) {
    TempDir root;
    const fs::path program = root.path() / c.program;
    write_file(program, "x");
    if (c.make_app) fs::create_directories(root.path() / "app");
    auto app = config::packaged_app_dir_for(program);
    EXPECT_EQ(app.has_value(), c.packaged) << c.program;
    // Looks at the path only when one was returned and expected, so a wrong verdict is reported
    // once and an empty optional is never dereferenced.
    if (app && c.packaged) {
      EXPECT_EQ(*app, root.path() / "app");
    }
  }
}

TEST(PackagedLayout, LinksAreResolvedAndTheFirstCandidateThatPassesWins) {
  TempDir root;
  const fs::path real = root.path() / "bin" / "quorvel-web.dist" / "quorvel-web.exe";
  write_file(real, "x");
  fs::create_directories(root.path() / "app");
  TempDir elsewhere;
  // The link's own folder has neither bin nor .dist above it, so the app folder can be found only
  // by following the link to the real program.
  fs::create_symlink(real, elsewhere.path() / "quorvel-web");
  EXPECT_EQ(config::packaged_app_dir_for(elsewhere.path() / "quorvel-web"), root.path() / "app");
  // A bare name that is not in the current folder falls through to the next candidate.
  EXPECT_EQ(config::first_packaged_app_dir({"quorvel-web-not-here", real}), root.path() / "app");
  // With no candidate left, the answer is an empty optional, not an error; the same holds for an
  // empty path.
  EXPECT_EQ(config::first_packaged_app_dir({"quorvel-web-not-here"}), std::nullopt);
  EXPECT_EQ(config::packaged_app_dir_for(""), std::nullopt);
}

// --- path constants ------------------------------------------------------------------

TEST(PathConstants, PackagedLayoutIgnoresTheEnvironmentForTheConfigFile) {
  StartupEnv env;
  TempDir root;
  fs::create_directories(root.path() / "app");
  // Both variables point to a place that would show up in the results if either were read. A
  // packaged run must take its paths from the app folder alone.
  StartupEnv::set("QUORVEL_SV_DB_CONFIG", "/elsewhere/variaveis.json");
  StartupEnv::set("QUORVEL_APP_BASE_DIR", "/elsewhere");
  auto p = config::compute_paths(root.path() / "app");
  ASSERT_TRUE(p.packaged_app_dir.has_value());
  EXPECT_EQ(*p.packaged_app_dir, root.path() / "app");
  EXPECT_EQ(p.base_dir, root.path() / "app");
  // The release root is the folder above app, so that bin, which lies beside app, falls inside it.
  EXPECT_EQ(p.release_root, root.path());
  EXPECT_EQ(p.db_config_path, root.path() / "app" / "config" / "variaveis.json");
  EXPECT_EQ(p.legacy_api_dir, root.path() / "app" / "backend" / "legacy_api");
  EXPECT_EQ(p.runtime_dir, root.path() / "app" / "runtime");
  EXPECT_EQ(p.public_dir, root.path() / "app" / "public");
  EXPECT_EQ(p.templates_dir, root.path() / "app" / "templates");
}

TEST(PathConstants, DevelopmentRunReadsTheEnvironment) {
  StartupEnv env;
  TempDir base;
  // The folder x does not exist; the ".." must be folded away for the result to equal base.
  StartupEnv::set("QUORVEL_APP_BASE_DIR", (base.path() / "x" / "..").string());
  auto p = config::compute_paths(std::nullopt);
  EXPECT_FALSE(p.packaged_app_dir.has_value());
  EXPECT_EQ(p.base_dir, base.path());
  EXPECT_EQ(p.release_root, base.path());
  EXPECT_EQ(p.config_dir, base.path() / "config");
  EXPECT_EQ(p.db_config_path, base.path() / "config" / "variaveis.json");
  // Set only after p was computed, so p keeps the default file. A relative path is passed through
  // and not joined to the base folder.
  StartupEnv::set("QUORVEL_SV_DB_CONFIG", "rel/v.json");
  EXPECT_EQ(config::compute_paths(std::nullopt).db_config_path, fs::path("rel/v.json"));  // as given
  // Without a packaged app folder there are no sibling programs to look for, so the result is
  // empty.
  EXPECT_FALSE(config::packaged_executable_in(p, "quorvel-carga-scheduler.dist", "quorvel-carga-scheduler.exe"));

  // With the variable removed, the development default takes over as the base folder.
  StartupEnv::unset("QUORVEL_APP_BASE_DIR");
  EXPECT_EQ(config::compute_paths(std::nullopt).base_dir, quorvel::config::source_base_dir());
}

// --- database configuration --------------------------------------------------------

TEST(DbConfigFile, RequiredKeysAndMessages) {
  // A key counts as missing when its value is null, false, zero or an empty text, so the sixth row
  // gives the same message as an empty object.
  struct Case {
    std::string content;
    std::string error;  // empty: loads
  } cases[] = {
      {R"({"dbname":"a","dbuser":"u","dbhost":"h","dbport":"5432"})", ""},
      {"\xEF\xBB\xBF" R"({"dbname":"a","dbuser":"u","dbhost":"h","dbport":5432})", ""},
      {R"({"dbhost":"h","dbport":"1"})", "Configuracao de banco incompleta: dbname, dbuser"},
      {R"({"dbname":"a","dbhost":"h"})", "Configuracao de banco incompleta: dbuser, dbport"},
      {R"({"dbname":"a","dbuser":"u","dbhost":"h","dbport":""})", "Configuracao de banco incompleta: dbport"},
      {R"({"dbname":null,"dbuser":false,"dbhost":0,"dbport":0.0})",
       "Configuracao de banco incompleta: dbname, dbuser, dbhost, dbport"},
      {"{}", "Configuracao de banco incompleta: dbname, dbuser, dbhost, dbport"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / "config" / "variaveis.json";
    write_file(file, c.content);
    try {
      auto cfg = config::load_db_config_at(file, dir.path() / "config");
      EXPECT_EQ(c.error, "") << c.content;
      EXPECT_EQ(cfg["dbname"], "a");
    } catch (const config::ConfigError& e) {
      // A case that should load but throws also fails here, since its expected text is empty.
      EXPECT_EQ(e.what(), c.error) << c.content;
    }
  }
}

TEST(DbConfigFile, MissingFileNamesTheTemplateInTheConfigFolder) {
  TempDir dir;
  // Using outro for the file and config for the second argument tells apart the two folders that
  // the message has to name.
  const fs::path file = dir.path() / "outro" / "variaveis.json";
  try {
    config::load_db_config_at(file, dir.path() / "config");
    ADD_FAILURE() << "expected a failure";
  } catch (const config::ConfigError& e) {
    EXPECT_EQ(std::string(e.what()), "Arquivo de banco nao encontrado: " + file.string() + ". Use " +
                                         (dir.path() / "config" / "variaveis.example.json").string() +
                                         " como modelo.");
  }
}

TEST(DbConfigFile, UnreadableOrNotAnObjectFails) {
  TempDir dir;
  for (const char* content : {"[1, 2]", "not json", "", "\"text\""}) {
    write_file(dir.path() / "v.json", content);
    EXPECT_THROW(config::load_db_config_at(dir.path() / "v.json", dir.path()), std::exception) << content;
  }
  fs::create_directories(dir.path() / "folder.json");
  EXPECT_THROW(config::load_db_config_at(dir.path() / "folder.json", dir.path()), std::exception);
}

TEST(DbConfigFile, ConnectionKeywords) {
  using K = quorvel::config::Keywords;
  struct Case {
    nlohmann::ordered_json cfg;
    K expected;
  } cases[] = {
      {{{"dbname", "a"}, {"dbuser", "u"}, {"dbhost", "h"}, {"dbport", "6543"}},
       {{"host", "h"}, {"port", "6543"}, {"dbname", "a"}, {"user", "u"}, {"password", ""}, {"sslmode", "prefer"}}},
      {{{"dbname", "a"}, {"dbuser", "u"}, {"dbhost", "h"}, {"dbport", 6543}, {"dbpass", "p"}, {"sslmode", "require"}},
       {{"host", "h"}, {"port", "6543"}, {"dbname", "a"}, {"user", "u"}, {"password", "p"}, {"sslmode", "require"}}},
      {{{"dbname", "a"}, {"dbuser", "u"}, {"dbhost", "h"}, {"dbport", " 6543 "}, {"dbpass", nullptr}, {"sslmode", nullptr}},
       {{"host", "h"}, {"port", "6543"}, {"dbname", "a"}, {"user", "u"}}},
      {{{"dbname", "a"}, {"dbuser", "u"}},
       {{"host", "localhost"}, {"port", "5432"}, {"dbname", "a"}, {"user", "u"}, {"password", ""}, {"sslmode", "prefer"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(config::database_kwargs_from(c.cfg), c.expected) << c.cfg.dump();

  // Ports that cannot be read as a whole number end in ConfigError before any connection keywords
  // are returned.
  for (const nlohmann::ordered_json& port : {nlohmann::ordered_json("54a2"), nlohmann::ordered_json(true),
                                             nlohmann::ordered_json::array()}) {
    nlohmann::ordered_json cfg{{"dbname", "a"}, {"dbuser", "u"}, {"dbhost", "h"}, {"dbport", port}};
    EXPECT_THROW(config::database_kwargs_from(cfg), config::ConfigError) << port.dump();
  }
}

// --- session secret -----------------------------------------------------------------

TEST(SessionSecret, FromTheEnvironmentTrimmed) {
  StartupEnv env;
  // The trailing newline is trimmed along with the blanks.
  StartupEnv::set("QUORVEL_V2_SECRET_KEY", "  segredo \n");
  EXPECT_EQ(config::session_secret(), "segredo");
}

TEST(SessionSecret, CreatedOwnerOnlyAndKept) {
  TempDir dir;
  // Neither of the two levels exists yet, so the call has to create them before it can store the
  // secret.
  const fs::path runtime = dir.path() / "runtime" / "deep";
  const std::string value = config::session_secret_in(runtime);
  // Letters, digits, "-" and "_" only, exactly 64 of them.
  EXPECT_TRUE(std::regex_match(value, std::regex("[A-Za-z0-9_-]{64}"))) << value;
  const fs::path file = runtime / "session-secret-v2";
  // The stored line ends with a newline, while the returned value does not include it.
  EXPECT_EQ(read_file(file), value + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. Only the owner may read or write
  // the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(config::session_secret_in(runtime), value);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(runtime), fs::directory_iterator()), 1);

  // A value entered by hand is accepted at a different length; just the surrounding blanks and the
  // line ending are removed.
  write_file(file, "  manual-value\r\n");
  EXPECT_EQ(config::session_secret_in(runtime), "manual-value");

  // A file with nothing but blanks counts as having no secret, so a new one is generated and
  // written over it.
  write_file(file, " \n ");
  const std::string replaced = config::session_secret_in(runtime);
  EXPECT_EQ(replaced.size(), 64u);
  EXPECT_EQ(read_file(file), replaced + "\n");

  fs::remove(file);
  EXPECT_NE(config::session_secret_in(runtime), replaced);  // a removed file gets a new value
}

TEST(SessionSecret, RacingThreadsEndWithOneValue) {
  TempDir dir;
  constexpr int kThreads = 12;
  // Holds the threads until all twelve have arrived, so that the calls overlap while the file does
  // not exist yet.
  std::barrier gate(kThreads);
  // Sized before the threads start: each thread writes its own element and the vector never grows,
  // so no lock is needed.
  std::vector<std::string> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      gate.arrive_and_wait();
      seen[static_cast<size_t>(i)] = config::session_secret_in(dir.path() / "runtime");
    });
  }
  // The results may be read only after the joins, which make the threads' writes visible here.
  for (auto& t : threads) t.join();
  // Equal values collapse in the set, so one element means that all threads got the same secret.
  // The next check makes sure it is also the one on disk.
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(read_file(dir.path() / "runtime" / "session-secret-v2"), seen[0] + "\n");
}

TEST(SessionSecret, RacingProcessesEndWithOneValue) {
  TempDir dir;
  constexpr int kChildren = 8;
  // Start signal for the children. Nothing is ever written to it: a read returns at once with end
  // of file when the last write end is closed, which frees all children together.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < kChildren; ++i) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child's branch ends in _exit, so it neither runs the parent's checks nor destroys its
    // copy of the temporary folder while others still use it. It closes its inherited write end of
    // the gate, since otherwise end of file would never arrive.
    if (pid == 0) {
      ::close(gate[1]);
      ::close(out[0]);
      char c;
      (void)!::read(gate[0], &c, 1);  // released when the parent closes its end
      std::string v;
      try {
        v = config::session_secret_in(dir.path() / "runtime");
      } catch (...) {
        // An exception must not leave the child. The text "error" reaches the parent as an
        // ordinary value and fails the checks on count or length.
        v = "error";
      }
      (void)!::write(out[1], v.data(), v.size());
      ::_exit(0);
    }
    ::close(out[1]);
    children.emplace_back(pid, out[0]);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  std::set<std::string> values;
  // The parent closed its write end right after each fork, so later children did not inherit it.
  // Reading therefore ends when that one child has exited, and waitpid then collects it.
  for (auto& [pid, fd] : children) {
    std::string v;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) v.append(buf, static_cast<size_t>(n));
    ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    values.insert(v);
  }
  // Processes share no memory, so agreement can come only through the file. The length check rules
  // out eight children that all failed alike.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values.begin()->size(), 64u);
  EXPECT_EQ(read_file(dir.path() / "runtime" / "session-secret-v2"), *values.begin() + "\n");
}

// --- sibling programs ----------------------------------------------------------------

TEST(PackagedExecutable, CandidateNamesAndTheReleaseRoot) {
  TempDir root;
  fs::create_directories(root.path() / "app");
  // Programs are looked up under bin in the release root, in the .dist folder given.
  const fs::path dist = root.path() / "bin" / "quorvel-pbf-scheduler.dist";
  write_file(dist / "quorvel-pbf-scheduler", "x");
  write_file(dist / "runner.exe", "x");
  write_file(dist / "tool.cmd", "x");
  write_file(root.path() / "outside.exe", "x");
  auto p = config::compute_paths(root.path() / "app");

  struct Case {
    // The name is tried as given, and also without or with .exe, so runner finds runner.exe and a
    // trailing .EXE is dropped whatever its case. Other endings are not added: tool does not find
    // tool.cmd. Climbing with ".." is allowed while the result stays inside the release root;
    // "../../outside.exe" lands in the root itself, one step more leaves it. An absolute "/etc"
    // replaces the whole prefix and is refused as well.
    std::string dist, exe;
    std::optional<fs::path> expected;
  } cases[] = {
      {"quorvel-pbf-scheduler.dist", "quorvel-pbf-scheduler.EXE", dist / "quorvel-pbf-scheduler"},
      {"quorvel-pbf-scheduler.dist", "runner", dist / "runner.exe"},
      {"quorvel-pbf-scheduler.dist", "runner.exe", dist / "runner.exe"},
      {"quorvel-pbf-scheduler.dist", "tool.cmd", dist / "tool.cmd"},
      {"quorvel-pbf-scheduler.dist", "tool", std::nullopt},
      {"quorvel-pbf-scheduler.dist", "missing.exe", std::nullopt},
      {"quorvel-pbf-scheduler.dist", "../../outside.exe", root.path() / "outside.exe"},
      {"quorvel-pbf-scheduler.dist", "../../../outside.exe", std::nullopt},
      {"../..", "etc/passwd", std::nullopt},
      {"/etc", "passwd", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::packaged_executable_in(p, c.dist, c.exe), c.expected) << c.dist << " " << c.exe;
  }
}

TEST(PackagedExecutable, StopsAtTheFirstNameOutsideTheRoot) {
  TempDir root;
  fs::create_directories(root.path() / "app");
  fs::create_directories(root.path() / "bin" / "d.dist");
  // "../../.." climbs out of the release root; the next name, "../../...exe",
  // would be a file inside it, but is not tried.
  write_file(root.path() / "...exe", "x");
  auto p = config::compute_paths(root.path() / "app");
  // Asking for the file by its full name succeeds, so the empty result on the next line comes from
  // stopping early and not from a file that is missing.
  EXPECT_EQ(config::packaged_executable_in(p, "d.dist", "../../...exe"), root.path() / "...exe");
  EXPECT_EQ(config::packaged_executable_in(p, "d.dist", "../../.."), std::nullopt);
}

}  // namespace
