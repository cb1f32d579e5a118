/*
 * Reads from the PEC and the client's settings what a RAAS run works on, and returns it as JSON
 * rows. The settings from get_esus_config go into each PEC read, the municipality code narrows the
 * unit lookup, and the CNES found there is meant for ConsultaRaas. The row and totals statements
 * share one selection and one list of thirteen parameters, so both work on the same records. The
 * SQL leaves cid_codigo empty, and aplicar_cid10_vinculado fills it afterwards from the BPA-I
 * links. Nothing is kept between calls; the caller passes each result on to the next step.
 */
#include "sia/raas/pec_rows.hpp"

#include "common/http_error.hpp"
#include "common/text.hpp"
#include "db/connection.hpp"
#include "db/query.hpp"
#include "pec/borrowed_connection.hpp"
#include "pec/connect_params.hpp"
#include "pec/retries.hpp"
#include "pec/session.hpp"
#include "sia/bpai/cid10_links.hpp"
#include "sia/bpai/fields.hpp"
#include "sia/bpai/generator_settings.hpp"
#include "sia/bpai/production_query.hpp"
#include "sia/raas/config.hpp"
#include "sia/raas/values.hpp"

namespace quorvel::sia::raas {

namespace {

using Json = nlohmann::ordered_json;

// The municipality is not on the dimension row, so the unit is matched by CNES, compared as text,
// to tb_unidade_saude and from there to its address locality. A unit of another municipality, or
// one with an empty CNES, therefore gives no row, which the caller turns into a 422. LIMIT 1 keeps
// a CNES that occurs more than once in tb_unidade_saude from repeating the unit.
constexpr const char* SQL_UNIDADE = R"SQL(
SELECT du.co_seq_dim_unidade_saude::BIGINT AS id, du.nu_cnes::TEXT AS cnes, du.no_unidade_saude::TEXT AS nome
FROM public.tb_dim_unidade_saude du
JOIN public.tb_unidade_saude us ON us.nu_cnes::TEXT = du.nu_cnes::TEXT
JOIN public.tb_localidade l ON l.co_localidade = us.co_localidade_endereco AND l.co_ibge::TEXT = $2::TEXT
WHERE du.co_seq_dim_unidade_saude = $1::BIGINT AND COALESCE(du.nu_cnes::TEXT, '') <> ''
LIMIT 1
)SQL";

// The procedure records of the selection, before the RAAS list is applied.
// $1 startRaw, $2 endRaw, $3 cmp, $4 unidadeCnes, $5 coIbge,
// $6 procedimentosRaasPsi, $7 elegiveis, $8 todasEquipes,
// $9 equipesPermitidas, $10 procedimentosConsiderar, $11 procedimentosIgnorar,
// $12 filtrarProcedimentosConsiderar, $13 filtrarProcedimentosIgnorar. Lists
// travel as JSON arrays of text.
constexpr const char* SQL_SELECAO = R"SQL(
WITH selecao AS (
  SELECT p.*, REGEXP_REPLACE(COALESCE(pr.co_proced::TEXT, ''), '[^0-9]', '', 'g') AS codigo,
         pr.co_proced::TEXT AS co_proced_dim, du.nu_cnes::TEXT AS cnes_dim,
         du.st_registro_valido AS registro_valido_dim, de.nu_ine::TEXT AS ine_dim
  FROM public.tb_fat_proced_atend_proced p
  JOIN public.tb_dim_unidade_saude du ON du.co_seq_dim_unidade_saude = p.co_dim_unidade_saude
  LEFT JOIN public.tb_dim_procedimento pr ON pr.co_seq_dim_procedimento = p.co_dim_procedimento
  LEFT JOIN public.tb_dim_equipe de ON de.co_seq_dim_equipe = p.co_dim_equipe
  WHERE p.co_dim_tempo BETWEEN $1::BIGINT AND $2::BIGINT
    AND p.co_fat_cidadao_pec IS NOT NULL
    AND du.nu_cnes::TEXT = $4::TEXT
    AND EXISTS (SELECT 1 FROM public.tb_unidade_saude us
                JOIN public.tb_localidade l ON l.co_localidade = us.co_localidade_endereco
                WHERE us.nu_cnes::TEXT = du.nu_cnes::TEXT AND l.co_ibge::TEXT = $5::TEXT)
    AND ($8::BOOLEAN OR $9::JSONB ? (CASE WHEN LENGTH(COALESCE(de.nu_ine::TEXT, '')) < 10
                                          THEN LPAD(COALESCE(de.nu_ine::TEXT, ''), 10, '0')
                                          ELSE de.nu_ine::TEXT END))
    AND (NOT $12::BOOLEAN OR $10::JSONB ? REGEXP_REPLACE(COALESCE(pr.co_proced::TEXT, ''), '[^0-9]', '', 'g'))
    AND (NOT $13::BOOLEAN OR NOT ($11::JSONB ? REGEXP_REPLACE(COALESCE(pr.co_proced::TEXT, ''), '[^0-9]', '', 'g')))
)
)SQL";

// Both counts are taken after the team, $10 and $11 filters, so a procedure on the $11 list is in
// neither of them; total_ignorados is the part of total_consultado whose code is outside $6. The
// WHERE clause filters nothing, as $3 and $7 are both bound. It names them with a cast because the
// parameter list is shared with the row statement, and PostgreSQL refuses a parameter whose type
// it cannot determine.
constexpr const char* SQL_TOTAIS = R"SQL(
SELECT COUNT(*)::BIGINT AS total_consultado,
       COUNT(*) FILTER (WHERE NOT ($6::JSONB ? s.codigo))::BIGINT AS total_ignorados
FROM selecao s
WHERE $3::TEXT IS NOT NULL AND $7::BOOLEAN IS NOT NULL
)SQL";

// One row per procedure record: the attendance, the header, the valid
// registration, the chart and the registration team's type are each read
// newest (or lowest chart) first, at most one, so a repeated header or
// attendance never repeats a record.
const std::string SQL_LINHAS = std::string(R"SQL(
SELECT * FROM (
SELECT
  COALESCE(s.cnes_dim, '') AS cnes_unidade,
  s.registro_valido_dim AS _unidade_registro_valido,
  $3::TEXT AS competencia,
  s.co_fat_cidadao_pec::TEXT AS co_fat_cidadao_pec,
  'raas:' || s.co_seq_fat_proced_atend_proced::TEXT AS _source_key,
  COALESCE(s.ine_dim, '') AS equipe_ine,
  COALESCE(NULLIF(BTRIM(fc.nu_cns::TEXT), ''), NULLIF(BTRIM(ci.nu_cns::TEXT), ''), NULLIF(BTRIM(c.nu_cns::TEXT), ''),
           NULLIF(BTRIM(s.nu_cns::TEXT), ''), '') AS cns_paciente,
  COALESCE(NULLIF(BTRIM(fc.nu_cpf_cidadao::TEXT), ''), NULLIF(BTRIM(ci.nu_cpf_cidadao::TEXT), ''),
           NULLIF(BTRIM(c.nu_cpf::TEXT), ''), NULLIF(BTRIM(s.nu_cpf_cidadao::TEXT), ''), '') AS cpf_paciente,
  COALESCE(NULLIF(BTRIM(fc.no_cidadao::TEXT), ''), NULLIF(BTRIM(c.no_cidadao::TEXT), ''),
           NULLIF(BTRIM(ci.no_nome::TEXT), ''),
           )SQL" + sql_nome_nas_fichas("s.co_fat_cidadao_pec", "s.co_dim_tempo") + R"SQL(, '') AS no_cidadao,
  COALESCE(NULLIF(BTRIM(c.no_mae::TEXT), ''), NULLIF(BTRIM(ci.no_nome_mae::TEXT), ''), '') AS no_mae,
  COALESCE(c.ds_logradouro::TEXT, '') AS ds_logradouro,
  COALESCE(c.nu_numero::TEXT, '') AS nu_numero,
  COALESCE(c.ds_complemento::TEXT, '') AS ds_complemento,
  COALESCE(c.ds_cep::TEXT, '') AS ds_cep,
  COALESCE(c.no_bairro::TEXT, '') AS no_bairro,
  COALESCE(lc.co_ibge::TEXT, '') AS municipio_ibge,
  COALESCE(fc.co_dim_tempo_nascimento::TEXT, TO_CHAR(c.dt_nascimento, 'YYYYMMDD'),
           TO_CHAR(ci.dt_nascimento, 'YYYYMMDD'), TO_CHAR(s.dt_nascimento, 'YYYYMMDD'), '') AS data_nascimento,
  COALESCE(sx.sg_sexo::TEXT, '') AS sexo_sg,
  COALESCE(NULLIF(rc.co_raca_cor_cadsus::TEXT, ''), NULLIF(NULLIF(dr.nu_ms::TEXT, ''), '-'), '') AS co_raca_cor,
  COALESCE(NULLIF(c.nu_telefone_celular::TEXT, ''), NULLIF(c.nu_telefone_contato::TEXT, ''),
           NULLIF(c.nu_telefone_residencial::TEXT, ''), '') AS nu_telefone_celular,
  COALESCE(c.nu_telefone_celular::TEXT, '') AS nu_celular,
  COALESCE(tl.co_tp_logradouro_cadsus::TEXT, '') AS cod_logradouro,
  COALESCE(NULLIF(ci.no_email::TEXT, ''), NULLIF(c.ds_email::TEXT, ''), '') AS email_paciente,
  COALESCE(NULLIF(et.co_etnia_cadsus::TEXT, ''), NULLIF(NULLIF(det.nu_identificador::TEXT, ''), '-'), '') AS etnia,
  COALESCE(NULLIF(pa.co_pais_cadsus::TEXT, ''), NULLIF(NULLIF(dpa.co_cadsus::TEXT, ''), '-'), '') AS nacionalidade,
  COALESCE(ci.st_morador_rua::TEXT, '') AS situacao_rua,
  COALESCE(NULLIF(ai.nu_prontuario::TEXT, ''), NULLIF(cab.nu_prontuario::TEXT, ''), pront.co_seq_prontuario::TEXT, '')
    AS prontuario,
  COALESCE(c.no_responsavel::TEXT, '') AS no_responsavel,
  COALESCE(TO_CHAR(c.dt_obito, 'YYYYMMDD'), '') AS data_obito,
  CASE WHEN ta.nu_identificador::TEXT = '6' THEN '02'
       WHEN ta.nu_identificador::TEXT ~ '^[1-9][0-9]*$' THEN '01' ELSE '' END AS carater_atendimento,
  CASE WHEN ci.co_seq_fat_cad_individual IS NULL THEN ''
       WHEN COALESCE(ci.st_alcool, 0) = 1 OR COALESCE(ci.st_outra_droga, 0) = 1 THEN 'S'
       WHEN ci.st_alcool = 0 AND ci.st_outra_droga = 0 THEN 'N' ELSE '' END AS usu_droga,
  CASE WHEN ci.co_seq_fat_cad_individual IS NULL THEN ''
       ELSE CASE WHEN ci.st_alcool = 1 THEN 'A' ELSE '' END || CASE WHEN ci.st_outra_droga = 1 THEN 'O' ELSE '' END
  END AS tipo_droga,
  CASE WHEN ci.co_seq_fat_cad_individual IS NULL OR te.sg_tipo_equipe IS NULL THEN ''
       WHEN te.sg_tipo_equipe::TEXT LIKE 'ESF%' THEN 'S' ELSE 'N' END AS cobertura_esf,
  CASE WHEN te.sg_tipo_equipe::TEXT LIKE 'ESF%' THEN COALESCE(cu.nu_cnes::TEXT, '') ELSE '' END AS cnes_esf,
  COALESCE(ai.ds_filtro_cids::TEXT, '') AS cids_avaliados,
  ''::TEXT AS cid_principal,
  ''::TEXT AS cid_codigo,
  COALESCE(ai.st_encaminhamento_caps::TEXT, '') AS st_encaminhamento_caps,
  COALESCE(ai.st_encaminhamento_servico_ad::TEXT, '') AS st_encaminhamento_servico_ad,
  COALESCE(ai.st_conduta_alta_episodio::TEXT, '') AS st_conduta_alta_episodio,
  COALESCE(fc.st_faleceu::TEXT, '') AS st_faleceu,
  s.co_dim_tempo::TEXT AS data_procedimento,
  COALESCE(ai.co_dim_tempo, s.co_dim_tempo)::TEXT AS data_atendimento,
  COALESCE(TO_CHAR(ai.dt_final_atendimento, 'YYYYMMDD'), TO_CHAR(cab.dt_final_atendimento, 'YYYYMMDD'), '')
    AS fim_atendimento_esus,
  s.codigo AS procedimento_codigo,
  COALESCE(dc.nu_cbo::TEXT, '') AS cbo_codigo,
  COALESCE(dp.nu_cns::TEXT, '') AS profissional_cns,
  COALESCE(dp.no_profissional::TEXT, '') AS no_profissional,
  COALESCE(dla.ds_local_atendimento::TEXT, '') AS local_atendimento,
  s.co_fat_cidadao_pec::TEXT AS _o_cidadao, s.co_dim_tempo AS _o_tempo, s.co_proced_dim AS _o_proced,
  s.co_seq_fat_proced_atend_proced AS _o_id
FROM selecao s
LEFT JOIN LATERAL (
  SELECT a.* FROM public.tb_fat_atendimento_individual a
  WHERE a.nu_uuid_ficha = s.nu_uuid_ficha AND a.co_fat_cidadao_pec = s.co_fat_cidadao_pec
  ORDER BY (a.nu_atendimento IS NOT DISTINCT FROM s.nu_atendimento) DESC, a.co_seq_fat_atd_ind DESC LIMIT 1
) ai ON TRUE
LEFT JOIN LATERAL (
  SELECT h.nu_prontuario, h.dt_final_atendimento FROM public.tb_fat_proced_atend h
  WHERE h.nu_uuid_ficha = s.nu_uuid_ficha AND h.nu_atendimento = s.nu_atendimento
  ORDER BY h.co_dim_tempo DESC NULLS LAST, h.co_seq_fat_proced_atend DESC LIMIT 1
) cab ON TRUE
LEFT JOIN public.tb_dim_cbo dc ON dc.co_seq_dim_cbo = s.co_dim_cbo
LEFT JOIN public.tb_dim_profissional dp ON dp.co_seq_dim_profissional = s.co_dim_profissional
LEFT JOIN public.tb_dim_local_atendimento dla ON dla.co_seq_dim_local_atendimento = s.co_dim_local_atendimento
LEFT JOIN public.tb_dim_sexo sx ON sx.co_seq_dim_sexo = s.co_dim_sexo
LEFT JOIN public.tb_dim_tipo_atendimento ta ON ta.co_seq_dim_tipo_atendimento = ai.co_dim_tipo_atendimento
LEFT JOIN public.tb_fat_cidadao_pec fc ON fc.co_seq_fat_cidadao_pec = s.co_fat_cidadao_pec
LEFT JOIN public.tb_cidadao c ON c.co_seq_cidadao = fc.co_cidadao
LEFT JOIN public.tb_localidade lc ON lc.co_localidade = c.co_localidade_endereco
LEFT JOIN public.tb_tipo_logradouro tl ON tl.co_tipo_logradouro = c.tp_logradouro
LEFT JOIN public.tb_raca_cor rc ON rc.co_raca_cor = c.co_raca_cor
LEFT JOIN public.tb_etnia et ON et.co_etnia = c.co_etnia
LEFT JOIN public.tb_pais pa ON pa.co_pais = c.co_pais_nascimento
LEFT JOIN LATERAL (
  SELECT x.* FROM public.tb_fat_cad_individual x
  WHERE x.co_fat_cidadao_pec = s.co_fat_cidadao_pec AND x.co_dim_tempo <= s.co_dim_tempo
    AND x.co_dim_tempo_validade >= s.co_dim_tempo AND x.st_ficha_inativa = 0
  ORDER BY x.co_dim_tempo DESC, x.co_seq_fat_cad_individual DESC LIMIT 1
) ci ON TRUE
LEFT JOIN public.tb_dim_raca_cor dr ON dr.co_seq_dim_raca_cor = ci.co_dim_raca_cor
LEFT JOIN public.tb_dim_etnia det ON det.co_seq_dim_etnia = ci.co_dim_etnia
LEFT JOIN public.tb_dim_pais dpa ON dpa.co_seq_dim_pais = ci.co_dim_pais_nascimento
LEFT JOIN public.tb_dim_equipe ce ON ce.co_seq_dim_equipe = ci.co_dim_equipe
LEFT JOIN public.tb_dim_unidade_saude cu ON cu.co_seq_dim_unidade_saude = ci.co_dim_unidade_saude
LEFT JOIN LATERAL (
  SELECT t.sg_tipo_equipe FROM public.tb_equipe e
  JOIN public.tb_tipo_equipe t ON t.co_seq_tipo_equipe = e.tp_equipe
  WHERE COALESCE(ce.nu_ine::TEXT, '') <> '' AND e.nu_ine::TEXT = ce.nu_ine::TEXT
  ORDER BY e.st_ativo DESC NULLS LAST, e.co_seq_equipe DESC LIMIT 1
) te ON TRUE
LEFT JOIN LATERAL (
  SELECT pr.co_seq_prontuario FROM public.tb_prontuario pr
  WHERE pr.co_cidadao = fc.co_cidadao ORDER BY pr.co_seq_prontuario LIMIT 1
) pront ON TRUE
WHERE ($6::JSONB ? s.codigo) = $7::BOOLEAN
) linhas
ORDER BY cnes_unidade,
         CASE WHEN cpf_paciente <> '' THEN cpf_paciente WHEN cns_paciente <> '' THEN cns_paciente ELSE _o_cidadao END,
         _o_tempo, _o_proced, _o_id
)SQL");

// Starting from an explicit array binds an empty vector as [] and not as null. The elements must
// stay strings: the statements test membership with the JSONB operator ?, which finds text
// elements of an array but not numbers.
Json lista(const std::vector<std::string>& v) {
  Json a = Json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The single way from this file to the PEC, so the unit lookup, the rows and the totals are all
// read under the same module name.
db::Rows ler_pec(const Json& db_esus, const std::string& sql, const std::vector<Json>& params) {
  return ler_pec_sia(db_esus, MODULO_RAAS, sql, params);
}

// Turns null, as a database column may deliver it, into an empty string before the general
// conversion is reached.
std::string texto(const Json& v) { return v.is_null() ? std::string() : common::to_text(v); }

// Pads on the left with zeros, so "123456" becomes "0000123456"; ten digits or more stay as they
// are. It has to agree with the LPAD in SQL_SELECAO, because the two results are compared as text.
std::string ine_de_10(const std::string& digitos) {
  return digitos.size() < 10 ? std::string(10 - digitos.size(), '0') + digitos : digitos;
}

}  // namespace

// The settings are looked up in the client's own integrador table. Only the wording of the errors
// and the module name belong to RAAS; the reading and its checks are done by ler_esus_config. The
// texts are static because they are the same for each client.
Json get_esus_config(const std::string& cliente) {
  static const TextosConexaoEsus t{" nao encontrada. Configure a conexao e-SUS antes de gerar RAAS.",
                                   "Conexao e-SUS APS nao localizada.", "Conexao e-SUS APS encontrada, mas esta inativa.",
                                   "Configuracao e-SUS APS incompleta. Campo(s): ", MODULO_RAAS, true};
  return ler_esus_config(Json(cliente), integrador_table_name(cliente), t);
}

std::string get_cliente_co_ibge(const std::string& cliente) {
  // The sia:: prefix is needed: without it the name would resolve to this very function, the
  // nearer one in scope, instead of the shared lookup. The client goes through safe_cliente_suffix
  // first, so the lookup works with the reduced form.
  return sia::get_cliente_co_ibge(Json(safe_cliente_suffix(cliente)));
}

// Both parameters must hold at once: an existing unit id with the co_ibge of another municipality
// ends in the same 422 as an unknown id. The CNES returned has digits only.
UnidadeSelecionada get_unidade_selecionada(const Json& db_esus, long long unidade_id, const std::string& co_ibge) {
  const db::Rows rows = ler_pec(db_esus, SQL_UNIDADE, {unidade_id, co_ibge});
  if (rows.empty()) {
    throw common::HttpError(422, "Unidade selecionada nao encontrada no e-SUS: co_seq_dim_unidade_saude=" +
                                     std::to_string(unidade_id) + ".");
  }
  // Reading a constant JSON object with [] requires the key to exist, so the names used here must
  // stay equal to the column aliases id, cnes and nome of SQL_UNIDADE.
  const Json& r = rows.front();
  const std::string lido = texto(r["cnes"]);
  const std::string cnes = only_digits(lido);
  // A short CNES is refused and not padded: "123456" has six digits and fails, while "123.4567"
  // passes as "1234567". The message quotes the value as it was read, so the stored text can be
  // found again.
  if (cnes.size() != 7) throw common::HttpError(422, "Unidade selecionada possui CNES invalido: " + lido + ".");
  // The id is returned as a number in either case: when the column did not arrive as a JSON
  // number, the requested id takes its place, which is the same value because the query filtered
  // on it.
  return {r["id"].is_number() ? r["id"].get<long long>() : unidade_id, cnes, texto(r["nome"])};
}

// SQL_SELECAO ends right after its WITH clause, so it is no statement until a SELECT over selecao
// follows. A change to the shared selection thus reaches the rows and the totals together.
std::string sql_raas_rows() { return std::string(SQL_SELECAO) + SQL_LINHAS; }
std::string sql_raas_totals() { return std::string(SQL_SELECAO) + SQL_TOTAIS; }

// The team list has three cases. No list sets $8 to true and lets every team through; a list sets
// $8 to false and admits just its teams; a list that is present but empty also sets $8 to false
// and, with $9 as [], matches no record at all. Absent and empty must therefore not be confused by
// the caller.
std::vector<Json> parametros_raas(const ConsultaRaas& q) {
  Json equipes = Json::array();
  if (q.allowed_team_ines) {
    for (const auto& ine : *q.allowed_team_ines) {
      const std::string d = only_digits(ine);
      // An entry without digits has to be dropped before padding. It would become "0000000000",
      // which is also what the SQL makes of a record without a team, and such records would then
      // be let in.
      if (!d.empty()) equipes.push_back(ine_de_10(d));
    }
  }
  // The position in this list is the parameter number, $1 to $13, so an entry can only be moved or
  // added together with both statements. The seventh is the wanted answer to "is the code in the
  // base list": true keeps the RAAS procedures, false the ignored ones. The last two switch the
  // consider and ignore filters on; without the first of them an empty consider list would match
  // nothing instead of setting no limit.
  return {q.start_raw,
          q.end_raw,
          q.cmp_value,
          q.unidade_cnes,
          q.co_ibge,
          lista(q.procedimentos_base),
          !q.ignorados,
          !q.allowed_team_ines.has_value(),
          equipes,
          lista(q.procedimentos_considerar),
          lista(q.procedimentos_ignorar),
          !q.procedimentos_considerar.empty(),
          !q.procedimentos_ignorar.empty()};
}

// Rows keep the order of the statement: unit, then patient by CPF, else CNS, else internal id,
// then day, procedure and record id. The records of one patient at a unit thus stand together as
// long as their document fields agree.
std::vector<Json> query_raas_rows(const Json& db_esus, const ConsultaRaas& q) {
  db::Rows rows = ler_pec(db_esus, sql_raas_rows(), parametros_raas(q));
  std::vector<Json> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // These columns exist only for the outer ORDER BY and are taken out before the rows leave. The
    // other underscore columns, _source_key and _unidade_registro_valido, stay in the row.
    for (const char* k : {"_o_cidadao", "_o_tempo", "_o_proced", "_o_id"}) r.erase(k);
    out.push_back(std::move(r));
  }
  return out;
}

// The setting q.ignorados has no influence here, because the totals statement only tests $7 for
// null; one call gives both numbers whichever half of the records is being read. An empty
// selection still yields one row with zeros, and the defaults of TotaisRaas cover a result without
// rows.
TotaisRaas query_raas_totals(const Json& db_esus, const ConsultaRaas& q) {
  const db::Rows rows = ler_pec(db_esus, sql_raas_totals(), parametros_raas(q));
  TotaisRaas t;
  if (!rows.empty()) {
    t.total_consultado = int_value(rows.front()["total_consultado"], 0);
    t.total_ignorados = int_value(rows.front()["total_ignorados"], 0);
  }
  return t;
}

// The BPA-I side knows other field names, so each RAAS row gets a mirror row in those names, the
// shared function works on the mirrors, and the code found is copied back. The result is the
// caller's own vector, changed in place and returned by reference.
std::vector<Json>& aplicar_cid10_vinculado(const std::string& cliente, const std::string& unidade_nome,
                                           std::vector<Json>& rows, long long start_raw, long long end_raw) {
  if (rows.empty()) return rows;
  // Checks for the key first because [] on a constant JSON object must not be given an absent one;
  // such a field goes into the mirror as null.
  const auto valor = [](const Json& row, const char* k) { return row.contains(k) ? row[k] : Json(); };
  std::vector<Json> espelho;
  espelho.reserve(rows.size());
  // A set, so a procedure repeated over many records is passed on once.
  std::set<std::string> codigos;
  for (const Json& row : rows) {
    // One mirror is added per row and no row is skipped, even one without a procedure, since the
    // copy back pairs the two lists by index. The field cid starts empty, so no earlier code of
    // the row is carried into the lookup.
    espelho.push_back({{"cpf_pcnte", valor(row, "cpf_paciente")},
                       {"cnspac", valor(row, "cns_paciente")},
                       {"pa", valor(row, "procedimento_codigo")},
                       {"pa_original", ""},
                       {"no_profissional", valor(row, "no_profissional")},
                       {"dtaten", valor(row, "data_procedimento")},
                       {"cid", ""}});
    const std::string d = only_digits(valor(row, "procedimento_codigo"));
    if (!d.empty()) codigos.insert(d);
  }
  // The window bounds and the distinct codes limit the lookup, while the mirrors are handed over
  // to be changed. Their number and order must survive this call for the loop below to be right.
  sia::aplicar_cid10_vinculado(cliente, Json(unidade_nome), espelho, Json(start_raw), Json(end_raw),
                               std::vector<std::string>(codigos.begin(), codigos.end()));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string cid = texto(espelho[i].value("cid", Json("")));
    // Written for each row, also when no link was found: a cid_codigo the row had before is then
    // replaced by an empty string.
    rows[i]["cid_codigo"] = cid;
  }
  return rows;
}

}  // namespace quorvel::sia::raas
