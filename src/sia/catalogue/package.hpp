// Taking the tables out of a DATASUS BDSIA package: a self-extracting
// executable ("MZ" stub) with a 7z archive appended. The package is never run;
// the archive part is read with libarchive straight from memory or from its
// file, member by member, with size caps checked before and while reading.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::sia {

inline constexpr const char* NOME_S_PROCED = "S_PROCED.DBF";
inline const std::vector<std::string> NOMES_DO_PACOTE = {"S_PROCED.DBF", "S_PACBO.DBF", "S_PASRV.DBF", "S_PACID.DBF",
                                                         "S_PADET.DBF",  "S_CDN.DBF",   "S_CID.DBF"};

inline constexpr std::uint64_t MIB = 1024ull * 1024ull;

// Caps of one extraction: the declared size of a member is checked before it
// is read and its bytes are counted while reading.
struct ExtractLimits {
  std::uint64_t member_bytes = 512 * MIB;
  std::uint64_t package_bytes = 1024 * MIB;
};

// Whether the bytes start with "MZ" and hold the 7z signature.
bool eh_pacote_bdsia(std::string_view conteudo);

// The bytes of a package: a view of memory, or an open file that is read in
// pieces and never held whole in memory (the descriptor stays the caller's).
class FontePacote {
public:
  explicit FontePacote(std::string_view bytes) : bytes_(bytes), size_(bytes.size()) {}
  // Throws std::runtime_error when the file cannot be examined.
  static FontePacote de_arquivo(int fd);
  std::uint64_t tamanho() const { return size_; }
  // Up to `n` bytes from `at` (fewer only at the end); throws
  // std::runtime_error when the file cannot be read.
  std::size_t ler(std::uint64_t at, char* out, std::size_t n) const;
  bool em_memoria() const { return fd_ < 0; }
  std::string_view memoria() const { return bytes_; }

private:
  FontePacote() = default;
  std::string_view bytes_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

bool eh_pacote_bdsia(const FontePacote& pacote);

// The requested tables the package has and that are not empty, in the order
// of `nomes`, keyed by the requested names (stored names match without regard
// to letter case; of two that differ only in case the later one wins).
using Tabelas = std::vector<std::pair<std::string, std::string>>;
Tabelas extrair_membros(std::string_view conteudo_exe, const std::vector<std::string>& nomes = NOMES_DO_PACOTE,
                        const ExtractLimits& limits = {});

// The procedure table alone.
std::string extrair_s_proced(std::string_view conteudo_exe, const ExtractLimits& limits = {});

// Bytes that extracted files hold on disk, counted against a total that
// every extraction of the process shares, until the reservation goes: the
// caller keeps it while the files are read and until they are removed.
class ReservaEmDisco {
public:
  explicit ReservaEmDisco(std::uint64_t total_bytes) : total_(total_bytes) {}
  ~ReservaEmDisco();
  ReservaEmDisco(const ReservaEmDisco&) = delete;
  ReservaEmDisco& operator=(const ReservaEmDisco&) = delete;
  // CatalogueError "Pacote BDSIA com tabelas maiores que o limite aceito
  // (...)" when the process's total would pass `total_bytes`.
  void reservar(std::uint64_t n);

private:
  std::uint64_t total_;
  std::uint64_t reservado_ = 0;
};

// The requested tables, as extrair_membros takes them, written to files of
// `pasta` (an existing private folder the caller removes) instead of being
// held in memory: (requested name, file). Besides the caps of `limits`, the
// bytes written count against `reserva`.
using TabelasEmArquivo = std::vector<std::pair<std::string, std::filesystem::path>>;
TabelasEmArquivo extrair_para_pasta(const FontePacote& pacote, const std::vector<std::string>& nomes,
                                    const ExtractLimits& limits, const std::filesystem::path& pasta,
                                    ReservaEmDisco& reserva);
inline TabelasEmArquivo extrair_para_pasta(std::string_view conteudo_exe, const std::vector<std::string>& nomes,
                                           const ExtractLimits& limits, const std::filesystem::path& pasta,
                                           ReservaEmDisco& reserva) {
  return extrair_para_pasta(FontePacote(conteudo_exe), nomes, limits, pasta, reserva);
}

namespace detail {
// Bytes the reservations of the process hold right now (tests).
std::uint64_t bytes_extraidos_em_disco();
}  // namespace detail

}  // namespace quorvel::sia
