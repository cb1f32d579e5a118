/*
 * Sets up one client across two databases and drives the engine application in process, with no
 * socket between. The constructor writes the engine's tables, the client's record and the row that
 * links the PEC database, then builds the PEC schema; prepare_installed_schema() is an optional
 * later step that widens those same tables. Requests go through post_to(), which post() wraps with
 * a sink that gathers a streamed body into memory. What a request left behind is read back with
 * the scalar readers.
 */
#include "support/engine_world.hpp"

#include <chrono>
#include <ctime>

#include <libpq-fe.h>

#include <stdexcept>
#include <string>

#include "db/db.hpp"
#include "db/migrations/runner.hpp"
#include "db/summary_cache.hpp"
#include "entry/schema_plan.hpp"
#include "indicators/dispatch/dispatcher.hpp"
#include "indicators/engine/app.hpp"
#include "indicators/engine/schema.hpp"
#include "support/cleanups.hpp"
#include "support/synthetic_municipality.hpp"

namespace quorvel::testing {

namespace {

// Every call opens its own connection to `dbname`, so it sees only what others have committed. No
// row, NULL and an empty text all come back as "", and a caller cannot tell them apart.
std::string scalar(const std::string& dbname, const std::string& sql) {
  auto params = pg_params();
  params["dbname"] = dbname;
  db::Keywords kw(params.begin(), params.end());
  auto conn = db::Connection::open(kw);
  auto r = conn->exec(sql);
  conn->rollback();
  if (r.rows.empty()) return "";
  const auto& v = r.rows.front().begin().value();
  if (v.is_null()) return "";
  // A string is returned bare, since dump() would put quotes around it; other JSON values take
  // their JSON text, so 42 gives "42".
  return v.is_string() ? v.get<std::string>() : v.dump();
}

class StringWriter : public http::BodyWriter {
public:
  bool write(std::string_view chunk) override {
    out.append(chunk);
    return true;
  }
  bool open() const override { return true; }
  std::string out;
};

}  // namespace

EngineWorld::EngineWorld(const std::string& b, const std::string& co_ibge, bool pec_foreign_keys) : base(b) {
  {
    db::SchemaMigrationScope scope;
    auto c = db::connect();
    db::Cursor cur(*c);
    const std::string sfx = db::safe_base_suffix(base);
    indicators::ensure_update_control_table(cur);
    indicators::ensure_orvalis_geral_cache_table(cur);
    indicators::ensure_tarnel_360_cache_table(cur);
    indicators::ensure_tarnel_360_source_table(cur, sfx);
    indicators::ensure_orvalis_emulti_tables(cur, sfx);
    indicators::ensure_orvalis_bucal_tables(cur, sfx);
    // Committed before the next two calls, so that a connection other than this one finds the
    // tables and no lock of this transaction stands in its way.
    c->commit();
    db::ensure_summary_cache_schema();
    // The PEC pool meters its connections into this table every 30 s.
    db::detail::_prepare_esus_conexao_schema();
  }
  own.set_schema_version();
  // The client's record holds the base without its leading underscores while the table names keep
  // them: "_mun" is stored as "mun" but linked through rl_integrador_mun.
  std::string bare = base;
  while (!bare.empty() && bare.front() == '_') bare.erase(0, 1);
  own.exec("CREATE TABLE IF NOT EXISTS public.cd_clientes (base TEXT, nome TEXT, co_ibge TEXT NOT NULL DEFAULT '', "
           "populacao_ibge INTEGER NOT NULL DEFAULT 0)");
  own.exec("INSERT INTO public.cd_clientes (base, nome, co_ibge, populacao_ibge) VALUES ('" + bare +
           "', 'Municipio de teste', '" + co_ibge + "', 20000)");
  const auto p = pg_params();
  auto get = [&](const char* k, const char* d) {
    auto it = p.find(k);
    return it == p.end() ? std::string(d) : it->second;
  };
  own.exec("CREATE TABLE public.rl_integrador" + base +
           " (descricao TEXT, host TEXT, port INTEGER, sslmode TEXT, dbname TEXT, username TEXT, password TEXT, "
           "active BOOLEAN)");
  // The link reuses the test server's own host, port and user and changes only the database name,
  // so both databases must live on one server.
  own.exec("INSERT INTO public.rl_integrador" + base + " VALUES ('e-SUS APS', '" + get("host", "127.0.0.1") + "', " +
           get("port", "5432") + ", 'disable', '" + pec.name() + "', '" + get("user", "postgres") + "', '" +
           get("password", "") + "', TRUE)");
  create_synthetic_pec_schema(pec.name(), pec_foreign_keys);
}

void EngineWorld::prepare_installed_schema() const {
  own.exec("ALTER TABLE public.cd_clientes ADD COLUMN IF NOT EXISTS equipes_perfil TEXT, "
           "ADD COLUMN IF NOT EXISTS eap_equipes_20h TEXT");
  own.exec("ALTER TABLE public.rl_integrador" + base + " ADD COLUMN IF NOT EXISTS dt_ativacao DATE, "
           "ADD COLUMN IF NOT EXISTS access_token TEXT, ADD COLUMN IF NOT EXISTS scope TEXT, "
           "ADD COLUMN IF NOT EXISTS token_type TEXT, ADD COLUMN IF NOT EXISTS expires_in BIGINT, "
           "ADD COLUMN IF NOT EXISTS dt_token TIMESTAMPTZ");
  // Allows one connection per descricao; the constructor's single 'e-SUS APS' row already
  // satisfies it.
  own.exec("CREATE UNIQUE INDEX IF NOT EXISTS rl_integrador" + base + "_descricao ON public.rl_integrador" + base +
           " (descricao)");
  std::string bare = base;
  while (!bare.empty() && bare.front() == '_') bare.erase(0, 1);
  entry::use_schema_plan();
  db::SchemaMigrationScope scope;
  // The id is given by hand because the constructor's cd_clientes statement defines no id_cliente
  // column to read it from.
  db::detail::_prepare_client_schema({{"id_cliente", 2}, {"base", bare}, {"nome", "Municipio de teste"}, {"alias", bare}});
}

std::string EngineWorld::own_scalar(const std::string& sql) const { return scalar(own.name(), sql); }

std::string EngineWorld::load_taken_at(const std::string& painel, const std::string& report,
                                       const std::string& quad) const {
  // floor() comes before the cast because a cast to BIGINT rounds: 10:59:59.7 would become
  // 11:00:00 and show the wrong minute.
  const std::string epoch = own_scalar(
      "SELECT floor(extract(epoch FROM carga_iniciada_em))::BIGINT::TEXT FROM public.orvalis_360_controle "
      "WHERE painel = '" + painel + "' AND report = '" + report + "' AND quadrimestre = '" + quad + "'");
  // No matching row and a NULL time both end here; std::stoll would throw on an empty text.
  if (epoch.empty()) return "";
  const std::time_t seconds = std::stoll(epoch);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%H:%M de %d/%m/%Y", &local);
  return text;
}
std::string EngineWorld::pec_scalar(const std::string& sql) const { return scalar(pec.name(), sql); }

std::unique_ptr<http::Application> EngineWorld::app(const std::string& host_mode) const {
  indicators::EngineOptions options;
  options.db_vars = nlohmann::ordered_json::object();
  options.handler = indicators::orvalis360;
  return indicators::build_engine_app(host_mode, std::move(options));
}

EngineAnswer EngineWorld::post(const http::Application& app, const std::string& path,
                               const nlohmann::ordered_json& body, const http::Headers& headers) {
  StringWriter w;
  EngineAnswer a = post_to(app, path, body, w, headers);
  if (a.response.stream) a.text = std::move(w.out);
  return a;
}

EngineAnswer EngineWorld::post_to(const http::Application& app, const std::string& path,
                                  const nlohmann::ordered_json& body, http::BodyWriter& sink,
                                  const http::Headers& headers) {
  hold_while_stopping();
  http::Request r;
  r.method = "POST";
  r.target = path;
  // A JSON string is sent as its raw characters, without quotes, so a test can post a body that is
  // not valid JSON.
  r.body = body.is_string() ? body.get<std::string>() : body.dump();
  r.headers = headers;
  r.headers.add("content-type", "application/json");
  r.peer_address = "127.0.0.1";
  r.parse_target_and_cookies();
  EngineAnswer a;
  const auto t0 = std::chrono::steady_clock::now();
  a.response = app.handle(r);
  a.status = a.response.status;
  // A streamed body is produced only now, after handle() has returned, so the time measured has to
  // include this call.
  if (a.response.stream) a.response.stream(sink);
  a.handled_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!a.response.stream) {
    a.text = a.response.body;
    // Parsing without exceptions leaves `body` null when the answer is not JSON, with the raw
    // answer still in `text`.
    auto parsed = nlohmann::ordered_json::parse(a.text, nullptr, false);
    if (!parsed.is_discarded()) a.body = parsed;
  }
  return a;
}

}  // namespace quorvel::testing
