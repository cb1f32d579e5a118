/*
 * Assembles the SQL text of a chain of CTEs that reduces pregnancy problems to one row per citizen
 * and date of last menstrual period; nothing is executed here. Citizens with a pregnancy problem
 * come first, then their problems with a derived dt_dum, then the episodes that have a pre-natal
 * record. Problems without such a record are tied to the episode they fall in, and the last CTE
 * removes duplicates. The text is cut into pieces around the problem test, which is inserted
 * twice, and the __REF__ marks are replaced at the end.
 */
#include "indicators/c1_c3/pregnancy.hpp"

#include <stdexcept>

namespace quorvel::indicators {

namespace {

// The pregnancy problems: a prenatal CIAP or CID code (CID by prefix).
constexpr const char* kPregnancyProblem =
    "t3.co_ciap IN ('W03', 'W78', 'W79', 'W81', 'W84', 'W85', 'ABP001')\n"
    "            OR t4.nu_cid10 ~ '^(O1[0-6]|O2[0-6]|O2[8-9]|O3[0-6]|O40|O41|O43|O44|O46|O47|O48|O752|O753|O98|O99[0-7]|"
    "Z321|Z33|Z34|Z35|Z36|Z640)'";

// Only the citizens with a pregnancy problem are aggregated: their
// registrations are all the statement joins to, and grouping every citizen
// of the municipality cost more than the rest of the page.
constexpr const char* kCanonicalCitizens = R"SQL(
c3_cadastros AS (
    SELECT c.co_seq_cidadao AS co_cidadao,
           c.no_cidadao,
           c.nu_cpf AS nu_cpf_cidadao,
           c.nu_cns AS nu_cns_cidadao,
           c.dt_nascimento,
           MAX(f.co_seq_fat_cidadao_pec) AS co_fat_cidadao_pec,
           MAX(f.co_seq_fat_cidadao_pec) AS co_seq_fat_cidadao_pec,
           ARRAY_AGG(f.co_seq_fat_cidadao_pec::BIGINT ORDER BY f.co_seq_fat_cidadao_pec) AS co_fat_cidadao_pec_ids,
           CASE WHEN BOOL_OR(UPPER(COALESCE(f.st_faleceu::TEXT, '')) IN ('1', 'S', 'SIM', 'TRUE', 'T'))
                THEN '1' ELSE '0' END AS st_faleceu
      FROM public.tb_cidadao c
      JOIN public.tb_fat_cidadao_pec f ON f.co_cidadao = c.co_seq_cidadao
     WHERE c.st_ativo = 1 AND c.st_ativo_para_exibicao = 1
       AND c.co_seq_cidadao IN (
        SELECT pront.co_cidadao
          FROM public.tb_problema t1
          JOIN public.tb_prontuario pront ON pront.co_seq_prontuario = t1.co_prontuario
          LEFT JOIN public.tb_ciap t3 ON t3.co_seq_ciap = t1.co_ciap
          LEFT JOIN public.tb_cid10 t4 ON t4.co_cid10 = t1.co_cid10
         WHERE )SQL";
// The leading bracket closes the IN subquery left open by kCanonicalCitizens. dt_dum is the
// pre-natal record's date, else the attendance's, else the outcome less 294 days. The attendance's
// is the latest typed date that is not after the problem's anchor (its start, else the outcome,
// its end or the reference date) and at most 336 days before it: a problem started on 2024-06-01
// accepts 2024-01-01, 152 days earlier, but not 2023-06-01, 366 days earlier.
constexpr const char* kCanonicalProblems = R"SQL()
     GROUP BY c.co_seq_cidadao, c.no_cidadao, c.nu_cpf, c.nu_cns, c.dt_nascimento
),
c3_problemas_gestacionais AS (
    SELECT s.*,
           COALESCE(s.dt_ultima_menstruacao, s.dum_atendimento, s.dt_desfecho - 294) AS dt_dum
      FROM (
        SELECT t1.co_seq_problema AS order_by,
               cad.co_cidadao, cad.no_cidadao, cad.nu_cpf_cidadao, cad.nu_cns_cidadao, cad.dt_nascimento,
               cad.co_fat_cidadao_pec, cad.co_seq_fat_cidadao_pec, cad.co_fat_cidadao_pec_ids, cad.st_faleceu,
               pn.co_seq_pre_natal,
               pn.dt_ultima_menstruacao::DATE AS dt_ultima_menstruacao,
               pn.dt_desfecho::DATE AS dt_desfecho,
               pe.dt_inicio_problema,
               pe.dt_fim_problema,
               (SELECT MAX(opg.dt_fai_dum::DATE)
                  FROM public.tb_fat_rel_op_gestante opg
                 WHERE opg.co_fat_cidadao_pec = ANY(cad.co_fat_cidadao_pec_ids)
                   AND opg.dt_fai_dum IS NOT NULL
                   AND opg.dt_fai_dum::DATE <= __REF__
                   AND opg.dt_fai_dum::DATE <= COALESCE(pe.dt_inicio_problema, pn.dt_desfecho::DATE,
                                                        pe.dt_fim_problema, __REF__)
                   AND COALESCE(pe.dt_inicio_problema, pn.dt_desfecho::DATE, pe.dt_fim_problema, __REF__)
                       <= opg.dt_fai_dum::DATE + 336) AS dum_atendimento
          FROM public.tb_problema t1
          JOIN public.tb_prontuario pront ON pront.co_seq_prontuario = t1.co_prontuario
          JOIN c3_cadastros cad ON cad.co_cidadao = pront.co_cidadao
          LEFT JOIN public.tb_pre_natal pn ON pn.co_problema = t1.co_seq_problema
          LEFT JOIN public.tb_ciap t3 ON t3.co_seq_ciap = t1.co_ciap
          LEFT JOIN public.tb_cid10 t4 ON t4.co_cid10 = t1.co_cid10
          LEFT JOIN public.tb_problema_evolucao pe ON pe.co_seq_problema_evolucao = t1.co_ultimo_problema_evolucao
         WHERE )SQL";
// An episode runs from dt_dum to the outcome or, without one, 294 days on: 2024-01-01 gives
// 2024-10-21. A problem without a pre-natal record that started on 2024-03-05 takes that episode's
// dt_dum, so the final DISTINCT ON merges the two. In the sort keys false comes before true, hence
// a row with a recorded outcome wins, and an episode holding the problem's start beats one holding
// just its end. NULLS LAST is needed because PostgreSQL puts nulls first in a descending sort,
// which would prefer rows without a pre-natal record.
constexpr const char* kCanonicalEpisodes = R"SQL(
      ) s
),
c3_episodios_pre_natal AS (
    SELECT DISTINCT ON (co_cidadao, dt_dum)
           co_cidadao, dt_dum, dt_desfecho, co_seq_pre_natal,
           COALESCE(dt_desfecho, dt_dum + 294) AS dt_parto
      FROM c3_problemas_gestacionais
     WHERE co_seq_pre_natal IS NOT NULL AND dt_dum IS NOT NULL
     ORDER BY co_cidadao, dt_dum, (dt_desfecho IS NULL), co_seq_pre_natal DESC
),
c3_episodio_do_problema AS (
    SELECT DISTINCT ON (p.order_by) p.order_by, e.co_cidadao, e.dt_dum, e.dt_desfecho
      FROM c3_problemas_gestacionais p
      JOIN c3_episodios_pre_natal e ON e.co_cidadao = p.co_cidadao
     WHERE p.co_seq_pre_natal IS NULL
       AND (p.dt_inicio_problema BETWEEN e.dt_dum AND e.dt_parto
            OR p.dt_fim_problema BETWEEN e.dt_dum AND e.dt_parto)
     ORDER BY p.order_by, (p.dt_inicio_problema BETWEEN e.dt_dum AND e.dt_parto) IS NOT TRUE,
              (e.dt_desfecho IS NULL), e.dt_dum DESC, e.co_seq_pre_natal DESC
),
c3_problemas_vinculados AS (
    SELECT p.order_by, p.co_cidadao, p.no_cidadao, p.nu_cpf_cidadao, p.nu_cns_cidadao, p.dt_nascimento,
           p.co_fat_cidadao_pec, p.co_seq_fat_cidadao_pec, p.co_fat_cidadao_pec_ids, p.st_faleceu,
           p.co_seq_pre_natal,
           CASE WHEN p.co_seq_pre_natal IS NULL AND ep.co_cidadao IS NOT NULL THEN ep.dt_dum ELSE p.dt_dum END AS dt_dum,
           CASE WHEN p.co_seq_pre_natal IS NULL AND ep.dt_desfecho IS NOT NULL THEN ep.dt_desfecho
                ELSE p.dt_desfecho END AS dt_desfecho
      FROM c3_problemas_gestacionais p
      LEFT JOIN c3_episodio_do_problema ep ON p.co_seq_pre_natal IS NULL AND ep.order_by = p.order_by
),
c3_gestacoes_canonicas AS (
    SELECT DISTINCT ON (co_cidadao, dt_dum)
           order_by, co_cidadao, no_cidadao, nu_cpf_cidadao, nu_cns_cidadao, dt_nascimento,
           co_fat_cidadao_pec, co_seq_fat_cidadao_pec, co_fat_cidadao_pec_ids, st_faleceu,
           dt_dum,
           COALESCE(dt_desfecho, dt_dum + 294) AS dt_parto,
           (dt_desfecho IS NULL) AS fim_gestacao_estimado
      FROM c3_problemas_vinculados
     WHERE dt_dum IS NOT NULL AND dt_dum <= __REF__
     ORDER BY co_cidadao, dt_dum, (dt_desfecho IS NULL), co_seq_pre_natal DESC NULLS LAST, order_by DESC
)
)SQL";

}  // namespace

std::string sql_gestacoes_canonicas(const std::string& data_referencia_sql) {
  // The text is pasted into the statement as it stands, so it is limited to these two
  // placeholders; the caller must bind the date under the name it chose.
  if (data_referencia_sql != "%(endQuad)s::DATE" && data_referencia_sql != "%(data_corte)s::DATE")
    throw std::invalid_argument("Data de referencia invalida.");
  // kPregnancyProblem is a bare A OR B. It works without brackets because it is the whole WHERE
  // condition in both places; a further AND beside it would bind to one half of the test.
  std::string out = std::string(kCanonicalCitizens) + kPregnancyProblem + kCanonicalProblems + kPregnancyProblem +
                    kCanonicalEpisodes;
  const std::string marker = "__REF__";
  // The search resumes after the inserted text. The four marks, three in the problems piece and
  // one in the last, take the same placeholder, so the whole list is seen as of one date.
  for (std::size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at))
    out.replace(at, marker.size(), data_referencia_sql), at += data_referencia_sql.size();
  return out;
}

}  // namespace quorvel::indicators
