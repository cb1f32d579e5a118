/*
 * Reads the client's BDSIA tables into shared read-only results and picks the competence whose
 * data serve a requested one. Bytes go through `linhas_da_competencia`, whose row callbacks either
 * check codes or gather them into maps and sets. Results are cached by path and modification time,
 * and the `lembrar_*` functions fill the same caches from data already parsed, so a later lookup
 * with an equal key skips the file. S_PROCED has its own mutex and list, while the other tables
 * use `Lru`. Competences are compared as text, and the catalogue queries at the end take the
 * latest one not after the competence asked for.
 */
#include "sia/catalogue/rules.hpp"

#include "sia/catalogue/errors.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace quorvel::sia {

// A finished parse, shared as const between the cache and its users, so an entry pushed out of the
// cache lives on while someone holds it. `build_parsed` gives each competence a list for both
// instruments, even an empty one; a missing instrument key therefore means one that is not
// indexed.
struct ProcedLido {
  std::vector<std::string> competencias;  // ascending
  std::map<std::string, std::shared_ptr<const Dados>> dados;  // comp -> procedure rules
  // comp -> instr -> codes, ascending (the rules map is ordered by code)
  std::map<std::string, std::map<std::string, std::vector<std::string>>> conjuntos;
};

namespace {

// Compares against '0' to '9' directly, so the result does not depend on the locale and bytes
// above 0x7F simply fail. With n = 3, "012" passes while "12" and "12 " do not.
bool digits(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The length bounds cover the whole string, but characters before `at` are not examined; the
// caller has to check those itself, as the CID-10 rule does with its leading letter.
bool upper_code(const std::string& s, std::size_t at, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (std::size_t i = at; i < s.size(); ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'Z'))) return false;
  return true;
}

// The value rule of each relation table: CBO [0-9A-Z]{6}, service and
// classification [0-9]{3}, CID-10 [A-Z][0-9A-Z]{2,3}, attribute not empty.
enum class Relation { cbo, servico, cid, atributo };

// Every name outside the first three falls through to the attribute rule, so an unknown table must
// be refused earlier, as `validar_relacao_bytes` does.
Relation relation_of(const std::string& tabela) {
  if (tabela == TABELA_CBO) return Relation::cbo;
  if (tabela == TABELA_SERVICO) return Relation::servico;
  if (tabela == TABELA_CID) return Relation::cid;
  return Relation::atributo;
}

// Expects the column order built in `validar_relacao_bytes`: competence, procedure, then the
// values from index 2. The service rule also reads index 3, so its rows need four columns.
bool relacao_ok(Relation kind, const std::vector<std::string>& row) {
  switch (kind) {
    case Relation::cbo: return upper_code(row[2], 0, 6, 6);
    case Relation::servico: return digits(row[2], 3) && digits(row[3], 3);
    // The first character must be a letter and the rest may mix letters and digits: "A00" and
    // "A000" pass, "A0" is too short and "1000" fails on its first character.
    case Relation::cid: return !row[2].empty() && row[2][0] >= 'A' && row[2][0] <= 'Z' && upper_code(row[2], 1, 3, 4);
    case Relation::atributo: break;
  }
  return !row[2].empty();
}

using Parsed = ProcedLido;

// Binary mode keeps the bytes as stored. A failed open raises the same exception type that
// `parsed_key` raises for a missing file, and an empty file yields an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::filesystem::filesystem_error("read", path, std::make_error_code(std::errc::no_such_file_or_directory));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Takes the table by value because the rules are moved out of it rather than copied. Each name in
// `ordem` must exist in `competencias`, otherwise `at` throws. A procedure valid for both
// instruments enters both lists.
std::shared_ptr<const Parsed> build_parsed(ProcedTable table) {
  auto parsed = std::make_shared<Parsed>();
  for (const auto& c : table.ordem) {
    auto& by = parsed->conjuntos[c];
    // Indexing creates the list even if no code follows, which lets `instrument_set` tell an empty
    // set from an unknown instrument. Adding the second key leaves the first reference valid,
    // since map nodes do not move.
    auto& bpai = by[INSTRUMENTO_BPAI];
    auto& raas = by[INSTRUMENTO_RAAS];
    for (const auto& [code, regra] : table.competencias.at(c).regras) {
      if (tem_instrumento(regra.tpreg, INSTRUMENTO_BPAI)) bpai.push_back(code);
      if (tem_instrumento(regra.tpreg, INSTRUMENTO_RAAS)) raas.push_back(code);
    }
    parsed->competencias.push_back(c);
    // Has to follow the loop above: once the rules are moved out, there are no codes left to
    // collect.
    parsed->dados.emplace(c, std::make_shared<const Dados>(std::move(table.competencias.at(c).regras)));
  }
  // The searches for the latest usable competence keep the last match they meet, so they give the
  // right answer only on an ascending list.
  std::sort(parsed->competencias.begin(), parsed->competencias.end());
  return parsed;
}

// The parsed S_PROCED tables by (path, modification time), newest first.
using ParsedKey = std::pair<std::string, long long>;
// Guards `parsed_cache`; hold it for any access to the list. Being a local static, it is
// initialised once on first use, even with several threads.
std::mutex& parsed_mutex() {
  static std::mutex mu;
  return mu;
}
std::list<std::pair<ParsedKey, std::shared_ptr<const Parsed>>>& parsed_cache() {
  static std::list<std::pair<ParsedKey, std::shared_ptr<const Parsed>>> cache;
  return cache;
}

// A changed modification time makes a new key, so a rewritten file is parsed again while its old
// entry ages out of the list. Throws when the file cannot be queried.
ParsedKey parsed_key(const std::string& path) {
  auto mtime = std::filesystem::last_write_time(path).time_since_epoch();
  return {path, std::chrono::duration_cast<std::chrono::nanoseconds>(mtime).count()};
}

// Adds at the front without looking for an equal key; lookups scan from the front, so the newest
// entry wins. `dropped` is declared before the lock and is thus destroyed after it is released,
// keeping the freeing of a large table out of the locked section.
void remember_parsed(const ParsedKey& key, std::shared_ptr<const Parsed> parsed) {
  std::shared_ptr<const Parsed> dropped;  // freed outside the lock
  std::lock_guard lock(parsed_mutex());
  auto& cache = parsed_cache();
  cache.emplace_front(key, std::move(parsed));
  if (cache.size() > 8) {
    dropped = std::move(cache.back().second);
    cache.pop_back();
  }
}

// The key is taken before the content is read. If the file is replaced in between, the new content
// sits under the old time, and the next call sees the new time, misses and reads again. A parse
// error propagates and leaves the cache as it was.
std::shared_ptr<const Parsed> read_s_proced(const std::string& path) {
  const ParsedKey key = parsed_key(path);
  {
    // The lock covers the search only, so a slow parse does not hold up other readers; two threads
    // that miss together may both parse.
    std::lock_guard lock(parsed_mutex());
    auto& cache = parsed_cache();
    for (auto it = cache.begin(); it != cache.end(); ++it)
      if (it->first == key) {
        // Relinks the node at the front without copying it, which keeps the least recently used
        // entry at the back, where eviction takes it.
        cache.splice(cache.begin(), cache, it);
        return cache.front().second;
      }
  }
  auto parsed = build_parsed(parse_s_proced(read_file(path)));
  remember_parsed(key, parsed);
  return parsed;
}

// `comp` must be one of the parsed competences. The reference points into `p`, so the caller has
// to keep the parse alive while using it.
const std::vector<std::string>& instrument_set(const Parsed& p, const std::string& comp, const std::string& instrumento) {
  const auto& by = p.conjuntos.at(comp);
  auto it = by.find(instrumento);
  if (it == by.end()) throw std::out_of_range("'" + instrumento + "'");
  return it->second;
}

// A small process-wide LRU of shared read-only results. A miss builds outside
// the lock; two threads missing on one key may both build, one result stays.
template <class Key, class Value>
class Lru {
public:
  explicit Lru(std::size_t capacity) : capacity_(capacity) {}

  // `build` runs with no lock held; if it throws, nothing is stored and the next call tries again.
  template <class Build>
  std::shared_ptr<const Value> get(const Key& key, Build build) {
    {
      std::lock_guard lock(mu_);
      for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (it->first == key) {
          entries_.splice(entries_.begin(), entries_, it);
          return entries_.front().second;
        }
    }
    auto value = std::make_shared<const Value>(build());
    std::lock_guard lock(mu_);
    // Searches again because another thread may have stored this key during the build. The stored
    // value then wins and this one is discarded, so callers share one copy and keys stay unique.
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == key) {
        entries_.splice(entries_.begin(), entries_, it);
        return entries_.front().second;
      }
    entries_.emplace_front(key, value);
    if (entries_.size() > capacity_) entries_.pop_back();
    return value;
  }

  // Keeps a value already built elsewhere (replacing one of the same key).
  void put(const Key& key, std::shared_ptr<const Value> value) {
    std::shared_ptr<const Value> dropped;  // freed outside the lock
    std::lock_guard lock(mu_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
      if (it->first == key) {
        dropped = std::move(it->second);
        entries_.erase(it);
        break;
      }
    entries_.emplace_front(key, std::move(value));
    if (entries_.size() > capacity_) {
      // A replacement removes one entry before adding one, so the size passes the capacity only
      // when nothing was replaced, and `dropped` is then free to take the evicted value.
      if (!dropped) dropped = std::move(entries_.back().second);
      entries_.pop_back();
    }
  }

private:
  std::size_t capacity_;
  std::mutex mu_;
  // Most recently used first, with unique keys; read and changed only under `mu_`.
  std::list<std::pair<Key, std::shared_ptr<const Value>>> entries_;
};

// Returns a reference into a static list, valid for the whole run. An unknown table throws, so
// `relacao` fails before it touches its cache.
const CamposRelacao& campos_da_tabela(const std::string& tabela) {
  for (const auto& c : campos_relacao())
    if (tabela == c.tabela) return c;
  throw std::out_of_range("'" + tabela + "'");
}

// The blanks the table reader trims, as they appear in decoded (UTF-8) text:
// returns the length of the blank at `at`, 0 when there is none.
std::size_t blank_at(std::string_view s, std::size_t at) {
  // `at` must be inside the text. The unsigned cast is needed because a plain char may be
  // negative, and the range tests would then misjudge bytes from 0x80 up.
  unsigned char c = static_cast<unsigned char>(s[at]);
  if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F) || c == 0x20) return 1;
  // U+0085 and the no-break space U+00A0 take two bytes in UTF-8, both starting with C2; the
  // length test avoids reading past the end when C2 is the last byte.
  if (c == 0xC2 && at + 1 < s.size()) {
    unsigned char d = static_cast<unsigned char>(s[at + 1]);
    if (d == 0x85 || d == 0xA0) return 2;
  }
  return 0;
}

// The result is a view into the same buffer, so it must not outlive the text passed in. Text made
// of blanks alone gives an empty view.
std::string_view trim_blanks(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = blank_at(s, b);
    if (!n) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t n = 0;
    // Going backwards, the length found must equal the bytes stepped back, so a two-byte blank is
    // removed whole. For the bytes 31 32 C2 A0 20 the end moves from 5 to 4 and then to 2, leaving
    // "12".
    if (e - b >= 1 && blank_at(s, e - 1) == 1) n = 1;
    else if (e - b >= 2 && blank_at(s, e - 2) == 2) n = 2;
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

bool ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Whether the (UTF-8) text holds a letter that upper-casing would change.
bool has_lower(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 'a' && c <= 'z') return true;
    if (i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      // Tests the UTF-8 byte pair: "ã" is C3 A3 and counts, "Ã" is C3 83 and does not.
      if (c == 0xC3 && d >= 0x9F && d <= 0xBF && d != 0xB7) return true;  // ß..ÿ but ÷
      if (c == 0xC2 && d == 0xB5) return true;                            // µ
    }
  }
  return false;
}

// Changes ASCII letters only; bytes from 0x80 up pass through, so multi-byte UTF-8 characters stay
// intact.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

}  // namespace

// Pairs a form field with its CDN_TB code. Each code here must also be in `tabelas_com_texto`, or
// `validar_textos_bytes` drops its descriptions.
const std::vector<std::pair<std::string, std::string>>& opcoes_de_dominio() {
  static const std::vector<std::pair<std::string, std::string>> v = {{"carater", "53"}, {"origem", "62"}, {"destino", "63"}};
  return v;
}

const std::set<std::string>& tabelas_com_texto() {
  static const std::set<std::string> v = {"53", "62", "63", TABELA_SERVICO_CLASSIFICACAO};
  return v;
}

// Column order matters: the procedure comes first and the related values follow, and the readers
// address them by position. A new table also needs its own case in `relation_of` and `relacao_ok`,
// or it gets the attribute rule.
const std::vector<CamposRelacao>& campos_relacao() {
  static const std::vector<CamposRelacao> v = {
      {TABELA_CBO, "PACBO_CMP", {"PACBO_PA", "PACBO_CBO"}},
      {TABELA_SERVICO, "PASRV_CMP", {"PASRV_PA", "PASRV_SRV", "PASRV_CSF"}},
      {TABELA_CID, "PACID_CMP", {"PACID_PA", "PACID_CID"}},
      {TABELA_ATRIBUTOS, "DET_CMP", {"DET_PA", "DET_COD"}},
  };
  return v;
}

// Checks the rows in one pass and returns the competences met. If `recente` is given, it is filled
// along the way with the rows of the newest competence; a bad row throws midway, so its content is
// usable only after a normal return.
std::set<std::string> validar_relacao_bytes(std::string_view raw, const std::string& tabela,
                                            const std::optional<std::set<std::string>>& competencias,
                                            RelacaoRecente* recente) {
  const CamposRelacao* campos = nullptr;
  for (const auto& c : campos_relacao())
    if (tabela == c.tabela) campos = &c;
  if (!campos) throw std::invalid_argument("tabela de relacao desconhecida: " + tabela);
  std::vector<std::string> wanted{campos->competencia};
  wanted.insert(wanted.end(), campos->chaves.begin(), campos->chaves.end());
  std::set<std::string> found;
  const Relation kind = relation_of(tabela);
  std::string last_comp;  // records come grouped by competence
  linhas_da_competencia(raw, campos->competencia, wanted, "", [&](const std::vector<std::string>& row) {
    // The competence is checked only when it changes, which saves work on grouped records. The
    // empty test makes sure the first row is checked even if its competence is blank, since it
    // would otherwise equal the initial `last_comp`.
    if (last_comp.empty() || row[0] != last_comp) {
      competencia_valida(row[0]);
      last_comp = row[0];
      found.insert(last_comp);
    }
    if (!digits(row[1], 9) || row[1] == "000000000") throw CatalogueError(tabela + " contem codigo de procedimento invalido.");
    if (!relacao_ok(kind, row)) throw CatalogueError(tabela + " contem codigo de relacao invalido.");
    if (recente) {
      // A newer competence discards the rows gathered so far, and older rows are then skipped. If
      // competences arrive as A, C, B, only the rows of C remain, so the file need not be sorted.
      if (row[0] > recente->competencia) {
        recente->competencia = row[0];
        recente->linhas.clear();
      }
      if (row[0] == recente->competencia) recente->linhas[row[1]].insert(std::vector<std::string>(row.begin() + 2, row.end()));
    }
    return true;
  });
  // Runs after the scan, when the full set is known; without a list from S_PROCED the comparison
  // is skipped.
  if (competencias)
    for (const auto& c : found)
      if (!competencias->count(c)) throw CatalogueError(tabela + " contem competencias ausentes no S_PROCED.DBF do pacote.");
  return found;
}

// Keeps the nationality and ethnicity items and passes over other domains without error. A domain
// with no items gets no key, so callers must allow for its absence.
std::map<std::string, std::set<std::string>> validar_dominios_bytes(std::string_view raw) {
  std::map<std::string, std::set<std::string>> out;
  linhas_da_competencia(raw, "CDN_TB", {"CDN_TB", "CDN_IT"}, "", [&](const std::vector<std::string>& row) {
    if ((row[0] == DOMINIO_NACIONALIDADE || row[0] == DOMINIO_ETNIA) && !row[1].empty()) out[row[0]].insert(row[1]);
    return true;
  });
  return out;
}

// Codes are stored in upper case, so a lookup has to use upper case too; spellings that differ
// only in case become one entry.
std::set<std::string> validar_cids_bytes(std::string_view raw) {
  std::set<std::string> out;
  linhas_da_competencia(raw, "CD_COD", {"CD_COD"}, "", [&](const std::vector<std::string>& row) {
    std::string code = row[0];
    for (char& c : code)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!code.empty()) out.insert(code);
    return true;
  });
  return out;
}

// A repeated item takes the description of its last row. An empty description is still stored,
// while an empty item code is skipped.
Textos validar_textos_bytes(std::string_view raw) {
  Textos out;
  const auto& com_texto = tabelas_com_texto();
  linhas_da_competencia(raw, "CDN_TB", {"CDN_TB", "CDN_IT", "CDN_DSCR"}, "", [&](const std::vector<std::string>& row) {
    if (com_texto.count(row[0]) && !row[1].empty()) out[row[0]][row[1]] = row[2];
    return true;
  });
  return out;
}

namespace {

using RelacaoCache = Lru<std::tuple<std::string, std::int64_t, std::string, std::string>, Relacao>;
using ArquivoKey = std::pair<std::string, std::int64_t>;

// One file can fill several entries, because competence and table are part of the key. `relacao`
// and `lembrar_relacao` must build that key in the same order to meet here.
RelacaoCache& relacao_cache() {
  static RelacaoCache cache(24);
  return cache;
}
Lru<ArquivoKey, Dominios>& dominios_cache() {
  static Lru<ArquivoKey, Dominios> cache(8);
  return cache;
}
Lru<ArquivoKey, std::set<std::string>>& cids_cache() {
  static Lru<ArquivoKey, std::set<std::string>> cache(8);
  return cache;
}

}  // namespace

// `mtime_ns` serves only as part of the key and is not compared with the file, so the caller must
// pass the current time to see new content. Codes are not validated here, and a competence without
// rows is cached as an empty table.
std::shared_ptr<const Relacao> relacao(const std::string& caminho, std::int64_t mtime_ns, const std::string& competencia,
                                       const std::string& tabela) {
  const CamposRelacao& campos = campos_da_tabela(tabela);
  return relacao_cache().get(std::make_tuple(caminho, mtime_ns, competencia, tabela), [&] {
    Relacao out;
    linhas_da_competencia(read_file(caminho), campos.competencia, campos.chaves, competencia,
                          [&](const std::vector<std::string>& row) {
                            // The competence column is not requested here, so the procedure is at
                            // index 0 and the values start at 1, one place earlier than in
                            // `validar_relacao_bytes`.
                            out[row[0]].insert(std::vector<std::string>(row.begin() + 1, row.end()));
                            return true;
                          });
    return out;
  });
}

std::shared_ptr<const Dominios> dominios_do_arquivo(const std::string& caminho, std::int64_t mtime_ns) {
  return dominios_cache().get(std::make_pair(caminho, mtime_ns), [&] { return validar_dominios_bytes(read_file(caminho)); });
}

// The cache is local because no `lembrar_*` function fills it; descriptions are loaded only
// through this call.
std::shared_ptr<const Textos> textos_do_arquivo(const std::string& caminho, std::int64_t mtime_ns) {
  static Lru<ArquivoKey, Textos> cache(8);
  return cache.get(std::make_pair(caminho, mtime_ns), [&] { return validar_textos_bytes(read_file(caminho)); });
}

std::shared_ptr<const std::set<std::string>> cids_do_arquivo(const std::string& caminho, std::int64_t mtime_ns) {
  return cids_cache().get(std::make_pair(caminho, mtime_ns), [&] { return validar_cids_bytes(read_file(caminho)); });
}

// Spares the next `relacao` call with this key a file read. `recente` must come from the same file
// and table. When its competence differs from the one given, an empty table is stored under the
// key.
void lembrar_relacao(const std::string& caminho, std::int64_t mtime_ns, const std::string& tabela,
                     const std::string& competencia, RelacaoRecente recente) {
  Relacao linhas;
  if (recente.competencia == competencia) linhas = std::move(recente.linhas);
  relacao_cache().put(std::make_tuple(caminho, mtime_ns, competencia, tabela),
                      std::make_shared<const Relacao>(std::move(linhas)));
}

// Replaces any entry of the same key, so the path and time must be those that
// `dominios_do_arquivo` will be called with.
void lembrar_dominios(const std::string& caminho, std::int64_t mtime_ns, Dominios dominios) {
  dominios_cache().put(std::make_pair(caminho, mtime_ns), std::make_shared<const Dominios>(std::move(dominios)));
}

void lembrar_cids(const std::string& caminho, std::int64_t mtime_ns, std::set<std::string> cids) {
  cids_cache().put(std::make_pair(caminho, mtime_ns), std::make_shared<const std::set<std::string>>(std::move(cids)));
}

// Collapses runs of blanks, then recases only text that has no lower-case letter: "  ALTA   DO
// CAPS " becomes "ALTA DO CAPS" and then "Alta do CAPS". Text already in mixed case changes in
// spacing alone.
std::string texto_legivel(std::string_view texto) {
  std::string joined;
  std::size_t i = 0;
  while (i < texto.size()) {
    std::size_t n = blank_at(texto, i);
    if (n) {
      i += n;
      continue;
    }
    std::size_t start = i;
    while (i < texto.size() && !blank_at(texto, i)) ++i;
    if (!joined.empty()) joined += ' ';
    joined.append(texto.substr(start, i - start));
  }
  // The empty check also protects the access to `out[0]` at the end, because every byte of a
  // non-empty `joined` reaches `out`.
  if (joined.empty() || has_lower(joined)) return joined;
  static const std::set<std::string> siglas = {"AD1", "AD2", "AD3", "CAPS", "CBO", "CID", "ESF", "IML", "SUS", "SVO", "UPA"};
  std::string out;
  out.reserve(joined.size());
  for (std::size_t k = 0; k < joined.size();) {
    // Other bytes are copied as they are and end a word, so "AD1/AD2" is looked up as two acronyms
    // and both stay in upper case.
    if (!ascii_alnum(joined[k])) {
      out += joined[k++];
      continue;
    }
    std::size_t start = k;
    while (k < joined.size() && ascii_alnum(joined[k])) ++k;
    std::string word = upper_ascii(joined.substr(start, k - start));
    out += siglas.count(word) ? word : lower_ascii(word);
  }
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Accepts digits with blanks around them, so " 042 " gives 42. Empty text, a sign, an inner blank
// or a value too large gives none rather than zero.
std::optional<long long> inteiro(std::string_view texto) {
  std::string_view t = trim_blanks(texto);
  if (t.empty()) return std::nullopt;
  long long v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, since signed overflow is undefined. With v = 922337203685477580,
    // a next digit of 7 gives exactly the maximum and passes; for 8 the bound drops to
    // 922337203685477579 and the text is refused.
    if (v > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Returns a copy, because the parse may be held by nothing but the temporary pointer.
std::vector<std::string> competencias_do_dbf(const std::string& caminho) { return read_s_proced(caminho)->competencias; }

std::shared_ptr<const ProcedLido> preparar_s_proced(ProcedTable tabela) { return build_parsed(std::move(tabela)); }

// Reads the modification time now, so the file must already be at its final path with its final
// time; otherwise later reads build another key and miss.
void lembrar_s_proced(const std::string& caminho, std::shared_ptr<const ProcedLido> lido) {
  remember_parsed(parsed_key(caminho), std::move(lido));
}

// The competence is validated even when there is no path. With 202401 and 202403 loaded, asking
// for 202402 gives "202401"; asking for a month before both gives an empty string.
std::string competencia_com_dados(const std::string& competencia, const std::optional<std::string>& extra_path) {
  std::string valida = competencia_valida(competencia);
  if (!extra_path) return "";
  std::string best;
  for (const auto& c : read_s_proced(*extra_path)->competencias)
    if (c <= valida) best = c;
  return best;
}

// Needs an exact competence, normally the one `competencia_com_dados` returned; there is no
// fallback to an earlier one. No path or no match gives a shared empty table, so callers need no
// null check.
std::shared_ptr<const Dados> dados_dos_procedimentos(const std::string& competencia_origem,
                                                     const std::optional<std::string>& extra_path) {
  static const auto vazio = std::make_shared<const Dados>();
  if (!extra_path) return vazio;
  auto parsed = read_s_proced(*extra_path);
  auto it = parsed->dados.find(competencia_origem);
  if (it == parsed->dados.end()) return vazio;
  return it->second;
}

namespace {

// The latest competence of the catalogue not after `competencia`, also when
// its set for the instrument is empty. The instrument is looked up in every
// competence, so one the catalogue does not index fails even when no
// competence is early enough.
std::string origem(const Parsed& parsed, const std::string& instrumento, const std::string& competencia) {
  // Remains empty when all competences are later than the one asked for, which callers treat as
  // having no catalogue.
  std::string best;
  for (const auto& c : parsed.competencias) {
    instrument_set(parsed, c, instrumento);
    if (c <= competencia) best = c;
  }
  return best;
}

}  // namespace

std::string competencia_do_catalogo(const std::string& instrumento, const std::string& competencia,
                                    const std::optional<std::string>& extra_path) {
  competencia_valida(competencia);
  if (!extra_path) return "";
  // The temporary parse lives until the end of this statement, and the result is a string of its
  // own, so nothing refers to it afterwards.
  return origem(*read_s_proced(*extra_path), instrumento, competencia);
}

std::set<std::string> procedimentos_do_instrumento(const std::string& instrumento, const std::string& competencia,
                                                   const std::optional<std::string>& extra_path) {
  // The catalogue is read first: a file error comes before a competence error.
  const auto parsed = extra_path ? read_s_proced(*extra_path) : nullptr;
  // Looks the instrument up before the competence is checked, so an unindexed instrument is
  // reported ahead of an invalid competence.
  if (parsed)
    for (const auto& c : parsed->competencias) instrument_set(*parsed, c, instrumento);
  competencia_valida(competencia);
  if (!parsed) return {};
  const std::string efetiva = origem(*parsed, instrumento, competencia);
  // Without this return the lookup below would search for an empty competence and throw.
  if (efetiva.empty()) return {};
  const auto& codigos = instrument_set(*parsed, efetiva, instrumento);
  return std::set<std::string>(codigos.begin(), codigos.end());
}

// True as soon as some competence is early enough, even if its list for the instrument is empty.
bool catalogo_disponivel_em(const std::string& instrumento, const std::string& competencia,
                            const std::optional<std::string>& extra_path) {
  return !competencia_do_catalogo(instrumento, competencia, extra_path).empty();
}

// Three outcomes: no text when the competence itself is loaded, a request to fetch the package
// when none is early enough, and a provisional notice naming the older competence in use.
std::string aviso_do_catalogo_em(const std::string& instrumento, const std::string& competencia,
                                 const std::optional<std::string>& extra_path, const std::string& rotulo) {
  std::string efetiva = competencia_do_catalogo(instrumento, competencia, extra_path);
  if (efetiva == competencia) return "";
  // A label of blanks only would leave trailing spaces after "catalogo"; the loop that follows
  // removes them.
  std::string nome = rotulo.empty() ? "catalogo" : "catalogo " + rotulo;
  while (!nome.empty() && std::isspace(static_cast<unsigned char>(nome.back()))) nome.pop_back();
  if (efetiva.empty())
    return "Sem " + nome + " oficial utilizavel para " + competencia +
           ". Use Buscar do DATASUS ou Enviar pacote BDSIA (.exe), sem descompactar.";
  // `nome` starts with "catalogo" whatever the label, so the subtraction works on a lower-case
  // ASCII letter and gives "Catalogo".
  nome[0] = static_cast<char>(nome[0] - 'a' + 'A');
  return nome + " de " + efetiva + " aplicado provisoriamente a " + competencia +
         ". Atualize o pacote BDSIA da competencia antes da validacao oficial.";
}

}  // namespace quorvel::sia
