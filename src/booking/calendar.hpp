// What a citizen sees before asking: the units that offer a service with
// their PEC addresses, whether a service applies to an age and sex, and the
// public calendar of dates and time ranges with the places still free; and
// the per-slot checks that registration repeats under its locks.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "booking/basics.hpp"
#include "db/db.hpp"

namespace quorvel::booking {

inline constexpr int JANELA_SEMANAS = 8;
inline constexpr int ANTECEDENCIA_MINIMA_DIAS = 7;

// PEC unit id (decimal text) -> address, only for units with an address.
// Never fails because of the PEC (one information line, empty map).
json enderecos_das_unidades(const std::string& base, const json& ids);
// {id, nome, faixas, vagas_semana, endereco} per PEC unit offering the service.
json unidades_do_servico(const std::string& base, const json& id_servico);
// The reason the service does not apply to the age and sex, or none.
std::optional<std::string> servico_permitido_para(const json& servico, std::optional<long long> idade,
                                                  const json& sexo);

// The bookable dates of a weekday (0 = Sunday), from `antecedencia` days
// (at least 1) to `semanas` weeks (at least 1) after `hoje`.
std::vector<Date> proximas_datas(long long dia_semana, long long semanas = JANELA_SEMANAS,
                                 std::optional<Date> hoje = std::nullopt,
                                 long long antecedencia = ANTECEDENCIA_MINIMA_DIAS);
// The slot entries of one date merged by unit name and time range.
json somar_por_intervalo(const json& horarios);
// {dias, servico}: the dates, range groups and places left of a service.
json calendario_publico(const std::string& base, const json& id_servico, const json& unidade_id = nullptr,
                        long long semanas = JANELA_SEMANAS, std::optional<Date> hoje = std::nullopt);

// The slot range, or SolicitacaoRecusada vaga_inexistente / vaga_fechada.
db::Row _vaga_publicada(const std::string& sufixo, long long id_vaga);
// The validity period that governs the date (the latest start, then the last created).
std::optional<db::Row> periodo_que_vale(const std::string& sufixo, long long id_vaga, const Date& dia,
                                        std::optional<long long> id_servico = std::nullopt);
// Requests holding a place in the range on the date; on `cur` when given.
long long _ocupacao(const std::string& sufixo, long long id_vaga, const Date& dia, db::Cursor* cur = nullptr);

}  // namespace quorvel::booking
