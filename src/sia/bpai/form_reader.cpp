#include "sia/bpai/form_reader.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string_view>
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
    leitor.set_part_bound([&](const http::MultipartPart& parte, const std::vector<http::MultipartPart>& feitas) {
      std::optional<std::string> acao;
      for (auto it = feitas.rbegin(); it != feitas.rend() && !acao; ++it) {
        if (it->name == "action" && !it->is_file()) acao = it->data;
      }
      nome_atual = parte.name;
      // A file is bounded by the whole body only.
      limite_atual = parte.is_file() ? SIA_FORM_MAX_BYTES : limite_da_parte(parte.name, acao, l);
      return limite_atual;
    });
    // The body is parsed as it arrives and cut off at the piece that passes the bound.
    std::uint64_t recebidos = 0;
    auto alimentar = [&](std::string_view pedaco) {
      recebidos += pedaco.size();
      if (recebidos > SIA_FORM_MAX_BYTES) throw common::HttpError(413, l.texto_413);
      leitor.feed(pedaco);
    };
    std::vector<http::MultipartPart> partes;
    try {
      if (auto fonte = std::move(request.body_source)) {
        while (auto pedaco = fonte->next()) alimentar(*pedaco);
      } else {
        alimentar(request.body);
      }
      partes = leitor.finish();
    } catch (const http::MultipartTooLarge& e) {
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
        if (!f.arquivo) f.arquivo = std::move(part);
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
      f.campos[k].push_back(v);
    } else {
      f.campos[k] = v;
    }
  }
  return f;
}

}  // namespace quorvel::sia
