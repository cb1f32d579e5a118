/*
 * Answers the e-SUS agenda report: one page of a client's PEC appointments in a period, with
 * totals and message marks. The handler checks access, period, client and integration in turn and
 * returns a refusal at the first that fails, before a PEC session is asked for. consultar_no_esus
 * then runs a count and a page query built on the same filter text, so the total and the rows
 * follow the same conditions. Last, the handler rewrites the identity and phone fields, has the
 * rows marked and adds the paging figures.
 */
#include "web/admin/esus_agenda_report.hpp"

#include "web/surveys/scope.hpp"

#include <cctype>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "auth/access.hpp"
#include "common/http_error.hpp"
#include "common/text.hpp"
#include "messaging/admin/integration.hpp"
#include "messaging/admin/send_marks.hpp"
#include "messaging/runtime/values.hpp"
#include "pec/client_settings.hpp"
#include "platform/ascii.hpp"
#include "routing/cross_site.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "web/admin/branding.hpp"
#include "web/admin/esus_agenda_connection.hpp"
#include "web/admin/sisreg_report.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;
namespace chr = std::chrono;

http::Response refusal(const std::string& message, int status) {
  return routing::_json(json{{"status", false}, {"message", message}}, status);
}

// The appointments of the municipality in the period, booked at least the
// day before. $1 municipality code, $2 lower bound, $3/$4 upper bound.
constexpr const char* SELECTED =
    "FROM tb_agendado a "
    "JOIN tb_lotacao l ON l.co_ator_papel = a.co_lotacao_agendada "
    "JOIN tb_unidade_saude u ON u.co_seq_unidade_saude = l.co_unidade_saude "
    "JOIN tb_localidade lo ON lo.co_localidade = u.co_localidade_endereco "
    "WHERE lo.co_ibge::text = $1 AND a.hr_inicial_agendado >= $2::timestamp "
    "AND ($3::timestamp IS NULL OR a.hr_inicial_agendado <= $4::timestamp) "
    "AND a.hr_inicial_agendado >= (a.dt_criacao::date + 1) ";

// Shares SELECTED with page_sql, so both must be given $1 to $4 in the same order. The creation
// test in it compares with the midnight after the booking day: an appointment created on 10 March
// at 15:00 counts if it starts at 11 March 00:00 or later.
std::string count_sql() { return std::string("SELECT COUNT(*)::bigint AS total_rows ") + SELECTED; }

// The column goes into the SQL as written, so it must be a name fixed in the code, not request
// text.
std::string formatted(const char* column) {
  return std::string("to_char(") + column + ", 'DD/MM/YYYY HH24:MI')";
}

// The page CTE picks the ids under LIMIT and OFFSET first, so the wide joins run for one page of
// appointments rather than the whole period. Each LATERAL lookup ends in LIMIT 1, so several
// matches cannot multiply a row.
std::string page_sql() {
  const std::string created = "ag.dt_criacao";
  std::string dates;
  for (const char* key : {"data_solicitacao", "data_aprovacao", "data_confirmacao", "data_atualizacao"}) {
    dates += created + " AS " + key + ", " + formatted("ag.dt_criacao") + " AS " + key + "_formatada, ";
  }
  // Professional, unit, CBO and team come from the assignment found through an st_atend = 4
  // record, and column by column from the booked one where that is null: this is what COALESCE(la,
  // ls) decides. The municipality filter looks at the booked unit, so the unit shown may be
  // another. The id breaks ties between equal start times, which keeps the order definite from
  // page to page, and the order is repeated at the end because SQL does not promise to keep a
  // CTE's order through joins.
  return std::string("WITH page AS (SELECT a.co_seq_agendado ") + SELECTED +
         "ORDER BY a.hr_inicial_agendado, a.co_seq_agendado LIMIT $5 OFFSET $6), "
         "ag AS (SELECT a.co_seq_agendado, a.co_prontuario, a.co_lotacao_agendada, a.st_agendado, "
         "a.hr_inicial_agendado, a.dt_criacao, a.ds_observacao, ev.ds_detalhes, ev.co_usuario "
         "FROM page p JOIN tb_agendado a ON a.co_seq_agendado = p.co_seq_agendado "
         "LEFT JOIN LATERAL (SELECT e.ds_detalhes, e.co_usuario FROM tb_auditoria_evento e "
         "WHERE e.tp_registro_afetado = 11 AND e.co_registro_afetado = a.co_seq_agendado::text LIMIT 1) ev ON TRUE) "
         "SELECT ag.co_seq_agendado::text AS codigo_solicitacao, ag.co_seq_agendado::text AS codigo_marcacao, "
         "c.no_cidadao AS no_usuario, c.nu_cpf AS cpf_usuario, c.nu_cns AS cns_usuario, "
         "c.nu_telefone_celular AS telefone, ag.hr_inicial_agendado AS data_marcacao, " +
         formatted("ag.hr_inicial_agendado") +
         " AS data_marcacao_formatada, "
         "COALESCE(NULLIF(BTRIM(s.no_situacao_agendado, E' \\t\\r\\n'), ''), 'SEM SITUACAO') AS status_solicitacao, "
         "COALESCE(NULLIF(UPPER(BTRIM(s.no_situacao_agendado, E' \\t\\r\\n')), ''), 'SEM SITUACAO') AS sigla_situacao, "
         "COALESCE(NULLIF(BTRIM(ag.ds_detalhes, E' \\t\\r\\n'), ''), 'Agendamento e-SUS APS PEC') "
         "AS descricao_interna_procedimento, "
         "COALESCE(BTRIM(ag.ds_observacao, E' \\t\\r\\n'), '') AS descricao_sigtap_procedimento, "
         "u.no_unidade_saude AS nome_unidade_executante, lo.no_localidade AS municipio_unidade_executante, "
         "CONCAT_WS(' | ', NULLIF(pr.no_civil_profissional, ''), NULLIF(cbo.no_cbo, ''), NULLIF(team.no_equipe, '')) "
         "AS nome_profissional_executante, "
         "COALESCE(rec.no_civil_profissional, '') AS nome_unidade_solicitante, '' AS chave_confirmacao, " +
         dates +
         "'' AS codigo_cid_agendado, '' AS descricao_cid_agendado "
         "FROM ag "
         "LEFT JOIN tb_situacao_agendado s ON s.co_situacao_agendado = ag.st_agendado "
         "LEFT JOIN LATERAL (SELECT ap.co_lotacao FROM ta_atend t JOIN tb_atend_prof ap "
         "ON ap.co_seq_atend_prof = t.co_atend_prof WHERE t.co_agendado = ag.co_seq_agendado AND t.st_atend = 4 "
         "LIMIT 1) fin ON TRUE "
         "LEFT JOIN tb_lotacao la ON la.co_ator_papel = fin.co_lotacao "
         "JOIN tb_lotacao ls ON ls.co_ator_papel = ag.co_lotacao_agendada "
         "LEFT JOIN tb_prof pr ON pr.co_seq_prof = COALESCE(la.co_prof, ls.co_prof) "
         "JOIN tb_unidade_saude u ON u.co_seq_unidade_saude = COALESCE(la.co_unidade_saude, ls.co_unidade_saude) "
         "JOIN tb_localidade lo ON lo.co_localidade = u.co_localidade_endereco "
         "LEFT JOIN LATERAL (SELECT dc.no_cbo FROM tb_cbo cb JOIN tb_dim_cbo dc ON dc.nu_cbo = cb.co_cbo_2002 "
         "WHERE cb.co_cbo = COALESCE(la.co_cbo, ls.co_cbo) LIMIT 1) cbo ON TRUE "
         "LEFT JOIN LATERAL (SELECT COALESCE(NULLIF(eq.no_equipe, ''), de.no_equipe) AS no_equipe FROM tb_equipe eq "
         "LEFT JOIN tb_dim_equipe de ON de.nu_ine = eq.nu_ine "
         "WHERE eq.co_seq_equipe = COALESCE(la.co_equipe, ls.co_equipe) LIMIT 1) team ON TRUE "
         "LEFT JOIN tb_usuario us ON us.co_seq_usuario = ag.co_usuario "
         "LEFT JOIN LATERAL (SELECT p2.no_civil_profissional FROM tb_prof p2 WHERE p2.nu_cpf = us.ds_login "
         "LIMIT 1) rec ON TRUE "
         "LEFT JOIN tb_prontuario pt ON pt.co_seq_prontuario = ag.co_prontuario "
         "LEFT JOIN tb_cidadao c ON c.co_seq_cidadao = pt.co_cidadao "
         "ORDER BY ag.hr_inicial_agendado, ag.co_seq_agendado";
}

struct AgendaPage {
  long long total = 0;
  json rows = json::array();
};

// Count and page on one cursor of one borrowed connection, given back on
// every path. The caller `usuario` holds a place in the client's queue of
// these sessions meanwhile: past the client's or the user's bound the report
// is refused at once (pec::EsusOcupado, answered 503 in its words as a pool
// that stays full is), never parking a worker for the pool's whole wait.
AgendaPage consultar_no_esus(const json& integration, const std::string& usuario, const std::string& co_ibge,
                             const std::string& lower, const std::optional<std::string>& upper, long long page_size,
                             long long offset) {
  // Taken before the connection and, as the earlier local, released after it, so the place covers
  // the whole time the session is held.
  const pec::LugarNaFila place = _esus_wpp_queue_place(integration, "esus_sisreg", usuario);
  auto conn = _connect_esus_wpp(integration, "esus_sisreg");
  AgendaPage out;
  try {
    pec::Cursor cur = conn->cursor();
    // Without an upper bound the parameter is SQL NULL, and the $3 IS NULL test switches that
    // limit off. The value is bound twice, as $3 and $4.
    const db::Param up = upper ? db::Param(*upper) : db::Param(nullptr);
    const auto count = cur.execute(count_sql(), {co_ibge, lower, up, up}).fetchone();
    const json total = count ? count->value("total_rows", json()) : json();
    out.total = total.is_number_integer() ? total.get<long long>() : 0;
    for (const db::Row& row : cur.execute(page_sql(), {co_ibge, lower, up, up, page_size, offset}).fetchall()) {
      out.rows.push_back(row);
    }
  } catch (...) {
    conn->close();
    throw;
  }
  conn->close();
  return out;
}

}  // namespace

http::Response esus_aps_agenda_report(http::Request& request) {
  const json session_context = routing::_api_context(request);
  if (!auth::can_access(session_context, "Agenda e-SUS SISREG", "esus_sisreg")) {
    return refusal(routing::ACESSO_NAO_AUTORIZADO, 403);
  }
  const json context = _agenda_request_context(session_context, request.query);
  json query = json::object();
  for (const auto& [k, v] : request.query) query[k] = v;
  AgendaPeriod period;
  try {
    // A std::invalid_argument from here means the period cannot be used; its text goes to the user
    // with status 400.
    period = _agenda_period(query, true);
  } catch (const std::invalid_argument& e) {
    return refusal(e.what(), 400);
  }
  const std::string cliente = _agenda_cliente(context);
  if (cliente.empty()) return refusal("Cliente não identificado na sessão.", 400);
  const std::string co_ibge = routing::detail::_context_co_ibge(context);
  // A missing integration becomes JSON null, so the one test below covers null, other non-objects
  // and an empty object.
  const json integration = _satisfaction_integration_for_context(context, cliente).value_or(json(nullptr));
  if (!integration.is_object() || integration.empty()) {
    return refusal("Integração e-SUS APS PEC não encontrada para este cliente.", 404);
  }
  // A record without esus_active is read as false, so the integration has to be switched on
  // explicitly.
  if (!_conn_bool(integration.value("esus_active", json(false)))) {
    return refusal("A integracao e-SUS APS PEC esta desativada. Ative em Conexoes de dados antes de consultar.", 400);
  }
  // Both ends are inclusive, since the SQL uses >= and <=: a one-day period runs from 00:00:00 to
  // 23:59:59 of that day.
  const std::string lower = period.first_day + " 00:00:00";
  const std::string upper = period.last_day + " 23:59:59";
  // A steady clock is not moved by changes of the system time, so took cannot turn negative. It
  // covers the queue, both queries and the marking.
  const auto started = chr::steady_clock::now();
  AgendaPage page = consultar_no_esus(integration, common::to_text(context.value("login", json())), co_ibge, lower,
                                      upper, period.page_size, period.offset);
  // Done before the marking, so _mark_whatsapp_rows gets the rows with these fields already
  // rewritten.
  for (json& row : page.rows) {
    for (const char* key : {"cpf_usuario", "cns_usuario", "telefone"}) row[key] = messaging::_only_digits(row[key]);
  }
  messaging::_mark_whatsapp_rows(cliente, page.rows, "esus", period.first_day);
  // Rounds up: 101 rows in pages of 50 give (101 + 49) / 50 = 3. With no rows the division gives 0
  // and std::max raises it to one page. page_size must be above zero.
  const long long pages = std::max(1LL, (page.total + period.page_size - 1) / period.page_size);
  const double took = chr::duration<double, std::milli>(chr::steady_clock::now() - started).count();
  // Here from is the number of rows skipped, the OFFSET of the query, while returned counts the
  // rows of this page and can be below page_size on the last one.
  return routing::_json(json{{"status", true},
                             {"message", "Consulta e-SUS APS PEC realizada com sucesso."},
                             {"page", period.page},
                             {"page_size", period.page_size},
                             {"total", page.total},
                             {"total_pages", pages},
                             {"from", period.offset},
                             {"returned", page.rows.size()},
                             {"data_inicio", period.first_day},
                             {"data_fim", period.last_day},
                             {"data_inicio_iso", lower},
                             {"data_fim_iso", upper},
                             {"took", static_cast<long long>(std::llround(took))},
                             {"timed_out", false},
                             {"rows", page.rows}});
}

}  // namespace quorvel::web
