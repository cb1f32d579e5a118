/*
 * Fixes which keys a RAAS row carries and in what order the rows of a generation stand. The key
 * lists are built once, on first call, and handed out by reference, so callers share one
 * unchanging copy. Sorting first settles each row's sheet key, then numbers the sheets by first
 * appearance and orders by that number, date and procedure code. The team check stands apart and
 * reads only the row and the allowed list.
 */
#include "sia/raas/keys.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "sia/raas/values.hpp"

namespace quorvel::sia::raas {

using Json = nlohmann::ordered_json;

const std::vector<std::string>& RAAS_FOLHA_FIELDS() {
  static const std::vector<std::string> lista = {
      "cnes_unidade",   "cns_paciente",        "cpf_paciente",     "no_cidadao",        "no_mae",
      "prontuario",     "data_atendimento",    "data_fim_atendimento", "data_nascimento", "sexo_sg",
      "co_raca_cor",    "etnia",               "nacionalidade",    "cid_principal",     "ds_logradouro",
      "nu_numero",      "ds_complemento",      "no_bairro",        "cod_logradouro",    "ds_cep",
      "municipio_ibge", "nu_telefone_celular", "email_paciente",   "situacao_rua",      "dest_paciente",
      "motivo_saida",   "origem_paciente",     "autorizacao",      "nu_celular",        "no_responsavel",
      "data_obito_alta", "carater_atendimento", "cobertura_esf",   "cnes_esf",          "usu_droga",
      "tipo_droga",
  };
  return lista;
}

const std::vector<std::string>& RAAS_EDITABLE_FIELDS() {
  // Starts from the sheet list, so a field added there becomes editable too; the nine action keys
  // follow it.
  static const std::vector<std::string> lista = [] {
    std::vector<std::string> l = RAAS_FOLHA_FIELDS();
    for (const char* k : {"procedimento_codigo", "cbo_codigo", "profissional_cns", "data_procedimento", "servico",
                          "classificacao", "qtd", "local_atendimento", "cid_codigo"}) {
      l.push_back(k);
    }
    return l;
  }();
  return lista;
}

const std::vector<std::string>& RAAS_REFERENCE_FIELDS() {
  static const std::vector<std::string> lista = {
      "cids_avaliados",    "equipe_ine",          "co_fat_cidadao_pec", "_admissao_inferida",
      "_cid_principal_sugerido", "_episodio_avisos", "_destino_sugerido", "_competencia_origem",
      "_sia_scope",        "_unidade_registro_valido", "_source_count", "_source_key",
  };
  return lista;
}

std::vector<Json> sort_raas_rows(const std::vector<Json>& linhas) { return sort_raas_rows(std::vector<Json>(linhas)); }

std::vector<Json> sort_raas_rows(std::vector<Json>&& copias) {
  std::map<std::string, std::size_t> numero;
  std::vector<std::tuple<std::size_t, std::string, std::string, std::size_t>> ordem;
  for (std::size_t i = 0; i < copias.size(); ++i) {
    Json& row = copias[i];
    // An entry that is not an object becomes an empty row, so the number of rows stays the same.
    if (!row.is_object()) row = Json::object();
    std::string folha = texto_ou_vazio(campo_de(row, "_folha"));
    if (folha.empty()) folha = patient_key(row);
    row["_folha"] = folha;
    // The map's size before the insertion is the next free number, and a known sheet keeps its
    // own. Sheets B, A, B get 0, 1, 0, so both rows of B come first.
    const auto [it, novo] = numero.try_emplace(folha, numero.size());
    ordem.emplace_back(it->second, date_yyyymmdd(campo_de(row, "data_procedimento")),
                       only_digits(campo_de(row, "procedimento_codigo")), i);
  }
  // The original index is left out of the comparison; the stable sort keeps equal rows in their
  // incoming order.
  std::stable_sort(ordem.begin(), ordem.end(), [](const auto& a, const auto& b) {
    return std::tie(std::get<0>(a), std::get<1>(a), std::get<2>(a)) <
           std::tie(std::get<0>(b), std::get<1>(b), std::get<2>(b));
  });
  std::vector<Json> out;
  out.reserve(copias.size());
  for (const auto& o : ordem) out.push_back(std::move(copias[std::get<3>(o)]));
  return out;
}

bool equipe_permitida(const Json& row, const Json& allowed_team_ines) {
  // Null lifts the restriction, while an empty list or a value that is not a list admits no row.
  if (allowed_team_ines.is_null()) return true;
  // Both sides are padded to ten digits, so 12345 in the list matches 0000012345 in the row.
  const auto dez = [](std::string d) { return d.size() < 10 ? std::string(10 - d.size(), '0') + d : d; };
  std::set<std::string> permitidas;
  if (allowed_team_ines.is_array()) {
    for (const auto& ine : allowed_team_ines) {
      const std::string d = only_digits(ine);
      if (!d.empty()) permitidas.insert(dez(d));
    }
  }
  const std::string ine = only_digits(campo_de(row, "equipe_ine"));
  return !ine.empty() && permitidas.count(dez(ine)) != 0;
}

}  // namespace quorvel::sia::raas
