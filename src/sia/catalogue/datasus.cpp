/*
 * Finds BDSIA packages on the DATASUS listing page and downloads them by FTP. The listing is read
 * over HTTP, its links are filtered and sorted by competence and letter, one is chosen, and its
 * bytes are fetched; the buscar_ functions also extract the tables from it. Listing and download
 * share one deadline, kept per thread while `download` runs. Failures of access and choice become
 * CatalogueError texts in Portuguese, most of which point the user to the manual upload.
 */
#include "sia/catalogue/datasus.hpp"

#include "platform/http_client.hpp"
#include "settings/store.hpp"
#include "sia/catalogue/dbf.hpp"
#include "sia/catalogue/errors.hpp"

#include <algorithm>
#include <string_view>

namespace quorvel::sia {

namespace {

using Clock = std::chrono::steady_clock;

// ASCII letters only; other bytes pass unchanged, independent of the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Text after the last slash. Without a slash, rfind gives npos, npos + 1 wraps to 0 and the whole
// text is returned.
std::string file_of(const std::string& endereco) { return endereco.substr(endereco.rfind('/') + 1); }

// Letters, digits, dots and hyphens only, so a host cannot bring its own port or user name: ":"
// and "@" are refused.
bool host_ok(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  return true;
}

// Time left, but at least 1 ms, so a deadline already passed never yields zero or a negative
// timeout.
std::chrono::milliseconds remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left <= std::chrono::milliseconds(0) ? std::chrono::milliseconds(1) : left;
}

// `wait` bounds connecting and every stall of the exchange (and, for FTP,
// every wait for a reply of the server); the exchange as a whole runs until
// the fetch's deadline.
void bound_waits(http_client::Request& req, std::chrono::seconds wait, Clock::time_point deadline) {
  req.timeout = remaining(deadline);
  // Connecting may not outlast the fetch: with a wait of 30 s and 10 s left, the limit is 10 s.
  req.connect_timeout = std::min<std::chrono::milliseconds>(wait, req.timeout);
  req.stall_timeout = wait;
  req.reply_timeout = wait;
}

// Deadline of the fetch running on this thread. The default value, the clock's epoch, means that
// none is set.
thread_local Clock::time_point tl_deadline{};

// Called outside a DeadlineScope, as when the listing is requested alone, each request gets the
// full total_timeout for itself.
Clock::time_point deadline_or(const FetchConfig& cfg) {
  if (tl_deadline != Clock::time_point{}) return tl_deadline;
  return Clock::now() + cfg.total_timeout;
}

// Sets the thread's deadline for the life of the object, also when an exception leaves the block.
// The destructor clears the value instead of restoring an earlier one, so scopes must not be
// nested.
struct DeadlineScope {
  explicit DeadlineScope(const FetchConfig& cfg) { tl_deadline = Clock::now() + cfg.total_timeout; }
  ~DeadlineScope() { tl_deadline = {}; }
};

// Hosts are stored in lower case because baixar_ftp compares them with a lowered host.
std::vector<std::string> split_hosts(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // The added comma closes the last entry, so no extra step is needed after the loop. Repeated
  // separators such as ", " produce no empty entries.
  for (char c : text + ",") {
    if (c == ',' || c == ' ' || c == ';') {
      if (!cur.empty()) out.push_back(lower(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  return out;
}

// The client's own failure text ends in a full stop; the messages below go
// on after it with one of their own.
std::string sem_ponto_final(std::string description) {
  if (!description.empty() && description.back() == '.') description.pop_back();
  return description;
}

bool quote(char c) { return c == '\'' || c == '"'; }

bool digit(char c) { return c >= '0' && c <= '9'; }

bool letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// `what` must be given in lower case, since just the letters of `text` are lowered. A range past
// the end of the text is simply no match.
bool iequal_at(std::string_view text, std::size_t at, std::string_view what) {
  if (at + what.size() > text.size()) return false;
  for (std::size_t i = 0; i < what.size(); ++i) {
    char c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != what[i]) return false;
  }
  return true;
}

// "BDSIA", six digits, one letter, ".exe", letter case ignored.
bool bdsia_name(std::string_view name) {
  // 5 + 6 + 1 + 4 = 16 characters. The size test comes first and keeps the indexes below within
  // the name.
  if (name.size() != 16 || !iequal_at(name, 0, "bdsia") || !iequal_at(name, 12, ".exe")) return false;
  for (std::size_t i = 5; i < 11; ++i)
    if (!digit(name[i])) return false;
  return letter(name[11]);
}

}  // namespace

// Returns (address, file name) pairs in page order, with repeats kept.
std::vector<std::pair<std::string, std::string>> detail::links_bdsia(std::string_view page) {
  // One pass over the page: each href= opening a quote takes the text up to
  // the next quote mark as its address. The position of that next quote only
  // moves forward, so the whole scan stays linear in the page size.
  std::vector<std::pair<std::string, std::string>> out;
  const std::size_t n = page.size();
  std::size_t closing = 0;
  for (std::size_t i = 0; i + 5 < n; ++i) {
    // Checks i + 5 for the opening quote, which the loop bound keeps inside the page. An href
    // without quotes is ignored.
    if (!iequal_at(page, i, "href=") || !quote(page[i + 5])) continue;
    const std::size_t start = i + 6;
    // `closing` may still lie before `start`, left there by an earlier link; it must not move
    // backwards, or the scan would read the same text again.
    if (closing < start) closing = start;
    while (closing < n && !quote(page[closing])) ++closing;
    if (closing >= n) break;  // no quote closes this address or any later one
    const std::string_view address = page.substr(start, closing - start);
    // The length limit is applied before the address is copied, so an overlong one costs no
    // allocation.
    if (address.size() > MAX_ENDERECO_PACOTE || !iequal_at(address, 0, "ftp://")) continue;
    const std::size_t slash = address.rfind('/');
    if (slash < 7 || !bdsia_name(address.substr(slash + 1))) continue;
    out.emplace_back(std::string(address), std::string(address.substr(slash + 1)));
    i = closing;  // matches do not overlap
  }
  return out;
}

// Trailing slashes are cut first, so a base address with or without them gives the same result.
std::string FetchConfig::listagem_url() const {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + LISTAGEM_PATH;
}

// Starts from the FetchConfig defaults and replaces a value just when its setting is usable. A
// malformed number is ignored rather than reported, so a wrong setting does not stop the fetch.
FetchConfig fetch_config_from_settings() {
  FetchConfig cfg;
  std::string base = settings::get_config_value("datasus_sia_base_url", "");
  if (!base.empty()) cfg.base_url = base;
  try {
    int port = std::stoi(settings::get_config_value("datasus_ftp_port", "21"));
    // A port outside 1 to 65535 leaves the default in place.
    if (port > 0 && port < 65536) cfg.ftp_port = port;
  } catch (const std::exception&) {
  }
  std::string hosts = settings::get_config_value("datasus_ftp_hosts", "");
  if (!hosts.empty()) cfg.ftp_hosts = split_hosts(hosts);
  auto mib = [](const std::string& key, std::uint64_t fallback) {
    try {
      // The setting is in MiB and the limit in bytes: "64" becomes 64 * MIB. An unset key arrives
      // as empty text, makes stoll throw and ends in the fallback, as do zero and negative values.
      long long v = std::stoll(settings::get_config_value(key, ""));
      if (v > 0) return std::uint64_t(v) * MIB;
    } catch (const std::exception&) {
    }
    return fallback;
  };
  cfg.limits.member_bytes = mib("sia_bdsia_membro_max_mib", cfg.limits.member_bytes);
  cfg.limits.package_bytes = mib("sia_bdsia_pacote_max_mib", cfg.limits.package_bytes);
  return cfg;
}

// Returns at least one package, in ascending order of competence and letter, or throws. The
// functions that choose a package depend on both: they call back() without checking and take the
// last match as the newest.
std::vector<PacoteListado> listar_pacotes_bdsia(const FetchConfig& cfg, bool ignorar_certificado) {
  const std::string address = cfg.listagem_url();
  http_client::Request req;
  req.url = address;
  bound_waits(req, cfg.listing_timeout, deadline_or(cfg));
  req.max_response_bytes = cfg.max_listing_bytes;
  req.insecure_tls = ignorar_certificado;
  req.ca_file = cfg.ca_file;
  std::string page;
  try {
    auto res = http_client::send(req);
    if (!res.ok())
      throw CatalogueError("Nao foi possivel acessar " + address + ": HTTP " + std::to_string(res.status) +
                               ". O servidor pode estar bloqueando a saida para o DATASUS; baixe o pacote manualmente e use "
                               "\"Enviar pacote BDSIA (.exe)\".",
                           "HTTP " + std::to_string(res.status));
    // Converted from Latin-1 so that the rest of the code works on UTF-8 text.
    page = latin1_to_utf8(res.body);
  } catch (const http_client::Error& e) {
    // Certificate failures get their own text, because the user can retry with
    // `ignorar_certificado`; other failures point to a blocked connection.
    if (e.tls_failure())
      throw CatalogueError("O portal do DATASUS respondeu com um certificado invalido ou vencido. Marque \"ignorar "
                           "certificado vencido\" para tentar mesmo assim, ou baixe o pacote manualmente em " +
                               address + " e use \"Enviar pacote BDSIA (.exe)\".",
                           e.what());
    throw CatalogueError("Nao foi possivel acessar " + address + ": " + sem_ponto_final(e.what()) +
                             ". O servidor pode estar bloqueando a saida para o DATASUS; baixe o pacote manualmente e use "
                             "\"Enviar pacote BDSIA (.exe)\".",
                         e.what());
  }
  struct Hit {
    std::string comp, letter, address;
  };
  std::vector<Hit> hits;
  // Cuts the name by position: "BDSIA202401B.exe" gives competence "202401" and letter "b".
  // Lowering the letter matters for the sort, where "B" would otherwise come before "a".
  for (const auto& [address, name] : detail::links_bdsia(page))
    hits.push_back({name.substr(5, 6), lower(name.substr(11, 1)), address});
  if (hits.empty())
    throw CatalogueError("Nao encontrei nenhum pacote BDSIA na pagina do DATASUS; o layout pode ter mudado. Baixe manualmente em " +
                         address + " e use \"Enviar pacote BDSIA (.exe)\".");
  // Six-digit competences sort in time order as text. The stable sort keeps page order for equal
  // competence and letter, so the later link on the page ends up last.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const Hit& a, const Hit& b) { return std::tie(a.comp, a.letter) < std::tie(b.comp, b.letter); });
  std::vector<PacoteListado> out;
  for (auto& h : hits) out.push_back({h.comp, h.address});
  return out;
}

std::pair<std::string, std::string> localizar_bdsia_mais_recente(const FetchConfig& cfg, bool ignorar_certificado) {
  auto list = listar_pacotes_bdsia(cfg, ignorar_certificado);
  return {list.back().endereco, file_of(list.back().endereco)};
}

// Chooses the first listed competence that is not earlier than the requested one, or the newest
// when there is none. With 202401 and 202403 listed, 202402 gives 202403, and so does 202405.
std::pair<std::string, std::string> localizar_bdsia_para_competencia(const FetchConfig& cfg, const std::string& competencia,
                                                                     bool ignorar_certificado) {
  bool ok = competencia.size() == 6 && std::all_of(competencia.begin(), competencia.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!ok) throw CatalogueError("Competencia invalida para buscar o catalogo (esperado AAAAMM).");
  auto list = listar_pacotes_bdsia(cfg, ignorar_certificado);
  // Starting value for a request later than everything listed.
  std::string alvo = list.back().competencia;
  for (const auto& p : list)
    if (p.competencia >= competencia) {
      alvo = p.competencia;
      break;
    }
  // Keeps the last entry of the chosen competence, the one with the highest letter. `alvo` was
  // taken from this same list, so a match exists and the pointer is set.
  const PacoteListado* chosen = nullptr;
  for (const auto& p : list)
    if (p.competencia == alvo) chosen = &p;
  return {chosen->endereco, file_of(chosen->endereco)};
}

// Returns the raw bytes of the package. The address comes from a web page, so scheme, host and
// path are checked before any connection is made.
std::string baixar_ftp(const FetchConfig& cfg, const std::string& url_ftp) {
  if (url_ftp.rfind("ftp://", 0) != 0) throw CatalogueError("URL de download invalida (esperado ftp://).");
  const std::string rest = url_ftp.substr(6);
  const auto slash = rest.find('/');
  if (slash == std::string::npos) throw CatalogueError("URL de download invalida: sem caminho do arquivo.");
  const std::string host = rest.substr(0, slash);
  const std::string path = rest.substr(slash + 1);
  const std::string nome = file_of(url_ftp);
  // Builds the error and leaves the throw to the caller. The user's text loses the final stop of
  // the description, while the second argument keeps it unchanged.
  auto fail = [&](const std::string& description) {
    return CatalogueError("Nao foi possivel baixar " + nome + " por FTP do DATASUS: " + sem_ponto_final(description) +
                              ". O servidor pode estar bloqueando a porta 21 (FTP) na saida; baixe o pacote manualmente pelo "
                              "navegador em " +
                              cfg.listagem_url() + " e use \"Enviar pacote BDSIA (.exe)\".",
                          description);
  };
  // The host must be well formed and also equal to an entry of ftp_hosts; a subdomain of a listed
  // host does not match.
  const bool allowed = host_ok(host) && std::find(cfg.ftp_hosts.begin(), cfg.ftp_hosts.end(), lower(host)) != cfg.ftp_hosts.end();
  if (!allowed) throw fail("host nao autorizado");
  // The path goes into the client's address: plain segments only, so nothing
  // in it (";type=", "?", "#", escapes, "..") changes what the transfer does.
  bool path_ok = !path.empty();
  for (char c : path)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_' || c == '/'))
      path_ok = false;
  if (path.find("..") != std::string::npos) path_ok = false;
  if (!path_ok) throw fail("caminho nao autorizado");
  http_client::Request req;
  // The address is put together again from the checked parts, with the port taken from the
  // configuration.
  req.url = "ftp://" + host + ":" + std::to_string(cfg.ftp_port) + "/" + path;
  req.allow_ftp = true;
  // Inside `download` this is the deadline that the listing has already used part of, not a new
  // one.
  bound_waits(req, cfg.ftp_timeout, deadline_or(cfg));
  req.max_response_bytes = cfg.max_package_bytes;
  try {
    auto res = http_client::send(req);
    return std::move(res.body);
  } catch (const http_client::Error& e) {
    throw fail(e.what());
  }
}

namespace {

// The located package downloaded: (bytes, file name).
template <class Locate>
std::pair<std::string, std::string> download(const FetchConfig& cfg, Locate&& locate) {
  // Must be set before `locate` runs, so that the time spent on the listing counts against the
  // download.
  DeadlineScope deadline(cfg);
  auto [endereco, nome] = locate();
  return {baixar_ftp(cfg, endereco), nome};
}

}  // namespace

std::pair<std::string, std::string> baixar_pacote_bdsia(const FetchConfig& cfg, const std::string& competencia,
                                                        bool ignorar_certificado) {
  // An empty competence means the newest package; any other value must pass the AAAAMM check.
  if (competencia.empty()) return download(cfg, [&] { return localizar_bdsia_mais_recente(cfg, ignorar_certificado); });
  return download(cfg, [&] { return localizar_bdsia_para_competencia(cfg, competencia, ignorar_certificado); });
}

// Downloads and extracts in one step. The file name goes back with the tables, so the caller can
// tell which package was chosen, as its competence may differ from the requested one.
std::pair<Tabelas, std::string> buscar_pacote_para_competencia(const FetchConfig& cfg, const std::string& competencia,
                                                               bool ignorar_certificado) {
  auto [bytes, nome] = download(cfg, [&] { return localizar_bdsia_para_competencia(cfg, competencia, ignorar_certificado); });
  // Extraction runs after the deadline scope has ended, so it is bound by cfg.limits and not by
  // the fetch's time.
  return {extrair_membros(bytes, NOMES_DO_PACOTE, cfg.limits), nome};
}

std::pair<Tabelas, std::string> buscar_pacote_mais_recente(const FetchConfig& cfg, bool ignorar_certificado) {
  auto [bytes, nome] = baixar_pacote_bdsia(cfg, "", ignorar_certificado);
  return {extrair_membros(bytes, NOMES_DO_PACOTE, cfg.limits), nome};
}

}  // namespace quorvel::sia
