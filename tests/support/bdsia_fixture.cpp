/*
 * Builds catalogue test data from nothing but rows and names: rows become dBASE III tables, tables
 * become members of a 7z archive written in memory, and the archive goes behind a stub of fixed
 * size. write_7z owns the libarchive writer and takes a callback for the members, so the ordinary
 * archives and the zero-filled ones share one setup. The same tables can also go straight into the
 * catalogue store through PublishedCatalogue, which sets an environment variable for the whole
 * process while it lives.
 */
#include "support/bdsia_fixture.hpp"

#include "sia/catalogue/errors.hpp"
#include "sia/catalogue/store.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace quorvel::test {

namespace {

// Stores the value in place, low byte first as dBASE headers need, so `s` must already reach past
// `at + 1`. A header length of 321 (0x0141) becomes 41 01.
void put16(std::string& s, std::size_t at, unsigned v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& s, std::size_t at, unsigned long v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string make_dbf(const std::vector<DbfColumn>& columns, const std::vector<DbfRow>& rows) {
  // A 32-byte prologue, 32 bytes per column and one terminator: three columns give 32 + 96 + 1 =
  // 129. The record length below starts at 1 for the deletion flag, so columns of 6, 9 and 4 give
  // 20.
  std::size_t header = 32 + 32 * columns.size() + 1;
  std::size_t record = 1;
  for (const auto& c : columns) record += c.size;
  std::string out(header, '\0');
  out[0] = 0x03;
  // The update date is fixed, so equal input gives equal bytes on any day.
  out[1] = 124;
  out[2] = 1;
  out[3] = 15;
  put32(out, 4, rows.size());
  put16(out, 8, static_cast<unsigned>(header));
  put16(out, 10, static_cast<unsigned>(record));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::size_t p = 32 + 32 * i;
    // The zero fill of `out` pads short names, and the limit of 11 keeps a long one out of the
    // type byte that follows.
    std::memcpy(out.data() + p, columns[i].name.data(), std::min<std::size_t>(columns[i].name.size(), 11));
    out[p + 11] = columns[i].type;
    out[p + 16] = static_cast<char>(columns[i].size);
  }
  out[header - 1] = 0x0D;
  for (const auto& row : rows) {
    out.push_back(row.flag);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // Values missing at the end of a row become blanks, which keeps every record at the length
      // the header declares.
      std::string v = i < row.values.size() ? row.values[i] : "";
      v.resize(columns[i].size, ' ');
      out += v;
    }
  }
  out.push_back(0x1A);
  return out;
}

namespace {

// A 7z archive of `count` members written by `write(a, i)` (which writes the
// i-th member's header and data), packed with `compression`.
std::string write_7z(std::size_t count, const std::string& compression, const std::function<void(archive*, std::size_t)>& write) {
  archive* a = archive_write_new();
  archive_write_set_format_7zip(a);
  archive_write_set_format_option(a, "7zip", "compression", compression.c_str());
  archive_write_set_bytes_in_last_block(a, 1);  // no zero padding after the archive
  // The writer works in blocks; a growing in-memory target is enough here.
  std::string sink;
  auto write_cb = [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open2(a, &sink, nullptr, write_cb, nullptr, nullptr) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (std::size_t i = 0; i < count; ++i) write(a, i);
  // The 7z writer puts out its headers on closing, so `sink` is complete only after this call.
  archive_write_close(a);
  archive_write_free(a);
  return sink;
}

void write_header(archive* a, const std::string& name, std::uint64_t size) {
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, name.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  // The size must be known before the data, because libarchive cuts a member's data at the size
  // its header declares.
  archive_entry_set_size(e, static_cast<la_int64_t>(size));
  const int rc = archive_write_header(a, e);
  // Freed before the result is tested, so the throw leaves no entry behind; the error text belongs
  // to the archive.
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
}

}  // namespace

std::string make_7z(const std::vector<std::pair<std::string, std::string>>& members, const std::string& compression) {
  return write_7z(members.size(), compression, [&](archive* a, std::size_t i) {
    const auto& [name, content] = members[i];
    write_header(a, name, content.size());
    if (!content.empty()) archive_write_data(a, content.data(), content.size());
  });
}

std::string make_7z_of_zeros(const std::vector<std::string>& names, std::uint64_t bytes) {
  const std::string zeros(1u << 20, '\0');
  return write_7z(names.size(), "lzma2", [&](archive* a, std::size_t i) {
    write_header(a, names[i], bytes);
    // With blocks of 1 MiB, a member of 2.5 MiB goes out as 1, 1 and 0.5; the minimum keeps the
    // last write within the declared size.
    for (std::uint64_t done = 0; done < bytes; done += zeros.size())
      archive_write_data(a, zeros.data(), static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), bytes - done)));
  });
}

std::string make_exe(const std::string& archive) {
  std::string stub = "MZ";
  stub.resize(512, '\x90');
  return stub + archive;
}

std::vector<std::pair<std::string, std::string>> bdsia_tables(const std::vector<std::string>& competencias) {
  std::vector<DbfRow> proced, cbo, srv, cid, det;
  for (const auto& c : competencias) {
    // Values must follow the column order given below: this table starts with the procedure, the
    // next four with the competence. Those four have rows for 030101007 only, so the other two
    // procedures have no links.
    proced.push_back({{"030101007", "2", c, "0209", "I", "0", "130", "1", "CONSULTA MEDICA"}});
    proced.push_back({{"030101004", "8", c, "02", "F", "12", "60", "2", "CONSULTA PROFISSIONAL"}});
    proced.push_back({{"030108001", "4", c, "09", "I", "0", "130", "30", "ACOMPANHAMENTO"}});
    cbo.push_back({{c, "030101007", "225125"}});
    srv.push_back({{c, "030101007", "135", "001"}});
    cid.push_back({{c, "030101007", "F200"}});
    det.push_back({{c, "030101007", "009"}});
  }
  std::vector<std::pair<std::string, std::string>> out;
  out.emplace_back("S_PROCED.DBF", make_dbf({{"PA_ID", 'C', 9}, {"PA_DV", 'C', 1}, {"PA_CMP", 'C', 6}, {"PA_TPREG", 'C', 20},
                                            {"PA_SEXO", 'C', 1}, {"PA_IDADEMN", 'N', 4}, {"PA_IDADEMX", 'N', 4},
                                            {"PA_QTDMAX", 'N', 4}, {"PA_DC", 'C', 60}},
                                           proced));
  out.emplace_back("S_PACBO.DBF", make_dbf({{"PACBO_CMP", 'C', 6}, {"PACBO_PA", 'C', 9}, {"PACBO_CBO", 'C', 6}}, cbo));
  out.emplace_back("S_PASRV.DBF",
                   make_dbf({{"PASRV_CMP", 'C', 6}, {"PASRV_PA", 'C', 9}, {"PASRV_SRV", 'C', 3}, {"PASRV_CSF", 'C', 3}}, srv));
  out.emplace_back("S_PACID.DBF", make_dbf({{"PACID_CMP", 'C', 6}, {"PACID_PA", 'C', 9}, {"PACID_CID", 'C', 4}}, cid));
  out.emplace_back("S_PADET.DBF", make_dbf({{"DET_CMP", 'C', 6}, {"DET_PA", 'C', 9}, {"DET_COD", 'C', 3}}, det));
  // This table and S_CID do not depend on `competencias`: an empty list still fills them, while
  // the other five have no rows.
  out.emplace_back("S_CDN.DBF", make_dbf({{"CDN_TB", 'C', 2}, {"CDN_IT", 'C', 4}, {"CDN_DSCR", 'C', 40}},
                                         {{{"31", "10", "BRASILEIRO"}}, {{"58", "0001", "ETNIA A"}},
                                          {{"53", "01", "ELETIVO"}}, {{"62", "01", "ORIGEM"}}, {{"63", "01", "DESTINO"}}}));
  out.emplace_back("S_CID.DBF", make_dbf({{"CD_COD", 'C', 4}, {"CD_DESCR", 'C', 40}},
                                         {{{"F200", "ESQUIZOFRENIA PARANOIDE"}}, {{"a00", "COLERA"}}}));
  return out;
}

std::string catalogue_refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const quorvel::sia::CatalogueError& e) {
    return e.what();
  }
  return "";
}

// The variable is set before salvar_membros runs, so the saving already sees the directory under
// `raiz`.
PublishedCatalogue::PublishedCatalogue(const std::string& cliente, const std::string& raiz,
                                       const std::vector<std::string>& competencias) {
  ::setenv("RAAS_CATALOG_DIR", (raiz + "/catalogo").c_str(), 1);
  quorvel::sia::Tabelas tabelas;
  for (auto& [k, v] : bdsia_tables(competencias)) tabelas.emplace_back(k, v);
  quorvel::sia::salvar_membros(cliente, tabelas);
}

// Removes the variable instead of putting an earlier value back, so keep one object alive at a
// time. The published files stay on disk.
PublishedCatalogue::~PublishedCatalogue() { ::unsetenv("RAAS_CATALOG_DIR"); }

std::string make_bdsia_package(const std::vector<std::string>& competencias) {
  return make_exe(make_7z(bdsia_tables(competencias)));
}

}  // namespace quorvel::test
