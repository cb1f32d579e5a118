/*
 * Builds the C2 and C3 cards from the newest successful published generation of a client's
 * integral tables. The main method checks that both tables exist, picks the generation, reads one
 * row for the citizen inside it, and returns early with a partly filled card when any of these
 * steps finds nothing. For a found row it walks the practices of the catalogue and derives status,
 * deadline, validity, advice and progress for each from that same row. The card's own status,
 * percentage and summary are then computed from the finished practice list, so they have to come
 * after that loop. The helpers keep no state between calls; the table of counted practices is
 * constant.
 */
#include "patient/integral_indicator.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

#include "db/db.hpp"
#include "patient/context_values.hpp"
#include "patient/identity.hpp"
#include "patient/load_control.hpp"
#include "patient/practice_catalogues.hpp"
#include "patient/practice_rules.hpp"
#include "patient/practice_status.hpp"

namespace quorvel::patient {

namespace {

constexpr const char* NO_TABLES = "A carga publicada deste indicador ainda não está disponível.";
constexpr const char* NO_GENERATION = "Não existe uma geração concluída e publicada para o quadrimestre atual.";
constexpr const char* NOT_IN_POPULATION = "O cidadão não integra a população deste indicador na geração publicada.";
constexpr const char* OUT_OF_CRITERIA = "Registro fora dos critérios territoriais ou cadastrais do indicador.";

// A missing date gives an empty string, which callers can test with empty() to pick a text without
// a date.
std::string label_plus_days(std::optional<Date> date, int days) {
  return date ? date_label(plus_days(*date, days)) : std::string();
}

// One counter column of the row and the label its item is shown with. `required` is read only for
// Doses; the other kinds leave it at 0 and take their target from the practice.
struct Source {
  const char* label;
  const char* column;
  long long required = 0;
};

// How the source counters become one completed number. Single takes one counter as it is and lists
// no items; Sum adds the counters; Windows counts how many sources have at least one record; Doses
// adds the counters after limiting each to its own requirement.
enum class Kind { Single, Sum, Windows, Doses };

// One row of the counting rules. `units` names the practice total, while `item_units` names the
// single sources and is read only for Windows and Doses. `cap` is handed on to quantity_progress
// unchanged.
struct CountedPractice {
  const char* report;
  const char* practice;
  Kind kind;
  long long required;  // for windows: taken from the number of sources when 0
  Units units;
  Units item_units;
  bool cap;
  std::vector<Source> sources;
};

// Built once, on the first call, and constant afterwards. Doses rows must keep `required` at 0,
// because integral_progress adds the source requirements on top of it: C2 practice e becomes 3 + 3
// + 2 + 2 = 10 doses. C3 practice a has no row here since it is judged by a date, not by a
// counter. The column names must match the client's data table.
const std::vector<CountedPractice>& counted_practices() {
  static const std::vector<CountedPractice> table = {
      {"c2", "a", Kind::Single, 1, {"consulta válida", "consultas válidas"}, {}, false, {{"", "count_c2_fai_a"}}},
      {"c2", "b", Kind::Single, 9, {"consulta", "consultas"}, {}, false, {{"", "count_c2_fai_b"}}},
      {"c2", "c", Kind::Sum, 9, {"registro de peso e altura", "registros de peso e altura"}, {}, false,
       {{"Atendimento individual", "count_c2_fai_c"},
        {"Procedimento", "count_c2_fp_c"},
        {"Atividade coletiva", "count_c2_fac_c"},
        {"Visita domiciliar", "count_c2_fvdt_c"}}},
      {"c2", "d", Kind::Windows, 2, {"janela de visita", "janelas de visita"}, {"visita", "visitas"}, true,
       {{"Visita até 30 dias", "count_c2_fvdt_30d_d"}, {"Visita entre 31 dias e seis meses", "count_c2_fvdt_6m_d"}}},
      {"c2", "e", Kind::Doses, 0, {"dose", "doses"}, {"dose", "doses"}, true,
       {{"Pentavalente", "count_c2_fv_penta_e", 3},
        {"Poliomielite", "count_c2_fv_polio_e", 3},
        {"Tríplice ou tetraviral", "count_c2_fv_scr_scrv_e", 2},
        {"Pneumocócica", "count_c2_fv_pneumo_e", 2}}},
      {"c3", "b", Kind::Single, 7, {"consulta de pré-natal", "consultas de pré-natal"}, {}, false,
       {{"", "count_c3_fai_b"}}},
      {"c3", "c", Kind::Sum, 7, {"registro de pressão arterial", "registros de pressão arterial"}, {}, false,
       {{"Atendimento individual", "count_c3_fai_c"}, {"Procedimento", "count_c3_fp_c"}}},
      {"c3", "d", Kind::Sum, 7, {"registro de peso e altura", "registros de peso e altura"}, {}, false,
       {{"Atendimento individual", "count_c3_fai_d"},
        {"Procedimento", "count_c3_fp_d"},
        {"Atividade coletiva", "count_c3_fac_d"},
        {"Visita domiciliar", "count_c3_fvdt_d"}}},
      {"c3", "e", Kind::Single, 3, {"visita domiciliar", "visitas domiciliares"}, {}, false, {{"", "count_c3_fvdt_e"}}},
      {"c3", "f", Kind::Single, 1, {"dose de dTpa", "doses de dTpa"}, {}, false, {{"", "count_c3_fv_dtpa_f"}}},
      {"c3", "g", Kind::Windows, 0, {"exame", "exames"}, {"exame", "exames"}, true,
       {{"Sífilis", "count_c3_g_sifilis_1t"},
        {"HIV", "count_c3_g_hiv_1t"},
        {"Hepatite B", "count_c3_g_hbv_1t"},
        {"Hepatite C", "count_c3_g_hcv_1t"}}},
      {"c3", "h", Kind::Windows, 0, {"exame", "exames"}, {"exame", "exames"}, true,
       {{"Sífilis", "count_c3_h_sifilis_3t"}, {"HIV", "count_c3_h_hiv_3t"}}},
      {"c3", "i", Kind::Single, 1, {"consulta puerperal", "consultas puerperais"}, {}, false, {{"", "count_c3_fai_i"}}},
      {"c3", "j", Kind::Single, 1, {"visita puerperal", "visitas puerperais"}, {}, false, {{"", "count_c3_fvdt_j"}}},
      {"c3", "k", Kind::Sum, 1, {"registro de saúde bucal", "registros de saúde bucal"}, {}, false,
       {{"Atendimento odontológico", "count_c3_fao_k"},
        {"Procedimento odontológico", "count_c3_fp_k"},
        {"Atividade coletiva", "count_c3_fac_k"}}},
  };
  return table;
}

long long count_of(const ordered_json& row, const char* column) { return count_value(row, {column}); }

// C3 practice a: the first prenatal consultation and whether it fell in the
// 12-week window.
ordered_json c3_first_consultation(const ordered_json& row) {
  const auto first = date_field(row, "dt_primeira_consulta");
  // Only a JSON boolean true counts as achieved; null, text or a number reads as not achieved.
  const bool achieved = field(row, "pratica_a_ok").is_boolean() && field(row, "pratica_a_ok").get<bool>();
  ordered_json items = ordered_json::array();
  // Without a first consultation date no item is listed, but the progress of 0 or 1 out of 1 is
  // still returned.
  if (first) {
    std::string note;
    const auto& age = field(row, "ig_primeira_consulta");
    // The gestational age only decorates the item text, so a null, empty or unreadable value drops
    // the note and leaves the rest of the item intact.
    if (!age.is_null() && !(age.is_string() && age.get<std::string>().empty())) {
      double weeks = NAN;
      if (age.is_number()) {
        weeks = age.get<double>();
      } else if (age.is_string()) {
        char* end = nullptr;
        const std::string text = trimmed(age.get<std::string>());
        weeks = std::strtod(text.c_str(), &end);
        // The whole text must be numeric: "11.6" is accepted, while "11.6 sem" leaves characters
        // unread and becomes NAN, which the isfinite test below turns into no note.
        if (text.empty() || end != text.c_str() + text.size()) weeks = NAN;
      }
      if (std::isfinite(weeks)) {
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", weeks);
        std::string shown = text;
        // Portuguese text uses a decimal comma, so 11.57 is rounded to "11.6" and shown as "11,6".
        for (auto& c : shown) {
          if (c == '.') c = ',';
        }
        note = " · idade gestacional " + shown + " semanas";
      }
    }
    ordered_json item = ordered_json::object();
    item["label"] = "Primeira consulta registrada";
    item["realizado"] = achieved ? 1 : 0;
    item["necessario"] = 1;
    item["faltam"] = achieved ? 0 : 1;
    item["status"] = achieved ? "alcancado" : "pendente";
    item["texto"] = date_label(first) + (achieved ? " — dentro da janela de 12 semanas" : " — fora da janela de 12 semanas") +
                    note;
    items.push_back(item);
  }
  return quantity_progress(achieved ? 1 : 0, 1, {"consulta válida", "consultas válidas"}, items);
}

// The table name cannot be a bound parameter, so it is quoted as an identifier, while report and
// quadrimestre are bound. NULLS LAST matters because PostgreSQL puts nulls first in a descending
// sort, and a generation without published_at would otherwise win over dated ones. updated_at
// decides between equal publication times.
std::optional<ordered_json> published_generation(const std::string& meta, const std::string& report,
                                                 const std::string& quad) {
  return db::fetch_one_alone(
      "SELECT generation_id, data_corte, status, total_rows, published_at, updated_at, message FROM public." +
          db::quote_ident(meta) +
          " WHERE report = $1 AND quadrimestre = $2 AND published IS TRUE AND status = 'success' "
          "ORDER BY published_at DESC NULLS LAST, updated_at DESC LIMIT 1",
      {report, quad});
}

}  // namespace

// Practices without a window of their own fall back to the end of the cycle: dt_dois_anos for C2,
// dt_parto for C3. A C2 row without a birth date takes that fallback for a and d as well. Any key
// other than "c2" follows the pregnancy rules.
std::string integral_deadline(const std::string& report_key, const std::string& practice, const ordered_json& row) {
  const auto birth = date_field(row, "dt_nascimento");
  const auto two_years = date_field(row, "dt_dois_anos");
  const auto dum = date_field(row, "dt_dum");
  const auto delivery = date_field(row, "dt_parto");
  const auto puerperium_end = date_field(row, "dt_fim_puerperio");
  if (report_key == "c2") {
    if (practice == "a" && birth) return label_plus_days(birth, 30);
    // Two limits, one for each visit window: a birth on 2025-01-10 gives 2025-02-09 (30 days) and
    // 2025-07-10 (six calendar months, not a fixed number of days).
    if (practice == "d" && birth) return label_plus_days(birth, 30) + " e " + date_label(add_calendar_months(*birth, 6));
    return date_label(two_years);
  }
  // The windows below are offsets from dt_dum, so without it each C3 practice, i and j included,
  // shows the delivery date.
  if (!dum) return date_label(delivery);
  // Weeks are turned into days from dt_dum. With 2025-01-01, practice a ends on 2025-03-26 (84
  // days), f opens on 2025-05-21 (140 days), g ends on 2025-04-02 (91 days) and h opens on
  // 2025-07-16 (196 days).
  if (practice == "a") return label_plus_days(dum, 12 * 7);
  if (practice == "f") return "A partir de " + label_plus_days(dum, 20 * 7) + ", até " + date_label(delivery);
  if (practice == "g") return label_plus_days(dum, 13 * 7);
  if (practice == "h") return "A partir de " + label_plus_days(dum, 28 * 7) + ", até " + date_label(delivery);
  if (practice == "i" || practice == "j") return date_label(puerperium_end);
  return date_label(delivery);
}

std::string integral_validity(const std::string& report_key, const std::string& practice, const ordered_json& row,
                              const std::string& status) {
  // Exemption is answered before the deadline is worked out, since an exempt practice has no date
  // to observe. "nao_aplicavel" is not singled out here and gets the not-scoring text below.
  if (status == "dispensado") return "Dispensada: não compõe o cálculo e não exige renovação.";
  const std::string deadline = integral_deadline(report_key, practice, row);
  if (status != "alcancado") {
    return deadline.empty() ? "Não pontua atualmente; a carga não informou uma data-limite."
                            : "Não pontua atualmente; observar a janela informada até " + deadline + ".";
  }
  if (report_key == "c2") {
    const auto two_years = date_field(row, "dt_dois_anos");
    return two_years ? "Não exige renovação neste ciclo; deixa de compor o indicador em " + date_label(two_years) + "."
                     : "Não exige renovação neste ciclo infantil.";
  }
  // Practices i and j belong to the puerperium and stop counting at its end; the other C3
  // practices stop at the delivery date.
  const bool puerperium = practice == "i" || practice == "j";
  const auto end = date_field(row, puerperium ? "dt_fim_puerperio" : "dt_parto");
  if (!end) return "Não exige renovação neste ciclo gestacional.";
  // The word "estimada" goes only with the delivery date; for i and j it is left out even when
  // fim_gestacao_estimado is set.
  const std::string qualifier = flag(row, "fim_gestacao_estimado") && !puerperium ? " estimada" : "";
  return "Não exige renovação neste ciclo; deixa de compor o acompanhamento na data" + qualifier + " de " +
         date_label(end) + ".";
}

// Merges two columns of the row under lower-case letters. Entries of acoes_sugeridas take
// precedence, and status_praticas only fills letters that are still absent. Within acoes_sugeridas
// a repeated letter keeps its last non-empty action. Malformed entries are skipped, so the result
// is an object, possibly an empty one.
ordered_json integral_action_map(const ordered_json& row) {
  ordered_json map = ordered_json::object();
  const ordered_json suggested = json_value(field(row, "acoes_sugeridas"), ordered_json::array());
  if (suggested.is_array()) {
    for (const auto& entry : suggested) {
      if (!entry.is_object()) continue;
      std::string letter = trimmed(value_text(field(entry, "pratica")));
      // The cast to unsigned char is required: tolower has undefined behaviour for negative char
      // values, which bytes of accented UTF-8 text can be.
      for (auto& c : letter) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const std::string action = trimmed(value_text(field(entry, "acao")));
      if (!letter.empty() && !action.empty()) map[letter] = action;
    }
  }
  const ordered_json statuses = json_value(field(row, "status_praticas"), ordered_json::object());
  if (statuses.is_object()) {
    for (const auto& [key, value] : statuses.items()) {
      if (!value.is_object()) continue;
      const std::string action = trimmed(value_text(field(value, "acao")));
      std::string letter = key;
      for (auto& c : letter) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!action.empty() && !map.contains(letter)) map[letter] = action;
    }
  }
  return map;
}

ordered_json integral_progress(const std::string& report_key, const std::string& practice, const ordered_json& row,
                               const std::string& status) {
  // nullptr becomes a JSON null, and the card builder then leaves out the "progresso" key.
  if (status == "dispensado" || status == "nao_aplicavel") return nullptr;
  const std::string report = report_key == "c2" ? "c2" : "c3";
  if (report == "c3" && practice == "a") return c3_first_consultation(row);
  // Both comparisons are with std::string and thus by content, not by pointer. The first matching
  // row decides, so a report and practice pair should appear once in the table.
  for (const auto& counted : counted_practices()) {
    if (counted.report != report || counted.practice != practice) continue;
    ordered_json items = ordered_json::array();
    long long completed = 0, required = counted.required;
    switch (counted.kind) {
      case Kind::Single:
        completed = count_of(row, counted.sources.front().column);
        break;
      case Kind::Sum:
        for (const auto& source : counted.sources) {
          const long long n = count_of(row, source.column);
          items.push_back(quantity_item(source.label, n));
          completed += n;
        }
        break;
      case Kind::Windows:
        for (const auto& source : counted.sources) {
          const long long n = count_of(row, source.column);
          items.push_back(quantity_item(source.label, n, 1, counted.item_units));
          // Repeats within one window add nothing: three syphilis tests and no other exam give 1
          // of 4 for practice g, not 3 of 4.
          if (n >= 1) ++completed;
        }
        // With 0 in the table the target is the number of sources: 4 exams for g and 2 for h.
        if (required == 0) required = static_cast<long long>(counted.sources.size());
        break;
      case Kind::Doses:
        for (const auto& source : counted.sources) {
          const long long n = count_of(row, source.column);
          items.push_back(quantity_item(source.label, n, source.required, counted.item_units));
          // Surplus doses of one vaccine must not cover for another. With 5 pentavalent, 0 polio,
          // 1 triple viral and 2 pneumococcal doses, the total is 3 + 0 + 1 + 2 = 6 of 10,
          // although the items still receive the raw counts.
          completed += std::min(n, source.required);
          required += source.required;
        }
        break;
    }
    return quantity_progress(completed, required, counted.units, items, counted.cap);
  }
  return nullptr;
}

// Lists the exams whose counter is below 1, in table order. For g with only HIV recorded the text
// names "sífilis, HBV, HCV". The columns are the same ones counted_practices uses for g and h, so
// a change to one list has to be made in the other, or advice and progress will disagree.
std::string c3_exam_recommendation(const std::string& practice, const ordered_json& row) {
  struct Exam {
    const char* label;
    const char* column;
  };
  std::vector<Exam> exams;
  std::string trimester;
  if (practice == "g") {
    trimester = "1º";
    exams = {{"sífilis", "count_c3_g_sifilis_1t"},
             {"HIV", "count_c3_g_hiv_1t"},
             {"HBV", "count_c3_g_hbv_1t"},
             {"HCV", "count_c3_g_hcv_1t"}};
  } else if (practice == "h") {
    trimester = "3º";
    exams = {{"sífilis", "count_c3_h_sifilis_3t"}, {"HIV", "count_c3_h_hiv_3t"}};
  } else {
    return {};
  }
  std::string missing;
  for (const auto& exam : exams) {
    if (count_of(row, exam.column) >= 1) continue;
    if (!missing.empty()) missing += ", ";
    missing += exam.label;
  }
  if (missing.empty()) return {};
  return "Realizar/avaliar exames do " + trimester + " trimestre: " + missing + ".";
}

ordered_json integral_indicator(const std::string& suffix, const std::string& quad, const ordered_json& identity,
                                const std::string& document, const std::string& report_key) {
  // `report_key` must be an entry of the catalogue, because its table prefix, code and name are
  // read as strings with no fallback.
  const ordered_json& config = integral_config()[report_key];
  const std::string data_table = db::client_table_name(config["table_prefix"].get<std::string>(), suffix);
  const std::string meta_table = db::client_table_name("orvalis_360_integral_geracoes", suffix);
  // The card starts as "unavailable" and is upgraded step by step, so the two early returns below
  // can hand it back with just a message added.
  ordered_json card = base_card(config["codigo"].get<std::string>(), config["nome"].get<std::string>(),
                                config["nome"].get<std::string>(), {{"status", "unavailable"}, {"quadrimestre", quad}});
  if (!table_present(meta_table) || !table_present(data_table)) {
    set_message(card, NO_TABLES);
    return card;
  }
  const auto generation = published_generation(meta_table, config["report"].get<std::string>(), quad);
  if (!generation) {
    set_message(card, NO_GENERATION);
    return card;
  }
  const ordered_json& published_at = field(*generation, "published_at");
  card["carga"] = {{"status", "success"},
                   {"quadrimestre", quad},
                   {"data_corte", iso_text(field(*generation, "data_corte"))},
                   {"updated_at", iso_text(published_at.is_null() ? field(*generation, "updated_at") : published_at)},
                   {"total_rows", count_value(*generation, {"total_rows"})}};
  // From here the card counts as available even if the citizen turns out not to be in the
  // population: the load exists, only the person's row may not.
  card["disponivel"] = true;

  // The generation and the quadrimestre must stay first and in this order, because the SQL names
  // them $1 and $2. The same list is passed to identity_predicate, which therefore has to run
  // before the query.
  db::Params params{db::Param::from_json(field(*generation, "generation_id")), quad};
  const std::string predicate = identity_predicate(identity, document, params);
  const auto row =
      db::fetch_one_alone("SELECT * FROM public." + db::quote_ident(data_table) +
                              " WHERE generation_id = $1 AND quadrimestre = $2 AND published IS TRUE AND " + predicate +
                              " ORDER BY created_at DESC, id DESC LIMIT 1",
                          params);
  // Being outside the population is a normal result, not a failure: the load details stay on the
  // card and only carga.status changes from "success" to "empty".
  if (!row) {
    card["aplicavel"] = false;
    card["elegivel"] = false;
    set_status(card, "sem_registro");
    card["recomendacao"] = NOT_IN_POPULATION;
    card["resumo"] = NOT_IN_POPULATION;
    card["motivo"] = "Fora da população do indicador no quadrimestre.";
    card["carga"]["status"] = "empty";
    return card;
  }

  const bool eligible = flag(*row, "elegivel_indicador");
  std::string reason = trimmed(value_text(field(*row, "motivo_inelegibilidade")));
  // The default reason is used only for an ineligible row without its own text. An eligible row
  // keeps whatever reason it carries, and that still reaches "motivo".
  if (!eligible && reason.empty()) reason = OUT_OF_CRITERIA;
  const ordered_json actions = integral_action_map(*row);

  ordered_json practices = ordered_json::array();
  ordered_json all_codes = ordered_json::array();
  for (const auto& [letter, entry] : config["praticas"].items()) {
    const bool exempt = flag(*row, "pratica_" + letter + "_dispensada");
    const bool achieved = flag(*row, "pratica_" + letter + "_ok");
    // The order sets the precedence: ineligibility hides all else, and exemption beats
    // achievement, so a practice flagged both exempt and ok shows "dispensado". The stored status
    // column is consulted only when none of the three flags decides.
    const std::string status = !eligible ? "nao_aplicavel"
                               : exempt  ? "dispensado"
                               : achieved ? "alcancado"
                                          : normalized_status(field(*row, "status_" + letter));
    std::string action = actions.contains(letter) ? actions[letter].get<std::string>() : std::string();
    // For the exam practices, a list of what is missing is more specific than the generation's
    // action and replaces it. An empty list leaves the action as it was.
    if (report_key == "c3" && (letter == "g" || letter == "h") && eligible && !achieved) {
      const std::string advice = c3_exam_recommendation(letter, *row);
      if (!advice.empty()) action = advice;
    }
    const std::string recommendation =
        eligible ? first_text({action, value_text(field(entry, "recomendacao")), value_text(field(entry, "registro"))})
                 : reason;
    const ordered_json detailed = entry.contains("codigos") ? entry["codigos"] : ordered_json::array();
    const ordered_json codes = code_strings(detailed);

    ordered_json practice = ordered_json::object();
    practice["codigo"] = upper(letter);
    practice["key"] = letter;
    practice["peso"] = practice_weight(report_key, letter);
    practice["descricao"] = entry["descricao"];
    practice["label"] = entry["descricao"];
    set_status(practice, status);
    practice["prazo"] = integral_deadline(report_key, letter, *row);
    practice["validade_pontuacao"] = integral_validity(report_key, letter, *row, status);
    practice["recomendacao"] = recommendation;
    practice["registro"] = entry["registro"];
    practice["codigos"] = codes;
    practice["codigos_detalhados"] = detailed;
    ordered_json progress = integral_progress(report_key, letter, *row, status);
    if (progress.is_object() && !progress.empty()) practice["progresso"] = std::move(progress);
    practices.push_back(std::move(practice));
    // Codes are appended without removing duplicates, so one shared by two practices appears twice
    // on the card.
    for (const auto& code : codes) all_codes.push_back(code);
  }

  // An ineligible citizen with a row is still "aplicavel"; "elegivel" and the reason tell the two
  // cases apart.
  card["aplicavel"] = true;
  card["elegivel"] = eligible;
  card["motivo"] = reason;
  set_status(card, aggregate_status(practices, eligible));
  card["prazo"] = date_label(date_field(*row, report_key == "c2" ? "dt_dois_anos" : "dt_parto"));
  card["recomendacao"] = eligible ? next_practice_recommendation(practices) : reason;
  // Copied rather than moved, because the percentage and the summary below still read the list.
  card["praticas"] = practices;
  card["codigos"] = all_codes;
  // The points come straight from the row, while the percentage is worked out here from the
  // practices and their weights.
  card["pontuacao"] = count_value(*row, {"pontos"});
  card["percentual"] = weighted_percentage(report_key, practices, eligible);
  card["quadrimestre_vinculo"] = value_text(field(*row, "quadrimestre_vinculo"));
  card["resumo"] = eligible ? achievement_summary(practices) : reason;
  return card;
}

}  // namespace quorvel::patient
