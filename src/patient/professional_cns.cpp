/*
 * Resolves a professional's document to a 15-digit CNS, and marks a card whose dentist could not
 * be identified. A 15-digit number is returned without a query, an 11-digit one is looked up as a
 * CPF in the PEC database, and other lengths give the empty text. Callers also get the empty text
 * when the lookup is ambiguous or fails.
 */
#include <exception>

#include "patient/context_values.hpp"
#include "patient/oral_indicators.hpp"
#include "pec/client_settings.hpp"
#include "pec/retries.hpp"
#include "platform/http_router.hpp"
#include "platform/log.hpp"

namespace quorvel::patient {

namespace {

// Counting distinct digit-only values makes the same CNS stored with different punctuation count
// once. MIN merely extracts the value and identifies the professional only when total is 1.
constexpr const char* LOOKUP_SQL =
    "SELECT COUNT(DISTINCT regexp_replace(COALESCE(nu_cns, ''), '[^0-9]', '', 'g')) AS total, "
    "MIN(regexp_replace(COALESCE(nu_cns, ''), '[^0-9]', '', 'g')) AS cns FROM public.tb_prof "
    "WHERE regexp_replace(COALESCE(nu_cpf, ''), '[^0-9]', '', 'g') = $1 "
    "AND regexp_replace(COALESCE(nu_cns, ''), '[^0-9]', '', 'g') ~ '^[0-9]{15}$'";

}  // namespace

std::string professional_cns(const std::string& suffix, const std::string& document) {
  const std::string number = document_digits(document);
  if (number.size() == 15) return number;
  if (number.size() != 11) return {};
  try {
    const db::Row config = pec::esus_config(suffix);
    pec::OpcoesLer options;
    options.statement_timeout_ms = 20000;
    const ordered_json answer = pec::ler(
        suffix, "pec_indicator_service", config,
        [&number](pec::Emprestada& connection) {
          auto cur = connection.cursor();
          cur.execute(LOOKUP_SQL, {number});
          const auto row = cur.fetchone();
          return row ? *row : ordered_json::object();
        },
        options);
    const std::string cns = document_digits(answer.is_object() && answer.contains("cns") ? answer["cns"] : ordered_json());
    const long long total = count_value(answer, {"total"});
    // Two different CNS for one CPF give total 2 and so the empty text, rather than an arbitrary
    // pick.
    return total == 1 && cns.size() == 15 ? cns : std::string();
  } catch (const std::exception& e) {
    // A refusal (a busy e-SUS APS) is the request's answer, not a card without its dentist.
    http::pass_refusal(e);
    log::channel("app.pec_indicator_service")->warn("Não foi possível resolver o CNS do profissional para B1/B2 no PEC.");
    return {};
  }
}

// Changes the caller's card in place and returns that same reference.
ordered_json& dentist_unavailable(ordered_json& card) {
  card["aplicavel"] = true;
  set_message(card, DENTIST_UNIDENTIFIED);
  return card;
}

}  // namespace quorvel::patient
