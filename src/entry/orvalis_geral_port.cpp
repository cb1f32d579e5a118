/*
 * Adapts the indicator engine's overall-score functions to the interface the funding side calls.
 * Calls go straight through on the caller's cursor and the adapter keeps no state of its own, so
 * one shared instance serves the whole process. The dashboard read adds two things on the way: a
 * fresh request scope around the call and a number in place of an absent population.
 */
#include "entry/orvalis_geral_port.hpp"

#include <memory>

#include "funding/engine_port.hpp"
#include "indicators/engine/overall_cache.hpp"
#include "indicators/engine/request_state.hpp"
#include "indicators/overall/geral_dashboard.hpp"
#include "indicators/scores/overall_cache.hpp"

namespace quorvel::entry {

namespace {

class OrvalisGeralDoMotor : public funding::OrvalisGeral {
public:
  int GERAL_REGRA_VERSAO() const override { return indicators::GERAL_REGRA_VERSAO; }

  funding::Json get_orvalis_geral_dashboard_cached(db::Cursor& cur, const std::string& base, const std::string& quad,
                                                   bool force_rebuild,
                                                   std::optional<long long> populacao_ibge) override {
    // The funding refresh stands for the whole municipality: no team scope
    // and no load snapshot of whatever request runs on this thread.
    indicators::RequestScope scope;
    // An absent population goes on as the JSON number 0, so the engine gets a number either way:
    // nullopt becomes 0 and 52000 stays 52000. The scope above has to live until this call
    // returns.
    return indicators::get_orvalis_geral_dashboard_cached(cur, base, quad, force_rebuild,
                                                          populacao_ibge ? funding::Json(*populacao_ibge)
                                                                         : funding::Json(0));
  }

  funding::Json orvalis_geral_cache_signature(db::Cursor& cur, const std::string& base, const std::string& quad,
                                              long long populacao_ibge) override {
    return indicators::orvalis_geral_cache_signature(cur, base, quad, populacao_ibge);
  }

  std::optional<db::Row> get_orvalis_geral_cache(db::Cursor& cur, const std::string& base,
                                                 const std::string& quad) override {
    return indicators::get_orvalis_geral_cache(cur, base, quad);
  }
};

}  // namespace

void install_orvalis_geral() { funding::install_orvalis(std::make_shared<OrvalisGeralDoMotor>()); }

}  // namespace quorvel::entry
