/*
 * Turns the before and after snapshots and the detail record of a history entry into Portuguese
 * sentences. mudancas picks the wording by the entry's entity and, for requests, by its action,
 * and hands agenda and service snapshots to the two diferencas functions. The agenda path keys
 * items by faixa, compares the period lists of each key, phrases a difference with change_text and
 * merges keys with the same phrase under one label from rotulo_de_horarios. Nothing is kept
 * between calls, and the local readers turn an absent or null field into an empty text or 0.
 */
#include "booking/history_text.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::booking {

namespace {

// Gives null for an absent key and also when o is not an object, so the readers below can be used
// on a null snapshot without a check.
json field(const json& o, const char* key) { return o.is_object() && o.contains(key) ? o[key] : json(); }
std::string text(const json& o, const char* key) {
  const json v = field(o, key);
  return v.is_null() ? "" : common::to_text(v);
}
// Whatever is neither a number nor a text that whole_number accepts gives 0, so a missing value
// and a real 0 look the same to the comparisons below.
long long number(const json& o, const char* key) {
  const json v = field(o, key);
  if (v.is_number()) return v.get<long long>();
  if (v.is_string()) return common::whole_number(v).value_or(0);
  return 0;
}
std::vector<std::string> names(const json& item) {
  std::vector<std::string> out;
  const json s = field(item, "servicos");
  if (s.is_array())
    for (const auto& n : s) out.push_back(n.is_string() ? n.get<std::string>() : common::to_text(n));
  return out;
}
std::string join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}
// A snapshot without the array counts as having no items, which is how a whole agenda that appears
// or disappears ends up with one empty side for each key.
json items_of(const json& snapshot) {
  const json c = field(snapshot, "configuracoes");
  return c.is_array() ? c : json::array();
}

using PeriodKey = std::tuple<std::string, std::string, long long, std::vector<std::string>>;
// Two periods are the same only when dates, positions and service names all match. The tuple also
// gives the sort order that lines up both sides before they are compared.
PeriodKey period_key(const json& item) { return {text(item, "inicio"), text(item, "fim"), number(item, "vagas"), names(item)}; }

// With an end the text reads "de 5 mar 2025 a 30 jun 2025"; without one it reads "desde 5 mar
// 2025, sem data para acabar".
std::string periodo(const json& item) {
  const std::string fim = text(item, "fim");
  if (!fim.empty()) return "de " + _data_curta(field(item, "inicio")) + " a " + _data_curta(field(item, "fim"));
  return "desde " + _data_curta(field(item, "inicio")) + ", sem data para acabar";
}

std::string resumo(const json& item) {
  const auto s = names(item);
  const json v = field(item, "vagas");
  return periodo(item) + ", " + (v.is_null() ? "" : common::to_text(v)) + " vaga(s), " + (s.empty() ? "sem atendimento" : join(s, ", "));
}

// Groups twice: first the distinct days of each hour range, then the hour ranges that share
// exactly the same days. Segunda and Quarta, both with 08:00 to 12:00 and 13:00 to 17:00, give the
// single part "Segunda e Quarta 08:00 às 12:00 e 13:00 às 17:00".
std::string rotulo_de_horarios(const std::vector<json>& itens, bool varias_unidades) {
  using TimeKey = std::tuple<std::string, std::string, std::string>;
  // Holds the keys in first-seen order, because the map iterates by text and would lose the day
  // and hour order the caller prepared.
  std::vector<TimeKey> keys;
  std::map<TimeKey, std::vector<std::pair<long long, std::string>>> days;
  for (const auto& item : itens) {
    // With a single unit its name is left blank in the key, which also keeps it out of the
    // finished label.
    TimeKey k{text(item, "hora_inicio"), text(item, "hora_fim"), varias_unidades ? text(item, "unidade") : ""};
    if (!days.count(k)) keys.push_back(k);
    auto& d = days[k];
    // The weekday number comes first so that the sort below follows the week and not the alphabet.
    // Items that share day and hours add the day once.
    std::pair<long long, std::string> pair{number(item, "dia_semana"), _dia_curto(field(item, "dia"))};
    if (std::find(d.begin(), d.end(), pair) == d.end()) d.push_back(pair);
  }
  std::vector<std::pair<std::vector<std::pair<long long, std::string>>, std::vector<TimeKey>>> groups;
  for (const auto& k : keys) {
    auto set = days[k];
    // The lookup that follows compares the lists element by element, so equal day sets must be in
    // the same order to be found equal.
    std::sort(set.begin(), set.end());
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == set; });
    if (it == groups.end()) groups.push_back({set, {k}});
    else it->second.push_back(k);
  }
  std::vector<std::string> parts;
  for (const auto& [set, times] : groups) {
    std::vector<std::string> day_names;
    for (const auto& d : set) day_names.push_back(d.second);
    std::vector<std::string> units;
    for (const auto& t : times)
      if (std::find(units.begin(), units.end(), std::get<2>(t)) == units.end()) units.push_back(std::get<2>(t));
    // Each unit of the group gets its own part, so that its name is printed once, after all of its
    // hours.
    for (const auto& unit : units) {
      std::vector<std::string> hours;
      for (const auto& t : times)
        if (std::get<2>(t) == unit) hours.push_back(std::get<0>(t) + " às " + std::get<1>(t));
      parts.push_back(_juntar(day_names) + " " + _juntar(hours) + (unit.empty() ? "" : " · " + unit));
    }
  }
  return join(parts, "; ");
}

// An empty side means the range was published or withdrawn. One period on each side is described
// by its differences alone; with more on either side there is no telling which became which, so
// both lists are written out in full.
std::string change_text(const std::vector<json>& before, const std::vector<json>& after) {
  auto summaries = [](const std::vector<json>& items, const char* sep) {
    std::vector<std::string> s;
    for (const auto& i : items) s.push_back(resumo(i));
    return join(s, sep);
  };
  if (before.empty()) return "passou a ser publicado — " + summaries(after, "; ");
  if (after.empty()) return "deixou de ser publicado (era " + summaries(before, "; ") + ")";
  if (before.size() == 1 && after.size() == 1) {
    const json& a = before[0];
    const json& d = after[0];
    std::vector<std::string> parts;
    // Compared through number, as in period_key, while the sentence prints the stored values.
    if (number(a, "vagas") != number(d, "vagas"))
      parts.push_back("vagas " + common::to_text(field(a, "vagas")) + " → " + common::to_text(field(d, "vagas")));
    if (field(a, "inicio") != field(d, "inicio") || field(a, "fim") != field(d, "fim"))
      parts.push_back("período " + periodo(a) + " → " + periodo(d));
    const auto na = names(a), nd = names(d);
    // The services are compared in both directions: A, B before and B, C after give "+ C; − A".
    std::vector<std::string> plus, minus;
    for (const auto& n : nd)
      if (std::find(na.begin(), na.end(), n) == na.end()) plus.push_back(n);
    for (const auto& n : na)
      if (std::find(nd.begin(), nd.end(), n) == nd.end()) minus.push_back(n);
    if (!plus.empty()) parts.push_back("+ " + join(plus, ", "));
    if (!minus.empty()) parts.push_back("\u2212 " + join(minus, ", "));
    return join(parts, "; ");
  }
  return "era " + summaries(before, " | ") + " → ficou " + summaries(after, " | ");
}

}  // namespace

// The cut to 10 drops the time, so "2025-03-05T14:30" reads "5 mar 2025". A text that is not a
// date comes back as cut, not as an error.
std::string _data_curta(const json& valor) {
  if (!quorvel::json::truthy(valor)) return "";
  const std::string t = common::cut(common::to_text(valor), 10);
  const auto d = _data(json(t));
  if (!d) return t;
  static const char* MESES[] = {"jan", "fev", "mar", "abr", "mai", "jun", "jul", "ago", "set", "out", "nov", "dez"};
  const std::chrono::year_month_day ymd{*d};
  // month() runs from 1 to 12 and the table from 0, so March, 3, reads MESES[2].
  return std::to_string(static_cast<unsigned>(ymd.day())) + " " + MESES[static_cast<unsigned>(ymd.month()) - 1] + " " +
         std::to_string(static_cast<int>(ymd.year()));
}

// "Segunda-feira" gives "Segunda". Without a hyphen find returns npos and substr keeps the whole
// name, as with "Domingo".
std::string _dia_curto(const json& nome) {
  const std::string t = nome.is_null() ? "" : common::to_text(nome);
  return t.substr(0, t.find('-'));
}

std::string _juntar(const std::vector<std::string>& nomes) {
  if (nomes.empty()) return "";
  if (nomes.size() == 1) return nomes[0];
  return join(std::vector<std::string>(nomes.begin(), nomes.end() - 1), ", ") + " e " + nomes.back();
}

// Only null and an empty text become the dash; 0 is printed as 0 and false as "não".
std::string _vazio(const json& valor) {
  if (valor.is_null() || (valor.is_string() && valor.get<std::string>().empty())) return "—";
  if (valor.is_boolean()) return valor.get<bool>() ? "sim" : "não";
  return common::to_text(valor);
}

// Reads by position: in "2025-03-05T14:30" the five characters from index 11 are "14:30". Anything
// shorter than 16, such as a bare date, gives an empty text.
std::string _hora_de(const json& valor) {
  const std::string t = quorvel::json::truthy(valor) ? common::to_text(valor) : "";
  return t.size() >= 16 ? t.substr(11, 5) : "";
}

// Ranges whose periods are equal on both sides are dropped, and those that changed in the same way
// share a line. If two ranges both go from 2 to 3 positions, the result is one line ending in ":
// vagas 2 → 3".
std::vector<std::string> diferencas_de_configuracao(const json& antes, const json& depois) {
  std::vector<long long> order;
  std::map<long long, json> reference;
  std::map<long long, std::vector<json>> before, after;
  // The earlier snapshot is read first, so a range present in both is labelled with its earlier
  // day, hours and unit, and the later one supplies only ranges that are new.
  for (int side = 0; side < 2; ++side) {
    for (const auto& item : items_of(side == 0 ? antes : depois)) {
      const long long key = number(item, "faixa");
      if (!reference.count(key)) {
        reference[key] = item;
        order.push_back(key);
      }
      (side == 0 ? before : after)[key].push_back(item);
    }
  }
  std::vector<std::string> units;
  // Counts the units of unchanged ranges too, so the label names the unit even when all the
  // changes fall in one of several.
  for (const auto& [k, ref] : reference)
    if (std::find(units.begin(), units.end(), text(ref, "unidade")) == units.end()) units.push_back(text(ref, "unidade"));
  const bool varias = units.size() > 1;
  // Sets the order of the lines and of the hours within a label: weekday, start, unit. Ties keep
  // the order in which the snapshots gave them.
  std::stable_sort(order.begin(), order.end(), [&](long long a, long long b) {
    const json& x = reference[a];
    const json& y = reference[b];
    return std::make_tuple(number(x, "dia_semana"), text(x, "hora_inicio"), text(x, "unidade")) <
           std::make_tuple(number(y, "dia_semana"), text(y, "hora_inicio"), text(y, "unidade"));
  });
  std::vector<std::pair<std::string, std::vector<json>>> groups;
  for (long long key : order) {
    // A key missing on one side yields an empty list here, which change_text words as published or
    // withdrawn.
    auto b = before[key], a = after[key];
    auto by_key = [](const json& x, const json& y) { return period_key(x) < period_key(y); };
    // Sorting both copies first means that periods merely stored in another order do not count as
    // a change.
    std::stable_sort(b.begin(), b.end(), by_key);
    std::stable_sort(a.begin(), a.end(), by_key);
    bool same = b.size() == a.size();
    for (std::size_t i = 0; same && i < b.size(); ++i) same = period_key(b[i]) == period_key(a[i]);
    if (same) continue;
    const std::string change = change_text(b, a);
    // The finished sentence is itself the grouping key, so a new wording in change_text also
    // alters which ranges are merged.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == change; });
    if (it == groups.end()) groups.push_back({change, {reference[key]}});
    else it->second.push_back(reference[key]);
  }
  std::vector<std::string> lines;
  for (const auto& [change, refs] : groups) lines.push_back(rotulo_de_horarios(refs, varias) + ": " + change);
  return lines;
}

// Null and an empty object both count as an absent side. With both sides absent every field
// compares null to null and the list is empty.
std::vector<std::string> diferencas_de_servico(const json& antes, const json& depois) {
  const bool has_before = antes.is_object() && !antes.empty();
  const bool has_after = depois.is_object() && !depois.empty();
  if (!has_before && has_after) return {text(depois, "nome") + " (" + text(depois, "tipo") + ")"};
  if (has_before && !has_after) return {"era " + text(antes, "nome") + " (" + text(antes, "tipo") + ")"};
  static const std::vector<std::pair<const char*, const char*>> CAMPOS = {
      {"nome", "nome"},          {"tipo", "tipo"}, {"sigtap_codigo", "código SIGTAP"}, {"idade_minima", "idade mínima"},
      {"idade_maxima", "idade máxima"}, {"sexo", "sexo"}, {"ativo", "ativo"}};
  std::vector<std::string> out;
  for (const auto& [key, label] : CAMPOS) {
    // An absent field and a null one are equal here. A minimum age going from null to 12 reads
    // "idade mínima: — → 12".
    const json a = field(antes, key), d = field(depois, key);
    if (a != d) out.push_back(std::string(label) + ": " + _vazio(a) + " → " + _vazio(d));
  }
  return out;
}

// An entity or action without a branch gives an empty list, so a new kind of entry needs its own
// branch to be worded.
std::vector<std::string> mudancas(const json& linha) {
  const std::string entidade = text(linha, "entidade"), acao = text(linha, "acao");
  const json antes = field(linha, "antes"), depois = field(linha, "depois");
  const json detalhe = field(linha, "detalhe").is_object() ? linha["detalhe"] : json::object();
  std::vector<std::string> out;
  if (entidade == "configuracao") {
    if (!text(detalhe, "motivo").empty()) out.push_back(text(detalhe, "motivo"));
    for (auto& l : diferencas_de_configuracao(antes, depois)) out.push_back(std::move(l));
    // Adjustments whose three texts are all equal would print the same sentence, so repeats are
    // skipped.
    std::vector<std::tuple<std::string, std::string, std::string>> seen;
    const json ajustes = field(detalhe, "ajustes");
    for (const auto& a : ajustes.is_array() ? ajustes : json::array()) {
      std::tuple<std::string, std::string, std::string> t{text(a, "antes"), text(a, "depois"), text(a, "novo")};
      if (std::find(seen.begin(), seen.end(), t) != seen.end()) continue;
      seen.push_back(t);
      const auto& [velho, resto, novo] = t;
      out.push_back("cruzamento de períodos: o período " + velho + " cedeu os dias do período novo" +
                    (novo.empty() ? "" : " (" + novo + ")") + " e ficou " + (resto.empty() ? "desligado" : resto));
    }
  } else if (entidade == "servico") {
    out = diferencas_de_servico(antes, depois);
    const json afetou = field(detalhe, "afetou");
    for (const auto& n : afetou.is_array() ? afetou : json::array()) out.push_back("saiu da agenda de " + common::to_text(n));
  } else if (entidade == "regra") {
    out.push_back("pedidos em aberto por paciente: " + common::to_text(field(antes, "limite_pedidos_abertos")) + " → " +
                  common::to_text(field(depois, "limite_pedidos_abertos")));
  } else if (entidade == "link") {
    if (!text(detalhe, "token").empty()) out.push_back("endereço /a/" + text(detalhe, "token"));
    const json revogados = field(detalhe, "revogados");
    for (const auto& t : revogados.is_array() ? revogados : json::array()) out.push_back("deixou de valer /a/" + common::to_text(t));
  } else if (entidade == "solicitacao") {
    if (acao == "pediu") {
      const std::string servico = text(detalhe, "servico");
      const std::string de = common::cut(text(detalhe, "hora"), 5), ate = common::cut(text(detalhe, "hora_fim"), 5);
      // Start and end give "das 08:00 às 12:00", a start alone "às 08:00", and without a start
      // nothing is printed even if the end is known. The cut to 5 above removes the seconds.
      const std::string horas = !de.empty() && !ate.empty() ? "das " + de + " às " + ate : !de.empty() ? "às " + de : "";
      out.push_back((servico.empty() ? "Atendimento" : servico) + " para " + _data_curta(field(detalhe, "data")) + " " +
                    horas + " · " + text(detalhe, "unidade"));
    } else if (acao == "confirmado_pec" || acao == "remarcado_pec" || acao == "confirmou") {
      // Without a date and time these three actions add no sentence.
      if (quorvel::json::truthy(field(detalhe, "quando")))
        out.push_back("agendado no PEC para " + _data_curta(detalhe["quando"]) + " às " + _hora_de(detalhe["quando"]));
    } else if (acao == "voltou_fila") {
      const std::string motivo = text(detalhe, "motivo");
      out.push_back(motivo.empty() ? "o agendamento do PEC foi cancelado ou excluído" : motivo);
    } else if (acao == "recusou") {
      out.push_back("\u201c" + text(detalhe, "justificativa") + "\u201d");
    }
  }
  return out;
}

}  // namespace quorvel::booking
