// What the whole booking module shares: weekday names, the hour and text
// helpers of the agenda, calendar dates, the refusal of a booking step and
// the integer reading of posted values.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/user_error.hpp"

namespace quorvel::booking {

using json = nlohmann::ordered_json;
using Date = std::chrono::sys_days;

inline constexpr int DURACAO_PADRAO_MINUTOS = 15;
inline constexpr int TIPO_CFG_LOTACAO = 1;

// Weekday names, 0 = Sunday to 6 = Saturday.
const std::map<int, std::string>& DIAS_DA_SEMANA();
// The name of a weekday number; "" outside 0..6.
std::string dia_nome(long long dia);

// The request states, with their labels, and the states that hold a position.
const std::vector<std::pair<std::string, std::string>>& SITUACOES();
const std::vector<std::string>& SITUACOES_QUE_OCUPAM();

// A refused booking step: `motivo` is shown to the user, `codigo` names it.
class SolicitacaoRecusada : public common::UserError {
public:
  SolicitacaoRecusada(std::string motivo, std::string codigo = "recusada")
      : common::UserError(motivo), motivo(std::move(motivo)), codigo(std::move(codigo)) {}
  std::string motivo;
  std::string codigo;
};
// A refusal made before any check ran (a field the citizen typed, the stored
// data, a limit in force): the portal counts these instead of logging each.
class RecusaSemConferencia : public SolicitacaoRecusada {
public:
  using SolicitacaoRecusada::SolicitacaoRecusada;
};

// Null gives ""; anything else its text form without surrounding white space.
std::string _texto(const json& valor);
// Minutes since midnight of an hour value (HH:MM:SS, HH:MM or HHMM), or none.
std::optional<int> _minutos(const json& horario);
// "%02d:%02d" of a minute count.
std::string _hora(int minutos);
struct Posicao {
  std::string inicio, fim;
};
// The appointment positions of a range, `duracao` minutes each.
std::vector<Posicao> grade_de_horarios(const json& inicio, const json& fim, int duracao = DURACAO_PADRAO_MINUTOS);
// "08:00 às 12:00", or whichever end is known.
std::string periodo_do_horario(const json& inicio, const json& fim);

// A calendar date from a date text (its first 10 characters after trimming,
// "%Y-%m-%d": four-digit year, month and day of one or two digits) or none;
// never fails.
std::optional<Date> _data(const json& valor);
std::string iso(const Date& d);         // 2025-03-01
std::string dia_mes_ano(const Date& d);  // 01/03/2025
int weekday_of(const Date& d);          // 0 = Sunday
// The application's local calendar date (the host's time zone).
Date hoje();

// Integer reading of a posted value: an integer, a number cut toward zero or
// a text holding an optionally signed whole number (blanks around it).
// common::InvalidValue with `erro` for anything else.
long long inteiro(const json& valor, const std::string& erro = "Número inteiro inválido.");
// As inteiro, but a value that counts as missing (null, false, 0, "") gives 0.
long long inteiro_ou_zero(const json& valor, const std::string& erro = "Número inteiro inválido.");

}  // namespace quorvel::booking
