/*
 * Decides whether a stored overall payload still holds and rebuilds it when it does not. A cheap
 * check without the lock comes first; only a row that fails it goes to the rebuild, which repeats
 * the check under the client's lock before building. The remaining functions compare rule versions
 * already recorded in a snapshot, look for a successful load, or pass work to the background
 * preparer, without building anything themselves.
 */
#include "funding/freshness.hpp"

#include <exception>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "db/db.hpp"
#include "funding/base_forms.hpp"
#include "funding/engine_port.hpp"
#include "indicators/scores/overall_cache.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"

namespace quorvel::funding {

namespace {

auto channel() { return log::channel("app.financiamento_service"); }

// A member that may be stored as JSON text, decoded; missing or empty gives {}.
Json decoded(const Json& row, const char* member) {
  const auto it = row.find(member);
  if (it == row.end() || json::is_missing(*it)) return Json::object();
  if (it->is_string()) return quorvel::json::parse_or_throw(it->get<std::string>());
  return *it;
}

// A version stored as text never matches: with engine version 7, the number 7 is current, while
// "7" and 6 are not.
bool current(const Json& payload, int version) {
  if (!payload.is_object()) return false;
  const auto it = payload.find("regra_versao");
  return it != payload.end() && it->is_number_integer() && it->get<long long>() == version;
}

bool has_teams(const Json& snapshot) {
  const Json payload = snapshot.is_object() && snapshot.contains("payload") && snapshot["payload"].is_object()
                           ? snapshot["payload"]
                           : Json::object();
  return !json::is_missing(payload, "equipes");
}

// The population a payload was built with; a signature without it takes the
// client's registered population.
long long population_of(db::Cursor& cur, const Json& row, const std::string& base) {
  // Zero in the signature counts as no population and falls through to the client's registered
  // one; a client that is not found gives 0. A value that is not a whole number throws, which
  // _finance_refresh_geral_cache turns into its error mark.
  const Json signature = decoded(row, "assinatura");
  long long population = 0;
  if (signature.is_object() && !json::is_missing(signature, "_populacao_ibge")) {
    const auto whole = common::whole_number(signature["_populacao_ibge"]);
    if (!whole) throw std::invalid_argument("população inválida na assinatura");
    population = *whole;
  }
  if (population != 0) return population;
  cur.execute("SELECT populacao_ibge FROM public.cd_clientes WHERE base = $1 LIMIT 1",
              {without_leading_underscores(base)});
  const auto client = cur.fetchone();
  if (!client) return 0;
  return common::whole_number((*client)["populacao_ibge"]).value_or(0);
}

// Whether the row's stored signature is the one of the client's update
// controls now: a report loaded, truncated or reloaded since the payload was
// built makes it another.
bool signed_now(OrvalisGeral& engine, db::Cursor& cur, const std::string& base, const std::string& period,
                const Json& row) {
  // The population goes into the new signature too, so it has to be the one the row was built
  // with; another number could make an unchanged row look stale.
  const Json now = engine.orvalis_geral_cache_signature(cur, base, period, population_of(cur, row, base));
  return indicators::orvalis_geral_cache_signature_matches(decoded(row, "assinatura"), now);
}

// The rebuild on its own connection; answers the copy of `row` to return.
Json rebuild(OrvalisGeral& engine, const std::string& base, const std::string& period, const Json& row) {
  auto conn = db::connect();
  Json out = row;
  try {
    db::Cursor cur(*conn);
    // Has to come before the stored row is read, otherwise two requests could both find it stale
    // and both build. The lock belongs to the transaction, so the commit releases it and no unlock
    // call is needed.
    cur.execute("SELECT pg_advisory_xact_lock($1, $2)",
                {SUSPENSAO_LOCK_CLASS, client_lock_key(without_leading_underscores(base))});
    auto stored = engine.get_orvalis_geral_cache(cur, base, period);
    Json payload = stored ? decoded(*stored, "payload") : Json::object();
    // The order matters: without a stored row there is nothing to check, and the signature is
    // computed only when the rule version already matches.
    if (!stored || !current(payload, engine.GERAL_REGRA_VERSAO()) || !signed_now(engine, cur, base, period, *stored)) {
      payload = engine.get_orvalis_geral_dashboard_cached(cur, base, period, true, population_of(cur, row, base));
      // The build returns just the payload, so the row is read again for its new updated_at.
      stored = engine.get_orvalis_geral_cache(cur, base, period);
    }
    conn->commit();
    out["payload"] = payload;
    if (stored && stored->contains("updated_at") && !(*stored)["updated_at"].is_null())
      out["updated_at"] = (*stored)["updated_at"];
  } catch (...) {
    // Closing without a commit drops whatever the build wrote and frees the lock; the caller logs
    // the error.
    conn->close();
    throw;
  }
  conn->close();
  return out;
}

}  // namespace

bool _finance_geral_signed_now(OrvalisGeral& engine, const std::string& base, const std::string& period,
                               const Json& row) {
  bool same = false;
  db::cursor([&](db::Cursor& cur) { same = signed_now(engine, cur, base, period, row); });
  return same;
}

Json _finance_refresh_geral_cache(const Json& base, const Json& row) {
  const std::string period =
      row.is_object() && row.contains("quadrimestre") ? common::to_text(row["quadrimestre"]) : std::string();
  if (period.empty()) return row;
  const std::string suffix = common::to_text(base);
  try {
    const auto engine = _orvalis();
    const Json payload = decoded(row, "payload");
    // The version is compared first, so a row from an older rule goes straight to the rebuild
    // without a signature query.
    if (current(payload, engine->GERAL_REGRA_VERSAO()) && _finance_geral_signed_now(*engine, suffix, period, row)) {
      Json out = row;
      out["payload"] = payload;
      return out;
    }
    return rebuild(*engine, suffix, period, row);
  } catch (const std::exception& e) {
    log::error_with_trace(*channel(), e, "Financiamento: não foi possível recompor o Geral local de {} ({}).",
                          log::safe(suffix), log::safe(period));
  } catch (...) {
    // Catches what is not a std::exception, so that nothing thrown here reaches the funding
    // request.
    channel()->error("Financiamento: não foi possível recompor o Geral local de {} ({}).", log::safe(suffix),
                     log::safe(period));
  }
  // Starts again from the row as received, so the caller keeps the old payload, still undecoded,
  // beside the error mark.
  Json out = row;
  out["geral_refresh_error"] = true;
  return out;
}

bool _finance_period_loaded(const std::string& base, const std::string& period) {
  // For "_a1b2" the query accepts both "_a1b2" and "a1b2".
  return db::fetch_one(
             "SELECT 1 FROM public.orvalis_360_controle WHERE base IN ($1, $2) AND quadrimestre = $3"
             " AND status = 'success' LIMIT 1",
             {base, without_leading_underscores(base), period})
      .has_value();
}

bool _finance_cache_refresh_pending(const Json& snapshot) {
  if (!has_teams(snapshot)) return false;
  int version = 0;
  try {
    version = _orvalis()->GERAL_REGRA_VERSAO();
  } catch (...) {
    // Without an engine the version cannot be confirmed, so the refresh counts as pending;
    // finance_geral_desatualizado answers the opposite in this case.
    return true;
  }
  // The payload's own version is used only when the snapshot lacks the regra_versao_geral key; a
  // null there does not fall back and counts as pending. has_teams has already ensured that
  // payload is an object.
  const Json recorded = snapshot.contains("regra_versao_geral") ? snapshot["regra_versao_geral"]
                                                                : snapshot["payload"].value("regra_versao", Json());
  return !(recorded.is_number_integer() && recorded.get<long long>() == version);
}

bool finance_geral_desatualizado(const Json& snapshot) {
  if (!has_teams(snapshot)) return false;
  int version = 0;
  try {
    version = _orvalis()->GERAL_REGRA_VERSAO();
  } catch (...) {
    return false;
  }
  // There is no fallback to the payload here. With engine version 7, a payload at 7 and no
  // regra_versao_geral, this function says outdated while _finance_cache_refresh_pending says
  // nothing is pending.
  const Json recorded = snapshot.value("regra_versao_geral", Json());
  return !(recorded.is_number_integer() && recorded.get<long long>() == version);
}

void _request_finance_cache_prepare(const Json& base, const Json& period) {
  if (json::is_missing(base) || json::is_missing(period)) return;
  try {
    // Throws when no preparer is installed. The request is then dropped with a debug line, and
    // whether it was queued is not passed on.
    finance_cache_preparer()->request_prepare(base, period);
  } catch (const std::exception& e) {
    log::failure(*channel(), spdlog::level::debug, e, "Financiamento: preparo de cache indisponível.");
  } catch (...) {
    channel()->debug("Financiamento: preparo de cache indisponível.");
  }
}

}  // namespace quorvel::funding
