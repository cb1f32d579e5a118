// What is on offer: the slot ranges' published periods with their situation,
// the services citizens can ask for, the requests per range and day and the
// positions offered over a span of days, and the summary of the slot panel.
#pragma once

#include <string>

#include "booking/basics.hpp"
#include "db/db.hpp"

namespace quorvel::booking {

// The active services linked to at least one published period of a range
// still in the PEC; `tipo` filters only when it is one of the two types.
db::Rows servicos_publicos(const std::string& base, const std::string& tipo = "");

// Every validity period of the client with its range, services and situation
// ("fora_do_pec", "desligada", "encerrada", "programada", "publicada").
json oferta_publicada(const std::string& base);
// The situation word of one period against `today`.
std::string situacao_do_periodo(bool no_pec, bool ativo, long long vagas, const std::optional<Date>& inicio,
                                const std::optional<Date>& fim, const Date& today);

// Requests holding a position per range and day, from today - dias_antes
// to today + dias_depois.
json pedidos_por_dia(const std::string& base, int dias_antes = 60, int dias_depois = 180);
// Positions offered day by day from `inicio` to `fim`.
long long vagas_ofertadas(const std::string& base, const Date& inicio, const Date& fim);

// The counters at the top of the staff slot panel.
json resumo_das_vagas(const std::string& base);

}  // namespace quorvel::booking
