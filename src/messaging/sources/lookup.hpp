// Reloads one appointment from its origin for a manual resend: the PEC row
// of an e-SUS appointment (the detection query's columns, its latest audit
// event as status), or the SISREG hits one reminder covers (the chosen
// booking first, then the rest of its group).
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"
#include "platform/http_router.hpp"

namespace quorvel::messaging {

inline constexpr int MAX_SISREG_HITS = 200;
// Each SISREG search of a lookup: 30 s to connect and in all; a lookup makes
// three at most, so its searches take SISREG_LOOKUP_MOST together.
inline constexpr std::chrono::seconds SISREG_SEARCH_WAIT{30};
inline constexpr std::chrono::seconds SISREG_LOOKUP_MOST = 3 * SISREG_SEARCH_WAIT;

// How the resend route answers a failed lookup.
enum class LookupFailure { invalid_input, refusal, not_found, origin };

class AgendaLookupError : public http::Refusal {
public:
  AgendaLookupError(LookupFailure kind, const std::string& message)
      : http::Refusal(message, kind == LookupFailure::invalid_input ? 422
                               : kind == LookupFailure::refusal     ? 403
                               : kind == LookupFailure::not_found   ? 404
                                                                    : 503),
        kind_(kind) {}
  LookupFailure kind() const { return kind_; }

private:
  LookupFailure kind_;
};

// The PEC record (source "esus") or the list of SISREG hits ("sisreg").
nlohmann::ordered_json load_agenda_record(const Integration& integration, const std::string& source_type,
                                          const nlohmann::ordered_json& agenda_id,
                                          const nlohmann::ordered_json& marcacao_id = "");

// The PEC statement of one appointment ($1 its number, $2 the IBGE code).
const std::string& esus_record_query();

}  // namespace quorvel::messaging
