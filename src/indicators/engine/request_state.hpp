// Per-request values of the indicator engine: the team scope and the team
// profile snapshot of a load. Each request installs its own state (a
// RequestScope on the thread that serves it, carried into worker tasks by
// task_context); code outside a request sees the defaults.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::indicators {

struct RequestState {
  std::vector<std::string> team_scope_allowed;  // TEAM_SCOPE_ALLOWED; empty = unrestricted
  nlohmann::ordered_json perfis_carga;          // PERFIS_CARGA; null = none
  std::string perfis_quad;                      // PERFIS_QUAD
  // The key of the load whose page the request is ("" when its driver sent
  // none): a first page writes it on the report's control as its holder.
  std::string load_owner;
};

// The state of the request running on this thread (defaults outside one).
const RequestState& request_state();
// Writable state of the current request; outside a RequestScope it is a
// per-thread scratch value that no request sees.
RequestState& mutable_request_state();

// Installs a fresh default state for one request and restores the previous
// one on every exit path.
class RequestScope {
public:
  RequestScope();
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

private:
  std::shared_ptr<RequestState> previous_;
};

}  // namespace quorvel::indicators
