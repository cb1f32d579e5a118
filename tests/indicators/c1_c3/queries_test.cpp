// The C1 page reads its attendances once (not joined back to a second read
// of the whole table). The C2 and C3 statements (and their integral
// follow-up twins) read the collective-activity participations with one join over the page's persons,
// chain C2's doses over each scheme's own days, read each child's procedures
// by the person index, find C2's children by the birth-date index, find the pre-natal episode
// of C3's problems in one join and group only the citizens with a pregnancy
// problem, materialize their evidence CTEs and look each person's evidence
// up by the person's index alone. On a synthetic municipality their
// rows are the rows of the former per-person forms (a LATERAL scan of the
// participations for each person, on the trimmed CPF column, an EXISTS
// test of the anthropometry of each child's participation's activity, each
// dose and each child's MMR doses
// looked up among every vaccine of the page, each problem's episode looked
// up among all episodes, every citizen grouped before C3's pregnancy problems
// are joined, evidence CTEs inlined and day keys compared as plain columns),
// rebuilt here from the statements by putting those pieces back.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "db/db.hpp"
#include "indicators/c1_c3/query_parts.hpp"
#include "indicators/c1_c3/queries.hpp"
#include "indicators/c1_c3/team_types.hpp"
#include "indicators/engine/named_sql.hpp"
#include "indicators/integral/page_queries.hpp"
#include "pec/session.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"

namespace o = quorvel::indicators;
namespace db = quorvel::db;
namespace t = quorvel::testing;
using nlohmann::ordered_json;

namespace {

// The per-person participation scan: one LATERAL subquery per person.
std::string lateral_participations(const std::string& from, const std::string& to) {
  std::string out;
  for (const char* match : {"g.cns_t IS NOT NULL AND q.nu_participante_cns = g.cns_t::BPCHAR",
                            "g.cpf_t IS NOT NULL AND TRIM(q.nu_cpf_participante) = g.cpf_t"}) {
    if (!out.empty()) out += " UNION ";
    out += "SELECT q.co_seq_fat_atvdd_cltv_part, q.co_fat_atividade_coletiva, q.co_dim_cbo, q.co_dim_tipo_atividade, "
           "q.nu_participante_peso, q.nu_participante_altura FROM public.tb_fat_atvdd_coletiva_part q WHERE " +
           std::string(match) + " AND q.co_dim_tempo BETWEEN " + from + " AND " + to;
  }
  return out;
}

const char* const kDosesPerDose = R"SQL(doses AS (
    SELECT order_by, esquema, MIN(dia) AS dia, 1 AS n
      FROM vacina_esquema
     GROUP BY order_by, esquema
    UNION ALL
    SELECT d.order_by, d.esquema, nx.dia, d.n + 1
      FROM doses d
      CROSS JOIN LATERAL (
        SELECT MIN(x.dia) AS dia
          FROM vacina_esquema x
         WHERE x.order_by = d.order_by AND x.esquema = d.esquema AND x.dia >= d.dia + 30
      ) nx
     WHERE d.n < 3 AND nx.dia IS NOT NULL
),)SQL";

// The pre-natal episode of a problem without one of its own, looked up
// among the episodes once per problem.
const std::pair<std::string, std::string> kEpisodePerProblem = {
    "      LEFT JOIN c3_episodio_do_problema ep ON p.co_seq_pre_natal IS NULL AND ep.order_by = p.order_by\n",
    R"SQL(      LEFT JOIN LATERAL (
        SELECT e.co_cidadao, e.dt_dum, e.dt_desfecho
          FROM c3_episodios_pre_natal e
         WHERE p.co_seq_pre_natal IS NULL
           AND e.co_cidadao = p.co_cidadao
           AND (p.dt_inicio_problema BETWEEN e.dt_dum AND e.dt_parto
                OR p.dt_fim_problema BETWEEN e.dt_dum AND e.dt_parto)
         ORDER BY (p.dt_inicio_problema BETWEEN e.dt_dum AND e.dt_parto) IS NOT TRUE,
                  (e.dt_desfecho IS NULL), e.dt_dum DESC, e.co_seq_pre_natal DESC
         LIMIT 1
      ) ep ON TRUE
)SQL"};

// The anthropometry of a child's participation's activity, as a test of
// each participation against every activity record.
const std::pair<std::string, std::string> kAnthropometryPerParticipation = {
    R"SQL(      LEFT JOIN LATERAL (SELECT 1 AS sim FROM public.tb_fat_atvdd_coletiva_ext x
                          WHERE x.co_fat_atividade_coletiva = pa.co_fat_atividade_coletiva
                            AND x.st_prat_saude_antropometria = 1
                          LIMIT 1) xa ON TRUE
     WHERE (pa.nu_participante_peso IS NOT NULL AND pa.nu_participante_altura IS NOT NULL) OR xa.sim IS NOT NULL
)SQL",
    R"SQL(     WHERE (pa.nu_participante_peso IS NOT NULL AND pa.nu_participante_altura IS NOT NULL)
        OR EXISTS (SELECT 1 FROM public.tb_fat_atvdd_coletiva_ext x
                    WHERE x.co_fat_atividade_coletiva = pa.co_fat_atividade_coletiva
                      AND x.st_prat_saude_antropometria = 1)
)SQL"};

// The MMR doses after the first birthday, counted for each child among every
// vaccine of the page.
const std::pair<std::string, std::string> kMmrPerChild = {
    "           COALESCE(MAX(s.scr), 0) AS scr\n",
    R"SQL(           LEAST((SELECT COUNT(DISTINCT v.dia) FROM vacinas v
                   WHERE v.order_by = g.order_by AND v.codigo IN ('24', '56')
                     AND v.dia >= (v.dt_nascimento + INTERVAL '12 months')::DATE), 2) AS scr
)SQL"};

// The statement's own `doses` CTE (from its name to the closing "),"), put
// back as the chain that looked each next dose up among every dose.
std::pair<std::string, std::string> doses_piece(const std::string& sql) {
  const auto from = sql.find("doses AS (");
  const auto to = sql.find("\n),", from);
  EXPECT_NE(to, std::string::npos);
  if (from == std::string::npos || to == std::string::npos) return {"doses AS (", "doses AS ("};
  return {sql.substr(from, to + 3 - from), kDosesPerDose};
}

// The statement's restriction of the citizens it groups to those with a
// pregnancy problem, taken out: the former form grouped every citizen.
std::pair<std::string, std::string> grouped_citizens_piece(const std::string& sql) {
  const auto from = sql.find("       AND c.co_seq_cidadao IN (");
  const auto to = sql.find("     GROUP BY c.co_seq_cidadao, c.no_cidadao", from);
  EXPECT_NE(to, std::string::npos);
  if (from == std::string::npos || to == std::string::npos) return {"c3_cadastros AS (", "c3_cadastros AS ("};
  return {sql.substr(from, to - from), ""};
}

// The statement's read of each child's procedures by the person index, put
// back as one join of the procedures table with the children (which the
// planner could take as a read of the whole table).
std::pair<std::string, std::string> procedures_piece(const std::string& sql) {
  const auto from = sql.find("      CROSS JOIN LATERAL (\n        SELECT p.co_dim_cbo FROM public.tb_fat_proced_atend p");
  const auto end = sql.find("\n      ) p\n", from);
  EXPECT_NE(end, std::string::npos);
  if (from == std::string::npos || end == std::string::npos) return {"ev_proc AS", "ev_proc AS"};
  const std::string block = sql.substr(from, end + 11 - from);  // through "      ) p\n"
  const auto where = block.find("WHERE ") + 6;
  const std::string conditions = block.substr(where, block.size() - 11 - where);
  return {block, "      JOIN public.tb_fat_proced_atend p ON " + conditions + "\n"};
}

// The statement's birth-date range of the children it groups, taken out:
// the former form tested every citizen's second birthday alone.
std::pair<std::string, std::string> birth_range_piece(const std::string& sql) {
  const auto from = sql.find("       AND c.dt_nascimento BETWEEN (");
  const auto to = sql.find("     GROUP BY c.co_seq_cidadao, c.no_cidadao", from);
  EXPECT_NE(to, std::string::npos);
  if (from == std::string::npos || to == std::string::npos) return {"cadastros_canonicos AS (", "cadastros_canonicos AS ("};
  return {sql.substr(from, to - from), ""};
}

// `sql` as it read before its evidence CTEs were materialized and its
// per-person lookups compared the day keys as expressions.
std::string unfenced(std::string sql) {
  for (auto at = sql.find(" AS MATERIALIZED ("); at != std::string::npos; at = sql.find(" AS MATERIALIZED (", at))
    sql.replace(at, 18, " AS (");
  static const std::regex day(R"(\(([a-z]+\.co_dim_tempo[a-z_]*) \+ 0\))");
  const std::string out = std::regex_replace(sql, day, "$1");
  EXPECT_NE(out, sql);
  return out;
}

// `sql` with each `from` replaced once by its `to`; fails the test when a
// piece is not found (the statement moved away from what this test rebuilds).
std::string replaced(std::string sql, const std::vector<std::pair<std::string, std::string>>& pieces) {
  for (const auto& [from, to] : pieces) {
    const auto at = sql.find(from);
    EXPECT_NE(at, std::string::npos) << from.substr(0, 120);
    if (at == std::string::npos) continue;
    EXPECT_EQ(sql.find(from, at + 1), std::string::npos) << from.substr(0, 120);
    sql.replace(at, from.size(), to);
  }
  return sql;
}

std::pair<std::string, std::string> participation_piece(const std::string& persons, const std::string& from,
                                                        const std::string& to) {
  return {"JOIN (" + o::query_parts::participations(persons, from, to) + ") pa ON pa.order_by = g.order_by",
          "JOIN LATERAL (" + lateral_participations(from, to) + ") pa ON TRUE"};
}

struct Statement {
  const char* name;
  std::string sql, former;
  ordered_json params;
  const char* participation_count;  // a column counting participations, some of it above 0
  const char* procedure_count = nullptr;  // a column counting procedures, some of it above 0
  long limit = 6;                    // small pages: persons on both sides of page boundaries
};

bool some_positive(const std::vector<std::string>& rows, const char* column) {
  return std::any_of(rows.begin(), rows.end(), [&](const std::string& text) {
    const auto row = ordered_json::parse(text);
    const auto it = row.find(column);
    return it != row.end() && it->is_number() && it->get<double>() > 0;
  });
}

// Every page of a keyset statement, rows in order, each as its JSON text.
std::vector<std::string> every_page(quorvel::pec::Cursor& cur, const std::string& sql, ordered_json params, long limit) {
  std::vector<std::string> out;
  long long last_id = 0;
  for (int page = 0; page < 1000; ++page) {
    params["last_id"] = last_id;
    params["limit"] = limit;
    const auto q = o::bind_named(sql, params);
    cur.execute(q.sql, q.params);
    const db::Rows rows = cur.fetchall();
    long long total = 0, next = last_id;
    for (const auto& r : rows) {
      total = r.value("__page_total_rows", 0LL);
      next = r.value("__page_next_last_id", last_id);
      if (!r.value("order_by", ordered_json()).is_null()) out.push_back(r.dump());
    }
    if (total < limit || next <= last_id) break;
    last_id = next;
  }
  return out;
}

TEST(C1C3Statements, PageJoinsGiveTheRowsOfThePerPersonForms) {
  t::TempDatabase pec("qc23join");
  t::SyntheticOptions options;
  options.end_date = "2025-08-31";
  options.pessoas = 8000;
  options.seed = 3;
  options.complete = true;
  t::generate_synthetic_municipality(pec.name(), options);
  const auto quad = t::quadrimestre_of(options.end_date);
  // Four more participations of every person in the windows read (weighed
  // and measured by a nurse, in an activity of the kinds C3 counts): one
  // named by CNS, one by CPF alone, one by both, which counts once, and one
  // by the CPF written between blanks, in a column widened to hold them.
  pec.exec(R"SQL(
ALTER TABLE tb_fat_atvdd_coletiva_part ALTER COLUMN nu_cpf_participante TYPE VARCHAR(13);
INSERT INTO tb_fat_atvdd_coletiva_part (co_seq_fat_atvdd_cltv_part, co_fat_atividade_coletiva, co_dim_cbo, co_dim_tempo,
                                        co_dim_tipo_atividade, nu_participante_cns, nu_cpf_participante,
                                        nu_participante_peso, nu_participante_altura)
SELECT (SELECT COALESCE(MAX(co_seq_fat_atvdd_cltv_part), 0) FROM tb_fat_atvdd_coletiva_part)
         + ROW_NUMBER() OVER (ORDER BY c.co_seq_fat_cidadao_pec, d.k),
       (SELECT MIN(co_fat_atividade_coletiva) FROM tb_fat_atvdd_coletiva_part),
       (SELECT MIN(co_seq_dim_cbo) FROM tb_dim_cbo WHERE nu_cbo LIKE '2235%'),
       TO_CHAR(DATE '2025-08-31' - d.dias, 'YYYYMMDD')::BIGINT,
       (SELECT MIN(co_seq_dim_tipo_atividade) FROM tb_dim_tipo_atividade WHERE nu_identificador IN ('5', '05', '6', '06')),
       CASE WHEN d.k IN (1, 3) THEN c.nu_cns END,
       CASE d.k WHEN 1 THEN NULL WHEN 4 THEN ' ' || TRIM(c.nu_cpf_cidadao) || ' ' ELSE c.nu_cpf_cidadao END, 12.5, 0.9
  FROM tb_fat_cidadao_pec c CROSS JOIN (VALUES (1, 40), (2, 130), (3, 220), (4, 100)) AS d(k, dias);
-- And a weighed and measured anthropometry procedure of every person, by a
-- nurse, in the windows read, and one of another procedure.
INSERT INTO tb_fat_proced_atend (co_seq_fat_proced_atend, co_fat_cidadao_pec, co_dim_cbo, co_dim_tempo, nu_peso,
                                 nu_altura, ds_filtro_procedimento)
SELECT (SELECT COALESCE(MAX(co_seq_fat_proced_atend), 0) FROM tb_fat_proced_atend)
         + ROW_NUMBER() OVER (ORDER BY c.co_seq_fat_cidadao_pec, d.k),
       c.co_seq_fat_cidadao_pec, (SELECT MIN(co_seq_dim_cbo) FROM tb_dim_cbo WHERE nu_cbo LIKE '2235%'),
       TO_CHAR(DATE '2025-08-31' - d.dias, 'YYYYMMDD')::BIGINT, 12.5, 0.9, d.codigos
  FROM tb_fat_cidadao_pec c CROSS JOIN (VALUES (1, 60, '|0101040024|'), (2, 90, '|0301010064|')) AS d(k, dias, codigos)
)SQL");

  ordered_json load = {{"quadrimestre", quad.name},       {"startQuad", quad.start},
                       {"endQuad", quad.end},             {"startQuadRaw", quad.start_raw},
                       {"endQuadRaw", quad.end_raw},      {"co_ibge", "3550308"},
                       {"c2_cds_puericultura_ids", ordered_json::array()}};
  o::add_tipos_efetivos_params(load, o::parametros_tipos_efetivos(nullptr));
  ordered_json integral = {{"quadrimestre", quad.name}, {"data_corte", options.end_date},
                           {"end_quad", quad.end},      {"co_ibge", "3550308"},
                           {"c2_cds_puericultura_ids", ordered_json::array()}};
  o::add_tipos_efetivos_params(integral, o::parametros_tipos_efetivos(nullptr));

  const std::vector<Statement> statements = {
      {"C1", o::c1_page_sql(),
       replaced(o::c1_page_sql(), {{"      FROM base_ids fai\n      LEFT JOIN equipe_valida ev",
                                    "      FROM public.tb_fat_atendimento_individual fai\n"
                                    "      JOIN base_ids b ON b.co_seq_fat_atd_ind = fai.co_seq_fat_atd_ind\n"
                                    "      LEFT JOIN equipe_valida ev"}}),
       load, nullptr, nullptr, 1500},
      {"C2", o::c2_page_sql(),
       unfenced(replaced(o::c2_page_sql(), {participation_piece("elegiveis", "g.nasc_raw", "g.dois_raw"),
                                            kAnthropometryPerParticipation, doses_piece(o::c2_page_sql()),
                                            kMmrPerChild, procedures_piece(o::c2_page_sql()),
                                            birth_range_piece(o::c2_page_sql())})),
       load, "count_c2_fac_c", "count_c2_fp_c"},
      {"C3", o::c3_page_sql(),
       unfenced(replaced(o::c3_page_sql(), {participation_piece("elegiveis", "g.dum_raw", "g.parto_raw"),
                                            kEpisodePerProblem, grouped_citizens_piece(o::c3_page_sql())})),
       load, "count_c3_fac_d"},
      {"C2 integral", o::c2_integral_page_sql(),
       unfenced(replaced(o::c2_integral_page_sql(), {participation_piece("base_child", "g.nasc_raw", "g.corte_raw"),
                                                     kAnthropometryPerParticipation,
                                                     doses_piece(o::c2_integral_page_sql()), kMmrPerChild,
                                                     procedures_piece(o::c2_integral_page_sql())})),
       integral, "count_c2_fac_c", "count_c2_fp_c"},
      {"C3 integral", o::c3_integral_page_sql(),
       unfenced(replaced(o::c3_integral_page_sql(),
                         {participation_piece("base_gestante", "g.dum_raw", "g.corte_raw"), kEpisodePerProblem,
                          grouped_citizens_piece(o::c3_integral_page_sql())})),
       integral, "count_c3_fac_d"},
  };

  auto kw = t::pg_params();
  kw["dbname"] = pec.name();
  auto conn = db::Connection::open(db::Keywords(kw.begin(), kw.end()));
  quorvel::pec::Cursor cur(*conn);
  for (const auto& s : statements) {
    SCOPED_TRACE(s.name);
    const auto now = every_page(cur, s.sql, s.params, s.limit);
    const auto before = every_page(cur, s.former, s.params, s.limit);
    conn->rollback();
    ASSERT_GT(now.size(), static_cast<std::size_t>(s.limit));  // more than one page
    EXPECT_EQ(now, before);
    if (s.participation_count) {
      EXPECT_TRUE(some_positive(now, s.participation_count)) << s.participation_count;
    }
    if (s.procedure_count) {
      EXPECT_TRUE(some_positive(now, s.procedure_count)) << s.procedure_count;
    }
  }
}

}  // namespace
