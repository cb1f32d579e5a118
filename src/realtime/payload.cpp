/*
 * Turns the rows of a PEC read into the totals, rankings and waiting list of the Real Time
 * payload, keeping no state between calls. build_payload goes over the rows once, sorts each into
 * one of three buckets through _status_bucket and counts it under its unit, professional, team,
 * micro area and risk. The lists are sorted and cut afterwards, so totals cover all rows even
 * where a list shows fewer. Waiting entries point into the input rows, which must stay unchanged
 * until the payload is built.
 */
#include "realtime/payload.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>

#include "common/text.hpp"
#include "realtime/queue.hpp"

namespace quorvel::realtime {

namespace {

// A missing column and a row that is no object both give a static null, so callers treat them like
// an empty value.
const Json& column(const Json& row, const char* key) {
  static const Json none;
  if (!row.is_object()) return none;
  auto it = row.find(key);
  return it == row.end() ? none : *it;
}

bool has_value(const Json& value) { return !_clean(value, "").empty(); }

bool contains_any(const std::string& text, std::initializer_list<const char*> tokens) {
  for (const char* t : tokens)
    if (text.find(t) != std::string::npos) return true;
  return false;
}

// Missing or non-numeric counts as 0, which puts such an entry after those with positive counts.
long long int_member(const Json& entry, const std::string& key) {
  if (!entry.is_object()) return 0;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_number()) return 0;
  return it->get<long long>();
}

// Changes only a to z; the bytes of accented UTF-8 letters pass through intact.
std::string upper_ascii(std::string text) {
  for (auto& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

struct ProfessionalTally {
  long long count = 0;
  std::set<std::string> units;  // std::string orders by byte, which is code point order for UTF-8
};

}  // namespace

// The order of the tests decides. An end date wins over whatever the status says; waiting words
// come before the professional's column, so "Aguardando atendimento" with co_atend_prof filled is
// still espera. Words match as parts of the text ("finalizado" by "final"), and a row that fits
// nothing counts as waiting.
std::string _status_bucket(const Json& row) {
  const std::string status = _lower(column(row, "no_status_atend"));
  if (has_value(column(row, "dt_fim")) || contains_any(status, {"final", "conclu", "atendido", "realizado"}))
    return "atendidos";
  if (contains_any(status, {"aguard", "espera", "fila"})) return "espera";
  if (has_value(column(row, "co_atend_prof")) || contains_any(status, {"em atendimento", "atendendo", "chamado"}))
    return "atendimento";
  return "espera";
}

long long _minutes(const Json& value) {
  double number = 0;
  if (value.is_number()) {
    number = value.get<double>();
  } else if (value.is_string()) {
    const std::string text = common::strip(value.get<std::string>());
    if (text.empty()) return 0;
    char* end = nullptr;
    number = std::strtod(text.c_str(), &end);
    // Trailing text makes the whole value 0: "12 min" gives 0, while "12.7" goes on and is cut to
    // 12.
    if (end == text.c_str() || *end != '\0') return 0;
  } else {
    return 0;
  }
  if (!std::isfinite(number)) return 0;
  const double whole = std::trunc(number);
  if (whole <= 0) return 0;
  // Keeps the cast within the range of long long. Larger values become 0 instead of the maximum,
  // so an absurd one cannot head the waiting list.
  if (whole > 9.0e15) return 0;
  return static_cast<long long>(whole);
}

// 45 gives "45min", 120 gives "2h" and 135 gives "2h 15min"; negative input reads as "0min".
std::string _duration(long long minutes) {
  const long long m = minutes < 0 ? 0 : minutes;
  if (m < 60) return std::to_string(m) + "min";
  const long long hours = m / 60, rest = m % 60;
  if (rest == 0) return std::to_string(hours) + "h";
  return std::to_string(hours) + "h " + std::to_string(rest) + "min";
}

// no_social takes precedence over no_cidadao, so the second shows only when the first is empty.
std::string _patient_name(const Json& row) {
  std::string name = _clean(column(row, "no_social"), "");
  if (name.empty()) name = _clean(column(row, "no_cidadao"), "");
  return name.empty() ? "Paciente sem nome" : name;
}

void _add_aggregate(std::map<std::string, Json>& target, const Json& label, const std::string& bucket) {
  const std::string key = _clean(label, "Nao informado");
  auto it = target.find(key);
  if (it == target.end())
    it = target.emplace(key, Json{{"label", key}, {"total", 0}, {"espera", 0}, {"atendimento", 0}, {"atendidos", 0}})
             .first;
  Json& entry = it->second;
  entry["total"] = entry["total"].get<long long>() + 1;
  // An unknown bucket falls to espera, which keeps total equal to the sum of the three counts.
  const char* field = bucket == "atendimento" ? "atendimento" : bucket == "atendidos" ? "atendidos" : "espera";
  entry[field] = entry[field].get<long long>() + 1;
}

std::vector<Json> _aggregate_list(const std::map<std::string, Json>& values, std::size_t limit,
                                  const std::string& sort_key) {
  std::vector<Json> entries;
  entries.reserve(values.size());
  for (const auto& [_, entry] : values) entries.push_back(entry);
  auto label_of = [](const Json& e) {
    auto it = e.find("label");
    return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Highest count first and equal counts by label: B 4, A 7, C 4 gives A, B, C. The cut comes
  // after the sort, so the entries dropped are the lowest ranked.
  std::stable_sort(entries.begin(), entries.end(), [&](const Json& a, const Json& b) {
    const long long ka = int_member(a, sort_key), kb = int_member(b, sort_key);
    if (ka != kb) return ka > kb;
    return label_of(a) < label_of(b);
  });
  if (entries.size() > limit) entries.resize(limit);
  return entries;
}

namespace {

// One label's counts while the rows are read; made into JSON only for the
// entries a ranking keeps.
struct Counts {
  // total equals the sum of the other three, since count_into raises it together with exactly one
  // of them.
  long long total = 0, espera = 0, atendimento = 0, atendidos = 0;
};

enum class Bucket { espera, atendimento, atendidos };

// Turns the name into an enum once per row, so the five counts that follow compare no strings.
Bucket bucket_of(const Json& row) {
  const std::string name = _status_bucket(row);
  return name == "atendimento" ? Bucket::atendimento : name == "atendidos" ? Bucket::atendidos : Bucket::espera;
}

void count_into(std::map<std::string, Counts>& target, const std::string& label, Bucket bucket) {
  // A label seen for the first time starts with all counts at zero.
  Counts& c = target[label];
  ++c.total;
  ++(bucket == Bucket::atendimento ? c.atendimento : bucket == Bucket::atendidos ? c.atendidos : c.espera);
}

// As _aggregate_list over the same counts: total descending, then label by
// code point (the map's order, kept by the stable sort), cut to `limit`.
Json ranking(const std::map<std::string, Counts>& values, std::size_t limit) {
  // Pointers are sorted instead of copies of the labels; they stay valid because the map is not
  // changed here.
  std::vector<const std::pair<const std::string, Counts>*> entries;
  entries.reserve(values.size());
  for (const auto& entry : values) entries.push_back(&entry);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto* a, const auto* b) { return a->second.total > b->second.total; });
  if (entries.size() > limit) entries.resize(limit);
  Json out = Json::array();
  for (const auto* e : entries)
    out.push_back(Json{{"label", e->first},
                       {"total", e->second.total},
                       {"espera", e->second.espera},
                       {"atendimento", e->second.atendimento},
                       {"atendidos", e->second.atendidos}});
  return out;
}

// A waiting row: its minutes and the labels already cleaned for the counts.
struct Waiting {
  // Points into the vector given to build_payload; the row is not copied.
  const Json* row;
  long long minutos;
  std::string unit, prof, risk;
};

// Called only for the rows the list shows, so names and duration texts are not made for the rest
// of the queue.
Json waiting_entry(const Waiting& w) {
  return Json{{"paciente", _patient_name(*w.row)},
              {"senha", _clean(column(*w.row, "senha"), "-")},
              {"unidade", w.unit},
              {"profissional", w.prof},
              {"risco", w.risk},
              {"tempo_espera", w.minutos},
              {"tempo_espera_label", _duration(w.minutos)},
              {"status", _clean(column(*w.row, "no_status_atend"), "-")}};
}

}  // namespace

Json build_payload(const std::vector<Json>& rows) {
  long long total = 0, espera = 0, atendimento = 0, atendidos = 0, fila_normal = 0, fila_preferencial = 0;
  std::map<std::string, Counts> unidades, profissionais, equipes, micro_areas, riscos;
  std::vector<Waiting> fila;
  std::map<std::string, ProfessionalTally> atendendo;
  std::set<std::string> units_seen;

  for (const Json& row : rows) {
    const Bucket bucket = bucket_of(row);
    std::string unit = _clean(column(row, "no_unidade_saude"), "Sem unidade");
    std::string prof = _clean(column(row, "no_profissional"), "Sem profissional");
    const std::string team = _clean(column(row, "no_equipe"), "Sem equipe");
    const std::string micro = _clean(column(row, "micro_area"), "Sem micro area");
    std::string risk = _clean(column(row, "no_classificacao_risco"), "Sem classificacao");

    ++total;
    // Rows without a unit share the label "Sem unidade", which counts as one unit here.
    units_seen.insert(unit);
    count_into(unidades, unit, bucket);
    count_into(profissionais, prof, bucket);
    count_into(equipes, team, bucket);
    count_into(micro_areas, micro, bucket);
    count_into(riscos, risk, bucket);
    if (bucket == Bucket::atendimento) {
      ++atendimento;
      // Grouped by the cleaned label, so people with the same name form one entry, as do rows
      // without a professional.
      auto& tally = atendendo[prof];
      ++tally.count;
      tally.units.insert(unit);
    } else if (bucket == Bucket::atendidos) {
      ++atendidos;
    } else {
      ++espera;
      // The whole text must match, whatever its ASCII case; an empty or different value goes to
      // the normal queue. The two queues together equal espera.
      const bool preferencial = upper_ascii(_clean(column(row, "preferencial"), "")) == "PREFERENCIAL";
      ++(preferencial ? fila_preferencial : fila_normal);
      // The strings are moved out, so this has to stay after the counting that uses them.
      fila.push_back(
          Waiting{&row, _minutes(column(row, "tempo_de_espera")), std::move(unit), std::move(prof), std::move(risk)});
    }
  }

  // The longest wait is the first row (query order) with the most minutes:
  // the head of the stably sorted list.
  std::stable_sort(fila.begin(), fila.end(), [](const Waiting& a, const Waiting& b) { return a.minutos > b.minutos; });
  Json maior_espera;  // null
  Json fila_espera = Json::array();
  // The list is already sorted, so these are the twelve longest waits, with equal ones in query
  // order.
  for (std::size_t i = 0; i < fila.size() && i < 12; ++i) fila_espera.push_back(waiting_entry(fila[i]));
  // Copied from the list before it is moved into grupos. With nobody waiting it stays null.
  if (!fila.empty()) maior_espera = fila_espera.front();

  std::vector<Json> atendendo_agora;
  for (const auto& [label, tally] : atendendo) {
    std::string units;
    std::size_t shown = 0;
    // Names the first three units in byte order and sums up the rest: five units A to E give "A,
    // B, C +2".
    for (const auto& u : tally.units) {
      if (shown == 3) break;
      if (shown) units += ", ";
      units += u;
      ++shown;
    }
    if (tally.units.size() > 3) units += " +" + std::to_string(tally.units.size() - 3);
    atendendo_agora.push_back({{"label", label}, {"pacientes", tally.count}, {"unidades_label", units}});
  }
  // std::map already gives the labels ascending; the stable sort keeps that among equal counts.
  std::stable_sort(atendendo_agora.begin(), atendendo_agora.end(), [](const Json& a, const Json& b) {
    return a["pacientes"].get<long long>() > b["pacientes"].get<long long>();
  });
  // Shortens only the list. The total below is taken from atendendo, so 20 professionals show as
  // 20 there with 15 entries here.
  if (atendendo_agora.size() > 15) atendendo_agora.resize(15);

  Json totais = {{"total", total},
                 {"espera", espera},
                 {"atendimento", atendimento},
                 {"atendidos", atendidos},
                 {"fila_normal", fila_normal},
                 {"fila_preferencial", fila_preferencial},
                 {"profissionais_em_atendimento", static_cast<long long>(atendendo.size())},
                 {"unidades_ativas", static_cast<long long>(units_seen.size())},
                 {"maior_espera", std::move(maior_espera)}};
  Json grupos = {{"unidades", ranking(unidades, 15)},
                 {"profissionais", ranking(profissionais, 15)},
                 {"equipes", ranking(equipes, 12)},
                 {"micro_areas", ranking(micro_areas, 12)},
                 {"classificacao_risco", ranking(riscos, 12)},
                 {"profissionais_atendimento", atendendo_agora},
                 {"fila_espera", std::move(fila_espera)}};
  // Without rows the shape is the same: counts of 0, a null maior_espera and empty lists.
  return Json{{"totais", std::move(totais)}, {"grupos", std::move(grupos)}};
}

}  // namespace quorvel::realtime
