/*
 * Checks production lines against the tables of one catalogue package and words the warnings.
 * carregar_regras finds the month whose data serves the requested one, loads the procedure table
 * and the optional tables beside it, and hands them to Regras as shared read-only data. A table
 * that is missing or empty becomes a null pointer, and the checks that need it stay silent. The
 * query methods reduce codes to one comparable form with the helpers at the top, then look them up
 * by the full ten-digit procedure code or its first nine digits. The last functions filter out
 * notices that are not to be shown.
 */
#include "sia/catalogue/rule_set.hpp"

#include "sia/catalogue/errors.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>

namespace quorvel::sia {

namespace {

namespace fs = std::filesystem;

std::string so_digitos(std::string_view v) {
  std::string out;
  for (char c : v)
    if (c >= '0' && c <= '9') out += c;
  return out;
}

bool is_blank(unsigned char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x20; }

// Strips blanks from both ends, including the two-byte UTF-8 forms of U+0085 and U+00A0 (C2 85 and
// C2 A0). Each lambda returns how many bytes to drop, 0 ending its loop. The result is a view into
// the argument and must not outlive it.
std::string_view trim(std::string_view v) {
  auto blank_front = [&] {
    if (v.empty()) return std::size_t(0);
    if (is_blank(static_cast<unsigned char>(v[0]))) return std::size_t(1);
    if (v.size() >= 2 && static_cast<unsigned char>(v[0]) == 0xC2 &&
        (static_cast<unsigned char>(v[1]) == 0x85 || static_cast<unsigned char>(v[1]) == 0xA0))
      return std::size_t(2);
    return std::size_t(0);
  };
  auto blank_back = [&] {
    if (v.empty()) return std::size_t(0);
    if (is_blank(static_cast<unsigned char>(v.back()))) return std::size_t(1);
    if (v.size() >= 2 && static_cast<unsigned char>(v[v.size() - 2]) == 0xC2 &&
        (static_cast<unsigned char>(v.back()) == 0x85 || static_cast<unsigned char>(v.back()) == 0xA0))
      return std::size_t(2);
    return std::size_t(0);
  };
  for (std::size_t n; (n = blank_front());) v.remove_prefix(n);
  for (std::size_t n; (n = blank_back());) v.remove_suffix(n);
  return v;
}

// Upper-cases ASCII and the Latin-1 letters of UTF-8, leaving the byte length unchanged.
std::string upper(std::string_view v) {
  std::string s(v);
  for (std::size_t i = 0; i < s.size(); ++i) {
    char& c = s[i];
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (static_cast<unsigned char>(c) == 0xC3 && i + 1 < s.size()) {
      auto d = static_cast<unsigned char>(s[i + 1]);
      // Lower and upper case lie 0x20 apart in the second byte: "ç" is C3 A7 and "Ç" is C3 87. B7
      // is the division sign, not a letter, and is left alone.
      if (d >= 0xA0 && d <= 0xBE && d != 0xB7) s[i + 1] = static_cast<char>(d - 0x20);  // à..þ to À..Þ
      ++i;
    }
  }
  return s;
}

// Length of the letter or digit at `at` (ASCII or a Latin-1 letter in UTF-8),
// 0 when the character is neither.
std::size_t alnum_at(std::string_view s, std::size_t at) {
  // The caller must pass an `at` inside the text; only the second byte is bounds-checked here.
  unsigned char c = static_cast<unsigned char>(s[at]);
  if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return 1;
  if (at + 1 >= s.size()) return 0;
  unsigned char d = static_cast<unsigned char>(s[at + 1]);
  // 97 and B7 are the multiplication and division signs, the two characters of this block that are
  // not letters.
  if (c == 0xC3 && d >= 0x80 && d <= 0xBF && d != 0x97 && d != 0xB7) return 2;
  if (c == 0xC2 && (d == 0xAA || d == 0xB5 || d == 0xBA)) return 2;
  return 0;
}

// A CID-10 as compared: upper case, letters and digits only.
std::string forma_cid(std::string_view v) {
  // Makes "a09.0" and "A090" equal. A byte that starts no letter or digit is skipped alone, so a
  // longer foreign character is dropped byte by byte.
  std::string u = upper(v), out;
  for (std::size_t i = 0; i < u.size();) {
    std::size_t n = alnum_at(u, i);
    if (n) out.append(u, i, n);
    i += n ? n : 1;
  }
  return out;
}

// Service or classification: empty stays empty, else its digits padded to 3.
std::string tres_digitos(std::string_view v) {
  // "7" becomes "007". Text that is not blank but has no digits becomes "000", and more than three
  // digits are kept uncut.
  if (trim(v).empty()) return "";
  std::string d = so_digitos(v);
  if (d.size() < 3) d.insert(0, 3 - d.size(), '0');
  return d;
}

// Length of the word character (letter, digit, underscore) at `at` in UTF-8
// text, 0 when there is none. Characters beyond Latin-1 count as letters.
std::size_t word_at(std::string_view s, std::size_t at) {
  if (at >= s.size()) return 0;
  unsigned char c = static_cast<unsigned char>(s[at]);
  if (c == '_') return 1;
  if (std::size_t n = alnum_at(s, at)) return n;
  // Lead bytes up to C3 were settled by alnum_at, so what is left is the lead of a two, three or
  // four byte character; a cut or malformed sequence counts as no word character.
  if (c < 0xC4 || c > 0xF4) return 0;
  std::size_t n = c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (at + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[at + k]) & 0xC0) != 0x80) return 0;
  return n;
}

// Moves `at` past `lit` only on a match, so a failed attempt leaves the position as it was.
bool literal(std::string_view s, std::size_t& at, std::string_view lit) {
  if (s.substr(at, lit.size()) != lit) return false;
  at += lit.size();
  return true;
}

// Length in bytes of the word starting at `at`; with `hyphen` set, hyphens count as part of it, as
// in "BPA-I".
std::size_t run(std::string_view s, std::size_t at, bool hyphen) {
  std::size_t start = at;
  for (;;) {
    if (hyphen && at < s.size() && s[at] == '-') {
      ++at;
      continue;
    }
    std::size_t n = word_at(s, at);
    if (!n) break;
    at += n;
  }
  return at - start;
}

std::size_t digit_run(std::string_view s, std::size_t at) {
  std::size_t n = 0;
  while (at + n < s.size() && s[at + n] >= '0' && s[at + n] <= '9') ++n;
  return n;
}

// "<word> excede <n> caracteres: texto limitado no arquivo; valor completo preservado no editor"
bool nota_de_truncamento(std::string_view s) {
  std::size_t at = run(s, 0, false);
  if (!at || !literal(s, at, " excede ")) return false;
  std::size_t n = digit_run(s, at);
  if (!n) return false;
  at += n;
  // The rest must be equal to the end, so a notice with anything added after this sentence is not
  // recognised.
  return s.substr(at) == " caracteres: texto limitado no arquivo; valor completo preservado no editor";
}

// "Catalogo <label> de AAAAMM aplicado provisoriamente a AAAAMM. ..."
bool aviso_provisorio_rotulado(std::string_view s) {
  std::size_t at = 0;
  if (!literal(s, at, "Catalogo ")) return false;
  std::size_t n = run(s, at, true);
  if (!n) return false;
  at += n;
  // Taking six digits and then demanding the next literal means exactly six: a seventh digit makes
  // that literal fail.
  if (!literal(s, at, " de ") || digit_run(s, at) < 6) return false;
  at += 6;
  if (!literal(s, at, " aplicado provisoriamente a ") || digit_run(s, at) < 6) return false;
  at += 6;
  // Only the beginning is compared; whatever follows the period and space is free.
  return literal(s, at, ". ");
}

// Time stamp of a file, passed to the loaders along with its path. Its epoch is that of the file
// clock, so it serves for comparison, not as a calendar date; it throws when the file cannot be
// examined.
std::int64_t mtime_ns(const fs::path& p) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(fs::last_write_time(p).time_since_epoch()).count();
}

const std::vector<std::pair<std::string, const char*>>& arquivos_das_tabelas() {
  static const std::vector<std::pair<std::string, const char*>> v = {
      {"cbo", TABELA_CBO},           {"servico", TABELA_SERVICO},  {"cid", TABELA_CID},
      {"atributos", TABELA_ATRIBUTOS}, {"dominios", TABELA_DOMINIOS}, {"cid_oficial", TABELA_CID_OFICIAL}};
  return v;
}

// Folds an empty table into a null pointer, so later code needs one test for "nothing to check
// against".
template <class T>
std::shared_ptr<const T> nao_vazio(std::shared_ptr<const T> p) {
  return p && !p->empty() ? p : nullptr;
}

}  // namespace

// Keys come out in the order they are inserted; "servico" and "classificacao" appear only on
// options that are such pairs.
nlohmann::ordered_json Opcao::json() const {
  nlohmann::ordered_json j = {{"valor", valor}};
  if (servico) j["servico"] = *servico;
  if (classificacao) j["classificacao"] = *classificacao;
  j["texto"] = texto;
  return j;
}

Regras::Regras(std::string competencia_, std::string origem_, std::shared_ptr<const Dados> dados_, Tabelas t)
    : competencia(std::move(competencia_)),
      origem(std::move(origem_)),
      dados(std::move(dados_)),
      cbo(std::move(t.cbo)),
      servico(std::move(t.servico)),
      cid(std::move(t.cid)),
      atributos(std::move(t.atributos)),
      nacionalidades(std::move(t.nacionalidades)),
      etnias(std::move(t.etnias)),
      cids_oficiais(std::move(t.cids_oficiais)),
      textos(std::move(t.textos)) {
  // Guarantees that `dados` is never null after construction; the methods dereference it without
  // testing.
  if (!dados) dados = std::make_shared<const Dados>();
}

// Looks up a procedure by its digits and leaves them in `codigo` even on failure. Callers cut
// `codigo` to nine characters only after a non-null result, which guarantees ten. The pointer
// leads into `dados` and lives as long as that table.
const RegraProcedimento* Regras::regra_de(std::string_view pa, std::string& codigo) const {
  codigo = so_digitos(pa);
  if (codigo.size() != 10) return nullptr;
  auto it = dados->find(codigo);
  return it == dados->end() ? nullptr : &it->second;
}

// The allowed values of a field. No value means the catalogue has no list for it, an empty list
// means the procedure is unknown or has no pairs, and an unknown field throws. Without `textos`
// the answer is no value before the field name is even looked at.
std::optional<std::vector<Opcao>> Regras::opcoes(const std::string& campo, const std::string& procedimento) const {
  if (!textos) return std::nullopt;
  for (const auto& [nome, dominio] : opcoes_de_dominio()) {
    if (nome != campo) continue;
    auto it = textos->find(dominio);
    if (it == textos->end() || it->second.empty()) return std::nullopt;
    std::vector<Opcao> out;
    for (const auto& [item, descricao] : it->second) out.push_back({item, std::nullopt, std::nullopt, texto_legivel(descricao)});
    return out;
  }
  if (campo != "servico_classificacao") throw CatalogueError("Campo sem lista de valores permitidos.");
  if (!servico) return std::nullopt;
  std::string codigo;
  if (!regra_de(procedimento, codigo)) return std::vector<Opcao>{};
  // An empty map that outlives the call, so the reference below has something to bind to when the
  // package has no descriptions.
  static const std::map<std::string, std::string> sem_descricoes;
  auto d = textos->find(TABELA_SERVICO_CLASSIFICACAO);
  const auto& descricoes = d == textos->end() ? sem_descricoes : d->second;
  std::vector<Opcao> out;
  // The relation tables are keyed by the code without its last digit: "0301010072" is looked up as
  // "030101007".
  auto pares = servico->find(codigo.substr(0, 9));
  if (pares == servico->end()) return out;
  for (const auto& par : pares->second) {  // ordered by service, then classification
    const std::string& srv = par.at(0);
    const std::string& csf = par.at(1);
    auto texto = descricoes.find(srv + csf);
    out.push_back({srv + "/" + csf, srv, csf, texto_legivel(texto == descricoes.end() ? "" : texto->second)});
  }
  return out;
}

// Names the checks that can produce warnings. One procedure with a filled limit is enough to count
// age, sex or quantity as active, and when all three are, they are merged into a single entry.
std::vector<std::string> Regras::conferencias_ativas(const std::string& instrumento) const {
  bool idade = false, sexo = false, quantidade = false;
  for (const auto& [codigo, r] : *dados) {
    idade = idade || !r.idade_min.empty() || !r.idade_max.empty();
    sexo = sexo || !r.sexo.empty();
    quantidade = quantidade || !r.qtd_max.empty();
  }
  std::vector<std::string> out;
  if (idade && sexo && quantidade) {
    out.emplace_back("idade, sexo e quantidade");
  } else {
    if (idade) out.emplace_back("idade");
    if (sexo) out.emplace_back("sexo");
    if (quantidade) out.emplace_back("quantidade");
  }
  if (cbo) out.emplace_back("CBO");
  if (servico) out.emplace_back("servico/classificacao");
  if (cid) out.emplace_back("CID");
  if (atributos) out.emplace_back("atributos do procedimento");
  if (nacionalidades && instrumento != INSTRUMENTO_BPAI) out.emplace_back("nacionalidade");
  if (etnias) out.emplace_back("etnia");
  if (cids_oficiais) out.emplace_back("CID na tabela oficial");
  return out;
}

// No value means that nothing can be said, because the table is absent or the procedure unknown;
// an empty set means a known procedure without attributes.
std::optional<std::set<std::string>> Regras::atributos_do(std::string_view pa) const {
  if (!atributos) return std::nullopt;
  std::string codigo;
  if (!regra_de(pa, codigo)) return std::nullopt;
  std::set<std::string> out;
  auto it = atributos->find(codigo.substr(0, 9));
  if (it != atributos->end())
    for (const auto& t : it->second) out.insert(t.at(0));
  return out;
}

std::vector<std::string> Regras::avisos_de_dominios(std::string_view nacionalidade, std::string_view etnia) const {
  struct Check {
    std::string_view valor;
    std::size_t largura;
    const std::set<std::string>* conjunto;
    const char* rotulo;
  };
  const Check checks[] = {{nacionalidade, 3, nacionalidades.get(), "Nacionalidade"}, {etnia, 4, etnias.get(), "Etnia"}};
  std::vector<std::string> out;
  for (const auto& c : checks) {
    std::string v(trim(c.valor));
    // Only plain numbers that fit the field width are judged; blanks, letters and longer codes
    // pass without a warning, as does a domain that was not loaded.
    if (v.empty() || so_digitos(v) != v || v.size() > c.largura || !c.conjunto) continue;
    // The lists are searched at full width, so nationality "10" is looked up as "010".
    v.insert(0, c.largura - v.size(), '0');
    if (!c.conjunto->count(v))
      out.push_back(std::string(c.rotulo) + " " + v + " nao consta na lista oficial do pacote (S_CDN de " + origem + ")");
  }
  return out;
}

std::optional<std::string> Regras::aviso_de_cid_oficial(std::string_view cid_) const {
  std::string codigo = forma_cid(cid_);
  // Unlike the per-procedure list below, the official table needs an exact match of the normalised
  // code.
  if (codigo.empty() || !cids_oficiais || cids_oficiais->count(codigo)) return std::nullopt;
  return "CID " + codigo + " nao consta na tabela de CID-10 do pacote (S_CID de " + origem + ")";
}

// Runs the checks of one line in a fixed order, which is also the order of the warnings. An
// unknown procedure gives none. For CBO, service and CID, a procedure without entries in the table
// counts as unrestricted, so a warning needs a filled value, a loaded table and a non-empty entry.
std::vector<std::string> Regras::avisos_da_linha(const LinhaParaAvisos& linha) const {
  std::string codigo;
  const RegraProcedimento* regra = regra_de(linha.pa, codigo);
  if (!regra) return {};
  const std::string pa9 = codigo.substr(0, 9);
  const std::string tabela = " (tabela de " + origem + ")";
  std::vector<std::string> out;

  std::string cbo_ = upper(trim(linha.cbo));
  if (!cbo_.empty() && cbo) {
    auto it = cbo->find(pa9);
    if (it != cbo->end() && !it->second.empty() &&
        std::none_of(it->second.begin(), it->second.end(), [&](const auto& t) { return t.at(0) == cbo_; }))
      out.push_back("CBO " + cbo_ + " nao consta entre os permitidos para o procedimento " + codigo + tabela);
  }

  std::string srv = tres_digitos(linha.srv), clf = tres_digitos(linha.clf);
  // The pair is judged as a whole; with either half blank there is nothing to compare.
  if (!srv.empty() && !clf.empty() && servico) {
    auto it = servico->find(pa9);
    if (it != servico->end() && !it->second.empty() && !it->second.count({srv, clf}))
      out.push_back("Servico/classificacao " + srv + "/" + clf + " nao consta para o procedimento " + codigo + tabela);
  }

  std::string cid_ = forma_cid(linha.cid);
  if (!cid_.empty() && cid) {
    auto it = cid->find(pa9);
    if (it != cid->end() && !it->second.empty() && std::none_of(it->second.begin(), it->second.end(), [&](const auto& t) {
          const std::string& p = t.at(0);
          // A match in either direction is enough: a listed "A09" accepts "A090", and a listed
          // "A090" accepts the shorter "A09". "A08" matches neither.
          return cid_.starts_with(p) || p.starts_with(cid_);
        }))
      out.push_back("CID " + cid_ + " nao consta na lista do procedimento " + codigo + tabela);
  }

  // SEM_LIMITE in either bound switches off the whole age check, not just its own side. Negative
  // ages are ignored too.
  if (linha.idade && *linha.idade >= 0 && regra->idade_min != SEM_LIMITE && regra->idade_max != SEM_LIMITE) {
    auto minimo = inteiro(regra->idade_min), maximo = inteiro(regra->idade_max);
    const long long idade = *linha.idade;
    if ((minimo && idade < *minimo) || (maximo && idade > *maximo))
      // A bound the catalogue leaves blank is written as the open end: 0 below, 999 above.
      out.push_back("Idade de " + std::to_string(idade) + " anos fora da faixa de " + std::to_string(minimo.value_or(0)) +
                    " a " + std::to_string(maximo.value_or(999)) + " anos do procedimento " + codigo);
  }

  // Only the first letter counts, so "feminino" is read as "F". Values other than M and F, on the
  // line or in the rule, give no warning.
  std::string sexo = upper(trim(linha.sexo)).substr(0, 1);
  if ((regra->sexo == "M" || regra->sexo == "F") && (sexo == "M" || sexo == "F") && sexo != regra->sexo)
    out.push_back("Procedimento " + codigo + " e do sexo " + (regra->sexo == "M" ? "masculino" : "feminino") +
                  ": o paciente e do outro sexo");
  return out;
}

// Adds up quantities per patient, procedure and month, then goes over the items again to warn on
// each one whose group passes the maximum. With a maximum of 5, items of 3 and 4 in one group both
// get a warning naming 7. Two passes are needed because the first item must already know the full
// total. Procedure codes are used as given, so they must already be in the form `dados` is keyed
// by.
std::map<std::string, std::string> Regras::avisos_de_quantidade(const std::vector<ItemQuantidade>& itens) const {
  using Grupo = std::tuple<std::string, std::string, std::string>;
  auto valida = [](const std::string& c) {
    try {
      competencia_valida(c);
      return true;
    } catch (const CatalogueError&) {
      return false;
    }
  };
  std::map<Grupo, long long> totais;
  std::vector<char> contado(itens.size(), 0);
  for (std::size_t i = 0; i < itens.size(); ++i) {
    const auto& it = itens[i];
    const std::string& cmp = it.competencia.value_or(competencia);
    // An invalid month or a missing patient leaves the item out of the totals, and `contado` keeps
    // it out of the second pass as well.
    if (!valida(cmp) || it.paciente.empty()) continue;
    contado[i] = 1;
    totais[{it.paciente, it.pa, cmp}] += it.qtd.value_or(0);
  }
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < itens.size(); ++i) {
    const auto& it = itens[i];
    if (!contado[i]) continue;
    auto r = dados->find(it.pa);
    if (r == dados->end()) continue;
    auto maximo = inteiro(r->second.qtd_max);
    // A maximum at or above QTD_SEM_LIMITE means no ceiling, just like one that yields no number.
    if (!maximo || *maximo >= QTD_SEM_LIMITE) continue;
    const std::string& cmp = it.competencia.value_or(competencia);
    long long total = totais[{it.paciente, it.pa, cmp}];
    // Warnings are keyed by `chave`, so of two items sharing a key the later one's text stays.
    if (total > *maximo)
      out[it.chave] = "Quantidade total do paciente no procedimento " + it.pa + " (" + std::to_string(total) +
                      ") acima do maximo de " + std::to_string(*maximo) + " na competencia " + cmp;
  }
  return out;
}

// Gives no value when no month with data serves the request or its procedure table is empty. The
// result keeps both months: `competencia` as requested and `origem` as the one the data comes
// from, which the warnings quote.
std::optional<Regras> carregar_regras(const std::string& competencia, const std::optional<std::string>& s_proced_do_cliente) {
  const std::string origem = competencia_com_dados(competencia, s_proced_do_cliente);
  if (origem.empty()) return std::nullopt;
  auto dados = dados_dos_procedimentos(origem, s_proced_do_cliente);
  if (dados->empty()) return std::nullopt;
  // The optional tables are looked for in the folder of the client's procedure file, so they
  // belong to the same package.
  const fs::path pasta = fs::path(*s_proced_do_cliente).parent_path();
  auto arquivo = [&](const char* nome) -> std::optional<fs::path> {
    fs::path p = pasta / nome;
    if (fs::exists(p)) return p;
    return std::nullopt;
  };

  Regras::Tabelas t;
  std::shared_ptr<const Dominios> dominios;
  if (auto cdn = arquivo(TABELA_DOMINIOS)) {
    dominios = dominios_do_arquivo(cdn->string(), mtime_ns(*cdn));
    t.textos = nao_vazio(textos_do_arquivo(cdn->string(), mtime_ns(*cdn)));
  }
  if (auto cids = arquivo(TABELA_CID_OFICIAL)) t.cids_oficiais = nao_vazio(cids_do_arquivo(cids->string(), mtime_ns(*cids)));
  auto tabela = [&](const char* nome) -> std::shared_ptr<const Relacao> {
    auto p = arquivo(nome);
    if (!p) return nullptr;
    return nao_vazio(relacao(p->string(), mtime_ns(*p), origem, nome));
  };
  t.cbo = tabela(TABELA_CBO);
  t.servico = tabela(TABELA_SERVICO);
  t.cid = tabela(TABELA_CID);
  t.atributos = tabela(TABELA_ATRIBUTOS);
  auto dominio = [&](const char* codigo) -> std::shared_ptr<const std::set<std::string>> {
    if (!dominios) return nullptr;
    auto it = dominios->find(codigo);
    if (it == dominios->end() || it->second.empty()) return nullptr;
    // Points at one set inside the loaded domains while sharing ownership of the whole map, so the
    // set stays valid after `dominios` goes out of scope, without a copy.
    return std::shared_ptr<const std::set<std::string>>(dominios, &it->second);
  };
  t.nacionalidades = dominio(DOMINIO_NACIONALIDADE);
  t.etnias = dominio(DOMINIO_ETNIA);
  return Regras(competencia, origem, std::move(dados), std::move(t));
}

// Reports whether each file is there, not whether it has rows, so a table listed as present may
// still be left unused by carregar_regras. Without a folder each one is reported absent.
std::vector<std::pair<std::string, bool>> tabelas_carregadas(const std::optional<fs::path>& pasta) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& [chave, nome] : arquivos_das_tabelas()) out.emplace_back(chave, pasta && fs::exists(*pasta / nome));
  return out;
}

// Trimming comes first because both patterns are anchored at the start. It also removes the final
// blank, so a provisional notice that ends at its period does not match.
bool aviso_oculto(std::string_view aviso) {
  std::string_view t = trim(aviso);
  return nota_de_truncamento(t) || aviso_provisorio_rotulado(t);
}

// Keeps the order and the untrimmed text of the notices that remain.
std::vector<std::string> sem_avisos_ocultos(const std::vector<std::string>& avisos) {
  std::vector<std::string> out;
  for (const auto& a : avisos)
    if (!aviso_oculto(a)) out.push_back(a);
  return out;
}

}  // namespace quorvel::sia
