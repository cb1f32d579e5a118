/*
 * Builds one SQL statement that reads a page of citizens with their registration, household, unit,
 * team and yearly activity counts, and supplies the values it binds. The text is assembled once
 * and reused, so what changes from page to page travels only through the six parameters. Paging
 * goes by citizen key: a caller passes the last key it has seen, and each result row carries the
 * page size and the key to continue from. The placeholders in the text and the order of the
 * parameter list form one contract and must change together.
 */
#include "indicators/dispatch/cad_acomp_query.hpp"

namespace quorvel::indicators {

namespace {

// One count of the page's citizen facts over the twelve months that end on
// the quadrimestre's last day (its first day excluded).
std::string one_year_count(const std::string& name, const std::string& table, bool own_form_only) {
  // The lower bound is exclusive and the upper one inclusive: with $5 = 100 and $4 = 465, key 100
  // is left out and keys 101 to 465 count. Limiting the scan to fat_cidadao keeps the count to the
  // page's citizens.
  std::string sql = name + " AS (SELECT x.co_fat_cidadao_pec AS k, COUNT(*) AS n FROM " + table +
                    " x WHERE x.co_fat_cidadao_pec IN (SELECT co_seq_fat_cidadao_pec FROM fat_cidadao)"
                    " AND x.co_dim_tempo > $5::BIGINT AND x.co_dim_tempo <= $4::BIGINT";
  // Drops rows whose form uuid also appears among the individual attendances, so one form does not
  // add to both this count and c_fai. The lookup has no date limit, and a row with a null uuid
  // matches nothing and is kept.
  if (own_form_only)
    sql += " AND NOT EXISTS (SELECT 1 FROM tb_fat_atendimento_individual a WHERE a.nu_uuid_ficha = x.nu_uuid_ficha)";
  // Grouping gives at most one row per citizen fact, so joining the seven counts later cannot
  // multiply rows. A fact with no activity has no group, and its count reaches the result as NULL,
  // not 0.
  return sql + " GROUP BY x.co_fat_cidadao_pec)";
}

// The flags below are SQL fragments pasted into several places of the final select, so a flag
// column, the eligibility test and the reason text share one definition. Each fragment relies on
// the aliases ci, dom, uv, ev and f of the dados step, and yields true or false, never NULL;
// otherwise a NOT around it would turn eligibility into NULL.
std::string build_sql() {
  // ci comes from a left join, so its key is NULL when the citizen fact has no usable
  // registration.
  const std::string found = "(ci.co_seq_fat_cad_individual IS NOT NULL)";
  // Case and outer spaces are ignored, so ' fa ' counts as 'FA'; a null micro area gives false.
  const std::string fora = "(" + found + " AND COALESCE(UPPER(BTRIM(ci.nu_micro_area)) = 'FA', FALSE))";
  // The COALESCE is needed although cad_dom_latest already replaces nulls: with no household row
  // joined, st_mudou is NULL again.
  const std::string mudou = "(" + found + " AND COALESCE(dom.st_mudou, 0) = 1)";
  // Both joins must hit: the unit has to pass the municipality filter on $6 and the team has to be
  // active with nu_ms '70' or '76'.
  const std::string vinculado = "(ev.co_seq_dim_equipe IS NOT NULL AND uv.co_seq_dim_unidade_saude IS NOT NULL)";
  // fat_cidadao casts the column to text, so a boolean true arrives as 'true' and matches 'TRUE'
  // after UPPER. A citizen without a fact row counts as not deceased.
  const std::string obito = "(UPPER(BTRIM(COALESCE(f.st_faleceu, ''))) IN ('1', 'S', 'SIM', 'TRUE', 'T'))";
  // False both when no registration was found and when the exit type is null or other than 3, so
  // its negation gives the first ineligibility reason in all these cases.
  const std::string sem_saida = "(" + found + " AND COALESCE(ci.co_dim_tipo_saida_cadastro = 3, FALSE))";
  // Registrations are filtered by period, activity and document format before ranking, so an older
  // usable one wins over a newer rejected one. The household is looked up through the responsible
  // person's key, and responsaveis_dom must pick that key by the same rule as the later join.
  // After $1 = 10, a page holding citizens 11 and 15 returns next_last_id 15. The final left join
  // keeps one row even when dados is empty: an empty page gives total_rows 0 and next_last_id
  // equal to $1. total_rows counts citizens, not result rows, since a citizen may have several
  // facts or be filtered out.
  return
      "WITH cidadao AS ("
      " SELECT co_seq_cidadao, nu_cpf, nu_cns, nu_nis_pis_pasep, no_cidadao FROM tb_cidadao"
      " WHERE co_seq_cidadao > $1::BIGINT AND st_ativo = 1 AND st_ativo_para_exibicao = 1"
      " ORDER BY co_seq_cidadao LIMIT $2::BIGINT),"
      " page_info AS (SELECT COUNT(*)::INTEGER AS total_rows,"
      " COALESCE(MAX(co_seq_cidadao), $1::BIGINT)::BIGINT AS next_last_id FROM cidadao),"
      " fat_cidadao AS ("
      " SELECT f.co_cidadao, f.co_seq_fat_cidadao_pec, f.nu_cns, f.nu_cpf_cidadao,"
      " COALESCE(f.st_faleceu::TEXT, '') AS st_faleceu FROM tb_fat_cidadao_pec f"
      " WHERE f.co_cidadao IN (SELECT co_seq_cidadao FROM cidadao)),"
      " beneficio_por_cidadao AS ("
      " SELECT DISTINCT c.co_seq_cidadao FROM cidadao c"
      " CROSS JOIN LATERAL (VALUES (c.nu_cpf), (c.nu_cns), (c.nu_nis_pis_pasep)) AS d(documento)"
      " WHERE d.documento IS NOT NULL AND EXISTS (SELECT 1 FROM tb_cidadao_bolsa_familia b"
      " JOIN tb_importacao_bolsa_familia i ON i.ds_vigencia = b.ds_vigencia AND i.st_vig_mais_recente_localidade = 1"
      " WHERE b.nu_documento = d.documento)),"
      " cad_individual_latest AS ("
      " SELECT * FROM (SELECT ci.st_responsavel_familiar, ci.nu_cpf_cidadao, ci.nu_cns::TEXT AS nu_cns_cidadao,"
      " ci.dt_nascimento, ci.st_recebe_beneficio AS beneficio_fci, ci.co_dim_tipo_saida_cadastro,"
      " ci.co_seq_fat_cad_individual, ci.co_fat_cidadao_pec, ci.nu_micro_area, ci.co_fat_cidadao_pec_responsvl,"
      " ci.co_dim_unidade_saude, ci.co_dim_equipe, ci.co_dim_tempo,"
      " ROW_NUMBER() OVER (PARTITION BY ci.co_fat_cidadao_pec ORDER BY ci.co_seq_fat_cad_individual DESC) AS rn"
      " FROM tb_fat_cad_individual ci"
      " WHERE ci.co_fat_cidadao_pec IN (SELECT co_seq_fat_cidadao_pec FROM fat_cidadao)"
      " AND ci.co_dim_tempo <= $4::BIGINT AND ci.co_dim_tempo_validade >= $3::BIGINT AND ci.st_ficha_inativa = 0"
      " AND (COALESCE(ci.nu_cns::TEXT, '') ~ '^[0-9]{15}$' OR COALESCE(ci.nu_cpf_cidadao, '') ~ '^[0-9]{11}$')) r"
      " WHERE r.rn = 1),"
      " cad_individual AS ("
      " SELECT l.*, t.dt_registro AS dt_fci FROM cad_individual_latest l"
      " LEFT JOIN tb_dim_tempo t ON t.co_seq_dim_tempo = l.co_dim_tempo),"
      " responsaveis_dom AS ("
      " SELECT DISTINCT k FROM (SELECT CASE WHEN st_responsavel_familiar = 1 THEN co_fat_cidadao_pec"
      " ELSE co_fat_cidadao_pec_responsvl END AS k FROM cad_individual_latest"
      " WHERE st_responsavel_familiar = 1 OR COALESCE(st_responsavel_familiar, 0) = 0) s WHERE k IS NOT NULL),"
      " cad_dom_latest AS ("
      " SELECT * FROM (SELECT fam.co_fat_cidadao_pec, fam.nu_cpf_responsavel, fam.nu_cns_responsavel::TEXT AS"
      " nu_cns_responsavel, COALESCE(fam.st_mudou, 0) AS st_mudou, t.dt_registro AS dt_fcdt,"
      " ROW_NUMBER() OVER (PARTITION BY fam.co_fat_cidadao_pec ORDER BY dom.co_seq_fat_cad_domiciliar DESC,"
      " fam.co_seq_fat_cad_dom_familia DESC) AS rn"
      " FROM tb_fat_cad_dom_familia fam"
      " JOIN tb_fat_cad_domiciliar dom ON fam.co_fat_cad_domiciliar = dom.co_seq_fat_cad_domiciliar"
      " LEFT JOIN tb_dim_tempo t ON t.co_seq_dim_tempo = dom.co_dim_tempo"
      " WHERE fam.co_fat_cidadao_pec IN (SELECT k FROM responsaveis_dom)"
      " AND dom.co_dim_tempo <= $4::BIGINT AND dom.co_dim_tempo_validade >= $3::BIGINT) r WHERE r.rn = 1),"
      " unidade_valida AS ("
      " SELECT du.co_seq_dim_unidade_saude, du.nu_cnes, du.no_unidade_saude FROM tb_dim_unidade_saude du"
      " WHERE du.st_registro_valido = 1 AND EXISTS (SELECT 1 FROM tb_unidade_saude us"
      " JOIN tb_localidade lo ON lo.co_localidade = us.co_localidade_endereco"
      " WHERE us.nu_cnes::TEXT = du.nu_cnes::TEXT AND lo.co_ibge::TEXT = $6::TEXT)),"
      " equipe_valida AS ("
      " SELECT DISTINCT ON (de.co_seq_dim_equipe) e.nu_ine, e.no_equipe, te.sg_tipo_equipe, te.nu_ms,"
      " de.co_seq_dim_equipe FROM tb_equipe e"
      " LEFT JOIN tb_tipo_equipe te ON e.tp_equipe = te.co_seq_tipo_equipe"
      " LEFT JOIN tb_dim_equipe de ON de.nu_ine = e.nu_ine"
      " WHERE e.st_ativo = 1 AND te.nu_ms IN ('70', '76') AND de.co_seq_dim_equipe IS NOT NULL"
      " ORDER BY de.co_seq_dim_equipe, e.co_seq_equipe DESC), " +
      one_year_count("c_fai", "tb_fat_atendimento_individual", false) + ", " +
      one_year_count("c_fv", "tb_fat_vacinacao", false) + ", " +
      one_year_count("c_fp", "tb_fat_proced_atend", true) + ", " +
      one_year_count("c_fao", "tb_fat_atendimento_odonto", false) + ", " +
      one_year_count("c_fvdt", "tb_fat_visita_domiciliar", false) + ", " +
      one_year_count("c_fac", "tb_fat_atvdd_coletiva_part", false) + ", " +
      one_year_count("c_mca", "tb_fat_marca_consumo_alimnt", true) +
      ", dados AS ("
      " SELECT CASE WHEN b.co_seq_cidadao IS NOT NULL OR ci.beneficio_fci = 1 THEN 1 ELSE 0 END AS st_recebe_beneficio,"
      " c.co_seq_cidadao, c.nu_cpf, c.nu_cns, c.nu_nis_pis_pasep, c.no_cidadao,"
      " ci.st_responsavel_familiar, ci.nu_cpf_cidadao, ci.nu_cns_cidadao, ci.dt_nascimento, ci.beneficio_fci,"
      " ci.co_dim_tipo_saida_cadastro, ci.co_seq_fat_cad_individual,"
      // A fact without a registration keeps its own key, so each citizen fact is one row.
      " COALESCE(ci.co_fat_cidadao_pec, f.co_seq_fat_cidadao_pec) AS co_fat_cidadao_pec,"
      " ci.nu_micro_area, ci.co_fat_cidadao_pec_responsvl, ci.co_dim_unidade_saude, ci.co_dim_equipe, ci.co_dim_tempo,"
      " ci.dt_fci, dom.nu_cpf_responsavel, dom.nu_cns_responsavel, dom.st_mudou, dom.dt_fcdt,"
      " uv.co_seq_dim_unidade_saude, uv.nu_cnes, uv.no_unidade_saude,"
      " ev.nu_ine, ev.no_equipe, ev.sg_tipo_equipe, ev.nu_ms, ev.co_seq_dim_equipe, " +
      found + " AS tem_cadastro_individual, " + sem_saida + " AS cadastro_sem_saida, " + vinculado +
      " AS vinculado_equipe_valida, " + fora + " AS fora_area, " + mudou + " AS mudou_territorio, " + obito +
      " AS obito, (" + sem_saida + " AND NOT " + fora + " AND " + vinculado +
      " AND COALESCE(dom.st_mudou, 0) = 0 AND NOT " + obito + ") AS elegivel_indicador,"
      " NULLIF(CONCAT_WS('; ',"
      " CASE WHEN NOT " + sem_saida + " THEN 'Sem cadastro individual válido no quadrimestre' END,"
      " CASE WHEN " + mudou + " THEN 'Mudança de território' END,"
      " CASE WHEN " + fora + " THEN 'Fora de área' END,"
      " CASE WHEN " + found + " AND NOT " + vinculado + " THEN 'Sem vínculo com eSF/eAP válida' END,"
      " CASE WHEN " + obito + " THEN 'Óbito' END), '') AS motivo_inelegibilidade,"
      " c_fai.n AS count_fai, c_fv.n AS count_fv, c_fp.n AS count_fp, c_fao.n AS count_fao,"
      " c_fvdt.n AS count_fvdt, c_fac.n AS count_fac, c_mca.n AS count_mca"
      " FROM cidadao c"
      " LEFT JOIN beneficio_por_cidadao b ON b.co_seq_cidadao = c.co_seq_cidadao"
      " LEFT JOIN fat_cidadao f ON f.co_cidadao = c.co_seq_cidadao"
      " LEFT JOIN cad_individual ci ON ci.co_fat_cidadao_pec = f.co_seq_fat_cidadao_pec"
      " LEFT JOIN cad_dom_latest dom ON dom.co_fat_cidadao_pec = CASE WHEN ci.st_responsavel_familiar = 1"
      " THEN ci.co_fat_cidadao_pec ELSE ci.co_fat_cidadao_pec_responsvl END"
      " LEFT JOIN unidade_valida uv ON uv.co_seq_dim_unidade_saude = ci.co_dim_unidade_saude"
      " LEFT JOIN equipe_valida ev ON ev.co_seq_dim_equipe = ci.co_dim_equipe"
      " LEFT JOIN c_fai ON c_fai.k = f.co_seq_fat_cidadao_pec"
      " LEFT JOIN c_fv ON c_fv.k = f.co_seq_fat_cidadao_pec"
      " LEFT JOIN c_fp ON c_fp.k = f.co_seq_fat_cidadao_pec"
      " LEFT JOIN c_fao ON c_fao.k = f.co_seq_fat_cidadao_pec"
      " LEFT JOIN c_fvdt ON c_fvdt.k = f.co_seq_fat_cidadao_pec"
      " LEFT JOIN c_fac ON c_fac.k = f.co_seq_fat_cidadao_pec"
      " LEFT JOIN c_mca ON c_mca.k = f.co_seq_fat_cidadao_pec"
      " WHERE ci.st_responsavel_familiar IN (0, 1) OR ci.st_responsavel_familiar IS NULL)"
      " SELECT p.total_rows, p.next_last_id, d.* FROM page_info p LEFT JOIN dados d ON TRUE"
      " ORDER BY d.co_seq_cidadao NULLS LAST, d.co_fat_cidadao_pec NULLS LAST";
}

}  // namespace

// Returns a reference to a function-local static, which stays valid until program exit and is
// initialised only once even under concurrent first calls.
const std::string& cad_acomp_page_sql() {
  static const std::string sql = build_sql();
  return sql;
}

// The position in this list is the placeholder number: last_id is $1, limit $2, the quadrimestre's
// start $3 and end $4, the year's excluded lower bound $5, and co_ibge $6. Swapping two of the
// numbers would still run but select the wrong rows. The casts match the BIGINT placeholders,
// while co_ibge is compared as text.
db::Params cad_acomp_page_params(const CadAcompPageArgs& a) {
  return {static_cast<long long>(a.last_id),        static_cast<long long>(a.limit),
          static_cast<long long>(a.start_quad_raw), static_cast<long long>(a.end_quad_raw),
          static_cast<long long>(a.one_year_ago_raw), a.co_ibge};
}

}  // namespace quorvel::indicators
