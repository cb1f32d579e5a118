// The per-client SIA catalogue store on disk: one folder per client under the
// store root, each holding immutable version folders under `snapshots`, the
// publication pointer `catalogo-atual.json`, reader leases under `leases` and
// the folder mutex `.catalogo.lock`. Folders are made 0700 and files 0600.
#pragma once

#include "sia/catalogue/datasus.hpp"
#include "sia/catalogue/errors.hpp"
#include "sia/catalogue/package.hpp"
#include "sia/catalogue/rule_set.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

namespace quorvel::sia {

namespace fs = std::filesystem;

inline constexpr std::uint64_t LIMITE_PACOTE_BYTES = 41943040;  // 40 MiB
inline constexpr const char* PONTEIRO = "catalogo-atual.json";
inline constexpr int LEASE_TTL_SECONDS = 1800;
inline constexpr int LEASE_HEARTBEAT_SECONDS = 60;

// A bad or incomplete publication pointer.
class CatalogoPublicadoInvalido : public CatalogueError {
public:
  using CatalogueError::CatalogueError;
};

// The output folder named by RAAS_CATALOG_DIR (under the installation's
// output-folder rule), else `raas_catalogo` in the runtime folder's
// `exports`; resolved on every call, never created here.
fs::path store_root();

// The client folder (checked, neither resolved nor created).
fs::path diretorio(const std::string& cliente);

// Empty when the folder has no pointer, else the validated version.
std::string publicacao_referenciada(const fs::path& pasta);

// S_PROCED.DBF of the version published now (or the legacy location).
fs::path s_proced_alvo(const std::string& cliente);

// The pinned table inside a snapshot scope of the client, else the published
// one when it exists, else none.
std::optional<fs::path> s_proced_do_cliente(const std::string& cliente);

// The longest wait for a folder mutex another handle holds, on a thread
// without a deadline of its own (db::WaitBound); with one, its deadline.
inline constexpr std::chrono::seconds FOLDER_MUTEX_WAIT{30};
// The refusal of a folder mutex held by another past the wait.
inline constexpr const char* CATALOGO_OCUPADO =
    "O catálogo SIA deste cliente está em uso por outra operação. Tente de novo em instantes.";

// A wait for a folder mutex that its stop ended (nothing was done).
class CatalogueStopped : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Runs `body` holding the folder mutex of `pasta` (created 0700 when missing).
// Waits for it within FOLDER_MUTEX_WAIT (or the thread's deadline), then
// CatalogueError CATALOGO_OCUPADO; when `parar` answers true (asked at every
// try) the wait ends at once with CatalogueStopped.
void with_folder_mutex(const fs::path& pasta, const std::function<void()>& body,
                       const std::function<bool()>& parar = {});

// Removal primitives of publication and clean-up.
void apagar_arquivo(const fs::path& caminho);
void remover_snapshot(const fs::path& pasta, const fs::path& alvo);
void substituir_com_tentativas(const fs::path& origem, const fs::path& destino);

// One clean-up pass of a client folder whose mutex the caller holds; the
// non-failing form logs file-system errors and goes on.
void limpar_cliente_bloqueado(const fs::path& pasta);
void limpar_sem_falhar(const fs::path& pasta);
// Every client folder of the store: {"clientes": n, "falhas": n}. When
// `parar` answers true (asked before each client, and while a client's
// folder mutex is awaited) the pass ends there; ended inside a wait it
// throws CatalogueStopped, the client left as it was.
nlohmann::ordered_json limpar_catalogos(const std::function<bool()>& parar = {});

// Pins the client's published table for the calling thread for the scope's
// life, with a locked lease file that keeps the version on disk. Nested
// scopes of the same client join the outer pin.
class Snapshot {
public:
  explicit Snapshot(const std::string& cliente);
  ~Snapshot() noexcept(false);
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;

private:
  struct Lease;
  bool joined_ = false;
  bool installed_ = false;
  std::map<std::string, std::optional<fs::path>> previous_;
  bool had_previous_ = false;
  fs::path pasta_;
  std::unique_ptr<Lease> lease_;
};

// Publication of extracted tables as a new version; answers the status.
nlohmann::ordered_json salvar_membros(const std::string& cliente, const Tabelas& membros);
// The upload entry: checks the uploaded package, extracts and publishes. The
// tables are expanded into files counted against a total that all uploads
// and fetches of the process share, never whole into memory.
nlohmann::ordered_json salvar_arquivo_enviado(const std::string& cliente, std::string_view conteudo,
                                              const std::string& nome_arquivo = "", const ExtractLimits& limits = {});
nlohmann::ordered_json salvar_arquivo_enviado(const std::string& cliente, const FontePacote& pacote,
                                              const std::string& nome_arquivo = "", const ExtractLimits& limits = {});

// The refusal of a DATASUS fetch while another one runs in the process.
inline constexpr const char* BUSCA_DATASUS_EM_ANDAMENTO =
    "Ja existe uma busca do catalogo do SIA no DATASUS em andamento. Aguarde o fim dela e tente novamente.";

// The DATASUS entry: the package of ano/mes when they form a competence
// (2000-2100, 01-12), else the newest listed; adds `arquivo_origem`. One
// runs at a time in the process (CatalogueError BUSCA_DATASUS_EM_ANDAMENTO
// for another meanwhile); its tables take the upload's way to the store.
nlohmann::ordered_json buscar_do_datasus(const std::string& cliente, int ano, int mes, bool ignorar_certificado,
                                         const FetchConfig& cfg);

// Status of a client's catalogue for a competence and an instrument; errors
// come back inside the record in `erro`.
nlohmann::ordered_json status(const std::string& cliente, const std::string& competencia = "",
                              const std::string& instrumento = "");

// Catalogue queries of the generators, each inside a snapshot of the client.
bool competencia_ok(const std::string& competencia);
std::set<std::string> elegiveis(const std::string& cliente, const std::string& competencia, const std::string& instrumento);
bool catalogo_disponivel(const std::string& cliente, const std::string& competencia, const std::string& instrumento);
std::string aviso_do_catalogo(const std::string& cliente, const std::string& competencia, const std::string& instrumento,
                              const std::string& rotulo);

// The rule set of the competence from the client's pinned catalogue; none for
// an invalid competence (the store is not touched then) or without data.
std::optional<Regras> regras(const std::string& cliente, const std::string& competencia);

// Allowed values of a production field: {campo, titulo, disponivel, opcoes, competencia}.
nlohmann::ordered_json opcoes(const std::string& cliente, const std::string& competencia, const std::string& campo,
                              const std::string& procedimento = "");

namespace detail {
// Publications running in this process right now (tests of the one-at-a-time rule).
int publications_running();
// A hook run while publication holds the process slot and the folder mutex.
extern std::function<void()> during_publication;
// The lease heartbeat's period and its touch of the lease file (tests).
extern std::chrono::milliseconds lease_heartbeat_interval;
extern std::function<void(const std::filesystem::path&)> lease_touch;
}  // namespace detail

}  // namespace quorvel::sia
