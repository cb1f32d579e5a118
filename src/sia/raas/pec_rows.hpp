// What a RAAS run reads about a client and its PEC: the e-SUS APS
// connection settings, the IBGE municipality code, the selected unit, the
// month's procedure records of that unit as RAAS rows and their totals, and
// the CID-10 links the BPA-I side keeps for each action.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sia/raas/payload.hpp"

namespace quorvel::sia::raas {

inline constexpr const char* MODULO_RAAS = "raas_geracao";

// host, port, dbname, user, password, sslmode ("prefer" when empty),
// connect_timeout 10, _cliente and the network parameters of
// "raas_geracao". common::HttpError 422 for a missing table or row, an
// inactive row and empty required columns.
nlohmann::ordered_json get_esus_config(const std::string& cliente);
// Digits of the client's cd_clientes.co_ibge; "" when unknown.
std::string get_cliente_co_ibge(const std::string& cliente);
// The unit of the client's municipality; 422 when it is not found there or
// its CNES is not seven digits. A dropped connection is read again.
UnidadeSelecionada get_unidade_selecionada(const nlohmann::ordered_json& db_esus, long long unidade_id,
                                           const std::string& co_ibge);

struct ConsultaRaas {
  long long start_raw = 0, end_raw = 0;  // YYYYMMDD, inclusive
  std::string cmp_value;
  std::string unidade_cnes;
  std::vector<std::string> procedimentos_considerar, procedimentos_ignorar;
  std::string co_ibge;
  std::optional<std::vector<std::string>> allowed_team_ines;  // none: every team
  std::vector<std::string> procedimentos_base;                // the competence's RAAS procedures
  bool ignorados = false;  // the records outside the base list instead of those in it
};

struct TotaisRaas {
  long long total_consultado = 0, total_ignorados = 0;
};

// The statements and their bound parameters (the benchmark times them bare).
std::string sql_raas_rows();
std::string sql_raas_totals();
std::vector<nlohmann::ordered_json> parametros_raas(const ConsultaRaas& q);

std::vector<nlohmann::ordered_json> query_raas_rows(const nlohmann::ordered_json& db_esus, const ConsultaRaas& q);
TotaisRaas query_raas_totals(const nlohmann::ordered_json& db_esus, const ConsultaRaas& q);

// Sets every row's `cid_codigo` from the CID-10 links the client `cliente`
// (its base) recorded for the unit name in the window; the link store is not
// read for an empty list.
std::vector<nlohmann::ordered_json>& aplicar_cid10_vinculado(const std::string& cliente,
                                                             const std::string& unidade_nome,
                                                             std::vector<nlohmann::ordered_json>& rows,
                                                             long long start_raw, long long end_raw);

}  // namespace quorvel::sia::raas
