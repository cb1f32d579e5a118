// Heavy analytics reports against everybody else, through the web program
// in this process and its 32 workers. Each step is run twice: with the
// bounds off (every request admitted, as before they existed) and with them.
//
// 1. One user of client A sends many reports of home visits at once (each a
//    few seconds of PEC work); meanwhile the health check and a light report
//    of another client B are timed. Aim: with the bounds, both answer as on a
//    quiet server, and the reports past the bound are refused at once in the
//    busy text.
// 2. Eight clients, two users each, keep as many reports of a week's visits
//    going as their queue admits, each sender asking again as soon as it is answered
//    (a moment later when refused); meanwhile the health check and a municipal user's home page
//    are timed, eight staff of the ninth client sign in at the same instant
//    from one address (a health unit's), and the ninth client asks for a
//    light report one at a time. Aim: the health check and the home page
//    within 3 s of their quiet time; the eight let in within 10 s; the ninth
//    client served with its data in at least 95% of its tries, each within
//    3 s; every busy client served at least once.
// 3. A slow PEC (a session holds a lock on the tables the citizens' units and
//    the TV panel read): citizens from many addresses ask for the units of a
//    service and TV screens poll their data, all at once; meanwhile the
//    health check, the login page and the global administrator's home page
//    are timed, and the eight staff sign in at once again. Aim: each within
//    3 s of its quiet time, the eight let in within 10 s, and the citizens
//    and screens past their bound answered at once.
//
// Every user signs in through the sign-in form, one after another but for
// the eight staff; a sign-in refused or failed is a failure. A report
// neither served with its data nor refused in the busy text, a bystander not
// answered (or a signed-in page answered as a stranger's), an anonymous
// request neither served with its data nor refused in its route's words (the
// busy texts; a TV poll whose PEC cannot answer also in its own "Não foi
// possível atualizar agora..."), one never answered, or a sign-in that fails
// makes the exit status non-zero; a missed aim is only printed.
//
//   bench_analytics_heavy_reports [visits] [reports at once] [anonymous at once]
//
// In the smallest form (QUORVEL_BENCH_SMOKE) the churn of step 2 and the
// lock of step 3 last 2 s instead of 20 s.
//
// Needs QUORVEL_TEST_PG_URI (a PostgreSQL server where it may create two
// throwaway databases).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <libpq-fe.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "analytics/routes.hpp"
#include "analytics/service.hpp"
#include "bench_support.hpp"
#include "booking/basics.hpp"
#include "auth/password_hash.hpp"
#include "common/text.hpp"
#include "config/installation.hpp"
#include "db/db.hpp"
#include "db/identifiers.hpp"
#include "entry/schema_plan.hpp"
#include "entry/web_app.hpp"
#include "heavy_report_answers.hpp"
#include "installed_web.hpp"
#include "pec/pool.hpp"
#include "pec/request_queue.hpp"
#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "public_portal/sessions.hpp"
#include "realtime/tv.hpp"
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

using heavy_reports::busy_text;
using heavy_reports::crowd_failure;
using heavy_reports::failure_of;
using heavy_reports::Reply;
using heavy_reports::served_report;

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
    r.location = std::string(res[bhttp::field::location]);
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

// The cookies of a municipal user signed in (empty, the failure reported,
// when the sign-in failed).
std::string login(std::uint16_t port, const std::string& alias, const std::string& user) {
  const auto session = bench_support::sign_in(port, alias, user, "senha123");
  return session ? session->cookie() : std::string();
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
  std::string other_failed;     // why client B's report failed ("" when it did not)
  std::string alone_failed;     // why the report on a quiet server was not served
  int served = 0, busy = 0, failed = 0;
  double refused_max_ms = 0;    // the slowest refusal
  double wall_s = 0;            // until the last heavy report answered
  std::string first_failure;    // why the first failed report failed
};

Figures run(std::uint16_t port, const std::string& heavy_cookie, const std::string& other_cookie, int at_once) {
  const std::string heavy = post("/painel/inteligencia/relatorio", "application/json",
                                 R"({"view":"visitas","start":"2024-01-01","end":"2024-03-31","catalog":false})",
                                 heavy_cookie);
  const std::string light = post("/painel/inteligencia/relatorio", "application/json",
                                 R"({"view":"atendimento","start":"2024-03-01","end":"2024-03-31","catalog":false})",
                                 other_cookie);
  Figures f;
  const Reply alone = ask(port, heavy);
  f.alone_ms = alone.ms;
  f.alone_failed = served_report(alone) ? "" : failure_of(alone, true, true) + (busy_text(alone.body) ? " (busy)" : "");
  std::vector<Reply> replies(static_cast<std::size_t>(at_once));
  std::vector<std::thread> senders;
  const auto started = Clock::now();
  for (int i = 0; i < at_once; ++i)
    senders.emplace_back([&, i] { replies[static_cast<std::size_t>(i)] = ask(port, heavy); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const Reply checked = ask(port, health());
  f.health_ms = checked.status == 200 ? checked.ms : -1;
  const Reply other = ask(port, light);
  f.other_ms = served_report(other) ? other.ms : -1;
  f.other_failed = failure_of(other, true, true);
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
      if (f.first_failure.empty()) f.first_failure = failure_of(r, true, true);
    }
  }
  return f;
}

void print(const char* label, const Figures& f) {
  std::printf("%-9s one report alone %.0f ms; during the burst: /health-v2 %.0f ms, client B's report %.0f ms;"
              " %d served, %d busy (slowest refusal %.0f ms), %d failed; burst over after %.1f s\n",
              label, f.alone_ms, f.health_ms, f.other_ms, f.served, f.busy, f.refused_max_ms, f.failed, f.wall_s);
  if (f.failed)
    bench_support::fail("%s: %d heavy reports failed (the first %s)", label, f.failed, f.first_failure.c_str());
  if (!f.other_failed.empty()) bench_support::fail("%s: client B's report failed: %s", label, f.other_failed.c_str());
  if (!f.alone_failed.empty())
    bench_support::fail("%s: the report on a quiet server was not served: %s", label, f.alone_failed.c_str());
  if (f.health_ms < 0) bench_support::fail("%s: the health check failed during the burst", label);
}

std::string get(const std::string& target, const std::string& cookie, const std::string& fields = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         (cookie.empty() ? std::string() : "Cookie: " + cookie + "\r\n") + fields + "Connection: close\r\n\r\n";
}

// A report of a few hundred milliseconds: a client sending these again and
// again holds no place for a moment between two of them.
std::string medium_report(const std::string& cookie) {
  return post("/painel/inteligencia/relatorio", "application/json",
              R"({"view":"visitas","start":"2024-03-01","end":"2024-03-07","catalog":false})", cookie);
}

std::string light_report(const std::string& cookie) {
  return post("/painel/inteligencia/relatorio", "application/json",
              R"({"view":"atendimento","start":"2024-03-01","end":"2024-03-31","catalog":false})", cookie);
}

// The requests timed beside a crowd: each answered (status 200, a report
// served) or -1.
struct Bystander {
  const char* label;
  std::string request;
  bool report = false;
  bool signed_in = false;  // the request carries a staff session
};

// A bystander that is not answered (a report served, a page with 200, a
// signed-in page as the signed-in user's) is a failure of the benchmark.
std::vector<double> time_bystanders(std::uint16_t port, const std::vector<Bystander>& bystanders) {
  std::vector<double> ms;
  for (const auto& b : bystanders) {
    const Reply r = ask(port, b.request);
    const std::string why = failure_of(r, b.report, b.signed_in);
    if (!why.empty()) bench_support::fail("%s: %s", b.label, why.c_str());
    ms.push_back(why.empty() && (!b.report || served_report(r)) ? r.ms : -1);
  }
  return ms;
}

// Eight staff of the ninth client, signing in at the same instant from one
// address (loopback: the health unit's public address).
constexpr int kStaffAtOnce = 8;
const std::string kStaffClient = "cidade9";
std::string staff_login(int i) { return "equipe" + std::to_string(i + 1); }

// How long the slowest of the eight took to be let in (-1 when one was not:
// a failure of the benchmark, reported by the sign-in).
double sign_in_together(std::uint16_t port) {
  std::vector<double> ms(kStaffAtOnce, -1);
  std::atomic<bool> go{false};
  std::vector<std::thread> staff;
  for (int i = 0; i < kStaffAtOnce; ++i)
    staff.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      const auto started = Clock::now();
      if (bench_support::sign_in(port, kStaffClient, staff_login(i), "senha123"))
        ms[static_cast<std::size_t>(i)] = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    });
  go = true;
  for (auto& t : staff) t.join();
  if (std::any_of(ms.begin(), ms.end(), [](double m) { return m < 0; })) return -1;
  return *std::max_element(ms.begin(), ms.end());
}

// The eight's figure, and whether its aim was met.
bool print_together(double slowest_ms) {
  if (slowest_ms < 0) {
    std::printf(" %d staff of one address at once: not all let in;", kStaffAtOnce);
    return false;
  }
  std::printf(" %d staff of one address at once all let in, the slowest in %.1f s;", kStaffAtOnce,
              slowest_ms / 1000.0);
  return slowest_ms <= 10000;
}

// An anonymous request of a crowd, and the words its route refuses in.
struct Crowded {
  std::string request;
  bench_support::RouteWords words;
};

// A crowd's answers: how many came back by status, how many within 1 s, the
// slowest.
struct CrowdFigures {
  std::map<int, int> statuses;
  int refused = 0;       // in their route's words
  int failed = 0;        // neither served nor refused in their route's words
  std::string first_failure;
  int at_once = 0;       // within 1 s
  double slowest_ms = 0;
  double wall_s = 0;
  std::vector<double> bystanders;
  double together_ms = -1;  // the eight staff's slowest sign-in
};

// Sends every request at once, each from its own thread; after `settle`
// times the bystanders one after the other while the crowd waits.
CrowdFigures crowd(std::uint16_t port, const std::vector<Crowded>& requests, std::chrono::milliseconds settle,
                   const std::vector<Bystander>& bystanders) {
  CrowdFigures f;
  std::vector<Reply> replies(requests.size());
  std::vector<std::thread> senders;
  const auto started = Clock::now();
  for (std::size_t i = 0; i < requests.size(); ++i)
    senders.emplace_back([&, i] { replies[i] = ask(port, requests[i].request); });
  std::this_thread::sleep_for(settle);
  f.bystanders = time_bystanders(port, bystanders);
  f.together_ms = sign_in_together(port);
  for (auto& t : senders) t.join();
  f.wall_s = std::chrono::duration<double>(Clock::now() - started).count();
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const Reply& r = replies[i];
    ++f.statuses[r.status];
    if (bench_support::refused_in(r.body, requests[i].words)) ++f.refused;
    if (const std::string why = crowd_failure(r, requests[i].words); !why.empty() && f.failed++ == 0)
      f.first_failure = why;
    if (r.ms < 1000) ++f.at_once;
    f.slowest_ms = std::max(f.slowest_ms, r.ms);
  }
  return f;
}

// Prints the label and each bystander's time beside its quiet time; whether
// each answered within 3 s of it.
bool print_bystanders(const char* label, const std::vector<Bystander>& bystanders, const std::vector<double>& ms,
                      const std::vector<double>& quiet) {
  std::printf("  %-9s", label);
  bool met = true;
  for (std::size_t i = 0; i < bystanders.size(); ++i) {
    std::printf(" %s %.0f ms (quiet %.0f);", bystanders[i].label, ms[i], quiet[i]);
    met = met && ms[i] >= 0 && ms[i] <= quiet[i] + 3000;
  }
  return met;
}

void print_crowd(const char* label, std::size_t sent, const CrowdFigures& f, const std::vector<Bystander>& bystanders,
                 const std::vector<double>& quiet) {
  const bool bystanders_met = print_bystanders(label, bystanders, f.bystanders, quiet);
  const bool met = print_together(f.together_ms) && bystanders_met;
  std::printf("\n            %zu sent:", sent);
  for (const auto& [status, n] : f.statuses) std::printf(" %d x %d", n, status);
  std::printf(", %d refused in their route's words, %d within 1 s, slowest %.1f s, over after %.1f s — aim %s\n",
              f.refused, f.at_once,
              f.slowest_ms / 1000.0, f.wall_s, met ? "met" : "missed");
  if (f.failed)
    bench_support::fail("%s: %d of %zu failed (the first %s)", label, f.failed, sent, f.first_failure.c_str());
}

// Eight busy clients asking again and again while a ninth asks one report
// at a time: how the ninth fared, and how many reports each busy client got.
struct ChurnFigures {
  int tries = 0, served = 0, served_in_time = 0, busy = 0, failed = 0;
  int busy_failed = 0;           // the busy clients' reports neither served nor in a busy text
  std::string first_failure;
  double slowest_ms = 0;
  std::vector<int> busy_served;  // per busy client
  std::vector<double> bystanders;
  double together_ms = -1;       // the eight staff's slowest sign-in
  int places_max = 0;            // the process's places held, sampled
  double places_mean = 0;
};

ChurnFigures churn(std::uint16_t port, const std::vector<std::vector<std::string>>& busy_reports,
                   const std::string& ninth_report, std::chrono::seconds lasting,
                   const std::vector<Bystander>& bystanders) {
  ChurnFigures f;
  f.busy_served.assign(busy_reports.size(), 0);
  std::atomic<bool> stop{false};
  std::vector<std::atomic<int>> served(busy_reports.size());
  std::atomic<int> busy_failed{0};
  std::mutex failure_lock;
  // Each sender of a busy client asks again as soon as it is answered, a
  // moment later when refused.
  std::vector<std::thread> senders;
  for (std::size_t c = 0; c < busy_reports.size(); ++c)
    for (const std::string& report : busy_reports[c])
      senders.emplace_back([&, c] {
        while (!stop.load()) {
          const Reply r = ask(port, report);
          if (served_report(r)) {
            ++served[c];
          } else {
            if (!busy_text(r.body) && busy_failed++ == 0) {
              std::lock_guard g(failure_lock);
              f.first_failure = failure_of(r, true, true);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }
      });
  std::atomic<bool> sampling{true};
  long long samples = 0, held = 0;
  std::thread sampler([&] {
    while (sampling.load()) {
      const int n = quorvel::pec::detail::_lugares_do_processo();
      f.places_max = std::max(f.places_max, n);
      held += n;
      ++samples;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the share full
  f.bystanders = time_bystanders(port, bystanders);
  f.together_ms = sign_in_together(port);
  const auto until = Clock::now() + lasting;
  while (Clock::now() < until) {
    const Reply r = ask(port, ninth_report);
    ++f.tries;
    f.slowest_ms = std::max(f.slowest_ms, r.ms);
    if (served_report(r)) {
      ++f.served;
      if (r.ms <= 3000) ++f.served_in_time;
    } else if (busy_text(r.body)) {
      ++f.busy;
    } else {
      if (f.failed++ == 0) {
        std::lock_guard g(failure_lock);
        f.first_failure = failure_of(r, true, true);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stop = true;
  for (auto& t : senders) t.join();
  sampling = false;
  sampler.join();
  f.places_mean = samples ? static_cast<double>(held) / static_cast<double>(samples) : 0;
  for (std::size_t c = 0; c < served.size(); ++c) f.busy_served[c] = served[c].load();
  f.busy_failed = busy_failed.load();
  return f;
}

void print_churn(const char* label, const ChurnFigures& f, const std::vector<Bystander>& bystanders,
                 const std::vector<double>& quiet) {
  const bool bystanders_met = print_bystanders(label, bystanders, f.bystanders, quiet);
  const bool met = print_together(f.together_ms) && bystanders_met;
  const bool ninth = f.tries > 0 && f.served_in_time * 100 >= 95 * f.tries;
  const bool each = std::all_of(f.busy_served.begin(), f.busy_served.end(), [](int n) { return n > 0; });
  std::printf("\n            the ninth client: %d tries, %d served (%d within 3 s), %d busy, %d failed, slowest"
              " %.1f s; reports served per busy client:",
              f.tries, f.served, f.served_in_time, f.busy, f.failed, f.slowest_ms / 1000.0);
  for (int n : f.busy_served) std::printf(" %d", n);
  std::printf("; places of the process held %.1f on average, %d at most (of %d) — aim %s\n", f.places_mean,
              f.places_max, quorvel::pec::limites_do_processo().lugares, met && ninth && each ? "met" : "missed");
  if (f.failed || f.busy_failed)
    bench_support::fail("%s: %d of the ninth client's reports and %d of the busy clients' failed (the first %s)", label,
                        f.failed, f.busy_failed, f.first_failure.c_str());
}

// Holds an exclusive lock on `tables` of the PEC database `uri` for
// `seconds`, from a session of its own, as a PEC busy with a long
// maintenance does.
std::thread hold_lock(const std::string& uri, const std::string& tables, int seconds) {
  PGconn* conn = PQconnectdb(uri.c_str());
  PQclear(PQexec(conn, ("BEGIN; LOCK TABLE " + tables + " IN ACCESS EXCLUSIVE MODE").c_str()));
  return std::thread([conn, seconds] {
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    PQclear(PQexec(conn, "COMMIT"));
    PQfinish(conn);
  });
}

// The places of the process and of each module's client queue as good as
// unbounded, as before they existed (anonymous routes took none).
struct Unbounded {
  quorvel::pec::detail::LimitesFixos module{quorvel::pec::LimitesDaFila{1 << 20, 1 << 20}};
  quorvel::pec::detail::LimitesDoProcessoFixos process{
      quorvel::pec::LimitesDoProcesso{1 << 20, 1 << 20, 0, 1 << 20, 1 << 20, 1 << 20}};
};

// The citizens' portal and a TV link of client `alias`: a service offered
// this week at one unit, and `screens` TV sessions. Answers the portal's
// token, the service and the screens' data paths and cookies.
struct Anonymous {
  std::string token;
  long long service = 0;
  std::vector<std::pair<std::string, std::string>> screens;  // data path, cookie
};

Anonymous add_anonymous_routes(const std::string& alias, int screens) {
  Anonymous a;
  const std::string key = db::safe_base_suffix(alias);
  a.token = "portal" + alias;
  db::execute("INSERT INTO public.agenda_link (base, token) VALUES ($1, $2)", {key, a.token});
  a.service = inserted("INSERT INTO public.agenda_servico (base, tipo, nome) VALUES ($1, 'consulta', 'Enfermagem')"
                       " RETURNING id",
                       {key});
  const long long slot = inserted("INSERT INTO public.agenda_vaga (base, pec_lotacao, pec_unidade_id, profissional,"
                                  " unidade, dia_semana, hora_inicio, hora_fim) VALUES ($1, 1, 10, 'ANA', 'UBS', $2,"
                                  " '08:00', '12:00') RETURNING id",
                                  {key, quorvel::booking::weekday_of(quorvel::booking::hoje())});
  const long long period = inserted("INSERT INTO public.agenda_vaga_periodo (base, id_vaga, inicio, vagas)"
                                    " VALUES ($1, $2, CURRENT_DATE, 2) RETURNING id",
                                    {key, slot});
  db::execute("INSERT INTO public.agenda_periodo_servico (base, id_periodo, id_servico) VALUES ($1, $2, $3)",
              {key, period, a.service});
  const std::string code = "tv" + alias + "0001";
  db::execute("INSERT INTO public.quorvel_cargas_config (config_key, config_value) VALUES ($1, $2)",
              {std::string(quorvel::realtime::PREFIXO_LINK) + key, code});
  for (int t = 0; t < screens; ++t) {
    quorvel::public_portal::OpcoesSessao o;
    o.validade_s = 86400;
    const std::string session = quorvel::public_portal::criar_sessao(quorvel::realtime::TIPO_SESSAO, key,
                                                                     quorvel::realtime::_pessoa_ref(1, code), o);
    a.screens.emplace_back(quorvel::realtime::_caminho(code) + "/dados",
                           quorvel::realtime::_cookie(code) + "=" + session);
  }
  return a;
}

// The address a request comes from, through the proxy on loopback.
std::string from(int i) {
  return "X-Forwarded-For: 127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "\r\n";
}

}  // namespace

int bench_main(int argc, char** argv) {
  const int visits = argc > 1 ? std::atoi(argv[1]) : 300000;
  const int at_once = argc > 2 ? std::atoi(argv[2]) : 64;
  const int anonymous = argc > 3 ? std::atoi(argv[3]) : 48;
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
  constexpr int kClients = 9;  // eight at their bound and a ninth
  for (int c = 1; c <= kClients; ++c) {
    const long long id = add_client("cidade" + std::to_string(c));
    add_user("usuario" + std::to_string(c), id);
    add_user("usuario" + std::to_string(c) + "b", id);  // a second user, so one user's bound is not the client's
    if ("cidade" + std::to_string(c) == kStaffClient)
      for (int i = 0; i < kStaffAtOnce; ++i) add_user(staff_login(i), id);
    point_at("cidade" + std::to_string(c), pec->name());
  }
  add_client("lenta");
  point_at("lenta", pec->name());
  const Anonymous slow = add_anonymous_routes("lenta", anonymous);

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
  if (heavy_cookie.empty() || other_cookie.empty()) return bench_support::finish();
  std::printf("%d visits, %d reports at once from one user; quiet server: /health-v2 %.0f ms\n", visits, at_once,
              ask(port, health()).ms);

  {
    const Unbounded off;
    print("unbounded", run(port, heavy_cookie, other_cookie, at_once));
  }
  const Figures bounded = run(port, heavy_cookie, other_cookie, at_once);
  print("bounded", bounded);

  // 2. Eight clients at their bound.
  // The users sign in one after another.
  std::vector<std::string> cookies;
  for (int c = 1; c <= kClients; ++c) cookies.push_back(login(port, "cidade" + std::to_string(c), "usuario" + std::to_string(c)));
  const int per_client = quorvel::pec::limites_da_fila(quorvel::analytics::MODULO).por_cliente;
  std::vector<std::vector<std::string>> busy(kClients - 1);
  for (int c = 0; c < kClients - 1; ++c) {
    const std::string second = login(port, "cidade" + std::to_string(c + 1), "usuario" + std::to_string(c + 1) + "b");
    for (int s = 0; s < per_client; ++s)
      busy[static_cast<std::size_t>(c)].push_back(medium_report(s % 2 ? second : cookies[static_cast<std::size_t>(c)]));
  }
  if (bench_support::failure_count()) return bench_support::finish();
  const std::vector<Bystander> municipal = {
      {"/health-v2", health()}, {"a municipal home page", get("/home?page=home", other_cookie), false, true}};
  const std::vector<double> quiet_municipal = time_bystanders(port, municipal);
  const std::string ninth = light_report(cookies.back());
  std::printf("%d clients of two users, each keeping %d reports of a week going, and a ninth asking one light"
              " report at a time (quiet: %.0f ms):\n",
              kClients - 1, per_client, ask(port, ninth).ms);
  const std::chrono::seconds lasting(bench_support::sized(20, 2));
  {
    const Unbounded off;
    print_churn("unbounded", churn(port, busy, ninth, lasting, municipal), municipal, quiet_municipal);
  }
  print_churn("bounded", churn(port, busy, ninth, lasting, municipal), municipal, quiet_municipal);

  // 3. A slow PEC: citizens and TV screens of one client at once.
  const auto admin = bench_support::sign_in(port, "admin", "admin", "segredo1");
  if (!admin) return bench_support::finish();
  const std::string admin_cookie = admin->cookie();
  // The units are read with the PEC's addresses left out when it cannot
  // answer; a TV poll whose PEC cannot answer says so in its own words.
  const bench_support::RouteWords units_words = bench_support::busy_words();
  const bench_support::RouteWords poll_words = bench_support::busy_words_and({quorvel::realtime::ATUALIZACAO_INDISPONIVEL});
  std::vector<Crowded> anonymous_requests;
  for (int i = 0; i < anonymous; ++i) {
    anonymous_requests.push_back(
        {get("/a/" + slow.token + "/unidades?servico=" + std::to_string(slow.service), "", from(i)), units_words});
    const auto& [path, cookie] = slow.screens[static_cast<std::size_t>(i)];
    anonymous_requests.push_back({"POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                  "Content-Length: 2\r\nCookie: " + cookie + "\r\n" + from(1000 + i) +
                                  "Connection: close\r\n\r\n{}",
                                  poll_words});
  }
  const std::vector<Bystander> staff = {
      {"/health-v2", health()},
      {"the login page", get("/login?cliente=admin", "")},
      {"the administrator's home", get("/home?page=home", admin_cookie), false, true}};
  const std::vector<double> quiet_staff = time_bystanders(port, staff);
  const int locked = bench_support::sized(20, 2);
  {
    const Reply citizen = ask(port, anonymous_requests[0].request);
    const Reply screen = ask(port, anonymous_requests[1].request);
    std::printf("%d citizens' units and %d TV polls of one client at once, its PEC locked for %d s (quiet: units %d"
                " in %.0f ms, TV poll %d in %.0f ms):\n",
                anonymous, anonymous, locked, citizen.status, citizen.ms, screen.status, screen.ms);
    if (citizen.status != 200 || screen.status != 200)
      bench_support::fail("on a quiet server the citizens' units answered %d and the TV poll %d", citizen.status,
                          screen.status);
  }
  for (const bool bound : {false, true}) {
    std::optional<Unbounded> off;
    if (!bound) off.emplace();
    std::thread lock = hold_lock(pec->uri(), "tb_unidade_saude, tb_atend", locked);
    const CrowdFigures f = crowd(port, anonymous_requests, std::chrono::milliseconds(1000), staff);
    print_crowd(bound ? "bounded" : "unbounded", anonymous_requests.size(), f, staff, quiet_staff);
    lock.join();
  }

  server.stop();
  quorvel::pec::fechar_tudo();
  pec.reset();
  db::fechar_pool();
  own.reset();
  benchmark::Shutdown();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
