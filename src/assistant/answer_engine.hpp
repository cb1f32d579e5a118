// The assistant's answer engine: the indicator catalogue of its own, the
// bounded facts of one patient, the reading of a question, the fixed-text
// answers, the screening of a model reply, the model client and the
// composer that chooses between them.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::assistant {

using Json = nlohmann::ordered_json;
using CodeSet = std::set<std::string>;

inline constexpr const char* FORA_DO_ESCOPO = "__fora_do_escopo__";
inline constexpr const char* R1_SEM_NOMINAL = "__r1_sem_nominal__";
inline constexpr const char* MODEL_NAME = "openai/gpt-oss-20b";
inline constexpr const char* MODEL_PATH = "/openai/v1/responses";
inline constexpr std::size_t MODEL_REPLY_MAX_BYTES = 65536;
inline constexpr std::size_t MODEL_INPUT_MAX_BYTES = 12000;
inline constexpr int MODEL_CALLS_AT_ONCE = 8;

// Catalogue: code -> {nome, praticas: {letter -> {descricao, registro}}},
// built once from the practice catalogues and the special report registry.
const Json& catalogo();
// Every code the facts may hold (the catalogue's keys).
const CodeSet& codigos_conhecidos();
// The ten statuses, in order.
const std::vector<std::string>& status_conhecidos();
// The words written for a status.
const std::map<std::string, std::string>& rotulos();
// (vaccine, doses) and (visit, 1), in table order.
const std::vector<std::pair<std::string, int>>& vacinas_c2();
const std::vector<std::pair<std::string, int>>& visitas_c2();

// The facts record of a patient context; `permitidos` absent allows every
// known code, an empty list nothing.
Json preparar_fatos(const Json& contexto, const std::optional<std::vector<std::string>>& permitidos = std::nullopt);
// A count usable in the facts: a strict whole number 0..1000.
std::optional<long long> contagem_segura(const Json& valor);

// Lower case, NFKD, combining marks dropped.
std::string normalizar(const Json& texto);
// (intent, code or focus marker).
std::pair<std::string, std::string> intencao(const Json& pergunta, const CodeSet& codigos, const std::string& ultimo);
// (focus code, practice letter or "").
std::pair<std::string, std::string> foco_pratica(const Json& pergunta, const CodeSet& codigos, const std::string& foco);

// The fixed-text answers built from the facts alone.
std::string fallback(const Json& fatos, const std::string& foco, const std::string& intencao,
                     const std::string& pratica_foco);
std::string resposta_pratica(const Json& fatos, const std::string& foco, const std::string& pratica_foco,
                             const std::string& intencao);
std::string resumo_c2(const Json& item);

// The model reply that may be shown (with its source line), or "".
std::string validar_resposta(const std::string& texto, const CodeSet& codigos, const std::string& foco,
                             const std::string& pratica_foco);

// The stored model key of a client base ("" without one). Set by the
// composition; without a reader no client has a key.
using ModelKeyReader = std::function<std::string(const std::string& base)>;
void set_model_key_reader(ModelKeyReader reader);
std::string chave_modelo(const std::string& base);
// The instructions sent with every question.
const std::string& instrucoes_modelo();
// The request body for a model input record.
std::string corpo_modelo(const Json& entrada);
// Time bounds of one call of the model service: connecting, and each wait
// for reply data (no byte for that long ends the call); a reply that keeps
// coming may take longer in all, up to `whole`, so that a service trickling
// its reply cannot hold a worker for long.
struct ModelTimeouts {
  std::chrono::milliseconds connect{12000};
  std::chrono::milliseconds wait{12000};
  std::chrono::milliseconds whole{60000};
};
// One call of the responses endpoint; raises on every failure.
std::string chamar_modelo(const std::string& chave, const Json& entrada);
// The answer text of a decoded reply ("" when it holds none).
std::string texto_resposta(const Json& dados);

// The short name of an error's type (no namespace), the only detail of an
// error that the assistant's warnings log.
std::string nome_do_tipo(const std::exception& e);

// The answer {resposta, origem, codigo} to one question.
Json responder(const std::string& base, const Json& contexto, const Json& pergunta,
               const std::optional<CodeSet>& codigos_permitidos, const std::string& ultimo_codigo);

namespace detail {
// Replaces the bounds of the model calls (tests).
void set_model_timeouts(const ModelTimeouts& timeouts);
}  // namespace detail

}  // namespace quorvel::assistant
