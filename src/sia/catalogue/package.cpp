#include "sia/catalogue/package.hpp"

#include "sia/catalogue/errors.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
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
// extraction only ever opens the 7z format. The user is told what is wrong in
// our words (`reason`); the reader's own text is kept as the cause, for the
// log.
[[noreturn]] void invalid_7z(archive* a, const std::string& reason) {
  const char* text = archive_error_string(a);
  throw CatalogueError("O arquivo baixado nao e um 7z valido: " + reason,
                       text && *text ? text : "leitor 7z sem mensagem");
}

constexpr const char* ESTRUTURA_DANIFICADA = "a estrutura do arquivo esta truncada ou corrompida.";

std::string conteudo_danificado(const std::string& tabela) {
  return "o conteudo de " + tabela + " esta truncado ou corrompido.";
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

// Where the 7z signature first starts in the package, if anywhere; a file
// is scanned in pieces that overlap by the signature's length less one.
std::optional<std::uint64_t> inicio_do_7z(const FontePacote& p) {
  if (p.em_memoria()) {
    const auto at = p.memoria().find(SIG_7Z);
    if (at == std::string_view::npos) return std::nullopt;
    return at;
  }
  std::string piece(1u << 20, '\0');
  for (std::uint64_t at = 0; at < p.tamanho();) {
    const std::size_t got = p.ler(at, piece.data(), piece.size());
    const auto hit = std::string_view(piece.data(), got).find(SIG_7Z);
    if (hit != std::string_view::npos) return at + hit;
    if (got < piece.size()) break;
    at += got - (SIG_7Z.size() - 1);
  }
  return std::nullopt;
}

// The archive part of a package in a file, handed to libarchive through its
// read, skip and seek callbacks from `base` on.
struct LeitorDeArquivo {
  const FontePacote* pacote = nullptr;
  std::uint64_t base = 0;
  std::uint64_t pos = 0;  // from base
  std::string buffer = std::string(64 * 1024, '\0');
  std::uint64_t size() const { return pacote->tamanho() - base; }
};

la_ssize_t ler_cb(archive* a, void* data, const void** out) {
  auto* l = static_cast<LeitorDeArquivo*>(data);
  try {
    const std::size_t got = l->pacote->ler(l->base + l->pos, l->buffer.data(), l->buffer.size());
    l->pos += got;
    *out = l->buffer.data();
    return static_cast<la_ssize_t>(got);
  } catch (const std::exception& e) {
    archive_set_error(a, EIO, "%s", e.what());
    return -1;
  }
}

la_int64_t pular_cb(archive*, void* data, la_int64_t pedido) {
  auto* l = static_cast<LeitorDeArquivo*>(data);
  const std::uint64_t n = std::min<std::uint64_t>(pedido < 0 ? 0 : std::uint64_t(pedido), l->size() - l->pos);
  l->pos += n;
  return static_cast<la_int64_t>(n);
}

la_int64_t buscar_cb(archive*, void* data, la_int64_t offset, int whence) {
  auto* l = static_cast<LeitorDeArquivo*>(data);
  const la_int64_t from = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? la_int64_t(l->pos) : la_int64_t(l->size());
  const la_int64_t to = from + offset;
  if (to < 0 || std::uint64_t(to) > l->size()) return ARCHIVE_FATAL;
  l->pos = std::uint64_t(to);
  return to;
}

// Reads the archive into `destino`; the index of every stored name
// (upper-cased -> stored, last listed wins) is returned.
std::map<std::string, std::string> ler_arquivo(const FontePacote& pacote, const std::vector<std::string>& nomes,
                                               const ExtractLimits& limits, Destino& destino,
                                               const std::function<void(std::uint64_t)>& ao_crescer) {
  const auto inicio = eh_pacote_bdsia(pacote) ? inicio_do_7z(pacote) : std::nullopt;
  if (!inicio) throw CatalogueError("O arquivo baixado nao parece um autoextrator 7z do BDSIA.");

  std::map<std::string, bool> wanted;  // upper-cased requested names
  for (const auto& n : nomes) wanted[upper(n)] = true;

  LeitorDeArquivo leitor{&pacote, *inicio};
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) throw std::bad_alloc();
  archive_read_support_format_7zip(a.get());
  archive_read_support_filter_none(a.get());
  if (pacote.em_memoria()) {
    const std::string_view stream = pacote.memoria().substr(*inicio);
    if (archive_read_open_memory(a.get(), stream.data(), stream.size()) != ARCHIVE_OK)
      invalid_7z(a.get(), ESTRUTURA_DANIFICADA);
  } else {
    archive_read_set_read_callback(a.get(), ler_cb);
    archive_read_set_skip_callback(a.get(), pular_cb);
    archive_read_set_seek_callback(a.get(), buscar_cb);
    archive_read_set_callback_data(a.get(), &leitor);
    if (archive_read_open1(a.get()) != ARCHIVE_OK) invalid_7z(a.get(), ESTRUTURA_DANIFICADA);
  }

  std::map<std::string, std::string> index;  // upper-cased -> stored name, last listed wins
  std::uint64_t total = 0;
  std::string buffer;
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) invalid_7z(a.get(), ESTRUTURA_DANIFICADA);
    const char* name = archive_entry_pathname(entry);
    std::string stored = name ? name : "";
    std::string key = upper(stored);
    index[key] = stored;
    if (!wanted.count(key) || archive_entry_filetype(entry) != AE_IFREG) {
      if (destino.has(key)) total -= destino.size(key);
      destino.drop(key);
      if (archive_read_data_skip(a.get()) < ARCHIVE_WARN) invalid_7z(a.get(), ESTRUTURA_DANIFICADA);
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
      if (got < 0) invalid_7z(a.get(), conteudo_danificado(key));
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

FontePacote FontePacote::de_arquivo(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::runtime_error(std::string("falha ao examinar o pacote: ") + std::strerror(errno));
  FontePacote p;
  p.fd_ = fd;
  p.size_ = st.st_size > 0 ? std::uint64_t(st.st_size) : 0;
  return p;
}

std::size_t FontePacote::ler(std::uint64_t at, char* out, std::size_t n) const {
  if (at >= size_) return 0;
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - at));
  if (fd_ < 0) {
    std::memcpy(out, bytes_.data() + at, n);
    return n;
  }
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd_, out + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) throw std::runtime_error(std::string("falha ao ler o pacote: ") + std::strerror(errno));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

bool eh_pacote_bdsia(const FontePacote& pacote) {
  if (pacote.em_memoria()) return eh_pacote_bdsia(pacote.memoria());
  char mz[2];
  return pacote.ler(0, mz, 2) == 2 && mz[0] == 'M' && mz[1] == 'Z' && inicio_do_7z(pacote).has_value();
}

Tabelas extrair_membros(std::string_view conteudo_exe, const std::vector<std::string>& nomes,
                        const ExtractLimits& limits) {
  EmMemoria destino;
  const auto index = ler_arquivo(FontePacote(conteudo_exe), nomes, limits, destino, nullptr);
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

TabelasEmArquivo extrair_para_pasta(const FontePacote& pacote, const std::vector<std::string>& nomes,
                                    const ExtractLimits& limits, const std::filesystem::path& pasta,
                                    ReservaEmDisco& reserva) {
  EmArquivos destino(pasta);
  const auto index = ler_arquivo(pacote, nomes, limits, destino, [&](std::uint64_t n) { reserva.reservar(n); });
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
