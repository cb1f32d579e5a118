/*
 * Works out which period holds on which day when blocks of slot ranges overlap.
 * resolver_sobreposicoes takes the blocks one at a time, in the order given; for each range a
 * block names, the rows already held are tested with _sobrepoe and cut by _subtrair_periodo, and
 * then the block's own period is added whole. The order of the blocks therefore decides who wins,
 * and the adjustment records are worded from the same cuts.
 */
#include "booking/periods.hpp"

#include <algorithm>

namespace quorvel::booking {

Date sem_fim() {
  using namespace std::chrono;
  // A real, very late date keeps an open end comparable with the ordinary operators, so the
  // overlap test and the cuts need no case for it.
  return sys_days{year{9999} / December / 31};
}

bool _sobrepoe(const Date& a_ini, const Date& a_fim, const Date& b_ini, const Date& b_fim) {
  return a_ini <= b_fim && b_ini <= a_fim;
}

// Both ends of a period are inclusive, hence the one-day steps: 1 to 31 March less 10 to 20 March
// leaves 1 to 9 and 21 to 31. If b covers a, the list is empty.
std::vector<std::pair<Date, Date>> _subtrair_periodo(const Date& a_ini, const Date& a_fim, const Date& b_ini,
                                                     const Date& b_fim) {
  std::vector<std::pair<Date, Date>> pieces;
  const std::chrono::days one{1};
  if (a_ini < b_ini) pieces.push_back({a_ini, std::min(a_fim, b_ini - one)});
  if (a_fim > b_fim) pieces.push_back({std::max(a_ini, b_fim + one), a_fim});
  return pieces;
}

std::string _rotulo_da_faixa(const json& faixa) {
  // A missing or null day stays 0 and an unreadable one becomes -1, so a bad value does not stop
  // the resolution at this point.
  long long dia = 0;
  if (faixa.is_object() && faixa.contains("dia_semana") && !faixa["dia_semana"].is_null()) {
    try {
      dia = inteiro(faixa["dia_semana"]);
    } catch (const std::exception&) {
      dia = -1;
    }
  }
  const json inicio = faixa.is_object() && faixa.contains("hora_inicio") ? faixa["hora_inicio"] : json();
  const json fim = faixa.is_object() && faixa.contains("hora_fim") ? faixa["hora_fim"] : json();
  return dia_nome(dia) + " " + periodo_do_horario(inicio, fim);
}

std::string _periodo_por_extenso(const Date& inicio, const Date& fim) {
  if (fim >= sem_fim()) return "a partir de " + dia_mes_ano(inicio);
  return dia_mes_ano(inicio) + " a " + dia_mes_ano(fim);
}

std::pair<std::vector<PeriodoResolvido>, json> resolver_sobreposicoes(const std::vector<Bloco>& blocos,
                                                                      const std::map<long long, json>& faixas) {
  std::vector<PeriodoResolvido> linhas;
  json ajustes = json::array();
  for (const auto& bloco : blocos) {
    const Date novo_ini = bloco.inicio;
    const Date novo_fim = bloco.fim ? *bloco.fim : sem_fim();
    // An id listed twice in one block meets its own first row, which is then recorded as removed.
    for (long long id : bloco.faixas) {
      std::vector<PeriodoResolvido> restantes;
      for (const auto& row : linhas) {
        if (row.id_vaga != id || !_sobrepoe(row.inicio, row.fim, novo_ini, novo_fim)) {
          restantes.push_back(row);
          continue;
        }
        const auto pieces = _subtrair_periodo(row.inicio, row.fim, novo_ini, novo_fim);
        std::string depois;
        for (const auto& [a, b] : pieces) depois += (depois.empty() ? "" : " e ") + _periodo_por_extenso(a, b);
        const auto found = faixas.find(id);
        ajustes.push_back({{"faixa", _rotulo_da_faixa(found == faixas.end() ? json::object() : found->second)},
                           {"antes", _periodo_por_extenso(row.inicio, row.fim)},
                           {"depois", depois},
                           {"novo", _periodo_por_extenso(novo_ini, novo_fim)},
                           {"efeito", pieces.empty() ? "removida" : pieces.size() > 1 ? "dividida" : "encurtada"}});
        for (const auto& [a, b] : pieces) {
          PeriodoResolvido piece = row;
          piece.inicio = a;
          piece.fim = b;
          restantes.push_back(piece);
        }
      }
      linhas = std::move(restantes);
      linhas.push_back({id, novo_ini, novo_fim, bloco.vagas, bloco.servicos});
    }
  }
  std::stable_sort(linhas.begin(), linhas.end(), [](const auto& a, const auto& b) {
    return a.id_vaga != b.id_vaga ? a.id_vaga < b.id_vaga : a.inicio < b.inicio;
  });
  return {std::move(linhas), std::move(ajustes)};
}

}  // namespace quorvel::booking
