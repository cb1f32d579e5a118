// The readable sentences of booking history entries: what changed in a
// professional's published agenda, in a catalogue service, a rule, a link
// or a citizen's request.
#pragma once

#include <string>
#include <vector>

#include "booking/basics.hpp"

namespace quorvel::booking {

std::string _data_curta(const json& valor);     // "5 mar 2025"
std::string _dia_curto(const json& nome);       // "Segunda"
std::string _juntar(const std::vector<std::string>& nomes);  // "a, b e c"
std::string _vazio(const json& valor);          // "—", "sim", "não" or the text
std::string _hora_de(const json& valor);        // HH:MM of a date-time text

// One line per distinct change of a professional's published agenda.
std::vector<std::string> diferencas_de_configuracao(const json& antes, const json& depois);
// Field-by-field sentences of two service snapshots.
std::vector<std::string> diferencas_de_servico(const json& antes, const json& depois);
// The sentences of one history entry.
std::vector<std::string> mudancas(const json& linha);

}  // namespace quorvel::booking
