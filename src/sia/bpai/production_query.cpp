/*
 * Reads the procedures one health unit recorded in a period from the client's PEC, with the
 * professional, patient, team and address data of each. query_esus_rows has parametros_producao
 * lay the request out as seventeen positional values, runs the statement through ler_pec_sia and
 * finishes each row in completar_linha_producao. get_unidade_selecionada takes the same reading
 * path to confirm a unit and obtain the CNES. The statement's $ numbers and the order of the
 * values are tied by position alone, so they have to change together.
 */
#include "sia/bpai/production_query.hpp"

#include "common/http_error.hpp"
#include "common/text.hpp"
#include "db/connection.hpp"
#include "pec/pool.hpp"
#include "pec/retries.hpp"
#include "pec/session.hpp"
#include "sia/bpai/fields.hpp"
#include "sia/bpai/generator_settings.hpp"

namespace quorvel::sia {

namespace {

using Json = nlohmann::ordered_json;

// Module name for the reads made in this file; ler_pec_sia takes it as an argument, so other
// callers can read under a name of their own.
constexpr const char* MODULO = "bpai_geracao";

// $1 is the unit's dimension key and $2 the IBGE code of the municipality. A unit of another
// municipality, or one with an empty CNES, gives no row, exactly like an unknown key.
constexpr const char* SQL_UNIDADE = R"SQL(
SELECT du.co_seq_dim_unidade_saude::BIGINT AS id, du.nu_cnes::TEXT AS cnes, du.no_unidade_saude::TEXT AS nome
FROM public.tb_dim_unidade_saude du
WHERE du.co_seq_dim_unidade_saude = $1::BIGINT
  AND COALESCE(du.nu_cnes::TEXT, '') <> ''
  AND EXISTS (SELECT 1 FROM public.tb_unidade_saude us
              JOIN public.tb_localidade l ON l.co_localidade = us.co_localidade_endereco
              WHERE us.nu_cnes::TEXT = du.nu_cnes::TEXT AND l.co_ibge::TEXT = $2::TEXT)
LIMIT 1
)SQL";

// $1 startRaw, $2 endRaw, $3 cmp, $4 unidadeId (not used), $5 unidadeCnes,
// $6 coIbge, $7 procedimentosConsiderar, $8 procedimentosIgnorar,
// $9 filtrarProcedimentosConsiderar, $10 filtrarProcedimentosIgnorar, $11 srv,
// $12 clf, $13 filtrarEquipes, $14 allowedTeamInes, $15 filtrarPaciente,
// $16 pacienteCpf, $17 pacienteCns. Lists travel as JSON arrays.
const std::string SQL_PRODUCAO = std::string(R"SQL(
WITH procedimentos_do_esus AS (
  SELECT 'proced:' || p.co_seq_fat_proced_atend_proced AS source_key, p.co_dim_unidade_saude AS dim_unidade,
         p.co_dim_profissional AS dim_prof, p.co_dim_cbo AS dim_cbo, p.co_dim_equipe AS dim_equipe,
         p.co_fat_cidadao_pec AS cidadao, p.co_dim_sexo AS dim_sexo, ai.co_dim_tipo_atendimento AS dim_tipo,
         1::BIGINT AS qt, NULLIF(BTRIM(p.nu_cns), '') AS form_cns, NULLIF(BTRIM(p.nu_cpf_cidadao), '') AS form_cpf,
         p.dt_nascimento AS form_dtnasc, p.co_dim_tempo AS tempo, p.co_dim_procedimento AS dim_proced
  FROM public.tb_fat_proced_atend_proced p
  LEFT JOIN LATERAL (
    SELECT a.co_dim_tipo_atendimento FROM public.tb_fat_atendimento_individual a
    WHERE a.nu_uuid_ficha = p.nu_uuid_ficha AND a.co_fat_cidadao_pec = p.co_fat_cidadao_pec
    ORDER BY (a.nu_atendimento IS NOT DISTINCT FROM p.nu_atendimento) DESC, a.co_seq_fat_atd_ind DESC LIMIT 1
  ) ai ON TRUE
  WHERE p.co_dim_tempo BETWEEN $1::BIGINT AND $2::BIGINT AND p.co_fat_cidadao_pec IS NOT NULL
  UNION ALL
  SELECT 'ad:' || d.co_seq_fat_atend_dom_proced, d.co_dim_unidade_saude_1, d.co_dim_profissional_1, d.co_dim_cbo_1,
         d.co_dim_equipe_1, ad.co_fat_cidadao_pec, ad.co_dim_sexo, ad.co_dim_tipo_atendimento, 1::BIGINT,
         NULLIF(BTRIM(ad.nu_cns), ''), NULLIF(BTRIM(ad.nu_cpf_cidadao), ''), ad.dt_nascimento, d.co_dim_tempo,
         d.co_dim_procedimento
  FROM public.tb_fat_atend_dom_proced d
  JOIN public.tb_fat_atendimento_domiciliar ad ON ad.co_seq_fat_atend_domiciliar = d.co_fat_atend_domiciliar
  WHERE d.co_dim_tempo BETWEEN $1::BIGINT AND $2::BIGINT AND ad.co_fat_cidadao_pec IS NOT NULL
  UNION ALL
  SELECT 'odonto:' || o.co_seq_fat_atend_odonto_proced, o.co_dim_unidade_saude_1, o.co_dim_profissional_1,
         o.co_dim_cbo_1, o.co_dim_equipe_1, o.co_fat_cidadao_pec, o.co_dim_sexo, o.co_dim_tipo_atendimento,
         o.qt_procedimentos::BIGINT, NULLIF(BTRIM(o.nu_cns), ''), NULLIF(BTRIM(o.nu_cpf_cidadao), ''),
         ao.dt_nascimento, o.co_dim_tempo, o.co_dim_procedimento
  FROM public.tb_fat_atend_odonto_proced o
  LEFT JOIN public.tb_fat_atendimento_odonto ao ON ao.co_seq_fat_atd_odnt = o.co_fat_atd_odnt
  WHERE o.co_dim_tempo BETWEEN $1::BIGINT AND $2::BIGINT AND o.co_fat_cidadao_pec IS NOT NULL
),
linhas AS (
  SELECT
    du.nu_cnes::TEXT AS cnes,
    du.st_registro_valido AS _unidade_registro_valido,
    $3::TEXT AS cmp,
    dp.nu_cns::TEXT AS cnsmed,
    dp.no_profissional::TEXT AS no_profissional,
    dc.nu_cbo::TEXT AS cbo,
    s.tempo::TEXT AS dtaten,
    REGEXP_REPLACE(pr.co_proced::TEXT, '[^0-9]', '', 'g') AS pa,
    COALESCE(NULLIF(BTRIM(fc.nu_cns::TEXT), ''), NULLIF(BTRIM(ci.nu_cns::TEXT), ''), NULLIF(BTRIM(c.nu_cns::TEXT), ''),
             s.form_cns, '') AS cnspac,
    sx.sg_sexo::TEXT AS sexo,
    ''::TEXT AS ibge,
    ''::TEXT AS cid,
    ''::TEXT AS idade,
    s.qt::TEXT AS qt,
    CASE WHEN ta.nu_identificador::TEXT = '6' THEN '02' ELSE '01' END AS caten,
    ''::TEXT AS naut,
    'EXT'::TEXT AS org,
    COALESCE(NULLIF(BTRIM(fc.no_cidadao::TEXT), ''), NULLIF(BTRIM(c.no_cidadao::TEXT), ''),
             NULLIF(BTRIM(ci.no_nome::TEXT), ''),
             )SQL" + sql_nome_nas_fichas("s.cidadao", "s.tempo") + R"SQL(, '') AS nmpac,
    COALESCE(fc.co_dim_tempo_nascimento::TEXT, TO_CHAR(c.dt_nascimento, 'YYYYMMDD'),
             TO_CHAR(ci.dt_nascimento, 'YYYYMMDD'), TO_CHAR(s.form_dtnasc, 'YYYYMMDD'), '') AS dtnasc,
    CASE
      WHEN REGEXP_REPLACE(COALESCE(rc.co_raca_cor_cadsus::TEXT, ''), '[^0-9]', '', 'g') IN ('01','02','03','04','05')
        THEN REGEXP_REPLACE(rc.co_raca_cor_cadsus::TEXT, '[^0-9]', '', 'g')
      WHEN rc2.d2 IN ('01','02','03','04','05') THEN rc2.d2
      WHEN dr.nu_ms::TEXT IN ('01','02','03','04','05') THEN dr.nu_ms::TEXT
      ELSE '99' END AS raca,
    COALESCE(NULLIF(et.co_etnia_cadsus::TEXT, ''), NULLIF(NULLIF(det.nu_identificador::TEXT, ''), '-')) AS etnia,
    COALESCE(NULLIF(pa.co_pais_cadsus::TEXT, ''), NULLIF(dpa.co_cadsus::TEXT, '')) AS nac,
    $11::TEXT AS srv,
    $12::TEXT AS clf,
    ''::TEXT AS equipe_seq,
    COALESCE(area.ds_area::TEXT, '') AS equipe_area,
    ''::TEXT AS cnpj,
    JSON_BUILD_OBJECT('ibge', lc.co_ibge::TEXT, 'cep_pcnte', c.ds_cep::TEXT,
                      'lograd_pcnte', tl.co_tp_logradouro_cadsus::TEXT, 'end_pcnte', c.ds_logradouro::TEXT,
                      'compl_pcnte', c.ds_complemento::TEXT, 'num_pcnte', c.nu_numero::TEXT,
                      'bairro_pcnte', c.no_bairro::TEXT) AS _endereco_pec,
    JSON_BUILD_OBJECT('ibge', hh.ibge, 'cep_pcnte', hh.cep, 'lograd_pcnte', hh.lograd, 'end_pcnte', hh.lograd_nome,
                      'compl_pcnte', hh.compl, 'num_pcnte', hh.num, 'bairro_pcnte', hh.bairro) AS _endereco_dw,
    COALESCE(NULLIF(c.nu_telefone_celular::TEXT, ''), NULLIF(ci.nu_celular::TEXT, ''),
             NULLIF(c.nu_telefone_contato::TEXT, ''), NULLIF(c.nu_telefone_residencial::TEXT, ''),
             NULLIF(hh.tel_contato, ''), NULLIF(hh.tel_residencia, ''), '') AS ddtel_pcnte,
    COALESCE(NULLIF(ci.no_email::TEXT, ''), NULLIF(c.ds_email::TEXT, ''), '') AS email_pcnte,
    de.nu_ine::TEXT AS ine,
    COALESCE(NULLIF(BTRIM(fc.nu_cpf_cidadao::TEXT), ''), NULLIF(BTRIM(ci.nu_cpf_cidadao::TEXT), ''),
             NULLIF(BTRIM(c.nu_cpf::TEXT), ''), s.form_cpf, '') AS cpf_pcnte,
    ci.st_morador_rua AS situacao_rua,
    CASE TO_JSONB(ci) ->> 'st_nao_possui_cpf' WHEN '1' THEN 'S' WHEN '0' THEN 'N' ELSE '' END AS sem_cpf,
    s.source_key AS _source_key,
    pr.co_proced::TEXT AS ordem_proced, du.nu_cnes::TEXT AS ordem_cnes, dp.nu_cns::TEXT AS ordem_cns,
    dc.nu_cbo::TEXT AS ordem_cbo, s.tempo AS ordem_tempo
  FROM procedimentos_do_esus s
  JOIN public.tb_dim_unidade_saude du ON du.co_seq_dim_unidade_saude = s.dim_unidade
  LEFT JOIN public.tb_dim_procedimento pr ON pr.co_seq_dim_procedimento = s.dim_proced
  LEFT JOIN public.tb_dim_profissional dp ON dp.co_seq_dim_profissional = s.dim_prof
  LEFT JOIN public.tb_dim_cbo dc ON dc.co_seq_dim_cbo = s.dim_cbo
  LEFT JOIN public.tb_dim_equipe de ON de.co_seq_dim_equipe = s.dim_equipe
  LEFT JOIN public.tb_dim_tipo_atendimento ta ON ta.co_seq_dim_tipo_atendimento = s.dim_tipo
  LEFT JOIN public.tb_dim_sexo sx ON sx.co_seq_dim_sexo = s.dim_sexo
  LEFT JOIN public.tb_fat_cidadao_pec fc ON fc.co_seq_fat_cidadao_pec = s.cidadao
  LEFT JOIN public.tb_cidadao c ON c.co_seq_cidadao = fc.co_cidadao
  LEFT JOIN public.tb_localidade lc ON lc.co_localidade = c.co_localidade_endereco
  LEFT JOIN public.tb_tipo_logradouro tl ON tl.co_tipo_logradouro = c.tp_logradouro
  LEFT JOIN public.tb_raca_cor rc ON rc.co_raca_cor = c.co_raca_cor
  LEFT JOIN LATERAL (
    SELECT CASE WHEN LENGTH(d) < 2 THEN LPAD(d, 2, '0') ELSE LEFT(d, 2) END AS d2
    FROM (SELECT REGEXP_REPLACE(COALESCE(rc.co_raca_cor_cadsus::TEXT, ''), '[^0-9]', '', 'g') AS d) q
  ) rc2 ON TRUE
  LEFT JOIN public.tb_etnia et ON et.co_etnia = c.co_etnia
  LEFT JOIN public.tb_pais pa ON pa.co_pais = c.co_pais_nascimento
  LEFT JOIN LATERAL (
    SELECT ci.* FROM public.tb_fat_cad_individual ci
    WHERE ci.co_fat_cidadao_pec = s.cidadao AND ci.co_dim_tempo <= s.tempo AND ci.co_dim_tempo_validade >= s.tempo
      AND ci.st_ficha_inativa = 0
    ORDER BY ci.co_dim_tempo DESC, ci.co_seq_fat_cad_individual DESC LIMIT 1
  ) ci ON TRUE
  LEFT JOIN public.tb_dim_raca_cor dr ON dr.co_seq_dim_raca_cor = ci.co_dim_raca_cor
  LEFT JOIN public.tb_dim_etnia det ON det.co_seq_dim_etnia = ci.co_dim_etnia
  LEFT JOIN public.tb_dim_pais dpa ON dpa.co_seq_dim_pais = ci.co_dim_pais_nascimento
  LEFT JOIN LATERAL (
    SELECT dm.co_ibge::TEXT AS ibge, dom.nu_cep::TEXT AS cep, dtl.nu_identificador::TEXT AS lograd,
           dom.no_logradouro::TEXT AS lograd_nome, dom.no_complemento::TEXT AS compl,
           dom.nu_num_logradouro::TEXT AS num, dom.no_bairro::TEXT AS bairro,
           dom.nu_telefone_contato::TEXT AS tel_contato, dom.nu_telefone_residencia::TEXT AS tel_residencia
    FROM public.tb_fat_cad_dom_familia fam
    JOIN public.tb_fat_cad_domiciliar dom ON dom.co_seq_fat_cad_domiciliar = fam.co_fat_cad_domiciliar
    LEFT JOIN public.tb_dim_municipio dm ON dm.co_seq_dim_municipio = dom.co_dim_municipio_cidadao
    LEFT JOIN public.tb_dim_tipo_logradouro dtl ON dtl.co_seq_dim_tipo_logradouro = dom.co_dim_tipo_logradouro
    WHERE ci.co_seq_fat_cad_individual IS NOT NULL
      AND fam.co_fat_cidadao_pec = CASE WHEN ci.st_responsavel_familiar = 1 THEN s.cidadao
                                        ELSE ci.co_fat_cidadao_pec_responsvl END
      AND fam.co_dim_tempo <= s.tempo AND fam.co_dim_tempo_validade >= s.tempo AND COALESCE(fam.st_mudou, 0) = 0
      AND dom.co_dim_tempo <= s.tempo AND dom.co_dim_tempo_validade >= s.tempo
      AND COALESCE(dom.st_recusa_cadastro, 0) = 0
    ORDER BY dom.co_dim_tempo DESC, dom.co_seq_fat_cad_domiciliar DESC, fam.co_seq_fat_cad_dom_familia DESC
    LIMIT 1
  ) hh ON TRUE
  LEFT JOIN LATERAL (
    SELECT e.ds_area FROM public.tb_equipe e
    LEFT JOIN public.tb_unidade_saude ue ON ue.co_seq_unidade_saude = e.co_unidade_saude
    WHERE COALESCE(de.nu_ine::TEXT, '') <> '' AND e.nu_ine::TEXT = de.nu_ine::TEXT
    ORDER BY CASE WHEN ue.nu_cnes::TEXT = du.nu_cnes::TEXT THEN 0
                  WHEN COALESCE(ue.nu_cnes::TEXT, '') <> '' THEN 1 ELSE 2 END,
             e.st_ativo DESC NULLS LAST, e.co_seq_equipe DESC
    LIMIT 1
  ) area ON TRUE
  WHERE du.nu_cnes::TEXT = $5::TEXT
    AND (NOT $13::BOOLEAN OR de.nu_ine::TEXT IN (SELECT JSONB_ARRAY_ELEMENTS_TEXT($14::JSONB)))
    AND EXISTS (SELECT 1 FROM public.tb_unidade_saude us
                JOIN public.tb_localidade l ON l.co_localidade = us.co_localidade_endereco
                WHERE us.nu_cnes::TEXT = du.nu_cnes::TEXT AND l.co_ibge::TEXT = $6::TEXT)
    AND pr.co_proced IS NOT NULL
    AND REGEXP_REPLACE(pr.co_proced::TEXT, '[^0-9]', '', 'g') ~ '^[0-9]{10}$'
    AND REGEXP_REPLACE(pr.co_proced::TEXT, '[^0-9]', '', 'g') NOT LIKE '000000%'
    AND (NOT $9::BOOLEAN OR REGEXP_REPLACE(pr.co_proced::TEXT, '[^0-9]', '', 'g')
                             IN (SELECT JSONB_ARRAY_ELEMENTS_TEXT($7::JSONB)))
    AND (NOT $10::BOOLEAN OR REGEXP_REPLACE(pr.co_proced::TEXT, '[^0-9]', '', 'g')
                              NOT IN (SELECT JSONB_ARRAY_ELEMENTS_TEXT($8::JSONB)))
)
SELECT * FROM linhas
WHERE $4::BIGINT IS NOT NULL
  AND (NOT $15::BOOLEAN OR ($16::TEXT <> '' AND cpf_pcnte = $16::TEXT) OR ($17::TEXT <> '' AND cnspac = $17::TEXT))
ORDER BY ordem_proced, ordem_cnes, ordem_cns, ordem_cbo, ordem_tempo, nmpac
)SQL");

// An empty list becomes [] and not null, so the JSONB_ARRAY_ELEMENTS_TEXT calls always receive an
// array.
Json lista(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// Fixes the module name for the two reads of this file.
db::Rows ler_pec(const Json& db_esus, const std::string& sql, const std::vector<Json>& params) {
  return ler_pec_sia(db_esus, MODULO, sql, params);
}

}  // namespace

// Runs one statement and returns all its rows in memory. The statement may be run again after a
// dropped connection, and its transaction is rolled back, so it must only read.
db::Rows ler_pec_sia(const Json& db_esus, const std::string& modulo, const std::string& sql,
                     const std::vector<Json>& valores) {
  db::Params params;
  // Arrays are bound as JSON because the statements cast them to JSONB and unfold them; other
  // values are bound by their own JSON type. The list is built once, outside the retried block, so
  // each attempt binds the same values.
  for (const Json& v : valores) params.push_back(v.is_array() ? db::Param(db::json_param(v)) : db::Param::from_json(v));
  const std::string b = pec::_base_do_registro(db_esus);
  // Each run has a session of its own, outside the client's pool: a
  // generation never waits behind the pages that share the pool, and the
  // session is closed (its unique owner gone) on every path.
  return pec::repetir_se_cair(
      [&] {
        // Everything from here to the close sits inside the retried block, so a repeat opens a new
        // connection and never reuses the one that dropped.
        pec::OpcoesDedicada o;
        o.motivo = "geracao de arquivo SIA";
        // A record without a base name is opened under "_", so the connection layer is not handed
        // an empty name.
        const std::unique_ptr<pec::ConexaoPec> conexao =
            pec::abrir_dedicada(b.empty() ? std::string("_") : b, db_esus, modulo, o);
        pec::Cursor cur(conexao->db(), sia_statement_timeout_ms());
        cur.execute(sql, params);
        // The rows are fetched completely before the connection is closed, since the caller uses
        // them when it no longer exists.
        db::Rows rows = cur.fetchall();
        // A plain SELECT can leave a transaction open. There is nothing to commit, so it is rolled
        // back before closing.
        if (conexao->db().in_transaction()) conexao->rollback();
        conexao->close();
        return rows;
      },
      b, modulo);
}

// Builds a scalar subquery for the patient's newest name in three kinds of record dated no later
// than the attendance. For an attendance on 20240310, a record of 20240301 beats one of 20240105,
// and one of 20240315 is not seen. Both arguments are pasted in as SQL expressions, so they must
// be column references written in code and never values from a request.
std::string sql_nome_nas_fichas(const std::string& cidadao, const std::string& tempo) {
  std::string out = "(SELECT BTRIM(z.nome) FROM (";
  const char* fichas[] = {"tb_fat_cad_individual", "tb_fat_avaliacao_elegibilidade", "tb_fat_marca_consumo_alimnt"};
  for (std::size_t i = 0; i < 3; ++i) {
    // Only the first branch names its columns; a UNION takes the names from there, and the outer
    // query relies on nome and t.
    out += i ? " UNION ALL SELECT x.no_nome::TEXT, x.co_dim_tempo" : " SELECT x.no_nome::TEXT AS nome, x.co_dim_tempo AS t";
    out += std::string(" FROM public.") + fichas[i] + " x WHERE x.co_fat_cidadao_pec = " + cidadao +
           " AND x.co_dim_tempo <= " + tempo;
  }
  // Blank names are discarded before the newest is chosen, so a recent record without a name does
  // not hide an older one that has it. LIMIT 1 is required because the subquery stands where a
  // single value is expected.
  return out + ") z WHERE NULLIF(BTRIM(z.nome), '') IS NOT NULL ORDER BY z.t DESC LIMIT 1)";
}

// The statement joins three sources of procedures with UNION ALL. The prefixes proced:, ad: and
// odonto: keep _source_key unique even when two tables share a number. Quantity is 1 in the first
// two sources and comes from the record in the dental one. The lateral joins end in LIMIT 1 so
// that a patient with several registrations or homes does not multiply a procedure, which would
// inflate the production. Registrations and homes are those in force on the attendance date, not
// today's.
std::string sql_producao_esus() { return SQL_PRODUCAO; }

// The position in the returned list is the placeholder number, so a value inserted in the middle
// shifts all the later ones. The unit is selected by its CNES in $5; $4 only takes part in a
// not-null test.
std::vector<Json> parametros_producao(const ConsultaProducao& q) {
  // No team list and an empty one differ. Without a list $13 is false and all teams pass; with an
  // empty list $13 is true against [] and no row passes. Once a list is given, rows without a team
  // are out too.
  Json equipes = Json::array();
  if (q.allowed_team_ines) {
    for (const auto& ine : *q.allowed_team_ines) equipes.push_back(only_digits(ine));
  }
  // Without documents both values are empty and $15 switches the patient filter off. With
  // documents, a match on either CPF or CNS is enough, and an empty one is ignored, so a missing
  // CNS does not select every patient who has none.
  const DocumentosPaciente docs = q.patient_documents.value_or(DocumentosPaciente{});
  // For the two procedure lists empty means no filter, the opposite of the team list, hence flags
  // taken from !empty(). Both filters apply together, so a code found in both lists is left out.
  return {q.start_raw,
          q.end_raw,
          q.cmp_value,
          q.unidade_id,
          q.unidade_cnes,
          q.co_ibge,
          lista(q.procedimentos_considerar),
          lista(q.procedimentos_ignorar),
          !q.procedimentos_considerar.empty(),
          !q.procedimentos_ignorar.empty(),
          q.srv,
          q.clf,
          q.allowed_team_ines.has_value(),
          equipes,
          q.patient_documents.has_value(),
          only_digits(docs.cpf),
          only_digits(docs.cns)};
}

// Takes the row by value because it is changed here. The ordem_ columns exist only for the final
// ORDER BY and come out through SELECT *, so they are removed before the row goes further.
Json completar_linha_producao(Json row) {
  for (const char* k : {"ordem_proced", "ordem_cnes", "ordem_cns", "ordem_cbo", "ordem_tempo"}) row.erase(k);
  // The row still carries its two address objects, _endereco_pec and _endereco_dw, when it is
  // handed over. The fields below are added to the result, not to the row that went in.
  Json out = normalizar_endereco_bpa(row);
  // Keeps the procedure code as read from the PEC next to pa, and the flag starts as false, since
  // nothing has been substituted at this point.
  out["pa_original"] = only_digits(campo_de(out, "pa"));
  out["pa_substituido_bpai"] = false;
  return out;
}

// Confirms that the unit belongs to the municipality and returns its key, CNES and name. Both
// refusals are status 422, because the request is well formed but names a unit that cannot be
// used.
UnidadeSelecionada get_unidade_selecionada(const Json& db_esus, long long unidade_id, const std::string& co_ibge) {
  const db::Rows rows = ler_pec(db_esus, SQL_UNIDADE, {unidade_id, co_ibge});
  if (rows.empty()) {
    throw common::HttpError(422, "Unidade selecionada não encontrada no e-SUS: co_seq_dim_unidade_saude=" +
                                     std::to_string(unidade_id) + ".");
  }
  const Json& r = rows.front();
  // The text as read is kept apart from its digits so that the refusal shows what is stored in the
  // PEC.
  const std::string lido = r["cnes"].is_null() ? std::string() : common::to_text(r["cnes"]);
  const std::string cnes = only_digits(lido);
  // Exactly seven digits are required. A shorter code such as "123456" is refused and not padded
  // with zeros.
  if (cnes.size() != 7) throw common::HttpError(422, "Unidade selecionada possui CNES inválido: " + lido + ".");
  UnidadeSelecionada u;
  // If the key does not come back as a number, the one asked for stands in, which is the same
  // because the query filtered on it.
  u.id = r["id"].is_number() ? r["id"].get<long long>() : unidade_id;
  u.cnes = cnes;
  u.nome = r["nome"].is_null() ? std::string() : common::to_text(r["nome"]);
  return u;
}

// Rows keep the order of the statement: procedure, CNES, professional, CBO, date and patient name.
// The patient filter sits outside the WITH query because it tests cpf_pcnte and cnspac, which are
// computed there from several sources.
std::vector<Json> query_esus_rows(const Json& db_esus, const ConsultaProducao& q) {
  db::Rows rows = ler_pec(db_esus, SQL_PRODUCAO, parametros_producao(q));
  std::vector<Json> out;
  out.reserve(rows.size());
  // Each row is moved into the call, so a large month is not copied a second time on the way in.
  for (auto& r : rows) out.push_back(completar_linha_producao(std::move(r)));
  return out;
}

}  // namespace quorvel::sia
