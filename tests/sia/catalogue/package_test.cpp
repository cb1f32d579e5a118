/*
 * Builds BDSIA packages in memory, a 7z archive behind an executable stub, and checks what the
 * extractor returns or refuses. The same package goes through two routes: extrair_membros gives
 * the tables as strings, while extrair_para_pasta writes them to a folder and counts the bytes
 * against a ReservaEmDisco. Tests spoil one property at a time, such as a missing table, a flipped
 * bit or a cap set too low, and compare the Portuguese message. The disk count is shared by the
 * whole process, so each reservation must end before the count is expected to be zero.
 */
#include "sia/catalogue/package.hpp"

#include "sia/catalogue/errors.hpp"
#include "support/bdsia_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace s = quorvel::sia;
namespace t = quorvel::test;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// Keeps the result's own order, so comparing with NOMES_DO_PACOTE checks order and spelling as
// well as presence.
std::vector<std::string> keys(const s::Tabelas& t) {
  std::vector<std::string> out;
  for (const auto& [k, v] : t) out.push_back(k);
  return out;
}

// Works on its own copy of the list, so the caller's tables can be reused for the next variant.
Members without(Members m, const std::string& name) {
  std::erase_if(m, [&](const auto& p) { return p.first == name; });
  return m;
}

// Replaces the content of each member with exactly this name; an unknown name leaves the list as
// it was.
Members with_content(Members m, const std::string& name, const std::string& content) {
  for (auto& p : m)
    if (p.first == name) p.second = content;
  return m;
}

}  // namespace

TEST(BdsiaPackage, ExtractsTheSevenTablesInMemory) {
  const Members tables = t::bdsia_tables({"202401"});
  auto got = s::extrair_membros(t::make_bdsia_package({"202401"}));
  EXPECT_EQ(keys(got), s::NOMES_DO_PACOTE);
  for (std::size_t i = 0; i < tables.size(); ++i) EXPECT_EQ(got[i].second, tables[i].second) << tables[i].first;

  // Member names are matched without regard to case, and the result still carries the upper-case
  // names of NOMES_DO_PACOTE. The cast to unsigned char is needed because tolower is undefined for
  // negative values.
  Members lower = tables;
  for (auto& [n, c] : lower)
    for (auto& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(keys(s::extrair_membros(t::make_exe(t::make_7z(lower)))), s::NOMES_DO_PACOTE);

  // A table other than S_PROCED may be absent, or present with no bytes; either way it is left out
  // of the result and the other six are returned.
  auto six = s::extrair_membros(t::make_exe(t::make_7z(without(tables, "S_PACID.DBF"))));
  EXPECT_EQ(six.size(), 6u);
  auto no_cdn = s::extrair_membros(t::make_exe(t::make_7z(with_content(tables, "S_CDN.DBF", ""))));
  EXPECT_EQ(no_cdn.size(), 6u);

  auto only_cid = s::extrair_membros(t::make_bdsia_package(), {"S_CID.DBF"});
  ASSERT_EQ(only_cid.size(), 1u);
  EXPECT_EQ(only_cid[0].first, "S_CID.DBF");

  // Two members now stand for the same table, spelled differently. The later one in the archive
  // wins, and the added text shows which was read.
  Members twice = tables;
  twice.emplace_back("s_proced.dbf", tables[0].second + "later");
  EXPECT_EQ(s::extrair_s_proced(t::make_exe(t::make_7z(twice))), tables[0].second + "later");

  EXPECT_TRUE(s::eh_pacote_bdsia(t::make_bdsia_package()));
  // The letters MZ alone do not make a package; the archive signature must follow somewhere after
  // them.
  for (const std::string& no : {std::string(), std::string("M"), std::string("MZ")}) EXPECT_FALSE(s::eh_pacote_bdsia(no));
}

TEST(BdsiaPackage, RefusesBrokenPackagesWithTheirMessages) {
  const Members tables = t::bdsia_tables();
  const std::string archive = t::make_7z(tables);
  const std::string not_bdsia = "O arquivo baixado nao parece um autoextrator 7z do BDSIA.";
  const std::string invalid = "O arquivo baixado nao e um 7z valido: ";
  // With prefix set, only the start of the message is compared, because the rest comes from the
  // archive reader's own text.
  struct Case {
    const char* label;
    std::string package;
    std::string message;
    bool prefix = false;
  };
  // The first signature found decides. The sound archive appended after the garbage is not tried,
  // so the package is refused as an invalid 7z.
  std::string sig_then_garbage = t::make_exe(std::string("\x37\x7A\xBC\xAF\x27\x1C", 6) + std::string(64, 'x')) + archive;
  // A 7z archive keeps its table of contents at the end, so half of it still begins with the
  // signature but cannot be opened.
  std::string truncated = t::make_exe(archive.substr(0, archive.size() / 2));
  // A 7z or a DBF without the executable stub is turned away before any archive is opened.
  // S_PROCED must lie at the top level, since dados/S_PROCED.DBF does not count, and it must have
  // content, unlike the other tables, which may be empty.
  const std::vector<Case> cases = {
      {"plain 7z", archive, not_bdsia},
      {"lone dbf", tables[0].second, not_bdsia},
      {"exe without signature", t::make_exe("nothing here"), not_bdsia},
      {"garbage after signature", sig_then_garbage, invalid, true},
      {"truncated", truncated, invalid, true},
      {"no s_proced", t::make_exe(t::make_7z(without(tables, "S_PROCED.DBF"))),
       "O pacote BDSIA baixado nao contem S_PROCED.DBF."},
      {"s_proced in folder", t::make_exe(t::make_7z({{"dados/S_PROCED.DBF", tables[0].second}})),
       "O pacote BDSIA baixado nao contem S_PROCED.DBF."},
      {"empty s_proced", t::make_exe(t::make_7z(with_content(tables, "S_PROCED.DBF", ""))),
       "S_PROCED.DBF veio vazio do pacote BDSIA."},
  };
  for (const auto& c : cases) {
    std::string got = t::catalogue_refusal([&] { s::extrair_membros(c.package); });
    if (c.prefix)
      EXPECT_EQ(got.substr(0, c.message.size()), c.message) << c.label << ": " << got;
    else
      EXPECT_EQ(got, c.message) << c.label;
  }
  // S_PROCED is required even when the caller asks only for another table.
  EXPECT_EQ(t::catalogue_refusal([&] { s::extrair_membros(t::make_exe(t::make_7z(without(tables, "S_PROCED.DBF"))), {"S_CID.DBF"}); }),
            "O pacote BDSIA baixado nao contem S_PROCED.DBF.");
}

// A stored (uncompressed) member keeps its bytes in the archive as they are:
// one byte flipped there changes the table without touching the archive's
// structure, and only the member's CRC tells.
TEST(BdsiaPackage, AMemberWhoseCrcFailsIsRefused) {
  const Members tables = t::bdsia_tables();
  const std::string archive = t::make_7z(tables, "store");
  // Shows that the stored package is accepted before the flip, so the refusals below can only come
  // from the flipped bit.
  ASSERT_EQ(s::extrair_membros(t::make_exe(archive)).size(), 7u) << "the stored package itself is sound";
  const std::string& proced = tables[0].second;
  // The table's bytes can be searched for in the archive only because they were stored
  // uncompressed.
  const std::size_t at = archive.find(proced);
  ASSERT_NE(at, std::string::npos);
  std::string flipped = archive;
  // Changes the lowest bit of the table's middle byte; sizes and names in the archive stay the
  // same.
  flipped[at + proced.size() / 2] ^= 0x01;
  const std::string package = t::make_exe(flipped);
  // Said in our words, naming the table; the reader's text is the cause.
  const std::string invalid = "O arquivo baixado nao e um 7z valido: o conteudo de S_PROCED.DBF esta truncado ou corrompido.";
  // The check must hold whether the damaged table is read along with the others or alone.
  for (const auto& nomes : {s::NOMES_DO_PACOTE, std::vector<std::string>{"S_PROCED.DBF"}}) {
    EXPECT_EQ(t::catalogue_refusal([&] { s::extrair_membros(package, nomes); }), invalid);
  }
  namespace fs = std::filesystem;
  const fs::path pasta = fs::temp_directory_path() / ("bdsia_crc_" + std::to_string(::getpid()));
  fs::remove_all(pasta);
  fs::create_directories(pasta);
  {
    // 64 MiB is far more than these tables need, so the refusal comes from the checksum and not
    // from the disk cap.
    s::ReservaEmDisco reserva(64 * s::MIB);
    EXPECT_EQ(t::catalogue_refusal([&] { s::extrair_para_pasta(package, s::NOMES_DO_PACOTE, {}, pasta, reserva); }),
              invalid);
  }
  fs::remove_all(pasta);
}

TEST(BdsiaPackage, CapsMembersAndThePackage) {
  // A decompression bomb in miniature: 4 MiB of zeros pack into a few kilobytes.
  Members tables = t::bdsia_tables();
  tables.emplace_back("S_CID.DBF", std::string(4 * s::MIB, '\0'));
  const std::string bomb = t::make_exe(t::make_7z(tables));
  ASSERT_LT(bomb.size(), 64u * 1024u);

  // The first limit is per table, the second for the whole package. The 4 MiB table breaks the
  // first of 1 MiB here; below, with 8 MiB per table, it breaks the package's 2 MiB instead.
  s::ExtractLimits small{1 * s::MIB, 2 * s::MIB};
  EXPECT_EQ(t::catalogue_refusal([&] { s::extrair_membros(bomb, s::NOMES_DO_PACOTE, small); }),
            "Pacote BDSIA com tabela maior que o limite aceito (1 MiB).");
  s::ExtractLimits total{8 * s::MIB, 2 * s::MIB};
  EXPECT_EQ(t::catalogue_refusal([&] { s::extrair_membros(bomb, s::NOMES_DO_PACOTE, total); }),
            "Pacote BDSIA com tabelas maiores que o limite aceito (2 MiB).");
  // A member that is not asked for is not counted.
  EXPECT_EQ(s::extrair_membros(bomb, {"S_PROCED.DBF"}, small).size(), 1u);
  // The fixture already has an S_CID, so the added one replaces it in the result and the count
  // stays at seven.
  EXPECT_EQ(s::extrair_membros(bomb, s::NOMES_DO_PACOTE, {8 * s::MIB, 8 * s::MIB}).size(), 7u);
  EXPECT_EQ(t::catalogue_refusal([&] { s::extrair_membros(t::make_bdsia_package()); }), "");
  EXPECT_EQ(s::ExtractLimits{}.member_bytes, 512 * s::MIB);
  // A generous package limit does not lift the limit per table.
  EXPECT_EQ(t::catalogue_refusal([&] { s::extrair_membros(bomb, s::NOMES_DO_PACOTE, {1 * s::MIB, 1024 * s::MIB}); }),
            "Pacote BDSIA com tabela maior que o limite aceito (1 MiB).");
}

// The upload's extraction writes the tables to files, with the same caps per
// package and a cap on what all extractions of the process hold on disk at
// once; the bytes count while their reservation lives, and what a refused
// extraction wrote stops counting with its reservation.
TEST(BdsiaPackage, ExtractionToFilesKeepsTheBytesOnDiskWithinTheirCaps) {
  namespace fs = std::filesystem;
  const fs::path pasta = fs::temp_directory_path() / ("bdsia_files_" + std::to_string(::getpid()));
  fs::remove_all(pasta);
  fs::create_directories(pasta);
  Members tables = t::bdsia_tables();
  const std::string pacote = t::make_exe(t::make_7z(tables));
  {
    // The reservation has to live as long as the files are in use: its bytes are given back when
    // this block ends.
    s::ReservaEmDisco reserva(64 * s::MIB);
    const auto got = s::extrair_para_pasta(pacote, s::NOMES_DO_PACOTE, {}, pasta, reserva);
    ASSERT_EQ(got.size(), tables.size());
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].first, tables[i].first);
      std::ifstream in(got[i].second, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), tables[i].second) << tables[i].first;
      bytes += tables[i].second.size();
    }
    EXPECT_EQ(s::detail::bytes_extraidos_em_disco(), bytes) << "held while the caller reads the files";
    // A second extraction meanwhile counts against the same total.
    fs::create_directories(pasta / "segunda");
    // The first extraction already holds this many bytes and the second needs as many again. If
    // the tables took 1000 bytes, the total would be 2000 against a cap of 1999, so it fails by a
    // single byte. Such a cap is not a whole number of MiB, so the message gives it in bytes.
    s::ReservaEmDisco outra(2 * bytes - 1);
    EXPECT_EQ(t::catalogue_refusal(
                  [&] { s::extrair_para_pasta(pacote, s::NOMES_DO_PACOTE, {}, pasta / "segunda", outra); }),
              "Pacote BDSIA com tabelas maiores que o limite aceito (" + std::to_string(2 * bytes - 1) + " bytes).");
  }
  // Both reservations are gone by now, the refused one included, so nothing may remain counted.
  EXPECT_EQ(s::detail::bytes_extraidos_em_disco(), 0u);

  tables.emplace_back("S_CID.DBF", std::string(4 * s::MIB, '\0'));
  const std::string bomb = t::make_exe(t::make_7z(tables));
  // Each of the first three rows lowers one cap below the 4 MiB table and leaves the others wide
  // enough, so the number in the message tells which cap acted. In the third row the package may
  // take 8 MiB but the process only 3. The last row shows that the same package passes when all
  // the caps leave room.
  const struct {
    const char* caso;
    s::ExtractLimits limits;
    std::uint64_t total;
    std::string refusal;
  } cases[] = {
      {"one table over its cap", {1 * s::MIB, 8 * s::MIB}, 64 * s::MIB, "Pacote BDSIA com tabela maior que o limite aceito (1 MiB)."},
      {"the package over its cap", {8 * s::MIB, 2 * s::MIB}, 64 * s::MIB, "Pacote BDSIA com tabelas maiores que o limite aceito (2 MiB)."},
      {"the process's disk total", {8 * s::MIB, 8 * s::MIB}, 3 * s::MIB, "Pacote BDSIA com tabelas maiores que o limite aceito (3 MiB)."},
      {"within every cap", {8 * s::MIB, 8 * s::MIB}, 8 * s::MIB, ""},
  };
  for (const auto& c : cases) {
    {
      // Kept in a block of its own so that it is destroyed before the count is read.
      s::ReservaEmDisco reserva(c.total);
      EXPECT_EQ(t::catalogue_refusal([&] { s::extrair_para_pasta(bomb, s::NOMES_DO_PACOTE, c.limits, pasta, reserva); }),
                c.refusal)
          << c.caso;
    }
    EXPECT_EQ(s::detail::bytes_extraidos_em_disco(), 0u) << c.caso;
  }
  fs::remove_all(pasta);
}

// A package read from an open file, in pieces, gives what the same bytes give
// from memory: the signature is found wherever it starts (across the pieces
// the file is scanned in too), and the refusals are the same.
TEST(BdsiaPackage, APackageInAFileIsReadInPiecesLikeOneInMemory) {
  namespace fs = std::filesystem;
  const fs::path pasta = fs::temp_directory_path() / ("bdsia_fonte_" + std::to_string(::getpid()));
  fs::remove_all(pasta);
  const Members tables = t::bdsia_tables();
  const std::string archive = t::make_7z(tables);
  // "MZ" and filler up to 3 bytes before the first MiB: the 6-byte signature
  // starts in one scanned piece and ends in the next.
  const std::string straddling = "MZ" + std::string(s::MIB - 5, '\x90') + archive;
  // Two letters and 1048571 filler bytes put the signature at 1048573, 3 bytes before the first
  // MiB. The assertion also proves that it does not occur earlier by chance, which would leave the
  // boundary untested.
  ASSERT_EQ(straddling.find(archive.substr(0, 6)), s::MIB - 3);
  // The 3 MiB of filler makes the scan go through several pieces before it can conclude that there
  // is no archive.
  const struct {
    const char* caso;
    std::string package;
    std::string refusal;
  } cases[] = {
      {"sound", t::make_exe(archive), ""},
      {"signature across the scan's pieces", straddling, ""},
      {"plain dbf", tables[0].second, "O arquivo baixado nao parece um autoextrator 7z do BDSIA."},
      {"exe without archive", t::make_exe(std::string(3 * s::MIB, 'x')), "O arquivo baixado nao parece um autoextrator 7z do BDSIA."},
      {"no s_proced", t::make_exe(t::make_7z(without(tables, "S_PROCED.DBF"))), "O pacote BDSIA baixado nao contem S_PROCED.DBF."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caso);
    const fs::path arquivo = pasta / "pacote.exe";
    fs::create_directories(pasta / "tabelas");
    { std::ofstream(arquivo, std::ios::binary) << c.package; }
    const int fd = ::open(arquivo.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The source reads through this descriptor, so it must stay open until the extraction is over;
    // the test closes it itself.
    const s::FontePacote fonte = s::FontePacote::de_arquivo(fd);
    EXPECT_EQ(fonte.tamanho(), c.package.size());
    EXPECT_EQ(s::eh_pacote_bdsia(fonte), s::eh_pacote_bdsia(c.package));
    // Declared outside the reservation's block because the files are compared after it. Ending the
    // reservation stops the counting but leaves the files on disk.
    s::TabelasEmArquivo got;
    {
      s::ReservaEmDisco reserva(64 * s::MIB);
      EXPECT_EQ(t::catalogue_refusal([&] { got = s::extrair_para_pasta(fonte, s::NOMES_DO_PACOTE, {}, pasta / "tabelas", reserva); }),
                c.refusal);
    }
    ::close(fd);
    // After a refusal the assignment never took place, so got is empty and there is nothing to
    // compare.
    if (c.refusal.empty()) {
      ASSERT_EQ(got.size(), tables.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        std::ifstream in(got[i].second, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), tables[i].second) << tables[i].first;
      }
    }
    // Emptied on each round so that tables written for one case cannot pass for the output of the
    // next.
    fs::remove_all(pasta);
  }
}

// Deterministic mutation run over a real-shaped package: every outcome is a
// result or a catalogue refusal.
TEST(BdsiaPackageFuzz, MutatedPackagesFailOnlyWithRefusals) {
  const std::string base = t::make_bdsia_package({"202401", "202402"});
  // A fixed seed gives the same 600 packages on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 600; ++i) {
    std::string p = base;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      // One edit in four is a cut. The new length lies between 2 and the current size, so resize
      // never adds bytes, and the leading MZ stays so that the mutant still looks like an
      // executable.
      if (rng() % 4 == 0)
        p.resize(2 + rng() % (p.size() - 1));
      else
        p[2 + rng() % (p.size() - 2)] = static_cast<char>(rng());
    }
    try {
      // Low caps stop a mutant that unpacks to something huge from using much memory. An exception
      // other than CatalogueError leaves the loop and fails the test.
      s::extrair_membros(p, s::NOMES_DO_PACOTE, {1 * s::MIB, 2 * s::MIB});
    } catch (const s::CatalogueError&) {
    }
  }
}
