// Synthetic BDSIA packages for the SIA catalogue tests: dBASE III tables built
// field by field, packed into a 7z archive with libarchive's writer and put
// behind a small "MZ" stub, as the DATASUS self-extractor is laid out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::test {

struct DbfColumn {
  std::string name;
  char type = 'C';
  unsigned size = 1;
};

// One row: the deletion flag (' ' or '*') and one value per column, padded
// with spaces (or cut) to the column size.
struct DbfRow {
  std::vector<std::string> values;
  char flag = ' ';
};

std::string make_dbf(const std::vector<DbfColumn>& columns, const std::vector<DbfRow>& rows);

// A 7z archive holding the members in order (name, content), packed with
// libarchive's 7zip `compression` option ("store" keeps the bytes as they are).
std::string make_7z(const std::vector<std::pair<std::string, std::string>>& members,
                    const std::string& compression = "lzma2");

// A 7z archive whose members `names` hold `bytes` zero bytes each, written a
// piece at a time (a small archive that expands far: never whole in memory).
std::string make_7z_of_zeros(const std::vector<std::string>& names, std::uint64_t bytes);

// "MZ" stub followed by the archive.
std::string make_exe(const std::string& archive);

// The seven tables of a small catalogue for the competences given (each row
// of S_PROCED is registrable by BPA-I and RAAS unless told otherwise).
std::vector<std::pair<std::string, std::string>> bdsia_tables(const std::vector<std::string>& competencias = {"202401"});

// The message of the catalogue refusal `fn` throws, or "" when it throws none
// (other errors propagate).
std::string catalogue_refusal(const std::function<void()>& fn);

// The small catalogue published for a client in a store under `raiz`
// (RAAS_CATALOG_DIR points there while the object lives).
class PublishedCatalogue {
public:
  PublishedCatalogue(const std::string& cliente, const std::string& raiz,
                     const std::vector<std::string>& competencias = {"202401"});
  ~PublishedCatalogue();
  PublishedCatalogue(const PublishedCatalogue&) = delete;
  PublishedCatalogue& operator=(const PublishedCatalogue&) = delete;
};

// make_exe(make_7z(bdsia_tables(...))).
std::string make_bdsia_package(const std::vector<std::string>& competencias = {"202401"});

}  // namespace quorvel::test
