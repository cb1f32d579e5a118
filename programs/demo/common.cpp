/*
 * Gives the demo's steps their shared ground: a direct libpq connection to the cluster, the facts
 * recorded about the demo PEC database, the reader role's grants and the administrator they act
 * as. Cluster takes its parameters from testing::pg_params() and closes its connection when it
 * goes out of scope, so the functions here open one per call. administrator_context goes through
 * the db module instead. Failures travel as std::runtime_error, while an absent PEC stamp is an
 * empty optional that the caller judges.
 */
#include "demo/demo.hpp"

#include <libpq-fe.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "auth/session_context.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "support/pg_test.hpp"

namespace quorvel::demo {

// Progress goes to stderr, which leaves stdout to the login and password lines that run_client
// prints at the end.
void say(const std::string& line) { std::cerr << "quorvel-demo: " << line << std::endl; }

struct Cluster::Conn {
  PGconn* pg = nullptr;
};

Cluster::Cluster(const std::string& dbname) : conn_(new Conn) {
  auto params = testing::pg_params();
  params["dbname"] = dbname;
  params["application_name"] = "quorvel-demo";
  // These arrays only point into params, so params must stay alive and unchanged until the connect
  // call returns; libpq finds their end by the null entries.
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn_->pg = PQconnectdbParams(keys.data(), values.data(), 0);
  if (PQstatus(conn_->pg) != CONNECTION_OK) {
    // The message is copied before PQfinish frees its buffer. The destructor does not run when a
    // constructor throws, so both the connection and conn_ are released here.
    const std::string message = PQerrorMessage(conn_->pg);
    PQfinish(conn_->pg);
    delete conn_;
    throw std::runtime_error("sem conexão com o cluster local: " + message);
  }
  // IF EXISTS and IF NOT EXISTS notices say nothing the steps do not say.
  PQsetNoticeProcessor(conn_->pg, [](void*, const char*) {}, nullptr);
}

Cluster::~Cluster() {
  PQfinish(conn_->pg);
  delete conn_;
}

// Values are bound as text and the server infers their types. A SQL NULL comes back as an empty
// optional, distinct from an empty string, and a command that returns no rows gives an empty
// vector.
std::vector<std::vector<std::optional<std::string>>> Cluster::query(const std::string& sql,
                                                                    const std::vector<std::string>& values) {
  std::vector<const char*> bound;
  for (const auto& v : values) bound.push_back(v.c_str());
  PGresult* r = PQexecParams(conn_->pg, sql.c_str(), static_cast<int>(bound.size()), nullptr,
                             bound.empty() ? nullptr : bound.data(), nullptr, nullptr, 0);
  const auto status = PQresultStatus(r);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const std::string message = PQresultErrorMessage(r);
    PQclear(r);
    throw std::runtime_error(message);
  }
  std::vector<std::vector<std::optional<std::string>>> rows;
  for (int i = 0; i < PQntuples(r); ++i) {
    auto& row = rows.emplace_back();
    for (int j = 0; j < PQnfields(r); ++j) {
      if (PQgetisnull(r, i, j)) row.emplace_back();
      else row.emplace_back(PQgetvalue(r, i, j));
    }
  }
  PQclear(r);
  return rows;
}

// The result already carries its quotes. set_reader_role needs it because CREATE ROLE and ALTER
// ROLE take no bound parameters.
std::string Cluster::literal(const std::string& text) {
  char* quoted = PQescapeLiteral(conn_->pg, text.c_str(), text.size());
  if (!quoted) throw std::runtime_error(PQerrorMessage(conn_->pg));
  std::string out = quoted;
  PQfreemem(quoted);
  return out;
}

std::string Cluster::identifier(const std::string& name) {
  char* quoted = PQescapeIdentifier(conn_->pg, name.c_str(), name.size());
  if (!quoted) throw std::runtime_error(PQerrorMessage(conn_->pg));
  std::string out = quoted;
  PQfreemem(quoted);
  return out;
}

// The verifier is computed on the client, so the statement that sets the password never carries
// its plain text.
std::string Cluster::scram_verifier(const std::string& role, const std::string& password) {
  char* verifier = PQencryptPasswordConn(conn_->pg, password.c_str(), role.c_str(), "scram-sha-256");
  if (!verifier) throw std::runtime_error(PQerrorMessage(conn_->pg));
  std::string out = verifier;
  PQfreemem(verifier);
  return out;
}

std::string Cluster::host() {
  auto params = testing::pg_params();
  return params.count("host") ? params["host"] : "127.0.0.1";
}

int Cluster::port() {
  auto params = testing::pg_params();
  return params.count("port") ? std::stoi(params["port"]) : 5432;
}

long requested_pessoas() {
  const char* raw = std::getenv("QUORVEL_DEMO_PESSOAS");
  if (!raw || !*raw) return DEFAULT_PESSOAS;
  const auto n = common::whole_number(json(std::string(raw)));
  // Both bounds are accepted: 200 passes, 199 throws, and so does text that is not a whole number.
  // Unset or empty has already returned the default.
  if (!n || *n < 200 || *n > 1000000) throw std::runtime_error("QUORVEL_DEMO_PESSOAS deve ser um número de 200 a 1000000.");
  return static_cast<long>(*n);
}

// The stamp is the database's own comment: the prefix "quorvel-demo " followed by a JSON object. A
// missing database, no comment, another prefix or malformed JSON all give an empty optional.
std::optional<PecStamp> pec_stamp() {
  Cluster cluster;
  const auto rows = cluster.query(
      "SELECT shobj_description(oid, 'pg_database') FROM pg_database WHERE datname = $1", {PEC_DATABASE});
  if (rows.empty() || !rows[0][0]) return std::nullopt;
  const std::string comment = *rows[0][0];
  const std::string head = "quorvel-demo ";
  if (comment.rfind(head, 0) != 0) return std::nullopt;
  const json stamp = json::parse(comment.substr(head.size()), nullptr, false);
  if (!stamp.is_object()) return std::nullopt;
  PecStamp out;
  out.ultimo_dia = stamp.value("ultimo_dia", "");
  out.gerado_em = stamp.value("gerado_em", "");
  out.pessoas = stamp.value("pessoas", 0L);
  out.co_ibge = stamp.value("co_ibge", "");
  // Only the two dates are required; a stamp without pessoas or co_ibge still passes, with 0 and
  // an empty string.
  if (out.ultimo_dia.empty() || out.gerado_em.empty()) return std::nullopt;
  return out;
}

void grant_reader(const std::string& dbname) {
  Cluster cluster;
  // Without the role there is nothing to grant. ensure_connection therefore calls this again after
  // set_reader_role, which may just have created it.
  if (cluster.query("SELECT 1 FROM pg_roles WHERE rolname = $1", {READER_ROLE}).empty()) return;
  const std::string role = cluster.identifier(READER_ROLE);
  const std::string db = cluster.identifier(dbname);
  cluster.exec("REVOKE ALL ON DATABASE " + db + " FROM PUBLIC");
  cluster.exec("GRANT CONNECT ON DATABASE " + db + " TO " + role);
  // Schema and table grants act only inside the connected database, hence a second connection. The
  // SELECT grant covers the tables that exist now; tables created later need another call.
  Cluster pec(dbname);
  pec.exec("REVOKE ALL ON SCHEMA public FROM PUBLIC");
  pec.exec("GRANT USAGE ON SCHEMA public TO " + role);
  pec.exec("GRANT SELECT ON ALL TABLES IN SCHEMA public TO " + role);
}

// Picks the active administrator with the lowest id and, among that user's active clients, the
// lowest client id, so repeated runs act as the same user while the data stays the same. The
// loaded context must still have access level 1.
json administrator_context() {
  const auto admin = db::fetch_one(
      "SELECT u.login, u.id_perfil, c.alias FROM public.cd_usuarios u"
      " JOIN public.lt_perfil p ON p.id_perfil = u.id_perfil"
      " JOIN public.cd_usuario_clientes uc ON uc.id_usuario = u.id_usuario"
      " JOIN public.cd_clientes c ON c.id_cliente = uc.id_cliente"
      " WHERE p.tipo = 'admin' AND u.ativo AND c.ativo ORDER BY u.id_usuario, c.id_cliente LIMIT 1");
  if (!admin) throw std::runtime_error("a instalação ainda não tem administrador: termine a instalação primeiro.");
  json payload{{"login", (*admin)["login"]}, {"id_perfil", (*admin)["id_perfil"]}, {"alias", (*admin)["alias"]}};
  auto context = auth::load_profile_context(payload);
  if (!context || auth::access_level(*context) != 1) throw std::runtime_error("administrador da instalação indisponível.");
  return *context;
}

}  // namespace quorvel::demo
