/*
 * Holds the report keys, groups, mappings, limits and labels as function-local constants and
 * answers lookups on them. Each table is built on its first use and then shared by reference,
 * which lets one table be derived from another without depending on the start-up order of source
 * files. The panel list feeds the manual list, which in turn feeds the dashboard cache set, so a
 * key added to the full-load list reaches all three. Lookups by key fall back to a default or to
 * the key itself instead of failing.
 */
#include "indicators/engine/catalogue.hpp"

#include <algorithm>

#include "routing/module_state.hpp"

namespace quorvel::indicators {

namespace {

// Linear search that returns the first match or null. The pointer refers into `map`, so it holds
// only while that map is alive and unmodified; the callers here pass constant static tables.
template <class V>
const V* find_in(const OrderedMap<V>& map, std::string_view key) {
  for (const auto& [k, v] : map)
    if (k == key) return &v;
  return nullptr;
}

// Replaces the value in place when the key exists, so the entry keeps its original position;
// otherwise appends. This keeps keys unique, which the pair list does not enforce by itself.
template <class V>
void put(OrderedMap<V>& map, const std::string& key, V value) {
  for (auto& [k, v] : map) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  map.emplace_back(key, std::move(value));
}

}  // namespace

const KeyList& ORVALIS_360_REPORTS() {
  // "geral" first, then the reports of a complete load in their order.
  static const KeyList v = [] {
    // "geral" is placed by hand and skipped in the loop, so it stays first and appears once even
    // if the full-load list also names it.
    KeyList out{"geral"};
    for (const std::string_view key : routing::QUORVEL_SAUDE_FULL_REPORTS)
      if (key != "geral") out.emplace_back(key);
    return out;
  }();
  return v;
}

const std::string& R1_REPORT() {
  static const std::string v = "r1_mais_acesso";
  return v;
}

const KeyList& POR_PESSOA_REGISTRY() {
  static const KeyList v = {
      "r2_cuidado_infantil", "r3_gestacao_puerperio", "r4_diabetes",     "r5_hipertensao",
      "r6_prevencao_cancer", "p1_mais_acesso",        "p2_gestacao",     "p3_hipertensao_diabetes",
      "p4_rastreio_ist",     "p5_tuberculose",        "p6_cancer_colo",  "cr1_mais_acesso",
      "cr2_gestacao",        "cr3_rastreio_ist",      "cr4_tuberculose",
  };
  return v;
}

// Built from the registry so that membership cannot drift between the two. The set iterates in
// alphabetical order; use the registry where order matters.
const KeySet& POR_PESSOA_REPORTS() {
  static const KeySet v(POR_PESSOA_REGISTRY().begin(), POR_PESSOA_REGISTRY().end());
  return v;
}

const KeySet& LINHA_CUIDADO_REPORTS() {
  static const KeySet v = {"c4_diabetes", "c5_hipertensao", "c6_pessoa_idosa", "c7_prevencao_cancer"};
  return v;
}

const KeySet& SAUDE_BUCAL_REPORTS() {
  static const KeySet v = {"b1_primeira_consulta",        "b2_tratamento_concluido",      "b3_taxa_exodontia",
                           "b4_escovacao_supervisionada", "b5_procedimentos_preventivos", "b6_tratamento_restaurador"};
  return v;
}

const KeySet& EMULTI_REPORTS() {
  static const KeySet v = {"m1_media_atendimentos", "m2_acoes_interprofissionais"};
  return v;
}

const KeySet& INTEGRAL_CARE_REPORTS() {
  static const KeySet v = {"c2_acompanhamento_integral", "c3_acompanhamento_integral",
                           "r2_acompanhamento_integral", "r3_acompanhamento_integral",
                           "p2_acompanhamento_integral", "cr2_acompanhamento_integral"};
  return v;
}

// Covers four of the six integral reports; c2_acompanhamento_integral and
// c3_acompanhamento_integral have no entry here, so this map cannot stand in for
// INTEGRAL_CARE_REPORTS.
const OrderedMap<std::string>& SPECIAL_INTEGRAL_BY_REPORT() {
  static const OrderedMap<std::string> v = {
      {"r2_cuidado_infantil", "r2_acompanhamento_integral"},
      {"r3_gestacao_puerperio", "r3_acompanhamento_integral"},
      {"p2_gestacao", "p2_acompanhamento_integral"},
      {"cr2_gestacao", "cr2_acompanhamento_integral"},
  };
  return v;
}

const KeyList& MANUAL_ORVALIS_REPORTS() {
  static const KeyList v = [] {
    KeyList out;
    for (const auto& k : ORVALIS_360_REPORTS())
      if (k != "geral") out.push_back(k);
    return out;
  }();
  return v;
}

// Subtracts the integral reports from the manual list, so a new integral key must also be added to
// INTEGRAL_CARE_REPORTS to stay out of this set.
const KeySet& MANUAL_DASHBOARD_CACHE_REPORTS() {
  static const KeySet v = [] {
    KeySet out;
    for (const auto& k : MANUAL_ORVALIS_REPORTS())
      if (!in_set(INTEGRAL_CARE_REPORTS(), k)) out.insert(k);
    return out;
  }();
  return v;
}

// Assembled in steps, with later steps winning on a repeated key: the fixed entries, the r1
// report, the per-person registry at 50000, the mapped integral reports at 5000 and finally
// "fiscal". A key added to the registry therefore gets 50000 without an edit here, and would
// override a fixed entry of the same name. The sum is 18 + 1 + 15 + 4 + 1 = 39 entries.
const OrderedMap<int>& MANUAL_REPORT_LIMITS() {
  static const OrderedMap<int> v = [] {
    OrderedMap<int> out;
    const OrderedMap<int> fixed = {
        {"cad_acomp", 5000},
        {"c1_mais_acesso", 20000},
        {"c2_cuidado_infantil", 10000},
        {"c2_acompanhamento_integral", 5000},
        {"c3_gestacao_puerperio", 10000},
        {"c3_acompanhamento_integral", 5000},
        {"c4_diabetes", 5000},
        {"c5_hipertensao", 5000},
        {"c6_pessoa_idosa", 5000},
        {"c7_prevencao_cancer", 5000},
        {"b1_primeira_consulta", 15000},
        {"b2_tratamento_concluido", 15000},
        {"b3_taxa_exodontia", 15000},
        {"b4_escovacao_supervisionada", 15000},
        {"b5_procedimentos_preventivos", 15000},
        {"b6_tratamento_restaurador", 15000},
        {"m1_media_atendimentos", 3000},
        {"m2_acoes_interprofissionais", 15000},
    };
    for (const auto& [k, n] : fixed) put(out, k, n);
    put(out, R1_REPORT(), 50000);
    // The registry does not contain r1_mais_acesso, which is why that report has its own line
    // above.
    for (const auto& k : POR_PESSOA_REGISTRY()) put(out, k, 50000);
    for (const auto& [report, integral] : SPECIAL_INTEGRAL_BY_REPORT()) {
      (void)report;
      put(out, integral, 5000);
    }
    put(out, std::string("fiscal"), 5000);
    return out;
  }();
  return v;
}

const OrderedMap<std::string>& MANUAL_REPORT_LABELS() {
  static const OrderedMap<std::string> v = {
      {"geral", "Dashboard geral"},
      {"cad_acomp", "Vinculo e acompanhamento"},
      {"c1_mais_acesso", "C1"},
      {"c2_cuidado_infantil", "C2"},
      {"c2_acompanhamento_integral", "C2 integral"},
      {"c3_gestacao_puerperio", "C3"},
      {"c3_acompanhamento_integral", "C3 integral"},
      {"c4_diabetes", "C4"},
      {"c5_hipertensao", "C5"},
      {"c6_pessoa_idosa", "C6"},
      {"c7_prevencao_cancer", "C7"},
      {"b1_primeira_consulta", "B1"},
      {"b2_tratamento_concluido", "B2"},
      {"b3_taxa_exodontia", "B3"},
      {"b4_escovacao_supervisionada", "B4"},
      {"b5_procedimentos_preventivos", "B5"},
      {"b6_tratamento_restaurador", "B6"},
      {"m1_media_atendimentos", "M1"},
      {"m2_acoes_interprofissionais", "M2"},
      {"r1_mais_acesso", "R1"},
      {"r2_cuidado_infantil", "R2"},
      {"r2_acompanhamento_integral", "R2 integral"},
      {"r3_gestacao_puerperio", "R3"},
      {"r3_acompanhamento_integral", "R3 integral"},
      {"r4_diabetes", "R4"},
      {"r5_hipertensao", "R5"},
      {"r6_prevencao_cancer", "R6"},
      {"p1_mais_acesso", "P1"},
      {"p2_gestacao", "P2"},
      {"p2_acompanhamento_integral", "P2 integral"},
      {"p3_hipertensao_diabetes", "P3"},
      {"p4_rastreio_ist", "P4"},
      {"p5_tuberculose", "P5"},
      {"p6_cancer_colo", "P6"},
      {"cr1_mais_acesso", "CR1"},
      {"cr2_gestacao", "CR2"},
      {"cr2_acompanhamento_integral", "CR2 integral"},
      {"cr3_rastreio_ist", "CR3"},
      {"cr4_tuberculose", "CR4"},
      {"fiscal", "Tarnel 360"},
  };
  return v;
}

const KeySet& MANUAL_ALL_REPORT_ALIASES() {
  static const KeySet v = {"all", "todos"};
  return v;
}

// Each value is a list, so one c report can be followed by several others; a report without an
// entry has no followers.
const OrderedMap<KeyList>& R_DEPOIS_DO_C() {
  static const OrderedMap<KeyList> v = {
      {"c1_mais_acesso", {"r1_mais_acesso"}},
      {"c4_diabetes", {"r4_diabetes"}},
      {"c5_hipertensao", {"r5_hipertensao"}},
      {"c7_prevencao_cancer", {"r6_prevencao_cancer"}},
  };
  return v;
}

// Not the full inverse of R_DEPOIS_DO_C: r1_mais_acesso and r6_prevencao_cancer are absent, so
// condicao_do_r returns those two keys unchanged.
const OrderedMap<std::string>& CONDICAO_DO_R() {
  static const OrderedMap<std::string> v = {
      {"r4_diabetes", "c4_diabetes"},
      {"r5_hipertensao", "c5_hipertensao"},
  };
  return v;
}

// "c4_diabetes" gives 5000 from the table, while "geral" has a label but no limit entry and gets
// the default 15000.
int manual_report_limit(std::string_view report) {
  const int* n = find_in(MANUAL_REPORT_LIMITS(), report);
  return n ? *n : DEFAULT_MANUAL_REPORT_LIMIT;
}

std::string manual_report_label(std::string_view report) {
  const std::string* s = find_in(MANUAL_REPORT_LABELS(), report);
  return s ? *s : std::string(report);
}

std::string condicao_do_r(std::string_view report) {
  const std::string* s = find_in(CONDICAO_DO_R(), report);
  return s ? *s : std::string(report);
}

bool is_orvalis_360_report(std::string_view report) {
  const auto& list = ORVALIS_360_REPORTS();
  return std::find(list.begin(), list.end(), report) != list.end();
}

// The set's transparent comparator lets a string_view be looked up directly, without building a
// temporary string.
bool in_set(const KeySet& set, std::string_view key) { return set.find(key) != set.end(); }

}  // namespace quorvel::indicators
