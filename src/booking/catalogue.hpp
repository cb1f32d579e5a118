// The client's service catalogue: consultations named after the CBO of who
// gives them and procedures tied to a SIGTAP code, the friendly CBO labels
// and the consultation services seeded from the CBOs of the offer.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "booking/basics.hpp"
#include "db/db.hpp"

namespace quorvel::booking {

// "consulta" and "procedimento".
const std::vector<std::string>& TIPOS_DE_SERVICO();

// The short label a citizen understands for an official CBO title.
std::string rotulo_amigavel_do_cbo(const json& nome_cbo);

// "feminino", "masculino" or "não informado" by the first letter.
std::string _normalizar_sexo(const json& valor);

// The client's services with faixas, unidades and vagas_semana.
db::Rows listar_servicos(const std::string& base, const std::string& tipo = "", bool somente_ativos = false);
// Creates (no id) or changes one service; common::InvalidValue with the
// user's message for bad input, "Serviço não encontrado." for an id that is
// not the client's. History entry "criou"/"alterou" when the snapshot changes.
db::Row salvar_servico(const std::string& base, const json& dados, const std::string& definido_por = "");

// The CBOs of the client's slot ranges with their counts.
db::Rows cbos_com_agenda(const std::string& base);
// One consultation service per friendly label of the names given.
json semear_consultas_do_cbo(const std::string& base, const std::vector<std::string>& cbos,
                             const std::string& definido_por);
// The id of the active consultation service named by the CBO's label.
std::optional<long long> servico_sugerido_para_cbo(const std::string& base, const std::string& cbo);

}  // namespace quorvel::booking
