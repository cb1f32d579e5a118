#include "sia/catalogue/rules.hpp"

#include "sia/catalogue/errors.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>

namespace quorvel::sia {

namespace {

bool digits(const std::string& s, std::size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool upper_code(const std::string& s, std::size_t at, std::size_t min, std::size_t max) {
  if (s.size() < min || s.size() > max) return false;
  for (std::size_t i = at; i < s.size(); ++i)
    if (!((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'Z'))) return false;
  return true;
}

// The value rule of each relation table: CBO [0-9A-Z]{6}, service and
// classification [0-9]{3}, CID-10 [A-Z][0-9A-Z]{2,3}, attribute not empty.
bool relacao_ok(const std::string& tabela, const std::vector<std::string>& row) {
  if (tabela == TABELA_CBO) return upper_code(row[2], 0, 6, 6);
  if (tabela == TABELA_SERVICO) return digits(row[2], 3) && digits(row[3], 3);
  if (tabela == TABELA_CID) return !row[2].empty() && row[2][0] >= 'A' && row[2][0] <= 'Z' && upper_code(row[2], 1, 3, 4);
  return !row[2].empty();
}

struct Parsed {
  std::vector<std::string> competencias;  // ascending
  std::map<std::string, std::map<std::string, std::set<std::string>>> conjuntos;  // comp -> instr -> codes
};

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::filesystem::filesystem_error("read", path, std::make_error_code(std::errc::no_such_file_or_directory));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::shared_ptr<const Parsed> read_s_proced(const std::string& path) {
  static std::mutex mu;
  static std::list<std::pair<std::pair<std::string, long long>, std::shared_ptr<const Parsed>>> cache;
  auto mtime = std::filesystem::last_write_time(path).time_since_epoch();
  long long ns = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime).count();
  auto key = std::make_pair(path, ns);
  {
    std::lock_guard lock(mu);
    for (auto it = cache.begin(); it != cache.end(); ++it)
      if (it->first == key) {
        cache.splice(cache.begin(), cache, it);
        return cache.front().second;
      }
  }
  ProcedTable table = parse_s_proced(read_file(path));
  auto parsed = std::make_shared<Parsed>();
  for (const auto& c : table.ordem) {
    auto& by = parsed->conjuntos[c];
    by[INSTRUMENTO_BPAI];
    by[INSTRUMENTO_RAAS];
    for (const auto& [code, regra] : table.competencias.at(c).regras)
      for (const auto& piece : instrumentos_da_linha(regra.tpreg))
        if (piece == INSTRUMENTO_BPAI || piece == INSTRUMENTO_RAAS) by[piece].insert(code);
    parsed->competencias.push_back(c);
  }
  std::sort(parsed->competencias.begin(), parsed->competencias.end());
  std::lock_guard lock(mu);
  cache.emplace_front(key, parsed);
  if (cache.size() > 8) cache.pop_back();
  return parsed;
}

const std::set<std::string>& instrument_set(const Parsed& p, const std::string& comp, const std::string& instrumento) {
  const auto& by = p.conjuntos.at(comp);
  auto it = by.find(instrumento);
  if (it == by.end()) throw std::out_of_range("'" + instrumento + "'");
  return it->second;
}

}  // namespace

const std::vector<CamposRelacao>& campos_relacao() {
  static const std::vector<CamposRelacao> v = {
      {TABELA_CBO, "PACBO_CMP", {"PACBO_PA", "PACBO_CBO"}},
      {TABELA_SERVICO, "PASRV_CMP", {"PASRV_PA", "PASRV_SRV", "PASRV_CSF"}},
      {TABELA_CID, "PACID_CMP", {"PACID_PA", "PACID_CID"}},
      {TABELA_ATRIBUTOS, "DET_CMP", {"DET_PA", "DET_COD"}},
  };
  return v;
}

std::set<std::string> validar_relacao_bytes(std::string_view raw, const std::string& tabela,
                                            const std::optional<std::set<std::string>>& competencias) {
  const CamposRelacao* campos = nullptr;
  for (const auto& c : campos_relacao())
    if (tabela == c.tabela) campos = &c;
  if (!campos) throw std::invalid_argument("tabela de relacao desconhecida: " + tabela);
  std::vector<std::string> wanted{campos->competencia};
  wanted.insert(wanted.end(), campos->chaves.begin(), campos->chaves.end());
  std::set<std::string> found;
  linhas_da_competencia(raw, campos->competencia, wanted, "", [&](const std::vector<std::string>& row) {
    std::string comp = competencia_valida(row[0]);
    if (!digits(row[1], 9) || row[1] == "000000000") throw CatalogueError(tabela + " contem codigo de procedimento invalido.");
    if (!relacao_ok(tabela, row)) throw CatalogueError(tabela + " contem codigo de relacao invalido.");
    found.insert(comp);
    return true;
  });
  if (competencias)
    for (const auto& c : found)
      if (!competencias->count(c)) throw CatalogueError(tabela + " contem competencias ausentes no S_PROCED.DBF do pacote.");
  return found;
}

std::map<std::string, std::set<std::string>> validar_dominios_bytes(std::string_view raw) {
  std::map<std::string, std::set<std::string>> out;
  linhas_da_competencia(raw, "CDN_TB", {"CDN_TB", "CDN_IT"}, "", [&](const std::vector<std::string>& row) {
    if ((row[0] == DOMINIO_NACIONALIDADE || row[0] == DOMINIO_ETNIA) && !row[1].empty()) out[row[0]].insert(row[1]);
    return true;
  });
  return out;
}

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

std::vector<std::string> competencias_do_dbf(const std::string& caminho) { return read_s_proced(caminho)->competencias; }

std::string competencia_do_catalogo(const std::string& instrumento, const std::string& competencia,
                                    const std::optional<std::string>& extra_path) {
  competencia_valida(competencia);
  if (!extra_path) return "";
  auto parsed = read_s_proced(*extra_path);
  std::string best;
  for (const auto& c : parsed->competencias)
    if (c <= competencia && !instrument_set(*parsed, c, instrumento).empty()) best = c;
  return best;
}

std::set<std::string> procedimentos_do_instrumento(const std::string& instrumento, const std::string& competencia,
                                                   const std::optional<std::string>& extra_path) {
  std::string efetiva = competencia_do_catalogo(instrumento, competencia, extra_path);
  if (efetiva.empty()) return {};
  return instrument_set(*read_s_proced(*extra_path), efetiva, instrumento);
}

bool catalogo_disponivel_em(const std::string& instrumento, const std::string& competencia,
                            const std::optional<std::string>& extra_path) {
  return !competencia_do_catalogo(instrumento, competencia, extra_path).empty();
}

std::string aviso_do_catalogo_em(const std::string& instrumento, const std::string& competencia,
                                 const std::optional<std::string>& extra_path, const std::string& rotulo) {
  std::string efetiva = competencia_do_catalogo(instrumento, competencia, extra_path);
  if (efetiva == competencia) return "";
  std::string nome = rotulo.empty() ? "catalogo" : "catalogo " + rotulo;
  while (!nome.empty() && nome.back() == ' ') nome.pop_back();
  if (efetiva.empty())
    return "Sem " + nome + " oficial utilizavel para " + competencia +
           ". Use Buscar do DATASUS ou Enviar pacote BDSIA (.exe), sem descompactar.";
  nome[0] = static_cast<char>(nome[0] - 'a' + 'A');
  return nome + " de " + efetiva + " aplicado provisoriamente a " + competencia +
         ". Atualize o pacote BDSIA da competencia antes da validacao oficial.";
}

}  // namespace quorvel::sia
