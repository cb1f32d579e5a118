#include "messaging/surveys/event_sync.hpp"


#include "common/text.hpp"
#include "db/db.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/values.hpp"
#include "platform/json.hpp"
#include "platform/pattern.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

json field(const json& row, const char* key) { return row.is_object() && row.contains(key) ? row[key] : json(); }

// Date-time texts of the PEC rows ("2025-03-05T17:07:00") are kept in the
// payload with a blank between date and time.
json payload_of(const json& row) {
  static const pattern::Pattern datetime("^\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}.*\\z");
  json out = json::object();
  for (const auto& [key, value] : row.items()) {
    if (value.is_string()) {
      std::string text = value.get<std::string>();
      if (datetime.found_in(text)) text[10] = ' ';
      out[key] = text;
    } else {
      out[key] = value;
    }
  }
  return out;
}

}  // namespace

const std::string& attending_professional_summary() {
  static const std::string q =
      "SELECT atp.co_seq_atend_prof, p.no_civil_profissional::text AS no_civil_profissional,"
      " p.nu_cns::text AS nu_cns, p.nu_cpf::text AS nu_cpf, cb.no_cbo::text AS no_cbo,"
      " COALESCE(NULLIF(e.no_equipe::text, ''), NULLIF(de.no_equipe::text, '')) AS equipe_nome,"
      " COALESCE(NULLIF(e.nu_ine::text, ''), NULLIF(de.nu_ine::text, '')) AS nu_ine"
      " FROM public.tb_atend_prof atp"
      " LEFT JOIN public.tb_lotacao l ON l.co_ator_papel = atp.co_lotacao"
      " LEFT JOIN public.tb_prof p ON p.co_seq_prof = l.co_prof"
      " LEFT JOIN public.tb_cbo cb ON cb.co_cbo = l.co_cbo"
      " LEFT JOIN public.tb_equipe e ON e.co_seq_equipe = l.co_equipe"
      " LEFT JOIN public.tb_dim_equipe de ON de.nu_ine::text = e.nu_ine::text";
  return q;
}

const std::string& satisfaction_attendance_query() {
  static const std::string q =
      "SELECT a.co_seq_atend::bigint AS source_order, a.co_seq_atend::text AS atendimento_id,"
      " a.co_agendado::text AS agendado_id, c.co_seq_cidadao::text AS paciente_id,"
      " c.no_cidadao::text AS paciente_nome, c.nu_cpf::text AS paciente_cpf, c.nu_cns::text AS paciente_cns,"
      " c.nu_telefone_celular::text AS telefone,"
      " COALESCE(NULLIF(pa.no_civil_profissional, ''), NULLIF(resp.no_civil_profissional::text, ''),"
      "  'Profissional nao informado') AS profissional_nome,"
      " COALESCE(NULLIF(pa.nu_cns, ''), resp.nu_cns::text) AS profissional_cns,"
      " COALESCE(NULLIF(pa.nu_cpf, ''), resp.nu_cpf::text) AS profissional_cpf,"
      " pa.no_cbo AS profissional_cargo, pa.equipe_nome, pa.nu_ine,"
      " us.no_unidade_saude::text AS unidade_nome, us.nu_cnes::text AS nu_cnes,"
      " COALESCE(a.dt_fim, a.dt_ultima_alteracao_status, a.dt_inicio) AS atendimento_data,"
      " a.dt_fim, a.st_atend, sa.no_status_atend::text AS status_atendimento,"
      " 'atendimento'::text AS origem_satisfacao"
      " FROM public.tb_atend a"
      " LEFT JOIN public.tb_ator_papel ap ON ap.co_seq_ator_papel = a.co_responsavel"
      " LEFT JOIN public.tb_prof resp ON resp.co_seq_prof = ap.co_prof"
      " LEFT JOIN (" +
      attending_professional_summary() +
      ") pa ON pa.co_seq_atend_prof = a.co_atend_prof"
      " LEFT JOIN public.tb_status_atend sa ON sa.co_status_atend = a.st_atend"
      " LEFT JOIN public.tb_prontuario pr ON pr.co_seq_prontuario = a.co_prontuario"
      " LEFT JOIN public.tb_cidadao c ON c.co_seq_cidadao = pr.co_cidadao"
      " JOIN public.tb_unidade_saude us ON us.co_seq_unidade_saude = a.co_unidade_saude"
      " JOIN public.tb_localidade lo ON lo.co_localidade = us.co_localidade_endereco AND lo.co_ibge::text = $1"
      " WHERE a.st_registro_tardio = 0"
      "  AND a.co_seq_atend > $2::bigint"
      "  AND ($2::bigint > 0"
      "   OR COALESCE(a.dt_fim, a.dt_ultima_alteracao_status, a.dt_inicio) >= CURRENT_DATE - $4::integer)"
      "  AND (a.dt_fim IS NOT NULL OR a.st_atend = 4"
      "   OR lower(COALESCE(sa.no_status_atend::text, '')) LIKE ANY"
      "    (ARRAY['%final%', '%conclu%', '%atendido%', '%realizado%']))"
      " ORDER BY a.co_seq_atend"
      " LIMIT $3::integer";
  return q;
}

const std::string& satisfaction_visit_query() {
  static const std::string q =
      "SELECT v.co_seq_fat_visita_domiciliar::bigint AS source_order,"
      " 'VISITA_ACS:' || v.co_seq_fat_visita_domiciliar::text AS atendimento_id,"
      " NULL::text AS agendado_id,"
      " COALESCE(c.co_seq_cidadao::text, fc.co_cidadao::text, fc.co_seq_fat_cidadao_pec::text) AS paciente_id,"
      " COALESCE(NULLIF(c.no_cidadao::text, ''), NULLIF(fc.no_cidadao::text, '')) AS paciente_nome,"
      " COALESCE(NULLIF(c.nu_cpf::text, ''), NULLIF(v.nu_cpf_cidadao::text, ''),"
      "  NULLIF(fc.nu_cpf_cidadao::text, '')) AS paciente_cpf,"
      " COALESCE(NULLIF(c.nu_cns::text, ''), NULLIF(v.nu_cns::text, ''), NULLIF(fc.nu_cns::text, '')) AS paciente_cns,"
      " c.nu_telefone_celular::text AS telefone,"
      " COALESCE(NULLIF(dp.no_profissional::text, ''), 'Profissional nao informado') AS profissional_nome,"
      " dp.nu_cns::text AS profissional_cns, NULL::text AS profissional_cpf,"
      " dc.no_cbo::text AS profissional_cargo, de.no_equipe::text AS equipe_nome, de.nu_ine::text AS nu_ine,"
      " COALESCE(us.no_unidade_saude, dus.no_unidade_saude)::text AS unidade_nome,"
      " COALESCE(us.nu_cnes::text, dus.nu_cnes::text) AS nu_cnes,"
      " to_date(v.co_dim_tempo::text, 'YYYYMMDD')::timestamp AS atendimento_data,"
      " to_date(v.co_dim_tempo::text, 'YYYYMMDD')::timestamp AS dt_fim,"
      " 4 AS st_atend,"
      " COALESCE(NULLIF(dv.ds_desfecho_visita::text, ''), 'Visita domiciliar realizada') AS status_atendimento,"
      " 'visita_acs'::text AS origem_satisfacao"
      " FROM public.tb_fat_visita_domiciliar v"
      " JOIN public.tb_dim_cbo dc ON dc.co_seq_dim_cbo = v.co_dim_cbo AND dc.nu_cbo IN ('515105', '322255')"
      " JOIN public.tb_dim_unidade_saude dus ON dus.co_seq_dim_unidade_saude = v.co_dim_unidade_saude"
      " JOIN public.tb_unidade_saude us ON us.nu_cnes::text = dus.nu_cnes::text"
      " JOIN public.tb_localidade lo ON lo.co_localidade = us.co_localidade_endereco AND lo.co_ibge::text = $1"
      " LEFT JOIN public.tb_dim_profissional dp ON dp.co_seq_dim_profissional = v.co_dim_profissional"
      " LEFT JOIN public.tb_dim_equipe de ON de.co_seq_dim_equipe = v.co_dim_equipe"
      " LEFT JOIN public.tb_dim_desfecho_visita dv ON dv.co_seq_dim_desfecho_visita = v.co_dim_desfecho_visita"
      " LEFT JOIN public.tb_fat_cidadao_pec fc ON fc.co_seq_fat_cidadao_pec = v.co_fat_cidadao_pec"
      " LEFT JOIN public.tb_cidadao c ON c.co_seq_cidadao = fc.co_cidadao"
      " WHERE v.co_seq_fat_visita_domiciliar > $2::bigint"
      "  AND ($2::bigint > 0 OR to_date(v.co_dim_tempo::text, 'YYYYMMDD') >= CURRENT_DATE - $4::integer)"
      "  AND (dv.co_seq_dim_desfecho_visita IS NULL"
      "   OR lower(COALESCE(dv.ds_desfecho_visita::text, '')) LIKE ANY (ARRAY['%realiz%', '%conclu%', '%final%']))"
      " ORDER BY v.co_seq_fat_visita_domiciliar"
      " LIMIT $3::integer";
  return q;
}

std::int64_t _satisfaction_sync_last_id(const std::string& integration_name, const std::string& source_type) {
  auto row = db::fetch_one("SELECT last_id FROM public.wpp_satisfaction_sync_state "
                           "WHERE integration_name = $1 AND source_type = $2 LIMIT 1",
                           {integration_name, source_type});
  if (!row) return 0;
  auto n = common::whole_number((*row)["last_id"]);
  return n ? *n : 0;
}

void _update_satisfaction_sync_state(const std::string& integration_name, const std::string& source_type,
                                     std::int64_t last_id, const std::string& status, const std::string& message) {
  db::execute(
      "INSERT INTO public.wpp_satisfaction_sync_state (integration_name, source_type, last_id, last_seen_at, status, "
      "message, updated_at) VALUES ($1, $2, $3, CURRENT_TIMESTAMP, $4, $5, CURRENT_TIMESTAMP) "
      "ON CONFLICT (integration_name, source_type) DO UPDATE SET "
      "last_id = GREATEST(wpp_satisfaction_sync_state.last_id, EXCLUDED.last_id), "
      "last_seen_at = EXCLUDED.last_seen_at, status = EXCLUDED.status, message = EXCLUDED.message, "
      "updated_at = EXCLUDED.updated_at",
      {integration_name, source_type, last_id, status, common::cut(message, 500)});
}

std::vector<json> _fetch_satisfaction_source_rows(pec::Cursor& cur, const std::string& source_type,
                                                  std::int64_t last_id, const std::string& co_ibge) {
  const auto& s = runtime().config();
  const std::string& query =
      source_type == SOURCE_VISITA_ACS ? satisfaction_visit_query() : satisfaction_attendance_query();
  cur.execute(query, {co_ibge, last_id, s.satisfaction_sync_batch_size, s.satisfaction_initial_backfill_days});
  std::vector<json> rows;
  for (auto& r : cur.fetchall()) rows.push_back(std::move(r));
  return rows;
}

std::int64_t _event_source_id(const json& row) {
  auto n = common::whole_number(field(row, "source_order"));
  return n ? *n : 0;
}

void _upsert_satisfaction_event(const std::string& integration_name, const json& row) {
  auto s = [&](const char* key) { return _safe(field(row, key)); };
  std::string source_type = s("origem_satisfacao");
  if (source_type.empty()) source_type = SOURCE_ATENDIMENTO;
  db::execute(
      "INSERT INTO public.wpp_satisfaction_events (integration_name, event_id, source_type, source_id, agendado_id, "
      "paciente_id, paciente_nome, paciente_cpf, paciente_cns, telefone, profissional_nome, profissional_cargo, "
      "equipe_nome, nu_ine, unidade_nome, nu_cnes, atendimento_data, status_atendimento, source_payload, updated_at) "
      "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16, $17::timestamp, $18, "
      "$19::jsonb, CURRENT_TIMESTAMP) "
      "ON CONFLICT (integration_name, event_id) DO UPDATE SET source_type = EXCLUDED.source_type, "
      "source_id = EXCLUDED.source_id, agendado_id = EXCLUDED.agendado_id, paciente_id = EXCLUDED.paciente_id, "
      "paciente_nome = EXCLUDED.paciente_nome, paciente_cpf = EXCLUDED.paciente_cpf, "
      "paciente_cns = EXCLUDED.paciente_cns, telefone = EXCLUDED.telefone, "
      "profissional_nome = EXCLUDED.profissional_nome, profissional_cargo = EXCLUDED.profissional_cargo, "
      "equipe_nome = EXCLUDED.equipe_nome, nu_ine = EXCLUDED.nu_ine, unidade_nome = EXCLUDED.unidade_nome, "
      "nu_cnes = EXCLUDED.nu_cnes, atendimento_data = EXCLUDED.atendimento_data, "
      "status_atendimento = EXCLUDED.status_atendimento, source_payload = EXCLUDED.source_payload, "
      "updated_at = CURRENT_TIMESTAMP",
      {integration_name, s("atendimento_id"), source_type, _event_source_id(row), s("agendado_id"), s("paciente_id"),
       s("paciente_nome"), _only_digits(field(row, "paciente_cpf")), _only_digits(field(row, "paciente_cns")),
       s("telefone"), s("profissional_nome"), s("profissional_cargo"), s("equipe_nome"), s("nu_ine"),
       s("unidade_nome"), s("nu_cnes"), db::Param::from_json(field(row, "atendimento_data")),
       s("status_atendimento"), quorvel::json::dumps(payload_of(row))});
}

}  // namespace quorvel::messaging
