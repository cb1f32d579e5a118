// Validity periods of slot ranges: date arithmetic, labels and the
// resolution of overlapping blocks (a later block wins on its days).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "booking/basics.hpp"

namespace quorvel::booking {

// The open end of a period inside the resolution.
Date sem_fim();

bool _sobrepoe(const Date& a_ini, const Date& a_fim, const Date& b_ini, const Date& b_fim);
// The parts of period a that period b does not cover, in date order.
std::vector<std::pair<Date, Date>> _subtrair_periodo(const Date& a_ini, const Date& a_fim, const Date& b_ini,
                                                     const Date& b_fim);
// "Segunda-feira 08:00 às 12:00".
std::string _rotulo_da_faixa(const json& faixa);
// "01/03/2025 a 30/06/2025" or "a partir de 01/03/2025".
std::string _periodo_por_extenso(const Date& inicio, const Date& fim);

struct Bloco {
  std::vector<long long> faixas;
  Date inicio;
  std::optional<Date> fim;
  long long vagas = 0;
  std::vector<long long> servicos;
};

struct PeriodoResolvido {
  long long id_vaga = 0;
  Date inicio;
  Date fim;  // sem_fim() for an open end
  long long vagas = 0;
  std::vector<long long> servicos;
};

// Rows sorted by range and start, and the adjustment records
// ({faixa, antes, depois, novo, efeito}) in the order the cuts happen.
std::pair<std::vector<PeriodoResolvido>, json> resolver_sobreposicoes(const std::vector<Bloco>& blocos,
                                                                      const std::map<long long, json>& faixas);

}  // namespace quorvel::booking
