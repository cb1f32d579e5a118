// A citizen's booking request: the checks against what the calendar showed,
// the brakes against flooding (pace, one open request per service, open
// requests per person, requests per day of a person and of a device), and
// the locked write of the request with its protocol and history entry.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "booking/basics.hpp"
#include "db/scope.hpp"

namespace quorvel::booking {

inline constexpr int INTERVALO_MINIMO_ENTRE_PEDIDOS_S = 45;
inline constexpr int LIMITE_DIA_POR_PESSOA = 5;
inline constexpr int LIMITE_DIA_POR_DISPOSITIVO = 12;
inline constexpr int SORTEIOS_DE_PROTOCOLO = 5;
inline constexpr int CANDIDATOS_NO_INTERVALO = 30;

struct Pedido {
  json data_atendimento;
  json id_servico;  // null, 0 or "" for none
  std::optional<Date> hoje;
  std::string dispositivo;
  json contato = json::object();
};

// The receipt {protocolo, servico, data_atendimento, hora_inicio, hora_fim,
// periodo, unidade, dia_nome}, or SolicitacaoRecusada.
json registrar_pedido(const std::string& base, long long id_cidadao, long long id_vaga, const Pedido& pedido);
// Tries the slot ranges in the order given (a list, or ids joined by commas).
json registrar_pedido_no_intervalo(const std::string& base, long long id_cidadao, const json& id_vagas,
                                   const Pedido& pedido);
// The brakes, on the registration's cursor after the citizen's row lock.
void _conferir_freios(db::Cursor& cur, const std::string& sufixo, long long id_cidadao, const std::string& dispositivo,
                      std::optional<long long> id_servico, const Date& referencia, long long limite_abertos);

// "AG-" + %y%m of the UTC time + "-" + six upper-case hexadecimal digits.
std::string _protocolo(std::optional<std::chrono::sys_seconds> agora = std::nullopt);

namespace detail {
// Replaces the protocol draw (tests force collisions); empty restores it.
void _definir_protocolo(std::function<std::string()> sorteio);
}  // namespace detail

}  // namespace quorvel::booking
