/*
 * Checks a finished RAAS text line by line, and names and writes the file that holds it. The two
 * are separate calls: the writer does not run the check itself, so a caller that wants it must
 * make that call first. Lengths are counted in characters on the UTF-8 text, which becomes Latin-1
 * bytes just before the write. The file name depends on the unit and the month alone.
 */
#include "sia/raas/output.hpp"

#include <map>
#include <stdexcept>
#include <vector>

#include "config/files.hpp"
#include "config/runtime_bridge.hpp"
#include "sia/bpai/content.hpp"
#include "sia/bpai/fields.hpp"
#include "sia/bpai/layout.hpp"

namespace quorvel::sia::raas {

namespace fs = std::filesystem;

namespace {

// Lines split at every line boundary of Unicode text: CR LF, LF, CR, VT,
// FF, 0x1C-0x1E, NEL, U+2028 and U+2029.
std::vector<std::string> linhas_de(const std::string& s) {
  std::vector<std::string> out;
  std::string atual;
  // Tells an unfinished last line from a text that ended with a break: A followed by one CR LF
  // gives a single line, while A followed by two gives A and an empty line.
  bool aberta = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t fim = 0;
    if (c == '\r') {
      // CR LF is taken as one break; as two it would put an empty line between records, and the
      // check refuses empty lines.
      fim = i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    } else if (c == '\n' || c == 0x0B || c == 0x0C || (c >= 0x1C && c <= 0x1E)) {
      fim = 1;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) {
      fim = 2;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      fim = 3;
    }
    if (fim != 0) {
      out.push_back(atual);
      atual.clear();
      aberta = false;
      // The loop's own step moves past the last byte of the break.
      i += fim - 1;
    } else {
      atual += s[i];
      aberta = true;
    }
  }
  if (aberta) out.push_back(atual);
  return out;
}

// The first two characters (code points) of a line.
std::string inicio(const std::string& s) {
  std::size_t i = 0, n = 0;
  while (i < s.size() && n < 2) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    ++n;
  }
  return s.substr(0, i);
}

// The identifier between quotes: double ones when it holds a single quote
// and no double quote.
std::string literal(const std::string& v) {
  const bool duplas = v.find('\'') != std::string::npos && v.find('"') == std::string::npos;
  return sia::detail::valor_citado(v, duplas ? '"' : '\'');
}

}  // namespace

void validar_conteudo(const std::string& content) {
  const std::vector<std::string> linhas = linhas_de(content);
  for (std::size_t i = 0; i < linhas.size(); ++i) {
    const std::string& l = linhas[i];
    const std::string n = "Linha " + std::to_string(i + 1);
    // Characters are counted and not bytes, because an accented letter takes two bytes in UTF-8
    // but one position in the record.
    const std::string tam = std::to_string(sia::detail::code_points(l));
    const std::string id = inicio(l);
    if (id == "01") {
      if (sia::detail::code_points(l) != 157) throw std::runtime_error(n + " cabecalho RAAS com tamanho " + tam + "; esperado 157.");
    } else if (id == "15") {
      if (sia::detail::code_points(l) != 406) throw std::runtime_error(n + " paciente RAAS com tamanho " + tam + "; esperado 406.");
    } else if (id == "16") {
      if (sia::detail::code_points(l) != 110) {
        throw std::runtime_error(n + " procedimento RAAS com tamanho " + tam + "; esperado 110.");
      }
    } else {
      // An empty line ends up here too, since its identifier is empty.
      throw std::runtime_error(n + " RAAS com identificador invalido: " + literal(id) + ".");
    }
  }
}

std::string nome_arquivo_raas(const std::string& unidade_cnes, const std::string& cmp_value) {
  static const std::map<std::string, std::string> meses = {
      {"01", "JAN"}, {"02", "FEV"}, {"03", "MAR"}, {"04", "ABR"}, {"05", "MAI"}, {"06", "JUN"},
      {"07", "JUL"}, {"08", "AGO"}, {"09", "SET"}, {"10", "OUT"}, {"11", "NOV"}, {"12", "DEZ"},
  };
  // The last two characters are the month: CNES 1234567 with 202403 gives AA1234567a.MAR. A month
  // that is not in the table gets the extension TXT.
  const std::string mes = cmp_value.size() >= 2 ? cmp_value.substr(cmp_value.size() - 2) : cmp_value;
  const auto it = meses.find(mes);
  return "AA" + only_digits(unidade_cnes) + "a." + (it != meses.end() ? it->second : std::string("TXT"));
}

ArquivoRaas write_raas_output_in(const fs::path& pasta, const std::string& unidade_cnes, const std::string& cmp_value,
                                 const std::string& content) {
  ArquivoRaas out;
  out.filename = nome_arquivo_raas(unidade_cnes, cmp_value);
  fs::create_directories(pasta);
  out.output_path = pasta / out.filename;
  // The same bytes are written and returned, so the caller can put the file in its answer without
  // reading it back.
  out.content_bytes = bytes_latin1(content);
  config::write_file_atomically(out.output_path, out.content_bytes, 0600);
  return out;
}

ArquivoRaas _write_raas_output(const std::string& unidade_cnes, const std::string& cmp_value,
                               const std::string& content) {
  return write_raas_output_in(config::runtime_output_dir("RAAS_OUTPUT_DIR", {"raas"}), unidade_cnes, cmp_value,
                              content);
}

}  // namespace quorvel::sia::raas
