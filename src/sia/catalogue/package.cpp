#include "sia/catalogue/package.hpp"

#include "sia/catalogue/errors.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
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

// Where the bytes of the wanted members go while the archive is read: kept
// in memory or written to files. `begin` starts a member (dropping an earlier
// one of the same key), `append` adds a slice, `size` counts the member's bytes.
class Destino {
public:
  virtual ~Destino() = default;
  virtual void begin(const std::string& key, const std::string& stored) = 0;
  virtual void append(const std::string& key, const char* data, std::size_t n) = 0;
  virtual void drop(const std::string& key) = 0;
  virtual std::uint64_t size(const std::string& key) const = 0;
  virtual bool has(const std::string& key) const = 0;
};

// Reads the archive into `destino`; the index of every stored name
// (upper-cased -> stored, last listed wins) is returned.
std::map<std::string, std::string> ler_arquivo(std::string_view conteudo_exe, const std::vector<std::string>& nomes,
                                               const ExtractLimits& limits, Destino& destino,
                                               const std::function<void(std::uint64_t)>& ao_crescer) {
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
      if (destino.has(key)) total -= destino.size(key);
      destino.drop(key);
      if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) invalid_7z(a.get());
      continue;
    }
    // The declared size first: a member that says it is over the cap is not read.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
        std::uint64_t(archive_entry_size(entry)) > limits.member_bytes)
      throw CatalogueError("Pacote BDSIA com tabela maior que o limite aceito (" + mib_text(limits.member_bytes) + ").");
    // A member replaced by a later one of the same name no longer counts.
    if (destino.has(key)) total -= destino.size(key);
    destino.begin(key, stored);
    buffer.resize(64 * 1024);
    std::uint64_t member = 0;
    for (;;) {
      la_ssize_t got = archive_read_data(a.get(), buffer.data(), buffer.size());
      if (got == 0) break;
      // A warning here is the member's own failure (its CRC does not match,
      // or part of it could not be read): its bytes are not the table's.
      if (got < 0) invalid_7z(a.get());
      if (member + std::uint64_t(got) > limits.member_bytes)
        throw CatalogueError("Pacote BDSIA com tabela maior que o limite aceito (" + mib_text(limits.member_bytes) + ").");
      if (total + std::uint64_t(got) > limits.package_bytes)
        throw CatalogueError("Pacote BDSIA com tabelas maiores que o limite aceito (" + mib_text(limits.package_bytes) + ").");
      if (ao_crescer) ao_crescer(std::uint64_t(got));
      destino.append(key, buffer.data(), static_cast<std::size_t>(got));
      member += std::uint64_t(got);
      total += std::uint64_t(got);
    }
  }
  if (!index.count(NOME_S_PROCED)) throw CatalogueError("O pacote BDSIA baixado nao contem S_PROCED.DBF.");
  return index;
}

// The requested names the package has, in the order asked, each with the
// key of its member; S_PROCED.DBF missing or empty is refused.
std::vector<std::pair<std::string, std::string>> pedidos_presentes(const std::vector<std::string>& nomes,
                                                                   const std::map<std::string, std::string>& index,
                                                                   const Destino& destino) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& n : nomes) {
    std::string key = upper(n);
    if (!index.count(key)) continue;
    if (!destino.has(key)) {
      if (n == NOME_S_PROCED) throw CatalogueError("Falha ao extrair S_PROCED.DBF do pacote BDSIA.");
      continue;
    }
    if (destino.size(key) == 0) {
      if (n == NOME_S_PROCED) throw CatalogueError("S_PROCED.DBF veio vazio do pacote BDSIA.");
      continue;
    }
    out.emplace_back(n, key);
  }
  return out;
}

class EmMemoria : public Destino {
public:
  void begin(const std::string& key, const std::string&) override { bytes[key].clear(); }
  void append(const std::string& key, const char* data, std::size_t n) override { bytes[key].append(data, n); }
  void drop(const std::string& key) override { bytes.erase(key); }
  std::uint64_t size(const std::string& key) const override { return bytes.at(key).size(); }
  bool has(const std::string& key) const override { return bytes.count(key) > 0; }
  std::map<std::string, std::string> bytes;
};

std::atomic<std::uint64_t> g_em_disco{0};

// Each member in a file of its own (the files stay for the caller).
class EmArquivos : public Destino {
public:
  explicit EmArquivos(std::filesystem::path pasta) : pasta_(std::move(pasta)) {}
  ~EmArquivos() override {
    for (auto& [k, f] : files_) f.close();
  }
  void begin(const std::string& key, const std::string&) override {
    drop(key);
    auto& f = files_[key];
    f.open(caminho(key), std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("Nao foi possivel gravar a tabela extraida do pacote BDSIA.");
    sizes_[key] = 0;
  }
  void append(const std::string& key, const char* data, std::size_t n) override {
    auto& f = files_.at(key);
    f.write(data, static_cast<std::streamsize>(n));
    if (!f) throw std::runtime_error("Nao foi possivel gravar a tabela extraida do pacote BDSIA.");
    sizes_[key] += n;
  }
  void drop(const std::string& key) override {
    if (auto it = files_.find(key); it != files_.end()) {
      it->second.close();
      files_.erase(it);
      std::error_code ec;
      std::filesystem::remove(caminho(key), ec);
    }
    sizes_.erase(key);
  }
  std::uint64_t size(const std::string& key) const override { return sizes_.at(key); }
  bool has(const std::string& key) const override { return sizes_.count(key) > 0; }
  void fechar() {
    for (auto& [k, f] : files_) {
      f.close();
      if (f.fail()) throw std::runtime_error("Nao foi possivel gravar a tabela extraida do pacote BDSIA.");
    }
  }
  std::filesystem::path caminho(const std::string& key) const { return pasta_ / (key + ".extraido"); }

private:
  std::filesystem::path pasta_;
  std::map<std::string, std::ofstream> files_;
  std::map<std::string, std::uint64_t> sizes_;
};

}  // namespace

ReservaEmDisco::~ReservaEmDisco() { g_em_disco -= reservado_; }

void ReservaEmDisco::reservar(std::uint64_t n) {
  std::uint64_t used = g_em_disco.load();
  do {
    if (used + n > total_)
      throw CatalogueError("Pacote BDSIA com tabelas maiores que o limite aceito (" + mib_text(total_) + ").");
  } while (!g_em_disco.compare_exchange_weak(used, used + n));
  reservado_ += n;
}

bool eh_pacote_bdsia(std::string_view conteudo) {
  return conteudo.size() >= 2 && conteudo.substr(0, 2) == "MZ" && conteudo.find(SIG_7Z) != std::string_view::npos;
}

Tabelas extrair_membros(std::string_view conteudo_exe, const std::vector<std::string>& nomes,
                        const ExtractLimits& limits) {
  EmMemoria destino;
  const auto index = ler_arquivo(conteudo_exe, nomes, limits, destino, nullptr);
  Tabelas out;
  for (const auto& [n, key] : pedidos_presentes(nomes, index, destino)) {
    bool replaced = false;
    for (auto& [k, v] : out)
      if (k == n) {
        v = destino.bytes[key];
        replaced = true;
      }
    // A name asked for once takes the bytes; one asked for twice copies them.
    if (!replaced)
      out.emplace_back(n, std::count(nomes.begin(), nomes.end(), n) > 1 ? destino.bytes[key] : std::move(destino.bytes[key]));
  }
  return out;
}

TabelasEmArquivo extrair_para_pasta(std::string_view conteudo_exe, const std::vector<std::string>& nomes,
                                    const ExtractLimits& limits, const std::filesystem::path& pasta,
                                    ReservaEmDisco& reserva) {
  EmArquivos destino(pasta);
  const auto index = ler_arquivo(conteudo_exe, nomes, limits, destino, [&](std::uint64_t n) { reserva.reservar(n); });
  destino.fechar();
  TabelasEmArquivo out;
  for (const auto& [n, key] : pedidos_presentes(nomes, index, destino)) {
    if (std::none_of(out.begin(), out.end(), [&](const auto& e) { return e.first == n; }))
      out.emplace_back(n, destino.caminho(key));
  }
  return out;
}

std::uint64_t detail::bytes_extraidos_em_disco() { return g_em_disco.load(); }

std::string extrair_s_proced(std::string_view conteudo_exe, const ExtractLimits& limits) {
  Tabelas t = extrair_membros(conteudo_exe, {NOME_S_PROCED}, limits);
  for (auto& [k, v] : t)
    if (k == NOME_S_PROCED) return std::move(v);
  throw CatalogueError("Falha ao extrair S_PROCED.DBF do pacote BDSIA.");
}

}  // namespace quorvel::sia
