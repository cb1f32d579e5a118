/*
 * Fills the production panel's tables from the citizens, teams, registrations and attendances
 * already in the database. Small dimensions go in first, one statement after another, because the
 * facts refer to their rows by literal key. Five independent families of bulk statements then run
 * side by side, followed by two that read the finished appointments, and the indexes are built
 * last. Days and choices are hashed from row keys and the seed inside the SQL, so the order in
 * which the families finish does not change the data.
 */
#include "support/synthetic_production_panel.hpp"

#include "support/pg_test.hpp"
#include "support/synthetic_municipality.hpp"

namespace quorvel::testing {

namespace {

// A deterministic draw in [0, n) from a key and the seed.
std::string draw(const std::string& key, const std::string& seed, int n) {
  // hashint8 returns a signed 32-bit value, so adding 2147483648 as BIGINT moves it to
  // 0..4294967295 and keeps mod from going negative: a hash of -5 becomes 2147483643, which gives
  // 3 for n = 6. The cast back to INTEGER is needed because PostgreSQL adds an integer to a date
  // but not a BIGINT. n must be positive.
  return "mod(hashint8((" + key + ")::BIGINT * 7919 + " + seed + ")::BIGINT + 2147483648, " + std::to_string(n) +
         ")::INTEGER";
}

}  // namespace

// The extension inserts into these tables without creating them, so they must exist, and be empty,
// before it runs.
const std::vector<std::string>& production_panel_pec_tables() {
  static const std::vector<std::string> t = {
      "tb_dim_local_atendimento", "tb_dim_tipo_ficha",        "tb_dim_identidade_genero", "tb_dim_desfecho_visita",
      "tb_dim_imunobiologico",    "tb_dim_dose_imunobiologico", "tb_dim_ciap",             "tb_dim_cid",
      "tb_fat_atd_ind_problemas", "tb_fat_vacinacao_vacina",  "tb_visita_domiciliar_acs", "tb_prontuario",
      "tb_usuario",               "tb_agendado",              "tb_auditoria_evento",      "ta_atend",
      "tb_atend_prof"};
  return t;
}

// The statements name no index and have no IF NOT EXISTS, so running the list again on the same
// database would build duplicates.
const std::vector<std::string>& production_panel_pec_indexes() {
  static const std::vector<std::string> v = {
      "CREATE INDEX ON tb_auditoria_evento (tp_registro_afetado, co_registro_afetado)",
      "CREATE INDEX ON tb_agendado (dt_agendado)",
      "CREATE INDEX ON tb_agendado (co_prontuario)",
      "CREATE INDEX ON ta_atend (co_agendado)",
      "CREATE INDEX ON tb_prontuario (co_cidadao)",
      "CREATE INDEX ON tb_usuario (ds_login)",
      "CREATE INDEX ON tb_prof (nu_cpf)",
      "CREATE INDEX ON tb_fat_proced_atend (co_dim_tempo)",
      "CREATE INDEX ON tb_fat_proced_atend (co_fat_cidadao_pec)",
      "CREATE INDEX ON tb_fat_vacinacao (co_fat_cidadao_pec)",
      "CREATE INDEX ON tb_fat_vacinacao_vacina (co_fat_vacinacao)",
      "CREATE INDEX ON tb_fat_vacinacao_vacina (co_dim_tempo_vacina_aplicada)",
      "CREATE INDEX ON tb_visita_domiciliar_acs (co_unico_visita_domiciliar)",
      "CREATE INDEX ON tb_fat_atd_ind_problemas (co_fat_atd_ind)",
      "CREATE INDEX ON tb_fat_atd_ind_problemas (co_fat_cidadao_pec)",
      "CREATE INDEX ON tb_cidadao (dt_nascimento)"};
  return v;
}

// Most keys are numbered from 1 rather than from the current maximum, so this can run only once on
// a database. o.end_date must already be filled in: it is pasted into the SQL as a DATE, with no
// default applied here.
void extend_synthetic_production_panel(const std::string& dbname, const SyntheticOptions& o) {
  // Keeps the pasted number small, since an unsigned 64-bit seed can exceed BIGINT. Seeds 1 and
  // 100001 therefore give the same draws.
  const std::string seed = std::to_string(o.seed % 100000);
  const std::string end = "'" + o.end_date + "'::DATE";
  // Reaches back 1826 days, five years with one leap day: an end of 2025-08-31 gives 2020-08-31.
  const std::string start = "(" + end + " - 5 * 365 - 1)";
  auto day_key = [](const std::string& d) { return "to_char(" + d + ", 'YYYYMMDD')::BIGINT"; };
  // A day of the five years of history, drawn by `key`, on or after the
  // person's `since` (the birth): the days before it are not drawn.
  auto lived_day = [&](const std::string& key, const std::string& since) {
    const std::string from = "GREATEST(" + start + ", " + since + ")";
    // The draw, 0 to 1824, is reduced to the days between `from` and the end. With an end of
    // 2025-08-31 and a birth on 2025-08-22 the span is 10 days, so a draw of 1234 leaves 4 and
    // gives 2025-08-26. For someone born before the history the latest day drawn is two days
    // before its end. GREATEST(1, ...) avoids a zero or negative divisor when the birth lies after
    // the end; the result is then the birth date itself.
    return "(" + from + " + " + draw(key, seed, 5 * 365) + " % GREATEST(1, " + end + " - " + from + " + 1))";
  };
  // The statements in families, one family a table or a chain of tables;
  // the families run side by side once the small dimensions are in.
  const std::vector<std::string> dimensions = {
      // Small dimensions and code sets.
      "INSERT INTO tb_dim_local_atendimento (co_seq_dim_local_atendimento, nu_identificador, ds_local_atendimento, "
      "co_ordem) VALUES (1, NULL, 'NÃO INFORMADO', 0), (2, '1', 'UBS', 1), (3, '4', 'Domicílio', 4)",
      "INSERT INTO tb_dim_tipo_ficha (co_seq_dim_tipo_ficha, nu_identificador, ds_tipo_ficha, co_ordem) VALUES "
      "(1, NULL, 'NÃO INFORMADO', 0), (2, '4', 'Ficha de Atendimento Individual', 4), "
      "(3, '9', 'Atendimento individual (PEC)', 9), (4, '14', 'Ficha de Vacinação', 14)",
      "INSERT INTO tb_dim_identidade_genero (co_seq_dim_identidade_genero, nu_identificador, ds_identidade_genero) "
      "VALUES (1, NULL, 'NÃO INFORMADO'), (2, '148', 'Mulher transexual'), (3, '149', 'Homem transexual')",
      "INSERT INTO tb_dim_desfecho_visita (co_seq_dim_desfecho_visita, nu_identificador, ds_desfecho_visita, co_ordem) "
      "VALUES (1, '1', 'Visita realizada', 1), (2, '2', 'Visita recusada', 2), (3, '3', 'Ausente', 3)",
      "INSERT INTO tb_dim_imunobiologico (co_seq_dim_imunobiologico, nu_identificador, sg_imunobiologico, "
      "no_imunobiologico, st_registro_valido) VALUES (1, NULL, NULL, 'NÃO INFORMADO', 1), "
      "(2, '67', 'HPV4', 'Vacina papilomavírus humano 6, 11, 16 e 18', 1), (3, '93', 'HPV9', 'HPV nonavalente', 1), "
      "(4, '9', 'dT', 'Dupla adulto', 1)",
      "INSERT INTO tb_dim_dose_imunobiologico (co_seq_dim_dose_imunobiologico, nu_identificador, "
      "sg_dose_imunobiologico, no_dose_imunobiologico, nu_ordem) VALUES (1, NULL, NULL, 'NÃO INFORMADO', 0), "
      "(2, '1', 'D1', '1ª dose', 1), (3, '2', 'D2', '2ª dose', 2)",
      "INSERT INTO tb_dim_ciap (co_seq_dim_ciap, nu_ciap, no_ciap, st_registro_valido) VALUES (1, NULL, 'NÃO "
      "INFORMADO', 1), (2, 'W78', 'Gravidez', 1), (3, 'T90', 'Diabetes não insulino-dependente', 1), "
      "(4, 'K86', 'Hipertensão sem complicações', 1), (5, 'W18', 'Pós-parto', 1)",
      "INSERT INTO tb_dim_cid (co_seq_dim_cid, nu_cid, no_cid, st_ativo, st_registro_valido) VALUES "
      "(1, NULL, 'NÃO INFORMADO', 1, 1), (2, 'E119', 'Diabetes mellitus não-insulino-dependente', 1, 1), "
      "(3, 'I10', 'Hipertensão essencial', 1, 1), (4, 'O85', 'Infecção puerperal', 1, 1)",
      "UPDATE tb_dim_tipo_atendimento SET co_ordem = nu_identificador::INTEGER WHERE nu_identificador IS NOT NULL",
      "UPDATE tb_cidadao SET st_ativo_para_exibicao = 1"};
  // The order matters: the procedure records copy the sex that the UPDATE has just written. The
  // problems family reads the same attendances at the same time, but only columns this UPDATE
  // leaves alone. The first matching CASE branch wins, so attendance 77, divisible by both 7 and
  // 11, gets '|0202010503|'. Every third attendance yields one procedure record, numbered by day.
  const std::vector<std::string> attendances = {
      // Attendances carry the citizen's birth date and sex, the record type and place.
      "UPDATE tb_fat_atendimento_individual a SET dt_nascimento = CASE WHEN f.co_dim_tempo_nascimento > 10000101 "
      "THEN to_date(f.co_dim_tempo_nascimento::TEXT, 'YYYYMMDD') END, co_dim_sexo = f.co_dim_sexo, "
      "co_dim_tipo_ficha = 2 + (a.co_seq_fat_atd_ind % 2), co_dim_local_atendimento = 2, "
      "ds_filtro_proced_solicitados = CASE WHEN a.co_seq_fat_atd_ind % 7 = 0 THEN '|0202010503|' WHEN "
      "a.co_seq_fat_atd_ind % 11 = 0 THEN '|0201020033|' ELSE NULL END "
      "FROM tb_fat_cidadao_pec f WHERE f.co_seq_fat_cidadao_pec = a.co_fat_cidadao_pec",
      // Procedure records (of the attendances' sex, just written).
      "INSERT INTO tb_fat_proced_atend (co_seq_fat_proced_atend, co_dim_unidade_saude, co_dim_equipe, "
      "co_dim_profissional, co_dim_cbo, co_dim_tempo, co_dim_sexo, co_dim_local_atendimento, co_dim_tipo_ficha, "
      "nu_uuid_ficha, co_fat_cidadao_pec, ds_filtro_procedimento, nu_cpf_cidadao) "
      "SELECT ROW_NUMBER() OVER (ORDER BY d, a.co_seq_fat_atd_ind), a.co_dim_unidade_saude_1, a.co_dim_equipe_1, "
      "a.co_dim_profissional_1, a.co_dim_cbo_1, " + day_key("d") + ", a.co_dim_sexo, 2, 2, 'pr' || "
      "a.co_seq_fat_atd_ind, a.co_fat_cidadao_pec, (ARRAY['|0214010040|', '|0202010503|', '|0301040095|', "
      "'|0201020033|', '|0204030030|', '|0101010010|'])[1 + " + draw("a.co_seq_fat_atd_ind", seed, 6) + "], "
      "a.nu_cpf_cidadao FROM (SELECT a.*, to_date(a.co_dim_tempo::TEXT, 'YYYYMMDD') AS d "
      "FROM tb_fat_atendimento_individual a WHERE a.co_seq_fat_atd_ind % 3 = 0) a"};
  // Both CASE expressions repeat the same draw, so CIAP and CID always describe the same
  // condition: 0 pairs T90 with E119, 1 pairs K86 with I10 and 2 pairs W18 with O85. Changing the
  // key or the range in one of them would break the pairs.
  const std::vector<std::string> problems = {
      // Problems of some attendances: diabetes, hypertension and puerperium.
      "INSERT INTO tb_fat_atd_ind_problemas (co_seq_fat_atend_ind_problemas, co_fat_atd_ind, co_dim_tempo, "
      "co_dim_ciap, co_dim_cid, co_fat_cidadao_pec, nu_uuid_problema, co_sequencial_evolucao, "
      "co_dim_situacao_problema, co_dim_data_inicio_problema, co_dim_data_fim_problema) "
      "SELECT ROW_NUMBER() OVER (ORDER BY a.co_seq_fat_atd_ind), a.co_seq_fat_atd_ind, a.co_dim_tempo, "
      "CASE " + draw("a.co_seq_fat_atd_ind", seed, 3) + " WHEN 0 THEN 3 WHEN 1 THEN 4 ELSE 5 END, "
      "CASE " + draw("a.co_seq_fat_atd_ind", seed, 3) + " WHEN 0 THEN 2 WHEN 1 THEN 3 ELSE 4 END, "
      "a.co_fat_cidadao_pec, 'p' || a.co_seq_fat_atd_ind, 1, 1, a.co_dim_tempo, a.co_dim_tempo "
      "FROM tb_fat_atendimento_individual a WHERE a.co_seq_fat_atd_ind % 13 = 0"};
  // A registration gets 1 to 19 visits. Multiplying the person's key by 31, more than the largest
  // g, keeps the day draws of two persons apart: key 2 uses 63 to 81 and key 3 starts at 94. Every
  // fifth visit fails, g = 5 with outcome 3 and g = 10 with outcome 2. The second statement copies
  // the visits with even keys, so it must follow the first in the same family.
  const std::vector<std::string> visits = {
      // Home visits of the community agents (about two a year per person).
      "INSERT INTO tb_fat_visita_domiciliar (co_seq_fat_visita_domiciliar, nu_uuid_ficha, co_dim_profissional, "
      "co_dim_cbo, co_dim_unidade_saude, co_dim_equipe, co_dim_tempo, co_dim_sexo, nu_micro_area, nu_peso, "
      "nu_altura, co_fat_cidadao_pec, nu_cpf_cidadao, co_dim_desfecho_visita) "
      "SELECT ROW_NUMBER() OVER (ORDER BY d, f.co_seq_fat_cidadao_pec, g), 'v' || f.co_seq_fat_cidadao_pec || '-' || "
      "g, ci.co_dim_profissional, ci.co_dim_cbo, ci.co_dim_unidade_saude, ci.co_dim_equipe, " + day_key("d") +
      ", f.co_dim_sexo, ci.nu_micro_area, CASE WHEN g % 3 = 0 THEN 60.5 END, CASE WHEN g % 4 = 0 THEN 1.62 END, "
      "f.co_seq_fat_cidadao_pec, f.nu_cpf_cidadao, 1 + (CASE WHEN g % 5 = 0 THEN 1 + g % 2 ELSE 0 END) "
      "FROM tb_fat_cidadao_pec f JOIN tb_fat_cad_individual ci ON ci.co_fat_cidadao_pec = f.co_seq_fat_cidadao_pec "
      "CROSS JOIN LATERAL (SELECT g, " + lived_day("f.co_seq_fat_cidadao_pec * 31 + g", "ci.dt_nascimento") +
      " AS d FROM generate_series(1, 1 + " + draw("f.co_seq_fat_cidadao_pec", seed, 19) + ") g) v",
      "INSERT INTO tb_visita_domiciliar_acs (co_seq_visita_domiciliar_acs, co_unico_visita_domiciliar, "
      "co_unico_domicilio, co_tipo_visita) SELECT co_seq_fat_visita_domiciliar, nu_uuid_ficha, 'dom' || "
      "co_fat_cidadao_pec, CASE WHEN co_seq_fat_visita_domiciliar % 17 = 0 THEN 2 ELSE 1 END "
      "FROM tb_fat_visita_domiciliar WHERE co_seq_fat_visita_domiciliar % 2 = 0",
  };
  // When the ninth birthday falls within the history, the day is 0 to 699 days after it; otherwise
  // it is any lived day. For a birth on 2015-03-10 and an end of 2025-08-31, a draw of 300 gives
  // 2025-01-04, while 600 gives 2025-10-31 and the final WHERE drops it. Each vaccination then
  // gets two rows: k = 1 is an HPV vaccine with dose D1, k = 2 the adult one with dose D2.
  const std::vector<std::string> vaccinations = {
      // Vaccinations: HPV doses from 9 years of age and an adult vaccine.
      "INSERT INTO tb_fat_vacinacao (co_seq_fat_vacinacao, co_dim_tipo_ficha, co_dim_profissional, co_dim_cbo, "
      "co_dim_unidade_saude, co_dim_equipe, co_dim_tempo, nu_uuid_ficha, co_dim_sexo, co_dim_local_atendimento, "
      "co_fat_cidadao_pec, nu_cpf_cidadao) SELECT f.co_seq_fat_cidadao_pec, 4, ci.co_dim_profissional, 3, "
      "ci.co_dim_unidade_saude, ci.co_dim_equipe, " + day_key("d") + ", 'vac' || f.co_seq_fat_cidadao_pec, "
      "f.co_dim_sexo, 2, f.co_seq_fat_cidadao_pec, f.nu_cpf_cidadao FROM tb_fat_cidadao_pec f "
      "JOIN tb_fat_cad_individual ci ON ci.co_fat_cidadao_pec = f.co_seq_fat_cidadao_pec "
      "CROSS JOIN LATERAL (SELECT CASE WHEN f.co_dim_tempo_nascimento > 10000101 AND to_date("
      "f.co_dim_tempo_nascimento::TEXT, 'YYYYMMDD') + INTERVAL '9 years' BETWEEN " + start + " AND " + end +
      " THEN (to_date(f.co_dim_tempo_nascimento::TEXT, 'YYYYMMDD') + INTERVAL '9 years' + " +
      draw("f.co_seq_fat_cidadao_pec", seed, 700) + " * INTERVAL '1 day')::DATE ELSE " +
      lived_day("f.co_seq_fat_cidadao_pec", "ci.dt_nascimento") + " END AS d) v WHERE v.d <= " + end,
      "INSERT INTO tb_fat_vacinacao_vacina (co_seq_fat_vacinacao_vacina, co_fat_vacinacao, co_dim_profissional, "
      "co_dim_cbo, co_dim_unidade_saude, co_dim_equipe, co_dim_tempo, co_dim_imunobiologico, "
      "co_dim_dose_imunobiologico, co_dim_tempo_vacina_aplicada, co_dim_cbo_prescritor, co_dim_cid_motivo_indicacao, "
      "st_pesquisa_clinica) SELECT ROW_NUMBER() OVER (ORDER BY v.co_dim_tempo, v.co_seq_fat_vacinacao, k), "
      "v.co_seq_fat_vacinacao, v.co_dim_profissional, v.co_dim_cbo, v.co_dim_unidade_saude, v.co_dim_equipe, "
      "v.co_dim_tempo, CASE WHEN k = 1 THEN 2 + v.co_seq_fat_vacinacao % 2 ELSE 4 END, 1 + k, v.co_dim_tempo, 1, 1, 0 "
      "FROM tb_fat_vacinacao v CROSS JOIN generate_series(1, 2) k",
  };
  // Records reuse the citizen's key and users the professional's, which lets later statements link
  // to them without a lookup. DISTINCT ON keeps one fact row per citizen, so several fact rows do
  // not multiply the appointments. The status repeats the window that numbers the rows, tying it
  // to the key: appointment 7 gets status 6 and appointment 8 gets status 2. Citizens are matched
  // to assignments of the same parity; a team with no such assignment gives no appointment.
  const std::vector<std::string> appointments = {
      // Appointments with their audit events, records, users and attendances:
      // three in four were attended (status 6, with their attendance rows
      // below), the others missed (status 2).
      "INSERT INTO tb_prontuario (co_seq_prontuario, co_cidadao) SELECT co_seq_cidadao, co_seq_cidadao FROM tb_cidadao",
      "INSERT INTO tb_usuario (co_seq_usuario, st_bloqueado, st_forcar_troca_senha, nr_tentativas_acesso, ds_login, "
      "st_termo_teleinterconsulta) SELECT co_seq_prof, 0, 0, 0, nu_cpf, 1 FROM tb_prof",
      "INSERT INTO tb_agendado (co_seq_agendado, dt_agendado, hr_inicial_agendado, hr_final_agendado, st_agendado, "
      "co_lotacao_agendada, co_origem, co_prontuario, st_sincronizacao, st_fora_ubs) "
      "SELECT ROW_NUMBER() OVER (ORDER BY d, c.co_seq_cidadao, g), d + TIME '08:00' + g * INTERVAL '20 minutes', "
      "d + TIME '08:00', d + TIME '08:20', CASE WHEN ROW_NUMBER() OVER (ORDER BY d, c.co_seq_cidadao, g) % 4 <> 0 "
      "THEN 6 ELSE 2 END, lt.co_ator_papel, 1, c.co_seq_cidadao, 'SINCRONIZADO', 0 "
      "FROM tb_cidadao c JOIN (SELECT DISTINCT ON (co_cidadao) co_cidadao, co_dim_equipe_vinc FROM "
      "tb_fat_cidadao_pec WHERE co_cidadao IS NOT NULL ORDER BY co_cidadao, co_seq_fat_cidadao_pec) f "
      "ON f.co_cidadao = c.co_seq_cidadao JOIN tb_dim_equipe de ON de.co_seq_dim_equipe = f.co_dim_equipe_vinc "
      "JOIN tb_equipe e ON e.nu_ine = de.nu_ine JOIN tb_lotacao lt ON lt.co_equipe = e.co_seq_equipe "
      "AND lt.co_cbo IN (SELECT co_cbo FROM tb_cbo WHERE co_cbo_2002 IN ('225142', '223565')) "
      "AND lt.co_ator_papel % 2 = c.co_seq_cidadao % 2 "
      "CROSS JOIN LATERAL (SELECT g, " + lived_day("c.co_seq_cidadao * 13 + g", "c.dt_nascimento") +
      " AS d FROM generate_series(1, 1 + " + draw("c.co_seq_cidadao", seed, 9) + ") g) v",
  };
  // An appointment gets one to three events, an hour apart from three days before it: key 5 has
  // three, and for 08:40 on the 10th they fall on the 7th at 09:40, 10:40 and 11:40. co_prof
  // serves as the user key because users were created with the professional's key.
  const std::vector<std::string> appointment_events = {
      "INSERT INTO tb_auditoria_evento (co_seq_auditoria_evento, dt_evento, tp_evento, co_usuario, ds_detalhes, "
      "tp_registro_afetado, co_registro_afetado) SELECT ROW_NUMBER() OVER (ORDER BY a.co_seq_agendado, k), "
      "a.dt_agendado - INTERVAL '3 days' + k * INTERVAL '1 hour', 1, l.co_prof, "
      "(ARRAY['Agendamento criado', 'Agendamento alterado', 'Agendamento confirmado'])[k], 11, "
      "a.co_seq_agendado::TEXT FROM tb_agendado a JOIN tb_lotacao l ON l.co_ator_papel = a.co_lotacao_agendada "
      "CROSS JOIN LATERAL generate_series(1, 1 + (a.co_seq_agendado % 3)::INTEGER) k",
  };
  // The attendance and its professional row both take the appointment's key: appointment 7 gives 7
  // and 7, appointment 8 gives nothing. The test on the remainder by 4 must stay the same as the
  // one that sets status 6.
  const std::vector<std::string> appointment_attendances = {
      "INSERT INTO tb_atend_prof (co_seq_atend_prof, co_atend, co_lotacao, tp_atend_prof, st_atend_prof) "
      "SELECT co_seq_agendado, co_seq_agendado, co_lotacao_agendada, 1, 1 FROM tb_agendado "
      "WHERE co_seq_agendado % 4 <> 0",
      // The audit row of each attendance's close, at the end of its appointment.
      "INSERT INTO ta_atend (co_seq_taatend, co_tipo_auditoria, dt_auditoria, co_seq_atend, st_atend, co_agendado, "
      "co_prontuario, co_atend_prof) SELECT p.co_seq_atend_prof, 'U', a.hr_final_agendado, p.co_atend, 4, p.co_atend, "
      "a.co_prontuario, p.co_seq_atend_prof FROM tb_atend_prof p JOIN tb_agendado a ON a.co_seq_agendado = p.co_atend"};
  for (const auto& sql : dimensions) pg_exec(sql, dbname);
  // No two of these families write to the same table, and none needs rows that another one
  // inserts. A new statement that does must join that family, after the insert, or move to a later
  // call.
  run_side_by_side(dbname, {attendances, problems, visits, vaccinations, appointments}, 5);
  // Both families read tb_agendado, so they wait until the appointments are complete.
  run_side_by_side(dbname, {appointment_events, appointment_attendances}, 2);
  // Building the indexes after the inserts spares the bulk load from maintaining them row by row.
  if (!o.with_indexes) return;
  std::vector<std::vector<std::string>> indexes;
  // One group per index lets the builds run in any order; PostgreSQL allows several plain CREATE
  // INDEX builds on one table at once.
  for (const auto& sql : production_panel_pec_indexes()) indexes.push_back({sql});
  run_side_by_side(dbname, indexes, 4);
}

}  // namespace quorvel::testing
