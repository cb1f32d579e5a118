// Shared fixture of the funding tests: an own database installed and migrated
// as in an installation, clients in cd_clientes, overall-cache rows written as
// the engine writes them, and an engine and a preparer that record what the
// funding side asks of them.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/installation.hpp"
#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "entry/schema_plan.hpp"
#include "funding/engine_port.hpp"
#include "setup/install.hpp"
#include "support/own_db.hpp"

namespace quorvel::testing {

using Json = nlohmann::ordered_json;

// Builds {"regra_versao": 10, "equipes": equipes(base, quad), "construido": n}
// (or what `publish` gives, with those members added) and stores it with the
// signature of the moment (or throws `failure` when set). `hold`, when set, runs inside
// the build, before the store.
class FakeOrvalis : public funding::OrvalisGeral {
public:
  int GERAL_REGRA_VERSAO() const override { return 10; }
  // Every call builds: the stored row is never consulted, and `force_rebuild` is only recorded.
  // The order is record, hold, fail, build, store, so a build that is held or that throws already
  // shows in taken().
  Json get_orvalis_geral_dashboard_cached(db::Cursor& cur, const std::string& base, const std::string& quad,
                                          bool force_rebuild, std::optional<long long> populacao) override {
    {
      std::lock_guard<std::mutex> g(m);
      // An absent population is recorded as -1, which keeps it apart from a real 0; the signature
      // callback below receives 0 in both cases.
      builds.push_back({base, quad, populacao.value_or(-1), force_rebuild});
    }
    // Runs with the mutex released, so while one build is held here a test can call taken() and
    // other builds can record themselves.
    if (hold) hold();
    if (!failure.empty()) throw std::runtime_error(failure);
    Json payload = publish ? publish(cur, base, quad) : Json::object();
    // Written after `publish`, so it replaces any regra_versao that callback returned. Equipes
    // work the other way round: when the payload already has them, the `equipes` callback is not
    // called.
    payload["regra_versao"] = 10;
    if (!payload.contains("equipes")) payload["equipes"] = equipes ? equipes(cur, base, quad) : Json::array();
    // Counts all builds recorded so far, this one and failed ones included: if the first call
    // throws and the second succeeds, the second stores 2. taken() locks the mutex itself, so it
    // must not be held here.
    payload["construido"] = static_cast<int>(taken().size());
    const Json assinatura = signature ? signature(base, quad, populacao.value_or(0)) : Json::object();
    // Written through the caller's cursor and not committed here, so other connections see the row
    // only once the caller's transaction commits.
    cur.execute(
        "INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload, assinatura, updated_at)"
        " VALUES ($1, $2, $3::jsonb, $4::jsonb, NOW()) ON CONFLICT (base, quadrimestre)"
        " DO UPDATE SET payload = EXCLUDED.payload, assinatura = EXCLUDED.assinatura, updated_at = NOW()",
        {base, quad, db::json_param(payload), db::json_param(assinatura)});
    return payload;
  }
  // `signature` when set; otherwise the one stored with the row (under either
  // base form): nothing was loaded since.
  Json orvalis_geral_cache_signature(db::Cursor& cur, const std::string& base, const std::string& quad,
                                     long long populacao) override {
    if (signature) return signature(base, quad, populacao);
    // Asked for "_mun", this finds a row stored as "_mun" or "mun" and takes the newer; asked for
    // "mun", it finds only "mun". With no row the answer is an empty object.
    cur.execute(
        "SELECT assinatura FROM public.orvalis_360_geral_cache WHERE base IN ($1, ltrim($1, '_'))"
        " AND quadrimestre = $2 ORDER BY updated_at DESC LIMIT 1",
        {base, quad});
    const auto row = cur.fetchone();
    return row ? (*row)["assinatura"] : Json::object();
  }
  std::optional<db::Row> get_orvalis_geral_cache(db::Cursor& cur, const std::string& base,
                                                 const std::string& quad) override {
    // Matches the base exactly as given, unlike the signature lookup above: a row stored as "mun"
    // is not found for "_mun".
    cur.execute(
        "SELECT payload, assinatura, updated_at FROM public.orvalis_360_geral_cache"
        " WHERE base = $1 AND quadrimestre = $2 LIMIT 1",
        {base, quad});
    return cur.fetchone();
  }

  struct Build {
    std::string base, quad;
    long long populacao;
    bool force;
  };
  // Returns a copy made under the lock, so the caller can go through it while other threads add
  // builds.
  std::vector<Build> taken() {
    std::lock_guard<std::mutex> g(m);
    return builds;
  }

  std::function<Json(db::Cursor&, const std::string&, const std::string&)> equipes;
  // The whole payload of a publication (regra_versao and construido are added).
  std::function<Json(db::Cursor&, const std::string&, const std::string&)> publish;
  std::function<void()> hold;
  std::function<Json(const std::string&, const std::string&, long long)> signature;
  // An empty text means that builds succeed; otherwise it becomes the message of the
  // std::runtime_error, thrown before anything is stored.
  std::string failure;

private:
  std::mutex m;
  std::vector<Build> builds;
};

class FakePreparer : public funding::FinanceCachePreparer {
public:
  // Accepts every request and prepares nothing. Both values must be JSON strings, as
  // get<std::string>() throws on another type, null included.
  bool request_prepare(const Json& base, const Json& period) override {
    std::lock_guard<std::mutex> g(m);
    asked.emplace_back(base.get<std::string>(), period.get<std::string>());
    return true;
  }
  // Hands over the requests and empties the list, so a second call returns only what was asked
  // since the first.
  std::vector<std::pair<std::string, std::string>> take() {
    std::lock_guard<std::mutex> g(m);
    auto out = std::move(asked);
    asked.clear();
    return out;
  }

private:
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> asked;
};

// One database serves the whole suite, while the engine and the preparer are new for each test, so
// their records start empty.
class FundingDb : public ::testing::Test {
protected:
  static inline OwnDatabase* own = nullptr;

  static void SetUpTestSuite() {
    own = new OwnDatabase("qfin");
    setup::_install_schema(config::database_kwargs(), setup::Administrador{"Admin", "", "segredo1", "segredo1"});
    quorvel::entry::use_schema_plan();
    db::run_schema_migrations();
  }
  static void TearDownTestSuite() {
    // Both fakes are uninstalled before the database is dropped, so the funding side no longer
    // holds an engine that works on it.
    funding::install_orvalis(nullptr);
    funding::install_finance_cache_preparer(nullptr);
    delete own;
    own = nullptr;
  }
  void SetUp() override {
    // Clears what a test may have left in these tables. Rows of cd_clientes are not removed, so a
    // client added by one test is still there for the next ones of the suite.
    own->exec(
        "DELETE FROM public.orvalis_360_geral_cache; DELETE FROM public.orvalis_360_equipe_enquadramento;"
        " DELETE FROM public.orvalis_360_valor_referencia; DELETE FROM public.orvalis_360_suspensao;"
        " DELETE FROM public.quorvel_cargas_config WHERE config_key LIKE 'financiamento_nao_calcular:%';");
    engine = std::make_shared<FakeOrvalis>();
    preparer = std::make_shared<FakePreparer>();
    funding::install_orvalis(engine);
    funding::install_finance_cache_preparer(preparer);
  }
  void TearDown() override {
    funding::install_orvalis(nullptr);
    funding::install_finance_cache_preparer(nullptr);
  }

  // Safe to repeat for a base: a second call replaces its IBGE code and population and keeps the
  // row. The base doubles as the name, so "mun" gets the alias "alias_mun".
  static void cliente(const std::string& base, const std::string& co_ibge = "", int populacao = 0) {
    db::execute(
        "INSERT INTO public.cd_clientes (nome, alias, base, co_ibge, populacao_ibge) VALUES ($1, $2, $1, $3, $4)"
        " ON CONFLICT (base) DO UPDATE SET co_ibge = EXCLUDED.co_ibge, populacao_ibge = EXCLUDED.populacao_ibge",
        {base, "alias_" + base, co_ibge, populacao});
  }
  // One overall-cache row as the engine stores it.
  static void geral(const std::string& base, const std::string& quad, const Json& payload,
                    const std::string& updated_at, const Json& assinatura = Json::object()) {
    // The caller chooses updated_at, where the fake engine writes NOW(), so a test can give a row
    // any age; storing the same base and quadrimestre again replaces the row, its time included.
    db::execute(
        "INSERT INTO public.orvalis_360_geral_cache (base, quadrimestre, payload, assinatura, updated_at)"
        " VALUES ($1, $2, $3::jsonb, $4::jsonb, $5::timestamptz) ON CONFLICT (base, quadrimestre)"
        " DO UPDATE SET payload = EXCLUDED.payload, assinatura = EXCLUDED.assinatura, updated_at = EXCLUDED.updated_at",
        {base, quad, db::json_param(payload), db::json_param(assinatura), updated_at});
  }
  static Json stored(const std::string& base, const std::string& quad) {
    auto row = db::fetch_one(
        "SELECT payload FROM public.orvalis_360_geral_cache WHERE base = $1 AND quadrimestre = $2", {base, quad});
    // A missing row gives JSON null, which differs from a stored empty payload, {}.
    return row ? (*row)["payload"] : Json(nullptr);
  }

  std::shared_ptr<FakeOrvalis> engine;
  std::shared_ptr<FakePreparer> preparer;
};

}  // namespace quorvel::testing
