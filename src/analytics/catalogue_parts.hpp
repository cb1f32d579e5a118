// What the analytics view definitions share: the text helpers of their
// column expressions and the joins of the attendance facts. Internal to the
// view catalogue, whose families live in several files.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "analytics/catalogue.hpp"

namespace quorvel::analytics::catalogue_parts {

inline const std::string NI = NAO_INFORMADO;

// COALESCE(expr, 'Não informado')
inline std::string ni(const std::string& expr) { return "COALESCE(" + expr + ", '" + NI + "')"; }
// COALESCE(expr, '-')
inline std::string dash(const std::string& expr) { return "COALESCE(" + expr + ", '-')"; }
inline std::string sim_nao(const std::string& column) {
  return "CASE WHEN " + column + " = 1 THEN 'Sim' ELSE 'Não' END";
}

// The date of a YYYYMMDD key column, or NULL when the key is no calendar day
// (the "não informado" key 1, a zero, 19950231): TO_DATE would stop the whole
// statement on such a key. The nested CASE keeps MAKE_DATE from ever seeing
// a month or day out of range.
inline std::string date_of_key(const std::string& key) {
  const std::string year = "(" + key + " / 10000)::INT", month = "(" + key + " / 100 % 100)::INT",
                    day = "(" + key + " % 100)::INT";
  return "CASE WHEN " + key + " BETWEEN 10000101 AND 99991231 AND " + month + " BETWEEN 1 AND 12 AND " + day +
         " >= 1 THEN CASE WHEN " + day + " <= EXTRACT(DAY FROM MAKE_DATE(" + year + ", " + month +
         ", 1) + INTERVAL '1 month' - INTERVAL '1 day') THEN MAKE_DATE(" + year + ", " + month + ", " + day +
         ") END END";
}

inline const std::string CIDADAO = "COALESCE(cdd.no_cidadao, 'Sem identificação')";
inline const std::string DATA = "fai.co_dim_tempo";
inline const std::string NEWEST = "fai.co_dim_tempo DESC";

inline Ordered<std::string> joins(std::vector<std::pair<std::string, std::string>> items) { return {std::move(items)}; }

inline std::string lj(const std::string& table, const std::string& alias, const std::string& on) {
  return "LEFT JOIN public." + table + " " + alias + " ON " + on;
}

inline Ordered<std::string> org_joins_plain() {
  return joins({
      {"und", lj("tb_dim_unidade_saude", "und", "und.co_seq_dim_unidade_saude = fai.co_dim_unidade_saude")},
      {"eqp", lj("tb_dim_equipe", "eqp", "eqp.co_seq_dim_equipe = fai.co_dim_equipe")},
      {"prof", lj("tb_dim_profissional", "prof", "prof.co_seq_dim_profissional = fai.co_dim_profissional")},
      {"cbo", lj("tb_dim_cbo", "cbo", "cbo.co_seq_dim_cbo = fai.co_dim_cbo")},
  });
}

inline std::string tmp_join() { return lj("tb_dim_tempo", "tmp", "tmp.co_seq_dim_tempo = fai.co_dim_tempo"); }
inline std::string tur_join(const std::string& a = "fai") {
  return lj("tb_dim_turno", "tur", "tur.co_seq_dim_turno = " + a + ".co_dim_turno");
}
inline std::string loc_join(const std::string& a = "fai") {
  return lj("tb_dim_local_atendimento", "loc", "loc.co_seq_dim_local_atendimento = " + a + ".co_dim_local_atendimento");
}
inline std::string tpa_join() {
  return lj("tb_dim_tipo_atendimento", "tpa", "tpa.co_seq_dim_tipo_atendimento = fai.co_dim_tipo_atendimento");
}
inline std::string org_join() {
  return lj("tb_dim_tipo_origem_dado_transp", "org",
            "org.co_seq_dim_tp_orgm_dado_transp = fai.co_dim_tipo_origem_dado_transp");
}

inline Ordered<Dimension> dims(std::vector<std::pair<std::string, Dimension>> items) { return {std::move(items)}; }

inline Ordered<Dimension> compose(std::initializer_list<const Ordered<Dimension>*> parts) {
  Ordered<Dimension> out;
  for (const auto* p : parts) out.merge(*p);
  return out;
}

// The view families defined outside catalogue.cpp.
ViewDef auditoria_pec();
ViewDef atendimento_domiciliar();
ViewDef odontologico();
ViewDef atividade_coletiva();
ViewDef pse();

}  // namespace quorvel::analytics::catalogue_parts
