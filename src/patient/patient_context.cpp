/*
 * Builds the answer that shows one citizen's standing on every indicator. The document is checked
 * first, then the link table is looked for and the citizen's identity row read from it, and each
 * of these steps can end the call early with a status and a warning. With an identity in hand, one
 * card per indicator is collected, the PBF card only on request and isolated from the rest.
 * summarize then turns the cards into counts, an overall status and warnings, so it has to run
 * after the last card is added.
 */
#include "patient/patient_context.hpp"

#include <exception>
#include <vector>

#include "db/db.hpp"
#include "patient/context_values.hpp"
#include "patient/identity.hpp"
#include "patient/integral_indicator.hpp"
#include "patient/line_indicator.hpp"
#include "patient/load_control.hpp"
#include "patient/oral_indicators.hpp"
#include "patient/pbf_indicator.hpp"
#include "patient/practice_catalogues.hpp"
#include "patient/practice_rules.hpp"
#include "patient/practice_status.hpp"
#include "platform/log.hpp"
#include "settings/store.hpp"

namespace quorvel::patient {

namespace {

std::string column_text(const ordered_json& identity, const char* key) { return value_text(field(identity, key)); }

// The fallback column is used only when the preferred one yields no digits at all; a non-empty
// result is kept whatever its length.
std::string first_digits(const ordered_json& identity, const char* preferred, const char* fallback) {
  const std::string digits = document_digits(field(identity, preferred));
  return digits.empty() ? document_digits(field(identity, fallback)) : digits;
}

// Counts, status and warnings over every evaluated card.
void summarize(ordered_json& context, const std::vector<ordered_json>& cards) {
  // Takes every card, including those that do not apply, because the overall status and the
  // warnings depend on all of them. Only applicable cards reach the answer.
  ordered_json shown = ordered_json::array();
  std::string generated_at;
  long long unavailable = 0, met = 0, following = 0, lost = 0;
  bool all_empty = true;
  for (const auto& card : cards) {
    const ordered_json& carga = field(card, "carga");
    const std::string load = value_text(field(carga, "status"));
    const std::string updated = value_text(field(carga, "updated_at"));
    // This is a text comparison, so it finds the latest load as long as updated_at values share
    // one format that sorts by time.
    if (!updated.empty() && updated > generated_at) generated_at = updated;
    // Counted before the applicability test below, so a hidden card with an unavailable load still
    // adds to indisponiveis and can still produce a warning.
    if (load == "unavailable") ++unavailable;
    if (load != "empty" && load != "unavailable") all_empty = false;
    const ordered_json& applicable = field(card, "aplicavel");
    // A card whose aplicavel is missing or not a boolean is treated as not applicable; testing the
    // type first keeps get<bool> from throwing.
    if (!applicable.is_boolean() || !applicable.get<bool>()) continue;
    shown.push_back(card);
    // An unavailable card is shown but has no standing to count. With 12 cards, 2 not applicable
    // and 1 of the shown ones unavailable, total is 10, ocultos_nao_aplicaveis 2, and the three
    // standing counters add up to at most 9.
    if (load == "unavailable") continue;
    const std::string status = value_text(field(card, "status"));
    if (status == "alcancado") ++met;
    if (status == "ainda_nao_aplicavel" || status == "ainda_pode_alcancar") ++following;
    if (status == "nao_ha_tempo" || status == "prazo_perdido") ++lost;
  }
  const long long total = static_cast<long long>(cards.size());
  // ordered_json keeps object members in a vector, so adding a key to context could move the
  // summary and leave this reference dangling. All writes through it therefore come before context
  // is touched again.
  ordered_json& summary = context["summary"];
  summary["total"] = static_cast<long long>(shown.size());
  summary["aplicaveis"] = static_cast<long long>(shown.size());
  summary["atendidos"] = met;
  summary["em_acompanhamento"] = following;
  summary["nao_atendidos"] = lost;
  summary["indisponiveis"] = unavailable;
  summary["ocultos_nao_aplicaveis"] = total - static_cast<long long>(shown.size());
  // The move empties shown, so its size must have been read before this point.
  context["indicadores"] = std::move(shown);
  context["generated_at"] = generated_at;
  // Tested first because all_empty is also still true when every load is unavailable. A mix of
  // empty and unavailable loads gives "empty"; one load in any other state leaves the "ok" set by
  // the caller.
  if (unavailable == total) {
    context["status"] = "unavailable";
  } else if (all_empty) {
    context["status"] = "empty";
  }
  for (const auto& card : cards) {
    if (value_text(field(field(card, "carga"), "status")) == "unavailable") {
      context["warnings"].push_back(value_text(field(card, "codigo")) + ": " + value_text(field(card, "recomendacao")));
    }
  }
}

// Every client table the cards may read, so that their existence is read at once.
std::vector<std::string> context_tables(const std::string& suffix, const std::string& link_table, bool with_pbf) {
  std::vector<std::string> tables = {link_table, "orvalis_360_controle",
                                     db::client_table_name("orvalis_360_linha_cuidado", suffix),
                                     db::client_table_name("orvalis_360_bucal_nominal", suffix),
                                     db::client_table_name("orvalis_360_integral_geracoes", suffix)};
  for (const auto& [report, entry] : integral_config().items())
    tables.push_back(db::client_table_name(entry["table_prefix"].get<std::string>(), suffix));
  // These are the three tables that the PBF code checks with table_present, so a table newly read
  // there belongs in this list too.
  if (with_pbf) {
    tables.push_back(db::client_table_name("rl_integrador", suffix));
    tables.push_back("pbf_saude_controle");
    tables.push_back(db::client_table_name("cd_beneficiario_pec", suffix));
  }
  return tables;
}

// An error text as the PBF failure line writes it: a database error can
// quote row values (a birth date, a document), so its digits stay out.
std::string without_digits(const std::exception& e) {
  // Each digit becomes "#" and the rest of the message stays readable: 1980-05-17 is logged as
  // ####-##-##.
  std::string detail = e.what();
  for (auto& c : detail) {
    if (c >= '0' && c <= '9') c = '#';
  }
  return detail;
}

}  // namespace

ordered_json patient_payload(const ordered_json& identity, const std::string& document) {
  const auto birth = date_field(identity, "dt_nascimento");
  ordered_json citizen = ordered_json::object();
  citizen["nome"] = trimmed(first_text({column_text(identity, "no_cidadao"), std::string("Cidadão")}));
  citizen["documento"] = mask_document(document);
  citizen["documento_masked"] = citizen["documento"];
  citizen["cpf"] = mask_document(first_digits(identity, "nu_cpf_cidadao", "nu_cpf"));
  citizen["cns"] = mask_document(first_digits(identity, "nu_cns_cidadao", "nu_cns"));
  // Without a birth date this is an empty string, while idade below becomes null rather than 0,
  // which would read as a newborn.
  citizen["data_nascimento"] = birth ? iso_date(*birth) : std::string();
  citizen["nascimento"] = date_label(birth);
  const auto age = age_on(birth, today());
  citizen["idade"] = age ? ordered_json(*age) : ordered_json();
  citizen["equipe"] = column_text(identity, "no_equipe");
  citizen["ine"] = column_text(identity, "nu_ine");
  citizen["unidade_saude"] = column_text(identity, "no_unidade_saude");
  citizen["unidade"] = citizen["unidade_saude"];
  citizen["cnes"] = column_text(identity, "nu_cnes");
  citizen["microarea"] = column_text(identity, "nu_micro_area");
  return citizen;
}

ordered_json build_patient_indicator_context(const std::string& base, const ordered_json& citizen_document,
                                             const ContextOptions& options) {
  const std::string suffix = db::safe_base_suffix(base);
  const std::string document = document_digits(citizen_document);
  const std::string quad = settings::current_quad();
  // Needed before any card exists, for the answers that return early. Once cards are built,
  // summarize replaces this total with the number of cards shown.
  const long long indicator_count = static_cast<long long>(bucal_config().size() + integral_config().size() +
                                                           line_config().size()) +
                                    (options.include_pbf ? 1 : 0);
  ordered_json context = ordered_json::object();
  context["status"] = "ok";
  context["quadrimestre"] = quad;
  context["generated_at"] = "";
  context["cidadao"] = nullptr;
  context["profissional"] = {{"documento", mask_document(options.professional_document)}};
  context["cnes"] = document_digits(options.cnes);
  context["summary"] = {{"total", indicator_count}, {"aplicaveis", 0},    {"atendidos", 0},
                        {"em_acompanhamento", 0},  {"nao_atendidos", 0}, {"indisponiveis", 0}};
  context["indicadores"] = ordered_json::array();
  context["warnings"] = ordered_json::array();

  // Only the two lengths used by a CPF (11) and a CNS (15) go on, and the test comes before any
  // table is consulted.
  if (document.size() != 11 && document.size() != 15) {
    context["status"] = "empty";
    context["warnings"].push_back("Documento do cidadão ausente ou inválido no contexto do atendimento.");
    return context;
  }
  const std::string link_table = db::client_table_name("tb_dados_vinculo_acomp_talvane", suffix);
  // The named object lives until the function returns, so every read below runs inside its scope;
  // an unnamed temporary would end on this line.
  const ContextReadScope reads(suffix, quad, context_tables(suffix, link_table, options.include_pbf));
  if (!table_present(link_table)) {
    context["status"] = "unavailable";
    context["warnings"].push_back("A base local de vínculo do cidadão ainda não foi carregada.");
    context["summary"]["indisponiveis"] = indicator_count;
    return context;
  }
  const auto identity = fetch_identity(link_table, document);
  if (!identity) {
    context["status"] = "empty";
    context["warnings"].push_back("O cidadão não foi localizado na base local de vínculo da carga atual.");
    return context;
  }
  context["cidadao"] = patient_payload(*identity, document);
  // Resolved once for both B1 and B2. An empty result does not stop the build; it is passed on to
  // the two cards.
  const std::string dentist = professional_cns(suffix, document_digits(options.professional_document));

  std::vector<ordered_json> cards;
  cards.push_back(bucal_indicator(suffix, quad, *identity, document, "b1_primeira_consulta", dentist));
  cards.push_back(b2_indicator(suffix, quad, *identity, document, dentist));
  for (const char* report : {"b3_taxa_exodontia", "b4_escovacao_supervisionada", "b5_procedimentos_preventivos",
                             "b6_tratamento_restaurador"}) {
    cards.push_back(bucal_indicator(suffix, quad, *identity, document, report));
  }
  cards.push_back(integral_indicator(suffix, quad, *identity, document, "c2"));
  cards.push_back(integral_indicator(suffix, quad, *identity, document, "c3"));
  for (const auto& [report, entry] : line_config().items()) {
    cards.push_back(line_indicator(suffix, quad, *identity, document, report));
  }
  if (options.include_pbf) {
    try {
      // A failed PBF read must not take the other indicators down; its own
      // savepoint keeps the request's transaction usable after it.
      std::optional<ordered_json> pbf;
      db::cursor(false, [&](db::Cursor&) { pbf = pbf_indicator(suffix, *identity, document); });
      // No value means no PBF card, so the citizen's counts do not mention PBF at all, neither as
      // hidden nor as unavailable.
      if (pbf && !pbf->empty()) cards.push_back(std::move(*pbf));
    } catch (const std::exception& e) {
      log::failure(*log::channel("app.pec_indicator_service"), spdlog::level::err, e,
                   "Falha ao consultar os dados PBF para a visualizacao do PEC.", without_digits);
      context["warnings"].push_back(
          "Os dados do VUR id Ovave estão temporariamente indisponíveis; os demais indicadores foram mantidos.");
    }
  }
  summarize(context, cards);
  return context;
}

}  // namespace quorvel::patient
