// The closes a logout kept while the own database could not be written, as
// two processes of one installation see them (two stores of one folder): the
// one that kept a close and any other refuse it until its row is written,
// through an owner-only file of digests that goes once nothing is kept, and
// through the table the program's processes share, which alone keeps every
// one of them refusing it when the folder cannot be used (said once); two
// processes keeping closes at once lose none of them in the file; a close a
// full shared table cannot hold is kept in the file alone, or nowhere (the
// caller told), and has no other session refused.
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

// The file holds closes but cannot be rewritten (its lock's name holds a
// folder): once their rows are written they are remembered as written, so no
// later look hands them to be deleted again, while this process and the
// others still refuse them (said once); once the file can be rewritten, the
// next look rewrites it without them.
TEST(KeptCloses, ClosesWrittenWhileTheFileCannotBeRewrittenAreNotHandedOutAgain) {
  quorvel::testing::TempDir base;
  const fs::path folder = base.path() / "runtime";
  const fs::path file = folder / quorvel::auth::KEPT_CLOSES_FILE;
  const fs::path lock = folder / quorvel::auth::KEPT_CLOSES_LOCK_FILE;
  fs::create_directory(folder);
  std::ofstream(file) << kHer << "\n" << kHis << "\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(lock);
  quorvel::testing::LogCapture log(spdlog::default_logger());
  KeptCloses here(folder, nullptr, std::chrono::seconds(0));  // a rewrite tried at every look

  const std::set<std::string> both{kHer, kHis};
  ASSERT_EQ(here.all(), both);
  here.forget(here.all());
  EXPECT_EQ(file_text(file), kHer + "\n" + kHis + "\n");  // not rewritten
  for (int look = 0; look < 3; ++look) EXPECT_TRUE(here.all().empty()) << look;
  EXPECT_TRUE(here.kept(kHer));
  EXPECT_TRUE(here.kept(kHis));
  EXPECT_EQ(KeptCloses(folder).all(), both);  // another process has not written them
  const std::string theirs(64, 'c');
  EXPECT_TRUE(here.keep(theirs));  // in memory alone, the file still not rewritten
  EXPECT_EQ(here.all(), std::set<std::string>{theirs});

  fs::remove(lock);
  EXPECT_EQ(here.all(), std::set<std::string>{theirs});
  EXPECT_FALSE(fs::exists(file));  // what was kept in it is written
  EXPECT_FALSE(KeptCloses(folder).kept(kHer));
  std::size_t told = 0;
  for (const auto& entry : log.entries()) told += entry.find("nao pode ser usado") != std::string::npos;
  EXPECT_EQ(told, 1u);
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

// A shared table with every slot taken (two, its size as the setting makes
// it), for a folder that can be used and one that cannot: a close it cannot
// hold goes to the file, where another process refuses it and a program
// started afresh still finds it, or, with no file either, is not kept at all
// (told to the caller); either way no other session is refused, whatever
// process kept the closes and whether it still lives. The fill is said once,
// and again after a place was freed and the table filled anew.
TEST(KeptCloses, ASharedTableWithNoSlotLeftKeepsTheCloseInTheFileOrNowhereAndRefusesNoOtherSession) {
  const quorvel::testing::ScopedEnv two_slots{quorvel::auth::SESSION_CLOSES_SLOTS_ENV, "2"};
  const std::string never_closed = quorvel::digest::sha256_hex("a session never closed");
  const std::string theirs = quorvel::digest::sha256_hex("a third session");
  for (const bool folder_usable : {true, false}) {
    SCOPED_TRACE(folder_usable ? "a folder that can be used" : "a folder that cannot be used");
    quorvel::testing::TempDir base;
    const fs::path folder = base.path() / "runtime";
    if (!folder_usable) std::ofstream(folder) << "not a folder";
    SharedCloses& table = SharedCloses::create(quorvel::auth::session_closes_slots());
    ASSERT_EQ(table.capacity(), 2u);
    ASSERT_TRUE(table.place(quorvel::digest::sha256_hex("slot 0")));
    ASSERT_TRUE(table.place(quorvel::digest::sha256_hex("slot 1")));
    KeptCloses here(folder, &table);
    quorvel::testing::LogCapture log(spdlog::default_logger());
    const auto told_full = [&] {
      std::size_t n = 0;
      for (const auto& entry : log.entries())
        n += entry.find("Tabela de sessoes encerradas sem o banco cheia (2 lugares)") != std::string::npos;
      return n;
    };

    // Kept by a process that ends at once, as a worker killed would.
    ASSERT_EQ(exit_status(in_a_process([&] { return KeptCloses(folder, &table).keep(kHer) == folder_usable; })), 0);
    EXPECT_EQ(here.kept(kHer), folder_usable);
    EXPECT_EQ(KeptCloses(folder, &table).kept(kHer), folder_usable);  // and a process started again
    EXPECT_EQ(here.keep(kHis), folder_usable);
    EXPECT_EQ(here.kept(kHis), folder_usable);
    EXPECT_FALSE(here.kept(never_closed));
    EXPECT_FALSE(KeptCloses(folder, &table).kept(never_closed));
    EXPECT_EQ(told_full(), 0u);  // said by the first process to find it full, the one that ended
    EXPECT_EQ(here.all().size(), folder_usable ? 4u : 2u);

    // Their rows written: the file goes, a place is freed; filled again, said again.
    here.forget(here.all());
    EXPECT_FALSE(fs::exists(folder / quorvel::auth::KEPT_CLOSES_FILE));
    EXPECT_FALSE(here.kept(kHer));
    EXPECT_TRUE(here.all().empty());
    EXPECT_TRUE(here.keep(theirs));
    EXPECT_TRUE(table.place(quorvel::digest::sha256_hex("slot 1")));
    EXPECT_EQ(here.keep(kHer), folder_usable);
    EXPECT_EQ(told_full(), 1u);
    EXPECT_FALSE(KeptCloses(folder, &table).kept(never_closed));
  }
}

}  // namespace
