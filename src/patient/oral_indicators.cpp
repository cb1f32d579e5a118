/*
 * Builds the cards of a citizen's oral-health indicators from the client's nominal table.
 * bucal_indicator finds the newest competência published up to the current month, picks one
 * counted event row and one population row for the citizen, and passes them to an evaluate_
 * function that fills an Evaluation, from which the card gets its status, texts and score.
 * b2_indicator works differently: it links first consultations and conclusions over a 12-month
 * window and judges the latest episode. Both return early when there is no successful load or no
 * table, and B1 and B2 also need a 15-character professional_cns.
 */
#include "patient/oral_indicators.hpp"

#include <algorithm>
#include <map>
#include <vector>

#include "db/db.hpp"
#include "patient/context_values.hpp"
#include "patient/identity.hpp"
#include "patient/load_control.hpp"
#include "patient/practice_catalogues.hpp"
#include "patient/practice_status.hpp"

namespace quorvel::patient {

namespace {

// These keys are compared with the table's report column and also look up bucal_config, so the
// texts must match both.
constexpr const char* B1 = "b1_primeira_consulta";
constexpr const char* B2 = "b2_tratamento_concluido";
constexpr const char* B3 = "b3_taxa_exodontia";
constexpr const char* B4 = "b4_escovacao_supervisionada";

using std::chrono::sys_days;

bool before(Date a, Date b) { return sys_days(a) < sys_days(b); }
bool on_or_before(Date a, Date b) { return sys_days(a) <= sys_days(b); }

std::string optional_label(std::optional<Date> date) { return date_label(date); }

ordered_json row_or_null(const std::optional<db::Row>& row) { return row ? *row : ordered_json(); }

// The working values of one oral-health evaluation.
struct Evaluation {
  // An evaluator that returns without setting a status leaves the citizen out of the indicator;
  // evaluate_team_rate relies on this for B3 and for a missing event.
  std::string status = "nao_aplicavel";
  std::string recommendation;
  std::string reason;
  std::string summary;
  std::string deadline;
  // The card is scored only when applicable and eligible are both true; bucal_indicator turns any
  // other combination into nao_aplicavel.
  bool applicable = false;
  bool eligible = false;
  std::optional<Date> event_date;
};

// The month being evaluated: key is the YYYY-MM text used in the queries, label the text shown,
// and end stays empty when no closing date could be read.
struct Competence {
  std::string key, label;
  std::optional<Date> end;
};

// Goes through the cases in a fixed order: population, reference team, achieved event, unknown
// window, open window, blocked window. The order is the rule: an event found for a citizen outside
// the population does not count, and the 12-month window matters only once no event was found.
// Each case fills its own texts and ends the evaluation.
void evaluate_b1(Evaluation& e, const ordered_json& event, const ordered_json& population, const Competence& c,
                 std::optional<Date> q, Date now) {
  // detalhes may hold something other than an object; an empty object then stands in, so the
  // lookups below find no value instead of working on the wrong type.
  ordered_json details = population.is_null() ? ordered_json::object()
                                              : json_value(field(population, "detalhes"), ordered_json::object());
  if (!details.is_object()) details = ordered_json::object();
  const ordered_json& references = field(details, "esb_referencias");
  // Either sign is enough: a filled nu_ine on the population row, or a non-empty esb_referencias
  // list in its details.
  const bool has_reference = !population.is_null() && (!value_text(field(population, "nu_ine")).empty() ||
                                                       (references.is_array() && !references.empty()));
  e.applicable = e.eligible = !population.is_null() && has_reference;
  e.deadline = "Competência avaliada: " + c.label + ", até " + optional_label(c.end) +
               "; acompanhamento do painel até " + optional_label(q) + ".";
  if (population.is_null()) {
    e.status = "nao_aplicavel";
    e.reason = "O cidadão não integra a população vinculada do B1 na competência avaliada.";
    e.recommendation = "Conferir cadastro individual, situação cadastral, microárea, equipe vinculada e referência "
                       "para uma equipe de Saúde Bucal.";
    return;
  }
  if (!has_reference) {
    e.status = "nao_aplicavel";
    e.reason = "A equipe eSF/eAP do cidadão não possui eSB de referência na competência avaliada.";
    e.recommendation = "Revisar o vínculo da equipe eSF/eAP com uma equipe de Saúde Bucal.";
    return;
  }
  if (!event.is_null()) {
    e.status = "alcancado";
    e.event_date = date_field(event, "dt_registro");
    e.summary = "Primeira consulta odontológica programática válida registrada" +
                (e.event_date ? " em " + date_label(e.event_date) : std::string()) + ".";
    e.recommendation =
        "Manter a continuidade do cuidado e o plano odontológico; não repetir o registro como nova primeira consulta.";
    return;
  }
  // A missing flag is not read as a no: without it neither an open nor a blocked window is
  // claimed, so the status is sem_registro rather than dispensado.
  const ordered_json& passable_value = field(details, "passivel_primeira_consulta");
  if (passable_value.is_null()) {
    e.status = "sem_registro";
    e.summary = "Não foi possível determinar a passibilidade da primeira consulta nesta carga.";
    e.recommendation = "A carga não informou a situação da janela móvel de 12 meses. Confirmar o histórico "
                       "odontológico antes de registrar uma nova primeira consulta.";
    return;
  }
  // The flag may arrive as a JSON boolean or as text, so 1, sim, t and true count as yes in any
  // letter case and other values as no. The cast is needed because tolower expects an unsigned
  // char value, while a plain char may be negative.
  std::string word = trimmed(value_text(passable_value));
  for (auto& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  const bool passable = (passable_value.is_boolean() && passable_value.get<bool>()) || word == "1" || word == "sim" ||
                        word == "t" || word == "true";
  const auto blocking_date = date_field(details, "dt_evento_bloqueio_12m");
  const std::string blocking_kind = trimmed(value_text(field(details, "tipo_evento_bloqueio_12m")));
  std::optional<Date> reopens;
  // The window stays closed through the day 12 months after the blocking event and opens on the
  // next. A block on 10 March 2024 gives 10 March 2025, plus one day: 11 March 2025.
  if (blocking_date) reopens = plus_days(add_calendar_months(*blocking_date, 12), 1);
  // A reopening date already reached opens the window even when the flag says no, so the answer
  // follows today's date and not only what the load recorded.
  const bool open = passable || (reopens && on_or_before(*reopens, now));
  if (open) {
    // lost needs a known quadrimestre end strictly before today; on the last day itself the
    // consultation can still count. Without a known end the status stays ainda_pode_alcancar.
    const bool lost = q && before(*q, now);
    e.status = lost ? "prazo_perdido" : "ainda_pode_alcancar";
    e.summary = lost ? "O quadrimestre terminou sem uma primeira consulta válida."
                     : "O cidadão está na população do B1 e pode receber uma primeira consulta válida.";
    e.recommendation = "Realizar o atendimento odontológico e selecionar no PEC \"Primeira consulta odontológica "
                       "programática\", quando clinicamente indicado.";
    return;
  }
  // A reopens value that gets this far is after today. If it still falls within the running
  // quadrimestre the citizen only has to wait (ainda_nao_aplicavel); if it falls later, or no date
  // is known, the status is dispensado. With an end of 30 April, a reopening on 11 March waits and
  // one on 2 May is exempt.
  const bool reopens_in_quad = reopens && q && on_or_before(*reopens, *q) && on_or_before(now, *q);
  e.status = reopens_in_quad ? "ainda_nao_aplicavel" : "dispensado";
  e.summary = reopens ? "A janela de 12 meses ainda está ativa; nova primeira consulta válida a partir de " +
                            date_label(reopens) + "."
                      : "A janela móvel de 12 meses ainda impede uma nova primeira consulta válida.";
  const std::string blocking_event =
      blocking_date ? (blocking_kind.empty() ? "evento odontológico em " + date_label(blocking_date)
                                             : blocking_kind + " em " + date_label(blocking_date))
                    : std::string("evento odontológico na janela móvel");
  e.recommendation = "Há bloqueio por " + blocking_event +
                     ". Manter a continuidade do cuidado; não registrar uma nova primeira consulta apenas para pontuar.";
  // Replaces the general deadline set at the top with the reopening date; without such a date the
  // general text stays.
  if (reopens) {
    e.deadline = "Nova primeira consulta válida a partir de " + date_label(reopens) + "; fim do quadrimestre em " +
                 optional_label(q) + ".";
  }
}

// B4 looks at age first and at rows second. A participation row alone achieves it, without a
// population row; a population row alone keeps the child eligible and the action open until the
// competência ends. With the right age but neither row the child is applicable but not eligible,
// and ends as nao_aplicavel.
void evaluate_b4(Evaluation& e, const ordered_json& event, const ordered_json& population, const Competence& c,
                 const ordered_json& identity, Date now) {
  const auto participation = event.is_null() ? std::nullopt : date_field(event, "dt_registro");
  const ordered_json& birth_source = !population.is_null() ? population : event;
  auto birth = date_field(birth_source, "dt_nascimento");
  // The identity's birth date steps in only when the row carries none; a value present in the row
  // takes precedence.
  if (json::is_missing(field(birth_source, "dt_nascimento"))) birth = date_field(identity, "dt_nascimento");
  // Age is taken on the day of the action when there is one, otherwise at the end of the
  // competência. A child who turns 13 on 20 March and took part on 10 March is 12 and counts;
  // without the participation the age on 31 March is 13 and the child does not.
  const auto age = age_on(birth, participation ? participation : c.end);
  e.applicable = age && *age >= 6 && *age <= 12;
  e.eligible = e.applicable && (!event.is_null() || !population.is_null());
  e.deadline = "Competência " + c.label + ": até " + optional_label(c.end) + ".";
  if (!age) {
    e.status = "nao_aplicavel";
    e.reason = "Não há data de nascimento suficiente para confirmar a faixa etária do B4.";
    e.recommendation = e.reason;
  } else if (!e.applicable && !event.is_null()) {
    e.status = "nao_aplicavel";
    e.reason = "O B4 é aplicável a crianças de 6 a 12 anos na data da ação coletiva.";
    e.recommendation = e.reason;
  } else if (!e.applicable) {
    e.status = "nao_aplicavel";
    e.reason = "A população vinculada do B4 considera crianças de 6 a 12 anos no fim da competência avaliada.";
    e.recommendation = e.reason;
  } else if (!event.is_null()) {
    e.status = "alcancado";
    e.event_date = participation;
    e.summary = "Participação válida em escovação dental supervisionada registrada" +
                (participation ? " em " + date_label(participation) : std::string()) + ".";
    if (population.is_null()) e.summary += " A participação compõe o numerador independentemente do vínculo ao denominador.";
    e.recommendation = "Manter as ações coletivas e a identificação nominal dos participantes.";
  } else if (population.is_null()) {
    e.status = "nao_aplicavel";
    e.reason = "A criança está na faixa etária, mas não integra o denominador vinculado à eSF/eAP de referência da "
               "eSB nesta competência.";
    e.recommendation = "Conferir cadastro individual, CPF/CNS, situação de saída, microárea, equipe e vínculo entre "
                       "eSF/eAP e eSB.";
  } else {
    // The limit here is the end of the competência, not that of the quadrimestre as for B1. The
    // last day still counts as open.
    const bool lost = c.end && before(*c.end, now);
    e.status = lost ? "prazo_perdido" : "ainda_pode_alcancar";
    e.summary = lost ? "A competência terminou sem participação válida registrada."
                     : "A criança ainda pode participar da ação na competência atual.";
    e.recommendation = "Registrar a atividade coletiva com Escovação dental supervisionada (prática 04 na ficha) ou "
                       "SIGTAP 0101020031, profissional habilitado e CNS do profissional e da criança participante.";
  }
}

// B3 is a team rate: no citizen counts for it on their own. B5 and B6 are
// shown only for a citizen with a counted procedure in the competência.
void evaluate_team_rate(Evaluation& e, const std::string& report, const ordered_json& event, const Competence& c) {
  e.deadline = "Competência " + c.label + ": até " + optional_label(c.end) + ".";
  if (report == B3) {
    e.reason = "A taxa de exodontia é um indicador da equipe de Saúde Bucal e não é avaliada por cidadão.";
    e.recommendation = e.reason;
    return;
  }
  if (event.is_null()) {
    // status and applicable keep their defaults here, so bucal_indicator later uses this reason as
    // the summary.
    e.reason = "Sem procedimento do cidadão computado na competência avaliada.";
    return;
  }
  // The counted event is itself the proof of eligibility, as the population row is not consulted.
  // B5 and B6 therefore have no open or late state: they are achieved or not applicable.
  e.applicable = e.eligible = true;
  e.status = "alcancado";
  e.event_date = date_field(event, "dt_registro");
  // Any other report that gets this far is worded as a restorative procedure.
  const bool preventive = report == "b5_procedimentos_preventivos";
  e.summary = std::string(preventive ? "Procedimento odontológico preventivo computado"
                                     : "Procedimento restaurador computado") +
              (e.event_date ? " em " + date_label(e.event_date) : std::string()) + ".";
  e.recommendation = preventive ? "Manter os procedimentos preventivos registrados no atendimento odontológico individual."
                                : "Manter o registro do procedimento restaurador realizado.";
}

// The competências ("YYYY-MM") of the quadrimestre from its first month up
// to `last`; empty when the quadrimestre cannot be read.
std::vector<std::string> quad_months_up_to(const std::string& quad, const std::string& last) {
  std::vector<std::string> months;
  const auto end = quad_end(quad);
  if (!end) return months;
  // The end lies in the last of the four months, so the first day of that month less three months
  // is the start. For an end of 30 April 2025 and a last of 2025-03, the loop steps from 2025-01
  // to 2025-04 and keeps the first three.
  const Date first = add_calendar_months(Date{end->year(), end->month(), std::chrono::day(1)}, -3);
  for (int i = 0; i < 4; ++i) {
    const std::string month = month_key(add_calendar_months(first, i));
    // YYYY-MM texts sort in calendar order, so a plain string comparison is enough.
    if (month <= last) months.push_back(month);
  }
  return months;
}

// Builds the quadrimestre key of a month: May gives (5 - 1) / 4 + 1 = 2, so May 2025 becomes
// Q2.2025. The text has to match the quadrimestre column, because b2_indicator filters by it.
std::string quad_of_month(Date date) {
  const unsigned month = static_cast<unsigned>(date.month());
  return "Q" + std::to_string((month - 1) / 4 + 1) + "." + std::to_string(static_cast<int>(date.year()));
}

}  // namespace

// Puts into words how long a status counts, or the limit for reaching it. B1 is bound to the
// quadrimestre and does not lapse once achieved; the other reports are bound to the competência
// and lapse the day after it ends.
std::string bucal_validity(const std::string& report, const std::string& status, std::optional<Date> event_date,
                           std::optional<Date> competence_end, std::optional<Date> quadrimester_end) {
  if (status == "dispensado" || status == "nao_aplicavel") {
    return "Não aplicável: não compõe o cálculo e não exige renovação.";
  }
  if (status == "alcancado") {
    if (report == B1) {
      return "Registro realizado" + (event_date ? " em " + date_label(event_date) : std::string()) +
             "; não exige repetição para continuar válido na regra atual.";
    }
    if (competence_end) {
      // For a competência ending on 31 March the text names 1 April as the day the score stops.
      return "Pontua nesta competência e deixa de pontuar em " + date_label(plus_days(*competence_end, 1)) +
             " se não houver novo registro na competência seguinte.";
    }
    return "Pontua nesta competência; a data final não foi informada pela carga.";
  }
  const auto limit = report == B1 ? quadrimester_end : competence_end;
  return limit ? "Não pontua atualmente; realizar até " + date_label(limit) + "."
               : "Não pontua atualmente; a carga não informou uma data-limite.";
}

// report must be a key of bucal_config; professional_cns matters only for B1, whose rows are
// restricted to that professional. The early returns leave before any practice is built.
ordered_json bucal_indicator(const std::string& suffix, const std::string& quad, const ordered_json& identity,
                             const std::string& document, const std::string& report,
                             const std::string& professional_cns) {
  const ordered_json& config = bucal_config()[report];
  const ordered_json& practice_entry = config["pratica"];
  const std::string table = db::client_table_name("orvalis_360_bucal_nominal", suffix);
  ordered_json card = base_card(config["codigo"].get<std::string>(), config["nome"].get<std::string>(),
                                config["nome"].get<std::string>(), {{"status", "unavailable"}, {"quadrimestre", quad}});
  if (report == B1 && professional_cns.size() != 15) return dentist_unavailable(card);
  const auto control = successful_control(suffix, quad, report);
  if (!control || !table_present(table)) {
    set_message(card, "A carga concluída deste indicador de saúde bucal ainda não está disponível.");
    return card;
  }
  const Date now = today();
  // Months after the current one are left out, so rows published ahead do not become the evaluated
  // competência. In June 2025, 2025-06 is preferred to 2025-05, and 2025-07 is not considered.
  const auto latest = db::fetch_one_alone("SELECT competencia, competencia_label, competencia_fim FROM public." +
                                              db::quote_ident(table) +
                                              " WHERE quadrimestre = $1 AND report = $2 AND competencia <= $3 "
                                              "ORDER BY competencia_fim DESC, competencia DESC LIMIT 1",
                                          {quad, report, month_key(now)});
  // The load finished but published nothing up to this month: the card is marked available with
  // sem_registro, unlike the unavailable card returned when the load or table is not there.
  if (!latest) {
    card["disponivel"] = true;
    set_message(card, "A carga foi concluída, mas não há competência atual ou anterior publicada para o indicador.");
    set_status(card, "sem_registro");
    card["carga"] = {{"status", "empty"},
                     {"quadrimestre", quad},
                     {"updated_at", control_updated_at(*control)},
                     {"rows_processed", control_rows(*control)}};
    return card;
  }
  Competence competence;
  competence.key = value_text(field(*latest, "competencia"));
  // The label may be empty; the key then stands in for it in the texts, while the carga block
  // below keeps the label as loaded.
  competence.label = first_text({value_text(field(*latest, "competencia_label")), competence.key});
  competence.end = date_field(*latest, "competencia_fim");
  const auto quadrimester_end = quad_end(quad);
  card["disponivel"] = true;
  card["carga"] = {{"status", "success"},
                   {"quadrimestre", quad},
                   {"competencia", competence.key},
                   {"competencia_label", value_text(field(*latest, "competencia_label"))},
                   {"competencia_fim", iso_text(field(*latest, "competencia_fim"))},
                   {"updated_at", control_updated_at(*control)},
                   {"rows_processed", control_rows(*control)}};

  const bool b1 = report == B1;
  // An identifier cannot be a bound parameter, so the table name has to go into the SQL text,
  // quoted.
  const std::string quoted = "public." + db::quote_ident(table);
  // Positions 1 to 4 are fixed by the SQL text below. bind_param and identity_predicate work on
  // the same vector while the text grows, so it may go to the fetch only once the statement is
  // complete. The same holds for population_params.
  db::Params event_params{quad, report, competence.key, iso_date(now)};
  // B1 counts a first consultation of any competência of the quadrimestre up
  // to the evaluated one: given as the list of those months, so the lookup
  // index is read by equality instead of over a range of competências.
  std::string competence_filter = "competencia = $3";
  if (b1) {
    const auto months = quad_months_up_to(quad, competence.key);
    // The upper bound stays beside the month list, so B1 is still limited when the quadrimestre
    // cannot be read and the list is empty.
    competence_filter = "competencia <= $3";
    if (!months.empty()) {
      competence_filter += " AND competencia = ANY(" + bind_param(event_params, text_array(months)) + "::text[])";
    }
  }
  // Yields at most one event: the newest counted row dated no later than today, with the highest
  // id among equal dates. A row without dt_registro fails the date test and cannot be chosen.
  std::string event_sql = "SELECT * FROM " + quoted + " WHERE quadrimestre = $1 AND report = $2 AND " +
                          competence_filter + " AND is_numerador IS TRUE AND dt_registro <= $4::date AND " +
                          identity_predicate(identity, document, event_params);
  // The event and the population row are both narrowed to the same professional; with the filter
  // on one query alone, a consultation by one dentist could satisfy the population row of another.
  if (b1) event_sql += " AND detalhes->>'nu_cns_profissional' = " + bind_param(event_params, professional_cns);
  event_sql += " ORDER BY dt_registro DESC NULLS LAST, id DESC LIMIT 1";
  // The prefix of source_key picks the population rows: pop: for B1, den: for the other reports,
  // which must also have is_denominador set. Unlike events, they come from the evaluated
  // competência alone, for B1 too.
  db::Params population_params{quad, report, competence.key, b1 ? "pop:%" : "den:%"};
  std::string population_sql = "SELECT * FROM " + quoted +
                               " WHERE quadrimestre = $1 AND report = $2 AND competencia = $3 AND source_key LIKE $4" +
                               (b1 ? "" : " AND is_denominador IS TRUE") + " AND " +
                               identity_predicate(identity, document, population_params);
  if (b1) population_sql += " AND detalhes->>'nu_cns_profissional' = " + bind_param(population_params, professional_cns);
  population_sql += " ORDER BY id DESC LIMIT 1";
  const ordered_json event = row_or_null(db::fetch_one_alone(event_sql, event_params));
  const ordered_json population = row_or_null(db::fetch_one_alone(population_sql, population_params));
  // The load itself succeeded; empty here means that neither query found a row for this citizen.
  if (event.is_null() && population.is_null()) card["carga"]["status"] = "empty";

  const ordered_json detailed = practice_entry["codigos"];
  const ordered_json codes = code_strings(detailed);
  Evaluation e;
  // This default remains when an evaluator sets no recommendation, as for B5 and B6 without a
  // procedure.
  e.recommendation = value_text(practice_entry["registro"]);
  if (b1) {
    evaluate_b1(e, event, population, competence, quadrimester_end, now);
  } else if (report == B4) {
    evaluate_b4(e, event, population, competence, identity, now);
  } else {
    evaluate_team_rate(e, report, event, competence);
  }
  // Folds the outcomes that do not count into one status and lets the reason serve as summary.
  // This has to come before the practice is built, because its status and validity text, and later
  // the card's score, are taken from the final status.
  if (!e.applicable || !e.eligible) {
    e.status = "nao_aplicavel";
    if (e.summary.empty()) e.summary = e.reason;
  }

  ordered_json practice = ordered_json::object();
  practice["codigo"] = "A";
  practice["key"] = "a";
  practice["peso"] = 100;
  practice["descricao"] = practice_entry["descricao"];
  practice["label"] = practice_entry["descricao"];
  set_status(practice, e.status);
  practice["prazo"] = e.deadline;
  practice["validade_pontuacao"] = bucal_validity(report, e.status, e.event_date, competence.end, quadrimester_end);
  // For an ineligible citizen the practice shows why, while the card further down keeps the
  // recommendation on what to do.
  practice["recomendacao"] = !e.eligible && !e.reason.empty() ? e.reason : e.recommendation;
  practice["registro"] = practice_entry["registro"];
  practice["codigos"] = codes;
  practice["codigos_detalhados"] = detailed;
  // Progress is one record out of one. An ineligible citizen gets no progress at all, since 0 of 1
  // would read as something still to be done.
  if (e.applicable && e.eligible) {
    practice["progresso"] =
        quantity_progress(e.status == "alcancado" ? 1 : 0, 1, {"registro válido", "registros válidos"});
    if (e.event_date) practice["evidencia"] = "Registro válido localizado em " + date_label(e.event_date) + ".";
  }

  card["aplicavel"] = e.applicable;
  card["elegivel"] = e.eligible;
  card["motivo"] = e.reason;
  set_status(card, e.status);
  card["prazo"] = e.deadline;
  card["recomendacao"] = e.recommendation;
  card["praticas"] = ordered_json::array({practice});
  card["codigos"] = codes;
  card["pontuacao"] = e.status == "alcancado" ? 100 : 0;
  // Three outcomes: 100.0 when achieved, 0.0 when eligible but not achieved, and null when not
  // eligible, whereas pontuacao shows 0 for both of the latter. The ordered_json wrappers give the
  // branches one common type.
  card["percentual"] = e.status == "alcancado" ? ordered_json(100.0) : e.eligible ? ordered_json(0.0) : ordered_json();
  card["resumo"] = first_text({e.summary, e.reason, std::string("Sem registro individual para a competência avaliada.")});
  return card;
}

// Groups the citizen's rows into episodes, each a first-consultation date with the latest
// conclusion linked to it, and reports on the episode with the latest date. The first consultation
// need not lie in the requested quadrimestre: one found in the 12-month window opens an episode.
ordered_json b2_indicator(const std::string& suffix, const std::string& quad, const ordered_json& identity,
                          const std::string& document, const std::string& professional_cns) {
  const ordered_json& config = bucal_config()[B2];
  const ordered_json& practice_entry = config["pratica"];
  const std::string table = db::client_table_name("orvalis_360_bucal_nominal", suffix);
  ordered_json card = base_card(config["codigo"].get<std::string>(), config["nome"].get<std::string>(),
                                config["nome"].get<std::string>(), {{"status", "unavailable"}, {"quadrimestre", quad}});
  if (professional_cns.size() != 15) return dentist_unavailable(card);
  const auto control = successful_control(suffix, quad, B2);
  if (!control || !table_present(table)) {
    set_message(card, "A carga concluída do B2 ainda não está disponível.");
    return card;
  }
  const auto quadrimester_end = quad_end(quad);
  const Date now = today();
  // A past quadrimestre is judged as of its last day and a running one as of today, so records
  // dated after a closed period do not change its card. A quad that cannot be read also falls back
  // to today.
  const Date reference_end =
      quadrimester_end && before(*quadrimester_end, now) ? *quadrimester_end : now;
  const Date window_start = add_calendar_months(reference_end, -12);
  std::vector<std::string> competences, quadrimesters;
  // Thirteen steps, since both end months belong to the window. A reference of 30 April 2025 gives
  // 2024-04 to 2025-04 and the keys Q1.2024, Q2.2024, Q3.2024 and Q1.2025. The find keeps a key
  // from being listed once per month.
  for (int i = 0; i <= 12; ++i) {
    const Date month = add_calendar_months(Date{window_start.year(), window_start.month(), std::chrono::day(1)}, i);
    competences.push_back(month_key(month));
    const std::string key = quad_of_month(month);
    if (std::find(quadrimesters.begin(), quadrimesters.end(), key) == quadrimesters.end()) quadrimesters.push_back(key);
  }
  const std::string quoted = "public." + db::quote_ident(table);
  // This row only describes the load on the card; the episodes are not limited to its competência
  // or to the requested quadrimestre.
  const auto latest = db::fetch_one_alone("SELECT competencia, competencia_label, competencia_fim FROM " + quoted +
                                              " WHERE quadrimestre = $1 AND report = $2 AND competencia <= $3 "
                                              "ORDER BY competencia_fim DESC, competencia DESC LIMIT 1",
                                          {quad, B2, month_key(reference_end)});
  db::Params params{text_array(quadrimesters), text_array({B1, B2}), text_array(competences), iso_date(window_start),
                    iso_date(reference_end)};
  // Takes three kinds of row in one read: B1 numerators and B2 denominators, which mark a first
  // consultation, and B2 numerators, which mark a conclusion. BETWEEN includes both end dates, and
  // a row without dt_registro does not pass it.
  std::string sql = "SELECT id, report, competencia, competencia_label, competencia_fim, dt_registro, is_numerador, "
                    "is_denominador, no_profissional, nu_cbo, detalhes FROM " + quoted +
                    " WHERE quadrimestre = ANY($1::text[]) AND report = ANY($2::text[]) AND competencia = ANY($3::text[]) "
                    "AND dt_registro BETWEEN $4::date AND $5::date AND ((report = 'b1_primeira_consulta' AND "
                    "is_numerador IS TRUE) OR (report = 'b2_tratamento_concluido' AND (is_denominador IS TRUE OR "
                    "is_numerador IS TRUE))) AND " +
                    identity_predicate(identity, document, params);
  sql += " AND detalhes->>'nu_cns_profissional' = " + bind_param(params, professional_cns) +
         " ORDER BY dt_registro DESC NULLS LAST, id DESC";
  const db::Rows rows = db::fetch_all_alone(sql, params);

  // Falls back to the citizen's newest row when the quadrimestre has no competência to describe;
  // with neither, the empty object makes the load status empty.
  const ordered_json described = latest ? *latest : rows.empty() ? ordered_json::object() : rows.front();
  card["disponivel"] = true;
  card["carga"] = {{"status", described.empty() ? "empty" : "success"},
                   {"quadrimestre", quad},
                   {"competencia", value_text(field(described, "competencia"))},
                   {"competencia_label", value_text(field(described, "competencia_label"))},
                   {"competencia_fim", iso_text(field(described, "competencia_fim"))},
                   {"updated_at", control_updated_at(*control)},
                   {"rows_processed", control_rows(*control)}};

  // First-consultation date -> the latest conclusion linked to it (or none).
  std::map<int, std::optional<ordered_json>> episodes;
  // Days since 1 January 1970: an integer key that sorts by date and can be turned back into the
  // date afterwards.
  const auto day_number = [](Date d) { return static_cast<int>(sys_days(d).time_since_epoch().count()); };
  for (const auto& row : rows) {
    const auto event_date = date_field(row, "dt_registro");
    ordered_json details = json_value(field(row, "detalhes"), ordered_json::object());
    if (!details.is_object()) details = ordered_json::object();
    const std::string name = value_text(field(row, "report"));
    if (name == B2 && flag(row, "is_numerador")) {
      // A conclusion is filed under the first consultation named in its own details, not under the
      // nearest one. It is dropped when either date is missing, or when the first consultation is
      // after the conclusion or the conclusion after reference_end.
      const auto first = date_field(details, "dt_primeira_consulta_12m");
      if (first && event_date && on_or_before(*first, *event_date) && on_or_before(*event_date, reference_end)) {
        auto& conclusion = episodes[day_number(*first)];
        // Only rows with a date are stored, so the stored date can be dereferenced. Rows arrive
        // newest first and only a strictly later date replaces, so on equal dates the row with the
        // higher id stays.
        if (!conclusion || before(*date_field(*conclusion, "dt_registro"), *event_date)) conclusion = row;
      }
    }
    if (event_date && ((name == B1 && flag(row, "is_numerador")) || (name == B2 && flag(row, "is_denominador")))) {
      // Adds an open episode but leaves an existing one alone; a plain assignment would erase a
      // conclusion already filed under that date.
      episodes.try_emplace(day_number(*event_date));
    }
  }
  if (episodes.empty()) {
    set_message(card, "O B2 só se aplica após uma primeira consulta odontológica programática válida (B1) dentro da "
                      "janela de 12 meses.");
    set_status(card, "nao_aplicavel");
    // The status may have been set to success above because the quadrimestre has a competência;
    // without an episode for this citizen it goes back to empty.
    card["carga"]["status"] = "empty";
    return card;
  }
  // The map is ordered by day, so its last entry is the newest first consultation, and it alone
  // decides. With a consultation of 10 June 2024 concluded in September and another of 5 March
  // 2025 still open, the card follows the one of March and shows no conclusion.
  const auto& [first_day, conclusion] = *episodes.rbegin();
  const Date first_date{sys_days(std::chrono::days(first_day))};
  const auto completion = conclusion ? date_field(*conclusion, "dt_registro") : std::nullopt;
  const Date deadline = b2_completion_deadline(first_date);
  const bool passed = before(deadline, reference_end);
  // A linked conclusion takes precedence over the deadline, which matters only while there is
  // none. The comparison is strict, so on the deadline itself the treatment can still be
  // concluded.
  const std::string status = completion ? "alcancado" : passed ? "prazo_perdido" : "ainda_pode_alcancar";
  // c has a meaning only when there is a conclusion; the texts below use it in that case alone.
  const std::string b = date_label(first_date), c = date_label(completion), d = date_label(deadline);
  const std::string deadline_text =
      "B1 realizado em " + b + "; concluir o tratamento até " + d + ", conforme a janela mensal de 12 meses do B2.";
  std::string summary, recommendation, validity;
  if (status == "alcancado") {
    summary = "Tratamento odontológico concluído em " + c + ", vinculado ao B1 de " + b + ".";
    recommendation = "Episódio concluído. Manter o plano de cuidado e registrar novos atendimentos conforme a "
                     "necessidade clínica.";
    validity = "Episódio concluído em " + c +
               "; não exige repetição para permanecer concluído. Um novo B2 dependerá de um novo B1 válido.";
  } else if (status == "prazo_perdido") {
    summary = "O B1 foi realizado em " + b + ", mas o prazo deste acompanhamento terminou sem tratamento concluído.";
    recommendation = "Dar continuidade ao cuidado odontológico e registrar a conduta \"Tratamento concluído\" quando o "
                     "plano estiver clinicamente encerrado.";
    validity = "Não pontua atualmente; a oportunidade deste acompanhamento terminou em " + d + ".";
  } else {
    summary = "O B1 foi realizado em " + b + " e o tratamento ainda pode ser concluído neste acompanhamento.";
    recommendation = value_text(practice_entry["registro"]);
    validity = "Não pontua atualmente; concluir até " + d + ", dentro da janela vinculada ao B1.";
  }
  const ordered_json detailed = practice_entry["codigos"];
  const ordered_json codes = code_strings(detailed);
  ordered_json practice = ordered_json::object();
  practice["codigo"] = "A";
  practice["key"] = "a";
  practice["peso"] = 100;
  practice["descricao"] = practice_entry["descricao"];
  practice["label"] = practice_entry["descricao"];
  set_status(practice, status);
  practice["prazo"] = deadline_text;
  practice["validade_pontuacao"] = validity;
  practice["recomendacao"] = recommendation;
  practice["registro"] = practice_entry["registro"];
  practice["codigos"] = codes;
  practice["codigos_detalhados"] = detailed;
  practice["progresso"] = quantity_progress(status == "alcancado" ? 1 : 0, 1,
                                            {"conclusão de tratamento", "conclusões de tratamento"});
  practice["evidencia"] = completion ? "B1 em " + b + "; tratamento concluído em " + c + "."
                                     : "B1 localizado em " + b + "; sem conclusão vinculada.";

  // An episode exists at this point, so the citizen is within B2 and the percentage is 100.0 or
  // 0.0, without the null that bucal_indicator gives to an ineligible citizen.
  card["aplicavel"] = true;
  card["elegivel"] = true;
  card["motivo"] = "";
  set_status(card, status);
  card["prazo"] = deadline_text;
  card["recomendacao"] = recommendation;
  card["praticas"] = ordered_json::array({practice});
  card["codigos"] = codes;
  card["pontuacao"] = status == "alcancado" ? 100 : 0;
  card["percentual"] = status == "alcancado" ? 100.0 : 0.0;
  card["resumo"] = summary;
  return card;
}

}  // namespace quorvel::patient
