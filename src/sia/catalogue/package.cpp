#include "sia/catalogue/package.hpp"

#include "sia/catalogue/errors.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace quorvel::sia {

namespace {

constexpr std::string_view SIG_7Z("\x37\x7A\xBC\xAF\x27\x1C", 6);

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string mib_text(std::uint64_t bytes) {
  if (bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
  return std::to_string(bytes) + " bytes";
}

// libarchive says "not a 7z" only through its message; any failure while the
// archive is open counts as the data not being a valid 7z archive, as the
// extraction only ever opens the 7z format from memory.
[[noreturn]] void invalid_7z(archive* a) {
  const char* text = archive_error_string(a);
  std::string reason = text && *text ? text : "arquivo truncado ou corrompido";
  throw CatalogueError("O arquivo baixado nao e um 7z valido: " + reason, reason);
}

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

struct Member {
  std::string stored;
  std::string bytes;
};

}  // namespace

bool eh_pacote_bdsia(std::string_view conteudo) {
  return conteudo.size() >= 2 && conteudo.substr(0, 2) == "MZ" && conteudo.find(SIG_7Z) != std::string_view::npos;
}

Tabelas extrair_membros(std::string_view conteudo_exe, const std::vector<std::string>& nomes,
                        const ExtractLimits& limits) {
  if (!eh_pacote_bdsia(conteudo_exe))
    throw CatalogueError("O arquivo baixado nao parece um autoextrator 7z do BDSIA.");
  const std::string_view stream = conteudo_exe.substr(conteudo_exe.find(SIG_7Z));

  std::map<std::string, bool> wanted;  // upper-cased requested names
  for (const auto& n : nomes) wanted[upper(n)] = true;

  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) throw std::bad_alloc();
  archive_read_support_format_7zip(a.get());
  archive_read_support_filter_none(a.get());
  if (archive_read_open_memory(a.get(), stream.data(), stream.size()) != ARCHIVE_OK) invalid_7z(a.get());

  std::map<std::string, std::string> index;  // upper-cased -> stored name, last listed wins
  std::map<std::string, Member> read;        // upper-cased -> last member of that name
  std::uint64_t total = 0;
  std::string buffer;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) invalid_7z(a.get());
    const char* name = archive_entry_pathname(entry);
    std::string stored = name ? name : "";
    std::string key = upper(stored);
    index[key] = stored;
    if (!wanted.count(key) || archive_entry_filetype(entry) != AE_IFREG) {
      read.erase(key);
      if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) invalid_7z(a.get());
      continue;
    }
    // The declared size first: a member that says it is over the cap is not read.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
        std::uint64_t(archive_entry_size(entry)) > limits.member_bytes)
      throw CatalogueError("Pacote BDSIA com tabela maior que o limite aceito (" + mib_text(limits.member_bytes) + ").");
    // A member replaced by a later one of the same name no longer counts.
    if (auto old = read.find(key); old != read.end()) {
      total -= old->second.bytes.size();
      read.erase(old);
    }
    Member m{stored, {}};
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
      m.bytes.reserve(static_cast<std::size_t>(archive_entry_size(entry)));
    buffer.resize(64 * 1024);
    for (;;) {
      la_ssize_t got = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (got == 0) break;
      if (got < 0) {
        if (got == ARCHIVE_WARN) continue;
        invalid_7z(a.get());
      }
      if (m.bytes.size() + std::uint64_t(got) > limits.member_bytes)
        throw CatalogueError("Pacote BDSIA com tabela maior que o limite aceito (" + mib_text(limits.member_bytes) + ").");
      if (total + std::uint64_t(got) > limits.package_bytes)
        throw CatalogueError("Pacote BDSIA com tabelas maiores que o limite aceito (" + mib_text(limits.package_bytes) + ").");
      m.bytes.append(buffer.data(), static_cast<std::size_t>(got));
      total += std::uint64_t(got);
    }
    read[key] = std::move(m);
  }
  if (!index.count(NOME_S_PROCED)) throw CatalogueError("O pacote BDSIA baixado nao contem S_PROCED.DBF.");

  Tabelas out;
  for (const auto& n : nomes) {
    std::string key = upper(n);
    if (!index.count(key)) continue;
    auto it = read.find(key);
    if (it == read.end()) {
      if (n == NOME_S_PROCED) throw CatalogueError("Falha ao extrair S_PROCED.DBF do pacote BDSIA.");
      continue;
    }
    if (it->second.bytes.empty()) {
      if (n == NOME_S_PROCED) throw CatalogueError("S_PROCED.DBF veio vazio do pacote BDSIA.");
      continue;
    }
    bool replaced = false;
    for (auto& [k, v] : out)
      if (k == n) {
        v = it->second.bytes;
        replaced = true;
      }
    // A name asked for once takes the bytes; one asked for twice copies them.
    if (!replaced) out.emplace_back(n, std::count(nomes.begin(), nomes.end(), n) > 1 ? it->second.bytes : std::move(it->second.bytes));
  }
  return out;
}

std::string extrair_s_proced(std::string_view conteudo_exe, const ExtractLimits& limits) {
  Tabelas t = extrair_membros(conteudo_exe, {NOME_S_PROCED}, limits);
  for (auto& [k, v] : t)
    if (k == NOME_S_PROCED) return std::move(v);
  throw CatalogueError("Falha ao extrair S_PROCED.DBF do pacote BDSIA.");
}

}  // namespace quorvel::sia
