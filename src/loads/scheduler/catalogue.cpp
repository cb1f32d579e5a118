/*
 * Keeps one static table of reports and derives from it the key order, page sizes, labels and
 * report sets that the rest of the scheduler reads. Each derived container is built once, on the
 * first call, and returned by const reference, so a caller may hold that reference while the
 * program runs. parse_reports checks a comma-separated request against the allowed names, adds
 * companions from the two pair tables and gives the result back in table order. The duration and
 * base-name helpers at the end do not use the table.
 */
#include "loads/scheduler/catalogue.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "loads/scheduler/console.hpp"

namespace quorvel::loads {

namespace {

struct Entry {
  const char* key;
  const char* label;
  int limit;
};

// Row order is load order: report_pipeline copies it and parse_reports answers in it. A new row
// joins the page limits, the allowed names, the dashboard set and the full load by itself, unless
// the functions below erase its key. Keys must stay unique, since a repeated one would appear
// twice in the pipeline while report_limits kept only the later limit.
const Entry kCatalogue[] = {
    {"cad_acomp", "Vinculo e acompanhamento", 5000},
    {"c1_mais_acesso", "C1", 20000},
    {"c2_cuidado_infantil", "C2", 10000},
    {"c2_acompanhamento_integral", "C2 integral", 5000},
    {"c3_gestacao_puerperio", "C3", 10000},
    {"c3_acompanhamento_integral", "C3 integral", 5000},
    {"c4_diabetes", "C4", 5000},
    {"c5_hipertensao", "C5", 5000},
    {"c6_pessoa_idosa", "C6", 5000},
    {"c7_prevencao_cancer", "C7", 5000},
    {"b1_primeira_consulta", "B1", 15000},
    {"b2_tratamento_concluido", "B2", 15000},
    {"b3_taxa_exodontia", "B3", 15000},
    {"b4_escovacao_supervisionada", "B4", 15000},
    {"b5_procedimentos_preventivos", "B5", 15000},
    {"b6_tratamento_restaurador", "B6", 15000},
    {"m1_media_atendimentos", "M1", 3000},
    {"m2_acoes_interprofissionais", "M2", 15000},
    {"r1_mais_acesso", "R1", 50000},
    {"r2_cuidado_infantil", "R2", 50000},
    {"r2_acompanhamento_integral", "R2 integral", 5000},
    {"r3_gestacao_puerperio", "R3", 50000},
    {"r3_acompanhamento_integral", "R3 integral", 5000},
    {"r4_diabetes", "R4", 50000},
    {"r5_hipertensao", "R5", 50000},
    {"r6_prevencao_cancer", "R6", 50000},
    {"p1_mais_acesso", "P1", 50000},
    {"p2_gestacao", "P2", 50000},
    {"p2_acompanhamento_integral", "P2 integral", 5000},
    {"p3_hipertensao_diabetes", "P3", 50000},
    {"p4_rastreio_ist", "P4", 50000},
    {"p5_tuberculose", "P5", 50000},
    {"p6_cancer_colo", "P6", 50000},
    {"cr1_mais_acesso", "CR1", 50000},
    {"cr2_gestacao", "CR2", 50000},
    {"cr2_acompanhamento_integral", "CR2 integral", 5000},
    {"cr3_rastreio_ist", "CR3", 50000},
    {"cr4_tuberculose", "CR4", 50000},
    {"fiscal", "Fiscal", 5000},
};

// Integral reports generated on their own, with their base report.
const std::pair<const char*, const char*> kIndependent[] = {
    {"r2_acompanhamento_integral", "r2_cuidado_infantil"},
    {"r3_acompanhamento_integral", "r3_gestacao_puerperio"},
    {"p2_acompanhamento_integral", "p2_gestacao"},
    {"cr2_acompanhamento_integral", "cr2_gestacao"},
};

// The first key, when requested, brings in the second. The numbers do not always line up: c7 pairs
// with r6, and c6_pessoa_idosa has no pair.
const std::pair<const char*, const char*> kCtoR[] = {
    {"c1_mais_acesso", "r1_mais_acesso"},     {"c2_cuidado_infantil", "r2_cuidado_infantil"},
    {"c3_gestacao_puerperio", "r3_gestacao_puerperio"}, {"c4_diabetes", "r4_diabetes"},
    {"c5_hipertensao", "r5_hipertensao"},     {"c7_prevencao_cancer", "r6_prevencao_cancer"},
};

}  // namespace

const std::vector<std::string>& report_pipeline() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> v;
    for (const auto& e : kCatalogue) v.emplace_back(e.key);
    return v;
  }();
  return keys;
}

const std::map<std::string, int>& report_limits() {
  static const std::map<std::string, int> m = [] {
    std::map<std::string, int> out;
    for (const auto& e : kCatalogue) out[e.key] = e.limit;
    return out;
  }();
  return m;
}

// "geral" is no catalogue key, so it has a label here although parse_reports rejects it as a
// request.
std::string report_label(const std::string& key) {
  if (key == "geral") return "Dashboard geral";
  for (const auto& e : kCatalogue)
    if (key == e.key) return e.label;
  return key;
}

const std::set<std::string>& allowed_reports() {
  static const std::set<std::string> s = [] {
    std::set<std::string> out(report_pipeline().begin(), report_pipeline().end());
    out.insert("all");
    return out;
  }();
  return s;
}

// Of the 39 catalogue keys, three named ones and the four in kIndependent are erased, which leaves
// 32. A pair added to kIndependent therefore also takes its integral report out of this set.
const std::set<std::string>& dashboard_cache_reports() {
  static const std::set<std::string> s = [] {
    std::set<std::string> out(report_pipeline().begin(), report_pipeline().end());
    out.erase("c2_acompanhamento_integral");
    out.erase("c3_acompanhamento_integral");
    out.erase("fiscal");
    for (const auto& p : kIndependent) out.erase(p.first);
    return out;
  }();
  return s;
}

const std::set<std::string>& full_saude_reports() {
  static const std::set<std::string> s = [] {
    std::set<std::string> out(report_pipeline().begin(), report_pipeline().end());
    out.erase("fiscal");
    return out;
  }();
  return s;
}

std::vector<std::string> parse_reports(const std::string& raw_reports) {
  std::vector<std::string> requested;
  size_t start = 0;
  // The last piece has no comma after it, so the text's length stands in for one and start then
  // passes the end. Empty pieces, as in "c4_diabetes,,", are dropped.
  while (start <= raw_reports.size()) {
    size_t comma = raw_reports.find(',', start);
    if (comma == std::string::npos) comma = raw_reports.size();
    std::string piece = trim(raw_reports.substr(start, comma - start));
    for (auto& c : piece) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!piece.empty()) requested.push_back(piece);
    start = comma + 1;
  }
  // "all" is looked for before the names are checked, so "all,xyz" returns the full pipeline
  // without an error.
  if (requested.empty() || std::find(requested.begin(), requested.end(), "all") != requested.end())
    return report_pipeline();
  // A set names each bad key once, in alphabetical order, however often it was given.
  std::set<std::string> invalid;
  for (const auto& r : requested)
    if (!allowed_reports().count(r)) invalid.insert(r);
  if (!invalid.empty()) {
    std::string names;
    for (const auto& n : invalid) names += (names.empty() ? "" : ", ") + n;
    throw std::runtime_error("Relatorio invalido: " + names);
  }
  std::set<std::string> set(requested.begin(), requested.end());
  if (set.count("c2_cuidado_infantil")) set.insert("c2_acompanhamento_integral");
  if (set.count("c3_gestacao_puerperio")) set.insert("c3_acompanhamento_integral");
  // This pass must come before the kIndependent one, which also looks for the keys added here.
  // c3_gestacao_puerperio gains c3_acompanhamento_integral above, r3_gestacao_puerperio here and
  // r3_acompanhamento_integral next, four reports in all.
  for (const auto& p : kCtoR)
    if (set.count(p.first)) set.insert(p.second);
  for (const auto& p : kIndependent)
    if (set.count(p.second)) set.insert(p.first);
  std::vector<std::string> out;
  // The set is alphabetical, so the pipeline is walked instead to restore load order.
  for (const auto& k : report_pipeline())
    if (set.count(k)) out.push_back(k);
  return out;
}

std::string quorvel_task_for_report(const std::string& report) {
  return report == "fiscal" ? "tarnel_360" : "orvalis360";
}

std::string format_elapsed(double seconds) {
  // Rounding comes before the split into units, so 59.6 becomes 60 and prints "1m 00s", not "60s".
  // Negative spans print as "0s".
  long long total = static_cast<long long>(std::nearbyint(seconds));
  if (total < 0) total = 0;
  const long long s = total % 60;
  long long m = total / 60;
  const long long h = m / 60;
  m %= 60;
  char buf[64];
  if (h > 0) {
    std::snprintf(buf, sizeof buf, "%lldh %02lldm %02llds", h, m, s);
  } else if (m > 0) {
    std::snprintf(buf, sizeof buf, "%lldm %02llds", m, s);
  } else {
    std::snprintf(buf, sizeof buf, "%llds", s);
  }
  return buf;
}

std::string sanitize_base(const std::string& base) {
  std::string out;
  // The cast to unsigned char matters because isalnum is undefined for negative values, which
  // bytes of accented letters can be where char is signed.
  for (char c : base)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') out.push_back(c);
  return out;
}

// "__ab-c" is sanitised to "__abc" and returned as "_abc". A base with nothing left but
// underscores, or nothing at all, gives "_".
std::string base_form(const std::string& base) {
  std::string s = sanitize_base(base);
  const size_t a = s.find_first_not_of('_');
  return "_" + (a == std::string::npos ? std::string() : s.substr(a));
}

}  // namespace quorvel::loads
