// Finding and downloading the BDSIA package of a competence: the DATASUS SIA
// version listing page (HTTPS) links the packages on the anonymous DATASUS
// FTP server. Both go through the one outbound client, with bounded sizes and
// an overall deadline; the FTP host must be one of the allowed hosts.
#pragma once

#include "sia/catalogue/package.hpp"

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::sia {

inline constexpr const char* LISTAGEM_PATH = "/versao/listar_ftp_sia.php";

struct FetchConfig {
  std::string base_url = "https://sia.datasus.gov.br";  // setting datasus_sia_base_url
  int ftp_port = 21;                                     // setting datasus_ftp_port
  std::vector<std::string> ftp_hosts = {"ftp2.datasus.gov.br"};  // setting datasus_ftp_hosts
  std::string ca_file;  // trusted authorities instead of the system's (tests)
  std::size_t max_listing_bytes = 2u << 20;
  std::size_t max_package_bytes = 40u << 20;
  // Each network wait (connecting, and the longest stretch without a byte
  // moving) of the listing and of the download; the whole fetch, listing,
  // download and all, ends at total_timeout.
  std::chrono::seconds listing_timeout{45};
  std::chrono::seconds ftp_timeout{60};
  std::chrono::seconds total_timeout{600};
  ExtractLimits limits;
  std::string listagem_url() const;
};

// The settings of the installation (datasus_sia_base_url, datasus_ftp_port,
// datasus_ftp_hosts, sia_bdsia_membro_max_mib, sia_bdsia_pacote_max_mib).
FetchConfig fetch_config_from_settings();

struct PacoteListado {
  std::string competencia;
  std::string endereco;
};

std::vector<PacoteListado> listar_pacotes_bdsia(const FetchConfig& cfg, bool ignorar_certificado = false);
// (address, file name)
std::pair<std::string, std::string> localizar_bdsia_mais_recente(const FetchConfig& cfg, bool ignorar_certificado = false);
std::pair<std::string, std::string> localizar_bdsia_para_competencia(const FetchConfig& cfg, const std::string& competencia,
                                                                     bool ignorar_certificado = false);
std::string baixar_ftp(const FetchConfig& cfg, const std::string& url_ftp);

// The package of the competence (AAAAMM), or the newest listed when
// `competencia` is empty, downloaded: (package bytes, package file name).
std::pair<std::string, std::string> baixar_pacote_bdsia(const FetchConfig& cfg, const std::string& competencia,
                                                        bool ignorar_certificado = false);

// (tables, package file name)
std::pair<Tabelas, std::string> buscar_pacote_para_competencia(const FetchConfig& cfg, const std::string& competencia,
                                                               bool ignorar_certificado = false);
std::pair<Tabelas, std::string> buscar_pacote_mais_recente(const FetchConfig& cfg, bool ignorar_certificado = false);

// Longest package address taken from the listing page; a longer link is no
// package link.
inline constexpr std::size_t MAX_ENDERECO_PACOTE = 2048;

namespace detail {

// The package links of a listing page in page order, as (address, file
// name): href= and a quote mark, an ftp:// address whose last segment is
// BDSIAaaaammX.exe (letter case ignored), a quote mark.
std::vector<std::pair<std::string, std::string>> links_bdsia(std::string_view page);

}  // namespace detail

}  // namespace quorvel::sia
