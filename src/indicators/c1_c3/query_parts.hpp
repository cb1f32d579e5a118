// The pieces the PEC statements of C1 to C3 and of the integral follow-up
// are composed of: the municipality's units, the valid teams, the
// occupation groups, the registration and household lookups with the
// eligibility flags, the collective-activity participations and the code
// patterns of the pregnancy evidence. Every piece is fixed text or is
// composed only from the callers' own fixed expressions.
#pragma once

#include <string>

namespace quorvel::indicators::query_parts {

inline constexpr const char* kUnidadesMunicipio = R"SQL(
unidades_municipio AS (
    SELECT dus.co_seq_dim_unidade_saude
      FROM public.tb_dim_unidade_saude dus
     WHERE dus.nu_cnes::TEXT IN (
        SELECT us.nu_cnes::TEXT
          FROM public.tb_unidade_saude us
          JOIN public.tb_localidade l ON l.co_localidade = us.co_localidade_endereco
         WHERE LEFT(l.co_ibge::TEXT, 6) = LEFT(%(co_ibge)s::TEXT, 6))
))SQL";
inline constexpr const char* kCboGrupos = R"SQL(
cbo_grupos AS (
    SELECT c.co_seq_dim_cbo,
           (c.nu_cbo ~ '^(2251|2252|2253|2231|2235)') AS medico_enfermeiro,
           (c.nu_cbo ~ '^(322255|515105)') AS tacs_acs,
           (c.nu_cbo ~ '^(2232|3224)') AS saude_bucal,
           (c.nu_cbo ~ '^(2251|2252|2253|2231|2235|2232|2234|2236|2237|2238|2239|2241|3222|3224)') AS procedimento_pa,
           (c.nu_cbo ~ '^(2251|2252|2253|2231|2235|2232|2234|2236|2237|2238|2239|2241|3222|515105)') AS antropometria,
           (c.nu_cbo ~ '^(2251|2252|2253|2231|2235|2234)') AS exames_c3
      FROM public.tb_dim_cbo c
     WHERE c.nu_cbo IS NOT NULL
))SQL";
inline constexpr const char* kCiapExclusao = "'\\|(W82|W83)\\|'";
inline constexpr const char* kProcSifilis = "'\\|(0214010074|0214010082|0214010252|0202031098|0202031110|0202031179)\\|'";
inline constexpr const char* kProcHiv =
    "'\\|(0214010040|0214010279|0214010058|0213010780|0213010500|0202030300|0202030318)\\|'";
inline constexpr const char* kProcHbv = "'\\|(0214010104|0214010236|0202030784|0202030970|0213010208)\\|'";
inline constexpr const char* kProcHcv = "'\\|(0214010090|0214010309|0202030059|0202030679)\\|'";
inline constexpr const char* kProcAntropometria = "'\\|(0101040024|0301010269|0301010277|0101040083|0101040075)\\|'";

// Active eSF and eAP teams (PEC type 70 or 76) with their dimension key;
// with `typed`, also the team's effective type.
std::string equipe_valida(bool typed);
// The latest identified registration valid between two day keys, its
// household, team and unit (aliases cad, dom, ev, us).
std::string registration_joins(const std::string& ids, const std::string& first, const std::string& last);
// Eligibility flags and reasons over registration_joins; `obito` is a
// boolean expression of the calling statement.
std::string eligibility_columns(const std::string& obito,
                                const std::string& no_registration_reason = "Sem cadastro individual válido na competência");
// The collective-activity participations of each person of `persons` (a
// relation with order_by, cns_t and cpf_t, aliased g) between two day-key
// expressions of g, with the person's order_by; one found by CNS and by CPF
// is one participation.
std::string participations(const std::string& persons, const std::string& from, const std::string& to);
// The childcare events of the `children` CTE between g.nasc_raw and the day
// key `last` (CTEs ev_fai, ev_proc, ev_fac and ev_vis: consultations,
// anthropometry and home visits per order_by).
std::string child_care_events(const std::string& children, const std::string& last);
// The child vaccine doses (CTEs vacinas, vacina_esquema, doses and ev_vac:
// pentavalent, polio, pneumococcal and MMR counts per order_by) of the
// `children` CTE, applied between g.nasc_raw and the day key `last`.
std::string child_vaccines(const std::string& children, const std::string& last);
// A day key column of an evidence table as the per-person lookups compare
// it: an expression, so that the person's index alone serves the lookup. On
// the page's estimates the planner otherwise combined it with the day index
// and read a whole window of the table for each person; the evidence CTEs are
// materialized for the same reason (each runs once per page, not once per
// row of a join that was estimated at one).
std::string person_day(const std::string& column);
std::string code_list(const std::string& alternatives);
const std::string& CIAP_PRENATAL();
const std::string& CIAP_PUERPERIO();
const std::string& CID_PRENATAL();
const std::string& CID_PUERPERIO();
const std::string& CID_EXCLUSAO();
// "COALESCE(column, '') ~ list".
std::string matches(const std::string& column, const std::string& list);

// How a C3 page statement reads its pregnancies and their evidence: the C3
// load page and the integral follow-up page of pregnancies differ only in
// these fields. Day keys are expressions over the evidence CTE's alias g.
struct C3Shape {
  // The CTE of the page's candidate pregnancies, and the conditions a
  // candidate must meet besides the page key (each followed by " AND ").
  std::string page_source = "c3_candidatas";
  std::string page_conditions;
  // order_by, co_fat_cidadao_pec and co_cidadao as BIGINT, the unit's CNES as text.
  bool typed_keys = false;
  std::string no_registration_reason = "Sem cadastro individual válido na competência";
  // Day keys of the registration window (over the page's alias tg).
  std::string registration_first, registration_last;
  // Further day keys of base_gestante, each written ",\n  expr AS name".
  std::string extra_keys;
  // The CTE whose pregnancies the evidence CTEs read.
  std::string evidence_source = "base_gestante";
  // Last day key of the gestation evidence.
  std::string gestation_end = "g.parto_raw";
  // Last day key of the individual attendances and home visits read.
  std::string read_end = "g.fim_raw";
  // Last day key of the procedures read.
  std::string procedure_read_end = "g.fim_raw";
  // Last day key of the first-trimester tests of the individual attendances.
  std::string attendance_t1_end = "g.t1_fim_raw";
  // Whether the dTpa identifier is compared with its blanks trimmed.
  bool trim_vaccine_code = false;
  // Name of the home-visit interval column; none when empty.
  std::string visit_interval_column;
};
// The CTEs target_ids and page_info: one keyset page of the candidates on
// order_by, and the page's size and last key.
std::string c3_keyset_page(const C3Shape& shape);
// The CTE base_gestante: the page's pregnancies (from target_ids) with
// their registration, eligibility and day keys.
std::string c3_base_gestante(const C3Shape& shape);
// The evidence CTEs ev_fai, ev_proc, ev_fac, ev_vis, ev_vac and ev_odonto.
std::string c3_evidence(const C3Shape& shape);
// The count columns over base_gestante b and the evidence CTEs, with the
// FROM clause that joins them.
std::string c3_counts(const C3Shape& shape);

}  // namespace quorvel::indicators::query_parts
