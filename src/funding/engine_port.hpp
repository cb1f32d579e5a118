#pragma once

// What the funding side needs of the indicator engine's overall (Geral)
// score and of the background funding-summary preparer, as two small ports.
// The program installs the real ones at start-up; until one is installed the
// accessor fails as an engine that cannot be loaded, and the funding rules
// answer as they do for that case.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "db/db.hpp"

namespace quorvel::funding {

using Json = nlohmann::ordered_json;

// The indicator engine's overall-score operations.
class OrvalisGeral {
public:
  virtual ~OrvalisGeral() = default;
  // The current rule version of the overall score.
  virtual int GERAL_REGRA_VERSAO() const = 0;
  // Builds (with force_rebuild, always) the overall payload of the client and
  // quadrimestre, stores it in orvalis_360_geral_cache under (base, quad) on
  // `cur` and returns it. Database and build errors reach the caller, which
  // commits.
  virtual Json get_orvalis_geral_dashboard_cached(db::Cursor& cur, const std::string& base, const std::string& quad,
                                                  bool force_rebuild, std::optional<long long> populacao_ibge) = 0;
  // The signature of the client's update controls of the quadrimestre, as the
  // engine stores it beside a payload built now with that population.
  virtual Json orvalis_geral_cache_signature(db::Cursor& cur, const std::string& base, const std::string& quad,
                                             long long populacao_ibge) = 0;
  // The stored row {payload, assinatura, updated_at} of exactly (base, quad), or none.
  virtual std::optional<db::Row> get_orvalis_geral_cache(db::Cursor& cur, const std::string& base,
                                                         const std::string& quad) = 0;
};

// The engine could not be had (none installed, or it failed to load).
class EngineUnavailable : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Installs the engine (nullptr removes it). Safe from any thread.
void install_orvalis(std::shared_ptr<OrvalisGeral> engine);
// The engine; throws EngineUnavailable when there is none.
std::shared_ptr<OrvalisGeral> _orvalis();

// The background funding-summary preparer's queue.
class FinanceCachePreparer {
public:
  virtual ~FinanceCachePreparer() = default;
  // Queues (base, period) for a rebuild; whether it was queued.
  virtual bool request_prepare(const Json& base, const Json& period) = 0;
};

void install_finance_cache_preparer(std::shared_ptr<FinanceCachePreparer> preparer);
// The preparer; throws EngineUnavailable when there is none.
std::shared_ptr<FinanceCachePreparer> finance_cache_preparer();

}  // namespace quorvel::funding
