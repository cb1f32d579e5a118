// The patient indicator page the PEC frames through a signed link: the route
// GET /integracao/pec/{public_id}/atendimento, its loading and data pages with
// their security headers, and the patient context read under a per-link lock
// and a statement time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::assistant {

// Builds one citizen's indicator context from the published loads.
struct ContextRequest {
  std::string base, citizen_document, professional_document, cnes;
  bool include_pbf = true;
};
using PatientContextBuilder = std::function<nlohmann::ordered_json(const ContextRequest&)>;
// The builder in use (set by the composition; without one the context is unavailable).
void set_patient_context_builder(PatientContextBuilder builder);

inline constexpr int PEC_DATA_STATEMENT_TIMEOUT_MS = 80000;
// The bound of the context build's waits, in place of the request's: its
// statements' time limit and 3 s for the server to end one at its limit.
inline constexpr std::chrono::milliseconds PATIENT_CONTEXT_WAIT{PEC_DATA_STATEMENT_TIMEOUT_MS + 3000};
// The bound of each other own-database wait of the data page (the link's lock,
// its release, the access row), which may come after a long build.
inline constexpr std::chrono::milliseconds PATIENT_PAGE_STEP_WAIT{10000};

std::int64_t pec_data_lock_key(const std::string& public_id, const std::string& signature);
bool try_pec_data_lock(std::int64_t key);
void release_pec_data_lock(std::int64_t key);
nlohmann::ordered_json build_patient_context_with_timeout(const ContextRequest& request);

// The security headers of every answer of the link.
void secure_headers(http::Response& response, const std::string& pec_origin);
std::string display_timestamp(const nlohmann::ordered_json& value);

http::Response pec_atendimento(http::Request& request, const std::string& public_id);
http::RouteGroup pec_link_router();

}  // namespace quorvel::assistant
