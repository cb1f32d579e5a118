/*
 * Turns rows into the text of a BPA-I file and, in a separate step, writes such a text to disk.
 * Rows are prepared, those with a blocking motive are dropped, and the rest give the header its
 * totals, become the numbered lines and feed the diagnostic figures. The finished text is split
 * again and measured record by record before it is returned. Writing builds a cleaned file name
 * and converts the UTF-8 text to ISO-8859-1. The functions share no state.
 */
#include "sia/bpai/content.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <stdexcept>

#include "common/http_error.hpp"
#include "common/text.hpp"
#include "config/files.hpp"
#include "config/runtime_bridge.hpp"
#include "sia/bpai/fields.hpp"
#include "sia/bpai/layout.hpp"
#include "sia/bpai/warnings.hpp"

namespace quorvel::sia {

namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const Json& campo(const Json& row, const char* key) { return campo_de(row, key); }

// Key for counting distinct patients. Rows without a valid CPF or CNS do not merge through a
// mistyped number; they use their own row key, or else their position. The "linha:" prefix keeps
// these keys apart from document numbers.
std::string chave_paciente(const Json& row, std::size_t posicao) {
  if (validar_cpf(campo(row, "cpf_pcnte")) || validar_cns(campo(row, "cnspac"))) return documento_paciente(row);
  for (const char* k : {"_source_key", "_row_id"}) {
    const std::string v = common::to_text(campo(row, k));
    if (!v.empty()) return "linha:" + v;
  }
  return "linha:" + std::to_string(posicao);
}

// Counts characters by skipping UTF-8 continuation bytes (10xxxxxx): "ç" is two bytes but one
// character.
std::size_t tamanho(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Characters [inicio, inicio + n) of a UTF-8 text.
std::string fatia(const std::string& s, std::size_t inicio, std::size_t n) {
  // Both ends start at the end of the text, so a start past it gives an empty result and a longer
  // range is cut there. For "açb" with start 1 and length 1, a becomes byte 1, b becomes byte 3,
  // and "ç" is returned.
  std::size_t k = 0, a = s.size(), b = s.size();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (k == inicio) a = i;
    if (k == inicio + n) {
      b = i;
      break;
    }
    ++k;
  }
  return a >= s.size() ? std::string() : s.substr(a, b - a);
}

Json diagnostico(const std::vector<Json>& linhas, const std::string& cmp_value, const CatalogoDasLinhas& catalogo) {
  std::set<std::string> pacientes;
  Json sem_cpf = Json::array();
  bool marcado = false;
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    const Json& row = linhas[i];
    pacientes.insert(chave_paciente(row, i));
    if (!validar_cpf(campo(row, "cpf_pcnte"))) {
      std::string nome = common::cut(clean_text(campo(row, "nmpac")), 30);
      sem_cpf.push_back(Json{{"paciente", nome.empty() ? std::string("SEM NOME") : nome},
                             {"cns", only_digits(campo(row, "cnspac"))},
                             {"procedimento", only_digits(campo(row, "pa"))},
                             {"data", date_yyyymmdd(campo(row, "dtaten"))}});
    }
    marcado = marcado || sem_cpf_flag(campo(row, "cpf_pcnte"), campo(row, "cmp"), campo(row, "sem_cpf")) == "S";
  }

  Json itens = Json::array();
  for (const Json& row : linhas) itens.push_back(Json{{"motivos", avisos_da_linha(row, catalogo, cmp_value)}});
  for (const auto& [posicao, texto] : avisos_de_quantidade(linhas, catalogo)) {
    itens.push_back(Json{{"motivos", Json::array({texto})}});
  }

  Json d = Json::object();
  d["total_pacientes"] = pacientes.size();
  d["alertas_detalhe"] = Json::array();
  d["glosas_por_motivo"] = resumo_glosas(Json::array());
  // The count must be read before the next line moves the array away.
  d["sem_cpf_total"] = sem_cpf.size();
  d["sem_cpf"] = std::move(sem_cpf);
  d["sem_cpf_marcado_no_arquivo"] = marcado;
  d["avisos_por_motivo"] = resumo_glosas(itens);
  // Keys in the order the payload shows them.
  Json ordered = Json::object();
  for (const char* k : {"total_pacientes", "alertas_detalhe", "glosas_por_motivo", "sem_cpf", "sem_cpf_total",
                        "sem_cpf_marcado_no_arquivo", "avisos_por_motivo"}) {
    ordered[k] = d[k];
  }
  return ordered;
}

}  // namespace

ConteudoBpa gerar_conteudo_bpa(const Json& config, const std::vector<Json>& rows, const std::string& cmp_value,
                               const CatalogoDasLinhas& catalogo) {
  std::vector<Json> linhas;
  linhas.reserve(rows.size());
  for (const Json& row : rows) {
    Json preparada = preparar_linha_bpa(row, cmp_value);
    // The check needs the prepared row, because preparation settles the cmp of the line. Rows
    // dropped here count in neither the header totals nor the diagnostics.
    if (motivos_de_elegibilidade(preparada, cmp_value, catalogo).empty()) linhas.push_back(std::move(preparada));
  }
  const long long n = static_cast<long long>(linhas.size());
  // Division rounded up: with 99 lines a sheet, 99 lines give 197 / 99 = 1 sheet, 100 lines give
  // 198 / 99 = 2, and none give 0.
  const long long folhas = (n + MAX_LINES_PER_SHEET - 1) / MAX_LINES_PER_SHEET;
  if (folhas > MAX_BPAI_SHEETS) {
    throw common::HttpError(422, "Quantidade de folhas excede o limite do BPA-I (" + std::to_string(MAX_BPAI_SHEETS) + ").");
  }
  const std::string header = build_header(config, cmp_value, n, folhas, calcular_smt_vrf(linhas));

  ConteudoBpa out;
  // With no eligible row the content stays empty and the self-check, which rejects an empty text,
  // is not run; the diagnostics are still returned.
  if (n > 0) {
    out.content.reserve(static_cast<std::size_t>(HEADER_LEN + 2 + (BPAI_LINE_LEN + 2) * n));
    out.content += header;
    out.content += "\r\n";
    for (long long i = 0; i < n; ++i) {
      out.content += build_bpai_line(linhas[static_cast<std::size_t>(i)], i / MAX_LINES_PER_SHEET + 1,
                                     i % MAX_LINES_PER_SHEET + 1, cmp_value);
      out.content += "\r\n";
    }
    validar_conteudo_gerado(out.content);
  }
  out.total_linhas = n;
  out.diagnostico = diagnostico(linhas, cmp_value, catalogo);
  return out;
}

Json resumo_glosas(const Json& alertas_detalhe) {
  Json entradas = Json::array();
  std::map<std::string, std::size_t> posicao;
  for (const Json& item : alertas_detalhe) {
    if (!item.is_object() || !item.contains("motivos") || !item["motivos"].is_array()) continue;
    const std::string paciente = common::to_text(campo(item, "paciente"));
    for (const Json& m : item["motivos"]) {
      const std::string texto = common::to_text(m);
      // The map holds positions in entradas, not pointers, since push_back may move the elements.
      // A new motive is given the current size, which is the index of the entry pushed next.
      auto [it, novo] = posicao.try_emplace(texto, entradas.size());
      if (novo) entradas.push_back(Json{{"motivo", texto}, {"total", 0}, {"exemplos", Json::array()}});
      Json& e = entradas[it->second];
      e["total"] = e["total"].get<long long>() + 1;
      if (e["exemplos"].size() < 5) e["exemplos"].push_back(paciente.empty() ? std::string("sem nome") : paciente);
    }
  }
  std::vector<Json> lista(entradas.begin(), entradas.end());
  std::stable_sort(lista.begin(), lista.end(), [](const Json& a, const Json& b) {
    return a["total"].get<long long>() > b["total"].get<long long>();
  });
  return Json(lista);
}

void validar_conteudo_gerado(const std::string& content) {
  std::vector<std::string> pecas;
  std::size_t inicio = 0;
  while (true) {
    const std::size_t fim = content.find("\r\n", inicio);
    if (fim == std::string::npos) {
      pecas.push_back(content.substr(inicio));
      break;
    }
    pecas.push_back(content.substr(inicio, fim - inicio));
    inicio = fim + 2;
  }
  // The CRLF after the last record leaves one empty piece, dropped here. Only one is dropped, so a
  // blank record elsewhere, or a second CRLF at the end, fails the length test below.
  if (!pecas.empty() && pecas.back().empty()) pecas.pop_back();
  if (pecas.empty()) throw std::runtime_error("Arquivo BPA vazio.");
  if (tamanho(pecas[0]) != static_cast<std::size_t>(HEADER_LEN)) {
    throw std::runtime_error("Cabeçalho com " + std::to_string(tamanho(pecas[0])) + " caracteres; esperado 130 antes do CRLF.");
  }
  for (std::size_t i = 1; i < pecas.size(); ++i) {
    const std::string& p = pecas[i];
    const std::string linha = std::to_string(i + 1);
    if (tamanho(p) != static_cast<std::size_t>(BPAI_LINE_LEN)) {
      throw std::runtime_error("Linha " + linha + " com " + std::to_string(tamanho(p)) +
                               " caracteres; esperado 351 antes do CRLF.");
    }
    if (p.compare(0, 2, "03") != 0) {
      throw std::runtime_error("Linha " + linha + " não é BPA-I: identificador='" + common::cut(p, 2) + "'");
    }
    const std::string pa = fatia(p, 49, 10);
    // Offset 49 counted from zero is column 50. The length test above ensures the slice exists,
    // and size() counts bytes, so a character of several bytes is refused as well.
    if (pa.size() != 10 || !std::all_of(pa.begin(), pa.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      throw std::runtime_error("Linha " + linha + ": procedimento fora do layout 50-59.");
    }
  }
}

std::string bytes_latin1(const std::string& content) {
  std::string out;
  out.reserve(content.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(content.data());
  const auto len = static_cast<int32_t>(content.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(bytes, i, len, c);
    // The first 256 code points have the same values as the ISO-8859-1 bytes, so "ç" (U+00E7)
    // becomes the byte E7. Malformed UTF-8 makes c negative and gives "?".
    out += (c >= 0 && c <= 0xFF) ? static_cast<char>(c) : '?';
  }
  return out;
}

std::string safe_filename_part(const Json& value) {
  std::string out;
  for (char c : clean_text(value)) {
    if (c == ' ') c = '_';
    // clean_text still lets "@", "." and "/" through; dropping them here keeps path separators and
    // dots out of the file name. "José da Silva" becomes "JOSE_DA_SILVA".
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') out += c;
  }
  if (out.size() > 60) out.resize(60);
  return out.empty() ? std::string("BASE") : out;
}

std::string nome_arquivo_bpa(const std::string& cliente, const std::string& cmp_value, const std::string& suffix,
                             const std::string& unidade_cnes) {
  std::string sufixo;
  for (char c : common::strip(suffix)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') sufixo += c;
  }
  const std::string unidade = only_digits(unidade_cnes);
  // cmp_value goes in unchanged, so the caller must have reduced it to digits. Client "Posto
  // Central", unit "1234567", competence "202501" and suffix "v 2" give
  // "BPAI_POSTO_CENTRAL_1234567_202501_v2.txt".
  std::string nome = "BPAI_" + safe_filename_part(cliente);
  if (!unidade.empty()) nome += "_" + unidade;
  nome += "_" + cmp_value;
  if (!sufixo.empty()) nome += "_" + sufixo;
  return nome + ".txt";
}

ArquivoBpa write_bpa_output_in(const fs::path& pasta, const std::string& cliente, const std::string& cmp_value,
                               const std::string& content, const std::string& suffix, const std::string& unidade_cnes) {
  // The competence becomes part of a file name: only its digits may.
  std::string cmp;
  for (char c : cmp_value) {
    if (c >= '0' && c <= '9') cmp += c;
  }
  ArquivoBpa out;
  out.nome = nome_arquivo_bpa(cliente, cmp, suffix, unidade_cnes);
  fs::create_directories(pasta);
  out.caminho = pasta / out.nome;
  // The caller gets back the same bytes that are written, not the UTF-8 text.
  out.bytes = bytes_latin1(content);
  config::write_file_atomically(out.caminho, out.bytes, 0600);
  return out;
}

ArquivoBpa _write_bpa_output(const std::string& cliente, const std::string& cmp_value, const std::string& content,
                             const std::string& suffix, const std::string& unidade_cnes) {
  return write_bpa_output_in(config::runtime_output_dir("BPA_OUTPUT_DIR", {"bpai"}), cliente, cmp_value, content, suffix,
                             unidade_cnes);
}

}  // namespace quorvel::sia
