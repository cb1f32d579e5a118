// The closes a logout kept while the own database could not be written, as
// two processes of one installation see them (two stores of one folder): the
// one that kept a close and any other refuse it until its row is written,
// through an owner-only file of digests that goes once nothing is kept, and
// through the table the program's processes share, which alone keeps every
// one of them refusing it when the folder cannot be used (said once); two
// processes keeping closes at once lose none of them in the file; a shared
// table with no slot left refuses every session until its close is written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "auth/kept_closes.hpp"
#include "auth/shared_closes.hpp"
#include "platform/digest.hpp"
#include "support/log_capture.hpp"
#include "support/pg_test.hpp"

namespace fs = std::filesystem;
using quorvel::auth::KeptCloses;
using quorvel::auth::SharedCloses;

namespace {

const std::string kHer(64, 'a');
const std::string kHis(64, 'b');

std::string file_text(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(KeptCloses, EveryProcessOfTheFolderRefusesTheCloseUntilItsRowIsWritten) {
  quorvel::testing::TempDir base;
  const fs::path folder = base.path() / "runtime";  // made on the first close kept
  const fs::path file = folder / quorvel::auth::KEPT_CLOSES_FILE;
  KeptCloses first(folder), second(folder);
  EXPECT_FALSE(second.kept(kHer));

  first.keep(kHer);
  second.keep(kHis);
  // One digest a line, nothing else, the owner's only.
  EXPECT_EQ(file_text(file), kHer + "\n" + kHis + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(second.kept(kHer));
  EXPECT_TRUE(first.kept(kHis));
  EXPECT_TRUE(KeptCloses(folder).kept(kHer));  // the next start
  EXPECT_EQ(first.all(), (std::set<std::string>{kHer, kHis}));

  // Her row written by the second: no process refuses it from the file again.
  second.forget({kHer});
  EXPECT_EQ(file_text(file), kHis + "\n");
  EXPECT_FALSE(KeptCloses(folder).kept(kHer));
  first.forget(first.all());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(KeptCloses(folder).kept(kHis));
}

TEST(KeptCloses, AFolderThatCannotBeWrittenKeepsTheCloseInTheProcessAndSaysSoOnce) {
  quorvel::testing::TempDir base;
  std::ofstream(base.path() / "runtime") << "not a folder";
  const fs::path folder = base.path() / "runtime";
  quorvel::testing::LogCapture log(spdlog::default_logger());
  KeptCloses here(folder);

  here.keep(kHer);
  here.keep(kHis);
  EXPECT_TRUE(here.kept(kHer));
  EXPECT_TRUE(here.kept(kHis));
  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].rfind("warning|Sessoes encerradas sem o banco guardadas so na memoria dos processos do "
                             "programa: " +
                                 (folder / quorvel::auth::KEPT_CLOSES_FILE).string() + " nao pode ser usado\n",
                             0),
            0u)
      << entries[0];

  here.forget({kHer});
  EXPECT_FALSE(here.kept(kHer));
  EXPECT_EQ(here.all(), std::set<std::string>{kHis});
  EXPECT_EQ(log.entries().size(), 1u);
  EXPECT_FALSE(KeptCloses(folder).kept(kHis));  // another process knows nothing of it
}

// Runs `work` in a child process (forked: it shares what the test made
// before, the shared table included) and answers its exit status.
template <typename Work>
pid_t in_a_process(const Work& work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int status = 1;
    try {
      status = work() ? 0 : 1;
    } catch (...) {
    }
    ::_exit(status);
  }
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A folder that cannot be used: the close another process keeps is refused
// here all the same, through the table they share, until its row is written.
TEST(KeptCloses, AFolderThatCannotBeUsedStillHasEveryProcessRefuseTheClose) {
  quorvel::testing::TempDir base;
  std::ofstream(base.path() / "runtime") << "not a folder";
  const fs::path folder = base.path() / "runtime";
  SharedCloses& table = SharedCloses::create();
  KeptCloses here(folder, &table);

  ASSERT_EQ(exit_status(in_a_process([&] {
              KeptCloses there(folder, &table);
              there.keep(kHer);
              return there.kept(kHer);
            })),
            0);
  EXPECT_TRUE(here.kept(kHer));
  EXPECT_FALSE(here.kept(kHis));
  EXPECT_EQ(here.all(), std::set<std::string>{kHer});
  here.forget({kHer});  // her row written here
  EXPECT_FALSE(here.kept(kHer));
  EXPECT_FALSE(KeptCloses(folder, &table).kept(kHer));
}

// Two processes keeping closes at once, each under the file's lock: the
// file holds every close of both.
TEST(KeptCloses, TwoProcessesKeepingClosesAtOnceLoseNone) {
  quorvel::testing::TempDir base;
  const fs::path folder = base.path() / "runtime";
  constexpr int kEach = 150;
  const auto digest = [](int process, int n) {
    return quorvel::digest::sha256_hex(std::to_string(process) + ":" + std::to_string(n));
  };
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> keepers;
  for (int process = 0; process < 2; ++process) {
    keepers.push_back(in_a_process([&, process] {
      ::close(go[1]);
      char byte;
      if (::read(go[0], &byte, 1) != 0) return false;  // both start when the pipe closes
      KeptCloses keeper(folder);
      for (int n = 0; n < kEach; ++n) keeper.keep(digest(process, n));
      return true;
    }));
  }
  ::close(go[0]);
  ::close(go[1]);
  for (const pid_t keeper : keepers) EXPECT_EQ(exit_status(keeper), 0);

  std::set<std::string> expected;
  for (int process = 0; process < 2; ++process)
    for (int n = 0; n < kEach; ++n) expected.insert(digest(process, n));
  EXPECT_EQ(KeptCloses(folder).all(), expected);
  for (const auto& entry : fs::directory_iterator(folder))  // no temporary file left
    EXPECT_TRUE(entry.path().filename() == quorvel::auth::KEPT_CLOSES_FILE ||
                entry.path().filename() == quorvel::auth::KEPT_CLOSES_LOCK_FILE)
        << entry.path();
}

// A shared table with every slot taken: a close it cannot hold has every
// session refused by every process (said once), until that close's row is
// written; the closes it holds stay refused.
TEST(KeptCloses, ASharedTableWithNoSlotLeftRefusesEverySessionUntilTheCloseIsWritten) {
  quorvel::testing::TempDir base;
  std::ofstream(base.path() / "runtime") << "not a folder";
  const fs::path folder = base.path() / "runtime";
  SharedCloses& table = SharedCloses::create();
  const auto digest = [](std::size_t n) { return quorvel::digest::sha256_hex("slot " + std::to_string(n)); };
  for (std::size_t n = 0; n < SharedCloses::SLOTS; ++n) ASSERT_TRUE(table.place(digest(n))) << n;
  KeptCloses here(folder, &table), other(folder, &table);
  quorvel::testing::LogCapture log(spdlog::default_logger());
  EXPECT_FALSE(other.kept(kHis));

  here.keep(kHer);
  here.keep(kHis);
  EXPECT_TRUE(other.kept(kHer));
  EXPECT_TRUE(other.kept(quorvel::digest::sha256_hex("a session never closed")));
  std::size_t full = 0;
  for (const auto& entry : log.entries()) full += entry.find("Tabela de sessoes encerradas sem o banco cheia") != std::string::npos;
  EXPECT_EQ(full, 1u);

  here.forget({kHer});
  EXPECT_TRUE(other.kept(quorvel::digest::sha256_hex("a session never closed")));  // his close still untaken
  here.forget({kHis});
  EXPECT_FALSE(other.kept(kHer));
  EXPECT_FALSE(other.kept(quorvel::digest::sha256_hex("a session never closed")));
  EXPECT_TRUE(other.kept(digest(7)));
  table.remove(digest(7));
  EXPECT_FALSE(other.kept(digest(7)));
  EXPECT_TRUE(table.place(kHer));  // its slot free again
}

}  // namespace
