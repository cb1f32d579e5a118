/*
 * Answers whether a profile earns Component II and whether it predates its own value table, and
 * writes an operator's modality choice for a team. Both writing functions refuse bad input first,
 * then store the choice, and clear the team's calculation exclusion last, so a refusal leaves that
 * flag untouched. They differ in where the choice goes: one upserts a table row itself, the other
 * hands it to the teams answer service.
 */
#include "funding/team_profiles.hpp"

#include <algorithm>
#include <vector>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "funding/base_forms.hpp"
#include "funding/exclusions.hpp"
#include "funding/periods.hpp"
#include "funding/value_tables.hpp"
#include "teams/profile_snapshot.hpp"
#include "teams/questionnaire.hpp"

namespace quorvel::funding {

// Needs both a profile flagged for the component and a listed group: esf_40 under esf_eap passes,
// while esf_40 under ecr or an unknown profile does not.
bool finance_pays_component_ii(std::string_view profile_key, std::string_view group) {
  const ProfileRecord* profile = finance_profile(profile_key);
  return profile && profile->component_ii &&
         std::find(GRUPOS_COM_COMPONENTE_II.begin(), GRUPOS_COM_COMPONENTE_II.end(), group) !=
             GRUPOS_COM_COMPONENTE_II.end();
}

// Compares YYYYMM texts, whose alphabetical order is also date order: with the 202405 table in
// force, ecr_i (202508) gives true. Unknown profiles and those without a start month give false.
bool finance_perfil_sem_vigencia(const Json& profile_key, const Json& competencia) {
  const ProfileRecord* profile = finance_profile(common::to_text(profile_key));
  if (!profile || profile->desde.empty()) return false;
  return finance_qualidade_vigente(competencia).desde < profile->desde;
}

Json finance_save_enquadramento(const Json& base, const Json& nu_ine, const Json& profile_key, const Json& group,
                                const Json& no_equipe, const Json& usuario) {
  const std::string plain = plain_form(base);
  const std::string ine = common::strip(common::to_text(nu_ine));
  const std::string key = common::strip(common::to_text(profile_key));
  if (plain.empty() || ine.empty()) throw common::InvalidValue("Base ou INE não informado.");
  if (!key.empty() && !finance_profile(key)) throw common::InvalidValue("Modalidade inválida.");
  if (teams::confirmado_pelo_operador(key))
    throw common::InvalidValue("Esta modalidade exige a confirmação de perfil na coluna Modalidade do Financiamento APS.");
  db::cursor(true, [&](db::Cursor& cur) {
    // The row lock makes concurrent saves for one client wait for each other until the transaction
    // ends, and the same read proves that the client exists.
    cur.execute("SELECT base FROM public.cd_clientes WHERE base = $1 LIMIT 1 FOR UPDATE", {plain});
    if (!cur.fetchone()) throw common::InvalidValue("Cliente não encontrado.");
    // Must come before the delete or upsert below, while the team's earlier choice is still the
    // stored one.
    teams::preservar_publicados(cur, plain);
    // Removing a choice that was not stored is no error. The return leaves only the lambda, so the
    // exclusion flag is still cleared afterwards.
    if (key.empty()) {
      cur.execute("DELETE FROM public.orvalis_360_equipe_enquadramento WHERE base = $1 AND nu_ine = $2", {plain, ine});
      return;
    }
    cur.execute(
        "INSERT INTO public.orvalis_360_equipe_enquadramento"
        " (base, nu_ine, grupo, profile_key, no_equipe, definido_por, updated_at)"
        " VALUES ($1, $2, $3, $4, $5, $6, NOW())"
        " ON CONFLICT (base, nu_ine) DO UPDATE SET grupo = EXCLUDED.grupo, profile_key = EXCLUDED.profile_key,"
        " no_equipe = EXCLUDED.no_equipe, definido_por = EXCLUDED.definido_por, updated_at = NOW()",
        {plain, ine, common::to_text(group), key, common::to_text(no_equipe), common::to_text(usuario)});
  });
  return finance_set_calculation_excluded(base, ine, false);
}

Json finance_confirm_profile(const Json& base, const Json& ine, const Json& profile_key,
                             const std::optional<Json>& allowed_ines) {
  const std::string key = common::strip(common::to_text(profile_key));
  if (key == FINANCE_NAO_CALCULAR) return finance_set_calculation_excluded(base, ine, true, allowed_ines);
  if (key.empty()) throw common::InvalidValue("Escolha a modalidade da equipe.");
  // Stays unset when the caller gave no restriction, which differs from an empty list: a null or
  // scalar restriction becomes an empty list. Iterating an object yields its values, not its keys.
  std::optional<std::vector<std::string>> allowed;
  if (allowed_ines) {
    allowed.emplace();
    if (allowed_ines->is_array() || allowed_ines->is_object()) {
      for (const auto& item : *allowed_ines) allowed->push_back(common::strip(common::to_text(item)));
    }
  }
  // Runs before the flag changes, so an exception here leaves the exclusion as it was.
  Json result = teams::responder(base, ine, profile_key, allowed);
  const Json flag = finance_set_calculation_excluded(base, ine, false, allowed_ines);
  // On a shared name, the exclusion record's value replaces the answer's.
  for (const auto& [name, value] : flag.items()) result[name] = value;
  return result;
}

}  // namespace quorvel::funding
