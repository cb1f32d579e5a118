#include "sia/bpai/form_reader.hpp"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "common/http_error.hpp"
#include "common/text.hpp"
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
    if (request.body.size() > SIA_FORM_MAX_BYTES) throw common::HttpError(413, l.texto_413);
    if (!http::multipart_boundary(type)) throw common::HttpError(400, "Missing boundary in multipart.");
    http::MultipartLimits limits;
    limits.max_parts = l.max_campos + 2;
    limits.max_field_bytes = SIA_FORM_MAX_BYTES;
    limits.max_file_bytes = SIA_FORM_MAX_BYTES;
    std::optional<std::string> acao;
    std::size_t arquivos = 0, campos = 0;
    for (auto& part : http::parse_multipart(request.body, type, limits)) {
      if (part.is_file()) {
        if (++arquivos > 1) throw common::HttpError(400, "Too many files. Maximum number of files is 1.");
        if (!f.arquivo) f.arquivo = std::move(part);
        continue;
      }
      if (++campos > l.max_campos) {
        throw common::HttpError(400,
                                "Too many fields. Maximum number of fields is " + std::to_string(l.max_campos) + ".");
      }
      const std::size_t limite = limite_da_parte(part.name, acao, l);
      if (part.data.size() > limite) {
        if (part.name == "rows_json" && limite == SIA_REGEN_ROWS_JSON_MAX_BYTES) throw common::HttpError(400, l.texto_lote);
        throw common::HttpError(400, "Part exceeded maximum size of " + std::to_string(limite / 1024) + "KB.");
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
      f.campos[k].push_back(v);
    } else {
      f.campos[k] = v;
    }
  }
  return f;
}

}  // namespace quorvel::sia
