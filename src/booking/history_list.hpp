// Reading the booking history: the paged log, one request's timeline and
// the professionals whose agenda has entries; every entry prepared for
// display (labels, sentences, author names).
#pragma once

#include <string>

#include "booking/basics.hpp"

namespace quorvel::booking {

inline constexpr int HISTORICO_PAGINA_PADRAO = 40;

// {itens, mais, proximo}: newest first. A page size that is missing or 0
// gives 40, then it is kept within 1..200.
json listar(const std::string& base, const std::string& entidade = "", const std::string& entidade_id = "",
            bool incluir_pedidos = false, const json& antes_de = nullptr, const json& limite = nullptr);
// The prepared entries of one request, oldest first, completed with the
// events its row proves but the history lacks.
json linha_do_tempo(const std::string& base, const json& id_solicitacao);
// {id, nome, alteracoes} of every professional with configuration entries.
json profissionais_com_historico(const std::string& base);

}  // namespace quorvel::booking
