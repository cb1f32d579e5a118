// The export writers and the export file step without a database: the exact
// bytes of a small CSV, the PDF read back with the PDF tools, line breaking,
// a failed write that leaves no file and closes its rows, a file that has no
// name while it is written, the sweep of leftovers and the CSV's memory as
// the row count grows a hundredfold.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "analytics/export.hpp"
#include "analytics/export_writers.hpp"
#include "common/user_error.hpp"
#include "support/pg_test.hpp"

namespace an = quorvel::analytics;
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace quorvel::testing {
namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A file at `path` made anew and open for writing while the object lives:
// what a writer is given in a test that reads its output back by name.
struct Written {
  explicit Written(const fs::path& path) : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {
    EXPECT_GE(fd, 0) << path;
  }
  ~Written() { ::close(fd); }
  Written(const Written&) = delete;
  Written& operator=(const Written&) = delete;
  int fd;
};

// What the descriptor holds, read from its start.
std::string read_fd(int fd) {
  std::string out;
  char buf[8192];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

// Where the process's descriptor `fd` points.
std::string fd_target(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

// Output and exit status of a shell command.
std::pair<std::string, int> run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return {"", -1};
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  const int rc = ::pclose(pipe);
  return {out, WEXITSTATUS(rc)};
}

// The value of one "Name: value" line of pdfinfo's output.
std::string info_field(const std::string& output, const std::string& name) {
  const std::string info = "\n" + output;
  const std::size_t at = info.find("\n" + name + ":");
  if (at == std::string::npos) return "";
  const std::size_t from = info.find_first_not_of(' ', at + name.size() + 2);
  return info.substr(from, info.find('\n', from) - from);
}

// A row source that counts its closes and can fail at a given row.
class CountingRows final : public an::RowSource {
public:
  CountingRows(json rows, long long fail_at = -1) : rows_(std::move(rows)), fail_at_(fail_at) {}
  std::optional<json> next() override {
    if (closed) return std::nullopt;
    if (static_cast<long long>(at_) == fail_at_) throw std::runtime_error("falha no meio das linhas");
    if (at_ >= rows_.size()) return std::nullopt;
    return rows_[at_++];
  }
  void close() override { closed = true, ++closes; }
  bool closed = false;
  int closes = 0;

private:
  json rows_;
  std::size_t at_ = 0;
  long long fail_at_;
};

// Rows whose decimal figures come as the database's text.
class FigureRows final : public an::RowSource {
public:
  explicit FigureRows(json rows) : rows_(std::move(rows)) {}
  std::optional<json> next() override {
    if (at_ >= rows_.size()) return std::nullopt;
    return rows_[at_++];
  }
  void close() override {}
  std::vector<std::string> figure_keys() const override { return {"peso"}; }

private:
  json rows_;
  std::size_t at_ = 0;
};

const std::vector<an::Column> COLUMNS = {{"nome", "Nome"}, {"telefone", "Telefone"}, {"obs", "Observação"},
                                         {"n", "Número"}, {"data", "Data"}};

TEST(AnalyticsCsv, ExactBytesOfASmallExport) {
  TempDir dir;
  const fs::path path = dir.path() / "x.csv";
  CountingRows rows(json::array({
      json{{"__id", 1}, {"nome", "Ana; Maria"}, {"telefone", "+55 81 9999"}, {"obs", "diz \"oi\"\nfim"}, {"n", -3},
           {"data", 20240305}},
      json{{"__id", 2}, {"nome", "  =SOMA(A1)"}, {"telefone", "-"}, {"obs", nullptr}, {"n", 2.5}},
      json{{"nome", json::array({"a", "b"})}, {"telefone", true}, {"obs", std::string("x\0y", 3)}, {"n", "-3"},
           {"data", "2024-03-05"}},
  }));
  an::_write_csv(Written(path).fd, COLUMNS, rows);
  const std::string expected =
      "\xEF\xBB\xBF"
      "Nome;Telefone;Observação;Número;Data\r\n"
      "\"Ana; Maria\";'+55 81 9999;\"diz \"\"oi\"\"\nfim\";-3;20240305\r\n"
      "'  =SOMA(A1);'-;;2.5;\r\n"
      "\"[\"\"a\"\", \"\"b\"\"]\";True;xy;'-3;2024-03-05\r\n";
  EXPECT_EQ(read_file(path), expected);

  CountingRows none(json::array());
  an::_write_csv(Written(path).fd, COLUMNS, none);
  EXPECT_EQ(read_file(path), "\xEF\xBB\xBFNome;Telefone;Observação;Número;Data\r\n");
  // The PDF's cell text has no guard.
  EXPECT_EQ(an::_value("-"), "-");
  EXPECT_EQ(an::_value("-", true), "'-");
  EXPECT_EQ(an::_value(-3, true), "-3");
}

TEST(AnalyticsCsv, DecimalsKeepTheirScaleAndAreNotGuarded) {
  TempDir dir;
  const fs::path path = dir.path() / "d.csv";
  FigureRows rows(json::array({json{{"nome", "-3"}, {"peso", "12.50"}},
                               json{{"nome", "Ana"}, {"peso", "-3.10"}},
                               json{{"nome", "Bia"}, {"peso", nullptr}}}));
  an::_write_csv(Written(path).fd, {{"nome", "Nome"}, {"peso", "Peso"}}, rows);
  EXPECT_EQ(read_file(path), "\xEF\xBB\xBFNome;Peso\r\n'-3;12.50\r\nAna;-3.10\r\nBia;\r\n");
}

TEST(AnalyticsPdf, LineBreaking) {
  // Helvetica's "i" is 222/1000 em: at 8 points five fit in 10 points, six do not.
  EXPECT_EQ(an::_pdf_wrapped("iiiiiiiiiiii", 10, "Helvetica", 8), (std::vector<std::string>{"iiiii", "iiiii", "ii"}));
  EXPECT_EQ(an::_pdf_wrapped("", 10, "Helvetica", 8), (std::vector<std::string>{""}));
  EXPECT_EQ(an::_pdf_wrapped("a\r\nb", 500, "Helvetica", 8), (std::vector<std::string>{"a  / b"}));
  // A character wider than the width stands on a line of its own.
  EXPECT_EQ(an::_pdf_wrapped("WW", 1, "Helvetica", 8), (std::vector<std::string>{"W", "W"}));
  EXPECT_EQ(an::_pdf_wrapped("ção", 500, "Helvetica", 8), (std::vector<std::string>{"ção"}));
}

TEST(AnalyticsPdf, ReadBackWithThePdfTools) {
  TempDir dir;
  const fs::path path = dir.path() / "x.pdf";
  json many = json::array();
  for (int i = 1; i <= 25; ++i)
    many.push_back(json{{"nome", "Pessoa " + std::to_string(i)}, {"telefone", "-"}, {"obs", nullptr}});
  const std::vector<an::Column> cols = {{"nome", "Nome"}, {"telefone", "Telefone"}, {"obs", "Observação"}};
  CountingRows rows(many);
  const std::string title = "Atendimentos individuais de março — " + std::string(120, 'x');
  an::_write_pdf(Written(path).fd, title, cols, rows);
  EXPECT_EQ(run("qpdf --check '" + path.string() + "'").second, 0);
  const auto [info, info_rc] = run("pdfinfo '" + path.string() + "'");
  ASSERT_EQ(info_rc, 0) << info;
  // A record takes 4 lines and a gap (51 points); a record starts only above
  // 58 points, so ten fit on a page from 538.28: 25 records on 3 pages.
  EXPECT_EQ(info_field(info, "Pages"), "3");
  EXPECT_EQ(info_field(info, "Author"), "eSUS Quorvel");
  EXPECT_EQ(info_field(info, "Page size"), "841.89 x 595.28 pts (A4)");
  // The document's title keeps the whole title.
  EXPECT_EQ(info_field(info, "Title"), title);
  const auto [text, rc] = run("pdftotext -layout '" + path.string() + "' -");
  ASSERT_EQ(rc, 0) << text;
  for (const char* want : {"Registro 1", "Registro 10", "Registro 25", "Nome: Pessoa 25", "Telefone: -",
                           "Observação: —", "Página 1", "Página 3"})
    EXPECT_NE(text.find(want), std::string::npos) << want;
  EXPECT_EQ(text.find("'-"), std::string::npos);
  // The header keeps 110 characters of the title.
  const std::string cut = "Atendimentos individuais de março — " + std::string(110 - 36, 'x');
  EXPECT_NE(text.find(cut), std::string::npos);
  EXPECT_EQ(text.find(cut + "x"), std::string::npos);
  // The eleventh record opens the second page.
  const std::size_t page2 = text.find("Página 2");
  EXPECT_LT(text.find("Registro 10"), page2);
  EXPECT_GT(text.find("Registro 11"), page2);

  CountingRows none(json::array());
  an::_write_pdf(Written(path).fd, "", cols, none);
  const auto [empty, erc] = run("pdftotext '" + path.string() + "' -");
  EXPECT_NE(empty.find("Nenhum registro no recorte selecionado."), std::string::npos) << empty;
  EXPECT_NE(empty.find("Página 1"), std::string::npos) << empty;
}

TEST(AnalyticsExportFile, NamesTypesAndFailures) {
  TempDir dir;
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  auto files = [&] {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir.path())) out.push_back(e.path());
    return out;
  };
  {
    CountingRows rows(json::array({json{{"nome", "Ana"}}}));
    const an::ExportFile f = an::_make_file("T", "atendimento", COLUMNS, rows, "Csv");
    EXPECT_EQ(f.filename, "inteligencia-aps-atendimento-completo.csv");
    EXPECT_EQ(f.media_type, "text/csv; charset=utf-8");
    EXPECT_EQ(read_fd(f.fd()), "\xEF\xBB\xBFNome;Telefone;Observação;Número;Data\r\nAna;;;;\r\n");
    struct stat st {};
    ASSERT_EQ(::fstat(f.fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(rows.closes, 1);
  }
  {
    CountingRows rows(json::array());
    const an::ExportFile f = an::_make_file("T", "busca-ativa", COLUMNS, rows, "PDF");
    EXPECT_EQ(f.filename, "inteligencia-aps-busca-ativa-pagina-atual.pdf");
    EXPECT_EQ(f.media_type, "application/pdf");
    EXPECT_EQ(read_fd(f.fd()).rfind("%PDF-", 0), 0u);
  }
  for (const json& format : {json(" csv"), json("xlsx"), json(nullptr), json(""), json(5)}) {
    CountingRows rows(json::array());
    try {
      an::_make_file("T", "x", COLUMNS, rows, format);
      ADD_FAILURE() << format.dump();
    } catch (const common::InvalidValue& e) {
      EXPECT_STREQ(e.what(), "Escolha CSV ou PDF para exportar.");
    }
  }
  // A failure while the rows are read leaves no file and closes the rows.
  for (const char* kind : {"csv", "pdf"}) {
    CountingRows rows(json::array({json{{"nome", "Ana"}}, json{{"nome", "Bia"}}}), 1);
    EXPECT_THROW(an::_make_file("T", "x", COLUMNS, rows, kind), std::runtime_error);
    EXPECT_EQ(rows.closes, 1) << kind;
    EXPECT_TRUE(files().empty()) << kind;
  }
  // The sweep removes old leftovers only.
  std::ofstream(dir.path() / "esus-quorvel-inteligencia-old.csv") << "x";
  std::ofstream(dir.path() / "esus-quorvel-inteligencia-new.csv") << "x";
  std::ofstream(dir.path() / "outro-arquivo.csv") << "x";
  fs::last_write_time(dir.path() / "esus-quorvel-inteligencia-old.csv",
                      fs::file_time_type::clock::now() - std::chrono::hours(2));
  EXPECT_EQ(an::sweep_export_leftovers(), 1u);
  EXPECT_EQ(files().size(), 2u);
  EXPECT_FALSE(fs::exists(dir.path() / "esus-quorvel-inteligencia-old.csv"));
}

// Rows that, at each pull, look at the process's descriptors and the
// temporary folder `dir`: what the export's file is while it is written.
class LookingRows final : public an::RowSource {
public:
  LookingRows(fs::path dir, int rows) : dir_(std::move(dir)), rows_(rows) {}
  std::optional<json> next() override {
    look();
    if (at_ >= rows_) return std::nullopt;
    return json{{"nome", "Pessoa " + std::to_string(at_++)}};
  }
  void close() override {}

  std::vector<std::string> targets;   // where the descriptors into the folder point
  std::vector<std::string> names;     // what the folder holds
  std::vector<std::string> linked;    // descriptors that could be given a name in the folder

private:
  void look() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      const std::string target = fs::read_symlink(e.path(), ec).string();
      if (ec || target.rfind(dir_.string() + "/", 0) != 0) continue;
      targets.push_back(target);
      const fs::path named = dir_ / ("ligado-" + std::to_string(targets.size()));
      if (::linkat(AT_FDCWD, e.path().c_str(), AT_FDCWD, named.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        linked.push_back(target);
        fs::remove(named, ec);
      }
    }
    for (const auto& e : fs::directory_iterator(dir_, ec)) names.push_back(e.path().filename().string());
  }

  fs::path dir_;
  int rows_, at_ = 0;
};

// The export's file has no name from its creation on: while its rows are
// written, no entry of the temporary folder holds them, the descriptor's
// file is a deleted one and it cannot be given a name; once written it is
// read from the descriptor.
TEST(AnalyticsExportFile, TheFileHasNoNameWhileItIsWritten) {
  for (const char* kind : {"csv", "pdf"}) {
    TempDir dir;
    ScopedEnv tmp("TMPDIR", dir.path().c_str());
    LookingRows rows(dir.path(), 3);
    const an::ExportFile f = an::_make_file("T", "atendimento", {{"nome", "Nome"}}, rows, kind);
    ASSERT_EQ(rows.targets.size(), 4u) << kind;  // one look at each pull
    for (const auto& target : rows.targets) {
      EXPECT_NE(target.find(" (deleted)"), std::string::npos) << kind << " " << target;
      EXPECT_EQ(target.find("esus-quorvel-inteligencia-"), std::string::npos) << kind << " " << target;
    }
    EXPECT_TRUE(rows.names.empty()) << kind << " " << rows.names.front();
    EXPECT_TRUE(rows.linked.empty()) << kind << " " << rows.linked.front();
    EXPECT_NE(fd_target(f.fd()).find(" (deleted)"), std::string::npos) << kind;
    EXPECT_TRUE(fs::is_empty(dir.path())) << kind;
    const std::string content = read_fd(f.fd());
    EXPECT_EQ(content.rfind(std::string(kind) == "csv" ? "\xEF\xBB\xBFNome\r\nPessoa 0\r\n" : "%PDF-", 0), 0u)
        << kind;
  }
}

// Resident memory in bytes.
long long rss() {
  std::ifstream statm("/proc/self/statm");
  long long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// `count` generated rows; notes the largest resident memory seen while read.
class GeneratedRows final : public an::RowSource {
public:
  explicit GeneratedRows(long long count) : count_(count) {}
  std::optional<json> next() override {
    if (at_ >= count_) return std::nullopt;
    if (at_ % 10000 == 0) peak = std::max(peak, rss());
    ++at_;
    return json{{"nome", "Pessoa " + std::to_string(at_)}, {"telefone", "-"}, {"obs", "texto; com separador"},
                {"n", at_}, {"data", 20240305}};
  }
  void close() override { at_ = count_; }
  long long peak = 0;

private:
  long long count_, at_ = 0;
};

TEST(AnalyticsCsv, MemoryStaysFlatFromTenThousandToAMillionRows) {
  TempDir dir;
  const fs::path path = dir.path() / "big.csv";
  GeneratedRows small(10000);
  an::_write_csv(Written(path).fd, COLUMNS, small);
  GeneratedRows big(1000000);
  an::_write_csv(Written(path).fd, COLUMNS, big);
  EXPECT_GT(fs::file_size(path), 50u * 1000000u);
  EXPECT_LT(big.peak - small.peak, 8LL << 20) << small.peak << " -> " << big.peak;
}

}  // namespace
}  // namespace quorvel::testing
