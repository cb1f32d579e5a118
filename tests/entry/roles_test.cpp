/*
 * Starts each role through run_main inside the test process, with recording functions in place of
 * the real services, and checks the exit status, the two output streams and the environment left
 * behind. The command line decides which function runs: run turns it into argc and argv, and the
 * Recorder behind the services keeps counts and the last options for the checks. The environment
 * and the configuration paths belong to the whole process, so the fixtures set them before each
 * test and later steps of a test see what earlier runs published. The last group calls the wait
 * for the initial setup directly and compares its exact output.
 */
#include "entry/roles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "config/installation.hpp"
#include "support/startup_env.hpp"
#include "support/pg_test.hpp"

namespace {

// Kept out of line so that it has a stack frame of its own, whose name WebRoleFailures looks for
// in the trace. Being noreturn, it can end a lambda that returns int without a return statement.
[[noreturn, gnu::noinline]] void worker_falhou() { throw std::runtime_error("worker sem banco"); }

namespace fs = std::filesystem;
namespace web = quorvel::entry;
using quorvel::testing::StartupEnv;
using quorvel::testing::TempDir;

// --- roles --------------------------------------------------------------------------

TEST(ServiceName, FromTheProgramFileName) {
  // Only the last extension is dropped: "quorvel-web.old.exe" leaves "quorvel-web.old", which is
  // no role. The underscore form is accepted for the web role but not for the load or messaging
  // roles, and the stem in the message is in lower case, accented letters included.
  struct Case {
    const char* program;
    const char* role;  // nullptr: unknown, with the stem in the message
    const char* stem;
  } cases[] = {
      {"/opt/q/bin/quorvel-web", "quorvel-web", nullptr},
      {"QUORVEL-WEB.EXE", "quorvel-web", nullptr},
      {"quorvel_web.exe", "quorvel-web", nullptr},
      {"./quorvel-carga", "quorvel-carga", nullptr},
      {"Quorvel-WhatsApp.exe", "quorvel-whatsapp", nullptr},
      {"quorvel-web/", "quorvel-web", nullptr},
      {"quorvel_carga.exe", nullptr, "quorvel_carga"},
      {"quorvel-web.old.exe", nullptr, "quorvel-web.old"},
      {"quorvel_whatsapp", nullptr, "quorvel_whatsapp"},
      {"QUORVEL-WÉB", nullptr, "quorvel-wéb"},
      {"quorvel-web.", nullptr, "quorvel-web."},
      {".quorvel-web", nullptr, ".quorvel-web"},
  };
  for (const auto& c : cases) {
    if (c.role) {
      EXPECT_EQ(web::service_name(std::string(c.program)), c.role) << c.program;
      continue;
    }
    try {
      web::service_name(std::string(c.program));
      // Reached only when the call above returns, so a name accepted by mistake fails here instead
      // of passing unnoticed.
      ADD_FAILURE() << c.program << " was accepted";
    } catch (const web::UnknownServiceError& e) {
      EXPECT_EQ(e.what(), std::string("Executavel de servico desconhecido: ") + c.stem);
    }
  }
}

// --- roles run in process with recording services -----------------------------------

struct Recorder {
  int serve_calls = 0, carga_calls = 0, whatsapp_calls = 0, migrate_calls = 0;
  // Written by both serve and carga, so a check on it should go with one on the matching call
  // count.
  quorvel::http::ServeOptions last;
  bool factory_given = false;
  int whatsapp_status = 0;

  // The functions capture this, so the Recorder must outlive the services it hands out and stay
  // where it is while they are used.
  web::Services services() {
    web::Services s;
    s.serve = [this](const quorvel::http::ServeOptions& o, const quorvel::http::AppFactory& f) {
      ++serve_calls;
      last = o;
      factory_given = static_cast<bool>(f);
      return 0;
    };
    // A null application is enough, because the recording serve only tests whether the factory is
    // set and does not call it.
    s.web_app = [] { return std::shared_ptr<quorvel::http::Application>(); };
    s.carga = [this](const quorvel::http::ServeOptions& o) {
      ++carga_calls;
      last = o;
      return 0;
    };
    // Reads whatsapp_status when it is called, so a test may set the status before or after taking
    // the services.
    s.whatsapp = [this] {
      ++whatsapp_calls;
      return whatsapp_status;
    };
    s.migrate_only = [this] {
      ++migrate_calls;
      return 0;
    };
    s.setup_poll_interval = std::chrono::milliseconds(10);
    return s;
  }
};

// Runs run_main with the given command line, capturing both streams.
struct RunResult {
  int status;
  std::string out, err;
};
// run_main takes writable char pointers, so the words are copied into storage and ptrs points into
// those copies; storage must not change after that. The closing null follows the argv convention
// and is not counted: two words give argc 2 and three pointers.
RunResult run(const std::vector<std::string>& argv, const web::Services& services) {
  std::vector<std::string> storage = argv;
  std::vector<char*> ptrs;
  for (auto& s : storage) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = web::run_main(static_cast<int>(storage.size()), ptrs.data(), services);
  RunResult r{status, ::testing::internal::GetCapturedStdout(), ::testing::internal::GetCapturedStderr()};
  return r;
}

class Entry : public ::testing::Test {
protected:
  StartupEnv env;
  TempDir base;
  Recorder rec;
  quorvel::config::Paths saved_paths;
  void SetUp() override {
    // Starting a role can change the process-wide paths, so they are saved here for TearDown to
    // put back; otherwise a later test would see this test's temporary folder.
    saved_paths = quorvel::config::paths();
    StartupEnv::set("QUORVEL_V2_APP_BASE_DIR", base.path().string());
    // Fixes the width, so that text wrapped to COLUMNS does not depend on the terminal the tests
    // run in.
    StartupEnv::set("COLUMNS", "80");
  }
  void TearDown() override { quorvel::config::override_paths(saved_paths); }
};

// Status 1 is an unknown program name and 2 a refused command line. The messaging role has no such
// refusal: with a second word after "--preflight" it simply starts its worker.
TEST_F(Entry, PreflightOnlyAsTheSingleArgument) {
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string out;
    std::string err_part;
    int whatsapp_calls;
  } cases[] = {
      {{"/x/quorvel-web", "--preflight"}, 0, "quorvel-web ready\n", "", 0},
      {{"C/quorvel_web.exe", "--preflight"}, 0, "quorvel-web ready\n", "", 0},
      {{"quorvel-carga", "--preflight"}, 0, "quorvel-carga ready\n", "", 0},
      {{"QUORVEL-WHATSAPP.EXE", "--preflight"}, 0, "quorvel-whatsapp ready\n", "", 0},
      {{"quorvel_carga.exe", "--preflight"}, 1, "", "Executavel de servico desconhecido: quorvel_carga\n", 0},
      {{"quorvel-web.old.exe"}, 1, "", "Executavel de servico desconhecido: quorvel-web.old\n", 0},
      {{"quorvel-web", "--preflight", "--port", "9000"}, 2, "", "unrecognized arguments: --preflight", 0},
      {{"quorvel-carga", "--preflight", "--preflight"}, 2, "", "unrecognized arguments: --preflight --preflight", 0},
      {{"quorvel-whatsapp", "--preflight", "x"}, 0, "", "", 1},
  };
  for (const auto& c : cases) {
    // A new Recorder for each row keeps the counts from adding up across rows.
    Recorder local;
    auto r = run(c.argv, local.services());
    EXPECT_EQ(r.status, c.status) << c.argv[0];
    EXPECT_EQ(r.out, c.out) << c.argv[0];
    if (c.err_part.empty()) {
      EXPECT_EQ(r.err, "") << c.argv[0];
    } else {
      EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    }
    EXPECT_EQ(local.whatsapp_calls, c.whatsapp_calls);
    EXPECT_EQ(local.serve_calls + local.carga_calls, 0);
    // Neither a preflight nor a refused start touches the environment.
    if (c.whatsapp_calls == 0) {
      // The environment is shared by the rows, so the one row that starts a role stands last; a
      // base folder published by it would break this check for the rows after it.
      EXPECT_EQ(StartupEnv::get("QUORVEL_APP_BASE_DIR"), "<absent>") << c.argv[0];
    }
  }
}

TEST_F(Entry, SchedulerRolesTakeTheirCommandLineAsItIs) {
  // "--preflight" is no installation check for the programs the load worker
  // starts: the load worker runs (it ignores every word) and the runners
  // get the whole command line to parse.
  for (const char* program : {"quorvel-carga-scheduler", "quorvel-orvalis-scheduler", "quorvel-pbf-scheduler",
                              "quorvel-producao-scheduler"}) {
    int worker_calls = 0;
    std::vector<std::string> seen;
    web::Services s = rec.services();
    // The load worker's function has no parameters, so the command line cannot reach it. Its
    // status 7 differs from the runners' 2, which shows whose status came back.
    s.carga_scheduler = [&] {
      ++worker_calls;
      return 7;
    };
    const auto runner = [&](int argc, char** argv) {
      for (int i = 0; i < argc; ++i) seen.emplace_back(argv[i]);
      return 2;
    };
    s.orvalis_scheduler = runner;
    s.pbf_scheduler = runner;
    s.producao_scheduler = runner;
    const auto r = run({program, "--preflight"}, s);
    EXPECT_EQ(r.out.find("ready"), std::string::npos) << program << ": " << r.out;
    if (std::string(program) == "quorvel-carga-scheduler") {
      EXPECT_EQ(r.status, 7) << program;
      EXPECT_EQ(worker_calls, 1) << program;
      EXPECT_TRUE(seen.empty()) << program;
    } else {
      EXPECT_EQ(r.status, 2) << program;
      EXPECT_EQ(worker_calls, 0) << program;
      // The program name is still the first word, as a parser of argv expects.
      EXPECT_EQ(seen, (std::vector<std::string>{program, "--preflight"})) << program;
    }
  }
}

// The worker count is held between 1 and 16: "-3" gives 1, "40" gives 16, and "5" and "16" pass
// unchanged.
TEST_F(Entry, WebRoleClampsWorkersAndServesWithoutAccessLog) {
  struct Case {
    const char* workers;
    int expected;
  } cases[] = {{"0", 1}, {"-3", 1}, {"40", 16}, {"5", 5}, {"16", 16}};
  for (const auto& c : cases) {
    Recorder local;
    auto r = run({"quorvel-web", "--host", "0.0.0.0", "--port", "9010", "--workers", c.workers, "--log-level", "debug"},
                 local.services());
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(local.serve_calls, 1);
    EXPECT_EQ(local.last.workers, c.expected) << c.workers;
    EXPECT_EQ(local.last.host, "0.0.0.0");
    EXPECT_EQ(local.last.port, 9010);
    EXPECT_EQ(local.last.log_level, "debug");
    EXPECT_FALSE(local.last.access_log);
    EXPECT_TRUE(local.factory_given);
  }
  // Path preparation published the base folder and ran the bootstrap.
  EXPECT_EQ(StartupEnv::get("QUORVEL_APP_BASE_DIR"), base.path().string());
  EXPECT_EQ(StartupEnv::get("QUORVEL_V2_APP_BASE_DIR"), base.path().string());
  // The command line asked for port 9010, yet the variable holds 8200: the --port option is not
  // written back to the environment.
  EXPECT_EQ(StartupEnv::get("QUORVEL_WEB_PORT"), "8200");
  EXPECT_EQ(StartupEnv::get("QUORVEL_PRODUCT_GENERATION"), "v2");
}

TEST_F(Entry, WebRoleFailures) {
  auto serve_fails = rec.services();
  serve_fails.serve = [](const quorvel::http::ServeOptions&, const quorvel::http::AppFactory&) { return 1; };
  EXPECT_EQ(run({"quorvel-web"}, serve_fails).status, 1);

  auto throws = rec.services();
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // does not fit a function returning int.
  throws.serve = [](const quorvel::http::ServeOptions&, const quorvel::http::AppFactory&) -> int {
    throw std::runtime_error("falhou ao carregar");
  };
  auto r = run({"quorvel-web"}, throws);
  EXPECT_EQ(r.status, 1);
  // A search from the end limited to position 0 finds the text only at the very start, so nothing
  // may be printed before the closing line.
  EXPECT_EQ(r.err.rfind("quorvel-web encerrado: falha inesperada (falhou ao carregar)\nTraceback (most recent call "
                        "first):\n  at ",
                        0),
            0u)
      << r.err;

  // What escapes a program of no known cause is written in its line, then with its trace.
  auto worker_throws = rec.services();
  worker_throws.carga_scheduler = []() -> int { worker_falhou(); };
  r = run({"quorvel-carga-scheduler"}, worker_throws);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("quorvel-carga-scheduler encerrado: falha inesperada (worker sem banco)\nTraceback (most "
                        "recent call first):\n  at ",
                        0),
            0u)
      << r.err;
  EXPECT_NE(r.err.find("worker_falhou"), std::string::npos) << r.err;
  const std::string tail = "\nstd::runtime_error: worker sem banco\n";
  // The min keeps the start from going below zero when the output is shorter than the tail: with
  // 10 characters it is 10 - 10 = 0, and the whole output is compared and shown.
  EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), tail.size())), tail) << r.err;

  // The runs above have already prepared the paths, so the check for "<absent>" below needs this
  // new environment.
  StartupEnv fresh;
  // An unreadable port in the environment stops the start even though --port gives a good one.
  StartupEnv::set("QUORVEL_V2_WEB_PORT", "abc");
  r = run({"quorvel-web", "--port", "9000"}, rec.services());
  EXPECT_EQ(r.status, 1);
  // The earlier runs replaced serve with their own functions, so the count in rec is still zero
  // unless this last run reached the server.
  EXPECT_EQ(rec.serve_calls, 0);
  EXPECT_EQ(StartupEnv::get("QUORVEL_APP_BASE_DIR"), "<absent>");  // failed before path preparation
}

TEST_F(Entry, MigrateOnlyRunsInsteadOfTheServer) {
  auto r = run({"quorvel-web", "--migrate-only", "--port", "9000"}, rec.services());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(rec.migrate_calls, 1);
  EXPECT_EQ(rec.serve_calls, 0);
  EXPECT_EQ(StartupEnv::get("QUORVEL_APP_BASE_DIR"), base.path().string());

  r = run({"quorvel-web", "--migrate-only", "--preflight"}, rec.services());
  EXPECT_EQ(r.status, 2);
  // Still 1 from the first run: the command line is refused before any migration starts.
  EXPECT_EQ(rec.migrate_calls, 1);
}

TEST_F(Entry, CargaRoleSetsItsModeOnlyWhenAbsent) {
  auto r = run({"quorvel-carga", "--port", "8301"}, rec.services());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(StartupEnv::get("ORVALIS_APP_MODE"), "scheduler");
  ASSERT_EQ(rec.carga_calls, 1);
  EXPECT_EQ(rec.last.port, 8301);
  EXPECT_EQ(rec.last.workers, 1);
  EXPECT_TRUE(rec.last.access_log);

  // Set but empty counts as present, so the role leaves it alone instead of writing "scheduler".
  StartupEnv::set("ORVALIS_APP_MODE", "");
  run({"quorvel-carga"}, rec.services());
  EXPECT_EQ(StartupEnv::get("ORVALIS_APP_MODE"), "");

  auto none = rec.services();
  // Calling an empty std::function would throw, so the role has to test for it and end with its
  // own message.
  none.carga = nullptr;
  r = run({"quorvel-carga"}, none);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Servico de carga indisponivel nesta versao.\n");
}

TEST_F(Entry, MessagingWorkerStatusIsTheRoleStatus) {
  rec.whatsapp_status = 3;
  auto r = run({"quorvel-whatsapp", "--anything"}, rec.services());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(rec.whatsapp_calls, 1);
  // Outside the packaged layout nobody waits, even without a configuration file.
  EXPECT_FALSE(fs::exists(base.path() / "config" / "variaveis.json"));
}

TEST_F(Entry, BaseFolderFromTheEnvironmentIsExpandedAndWrittenBack) {
  StartupEnv::set("HOME", base.path().string());
  // Both the tilde and the ".." are resolved, giving the inst folder under HOME, although the test
  // never creates that folder.
  StartupEnv::set("QUORVEL_V2_APP_BASE_DIR", "~/inst/../inst");
  EXPECT_EQ(web::base_dir(), base.path() / "inst");
  EXPECT_EQ(web::prepare_paths(), base.path() / "inst");
  EXPECT_EQ(StartupEnv::get("QUORVEL_V2_APP_BASE_DIR"), (base.path() / "inst").string());
  EXPECT_EQ(StartupEnv::get("QUORVEL_APP_BASE_DIR"), (base.path() / "inst").string());

  StartupEnv::unset("QUORVEL_V2_APP_BASE_DIR");
  // Two folders above the program's own folder: the tree the test program was built in.
  EXPECT_EQ(web::base_dir(), quorvel::config::program_file().parent_path().parent_path().parent_path());
}

// --- the wait for the initial setup ---------------------------------------------------

class SetupWait : public ::testing::Test {
protected:
  StartupEnv env;
  TempDir dir;
  // Built from dir, so it must stay declared after it; members are initialized in the order of
  // declaration.
  fs::path config = dir.path() / "config" / "variaveis.json";
  void SetUp() override {
    StartupEnv::set("QUORVEL_SV_DB_CONFIG", config.string());
    StartupEnv::set("QUORVEL_WAIT_FOR_INITIAL_SETUP", "1");
  }
  std::string wait_output(bool packaged) {
    ::testing::internal::CaptureStdout();
    web::wait_for_initial_setup("quorvel-carga", packaged, std::chrono::milliseconds(10));
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(SetupWait, ReturnsAtOnceWhenThereIsNothingToWaitFor) {
  EXPECT_EQ(wait_output(false), "");  // outside the packaged layout
  // The value is trimmed and compared without regard to case, as " Off " shows.
  for (const char* off : {"0", "false", "no", " Off ", "OFF", "No"}) {
    StartupEnv::set("QUORVEL_WAIT_FOR_INITIAL_SETUP", off);
    EXPECT_EQ(wait_output(true), "") << off;
  }
  StartupEnv::set("QUORVEL_WAIT_FOR_INITIAL_SETUP", "1");
  // The blank value does not fall back to the older variable, whose file does not exist yet and
  // would keep this call waiting.
  StartupEnv::set("QUORVEL_V2_DB_CONFIG", "   ");  // chosen first, then blank after trimming
  EXPECT_EQ(wait_output(true), "");
  StartupEnv::unset("QUORVEL_V2_DB_CONFIG");
  fs::create_directories(config.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // wait looks for it.
  std::ofstream(config) << "{}";
  EXPECT_EQ(wait_output(true), "");  // the file is already there: no line
}

TEST_F(SetupWait, AFolderKeepsTheWaitGoingUntilTheFileExists) {
  fs::create_directories(config);  // a folder at the configuration path
  // The 150 ms cover many polls of 10 ms, so the wait meets the folder first, and the exact output
  // below shows that its line is printed once and not at each poll.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The folder has to go first, since a file cannot be opened for writing at a path that is a
    // folder.
    fs::remove(config);
    std::ofstream(config) << "{}";
  });
  const std::string out = wait_output(true);
  writer.join();
  EXPECT_EQ(out, "Aguardando configuracao inicial em " + config.string() +
                     "...\nConfiguracao inicial encontrada; iniciando quorvel-carga.\n");
}

TEST_F(SetupWait, TheV2PathWinsAndATildeIsExpanded) {
  StartupEnv::set("HOME", dir.path().string());
  // The blanks around the path are trimmed before the tilde is expanded, so this names v2.json in
  // the temporary folder.
  StartupEnv::set("QUORVEL_V2_DB_CONFIG", " ~/v2.json ");
  std::ofstream(dir.path() / "v2.json") << "{}";
  EXPECT_EQ(wait_output(true), "");  // the older path (missing) is not consulted
}

}  // namespace
