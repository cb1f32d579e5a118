/*
 * Completes a synthetic PEC database in PostgreSQL that already holds citizens, registrations and
 * attendances. SQL scripts with %NAME% placeholders are filled in by text substitution, cut into
 * statements and run in dependent stages: catalogues and working tables first, then two batches of
 * statement groups side by side, then Bolsa Família and BPA-I on two threads, and last a
 * sequential run of attendances, appointments, queue and audit events. The stages pass data
 * through tables, above all those of pec_composicao, so their order is part of the logic. The
 * queue's times can be placed again later without those working tables.
 */
#include "support/synthetic_complete.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "support/pec_schema.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_bpai.hpp"
#include "support/synthetic_municipality.hpp"
#include "support/synthetic_pbf.hpp"
#include "support/synthetic_realtime.hpp"

namespace quorvel::testing {

namespace {

// The last argument of run_side_by_side for the catalogue groups. The plain inserts of
// catalogue_groups each fill a table of their own and read nothing that another group fills, so
// the order in which the groups finish does not matter.
constexpr int kSideBySide = 4;
// The composition's steps are a few large statements on different tables.
constexpr int kComposeSideBySide = 8;

using Values = std::vector<std::pair<std::string, std::string>>;

// `sql` with every %NAME% of `values` replaced.
std::string with(std::string sql, const Values& values) {
  // The pairs are applied in list order, one whole pass per name. Text inserted by one pair is
  // seen by the later pairs but skipped by its own pass, because the search resumes behind the
  // inserted value. A value may therefore hold another placeholder only if that one comes later in
  // the list: %MUNICIPIO% brings in %IBGE%, which works because %IBGE% follows it. A value that
  // holds its own name is not expanded again, so the loop ends.
  for (const auto& [name, value] : values)
    for (auto at = sql.find(name); at != std::string::npos; at = sql.find(name, at + value.size()))
      sql.replace(at, name.size(), value);
  // Names match whole, with both percent signs, so LIKE patterns such as '%|I10|%' pass through
  // unchanged and %FICHA_2% does not match inside %FICHA_12%. A placeholder without an entry in
  // `values` also stays in the text and reaches the server as written, so a new placeholder needs
  // an entry in the list of each caller that runs its script.
  return sql;
}

// ------------------------------------------------------------ working tables

// The working tables and functions of the composition live in the schema
// pec_composicao, dropped at the end: nothing of them stays in the PEC.

// pessoa: one row per citizen with a record and a registration (the latest
// one: unit, team, community agent); lotacao: the active allocations with
// their dimension keys. `pos` numbers the citizens (and allocations) of each
// unit, so a row can draw "the k-th citizen of the unit" by a hash join.
const char* HELPER_SQL = R"SQL(
SET client_min_messages = warning;
DROP SCHEMA IF EXISTS pec_composicao CASCADE;
CREATE SCHEMA pec_composicao;
CREATE FUNCTION pec_composicao.sorteio(chave BIGINT, sal INTEGER, n INTEGER) RETURNS INTEGER
  LANGUAGE sql IMMUTABLE AS
  $$ SELECT mod(hashint8(chave * 7919 + sal * 104729 + %SEED%)::BIGINT + 2147483648, n)::INTEGER $$;
CREATE FUNCTION pec_composicao.faixa(nascimento DATE, dia DATE) RETURNS BIGINT LANGUAGE sql IMMUTABLE AS
  $$ SELECT CASE WHEN nascimento IS NULL OR dia IS NULL OR dia < nascimento THEN 1
                 WHEN dia < nascimento + INTERVAL '1 year' THEN 2
                 WHEN dia < nascimento + INTERVAL '5 years' THEN 3
                 ELSE LEAST(19, 3 + DATE_PART('year', AGE(dia, nascimento))::INTEGER / 5) END::BIGINT $$;
CREATE FUNCTION pec_composicao.dia(chave BIGINT) RETURNS DATE LANGUAGE sql IMMUTABLE AS
  $$ SELECT CASE WHEN chave BETWEEN 19000101 AND 29991231 THEN to_date(chave::TEXT, 'YYYYMMDD') END $$;
CREATE UNLOGGED TABLE pec_composicao.lotacao AS
SELECT l.co_ator_papel, l.co_prof, l.co_unidade_saude, l.co_equipe, l.co_cbo, cb.co_cbo_2002 AS cbo,
       dp.co_seq_dim_profissional AS dim_profissional, du.co_seq_dim_unidade_saude AS dim_unidade,
       de.co_seq_dim_equipe AS dim_equipe, dc.co_seq_dim_cbo AS dim_cbo, us.co_localidade_endereco AS co_localidade,
       lo.co_ibge = '%IBGE%' AS local,
       row_number() OVER (PARTITION BY l.co_unidade_saude ORDER BY l.co_ator_papel) AS pos
FROM tb_lotacao l
JOIN tb_prof p ON p.co_seq_prof = l.co_prof
JOIN tb_cbo cb ON cb.co_cbo = l.co_cbo
JOIN tb_unidade_saude us ON us.co_seq_unidade_saude = l.co_unidade_saude
JOIN tb_localidade lo ON lo.co_localidade = us.co_localidade_endereco
LEFT JOIN tb_dim_profissional dp ON dp.nu_cns = p.nu_cns
LEFT JOIN tb_dim_unidade_saude du ON du.nu_cnes = us.nu_cnes
LEFT JOIN tb_equipe e ON e.co_seq_equipe = l.co_equipe
LEFT JOIN tb_dim_equipe de ON de.nu_ine = e.nu_ine
LEFT JOIN tb_dim_cbo dc ON dc.nu_cbo = cb.co_cbo_2002
WHERE l.dt_desativacao_lotacao IS NULL;
CREATE UNLOGGED TABLE pec_composicao.pessoa AS
SELECT x.*, row_number() OVER (PARTITION BY x.co_unidade ORDER BY x.co_cidadao) AS pos,
       row_number() OVER (ORDER BY x.co_cidadao) AS n
FROM (SELECT DISTINCT ON (c.co_seq_cidadao) c.co_seq_cidadao AS co_cidadao, pr.co_prontuario,
             ci.co_fat_cidadao_pec AS co_fat, c.nu_cns, c.nu_cpf, c.no_cidadao, c.dt_nascimento,
             CASE WHEN c.no_sexo = 'MASCULINO' THEN 2 ELSE 3 END AS dim_sexo,
             DATE_PART('year', AGE(%E%, c.dt_nascimento))::INTEGER AS idade,
             us.co_seq_unidade_saude AS co_unidade, e.co_seq_equipe AS co_equipe,
             ci.co_dim_unidade_saude AS dim_unidade, ci.co_dim_equipe AS dim_equipe,
             ci.co_dim_profissional AS dim_acs, ci.nu_micro_area
      FROM tb_fat_cad_individual ci
      JOIN tb_fat_cidadao_pec f ON f.co_seq_fat_cidadao_pec = ci.co_fat_cidadao_pec
      JOIN tb_cidadao c ON c.co_seq_cidadao = f.co_cidadao
      JOIN (SELECT co_cidadao, MIN(co_seq_prontuario) AS co_prontuario FROM tb_prontuario GROUP BY co_cidadao) pr
        ON pr.co_cidadao = c.co_seq_cidadao
      JOIN tb_dim_unidade_saude du ON du.co_seq_dim_unidade_saude = ci.co_dim_unidade_saude
      JOIN tb_unidade_saude us ON us.nu_cnes = du.nu_cnes
      JOIN tb_dim_equipe de ON de.co_seq_dim_equipe = ci.co_dim_equipe
      JOIN tb_equipe e ON e.nu_ine = de.nu_ine
      ORDER BY c.co_seq_cidadao, ci.co_dim_tempo DESC, ci.co_seq_fat_cad_individual DESC) x;
CREATE UNLOGGED TABLE pec_composicao.unidade AS
SELECT co_unidade, COUNT(*) AS n FROM pec_composicao.pessoa GROUP BY co_unidade;
CREATE INDEX ON pec_composicao.pessoa (co_cidadao);
CREATE INDEX ON pec_composicao.pessoa (co_unidade, pos);
ANALYZE pec_composicao.lotacao;
ANALYZE pec_composicao.pessoa;
ANALYZE pec_composicao.unidade;
)SQL";

// ------------------------------------------------------------ catalogues

// The fixed catalogues and analytics dimensions the complete part owns
// (empty before it), one group a table.
std::vector<std::vector<std::string>> catalogue_groups(const Values& v) {
  // The literal keys are a contract with later scripts, which compute them instead of looking them
  // up. The race and ethnicity dimensions lie one above the catalogue key because row 1 is 'NÃO
  // INFORMADO': race 3 (Parda) becomes row 4. Age groups must agree with pec_composicao.faixa: age
  // 42 gives 3 + 42 / 5 = 11, and the insert below builds row 11 from k = 8, '40 a 44 anos'; from
  // age 80 on the row is 19. PRESCRIPTIONS_SQL names medicine rows 2 to 7. Renumbering a row here
  // changes what the facts say.
  std::vector<std::vector<std::string>> g = {
      {"INSERT INTO tb_pais (co_pais, sg_pais_2, sg_pais_3, no_pais_portugues, no_pais_ingles,"
       " no_pais_portugues_filtro, co_pais_cadsus, st_ativo) VALUES (31, 'BR', 'BRA', 'BRASIL', 'BRAZIL', 'brasil', '010', 1),"
       " (10, 'AR', 'ARG', 'ARGENTINA', 'ARGENTINA', 'argentina', '009', 1),"
       " (182, 'VE', 'VEN', 'VENEZUELA', 'VENEZUELA', 'venezuela', '186', 1)"},
      {"INSERT INTO tb_tipo_logradouro (co_tipo_logradouro, nu_dne, no_tipo_logradouro, no_tipo_logradouro_filtro,"
       " co_tp_logradouro_cadsus, nu_frequencia, st_ativo) VALUES (81, '081', 'RUA', 'rua', '081', 900, 1),"
       " (8, '008', 'AVENIDA', 'avenida', '008', 80, 1), (100, '100', 'TRAVESSA', 'travessa', '100', 20, 1)"},
      {"INSERT INTO tb_raca_cor (co_raca_cor, no_raca_cor, nu_ms, no_identificador, co_raca_cor_cadsus) VALUES"
       " (1, 'Branca', '01', 'BRANCA', '01'), (2, 'Preta', '02', 'PRETA', '02'), (3, 'Parda', '03', 'PARDA', '03'),"
       " (4, 'Amarela', '04', 'AMARELA', '04'), (5, 'Indígena', '05', 'INDIGENA', '05'),"
       " (6, 'Sem informação', '99', 'SEM_INFORMACAO', '99')"},
      {"INSERT INTO tb_etnia (co_etnia, no_etnia, co_etnia_cadsus) VALUES (1, 'GUARANI KAIOWÁ', '0064'),"
       " (2, 'TERENA', '0190'), (3, 'PATAXÓ', '0138')"},
      {"INSERT INTO tb_dim_raca_cor (co_seq_dim_raca_cor, nu_identificador, nu_ms, ds_raca_cor, co_ordem) VALUES"
       " (1, NULL, NULL, 'NÃO INFORMADO', 0), (2, '1', '01', 'Branca', 1), (3, '2', '02', 'Preta', 2),"
       " (4, '3', '03', 'Parda', 3), (5, '4', '04', 'Amarela', 4), (6, '5', '05', 'Indígena', 5),"
       " (7, '6', '99', 'Sem informação', 6)"},
      {"INSERT INTO tb_dim_etnia (co_seq_dim_etnia, nu_identificador, no_etnia) VALUES (1, '-', 'NÃO INFORMADO'),"
       " (2, '0064', 'Guarani Kaiowá'), (3, '0190', 'Terena'), (4, '0138', 'Pataxó')"},
      {"INSERT INTO tb_dim_pais (co_seq_dim_pais, no_pais, co_cadsus, st_registro_valido) VALUES"
       " (1, 'NÃO INFORMADO', '-', 1), (2, 'Brasil', '010', 1), (3, 'Argentina', '009', 1),"
       " (4, 'Venezuela', '186', 1)"},
      {"INSERT INTO tb_dim_nacionalidade (co_seq_dim_nacionalidade, co_nacionalidade, no_identificador,"
       " ds_nacionalidade, co_ordem) VALUES (1, NULL, NULL, 'NÃO INFORMADO', 0),"
       " (2, '1', 'BRASILEIRA', 'Brasileira', 1),"
       " (3, '2', 'NATURALIZADO', 'Naturalizado', 2), (4, '3', 'ESTRANGEIRO', 'Estrangeiro', 3)"},
      {"INSERT INTO tb_dim_tipo_escolaridade (co_seq_dim_tipo_escolaridade, nu_identificador, ds_dim_tipo_escolaridade,"
       " co_ordem) VALUES (1, NULL, 'NÃO INFORMADO', 0), (2, '51', 'Creche', 1), (3, '52', 'Pré-escola', 2),"
       " (4, '54', 'Ensino fundamental', 3), (5, '57', 'Ensino médio', 4), (6, '62', 'Superior', 5),"
       " (7, '64', 'Alfabetização para adultos', 6), (8, '66', 'Nenhum', 7)"},
      {"INSERT INTO tb_dim_situacao_trabalho (co_seq_dim_situacao_trabalho, nu_identificador, ds_dim_situacao_trabalho,"
       " co_ordem) VALUES (1, NULL, 'NÃO INFORMADO', 0), (2, '66', 'Empregador', 1),"
       " (3, '67', 'Assalariado com carteira de trabalho', 2), (4, '69', 'Autônomo', 3),"
       " (5, '72', 'Aposentado / pensionista', 4), (6, '73', 'Desempregado', 5), (7, '74', 'Não trabalha', 6)"},
      {"INSERT INTO tb_dim_tipo_imovel (co_seq_dim_tipo_imovel, nu_identificador, ds_tipo_imovel, co_ordem) VALUES"
       " (1, NULL, 'NÃO INFORMADO', 0), (2, '1', 'Domicílio', 1), (3, '2', 'Comércio', 2),"
       " (4, '3', 'Terreno baldio', 3), (5, '5', 'Escola', 5)"},
      {with("INSERT INTO tb_dim_municipio (co_seq_dim_municipio, no_municipio, co_ibge, st_registro_valido)"
            " SELECT 1, 'NÃO INFORMADO', NULL, 1 UNION ALL SELECT 1 + row_number() OVER (ORDER BY co_localidade),"
            " no_localidade, co_ibge, 1 FROM tb_localidade", v)},
      {"INSERT INTO tb_dim_tipo_logradouro (co_seq_dim_tipo_logradouro, nu_identificador, ds_tipo_logradouro) VALUES"
       " (1, NULL, 'NÃO INFORMADO'), (2, '081', 'Rua'), (3, '008', 'Avenida'), (4, '100', 'Travessa')"},
      {"INSERT INTO tb_dim_faixa_etaria (co_seq_dim_faixa_etaria, nu_identificador, ds_faixa_etaria,"
       " nu_faixa_inicial_anos, nu_faixa_final_anos) SELECT 1, NULL, 'NÃO INFORMADO', NULL, NULL"
       " UNION ALL SELECT 2, '1', 'Menos de 1 ano', 0, 0 UNION ALL SELECT 3, '2', '1 a 4 anos', 1, 4"
       " UNION ALL SELECT 3 + k, (2 + k)::TEXT, CASE WHEN k = 16 THEN '80 anos ou mais' ELSE"
       " (5 * k) || ' a ' || (5 * k + 4) || ' anos' END, 5 * k, CASE WHEN k = 16 THEN 130 ELSE 5 * k + 4 END"
       " FROM generate_series(1, 16) k"},
      {"INSERT INTO tb_dim_modalidade_ad (co_seq_dim_modalidade_ad, nu_identificador, ds_modalidade_ad, co_ordem)"
       " VALUES (1, NULL, 'NÃO INFORMADO', 0), (2, '1', 'AD1', 1), (3, '2', 'AD2', 2), (4, '3', 'AD3', 3)"},
      {"INSERT INTO tb_dim_conduta_ad (co_seq_dim_conduta_ad, nu_identificador, ds_conduta_ad) VALUES"
       " (1, NULL, 'NÃO INFORMADO'), (2, '1', 'Permanência'), (3, '2', 'Alta administrativa'),"
       " (4, '3', 'Alta clínica'), (5, '4', 'Óbito'), (6, '5', 'Encaminhamento para atenção básica (AD1)')"},
      {"INSERT INTO tb_dim_catmat (co_seq_dim_catmat, co_catmat, no_principio_ativo, ds_concentracao,"
       " ds_unidade_fornecimento, st_registro_valido) VALUES (1, NULL, 'NÃO INFORMADO', NULL, NULL, 1),"
       " (2, 'BR0267188', 'Losartana potássica', '50 mg', 'comprimido', 1),"
       " (3, 'BR0267645', 'Cloridrato de metformina', '850 mg', 'comprimido', 1),"
       " (4, 'BR0271140', 'Hidroclorotiazida', '25 mg', 'comprimido', 1),"
       " (5, 'BR0268236', 'Sinvastatina', '20 mg', 'comprimido', 1),"
       " (6, 'BR0267708', 'Amoxicilina', '500 mg', 'cápsula', 1),"
       " (7, 'BR0269374', 'Dipirona sódica', '500 mg', 'comprimido', 1),"
       " (8, 'BR0268325', 'Ácido fólico', '5 mg', 'comprimido', 1),"
       " (9, 'BR0268308', 'Sulfato ferroso', '40 mg', 'comprimido', 1)"},
      {"INSERT INTO tb_dim_via_administracao (co_seq_dim_via_administracao, nu_identificador, no_via_administracao,"
       " no_via_administracao_filtro, co_ordem) VALUES (1, NULL, 'NÃO INFORMADO', 'nao informado', 0),"
       " (2, '1', 'Oral', 'oral', 1), (3, '2', 'Intramuscular', 'intramuscular', 2), (4, '3', 'Tópica', 'topica', 3)"},
      {"INSERT INTO tb_dim_dose_frequencia (co_seq_dim_dose_frequencia, nu_identificador, no_dose_frequencia,"
       " no_dose_frequencia_filtro, co_ordem) VALUES (1, NULL, 'NÃO INFORMADO', 'nao informado', 0),"
       " (2, '1', 'Uma vez ao dia', 'uma vez ao dia', 1), (3, '2', 'Duas vezes ao dia', 'duas vezes ao dia', 2),"
       " (4, '3', 'De 8 em 8 horas', 'de 8 em 8 horas', 3)"},
      {"INSERT INTO tb_dim_especialidade (co_seq_dim_especialidade, ds_especialidade, ds_especialidade_filtro,"
       " co_especialidade, st_registro_valido) VALUES (1, 'NÃO INFORMADO', 'nao informado', NULL, 1),"
       " (2, 'Cardiologia', 'cardiologia', '31', 1), (3, 'Oftalmologia', 'oftalmologia', '57', 1),"
       " (4, 'Ortopedia e traumatologia', 'ortopedia e traumatologia', '63', 1),"
       " (5, 'Psiquiatria', 'psiquiatria', '73', 1), (6, 'Endocrinologia', 'endocrinologia', '38', 1),"
       " (7, 'Ginecologia e obstetrícia', 'ginecologia e obstetricia', '44', 1)"},
      {"INSERT INTO tb_dim_classificacao_risc_enc (co_seq_dim_classific_risc_enc, nu_identificador,"
       " co_classificacao_risco, no_classificacao_risco, no_classificacao_risco_filtro, co_ordem) VALUES"
       " (1, NULL, NULL, 'NÃO INFORMADO', 'nao informado', 99), (2, '1', 1, 'Emergência', 'emergencia', 1),"
       " (3, '2', 2, 'Urgência', 'urgencia', 2), (4, '3', 3, 'Prioritário', 'prioritario', 3),"
       " (5, '4', 4, 'Eletivo', 'eletivo', 4)"},
      {"INSERT INTO tb_dim_situacao_problema (co_seq_dim_situacao, nu_identificador, ds_situacao_problema) VALUES"
       " (1, '0', 'Ativo'), (2, '1', 'Latente'), (3, '2', 'Resolvido')"},
      {"INSERT INTO tb_dim_grupo_atendimento (co_seq_dim_grupo_atendimento, nu_identificador, ds_grupo_atendimento)"
       " VALUES (1, NULL, 'NÃO INFORMADO'), (2, '1', 'População em geral'), (3, '2', 'Gestantes'),"
       " (4, '3', 'Pessoas com 60 anos ou mais'), (5, '4', 'Trabalhadores da saúde')"},
      {"INSERT INTO tb_situacao_agendado (co_situacao_agendado, no_situacao_agendado, no_identificador) VALUES"
       " (0, 'Agendado', 'AGENDADO'), (1, 'Cidadão presente na unidade', 'CIDADAO_PRESENTE_NA_UNIDADE'),"
       " (2, 'Não compareceu', 'NAO_COMPARECEU'), (3, 'Não aguardou', 'NAO_AGUARDOU'), (4, 'Cancelado', 'CANCELADO'),"
       " (6, 'Atendimento realizado', 'ATENDIMENTO_REALIZADO'), (7, 'Excluído', 'EXCLUIDO')"},
      {"INSERT INTO tb_proced_grupo (co_proced_grupo, no_proced_grupo, dt_competencia, nu_ms) VALUES"
       " (1, 'Ações de promoção e prevenção em saúde', '%COMPETENCIA%', '01'),"
       " (2, 'Procedimentos com finalidade diagnóstica', '%COMPETENCIA%', '02'),"
       " (3, 'Procedimentos clínicos', '%COMPETENCIA%', '03'), (4, 'Procedimentos cirúrgicos', '%COMPETENCIA%', '04')"
       " ON CONFLICT DO NOTHING"},
  };
  // Only the groups listed so far go through this loop. The merged group is appended after it, so
  // its rows are taken literally and must hold no placeholder. The municipality insert has been
  // through `with` already, and the second pass finds nothing left to replace in it.
  for (auto& group : g)
    for (auto& sql : group) sql = with(sql, v);
  // Rows other parts may have written already: merged by their code.
  g.push_back({
      merge_catalogue_rows("tb_dim_tipo_ficha", "co_seq_dim_tipo_ficha", "nu_identificador, ds_tipo_ficha, co_ordem",
                           "ds_tipo_ficha",
                           {"'2', 'Ficha de Cadastro Individual', 2",
                            "'5', 'Ficha de Atendimento Odontológico Individual', 5",
                            "'7', 'Ficha de Procedimentos', 7", "'8', 'Ficha de Atendimento Domiciliar', 8",
                            "'10', 'Ficha de Atividade Coletiva', 10",
                            "'12', 'Ficha de Avaliação de Elegibilidade', 12",
                            "'13', 'Ficha Complementar - Zika e Microcefalia', 13"}),
      merge_catalogue_rows("tb_dim_procedimento", "co_seq_dim_procedimento", "co_proced, ds_proced, st_registro_valido",
                           "co_proced",
                           {"'0202010503', 'DOSAGEM DE HEMOGLOBINA GLICOSILADA', 1",
                            "'0202010295', 'DOSAGEM DE COLESTEROL TOTAL', 1",
                            "'0202010317', 'DOSAGEM DE CREATININA', 1",
                            "'0202020380', 'HEMOGRAMA COMPLETO', 1",
                            "'0201020033', 'COLETA DE MATERIAL P/ EXAME CITOPATOLÓGICO DE COLO UTERINO', 1",
                            "'0211020036', 'ELETROCARDIOGRAMA', 1",
                            "'0301050023', 'ASSISTÊNCIA DOMICILIAR POR EQUIPE MULTIPROFISSIONAL', 1",
                            "'0301100039', 'AFERIÇÃO DE PRESSÃO ARTERIAL', 1", "'0301100284', 'CURATIVO SIMPLES', 1",
                            "'0101010010', 'ATIVIDADE EDUCATIVA / ORIENTAÇÃO EM GRUPO NA ATENÇÃO PRIMÁRIA', 1",
                            "'0214010040', 'TESTE RÁPIDO PARA DETECÇÃO DE HIV', 1",
                            "'0301040095', 'ATENDIMENTO EM GRUPO NA ATENÇÃO PRIMÁRIA', 1",
                            "'0204030030', 'MAMOGRAFIA BILATERAL PARA RASTREAMENTO', 1"}),
      merge_catalogue_rows("tb_dim_cid", "co_seq_dim_cid", "nu_cid, no_cid, st_ativo, st_registro_valido", "nu_cid",
                           {"'K021', 'Cáries da dentina', 1, 1", "'K050', 'Gengivite aguda', 1, 1",
                            "'J069', 'Infecção aguda das vias aéreas superiores', 1, 1"}),
      merge_catalogue_rows("tb_dim_ciap", "co_seq_dim_ciap", "nu_ciap, no_ciap, st_registro_valido", "nu_ciap",
                           {"'D82', 'Doença dos dentes / gengivas', 1",
                            "'R74', 'Infecção aguda do aparelho respiratório superior', 1"}),
      merge_catalogue_rows("tb_dim_local_atendimento", "co_seq_dim_local_atendimento",
                           "nu_identificador, ds_local_atendimento, co_ordem", "ds_local_atendimento",
                           {"'1', 'UBS', 1", "'4', 'Domicílio', 4", "'6', 'Escola / creche', 6"}),
      merge_catalogue_rows("tb_dim_desfecho_visita", "co_seq_dim_desfecho_visita",
                           "nu_identificador, ds_desfecho_visita, co_ordem", "ds_desfecho_visita",
                           {"'1', 'Visita realizada', 1"}),
  });
  // Later scripts find these merged rows by code and not by key: the %FICHA_n% subqueries by form
  // identifier, DENTAL_SQL by 'K021', 'K050' and 'D82', COLLECTIVE_SQL by '0101010010'. Where the
  // lookup is a MIN subquery, a missing code leaves NULL in the fact; where it is a join, as for
  // the procedures in EXAMS_SQL and HOME_CARE_SQL, the row is not written at all.
  return g;
}

// ------------------------------------------------------------ places, people, roles

// Units' and professionals' addresses, the actors of the allocations and the
// municipal administrator; the agenda: the municipal appointment length and
// one configuration per allocation that attends (community agents do not),
// Monday to Friday mornings and, for physicians and nurses, afternoons.
const char* ROLES_SQL = R"SQL(
UPDATE tb_unidade_saude us SET co_uf = lo.co_uf, tp_logradouro = 81,
  ds_logradouro = 'Rua ' || (ARRAY['das Flores', 'São Bento', 'Conceição',
    'do Comércio'])[1 + us.co_seq_unidade_saude % 4],
  nu_numero = (100 + 17 * us.co_seq_unidade_saude)::TEXT, no_bairro = 'Bairro ' || us.co_seq_unidade_saude,
  ds_cep = lpad((13000000 + us.co_seq_unidade_saude * 131)::TEXT, 8, '0'),
  no_unidade_saude_filtro = lower(us.no_unidade_saude)
FROM tb_localidade lo WHERE lo.co_localidade = us.co_localidade_endereco;
UPDATE tb_prof p SET co_usuario = u.co_seq_usuario, co_uf = lo.co_uf, co_localidade_endereco = lo.co_localidade
FROM tb_usuario u, tb_lotacao l JOIN tb_unidade_saude us ON us.co_seq_unidade_saude = l.co_unidade_saude
  JOIN tb_localidade lo ON lo.co_localidade = us.co_localidade_endereco
WHERE u.ds_login = p.nu_cpf AND l.co_prof = p.co_seq_prof;
INSERT INTO tb_ator_papel (co_seq_ator_papel, no_tipo_ator_papel, co_prof, ds_modulo_inicial, st_ativo)
SELECT co_ator_papel, 'LOTACAO', co_prof, '/lista-atendimento', 1 FROM tb_lotacao ORDER BY co_ator_papel;
INSERT INTO tb_ator_papel (co_seq_ator_papel, no_tipo_ator_papel, co_prof, ds_modulo_inicial, st_ativo)
SELECT MAX(co_seq_ator_papel) + 1, 'ADMINISTRADOR_MUNICIPAL', MIN(co_prof), '/gestao-municipal', 1 FROM tb_ator_papel;
INSERT INTO tb_adm_municipal (co_ator_papel, co_localidade, ds_autorizacao, st_instalacao_terminada, dt_adicao)
SELECT MAX(ap.co_seq_ator_papel), (SELECT MIN(co_localidade) FROM tb_localidade WHERE co_ibge = '%IBGE%'),
  'Termo de instalação', 1, %E% - 1800 FROM tb_ator_papel ap;
INSERT INTO tb_cfg_agenda_municipal (co_seq_cfg_agenda_municipal, co_localidade, nu_duracao_atendimento_padrao)
SELECT 1, MIN(co_localidade), 20 FROM tb_localidade WHERE co_ibge = '%IBGE%';
INSERT INTO tb_cfg_agenda (co_seq_config_agenda, co_entidade_configurada, co_tipo_cfg_agenda)
SELECT row_number() OVER (ORDER BY co_ator_papel), co_ator_papel, 1 FROM pec_composicao.lotacao
WHERE local AND cbo <> '515105';
INSERT INTO tb_cfg_agenda_detalhe (co_seq_config_agenda_detalhe, co_dia_semana, co_periodo, horario_inicial,
  horario_final, co_cfg_agenda)
SELECT row_number() OVER (ORDER BY a.co_seq_config_agenda, d, h.inicio), d, h.periodo, h.inicio, h.fim,
  a.co_seq_config_agenda
FROM tb_cfg_agenda a JOIN pec_composicao.lotacao l ON l.co_ator_papel = a.co_entidade_configurada
CROSS JOIN generate_series(1, 5) d
CROSS JOIN (VALUES (1, '08:00', '12:00'), (2, '13:00', '17:00')) AS h(periodo, inicio, fim)
WHERE h.periodo = 1 OR l.cbo IN ('225142', '223565') OR (d + l.co_ator_papel) % 2 = 0;
)SQL";

// The citizens' address, phone, race, ethnicity and birth country (in
// parts, %PARTE% a share of the keys, side by side); then the
// registrations' dimensions and the CDS registration header of each citizen.
const char* CITIZENS_SQL = R"SQL(
UPDATE tb_cidadao c SET
  co_localidade_endereco = COALESCE(c.co_localidade_endereco,
    (SELECT MIN(co_localidade) FROM tb_localidade WHERE co_ibge = '%IBGE%')),
  co_uf = (SELECT MIN(co_uf) FROM tb_localidade WHERE co_ibge = '%IBGE%'),
  co_pais_nascimento = CASE WHEN pec_composicao.sorteio(c.co_seq_cidadao, 1, 100) = 0 THEN 182 ELSE 31 END,
  co_raca_cor = (ARRAY[1, 1, 1, 2, 2, 3, 3, 3, 3, 4, 5, 6])[1 + pec_composicao.sorteio(c.co_seq_cidadao, 2, 12)],
  co_etnia = CASE WHEN pec_composicao.sorteio(c.co_seq_cidadao, 2,
    12) = 10 THEN 1 + pec_composicao.sorteio(c.co_seq_cidadao, 3, 3) END,
  tp_logradouro = (ARRAY[81, 81, 81, 8, 100])[1 + pec_composicao.sorteio(c.co_seq_cidadao, 4, 5)],
  ds_logradouro = (ARRAY['das Palmeiras', 'São Jorge', 'Quinze de Novembro', 'Dom Pedro II', 'da Conceição',
    'Boa Vista'])[1 + pec_composicao.sorteio(c.co_seq_cidadao, 5, 6)],
  nu_numero = (1 + pec_composicao.sorteio(c.co_seq_cidadao, 6, 2000))::TEXT,
  no_bairro = 'Bairro ' || (1 + pec_composicao.sorteio(c.co_seq_cidadao, 7, 30)),
  ds_cep = lpad((13000000 + pec_composicao.sorteio(c.co_seq_cidadao, 8, 99999))::TEXT, 8, '0'),
  no_mae = COALESCE(c.no_mae, 'Maria ' || (ARRAY['da Silva', 'dos Santos', 'Pereira', 'Oliveira',
    'Souza'])[1 + pec_composicao.sorteio(c.co_seq_cidadao, 9, 5)]),
  nu_telefone_celular = COALESCE(c.nu_telefone_celular, CASE WHEN pec_composicao.sorteio(c.co_seq_cidadao, 10, 100) < 85
    THEN '11' || '9' || lpad(pec_composicao.sorteio(c.co_seq_cidadao, 11, 100000000)::TEXT, 8, '0') END),
  no_cidadao_filtro = lower(c.no_cidadao), st_ativo_para_exibicao = 1
WHERE %PARTE%;
)SQL";

// Needs the race, ethnicity, country, phone and mother's name that CITIZENS_SQL writes, so it runs
// one batch later. Ages are taken on the registration's own day and not on the last day of the
// history: under 4 gives schooling row 2, otherwise a draw from 3 to 8; under 16 gives work row 7,
// from 65 on row 5, otherwise a draw from 2 to 7. If the day or birth date is unknown the
// comparisons are NULL, so both columns fall to their draw and the age group becomes 1. %PARTE%
// limits a run to one share of the registrations.
const char* REGISTRATIONS_SQL = R"SQL(
UPDATE tb_fat_cad_individual ci SET st_gerado_automaticamente = 0,
  co_dim_raca_cor = 1 + c.co_raca_cor,
  co_dim_etnia = CASE WHEN c.co_etnia IS NULL THEN 1 ELSE 1 + c.co_etnia END,
  co_dim_nacionalidade = CASE WHEN c.co_pais_nascimento = 31 THEN 2 ELSE 4 END,
  co_dim_pais_nascimento = CASE WHEN c.co_pais_nascimento = 31 THEN 2 ELSE 4 END,
  co_dim_tipo_escolaridade = CASE WHEN DATE_PART('year', AGE(pec_composicao.dia(ci.co_dim_tempo),
    ci.dt_nascimento)) < 4 THEN 2
    ELSE 3 + pec_composicao.sorteio(ci.co_seq_fat_cad_individual, 12, 6) END,
  co_dim_situacao_trabalho = CASE WHEN DATE_PART('year', AGE(pec_composicao.dia(ci.co_dim_tempo),
    ci.dt_nascimento)) < 16 THEN 7
    WHEN DATE_PART('year', AGE(pec_composicao.dia(ci.co_dim_tempo), ci.dt_nascimento)) >= 65 THEN 5
    ELSE 2 + pec_composicao.sorteio(ci.co_seq_fat_cad_individual, 13, 6) END,
  co_dim_faixa_etaria = pec_composicao.faixa(ci.dt_nascimento, pec_composicao.dia(ci.co_dim_tempo)),
  co_dim_municipio = %MUNICIPIO%,
  co_dim_tipo_ficha = %FICHA_2%,
  nu_celular = c.nu_telefone_celular, no_nome_mae = c.no_mae
FROM tb_fat_cidadao_pec f JOIN tb_cidadao c ON c.co_seq_cidadao = f.co_cidadao
WHERE f.co_seq_fat_cidadao_pec = ci.co_fat_cidadao_pec AND %PARTE%;
)SQL";

// The header takes over the key of its registration fact, so the two can be matched by number, and
// the updates added by REGISTRATION_UPDATES_SQL get headers too. It runs beside REGISTRATIONS_SQL,
// which updates the same fact table; that works because it reads only columns the update does not
// set and takes race, phone and mother's name from tb_cidadao. The join to lotacao drops
// registrations whose agent has no active allocation, and it relies on one allocation per agent,
// since a second one would repeat the key.
const char* CDS_REGISTRATIONS_SQL = R"SQL(
INSERT INTO tb_cds_cad_individual (co_seq_cds_cad_individual, co_unico_ficha, co_cds_prof_cadastrante, co_pais,
  co_municipio, co_unidade_saude, dt_cad_individual, st_ficha, tp_cds_origem, co_cbo, st_recusa_cad,
  st_responsavel_familiar, nu_cns_cidadao, no_cidadao, dt_nascimento, co_raca_cor, no_mae_cidadao,
  st_desconhece_nome_mae, nu_celular_cidadao, st_versao_atual, no_cidadao_filtro, co_etnia, nu_micro_area,
  st_fora_area, st_ficha_inativa, st_gerado_automaticamente, nu_cpf_cidadao)
SELECT ci.co_seq_fat_cad_individual, 'cds-%SEED%-' || ci.co_seq_fat_cad_individual, acs.co_prof, c.co_pais_nascimento,
  c.co_localidade_endereco, p.co_unidade, pec_composicao.dia(ci.co_dim_tempo), 1, 3, acs.co_cbo, 0,
  ci.st_responsavel_familiar, c.nu_cns, c.no_cidadao, c.dt_nascimento, c.co_raca_cor, c.no_mae, 0,
  c.nu_telefone_celular, 1, lower(c.no_cidadao), c.co_etnia, ci.nu_micro_area, 0, 0, 0, c.nu_cpf
FROM tb_fat_cad_individual ci
JOIN pec_composicao.pessoa p ON p.co_fat = ci.co_fat_cidadao_pec
JOIN tb_cidadao c ON c.co_seq_cidadao = p.co_cidadao
JOIN pec_composicao.lotacao acs ON acs.dim_profissional = ci.co_dim_profissional
ORDER BY ci.co_seq_fat_cad_individual;
)SQL";

// One registration in six was brought up to date in the last year: a new
// registration record of the same person, team and agent, valid from then on.
const char* REGISTRATION_UPDATES_SQL = R"SQL(
CREATE UNLOGGED TABLE pec_composicao.recadastro AS
SELECT DISTINCT ON (ci.co_fat_cidadao_pec) ci.* FROM tb_fat_cad_individual ci
WHERE pec_composicao.sorteio(ci.co_fat_cidadao_pec, 140, 6) = 0
ORDER BY ci.co_fat_cidadao_pec, ci.co_dim_tempo DESC, ci.co_seq_fat_cad_individual DESC;
ANALYZE pec_composicao.recadastro;
UPDATE pec_composicao.recadastro r SET
  co_seq_fat_cad_individual = m.k + x.n,
  co_dim_tempo = to_char(GREATEST(%E% - pec_composicao.sorteio(r.co_fat_cidadao_pec, 141, 365), r.dt_nascimento),
    'YYYYMMDD')::BIGINT,
  co_dim_tempo_validade = 30001231, nu_uuid_ficha = 'rc%SEED%-' || r.co_fat_cidadao_pec,
  nu_uuid_ficha_origem = r.nu_uuid_ficha
FROM (SELECT co_fat_cidadao_pec, row_number() OVER (ORDER BY co_fat_cidadao_pec) AS n FROM pec_composicao.recadastro) x,
  (SELECT MAX(co_seq_fat_cad_individual) AS k FROM tb_fat_cad_individual) m
WHERE x.co_fat_cidadao_pec = r.co_fat_cidadao_pec;
INSERT INTO tb_fat_cad_individual SELECT * FROM pec_composicao.recadastro ORDER BY co_seq_fat_cad_individual;
)SQL";

// Two in a hundred citizens had their mobile phone changed at the unit in
// the last year: the audit copies of the citizen row before and after, and
// of its team bond (the event that names the change is written with the
// other audit events).
const char* CITIZEN_AUDIT_SQL = R"SQL(
CREATE UNLOGGED TABLE pec_composicao.edicao AS
SELECT row_number() OVER (ORDER BY p.co_cidadao) AS n, p.co_cidadao, p.co_unidade, p.co_equipe, p.dim_acs,
  GREATEST(%E% - 1800, p.dt_nascimento) + TIME '08:00' AS criado,
  GREATEST(%E% - 10 - pec_composicao.sorteio(p.co_cidadao, 20, 350), p.dt_nascimento) + TIME '09:00' +
    pec_composicao.sorteio(p.co_cidadao, 21, 480) * INTERVAL '1 minute' AS quando
FROM pec_composicao.pessoa p WHERE pec_composicao.sorteio(p.co_cidadao, 22, 50) = 0;
ANALYZE pec_composicao.edicao;
INSERT INTO ta_cidadao (co_seq_tacidadao, co_tipo_auditoria, dt_auditoria, co_seq_cidadao, co_unico_cidadao,
  st_desconhece_nome_mae, nu_micro_area, nu_cpf, nu_cns, no_cidadao, dt_nascimento, no_mae, no_sexo,
  nu_telefone_celular, co_localidade_endereco, ds_logradouro, nu_numero, no_bairro, ds_cep, st_ativo, st_faleceu,
  st_ativo_para_exibicao, st_unificado, co_nacionalidade)
SELECT 2 * e.n - 1 + k, CASE k WHEN 0 THEN 'I' ELSE 'U' END,
  CASE k WHEN 0 THEN e.criado ELSE e.quando END, c.co_seq_cidadao, c.co_unico_cidadao, 0,
  c.nu_micro_area, c.nu_cpf, c.nu_cns, c.no_cidadao, c.dt_nascimento, c.no_mae, c.no_sexo,
  CASE k WHEN 0 THEN '1133' || lpad(pec_composicao.sorteio(c.co_seq_cidadao, 23, 1000000)::TEXT, 6, '0')
         ELSE c.nu_telefone_celular END,
  c.co_localidade_endereco, c.ds_logradouro, c.nu_numero, c.no_bairro, c.ds_cep, 1, 0, 1, 0, 1
FROM pec_composicao.edicao e JOIN tb_cidadao c ON c.co_seq_cidadao = e.co_cidadao CROSS JOIN generate_series(0, 1) k;
INSERT INTO ta_cidadao_vinculacao_equipe (co_seq_tacidadaovinculacaoequp, co_tipo_auditoria, dt_auditoria,
  co_seq_cidadao_vinculacao_eqp, co_cidadao, st_usar_cadastro_individual, st_saida_cadastro_obito,
  st_saida_cadastro_territorio, nu_cnes, nu_ine, tp_cds_origem)
SELECT 2 * e.n - 1 + k, CASE k WHEN 0 THEN 'I' ELSE 'U' END,
  CASE k WHEN 0 THEN e.criado ELSE e.quando END, e.n, e.co_cidadao, 1, 0, 0, us.nu_cnes,
  eq.nu_ine, 3
FROM pec_composicao.edicao e JOIN tb_unidade_saude us ON us.co_seq_unidade_saude = e.co_unidade
JOIN tb_equipe eq ON eq.co_seq_equipe = e.co_equipe CROSS JOIN generate_series(0, 1) k;
)SQL";

// ------------------------------------------------------------ facts

// The facts the extensions wrote without place or professional (a person's
// one-year counts) get those of the person's registration: the community
// agent for visits, the team's nurse for vaccinations, procedures and food
// markers. The individual attendances get their shift, age group, origin
// and municipality; the dental ones those and their kind, place and number.
const char* FACT_DIMENSIONS_SQL = R"SQL(
UPDATE tb_fat_visita_domiciliar v SET co_dim_unidade_saude = p.dim_unidade, co_dim_equipe = p.dim_equipe,
  co_dim_profissional = p.dim_acs, co_dim_cbo = a.dim_cbo, nu_micro_area = p.nu_micro_area,
  co_dim_desfecho_visita = COALESCE(v.co_dim_desfecho_visita,
    (SELECT MIN(co_seq_dim_desfecho_visita) FROM tb_dim_desfecho_visita WHERE ds_desfecho_visita = 'Visita realizada'))
FROM tb_fat_cidadao_pec f JOIN pec_composicao.pessoa p ON p.co_cidadao = f.co_cidadao
JOIN pec_composicao.lotacao a ON a.dim_profissional = p.dim_acs
WHERE v.co_dim_unidade_saude IS NULL AND f.co_seq_fat_cidadao_pec = v.co_fat_cidadao_pec;
UPDATE tb_fat_proced_atend pa SET co_dim_unidade_saude = p.dim_unidade, co_dim_equipe = p.dim_equipe,
  co_dim_profissional = n.dim_profissional, co_dim_cbo = n.dim_cbo, co_dim_sexo = p.dim_sexo,
    co_dim_local_atendimento = 2
FROM tb_fat_cidadao_pec f JOIN pec_composicao.pessoa p ON p.co_cidadao = f.co_cidadao
JOIN pec_composicao.lotacao n ON n.co_equipe = p.co_equipe AND n.cbo = '223565'
WHERE pa.co_dim_unidade_saude IS NULL AND f.co_seq_fat_cidadao_pec = pa.co_fat_cidadao_pec;
UPDATE tb_fat_marca_consumo_alimnt m SET co_dim_unidade_saude = p.dim_unidade, co_dim_equipe = p.dim_equipe,
  co_dim_profissional = n.dim_profissional, co_dim_cbo = n.dim_cbo, co_dim_sexo = p.dim_sexo,
  dt_nascimento = p.dt_nascimento, co_dim_local_atendimento = 2
FROM tb_fat_cidadao_pec f JOIN pec_composicao.pessoa p ON p.co_cidadao = f.co_cidadao
JOIN pec_composicao.lotacao n ON n.co_equipe = p.co_equipe AND n.cbo = '223565'
WHERE m.co_dim_unidade_saude IS NULL AND f.co_seq_fat_cidadao_pec = m.co_fat_cidadao_pec;
)SQL";

// COALESCE keeps whatever a vaccination already has and fills only the gaps from the registration
// and the team's nurse. The age group is the exception: it is computed again for each row the join
// reaches. It repeats the COALESCE over the birth date because the right-hand sides of an UPDATE
// see the row as it was before, so the date set in the same statement is not visible yet. A child
// aged 6 on the day of the dose gets 3 + 6 / 5 = 4. Without a registration or a nurse in the team
// the row stays untouched.
const char* VACCINATION_DIMENSIONS_SQL = R"SQL(
UPDATE tb_fat_vacinacao v SET co_dim_unidade_saude = COALESCE(v.co_dim_unidade_saude, x.dim_unidade),
  co_dim_equipe = COALESCE(v.co_dim_equipe, x.dim_equipe),
  co_dim_profissional = COALESCE(v.co_dim_profissional, x.dim_profissional),
  co_dim_cbo = COALESCE(v.co_dim_cbo, x.dim_cbo), co_dim_sexo = COALESCE(v.co_dim_sexo, x.dim_sexo),
  dt_nascimento = COALESCE(v.dt_nascimento, x.dt_nascimento),
  co_dim_local_atendimento = COALESCE(v.co_dim_local_atendimento, 2),
  co_dim_faixa_etaria = pec_composicao.faixa(COALESCE(v.dt_nascimento, x.dt_nascimento),
    pec_composicao.dia(v.co_dim_tempo))
FROM (SELECT f.co_seq_fat_cidadao_pec, p.dim_unidade, p.dim_equipe, n.dim_profissional, n.dim_cbo, p.dim_sexo,
             p.dt_nascimento
      FROM tb_fat_cidadao_pec f JOIN pec_composicao.pessoa p ON p.co_cidadao = f.co_cidadao
      JOIN pec_composicao.lotacao n ON n.co_equipe = p.co_equipe AND n.cbo = '223565') x
WHERE x.co_seq_fat_cidadao_pec = v.co_fat_cidadao_pec AND %PARTE%;
)SQL";

// The shift follows the key, not a clock: keys divisible by 3 are afternoon, so 9 is afternoon and
// 10 and 11 are morning. A missing birth date is looked up in the citizen dimension through
// pec_composicao.dia, which turns keys outside 19000101 to 29991231 into NULL, and an unknown date
// then ends in age group 1. The statement has to finish before referrals, prescriptions and exams
// are written, because these copy the municipality, origin and attendance number set here, and the
// exams the shift and age group as well.
const char* ATTENDANCE_DIMENSIONS_SQL = R"SQL(
UPDATE tb_fat_atendimento_individual a SET
  co_dim_turno = CASE WHEN a.co_seq_fat_atd_ind % 3 = 0 THEN %TARDE%
                      ELSE %MANHA% END,
  co_dim_faixa_etaria = pec_composicao.faixa(
    COALESCE(a.dt_nascimento, (SELECT pec_composicao.dia(f.co_dim_tempo_nascimento) FROM tb_fat_cidadao_pec f
                               WHERE f.co_seq_fat_cidadao_pec = a.co_fat_cidadao_pec)),
    pec_composicao.dia(a.co_dim_tempo)),
  co_dim_tipo_origem_dado_transp = %ORIGEM_PEC%,
  co_dim_municipio = %MUNICIPIO%,
  nu_atendimento = COALESCE(a.nu_atendimento, 1)
WHERE %PARTE%;
)SQL";

// The order of the two statements matters: the problems copy form type, municipality and
// attendance number from the dental rows, which have them only after the update. One attendance in
// four gets a problem; an even key such as 18 is 'K021', an odd one 'K050', and both carry 'D82'.
// The problem begins on the day of the attendance and has situation row 1, 'Ativo'. Its keys count
// from 1, so the problem table has to be empty beforehand.
const char* DENTAL_SQL = R"SQL(
UPDATE tb_fat_atendimento_odonto o SET nu_atendimento = 1,
  dt_nascimento = pec_composicao.dia(f.co_dim_tempo_nascimento), co_dim_sexo = f.co_dim_sexo,
  co_dim_faixa_etaria = pec_composicao.faixa(pec_composicao.dia(f.co_dim_tempo_nascimento),
    pec_composicao.dia(o.co_dim_tempo)),
  co_dim_turno = %MANHA%,
  co_dim_local_atendimento = (SELECT MIN(co_seq_dim_local_atendimento) FROM tb_dim_local_atendimento
    WHERE ds_local_atendimento = 'UBS'),
  co_dim_tipo_atendimento = (SELECT MIN(co_seq_dim_tipo_atendimento) FROM tb_dim_tipo_atendimento
    WHERE nu_identificador = '2'),
  co_dim_tipo_ficha = %FICHA_5%,
  co_dim_tipo_origem_dado_transp = %ORIGEM_PEC%,
  co_dim_municipio = %MUNICIPIO%
FROM tb_fat_cidadao_pec f WHERE f.co_seq_fat_cidadao_pec = o.co_fat_cidadao_pec;
INSERT INTO tb_fat_atend_odonto_problemas (co_seq_fat_atnd_odonto_probl, co_fat_atd_odnt, co_dim_tipo_ficha,
  co_dim_municipio, co_dim_profissional_1, co_dim_profissional_2, co_dim_cbo_1, co_dim_cbo_2, co_dim_unidade_saude_1,
  co_dim_unidade_saude_2, co_dim_equipe_1, co_dim_equipe_2, co_dim_tempo, nu_uuid_ficha, nu_atendimento, nu_cns,
  co_dim_cid, co_dim_ciap, co_fat_cidadao_pec, nu_cpf_cidadao, nu_uuid_problema, co_dim_situacao_problema,
  co_dim_data_inicio_problema, st_avaliado)
SELECT row_number() OVER (ORDER BY o.co_seq_fat_atd_odnt), o.co_seq_fat_atd_odnt, o.co_dim_tipo_ficha,
  o.co_dim_municipio, o.co_dim_profissional_1, o.co_dim_profissional_2, o.co_dim_cbo_1, o.co_dim_cbo_2,
  o.co_dim_unidade_saude_1, o.co_dim_unidade_saude_2, o.co_dim_equipe_1, o.co_dim_equipe_2, o.co_dim_tempo,
  o.nu_uuid_ficha, o.nu_atendimento, o.nu_cns,
  (SELECT MIN(co_seq_dim_cid) FROM tb_dim_cid
    WHERE nu_cid = CASE WHEN o.co_seq_fat_atd_odnt % 2 = 0 THEN 'K021' ELSE 'K050' END),
  (SELECT MIN(co_seq_dim_ciap) FROM tb_dim_ciap WHERE nu_ciap = 'D82'), o.co_fat_cidadao_pec, o.nu_cpf_cidadao,
  'po%SEED%-' || o.co_seq_fat_atd_odnt, 1, o.co_dim_tempo, 1
FROM tb_fat_atendimento_odonto o WHERE pec_composicao.sorteio(o.co_seq_fat_atd_odnt, 30, 4) = 0;
)SQL";

// Referrals, prescriptions and exams of the individual attendances, each
// with the attendance's header columns (ATTENDANCE_HEADER below).
const char* REFERRALS_SQL = R"SQL(
INSERT INTO tb_fat_atd_ind_encaminhamentos (co_seq_fat_atd_ind_encaminham, co_fat_atd_ind, %CABECALHO%,
  nu_cns_cidadao, co_dim_tipo_origem_dado_transp, co_fat_cidadao_pec, nu_cpf_cidadao, co_dim_especialidade,
  co_dim_cid10, co_dim_classificacao_risc_enc, co_dim_ciap2, co_dim_cbo_guia_encaminhamento)
SELECT row_number() OVER (ORDER BY a.co_seq_fat_atd_ind), a.co_seq_fat_atd_ind, %DO_ATENDIMENTO%,
  BTRIM(a.nu_cns), a.co_dim_tipo_origem_dado_transp, a.co_fat_cidadao_pec,
  a.nu_cpf_cidadao, 2 + pec_composicao.sorteio(a.co_seq_fat_atd_ind, 31, 6),
  (SELECT MIN(co_seq_dim_cid) FROM tb_dim_cid
    WHERE nu_cid = CASE WHEN a.ds_filtro_cids LIKE '%|I10|%' THEN 'I10' ELSE 'E119' END),
  2 + pec_composicao.sorteio(a.co_seq_fat_atd_ind, 32, 4), NULL, a.co_dim_cbo_1
FROM tb_fat_atendimento_individual a WHERE pec_composicao.sorteio(a.co_seq_fat_atd_ind, 33, 25) = 0;
)SQL";

// One in three attendances with hypertension (I10) or diabetes (E119) gets a prescription, and one
// in twenty of the others, each with one or two items. I10 wins when both codes are present. A
// hypertensive patient's first item is medicine row 2, once a day for 30 days, so 30 units; the
// second is row 4, twice a day, so 60 units, with a dose in the morning and one at night. Other
// patients take 3 doses a day for 7 days, 21 units. A NULL code filter falls into the ELSE
// branches and counts as not chronic.
const char* PRESCRIPTIONS_SQL = R"SQL(
INSERT INTO tb_fat_atd_ind_medicamentos (co_seq_fat_atd_ind_medicam, co_fat_atd_ind, %CABECALHO%,
  nu_cns_cidadao, co_dim_tipo_origem_dado_transp, co_fat_cidadao_pec, nu_cpf_cidadao, co_dim_catmat,
  co_dim_dose_frequencia, co_dim_via_administracao, ds_dose, st_dose_unica, st_uso_continuo, ds_dose_frequencia,
  qt_dose_frequencia, qt_duracao_tratamento, qt_receitada, dt_inicio_tratamento, qt_dose_manha, qt_dose_tarde,
  qt_dose_noite)
SELECT row_number() OVER (ORDER BY a.co_seq_fat_atd_ind, m.k), a.co_seq_fat_atd_ind, %DO_ATENDIMENTO%,
  BTRIM(a.nu_cns), a.co_dim_tipo_origem_dado_transp, a.co_fat_cidadao_pec,
  a.nu_cpf_cidadao, m.catmat, m.frequencia, 2, '1 ' || m.forma, 0, m.continuo, m.texto, m.vezes, m.dias,
  m.vezes * m.dias, pec_composicao.dia(a.co_dim_tempo), '1', CASE WHEN m.vezes >= 3 THEN '1' ELSE '0' END,
  CASE WHEN m.vezes >= 2 THEN '1' ELSE '0' END
FROM tb_fat_atendimento_individual a
CROSS JOIN LATERAL (
  SELECT k, CASE WHEN chronic THEN (CASE WHEN hyper THEN ARRAY[2, 4] ELSE ARRAY[3, 5] END)[k]
                 ELSE (ARRAY[6, 7])[k] END AS catmat,
         CASE WHEN chronic THEN 1 ELSE 0 END AS continuo,
         CASE WHEN chronic THEN 30 ELSE 7 END AS dias,
         CASE WHEN chronic THEN k ELSE 3 END AS vezes,
         CASE WHEN chronic AND k = 1 THEN 2 WHEN chronic THEN 3 ELSE 4 END AS frequencia,
         CASE WHEN chronic AND k = 1 THEN 'Uma vez ao dia' WHEN chronic THEN 'Duas vezes ao dia' ELSE 'De 8 em 8 horas' END AS texto,
         CASE WHEN NOT chronic AND k = 1 THEN 'cápsula' ELSE 'comprimido' END AS forma
  FROM (SELECT a.ds_filtro_cids LIKE '%|I10|%' AS hyper,
               (a.ds_filtro_cids LIKE '%|I10|%' OR a.ds_filtro_cids LIKE '%|E119|%') AS chronic) c
  CROSS JOIN generate_series(1, 1 + pec_composicao.sorteio(a.co_seq_fat_atd_ind, 40, 2)) k
) m
WHERE CASE WHEN a.ds_filtro_cids LIKE '%|I10|%' OR a.ds_filtro_cids LIKE '%|E119|%'
           THEN pec_composicao.sorteio(a.co_seq_fat_atd_ind, 41, 3) = 0
           ELSE pec_composicao.sorteio(a.co_seq_fat_atd_ind, 41, 20) = 0 END;
)SQL";

// The exams are the code requested in the attendance plus, for one in four hypertensive or
// diabetic attendances, three fixed laboratory codes. BTRIM removes only the outer bars, so the
// filter is expected to hold a single code: '|0202010503|' becomes 0202010503. The DISTINCT ON
// subquery picks the lowest dimension key of each code, without which a code held twice would
// double the exam. Whether results were evaluated is drawn per attendance with the exam left out
// of the key, so the exams of one attendance are all evaluated or all only requested.
const char* EXAMS_SQL = R"SQL(
INSERT INTO tb_fat_atd_ind_procedimentos (co_seq_fat_atend_ind_proced, co_fat_atd_ind, %CABECALHO%, nu_cns,
  co_dim_procedimento_avaliado, co_dim_procedimento_solicitado, co_dim_tipo_origem_dado_transp, co_fat_cidadao_pec,
  nu_cpf_cidadao, dt_inicial_atendimento, co_dim_tipo_atendimento, co_dim_faixa_etaria, co_dim_sexo, co_dim_turno)
SELECT row_number() OVER (ORDER BY a.co_seq_fat_atd_ind, x.codigo), a.co_seq_fat_atd_ind, %DO_ATENDIMENTO%, a.nu_cns,
  CASE WHEN pec_composicao.sorteio(a.co_seq_fat_atd_ind, 50, 3) = 0 THEN pr.co_seq_dim_procedimento END,
  pr.co_seq_dim_procedimento, a.co_dim_tipo_origem_dado_transp, a.co_fat_cidadao_pec, a.nu_cpf_cidadao,
  pec_composicao.dia(a.co_dim_tempo) + TIME '08:00', a.co_dim_tipo_atendimento, a.co_dim_faixa_etaria,
  a.co_dim_sexo, a.co_dim_turno
FROM tb_fat_atendimento_individual a
CROSS JOIN LATERAL (
  SELECT BTRIM(a.ds_filtro_proced_solicitados, '|') AS codigo WHERE a.ds_filtro_proced_solicitados IS NOT NULL
  UNION ALL SELECT c FROM unnest(ARRAY['0202010295', '0202010317', '0202020380']) c
  WHERE (a.ds_filtro_cids LIKE '%|I10|%' OR a.ds_filtro_cids LIKE '%|E119|%')
    AND pec_composicao.sorteio(a.co_seq_fat_atd_ind, 51, 4) = 0
) x
JOIN (SELECT DISTINCT ON (co_proced) co_proced, co_seq_dim_procedimento FROM tb_dim_procedimento
      ORDER BY co_proced, co_seq_dim_procedimento) pr ON pr.co_proced = x.codigo;
)SQL";

// Home care: one in four citizens of 80 or more, admitted after an
// eligibility assessment in the last two years, seen at home about monthly
// by the team's physician and nurse, with the procedure of each visit.
const char* HOME_CARE_SQL = R"SQL(
CREATE UNLOGGED TABLE pec_composicao.domiciliar AS
SELECT p.*, %E% - pec_composicao.sorteio(p.co_cidadao, 70, 700) AS admissao
FROM pec_composicao.pessoa p WHERE p.idade >= 80 AND pec_composicao.sorteio(p.co_cidadao, 71, 4) = 0;
ANALYZE pec_composicao.domiciliar;
INSERT INTO tb_fat_avaliacao_elegibilidade (co_seq_fat_avaliacao_elegibldd, nu_uuid_ficha, co_dim_tipo_ficha,
  co_dim_municipio, co_dim_profissional_1, co_dim_cbo_1, co_dim_equipe_1, co_dim_unidade_saude_1, co_dim_tempo,
  co_dim_turno, nu_cns, dt_nascimento, co_dim_faixa_etaria, co_dim_sexo, st_condic_acamado, st_condic_domiciliado,
  co_dim_conclusao_modalidade_ad, no_nome, co_fat_cidadao_pec, nu_cpf_cidadao, co_dim_tipo_origem_dado_transp)
SELECT row_number() OVER (ORDER BY d.co_cidadao), 'ae%SEED%-' || d.co_cidadao,
  %FICHA_12%,
  %MUNICIPIO%, m.dim_profissional, m.dim_cbo,
  m.dim_equipe, m.dim_unidade, to_char(d.admissao, 'YYYYMMDD')::BIGINT,
  %MANHA%, d.nu_cns, d.dt_nascimento,
  pec_composicao.faixa(d.dt_nascimento, d.admissao), d.dim_sexo,
  CASE WHEN d.co_cidadao % 3 = 0 THEN 1 ELSE 0 END, CASE WHEN d.co_cidadao % 3 = 0 THEN 0 ELSE 1 END,
  CASE WHEN d.co_cidadao % 4 = 0 THEN 3 ELSE 2 END, d.no_cidadao, d.co_fat, d.nu_cpf,
  %ORIGEM_PEC%
FROM pec_composicao.domiciliar d
JOIN pec_composicao.lotacao m ON m.co_equipe = d.co_equipe AND m.cbo = '225142';
INSERT INTO tb_fat_atendimento_domiciliar (co_seq_fat_atend_domiciliar, nu_uuid_ficha, nu_atendimento,
  co_dim_tipo_ficha, co_dim_municipio, co_dim_tempo, co_dim_turno, co_dim_profissional_1, co_dim_cbo_1,
  co_dim_equipe_1, co_dim_unidade_saude_1, nu_cns, dt_nascimento, co_dim_faixa_etaria, co_dim_sexo,
  co_dim_local_atendimento, co_dim_tipo_atendimento, co_dim_modalidade_ad, st_condic_acamado, st_condic_domiciliado,
  st_condic_ulceras_feridas, ds_filtro_cids, ds_filtro_procedimentos, co_dim_tipo_origem_dado_transp,
  co_dim_conduta_ad, co_fat_cidadao_pec, nu_cpf_cidadao)
SELECT row_number() OVER (ORDER BY d.co_cidadao, v.k), 'ad%SEED%-' || d.co_cidadao || '-' || v.k, 1,
  %FICHA_8%,
  %MUNICIPIO%,
  to_char(v.dia, 'YYYYMMDD')::BIGINT,
  CASE WHEN v.k % 2 = 0 THEN %MANHA% ELSE %TARDE% END,
  l.dim_profissional, l.dim_cbo, l.dim_equipe, l.dim_unidade, d.nu_cns, d.dt_nascimento,
  pec_composicao.faixa(d.dt_nascimento, v.dia), d.dim_sexo,
  (SELECT MIN(co_seq_dim_local_atendimento) FROM tb_dim_local_atendimento WHERE ds_local_atendimento = 'Domicílio'),
  (SELECT MIN(co_seq_dim_tipo_atendimento) FROM tb_dim_tipo_atendimento WHERE nu_identificador = '1'),
  CASE WHEN d.co_cidadao % 4 = 0 THEN 3 ELSE 2 END, CASE WHEN d.co_cidadao % 3 = 0 THEN 1 ELSE 0 END,
  CASE WHEN d.co_cidadao % 3 = 0 THEN 0 ELSE 1 END, CASE WHEN d.co_cidadao % 5 = 0 THEN 1 ELSE 0 END,
  CASE WHEN d.co_cidadao % 2 = 0 THEN '|I10|' ELSE '|E119|' END,
  CASE WHEN d.co_cidadao % 5 = 0 THEN '|0301050023|0301100284|' ELSE '|0301050023|' END,
  %ORIGEM_PEC%,
  2, d.co_fat, d.nu_cpf
FROM pec_composicao.domiciliar d
CROSS JOIN LATERAL (SELECT k, d.admissao + 30 * k + pec_composicao.sorteio(d.co_cidadao * 100 + k, 72, 5) AS dia
                    FROM generate_series(0, (%E% - d.admissao) / 30) k) v
JOIN pec_composicao.lotacao l ON l.co_equipe = d.co_equipe
  AND l.cbo = CASE WHEN v.k % 2 = 0 THEN '225142' ELSE '223565' END
WHERE v.dia <= %E%;
INSERT INTO tb_fat_atend_dom_proced (co_seq_fat_atend_dom_proced, co_fat_atend_domiciliar, nu_uuid_ficha,
  nu_atendimento, co_dim_tipo_ficha, co_dim_municipio, co_dim_tempo, co_dim_turno, co_dim_profissional_1,
  co_dim_cbo_1, co_dim_equipe_1, co_dim_unidade_saude_1, co_dim_procedimento, co_dim_tipo_origem_dado_transp)
SELECT row_number() OVER (ORDER BY ad.co_seq_fat_atend_domiciliar, x.codigo), ad.co_seq_fat_atend_domiciliar,
  ad.nu_uuid_ficha, ad.nu_atendimento, ad.co_dim_tipo_ficha, ad.co_dim_municipio, ad.co_dim_tempo, ad.co_dim_turno,
  ad.co_dim_profissional_1, ad.co_dim_cbo_1, ad.co_dim_equipe_1, ad.co_dim_unidade_saude_1,
  pr.co_seq_dim_procedimento, ad.co_dim_tipo_origem_dado_transp
FROM tb_fat_atendimento_domiciliar ad
CROSS JOIN LATERAL unnest(string_to_array(BTRIM(ad.ds_filtro_procedimentos, '|'), '|')) AS x(codigo)
JOIN (SELECT DISTINCT ON (co_proced) co_proced, co_seq_dim_procedimento FROM tb_dim_procedimento
      ORDER BY co_proced, co_seq_dim_procedimento) pr ON pr.co_proced = x.codigo;
)SQL";

// The consolidated procedures form of each team's nurse, monthly over the
// last two years; the complementary form (zika and microcephaly) of one in
// five children under two.
const char* FORMS_SQL = R"SQL(
INSERT INTO tb_fat_procedimento (co_seq_fat_procedimento, co_dim_tipo_ficha, co_dim_municipio, co_dim_unidade_saude,
  co_dim_equipe, co_dim_profissional, co_dim_cbo, co_dim_tempo, nu_uuid_ficha, nr_proc_consdd_pressao_arteria,
  nr_proc_consdd_temperatura, nr_proc_consdd_curativo_simple, nr_proc_consdd_mate_exame_labo,
  nr_proc_consdd_glicemia_capila, nr_proc_consdd_medicao_altura, nr_proc_consdd_medicao_peso,
  co_dim_tipo_origem_dado_transp)
SELECT row_number() OVER (ORDER BY l.co_ator_papel, m),
  %FICHA_7%,
  %MUNICIPIO%, l.dim_unidade, l.dim_equipe,
  l.dim_profissional, l.dim_cbo, to_char(date_trunc('month',
    %E%::TIMESTAMP) - m * INTERVAL '1 month' + INTERVAL '14 days', 'YYYYMMDD')::BIGINT,
  'pc%SEED%-' || l.co_ator_papel || '-' || m, 20 + pec_composicao.sorteio(l.co_ator_papel * 100 + m, 80, 60),
  pec_composicao.sorteio(l.co_ator_papel * 100 + m, 81, 15), pec_composicao.sorteio(l.co_ator_papel * 100 + m, 82, 12),
  pec_composicao.sorteio(l.co_ator_papel * 100 + m, 83, 20), 5 + pec_composicao.sorteio(l.co_ator_papel * 100 + m, 84,
    30),
  pec_composicao.sorteio(l.co_ator_papel * 100 + m, 85, 25), pec_composicao.sorteio(l.co_ator_papel * 100 + m, 86, 25),
  %ORIGEM_PEC%
FROM pec_composicao.lotacao l CROSS JOIN generate_series(0, 23) m
WHERE l.cbo = '223565' AND date_trunc('month', %E%::TIMESTAMP) - m * INTERVAL '1 month' + INTERVAL '14 days' <= %E%;
INSERT INTO tb_fat_complementar (co_seq_fat_complementar, nu_uuid_ficha, co_dim_tipo_ficha, co_dim_municipio,
  co_dim_tempo, co_dim_turno, co_dim_profissional, co_dim_cbo, co_dim_equipe, co_dim_unidade_saude, nu_cns,
  dt_teste_olhinho, st_teste_olhinho, dt_teste_orelhinha, st_teste_orelhinha, co_dim_tipo_origem_dado_transp,
  co_fat_cidadao_pec, nu_cpf_cidadao)
SELECT row_number() OVER (ORDER BY p.co_cidadao), 'zk%SEED%-' || p.co_cidadao,
  %FICHA_13%,
  %MUNICIPIO%,
  to_char(LEAST(%E%, p.dt_nascimento + 30), 'YYYYMMDD')::BIGINT,
  %MANHA%, n.dim_profissional, n.dim_cbo,
  n.dim_equipe, n.dim_unidade, p.nu_cns, p.dt_nascimento + 3, 1, p.dt_nascimento + 5, 1,
  %ORIGEM_PEC%,
  p.co_fat, p.nu_cpf
FROM pec_composicao.pessoa p JOIN pec_composicao.lotacao n ON n.co_equipe = p.co_equipe AND n.cbo = '223565'
WHERE p.dt_nascimento > %E% - 730 AND pec_composicao.sorteio(p.co_cidadao, 87, 5) = 0;
)SQL";

// The collective activities' details (audience, topics, practices) and the
// schools of the municipality, one in six activities of the school health
// programme at one of them.
const char* COLLECTIVE_SQL = R"SQL(
INSERT INTO tb_inep (co_inep, ds_inep, co_localidade, no_estabelecimento)
SELECT k, (35000000 + 101 * k)::TEXT, (SELECT MIN(co_localidade) FROM tb_localidade WHERE co_ibge = '%IBGE%'),
  (ARRAY['EMEF ', 'EE ', 'CMEI '])[1 + k % 3] || (ARRAY['Monteiro Lobato', 'Cecília Meireles', 'Paulo Freire',
    'Anísio Teixeira', 'Rui Barbosa'])[1 + k % 5] || ' ' || k
FROM generate_series(1, GREATEST(2, (SELECT COUNT(*) FROM tb_unidade_saude)::INTEGER)) k;
INSERT INTO tb_dim_inep (co_seq_dim_inep, nu_identificador, no_estabelecimento, st_registro_valido)
SELECT 1, NULL, 'NÃO INFORMADO', 1 UNION ALL SELECT 1 + co_inep, ds_inep, no_estabelecimento, 1 FROM tb_inep;
UPDATE tb_fat_atividade_coletiva a SET
  co_dim_turno = CASE WHEN a.co_seq_fat_atividade_coletiva % 2 = 0 THEN %MANHA% ELSE %TARDE% END,
  co_dim_tipo_ficha = %FICHA_10%,
  co_dim_municipio = %MUNICIPIO%,
  co_dim_procedimento = CASE WHEN a.ds_filtro_tema_reuniao IS NULL
    THEN (SELECT MIN(co_seq_dim_procedimento) FROM tb_dim_procedimento WHERE co_proced = '0101010010') END,
  st_pse_saude = CASE WHEN pec_composicao.sorteio(a.co_seq_fat_atividade_coletiva, 90,
    6) = 0 AND a.ds_filtro_tema_reuniao IS NULL THEN 1 ELSE 0 END,
  st_pse_educacao = CASE WHEN pec_composicao.sorteio(a.co_seq_fat_atividade_coletiva, 90,
    6) = 0 AND a.ds_filtro_tema_reuniao IS NULL
    AND a.co_seq_fat_atividade_coletiva % 2 = 0 THEN 1 ELSE 0 END,
  co_dim_inep = CASE WHEN pec_composicao.sorteio(a.co_seq_fat_atividade_coletiva, 90,
    6) = 0 AND a.ds_filtro_tema_reuniao IS NULL
    THEN 2 + pec_composicao.sorteio(a.co_seq_fat_atividade_coletiva, 91,
      (SELECT COUNT(*) FROM tb_inep)::INTEGER) ELSE 1 END,
  ds_filtro_tema_para_saude = CASE WHEN pec_composicao.sorteio(a.co_seq_fat_atividade_coletiva, 90,
    6) = 0 AND a.ds_filtro_tema_reuniao IS NULL
    THEN (ARRAY['|1|16|', '|13|17|', '|15|',
      '|1|'])[1 + a.co_seq_fat_atividade_coletiva % 4] ELSE a.ds_filtro_tema_para_saude END,
  ds_filtro_pratica_em_saude = CASE WHEN pec_composicao.sorteio(a.co_seq_fat_atividade_coletiva, 90,
    6) = 0 AND a.ds_filtro_tema_reuniao IS NULL
    THEN (ARRAY['|24|', '|9|2|', '|20|', '|11|'])[1 + a.co_seq_fat_atividade_coletiva % 4] ELSE a.ds_filtro_pratica_em_saude END,
  ds_filtro_public_alvo = CASE WHEN pec_composicao.sorteio(a.co_seq_fat_atividade_coletiva, 90,
    6) = 0 AND a.ds_filtro_tema_reuniao IS NULL
    THEN '|4|5|' ELSE a.ds_filtro_public_alvo END;
UPDATE tb_fat_atividade_coletiva a SET nu_participantes_registrados = p.n
FROM (SELECT co_fat_atividade_coletiva, COUNT(*) AS n FROM tb_fat_atvdd_coletiva_part GROUP BY 1) p
WHERE p.co_fat_atividade_coletiva = a.co_seq_fat_atividade_coletiva;
INSERT INTO tb_fat_atvdd_coletiva_ext (co_seq_fat_atvdd_cltv_ext, co_fat_atividade_coletiva, co_dim_tipo_ficha,
  co_dim_municipio, co_dim_unidade_saude, co_dim_equipe, co_dim_profissional, co_dim_cbo, co_dim_tempo, co_dim_turno,
  nu_uuid_ficha, co_dim_tipo_atividade, st_pblc_alvo_comunidade_geral, st_pblc_alvo_crianca_6_11_anos,
  st_pblc_alvo_adolescente, st_pblc_alvo_idoso, st_pblc_alvo_pessoa_doen_croni, st_tema_saude_aliment_saudavel,
  st_tema_saude_saude_bucal, st_tema_saude_saude_mental, st_tema_saude_saude_sex_repro,
  st_tema_saude_preven_violencia, st_prat_saude_antropometria, st_prat_saude_aplic_topi_fluor,
  st_prat_saude_escov_supervisio, st_prat_saude_prt_corp_atv_fis, st_prat_saude_situacao_vacinal,
  st_prat_saude_outras, co_dim_procedimento, co_dim_tipo_origem_dado_transp)
SELECT a.co_seq_fat_atividade_coletiva, a.co_seq_fat_atividade_coletiva, a.co_dim_tipo_ficha, a.co_dim_municipio,
  a.co_dim_unidade_saude, a.co_dim_equipe, a.co_dim_profissional, a.co_dim_cbo, a.co_dim_tempo, a.co_dim_turno,
  a.nu_uuid_ficha, a.co_dim_tipo_atividade,
  CASE WHEN a.ds_filtro_public_alvo LIKE '%|1|%' THEN 1 ELSE 0 END,
    CASE WHEN a.ds_filtro_public_alvo LIKE '%|4|%' THEN 1 ELSE 0 END,
  CASE WHEN a.ds_filtro_public_alvo LIKE '%|5|%' THEN 1 ELSE 0 END,
    CASE WHEN a.ds_filtro_public_alvo LIKE '%|10|%' THEN 1 ELSE 0 END,
  CASE WHEN a.ds_filtro_public_alvo LIKE '%|12|%' THEN 1 ELSE 0 END,
  CASE WHEN a.ds_filtro_tema_para_saude LIKE '%|1|%' THEN 1 ELSE 0 END,
    CASE WHEN a.ds_filtro_tema_para_saude LIKE '%|15|%' THEN 1 ELSE 0 END,
  CASE WHEN a.ds_filtro_tema_para_saude LIKE '%|16|%' THEN 1 ELSE 0 END,
    CASE WHEN a.ds_filtro_tema_para_saude LIKE '%|17|%' THEN 1 ELSE 0 END,
  CASE WHEN a.ds_filtro_tema_para_saude LIKE '%|13|%' THEN 1 ELSE 0 END,
  CASE WHEN a.ds_filtro_pratica_em_saude LIKE '%|20|%' OR pec_composicao.sorteio(a.co_seq_fat_atividade_coletiva, 92,
    4) = 0 THEN 1 ELSE 0 END,
  CASE WHEN a.ds_filtro_pratica_em_saude LIKE '%|2|%' THEN 1 ELSE 0 END,
    CASE WHEN a.ds_filtro_pratica_em_saude LIKE '%|9|%' THEN 1 ELSE 0 END,
  CASE WHEN a.ds_filtro_pratica_em_saude LIKE '%|11|%' THEN 1 ELSE 0 END,
    CASE WHEN a.ds_filtro_pratica_em_saude LIKE '%|24|%' THEN 1 ELSE 0 END,
  CASE WHEN a.ds_filtro_pratica_em_saude LIKE '%|21|%' THEN 1 ELSE 0 END, a.co_dim_procedimento,
  %ORIGEM_PEC%
FROM tb_fat_atividade_coletiva a ORDER BY a.co_seq_fat_atividade_coletiva;
)SQL";

// The SIGTAP catalogue of the PEC: every procedure code the dimension holds,
// with its group and subgroup; exams are those of group 02.
const char* SIGTAP_SQL = R"SQL(
INSERT INTO tb_proced_subgrupo (co_proced_subgrupo, co_proced_grupo, no_proced_subgrupo, dt_competencia, nu_ms)
SELECT DISTINCT substr(co_proced, 1, 4)::BIGINT, substr(co_proced, 1, 2)::BIGINT,
  COALESCE((SELECT n FROM (VALUES ('0101', 'Ações coletivas / individuais em saúde'), ('0201', 'Coleta de material'),
    ('0202', 'Diagnóstico em laboratório clínico'), ('0204', 'Diagnóstico por radiologia'),
    ('0211', 'Métodos diagnósticos em especialidades'), ('0214', 'Diagnóstico por teste rápido'),
    ('0301', 'Consultas / atendimentos / acompanhamentos'), ('0307', 'Tratamentos odontológicos'),
    ('0414', 'Bucomaxilofacial')) s(c, n) WHERE s.c = substr(co_proced, 1, 4)), 'Subgrupo ' || substr(co_proced, 1, 4)),
  '%COMPETENCIA%', substr(co_proced, 3, 2)
FROM tb_dim_procedimento WHERE co_proced ~ '^0[1-4][0-9]{8}$';
INSERT INTO tb_proced (co_seq_proced, no_proced, no_proced_filtro, nu_idade_minima, nu_idade_maxima, co_proced,
  dt_competencia, st_ativo, st_masculino, st_feminino, co_complexidade, co_proced_grupo, co_proced_subgrupo,
  st_idade_aplicavel, tp_proced, dt_ultima_atualizacao)
SELECT row_number() OVER (ORDER BY co_proced), ds_proced, lower(ds_proced), 0, 1560, co_proced, '%COMPETENCIA%', 1,
  CASE WHEN co_proced IN ('0201020033') THEN 0 ELSE 1 END, 1, 1, substr(co_proced, 1, 2)::BIGINT,
  substr(co_proced, 1, 4)::BIGINT, CASE WHEN co_proced = '0201020033' THEN 1 ELSE 0 END, 'SIGTAP', %E% + TIME '03:00'
FROM (SELECT DISTINCT ON (co_proced) co_proced, ds_proced FROM tb_dim_procedimento
      WHERE co_proced ~ '^0[1-4][0-9]{8}$' ORDER BY co_proced, co_seq_dim_procedimento) d;
UPDATE tb_proced SET nu_idade_minima = 300, nu_idade_maxima = 768 WHERE co_proced = '0201020033';
INSERT INTO tb_proced_filtro (co_proced, st_proced, st_proced_exame, st_proced_bucal)
SELECT co_seq_proced, CASE WHEN co_proced LIKE '02%' THEN 0 ELSE 1 END,
  CASE WHEN co_proced LIKE '02%' THEN 1 ELSE 0 END,
  CASE WHEN co_proced LIKE '0101020%' OR co_proced LIKE '0307%' OR co_proced LIKE '0414%' THEN 1 ELSE 0 END
FROM tb_proced;
)SQL";

// ------------------------------------------------------------ agenda and attendances

// The attendances behind the finished appointments of the history (their
// professional attendance rows are there already), and one attendance with
// its professional attendance for each individual attendance of the last
// thirty days, linked by the form's uuid.
const char* ATTENDANCES_SQL = R"SQL(
INSERT INTO tb_atend (co_seq_atend, dt_inicio, dt_fim, st_atend, co_agendado, co_responsavel, co_prontuario,
  co_unidade_saude, co_atend_prof, co_unico_atend, st_registro_tardio, dt_criacao_registro,
  dt_ultima_alteracao_status, co_equipe)
SELECT ap.co_atend, ag.hr_inicial_agendado, ag.hr_final_agendado, 4, ag.co_seq_agendado, ag.co_lotacao_agendada,
  ag.co_prontuario, l.co_unidade_saude, ap.co_seq_atend_prof, 'at%SEED%-' || ap.co_atend, 0, ag.hr_inicial_agendado,
  ag.hr_final_agendado, l.co_equipe
FROM tb_atend_prof ap JOIN tb_agendado ag ON ag.co_seq_agendado = ap.co_atend
JOIN tb_lotacao l ON l.co_ator_papel = ag.co_lotacao_agendada
WHERE NOT EXISTS (SELECT 1 FROM tb_atend a WHERE a.co_seq_atend = ap.co_atend)
ORDER BY ap.co_atend;
ANALYZE tb_atend;
CREATE UNLOGGED TABLE pec_composicao.recente AS
SELECT x.*, (SELECT COALESCE(MAX(co_seq_atend), 0) FROM tb_atend) + x.n AS atend,
  (SELECT COALESCE(MAX(co_seq_atend_prof), 0) FROM tb_atend_prof) + x.n AS atend_prof
FROM (SELECT row_number() OVER (ORDER BY a.co_seq_fat_atd_ind) AS n, a.co_seq_fat_atd_ind, a.nu_uuid_ficha,
        pec_composicao.dia(a.co_dim_tempo) + TIME '07:30' + pec_composicao.sorteio(a.co_seq_fat_atd_ind, 100,
          540) * INTERVAL '1 minute' AS inicio,
        l.co_ator_papel, l.co_unidade_saude, l.co_equipe, p.co_prontuario
      FROM tb_fat_atendimento_individual a
      JOIN tb_fat_cidadao_pec f ON f.co_seq_fat_cidadao_pec = a.co_fat_cidadao_pec
      JOIN pec_composicao.pessoa p ON p.co_cidadao = f.co_cidadao
      JOIN pec_composicao.lotacao l ON l.dim_profissional = a.co_dim_profissional_1
      WHERE a.co_dim_tempo >= to_char(%E% - 29, 'YYYYMMDD')::BIGINT AND a.co_dim_tempo <= to_char(%E%,
        'YYYYMMDD')::BIGINT) x;
ANALYZE pec_composicao.recente;
INSERT INTO tb_atend_prof (co_seq_atend_prof, dt_inicio, dt_fim, co_atend, co_lotacao, tp_atend_prof, st_atend_prof,
  co_unico_atend_prof)
SELECT r.atend_prof, r.inicio + INTERVAL '5 minutes', r.inicio + INTERVAL '25 minutes', r.atend, r.co_ator_papel, 1, 1,
  r.nu_uuid_ficha
FROM pec_composicao.recente r ORDER BY r.n;
INSERT INTO tb_atend (co_seq_atend, dt_inicio, dt_fim, st_atend, co_responsavel, co_prontuario, co_unidade_saude,
  co_atend_prof, co_unico_atend, st_registro_tardio, dt_criacao_registro, dt_ultima_alteracao_status, co_equipe)
SELECT r.atend, r.inicio, r.inicio + INTERVAL '25 minutes', 4, r.co_ator_papel, r.co_prontuario, r.co_unidade_saude,
  r.atend_prof, 'at%SEED%-' || r.atend, 0, r.inicio, r.inicio + INTERVAL '25 minutes', r.co_equipe
FROM pec_composicao.recente r ORDER BY r.n;
INSERT INTO tb_encaminhamento (co_seq_encaminhamento, co_atend_prof, co_prontuario, co_especialidade_sisreg,
  ds_complemento, co_cid10, co_classificacao_risco_encam, ds_motivo_encaminhamento, ds_observacao)
SELECT row_number() OVER (ORDER BY e.co_seq_fat_atd_ind_encaminham), r.atend_prof, r.co_prontuario,
  esp.co_especialidade::BIGINT, NULL, (SELECT MIN(co_cid10) FROM tb_cid10 WHERE nu_cid10 = dc.nu_cid),
  e.co_dim_classificacao_risc_enc,
  '<p>Encaminho para avaliação em ' || lower(esp.ds_especialidade) || '.&nbsp;Paciente em acompanhamento na unidade.</p>',
  'Levar exames recentes &amp; receitas.'
FROM tb_fat_atd_ind_encaminhamentos e
JOIN pec_composicao.recente r ON r.co_seq_fat_atd_ind = e.co_fat_atd_ind
JOIN tb_dim_especialidade esp ON esp.co_seq_dim_especialidade = e.co_dim_especialidade
LEFT JOIN tb_dim_cid dc ON dc.co_seq_dim_cid = e.co_dim_cid10;
)SQL";

// The appointments of the next two weeks: some of the morning and afternoon
// slots (20 minutes) of every configured allocation, each with a citizen of
// its unit, made over the last week; one in twenty cancelled.
const char* APPOINTMENTS_SQL = R"SQL(
CREATE UNLOGGED TABLE pec_composicao.vaga AS
SELECT l.co_ator_papel, l.co_unidade_saude, l.co_prof, dia,
  dia + d.horario_inicial::TIME + k * INTERVAL '20 minutes' AS inicio
FROM tb_cfg_agenda a JOIN tb_cfg_agenda_detalhe d ON d.co_cfg_agenda = a.co_seq_config_agenda
JOIN pec_composicao.lotacao l ON l.co_ator_papel = a.co_entidade_configurada
CROSS JOIN generate_series(%T%, %T% + 13, INTERVAL '1 day') AS g(dia)
CROSS JOIN generate_series(0, 11) k
WHERE EXTRACT(DOW FROM g.dia) = d.co_dia_semana
  AND dia + d.horario_inicial::TIME + k * INTERVAL '20 minutes' < dia + d.horario_final::TIME;
ANALYZE pec_composicao.vaga;
CREATE UNLOGGED TABLE pec_composicao.agendamento AS
SELECT (SELECT COALESCE(MAX(co_seq_agendado), 0) FROM tb_agendado) + row_number() OVER (ORDER BY v.inicio,
  v.co_ator_papel) AS id,
  v.*, p.co_prontuario, p.co_cidadao,
  %E% - pec_composicao.sorteio(v.co_ator_papel * 1000 + p.pos, 110, 7) + TIME '07:00'
    + pec_composicao.sorteio(v.co_ator_papel * 1000 + p.pos, 111, 600) * INTERVAL '1 minute' AS criado
FROM pec_composicao.vaga v
JOIN pec_composicao.unidade u ON u.co_unidade = v.co_unidade_saude
JOIN pec_composicao.pessoa p ON p.co_unidade = v.co_unidade_saude
  AND p.pos = 1 + pec_composicao.sorteio(v.co_ator_papel * 100000 + EXTRACT(EPOCH FROM v.inicio)::BIGINT / 60, 112,
    u.n::INTEGER)
WHERE pec_composicao.sorteio(v.co_ator_papel * 100000 + EXTRACT(EPOCH FROM v.inicio)::BIGINT / 60, 113, 5) < 2;
ANALYZE pec_composicao.agendamento;
INSERT INTO tb_agendado (co_seq_agendado, dt_agendado, hr_inicial_agendado, hr_final_agendado, ds_observacao,
  st_agendado, co_lotacao_agendada, co_origem, co_prontuario, co_ator_papel_criador, dt_criacao, uuid_agendamento,
  st_sincronizacao, st_fora_ubs, tp_agendamento)
SELECT id, dia, inicio, inicio + INTERVAL '20 minutes',
  CASE WHEN id % 7 = 0 THEN 'Trazer os exames anteriores' WHEN id % 11 = 0 THEN 'Retorno' END,
  CASE WHEN id % 20 = 0 THEN 4 ELSE 0 END, co_ator_papel, 1, co_prontuario, co_ator_papel, criado,
  'ag-%SEED%-' || id, 'SINCRONIZADO', 0, 1
FROM pec_composicao.agendamento ORDER BY id;
)SQL";

// The reception queue of the day after the history: walk-ins at every unit
// (a tenth of them at the unit of the neighbouring municipality) in every
// status, with risk classes after the initial listening, the services asked
// for and the professional attendances of those in or past attendance. Their
// times are written here for the morning and then placed by
// QUEUE_PLACEMENT_SQL.
const char* QUEUE_SQL = R"SQL(
CREATE UNLOGGED TABLE pec_composicao.fila AS
SELECT q.*, (SELECT COALESCE(MAX(co_seq_atend), 0) FROM tb_atend) + q.k AS atend,
  (SELECT COALESCE(MAX(co_seq_atend_prof), 0) FROM tb_atend_prof) + q.k AS atend_prof
FROM (
  SELECT k, p.co_cidadao, p.co_prontuario, p.idade,
    COALESCE(fora.co_seq_unidade_saude, p.co_unidade) AS co_unidade,
    CASE WHEN fora.co_seq_unidade_saude IS NULL THEN p.co_equipe END AS co_equipe,
    CASE k % 20 WHEN 8 THEN 3 WHEN 9 THEN 3 WHEN 10 THEN 2 WHEN 11 THEN 2 WHEN 12 THEN 4 WHEN 13 THEN 4
      WHEN 14 THEN 4 WHEN 15 THEN 4 WHEN 16 THEN 4 WHEN 17 THEN 4 WHEN 18 THEN 5 ELSE 1 END AS status,
    %T% + TIME '07:00' + (k * 300 / %FILA%) * INTERVAL '1 minute' AS inicio,
    CASE WHEN k % 20 = 19 THEN 1 ELSE 0 END AS tardio
  FROM generate_series(1, %FILA%) k
  JOIN pec_composicao.pessoa p ON p.n = 1 + pec_composicao.sorteio(k, 120,
    (SELECT COUNT(*)::INTEGER FROM pec_composicao.pessoa))
  LEFT JOIN tb_unidade_saude fora ON k % 10 = 5 AND fora.co_seq_unidade_saude = (
    SELECT MIN(us.co_seq_unidade_saude) FROM tb_unidade_saude us JOIN tb_localidade lo
      ON lo.co_localidade = us.co_localidade_endereco WHERE lo.co_ibge <> '%IBGE%')
) q;
ANALYZE pec_composicao.fila;
INSERT INTO tb_atend_prof (co_seq_atend_prof, dt_inicio, dt_fim, co_atend, co_lotacao, tp_atend_prof, st_atend_prof,
  co_classificacao_risco, co_unico_atend_prof)
SELECT f.atend_prof, f.inicio + INTERVAL '25 minutes', CASE WHEN f.status = 4 THEN f.inicio + INTERVAL '45 minutes' END,
  f.atend, l.co_ator_papel, 1, 1, 1 + pec_composicao.sorteio(f.k, 121, 4), 'fila%SEED%-' || f.k
FROM pec_composicao.fila f JOIN pec_composicao.lotacao l ON l.co_unidade_saude = f.co_unidade
  AND l.cbo = CASE WHEN f.k % 2 = 0 THEN '225142' ELSE '223565' END AND l.pos = (
    SELECT MIN(x.pos) FROM pec_composicao.lotacao x WHERE x.co_unidade_saude = f.co_unidade AND x.cbo = l.cbo)
WHERE f.status IN (2, 4) ORDER BY f.atend_prof;
INSERT INTO tb_atend (co_seq_atend, dt_inicio, dt_fim, st_atend, co_responsavel, co_classificacao_risco, co_prontuario,
  co_unidade_saude, co_atend_prof, co_unico_atend, st_registro_tardio, dt_criacao_registro,
  dt_ultima_alteracao_status, co_equipe)
SELECT f.atend, f.inicio, CASE WHEN f.status IN (4, 5) THEN f.inicio + INTERVAL '45 minutes' END, f.status,
  (SELECT MIN(l.co_ator_papel) FROM pec_composicao.lotacao l WHERE l.co_unidade_saude = f.co_unidade
    AND l.cbo = '223565'),
  CASE WHEN f.status IN (2, 3, 4) OR (f.status = 1 AND f.k % 2 = 0)
       THEN 1 + pec_composicao.sorteio(f.k, 121, 4)
       WHEN f.status = 5 AND f.k % 40 = 18 THEN 5 END,
  f.co_prontuario, f.co_unidade, ap.co_seq_atend_prof, 'fila%SEED%-' || f.k, f.tardio, f.inicio,
  f.inicio + CASE f.status WHEN 1 THEN INTERVAL '0 minutes' WHEN 3 THEN INTERVAL '10 minutes'
    WHEN 2 THEN INTERVAL '25 minutes' ELSE INTERVAL '45 minutes' END,
  COALESCE(f.co_equipe, (SELECT MIN(e.co_seq_equipe) FROM tb_equipe e WHERE e.co_unidade_saude = f.co_unidade))
FROM pec_composicao.fila f LEFT JOIN tb_atend_prof ap ON ap.co_seq_atend_prof = f.atend_prof
ORDER BY f.atend;
INSERT INTO rl_atend_tipo_servico (tp_servico, co_atend)
SELECT s.servico, f.atend FROM pec_composicao.fila f
CROSS JOIN LATERAL (SELECT 1 AS servico UNION ALL SELECT 2 WHERE f.idade >= 60 OR f.k % 9 = 0
                    UNION ALL SELECT 3 WHERE f.status IN (1, 3) AND f.k % 3 = 0) s
ORDER BY f.atend, s.servico;
)SQL";

// The times of the day's queue, kept out of the queue's rows so that a later
// run can place them again: the queue spans 07:00 to 12:45 of its day (last
// status changes up to 45 minutes after the arrival), or, when the clock %W%
// falls on the queue's day before 12:46, the same spread shrunk to fit from
// midnight to a minute before it, so that no wait counted from a later
// moment of that day is negative. Each attendance is found again by its
// unique code ('fila<seed>-<k>'); its arrival is minute k * 300 / size of the
// morning, and the statuses keep their offsets (called 10 minutes, in
// attendance 25, out 45).
const char* QUEUE_PLACEMENT_SQL = R"SQL(
CREATE TEMP TABLE fila_relogio AS
SELECT w, GREATEST(%T%::TIMESTAMP, w - INTERVAL '1 minute') AS e FROM (SELECT (%W%)::TIMESTAMP AS w) s;
CREATE TEMP TABLE fila_hora AS
SELECT q.atend, q.k, m.* FROM (
  SELECT a.co_seq_atend AS atend, substr(a.co_unico_atend, length('fila%SEED%-') + 1)::BIGINT AS k
  FROM tb_atend a WHERE a.co_unico_atend LIKE 'fila%SEED%-%'
    AND a.co_unico_atend ~ '^fila%SEED%-[0-9]+$') q
CROSS JOIN fila_relogio r
CROSS JOIN LATERAL (
  SELECT MAX(t) FILTER (WHERE d = 0) AS t0, MAX(t) FILTER (WHERE d = 10) AS t10,
    MAX(t) FILTER (WHERE d = 25) AS t25, MAX(t) FILTER (WHERE d = 45) AS t45
  FROM (SELECT d, CASE WHEN r.w IS NULL OR r.w < %T% OR r.e >= %T% + TIME '12:45'
                       THEN %T% + TIME '07:00' + (q.k * 300 / %FILA% + d) * INTERVAL '1 minute'
                       ELSE r.e - (345 - (q.k * 300 / %FILA% + d)) * LEAST(1, EXTRACT(EPOCH FROM r.e - %T%) / 60 / 345)
                              * INTERVAL '1 minute' END AS t
        FROM (VALUES (0), (10), (25), (45)) o(d)) x) m;
UPDATE tb_atend a SET dt_inicio = h.t0, dt_criacao_registro = h.t0,
  dt_fim = CASE WHEN a.dt_fim IS NOT NULL THEN h.t45 END,
  dt_ultima_alteracao_status = CASE a.st_atend WHEN 1 THEN h.t0 WHEN 3 THEN h.t10 WHEN 2 THEN h.t25 ELSE h.t45 END
FROM fila_hora h WHERE a.co_seq_atend = h.atend;
UPDATE tb_atend_prof ap SET dt_inicio = h.t25, dt_fim = CASE WHEN ap.dt_fim IS NOT NULL THEN h.t45 END
FROM fila_hora h WHERE ap.co_atend = h.atend AND ap.co_unico_atend_prof = 'fila%SEED%-' || h.k;
UPDATE tb_auditoria_evento e SET dt_evento = CASE WHEN e.ds_detalhes = 'Cidadão não aguardou atendimento'
  THEN h.t45 ELSE h.t0 END
FROM fila_hora h WHERE e.tp_registro_afetado = 6 AND e.co_registro_afetado = h.atend::TEXT
  AND (e.ds_detalhes LIKE 'Adição na Lista de atendimentos%' OR e.ds_detalhes = 'Cidadão não aguardou atendimento');
DROP TABLE fila_hora;
DROP TABLE fila_relogio;
)SQL";

// The audit trail: creation (and cancellation) of each upcoming appointment,
// the queue's additions and the walk-outs, the citizens' phone changes, and
// each professional's daily logins over the last month.
const char* AUDIT_SQL = R"SQL(
CREATE UNLOGGED TABLE pec_composicao.evento (ordem INTEGER, chave BIGINT, dt_evento TIMESTAMPTZ, tp_evento INTEGER,
  co_usuario BIGINT, ds_detalhes TEXT, tp_registro_afetado INTEGER, co_registro_afetado TEXT,
    ds_componente_gerador TEXT);
INSERT INTO pec_composicao.evento
SELECT 1, a.id, a.criado, 8, pr.co_usuario, 'Agendamento criado', 11, a.id::TEXT,
  'IP: 10.0.' || (a.co_unidade_saude % 250) || '.' || (a.co_prof % 250) || ' Chrome/126.0'
FROM pec_composicao.agendamento a JOIN tb_prof pr ON pr.co_seq_prof = a.co_prof
UNION ALL
SELECT 2, a.id, a.criado + INTERVAL '2 hours', 9, pr.co_usuario, 'Agendamento cancelado', 11, a.id::TEXT,
  'IP: 10.0.' || (a.co_unidade_saude % 250) || '.' || (a.co_prof % 250) || ' Firefox/128.0'
FROM pec_composicao.agendamento a JOIN tb_prof pr ON pr.co_seq_prof = a.co_prof WHERE a.id % 20 = 0
UNION ALL
SELECT 3, f.atend, f.inicio, 9, pr.co_usuario,
  'Adição na Lista de atendimentos' || E'\n' || 'Status Atendimento: Aguardando atendimento', 6, f.atend::TEXT, NULL
FROM pec_composicao.fila f JOIN tb_atend a ON a.co_seq_atend = f.atend
JOIN tb_ator_papel ap ON ap.co_seq_ator_papel = a.co_responsavel JOIN tb_prof pr ON pr.co_seq_prof = ap.co_prof
UNION ALL
SELECT 4, f.atend, f.inicio + INTERVAL '45 minutes', 9, pr.co_usuario, 'Cidadão não aguardou atendimento', 6,
  f.atend::TEXT, NULL
FROM pec_composicao.fila f JOIN tb_atend a ON a.co_seq_atend = f.atend AND a.st_atend = 5
JOIN tb_ator_papel ap ON ap.co_seq_ator_papel = a.co_responsavel JOIN tb_prof pr ON pr.co_seq_prof = ap.co_prof
UNION ALL
SELECT 5, e.co_cidadao, e.quando, 9, pr.co_usuario,
  'Edição de cadastro de cidadão' || E'\n' || 'Campos: Telefone celular', 3, e.co_cidadao::TEXT, NULL
FROM pec_composicao.edicao e JOIN pec_composicao.lotacao l ON l.dim_profissional = e.dim_acs
JOIN tb_prof pr ON pr.co_seq_prof = l.co_prof
UNION ALL
SELECT 6, l.co_ator_papel * 100 + g.n, g.dia + TIME '07:00' + pec_composicao.sorteio(l.co_ator_papel * 100 + g.n, 130,
  60) * INTERVAL '1 minute',
  1, pr.co_usuario, 'Entrada no sistema', NULL, NULL,
  'IP: 10.0.' || (l.co_unidade_saude % 250) || '.' || (l.co_prof % 250) || ' Chrome/126.0'
FROM pec_composicao.lotacao l JOIN tb_prof pr ON pr.co_seq_prof = l.co_prof
CROSS JOIN LATERAL (SELECT n, %E% - n AS dia FROM generate_series(0, 29) n) g
WHERE l.local AND l.cbo <> '515105' AND EXTRACT(DOW FROM g.dia) BETWEEN 1 AND 5;
INSERT INTO tb_auditoria_evento (co_seq_auditoria_evento, dt_evento, tp_evento, ds_componente_gerador, co_usuario,
  ds_detalhes, tp_registro_afetado, co_registro_afetado)
SELECT (SELECT COALESCE(MAX(co_seq_auditoria_evento),
  0) FROM tb_auditoria_evento) + row_number() OVER (ORDER BY dt_evento, ordem, chave),
  dt_evento, tp_evento, ds_componente_gerador, co_usuario, ds_detalhes, tp_registro_afetado, co_registro_afetado
FROM pec_composicao.evento ORDER BY dt_evento, ordem, chave;
)SQL";

// The header columns an individual attendance's sub-facts repeat.
const Values ATTENDANCE_HEADER = [] {
  // One list feeds both the column list of the INSERT and the select list, so the two cannot drift
  // apart in number or order. A name added here must exist in tb_fat_atendimento_individual and in
  // the three tables filled by REFERRALS_SQL, PRESCRIPTIONS_SQL and EXAMS_SQL, and must not also
  // be listed by hand in those scripts, since PostgreSQL rejects a column named twice.
  const std::vector<std::string> columns = {"co_dim_tipo_ficha", "co_dim_municipio", "co_dim_profissional_1",
                                            "co_dim_profissional_2", "co_dim_cbo_1", "co_dim_cbo_2",
                                            "co_dim_unidade_saude_1", "co_dim_unidade_saude_2", "co_dim_equipe_1",
                                            "co_dim_equipe_2", "co_dim_tempo", "nu_uuid_ficha", "nu_atendimento"};
  std::string names, from_attendance;
  // Both texts grow in step, and an empty text marks the first column, which gets no comma in
  // front. The results contain no trailing comma, so the scripts put their own comma after the
  // placeholder.
  for (const auto& c : columns) {
    names += (names.empty() ? "" : ", ") + c;
    // The prefix is the alias `a`, so a script using %DO_ATENDIMENTO% has to call the attendance
    // table `a` in its FROM clause. The text starts "a.co_dim_tipo_ficha, a.co_dim_municipio".
    from_attendance += (from_attendance.empty() ? "a." : ", a.") + c;
  }
  // Neither value holds a placeholder, so these two pairs can be applied before the others without
  // affecting them.
  return Values{{"%CABECALHO%", names}, {"%DO_ATENDIMENTO%", from_attendance}};
}();

// Cuts a script into single statements, in script order. A semicolon followed by anything but a
// newline does not cut, and text after the last ";\n" is not returned, so each script has to end
// its final statement with a semicolon and a line break, as the raw strings above do. HELPER_SQL
// does not come through here; it is sent whole.
std::vector<std::string> statements(const std::string& script) {
  // The scripts above separate statements by ";\n" (no literal holds one).
  std::vector<std::string> out;
  // The start of the statement being read. It moves only past complete separators, so no text is
  // returned twice.
  std::size_t at = 0;
  // Stepping by 2 skips the semicolon and the newline together. If it stepped by 1, the next piece
  // would begin with the newline of the separator, which is harmless; if it did not step at all,
  // the same separator would be found without end.
  for (std::size_t end; (end = script.find(";\n", at)) != std::string::npos; at = end + 2) {
    // The piece excludes its semicolon, so callers receive a bare statement. The first piece of a
    // script keeps the newline that follows the opening of its raw string, which SQL ignores as
    // white space.
    std::string sql = script.substr(at, end - at);
    // Pieces made only of blanks and newlines are dropped, so an empty line after a separator or a
    // doubled ";\n" does not send an empty statement.
    if (sql.find_first_not_of(" \n") != std::string::npos) out.push_back(sql);
  }
  return out;
}

// The attendances of the day's queue.
std::string queue_size(const SyntheticOptions& o) { return std::to_string(std::max(24L, o.pessoas / 400)); }

// A text as an SQL literal (quotes doubled).
std::string sql_text(const std::string& text) {
  // The quotes are part of the result, so callers put a type name in front and add no quotes of
  // their own. place_synthetic_queue writes "TIMESTAMP " followed by this text.
  std::string out = "'";
  // A quote in the text would otherwise end the literal early: 12'30 becomes '12''30'. Other
  // characters, backslashes included, are copied as they are.
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

}  // namespace

// Names the tables a complete database needs: those of synthetic_pec_tables first, in their order,
// then the additional ones. create_complete_pec_schema asks for the DDL of exactly this list, so a
// table that a script here fills has to appear in one of the two sources or be created by another
// step, such as create_realtime_pec_schema. The list is built on the first call and the returned
// reference stays valid for the rest of the program.
const std::vector<std::string>& complete_pec_tables() {
  static const std::vector<std::string> t = {
      // Reference tables the core and its extensions do not create.
      "tb_pais", "tb_uf", "tb_tipo_logradouro", "tb_raca_cor", "tb_etnia", "tb_tipo_unidade_saude",
      "tb_status_atend", "tb_classificacao_risco", "tb_tipo_servico", "tb_tipo_atend_prof", "tb_situacao_agendado",
      "tb_ator_papel", "tb_adm_municipal", "tb_atend", "tb_atend_prof", "rl_atend_tipo_servico", "tb_encaminhamento",
      "tb_cidadao_grupo", "tb_cds_cad_individual", "ta_cidadao", "ta_cidadao_vinculacao_equipe", "tb_inep",
      "tb_dim_inep", "tb_dim_faixa_etaria", "tb_dim_nacionalidade", "tb_dim_tipo_escolaridade",
      "tb_dim_situacao_trabalho", "tb_dim_tipo_imovel", "tb_dim_modalidade_ad", "tb_dim_conduta_ad", "tb_dim_catmat",
      "tb_dim_via_administracao", "tb_dim_dose_frequencia", "tb_dim_especialidade", "tb_dim_classificacao_risc_enc",
      "tb_dim_situacao_problema", "tb_dim_grupo_atendimento", "tb_fat_atd_ind_encaminhamentos",
      "tb_fat_atd_ind_medicamentos", "tb_fat_atd_ind_procedimentos", "tb_fat_atend_odonto_problemas",
      "tb_fat_complementar", "tb_fat_procedimento", "tb_fat_atvdd_coletiva_ext", "tb_dim_turno",
      "tb_dim_estrategia_vacinacao", "tb_dim_via_adm_vacina", "tb_dim_local_apl_vacina", "tb_cds_cad_individual"};
  // The lambda runs once, when the function is first called, and the language makes that
  // initialisation thread-safe, so later callers share the finished list without locking.
  static const std::vector<std::string> all = [] {
    // A copy, because the list belonging to synthetic_pec_tables must not grow with the names
    // added here.
    std::vector<std::string> v = synthetic_pec_tables();
    // The search covers `v` as it grows, so a name is skipped both when the base list has it and
    // when an earlier entry of `t` has already added it. The result holds none of the additional
    // names twice. The search is linear for each name, which is enough for a list of this size
    // that is built once.
    for (const auto& name : t)
      if (std::find(v.begin(), v.end(), name) == v.end()) v.push_back(name);
    return v;
  }();
  return all;
}

// Creates the complete table set and can be repeated, or run over a partly built schema, because
// each CREATE TABLE in the reference DDL is turned into its IF NOT EXISTS form before it is sent.
// A table that exists keeps its present columns even if they differ from the reference, so this
// adds missing tables and does not bring old ones up to date. The rewriting works on the text
// alone and depends on the exact spelling "CREATE TABLE " with one space.
void create_complete_pec_schema(const std::string& dbname) {
  // Tables already there (a schema made by the caller) are left alone.
  const std::string ddl = pec_reference_ddl(complete_pec_tables(), false);
  // The rewritten pieces are collected in their original order and sent in one call, so statements
  // that depend on earlier ones still follow them.
  std::string script;
  // Each round handles one piece, running from `at` to just before the next CREATE TABLE. Text
  // ahead of the first one forms a piece of its own and is copied unchanged; text behind a table,
  // up to the next table, stays attached to it. Since each piece begins where the previous one
  // ended, no character of the DDL is lost or doubled.
  for (std::size_t at = 0, next; at < ddl.size(); at = next) {
    // The search starts one character further on because `at` itself normally stands on a CREATE
    // TABLE. Searching from `at` would find that same place again, make the piece empty and keep
    // the loop from moving.
    next = ddl.find("CREATE TABLE ", at + 1);
    // No further table was found, so the last piece takes the rest of the text, and the loop ends
    // because `at` then equals the size.
    if (next == std::string::npos) next = ddl.size();
    std::string one = ddl.substr(at, next - at);
    // The 13 characters replaced are "CREATE TABLE " with its trailing space. By the way the
    // pieces are cut, one holds at most a single occurrence, so replacing the first is enough. A
    // piece without any, such as text before the first table, goes through untouched.
    if (const auto p = one.find("CREATE TABLE "); p != std::string::npos)
      one.replace(p, 13, "CREATE TABLE IF NOT EXISTS ");
    script += one;
  }
  pg_exec(script, dbname);
}

// Returns the index statements of the complete database, followed by those of the PBF data, and
// runs none of them; that is left to the caller. The statements give no index names, so PostgreSQL
// chooses them, and running the list twice on one database would build a second set of the same
// indexes instead of failing. The tables named have to exist before the statements are run.
const std::vector<std::string>& complete_pec_indexes() {
  static const std::vector<std::string> v = {
      "CREATE INDEX ON tb_atend (co_prontuario)",
      "CREATE INDEX ON tb_atend (dt_ultima_alteracao_status)",
      "CREATE INDEX ON tb_atend (co_agendado)",
      "CREATE INDEX ON tb_atend_prof (co_atend)",
      "CREATE INDEX ON tb_atend_prof (co_unico_atend_prof)",
      "CREATE INDEX ON rl_atend_tipo_servico (co_atend)",
      "CREATE INDEX ON tb_agendado (co_lotacao_agendada)",
      "CREATE INDEX ON tb_agendado (dt_criacao)",
      "CREATE INDEX ON tb_agendado (hr_inicial_agendado)",
      "CREATE INDEX ON tb_auditoria_evento (dt_evento)",
      "CREATE INDEX ON tb_auditoria_evento (co_usuario)",
      "CREATE INDEX ON tb_cfg_agenda (co_entidade_configurada)",
      "CREATE INDEX ON tb_cfg_agenda_detalhe (co_cfg_agenda)",
      "CREATE INDEX ON tb_ator_papel (co_prof)",
      "CREATE INDEX ON tb_encaminhamento (co_atend_prof)",
      "CREATE INDEX ON tb_fat_atd_ind_encaminhamentos (co_fat_atd_ind)",
      "CREATE INDEX ON tb_fat_atd_ind_encaminhamentos (co_dim_tempo)",
      "CREATE INDEX ON tb_fat_atd_ind_medicamentos (co_fat_atd_ind)",
      "CREATE INDEX ON tb_fat_atd_ind_medicamentos (co_dim_tempo)",
      "CREATE INDEX ON tb_fat_atd_ind_procedimentos (co_fat_atd_ind)",
      "CREATE INDEX ON tb_fat_atd_ind_procedimentos (co_dim_tempo)",
      "CREATE INDEX ON tb_fat_atend_odonto_problemas (nu_uuid_ficha)",
      "CREATE INDEX ON tb_fat_atendimento_domiciliar (co_fat_cidadao_pec)",
      "CREATE INDEX ON tb_fat_atendimento_domiciliar (co_dim_tempo)",
      "CREATE INDEX ON tb_fat_atend_dom_proced (co_fat_atend_domiciliar)",
      "CREATE INDEX ON tb_fat_atvdd_coletiva_ext (co_fat_atividade_coletiva)",
      "CREATE INDEX ON tb_cds_cad_individual (nu_cpf_cidadao)",
      "CREATE INDEX ON tb_cds_cad_individual (nu_cns_cidadao)",
      "CREATE INDEX ON ta_cidadao (co_seq_cidadao)",
      "CREATE INDEX ON ta_cidadao_vinculacao_equipe (co_cidadao)",
      "CREATE INDEX ON tb_cidadao (nu_telefone_celular)"};
  // A second static, so the joined list is also built only once and can be returned by reference.
  // It depends on `v`, which is declared before it and is therefore complete when this lambda
  // runs.
  static const std::vector<std::string> with_pbf = [] {
    std::vector<std::string> all = v;
    // The two calls have to yield iterators into the same vector, so synthetic_pbf_indexes must
    // return a reference to one lasting object. If it were changed to return by value, begin and
    // end would belong to different temporaries and this insert would be undefined.
    all.insert(all.end(), synthetic_pbf_indexes().begin(), synthetic_pbf_indexes().end());
    return all;
  }();
  return with_pbf;
}

// Moves the times of the queue's attendances, professional attendances and audit events, and can
// be called again at any moment after the composition, since it reads only PEC tables and makes
// its own temporary ones. The options must match those of the composition: the seed is part of the
// codes by which the rows are found, and the number of citizens sets the queue size that turns k
// into a minute. With a size of 24, entry 12 arrives 12 * 300 / 24 = 150 minutes after 07:00, at
// 09:30, and an ended attendance closes at 10:15.
void place_synthetic_queue(const std::string& dbname, const SyntheticOptions& o) {
  // compose_complete_municipality takes its last day from the options directly, while this call
  // goes through synthetic_end_date. Both have to name the same day, because the queue was written
  // for the day that queue_day_of derives from it. %W% stands ahead of %T% in the list below,
  // since the default clock text contains %T%. That default is NULL when the queue's day is not
  // the current one, and a NULL clock gives the ordinary morning times.
  const std::string end = synthetic_end_date(o);
  // The clock first: its text names the queue's day.
  const Values v = {{"%W%", o.queue_clock.empty() ? "CASE WHEN CURRENT_DATE = %T% THEN LOCALTIMESTAMP END"
                                                  : "TIMESTAMP " + sql_text(o.queue_clock)},
                    {"%T%", "DATE '" + queue_day_of(end) + "'"},
                    {"%SEED%", std::to_string(o.seed % 100000)},
                    {"%FILA%", queue_size(o)}};
  // With a clock of 06:00 on the queue's day the latest time becomes 05:59. The whole span of 345
  // minutes still fits after midnight, so the spread is only shifted: in a queue of 24, entry 12
  // arrives 345 - 150 = 195 minutes earlier, at 02:44. With a clock of 03:01 only 180 minutes are
  // available, and the distances shrink by 180 / 345, which puts that arrival at about 01:18. The
  // script drops its temporary tables at the end, so a repeated call over the same connection can
  // create them again.
  pg_exec(with(QUEUE_PLACEMENT_SQL, v), dbname);
}

// Adds the complete part to a municipality that is already in `dbname`. The base tables (citizens,
// registrations, allocations, attendances, dimensions such as the shifts) must be filled, and the
// tables of complete_pec_tables must exist. Many inserts count their keys from 1 or use fixed
// ones, so it is meant for one run per database. `mark` is called after each stage without a
// check, so it must hold a function; an empty std::function would throw. An exception ends the
// work where it stands, with the stages already written left in place.
void compose_complete_municipality(const std::string& dbname, const SyntheticOptions& o,
                                   const std::function<void(const char*)>& mark) {
  // Expected in the form YYYY-MM-DD. It goes into a DATE literal, and %COMPETENCIA% joins
  // characters 0 to 3 and 5 to 6 of it into YYYYMM. A text of fewer than five characters, the
  // empty one included, makes the second substr throw std::out_of_range before any statement runs.
  const std::string end = o.end_date;
  // The keys of the dimension rows the statements name, as scalar subqueries
  // (planned once per statement).
  Values v = {{"%ORIGEM_PEC%", "(SELECT MIN(co_seq_dim_tp_orgm_dado_transp) FROM tb_dim_tipo_origem_dado_transp"
                               " WHERE upper(no_tipo_origem_dado_transp) = 'PEC')"},
              {"%MUNICIPIO%", "(SELECT MIN(co_seq_dim_municipio) FROM tb_dim_municipio WHERE co_ibge = '%IBGE%')"},
              {"%MANHA%", "(SELECT MIN(co_seq_dim_turno) FROM tb_dim_turno WHERE ds_turno = 'Manhã')"},
              {"%TARDE%", "(SELECT MIN(co_seq_dim_turno) FROM tb_dim_turno WHERE ds_turno = 'Tarde')"}};
  // Adds one placeholder per form type, so that a script names a form by its identifier and not by
  // a dimension key, which the merge may assign differently from one database to another. The
  // subquery takes the lowest key if an identifier occurs twice and gives NULL if it is missing,
  // so a missing form type shows up as an empty column and not as an error. A script that needs
  // another form has to have its identifier added here and in catalogue_groups.
  for (const char* ficha : {"2", "5", "7", "8", "10", "12", "13"})
    v.emplace_back(std::string("%FICHA_") + ficha + "%",
                   std::string("(SELECT MIN(co_seq_dim_tipo_ficha) FROM tb_dim_tipo_ficha WHERE nu_identificador = '") +
                       ficha + "')");
  // The last day, the queue's day, the client's IBGE code, the seed, the
  // month of the last day and the size of the queue.
  const Values fixed = {{"%E%", "DATE '" + end + "'"},
                        {"%T%", "DATE '" + queue_day_of(end) + "'"},
                        {"%IBGE%", o.co_ibge},
                        {"%SEED%", std::to_string(o.seed % 100000)},
                        {"%COMPETENCIA%", end.substr(0, 4) + end.substr(5, 2)},
                        {"%FILA%", queue_size(o)}};
  // These pairs have to come last. %MUNICIPIO% expands to a subquery that contains %IBGE%, and
  // `with` resolves a nested placeholder only if its pair stands later in the list. Put in front,
  // %IBGE% would already have been passed over and would stay in the statements as plain text.
  v.insert(v.end(), fixed.begin(), fixed.end());
  // Turns a script constant into its list of ready statements. The split comes after the
  // substitution, so no value may contain a semicolon followed by a newline, or a statement would
  // be cut in two. Scripts without the header placeholders pass through the first `with`
  // unchanged, which lets this one helper serve them all.
  auto script = [&](const char* sql) { return statements(with(with(sql, ATTENDANCE_HEADER), v)); };
  // The large updates in parts side by side: each part a share of the keys.
  auto parts = [&](const char* sql, const std::string& key, int n) {
    // Gives `n` groups, each the same script restricted to one remainder of the key. The script
    // must contain %PARTE% in its WHERE clause; without it, each group would update the whole
    // table. `key` needs the alias used in the script, such as "a.co_seq_fat_atd_ind". The header
    // placeholders are not filled here, so a script that uses them cannot be split this way.
    std::vector<std::vector<std::string>> out;
    // For n = 4 the conditions run from "key % 4 = 0" to "key % 4 = 3". A key that is zero or
    // positive meets exactly one of them, so the groups together cover the table and no two of
    // them update the same row. That is what lets them run at the same time without waiting for
    // each other's row locks. A negative key could give a negative remainder and be reached by no
    // group.
    for (int k = 0; k < n; ++k)
      out.push_back(
          statements(with(with(sql, {{"%PARTE%", key + " % " + std::to_string(n) + " = " + std::to_string(k)}}), v)));
    return out;
  };
  // Takes batches, which are lists of groups, which are lists of statements. Statements that
  // depend on each other belong in one group in the right order, as the two of DENTAL_SQL do;
  // different groups of one call must not need each other's results, since no order between them
  // is promised. Work that needs the results of a call goes into the next call.
  auto side_by_side = [&](std::vector<std::vector<std::vector<std::string>>> batches) {
    // One level of nesting is removed, so that what `parts` returns and a braced list of `script`
    // results can stand next to each other in a single call.
    std::vector<std::vector<std::string>> groups;
    // The batches were passed by value, so the groups can be moved out instead of copying their
    // long SQL texts a second time. The parameter is not used again afterwards.
    for (auto& batch : batches)
      for (auto& group : batch) groups.push_back(std::move(group));
    // Later steps read what these groups write, so the code after a call counts on all its groups
    // having ended when it returns.
    run_side_by_side(dbname, groups, kComposeSideBySide);
  };
  // The queue's catalogues (statuses, risk classes, services, states).
  create_realtime_pec_schema(dbname);
  // Runs before the other scripts because their subqueries and joins read these rows: %MUNICIPIO%
  // needs tb_dim_municipio, and the %FICHA_n% lookups need the merged form types. Had they run
  // first, the lookups would give NULL and the facts would be written without those dimensions.
  run_side_by_side(dbname, catalogue_groups(v), kSideBySide);
  // Sent whole, as the working tables build on each other: `unidade` counts the rows of `pessoa`.
  // The function sorteio shifts a 32-bit hash by 2147483648 so that it is not negative and takes
  // it modulo n, giving 0 to n - 1; n must be above zero. The same key, salt and seed give the
  // same draw, so the data can be reproduced, and a separate salt keeps two draws about one person
  // apart. `pessoa` keeps only the latest registration of each citizen, and citizens without a
  // record or team do not enter it.
  pg_exec(with(HELPER_SQL, v), dbname);
  // From here on the working tables exist, and the scripts below read people and allocations
  // mainly from them. `pessoa` is a snapshot: registrations added later by
  // REGISTRATION_UPDATES_SQL do not change it, which does no harm to team or agent because an
  // update copies both from the earlier record.
  mark("completo: catalogos e apoio");
  // The first batch: each script writes tables that no other script in it writes, apart from the
  // parts of one script, which take different rows. ROLES_SQL supplies the agenda slots and the
  // users of the professionals that the appointments and the audit trail need later.
  // REGISTRATION_UPDATES_SQL is placed here and not beside REGISTRATIONS_SQL so that the new
  // records are already in the table when the dimensions of the registrations are filled in. The
  // attendance update gets the largest number of parts, four.
  side_by_side({parts(ATTENDANCE_DIMENSIONS_SQL, "a.co_seq_fat_atd_ind", 4), parts(CITIZENS_SQL, "c.co_seq_cidadao", 2),
                parts(VACCINATION_DIMENSIONS_SQL, "v.co_seq_fat_vacinacao", 2),
                {script(ROLES_SQL), script(FACT_DIMENSIONS_SQL), script(DENTAL_SQL), script(COLLECTIVE_SQL),
                 script(FORMS_SQL), script(REGISTRATION_UPDATES_SQL)}});
  // This point separates the two batches. The citizens now have race, phone and address and the
  // attendances their shift, age group and origin, which the next batch copies into registrations,
  // headers, audit copies and sub-facts.
  mark("completo: papeis, agenda, cidadaos, dimensoes");
  // The second batch depends on the first in several places: REGISTRATIONS_SQL,
  // CDS_REGISTRATIONS_SQL and CITIZEN_AUDIT_SQL read the updated citizens, while referrals,
  // prescriptions and exams copy the columns of the updated attendances. HOME_CARE_SQL keeps its
  // three inserts in one group because the visits start from the admission day and the procedures
  // are unpacked from the visits: '|0301050023|0301100284|' gives two procedure rows.
  // CITIZEN_AUDIT_SQL also leaves the working table `edicao`, from which AUDIT_SQL later writes
  // the matching events.
  side_by_side({parts(REGISTRATIONS_SQL, "ci.co_seq_fat_cad_individual", 2),
                {script(CDS_REGISTRATIONS_SQL), script(REFERRALS_SQL), script(PRESCRIPTIONS_SQL), script(EXAMS_SQL),
                 script(HOME_CARE_SQL), script(CITIZEN_AUDIT_SQL)}});
  // The registrations, attendance sub-facts and home care are finished here. The referrals have to
  // exist before the later stages, because ATTENDANCES_SQL derives tb_encaminhamento from those
  // that belong to recent attendances.
  mark("completo: fichas e atencao domiciliar");
  // Bolsa Família of the PBF period of the last day (groups of citizens,
  // the import and its beneficiaries); the BPA-I procedures of every
  // individual attendance, then the SIGTAP catalogue of every code recorded.
  std::exception_ptr pbf_failure;
  // The Bolsa Família part runs on its own thread while this one writes the BPA-I production, so
  // neither may need the other's rows. The lambda captures by reference, which is valid because
  // this function joins the thread before it leaves by either path.
  std::thread pbf([&] {
    try {
      // An explicit period in the options wins; an empty one is derived from the last day of the
      // history, so the imported period matches the data by default.
      add_synthetic_pbf(dbname, o.pbf_vigencia.empty() ? pbf_vigencia_of(end) : o.pbf_vigencia, false);
    } catch (...) {
      // An exception leaving a thread's function would end the whole program through
      // std::terminate, so it is stored and thrown again on the calling thread after the join.
      pbf_failure = std::current_exception();
    }
  });
  // The calling thread does the second piece of work itself. It needs its own handler because the
  // other thread may still be running when this call fails.
  try {
    add_synthetic_bpai_production(dbname);
  } catch (...) {
    // Destroying a std::thread that is still joinable calls std::terminate, so the thread has to
    // be joined before the exception leaves this scope. The wait lasts until the Bolsa Família
    // part has ended. If both parts failed, the caller sees the BPA-I exception and the stored one
    // is dropped.
    pbf.join();
    throw;
  }
  // Joining also makes the write to pbf_failure visible to this thread. Reading the pointer before
  // the join would be a data race.
  pbf.join();
  // A failure on the other thread is reported only here, after both parts have ended, so SIGTAP
  // and the later stages do not start on incomplete data.
  if (pbf_failure) std::rethrow_exception(pbf_failure);
  // Comes after the BPA-I step so that codes added to tb_dim_procedimento up to now are included.
  // Only codes of ten digits that begin with 01 to 04 are taken, which matches the four rows of
  // tb_proced_grupo. For '0202010503' the group is 2, the subgroup 202 and the subgroup's own
  // number '02'. The subgroups, procedures and filter rows are written in that order, and the
  // filter copies the keys numbered just before it.
  for (const auto& sql : script(SIGTAP_SQL)) pg_exec(sql, dbname);
  mark("completo: Bolsa Familia, BPA-I e SIGTAP");
  // Begins the part that must run in order, since each script takes new keys after the highest one
  // present. The keys of recent attendances are fixed in the working table `recente` before
  // anything is inserted, because tb_atend and tb_atend_prof refer to each other: with highest
  // keys 500 and 480, the third row becomes attendance 503 and professional attendance 483 in both
  // tables. Computing MAX again in the second insert would give different numbers. The form's
  // uuid, stored as co_unico_atend_prof, ties the pair to its individual attendance.
  for (const auto& sql : script(ATTENDANCES_SQL)) pg_exec(sql, dbname);
  // Builds on the agenda written by ROLES_SQL. The twelve values of k cover a period of four
  // hours: 08:00 plus 11 * 20 minutes is 11:40, the last slot before 12:00. A slot is taken when a
  // draw from 0 to 4 is below 2, about two in five, and the citizen is found by matching `pos`
  // with 1 plus a draw below the unit's number of people. A unit without people has no row in
  // `unidade`, so its slots stay free. The working table `agendamento` is kept for the audit
  // trail.
  for (const auto& sql : script(APPOINTMENTS_SQL)) pg_exec(sql, dbname);
  // The status follows k modulo 20: of twenty entries nine have status 1, two have 3, two have 2,
  // six have 4 and one has 5. Only those with status 2 or 4 get a professional attendance, under
  // the highest existing key plus k, so the keys have gaps and tb_atend finds its partner by a
  // left join. The risk class is drawn with the same key and salt in both inserts, so the two rows
  // agree. It follows ATTENDANCES_SQL because `fila` numbers on from the keys used there.
  for (const auto& sql : script(QUEUE_SQL)) pg_exec(sql, dbname);
  // Reads `agendamento`, `fila` and `edicao`, so it comes after the scripts that fill them. All
  // events are gathered in one working table first and then numbered by time, kind and key, which
  // gives a repeatable order even for equal times. The texts of the queue's events also serve as
  // search keys: QUEUE_PLACEMENT_SQL finds them by 'Adição na Lista de atendimentos' and 'Cidadão
  // não aguardou atendimento', so a change of wording has to be made in both scripts.
  for (const auto& sql : script(AUDIT_SQL)) pg_exec(sql, dbname);
  // Has to follow the audit trail, because it moves the queue's events together with the
  // attendances. Called earlier, it would find no events, and they would keep the morning times
  // while the attendances moved to fit the clock.
  place_synthetic_queue(dbname, o);
  mark("completo: atendimentos, agenda, fila, auditoria");
  // Removes the working tables and the functions in one step; CASCADE is needed because the schema
  // is not empty. The PEC tables hold only plain values computed with them, so nothing there
  // depends on the schema. If an earlier stage throws, this line is not reached and the schema
  // stays behind until HELPER_SQL drops it at the start of another run.
  pg_exec("SET client_min_messages = warning; DROP SCHEMA pec_composicao CASCADE", dbname);
}

}  // namespace quorvel::testing
