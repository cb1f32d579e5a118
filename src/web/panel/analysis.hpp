// The written analysis of the overall dashboard by a language-model service
// under the client's own key, and the save and read of that key.
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

inline constexpr const char* GROQ_MODEL = "openai/gpt-oss-20b";
inline constexpr std::size_t ANALYSIS_DATA_MAX_BYTES = 14000;
inline constexpr int ANALYSES_AT_ONCE = 4;
// The call of the model service: 90 s to connecting and to each wait for
// data, the whole of it within 5 min.
inline constexpr std::chrono::seconds GROQ_NETWORK_WAIT{90};
inline constexpr std::chrono::minutes GROQ_CALL_MOST{5};

// POST /painel/orvalis_360/groq_analysis
http::Response groq_analysis(http::Request& request);

// The service's base address: QUORVEL_V2_GROQ_BASE_URL (default the public
// API host), HTTPS only; plain HTTP only to a loopback host.
std::string groq_base_url();
// The instruction text followed by the compact analysis data.
std::string analysis_prompt(const std::string& data_json);
// One call of the responses endpoint; a refusal (std::runtime_error) carries
// the Portuguese text the browser gets.
nlohmann::ordered_json _ov360_call_groq(const std::string& api_key, const std::string& prompt);

}  // namespace quorvel::web
