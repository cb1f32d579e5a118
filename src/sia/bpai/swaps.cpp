/*
 * Turns the procedure lists and swap rules of a request into clean values and applies the rules to
 * production rows in memory. parse_procedimentos_trocas yields rules of a single kind, and the
 * later steps tell the kinds apart with de_procedimento and de_profissional. The same rule list
 * then feeds the row changes, the CID-10 lookup list and the JSON form. Rule order matters after
 * parsing, because the swaps run in that order and a later match overrides an earlier one.
 */
#include "sia/bpai/swaps.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "common/http_error.hpp"
#include "common/text.hpp"
#include "platform/json.hpp"
#include "sia/bpai/fields.hpp"
#include "sia/bpai/log.hpp"

namespace quorvel::sia {

namespace {

using Json = nlohmann::ordered_json;

// Null, false, zero and empty text, list or object count as not filled in. The text "0" counts as
// filled.
bool vazio(const Json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v == 0;
  // Json::empty() is false for any string, even "", so text needs its own check.
  if (v.is_string() || v.is_array() || v.is_object()) return v.empty() || (v.is_string() && v.get_ref<const std::string&>().empty());
  return false;
}

// Takes the first filled alias: {"origem": "", "from": "X"} gives "X". The contains test must come
// first, since reading a missing key of a const object is undefined. Null means that no alias was
// filled.
Json primeiro(const Json& item, std::initializer_list<const char*> chaves) {
  for (const char* k : chaves) {
    if (item.contains(k) && !vazio(item[k])) return item[k];
  }
  return Json();
}

bool so_digitos(const std::string& s, std::size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool cbo_valido(const std::string& s) {
  return s.size() == 6 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

// Identity of a rule by its origin, used to find duplicates. The prefixes keep a procedure and a
// CNS origin apart.
std::string chave(const TrocaRegra& r) {
  std::string out;
  if (!r.origem.empty()) out = "pa:" + r.origem;
  if (!r.cns_origem.empty()) out += (out.empty() ? "" : "|") + std::string("cns:") + r.cns_origem;
  return out;
}

}  // namespace

// The set both removes duplicates and sorts. Input that is not a list gives an empty result, not
// an error.
std::vector<std::string> normalize_payload_procedimentos(const Json& values) {
  std::set<std::string> codigos;
  if (values.is_array()) {
    for (const Json& v : values) {
      const std::string d = only_digits(v);
      if (d.size() == 10) codigos.insert(d);
    }
  }
  return {codigos.begin(), codigos.end()};
}

std::vector<std::string> get_configured_procedimentos(const std::string&, const Json& requested) {
  return normalize_payload_procedimentos(requested);
}

// Items of the list come before those of the JSON text, so on the same origin the text wins.
std::vector<TrocaRegra> parse_procedimentos_trocas(const Json& trocas, const Json& trocas_json) {
  std::vector<Json> itens;
  if (trocas.is_array()) {
    for (const Json& i : trocas) itens.push_back(i);
  }
  const std::string texto = common::strip(trocas_json.is_null() ? std::string() : common::to_text(trocas_json));
  if (!texto.empty()) {
    Json parsed;
    try {
      parsed = quorvel::json::parse_or_throw(texto);
    } catch (const nlohmann::json::parse_error& e) {
      throw common::HttpError(422, std::string("JSON de substituicoes de procedimentos invalido: ") + e.what());
    }
    if (!parsed.is_array()) throw common::HttpError(422, "JSON de substituicoes de procedimentos deve ser uma lista.");
    for (Json& i : parsed) itens.push_back(std::move(i));
  }
  // `ordem` remembers where an origin first appeared and `por_chave` holds its latest rule. A>B,
  // C>D, A>E therefore comes out as A>E, C>D.
  std::vector<std::string> ordem;
  std::map<std::string, TrocaRegra> por_chave;
  const auto guardar = [&](const TrocaRegra& r) {
    const std::string k = chave(r);
    if (!por_chave.count(k)) ordem.push_back(k);
    por_chave[k] = r;
  };
  for (const Json& item : itens) {
    if (!item.is_object()) continue;
    const std::string origem = only_digits(primeiro(item, {"origem", "from", "de"}));
    const std::string destino = only_digits(primeiro(item, {"destino", "to", "para"}));
    const std::string cns_o = only_digits(primeiro(item, {"cns_origem", "cns", "cns_substituir", "cns_de"}));
    const std::string cns_d = only_digits(primeiro(item, {"cns_destino", "novo_cns", "cns_para"}));
    const std::string cbo = clean_text(primeiro(item, {"cbo_destino", "novo_cbo", "cbo_para"}));
    // A swap of a procedure by itself is dropped. This test and the next are independent, so one
    // item carrying both kinds becomes two rules, and an item that passes neither is skipped
    // without an error.
    if (so_digitos(origem, 10) && so_digitos(destino, 10) && origem != destino) {
      TrocaRegra r;
      r.origem = origem;
      r.destino = destino;
      guardar(r);
    }
    // Equal CNS values are accepted here, unlike equal procedures, because the rule may change
    // just the CBO.
    if (so_digitos(cns_o, 15) && so_digitos(cns_d, 15) && cbo_valido(cbo)) {
      TrocaRegra r;
      r.cns_origem = cns_o;
      r.cns_destino = cns_d;
      r.cbo_destino = cbo;
      guardar(r);
    }
  }
  std::vector<TrocaRegra> out;
  for (const auto& k : ordem) out.push_back(por_chave[k]);
  return out;
}

// Empty fields are left out, so a rule shows the keys of its own kind, in the fixed order of this
// list.
Json serialize_procedimentos_trocas(const std::vector<TrocaRegra>& regras) {
  Json out = Json::array();
  for (const auto& r : regras) {
    Json o = Json::object();
    for (const auto& [k, v] : {std::pair{"origem", &r.origem}, std::pair{"destino", &r.destino},
                               std::pair{"cns_origem", &r.cns_origem}, std::pair{"cns_destino", &r.cns_destino},
                               std::pair{"cbo_destino", &r.cbo_destino}}) {
      if (!v->empty()) o[k] = *v;
    }
    out.push_back(std::move(o));
  }
  return out;
}

std::vector<std::string> procedimentos_para_lookup_cid10(const std::vector<std::string>& considerar,
                                                         const std::vector<TrocaRegra>& regras) {
  // An empty list stays empty even when there are rules; the swap codes extend a list but do not
  // start one.
  if (considerar.empty()) return {};
  std::set<std::string> codigos(considerar.begin(), considerar.end());
  for (const auto& r : regras) {
    if (!r.de_procedimento()) continue;
    // Both ends are added, so the links cover a row's code before and after the swap.
    codigos.insert(r.origem);
    codigos.insert(r.destino);
  }
  return {codigos.begin(), codigos.end()};
}

// Without rules the rows are returned untouched, without even the false marks.
std::vector<Json>& aplicar_trocas_procedimentos(std::vector<Json>& rows, const std::vector<TrocaRegra>& regras) {
  if (rows.empty() || regras.empty()) return rows;
  long procedimentos = 0, profissionais = 0;
  for (Json& row : rows) {
    // The reference is read once, before any change, so procedure swaps do not chain: with A>B and
    // B>C, a row of A ends as B. A filled pa_original takes precedence over pa.
    std::string referencia = only_digits(campo_de(row, "pa_original"));
    if (referencia.empty()) referencia = only_digits(campo_de(row, "pa"));
    row["pa_substituido_bpai"] = false;
    row["profissional_substituido_bpai"] = false;
    bool mudou_pa = false, mudou_prof = false;
    for (const auto& r : regras) {
      if (!r.de_procedimento() || r.origem != referencia) continue;
      row["pa"] = r.destino;
      row["pa_substituido_bpai"] = true;
      mudou_pa = true;
    }
    for (const auto& r : regras) {
      if (!r.de_profissional()) continue;
      // Read again for each rule, so professional swaps do chain: with X>Y followed by Y>Z, a row
      // of X ends as Z.
      const std::string atual = only_digits(campo_de(row, "cnsmed"));
      if (atual != r.cns_origem) continue;
      // Written just when absent, so a chain of swaps or a second run keeps the first values. Both
      // must be saved before cnsmed and cbo are overwritten below.
      if (!row.contains("cnsmed_original")) row["cnsmed_original"] = atual;
      if (!row.contains("cbo_original")) row["cbo_original"] = clean_text(campo_de(row, "cbo"));
      row["cnsmed"] = r.cns_destino;
      row["cbo"] = r.cbo_destino;
      row["profissional_substituido_bpai"] = true;
      mudou_prof = true;
    }
    // Adds one per changed row, however many rules matched it.
    procedimentos += mudou_pa;
    profissionais += mudou_prof;
  }
  const auto total = std::to_string(rows.size());
  bpai_log()->info("Substituicoes BPA-I aplicadas | procedimentos={}/{} | profissionais={}/{}", procedimentos, total,
                  profissionais, total);
  return rows;
}

}  // namespace quorvel::sia
