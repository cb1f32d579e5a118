#include "cds_decoder_fuzz_check.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "indicators/c1_c3/cds_decoder.hpp"
#include "indicators/c1_c3/childcare_evidence.hpp"

namespace quorvel::testing {

namespace {

namespace o = quorvel::indicators;

struct Shape {
  long items = 0;        // struct fields, list and set elements, map pairs
  int depth = 0;         // deepest level read, counted as the decoder counts it
  std::size_t text = 0;  // bytes of decoded text
};

// `v` was read at depth `depth`: a struct's fields are read at the struct's
// own depth (one below the value holding it), container elements one below
// the container.
void measure(const o::CdsValue& v, int depth, Shape& s);

void measure_struct(const o::CdsStruct& st, int depth, Shape& s) {
  s.depth = std::max(s.depth, depth);
  std::set<std::int16_t> ids;
  for (const auto& [id, value] : st.fields()) {
    ++s.items;
    if (!ids.insert(id).second) s.items = 1 << 30;  // a repeated id is a violation too
    measure(value, depth, s);
  }
}

void measure(const o::CdsValue& v, int depth, Shape& s) {
  s.depth = std::max(s.depth, depth);
  if (v.is_struct()) {
    measure_struct(std::get<o::CdsStruct>(v.v), depth + 1, s);
  } else if (v.is_list()) {
    for (const auto& e : std::get<o::CdsList>(v.v)) {
      ++s.items;
      measure(e, depth + 1, s);
    }
  } else if (v.is_map()) {
    for (const auto& [k, e] : std::get<o::CdsMap>(v.v)) {
      ++s.items;
      measure(k, depth + 1, s);
      measure(e, depth + 1, s);
    }
  } else if (v.is_text()) {
    s.text += std::get<std::string>(v.v).size();
  }
}

const std::set<std::string>& refusals() {
  static const std::set<std::string> r = {
      "tamanho de payload inválido", "payload truncado",          "quantidade de itens inválida",
      "limite de itens excedido",    "limite de profundidade excedido", "booleano inválido",
      "tamanho de campo inválido",   "tipo Thrift não suportado", "field ID repetido",
      "dados após o final do payload"};
  return r;
}

}  // namespace

std::optional<std::string> cds_decoder_violation(std::string_view input) {
  o::CdsStruct tree;
  try {
    tree = o::decode_payload(input);
  } catch (const o::PayloadInvalido& e) {
    if (!refusals().count(e.what())) return std::string("unknown refusal: ") + e.what();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string("unexpected exception: ") + e.what();
  }
  Shape s;
  measure_struct(tree, 0, s);
  if (s.items > o::CDS_MAX_ITEMS) return "more items than the budget: " + std::to_string(s.items);
  if (s.depth > o::CDS_MAX_DEPTH) return "deeper than the limit: " + std::to_string(s.depth);
  // Each invalid byte becomes at most one 3-byte replacement.
  if (s.text > 3 * input.size()) return "more text than the bytes allow";
  try {
    for (int ordinal : {1, 2, 3}) {
      const nlohmann::ordered_json fato = {{"co_seq_fat_atd_ind", 1},      {"nu_uuid_ficha", "f"},
                                           {"nu_atendimento", ordinal},    {"nu_cpf_cidadao", "52998224725"},
                                           {"nu_cns", "700000000000011"}, {"co_seq_dado_transp", 1}};
      (void)o::child_tem_puericultura(tree, fato);
    }
  } catch (const std::exception& e) {
    return std::string("the proof threw: ") + e.what();
  }
  return std::nullopt;
}

}  // namespace quorvel::testing
