// Taking the tables out of a DATASUS BDSIA package: a self-extracting
// executable ("MZ" stub) with a 7z archive appended. The package is never run;
// the archive part is read with libarchive straight from memory, member by
// member, with size caps checked before and while reading.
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

// The requested tables the package has and that are not empty, in the order
// of `nomes`, keyed by the requested names (stored names match without regard
// to letter case; of two that differ only in case the later one wins).
using Tabelas = std::vector<std::pair<std::string, std::string>>;
Tabelas extrair_membros(std::string_view conteudo_exe, const std::vector<std::string>& nomes = NOMES_DO_PACOTE,
                        const ExtractLimits& limits = {});

// The procedure table alone.
std::string extrair_s_proced(std::string_view conteudo_exe, const ExtractLimits& limits = {});

// The requested tables, as extrair_membros takes them, written to files of
// `pasta` (an existing private folder the caller removes) instead of being
// held in memory: (requested name, file). Besides the caps of `limits`, the
// bytes that all extractions of the process have on disk at once stay within
// `total_bytes` ("Pacote BDSIA com tabelas maiores que o limite aceito (...)").
using TabelasEmArquivo = std::vector<std::pair<std::string, std::filesystem::path>>;
TabelasEmArquivo extrair_para_pasta(std::string_view conteudo_exe, const std::vector<std::string>& nomes,
                                    const ExtractLimits& limits, const std::filesystem::path& pasta,
                                    std::uint64_t total_bytes);

namespace detail {
// Bytes the file extractions of the process hold on disk right now (tests).
std::uint64_t bytes_extraidos_em_disco();
}  // namespace detail

}  // namespace quorvel::sia
