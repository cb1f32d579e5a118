#pragma once

// A per-request memo of the funding inputs: while a FundingReadScope lives
// on a thread, each input read through `memo` (reference values of a month,
// Component I, suspensions, modality choices, profile answers, monthly
// summaries) is read once and shared by every projection of that request.
// Without a scope every call reads afresh.

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::funding {

class FundingReadScope {
public:
  FundingReadScope();
  ~FundingReadScope();
  FundingReadScope(const FundingReadScope&) = delete;
  FundingReadScope& operator=(const FundingReadScope&) = delete;

private:
  bool owner_ = false;
};

nlohmann::ordered_json memo(const std::string& key, const std::function<nlohmann::ordered_json()>& read);
// The same value shared rather than copied: one immutable record per key and
// request, held by every reader for as long as it needs it.
std::shared_ptr<const nlohmann::ordered_json> memo_shared(const std::string& key,
                                                          const std::function<nlohmann::ordered_json()>& read);

// Whether a scope is open on this thread.
bool memo_active();

// The memo key of a computation over a snapshot: its base, period, team
// scope, exclusions and payload (by content).
std::string snapshot_key(const nlohmann::ordered_json& snapshot);

// The memo key of the modality choices a computation runs with: those given,
// or (none given) those of the base it reads itself.
std::string choices_key(const nlohmann::ordered_json& snapshot, const nlohmann::ordered_json& enquadramentos);

}  // namespace quorvel::funding
