/*
 * Adds dental data to a municipality that is already generated, by sending SQL over one libpq
 * connection. The statements run strictly in order because later ones read rows written by earlier
 * ones: team links and names, then the dental dimensions, then procedure rows and brushing
 * activities with their participants. Choices are drawn inside the SQL from hashed keys and the
 * seed, so the same database and options give the same rows. Table and index lists are left for
 * the caller to use.
 */
#include "support/synthetic_oral_health.hpp"

#include <libpq-fe.h>

#include <stdexcept>

#include "support/pg_test.hpp"

namespace quorvel::testing {

namespace {

// Takes the test server's parameters and overrides only the database name. Values are quoted but
// not escaped, so none may hold a quote or a backslash. On success the caller owns the connection
// and must finish it.
PGconn* connect(const std::string& dbname) {
  auto params = pg_params();
  params["dbname"] = dbname;
  std::string info;
  for (const auto& [k, v] : params) info += k + "='" + v + "' ";
  PGconn* c = PQconnectdb(info.c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it; a failed
    // connection still has to be finished.
    std::string err = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error(err);
  }
  return c;
}

// Accepts statements with or without result rows and throws on any other status, quoting at most
// the first 300 characters of the SQL. The connection stays open, so closing it after a failure is
// up to the caller.
void run(PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  const auto st = PQresultStatus(r);
  const std::string err = PQresultErrorMessage(r);
  PQclear(r);
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) throw std::runtime_error(err + "\n" + sql.substr(0, 300));
}

// Keys of the teams whose type has nu_ms '71', written to follow IN. The statements share it so
// that they all pick the same teams.
const char* ESB = "(SELECT e.co_seq_equipe FROM tb_equipe e JOIN tb_tipo_equipe t ON t.co_seq_tipo_equipe = e.tp_equipe "
                  "WHERE t.nu_ms = '71')";

}  // namespace

const std::vector<std::string>& synthetic_oral_health_tables() {
  static const std::vector<std::string> t = {"tb_tipo_unidade_saude", "tb_dim_vinculacao_equipes",
                                             "tb_dim_tipo_consulta_odonto", "tb_dim_procedimento",
                                             "tb_fat_atend_odonto_proced"};
  return t;
}

// extend_synthetic_oral_health does not run these; the caller does. They have neither names nor IF
// NOT EXISTS, so running them twice builds a second set.
const std::vector<std::string>& synthetic_oral_health_indexes() {
  static const std::vector<std::string> v = {
      "CREATE INDEX ON tb_fat_atend_odonto_proced (co_fat_cidadao_pec)",
      "CREATE INDEX ON tb_fat_atend_odonto_proced (co_dim_tempo)",
      "CREATE INDEX ON tb_dim_vinculacao_equipes (co_dim_equipe_principal)"};
  return v;
}

// Each statement commits on its own, so a failure leaves the earlier ones in place. Meant for one
// run per database: another would append ' 20h' to the names again and repeat the team links.
// o.end_date must already hold a day, because it is pasted into the SQL as a DATE and no default
// is applied here.
void extend_synthetic_oral_health(const std::string& dbname, const SyntheticOptions& o) {
  PGconn* c = connect(dbname);
  const std::string seed = std::to_string(o.seed);
  // h(x, k): a stable draw in 0..99 of key x for purpose k.
  auto h = [&](const std::string& x, int k) {
    // hashint8 returns a signed 32-bit value; widening and masking it clears the sign, since %
    // would otherwise give negative draws. Multiplying the key by 37 keeps purposes below 37 from
    // sharing a hash input with the next key: with seed 1, key 10 hashes 372 for purpose 1 and 377
    // for purpose 6, while key 11 starts at 409.
    return "(((hashint8((" + x + ")::BIGINT * 37 + " + std::to_string(k) + " + " + seed + "))::BIGINT & 2147483647) % 100)";
  };
  try {
    run(c, "SET synchronous_commit = off");
    run(c, "INSERT INTO tb_tipo_unidade_saude (co_seq_tipo_unidade_saude, no_tipo_unidade_saude, co_tipo_unidade_cnes) "
           "VALUES (1, 'CENTRO DE SAUDE/UNIDADE BASICA', 2), (2, 'UNIDADE MOVEL', 40) ON CONFLICT DO NOTHING");
    run(c, "UPDATE tb_unidade_saude SET tp_unidade_saude = 1 WHERE tp_unidade_saude IS NULL");
    // Every eSB references the family teams of its unit.
    run(c, "INSERT INTO tb_dim_vinculacao_equipes (co_seq_dim_vinculacao_equipes, co_dim_equipe_principal, "
           "co_dim_equipe_vinculada) SELECT COALESCE((SELECT MAX(co_seq_dim_vinculacao_equipes) FROM "
           "tb_dim_vinculacao_equipes), 0) + ROW_NUMBER() OVER (ORDER BY b.co_seq_equipe, f.co_seq_equipe), "
           "db.co_seq_dim_equipe, df.co_seq_dim_equipe FROM tb_equipe b JOIN tb_dim_equipe db ON db.nu_ine = b.nu_ine "
           "JOIN tb_equipe f ON f.co_unidade_saude = b.co_unidade_saude JOIN tb_tipo_equipe tf ON tf.co_seq_tipo_equipe "
           "= f.tp_equipe AND tf.nu_ms IN ('70', '76') JOIN tb_dim_equipe df ON df.nu_ine = f.nu_ine WHERE "
           "b.co_seq_equipe IN " + std::string(ESB));
    // One eSB in three says its 20 hours in its name.
    run(c, "UPDATE tb_equipe SET no_equipe = no_equipe || ' 20h' WHERE co_seq_equipe IN " + std::string(ESB) +
               " AND co_seq_equipe % 3 = 0");
    // Runs after the renaming so that the dimension, matched by INE, carries the same names as
    // tb_equipe.
    run(c, "UPDATE tb_dim_equipe d SET no_equipe = e.no_equipe FROM tb_equipe e WHERE e.nu_ine = d.nu_ine AND "
           "e.co_seq_equipe IN " + std::string(ESB));
    run(c, "INSERT INTO tb_dim_tipo_consulta_odonto (co_seq_dim_tipo_cnsulta_odonto, nu_identificador, "
           "ds_tipo_consulta_odonto, co_ordem) VALUES (1, NULL, 'NÃO INFORMADO', 0), (2, '1', 'Primeira consulta "
           "odontológica programática', 1), (3, '2', 'Consulta de retorno em odontologia', 2), (4, '4', 'Consulta de "
           "manutenção em odontologia', 3) ON CONFLICT DO NOTHING");
    // Both tests on purpose 1 repeat the same draw, so the thresholds cut one number into about
    // 40, 45 and 15 percent: 39 gives type 2, 60 gives 3 and 85 gives 4. The conclusion flag uses
    // purpose 2, so it does not follow the type.
    run(c, "UPDATE tb_fat_atendimento_odonto SET co_dim_tipo_consulta = CASE WHEN " + h("co_seq_fat_atd_odnt", 1) +
               " < 40 THEN 2 WHEN " + h("co_seq_fat_atd_odnt", 1) + " < 85 THEN 3 ELSE 4 END, "
               "st_conduta_tratamento_concluid = CASE WHEN " + h("co_seq_fat_atd_odnt", 2) + " < 25 THEN 1 ELSE 0 END");
    // Keys continue after the current maximum, and a code already present is skipped and leaves a
    // gap: with maximum 50 and the second code present, the new keys are 51, 53, 54 and so on.
    // Later statements therefore look procedures up by code. In the draw for attendances three
    // codes fill two of the ten places each, so they come up about twice as often; a quantity draw
    // divisible by four is stored as NULL.
    run(c, "INSERT INTO tb_dim_procedimento (co_seq_dim_procedimento, co_proced, ds_proced, st_registro_valido) "
           "SELECT COALESCE((SELECT MAX(co_seq_dim_procedimento) FROM tb_dim_procedimento), 0) + n, code, name, 1 FROM "
           "(VALUES (1, '0414020138', 'EXODONTIA DE DENTE PERMANENTE'), (2, '0101020058', 'APLICAÇÃO DE CARIOSTÁTICO'), "
           "(3, '0101020082', 'EVIDENCIAÇÃO DE PLACA BACTERIANA'), (4, '0307010074', 'TRATAMENTO RESTAURADOR "
           "ATRAUMÁTICO'), (5, '0307010031', 'RESTAURAÇÃO DE DENTE PERMANENTE ANTERIOR'), (6, '0307030040', "
           "'RASPAGEM CORONO-RADICULAR'), (7, 'ABPO003', 'Orientação de higiene bucal'), (8, '0101020031', 'AÇÃO "
           "COLETIVA DE ESCOVAÇÃO DENTAL SUPERVISIONADA')) AS v(n, code, name) WHERE NOT EXISTS (SELECT 1 FROM "
           "tb_dim_procedimento x WHERE x.co_proced = v.code)");
    // One or two procedures per dental attendance, filed under the
    // attendance's own professional and CBO (as the PEC files them: an
    // attendance's procedure rows never name another professional).
    run(c, "INSERT INTO tb_fat_atend_odonto_proced (co_seq_fat_atend_odonto_proced, co_fat_atd_odnt, "
           "co_dim_profissional_1, co_dim_cbo_1, co_dim_unidade_saude_1, co_dim_equipe_1, co_dim_tempo, nu_cns, "
           "co_dim_procedimento, qt_procedimentos, co_fat_cidadao_pec, nu_cpf_cidadao) "
           "SELECT COALESCE((SELECT MAX(co_seq_fat_atend_odonto_proced) FROM tb_fat_atend_odonto_proced), 0) + "
           "ROW_NUMBER() OVER (ORDER BY ao.co_seq_fat_atd_odnt, k), ao.co_seq_fat_atd_odnt, "
           "ao.co_dim_profissional_1, ao.co_dim_cbo_1, ao.co_dim_unidade_saude_1, ao.co_dim_equipe_1, ao.co_dim_tempo, "
           "ao.nu_cns, (SELECT p.co_seq_dim_procedimento FROM tb_dim_procedimento p WHERE p.co_proced = (ARRAY["
           "'0414020138', '0101020058', '0101020082', '0307010074', '0307010031', '0307030040', 'ABPO003', "
           "'0101020058', '0307010031', '0101020082'])[1 + " + h("ao.co_seq_fat_atd_odnt * 3 + k", 4) + " % 10]), "
           "NULLIF(" + h("ao.co_seq_fat_atd_odnt * 3 + k", 5) + " % 4, 0), ao.co_fat_cidadao_pec, ao.nu_cpf_cidadao "
           "FROM tb_fat_atendimento_odonto ao CROSS JOIN generate_series(1, 2) AS k "
           "WHERE k = 1 OR " + h("ao.co_seq_fat_atd_odnt", 6) + " < 50");
    // Supervised tooth brushing: each eSB, twice a month over the last year,
    // with up to twenty children of its unit.
    run(c, "CREATE TEMP TABLE esc_atv AS SELECT COALESCE((SELECT MAX(co_seq_fat_atividade_coletiva) FROM "
           "tb_fat_atividade_coletiva), 0) + ROW_NUMBER() OVER (ORDER BY e.co_seq_equipe, m, k) AS id, e.co_seq_equipe, "
           "de.co_seq_dim_equipe, dus.co_seq_dim_unidade_saude, dp.co_seq_dim_profissional, dc.co_seq_dim_cbo, "
           "TO_CHAR(m + ((k * 9) || ' days')::INTERVAL, 'YYYYMMDD')::BIGINT AS dia, k FROM tb_equipe e "
           "JOIN tb_dim_equipe de ON de.nu_ine = e.nu_ine JOIN tb_unidade_saude us ON us.co_seq_unidade_saude = "
           "e.co_unidade_saude JOIN tb_dim_unidade_saude dus ON dus.nu_cnes = us.nu_cnes "
           "JOIN LATERAL (SELECT l.co_prof, l.co_cbo FROM tb_lotacao l WHERE l.co_equipe = e.co_seq_equipe ORDER BY "
           "l.co_ator_papel LIMIT 1) l ON TRUE JOIN tb_prof p ON p.co_seq_prof = l.co_prof JOIN tb_dim_profissional dp "
           "ON dp.nu_cns = p.nu_cns JOIN tb_cbo cb ON cb.co_cbo = l.co_cbo JOIN tb_dim_cbo dc ON dc.nu_cbo = "
           "cb.co_cbo_2002 CROSS JOIN generate_series(DATE_TRUNC('month', '" + o.end_date +
           "'::DATE) - INTERVAL '11 months', '" + o.end_date + "'::DATE, INTERVAL '1 month') AS m CROSS JOIN "
           "generate_series(1, 2) AS k WHERE e.co_seq_equipe IN " + std::string(ESB));
    // esc_atv holds two rows per team and month, k times nine days after the first: a history
    // ending 2025-08-31 gives the 10th and 19th from 2024-09 to 2025-08. The first carries only a
    // practice filter, the second also the procedure '0101020031', which must already be in the
    // dimension. The 20 participants are a fixed figure; the rows inserted next can be fewer, as
    // they need children of about 5 to 13 years on that day.
    run(c, "INSERT INTO tb_fat_atividade_coletiva (co_seq_fat_atividade_coletiva, co_dim_unidade_saude, co_dim_equipe, "
           "co_dim_profissional, co_dim_cbo, co_dim_tempo, nu_uuid_ficha, nu_participantes, co_dim_tipo_atividade, "
           "ds_filtro_pratica_em_saude, co_dim_procedimento) SELECT id, co_seq_dim_unidade_saude, co_seq_dim_equipe, "
           "co_seq_dim_profissional, co_seq_dim_cbo, dia, 'esc' || id, 20, 7, CASE WHEN k = 1 THEN '|9|' ELSE '|02|' "
           "END, CASE WHEN k = 2 THEN (SELECT co_seq_dim_procedimento FROM tb_dim_procedimento WHERE co_proced = "
           "'0101020031' LIMIT 1) END FROM esc_atv");
    // Up to 20 children of the team's unit per activity (the first by fact
    // key among those drawn), chosen for all activities in one pass.
    run(c, "INSERT INTO tb_fat_atvdd_coletiva_part (co_seq_fat_atvdd_cltv_part, co_fat_atividade_coletiva, "
           "co_dim_unidade_saude, co_dim_equipe, co_dim_profissional, co_dim_cbo, co_dim_tempo, co_dim_tipo_atividade, "
           "nu_participante_cns, co_fat_cidadao_pec, nu_cpf_participante, dt_participante_nascimento) "
           "SELECT COALESCE((SELECT MAX(co_seq_fat_atvdd_cltv_part) FROM tb_fat_atvdd_coletiva_part), 0) + ROW_NUMBER() "
           "OVER (ORDER BY x.id, x.fcp), x.id, x.co_seq_dim_unidade_saude, x.co_seq_dim_equipe, "
           "x.co_seq_dim_profissional, x.co_seq_dim_cbo, x.dia, 8, x.nu_cns, x.fcp, x.nu_cpf_cidadao, "
           "TO_DATE(NULLIF(x.co_dim_tempo_nascimento, 0)::TEXT, 'YYYYMMDD') FROM (SELECT a.*, "
           "kid.co_seq_fat_cidadao_pec AS fcp, kid.nu_cns, kid.nu_cpf_cidadao, kid.co_dim_tempo_nascimento, "
           "ROW_NUMBER() OVER (PARTITION BY a.id ORDER BY kid.co_seq_fat_cidadao_pec) AS n FROM (SELECT a.*, "
           "e.co_unidade_saude, TO_CHAR(TO_DATE(a.dia::TEXT, 'YYYYMMDD') - INTERVAL '13 years', 'YYYYMMDD')::BIGINT "
           "AS born_from, TO_CHAR(TO_DATE(a.dia::TEXT, 'YYYYMMDD') - INTERVAL '5 years', 'YYYYMMDD')::BIGINT AS born_to "
           "FROM esc_atv a JOIN tb_equipe e ON e.co_seq_equipe = a.co_seq_equipe) a "
           "JOIN (SELECT f.*, fe.co_unidade_saude FROM tb_fat_cidadao_pec f JOIN tb_dim_equipe dfe ON "
           "dfe.co_seq_dim_equipe = f.co_dim_equipe_vinc JOIN tb_equipe fe ON fe.nu_ine = dfe.nu_ine "
           "WHERE f.nu_cns IS NOT NULL) kid ON kid.co_unidade_saude = a.co_unidade_saude AND "
           "kid.co_dim_tempo_nascimento BETWEEN a.born_from AND a.born_to AND " +
               h("kid.co_seq_fat_cidadao_pec + a.id", 7) + " < 40) x WHERE x.n <= 20");
    run(c, "DROP TABLE esc_atv");
  } catch (...) {
    // Closing the connection also discards the temporary table if it was already created.
    PQfinish(c);
    throw;
  }
  PQfinish(c);
}

// Remainder 1 keeps these teams apart from the renamed ones: of keys 3, 4 and 5, the first has 20h
// in its name, the second is returned here and the third is in neither group. A failed connection
// throws, while a failed query gives an empty list.
std::vector<std::string> synthetic_esb_20h_by_operator(const std::string& dbname) {
  PGconn* c = connect(dbname);
  PGresult* r = PQexec(c, ("SELECT nu_ine FROM tb_equipe WHERE co_seq_equipe IN " + std::string(ESB) +
                           " AND co_seq_equipe % 3 = 1 ORDER BY nu_ine").c_str());
  std::vector<std::string> out;
  if (PQresultStatus(r) == PGRES_TUPLES_OK)
    for (int i = 0; i < PQntuples(r); ++i) out.emplace_back(PQgetvalue(r, i, 0));
  PQclear(r);
  PQfinish(c);
  return out;
}

}  // namespace quorvel::testing
