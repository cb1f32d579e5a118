/*
 * Builds the care-line cards from one shared table per client, in which the report name selects
 * the indicator. A card needs a successful load record first; then the newest competência of the
 * report is found, and only the citizen's row in that competência is used. Each practice gets its
 * status from the row's flags and the end of the quadrimestre, and that status then steers the
 * validity text, the advice and the progress. Card totals are derived from the finished practices.
 * The two public helpers for validity and progress work from their arguments alone and run no
 * query.
 */
#include "patient/line_indicator.hpp"

#include <algorithm>
#include <vector>

#include "db/db.hpp"
#include "patient/context_values.hpp"
#include "patient/identity.hpp"
#include "patient/load_control.hpp"
#include "patient/practice_catalogues.hpp"
#include "patient/practice_status.hpp"

namespace quorvel::patient {

namespace {

constexpr const char* NO_LOAD = "A carga concluída deste indicador ainda não está disponível.";
constexpr const char* OUT_OF_CRITERIA = "Registro fora dos critérios territoriais ou cadastrais do indicador.";

struct LineUnit {
  const char* report;
  const char* practice;
  Units units;
};

// Wording for practices that a single record fulfils. Home-visit practices are left out because
// they need two conditions and are handled by visit_practice; a pair found in neither place has no
// progress.
const std::vector<LineUnit>& line_units() {
  static const std::vector<LineUnit> units = {
      {"c4_diabetes", "a", {"consulta", "consultas"}},
      {"c4_diabetes", "b", {"aferição de pressão", "aferições de pressão"}},
      {"c4_diabetes", "c", {"registro antropométrico", "registros antropométricos"}},
      {"c4_diabetes", "e", {"exame de hemoglobina glicada", "exames de hemoglobina glicada"}},
      {"c4_diabetes", "f", {"avaliação dos pés", "avaliações dos pés"}},
      {"c5_hipertensao", "a", {"consulta", "consultas"}},
      {"c5_hipertensao", "b", {"aferição de pressão", "aferições de pressão"}},
      {"c5_hipertensao", "c", {"registro antropométrico", "registros antropométricos"}},
      {"c6_pessoa_idosa", "a", {"consulta", "consultas"}},
      {"c6_pessoa_idosa", "b", {"registro antropométrico", "registros antropométricos"}},
      {"c6_pessoa_idosa", "d", {"dose de influenza", "doses de influenza"}},
      {"c7_prevencao_cancer", "a", {"registro de rastreamento", "registros de rastreamento"}},
      {"c7_prevencao_cancer", "b", {"dose de HPV", "doses de HPV"}},
      {"c7_prevencao_cancer", "c", {"registro de cuidado", "registros de cuidado"}},
      {"c7_prevencao_cancer", "d", {"mamografia", "mamografias"}},
  };
  return units;
}

// The visit practice does not have the same letter everywhere: it is d for diabetes and
// hypertension but c for older people.
bool visit_practice(const std::string& report, const std::string& practice) {
  return (report == "c4_diabetes" && practice == "d") || (report == "c5_hipertensao" && practice == "d") ||
         (report == "c6_pessoa_idosa" && practice == "c");
}

// Accepts a real boolean as well as words, ignoring case and outer spaces, so "Sim" and " TRUE "
// both count as true. Text outside the four words is false.
bool true_word(const ordered_json& value) {
  if (value.is_boolean()) return value.get<bool>();
  std::string text = trimmed(value_text(value));
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text == "1" || text == "sim" || text == "t" || text == "true";
}

// Follows detalhes, validade_praticas and the practice key, checking at each level that it holds
// an object. Any gap yields an empty object, so callers can look up fields without testing for
// null. The result is returned by value because `details` lives only inside this call.
ordered_json practice_metadata(const ordered_json& row, const std::string& practice) {
  const ordered_json details = json_value(field(row, "detalhes"), ordered_json::object());
  if (!details.is_object()) return ordered_json::object();
  const ordered_json& validity = field(details, "validade_praticas");
  if (!validity.is_object()) return ordered_json::object();
  const ordered_json& metadata = field(validity, practice);
  return metadata.is_object() ? metadata : ordered_json::object();
}

// Looks at the report as a whole, not at the citizen. Someone absent from the newest competência
// is thus reported as outside the population instead of being shown an older row. A JSON null
// means the report has no rows for the quadrimestre.
ordered_json latest_competence(const std::string& table, const std::string& quad, const std::string& report) {
  const auto row = db::fetch_one_alone("SELECT competencia, competencia_label, competencia_fim FROM public." +
                                           db::quote_ident(table) +
                                           " WHERE quadrimestre = $1 AND report = $2 "
                                           "ORDER BY competencia_fim DESC, competencia DESC LIMIT 1",
                                       {quad, report});
  return row ? *row : ordered_json();
}

}  // namespace

// The cases are tried from the most decisive to the least: not counted, not achieved, no expiry,
// leaving the age range, and last the rolling window. Dates from the row's metadata matter only
// once the practice is achieved.
std::string line_validity(const std::string& report, const std::string& practice, const ordered_json& row,
                          const std::string& status, std::optional<Date> quadrimester_end) {
  if (status == "dispensado" || status == "nao_aplicavel") {
    return "Não aplicável: não compõe o cálculo e não exige renovação.";
  }
  if (status != "alcancado") {
    return quadrimester_end ? "Não pontua atualmente; realizar até " + date_label(quadrimester_end) + "."
                            : "Não pontua atualmente; a carga não informou uma data-limite.";
  }
  const ordered_json metadata = practice_metadata(row, practice);
  const auto birth = date_field(row, "dt_nascimento");
  if (true_word(field(metadata, "sem_expiracao"))) {
    if (report == "c7_prevencao_cancer" && practice == "b" && birth) {
      // 180 months are 15 years: a birth on 2012-05-20 gives 2027-05-20 as the day the person
      // leaves the calculation.
      return "Não exige renovação pela regra atual; deixa de compor o cálculo em " +
             date_label(add_calendar_months(*birth, 180)) + ", ao sair da faixa etária.";
    }
    return "Não exige renovação pela regra atual do indicador.";
  }
  auto last_event = date_value(field(metadata, "data_ancora"));
  // ultima_data steps in only when is_missing holds for data_ancora, not whenever date_value fails
  // to give a date.
  if (json::is_missing(field(metadata, "data_ancora"))) last_event = date_value(field(metadata, "ultima_data"));
  long long months = count_value(metadata, {"janela_meses"});
  // The cap of 1200 months (100 years) keeps large values within int for the casts below.
  if (months > 1200) months = 1200;
  if (report == "c7_prevencao_cancer" && last_event && months > 0) {
    // Age at which the practice stops counting: 65 for a, 70 for c and d. For other letters 0
    // means no age check, and the rolling text is used.
    const int limit = practice == "a" ? 65 : (practice == "c" || practice == "d") ? 70 : 0;
    if (birth && limit > 0) {
      const Date leaves = add_calendar_months(*birth, limit * 12);
      // The extra day makes this the first day after the window. Born 1960-08-10 with a practice a
      // record on 2023-09-01 and 36 months: the window is lost on 2026-09-02, but the person turns
      // 65 on 2025-08-10, so the age text is chosen. On a tie the age text also wins.
      const Date loss = plus_days(add_calendar_months(*last_event, static_cast<int>(months)), 1);
      if (std::chrono::sys_days(leaves) <= std::chrono::sys_days(loss)) {
        return "Registro mais recente em " + date_label(last_event) + "; deixa de compor o cálculo em " +
               date_label(leaves) + ", ao sair da faixa etária.";
      }
    }
  }
  const std::string rolling = rolling_validity(last_event, static_cast<int>(months));
  return rolling.empty()
             ? "Data exata ainda não disponível nesta carga; será calculada após a próxima geração do indicador."
             : rolling;
}

ordered_json line_progress(const std::string& report, const std::string& practice, const ordered_json& row,
                           const std::string& status) {
  if (status == "dispensado" || status == "nao_aplicavel") return nullptr;
  // Two visits and 30 days between them are separate minimums, so each gets its own item. The
  // top-level figures count visits only: 3 visits over 20 days give considerado 2 and faltam 0,
  // and the short interval shows in its item and the summary.
  if (visit_practice(report, practice)) {
    const long long completed = count_value(row, {"count_" + practice});
    const long long interval = count_value(row, {"visitas_intervalo_dias"});
    ordered_json items = ordered_json::array();
    items.push_back(quantity_item("Visitas distintas", completed, 2, {"visita", "visitas"}));
    items.push_back(quantity_item("Intervalo entre as visitas", interval, 30, {"dia", "dias"}));
    ordered_json progress = ordered_json::object();
    progress["realizado"] = completed;
    progress["considerado"] = std::min(completed, 2LL);
    progress["necessario"] = 2;
    progress["faltam"] = std::max(0LL, 2 - completed);
    progress["resumo"] = std::to_string(completed) + " visita(s) distinta(s); intervalo apurado de " +
                         std::to_string(interval) + " dia(s). Mínimos: 2 visitas e 30 dias de intervalo.";
    progress["itens"] = items;
    return progress;
  }
  for (const auto& unit : line_units()) {
    if (unit.report == report && unit.practice == practice) {
      // The target is 1 for each of these practices; the counter column is named after the
      // practice letter.
      return quantity_progress(count_value(row, {"count_" + practice}), 1, unit.units);
    }
  }
  return nullptr;
}

ordered_json line_indicator(const std::string& suffix, const std::string& quad, const ordered_json& identity,
                            const std::string& document, const std::string& report) {
  const ordered_json& config = line_config()[report];
  const std::string table = db::client_table_name("orvalis_360_linha_cuidado", suffix);
  ordered_json card = base_card(config["codigo"].get<std::string>(), config["nome"].get<std::string>(),
                                config["nome"].get<std::string>(), {{"status", "unavailable"}, {"quadrimestre", quad}});
  // Both checks are needed: a load record alone does not prove that the table exists, and a table
  // alone does not prove that the load for this quadrimestre and report succeeded.
  const auto control = successful_control(suffix, quad, report);
  if (!control || !table_present(table)) {
    set_message(card, NO_LOAD);
    return card;
  }
  const ordered_json latest = latest_competence(table, quad, report);
  // The load finished but wrote no rows for this report. The card is marked available with an
  // "empty" load, which keeps it distinct from the missing load above.
  if (latest.is_null()) {
    card["aplicavel"] = false;
    card["elegivel"] = false;
    card["disponivel"] = true;
    set_status(card, "sem_registro");
    card["recomendacao"] = "A carga foi concluída, mas não produziu registros para este indicador.";
    card["resumo"] = card["recomendacao"];
    card["motivo"] = "Sem população registrada na competência concluída.";
    card["carga"] = {{"status", "empty"},
                     {"quadrimestre", quad},
                     {"updated_at", control_updated_at(*control)},
                     {"rows_processed", control_rows(*control)}};
    return card;
  }
  card["carga"] = {{"status", "success"},
                   {"quadrimestre", quad},
                   {"competencia", value_text(field(latest, "competencia"))},
                   {"competencia_label", value_text(field(latest, "competencia_label"))},
                   {"competencia_fim", iso_text(field(latest, "competencia_fim"))},
                   {"updated_at", control_updated_at(*control)},
                   {"rows_processed", control_rows(*control)}};
  card["disponivel"] = true;

  // The order matches $1, $2 and $3 in the SQL below. identity_predicate receives the same list,
  // so it has to be called before the query runs.
  db::Params params{quad, report, field(latest, "competencia").is_string() ? db::Param(latest["competencia"].get<std::string>())
                                                                            : db::Param()};
  const std::string predicate = identity_predicate(identity, document, params);
  // If several rows match the person, the one with the highest id is used.
  const auto row = db::fetch_one_alone("SELECT * FROM public." + db::quote_ident(table) +
                                           " WHERE quadrimestre = $1 AND report = $2 AND competencia = $3 AND " +
                                           predicate + " ORDER BY id DESC LIMIT 1",
                                       params);
  // Competência details set above stay on the card, so the reader can still see which load was
  // searched; only its status becomes "empty".
  if (!row) {
    card["aplicavel"] = false;
    card["elegivel"] = false;
    set_status(card, "sem_registro");
    card["recomendacao"] = "O cidadão não integra a população deste indicador na competência mais recente.";
    card["resumo"] = card["recomendacao"];
    card["motivo"] = "Fora da população do indicador na competência mais recente.";
    card["carga"]["status"] = "empty";
    return card;
  }

  const bool eligible = flag(*row, "elegivel_indicador");
  std::string reason = trimmed(value_text(field(*row, "motivo_inelegibilidade")));
  if (!eligible && reason.empty()) reason = OUT_OF_CRITERIA;
  const auto quadrimester_end = quad_end(quad);
  // The comparison is strict, so the last day still counts: with an end of 2025-04-30 the deadline
  // is open on that day and passed on 2025-05-01. An unknown end never counts as passed.
  const bool deadline_passed =
      quadrimester_end && std::chrono::sys_days(*quadrimester_end) < std::chrono::sys_days(today());
  const std::string competence_label = first_text(
      {value_text(field(latest, "competencia_label")), value_text(field(latest, "competencia")), std::string("-")});
  // One text serves the card and all its practices, because here the limit is the quadrimestre and
  // not a personal date.
  const std::string deadline_text = "Competência analisada: " + competence_label + "; limite do quadrimestre: " +
                                    date_label(quadrimester_end) + ".";

  ordered_json practices = ordered_json::array();
  ordered_json all_codes = ordered_json::array();
  for (const auto& [key, entry] : config["praticas"].items()) {
    const bool exempt = flag(*row, "pratica_" + key + "_dispensada");
    const bool achieved = flag(*row, "pratica_" + key + "_ok");
    // The first true condition wins. An eligible, non-exempt practice without a record is
    // "ainda_pode_alcancar" until the quadrimestre ends and "prazo_perdido" afterwards, so the
    // same row can give another status on a later day.
    const std::string status = !eligible       ? "nao_aplicavel"
                               : exempt          ? "dispensado"
                               : achieved        ? "alcancado"
                               : deadline_passed ? "prazo_perdido"
                                                 : "ainda_pode_alcancar";
    std::string recommendation;
    // These branches mirror the status precedence above and should change together with it,
    // otherwise the advice would contradict the status shown. The catalogue's text is used only
    // while the practice can still be achieved.
    if (!eligible) {
      recommendation = reason;
    } else if (achieved || exempt) {
      recommendation = "Manter o registro atualizado.";
    } else if (deadline_passed) {
      recommendation = "O quadrimestre terminou sem este registro; mantenha o cuidado clínico e registre a próxima "
                       "oportunidade.";
    } else {
      recommendation = first_text({value_text(field(entry, "recomendacao")), value_text(field(entry, "registro"))});
    }
    const ordered_json detailed = entry.contains("codigos") ? entry["codigos"] : ordered_json::array();
    const ordered_json codes = code_strings(detailed);
    ordered_json practice = ordered_json::object();
    practice["codigo"] = upper(key);
    practice["key"] = key;
    practice["peso"] = practice_weight(report, key);
    practice["descricao"] = entry["descricao"];
    practice["label"] = entry["descricao"];
    set_status(practice, status);
    practice["prazo"] = deadline_text;
    practice["validade_pontuacao"] = line_validity(report, key, *row, status, quadrimester_end);
    practice["recomendacao"] = recommendation;
    practice["registro"] = entry["registro"];
    practice["codigos"] = codes;
    practice["codigos_detalhados"] = detailed;
    ordered_json progress = line_progress(report, key, *row, status);
    // A null progress is dropped here, so readers of the card must treat "progresso" as optional.
    if (progress.is_object() && !progress.empty()) practice["progresso"] = std::move(progress);
    practices.push_back(std::move(practice));
    for (const auto& code : codes) all_codes.push_back(code);
  }

  card["aplicavel"] = true;
  card["elegivel"] = eligible;
  card["motivo"] = reason;
  // Needs the complete list, as do the recommendation, percentage and summary below. For an
  // ineligible citizen the recommendation and the summary repeat the reason instead.
  set_status(card, aggregate_status(practices, eligible));
  card["prazo"] = deadline_text;
  card["recomendacao"] = eligible ? next_practice_recommendation(practices) : reason;
  card["praticas"] = practices;
  card["codigos"] = all_codes;
  card["pontuacao"] = count_value(*row, {"pontos"});
  card["percentual"] = weighted_percentage(report, practices, eligible);
  card["resumo"] = eligible ? achievement_summary(practices, "na competência mais recente") : reason;
  return card;
}

}  // namespace quorvel::patient
