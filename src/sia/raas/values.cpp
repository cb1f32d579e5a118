/*
 * Turns loose values from database rows and edited forms into the codes, dates and keys of the
 * RAAS records. The small readers clean one value each and mostly answer "" for what they cannot
 * use, so callers test for emptiness instead of catching errors. The row functions build on them:
 * dates pass through date_yyyymmdd and are then compared as YYYYMMDD text, whose alphabetical
 * order is also time order. Nothing here writes to its input or keeps state beyond constant
 * tables.
 */
#include "sia/raas/values.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <map>

#include "common/text.hpp"
#include "sia/bpai/layout.hpp"

namespace quorvel::sia::raas {

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Empty text is not a number here, which lets callers pass the result to std::stoi or index its
// first character.
bool ascii_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!ascii_digit(c)) return false;
  }
  return true;
}

// Changes a to z alone and leaves other bytes untouched, so UTF-8 sequences stay whole.
std::string upper_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

// The trimmed loose text: "" for an empty value.
std::string solto(const Valor& value) { return common::strip(texto_ou_vazio(value)); }

// The trimmed text form; "" for null only.
std::string texto(const Valor& value) { return value.is_null() ? std::string() : common::strip(common::to_text(value)); }

const Valor& chave(const Valor& row, const char* key) { return campo_de(row, key); }

struct Data {
  int ano = 0, mes = 0, dia = 0;
};

// The caller must have checked that the text is digits; ler_data passes at most four, so the int
// cannot overflow.
int valor_de(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// Reads `s` against `formato` ('Y' four digits, 'm' a month, 'd' a day, any
// other character itself). A month or a day takes two digits (01 to 12, 01 to
// 31) when the rest still reads, otherwise one (1 to 9); the whole text must
// be taken.
bool ler_data(std::string_view s, std::string_view formato, Data& d) {
  if (formato.empty()) return s.empty();
  const char f = formato.front();
  const std::string_view resto = formato.substr(1);
  if (f == 'Y') {
    if (s.size() < 4 || !ascii_digits(std::string(s.substr(0, 4)))) return false;
    d.ano = valor_de(s.substr(0, 4));
    return ler_data(s.substr(4), resto, d);
  }
  if (f == 'm' || f == 'd') {
    const int maximo = f == 'm' ? 12 : 31;
    // Tries two digits, then one, and goes back when the rest does not fit. For "2024131" with
    // "Ymd" the month 13 is out of range, so month 1 is taken, the day reads 31 and the date is
    // 2024-01-31. A failed try may leave a value in `d`, which the next one overwrites.
    for (std::size_t n : {2u, 1u}) {
      if (s.size() < n || !ascii_digits(std::string(s.substr(0, n)))) continue;
      const int v = valor_de(s.substr(0, n));
      if (v < 1 || v > maximo) continue;
      (f == 'm' ? d.mes : d.dia) = v;
      if (ler_data(s.substr(n), resto, d)) return true;
    }
    return false;
  }
  return !s.empty() && s.front() == f && ler_data(s.substr(1), resto, d);
}

bool bissexto(int a) { return (a % 4 == 0 && a % 100 != 0) || a % 400 == 0; }

// Needs a month from 1 to 12, since it indexes the table with it; a successful ler_data guarantees
// that. Rejects days the month lacks: 29 February passes in 2024 and fails in 2023. Year 0000 is
// refused too.
std::optional<std::string> data_do_calendario(const Data& d) {
  static constexpr int dias[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int ultimo = d.mes == 2 && bissexto(d.ano) ? 29 : dias[d.mes - 1];
  if (d.ano < 1 || d.dia > ultimo) return std::nullopt;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", d.ano, d.mes, d.dia);
  return std::string(buf);
}

bool contem(const std::string& s, std::initializer_list<const char*> palavras) {
  for (const char* p : palavras) {
    if (s.find(p) != std::string::npos) return true;
  }
  return false;
}

const std::map<std::string, std::string>& uf_ibge() {
  static const std::map<std::string, std::string> mapa = {
      {"RO", "11"}, {"AC", "12"}, {"AM", "13"}, {"RR", "14"}, {"PA", "15"}, {"AP", "16"}, {"TO", "17"},
      {"MA", "21"}, {"PI", "22"}, {"CE", "23"}, {"RN", "24"}, {"PB", "25"}, {"PE", "26"}, {"AL", "27"},
      {"SE", "28"}, {"BA", "29"}, {"MG", "31"}, {"ES", "32"}, {"RJ", "33"}, {"SP", "35"}, {"PR", "41"},
      {"SC", "42"}, {"RS", "43"}, {"MS", "50"}, {"MT", "51"}, {"GO", "52"}, {"DF", "53"},
  };
  return mapa;
}

bool codigo_de_estado(const std::string& dois) {
  for (const auto& [sigla, codigo] : uf_ibge()) {
    if (codigo == dois) return true;
  }
  return false;
}

// Accepts a bare state code or a municipality code of six or seven digits, whose first two digits
// are the state: "3550308" gives "35". "99" gives "" because no state has it.
std::string estado_do_codigo(const std::string& s) {
  if (ascii_digits(s) && (s.size() == 2 || s.size() == 6 || s.size() == 7) && codigo_de_estado(s.substr(0, 2))) {
    return s.substr(0, 2);
  }
  return "";
}

}  // namespace

// Tries the compact, the slashed and the hyphenated form in turn: "5/3/2024" gives "20240305". The
// last form sees just the first ten characters, so "2024-03-05 10:30:00" reads as its date. A
// reading that is no calendar date moves on to the next, and "" is the answer when none fits.
std::string date_yyyymmdd(const Valor& value) {
  const std::string s = texto(value);
  const std::string_view v = s;
  const std::pair<std::string_view, std::string_view> leituras[] = {{v, "Ymd"}, {v, "d/m/Y"}, {v.substr(0, 10), "Y-m-d"}};
  for (const auto& [candidato, formato] : leituras) {
    Data d;
    if (!ler_data(candidato, formato, d)) continue;
    if (auto lida = data_do_calendario(d)) return *lida;
  }
  return "";
}

// Checks the number's form and its check digits; it says nothing about whether the card was
// issued. Fifteen equal digits are refused before the sums.
bool validar_cns(const Valor& value) {
  const std::string escrito = texto_ou_vazio(value);
  if (!escrita_de_documento(escrito)) return false;
  const std::string d = only_digits(escrito);
  if (d.size() != 15 || d.find_first_not_of(d[0]) == std::string::npos) return false;
  const auto digito = [&](std::size_t i) { return d[i] - '0'; };
  if (d[0] == '1' || d[0] == '2') {
    int soma = 0;
    for (std::size_t i = 0; i < 11; ++i) soma += digito(i) * static_cast<int>(15 - i);
    int dv = 11 - soma % 11;
    if (dv == 11) dv = 0;
    // Rebuilds the last four digits from the first eleven, weighted 15 down to 5. For 10000000000
    // the sum is 15, the remainder 4 and the digit 7, so the tail is "0007". For 10000001000 the
    // sum is 23, the digit would be 10, and adding 2 to the sum gives 8, so the tail is "0018".
    const std::string cauda = dv == 10 ? "001" + std::to_string(11 - (soma + 2) % 11) : "000" + std::to_string(dv);
    return d.compare(11, 4, cauda) == 0;
  }
  if (d[0] == '7' || d[0] == '8' || d[0] == '9') {
    // These numbers have no derived tail: the sum over the fifteen digits, weighted 15 down to 1,
    // must divide by 11. 700000000000005 gives 105 + 5 = 110 and passes.
    int soma = 0;
    for (std::size_t i = 0; i < 15; ++i) soma += digito(i) * static_cast<int>(15 - i);
    return soma % 11 == 0;
  }
  return false;
}

// Compares the cleaned text with the placeholders but returns the trimmed original, so accents and
// case survive. Text made of zeros alone also counts as no address.
std::string endereco_informado(const Valor& value) {
  const std::string s = solto(value);
  static const std::set<std::string> nao_informado = {"",  "-", "--", "-1", "NAO INFORMADO", "ENDERECO NAO INFORMADO",
                                                      "NAO SE APLICA"};
  if (nao_informado.count(clean_text(s)) != 0) return "";
  if (s.find_first_not_of('0') == std::string::npos) return "";
  return s;
}

// A lone 0 or 1 counts as no document. Text with other characters comes back trimmed but otherwise
// unchanged, so a later check can still reject it.
std::string documento_numerico(const Valor& value) {
  const std::string s = solto(value);
  if (s == "0" || s == "1") return "";
  // Digits, points, hyphens, slashes and any Unicode white space (a number
  // pasted with a no-break space is still a number).
  return escrita_de_documento(s) ? only_digits(s) : s;
}

// Drops points, hyphens and white space wherever they stand: "2235-05" becomes "223505". Length
// and digits are not checked here.
std::string normalize_cbo(const Valor& value) {
  const std::string s = upper_ascii(texto_ou_vazio(value));
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    // leading_space gives a length in bytes, so a white space character of several bytes is
    // skipped whole.
    if (const std::size_t space = common::leading_space(std::string_view(s).substr(i)); space > 0) {
      i += space;
      continue;
    }
    if (s[i] != '.' && s[i] != '-') out += s[i];
    ++i;
  }
  return out;
}

std::string normalize_sexo(const Valor& value) {
  const std::string s = clean_text(value);
  if (s == "M" || s == "MASCULINO") return "M";
  if (s == "F" || s == "FEMININO") return "F";
  return "";
}

// Keeps a letter and two digits, with an optional fourth letter or digit: "F32.0" becomes "F320",
// while "F3" gives "". This tests the shape, not whether the code exists in the table.
std::string normalize_cid(const Valor& value) {
  std::string s;
  for (char c : clean_text(value)) {
    if (c != '.' && c != '-') s += c;
  }
  const auto letra = [](char c) { return c >= 'A' && c <= 'Z'; };
  if ((s.size() == 3 || s.size() == 4) && letra(s[0]) && ascii_digit(s[1]) && ascii_digit(s[2]) &&
      (s.size() == 3 || letra(s[3]) || ascii_digit(s[3]))) {
    return s;
  }
  return "";
}

// The default answers for null, blank and unknown words alike. Passing "" as the default, as
// destino_paciente does, lets the caller tell an explicit N from no answer.
std::string normalize_sn(const Valor& value, const std::string& default_value) {
  if (value.is_null()) return default_value;
  const std::string s = upper_ascii(texto(value));
  static const std::set<std::string> sim = {"1", "S", "SIM", "T", "TRUE", "Y", "YES"};
  static const std::set<std::string> nao = {"0", "F", "FALSE", "N", "NAO", "NO"};
  if (sim.count(s) != 0) return "S";
  if (nao.count(s) != 0) return "N";
  return default_value;
}

// Pads short codes, "5" to "005", and takes the second half of a six-digit service and class pair,
// "115002" to "002". Letters, or four, five or more than six digits, come back as they are, so the
// result is not guaranteed to have three characters. The default is used only for an empty value
// and follows the same length rules.
std::string normalize_3_digits(const Valor& value, const Valor& default_value) {
  std::string code = solto(value);
  if (!code.empty() && !ascii_digits(code)) return code;
  if (code.empty()) code = only_digits(default_value);
  if (code.empty()) return "";
  if (code.size() == 6) return code.substr(3);
  if (code.size() > 3) return code;
  return std::string(3 - code.size(), '0') + code;
}

// The state's own value wins, as an abbreviation or a code: "SP" gives "35". The municipality is
// consulted only when that fails, and only at six or seven digits, so a stray two-digit value
// there is not taken for a state.
std::string codigo_uf(const Valor& valor, const Valor& co_ibge) {
  const std::string estado = upper_ascii(solto(valor));
  if (auto it = uf_ibge().find(estado); it != uf_ibge().end()) return it->second;
  if (std::string uf = estado_do_codigo(estado); !uf.empty()) return uf;
  const std::string municipio = solto(co_ibge);
  if (municipio.size() == 6 || municipio.size() == 7) return estado_do_codigo(municipio);
  return "";
}

// Takes an array or one delimited text and returns valid codes in order of first appearance.
// "F32.0;F320|F41" gives F320 and F41, because duplicates are compared after normalizing.
std::vector<std::string> cids_avaliados(const Valor& value) {
  std::vector<std::string> out;
  const auto juntar = [&out](const Valor& item) {
    const std::string cid = normalize_cid(item);
    if (!cid.empty() && std::find(out.begin(), out.end(), cid) == out.end()) out.push_back(cid);
  };
  if (value.is_array()) {
    for (const auto& item : value) juntar(item);
    return out;
  }
  // Pieces between "|", ";", "," and Unicode white space.
  const std::string s = texto_ou_vazio(value);
  std::string peca;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t space = common::leading_space(std::string_view(s).substr(i));
    if (space > 0 || s[i] == '|' || s[i] == ';' || s[i] == ',') {
      juntar(peca);
      peca.clear();
      i += std::max<std::size_t>(space, 1);
    } else {
      peca += s[i++];
    }
  }
  // The last piece has no separator after it, so it is added here; an empty piece is dropped by
  // juntar.
  juntar(peca);
  return out;
}

// Full years on the reference date. Born 20060310 and seen on 20240309, the difference of 18 drops
// to 17 because "0309" sorts before "0310". The result is negative when the reference is in an
// earlier year than the birth; an unreadable date gives no value.
std::optional<int> _idade_em(const Valor& nascimento, const Valor& data) {
  const std::string nasc = date_yyyymmdd(nascimento);
  const std::string ref = date_yyyymmdd(data);
  if (nasc.size() != 8 || ref.size() != 8) return std::nullopt;
  int idade = std::stoi(ref.substr(0, 4)) - std::stoi(nasc.substr(0, 4));
  if (ref.substr(4) < nasc.substr(4)) --idade;
  return idade;
}

// Below MAIORIDADE on the day of care the mother's name is returned, otherwise the patient's own.
// With an unknown or negative age neither is chosen.
std::string responsavel_padrao(const Valor& row) {
  const Valor& atendimento = chave(row, "data_atendimento");
  const Valor& referencia = falso(atendimento) ? chave(row, "data_procedimento") : atendimento;
  const auto idade = _idade_em(chave(row, "data_nascimento"), referencia);
  if (!idade || *idade < 0) return "";
  return solto(chave(row, *idade < MAIORIDADE ? "no_mae" : "no_cidadao"));
}

// Rows of one person should share a key, so the strongest identifier comes first and an invalid
// one is passed over. The prefix keeps equal digits of different kinds from meeting.
std::string patient_key(const Valor& row) {
  const std::string cpf = documento_numerico(chave(row, "cpf_paciente"));
  if (validar_cpf(cpf)) return "cpf:" + cpf;
  const std::string cns = documento_numerico(chave(row, "cns_paciente"));
  if (validar_cns(cns)) return "cns:" + cns;
  const std::string fat = solto(chave(row, "co_fat_cidadao_pec"));
  if (ascii_digits(fat) && fat.find_first_not_of('0') != std::string::npos) return "fat:" + fat;
  for (const char* k : {"_source_key", "_row_id"}) {
    const std::string id = solto(chave(row, k));
    if (!id.empty()) return "linha:" + id;
  }
  // The last resort is the row's address: it is distinct among rows alive at once, but a copied or
  // moved row gets another key.
  return "linha:@" + std::to_string(reinterpret_cast<std::uintptr_t>(&row));
}

// An explicit choice wins unchecked. Otherwise discharge, end of care and death are weighed in
// this order: discharge with the event on 20240510 and death on 20240520 gives "03"; without
// discharge, the same death in competence 202405 gives "04", unless care had already ended on
// 20240515, which gives "00".
std::string destino_paciente(const Valor& row, const std::string& cmp_value) {
  if (std::string escolhido = texto(chave(row, "dest_paciente")); !escolhido.empty()) return escolhido;
  const std::string morte = date_yyyymmdd(chave(row, "data_obito"));
  std::string competencia = cmp_value;
  if (competencia.empty()) competencia = texto(chave(row, "competencia"));
  if (competencia.empty()) competencia = texto(chave(row, "_competencia_origem"));
  const bool alta = normalize_sn(chave(row, "st_conduta_alta_episodio"), "") == "S";
  const Valor& atendimento = chave(row, "data_atendimento");
  const std::string evento = date_yyyymmdd(falso(atendimento) ? chave(row, "data_procedimento") : atendimento);
  const std::string fim = date_yyyymmdd(chave(row, "data_fim_atendimento"));
  if (alta && (morte.empty() || (!evento.empty() && evento < morte))) return "03";
  if (!fim.empty() && !morte.empty() && fim < morte) return "00";
  if (!morte.empty() && !competencia.empty() && morte.substr(0, 6) == competencia) return "04";
  return alta ? "03" : "00";
}

// Must receive the destination settled for the same row, as it decides which date is used. A
// filled data_obito_alta takes precedence, and if it cannot be read the result is "" without
// trying the others.
std::string data_obito_alta(const Valor& row, const std::string& destino) {
  if (!falso(chave(row, "data_obito_alta"))) return date_yyyymmdd(chave(row, "data_obito_alta"));
  if (destino == "04") return date_yyyymmdd(chave(row, "data_obito"));
  if (destino == "01" || destino == "02" || destino == "03") {
    const Valor& atendimento = chave(row, "data_atendimento");
    return date_yyyymmdd(falso(atendimento) ? chave(row, "data_procedimento") : atendimento);
  }
  return "";
}

// The C words are tested before the T words, so text holding both gives C. An unknown place gives
// "", leaving the choice open.
std::string local_realizacao(const Valor& row) {
  const std::string local = clean_text(chave(row, "local_atendimento"));
  if (local == "C" || local == "T") return local;
  if (contem(local, {"UBS", "CENTRO DE SAUDE", "CAPS", "POSTO", "CONSULTORIO"})) return "C";
  if (contem(local, {"DOMICIL", "ESCOLA", "RUA", "TERRITOR", "ABRIGO", "COMUNIDADE"})) return "T";
  return "";
}

// Takes the latest readable end among the actions; an unreadable date is "" and sorts below any
// real one. With a usable YYYYMM competence the result is held to that month's end_raw, otherwise
// it is returned uncapped.
std::string fim_do_atendimento_esus(const std::vector<Valor>& acoes, const std::string& cmp_value) {
  std::string ultimo;
  for (const Valor& a : acoes) ultimo = std::max(ultimo, date_yyyymmdd(chave(a, "fim_atendimento_esus")));
  if (ultimo.empty()) return "";
  // Size and digits are checked first because std::stoi would throw on other text, and the month
  // is tested before competencia_bounds receives it.
  if (cmp_value.size() == 6 && ascii_digits(cmp_value)) {
    const int mes = std::stoi(cmp_value.substr(4));
    if (mes >= 1 && mes <= 12) {
      const std::string teto = std::to_string(competencia_bounds(std::stoi(cmp_value.substr(0, 4)), mes).end_raw);
      return std::min(ultimo, teto);
    }
  }
  return ultimo;
}

}  // namespace quorvel::sia::raas
