/*
 * Sets up a client's own database with a PEC beside it, then fills the PEC with hand-made or
 * generated rows. The constructor writes the client record and a connection row naming the PEC,
 * which ties the two databases together. Loading rows is a separate step that needs the PEC tables
 * in place, and the member functions only forward to free functions that take a PEC database. Both
 * loaders number their visits from 1, so their keys overlap if they are run on the same database.
 */
#include "support/synthetic_analytics.hpp"

#include "analytics/outline.hpp"
#include "analytics/pse_schools.hpp"
#include "db/db.hpp"
#include "pec/pool.hpp"
#include "support/pec_schema.hpp"

namespace quorvel::testing {

// When the body starts, the members exist in declaration order: the environment override, the two
// databases, then base. The body fills the own database first and creates the PEC tables last.
AnalyticsWorld::AnalyticsWorld(const std::string& b, const std::string& co_ibge) : base(b) {
  own.set_schema_version();
  {
    db::SchemaMigrationScope scope;
    analytics::_ensure_pse_escolas_table();
    analytics::territorio::ensure_table();
  }
  // The client record drops the leading underscores while the connection table keeps them: base
  // "_mun" is stored as mun, and its table is rl_integrador_mun. A base made only of underscores
  // ends up empty here.
  std::string bare = base;
  while (!bare.empty() && bare.front() == '_') bare.erase(0, 1);
  own.exec("CREATE TABLE IF NOT EXISTS public.cd_clientes (base TEXT, nome TEXT, co_ibge TEXT NOT NULL DEFAULT '')");
  own.exec("INSERT INTO public.cd_clientes (base, nome, co_ibge) VALUES ('" + bare + "', 'Municipio', '" + co_ibge + "')");
  const auto p = pg_params();
  // Falls back to the given default when the server parameters lack a key. The lookup uses find
  // because p is const and operator[] could insert.
  auto get = [&](const char* k, const char* d) {
    auto it = p.find(k);
    return it == p.end() ? std::string(d) : it->second;
  };
  own.exec("CREATE TABLE public.rl_integrador" + base +
           " (descricao TEXT UNIQUE, host TEXT, port INTEGER, sslmode TEXT, dbname TEXT, username TEXT, password TEXT, "
           "active BOOLEAN NOT NULL DEFAULT FALSE)");
  // There is no column list, so the values must keep the column order of the table created above.
  // The port stays unquoted for its INTEGER column, and TRUE replaces the inactive default.
  own.exec("INSERT INTO public.rl_integrador" + base + " VALUES ('e-SUS APS', '" + get("host", "127.0.0.1") + "', " +
           get("port", "5432") + ", 'disable', '" + pec.name() + "', '" + get("user", "postgres") + "', '" +
           get("password", "") + "', TRUE)");
  pec.exec(pec_reference_ddl());
}

// The body runs before the members are destroyed, so the pools are closed before the two databases
// are torn down.
AnalyticsWorld::~AnalyticsWorld() { pec::fechar_tudo(); }

void AnalyticsWorld::load_small_fixture() const { load_small_analytics_fixture(pec); }

void load_small_analytics_fixture(const TempDatabase& pec) { load_small_analytics_fixture(pec.name()); }

void load_small_analytics_fixture(const std::string& dbname) {
  // The rows hold edge cases, so changing one shifts the figures tests count. Attendances 1 to 4
  // fall in March 2024 and 5 in April; attendance 4 has citizen 0 and no shift. Audit event 2 is
  // at 23:59 on 31 March and event 3 one minute later, on either side of the month's end. Event 4
  // names user 99, who has no tb_prof row. Visit 4 and activity 6 have no form identifier,
  // activity 5 has both PSE flags at 0, and school 3 is marked invalid. The raw string passes \n
  // through unchanged, and PostgreSQL's E prefix turns it into a line break.
  pg_exec(R"SQL(
INSERT INTO tb_dim_unidade_saude (co_seq_dim_unidade_saude, no_unidade_saude) VALUES (1, 'UBS Centro'), (2, 'UBS Norte');
INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) VALUES (1, '0000000011', 'Equipe Azul'), (2, '0000000022', 'Equipe Verde');
INSERT INTO tb_dim_profissional (co_seq_dim_profissional, no_profissional) VALUES (1, 'Ana Souza'), (2, 'Bruno Lima');
INSERT INTO tb_dim_cbo (co_seq_dim_cbo, no_cbo) VALUES (1, 'Médico');
INSERT INTO tb_dim_turno (co_seq_dim_turno, ds_turno) VALUES (1, 'Manhã'), (2, 'Tarde');
INSERT INTO tb_dim_tipo_atendimento (co_seq_dim_tipo_atendimento, ds_tipo_atendimento) VALUES (1, 'Consulta agendada');
INSERT INTO tb_dim_sexo (co_seq_dim_sexo, ds_sexo) VALUES (1, 'Feminino'), (2, 'Masculino');
INSERT INTO tb_dim_faixa_etaria (co_seq_dim_faixa_etaria, ds_faixa_etaria, nu_faixa_inicial_anos)
  VALUES (1, '0 a 4 anos', 0), (2, '20 a 24 anos', 20);
INSERT INTO tb_dim_desfecho_visita (co_seq_dim_desfecho_visita, ds_desfecho_visita) VALUES (1, 'Visita realizada');
INSERT INTO tb_fat_cidadao_pec (co_seq_fat_cidadao_pec, no_cidadao) VALUES (1, 'Maria Alves'), (2, 'José Prado');

INSERT INTO tb_fat_atendimento_individual (co_seq_fat_atd_ind, co_dim_tempo, co_fat_cidadao_pec, co_dim_unidade_saude_1,
  co_dim_equipe_1, co_dim_profissional_1, co_dim_cbo_1, co_dim_turno, co_dim_tipo_atendimento, co_dim_sexo,
  co_dim_faixa_etaria, st_conduta_consulta_agendada, st_conduta_alta_episodio, st_conduta_manter_observacao,
  co_dim_prof_finalizador_obs, co_dim_cbo_finalizador_obs, co_dim_ubs_finalizador_obs, co_dim_equipe_finalizador_obs,
  co_dim_tp_particip_cidadao, co_dim_tp_particip_prof_conv, st_nasf, co_mchat_risco, co_mchat_rf_risco,
  nu_pressao_sistolica, nu_pressao_diastolica) VALUES
  (1, 20240305, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 120, NULL),
  (2, 20240310, 1, 1, 1, 1, 1, 2, 1, 1, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, NULL, NULL),
  (3, 20240315, 2, 2, 2, 2, 1, 1, NULL, 2, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, NULL, NULL),
  (4, 20240320, 0, 2, 2, 2, 1, NULL, 1, NULL, NULL, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, NULL, NULL),
  (5, 20240410, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, NULL, NULL);

INSERT INTO tb_visita_domiciliar_acs (co_seq_visita_domiciliar_acs, co_unico_visita_domiciliar, co_unico_domicilio, co_tipo_visita)
  VALUES (1, 'u1', 'd1', 1), (2, 'u2', 'd1', 1), (3, 'u3', 'd2', 2);
INSERT INTO tb_fat_visita_domiciliar (co_seq_fat_visita_domiciliar, co_dim_tempo, co_fat_cidadao_pec, co_dim_equipe,
  co_dim_profissional, nu_uuid_ficha, nu_latitude, nu_longitude, nu_micro_area, co_dim_desfecho_visita) VALUES
  (1, 20240305, 1, 1, 1, 'u1', -8.0512345, -34.9, '01', 1),
  (2, 20240306, 1, 1, 1, 'u2', NULL, NULL, '', NULL),
  (3, 20240307, 2, 2, 2, 'u3', -8.1, -35.0, '02', 1),
  (4, 20240308, 2, 2, 2, NULL, 7.0, -35.0, '02', NULL);

INSERT INTO tb_prof (co_seq_prof, no_civil_profissional, no_social_profissional, co_usuario) VALUES
  (1, 'Carla Dias', NULL, 10);
INSERT INTO tb_auditoria_evento (co_seq_auditoria_evento, dt_evento, co_usuario, tp_evento, ds_detalhes,
  ds_componente_gerador, co_registro_afetado, tp_registro_afetado) VALUES
  (1, '2024-03-10 08:15', 10, 1, 'Entrada no sistema', 'IP: 10.0.0.7 Mozilla/5.0 Chrome/120 Safari/537', NULL, NULL),
  (2, '2024-03-31 23:59', 10, 9, E'Edição na lista de atendimento\nStatus Atendimento: Aguardando, fila', NULL, '77', 6),
  (3, '2024-04-01 00:00', 10, 9, 'Fora do período', NULL, '78', 6),
  (4, '2024-03-12 09:00', 99, 42, 'Atendimento cancelado', 'Edg/1 Chrome/1', '79', 4);

INSERT INTO tb_localidade (co_localidade, co_uf, nu_dne, no_localidade, tp_localidade, co_situacao_localidade, co_ibge,
  no_localidade_filtro) VALUES (1, 26, '1', 'Recife', 1, 1, '2611606', 'recife');
INSERT INTO tb_ator_papel (co_seq_ator_papel, st_ativo) VALUES (1, 1);
INSERT INTO tb_adm_municipal (co_ator_papel, co_localidade) VALUES (1, 1);
INSERT INTO tb_inep (co_inep, ds_inep, no_estabelecimento, co_localidade) VALUES
  (1, '26000001', 'Escola A', 1), (2, '26000002', 'Escola B', 1), (3, '26000003', 'Escola C', 1);
INSERT INTO tb_dim_inep (co_seq_dim_inep, nu_identificador, no_estabelecimento, st_registro_valido) VALUES
  (1, '26000001', 'Escola A', 1), (2, '26000002', 'Escola B', 1), (3, '26000003', 'Escola C', 0);
INSERT INTO tb_fat_atividade_coletiva (co_seq_fat_atividade_coletiva, co_dim_tempo, co_dim_inep, nu_uuid_ficha,
  st_pse_educacao, st_pse_saude, ds_filtro_tema_para_saude, ds_filtro_pratica_em_saude, ds_filtro_public_alvo,
  nu_participantes, co_dim_equipe) VALUES
  (1, 20240305, 1, 'a1', 1, 1, '|1|5|', '', '|5|', 30, 1),
  (2, 20240306, 1, 'a2', 0, 1, '|4|', '|2|', '|5|', 20, 1),
  (3, 20240307, 2, 'a3', 1, 0, '|13|', '', '', NULL, 2),
  (4, 20240308, 3, 'a4', 1, 0, '|1|', '', '', 10, 2),
  (5, 20240309, 2, 'a5', 0, 0, '|1|', '', '', 5, 2),
  (6, 20240310, 2, NULL, 1, 0, '|21|', '|24|', '', 8, 2);
)SQL",
          dbname);
}

void AnalyticsWorld::generate_visits(int count) const { generate_analytics_visits(pec, count); }

// Each column is computed from the row number g, so equal counts give equal rows. The date offset
// g % 90 runs from 0 to 89, that is 1 January to 30 March 2024. A count of 0 makes an empty series
// and writes no visits.
void generate_analytics_visits(const TempDatabase& pec, int count) {
  // For g = 1 the visit is on 2024-01-02, with citizen 1, team 2, latitude -8.001, micro-area 01
  // and outcome 2. The twenty teams cover the range of 1 + g % 20, and the conflict clause leaves
  // teams already there as they are. Visits have no such clause. The two reason flags are
  // complementary, so exactly one is 1 in each visit. The form identifier 'v' || g is the same in
  // both visit tables, which lets them be joined. ANALYZE gives the planner statistics for the new
  // rows.
  pec.exec("INSERT INTO tb_dim_equipe (co_seq_dim_equipe, nu_ine, no_equipe) SELECT g, LPAD(g::TEXT, 10, '0'), 'Equipe ' "
           "|| g FROM generate_series(1, 20) g ON CONFLICT DO NOTHING;"
           "INSERT INTO tb_dim_desfecho_visita (co_seq_dim_desfecho_visita, ds_desfecho_visita) VALUES (1, 'Visita "
           "realizada'), (2, 'Ausente') ON CONFLICT DO NOTHING;"
           "INSERT INTO tb_visita_domiciliar_acs (co_seq_visita_domiciliar_acs, co_unico_visita_domiciliar, "
           "co_unico_domicilio, co_tipo_visita) SELECT g, 'v' || g, 'd' || (g % 500), 1 + g % 3 FROM "
           "generate_series(1, " + std::to_string(count) + ") g;"
           "INSERT INTO tb_fat_visita_domiciliar (co_seq_fat_visita_domiciliar, co_dim_tempo, co_fat_cidadao_pec, "
           "co_dim_equipe, co_dim_profissional, co_dim_unidade_saude, nu_uuid_ficha, nu_latitude, nu_longitude, "
           "nu_micro_area, co_dim_desfecho_visita, st_mot_vis_busca_ativa, st_mot_vis_visita_periodica) SELECT g, "
           "TO_CHAR(DATE '2024-01-01' + (g % 90), 'YYYYMMDD')::BIGINT, g % 3000, 1 + g % 20, 1 + g % 60, 1 + g % 10, "
           "'v' || g, -8 - (g % 100) / 1000.0, -35 - (g % 100) / 1000.0, LPAD((g % 30)::TEXT, 2, '0'), 1 + g % 2, g % "
           "2, (g + 1) % 2 FROM generate_series(1, " + std::to_string(count) + ") g;"
           "ANALYZE;");
}

}  // namespace quorvel::testing
