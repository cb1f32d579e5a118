// Report summaries of the indicator engine: the dashboard payload that a
// report's builder produced, kept in the shared dashboard summary table
// (area "orvalis_360") per client base, quadrimestre, report and team scope,
// trusted while its signature matches the report's update control. Also the
// dashboard path of every report branch (control read, summary, commit,
// masked answer, error answer).
#pragma once

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/user_error.hpp"
#include "db/db.hpp"
#include "indicators/engine/load_request.hpp"
#include "indicators/engine/update_control.hpp"

namespace quorvel::indicators {

inline constexpr const char* SUMMARY_AREA = "orvalis_360";

// The refusals of the summary cache (user-facing texts).
class SummaryRefusal : public common::UserError {
public:
  using common::UserError::UserError;
};
std::string not_finished_message(const std::string& report);   // "O indicador x ainda nao concluiu os dados brutos."
std::string changed_message(const std::string& report);        // "O indicador x mudou durante a geracao do resumo."
std::string not_available_message(const std::string& report);  // "O resumo do indicador x ainda não está disponível. ..."

// What a summary operation needs of the request.
struct SummaryScope {
  std::vector<std::string> allowed_equipes;  // empty: unrestricted
  nlohmann::ordered_json perfis_carga;       // the request's full-load snapshot, or null
  // The report's current configuration, refreshed into a served summary's
  // `config` (eMulti and oral health); none keeps the stored one.
  std::function<nlohmann::ordered_json()> config;
};

using Builder = std::function<nlohmann::ordered_json()>;

// Applied in place to every summary served (from the cache or freshly
// built); the per-person registry installs the completion of its reports
// with the teams that have no data. An empty function removes it.
using SummaryCompletion = std::function<void(db::Cursor& cur, const std::string& base, const std::string& quad,
                                             const std::string& report, nlohmann::ordered_json& payload)>;
void set_summary_completion(SummaryCompletion completion);

nlohmann::ordered_json saude_dashboard_cache_signature(const Control& controle);
bool saude_dashboard_resumo_atual(const std::string& report, const nlohmann::ordered_json& payload);

Control get_saude_dashboard_summary_cache(db::Cursor& cur, const std::string& base, const std::string& quad,
                                          const std::string& report, const Control& controle,
                                          const SummaryScope& scope, bool force_rebuild = false,
                                          bool preservar_publicado = false);
void store_saude_dashboard_summary_cache(db::Cursor& cur, const std::string& base, const std::string& quad,
                                         const std::string& report, const Control& controle,
                                         const nlohmann::ordered_json& payload, const SummaryScope& scope);
nlohmann::ordered_json saude_dashboard_summary(db::Cursor& cur, const std::string& base, const std::string& quad,
                                               const std::string& report, Control controle, const Builder& builder,
                                               bool force_rebuild, const SummaryScope& scope);

// The dashboard path of a report branch (cached read): reads the report's
// control, answers the summary, commits and closes the local handle. Errors
// leave it as they came (the handles then give the transaction up when they
// are gone).
using ControlBuilder = std::function<nlohmann::ordered_json(db::Cursor&, const Control&)>;
http::Response serve_dashboard(const EngineRequest& req, Handles& handles, const ControlBuilder& builder,
                               const SummaryScope& scope);
// The same, with the branch's own error answer: errors are answered 500 with
// "Erro ao consultar cache " + label + ": " and the text.
http::Response dashboard_path(const EngineRequest& req, Handles& handles, const std::string& label,
                              const ControlBuilder& builder, const SummaryScope& scope);

namespace detail {
// A pending summary of a full load held in the snapshot state (exposed for tests).
nlohmann::ordered_json pending_summary(const nlohmann::ordered_json& payload, const nlohmann::ordered_json& signature,
                                       const std::vector<std::string>& scope);
}  // namespace detail

}  // namespace quorvel::indicators
