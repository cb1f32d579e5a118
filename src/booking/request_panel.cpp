/*
 * Builds the staff panel as one JSON object from a single filtered query over requests, slots and
 * citizens. The rows are first enriched in place with ages, age band, status label, weekday and
 * period, while the totals are tallied. A second pass then measures how much of the offer the open
 * requests take up, and the same rows feed the day series and the breakdowns. Both of those read
 * fields the first pass writes, so that pass must run first. The rows are moved into the answer at
 * the very end, once nothing else needs them.
 */
#include "booking/request_panel.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <unicode/unistr.h>

#include "booking/offer.hpp"
#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::booking {

namespace {

// One age band; both ends are inclusive, so 17 falls in the first band and 18 in the second.
struct Faixa {
  long long min, max;
  const char* label;
};
// Kept in display order, because ordem_da_faixa uses the position as the sort rank. The bands must
// stay contiguous, or an age in a gap would be reported as not informed.
const std::vector<Faixa>& FAIXAS_ETARIAS() {
  static const std::vector<Faixa> f = {{0, 17, "Menor de 18"}, {18, 29, "18 a 29"}, {30, 39, "30 a 39"},
                                       {40, 49, "40 a 49"},    {50, 59, "50 a 59"}, {60, 69, "60 a 69"},
                                       {70, 200, "70 ou mais"}};
  return f;
}

long long ordem_da_faixa(const std::string& label) {
  const auto& f = FAIXAS_ETARIAS();
  for (std::size_t i = 0; i < f.size(); ++i)
    if (label == f[i].label) return static_cast<long long>(i);
  // "Idade não informada" is not in the table and does not start with "Não ", so this high rank is
  // what puts it after the bands.
  return 99;
}

long long ordem_do_dia(const std::string& label) {
  for (const auto& [n, nome] : DIAS_DA_SEMANA())
    if (nome == label) return n;
  return 9;
}

// The match is on the prefix with its trailing space and capital N: "Não informado" qualifies,
// "Idade não informada" does not.
bool nao(const std::string& label) { return label.rfind("Não ", 0) == 0; }

// An absent key and a null both read as empty text, which _contar later turns into "Não
// informado".
std::string text_of(const db::Row& row, const char* key) {
  return row.contains(key) && !row[key].is_null() ? common::to_text(row[key]) : "";
}

std::string day_month(const Date& d) { return dia_mes_ano(d).substr(0, 5); }

}  // namespace

// Counts the difference in calendar years and takes one off when the birthday has not yet come
// round in the reference year. Born 2000-05-20, seen on 2024-05-19: 24 becomes 23. Someone born on
// 29 February turns a year older on 1 March in common years.
std::optional<long long> _idade_em(const json& nascimento, const json& referencia) {
  const auto n = _data(nascimento);
  const auto r = _data(referencia);
  if (!n || !r) return std::nullopt;
  const std::chrono::year_month_day a{*n}, b{*r};
  long long years = static_cast<int>(b.year()) - static_cast<int>(a.year());
  if (std::make_pair(static_cast<unsigned>(b.month()), static_cast<unsigned>(b.day())) <
      std::make_pair(static_cast<unsigned>(a.month()), static_cast<unsigned>(a.day())))
    --years;
  // A birth date after the reference date would give a negative age; it is reported as 0.
  return std::max<long long>(0, years);
}

std::string _faixa_etaria(const std::optional<long long>& idade) {
  if (!idade) return "Idade não informada";
  for (const auto& f : FAIXAS_ETARIAS())
    if (f.min <= *idade && *idade <= f.max) return f.label;
  // Reached by an age outside the table, such as 201.
  return "Idade não informada";
}

// Groups in one pass: `index` maps a label to its position in `items`, which keeps first-seen
// order. The sort then depends on whether the caller gave a rank function.
json _contar(const db::Rows& linhas, const std::function<std::string(const db::Row&)>& chave,
             const std::function<long long(const std::string&)>& ordem) {
  std::vector<std::pair<std::string, long long>> items;
  std::map<std::string, std::size_t> index;
  for (const auto& row : linhas) {
    std::string label = chave(row);
    if (label.empty()) label = "Não informado";
    auto it = index.find(label);
    if (it == index.end()) {
      index[label] = items.size();
      items.push_back({label, 1});
    } else {
      ++items[it->second].second;
    }
  }
  // With a rank, totals do not affect the order, and the stable sort leaves labels of equal rank
  // in first-seen order.
  if (ordem) {
    std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
      return std::make_pair(nao(a.first), ordem(a.first)) < std::make_pair(nao(b.first), ordem(b.first));
    });
  } else {
    // Without a rank, the larger total comes first and ties go by label. The negated total gives
    // the descending order: A 2, B 5 and "Não informado" 9 come out as B, A, "Não informado".
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return std::make_tuple(nao(a.first), -a.second, a.first) < std::make_tuple(nao(b.first), -b.second, b.first);
    });
  }
  json out = json::array();
  for (const auto& [label, total] : items) out.push_back({{"label", label}, {"total", total}});
  return out;
}

// Rows whose field is missing or is not a date are left out, so the series may add up to less than
// the number of rows. The map is ordered by date, which makes its two ends the first and last day.
json _serie_por_dia(const db::Rows& linhas, const std::string& campo) {
  std::map<Date, long long> days;
  for (const auto& row : linhas) {
    if (!row.contains(campo)) continue;
    if (auto d = _data(row[campo])) ++days[*d];
  }
  json out = json::array();
  if (days.empty()) return out;
  Date first = days.begin()->first;
  const Date last = days.rbegin()->first;
  // Only the start moves, so a longer span loses its oldest days: 180 days back plus the last day
  // itself gives 181 points.
  if ((last - first).count() > 180) first = last - std::chrono::days{180};
  // Walks the calendar rather than the map, so days without requests appear with total 0 and the
  // series has no gaps.
  for (Date d = first; d <= last; d += std::chrono::days{1}) {
    auto it = days.find(d);
    out.push_back({{"label", day_month(d)}, {"data", iso(d)}, {"total", it == days.end() ? 0 : it->second}});
  }
  return out;
}

json painel_de_solicitacoes(const std::string& base, const FiltrosDoPainel& f) {
  const std::string sufixo = db::safe_base_suffix(base);
  std::string where = "s.base = $1";
  db::Params params = {sufixo};
  // Appends a value and its condition together. The value goes in first, so the new size of
  // `params` is its placeholder number: the base holds $1 and the first active filter gets $2.
  // Date conditions carry a cast because their values are bound as text.
  auto add = [&](const std::string& condition, auto value) {
    params.emplace_back(value);
    where += " AND " + condition + " $" + std::to_string(params.size()) + (condition.find("data_atendimento") != std::string::npos ? "::date" : "");
  };
  // Values go by truthiness, so null, 0 and "" add no condition.
  if (quorvel::json::truthy(f.inicio)) add("s.data_atendimento >=", common::to_text(f.inicio));
  if (quorvel::json::truthy(f.fim)) add("s.data_atendimento <=", common::to_text(f.fim));
  if (!f.tipo.empty()) add("s.tipo =", f.tipo);
  if (!f.situacao.empty()) add("s.situacao =", f.situacao);
  if (quorvel::json::truthy(f.unidade)) add("v.pec_unidade_id =", inteiro(f.unidade, "Unidade inválida."));
  if (!f.especialidade.empty()) add("s.especialidade =", f.especialidade);
  // The inner joins leave out a request without its slot or citizen row. At most 2000 rows come
  // back, latest appointment dates first, and the counts below are taken from these rows.
  // `espera_dias` counts full 24-hour periods, so 36 hours gives 1, and never falls below 0.
  db::Rows linhas = db::fetch_all(
      "SELECT s.id, s.protocolo, s.data_atendimento, s.hora_inicio, s.hora_fim, s.tipo, s.especialidade,"
      " s.servico_nome, s.situacao, s.created_at, s.observacao, s.justificativa, s.tratado_por, s.tratado_em,"
      " s.pec_agendado_id, s.pec_agendado_em,"
      " (SELECT u.nome FROM public.cd_usuarios u WHERE u.login = s.tratado_por ORDER BY u.id_usuario LIMIT 1)"
      "  AS tratado_por_nome,"
      " v.unidade, v.profissional, v.cbo, v.dia_semana, v.pec_unidade_id, v.pec_lotacao, v.pec_profissional_id,"
      " c.id AS id_cidadao, c.nome AS cidadao, c.cpf_mascara, c.dt_nascimento, c.sexo, c.idade_conferida_pec,"
      " c.telefone, c.pec_cidadao_id, s.responsavel_nome, s.responsavel_cpf_mascara, s.responsavel_telefone,"
      " s.responsavel_dt_nascimento, s.responsavel_conferido_pec,"
      " (s.responsavel_cpf_hash <> '' AND s.responsavel_cpf_hash = c.cpf_hash) AS responsavel_proprio,"
      " GREATEST(0, FLOOR(EXTRACT(EPOCH FROM (NOW() - s.created_at)) / 86400))::int AS espera_dias"
      " FROM public.agenda_solicitacao s JOIN public.agenda_vaga v ON v.id = s.id_vaga"
      " JOIN public.agenda_cidadao c ON c.id = s.id_cidadao WHERE " +
          where + " ORDER BY s.data_atendimento DESC, s.hora_inicio ASC, s.id DESC LIMIT 2000",
      params);

  std::map<std::string, std::string> labels(SITUACOES().begin(), SITUACOES().end());
  std::map<std::string, long long> por_situacao;
  // Seeding each known status with 0 lets the status list show those without requests. A status
  // outside this list is not added to it, though the row still counts in the overall total.
  for (const auto& [k, label] : SITUACOES()) por_situacao[k] = 0;
  long long espera = 0, confirmadas = 0, encerradas = 0, consultas = 0, nao_conferidas = 0, aguardando = 0;
  std::set<std::string> cidadaos;
  std::vector<long long> esperas;
  for (auto& row : linhas) {
    const long long wait = row["espera_dias"].is_number() ? row["espera_dias"].get<long long>() : 0;
    // A helper column for the maximum wait; it is read first and then dropped so that it does not
    // reach the returned list.
    row.erase("espera_dias");
    // Ages are taken on the appointment date, not today, so a person who turns 18 before the visit
    // is listed as 18.
    const auto idade = _idade_em(row["dt_nascimento"], row["data_atendimento"]);
    const auto responsavel = _idade_em(row["responsavel_dt_nascimento"], row["data_atendimento"]);
    // Must follow the age calculation above: the list gives the responsible person's age but not
    // the birth date.
    row.erase("responsavel_dt_nascimento");
    row["idade"] = idade ? json(*idade) : json();
    row["responsavel_idade"] = responsavel ? json(*responsavel) : json();
    row["faixa_etaria"] = _faixa_etaria(idade);
    const std::string situacao = text_of(row, "situacao");
    auto label = labels.find(situacao);
    // An unknown status shows its own key as its name.
    row["situacao_nome"] = label == labels.end() ? situacao : label->second;
    row["dia_nome"] = dia_nome(row["dia_semana"].is_number() ? row["dia_semana"].get<long long>() : 0);
    row["periodo"] = periodo_do_horario(row["hora_inicio"], row["hora_fim"]);
    if (por_situacao.count(situacao)) ++por_situacao[situacao];
    if (situacao == "solicitada") {
      ++aguardando;
      // Only requests still waiting for an answer count towards the longest wait.
      if (!row["created_at"].is_null()) espera = std::max(espera, wait);
    }
    if (situacao == "confirmada") ++confirmadas;
    if (situacao == "recusada" || situacao == "cancelada") ++encerradas;
    cidadaos.insert(text_of(row, "cpf_mascara"));
    // Rows of other types are reported as exams, since that figure is the total minus this one.
    if (text_of(row, "tipo") == "consulta") ++consultas;
    // Only an explicit true counts as checked; null or another type counts as unchecked.
    if (!(row["idade_conferida_pec"].is_boolean() && row["idade_conferida_pec"].get<bool>())) ++nao_conferidas;
  }
  const Date today = hoje();
  // These defaults serve the offer figures only; the query stays open-ended when no dates are
  // given. With neither date, the window runs from today to 56 days ahead, for instance 2024-03-01
  // to 2024-04-26.
  const Date janela_ini = _data(f.inicio).value_or(today);
  const Date janela_fim = _data(f.fim).value_or(today + std::chrono::days{7 * JANELA_SEMANAS});
  // An inverted window, such as a start filter beyond the default end, yields no offer and so a 0
  // percentage.
  const long long ofertadas = janela_fim >= janela_ini ? vagas_ofertadas(sufixo, janela_ini, janela_fim) : 0;
  long long ocupadas = 0;
  for (const auto& row : linhas) {
    const std::string s = text_of(row, "situacao");
    // Refused and cancelled requests do not count as occupying a slot.
    if (s != "solicitada" && s != "confirmada") continue;
    const Date d = _data(row["data_atendimento"]).value_or(today);
    if (janela_ini <= d && d <= janela_fim) ++ocupadas;
  }
  // Rounds to one decimal by scaling to thousandths: 7 of 48 gives 145.83, then 146, then 14.6.
  // The guard avoids dividing by zero when nothing is offered.
  const double pct = ofertadas > 0 ? std::nearbyint(1000.0 * static_cast<double>(ocupadas) / static_cast<double>(ofertadas)) / 10.0 : 0.0;
  const long long total = static_cast<long long>(linhas.size());
  json totais = {{"solicitacoes", total},
                 {"aguardando", aguardando},
                 {"confirmadas", confirmadas},
                 {"encerradas", encerradas},
                 {"cidadaos", static_cast<long long>(cidadaos.size())},
                 {"consultas", consultas},
                 {"exames", total - consultas},
                 {"nao_conferidas", nao_conferidas},
                 {"espera_maxima_dias", espera},
                 {"vagas_ofertadas", ofertadas},
                 {"vagas_ocupadas", ocupadas},
                 {"ocupacao_pct", pct}};
  json situacoes = json::array();
  for (const auto& [k, label] : SITUACOES()) situacoes.push_back({{"chave", k}, {"label", label}, {"total", por_situacao[k]}});
  json series = json::array(
      {{{"chave", "pedidos"}, {"label", "Pedidos recebidos por dia"}, {"linhas", _serie_por_dia(linhas, "created_at")}},
       {{"chave", "demanda"}, {"label", "Demanda por data de atendimento"}, {"linhas", _serie_por_dia(linhas, "data_atendimento")}}});
  // Makes a key function for a plain column. The lambda keeps the pointer, so the name must
  // outlive it, as the string literals used here do.
  auto campo = [](const char* key) { return [key](const db::Row& r) { return text_of(r, key); }; };
  json quebras = json::array();
  auto quebra = [&](const char* chave, const char* label, const std::function<std::string(const db::Row&)>& key,
                    const std::function<long long(const std::string&)>& ordem) {
    quebras.push_back({{"chave", chave}, {"label", label}, {"linhas", _contar(linhas, key, ordem)}});
  };
  quebra("servico", "Atendimento pedido",
         [](const db::Row& r) {
           // Falls back to the specialty when the request has no service name.
           const std::string s = text_of(r, "servico_nome");
           return s.empty() ? text_of(r, "especialidade") : s;
         },
         nullptr);
  quebra("unidade", "Unidade", campo("unidade"), nullptr);
  // Upper-casing merges spellings of one name that differ only in case.
  quebra("profissional", "Profissional", [](const db::Row& r) { return common::upper(text_of(r, "profissional")); }, nullptr);
  quebra("dia", "Dia da semana", campo("dia_nome"), ordem_do_dia);
  // The re-sort below works on `quebras.back()`, so it must directly follow this call; another
  // breakdown in between would be sorted instead.
  quebra("horario", "Período pedido", campo("periodo"), nullptr);
  // The period breakdown goes by the label's own text order.
  std::stable_sort(quebras.back()["linhas"].begin(), quebras.back()["linhas"].end(), [](const json& a, const json& b) {
    return std::make_pair(nao(a["label"].get<std::string>()), a["label"].get<std::string>()) <
           std::make_pair(nao(b["label"].get<std::string>()), b["label"].get<std::string>());
  });
  quebra("faixa_etaria", "Faixa etária", campo("faixa_etaria"), ordem_da_faixa);
  quebra("sexo", "Sexo", campo("sexo"), nullptr);
  json lista = json::array();
  // Moving empties the rows, so any new figure based on `linhas` has to be computed before this
  // loop.
  for (auto& row : linhas) lista.push_back(std::move(row));
  return {{"base", sufixo},
          {"janela", {{"inicio", iso(janela_ini)}, {"fim", iso(janela_fim)}}},
          {"totais", std::move(totais)},
          {"situacoes", std::move(situacoes)},
          {"series", std::move(series)},
          {"quebras", std::move(quebras)},
          {"solicitacoes", std::move(lista)}};
}

}  // namespace quorvel::booking
