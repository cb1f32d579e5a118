// The stage folder, the tolerant JSON reader, the text repair and the two
// writers of the update state record.
#include <gtest/gtest.h>

#include <fstream>

#include "support/update_world.hpp"
#include "update/stage.hpp"

namespace quorvel::update {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::UpdateWorld;

// Sets up small files, folders and environment values, calls the stage functions and reads the
// results back, in several tests from the state record. set_state replaces the whole record, while
// report_progress changes the record of an operation that is already running, so those tests seed
// it with write_state first. progress_callback limits how often such a report is written, which is
// measured here with a replaceable clock. Text is given as escaped bytes or code points where the
// encoding is the point of the case.
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// An empty result means nothing was thrown. Exceptions other than UpdateError pass through and
// fail the test.
std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const UpdateError& e) {
    return e.what();
  }
  return "";
}

TEST(UpdateStage, TheStageFolderIsRefusedWhenMissingOrRedirected) {
  TempDir dir;
  const fs::path real = dir.path() / "real";
  fs::create_directories(real);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* message;
  };
  // A dangling link leads nowhere and counts as missing. A link to a real folder would pass a test
  // that follows links, so it has to be recognised as a link.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}, "Pasta protegida de atualização não foi criada pelo instalador."},
      {"a plain file", [](const fs::path& s) { write_bytes(s, "x"); },
       "Pasta protegida de atualização não foi criada pelo instalador."},
      {"a link to a folder", [&](const fs::path& s) { fs::create_directory_symlink(real, s); }, "Pasta de atualização inválida."},
      {"a dangling link", [&](const fs::path& s) { fs::create_directory_symlink(dir.path() / "gone", s); },
       "Pasta protegida de atualização não foi criada pelo instalador."},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path pd = dir.path() / ("pd" + std::to_string(n++));
    fs::create_directories(pd);
    c.make(pd / STAGE_FOLDER_NAME);
    ScopedEnv env("ProgramData", pd.c_str());
    EXPECT_EQ(refusal_of([] { stage_root(); }), c.message) << c.name;
  }
  {
    ScopedEnv env("ProgramData", "");
    EXPECT_EQ(refusal_of([] { stage_root(); }), "ProgramData não está configurado.");
  }
  {
    ScopedEnv env("ProgramData", nullptr);
    EXPECT_EQ(refusal_of([] { stage_root(); }), "ProgramData não está configurado.");
  }
}

TEST(UpdateStage, JsonFilesAreReadAsUtf8ThenWindows1252ThenLatin1) {
  TempDir dir;
  const fs::path f = dir.path() / "x.json";
  write_bytes(f, "\xEF\xBB\xBF{\"m\": \"a\xC3\xA7\xC3\xA3o\"}");
  EXPECT_EQ(read_update_json(f)["m"], "ação");
  // E7 announces a three-byte sequence in UTF-8, but o is no continuation byte, so that decoding
  // fails and the next encoding is tried.
  write_bytes(f, "{\"m\": \"a\xE7\x80o\"}");  // not UTF-8; 0x80 is the euro sign in Windows-1252
  EXPECT_EQ(read_update_json(f)["m"], "aç€o");
  write_bytes(f, "{\"m\": \"a\xE7\x81\"}");  // 0x81 is unassigned in Windows-1252: Latin-1
  EXPECT_EQ(read_update_json(f)["m"], "aç\xC2\x81");
  write_bytes(f, "{\"m\": ");
  // Bad content and a missing file give different exception types, so a caller can tell them
  // apart.
  EXPECT_THROW(read_update_json(f), ContentError);
  EXPECT_THROW(read_update_json(dir.path() / "none.json"), std::system_error);
}

TEST(UpdateStage, MisDecodedTextIsRepairedOncePerPass) {
  struct Case {
    std::string in, out;
  };
  // ç is C3 A7 in UTF-8; read as Windows-1252 that is U+00C3 U+00A7. Done twice, U+00C3 becomes
  // the bytes C3 83, shown as U+00C3 U+0192, and U+00A7 becomes C2 A7, shown as U+00C2 U+00A7. The
  // last row is the dash E2 80 94, where 80 and 94 turn into U+20AC and U+201D.
  const Case cases[] = {
      {"Atualiza\u00C3\u00A7\u00C3\u00A3o", "Atualização"},                   // once
      {"\u00C3\u0192\u00C2\u00A7", "ç"},                                       // twice over
      {"\u00C3\u0192\u00C2\u00A7\u00C3\u0192\u00C2\u00A3o", "ção"},
      {"\u00C3", "\u00C3"},                                                    // a lone lead stays
      {"texto comum", "texto comum"},
      {"\uFEFFsem marca", "sem marca"},                                        // the BOM goes
      {"\u00E0\u0080\u0080", "\u00E0\u0080\u0080"},                            // an overlong form stays whole
      {"Baixando \u00E2\u20AC\u201D pacote", "Baixando \u2014 pacote"},        // a three-byte unit with class C
  };
  for (const Case& c : cases) EXPECT_EQ(repair_update_text(c.in), c.out) << c.in;
}

TEST(UpdateStage, SetStateWritesTheWholeRecordInItsOrder) {
  UpdateWorld world;
  world.write_state({{"status", "failed"}, {"velho", 1}});
  set_state("applying", "Atualiza\u00C3\u00A7\u00C3\u00A3o", "7.2.0", {{"operation_id", "ab"}, {"version", "9.9.9"}});
  auto s = world.state();
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "message", "version", "updated_at", "operation_id",
                                            "maintenance_required"}));
  EXPECT_EQ(s["message"], "Atualização");
  EXPECT_EQ(s["version"], "9.9.9");  // a detail of that name replaces it in place
  EXPECT_EQ(s["maintenance_required"], true);
  EXPECT_TRUE(parse_timestamp(s["updated_at"].get<std::string>()).has_value());
  // A value in the details wins over the true that this status gets by default.
  set_state("applying", "m", "7.2.0", {{"maintenance_required", false}});
  EXPECT_EQ(world.state()["maintenance_required"], false);
  // No partial or temporary file stays beside the record.
  int files = 0;
  for (const auto& e : fs::directory_iterator(world.stage())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);
}

TEST(UpdateStage, ProgressTouchesOnlyARunningOperation) {
  UpdateWorld world;
  report_progress("extract", "x", 1, 2);  // no record: nothing written
  EXPECT_FALSE(fs::exists(world.stage() / "state.json"));
  world.write_state({{"status", "ready"}});
  report_progress("extract", "x", 1, 2);
  EXPECT_EQ(world.state(), (testing::ujson{{"status", "ready"}}));

  world.write_state({{"status", "applying"}, {"operation_id", "op"}, {"phase", "verify_archive"},
                     {"phase_started_at", "antes"}, {"progress", {{"completed", 1}}}});
  // The phase is the one already in the record, so its start time stays while the progress is
  // replaced.
  report_progress("verify_archive", "Conferindo", 5, 10);
  auto s = world.state();
  EXPECT_EQ(s["phase_started_at"], "antes");
  EXPECT_EQ(s["progress"], (testing::ujson{{"completed", 5}, {"total", 10}, {"unit", "bytes"}}));
  EXPECT_EQ(s["maintenance_required"], false);
  EXPECT_EQ(s["operation_id"], "op");
  // A new phase gets a new start time. Without a total the old progress is removed, even though a
  // completed count is given. The maintenance flag follows the phase and goes back to false at
  // schedule.
  report_progress("stop_services", "Parando", 1, std::nullopt);
  s = world.state();
  EXPECT_NE(s["phase_started_at"], "antes");
  EXPECT_FALSE(s.contains("progress"));
  EXPECT_EQ(s["maintenance_required"], true);
  report_progress("schedule", "Agendando");
  EXPECT_EQ(world.state()["maintenance_required"], false);

  world.write_state({{"status", "downloading"}, {"phase", "download"}});
  report_progress("download", "Baixando", 1, 2);
  EXPECT_FALSE(world.state().contains("maintenance_required"));
}

TEST(UpdateStage, TheReportingFunctionWritesTwiceASecondAndAlwaysTheEnd) {
  UpdateWorld world;
  double now = 1000.0;
  detail::set_progress_clock([&] { return now; });
  world.write_state({{"status", "downloading"}, {"phase", "download"}});
  auto report = progress_callback("download", "Baixando");
  int writes = 0;
  auto stamp = [&] { return world.state()["progress"]; };
  testing::ujson last;
  // 100 steps of 0.002 s make 0.2 s, less than the half second between writes, so of these reports
  // just the first is written. The final one is written regardless of the clock, which gives 2.
  // Counting changes of the record works because each report carries a different completed value.
  for (int i = 0; i < 100; ++i) {
    now += 0.002;
    report(i, 100);
    if (stamp() != last) ++writes, last = stamp();
  }
  report(100, 100);
  if (stamp() != last) ++writes;
  // The clock refers to the local `now`, so it has to be put back before the test returns.
  detail::set_progress_clock(nullptr);
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(world.state()["progress"]["completed"], 100);
}

TEST(UpdateStage, TimestampsHaveMicrosecondsOnlyWhenNotZero) {
  using namespace std::chrono;
  const auto t = system_clock::time_point(seconds(1747058587));
  EXPECT_EQ(format_timestamp(t), "2025-05-12T14:03:07+00:00");
  EXPECT_EQ(format_timestamp(t + microseconds(512034)), "2025-05-12T14:03:07.512034+00:00");
  EXPECT_EQ(parse_timestamp("2025-05-12T14:03:07Z"), t);
  EXPECT_EQ(parse_timestamp("2025-05-12T17:03:07+03:00"), t);
  // The seventh digit is cut off and not rounded: .5120349 gives 512034 microseconds, not 512035.
  // A time without an offset is refused, as it doesn't fix an instant.
  EXPECT_EQ(parse_timestamp("2025-05-12T14:03:07.5120349+00:00"), t + microseconds(512034));
  EXPECT_FALSE(parse_timestamp("2025-05-12T14:03:07").has_value());
  EXPECT_FALSE(parse_timestamp("amanhã").has_value());
}

}  // namespace
}  // namespace quorvel::update
