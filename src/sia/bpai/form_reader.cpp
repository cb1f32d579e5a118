#include "sia/bpai/form_reader.hpp"

#include <unicode/ucnv.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_error.hpp"
#include "common/text.hpp"
#include "platform/ascii.hpp"
#include "platform/body_memory.hpp"
#include "platform/json_memory.hpp"
#include "platform/utf8.hpp"
#include "sia/catalogue/dbf.hpp"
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

// The charset parameter of a Content-Type, in lower case ("" when none).
std::string charset_de(std::string_view type) {
  std::size_t at = type.find(';');
  while (at != std::string_view::npos) {
    const std::size_t end = type.find(';', at + 1);
    const std::string_view param = type.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    at = end;
    const std::size_t eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (ascii::lower(ascii::trim(param.substr(0, eq))) != "charset") continue;
    std::string v = ascii::trim(param.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return ascii::lower(ascii::trim(v));
  }
  return "";
}

bool utf8_valido(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8::sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The bytes in `charset` as UTF-8 text; none when the charset is unknown or
// the bytes do not decode in it.
std::optional<std::string> de_charset(const std::string& bytes, const std::string& charset) {
  UErrorCode st = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(charset.c_str(), &st);
  if (U_FAILURE(st) || !cnv) return std::nullopt;
  struct Fecha {
    UConverter* c;
    ~Fecha() { ucnv_close(c); }
  } fecha{cnv};
  ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
  if (U_FAILURE(st)) return std::nullopt;
  icu::UnicodeString u;
  const auto tamanho = static_cast<int32_t>(bytes.size());
  UChar* buf = u.getBuffer(tamanho + 1);
  if (!buf) return std::nullopt;
  const int32_t n = ucnv_toUChars(cnv, buf, tamanho + 1, bytes.data(), tamanho, &st);
  u.releaseBuffer(U_SUCCESS(st) ? n : 0);
  if (U_FAILURE(st) || st == U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  std::string out;
  u.toUTF8String(out);
  return out;
}

// A text part's value: its bytes decoded in the request's charset, or read
// as Latin-1 when they do not decode in it (or the charset is unknown).
void decodificar(std::string& bytes, const std::string& charset) {
  if (charset.empty() || charset == "utf-8" || charset == "utf8") {
    if (!utf8_valido(bytes)) bytes = latin1_to_utf8(bytes);
    return;
  }
  if (auto texto = de_charset(bytes, charset)) {
    bytes = std::move(*texto);
  } else {
    bytes = latin1_to_utf8(bytes);
  }
}

// The server's budget refusing what the form builds, in the reader's own
// refusal (the same status and text).
[[noreturn]] void recusar_memoria(const http::MemoryRefusal& e) {
  throw common::HttpError(e.status(), std::string(e.what()));
}

// An ordinary form, its fields bounded as the multipart reader bounds text
// parts (refused, nothing built, at the first field past the bound).
http::Params ler_urlencoded(const http::Request& request, std::size_t max_campos) {
  try {
    return request.form(max_campos);
  } catch (const http::TooManyFormFields& e) {
    throw common::HttpError(400, texto_do_leitor(http::MultipartFault::too_many_fields, e.bound(), e.what()));
  } catch (const http::MemoryRefusal& e) {
    recusar_memoria(e);
  }
}

// The fields as the record of the form, counted as it is built.
nlohmann::ordered_json montar_campos(http::Params pares) {
  try {
    return http::form_record(std::move(pares), http::RepeatedField::list);
  } catch (const http::MemoryRefusal& e) {
    recusar_memoria(e);
  }
}

// Whether the content type names a multipart body (matched without case).
bool multipart_sia(std::string_view type) {
  return ascii::lower(type).find("multipart/form-data") != std::string::npos;
}

}  // namespace

void recusar_formulario_declarado_grande(const http::Request& request, const LimitesFormulario& l) {
  if (multipart_sia(request.headers.value("content-type")) && request.declares_more_than(SIA_FORM_MAX_BYTES)) {
    throw common::HttpError(413, l.texto_413);
  }
}

Formulario ler_formulario_sia(http::Request& request, const LimitesFormulario& l) {
  Formulario f;
  http::Params pares;
  const std::string type = request.headers.value("content-type");
  if (multipart_sia(type)) {
    recusar_formulario_declarado_grande(request, l);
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
    leitor.set_file_sink([&](const http::MultipartPart& parte, std::string_view pedaco) {
      if (!enviado) enviado.emplace(parte);
      enviado->acrescentar(pedaco);
    });
    // The body is parsed as it arrives and cut off at the piece that passes
    // the bound. The text parts it keeps in memory are counted by the
    // reader in the request's account as their room grows, before it grows.
    std::uint64_t recebidos = 0;
    auto* orcamento = dynamic_cast<http::BodyMemory*>(request.body_source.get());
    auto alimentar = [&](std::string_view pedaco) {
      recebidos += pedaco.size();
      if (recebidos > SIA_FORM_MAX_BYTES) throw common::HttpError(413, l.texto_413);
      leitor.feed(pedaco);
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
    } catch (const http::MemoryRefusal& e) {
      recusar_memoria(e);
    }
    const std::string charset = charset_de(type);
    std::optional<std::string> acao;
    for (auto& part : partes) {
      if (part.is_file()) {
        if (!f.arquivo) f.arquivo = enviado ? std::move(*enviado) : ArquivoEnviado(std::move(part));
        continue;
      }
      const std::size_t antes = part.data.size();
      decodificar(part.data, charset);
      // A text read in another charset may take more room as UTF-8.
      if (part.data.size() > antes && orcamento && !orcamento->reserve_memory(part.data.size() - antes)) {
        throw common::HttpError(503, SERVIDOR_OCUPADO);
      }
      if (part.name == "action") acao = part.data;
      pares.add(std::move(part.name), std::move(part.data));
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
    pares = ler_urlencoded(request, l.max_campos);
  }
  f.campos = montar_campos(std::move(pares));
  return f;
}

bool reservar_memoria(const Formulario& form, std::uint64_t bytes) {
  if (auto* orcamento = dynamic_cast<http::BodyMemory*>(form.fonte.get())) return orcamento->reserve_memory(bytes);
  auto* conta = http::RequestMemory::current();
  return !conta || conta->reserve(bytes);
}

void contar_regeneracao(const nlohmann::ordered_json& rows) {
  auto* conta = http::RequestMemory::current();
  if (!conta) return;
  const std::uint64_t bytes = REGENERACAO_POR_BYTE * quorvel::json::value_memory_bytes(rows);
  if (!conta->fits(bytes)) throw common::HttpError(413, LOTE_GRANDE_DEMAIS);
  if (!conta->reserve(bytes)) throw common::HttpError(503, SERVIDOR_OCUPADO);
}

}  // namespace quorvel::sia
