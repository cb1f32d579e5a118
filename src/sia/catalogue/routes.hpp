// The SIA catalogue actions of the BPA-I and RAAS production dispatchers:
// status, allowed values, package upload and DATASUS fetch. The dispatchers
// check access, resolve the client key and hand over the request values;
// every answer is JSON with Cache-Control no-store.
#pragma once

#include "platform/http_router.hpp"
#include "platform/multipart.hpp"
#include "sia/catalogue/package.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>

namespace quorvel::sia {

inline constexpr std::size_t SIA_CATALOGO_UPLOAD_MAX_BYTES = 41943040;
// The answer (413) to a package over SIA_CATALOGO_UPLOAD_MAX_BYTES.
inline constexpr const char* PACOTE_EXCEDE_LIMITE = "O pacote do catalogo do SIA excede o limite de 40 MiB.";

// The uploaded file of a form: its part (name, file name, headers) and its
// content, written as it arrives to an unlinked temporary file; a part built
// whole keeps its content in memory.
class ArquivoEnviado {
public:
  ArquivoEnviado() = default;
  explicit ArquivoEnviado(http::MultipartPart parte);
  ~ArquivoEnviado();
  ArquivoEnviado(ArquivoEnviado&& other) noexcept;
  ArquivoEnviado& operator=(ArquivoEnviado&& other) noexcept;
  ArquivoEnviado(const ArquivoEnviado&) = delete;
  ArquivoEnviado& operator=(const ArquivoEnviado&) = delete;

  // The part; its `data` is empty once the content is in the file.
  const http::MultipartPart& parte() const { return parte_; }
  // More content, to the temporary file (made on first use).
  void acrescentar(std::string_view bytes);
  std::uint64_t tamanho() const { return em_arquivo() ? tamanho_ : parte_.data.size(); }
  bool em_arquivo() const { return fd_ >= 0; }
  // The content, valid while this object lives.
  FontePacote conteudo() const;

private:
  http::MultipartPart parte_;
  int fd_ = -1;
  std::uint64_t tamanho_ = 0;
};

// The action names of the catalogue operations; both dispatchers accept all.
const std::set<std::string>& acoes_catalogo_status();  // catalogo_sia_status, catalogo_raas_status
const std::set<std::string>& acoes_catalogo_opcoes();  // catalogo_sia_opcoes
const std::set<std::string>& acoes_catalogo_upload();  // upload_catalogo_sia, upload_catalogo_raas
const std::set<std::string>& acoes_catalogo_buscar();  // buscar_catalogo_sia_datasus, buscar_catalogo_raas_datasus

// Whether the action name is one of the catalogue actions.
bool is_catalogue_action(const std::string& acao);

// Who asks, for the audit record of a publication (the request context).
struct CatalogueCaller {
  nlohmann::ordered_json context = nlohmann::ordered_json::object();
  std::string ip;
};

// Runs one catalogue action for the client (`cliente`, the client's base
// name). `arquivo` is the uploaded file, when the request had one.
http::Response run_catalogue_action(const std::string& acao, const std::string& cliente,
                                    const nlohmann::ordered_json& form, const ArquivoEnviado* arquivo,
                                    const std::string& instrumento, const CatalogueCaller& caller = {});

// The dispatchers' entry: the answer of a catalogue action, or none when
// `acao` is not one (the dispatcher goes on with its own actions).
std::optional<http::Response> handle_catalogue_action(const std::string& acao, const std::string& instrumento,
                                                      const std::string& cliente, const nlohmann::ordered_json& form,
                                                      const ArquivoEnviado* arquivo, const CatalogueCaller& caller = {});

std::string resumo_das_competencias(const nlohmann::ordered_json& catalogo);

}  // namespace quorvel::sia
