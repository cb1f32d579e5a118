/*
 * Checks how the program finds its folders: the packaged layout, the paths derived from it or from
 * the environment, the folder holding pages and browser files, and the sibling programs. Tests
 * build trees in temporary folders and compare the returned paths with them. Computed paths are a
 * snapshot, so a test that changes a variable or adds a folder computes them again. The lookup of
 * sibling programs takes such a snapshot and refuses whatever lies outside its release root.
 */
#include "config/paths.hpp"

#include <gtest/gtest.h>

#include "config/bootstrap.hpp"
#include "file_util.hpp"
#include "support/startup_env.hpp"
#include "support/pg_test.hpp"

namespace {

namespace fs = std::filesystem;
namespace config = quorvel::config;
using quorvel::testing::StartupEnv;
using quorvel::testing::TempDir;
using quorvel::testing::files::write_file;

// --- packaged layout ---------------------------------------------------------------

TEST(PackagedLayout, RecognisedOnlyWithDistInsideBinAndAnAppFolder) {
  // Three things must hold together: a program directly in a folder ending in .dist, that folder
  // inside bin in any letter case, and an app folder beside bin. Each of the last five rows breaks
  // one of them.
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
    // The program file is really created, so a refusal is due to the layout and not to a missing
    // file.
    const fs::path program = root.path() / c.program;
    write_file(program, "x");
    if (c.make_app) fs::create_directories(root.path() / "app");
    auto app = config::packaged_app_dir_for(program);
    EXPECT_EQ(app.has_value(), c.packaged) << c.program;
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
  // Placed in an unrelated temporary folder, so the layout is recognisable only from the link's
  // target.
  fs::create_symlink(real, elsewhere.path() / "quorvel-web");
  EXPECT_EQ(config::packaged_app_dir_for(elsewhere.path() / "quorvel-web"), root.path() / "app");
  // A bare name that is not in the current folder falls through to the next candidate.
  EXPECT_EQ(config::first_packaged_app_dir({"quorvel-web-not-here", real}), root.path() / "app");
  EXPECT_EQ(config::first_packaged_app_dir({"quorvel-web-not-here"}), std::nullopt);
  EXPECT_EQ(config::packaged_app_dir_for(""), std::nullopt);
}

// --- path constants ------------------------------------------------------------------

TEST(PathConstants, PackagedLayoutIgnoresTheEnvironmentForTheConfigFile) {
  StartupEnv env;
  TempDir root;
  fs::create_directories(root.path() / "app");
  // Decoy values: had the packaged run read either variable, a path under /elsewhere would appear
  // below.
  StartupEnv::set("QUORVEL_SV_DB_CONFIG", "/elsewhere/variaveis.json");
  StartupEnv::set("QUORVEL_APP_BASE_DIR", "/elsewhere");
  auto p = config::compute_paths(root.path() / "app");
  ASSERT_TRUE(p.packaged_app_dir.has_value());
  EXPECT_EQ(*p.packaged_app_dir, root.path() / "app");
  EXPECT_EQ(p.base_dir, root.path() / "app");
  // One level above app, which leaves room for bin beside it.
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
  // Written with a detour through a folder that does not exist, to show that the base folder is
  // normalised.
  StartupEnv::set("QUORVEL_APP_BASE_DIR", (base.path() / "x" / "..").string());
  auto p = config::compute_paths(std::nullopt);
  EXPECT_FALSE(p.packaged_app_dir.has_value());
  EXPECT_EQ(p.base_dir, base.path());
  EXPECT_EQ(p.release_root, base.path());
  EXPECT_EQ(p.config_dir, base.path() / "config");
  EXPECT_EQ(p.db_config_path, base.path() / "config" / "variaveis.json");
  // The file path from the environment replaces the default under config, but moves no other
  // folder.
  StartupEnv::set("QUORVEL_SV_DB_CONFIG", "rel/v.json");
  EXPECT_EQ(config::compute_paths(std::nullopt).db_config_path, fs::path("rel/v.json"));  // as given
  EXPECT_FALSE(config::packaged_executable_in(p, "quorvel-carga-scheduler.dist", "quorvel-carga-scheduler.exe"));

  // Last choice for the base folder once the variable is gone.
  StartupEnv::unset("QUORVEL_APP_BASE_DIR");
  EXPECT_EQ(config::compute_paths(std::nullopt).base_dir, quorvel::config::source_base_dir());
}

TEST(PathConstants, AnInstallationFolderOfItsOwnKeepsTheProgramsPagesAndBrowserFiles) {
  StartupEnv env;
  TempDir base;  // config/ and runtime/ only, as scripts/run's own installation folder
  fs::create_directories(base.path() / "config");
  fs::create_directories(base.path() / "runtime");
  // This base folder has neither templates nor public, so those two paths must come from the
  // program's files while config and runtime stay with the installation.
  StartupEnv::set("QUORVEL_APP_BASE_DIR", base.path().string());
  auto p = config::compute_paths(std::nullopt);
  EXPECT_EQ(p.base_dir, base.path());
  EXPECT_EQ(p.config_dir, base.path() / "config");
  EXPECT_EQ(p.runtime_dir, base.path() / "runtime");
  EXPECT_EQ(p.templates_dir, config::program_files_root() / "templates");
  EXPECT_EQ(p.public_dir, config::program_files_root() / "public");
  // This test program lies in the build folder of the tree whose pages it tests.
  EXPECT_TRUE(fs::is_regular_file(p.templates_dir / "login.html")) << p.templates_dir;
  EXPECT_TRUE(fs::is_directory(p.public_dir / "css")) << p.public_dir;

  // One that carries pages and files of its own (both folders) serves those.
  fs::create_directories(base.path() / "templates");
  // Both folders have to exist before the installation's own are used.
  fs::create_directories(base.path() / "public");
  // The earlier result does not notice folders created later, hence the second computation.
  p = config::compute_paths(std::nullopt);
  EXPECT_EQ(p.templates_dir, base.path() / "templates");
  EXPECT_EQ(p.public_dir, base.path() / "public");
}

TEST(ProgramFiles, TheNearestFolderAboveTheProgramWithTemplatesAndPublic) {
  // Both folders must lie side by side in the same parent. With a pair in the root and another in
  // build, a program in build/bin gets build, because the search goes upwards and stops at the
  // nearest. A pair split between the root and build does not count.
  struct Case {
    std::vector<const char*> folders;  // made under the root
    const char* program;               // relative to the root
    std::optional<const char*> found;  // relative to the root; "" is the root itself
  } cases[] = {
      {{"templates", "public"}, "build/bin/quorvel-web", ""},
      {{"templates", "public"}, "quorvel-web", ""},
      {{"templates", "public", "build/templates", "build/public"}, "build/bin/quorvel-web", "build"},
      {{"templates"}, "build/bin/quorvel-web", std::nullopt},
      {{"public"}, "build/bin/quorvel-web", std::nullopt},
      {{"templates", "build/public"}, "build/bin/quorvel-web", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir root;
    for (const char* f : c.folders) fs::create_directories(root.path() / f);
    const fs::path program = root.path() / c.program;
    write_file(program, "x");
    const auto found = config::program_files_root_for(program);
    // Folders above the root (the temporary folder's parents) hold no such pair.
    std::optional<fs::path> expected;
    // The first star unwraps the optional, the second reads the first character, which is zero for
    // an empty text. That case is handled apart because joining an empty path adds a trailing
    // separator, and the result would no longer equal the root.
    if (c.found) expected = **c.found ? root.path() / *c.found : root.path();
    EXPECT_EQ(found, expected) << c.program;
  }
  // An empty program path gives no answer rather than a search from the current folder.
  EXPECT_EQ(config::program_files_root_for(""), std::nullopt);
}

// --- sibling programs ----------------------------------------------------------------

TEST(PackagedExecutable, CandidateNamesAndTheReleaseRoot) {
  TempDir root;
  fs::create_directories(root.path() / "app");
  const fs::path dist = root.path() / "bin" / "quorvel-pbf-scheduler.dist";
  // Stored without an ending, so the first case finds it only after .EXE has been removed from the
  // name.
  write_file(dist / "quorvel-pbf-scheduler", "x");
  write_file(dist / "runner.exe", "x");
  write_file(dist / "tool.cmd", "x");
  // Lies in the release root but outside bin, to show that the limit is the root and not the .dist
  // folder.
  write_file(root.path() / "outside.exe", "x");
  auto p = config::compute_paths(root.path() / "app");

  // From bin/quorvel-pbf-scheduler.dist two steps up reach the release root and are accepted;
  // three leave it and give nothing. The .dist argument is held to the same limit, so neither
  // "../.." nor an absolute folder gets through, even if the file exists.
  struct Case {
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
  // Control check: the same file is found when named outright, which shows that it exists and lies
  // within the limit. Asking for "../../.." must still give nothing, although adding .exe would
  // lead to this very file.
  EXPECT_EQ(config::packaged_executable_in(p, "d.dist", "../../...exe"), root.path() / "...exe");
  EXPECT_EQ(config::packaged_executable_in(p, "d.dist", "../../.."), std::nullopt);
}

}  // namespace
