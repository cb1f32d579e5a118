#include "sia/bpai/form_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_error.hpp"
#include "common/text.hpp"
#include "platform/body_memory.hpp"
#include "sia/catalogue/routes.hpp"

namespace quorvel::sia {

namespace {

// The bound of one part, from its name and the action sent before it.
std::size_t limite_da_parte(const std::string& nome, const std::optional<std::string>& acao,
                            const LimitesFormulario& l) {
  if (nome == "arquivo" && acao && acoes_catalogo_upload().count(*acao)) return SIA_CATALOGO_UPLOAD_MAX_BYTES;
  if (nome == "rows_json" && acao == std::optional<std::string>(l.acao_regenerar)) return SIA_REGEN_ROWS_JSON_MAX_BYTES;
  return SIA_FORM_PART_MAX_BYTES;
}

// The multipart reader's refusal in the words the production pages show.
std::string texto_do_leitor(http::MultipartFault falta, std::size_t limite, const char* texto) {
  switch (falta) {
    case http::MultipartFault::part_too_large:
      return "Part exceeded maximum size of " + std::to_string(limite / 1024) + "KB.";
    case http::MultipartFault::too_many_files:
      return "Too many files. Maximum number of files is " + std::to_string(limite) + ".";
    case http::MultipartFault::too_many_fields:
      return "Too many fields. Maximum number of fields is " + std::to_string(limite) + ".";
    case http::MultipartFault::no_name:
      return "The Content-Disposition header field \"name\" must be provided.";
    default:
      return texto;
  }
}

// The server's own answer when its body budget is taken.
constexpr const char* SERVIDOR_OCUPADO = "Servidor ocupado. Tente novamente em instantes.";

// Text is counted against the budget in steps of this size.
constexpr std::uint64_t PASSO_DE_MEMORIA = 1u << 20;

bool so_digitos(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Formulario ler_formulario_sia(http::Request& request, const LimitesFormulario& l) {
  Formulario f;
  std::vector<std::pair<std::string, std::string>> pares;
  const std::string type = request.headers.value("content-type");
  std::string lower = type;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.find("multipart/form-data") != std::string::npos) {
    const std::string declarado = request.headers.value("content-length");
    if (so_digitos(declarado) && (declarado.size() > 18 || std::stoull(declarado) > SIA_FORM_MAX_BYTES)) {
      throw common::HttpError(413, l.texto_413);
    }
    if (!http::multipart_boundary(type)) throw common::HttpError(400, "Missing boundary in multipart.");
    http::MultipartLimits limits;
    limits.max_parts = http::MultipartLimits::unbounded;
    limits.max_files = 1;
    limits.max_fields = l.max_campos;
    http::MultipartReader leitor(type, limits);
    std::string nome_atual;
    std::size_t limite_atual = 0;
    bool arquivo_atual = false;
    leitor.set_part_bound([&](const http::MultipartPart& parte, const std::vector<http::MultipartPart>& feitas) {
      std::optional<std::string> acao;
      for (auto it = feitas.rbegin(); it != feitas.rend() && !acao; ++it) {
        if (it->name == "action" && !it->is_file()) acao = it->data;
      }
      nome_atual = parte.name;
      arquivo_atual = parte.is_file();
      // A file is admitted only as a catalogue package, so none may pass the
      // catalogue's bound, whatever action comes after it.
      limite_atual = parte.is_file() ? SIA_CATALOGO_UPLOAD_MAX_BYTES : limite_da_parte(parte.name, acao, l);
      return limite_atual;
    });
    // The file's content goes to a temporary file as it arrives.
    std::optional<ArquivoEnviado> enviado;
    std::uint64_t em_arquivo = 0;
    leitor.set_file_sink([&](const http::MultipartPart& parte, std::string_view pedaco) {
      if (!enviado) enviado.emplace(parte);
      enviado->acrescentar(pedaco);
      em_arquivo += pedaco.size();
    });
    // The body is parsed as it arrives and cut off at the piece that passes
    // the bound. What stays in memory (the text parts) beyond what the
    // server counted when the request came in is counted as it grows.
    std::uint64_t recebidos = 0;
    std::uint64_t contados = request.body_source ? request.body_source->memory_bytes() : request.body.size();
    auto* orcamento = dynamic_cast<http::BodyMemory*>(request.body_source.get());
    auto alimentar = [&](std::string_view pedaco) {
      recebidos += pedaco.size();
      if (recebidos > SIA_FORM_MAX_BYTES) throw common::HttpError(413, l.texto_413);
      leitor.feed(pedaco);
      const std::uint64_t em_memoria = recebidos - em_arquivo;
      if (em_memoria > contados && orcamento) {
        const std::uint64_t mais = (em_memoria - contados + PASSO_DE_MEMORIA - 1) / PASSO_DE_MEMORIA * PASSO_DE_MEMORIA;
        if (!orcamento->reserve_memory(mais)) throw common::HttpError(503, SERVIDOR_OCUPADO);
        contados += mais;
      }
    };
    std::vector<http::MultipartPart> partes;
    try {
      if ((f.fonte = std::move(request.body_source))) {
        while (auto pedaco = f.fonte->next()) alimentar(*pedaco);
      } else {
        alimentar(request.body);
      }
      partes = leitor.finish();
    } catch (const http::MultipartTooLarge& e) {
      if (e.fault() == http::MultipartFault::part_too_large && arquivo_atual) {
        throw common::HttpError(413, PACOTE_EXCEDE_LIMITE);
      }
      if (e.fault() == http::MultipartFault::part_too_large && nome_atual == "rows_json" &&
          limite_atual == SIA_REGEN_ROWS_JSON_MAX_BYTES) {
        throw common::HttpError(400, l.texto_lote);
      }
      throw common::HttpError(400, texto_do_leitor(e.fault(), e.bound(), e.what()));
    } catch (const http::MultipartError& e) {
      throw common::HttpError(400, texto_do_leitor(e.fault(), 0, e.what()));
    }
    std::optional<std::string> acao;
    for (auto& part : partes) {
      if (part.is_file()) {
        if (!f.arquivo) f.arquivo = enviado ? std::move(*enviado) : ArquivoEnviado(std::move(part));
        continue;
      }
      if (part.name == "action") acao = part.data;
      pares.emplace_back(part.name, std::move(part.data));
    }
    const std::string acao_final = acao ? common::strip(*acao) : std::string();
    if (f.arquivo && !acoes_catalogo_upload().count(acao_final)) {
      throw common::HttpError(400, "Envio de arquivo permitido somente no catalogo do SIA.");
    }
    for (const auto& [k, v] : pares) {
      if (k == "rows_json" && v.size() > SIA_FORM_PART_MAX_BYTES && acao_final != l.acao_regenerar) {
        throw common::HttpError(400, l.texto_ampliado);
      }
    }
  } else {
    for (const auto& [k, v] : request.form()) pares.emplace_back(k, v);
  }
  std::map<std::string, int> vezes;
  for (const auto& [k, v] : pares) ++vezes[k];
  for (auto& [k, v] : pares) {
    if (vezes[k] > 1) {
      if (!f.campos.contains(k)) f.campos[k] = nlohmann::ordered_json::array();
      f.campos[k].push_back(std::move(v));
    } else {
      f.campos[k] = std::move(v);
    }
  }
  return f;
}

}  // namespace quorvel::sia
