/*
 * Checks the DBF reader from the bottom up on tables built in memory: first the header and field
 * descriptors, then the walk over records, then the S_PROCED rules and the competence format. Most
 * refusal cases start from a sound table, spoil one thing and compare the full message, so they
 * also fix which check comes first. A seeded mutation run at the end sends damaged tables through
 * the parser and the walk.
 */
#include "sia/catalogue/dbf.hpp"

#include "sia/catalogue/errors.hpp"
#include "support/bdsia_fixture.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace s = quorvel::sia;
namespace t = quorvel::test;

namespace {

// Row values in the S_PROCED tests follow this column order. PA_ID and PA_DV join into the
// ten-digit procedure code, and the ten characters of PA_TPREG hold up to five two-digit pairs.
const std::vector<t::DbfColumn> kProcedCols = {{"PA_ID", 'C', 9}, {"PA_DV", 'C', 1}, {"PA_CMP", 'C', 6},
                                               {"PA_TPREG", 'C', 10}, {"PA_QTDMAX", 'N', 4}};

std::string proced(const std::vector<t::DbfRow>& rows) { return t::make_dbf(kProcedCols, rows); }

// The table is taken by value, so the shared sound table stays intact for the next case.
std::string with_byte(std::string raw, std::size_t at, char value) {
  raw[at] = value;
  return raw;
}

// DBF header numbers are stored low byte first: 60000 is 0xEA60, written as 0x60 and then 0xEA.
// The two bytes hold at most 65535.
std::string with_u16(std::string raw, std::size_t at, unsigned v) {
  raw[at] = static_cast<char>(v & 0xFF);
  raw[at + 1] = static_cast<char>(v >> 8);
  return raw;
}

}  // namespace

TEST(DbfStructure, ReadsFieldsInOrderAndRefusesBrokenHeaders) {
  // Two fields give a header of 32 bytes, two descriptors of 32 and one terminator, 97 in all. A
  // record is one deletion flag plus 3 and 2 characters, 6 in all, so the field offsets start at 1
  // and not at 0.
  std::string ok = t::make_dbf({{"A", 'C', 3}, {"B", 'N', 2}}, {{{"abc", "12"}}});
  auto st = s::dbf_structure(ok);
  EXPECT_EQ(st.count, 1u);
  EXPECT_EQ(st.header, 32u + 64u + 1u);
  EXPECT_EQ(st.record, 6u);
  ASSERT_EQ(st.fields.size(), 2u);
  EXPECT_EQ(st.fields[0].offset, 1u);
  EXPECT_EQ(st.fields[1].offset, 4u);
  EXPECT_EQ(s::dbf_structure(t::make_dbf({{"A", 'C', 3}}, {})).count, 0u);

  // Five bytes inserted at offset 97 move the first record to 102, so the length stored at offset
  // 8 must be raised with them. The records are located by that number and not by the terminator.
  std::string padded_header = ok;  // other bytes between the terminator and the first record
  padded_header.insert(97, 5, 'x');
  padded_header = with_u16(padded_header, 8, 102);
  EXPECT_EQ(s::dbf_structure(padded_header).header, 102u);

  // Meets both minimums, a header of 33 and a record of 2, but the terminator comes at once. With
  // no fields only the flag byte counts, and 1 is not the declared 2.
  std::string no_fields(33, '\0');
  no_fields[8] = 33;
  no_fields[10] = 2;
  no_fields[32] = 0x0D;

  struct Case {
    const char* label;
    std::string raw;
    const char* message;
  };
  // Offsets in the sound table: 4 is the record count, 8 the header length, 10 the record length.
  // The first descriptor starts at 32, with its type at 43 and its length at 48; the second starts
  // at 64 and the terminator is at 96. Overwriting 96 turns the terminator into the start of a
  // third descriptor: with a header of 97 only one of its 32 bytes fits, so it is incomplete. With
  // a header of 96 the descriptors end exactly at the header's end and the terminator is missing.
  const std::vector<Case> cases = {
      {"short", ok.substr(0, 32), "DBF incompleto."},
      {"header below 33", with_u16(ok, 8, 32), "Estrutura do DBF invalida."},
      {"header past end", with_u16(ok, 8, 60000), "Estrutura do DBF invalida."},
      {"record below 2", with_u16(ok, 10, 1), "Estrutura do DBF invalida."},
      {"truncated records", ok.substr(0, ok.size() - 3), "Estrutura do DBF invalida."},
      {"count past end", with_byte(ok, 4, 9), "Estrutura do DBF invalida."},
      {"no fields", no_fields, "Comprimento dos campos DBF diferente do registro."},
      {"no room for terminator", with_u16(with_byte(ok, 96, 'C'), 8, 96), "Comprimento dos campos DBF diferente do registro."},
      {"descriptor past header", with_u16(with_byte(ok, 96, 'Z'), 8, 97), "Descritor de campo DBF incompleto."},
      {"non-ascii name", with_byte(ok, 33, '\xC7'), "Nome de campo DBF invalido."},
      {"empty name", with_byte(ok, 32, '\0'), "Descritor de campo DBF invalido."},
      {"repeated name", with_byte(ok, 64, 'A'), "Descritor de campo DBF invalido."},
      {"zero length", with_byte(ok, 48, 0), "Descritor de campo DBF invalido."},
      {"type I", with_byte(ok, 43, 'I'), "Descritor de campo DBF invalido."},
      {"type lower c", with_byte(ok, 43, 'c'), "Descritor de campo DBF invalido."},
      {"record length differs", with_u16(ok, 10, 7), "Comprimento dos campos DBF diferente do registro."},
  };
  for (const auto& c : cases) EXPECT_EQ(t::catalogue_refusal([&] { s::dbf_structure(c.raw); }), c.message) << c.label;
}

TEST(DbfWalk, DeliversActiveRowsOfTheCompetence) {
  // Of the four rows, the second has another month and the third is marked deleted. The first
  // matches because the spaces around the value are trimmed. The last carries two single-byte
  // accented letters that must come out as UTF-8.
  std::string raw = t::make_dbf({{"CMP", 'C', 7}, {"V", 'C', 4}},
                                {{{" 202401", "a"}}, {{"202402", "b"}}, {{"202401", "zz"}, '*'}, {{"202401", "\xC7\xC3"}}});
  std::vector<std::string> got;
  // Values arrive in the order of the requested names, V before CMP, not in the table's column
  // order.
  s::linhas_da_competencia(raw, "CMP", {"V", "CMP"}, "202401", [&](const std::vector<std::string>& r) {
    got.push_back(r[0] + "|" + r[1]);
    return true;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a|202401", "\xC3\x87\xC3\x83|202401"}));

  // The explicit length 7 keeps the NUL in the string. Only spaces are trimmed, so the value stays
  // seven characters long and does not equal 202401.
  std::string nul_after = t::make_dbf({{"CMP", 'C', 7}}, {{{std::string("202401\0", 7)}}});
  int n = 0;
  s::linhas_da_competencia(nul_after, "CMP", {}, "202401", [&](auto&) { return ++n, true; });
  EXPECT_EQ(n, 0);

  std::string bad_flag = t::make_dbf({{"CMP", 'C', 6}}, {{{"202401"}}, {{"202401"}, '\0'}});
  n = 0;
  EXPECT_EQ(t::catalogue_refusal([&] { s::linhas_da_competencia(bad_flag, "CMP", {"CMP"}, "", [&](auto&) { return ++n, true; }); }),
            "Marcador de registro DBF invalido.");
  // Rows are delivered as they are read: the callback has already seen the first row when the
  // second one's flag fails, so a caller must be ready to drop partial results.
  EXPECT_EQ(n, 1);
  EXPECT_EQ(t::catalogue_refusal([&] { s::linhas_da_competencia(raw, "X", {}, "", [](auto&) { return true; }); }),
            "DBF sem os campos esperados.");
  // Field names are matched exactly; a trailing space makes "V " an unknown field.
  EXPECT_EQ(t::catalogue_refusal([&] { s::linhas_da_competencia(raw, "CMP", {"V "}, "", [](auto&) { return true; }); }),
            "DBF sem os campos esperados.");
}

TEST(SProced, ParsesRulesAndRefusesBadRows) {
  // The 0209 row is kept as 0301010072, nine digits plus check digit, and its identical repeat is
  // harmless. The rows with 02, with 1001 and with blank instruments are valid but add no code, so
  // 202402 stays as a key with an empty set. The deleted row holds nonsense in its fields and must
  // be skipped before they are checked.
  auto res = s::validar_dbf_bytes(proced({{{"030101007", "2", "202401", "0209", "1"}},
                                          {{"030101004", "8", "202401", "02", "1"}},
                                          {{"030101007", "2", "202401", "0209", "1"}},
                                          {{"030101007", "2", "202402", "1001", "1"}},
                                          {{"xxx", "x", "999999", "0", "1"}, '*'},
                                          {{"030108001", "4", "202402", "", "1"}}}));
  ASSERT_EQ(res.size(), 2u);
  EXPECT_EQ(res.at("202401"), (std::set<std::string>{"0301010072"}));
  EXPECT_TRUE(res.at("202402").empty());
  // Months are kept in order of first appearance, here 202402 before 202401, and are not sorted.
  auto table = s::parse_s_proced(proced({{{"030101007", "2", "202402", "02", "1"}}, {{"030101007", "2", "202401", "09", "1"}}}));
  EXPECT_EQ(table.ordem, (std::vector<std::string>{"202402", "202401"}));
  EXPECT_EQ(s::instrumentos_da_linha("0209"), (std::set<std::string>{"02", "09"}));

  struct Case {
    const char* label;
    std::string raw;
    const char* message;
  };
  // The cases hold plain pointers into these strings, so the strings must be declared first and
  // outlive the table.
  const std::string comp = "Competencia do catalogo deve ser AAAAMM.";
  const std::string code = "S_PROCED.DBF contem codigo de procedimento invalido.";
  const std::string inst = "S_PROCED.DBF contem instrumento de registro invalido (pares de dois digitos).";
  // When a row has several faults the competence is reported first, as "comp before code" shows.
  // Instruments must be unbroken pairs: "02 09" has a space inside, "209" leaves half a pair, and
  // "00" is not accepted as one. The conflict rows differ only in PA_QTDMAX, 1 against 2; the same
  // two rows with equal values would pass.
  const std::vector<Case> cases = {
      {"no tpreg", t::make_dbf({{"PA_ID", 'C', 9}, {"PA_DV", 'C', 1}, {"PA_CMP", 'C', 6}}, {}),
       "DBF nao contem os campos oficiais de S_PROCED."},
      {"flag", proced({{{"030101007", "2", "202401", "02", "1"}, 'x'}}), "Marcador de registro S_PROCED.DBF invalido."},
      {"month 13", proced({{{"030101007", "2", "202413", "02", "1"}}}), comp.c_str()},
      {"year 1899", proced({{{"030101007", "2", "189912", "02", "1"}}}), comp.c_str()},
      {"comp before code", proced({{{"x", "2", "2024", "02", "1"}}}), comp.c_str()},
      {"eight digits", proced({{{"03010100", "2", "202401", "02", "1"}}}), code.c_str()},
      {"letter dv", proced({{{"030101007", "A", "202401", "02", "1"}}}), code.c_str()},
      {"zeros", proced({{{"000000000", "0", "202401", "02", "1"}}}), code.c_str()},
      {"spaced pairs", proced({{{"030101007", "2", "202401", "02 09", "1"}}}), inst.c_str()},
      {"odd", proced({{{"030101007", "2", "202401", "209", "1"}}}), inst.c_str()},
      {"pair 00", proced({{{"030101007", "2", "202401", "0200", "1"}}}), inst.c_str()},
      {"conflict", proced({{{"030101007", "2", "202401", "02", "1"}}, {{"030101007", "2", "202401", "02", "2"}}}),
       "S_PROCED.DBF contem regras conflitantes para o mesmo procedimento/competencia."},
      {"all deleted", proced({{{"030101007", "2", "202401", "02", "1"}, '*'}}),
       "O DBF nao trouxe nenhuma competencia com procedimentos reconhecidos."},
      {"empty", proced({}), "O DBF nao trouxe nenhuma competencia com procedimentos reconhecidos."},
  };
  for (const auto& c : cases) EXPECT_EQ(t::catalogue_refusal([&] { s::parse_s_proced(c.raw); }), c.message) << c.label;
}

TEST(Competencia, AcceptsOnlyAaaammWithinBounds) {
  // Both ends are included: January 1900 and December 2100. A leading space is refused here,
  // although the record walk trims it from table values before comparing.
  for (const char* ok : {"202401", "190001", "210012"}) EXPECT_EQ(s::competencia_valida(ok), ok);
  for (const char* bad : {"210101", "202400", "20241", "2024011", "2024-01", " 202401", ""})
    EXPECT_EQ(t::catalogue_refusal([&] { s::competencia_valida(bad); }), "Competencia do catalogo deve ser AAAAMM.") << bad;
}

// Deterministic mutation run: any byte flips, cuts and header rewrites of a real-shaped
// table either parse or fail with the reader's own error, never anything else.
TEST(DbfFuzz, MutatedTablesFailOnlyWithReaderErrors) {
  const std::string base = t::bdsia_tables({"202401", "202402"}).front().second;
  // The fixed seed makes a failing iteration repeat exactly on the next run.
  std::mt19937 rng(20240101);
  for (int i = 0; i < 4000; ++i) {
    std::string raw = base;
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // An edit overwrites one byte anywhere, cuts the table to a length from 0 to its current
      // size, or rewrites one of bytes 4 to 11, which hold the record count and the two lengths.
      switch (rng() % 3) {
        case 0: raw[rng() % raw.size()] = static_cast<char>(rng()); break;
        case 1: raw.resize(rng() % (raw.size() + 1)); break;
        default:
          if (raw.size() > 12) raw[4 + rng() % 8] = static_cast<char>(rng());
      }
      // Another edit on an empty table would take a remainder by zero.
      if (raw.empty()) break;
    }
    // The walk runs only on mutants that the parser accepts. An exception of another type is not
    // caught here and fails the test.
    try {
      s::parse_s_proced(raw);
      s::linhas_da_competencia(raw, "PA_CMP", {"PA_ID"}, "", [](auto&) { return true; });
    } catch (const s::CatalogueError&) {
    }
  }
}
