/*
 * Builds the PBF card for one citizen in the selected vigência, a half-year period. The vigência
 * is chosen first, then the citizen's beneficiary rows are matched by document, and the card stays
 * unavailable unless exactly one row matches and the load has finished all its stages. The row
 * then decides the profile (pregnant, child or other), which decides the conditionalities that
 * apply. Each one becomes a practice through pbf_practice, and the card's status, percentage,
 * codes and recommendation are derived from that list.
 */
#include "patient/pbf_indicator.hpp"

#include <exception>

#include "db/db.hpp"
#include "patient/context_values.hpp"
#include "patient/identity.hpp"
#include "patient/load_control.hpp"
#include "patient/practice_catalogues.hpp"
#include "patient/practice_status.hpp"
#include "settings/periods.hpp"
#include "settings/store.hpp"

namespace quorvel::patient {

namespace {

using std::chrono::sys_days;

// A column the card needs, with the SQL type its NULL takes when the client's table lacks it.
struct BeneficiaryColumn {
  const char* name;
  const char* null_type;
};

// pbf_fetch_rows selects exactly this list, so a row has the same keys whatever the table offers.
// If st_vacina is absent, the query selects NULL::TEXT under that name and the card reads it as
// not registered.
constexpr BeneficiaryColumn BENEFICIARY_COLUMNS[] = {
    {"id_cd_beneficiario", "BIGINT"}, {"cd_vigencia", "TEXT"},       {"cd_dt_nasc", "DATE"},
    {"st_obrigatorio", "BOOLEAN"},    {"st_acomp", "TEXT"},          {"dt_acomp", "DATE"},
    {"st_gestante", "TEXT"},          {"dt_dum", "DATE"},            {"st_prenatal", "TEXT"},
    {"peso", "DOUBLE PRECISION"},     {"altura", "DOUBLE PRECISION"}, {"st_vacina", "TEXT"},
    {"dt_reg_prenatal_dum", "DATE"},  {"dt_reg_peso_altura", "DATE"}, {"dt_reg_vacina", "DATE"},
};

// Only the word SIM counts, in any case and with surrounding blanks ignored, so "sim" is true
// while "S", "true" and a null are false. The cast to unsigned char is required because toupper is
// undefined for negative char values, which UTF-8 bytes can be.
bool yes(const ordered_json& row, const char* key) {
  std::string text = trimmed(value_text(field(row, key)));
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text == "SIM";
}

std::string capitalized(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  // "pré-natal" starts with an ASCII letter; accented first letters do not occur here.
  return text;
}

}  // namespace

// Prefers the vigência saved in the client's rl_integrador table and falls back to the current one
// when the table or row is absent, the saved text is not valid, or the read throws. The fallback
// is computed before the try block, so an error from current_vigencia itself still reaches the
// caller.
std::string pbf_selected_vigencia(const std::string& suffix) {
  const std::string fallback = settings::current_vigencia();
  const std::string table = db::client_table_name("rl_integrador", suffix);
  try {
    if (!table_present(table)) return fallback;
    const auto row = db::fetch_one_alone("SELECT dbname FROM public." + db::quote_ident(table) +
                                         " WHERE descricao = 'VIGENCIA_PBF' LIMIT 1");
    const std::string saved = settings::valid_vigencia(row ? value_text(field(*row, "dbname")) : std::string());
    return saved.empty() ? fallback : saved;
  } catch (const std::exception&) {
    return fallback;
  }
}

// The text is a four-digit year followed by the half-year: "202402" gives 1 July to 31 December
// 2024. Invalid text, or a half other than 01 or 02, gives two empty optionals, which
// pbf_indicator takes as a reason to build no card.
std::pair<std::optional<Date>, std::optional<Date>> pbf_vigencia_period(const std::string& vigencia) {
  const std::string valid = settings::valid_vigencia(vigencia);
  if (valid.empty()) return {};
  const std::chrono::year year(std::stoi(valid.substr(0, 4)));
  const std::string semester = valid.substr(4);
  if (semester == "01") return {Date{year, std::chrono::January, std::chrono::day(1)}, Date{year, std::chrono::June, std::chrono::day(30)}};
  if (semester == "02") return {Date{year, std::chrono::July, std::chrono::day(1)}, Date{year, std::chrono::December, std::chrono::day(31)}};
  return {};
}

// "202402" becomes "2ª Vigência 2024". Every half other than 01 is labelled as the second, so
// pbf_indicator calls this only after pbf_vigencia_period has accepted the value.
std::string pbf_vigencia_label(const std::string& vigencia) {
  const std::string valid = settings::valid_vigencia(vigencia);
  if (valid.empty()) return {};
  return std::string(valid.substr(4) == "01" ? "1ª" : "2ª") + " Vigência " + valid.substr(0, 4);
}

// Returns at most two rows, plus how they were matched: "document" once the query has run, even if
// it found nothing, and "" when it could not be built.
std::pair<std::vector<ordered_json>, std::string> pbf_fetch_rows(const std::string& table, const std::string& vigencia,
                                                                 const ordered_json& identity,
                                                                 const std::string& document) {
  const auto types = table_column_types(table);
  // These two columns have no NULL substitute because the query filters on one and orders by the
  // other.
  if (!types.count("cd_vigencia") || !types.count("id_cd_beneficiario")) return {{}, ""};
  std::string select;
  for (const auto& column : BENEFICIARY_COLUMNS) {
    if (!select.empty()) select += ", ";
    select += types.count(column.name) ? db::quote_ident(column.name)
                                       : "NULL::" + std::string(column.null_type) + " AS " + db::quote_ident(column.name);
  }
  const IdentityDocuments docs = identity_documents(identity, document);
  // The vigência must be the first parameter, since the query text below names it as $1; the
  // document values are bound after it.
  db::Params params{vigencia};
  std::vector<std::string> conditions;
  const auto add_document_match = [&](const char* column, const std::vector<std::string>& values) {
    const auto type = types.find(column);
    if (values.empty() || type == types.end()) return;
    const std::string quoted = db::quote_ident(column);
    // "_text" is PostgreSQL's internal name for the text[] type.
    if (type->second == "_text") {
      // A null array overlaps nothing, as an empty one; written without
      // COALESCE so the column's GIN index serves the overlap.
      conditions.push_back(quoted + " && " + bind_param(params, text_array(values)) + "::text[]");
      return;
    }
    // Other column types are read as text that may hold a list. Braces, quotes and spaces are
    // stripped before the split, so both {123, 456} and a plain 123 match the value 123. A null
    // becomes an empty array and matches nothing.
    for (const auto& value : values) {
      conditions.push_back(bind_param(params, value) + " = ANY(string_to_array(regexp_replace(COALESCE(" + quoted +
                           "::text, ''), '[{}\" ]', '', 'g'), ','))");
    }
  };
  add_document_match("cd_cpf", docs.cpf);
  add_document_match("cpf_no_pec", docs.cpf);
  add_document_match("cd_cns", docs.cns);
  add_document_match("cns_no_pec", docs.cns);
  // With no document to compare, nothing would tie a row to this citizen, and the predicate would
  // be an empty pair of parentheses.
  if (conditions.empty()) return {{}, ""};
  std::string predicate = "(";
  // One matching document is enough. The parentheses keep the OR list together once the vigência
  // and birth date are joined to it with AND.
  for (std::size_t i = 0; i < conditions.size(); ++i) predicate += (i ? " OR " : "") + conditions[i];
  predicate += ")";
  const auto birth = date_field(identity, "dt_nascimento");
  // When both sides have a birth date column to offer, the dates must agree as well; a row whose
  // cd_dt_nasc is null is then left out.
  if (birth && types.count("cd_dt_nasc")) predicate += " AND cd_dt_nasc::date = " + bind_param(params, iso_date(*birth)) + "::date";
  // The citizen's rows are found through the document indexes first and
  // ordered after: ordered and limited in one step, the planner walks the
  // whole vigência down the id index looking for them.
  const db::Rows rows = db::fetch_all_alone("WITH found AS MATERIALIZED (SELECT " + select + " FROM public." +
                                                db::quote_ident(table) + " WHERE cd_vigencia = $1 AND " + predicate +
                                                ") SELECT * FROM found ORDER BY id_cd_beneficiario DESC LIMIT 2",
                                            params);
  // One row is what the card needs and a second is enough to prove ambiguity, hence the limit of
  // two in the query.
  return {std::vector<ordered_json>(rows.begin(), rows.end()), "document"};
}

// A load is complete when each required stage has a success for this base and vigência and ACOMP
// succeeded no earlier than the others. If ACOMP finished at 10:05 and another stage runs again at
// 11:00, the load counts as incomplete until ACOMP succeeds once more.
std::pair<bool, std::string> pbf_completed_load(const std::string& suffix, const std::string& vigencia) {
  if (!table_present("pbf_saude_controle")) return {false, ""};
  std::vector<std::string> stages;
  for (auto stage : pbf_completion_stages()) stages.emplace_back(stage);
  const std::string list = text_array(stages);
  const auto row = db::fetch_one_alone(
      "SELECT COUNT(DISTINCT etapa) AS etapas, MAX(last_success_at) FILTER (WHERE etapa = 'ACOMP') AS acomp_at, "
      "MAX(last_success_at) AS latest_at, "
      "COALESCE(MAX(last_success_at) FILTER (WHERE etapa = 'ACOMP') >= MAX(last_success_at), FALSE) AS acomp_last "
      "FROM public.pbf_saude_controle WHERE etapa = ANY($1::text[]) AND etapa = ANY($2::text[]) AND base = $3 "
      "AND vigencia = $4 AND status = 'success' AND last_success_at IS NOT NULL",
      {list, list, suffix, vigencia});
  if (!row) return {false, ""};
  // Stages are counted as distinct names, so repeated rows for one stage cannot stand in for a
  // missing one. No matching row gives a count of 0 and an ACOMP flag of false.
  const bool complete = count_value(*row, {"etapas"}) == static_cast<long long>(stages.size()) &&
                        !json::is_missing(field(*row, "acomp_at")) && !json::is_missing(field(*row, "latest_at")) &&
                        flag(*row, "acomp_last");
  // In a complete load the ACOMP time is also the latest one, so it serves as the time of the
  // whole load.
  return {complete, complete ? iso_text(field(*row, "acomp_at")) : std::string()};
}

ordered_json pbf_practice(const std::string& key, const PbfPracticeArgs& args) {
  // The key must be one of a to d: the const operator[] does not check for a missing key.
  const ordered_json& entry = pbf_practices()[key];
  // An achieved conditionality stays achieved after the period closes. Otherwise the last day
  // still counts: with a period ending on 30 June, the status is ainda_pode_alcancar on that day
  // and prazo_perdido from 1 July.
  const std::string status = args.achieved ? "alcancado"
                             : sys_days(today()) <= sys_days(args.period_end) ? "ainda_pode_alcancar"
                                                                              : "prazo_perdido";
  const std::string end = date_label(args.period_end);
  ordered_json practice = ordered_json::object();
  practice["codigo"] = upper(key);
  practice["key"] = key;
  practice["peso"] = 1;
  practice["descricao"] = entry["descricao"];
  practice["label"] = entry["descricao"];
  set_status(practice, status);
  practice["prazo"] = "Até " + end + ".";
  practice["validade_pontuacao"] = status == "alcancado"             ? "Pontua nesta vigência até o encerramento em " + end + "."
                                   : status == "ainda_pode_alcancar" ? "Ainda não pontua; pode ser registrada até " + end + "."
                                                                     : "Não pontuou na vigência encerrada em " + end + ".";
  // The caller's recommendation matters only while the conditionality is unmet; once achieved, it
  // is ignored.
  practice["recomendacao"] = args.achieved ? std::string("Condicionalidade registrada nesta vigência.")
                                           : first_text({args.recommendation, value_text(entry["registro"])});
  practice["registro"] = entry["registro"];
  practice["codigos_detalhados"] = entry["codigos"];
  practice["codigos"] = code_strings(entry["codigos"]);
  practice["evidencia"] = args.evidence;
  practice["progresso"] = quantity_progress(args.achieved ? 1 : 0, 1, {"condicionalidade", "condicionalidades"});
  return practice;
}

std::optional<ordered_json> pbf_indicator(const std::string& suffix, const ordered_json& identity,
                                          const std::string& document) {
  const std::string vigencia = pbf_selected_vigencia(suffix);
  const auto [first_day, last_day] = pbf_vigencia_period(vigencia);
  // From here to the row check, a missing period, table or beneficiary means no card at all,
  // rather than a card with an error.
  if (!first_day || !last_day) return std::nullopt;
  const std::string table = db::client_table_name("cd_beneficiario_pec", suffix);
  if (!table_present(table)) return std::nullopt;
  const auto [rows, match] = pbf_fetch_rows(table, vigencia, identity, document);
  if (rows.empty()) return std::nullopt;
  const std::string label = pbf_vigencia_label(vigencia);

  // The card starts with an unavailable load, so the two early returns below need not set it. Only
  // the success block further down replaces it.
  ordered_json card = base_card("PBF", "VUR id Ovave", "VUR id Ovave — " + label,
                                {{"status", "unavailable"}, {"vigencia", vigencia}, {"competencia_label", label}});
  card["aplicavel"] = true;
  card["elegivel"] = true;
  card["prazo"] = "Até " + date_label(last_day) + ".";
  // Neither row is used when two match, because the card could otherwise show another person's
  // benefit.
  if (rows.size() > 1) {
    set_message(card, "Há mais de um benefício PBF correspondente ao cidadão nesta vigência. A visualização foi "
                      "bloqueada para evitar associar dados incorretos.");
    card["pbf_match"] = match;
    return card;
  }
  const ordered_json& row = rows.front();
  card["publico_obrigatorio"] = flag(row, "st_obrigatorio") ? "Sim" : "Não";
  const auto [complete, completed_at] = pbf_completed_load(suffix, vigencia);
  if (!complete) {
    set_message(card, "A carga do PBF para " + label +
                          " ainda não concluiu todas as etapas até ACOMP; as condicionalidades não foram exibidas.");
    return card;
  }
  card["disponivel"] = true;
  card["carga"] = {{"status", "success"}, {"vigencia", vigencia}, {"competencia_label", label}, {"updated_at", completed_at}};
  // The same date test as in pbf_practice, kept here for the label of the whole card.
  const std::string pending = sys_days(today()) <= sys_days(*last_day) ? "ainda_pode_alcancar" : "prazo_perdido";

  ordered_json practices = ordered_json::array();
  // A missing date yields an empty string, which lets the callers below fall back to a sentence
  // without a date.
  const auto dated = [](const std::optional<Date>& date, const std::string& prefix) {
    return date ? prefix + date_label(date) + "." : std::string();
  };
  {
    // The flag alone decides whether the conditionality is met; the date only words the evidence.
    const bool achieved = yes(row, "st_acomp");
    std::string evidence = dated(date_field(row, "dt_acomp"), "Acompanhamento registrado em ");
    if (evidence.empty() && achieved) evidence = "Acompanhamento registrado na carga.";
    practices.push_back(pbf_practice("a", {achieved, *last_day, evidence,
                                           "Realizar e registrar o acompanhamento em saúde antes do fim da vigência."}));
  }
  const bool pregnant = yes(row, "st_gestante");
  const auto birth = date_field(row, "cd_dt_nasc");
  // Pregnancy takes precedence over age. A child is someone whose 84th month falls on or after the
  // first day of the period: with a start of 1 July 2024, a birth on 1 July 2017 still counts and
  // one on 30 June 2017 does not. Without a birth date the profile is the general one, which has
  // only conditionality a.
  const bool child = !pregnant && birth && sys_days(add_calendar_months(*birth, 84)) >= sys_days(*first_day);
  const std::string profile = pregnant ? "Gestante" : child ? "Criança" : "Demais beneficiários";
  if (pregnant) {
    const bool prenatal = yes(row, "st_prenatal");
    const auto dum = date_field(row, "dt_dum");
    const auto recorded = date_field(row, "dt_reg_prenatal_dum");
    std::string evidence;
    if (recorded) evidence = "pré-natal registrado em " + date_label(recorded);
    // Either part may stand alone. With both, the text reads "Pré-natal registrado em …; DUM em
    // …", the first letter being raised afterwards.
    if (dum) evidence += (evidence.empty() ? "" : "; ") + std::string("DUM em ") + date_label(dum);
    if (!evidence.empty()) evidence = capitalized(evidence) + ".";
    // If both the prenatal flag and the DUM are present, the second text is selected here but
    // never shown, because pbf_practice drops it for an achieved conditionality.
    const std::string recommendation =
        !prenatal && !dum ? "Registrar o acompanhamento pré-natal e preencher a DUM antes do fim da vigência."
        : prenatal        ? "Preencher a DUM no registro do pré-natal antes do fim da vigência."
                          : "Registrar o acompanhamento pré-natal antes do fim da vigência.";
    practices.push_back(pbf_practice("d", {prenatal && dum.has_value(), *last_day, evidence, recommendation}));
  } else if (child) {
    // Both measures must be present in the row; weight without height leaves the conditionality
    // pending.
    const bool measured = !field(row, "peso").is_null() && !field(row, "altura").is_null();
    std::string evidence = dated(date_field(row, "dt_reg_peso_altura"), "Peso e altura registrados em ");
    if (evidence.empty() && measured) evidence = "Peso e altura presentes na carga.";
    practices.push_back(
        pbf_practice("b", {measured, *last_day, evidence, "Aferir e registrar peso e altura antes do fim da vigência."}));
    const bool vaccinated = yes(row, "st_vacina");
    evidence = dated(date_field(row, "dt_reg_vacina"), "Vacinação em dia registrada em ");
    if (evidence.empty() && vaccinated) evidence = "Vacinação em dia presente na carga.";
    practices.push_back(pbf_practice(
        "c", {vaccinated, *last_day, evidence, "Atualizar a situação vacinal e registrá-la antes do fim da vigência."}));
  }

  long long achieved = 0;
  std::string recommendation;
  bool found_pending = false;
  ordered_json codes = ordered_json::array();
  for (const auto& practice : practices) {
    if (practice["status"] == "alcancado") {
      ++achieved;
    } else if (!found_pending) {
      // The card recommends one next step, that of the first unmet practice in list order, while
      // the codes of every practice are still collected below.
      found_pending = true;
      recommendation = value_text(practice["recomendacao"]);
    }
    for (const auto& code : practice["codigos"]) codes.push_back(code);
  }
  if (recommendation.empty()) recommendation = "Condicionalidades cumpridas; manter os registros clínicos atualizados.";
  const std::string aggregate = aggregate_status(practices, true);
  set_status(card, aggregate);
  // The aggregate decides whether all is fulfilled; otherwise the period alone tells pending from
  // lost.
  card["status_label"] = aggregate == "alcancado"            ? "Condicionalidades cumpridas"
                         : pending == "ainda_pode_alcancar" ? "Condicionalidades pendentes"
                                                             : "Não cumpridas na vigência";
  card["resumo"] = std::to_string(achieved) + " de " + std::to_string(practices.size()) +
                   " condicionalidades aplicáveis cumpridas. Perfil: " + profile +
                   ". Acompanhamento obrigatório: " + card["publico_obrigatorio"].get<std::string>() + ".";
  card["recomendacao"] = recommendation;
  card["praticas"] = practices;
  card["codigos"] = codes;
  // The division cannot be by zero, since conditionality a is added for every profile. One of
  // three met gives 33.33… before rounding.
  card["percentual"] = rounded_percentage(static_cast<double>(achieved) * 100.0 / static_cast<double>(practices.size()));
  card["perfil_pbf"] = profile;
  return card;
}

}  // namespace quorvel::patient
