// Staff sign-in under the loads it must stand, behind the reverse proxy
// (every try with its own forwarded address).
//
// Floods: 32 senders, each try from a new forwarded address, while two staff
// sign in with their right passwords, a try every quarter second each:
// Maria (login admin) holding the device cookie of a sign-in she made before
// the flood, and a colleague from the address he signed in from before,
// without a cookie. Goal: each gets in on at least 90% of the tries, each
// within 3 s. A third, who never signed in anywhere, tries from a new
// address too; his share is printed, not aimed at.
//   faixas          unknown logins, addresses in order through 10.0.0.0/8
//   v6              unknown logins, addresses in order through one IPv6 /64
//   espalhado       unknown logins, each try from another /16
//   v6_48           unknown logins, each try from another IPv6 /48
//   interno         12 wrong tries from the staff's /16, then unknown logins
//                   from its other /24s
//   senha_conhecida wrong passwords of Maria's own login, each try from a new
//                   /16 (her login is slowed: 2 s before each check)
//   tres_aparelhos  one person signs in again and again, right passwords,
//                   with the device cookies of three logins, each try from a
//                   new /16
// Staff at once: juntos8, juntos16, juntos32: that many staff of one address
// sign in at the same instant, three rounds. Goal: all let in within 10 s.
// Soak: 24 staff at 6 addresses (two of them in one /24) sign in again and
// again for the shape's seconds, each typing a wrong password once (four at
// an address, one fewer than blocks it). Goal: at least 99% of the
// right-password tries let in.
//
//   bench_auth_login_flood [seconds per shape] [senders] [taxa=N] [shape ...]
//
// The senders go as fast as they are answered, or together at N tries a
// second with taxa=N. Every shape runs when none is named. A missed goal is
// printed as missed; a staff try that got no answer (the flood's are counted
// and printed), or a set-up that failed, ends the run with a non-zero exit.
//
// Needs the test server (QUORVEL_TEST_PG_URI): a database is created,
// installed and dropped again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "auth/device_token.hpp"
#include "auth/password_hash.hpp"
#include "db/db.hpp"
#include "bench_support.hpp"
#include "installed_web.hpp"
#include "platform/http_server.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace http = quorvel::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* MARIA_ADDRESS = "198.51.100.23";
constexpr const char* COLLEAGUE_ADDRESS = "198.51.100.61";
constexpr const char* STAFF_PASSWORD = "senha123";

std::string form_post(const std::string& body, const std::string& forwarded, const std::string& cookie = "") {
  return "POST /login/new_login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "X-Forwarded-For: " +
         forwarded + (cookie.empty() ? "" : "\r\nCookie: " + cookie) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One keep-alive connection to the server (reopened after a failure).
class Connection {
public:
  explicit Connection(std::uint16_t port) : port_(port) {}

  // The Location of the answer; nothing when the exchange failed. The
  // device cookie the answer sets ("name=value") goes to `device_cookie`.
  std::optional<std::string> post(const std::string& request, std::string* device_cookie = nullptr) {
    try {
      if (!stream_) {
        stream_.emplace(ioc_);
        stream_->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      }
      stream_->expires_after(std::chrono::seconds(60));
      asio::write(*stream_, asio::buffer(request));
      bhttp::response<bhttp::string_body> res;
      bhttp::read(*stream_, buffer_, res);
      std::string location(res[bhttp::field::location]);
      if (device_cookie) {
        const std::string name = std::string(quorvel::auth::DEVICE_COOKIE_NAME) + "=";
        const auto [from, to] = res.base().equal_range(bhttp::field::set_cookie);
        for (auto it = from; it != to; ++it) {
          const std::string value(it->value());
          if (value.rfind(name, 0) == 0) *device_cookie = value.substr(0, value.find(';'));
        }
      }
      if (!res.keep_alive()) stream_.reset();
      return location;
    } catch (const std::exception&) {
      stream_.reset();
      buffer_.clear();
      return std::nullopt;
    }
  }

private:
  std::uint16_t port_;
  asio::io_context ioc_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

// The n-th flood address of a pattern.
std::string flood_address(const std::string& pattern, std::uint64_t n) {
  char buf[64];
  if (pattern == "v6") {
    std::snprintf(buf, sizeof buf, "2001:db8:7:9:%x:%x:%x:%x", unsigned((n >> 48) & 0xffff),
                  unsigned((n >> 32) & 0xffff), unsigned((n >> 16) & 0xffff), unsigned(n & 0xffff));
  } else if (pattern == "v6_48") {
    std::snprintf(buf, sizeof buf, "2001:%x:%x::1", unsigned(0x1000 + ((n >> 16) & 0xefff)), unsigned(n & 0xffff));
  } else if (pattern == "espalhado") {
    // A different /16 on every try: the two upper bytes step through 20.0 to 99.255.
    const std::uint64_t net = n % (80 * 256);
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(20 + net / 256), unsigned(net % 256),
                  unsigned((n / 20480) % 256), unsigned(1 + (n / 20480 / 256) % 254));
  } else if (pattern == "interno") {
    // The staff's /16 but for their /24.
    std::snprintf(buf, sizeof buf, "198.51.%u.%u", unsigned(101 + (n / 254) % 155), unsigned(1 + n % 254));
  } else {
    std::snprintf(buf, sizeof buf, "10.%u.%u.%u", unsigned((n >> 16) & 255), unsigned((n >> 8) & 255),
                  unsigned(n & 255));
  }
  return buf;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(q * static_cast<double>(v.size() - 1))];
}

bool signed_in(const std::optional<std::string>& location) {
  return location && location->find("home") != std::string::npos;
}

std::string sign_in_body(const std::string& login, const std::string& senha) {
  return "cliente=admin&login=" + login + "&senha=" + senha;
}

// One member of staff: her login, the address she signs in from and her
// browser's device cookie ("name=value", kept as the browser keeps it).
struct Staff {
  Staff(std::string login_, std::string address_, std::string senha_ = STAFF_PASSWORD)
      : login(std::move(login_)), address(std::move(address_)), senha(std::move(senha_)) {}
  std::string login;
  std::string address;
  std::string senha;
  std::string cookie;
  bool keeps_cookie = true;
};

// The tries of one member of staff and how they went.
struct Tries {
  int tries = 0;
  int in = 0;       // signed in
  int in_time = 0;  // signed in within the shape's limit
  int refused = 0;  // sent back to the login page
  int failed = 0;   // no answer
  std::vector<double> ms;

  void add(const std::optional<std::string>& location, double took, double limit_ms) {
    ++tries;
    if (!location) {
      ++failed;
    } else if (signed_in(location)) {
      ++in;
      if (took <= limit_ms) ++in_time;
      ms.push_back(took);
    } else {
      ++refused;
    }
  }
  void merge(const Tries& t) {
    tries += t.tries, in += t.in, in_time += t.in_time, refused += t.refused, failed += t.failed;
    ms.insert(ms.end(), t.ms.begin(), t.ms.end());
  }
  double share() const { return tries ? static_cast<double>(in_time) / tries : 0; }
  void print(const char* who) const {
    std::printf("  %-8s %d tries, %d in (%d in time: %.0f%%), %d refused, %d no answer; p50 %.0f ms, p95 %.0f ms, "
                "max %.0f ms\n",
                who, tries, in, in_time, share() * 100, refused, failed, percentile(ms, 0.5), percentile(ms, 0.95),
                ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()));
  }
};

// One sign-in of a member of staff; her cookie as the answer leaves it.
std::optional<std::string> sign_in(Connection& c, Staff& who, double* took = nullptr) {
  const auto t0 = Clock::now();
  std::string cookie = who.cookie;
  const auto location = c.post(form_post(sign_in_body(who.login, who.senha), who.address, who.cookie),
                               who.keeps_cookie ? &cookie : nullptr);
  if (took) *took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (who.keeps_cookie) who.cookie = cookie;
  return location;
}

// A failure for the staff tries of a shape that got no answer.
void fail_unanswered(const std::string& shape, int unanswered) {
  if (unanswered > 0) bench_support::fail("%s: %d staff tries without an answer", shape.c_str(), unanswered);
}

// Flood senders until stopped; each try is made by `make` (the try's request
// from its number).
class Flood {
public:
  Flood(std::uint16_t port, int senders, double rate, std::function<std::string(std::uint64_t)> make)
      : make_(std::move(make)), begun_(Clock::now()) {
    for (int i = 0; i < senders; ++i) {
      threads_.emplace_back([this, port, rate] {
        Connection c(port);
        while (running_.load()) {
          const std::uint64_t n = next_.fetch_add(1);
          if (rate > 0) {  // try n goes out at n / rate seconds
            std::this_thread::sleep_until(begun_ + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(static_cast<double>(n) / rate)));
          }
          (c.post(make_(n)) ? answered_ : unanswered_).fetch_add(1);
        }
      });
    }
  }
  ~Flood() { stop(); }
  void stop() {
    running_ = false;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  std::uint64_t answered() const { return answered_.load(); }
  std::uint64_t unanswered() const { return unanswered_.load(); }

private:
  std::function<std::string(std::uint64_t)> make_;
  Clock::time_point begun_;
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> next_{0}, answered_{0}, unanswered_{0};
  std::vector<std::thread> threads_;
};

// The flood's tries by shape.
std::function<std::string(std::uint64_t)> flood_tries(const std::string& shape, std::vector<Staff>& holders) {
  if (shape == "senha_conhecida") {
    return [](std::uint64_t n) { return form_post(sign_in_body("admin", "errada"), flood_address("espalhado", n)); };
  }
  if (shape == "tres_aparelhos") {
    return [&holders](std::uint64_t n) {
      const Staff& h = holders[n % holders.size()];
      return form_post(sign_in_body(h.login, h.senha), flood_address("espalhado", n), h.cookie);
    };
  }
  return [shape](std::uint64_t n) {
    return form_post(sign_in_body("desconhecido" + std::to_string(n), "errada"), flood_address(shape, n));
  };
}

// Maria and her colleague sign in during a flood of the shape; a new member
// of staff tries beside them. Each shape answers whether its goal was met;
// its failures go to bench_support::fail.
bool run_flood(std::uint16_t port, const std::string& shape, int senders, double seconds, double rate, int round) {
  Staff maria{"admin", MARIA_ADDRESS, "segredo1"};
  Staff colleague{"colega", COLLEAGUE_ADDRESS};
  colleague.keeps_cookie = false;
  Staff newcomer{"novo" + std::to_string(round), ""};
  newcomer.keeps_cookie = false;
  {
    Connection before(port);
    if (!signed_in(sign_in(before, maria)) || maria.cookie.empty() || !signed_in(sign_in(before, colleague))) {
      bench_support::fail("%s: the staff's sign-in before the flood failed", shape.c_str());
      return false;
    }
  }
  std::vector<Staff> holders;
  if (shape == "tres_aparelhos") {
    Connection c(port);
    for (int i = 1; i <= 3; ++i) {
      holders.push_back(Staff{"chefe" + std::to_string(i), "203.0.113." + std::to_string(i)});
      if (!signed_in(sign_in(c, holders.back())) || holders.back().cookie.empty()) {
        bench_support::fail("%s: the device cookies of the three logins were not issued", shape.c_str());
        return false;
      }
    }
  }
  if (shape == "interno") {
    Connection c(port);
    for (int i = 1; i <= 12; ++i) {
      if (!c.post(form_post(sign_in_body("intruso" + std::to_string(i), "errada"), "198.51.101." + std::to_string(i)))) {
        bench_support::fail("interno: wrong try %d got no answer", i);
      }
    }
  }
  Flood flood(port, senders, rate, flood_tries(shape, holders));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the flood in full swing first

  Tries measured[3];
  Staff* who[3] = {&maria, &colleague, &newcomer};
  const std::uint64_t answered_before = flood.answered();
  const auto started = Clock::now();
  std::vector<std::thread> users;
  for (int i = 0; i < 3; ++i) {
    users.emplace_back([&, i] {
      Connection c(port);
      while (Clock::now() - started < std::chrono::duration<double>(seconds)) {
        // The newcomer tries from a new /24 every time: never from a place he signed in from.
        if (i == 2) newcomer.address = "100.96." + std::to_string(measured[i].tries % 250) + "." + std::to_string(10 + round);
        double took = 0;
        const auto location = sign_in(c, *who[i], &took);
        measured[i].add(location, took, 3000);
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    });
  }
  for (auto& t : users) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const double rate_seen = static_cast<double>(flood.answered() - answered_before) / elapsed;
  flood.stop();
  const bool goal = measured[0].share() >= 0.90 && measured[1].share() >= 0.90;
  std::printf("%-15s flood %5.0f tries/s (%llu unanswered) %s\n", shape.c_str(), rate_seen,
              static_cast<unsigned long long>(flood.unanswered()), goal ? "ok" : "aim missed");
  measured[0].print("maria");
  measured[1].print("colega");
  measured[2].print("novo");
  fail_unanswered(shape, measured[0].failed + measured[1].failed + measured[2].failed);
  return goal;
}

// `count` staff of one address sign in at the same instant, three rounds.
bool run_together(std::uint16_t port, int count) {
  Tries all;
  for (int round = 0; round < 3; ++round) {
    std::vector<Staff> staff;
    // A fresh /24 for each shape: in the first round nobody signed in from there before.
    for (int i = 1; i <= count; ++i) staff.push_back(Staff{"equipe" + std::to_string(i), "100.90." + std::to_string(count) + ".10"});
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<Tries> tries(count);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
      threads.emplace_back([&, i] {
        Connection c(port);
        ++ready;
        while (!go.load()) std::this_thread::yield();
        double took = 0;
        const auto location = sign_in(c, staff[i], &took);
        tries[i].add(location, took, 10000);
      });
    }
    while (ready.load() < count) std::this_thread::yield();
    go = true;
    for (auto& t : threads) t.join();
    for (const auto& t : tries) all.merge(t);
  }
  const bool goal = all.in_time == all.tries;
  std::printf("juntos%-9d %s\n", count, goal ? "ok" : "aim missed");
  all.print("equipe");
  fail_unanswered("juntos" + std::to_string(count), all.failed);
  return goal;
}

// Staff at a few addresses sign in again and again; each types a wrong
// password once (four at each address: fewer than block one).
bool run_soak(std::uint16_t port, double seconds) {
  const std::vector<std::string> addresses = {"192.0.2.60", "192.0.2.61", "100.70.1.5",
                                              "100.70.9.5", "2001:db8:70::5", "172.20.3.4"};
  std::vector<Tries> right(24);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  const auto started = Clock::now();
  for (int i = 0; i < 24; ++i) {
    threads.emplace_back([&, i] {
      Staff me{"equipe" + std::to_string(i + 1), addresses[i % addresses.size()]};
      Connection c(port);
      std::uint64_t n = static_cast<std::uint64_t>(i) * 7919;
      int tries = 0;
      while (Clock::now() - started < std::chrono::duration<double>(seconds)) {
        ++n;
        if (++tries == 2 + i % 5) {
          Staff typo = me;
          typo.senha = "errada";
          (void)sign_in(c, typo);
          ++wrong;
        }
        double took = 0;
        const auto location = sign_in(c, me, &took);
        right[i].add(location, took, 10000);
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + (n * 37) % 800));
      }
    });
  }
  for (auto& t : threads) t.join();
  Tries all;
  for (const auto& t : right) all.merge(t);
  const bool goal = all.tries > 0 && static_cast<double>(all.in) / all.tries >= 0.99;
  std::printf("soak            %d wrong tries beside them %s\n", wrong.load(), goal ? "ok" : "aim missed");
  all.print("equipe");
  fail_unanswered("soak", all.failed);
  return goal;
}

// A member of staff of the installation's own client, with the bench's password.
void add_staff(const std::string& login, const std::string& stored) {
  namespace db = quorvel::db;
  db::execute(
      "INSERT INTO public.cd_usuarios (id_perfil, nome, cpf, login, senha, responsavel, ativo) VALUES (2, $1,"
      " '12345678901', $1, $2, 'admin', TRUE)",
      {login, stored});
  db::execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) SELECT u.id_usuario, c.id_cliente "
              "FROM public.cd_usuarios u, public.cd_clientes c WHERE u.login = $1 AND c.alias = 'admin'",
              {login});
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  const int senders = argc > 2 ? std::atoi(argv[2]) : 32;
  double rate = 0;
  std::vector<std::string> shapes;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("taxa=", 0) == 0) {
      rate = std::atof(arg.c_str() + 5);
    } else {
      shapes.push_back(arg);
    }
  }
  if (shapes.empty()) {
    shapes = {"nenhum",  "faixas",          "v6",           "espalhado", "v6_48",   "interno",
              "senha_conhecida", "tres_aparelhos", "juntos8", "juntos16", "juntos32", "soak"};
  }
  if (!std::getenv("QUORVEL_TEST_PG_URI")) {
    std::fprintf(stderr, "bench_auth_login_flood: set QUORVEL_TEST_PG_URI to a PostgreSQL server URI\n");
    return 2;
  }
  (void)http::raise_open_file_limit();

  quorvel::testing::TempDir dir;
  quorvel::testing::ScopedEnv secret("QUORVEL_V2_SECRET_KEY", "bench-secret");
  auto own = std::make_unique<quorvel::testing::OwnDatabase>("qbenchloginflood");
  bench_support::install_web_folder(dir, *own);
  {
    const std::string stored = quorvel::auth::hash_password(STAFF_PASSWORD);
    std::vector<std::string> logins = {"colega", "chefe1", "chefe2", "chefe3"};
    for (int i = 1; i <= 32; ++i) logins.push_back("equipe" + std::to_string(i));
    for (int i = 0; i < static_cast<int>(shapes.size()); ++i) logins.push_back("novo" + std::to_string(i));
    for (const auto& login : logins) add_staff(login, stored);
  }

  const auto server = bench_support::serve_web_behind_proxy();

  bool goal = true;
  for (int i = 0; i < static_cast<int>(shapes.size()); ++i) {
    const std::string& shape = shapes[i];
    bool met = false;
    if (shape.rfind("juntos", 0) == 0) {
      met = run_together(server->port(), std::max(1, std::atoi(shape.c_str() + 6)));
    } else if (shape == "soak") {
      met = run_soak(server->port(), seconds);
    } else {
      met = run_flood(server->port(), shape, shape == "nenhum" ? 0 : senders, seconds, rate, i);
    }
    goal = goal && met;
    std::fflush(stdout);
  }
  std::printf("%s\n", goal ? "every goal met" : "a goal was missed");

  server->stop();
  quorvel::db::fechar_pool();
  own.reset();
  benchmark::Shutdown();
  return bench_support::finish();
}
