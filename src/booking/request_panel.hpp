// The staff panel of citizens' requests: the filtered list with ages, bands
// and labels, and the figures above it (totals, statuses, day series,
// breakdowns and how much of the offer the open requests occupy).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "booking/basics.hpp"
#include "db/db.hpp"

namespace quorvel::booking {

inline constexpr int JANELA_SEMANAS = 8;

// Whole years from `nascimento` to `referencia` (never below 0); none when
// either is not a date.
std::optional<long long> _idade_em(const json& nascimento, const json& referencia);
// "Menor de 18" ... "70 ou mais", or "Idade não informada".
std::string _faixa_etaria(const std::optional<long long>& idade);
// One {label, total} per distinct key; "Não ..." labels last.
json _contar(const db::Rows& linhas, const std::function<std::string(const db::Row&)>& chave,
             const std::function<long long(const std::string&)>& ordem = nullptr);
// One {label, data, total} per day from the first to the last counted day (at most 181).
json _serie_por_dia(const db::Rows& linhas, const std::string& campo);

struct FiltrosDoPainel {
  json inicio, fim;  // dates or date texts; null for none
  std::string tipo, situacao, especialidade;
  json unidade;  // a PEC unit id; null, 0 or "" for none
};
json painel_de_solicitacoes(const std::string& base, const FiltrosDoPainel& filtros = {});

}  // namespace quorvel::booking
