// The closes a logout kept while the own database could not be written, as
// two processes of one installation see them (two stores of one folder): the
// one that kept a close and any other refuse it until its row is written,
// through an owner-only file of digests that goes once nothing is kept; a
// folder that cannot be written keeps them in the keeping process alone, said
// once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "auth/kept_closes.hpp"
#include "support/log_capture.hpp"
#include "support/pg_test.hpp"

namespace fs = std::filesystem;
using quorvel::auth::KeptCloses;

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
  EXPECT_EQ(entries[0].rfind("warning|Sessoes encerradas sem o banco guardadas so na memoria deste processo: " +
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

}  // namespace
