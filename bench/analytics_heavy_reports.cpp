// One user's heavy analytics reports against everybody else: one user of
// client A sends many reports of home visits at once (each a few seconds of
// PEC work) to the web program; meanwhile the health check and a light
// report of another client B are timed. Run twice: with the queue bounds off
// (every request admitted, as before they existed) and with the bounds of
// the analytics module. Aim: with the bounds, the health check and client
// B's report answer as on a quiet server, and the reports past the bound are
// refused at once in the busy text.
//
//   bench_analytics_heavy_reports [visits] [reports at once]
//
// Needs QUORVEL_TEST_PG_URI (a PostgreSQL server where it may create two
// throwaway databases).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "analytics/routes.hpp"
#include "auth/password_hash.hpp"
#include "common/text.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "entry/schema_plan.hpp"
#include "entry/web_app.hpp"
#include "installed_web.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "setup/install.hpp"
#include "support/client_tables.hpp"
#include "support/own_db.hpp"
#include "support/pec_schema.hpp"
#include "support/pg_test.hpp"
#include "support/synthetic_analytics.hpp"
#include "web/shell/app.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = quorvel::http;
namespace db = quorvel::db;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using json = nlohmann::ordered_json;

namespace {

struct Reply {
  int status = 0;
  std::string body;
  std::string cookie;  // the session cookie an answer set
  double ms = 0;
};

Reply ask(std::uint16_t port, const std::string& request) {
  Reply r;
  const auto started = Clock::now();
  try {
    asio::io_context ioc;
    beast::tcp_stream s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    asio::write(s, asio::buffer(request));
    beast::flat_buffer b;
    bhttp::response<bhttp::string_body> res;
    s.expires_after(std::chrono::seconds(300));
    bhttp::read(s, b, res);
    r.status = res.result_int();
    r.body = res.body();
    if (auto it = res.find(bhttp::field::set_cookie); it != res.end()) {
      const std::string set(it->value());
      r.cookie = set.substr(0, set.find(';'));
    }
  } catch (const std::exception&) {
    r.status = -1;
  }
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  return r;
}

std::string post(const std::string& target, const std::string& type, const std::string& body,
                 const std::string& cookie) {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         (cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n") + "Connection: close\r\n\r\n" + body;
}

std::string health() { return "GET /health-v2 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"; }

// The session cookie of a login.
std::string login(std::uint16_t port, const std::string& alias, const std::string& user) {
  const Reply r = ask(port, post("/login/new_login", "application/x-www-form-urlencoded",
                                      "cliente=" + alias + "&login=" + user + "&senha=senha123", ""));
  return r.cookie;
}

// The first column of a statement's one row, committed.
long long inserted(const std::string& sql, const db::Params& params) {
  long long id = 0;
  db::cursor(true, [&](db::Cursor& cur) { id = cur.execute(sql, params).fetchone()->begin()->get<long long>(); });
  return id;
}

long long add_client(const std::string& alias) {
  return inserted(
      "INSERT INTO public.cd_clientes (nome, alias, base, info, ativo, co_ibge, populacao_ibge) VALUES ($1, $1, $1,"
      " 'talvane', TRUE, '2611606', 1500) RETURNING id_cliente",
      {alias});
}

// A municipal administrator of the client with the analytics page.
void add_user(const std::string& login, long long client) {
  const long long id = inserted(
      "INSERT INTO public.cd_usuarios (id_perfil, nome, cpf, login, senha, responsavel, ativo) VALUES (3, $1,"
      " '12345678901', $1, $2, 'admin', TRUE) RETURNING id_usuario",
      {login, quorvel::auth::hash_password("senha123")});
  db::execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) VALUES ($1, $2)", {id, client});
  db::execute("INSERT INTO public.cd_usuario_page_access (id_usuario, id_cliente, page_key, active) VALUES ($1, $2,"
              " $3, TRUE)",
              {id, client, quorvel::common::page_key(quorvel::analytics::PAGINA)});
}

void point_at(const std::string& alias, const std::string& pec_db) {
  {
    db::SchemaMigrationScope scope;
    quorvel::testing::create_client_core_tables(alias);
  }
  quorvel::testing::point_integrador_at_database(alias, pec_db);
}

struct Figures {
  double alone_ms = 0;          // one heavy report on a quiet server
  double health_ms = 0;         // the health check while the reports run
  double other_ms = 0;          // client B's light report meanwhile
  int served = 0, busy = 0, failed = 0;
  double refused_max_ms = 0;    // the slowest refusal
  double wall_s = 0;            // until the last heavy report answered
};

bool busy_text(const std::string& body) {
  const json j = json::parse(body, nullptr, false);
  return j.is_object() && j.value("message", "") == quorvel::pec::MENSAGEM_OCUPADO;
}

bool served_report(const Reply& r) {
  const json j = json::parse(r.body, nullptr, false);
  return r.status == 200 && j.is_object() && j.value("status", false);
}

Figures run(std::uint16_t port, const std::string& heavy_cookie, const std::string& other_cookie, int at_once) {
  const std::string heavy = post("/painel/inteligencia/relatorio", "application/json",
                                 R"({"view":"visitas","start":"2024-01-01","end":"2024-03-31","catalog":false})",
                                 heavy_cookie);
  const std::string light = post("/painel/inteligencia/relatorio", "application/json",
                                 R"({"view":"atendimento","start":"2024-03-01","end":"2024-03-31","catalog":false})",
                                 other_cookie);
  Figures f;
  f.alone_ms = ask(port, heavy).ms;
  std::vector<Reply> replies(static_cast<std::size_t>(at_once));
  std::vector<std::thread> senders;
  const auto started = Clock::now();
  for (int i = 0; i < at_once; ++i)
    senders.emplace_back([&, i] { replies[static_cast<std::size_t>(i)] = ask(port, heavy); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  f.health_ms = ask(port, health()).ms;
  const Reply other = ask(port, light);
  f.other_ms = served_report(other) ? other.ms : -1;
  for (auto& t : senders) t.join();
  f.wall_s = std::chrono::duration<double>(Clock::now() - started).count();
  for (const auto& r : replies) {
    if (served_report(r)) {
      ++f.served;
    } else if (busy_text(r.body)) {
      ++f.busy;
      f.refused_max_ms = std::max(f.refused_max_ms, r.ms);
    } else {
      ++f.failed;
    }
  }
  return f;
}

void print(const char* label, const Figures& f) {
  std::printf("%-9s one report alone %.0f ms; during the burst: /health-v2 %.0f ms, client B's report %.0f ms;"
              " %d served, %d busy (slowest refusal %.0f ms), %d failed; burst over after %.1f s\n",
              label, f.alone_ms, f.health_ms, f.other_ms, f.served, f.busy, f.refused_max_ms, f.failed, f.wall_s);
}

}  // namespace

int main(int argc, char** argv) {
  const int visits = argc > 1 ? std::atoi(argv[1]) : 300000;
  const int at_once = argc > 2 ? std::atoi(argv[2]) : 64;
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_analytics_heavy_reports: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI\n");
    return 2;
  }
  (void)http::raise_open_file_limit();
  quorvel::testing::TempDir dir;
  quorvel::testing::ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "bench-secret");
  quorvel::testing::ScopedEnv mesh("QUORVEL_V2_IBGE_MALHA_URL", "http://127.0.0.1:9");
  auto own = std::make_unique<quorvel::testing::OwnDatabase>("qbenchheavy");
  bench_support::install_web_folder(dir, *own);

  auto pec = std::make_unique<quorvel::testing::TempDatabase>("qbenchheavypec");
  pec->exec(quorvel::testing::pec_reference_ddl());
  quorvel::testing::generate_analytics_visits(*pec, visits);
  add_user("pesado", add_client("cidadea"));
  add_user("outro", add_client("cidadeb"));
  point_at("cidadea", pec->name());
  point_at("cidadeb", pec->name());

  quorvel::entry::register_subsystems();
  http::ServeOptions options;
  options.host = "127.0.0.1";
  options.port = 0;
  options.access_log = false;
  http::Server server(quorvel::web::build_app({}), options);
  server.start();
  const std::uint16_t port = server.port();
  const std::string heavy_cookie = login(port, "cidadea", "pesado");
  const std::string other_cookie = login(port, "cidadeb", "outro");
  if (heavy_cookie.empty() || other_cookie.empty()) {
    std::fprintf(stderr, "bench_analytics_heavy_reports: a login failed\n");
    return 1;
  }
  std::printf("%d visits, %d reports at once from one user; quiet server: /health-v2 %.0f ms\n", visits, at_once,
              ask(port, health()).ms);

  {
    const quorvel::pec::detail::LimitesFixos unbounded_places(quorvel::pec::LimitesDaFila{1 << 20, 1 << 20});
    print("unbounded", run(port, heavy_cookie, other_cookie, at_once));
  }
  const Figures bounded = run(port, heavy_cookie, other_cookie, at_once);
  print("bounded", bounded);

  server.stop();
  quorvel::pec::fechar_tudo();
  pec.reset();
  db::fechar_pool();
  own.reset();
  benchmark::Shutdown();
  return 0;
}
