/*
 * Supplies the fixed indicator list of the overall score and the database side of its cache. The
 * list decides which control rows enter the signature and is also exported as JSON. A caller
 * computes the signature, compares it with the stored one to see whether the payload is still
 * current, and writes both back with the upsert. The advisory lock is a separate call, so a caller
 * that needs a build and its store to be one unit takes it first.
 */
#include "indicators/scores/overall_cache.hpp"

#include <cmath>

#include "indicators/engine/load_request.hpp"
#include "indicators/engine/schema.hpp"
#include "indicators/engine/team_scope.hpp"
#include "platform/digest.hpp"
#include "platform/json.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

// The maximum points add up to 10 in each group: cad_acomp alone, C1 to C7 (1+2+2+1+1+1+2), B1 to
// B6 (2+2+2+1+2+1) and M1 with M2 (6+4). Changing one value shifts its group's total. The keys
// must equal the report names in the control table, because the signature query selects by them.
const std::vector<GeralIndicador>& GERAL_INDICADORES() {
  static const std::vector<GeralIndicador> v = {
      {"cad_acomp", "Componente II - Vínculo e Acompanhamento Territorial",
       "Vínculo e Acompanhamento", 10},
      {"c1_mais_acesso", "C1 - Mais Acesso à APS", "C1 - Mais Acesso à APS", 1},
      {"c2_cuidado_infantil", "C2 - Cuidado no Desenvolvimento Infantil", "C2 - Cuidado no Desenvolvimento Infantil",
       2},
      {"c3_gestacao_puerperio", "C3 - Cuidado na Gestação e Puerpério", "C3 - Cuidado na Gestação e Puerpério", 2},
      {"c4_diabetes", "C4 - Cuidado da Pessoa com Diabetes", "C4 - Cuidado da Pessoa com Diabetes", 1},
      {"c5_hipertensao", "C5 - Cuidado da Pessoa com Hipertensão", "C5 - Cuidado da Pessoa com Hipertensão", 1},
      {"c6_pessoa_idosa", "C6 - Cuidado da Pessoa Idosa", "C6 - Cuidado da Pessoa Idosa", 1},
      {"c7_prevencao_cancer", "C7 - Prevenção do Câncer", "C7 - Prevenção do Câncer", 2},
      {"b1_primeira_consulta", "B1 - Primeira consulta odontologica programada",
       "B1 - Primeira consulta odontologica programada", 2},
      {"b2_tratamento_concluido", "B2 - Tratamento odontologico concluido", "B2 - Tratamento odontologico concluido",
       2},
      {"b3_taxa_exodontia", "B3 - Taxa de exodontias", "B3 - Taxa de exodontias", 2},
      {"b4_escovacao_supervisionada", "B4 - Escovacao supervisionada", "B4 - Escovacao supervisionada", 1},
      {"b5_procedimentos_preventivos", "B5 - Procedimentos odontologicos preventivos",
       "B5 - Procedimentos odontologicos preventivos", 2},
      {"b6_tratamento_restaurador", "B6 - Tratamento restaurador atraumatico",
       "B6 - Tratamento restaurador atraumatico", 1},
      {"m1_media_atendimentos", "M1 - Media de atendimentos por pessoa pela eMulti",
       "M1 - Media de atendimentos por pessoa pela eMulti", 6},
      {"m2_acoes_interprofissionais", "M2 - Ações interprofissionais realizadas pela eMulti",
       "M2 - Ações interprofissionais realizadas pela eMulti", 4},
  };
  return v;
}

// A report without a control row is simply absent from the object, so its first control row
// changes the signature and makes the stored payload stale. A change of rule version or population
// does the same, since both are members of the signature.
ordered_json orvalis_geral_cache_signature(db::Cursor& cur, const std::string& base, const std::string& quad,
                                           const ordered_json& populacao_ibge) {
  ensure_update_control_table(cur);
  std::vector<std::string> reports;
  for (const auto& i : GERAL_INDICADORES()) reports.push_back(i.key);
  cur.execute(
      "SELECT COALESCE(jsonb_object_agg(report, jsonb_build_object('status', status, 'last_success_at', "
      "last_success_at, 'updated_at', updated_at, 'rows_processed', rows_processed) ORDER BY report), "
      "'{}'::JSONB) AS assinatura FROM public.orvalis_360_controle WHERE base = $1 AND painel = 'orvalis_360' "
      "AND report = ANY($3::TEXT[]) AND quadrimestre = $2",
      {base, quad, pg_text_array(reports)});
  auto row = cur.fetchone();
  ordered_json out = row ? (*row)["assinatura"] : ordered_json::object();
  // The aggregate may arrive as JSON text instead of a parsed value. Text that cannot be parsed
  // counts as no controls.
  if (out.is_string()) out = json::parse_bounded(out.get<std::string>()).value_or(ordered_json::object());
  if (!out.is_object()) out = ordered_json::object();
  out["_versao_regra"] = GERAL_VERSAO_REGRA_ASSINATURA;
  long long pop = 0;
  // The population is reduced to a whole number so that 12345 and 12345.9 sign alike. Non-finite
  // floats are kept from the cast, which would be undefined for them, and count as 0, as do text
  // and null.
  if (populacao_ibge.is_number_integer()) pop = populacao_ibge.get<long long>();
  else if (populacao_ibge.is_number_float() && std::isfinite(populacao_ibge.get<double>()))
    pop = static_cast<long long>(std::trunc(populacao_ibge.get<double>()));
  out["_populacao_ibge"] = pop;
  return out;
}

// Stored text that does not parse, or a value that is not an object, is a mismatch and not an
// error.
bool orvalis_geral_cache_signature_matches(const ordered_json& stored, const ordered_json& computed) {
  ordered_json a = stored;
  if (a.is_string()) a = json::parse_bounded(a.get<std::string>()).value_or(ordered_json());
  if (!a.is_object() || !computed.is_object()) return false;
  // Unordered copies compare member by member whatever the key order.
  return nlohmann::json::parse(a.dump()) == nlohmann::json::parse(computed.dump());
}

// Blocks until the lock is free. The two-key form takes signed 32-bit integers, hence the signed
// CRC. Two bases with the same CRC would share a lock, which costs waiting but not correctness.
void lock_orvalis_geral_cache(db::Cursor& cur, const std::string& base) {
  cur.execute("SELECT pg_advisory_xact_lock($1::INTEGER, $2::INTEGER)",
              {SUSPENSION_LOCK_NAMESPACE, digest::crc32_signed(bare_base(base))});
}

void upsert_orvalis_geral_cache(db::Cursor& cur, const std::string& base, const std::string& quad,
                                const ordered_json& payload, const ordered_json& assinatura) {
  ensure_orvalis_geral_cache_table(cur);
  // Where this process may not change the schema, the write goes on only after the schema has been
  // required to be current.
  if (!db::schema_changes_allowed()) db::require_current_schema();
  // One row is kept per base and period. Payload and signature are replaced in the same statement,
  // so a reader cannot find a new payload beside an old signature.
  cur.execute(
      "INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload, assinatura, updated_at) "
      "VALUES ($1, $2, $3::JSONB, $4::JSONB, NOW()) ON CONFLICT (base, quadrimestre) DO UPDATE SET "
      "payload = EXCLUDED.payload, assinatura = EXCLUDED.assinatura, updated_at = NOW()",
      {base, quad, db::json_param(payload), db::json_param(assinatura)});
}

ordered_json geral_indicadores_config() {
  ordered_json out = ordered_json::array();
  for (const auto& i : GERAL_INDICADORES())
    out.push_back({{"key", i.key}, {"label", i.label}, {"full_label", i.full_label}, {"nota_max", i.nota_max}});
  return out;
}

}  // namespace quorvel::indicators
