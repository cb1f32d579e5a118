/*
 * Assembles, as text, the PostgreSQL statement that reads one indicator person by person.
 * sql_pessoas joins four pieces: the contact CTEs that give each person a single team (eq to
 * pessoa), the event CTEs (fai to ev_todos), the block of the chosen indicator and a closing
 * SELECT. Each piece reads CTEs of those before it, so their order is fixed. Every block ends in a
 * CTE with the same columns, which lets one projection serve them all. Period limits and team
 * numbers stay as %(name)s placeholders, to be bound by the caller.
 */
#include "indicators/special_teams/person_query.hpp"

#include <stdexcept>

#include "indicators/nominal/person_key.hpp"
#include "indicators/team_catalogue/special_catalogue.hpp"

namespace quorvel::indicators {

namespace {

// Replaces every "{name}" of `texto` by its value.
std::string preencher(std::string texto, const std::vector<std::pair<std::string, std::string>>& valores) {
  // Pairs are applied in list order. A value may itself hold the marker of a later pair, which is
  // then filled too; the marker of an earlier pair would stay in the text.
  for (const auto& [nome, valor] : valores) {
    const std::string marca = "{" + nome + "}";
    // The search goes on behind the inserted value, so a value that contains its own marker cannot
    // loop for ever. Braces without a listed name stay as they are, which is what keeps the '{}'
    // of the empty JSONB intact.
    for (auto pos = texto.find(marca); pos != std::string::npos; pos = texto.find(marca, pos + valor.size()))
      texto.replace(pos, marca.size(), valor);
  }
  return texto;
}

// Takes line breaks off both ends and nothing else, so the indentation of the first line survives.
// sql_pessoas needs this because it writes its own comma and line break between the pieces.
std::string aparar_quebras(std::string t) {
  while (!t.empty() && t.front() == '\n') t.erase(t.begin());
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

// Professional with a 15-digit CNS and a primary-care unit.
std::string contato_valido(const std::string& prof, const std::string& unidade) {
  // Reads the CTE unidades_aps, so the text can be used just in CTEs that come after it. A null
  // professional or unit key makes the test fail, and the row drops out.
  return "EXISTS (SELECT 1 FROM tb_dim_profissional dp WHERE dp.co_seq_dim_profissional = " + prof +
         " AND TRIM(dp.nu_cns::TEXT) ~ '^[0-9]{15}$') AND " + unidade +
         " IN (SELECT co_seq_dim_unidade_saude FROM unidades_aps)";
}

// Builds one arm of contatos_originais. sufixo picks the column names: the two attendance facts
// carry _1 on their professional, unit and team columns, the others do not. tipo decides what the
// contact is worth in por_equipe: A feeds the number and date of attendances, C the date of the
// last registration, and O feeds neither, though it still ties the person to the team as a
// candidate.
std::string contato(const std::string& tabela, const std::string& sufixo, const std::string& tipo) {
  // The inner join on eq limits contacts to the teams asked for, and BETWEEN includes both end
  // days. Facts without a citizen key are dropped, as nothing later could tie them to a person.
  return "        SELECT f.co_fat_cidadao_pec, eq.nu_ine, f.co_dim_tempo AS dt, '" + tipo +
         "'::TEXT AS tipo\n        FROM " + tabela + " f\n        JOIN eq ON eq.co_seq_dim_equipe = f.co_dim_equipe" +
         sufixo + "\n        WHERE f.co_dim_tempo BETWEEN %(ini12_raw)s::BIGINT AND %(fim_raw)s::BIGINT" +
         " AND f.co_fat_cidadao_pec IS NOT NULL\n          AND " +
         contato_valido("f.co_dim_profissional" + sufixo, "f.co_dim_unidade_saude" + sufixo);
}

// Common joins and filters of an event CTE over fact alias f.
std::string evento(const std::string& sufixo, const std::string& tempo = "f.co_dim_tempo") {
  // The text starts at a JOIN and ends inside an open WHERE, so it must directly follow the
  // caller's FROM and joins. cadastro_fatos turns the fact's own person key into the unified one
  // before the test against pessoa. The occupation is LEFT JOINed: an event without one is kept
  // here with a null nu_cbo and then fails the occupation patterns of the blocks. The window opens
  // at ini36_raw, the start that P6 needs, and the other blocks narrow it themselves.
  return "\n        JOIN cadastro_fatos cf ON cf.fato_original = f.co_fat_cidadao_pec"
         "\n        LEFT JOIN tb_dim_cbo cb ON cb.co_seq_dim_cbo = f.co_dim_cbo" +
         sufixo + "\n        WHERE " + tempo + " BETWEEN %(ini36_raw)s::BIGINT AND %(fim_raw)s::BIGINT" +
         "\n          AND cf.co_fat_cidadao_pec IN (SELECT co_fat_cidadao_pec FROM pessoa)\n          AND " +
         contato_valido("f.co_dim_profissional" + sufixo, "f.co_dim_unidade_saude" + sufixo);
}

// The time key is a number in the form YYYYMMDD: 20250304 becomes the date 2025-03-04. The event
// CTEs that use this carry both forms, dt for comparison with the _raw limits and dtd for day
// arithmetic.
const std::string DIA = "TO_DATE(f.co_dim_tempo::TEXT, 'YYYYMMDD')";

// The columns of the block contract after ordem..pontos..max_pontos.
std::string validade(std::string_view valida) {
  // valida is a boolean SQL expression over the alias p, so a block that uses this text must have
  // pessoa joined as p. Eligibility does not remove the person: the row stays, with its points,
  // and is marked.
  return "(" + std::string(valida) + ") AS elegivel, " + _motivo(valida) + " AS motivo";
}

std::string peso(int w, const std::string& flag) {
  // CASE sends an unknown flag to ELSE. A person missing from a LEFT JOINed flags CTE therefore
  // adds 0, where a null would blank the whole sum. peso(25, "f.hiv") gives 25 * (CASE WHEN f.hiv
  // THEN 1 ELSE 0 END).
  return std::to_string(w) + " * (CASE WHEN " + flag + " THEN 1 ELSE 0 END)";
}

}  // namespace

// Finds out which reasons to offer by searching the eligibility expression for fixed fragments, so
// its spelling matters: an age test written without the exact text "p.nasc <" would still exclude
// people but give them no reason. The order of the branches is the priority: someone who both died
// and moved away is reported as Óbito. A person whom no branch fits gets null.
std::string _motivo(std::string_view valida) {
  // The cast gives motivo the type text here too, so the column has one type in every block.
  if (valida == _VALIDA_NENHUMA) return "NULL::TEXT";
  // These two branches are added without looking whether the expression tests p.obito and p.saiu,
  // so an expression must test both for elegivel and motivo to agree.
  std::string s = "CASE WHEN p.obito THEN 'Óbito' WHEN p.saiu THEN 'Saída do cadastro por mudança de território'";
  if (valida.find("fora_area") != std::string_view::npos) s += " WHEN p.fora_area THEN 'Cadastro fora de área'";
  // The limit is strict: with fim at 2025-08-31, a person born on 2007-08-31 turns 18 that very
  // day and still gets this reason, while one born a day earlier does not.
  if (valida.find("p.nasc <") != std::string_view::npos)
    s += " WHEN p.nasc >= (%(fim)s::DATE - INTERVAL '18 years') THEN 'Idade não superior a 18 anos'";
  return s + " END";
}

// A fact birth key that is no calendar day (say 20250231) counts as missing,
// so the registry's date is taken and one bad record never fails the read.
std::string _sql_contatos(std::string_view familia) {
  // Ranks the teams of one person for the DISTINCT ON in vinculo, which keeps the first. Say team
  // A has 5 attendances, the last on 20250310, and team B has 2, the last on 20250520: eCR puts
  // the count first and takes A, the other family puts the date first and takes B. NULLS LAST is
  // needed because PostgreSQL sorts nulls first under DESC, which would let a team without
  // attendances win. nu_ine settles full ties, so repeated reads agree.
  const std::string ordem =
      familia == FAMILIA_ECR
          ? "n_atend DESC, ult_cad DESC NULLS LAST, ult_atend DESC NULLS LAST, nu_ine ASC"
          : "ult_atend DESC NULLS LAST, n_atend DESC, ult_cad DESC NULLS LAST, nu_ine ASC";
  // One citizen may own several facts. cadastro_fatos unifies them under the highest fact key:
  // facts 10 and 25 of one co_cidadao both become 25, while a fact without a positive co_cidadao
  // stands for itself. Contacts are then counted under that key. atributos_cadastro takes the
  // first usable value from the highest fact down, and pessoa prefers the registry's name and
  // documents to it. Persons lacking a name, a birth date, or both a valid CPF and CNS are left
  // out. A birth key of 20250231 fails the month test, since day 31 counted from 1 February lands
  // in March.
  return R"(
    eq AS (
        SELECT de.co_seq_dim_equipe, TRIM(de.nu_ine::TEXT) AS nu_ine
        FROM tb_dim_equipe de
        WHERE TRIM(de.nu_ine::TEXT) = ANY(%(ines)s::TEXT[])
    ),
    unidades_aps AS (
        SELECT DISTINCT du.co_seq_dim_unidade_saude
        FROM tb_dim_unidade_saude du
        WHERE EXISTS (
            SELECT 1 FROM tb_unidade_saude us
            JOIN tb_equipe e ON e.co_unidade_saude = us.co_seq_unidade_saude
            JOIN tb_tipo_equipe te ON te.co_seq_tipo_equipe = e.tp_equipe
            WHERE TRIM(us.nu_cnes::TEXT) = TRIM(du.nu_cnes::TEXT)
              AND TRIM(te.nu_ms::TEXT) IN ('70', '71', '72', '73', '74', '76'))
    ),
    contatos_originais AS (
)" + contato("tb_fat_atendimento_individual", "_1", "A") +
         "\n        UNION ALL\n" + contato("tb_fat_atendimento_odonto", "_1", "A") + "\n        UNION ALL\n" +
         contato("tb_fat_proced_atend", "", "O") + "\n        UNION ALL\n" + contato("tb_fat_vacinacao", "", "O") +
         "\n        UNION ALL\n" + contato("tb_fat_atvdd_coletiva_part", "", "O") + "\n        UNION ALL\n" +
         contato("tb_fat_marca_consumo_alimnt", "", "O") + "\n        UNION ALL\n" +
         contato("tb_fat_cad_individual", "", "C") + R"(
    ),
    cadastros_contatados AS (
        SELECT DISTINCT c.co_cidadao
        FROM tb_fat_cidadao_pec c
        WHERE c.co_seq_fat_cidadao_pec IN (SELECT co_fat_cidadao_pec FROM contatos_originais)
          AND c.co_cidadao > 0
    ),
    cadastro_fatos AS (
        SELECT c.co_seq_fat_cidadao_pec AS fato_original,
               CASE WHEN c.co_cidadao > 0
                    THEN MAX(c.co_seq_fat_cidadao_pec) OVER (PARTITION BY c.co_cidadao)
                    ELSE c.co_seq_fat_cidadao_pec END AS co_fat_cidadao_pec,
               c.co_cidadao,
               COALESCE(c.st_faleceu, 0) = 1 AS obito
        FROM tb_fat_cidadao_pec c
        -- The facts of the contacted persons and the contacted facts, as one
        -- set: an OR of two IN lists cannot be joined and, once the contacts
        -- outgrow the hash memory, is searched row by row.
        WHERE c.co_seq_fat_cidadao_pec IN (
            SELECT co_fat_cidadao_pec FROM contatos_originais
            UNION
            SELECT f.co_seq_fat_cidadao_pec
            FROM tb_fat_cidadao_pec f
            JOIN cadastros_contatados cc ON cc.co_cidadao = f.co_cidadao)
    ),
    contatos AS (
        SELECT cf.co_fat_cidadao_pec, co.nu_ine, co.dt, co.tipo
        FROM contatos_originais co
        JOIN cadastro_fatos cf ON cf.fato_original = co.co_fat_cidadao_pec
    ),
    por_equipe AS (
        SELECT co_fat_cidadao_pec, nu_ine,
               MAX(dt) FILTER (WHERE tipo = 'A') AS ult_atend,
               COUNT(*) FILTER (WHERE tipo = 'A') AS n_atend,
               MAX(dt) FILTER (WHERE tipo = 'C') AS ult_cad
        FROM contatos
        GROUP BY co_fat_cidadao_pec, nu_ine
    ),
    vinculo AS (
        SELECT DISTINCT ON (co_fat_cidadao_pec) co_fat_cidadao_pec, nu_ine
        FROM por_equipe
        ORDER BY co_fat_cidadao_pec, )" +
         ordem + R"(
    ),
    atributos_cadastro AS (
        SELECT cf.co_fat_cidadao_pec,
               MAX(c.co_cidadao) AS co_cidadao,
               (ARRAY_AGG(TRIM(c.no_cidadao::TEXT) ORDER BY cf.fato_original DESC)
                    FILTER (WHERE TRIM(c.no_cidadao::TEXT) <> ''))[1] AS no_cidadao,
               (ARRAY_AGG(TRIM(c.nu_cpf_cidadao::TEXT) ORDER BY cf.fato_original DESC)
                    FILTER (WHERE TRIM(c.nu_cpf_cidadao::TEXT) ~ '^[0-9]{11}$'))[1] AS nu_cpf_cidadao,
               (ARRAY_AGG(TRIM(c.nu_cns::TEXT) ORDER BY cf.fato_original DESC)
                    FILTER (WHERE TRIM(c.nu_cns::TEXT) ~ '^[0-9]{15}$'))[1] AS nu_cns,
               (ARRAY_AGG(c.co_dim_tempo_nascimento ORDER BY cf.fato_original DESC)
                    FILTER (WHERE c.co_dim_tempo_nascimento BETWEEN 10000101 AND 99991231
                              AND CASE WHEN c.co_dim_tempo_nascimento / 100 % 100 BETWEEN 1 AND 12
                                        AND c.co_dim_tempo_nascimento % 100 BETWEEN 1 AND 31
                                       THEN EXTRACT(MONTH FROM MAKE_DATE((c.co_dim_tempo_nascimento / 10000)::INTEGER,
                                                (c.co_dim_tempo_nascimento / 100 % 100)::INTEGER, 1)
                                                + ((c.co_dim_tempo_nascimento % 100)::INTEGER - 1))
                                            = c.co_dim_tempo_nascimento / 100 % 100
                                       ELSE FALSE END))[1] AS co_dim_tempo_nascimento,
               (ARRAY_AGG(c.co_dim_sexo ORDER BY cf.fato_original DESC)
                    FILTER (WHERE c.co_dim_sexo IS NOT NULL))[1] AS co_dim_sexo,
               (ARRAY_AGG(c.co_dim_identidade_genero ORDER BY cf.fato_original DESC)
                    FILTER (WHERE c.co_dim_identidade_genero IS NOT NULL))[1] AS co_dim_identidade_genero,
               BOOL_OR(cf.obito) AS obito
        FROM cadastro_fatos cf
        JOIN tb_fat_cidadao_pec c ON c.co_seq_fat_cidadao_pec = cf.fato_original
        WHERE cf.co_fat_cidadao_pec IN (SELECT co_fat_cidadao_pec FROM vinculo)
        GROUP BY cf.co_fat_cidadao_pec
    ),
    pessoa AS (
        SELECT v.co_fat_cidadao_pec, v.nu_ine, a.co_cidadao,
               COALESCE(NULLIF(TRIM(tc.no_cidadao::TEXT), ''), a.no_cidadao) AS no_cidadao,
               CASE WHEN TRIM(tc.nu_cpf::TEXT) ~ '^[0-9]{11}$' THEN TRIM(tc.nu_cpf::TEXT)
                    ELSE a.nu_cpf_cidadao END AS nu_cpf_cidadao,
               CASE WHEN TRIM(tc.nu_cns::TEXT) ~ '^[0-9]{15}$' THEN TRIM(tc.nu_cns::TEXT)
                    ELSE a.nu_cns END AS nu_cns_cidadao,
               COALESCE(uc.co_dim_sexo, a.co_dim_sexo) AS co_dim_sexo,
               COALESCE(uc.co_dim_identidade_genero, a.co_dim_identidade_genero) AS co_dim_identidade_genero,
               COALESCE(TO_DATE(a.co_dim_tempo_nascimento::TEXT, 'YYYYMMDD'), tc.dt_nascimento::DATE) AS nasc,
               COALESCE(a.obito, FALSE) AS obito,
               COALESCE(uc.co_dim_tipo_saida_cadastro = 2, FALSE) AS saiu,
               COALESCE(UPPER(TRIM(uc.nu_micro_area::TEXT)) = 'FA', FALSE) AS fora_area,
               uc.nu_micro_area AS micro
        FROM vinculo v
        JOIN atributos_cadastro a ON a.co_fat_cidadao_pec = v.co_fat_cidadao_pec
        LEFT JOIN tb_cidadao tc ON tc.co_seq_cidadao = a.co_cidadao
        LEFT JOIN LATERAL (
            SELECT ci.co_dim_tipo_saida_cadastro, ci.nu_micro_area, ci.co_dim_sexo, ci.co_dim_identidade_genero
            FROM cadastro_fatos cf2
            JOIN tb_fat_cad_individual ci ON ci.co_fat_cidadao_pec = cf2.fato_original
            WHERE cf2.co_fat_cidadao_pec = v.co_fat_cidadao_pec AND ci.co_dim_tempo <= %(fim_raw)s::BIGINT
            ORDER BY ci.co_dim_tempo DESC, ci.co_seq_fat_cad_individual DESC
            LIMIT 1
        ) uc ON TRUE
        WHERE COALESCE(NULLIF(TRIM(tc.no_cidadao::TEXT), ''), a.no_cidadao) IS NOT NULL
          AND (a.co_dim_tempo_nascimento IS NOT NULL OR tc.dt_nascimento IS NOT NULL)
          AND (TRIM(tc.nu_cpf::TEXT) ~ '^[0-9]{11}$' OR TRIM(tc.nu_cns::TEXT) ~ '^[0-9]{15}$'
               OR a.nu_cpf_cidadao IS NOT NULL OR a.nu_cns IS NOT NULL)
    ))";
}

// The text depends on neither family nor indicator, so it is built on the first call and kept. It
// reads eq, unidades_aps, cadastro_fatos and pessoa, which _sql_contatos must have defined before
// it. It also uses the namespace constant DIA, so it must not be called from a static initialiser
// of another source file.
const std::string& _SQL_EVENTOS() {
  static const std::string t = [] {
    // The alias cb comes from the join that evento adds, so this column works just in CTEs that
    // end with evento.
    const std::string cbo = "TRIM(cb.nu_cbo::TEXT) AS nu_cbo";
    // eq is LEFT JOINed here, unlike in contato: care by a team outside the list still counts as
    // an event, with a null nu_ine, and a block that wants the person's own team must test for it.
    // proc_aval holds the evaluated procedures and proc_aval_solic adds the requested ones;
    // ev_aval and ev_todos pass this difference on. Nulls become '' first, because null || text is
    // null and would lose both lists. dtpa is dated by the day the vaccine was applied, not by the
    // time key of the vaccination record.
    return R"(
    fai AS (
        SELECT cf.co_fat_cidadao_pec, eq.nu_ine, f.co_dim_tempo AS dt, )" +
           DIA + " AS dtd, " + cbo + R"(,
               TRIM(ta.nu_identificador::TEXT) AS tipo_atd,
               COALESCE(f.ds_filtro_proced_avaliados, '') AS proc_aval,
               COALESCE(f.ds_filtro_proced_avaliados, '') || COALESCE(f.ds_filtro_proced_solicitados, '') AS proc_aval_solic,
               COALESCE(f.ds_filtro_cids, '') AS cids,
               COALESCE(f.ds_filtro_ciaps, '') AS ciaps,
               f.nu_pressao_sistolica, f.nu_pressao_diastolica, f.nu_peso, f.nu_altura
        FROM tb_fat_atendimento_individual f
        LEFT JOIN eq ON eq.co_seq_dim_equipe = f.co_dim_equipe_1
        LEFT JOIN tb_dim_tipo_atendimento ta ON ta.co_seq_dim_tipo_atendimento = f.co_dim_tipo_atendimento)" +
           evento("_1") + R"(
    ),
    fao AS (
        SELECT cf.co_fat_cidadao_pec, eq.nu_ine, f.co_dim_tempo AS dt, )" +
           DIA + " AS dtd, " + cbo + R"(,
               TRIM(ta.nu_identificador::TEXT) AS tipo_atd
        FROM tb_fat_atendimento_odonto f
        LEFT JOIN eq ON eq.co_seq_dim_equipe = f.co_dim_equipe_1
        LEFT JOIN tb_dim_tipo_atendimento ta ON ta.co_seq_dim_tipo_atendimento = f.co_dim_tipo_atendimento)" +
           evento("_1") + R"(
    ),
    fp AS (
        SELECT cf.co_fat_cidadao_pec, f.co_dim_tempo AS dt, )" +
           DIA + " AS dtd, " + cbo + R"(,
               COALESCE(f.ds_filtro_procedimento, '') AS proc,
               f.nu_pressao_sistolica, f.nu_pressao_diastolica, f.nu_peso, f.nu_altura
        FROM tb_fat_proced_atend f)" +
           evento("") + R"(
    ),
    fac AS (
        SELECT cf.co_fat_cidadao_pec, f.co_dim_tempo AS dt, )" +
           DIA + " AS dtd, " + cbo + R"(,
               (EXISTS (SELECT 1 FROM tb_fat_atvdd_coletiva_ext x
                        JOIN tb_dim_procedimento pr ON pr.co_seq_dim_procedimento = x.co_dim_procedimento
                        WHERE x.co_fat_atividade_coletiva = f.co_fat_atividade_coletiva
                          AND TRIM(pr.co_proced::TEXT) = '0301100039')
                OR EXISTS (SELECT 1 FROM tb_fat_atividade_coletiva ac
                           JOIN tb_dim_procedimento pr ON pr.co_seq_dim_procedimento = ac.co_dim_procedimento
                           WHERE ac.co_seq_fat_atividade_coletiva = f.co_fat_atividade_coletiva
                             AND TRIM(pr.co_proced::TEXT) = '0301100039')) AS pa,
               ((f.nu_participante_peso IS NOT NULL AND f.nu_participante_altura IS NOT NULL)
                OR EXISTS (SELECT 1 FROM tb_fat_atvdd_coletiva_ext x
                           WHERE x.co_fat_atividade_coletiva = f.co_fat_atividade_coletiva
                             AND x.st_prat_saude_antropometria = 1)) AS antropometria
        FROM tb_fat_atvdd_coletiva_part f)" +
           evento("") + R"(
    ),
    fvdt AS (
        SELECT cf.co_fat_cidadao_pec, f.co_dim_tempo AS dt, )" +
           DIA + " AS dtd, " + cbo + R"(,
               COALESCE(TRIM(f.nu_medicao_pressao_arterial::TEXT), '') <> '' AS pa
        FROM tb_fat_visita_domiciliar f)" +
           evento("") + R"(
    ),
    dtpa AS (
        SELECT DISTINCT cf.co_fat_cidadao_pec, TO_DATE(vv.co_dim_tempo_vacina_aplicada::TEXT, 'YYYYMMDD') AS dtd
        FROM tb_fat_vacinacao f
        JOIN tb_fat_vacinacao_vacina vv ON vv.co_fat_vacinacao = f.co_seq_fat_vacinacao
        JOIN tb_dim_imunobiologico im ON im.co_seq_dim_imunobiologico = vv.co_dim_imunobiologico
                                      AND TRIM(im.nu_identificador::TEXT) = %(imunobiologico_dtpa)s)" +
           evento("", "vv.co_dim_tempo_vacina_aplicada") + R"(
    ),
    atend AS (
        SELECT co_fat_cidadao_pec, nu_ine, dt, dtd, nu_cbo FROM fai WHERE tipo_atd = ANY(%(tipos_atd)s::TEXT[])
        UNION ALL
        SELECT co_fat_cidadao_pec, nu_ine, dt, dtd, nu_cbo FROM fao WHERE tipo_atd = ANY(%(tipos_atd)s::TEXT[])
    ),
    ev_aval AS (
        SELECT co_fat_cidadao_pec, dt, nu_cbo, proc FROM fp
        UNION ALL
        SELECT co_fat_cidadao_pec, dt, nu_cbo, proc_aval AS proc FROM fai
    ),
    ev_todos AS (
        SELECT co_fat_cidadao_pec, dt, nu_cbo, proc FROM fp
        UNION ALL
        SELECT co_fat_cidadao_pec, dt, nu_cbo, proc_aval_solic AS proc FROM fai
    ))";
  }();
  return t;
}

// Selects from the block's final CTE, named by cte, and fetches the person's own columns from
// pessoa by the unified key. It works for any block that delivers the columns listed from s.
std::string _sql_projecao(std::string_view cte) {
  // tb_equipe may hold several rows for one INE, and a plain join would repeat the person for
  // each. The LATERAL subquery takes a single row, active ones first, then the lowest key; a team
  // not found leaves the names null and keeps the person. Age is in whole years at fim, not today:
  // born on 2000-09-01 with fim at 2025-08-31 gives 24.
  return preencher(R"(
SELECT s.nu_ine, s.co_fat_cidadao_pec, s.ordem, s.pontos, s.max_pontos, s.elegivel, s.motivo,
       s.pa, s.pb, s.pc, s.pd, s.pe, s.pd_disp, s.ca, s.cb, s.cc, s.cd, s.ce, s.extra,
       p.co_cidadao, p.nasc AS dt_nascimento,
       CASE WHEN p.nasc IS NULL THEN NULL
            ELSE EXTRACT(YEAR FROM AGE(%(fim)s::DATE, p.nasc))::INTEGER END AS idade,
       p.micro AS nu_micro_area, p.obito, p.saiu, p.fora_area, p.no_cidadao, p.nu_cpf_cidadao, p.nu_cns_cidadao,
       sx.ds_sexo, te.no_equipe, us.nu_cnes, us.no_unidade_saude
FROM {cte} s
JOIN pessoa p ON p.co_fat_cidadao_pec = s.co_fat_cidadao_pec
LEFT JOIN tb_dim_sexo sx ON sx.co_seq_dim_sexo = p.co_dim_sexo
LEFT JOIN LATERAL (
    SELECT e.no_equipe, e.co_unidade_saude FROM tb_equipe e
    WHERE TRIM(e.nu_ine::TEXT) = s.nu_ine
    ORDER BY e.st_ativo DESC NULLS LAST, e.co_seq_equipe
    LIMIT 1
) te ON TRUE
LEFT JOIN tb_unidade_saude us ON us.co_seq_unidade_saude = te.co_unidade_saude
ORDER BY s.nu_ine, s.ordem)",
                   {{"cte", std::string(cte)}});
}

// All or nothing: 100 points for at least one attendance since ini6_raw by a matching occupation,
// otherwise 0. The join is on person and team together, so an attendance by any team but the
// person's linked one does not score. DISTINCT in {p}_ok keeps several attendances from repeating
// the person. Columns the rule has no use for are filled with FALSE or zero counts, because the
// projection reads all of them.
std::string _sql_p1(std::string_view prefixo, std::string_view valida, std::string_view cbo) {
  // cbo is the name of a bound parameter, not a pattern: with cbo_p1 the text %({cbo})s becomes
  // %(cbo_p1)s, and the caller's parameters must hold that name.
  return preencher(R"(
    {p}_ok AS (
        SELECT DISTINCT a.co_fat_cidadao_pec, a.nu_ine
        FROM atend a
        WHERE a.dt >= %(ini6_raw)s::BIGINT AND a.nu_cbo ~ %({cbo})s AND a.nu_ine IS NOT NULL
    ),
    {p} AS (
        SELECT p.nu_ine, p.co_fat_cidadao_pec, p.co_fat_cidadao_pec AS ordem,
               CASE WHEN ok.co_fat_cidadao_pec IS NOT NULL THEN 100 ELSE 0 END AS pontos, 100 AS max_pontos,
               {valida},
               ok.co_fat_cidadao_pec IS NOT NULL AS pa, FALSE AS pb, FALSE AS pc, FALSE AS pd, FALSE AS pe,
               FALSE AS pd_disp, {zero}, '{}'::JSONB AS extra
        FROM pessoa p
        LEFT JOIN {p}_ok ok ON ok.co_fat_cidadao_pec = p.co_fat_cidadao_pec AND ok.nu_ine = p.nu_ine
    ))",
                   {{"p", std::string(prefixo)},
                    {"cbo", std::string(cbo)},
                    {"valida", validade(valida)},
                    {"zero", std::string(_ZERO_CONTAGENS)}});
}

// Scores four tests at 25 points each since ini12_raw. The events come from ev_aval, so a test
// that was merely requested in an attendance does not count. They are matched by person alone,
// whichever team did them. With syphilis and HIV found and the other two not, the sum is 25 + 25 +
// 0 + 0 = 50, with pa and pb true.
std::string _sql_ist(std::string_view prefixo, std::string_view valida, std::string_view cbo) {
  // BOOL_OR folds the events into one row per person, so the join adds no rows. A person without
  // any event still appears, with 0 points; COALESCE turns the null flags into FALSE for the
  // columns, and peso does the same for the sum.
  return preencher(R"(
    {p}_flags AS (
        SELECT e.co_fat_cidadao_pec,
               BOOL_OR(e.proc ~ %(re_ist_sifilis)s) AS sifilis,
               BOOL_OR(e.proc ~ %(re_ist_hiv)s) AS hiv,
               BOOL_OR(e.proc ~ %(re_ist_hbv)s) AS hbv,
               BOOL_OR(e.proc ~ %(re_ist_hcv)s) AS hcv
        FROM ev_aval e
        WHERE e.dt >= %(ini12_raw)s::BIGINT AND e.nu_cbo ~ %({cbo})s
        GROUP BY e.co_fat_cidadao_pec
    ),
    {p} AS (
        SELECT p.nu_ine, p.co_fat_cidadao_pec, p.co_fat_cidadao_pec AS ordem,
               {w1} + {w2} + {w3} + {w4} AS pontos, 100 AS max_pontos,
               {valida},
               COALESCE(f.sifilis, FALSE) AS pa, COALESCE(f.hiv, FALSE) AS pb, COALESCE(f.hbv, FALSE) AS pc,
               COALESCE(f.hcv, FALSE) AS pd, FALSE AS pe, FALSE AS pd_disp, {zero}, '{}'::JSONB AS extra
        FROM pessoa p
        LEFT JOIN {p}_flags f ON f.co_fat_cidadao_pec = p.co_fat_cidadao_pec
    ))",
                   {{"p", std::string(prefixo)},
                    {"cbo", std::string(cbo)},
                    {"valida", validade(valida)},
                    {"zero", std::string(_ZERO_CONTAGENS)},
                    {"w1", peso(25, "f.sifilis")},
                    {"w2", peso(25, "f.hiv")},
                    {"w3", peso(25, "f.hbv")},
                    {"w4", peso(25, "f.hcv")}});
}

// Scores just the persons with an attendance since ini6_raw whose cids match re_cid_tb; the inner
// join on {p}_pop gives everyone else no row at all. The first weight needs four or more
// consultations. With weights 40, 25, 10, 25, a person with five consultations, the lab and HIV
// flags and no rx flag gets 40 + 25 + 0 + 25 = 90; with three consultations the same person gets
// 50.
std::string _sql_tb(std::string_view prefixo, std::string_view valida, std::string_view consulta,
                    const std::vector<int>& pesos) {
  // Checked before the weights are read by index, since operator[] on a vector has no range check.
  if (pesos.size() != 4) throw std::invalid_argument("O bloco de tuberculose recebe quatro pesos.");
  const std::string p(prefixo);
  return preencher(R"(
    {p}_pop AS (
        SELECT DISTINCT co_fat_cidadao_pec
        FROM fai
        WHERE dt >= %(ini6_raw)s::BIGINT AND cids ~ %(re_cid_tb)s
    ),
    {p}_cons AS (
        SELECT co_fat_cidadao_pec, COUNT(*) AS n
        FROM atend
        WHERE dt >= %(ini6_raw)s::BIGINT AND nu_cbo ~ %({consulta})s
        GROUP BY co_fat_cidadao_pec
    ),
    {p}_flags AS (
        SELECT e.co_fat_cidadao_pec,
               BOOL_OR(e.fonte = 'todos' AND e.nu_cbo ~ %(cbo_{p}_lab)s AND e.proc ~ %(re_tb_lab)s) AS lab,
               BOOL_OR(e.fonte = '{rx}' AND e.nu_cbo ~ %(cbo_{p}_rx)s AND e.proc ~ %(re_tb_rx)s) AS rx,
               BOOL_OR(e.fonte = 'avaliado' AND e.nu_cbo ~ %(cbo_{p}_hiv)s AND e.proc ~ %(re_tb_hiv)s) AS hiv
        FROM (
            SELECT co_fat_cidadao_pec, dt, nu_cbo, proc, 'todos'::TEXT AS fonte FROM ev_todos
            UNION ALL
            SELECT co_fat_cidadao_pec, dt, nu_cbo, proc, 'avaliado'::TEXT AS fonte FROM ev_aval
        ) e
        WHERE e.dt >= %(ini6_raw)s::BIGINT
        GROUP BY e.co_fat_cidadao_pec
    ),
    {p} AS (
        SELECT p.nu_ine, p.co_fat_cidadao_pec, p.co_fat_cidadao_pec AS ordem,
               {wa} + {wb} + {wc} + {wd} AS pontos, 100 AS max_pontos,
               {valida},
               COALESCE(c.n, 0) >= 4 AS pa, COALESCE(f.lab, FALSE) AS pb, COALESCE(f.rx, FALSE) AS pc,
               COALESCE(f.hiv, FALSE) AS pd, FALSE AS pe, FALSE AS pd_disp,
               COALESCE(c.n, 0)::INTEGER AS ca, 0 AS cb, 0 AS cc, 0 AS cd, 0 AS ce, '{}'::JSONB AS extra
        FROM {p}_pop pop
        JOIN pessoa p ON p.co_fat_cidadao_pec = pop.co_fat_cidadao_pec
        LEFT JOIN {p}_cons c ON c.co_fat_cidadao_pec = p.co_fat_cidadao_pec
        LEFT JOIN {p}_flags f ON f.co_fat_cidadao_pec = p.co_fat_cidadao_pec
    ))",
                   {{"valida", validade(valida)},
                    {"wa", peso(pesos[0], "COALESCE(c.n, 0) >= 4")},
                    {"wb", peso(pesos[1], "f.lab")},
                    {"wc", peso(pesos[2], "f.rx")},
                    {"wd", peso(pesos[3], "f.hiv")},
                    {"rx", p == "p5" ? "todos" : "avaliado"},
                    {"consulta", std::string(consulta)},
                    {"p", p}});
}

// Yields one pregnancy per identity, with its gid as ordem. {p}_base takes those begun by fim
// whose dias_gestacao reach ini12. {p}_aborto lists those with a matching code inside their
// window, and {p}_gest drops them before it keeps the latest start, ties going to the highest gid.
// That order lets an earlier pregnancy stand in when the latest one is dropped. The counting CTEs
// that follow each give at most one row per gid, so the LEFT JOINs in {p}_f neither repeat nor
// lose a pregnancy.
std::string _sql_gestacao(std::string_view prefixo, std::string_view valida, std::string_view consulta,
                          std::string_view proc, const std::vector<int>& pesos) {
  // Guards the reads of pesos[0] to pesos[4] below. The weights must also add up to 100, because
  // the block states max_pontos as a fixed 100.
  if (pesos.size() != 5) throw std::invalid_argument("O bloco de gestação recebe cinco pesos.");
  const std::string p(prefixo);
  const bool cr2 = p == "cr2";
  // An extra arm for the blood-pressure count: just cr2 accepts home visits that recorded a
  // reading. The marker stands right behind the last arm of that UNION ALL, so the text brings its
  // own line break and UNION ALL, and an empty text leaves the three common arms.
  const std::string visitas = cr2 ? R"(
            UNION ALL
            SELECT co_fat_cidadao_pec, dtd, nu_cbo FROM fvdt WHERE pa)"
                                  : "";
  // Trimesters change 98 and 196 days after ini_g: for a start on 2025-01-01, on 2025-04-09 and
  // 2025-07-16. fa asks for three consultations, one in the first trimester and one in each later
  // trimester begun by fim. With fim at 2025-05-31 the second is required and the third waived. A
  // trimester that begins on fim itself is required. fb needs all four tests, fd three readings,
  // fe one event. semanas_gestacao runs to fim, here 150 / 7 = 21, and is not capped at the
  // pregnancy's end as fim_g is.
  return preencher(R"(
    {p}_base AS (
        SELECT g.co_seq_fat_rel_op_gestante AS gid, p.nu_ine, p.co_fat_cidadao_pec, p.co_cidadao,
               g.dt_inicio_gestacao::DATE AS ini_g,
               LEAST(g.dt_inicio_gestacao::DATE + %(dias_gestacao)s::INTEGER, %(fim)s::DATE) AS fim_g,
               {valida}
        FROM tb_fat_rel_op_gestante g
        JOIN cadastro_fatos cf ON cf.fato_original = g.co_fat_cidadao_pec
        JOIN pessoa p ON p.co_fat_cidadao_pec = cf.co_fat_cidadao_pec
        WHERE g.dt_inicio_gestacao IS NOT NULL
          AND g.dt_inicio_gestacao::DATE <= %(fim)s::DATE
          AND g.dt_inicio_gestacao::DATE + %(dias_gestacao)s::INTEGER >= %(ini12)s::DATE
    ),
    {p}_aborto AS (
        SELECT DISTINCT b.gid
        FROM {p}_base b
        JOIN fai f ON f.co_fat_cidadao_pec = b.co_fat_cidadao_pec
        WHERE f.dtd BETWEEN b.ini_g AND b.fim_g
          AND (f.cids ~ %(re_cid_aborto)s OR f.ciaps ~ %(re_ciap_aborto)s)
    ),
    {p}_gest AS (
        SELECT DISTINCT ON (x.identidade) x.gid, x.nu_ine, x.co_fat_cidadao_pec, x.co_cidadao, x.ini_g, x.fim_g,
               x.elegivel, x.motivo
        FROM (
            SELECT g.*, {identidade} AS identidade
            FROM {p}_base g
            WHERE g.gid NOT IN (SELECT gid FROM {p}_aborto)
        ) x
        ORDER BY x.identidade, x.ini_g DESC, x.gid DESC
    ),
    {p}_cons AS (
        SELECT g.gid, COUNT(*) AS n,
               COUNT(*) FILTER (WHERE f.dtd < g.ini_g + 98) AS t1,
               COUNT(*) FILTER (WHERE f.dtd >= g.ini_g + 98 AND f.dtd < g.ini_g + 196) AS t2,
               COUNT(*) FILTER (WHERE f.dtd >= g.ini_g + 196) AS t3
        FROM {p}_gest g
        JOIN fai f ON f.co_fat_cidadao_pec = g.co_fat_cidadao_pec
        WHERE f.dtd BETWEEN g.ini_g AND g.fim_g
          AND f.tipo_atd = ANY(%(tipos_atd)s::TEXT[]) AND f.nu_cbo ~ %({consulta})s
        GROUP BY g.gid
    ),
    {p}_ist AS (
        SELECT g.gid,
               BOOL_OR(e.proc ~ %(re_gest_sifilis)s) AS sifilis,
               BOOL_OR(e.proc ~ %(re_gest_hiv)s) AS hiv,
               BOOL_OR(e.proc ~ %(re_gest_hbv)s) AS hbv,
               BOOL_OR(e.proc ~ %(re_gest_hcv)s) AS hcv
        FROM {p}_gest g
        JOIN (
            SELECT co_fat_cidadao_pec, dtd, nu_cbo, proc FROM fp
            UNION ALL
            SELECT co_fat_cidadao_pec, dtd, nu_cbo, proc_aval AS proc FROM fai
        ) e ON e.co_fat_cidadao_pec = g.co_fat_cidadao_pec
        WHERE e.dtd BETWEEN g.ini_g AND g.fim_g AND e.nu_cbo ~ %({proc})s
        GROUP BY g.gid
    ),
    {p}_pa AS (
        SELECT g.gid, COUNT(*) AS n
        FROM {p}_gest g
        JOIN (
            SELECT co_fat_cidadao_pec, dtd, nu_cbo FROM fai
            WHERE nu_pressao_sistolica IS NOT NULL AND nu_pressao_diastolica IS NOT NULL
            UNION ALL
            SELECT co_fat_cidadao_pec, dtd, nu_cbo FROM fp WHERE proc ~ %(re_pa)s
            UNION ALL
            SELECT co_fat_cidadao_pec, dtd, nu_cbo FROM fac WHERE pa{visitas}
        ) e ON e.co_fat_cidadao_pec = g.co_fat_cidadao_pec
        WHERE e.dtd BETWEEN g.ini_g AND g.fim_g AND e.nu_cbo ~ %({cbo_pa})s
        GROUP BY g.gid
    ),
    {p}_bucal AS (
        SELECT g.gid, COUNT(*) AS n
        FROM {p}_gest g
        JOIN (
            SELECT co_fat_cidadao_pec, dtd, nu_cbo FROM fao
            UNION ALL
            SELECT co_fat_cidadao_pec, dtd, nu_cbo FROM fp
            UNION ALL
            SELECT co_fat_cidadao_pec, dtd, nu_cbo FROM fac
        ) e ON e.co_fat_cidadao_pec = g.co_fat_cidadao_pec
        WHERE e.dtd BETWEEN g.ini_g AND g.fim_g AND e.nu_cbo ~ %(cbo_bucal)s
        GROUP BY g.gid
    ),
    {p}_dtpa AS (
        SELECT DISTINCT g.gid
        FROM {p}_gest g
        JOIN dtpa d ON d.co_fat_cidadao_pec = g.co_fat_cidadao_pec
        WHERE d.dtd BETWEEN g.ini_g + %(dias_dtpa)s::INTEGER AND g.fim_g
    ),
    {p}_f AS (
        SELECT g.gid, g.nu_ine, g.co_fat_cidadao_pec, g.ini_g, g.elegivel, g.motivo,
               (COALESCE(c.n, 0) >= 3 AND COALESCE(c.t1, 0) >= 1
                AND (COALESCE(c.t2, 0) >= 1 OR g.ini_g + 98 > %(fim)s::DATE)
                AND (COALESCE(c.t3, 0) >= 1 OR g.ini_g + 196 > %(fim)s::DATE)) AS fa,
               COALESCE(i.sifilis AND i.hiv AND i.hbv AND i.hcv, FALSE) AS fb,
               d.gid IS NOT NULL AS fc,
               COALESCE(pa.n, 0) >= 3 AS fd,
               COALESCE(b.n, 0) >= 1 AS fe,
               COALESCE(c.n, 0)::INTEGER AS n_cons,
               COALESCE(c.t1, 0)::INTEGER AS t1,
               COALESCE(c.t2, 0)::INTEGER AS t2,
               COALESCE(c.t3, 0)::INTEGER AS t3,
               (CASE WHEN i.sifilis THEN 1 ELSE 0 END + CASE WHEN i.hiv THEN 1 ELSE 0 END
                + CASE WHEN i.hbv THEN 1 ELSE 0 END + CASE WHEN i.hcv THEN 1 ELSE 0 END) AS n_ist,
               COALESCE(pa.n, 0)::INTEGER AS n_pa,
               COALESCE(b.n, 0)::INTEGER AS n_bucal
        FROM {p}_gest g
        LEFT JOIN {p}_cons c ON c.gid = g.gid
        LEFT JOIN {p}_ist i ON i.gid = g.gid
        LEFT JOIN {p}_pa pa ON pa.gid = g.gid
        LEFT JOIN {p}_bucal b ON b.gid = g.gid
        LEFT JOIN {p}_dtpa d ON d.gid = g.gid
    ),
    {p} AS (
        SELECT f.nu_ine, f.co_fat_cidadao_pec, f.gid AS ordem,
               {wa} + {wb} + {wc} + {wd} + {we} AS pontos, 100 AS max_pontos,
               f.elegivel, f.motivo,
               f.fa AS pa, f.fb AS pb, f.fc AS pc, f.fd AS pd, f.fe AS pe, FALSE AS pd_disp,
               f.n_cons AS ca, f.n_ist AS cb, CASE WHEN f.fc THEN 1 ELSE 0 END AS cc, f.n_pa AS cd,
               f.n_bucal AS ce,
               JSONB_BUILD_OBJECT('max_pontos', 100, 'gestacao', f.gid,
                                  'inicio_gestacao', TO_CHAR(f.ini_g, 'YYYY-MM-DD'),
                                  'semanas_gestacao', (%(fim)s::DATE - f.ini_g) / 7,
                                  'consultas_1t', f.t1, 'consultas_2t', f.t2, 'consultas_3t', f.t3) AS extra
        FROM {p}_f f
    ))",
                   {{"valida", validade(valida)},
                    {"identidade", nominal_identity_sql({"co_cidadao", "co_fat_cidadao_pec"}, "gid", "g")},
                    {"visitas", visitas},
                    {"wa", peso(pesos[0], "f.fa")},
                    {"wb", peso(pesos[1], "f.fb")},
                    {"wc", peso(pesos[2], "f.fc")},
                    {"wd", peso(pesos[3], "f.fd")},
                    {"we", peso(pesos[4], "f.fe")},
                    {"consulta", std::string(consulta)},
                    {"proc", std::string(proc)},
                    {"cbo_pa", cr2 ? "cbo_cr2_pa" : "cbo_p2_pa"},
                    {"p", p}});
}

// Returns just persons with an active condition. p3_cond finds the conditions coded in
// consultations of the linked team since ini12_raw; p3_prob reads the problem list. p3_estado
// calls a coded condition active if the list has no such entry, has one open, or was last resolved
// before the latest coded attendance. Coded on 20250410, a sole entry resolved on 2025-03-01
// leaves it active, and one resolved on 2025-05-01 does not. An entry in the list alone is not
// enough, and one without an evolution record counts as open.
std::string _sql_p3(std::string_view valida) {
  // Diabetes decides the maximum: 100 with it, 85 without, where pd_disp marks the HbA1c item as
  // waived. Without diabetes, a consultation and a blood-pressure reading give 50 + 20 = 70 of 85.
  // p3_antropo groups by person and day first, so weight and height may come from different
  // records but must share the day: 20250310 and 20250311 do not combine, while a single antro
  // event is enough. For HbA1c an attendance may have merely requested the test, as
  // proc_aval_solic is searched.
  return preencher(R"(
    p3_fai AS (
        SELECT co_fat_cidadao_pec,
               BOOL_OR(dt >= %(ini6_raw)s::BIGINT AND tipo_atd = ANY(%(tipos_atd)s::TEXT[])
                       AND nu_cbo ~ %(cbo_p3_consulta)s) AS consulta6,
               BOOL_OR(dt >= %(ini6_raw)s::BIGINT AND nu_cbo ~ %(cbo_p3_pa)s
                       AND nu_pressao_sistolica IS NOT NULL AND nu_pressao_diastolica IS NOT NULL) AS pa6,
               BOOL_OR(nu_cbo ~ %(cbo_p3_hba1c)s AND proc_aval_solic ~ %(re_hba1c)s) AS hba1c12
        FROM fai
        WHERE dt >= %(ini12_raw)s::BIGINT
        GROUP BY co_fat_cidadao_pec
    ),
    p3_cond AS (
        SELECT co_fat_cidadao_pec, nu_ine,
               BOOL_OR(cids ~ %(re_cid_dm)s OR ciaps ~ %(re_ciap_dm)s) AS av_dm,
               BOOL_OR(cids ~ %(re_cid_has)s OR ciaps ~ %(re_ciap_has)s) AS av_has,
               BOOL_OR(ciaps ~ %(re_ciap_abp)s) AS av_abp,
               MAX(dt) FILTER (WHERE cids ~ %(re_cid_dm)s OR ciaps ~ %(re_ciap_dm)s) AS ultima_av_dm,
               MAX(dt) FILTER (WHERE cids ~ %(re_cid_has)s OR ciaps ~ %(re_ciap_has)s) AS ultima_av_has,
               MAX(dt) FILTER (WHERE ciaps ~ %(re_ciap_abp)s) AS ultima_av_abp
        FROM fai
        WHERE dt >= %(ini12_raw)s::BIGINT AND nu_ine IS NOT NULL AND nu_cbo ~ %(cbo_p3_consulta)s
        GROUP BY co_fat_cidadao_pec, nu_ine
    ),
    p3_fp AS (
        SELECT co_fat_cidadao_pec,
               BOOL_OR(dt >= %(ini6_raw)s::BIGINT AND nu_cbo ~ %(cbo_p3_pa)s AND proc ~ %(re_pa)s) AS pa6,
               BOOL_OR(nu_cbo ~ %(cbo_p3_hba1c)s AND proc ~ %(re_hba1c)s) AS hba1c12
        FROM fp
        WHERE dt >= %(ini12_raw)s::BIGINT
        GROUP BY co_fat_cidadao_pec
    ),
    p3_antropo AS (
        SELECT d.co_fat_cidadao_pec, BOOL_OR(d.antro OR (d.peso AND d.altura)) AS peso_altura12
        FROM (
            SELECT e.co_fat_cidadao_pec, e.dt, BOOL_OR(e.peso) AS peso, BOOL_OR(e.altura) AS altura,
                   BOOL_OR(e.antro) AS antro
            FROM (
                SELECT co_fat_cidadao_pec, dt, nu_cbo, nu_peso IS NOT NULL AS peso,
                       nu_altura IS NOT NULL AS altura, FALSE AS antro
                FROM fai
                UNION ALL
                SELECT co_fat_cidadao_pec, dt, nu_cbo, nu_peso IS NOT NULL OR proc ~ %(re_peso)s,
                       nu_altura IS NOT NULL OR proc ~ %(re_altura)s, proc ~ %(re_antro)s
                FROM fp
                UNION ALL
                SELECT co_fat_cidadao_pec, dt, nu_cbo, antropometria, antropometria, antropometria
                FROM fac
            ) e
            WHERE e.dt >= %(ini12_raw)s::BIGINT AND e.nu_cbo ~ %(cbo_p3_antropo)s
            GROUP BY e.co_fat_cidadao_pec, e.dt
        ) d
        GROUP BY d.co_fat_cidadao_pec
    ),
    p3_prob AS (
        SELECT x.co_cidadao,
               BOOL_OR(x.dm) AS dm_todos, BOOL_OR(x.has) AS has_todos, BOOL_OR(x.abp) AS abp_todos,
               BOOL_OR(x.dm AND x.aberto) AS dm_aberto, BOOL_OR(x.has AND x.aberto) AS has_aberto,
               BOOL_OR(x.abp AND x.aberto) AS abp_aberto,
               MAX(x.resolucao) FILTER (WHERE x.dm) AS ultima_res_dm,
               MAX(x.resolucao) FILTER (WHERE x.has) AS ultima_res_has,
               MAX(x.resolucao) FILTER (WHERE x.abp) AS ultima_res_abp
        FROM (
            SELECT pt.co_cidadao,
                   COALESCE(TRIM(ci.co_ciap::TEXT) ~ %(p_ciap_dm)s, FALSE)
                       OR COALESCE(TRIM(cd.nu_cid10::TEXT) ~ %(p_cid_dm)s, FALSE) AS dm,
                   COALESCE(TRIM(ci.co_ciap::TEXT) ~ %(p_ciap_has)s, FALSE)
                       OR COALESCE(TRIM(cd.nu_cid10::TEXT) ~ %(p_cid_has)s, FALSE) AS has,
                   COALESCE(TRIM(ci.co_ciap::TEXT) ~ %(p_ciap_abp)s, FALSE) AS abp,
                   ev.co_situacao_problema IS DISTINCT FROM 2 AS aberto,
                   CASE WHEN ev.co_situacao_problema = 2 THEN ev.dt_fim_problema END AS resolucao
            FROM tb_prontuario pt
            JOIN tb_problema pb ON pb.co_prontuario = pt.co_seq_prontuario
            LEFT JOIN tb_problema_evolucao ev ON ev.co_seq_problema_evolucao = pb.co_ultimo_problema_evolucao
            LEFT JOIN tb_ciap ci ON ci.co_seq_ciap = pb.co_ciap
            LEFT JOIN tb_cid10 cd ON cd.co_cid10 = pb.co_cid10
            WHERE pt.co_cidadao IN (SELECT co_cidadao FROM pessoa WHERE co_cidadao > 0)
        ) x
        WHERE x.dm OR x.has OR x.abp
        GROUP BY x.co_cidadao
    ),
    p3_estado AS (
        SELECT p.co_fat_cidadao_pec,
               COALESCE(c.av_dm AND (NOT COALESCE(pr.dm_todos, FALSE) OR pr.dm_aberto
                        OR TO_DATE(c.ultima_av_dm::TEXT, 'YYYYMMDD') > pr.ultima_res_dm), FALSE) AS dm_ativo,
               COALESCE(c.av_has AND (NOT COALESCE(pr.has_todos, FALSE) OR pr.has_aberto
                        OR TO_DATE(c.ultima_av_has::TEXT, 'YYYYMMDD') > pr.ultima_res_has), FALSE) AS has_ativo,
               COALESCE(c.av_abp AND (NOT COALESCE(pr.abp_todos, FALSE) OR pr.abp_aberto
                        OR TO_DATE(c.ultima_av_abp::TEXT, 'YYYYMMDD') > pr.ultima_res_abp), FALSE) AS abp_ativo
        FROM pessoa p
        LEFT JOIN p3_cond c ON c.co_fat_cidadao_pec = p.co_fat_cidadao_pec AND c.nu_ine = p.nu_ine
        LEFT JOIN p3_prob pr ON pr.co_cidadao = p.co_cidadao
    ),
    p3_base AS (
        SELECT p.nu_ine, p.co_fat_cidadao_pec,
               {valida},
               COALESCE(fa.consulta6, FALSE) AS consulta6,
               COALESCE(fa.pa6, FALSE) OR COALESCE(fp.pa6, FALSE) AS pa6,
               COALESCE(an.peso_altura12, FALSE) AS peso_altura12,
               COALESCE(fa.hba1c12, FALSE) OR COALESCE(fp.hba1c12, FALSE) AS hba1c12,
               es.dm_ativo AS diabetes,
               es.dm_ativo OR es.has_ativo OR es.abp_ativo AS com_condicao
        FROM pessoa p
        JOIN p3_estado es ON es.co_fat_cidadao_pec = p.co_fat_cidadao_pec
        LEFT JOIN p3_fai fa ON fa.co_fat_cidadao_pec = p.co_fat_cidadao_pec
        LEFT JOIN p3_fp fp ON fp.co_fat_cidadao_pec = p.co_fat_cidadao_pec
        LEFT JOIN p3_antropo an ON an.co_fat_cidadao_pec = p.co_fat_cidadao_pec
    ),
    p3 AS (
        SELECT b.nu_ine, b.co_fat_cidadao_pec, b.co_fat_cidadao_pec AS ordem,
               50 * (CASE WHEN b.consulta6 THEN 1 ELSE 0 END) + 20 * (CASE WHEN b.pa6 THEN 1 ELSE 0 END)
               + 15 * (CASE WHEN b.peso_altura12 THEN 1 ELSE 0 END)
               + 15 * (CASE WHEN b.diabetes AND b.hba1c12 THEN 1 ELSE 0 END) AS pontos,
               CASE WHEN b.diabetes THEN 100 ELSE 85 END AS max_pontos,
               b.elegivel, b.motivo,
               b.consulta6 AS pa, b.pa6 AS pb, b.peso_altura12 AS pc, b.diabetes AND b.hba1c12 AS pd,
               FALSE AS pe, NOT b.diabetes AS pd_disp, {zero},
               JSONB_BUILD_OBJECT('max_pontos', CASE WHEN b.diabetes THEN 100 ELSE 85 END,
                                  'diabetes', b.diabetes) AS extra
        FROM p3_base b
        WHERE b.com_condicao
    ))",
                   {{"valida", validade(valida)}, {"zero", std::string(_ZERO_CONTAGENS)}});
}

// Gives 100 points for one matching procedure, done or requested, or one matching ciaps code since
// ini36_raw, and 0 otherwise. UNION, unlike UNION ALL, removes repeats, so the join to p6_ok
// cannot double a person. The WHERE of the last CTE decides who is in the population, and elegivel
// is judged separately on those who remain.
std::string _sql_p6(std::string_view valida) {
  // Female sex brings a person in unless the gender identity is 148 or starts with MULHER TRANS;
  // 149 or HOMEM TRANS brings one in whatever the sex. TO_JSONB(ig) ->> gives null where a direct
  // reference to a column the table lacks would fail the statement. The age limits are inclusive
  // and in whole years at fim: turning 25 on that day is in, turning 65 is out. %% is the %(name)s
  // style for one percent sign, and LIKE matches the same with either.
  return preencher(R"(
    p6_ok AS (
        SELECT co_fat_cidadao_pec FROM ev_todos
        WHERE dt >= %(ini36_raw)s::BIGINT AND nu_cbo ~ %(cbo_p6)s AND proc ~ %(re_cito)s
        UNION
        SELECT co_fat_cidadao_pec FROM fai
        WHERE dt >= %(ini36_raw)s::BIGINT AND nu_cbo ~ %(cbo_p6)s AND ciaps ~ %(re_ciap_cito)s
    ),
    p6 AS (
        SELECT p.nu_ine, p.co_fat_cidadao_pec, p.co_fat_cidadao_pec AS ordem,
               CASE WHEN ok.co_fat_cidadao_pec IS NOT NULL THEN 100 ELSE 0 END AS pontos, 100 AS max_pontos,
               {valida},
               ok.co_fat_cidadao_pec IS NOT NULL AS pa, FALSE AS pb, FALSE AS pc, FALSE AS pd, FALSE AS pe,
               FALSE AS pd_disp, {zero}, '{}'::JSONB AS extra
        FROM pessoa p
        LEFT JOIN tb_dim_sexo sx ON sx.co_seq_dim_sexo = p.co_dim_sexo
        LEFT JOIN tb_dim_identidade_genero ig ON ig.co_seq_dim_identidade_genero = p.co_dim_identidade_genero
        LEFT JOIN p6_ok ok ON ok.co_fat_cidadao_pec = p.co_fat_cidadao_pec
        WHERE (
                (
                    (UPPER(TRIM(COALESCE(sx.sg_sexo::TEXT, sx.ds_sexo::TEXT))) IN ('F', 'FEMININO')
                     OR UPPER(TRIM(sx.ds_sexo::TEXT)) LIKE 'FEM%%')
                    AND COALESCE(TRIM(TO_JSONB(ig) ->> 'nu_identificador'), '') <> '148'
                    AND COALESCE(UPPER(TRIM(ig.ds_identidade_genero::TEXT)), '') NOT LIKE 'MULHER TRANS%%'
                )
                OR COALESCE(TRIM(TO_JSONB(ig) ->> 'nu_identificador'), '') = '149'
                OR COALESCE(UPPER(TRIM(ig.ds_identidade_genero::TEXT)), '') LIKE 'HOMEM TRANS%%'
              )
          AND p.nasc IS NOT NULL
          AND EXTRACT(YEAR FROM AGE(%(fim)s::DATE, p.nasc)) BETWEEN 25 AND 64
    ))",
                   {{"valida", validade(valida)}, {"zero", std::string(_ZERO_CONTAGENS)}});
}

// Maps each indicator key of a family to the name of its final CTE and its text. The name must
// equal the prefix given to the builder, because the projection selects from it. All blocks of the
// family are built on each call, and sql_pessoas takes one.
std::map<std::string, std::pair<std::string, std::string>> _blocos(std::string_view familia) {
  // The weights follow the order of the flags pa to pe and add up to 100 in each list: 40 + 20 +
  // 15 + 15 + 10 for p2 and 40 + 25 + 10 + 25 for p5. P4 and P6 are judged by a different
  // eligibility expression from the other four.
  if (familia == FAMILIA_EAPP)
    return {
        {"p1_mais_acesso", {"p1", _sql_p1("p1", _VALIDA_EAPP_ADULTO, "cbo_p1")}},
        {"p2_gestacao",
         {"p2", _sql_gestacao("p2", _VALIDA_EAPP_ADULTO, "cbo_p2_consulta", "cbo_p2_proc", {40, 20, 15, 15, 10})}},
        {"p3_hipertensao_diabetes", {"p3", _sql_p3(_VALIDA_EAPP_ADULTO)}},
        {"p4_rastreio_ist", {"p4", _sql_ist("p4", _VALIDA_EAPP, "cbo_p4_proc")}},
        {"p5_tuberculose", {"p5", _sql_tb("p5", _VALIDA_EAPP_ADULTO, "cbo_p5_consulta", {40, 25, 10, 25})}},
        {"p6_cancer_colo", {"p6", _sql_p6(_VALIDA_EAPP)}},
    };
  // These blocks share the builders of the other family and differ by prefix, eligibility,
  // occupation parameter and weights: 30 + 20 + 20 + 20 + 10 for cr2, four times 25 for cr4. cr1
  // uses _VALIDA_NENHUMA, so its motivo is null in every row.
  if (familia == FAMILIA_ECR)
    return {
        {"cr1_mais_acesso", {"cr1", _sql_p1("cr1", _VALIDA_NENHUMA, "cbo_cr1")}},
        {"cr2_gestacao",
         {"cr2", _sql_gestacao("cr2", _VALIDA_ECR, "cbo_cr2_consulta", "cbo_cr2_proc", {30, 20, 20, 20, 10})}},
        {"cr3_rastreio_ist", {"cr3", _sql_ist("cr3", _VALIDA_ECR, "cbo_cr3_proc")}},
        {"cr4_tuberculose", {"cr4", _sql_tb("cr4", _VALIDA_ECR, "cbo_cr4_consulta", {25, 25, 25, 25})}},
    };
  throw std::invalid_argument("Família desconhecida: " + std::string(familia));
}

// Both an unknown family and a key of the other family end in std::invalid_argument; p2_gestacao
// asked for under eCR is refused. The text has no closing semicolon and no LIMIT, so a caller can
// nest it in a CTE of its own, as sql_coorte_integral does.
std::string sql_pessoas(std::string_view familia, std::string_view chave) {
  // The map must stay in a named local: the iterator, and cte and bloco bound by reference below,
  // point into it until the text is built.
  const auto blocos = _blocos(familia);
  const auto it = blocos.find(std::string(chave));
  if (it == blocos.end())
    throw std::invalid_argument("Indicador " + std::string(chave) + " não é da família " + std::string(familia));
  const auto& [cte, bloco] = it->second;
  // WITH needs no space behind it because the text of _sql_contatos opens with a line break. Just
  // the chosen block is added, while the event CTEs always come in full; PostgreSQL does not run a
  // SELECT CTE that nothing refers to, so the unused ones cost little.
  return "WITH" + _sql_contatos(familia) + ",\n" + aparar_quebras(_SQL_EVENTOS()) + ",\n" + aparar_quebras(bloco) +
         _sql_projecao(cte);
}

}  // namespace quorvel::indicators
