// Reading a unit's individualised production from the client's e-SUS APS
// PEC: the health unit chosen for a generation and the executed procedures
// of identified citizens in a period (procedures form, home care and dental
// attendances), one production row per source record. Shared by the BPA-I
// generation, its CID-10 link review and the RAAS side.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::sia {

struct UnidadeSelecionada {
  long long id = 0;
  std::string cnes;  // seven digits
  std::string nome;
  nlohmann::ordered_json to_json() const { return {{"id", id}, {"cnes", cnes}, {"nome", nome}}; }
};

// Patient filter of a production read: a row passes when its CPF equals the
// digits of `cpf` or its CNS the digits of `cns` (an empty value never matches).
struct DocumentosPaciente {
  std::string cpf, cns;
};

struct ConsultaProducao {
  long long start_raw = 0, end_raw = 0;  // YYYYMMDD, inclusive
  std::string cmp_value;                 // written into every row
  long long unidade_id = 0;
  std::string unidade_cnes;
  std::vector<std::string> procedimentos_considerar, procedimentos_ignorar;
  std::string srv, clf, co_ibge;
  std::optional<std::vector<std::string>> allowed_team_ines;  // none: every team
  std::optional<DocumentosPaciente> patient_documents;
};

// One read of a SIA generator on the client's PEC (`db_esus`, the settings
// of get_esus_config) under the SIA statement timeout, named for `modulo`,
// on a read-only session opened for it outside the client's pool and closed
// after it; list values travel as JSON arrays. A dropped connection is read
// again on a new session (three runs).
db::Rows ler_pec_sia(const nlohmann::ordered_json& db_esus, const std::string& modulo, const std::string& sql,
                     const std::vector<nlohmann::ordered_json>& params);

// The production statement and its bound parameters (also timed bare by the
// generation benchmark).
std::string sql_producao_esus();
// The citizen's newest non-empty name in the registration, eligibility and
// food-marker sheets up to a day key: a scalar subquery over two column
// expressions of the calling statement.
std::string sql_nome_nas_fichas(const std::string& cidadao, const std::string& tempo);
std::vector<nlohmann::ordered_json> parametros_producao(const ConsultaProducao& q);
// Completes one statement row into a production row (address chosen and
// normalised, pa_original, pa_substituido_bpai).
nlohmann::ordered_json completar_linha_producao(nlohmann::ordered_json row);

// `db_esus`: the PEC settings of get_esus_config. Refusals are
// common::HttpError 422; a dropped connection is read again (three runs).
UnidadeSelecionada get_unidade_selecionada(const nlohmann::ordered_json& db_esus, long long unidade_id,
                                           const std::string& co_ibge);
std::vector<nlohmann::ordered_json> query_esus_rows(const nlohmann::ordered_json& db_esus, const ConsultaProducao& q);

}  // namespace quorvel::sia
