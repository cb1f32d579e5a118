// Staff sign-in under the loads it must stand, behind the reverse proxy
// (every try with its own forwarded address, in the X-Forwarded-For the
// server believes of a loopback peer).
//
// Floods: senders each try from a new forwarded address, while two staff
// sign in with their right passwords, a try every quarter second each:
// Maria (login admin) holding the device cookie of a sign-in she made before
// the flood, and a colleague from the address he signed in from before,
// without a cookie. Goal: each gets in on at least 90% of the tries, each
// within 3 s. A third, who never signed in anywhere, tries from a new
// address too; his share is printed, not aimed at. The first three go as
// fast as they are answered (the senders of the command line); the others
// flood at 1,000 tries a second, however long each answer takes:
//   faixas          unknown logins, addresses in order through 10.0.0.0/8
//   v6              unknown logins, addresses in order through one IPv6 /64
//   interno         12 wrong tries from the staff's /16, then unknown logins
//                   from its other /24s
//   espalhado       unknown logins, each try from another /16
//   v6_48           unknown logins, each try from another IPv6 /48
//   senha_conhecida wrong passwords of Maria's own login, each try from a new
//                   /16 (her login is slowed: 2 s before each check)
//   tres_aparelhos  one person signs in again and again, right passwords,
//                   with the device cookies of three logins, each try from a
//                   new /16
// Staff at once: juntos8, juntos16, juntos32, quarenta (40): that many staff
// of one address sign in at the same instant, three rounds. Goal: all let in
// within 10 s.
// A health unit behind one address (its router):
//   unidade         maria, a colleague and a global administrator sign in from
//                   10.180.1.1 and keep their device cookies, one more signs
//                   in there without keeping his; the colleague types 5 wrong
//                   passwords of his own login; then, for the shape's seconds,
//                   each of them signs in again and again (a try every quarter
//                   second), and so does a first-time colleague (no cookie,
//                   never signed in there). The same from one IPv6 /64, each
//                   from an address of his own. Goal: maria's and the
//                   administrator's every try in within 3 s; the others'
//                   tries are printed (refused "Muitas tentativas..." while the
//                   address's block lasts, which is no failure). Then 8 tabs:
//                   8 staff of 10.181.1.1 each signed in once, one types 5
//                   wrong passwords of his login, the other 7 sign in at once
//                   with their cookies. Goal: all 7 in within 10 s
//   um_erro         on a quiet server one wrong password from 10.222.1.1, then
//                   32 staff who never signed in there sign in from it at the
//                   same instant; one wrong from 10.243.1.200, then 16 at once
//                   from 10.243.99.1 (its /16). Goal: all let in within 10 s
// Soak: 24 staff at 6 addresses (two of them in one /24) sign in again and
// again for the shape's seconds, each typing a wrong password once (four at
// an address, one fewer than blocks it). Goal: at least 99% of the
// right-password tries let in.
// The limits' own counts (a try is "checked" when it is answered "Usuario ou
// senha incorretos.", "refused" in the busy words "Muitas tentativas..."):
//   rajada          64 wrong passwords of one login from one address released
//                   at the same instant. Goal: at most 5 checked
//   rajada_admin    the same for a global administrator, from one IPv6 address
//   rajada_certa    63 wrong passwords and the right one together (whether
//                   the right one got in is printed). Goal: at most 5 checked
//   senha_redes     wrong passwords of one login, each try from a new IPv6
//                   /48, 64 senders. Goal: once the login is tripped (its 5th
//                   check), at most one check every 2 s
//   vizinho         Maria signs in once from 10.195.1.7 (no cookie kept),
//                   10.195.1.99 sends 5 wrong passwords of her login, then a
//                   flood of unknown logins from elsewhere (64 marked /16s
//                   in turn, which keep the suspect lane full) while she
//                   signs in from her own address. Goal: every try in within 3 s
//   vizinho_admin   the same for a global administrator
//   vizinhanca      aqui00-09 sign in from 10.92.6.20-29; an outsider marks
//                   the /24 with 3 wrong tries and, during the same flood,
//                   sends from 10.92.6.100 on one wrong password per login:
//                   those that signed in there, existing ones never used
//                   there, unknown ones. Goal: the same answers in each group
//   primeira_vez    a flood from ever new /48s of one /32; once it has run
//                   5 s, first-time staff (no cookie, no place, each from a
//                   network of her own) sign in. Goal: at least 90% in within 3 s
//   bloqueado       10.186.1.1 types 5 wrong passwords and, blocked, sends 400
//                   more, and so does one IPv6 /64 of 2a03:186::/32 (each try
//                   from another address of it); then, once a flood of unknown
//                   logins from ever new /48s of 8 other /32s has run 5 s
//                   (their marks fill the suspect lane), first-time staff
//                   from other /24s of 10.186.0.0/16 and other /48s of
//                   2a03:186::/32 sign in, 10 each (and, printed beside them,
//                   10 each from ranges nobody marked). Goal: at least 90% of
//                   each in within 3 s
//   dona            a flood of wrong passwords of maria's login, each try from
//                   a new IPv6 /48, 64 senders, for the shape's seconds, while
//                   she signs in with her device cookie, each try half a
//                   second after the last one's answer. Goal: the flood checked
//                   at most 5 times and then once every 2 s (5 + seconds / 2
//                   + 1), and every try of hers in within 3 s
//   auditoria       the login_falha rows a flood adds to the own database
//                   against its tries. Goal: the checked failures and at most
//                   2 rows a second more
// Beside the others:
//   duas_fontes     two addresses sign in again and again with their own
//                   right passwords, 60 connections each, while first-time
//                   staff elsewhere sign in (each try from a new address: the
//                   own client's, another client's, the global administrator
//                   without his cookie); then the same from two /64s of one
//                   IPv6 /48. Goal: at least 90% of the first-timers in within
//                   3 s
//   faixa_marcada   one wrong password from each of 3 addresses of a /24,
//                   then 16 first-time staff of that /24 sign in together.
//                   Goal: all 16 in within 10 s
//   inundacao_larga a flood of unknown logins, each try from another /16,
//                   over 200 connections, for the shape's seconds, while
//                   first-time staff of unmarked /24s outside its ranges sign
//                   in from its first second: strangers too, they wait one
//                   round of the flood's /8s. Goal: at least 90% in within
//                   that round and one check at the pace of the class's
//                   turns seen, half as much again and 0.5 s (3 s when
//                   sooner, 10 s, what a person waits, when later); none of
//                   them in is a failure
//   computador_compartilhado
//                   12 staff sign in one after the other on one browser (its
//                   cookie jar carries the device cookie from one to the
//                   next), one of them types 5 wrong passwords, then the other
//                   11 sign in on it. Goal: 11/11 in within 3 s
//   cookie_copiado  a copy of maria's device cookie sends 1,000 wrong
//                   passwords of her login from new addresses (200 in the
//                   smallest form), then she signs in with it at her place.
//                   Goal: in within 3 s
// By trust (the municipality's units each its own network, an IPv4 /16 of
// 10.0.0.0/8 or an IPv6 /48 of one /32, made known by a colleague's sign-in
// there; its staff sign in to the client they share):
//   conhecidas25, conhecidas50, conhecidas200, conhecidas_v6
//                   a flood of unknown logins, each try from a new address
//                   over 106 public /8s (conhecidas_v6: a new IPv6 /32 each
//                   try, 50 connections) on that many connections, while
//                   first-time staff sign in from new addresses of the
//                   known networks, then 16 of one unit at once. Goal: at
//                   least 90% of the first-timers in within 3 s, the 16 all
//                   in within 10 s
//   retorno30       30 staff of a unit, each signed in from its router's
//                   address before, sign in at once during such a flood over
//                   200 connections; ten cookie holders elsewhere sign in
//                   again and again. Goal: the 30 in within 5 s, the cookie
//                   holders >= 90% in within 3 s
//   ocupados10, ocupados30
//                   10 (30) logins sign in again and again with their right
//                   passwords from their own places, 60 (20) connections each
//                   (a tenth in the smallest form), while 16 first-timers of
//                   a unit sign in at once and ten cookie holders again and
//                   again. Goal: the 16 in within 10 s, the holders >= 90%
//                   in within 3 s
//   marcada40       faixa_marcada with 40 first-time staff
//   um_endereco     on a quiet server one wrong password from each of 3
//                   addresses of a /24, then 40 first-time staff sign in at
//                   once from one address of it (a unit behind its router).
//                   Goal: all in within 10 s
//   conhecida75     a colleague signs in from a /16, then 75 first-time staff
//                   sign in at once from one other address of it. Goal: all
//                   in within 15 s
//   estranha70      70 first-time staff sign in at once from one address of a
//                   network nobody used. Goal: all in within 15 s
//   copia_em_voo    8 wrong passwords with a copy of the owner's cookie from 8
//                   addresses and her own try with it at her place, at one
//                   instant, round after round. Goal: she is let in every round
//   infiltrado200, infiltrados5, infiltrado_v6, infiltrados5_juntos
//                   one login of the client (infiltrados5: five, 40 networks
//                   each; infiltrados5_juntos: five, each from the same 40,
//                   the flood from those) signs in once from each of 200 new
//                   public /16s (infiltrado_v6: /48s, each of its own /32),
//                   8 at a time (each shape's logins its own, which vouch
//                   for their first networks in that shape alone);
//                   then 200 connections send wrong passwords of unknown
//                   logins from 2 addresses in each of 9 /24s (IPv6 /64s) of
//                   those networks (no range marked), while first-time staff
//                   of the municipality's networks (each known by three
//                   colleagues' sign-ins) sign in, then 16 of one unit at
//                   once. Goal: at least 90% of the first-timers in within
//                   3 s, the 16 all in within 10 s
//
//   bench_auth_login_flood [seconds per shape] [senders] [taxa=N] [shape ...]
//
// With taxa=N every flood goes at N tries a second. Every shape runs when none
// is named. A missed goal is printed as "aim missed" (exit 0). The run stops
// with a non-zero exit at a set-up that failed (a staff sign-in refused for
// its own sake: a right password answered "Usuario ou senha incorretos."), and
// ends with one when a staff or measured try got no answer or an answer that
// is a failure (the floods' own unanswered tries are counted and printed).
//
// Needs the test server (QUORVEL_TEST_PG_URI): a database is created,
// installed and dropped again.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "auth/device_token.hpp"
#include "auth/login.hpp"
#include "auth/login_guard.hpp"
#include "auth/login_lanes.hpp"
#include "auth/password_hash.hpp"
#include "db/db.hpp"
#include "bench_support.hpp"
#include "installed_web.hpp"
#include "platform/http_server.hpp"
#include "support/own_db.hpp"
#include "support/pg_test.hpp"
#include "web/shell/app.hpp"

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
constexpr const char* OTHER_CLIENT = "outra";
constexpr double SPREAD_RATE = 1000;  // tries a second of the floods that name a rate
constexpr std::size_t MAX_IN_FLIGHT = 2048;

// How the server answered a sign-in try.
enum class Outcome { in, checked, refused, failed };

struct Answer {
  int status = 0;  // 0: no answer
  std::string location;
  std::string device;  // the device cookie the answer set ("name=value")
  std::string error;   // the login page's error the answer's session carries
  Outcome outcome() const {
    if (status == 0) return Outcome::failed;
    if (status == 503) return Outcome::refused;  // the server's own busy answer
    if (status != 303) return Outcome::failed;
    if (location.find("home") != std::string::npos && location.find("login") == std::string::npos)
      return Outcome::in;
    if (error == quorvel::auth::USUARIO_OU_SENHA_INCORRETOS) return Outcome::checked;
    if (error == quorvel::auth::MUITAS_TENTATIVAS) return Outcome::refused;
    return Outcome::failed;
  }
  // Why it failed, for a failure's line.
  std::string why() const {
    if (status == 0) return "no answer";
    return "answered " + std::to_string(status) + (location.empty() ? "" : " to " + location) +
           (error.empty() ? "" : ": " + error);
  }
};

// The answer's status, Location and cookies read as the browser keeps them.
template <typename Fields>
Answer read_answer(int status, const Fields& fields) {
  Answer a;
  a.status = status;
  a.location = std::string(fields[bhttp::field::location]);
  const std::string device = std::string(quorvel::auth::DEVICE_COOKIE_NAME) + "=";
  const std::string session = std::string(quorvel::web::SESSION_COOKIE_NAME) + "=";
  const auto [from, to] = fields.equal_range(bhttp::field::set_cookie);
  for (auto it = from; it != to; ++it) {
    const std::string value(it->value());
    const std::string pair = value.substr(0, value.find(';'));
    if (pair.rfind(device, 0) == 0 && pair.size() > device.size()) a.device = pair;
    if (pair.rfind(session, 0) == 0 && pair.size() > session.size()) {
      const auto record = bench_support::session_of(pair);
      if (record.contains("erro_login") && record["erro_login"].is_string())
        a.error = record["erro_login"].get<std::string>();
    }
  }
  return a;
}

std::string form_post(const std::string& body, const std::string& forwarded, const std::string& cookie = "") {
  return "POST /login/new_login HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
         "X-Forwarded-For: " +
         forwarded + (cookie.empty() ? "" : "\r\nCookie: " + cookie) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string sign_in_body(const std::string& login, const std::string& senha, const std::string& cliente = "admin") {
  return "cliente=" + cliente + "&login=" + login + "&senha=" + senha;
}

// One keep-alive connection to the server (reopened after a failure).
class Connection {
public:
  explicit Connection(std::uint16_t port) : port_(port) {}

  // Opens the connection now (a burst's tries are connected before they go).
  bool connect() {
    try {
      if (!stream_) {
        stream_.emplace(ioc_);
        stream_->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
      }
      return true;
    } catch (const std::exception&) {
      stream_.reset();
      return false;
    }
  }

  Answer post(const std::string& request) {
    try {
      if (!connect()) return {};
      stream_->expires_after(std::chrono::seconds(60));
      asio::write(*stream_, asio::buffer(request));
      bhttp::response<bhttp::string_body> res;
      bhttp::read(*stream_, buffer_, res);
      Answer a = read_answer(static_cast<int>(res.result_int()), res.base());
      if (!res.keep_alive()) stream_.reset();
      return a;
    } catch (const std::exception&) {
      stream_.reset();
      buffer_.clear();
      return {};
    }
  }

private:
  std::uint16_t port_;
  asio::io_context ioc_;
  std::optional<beast::tcp_stream> stream_;
  beast::flat_buffer buffer_;
};

// The n-th flood address of a pattern; `base` moves a shape's flood into
// networks of its own.
std::string flood_address(const std::string& pattern, std::uint64_t n, std::uint64_t base = 0) {
  char buf[64];
  if (pattern == "v6") {
    std::snprintf(buf, sizeof buf, "2001:db8:7:9:%x:%x:%x:%x", unsigned((n >> 48) & 0xffff),
                  unsigned((n >> 32) & 0xffff), unsigned((n >> 16) & 0xffff), unsigned(n & 0xffff));
  } else if (pattern == "v6_48") {
    n += base << 16;
    std::snprintf(buf, sizeof buf, "2001:%x:%x::1", unsigned(0x1000 + ((n >> 16) & 0xefff)), unsigned(n & 0xffff));
  } else if (pattern == "v6_32") {
    // Each try from a new /48 of one /32 (one provider's).
    std::snprintf(buf, sizeof buf, "2a02:%x:%x::%x", unsigned(0x4780 + base), unsigned(n & 0xffff),
                  unsigned(1 + (n >> 16) % 0xfffe));
  } else if (pattern == "v6_32s") {
    // Each try from a new /48 of 8 /32s in turn (8 providers'): each /32 is
    // marked within seconds, and their tries fill the suspect lane.
    std::snprintf(buf, sizeof buf, "2a02:%x:%x::%x", unsigned(0x4900 + 8 * base + n % 8), unsigned((n / 8) & 0xffff),
                  unsigned(1 + (n / 8 >> 16) % 0xfffe));
  } else if (pattern == "v6_redes") {
    // Each try from a new /48, most of them of a new /32 too.
    n += base * 16 * 0xfe00;
    std::snprintf(buf, sizeof buf, "2c0%x:%x:%x::9", unsigned(n % 16), unsigned(0x100 + (n / 16) % 0xfe00),
                  unsigned((n / 16 / 0xfe00) & 0xffff));
  } else if (pattern == "marcadas") {
    // 64 /16s in turn (10.100 to 10.163), a new /24 of each every round: each
    // /16 is marked within the first second, and the tries of all of them
    // wait in the suspect lane side by side.
    std::snprintf(buf, sizeof buf, "10.%u.%u.%u", unsigned(100 + n % 64), unsigned((n / 64) % 256),
                  unsigned(1 + (n / 16384) % 254));
  } else if (pattern == "espalhado") {
    // A different /16 on every try: the two upper bytes step through 20.0 to 99.255.
    n += base * 20480;
    const std::uint64_t net = n % (80 * 256);
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", unsigned(20 + net / 256), unsigned(net % 256),
                  unsigned((n / 20480) % 256), unsigned(1 + (n / 20480 / 256) % 254));
  } else if (pattern == "publicas") {
    // Each try from a new address, spread over 106 public /8s in turn (111
    // to 223 but for those other shapes sign in from).
    static const std::vector<unsigned> firsts = [] {
      std::vector<unsigned> out;
      for (unsigned o = 111; o <= 223; ++o) {
        if (o != 127 && o != 160 && o != 169 && o != 172 && o != 192 && o != 198 && o != 203) out.push_back(o);
      }
      return out;
    }();
    n += base * 7919;
    const std::uint64_t k = n / firsts.size();
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", firsts[n % firsts.size()], unsigned(k % 256),
                  unsigned((k / 256) % 256), unsigned(1 + (k / 65536) % 254));
  } else if (pattern == "v6_cada32") {
    // Each try from a new IPv6 /32.
    n += base * 0x10000;
    std::snprintf(buf, sizeof buf, "3%03x:%x::1", unsigned(n % 0x1000), unsigned((n / 0x1000) & 0xffff));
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

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// A set-up that failed: the shape and the run stop there (exit 1).
struct SetupFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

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
  std::string cliente = "admin";  // the client she signs in to
};

// The right-password tries of staff and how they went.
struct Tries {
  int tries = 0;
  int in = 0;       // signed in
  int in_time = 0;  // signed in within the shape's limit
  int refused = 0;  // refused in the busy words
  int failed = 0;   // no answer, or an answer that is a failure
  int wrong = 0;    // answered "Usuario ou senha incorretos." with the right password
  std::vector<double> ms;
  std::vector<double> refused_ms;  // how long the refused tries waited for their answer
  std::string first_failure;

  void add(const Answer& a, double took, double limit_ms) {
    ++tries;
    switch (a.outcome()) {
      case Outcome::in:
        ++in;
        if (took <= limit_ms) ++in_time;
        ms.push_back(took);
        break;
      case Outcome::refused:
        ++refused;
        refused_ms.push_back(took);
        break;
      case Outcome::checked: ++wrong; break;
      case Outcome::failed:
        if (failed++ == 0) first_failure = a.why();
        break;
    }
  }
  void merge(const Tries& t) {
    tries += t.tries, in += t.in, in_time += t.in_time, refused += t.refused, failed += t.failed, wrong += t.wrong;
    if (first_failure.empty()) first_failure = t.first_failure;
    ms.insert(ms.end(), t.ms.begin(), t.ms.end());
    refused_ms.insert(refused_ms.end(), t.refused_ms.begin(), t.refused_ms.end());
  }
  double share() const { return tries ? static_cast<double>(in_time) / tries : 0; }
  // The share of the tries let in within `limit_ms` (another limit than the shape's).
  double share_within(double limit_ms) const {
    const auto n = std::count_if(ms.begin(), ms.end(), [&](double m) { return m <= limit_ms; });
    return tries ? static_cast<double>(n) / tries : 0;
  }
  void print(const char* who) const {
    std::printf("  %-8s %d tries, %d in (%d in time: %.0f%%), %d refused, %d failed; p50 %.0f ms, p95 %.0f ms, "
                "max %.0f ms\n",
                who, tries, in, in_time, share() * 100, refused, failed, percentile(ms, 0.5), percentile(ms, 0.95),
                ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()));
    if (!refused_ms.empty())
      std::printf("  %-8s refused after p50 %.0f ms, max %.0f ms\n", "", percentile(refused_ms, 0.5),
                  *std::max_element(refused_ms.begin(), refused_ms.end()));
  }
};

// A shape's staff tries that got no answer or a failed one are failures; a
// right password answered as a wrong one is a set-up that failed: the run
// stops.
void check_staff(const std::string& shape, const Tries& t) {
  if (t.failed > 0)
    bench_support::fail("%s: %d of %d staff tries failed (%s)", shape.c_str(), t.failed, t.tries,
                        t.first_failure.c_str());
  if (t.wrong > 0) {
    bench_support::fail("%s: %d of %d right-password staff tries answered \"%s\": the set-up is wrong", shape.c_str(),
                        t.wrong, t.tries, quorvel::auth::USUARIO_OU_SENHA_INCORRETOS);
    throw SetupFailed(shape + ": staff sign-in refused as a wrong password");
  }
}

// One sign-in of a member of staff; her cookie as the answer leaves it.
Answer sign_in(Connection& c, Staff& who, double* took = nullptr) {
  const auto t0 = Clock::now();
  const Answer a = c.post(form_post(sign_in_body(who.login, who.senha, who.cliente), who.address, who.cookie));
  if (took) *took = ms_since(t0);
  if (who.keeps_cookie && !a.device.empty()) who.cookie = a.device;
  return a;
}

// A sign-in a shape's set-up needs: it must let her in, else the run stops.
void sign_in_for_setup(std::uint16_t port, const std::string& shape, Staff& who) {
  Connection c(port);
  const Answer a = sign_in(c, who);
  if (a.outcome() == Outcome::in && (!who.keeps_cookie || !who.cookie.empty())) return;
  bench_support::fail("%s: set-up sign-in of %s from %s %s%s", shape.c_str(), who.login.c_str(), who.address.c_str(),
                      a.why().c_str(), a.outcome() == Outcome::in ? " without a device cookie" : "");
  throw SetupFailed(shape + ": set-up sign-in failed");
}

// What a flood's answers were.
struct FloodCounts {
  std::atomic<std::uint64_t> in{0}, checked{0}, refused{0}, failed{0}, unanswered{0}, not_sent{0};
  std::mutex lock;
  std::vector<double> checked_at;  // seconds after the flood began
  std::string first_failure;
  void add(const Answer& a, double at) {
    switch (a.outcome()) {
      case Outcome::in: ++in; break;
      case Outcome::refused: ++refused; break;
      case Outcome::checked: {
        ++checked;
        std::lock_guard<std::mutex> g(lock);
        checked_at.push_back(at);
        break;
      }
      case Outcome::failed:
        if (a.status == 0) {
          ++unanswered;
        } else {
          std::lock_guard<std::mutex> g(lock);
          if (failed++ == 0) first_failure = a.why();
        }
        break;
    }
  }
  std::uint64_t answered() const { return in + checked + refused + failed; }
};

// One try of a paced flood on its own connection, from connect to answer.
class PacedTry : public std::enable_shared_from_this<PacedTry> {
public:
  PacedTry(asio::io_context& ioc, std::string request, std::function<void(const Answer&)> done)
      : stream_(ioc), request_(std::move(request)), done_(std::move(done)) {}
  void start(std::uint16_t port) {
    stream_.expires_after(std::chrono::seconds(60));
    stream_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                          [self = shared_from_this()](beast::error_code ec) {
                            if (ec) return self->finish({});
                            asio::async_write(self->stream_, asio::buffer(self->request_),
                                              [self](beast::error_code ec2, std::size_t) {
                                                if (ec2) return self->finish({});
                                                self->read();
                                              });
                          });
  }

private:
  void read() {
    bhttp::async_read(stream_, buffer_, res_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->finish({});
      self->finish(read_answer(static_cast<int>(self->res_.result_int()), self->res_.base()));
    });
  }
  void finish(const Answer& a) {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    done_(a);
  }
  beast::tcp_stream stream_;
  std::string request_;
  beast::flat_buffer buffer_;
  bhttp::response<bhttp::string_body> res_;
  std::function<void(const Answer&)> done_;
};

// Flood tries until stopped; each try is made by `make` (the try's request
// from its number). With a rate, try n goes out at n / rate seconds on a
// connection of its own, whether or not the earlier ones were answered (at
// most MAX_IN_FLIGHT at once: the tries past it are counted as not sent);
// without one, `senders` senders each send as soon as their last try was
// answered. Stopped and joined with the object.
class Flood {
public:
  Flood(std::uint16_t port, int senders, double rate, std::function<std::string(std::uint64_t)> make)
      : make_(std::move(make)), begun_(Clock::now()) {
    if (rate > 0) {
      work_.emplace(asio::make_work_guard(ioc_));
      for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
      threads_.emplace_back([this, port, rate] { pace(port, rate); });
      return;
    }
    for (int i = 0; i < senders; ++i) {
      threads_.emplace_back([this, port] {
        Connection c(port);
        while (running_.load()) {
          const std::uint64_t n = next_.fetch_add(1);
          counts_.add(c.post(make_(n)), bench_support::seconds_since(begun_));
        }
      });
    }
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;
  ~Flood() { stop(); }
  void stop() {
    running_ = false;
    if (work_) {
      // The tries in flight are let finish (each within its own time-out).
      while (in_flight_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      work_.reset();
    }
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  FloodCounts& counts() { return counts_; }
  double seconds() const { return bench_support::seconds_since(begun_); }
  std::uint64_t sent() const { return next_.load(); }
  // The line of the flood: its rate seen over `seconds` and what it got.
  void print(const char* label, std::uint64_t answered_before, double seconds) {
    std::printf("  %s: %.0f tries/s answered; %llu checked, %llu refused, %llu in, %llu failed, %llu unanswered, "
                "%llu not sent (%zu in flight at most)\n",
                label, static_cast<double>(counts_.answered() - answered_before) / std::max(1e-9, seconds),
                ull(counts_.checked), ull(counts_.refused), ull(counts_.in), ull(counts_.failed),
                ull(counts_.unanswered), ull(counts_.not_sent), MAX_IN_FLIGHT);
  }
  // The flood's answers that were failures (neither checked, refused nor let in).
  void check(const std::string& shape) {
    if (counts_.failed > 0)
      bench_support::fail("%s: %llu flood tries answered as failures (%s)", shape.c_str(), ull(counts_.failed),
                          counts_.first_failure.c_str());
  }

private:
  static unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }
  void pace(std::uint16_t port, double rate) {
    while (running_.load()) {
      const auto due = static_cast<std::uint64_t>(bench_support::seconds_since(begun_) * rate);
      while (next_.load() < due && running_.load()) {
        const std::uint64_t n = next_.fetch_add(1);
        if (in_flight_.load() >= MAX_IN_FLIGHT) {
          ++counts_.not_sent;
          continue;
        }
        ++in_flight_;
        auto t = std::make_shared<PacedTry>(ioc_, make_(n), [this](const Answer& a) {
          counts_.add(a, bench_support::seconds_since(begun_));
          --in_flight_;
        });
        asio::post(ioc_, [t, port] { t->start(port); });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::function<std::string(std::uint64_t)> make_;
  Clock::time_point begun_;
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> next_{0};
  std::atomic<std::size_t> in_flight_{0};
  FloodCounts counts_;
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// The options of the run.
struct Run {
  std::uint16_t port = 0;
  double seconds = 20;
  int senders = 32;
  double rate = 0;  // taxa=N: every flood at N tries a second
  // The rate of a flood that names `named` (0: as fast as answered).
  double rate_of(double named) const { return rate > 0 ? rate : named; }
};

// Unknown logins with a wrong password from the addresses of a pattern.
std::function<std::string(std::uint64_t)> unknown_logins(const std::string& pattern, std::uint64_t base,
                                                         const std::string& prefix) {
  return [=](std::uint64_t n) {
    return form_post(sign_in_body(prefix + std::to_string(n), "errada"), flood_address(pattern, n, base));
  };
}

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
  return unknown_logins(shape, 0, "desconhecido");
}

bool paced_shape(const std::string& shape) {
  return shape == "espalhado" || shape == "v6_48" || shape == "senha_conhecida" || shape == "tres_aparelhos";
}

// Maria and her colleague sign in during a flood of the shape; a new member
// of staff tries beside them. Each shape answers whether its goal was met;
// its failures go to bench_support::fail.
bool run_flood(const Run& run, const std::string& shape, int round) {
  Staff maria{"admin", MARIA_ADDRESS, "segredo1"};
  Staff colleague{"colega", COLLEAGUE_ADDRESS};
  colleague.keeps_cookie = false;
  Staff newcomer{"novo" + std::to_string(round), ""};
  newcomer.keeps_cookie = false;
  sign_in_for_setup(run.port, shape, maria);
  sign_in_for_setup(run.port, shape, colleague);
  std::vector<Staff> holders;
  if (shape == "tres_aparelhos") {
    for (int i = 1; i <= 3; ++i) {
      holders.push_back(Staff{"chefe" + std::to_string(i), "203.0.113." + std::to_string(i)});
      sign_in_for_setup(run.port, shape, holders.back());
    }
  }
  if (shape == "interno") {
    Connection c(run.port);
    for (int i = 1; i <= 12; ++i) {
      const Answer a =
          c.post(form_post(sign_in_body("intruso" + std::to_string(i), "errada"), "198.51.101." + std::to_string(i)));
      if (a.outcome() != Outcome::checked && a.outcome() != Outcome::refused)
        bench_support::fail("interno: wrong try %d %s", i, a.why().c_str());
    }
  }
  const double rate = shape == "nenhum" ? 0 : run.rate_of(paced_shape(shape) ? SPREAD_RATE : 0);
  Flood flood(run.port, shape == "nenhum" ? 0 : run.senders, rate, flood_tries(shape, holders));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the flood in full swing first

  Tries measured[3];
  Staff* who[3] = {&maria, &colleague, &newcomer};
  const std::uint64_t answered_before = flood.counts().answered();
  const auto started = Clock::now();
  {
    std::vector<std::jthread> users;
    for (int i = 0; i < 3; ++i) {
      users.emplace_back([&, i] {
        Connection c(run.port);
        while (bench_support::seconds_since(started) < run.seconds) {
          // The newcomer tries from a new /24 every time: never from a place he signed in from.
          if (i == 2)
            newcomer.address = "100.96." + std::to_string(measured[i].tries % 250) + "." + std::to_string(10 + round);
          double took = 0;
          const Answer a = sign_in(c, *who[i], &took);
          measured[i].add(a, took, 3000);
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
      });
    }
  }
  const double elapsed = bench_support::seconds_since(started);
  flood.stop();
  const bool goal = measured[0].share() >= 0.90 && measured[1].share() >= 0.90;
  std::printf("%-15s %s\n", shape.c_str(), goal ? "ok" : "aim missed");
  if (shape != "nenhum") {
    const std::string label = rate > 0 ? "flood at " + std::to_string(static_cast<int>(rate)) + " tries/s"
                                       : "flood, " + std::to_string(run.senders) + " senders";
    flood.print(label.c_str(), answered_before, elapsed);
  }
  measured[0].print("maria");
  measured[1].print("colega");
  measured[2].print("novo");
  flood.check(shape);
  Tries all;
  for (const auto& t : measured) all.merge(t);
  check_staff(shape, all);
  return goal;
}

// Runs `one(i, c)` for each i < n on a thread of its own, `c` a connection
// opened before, all of them released at the same instant.
void at_same_instant(std::uint16_t port, std::size_t n, const std::function<void(std::size_t, Connection&)>& one) {
  std::atomic<std::size_t> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::jthread> threads;
  for (std::size_t i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      Connection c(port);
      c.connect();
      ++ready;
      while (!go.load()) std::this_thread::yield();
      one(i, c);
    });
  }
  while (ready.load() < n) std::this_thread::yield();
  go = true;
}

// `staff` sign in at the same instant, each in within `limit_ms` or not.
Tries sign_in_at_once(std::uint16_t port, std::vector<Staff>& staff, double limit_ms) {
  std::vector<Tries> tries(staff.size());
  at_same_instant(port, staff.size(), [&](std::size_t i, Connection& c) {
    double took = 0;
    const Answer a = sign_in(c, staff[i], &took);
    tries[i].add(a, took, limit_ms);
  });
  Tries all;
  for (const auto& t : tries) all.merge(t);
  return all;
}

// `count` staff of one address sign in at the same instant, three rounds.
bool run_together(const Run& run, int count, const std::string& shape) {
  Tries all;
  for (int round = 0; round < 3; ++round) {
    std::vector<Staff> staff;
    // A fresh /24 for each shape: in the first round nobody signed in from there before.
    for (int i = 1; i <= count; ++i)
      staff.push_back(Staff{"equipe" + std::to_string(i), "100.90." + std::to_string(count) + ".10"});
    all.merge(sign_in_at_once(run.port, staff, 10000));
    if (all.wrong > 0) break;
  }
  const bool goal = all.in_time == all.tries;
  std::printf("%-15s %s\n", shape.c_str(), goal ? "ok" : "aim missed");
  all.print("equipe");
  check_staff(shape, all);
  return goal;
}

// Staff at a few addresses sign in again and again; each types a wrong
// password once (four at each address: fewer than block one).
bool run_soak(const Run& run) {
  const std::vector<std::string> addresses = {"192.0.2.60", "192.0.2.61", "100.70.1.5",
                                              "100.70.9.5", "2001:db8:70::5", "172.20.3.4"};
  std::vector<Tries> right(24);
  std::atomic<int> wrong{0};
  std::atomic<bool> stop{false};
  const auto started = Clock::now();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 24; ++i) {
      threads.emplace_back([&, i] {
        Staff me{"equipe" + std::to_string(i + 1), addresses[i % addresses.size()]};
        Connection c(run.port);
        std::uint64_t n = static_cast<std::uint64_t>(i) * 7919;
        int tries = 0;
        while (!stop.load() && bench_support::seconds_since(started) < run.seconds) {
          ++n;
          if (++tries == 2 + i % 5) {
            Staff typo = me;
            typo.senha = "errada";
            const Answer a = sign_in(c, typo);
            if (a.outcome() == Outcome::failed) right[i].add(a, 0, 0);  // counted among the failures
            ++wrong;
          }
          double took = 0;
          const Answer a = sign_in(c, me, &took);
          right[i].add(a, took, 10000);
          if (right[i].wrong > 0) stop = true;  // a set-up that failed: no point going on
          std::this_thread::sleep_for(std::chrono::milliseconds(200 + (n * 37) % 800));
        }
      });
    }
  }
  Tries all;
  for (const auto& t : right) all.merge(t);
  const bool goal = all.tries > 0 && static_cast<double>(all.in) / all.tries >= 0.99;
  std::printf("soak            %d wrong tries beside them %s\n", wrong.load(), goal ? "ok" : "aim missed");
  all.print("equipe");
  check_staff("soak", all);
  return goal;
}

// The answers of wrong tries by outcome.
struct Tally {
  int checked = 0, refused = 0, in = 0, failed = 0;
  std::vector<std::string> reasons;  // why each failed ("" for the others)
  void add(const Answer& a) {
    const Outcome o = a.outcome();
    checked += o == Outcome::checked, refused += o == Outcome::refused, in += o == Outcome::in;
    failed += o == Outcome::failed;
    reasons.push_back(o == Outcome::failed ? a.why() : "");
  }
  int total() const { return checked + refused + in + failed; }
  void merge(const Tally& t) {
    checked += t.checked, refused += t.refused, in += t.in, failed += t.failed;
    reasons.insert(reasons.end(), t.reasons.begin(), t.reasons.end());
  }
};

// `count` wrong passwords of `login` one after the other (or spread over
// `connections` connections at once), try i from the address `at(i)` (with
// `cookie`, as a browser sends it); a failed answer or one that lets the
// wrong password in is a failure of `step`.
Tally wrong_tries(std::uint16_t port, const std::string& step, const std::string& login, int count,
                  const std::function<std::string(int)>& at, const std::string& cookie = "", int connections = 1) {
  std::vector<Tally> tallies(static_cast<std::size_t>(connections));
  at_same_instant(port, tallies.size(), [&](std::size_t k, Connection& c) {
    for (int i = static_cast<int>(k); i < count; i += connections)
      tallies[k].add(c.post(form_post(sign_in_body(login, "errada"), at(i), cookie)));
  });
  Tally t;
  for (const auto& one : tallies) t.merge(one);
  bench_support::fail_answers(step, t.reasons);
  if (t.in > 0) bench_support::fail("%s: a wrong password was let in", step.c_str());
  return t;
}

// `passwords.size()` tries of `login` from `address` released at the same
// instant, each on a connection opened before; their answers in order.
std::vector<Answer> burst(std::uint16_t port, const std::string& login, const std::string& address,
                          const std::vector<std::string>& passwords) {
  std::vector<std::string> requests;
  for (const auto& senha : passwords) requests.push_back(form_post(sign_in_body(login, senha), address));
  std::vector<Answer> answers(requests.size());
  at_same_instant(port, requests.size(), [&](std::size_t i, Connection& c) { answers[i] = c.post(requests[i]); });
  return answers;
}

// A burst of 64 tries of one login from one address at the same instant, all
// wrong or, with `right_one`, 63 wrong and the right one. Goal: at most 5 of
// them checked (the right one counts as a check).
bool run_burst(const Run& run, const std::string& shape, const std::string& login, const std::string& address,
               bool right_one) {
  std::vector<std::string> passwords(64, "errada");
  if (right_one) passwords.back() = STAFF_PASSWORD;
  const auto t0 = Clock::now();
  const auto answers = burst(run.port, login, address, passwords);
  const double took = bench_support::seconds_since(t0);
  Tally wrong;
  for (std::size_t i = 0; i + (right_one ? 1 : 0) < answers.size(); ++i) wrong.add(answers[i]);
  bench_support::fail_answers(shape + ": wrong tries", wrong.reasons);
  int checked = wrong.checked + wrong.in;
  std::string right_line;
  if (right_one) {
    const Answer& a = answers.back();
    const Outcome o = a.outcome();
    if (o == Outcome::in || o == Outcome::checked) ++checked;
    right_line = o == Outcome::in ? "; the right one signed in" : o == Outcome::refused ? "; the right one refused" : "";
    if (o == Outcome::failed) bench_support::fail("%s: the right try %s", shape.c_str(), a.why().c_str());
    if (o == Outcome::checked) {
      bench_support::fail("%s: the right password answered \"%s\": the set-up is wrong", shape.c_str(), a.error.c_str());
      throw SetupFailed(shape + ": the right password was refused as wrong");
    }
  }
  const bool goal = checked <= 5;
  std::printf("%-15s %s\n  64 tries of %s from %s at once (%.1f s): %d checked (aim <= 5), %d refused, %d let in, "
              "%d failed%s\n",
              shape.c_str(), goal ? "ok" : "aim missed", login.c_str(), address.c_str(), took, checked, wrong.refused,
              wrong.in, wrong.failed, right_line.c_str());
  return goal;
}

// Wrong passwords of one login, each try from a new IPv6 /48, 64 senders.
// Goal: after its 5th check (the login tripped) at most one check every 2 s.
bool run_many_networks(const Run& run, const std::string& shape, const std::string& login) {
  Flood flood(run.port, 64, run.rate, [login](std::uint64_t n) {
    return form_post(sign_in_body(login, "errada"), flood_address("v6_redes", n));
  });
  std::this_thread::sleep_for(std::chrono::duration<double>(run.seconds));
  const double seconds = flood.seconds();
  flood.stop();
  auto& counts = flood.counts();
  std::vector<double> at = counts.checked_at;
  std::sort(at.begin(), at.end());
  const std::size_t trip = 5;
  const double tripped_at = at.size() >= trip ? at[trip - 1] : seconds;
  const std::size_t after = at.size() > trip ? at.size() - trip : 0;
  const double span = std::max(0.0, seconds - tripped_at);
  const bool goal = static_cast<double>(after) <= span / 2 + 1;
  std::printf("%-15s %s\n  %zu checks of %s from new /48s in %.1f s (%.1f a second, %.0f an hour); tripped at %.1f s, "
              "then %zu checks in %.1f s (%.2f a second; aim <= 0.5)\n",
              shape.c_str(), goal ? "ok" : "aim missed", at.size(), login.c_str(), seconds,
              static_cast<double>(at.size()) / seconds, 3600.0 * static_cast<double>(at.size()) / seconds, tripped_at,
              after, span, span > 0 ? static_cast<double>(after) / span : 0.0);
  flood.print("64 senders", 0, seconds);
  flood.check(shape);
  if (counts.in > 0) bench_support::fail("%s: a wrong password was let in", shape.c_str());
  return goal;
}

// Right-password tries of one member of staff, one a quarter second (or
// `pause`) after the last one's answer for the shape's seconds, from her
// address with the cookie she holds (a new address and login for each try
// when `next` is given).
Tries tries_during(const Run& run, Staff who, double limit_ms, const std::function<void(Staff&, int)>& next = {},
                   std::chrono::milliseconds pause = std::chrono::milliseconds(250)) {
  Tries t;
  Connection c(run.port);
  const auto started = Clock::now();
  while (bench_support::seconds_since(started) < run.seconds) {
    if (next) next(who, t.tries);
    double took = 0;
    const Answer a = sign_in(c, who, &took);
    t.add(a, took, limit_ms);
    if (t.wrong > 0) break;
    std::this_thread::sleep_for(pause);
  }
  return t;
}

// A login signs in once from its address; a neighbour of its /24 sends 5
// wrong passwords of it; then, during a flood of unknown logins from
// elsewhere, its owner signs in from her own address again and again,
// without a cookie. Goal: every try in within 3 s.
bool run_neighbour(const Run& run, const std::string& shape, int round, const std::string& login,
                   const std::string& password, const std::string& net) {
  Staff owner{login, net + ".7", password};
  owner.keeps_cookie = false;
  sign_in_for_setup(run.port, shape, owner);
  const Tally neighbour =
      wrong_tries(run.port, shape + ": the neighbour's wrong tries", login, 5, [&](int) { return net + ".99"; });
  Flood flood(run.port, run.senders, run.rate_of(SPREAD_RATE),
              unknown_logins("marcadas", 0, "desconhecido" + std::to_string(round) + "_"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::uint64_t before = flood.counts().answered();
  const auto started = Clock::now();
  const Tries t = tries_during(run, owner, 3000);
  const double elapsed = bench_support::seconds_since(started);
  flood.stop();
  const bool goal = t.tries > 0 && t.in_time == t.tries;
  std::printf("%-15s %s\n  the neighbour %s.99: %d checked, %d refused; %s from %s (aim: every try in within 3 s):\n",
              shape.c_str(), goal ? "ok" : "aim missed", net.c_str(), neighbour.checked, neighbour.refused,
              login.c_str(), owner.address.c_str());
  t.print(login.c_str());
  flood.print("flood", before, elapsed);
  flood.check(shape);
  check_staff(shape, t);
  return goal;
}

// aqui00-09 sign in from 10.92.6.20-29; an outsider marks the /24 with 3
// wrong tries and, during a flood elsewhere, sends from 10.92.6.100 on one
// wrong password per login: those that signed in there, existing ones never
// used there, unknown ones. Goal: each group answered alike.
bool run_outsider(const Run& run, const std::string& shape, int round) {
  const char* groups[3] = {"aqui", "longe", "ninguem"};
  for (int i = 0; i < 10; ++i) {
    Staff s{"aqui0" + std::to_string(i), "10.92.6." + std::to_string(20 + i)};
    s.keeps_cookie = false;
    sign_in_for_setup(run.port, shape, s);
  }
  const Tally marks = wrong_tries(run.port, shape + ": the outsider's own wrong tries", "forasteiro", 3,
                                 [](int) { return std::string("10.92.6.100"); });
  Flood flood(run.port, run.senders, run.rate_of(SPREAD_RATE),
              unknown_logins("marcadas", 0, "desconhecido" + std::to_string(round) + "_"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Tally by_group[3];
  std::vector<double> ms[3];
  {
    Connection c(run.port);
    int k = 0;
    for (int i = 0; i < 10; ++i) {
      for (int g = 0; g < 3; ++g, ++k) {
        const std::string login = std::string(groups[g]) + "0" + std::to_string(i);
        const auto t0 = Clock::now();
        by_group[g].add(c.post(form_post(sign_in_body(login, "errada"), "10.92.6." + std::to_string(100 + k))));
        ms[g].push_back(ms_since(t0));
      }
    }
  }
  flood.stop();
  int lo = 10, hi = 0;
  for (const auto& t : by_group) lo = std::min(lo, t.checked), hi = std::max(hi, t.checked);
  const bool goal = hi - lo <= 2;
  std::printf("%-15s %s\n  the outsider's 3 marks: %d checked, %d refused; one wrong try per login from 10.92.6.100 "
              "on (aim: the same counts in each group):\n",
              shape.c_str(), goal ? "ok" : "aim missed", marks.checked, marks.refused);
  const char* names[3] = {"signed in there", "existing, never there", "unknown"};
  for (int g = 0; g < 3; ++g) {
    std::printf("    %-22s %d checked, %d refused, %d failed; p50 %.0f ms\n", names[g], by_group[g].checked,
                by_group[g].refused, by_group[g].failed, percentile(ms[g], 0.5));
    bench_support::fail_answers(shape + ": " + names[g], by_group[g].reasons);
    if (by_group[g].in > 0) bench_support::fail("%s: a wrong password was let in", shape.c_str());
  }
  flood.check(shape);
  return goal;
}

// First-time staff during `flood`, for the shape's seconds: try k a login
// "<prefix><k>" that never signed in, from `at(k)`, without a cookie; the
// flood is stopped after them.
struct DuringFlood {
  Tries tries;
  std::uint64_t before = 0;  // the flood's answers when they began
  double elapsed = 0;
  // The stranger class's turns given when the tries ended, read before the
  // flood stops: its tries still waiting then are checked after, out of the
  // tries' time, and would make the class's pace look faster than it was.
  std::uint64_t stranger_turns = 0;
};
DuringFlood first_timers_during(const Run& run, Flood& flood, const std::string& prefix,
                                const std::function<std::string(int)>& at) {
  DuringFlood d;
  d.before = flood.counts().answered();
  const auto started = Clock::now();
  Staff first{"", ""};
  first.keeps_cookie = false;
  d.tries = tries_during(run, first, 3000, [&](Staff& s, int k) {
    s.login = prefix + std::to_string(k);
    s.address = at(k);
  });
  d.elapsed = bench_support::seconds_since(started);
  d.stranger_turns = quorvel::auth::check_lanes().turns_given(quorvel::auth::Lane::stranger);
  flood.stop();
  return d;
}

// A flood from ever new /48s of one /32; once it has run 5 s, first-time
// staff sign in, each try a login that never signed in, from a network of
// its own, without a cookie. Goal: at least 90% in within 3 s.
bool run_first_timers(const Run& run, const std::string& shape, int round) {
  Flood flood(run.port, run.senders, run.rate_of(SPREAD_RATE),
              unknown_logins("v6_32", static_cast<std::uint64_t>(round), "desconhecido"));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  [[maybe_unused]] const auto [t, before, elapsed, stranger_turns] = first_timers_during(run, flood, "estreia", [](int k) {
    return std::to_string(150 + k / 250) + "." + std::to_string(k % 250) + ".20.30";
  });
  const bool goal = t.tries > 0 && t.share() >= 0.90;
  std::printf("%-15s %s\n  first-time staff during a flood of one /32 (aim: >= 90%% in within 3 s):\n", shape.c_str(),
              goal ? "ok" : "aim missed");
  t.print("estreia");
  flood.print("flood", before, elapsed);
  flood.check(shape);
  check_staff(shape, t);
  return goal;
}

// The staff of a unit behind one address, by role: maria and a global
// administrator (the tries aimed at), the colleague who mistypes, a
// first-timer, and one who signed in there without keeping his cookie.
constexpr const char* UNIT_ROLES[] = {"maria", "gadmin", "colega", "novato", "lugar"};
constexpr int UNIT_AIMED = 2;
std::string unit_login(const std::string& side, const std::string& role) { return "ubs" + side + "_" + role; }

// A unit's staff of one side ("4", "6"), each role at the address `at` gives
// it, signed in there as the shape needs: all but the first-timer, the first
// three keeping their cookies.
std::vector<Staff> unit_staff(const Run& run, const std::string& shape, const std::string& side,
                              const std::function<std::string(int)>& at) {
  std::vector<Staff> staff;
  for (int r = 0; r < 5; ++r) {
    staff.push_back(Staff{unit_login(side, UNIT_ROLES[r]), at(r)});
    staff.back().keeps_cookie = r < 3;
    if (r != 3) sign_in_for_setup(run.port, shape, staff.back());
  }
  return staff;
}

// 8 tabs of one unit: 8 staff of 10.181.1.1 each signed in once (cookies
// kept); the last types 5 wrong passwords of his login, the other 7 sign in
// at once with their cookies.
Tries unit_tabs(const Run& run, const std::string& shape, Tally& typos) {
  std::vector<Staff> tabs;
  for (int i = 1; i <= 8; ++i) {
    tabs.push_back(Staff{"aba" + std::to_string(i), "10.181.1.1"});
    sign_in_for_setup(run.port, shape, tabs.back());
  }
  const Staff typist = tabs.back();
  tabs.pop_back();
  typos = wrong_tries(run.port, shape + ": the tab's wrong tries", typist.login, 5,
                      [&](int) { return typist.address; }, typist.cookie);
  return sign_in_at_once(run.port, tabs, 10000);
}

// A health unit behind 10.180.1.1 and one behind one IPv6 /64: after its
// colleague's 5 wrong passwords (with his cookie), each of its staff signs in
// again and again for the shape's seconds. Goal: maria's and the
// administrator's every try in within 3 s, and the 8 tabs all in.
bool run_unit(const Run& run, const std::string& shape) {
  const char* where[2] = {"10.180.1.1", "2001:db8:180:1::/64"};
  std::vector<Staff> staff[2] = {
      unit_staff(run, shape, "4", [](int) { return std::string("10.180.1.1"); }),
      unit_staff(run, shape, "6", [](int r) { return "2001:db8:180:1::" + std::to_string(10 + r); })};
  Tally typos[2];
  for (int u = 0; u < 2; ++u) {
    const Staff& colleague = staff[u][2];
    typos[u] = wrong_tries(run.port, shape + ": the colleague's wrong tries", colleague.login, 5,
                           [&](int) { return colleague.address; }, colleague.cookie);
  }
  Tries tries[2][5];
  {
    std::vector<std::jthread> threads;
    for (int u = 0; u < 2; ++u)
      for (int r = 0; r < 5; ++r) threads.emplace_back([&, u, r] { tries[u][r] = tries_during(run, staff[u][r], 3000); });
  }
  Tally tab_typos;
  const Tries tabs = unit_tabs(run, shape, tab_typos);
  bool goal = tabs.tries > 0 && tabs.in_time == tabs.tries;
  Tries all = tabs;
  for (int u = 0; u < 2; ++u) {
    for (int r = 0; r < UNIT_AIMED; ++r) goal = goal && tries[u][r].tries > 0 && tries[u][r].in_time == tries[u][r].tries;
    for (const auto& t : tries[u]) all.merge(t);
  }
  std::printf("%-15s %s\n", shape.c_str(), goal ? "ok" : "aim missed");
  for (int u = 0; u < 2; ++u) {
    std::printf("  %s: the colleague's 5 wrong passwords %d checked, %d refused; then (aim: maria and gadmin every "
                "try in within 3 s; colega, novato (first time) and lugar (no cookie) printed, refused while the "
                "block lasts):\n",
                where[u], typos[u].checked, typos[u].refused);
    for (int r = 0; r < 5; ++r) tries[u][r].print(UNIT_ROLES[r]);
  }
  std::printf("  8 tabs at 10.181.1.1: one's 5 wrong passwords %d checked, %d refused; the other 7 at once with "
              "their cookies (aim: all in within 10 s):\n",
              tab_typos.checked, tab_typos.refused);
  tabs.print("abas");
  check_staff(shape, all);
  return goal;
}

// One wrong password of the first of `count` staff from `typo_at`, then all
// of them, who never signed in at `address`, sign in from it at once.
struct AfterTypo {
  std::string typo_at, address;
  int first, count;
};
Tries after_one_typo(const Run& run, const std::string& shape, const AfterTypo& c, int& checked) {
  const std::string login = "manha" + std::to_string(c.first);
  checked = wrong_tries(run.port, shape + ": the wrong try", login, 1, [&](int) { return c.typo_at; }).checked;
  std::vector<Staff> staff;
  for (int i = c.first; i < c.first + c.count; ++i) {
    staff.push_back(Staff{"manha" + std::to_string(i), c.address});
    staff.back().keeps_cookie = false;
  }
  return sign_in_at_once(run.port, staff, 10000);
}

// On a quiet server: one typo, then 32 first-time staff of that address at
// once; one typo, then 16 at once from elsewhere in its /16. Goal: all in
// within 10 s.
bool run_one_typo(const Run& run, const std::string& shape) {
  const AfterTypo cases[2] = {{"10.222.1.1", "10.222.1.1", 1, 32}, {"10.243.1.200", "10.243.99.1", 33, 16}};
  Tries tries[2], all;
  int checked[2] = {0, 0};
  for (int i = 0; i < 2; ++i) tries[i] = after_one_typo(run, shape, cases[i], checked[i]), all.merge(tries[i]);
  const bool goal = all.tries > 0 && all.in_time == all.tries;
  std::printf("%-15s %s\n", shape.c_str(), goal ? "ok" : "aim missed");
  for (int i = 0; i < 2; ++i) {
    std::printf("  one wrong password from %s (%d checked), then %d staff who never signed in there at once from %s "
                "(aim: all in within 10 s):\n",
                cases[i].typo_at.c_str(), checked[i], cases[i].count, cases[i].address.c_str());
    tries[i].print("manha");
  }
  check_staff(shape, all);
  return goal;
}

// A flood of wrong passwords of maria's login from ever new /48s, 64
// senders, while she signs in with her cookie, each try half a second after
// the last one's answer. Goal: the flood checked at most 5 times and then
// once every 2 s, and every try of hers in within 3 s.
bool run_owner(const Run& run, const std::string& shape) {
  Staff owner{"dona1", "10.185.1.5"};
  sign_in_for_setup(run.port, shape, owner);
  Flood flood(run.port, 64, run.rate, [login = owner.login](std::uint64_t n) {
    return form_post(sign_in_body(login, "errada"), flood_address("v6_redes", n, 1));
  });
  const Tries t = tries_during(run, owner, 3000, {}, std::chrono::milliseconds(500));
  const double seconds = flood.seconds();
  flood.stop();
  const std::uint64_t checked = flood.counts().checked;
  const double bound = 5 + seconds / 2 + 1;
  const bool goal = static_cast<double>(checked) <= bound && t.tries > 0 && t.in_time == t.tries;
  std::printf("%-15s %s\n  the flood of wrong passwords of %s from new /48s: %llu checked in %.1f s (aim <= %.0f: 5, "
              "then one every 2 s); she signs in from %s with her cookie (aim: every try in within 3 s):\n",
              shape.c_str(), goal ? "ok" : "aim missed", owner.login.c_str(), static_cast<unsigned long long>(checked),
              seconds, std::floor(bound), owner.address.c_str());
  t.print("maria");
  flood.print("64 senders", 0, seconds);
  flood.check(shape);
  if (flood.counts().in > 0) bench_support::fail("%s: a wrong password was let in", shape.c_str());
  check_staff(shape, t);
  return goal;
}

// One sign-in of each of 10 first-time staff, a quarter second apart, staff
// k signing in as "recem<first + k>" from `at(k)` without a cookie.
Tries first_timers_of(const Run& run, int first, const std::function<std::string(int)>& at) {
  Tries t;
  Connection c(run.port);
  for (int k = 0; k < 10 && t.wrong == 0; ++k) {
    Staff s{"recem" + std::to_string(first + k), at(k)};
    s.keeps_cookie = false;
    double took = 0;
    const Answer a = sign_in(c, s, &took);
    t.add(a, took, 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return t;
}

// `v` in hexadecimal digits, as a group of an IPv6 address.
std::string hex_of(int v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", unsigned(v));
  return buf;
}

// 10.186.1.1 and one /64 of 2a03:186::/32 each type 5 wrong passwords and,
// blocked, send 400 more; then, once a flood of unknown logins from ever
// new /48s of 8 other /32s has run 5 s (2 s in the smallest form; its /32s
// marked, the suspect lane full), first-time staff of their ranges sign in, and first-time staff of
// ranges nobody marked beside them. Goal: at least 90% of each of
// the first two in within 3 s.
bool run_blocked(const Run& run, const std::string& shape, int round) {
  const std::function<std::string(int)> blocked[2] = {
      [](int) { return std::string("10.186.1.1"); }, [](int i) { return "2a03:186:1:1::" + hex_of(1 + i); }};
  Tally typed[2], sent[2];
  for (int b = 0; b < 2; ++b) {
    // A login of each address's own: the other's failures do not delay its checks.
    const std::string login = "teimoso" + std::to_string(b);
    typed[b] = wrong_tries(run.port, shape + ": the blocked address's wrong tries", login, 5, blocked[b]);
    sent[b] = wrong_tries(run.port, shape + ": the blocked address's tries", login, 400,
                          [&](int i) { return blocked[b](5 + i); }, "", 16);
  }
  Flood flood(run.port, run.senders, run.rate_of(SPREAD_RATE),
              unknown_logins("v6_32s", static_cast<std::uint64_t>(round), "desconhecido"));
  std::this_thread::sleep_for(std::chrono::seconds(bench_support::sized(5, 2)));
  const std::uint64_t before = flood.counts().answered();
  const auto started = Clock::now();
  const char* labels[4] = {"v4 /16", "v6 /32", "v4 outra", "v6 outra"};
  const std::function<std::string(int)> at[4] = {
      [](int k) { return "10.186." + std::to_string(10 + k) + ".20"; },
      [](int k) { return "2a03:186:" + hex_of(0x10 + k) + "::20"; },
      [](int k) { return "10.187." + std::to_string(10 + k) + ".20"; },
      [](int k) { return "2a03:187:" + hex_of(0x10 + k) + "::20"; }};
  Tries tries[4];
  {
    std::vector<std::jthread> threads;
    for (int g = 0; g < 4; ++g) threads.emplace_back([&, g] { tries[g] = first_timers_of(run, 10 * g, at[g]); });
  }
  const double elapsed = bench_support::seconds_since(started);
  flood.stop();
  const bool goal = tries[0].share() >= 0.90 && tries[1].share() >= 0.90;
  std::printf("%-15s %s\n  10.186.1.1: 5 wrong %d checked, %d refused, then 400 more %d refused, %d checked; "
              "2a03:186:1:1::/64: 5 wrong %d checked, %d refused, then 400 more %d refused, %d checked\n"
              "  first-time staff during a flood from 8 other /32s, 10 from other /24s of 10.186.0.0/16 and 10 from "
              "other /48s of 2a03:186::/32 (aim: >= 90%% of each in within 3 s), 10 each from 10.187.0.0/16 and "
              "2a03:187::/32 beside them (outra: printed):\n",
              shape.c_str(), goal ? "ok" : "aim missed", typed[0].checked, typed[0].refused, sent[0].refused,
              sent[0].checked, typed[1].checked, typed[1].refused, sent[1].refused, sent[1].checked);
  Tries all;
  for (int g = 0; g < 4; ++g) tries[g].print(labels[g]), all.merge(tries[g]);
  flood.print("flood", before, elapsed);
  flood.check(shape);
  check_staff(shape, all);
  return goal;
}

// Right-password tries of `who` on `connections` connections at once, each
// trying again as soon as it is answered, until `stop`; merged.
Tries again_and_again(const Run& run, const Staff& who, int connections, const std::atomic<bool>& stop) {
  std::vector<Tries> tries(static_cast<std::size_t>(connections));
  {
    std::vector<std::jthread> threads;
    for (int k = 0; k < connections; ++k) {
      threads.emplace_back([&, k] {
        Staff me = who;
        Connection c(run.port);
        auto& t = tries[static_cast<std::size_t>(k)];
        while (!stop.load() && t.wrong == 0) {
          double took = 0;
          const Answer a = sign_in(c, me, &took);
          t.add(a, took, 3000);
        }
      });
    }
  }
  Tries all;
  for (const auto& t : tries) all.merge(t);
  return all;
}

// First-time staff of three kinds in turn, each try a login that never
// signed in where it tries from: the own client's, another client's, and the
// global administrator from a new place without his cookie. `at(k)` is the
// k-th try's address.
struct FirstTimers {
  Tries kinds[3];
  Tries all() const {
    Tries t;
    for (const auto& k : kinds) t.merge(k);
    return t;
  }
};
FirstTimers first_timers_elsewhere(const Run& run, const std::function<std::string(int)>& at) {
  FirstTimers f;
  Connection c(run.port);
  const auto started = Clock::now();
  for (int k = 0; bench_support::seconds_since(started) < run.seconds; ++k) {
    const int kind = k % 3;
    Staff s = kind == 0 ? Staff{"fora" + std::to_string(k / 3), at(k)}
              : kind == 1 ? Staff{"outra" + std::to_string(k / 3), at(k)}
                          : Staff{"gadmin3", at(k)};
    if (kind == 1) s.cliente = OTHER_CLIENT;
    s.keeps_cookie = false;
    double took = 0;
    const Answer a = sign_in(c, s, &took);
    f.kinds[kind].add(a, took, 3000);
    if (f.kinds[kind].wrong > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return f;
}

// Two sources sign in again and again with their own right passwords, 60
// connections each, while first-time staff elsewhere sign in: from two
// IPv4 addresses, then from two /64s of one IPv6 /48. Goal: at least 90% of
// the first-timers in within 3 s.
bool run_two_sources(const Run& run, const std::string& shape) {
  struct Form {
    const char* label;
    Staff sources[2];
    std::function<std::string(int)> elsewhere;
    Tries from_sources[2];
    FirstTimers first;
    bool met = false;
  };
  Form forms[2] = {
      {"IPv4", {Staff{"fonte4a", "100.80.1.10"}, Staff{"fonte4b", "100.81.2.10"}},
       [](int k) { return "100.82." + std::to_string(k % 250) + "." + std::to_string(20 + k / 250); }, {}, {}},
      {"IPv6", {Staff{"fonte6a", "2001:db8:80:1::10"}, Staff{"fonte6b", "2001:db8:80:2::10"}},
       [](int k) { return "2001:db8:" + hex_of(0x4000 + k) + "::20"; }, {}, {}}};
  Tries every;
  for (auto& form : forms) {
    for (auto& source : form.sources) sign_in_for_setup(run.port, shape, source);
    std::atomic<bool> stop{false};
    {
      std::jthread a([&] { form.from_sources[0] = again_and_again(run, form.sources[0], 60, stop); });
      std::jthread b([&] { form.from_sources[1] = again_and_again(run, form.sources[1], 60, stop); });
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the sources in full swing first
      form.first = first_timers_elsewhere(run, form.elsewhere);
      stop = true;
    }
    const Tries all = form.first.all();
    form.met = all.tries > 0 && all.share() >= 0.90;
    every.merge(all);
    every.merge(form.from_sources[0]);
    every.merge(form.from_sources[1]);
  }
  const bool goal = forms[0].met && forms[1].met;
  std::printf("%-15s %s\n", shape.c_str(), goal ? "ok" : "aim missed");
  for (const auto& form : forms) {
    std::printf("  %s: %s and %s sign in again and again, 60 connections each; first-time staff elsewhere meanwhile "
                "(own client, another client, the global administrator from a new place; aim: >= 90%% in within "
                "3 s) %s:\n",
                form.label, form.sources[0].address.c_str(), form.sources[1].address.c_str(),
                form.met ? "ok" : "aim missed");
    form.from_sources[0].print("fonte a");
    form.from_sources[1].print("fonte b");
    form.first.kinds[0].print("propria");
    form.first.kinds[1].print("outra");
    form.first.kinds[2].print("gadmin");
    form.first.all().print("estreias");
  }
  check_staff(shape, every);
  return goal;
}

// One wrong password from each of 3 addresses of a /24, then 16 first-time
// staff of that /24 sign in together, each from an address of her own.
// Goal: all 16 in within 10 s.
bool run_marked_range(const Run& run, const std::string& shape, int count, const std::string& net) {
  Tally marks;
  for (int i = 1; i <= 3; ++i) {
    const std::string address = net + "." + std::to_string(10 + i);
    marks.merge(wrong_tries(run.port, shape + ": the range's wrong tries", "marca" + std::to_string(i), 1,
                            [&](int) { return address; }));
  }
  std::vector<Staff> staff;
  for (int i = 1; i <= count; ++i) {
    staff.push_back(Staff{"faixa" + std::to_string(i), net + "." + std::to_string(100 + i)});
    staff.back().keeps_cookie = false;
  }
  const Tries t = sign_in_at_once(run.port, staff, 10000);
  const bool goal = t.tries == count && t.in_time == t.tries;
  std::printf("%-15s %s\n  one wrong password from each of %s.11-13 (%d checked, %d refused), then %d "
              "first-time staff of %s.0/24 at once (aim: all in within 10 s):\n",
              shape.c_str(), goal ? "ok" : "aim missed", net.c_str(), marks.checked, marks.refused, count, net.c_str());
  t.print("faixa");
  check_staff(shape, t);
  return goal;
}

// `count` staff who never signed in there sign in at the same instant from
// one address (a unit behind its router) on a quiet server: of a /24 marked
// by one wrong password from each of 3 of its addresses (`um_endereco`), of
// a network a colleague made known (`conhecida75`), of a network nobody used
// (`estranha70`). Each try beyond the address's checks in flight waits for
// them in its class's share of the waiting places, or in an idle one lent by
// another class. Goal: all in within `limit_ms`.
bool run_one_address(const Run& run, const std::string& shape, int count, const std::string& net,
                     double limit_ms) {
  Tally marks;
  if (shape == "um_endereco") {
    for (int i = 1; i <= 3; ++i) {
      const std::string address = net + "." + std::to_string(10 + i);
      marks.merge(wrong_tries(run.port, shape + ": the range's wrong tries", "marca" + std::to_string(i), 1,
                              [&](int) { return address; }));
    }
  }
  if (shape == "conhecida75") {
    Staff colleague{shape + "_colega", net + ".1"};
    colleague.keeps_cookie = false;
    sign_in_for_setup(run.port, shape, colleague);
  }
  std::vector<Staff> staff;
  for (int i = 0; i < count; ++i) {
    staff.push_back(Staff{shape + "_" + std::to_string(i), net + ".200"});
    staff.back().keeps_cookie = false;
  }
  const Tries t = sign_in_at_once(run.port, staff, limit_ms);
  const bool goal = t.tries == count && t.in_time == t.tries;
  const char* what = shape == "um_endereco" ? "of a /24 marked by 3 wrong tries"
                     : shape == "conhecida75" ? "of a known network"
                                              : "of a network nobody used";
  std::printf("%-15s %s\n  %d first-time staff at once from %s.200, %s (aim: all in within %.0f s):\n",
              shape.c_str(), goal ? "ok" : "aim missed", count, net.c_str(), what, limit_ms / 1000);
  if (marks.total() > 0) std::printf("  the marks: %d checked, %d refused\n", marks.checked, marks.refused);
  t.print("juntos");
  check_staff(shape, t);
  return goal;
}

// A person at the sign-in page who has no answer within about 10 s takes the
// page for stuck and tries again (or leaves): whatever a machine's pace, a
// first-timer's wait past that is a sign-in that failed her.
constexpr double PERSON_WAIT_MS = 10000;

// A flood of unknown logins, each try from another /16 (20.0 to 99.255, 80
// /8s), over 200 connections, for the shape's seconds; first-time staff of
// unmarked /24s of 160.0.0.0/8 (a network nobody used) sign in from its first
// seconds. They are strangers like the flood and share its class: there the
// turns go round the /8s asking, so a newcomer's /8 waits behind at most the
// flood's 80, one turn each, before its own check. Goal: at least 90% in
// within that round and one check at the pace of the class's turns meanwhile
// (the flood's and theirs), with half as much again and half a second for a
// loaded machine's jitter, at least 3 s, and never more than a person waits
// (PERSON_WAIT_MS): a machine that checks too slowly for that misses the aim.
// None of them let in at all is a failure of the run.
bool run_wide_flood(const Run& run, const std::string& shape, int round) {
  constexpr int FLOOD_EIGHTS = 80;
  Flood flood(run.port, 200, run.rate, unknown_logins("espalhado", static_cast<std::uint64_t>(round), "amplo"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto& lanes = quorvel::auth::check_lanes();
  const std::uint64_t turns_before = lanes.turns_given(quorvel::auth::Lane::stranger);
  const auto [t, before, elapsed, turns_at_end] = first_timers_during(run, flood, "larga", [](int k) {
    return "160." + std::to_string(k % 250) + "." + std::to_string(k / 250) + ".30";
  });
  const auto given = turns_at_end - turns_before;
  const double pace = static_cast<double>(given) / std::max(elapsed, 1e-9);
  const auto turns = static_cast<double>(quorvel::auth::default_check_turns());
  const double round_ms = 1000.0 * FLOOD_EIGHTS / std::max(pace, 1e-9);
  const double check_ms = 1000.0 * turns / std::max(pace, 1e-9);
  const double paced_ms = 1.5 * (round_ms + check_ms) + 500;
  const double limit_ms = std::min(PERSON_WAIT_MS, std::max(3000.0, paced_ms));
  const bool goal = t.tries > 0 && t.share_within(limit_ms) >= 0.90;
  std::printf("%-15s %s\n  first-time staff of unmarked /24s of 160.0.0.0/8 from the flood's first second (%.0f checks/s: "
              "a round of the flood's %d /8s takes %.1f s, with a check and the margin %.1f s; aim: >= 90%% in within "
              "%.1f s%s; %.0f%% were):\n",
              shape.c_str(), goal ? "ok" : "aim missed", pace, FLOOD_EIGHTS, round_ms / 1000, paced_ms / 1000,
              limit_ms / 1000, paced_ms > PERSON_WAIT_MS ? ", the most a person waits" : "",
              100 * t.share_within(limit_ms));
  t.print("larga");
  flood.print(run.rate > 0 ? "flood" : "flood, 200 connections", before, elapsed);
  flood.check(shape);
  check_staff(shape, t);
  if (t.in == 0)
    bench_support::fail("%s: none of the %d first-time staff tries of a network nobody used was let in", shape.c_str(),
                        t.tries);
  return goal;
}

// 12 staff sign in one after the other on one browser at 10.210.1.1 (its
// cookie jar carries the device cookie the last sign-in left to the next);
// one of them types 5 wrong passwords there; then the other 11 sign in again
// on it. Goal: the 11 all in within 3 s each.
bool run_shared_computer(const Run& run, const std::string& shape) {
  const std::string address = "10.210.1.1";
  std::string jar;  // the browser's device cookie
  Connection c(run.port);
  const auto on_the_browser = [&](const std::string& login) {
    Staff s{login, address};
    s.cookie = jar;
    double took = 0;
    const Answer a = sign_in(c, s, &took);
    jar = s.cookie;
    return std::pair{a, took};
  };
  Tries first, after;
  for (int i = 1; i <= 12; ++i) {
    const auto [a, took] = on_the_browser("balcao" + std::to_string(i));
    first.add(a, took, 3000);
  }
  const Tally typos = wrong_tries(run.port, shape + ": the wrong tries on the shared browser", "balcao12", 5,
                                  [&](int) { return address; }, jar);
  for (int i = 1; i <= 11; ++i) {
    const auto [a, took] = on_the_browser("balcao" + std::to_string(i));
    after.add(a, took, 3000);
  }
  const bool goal = after.tries == 11 && after.in_time == 11;
  std::printf("%-15s %s\n  12 staff one after the other on one browser at %s (%d in); balcao12's 5 wrong passwords "
              "there %d checked, %d refused; then the other 11 (aim: 11/11 in within 3 s):\n",
              shape.c_str(), goal ? "ok" : "aim missed", address.c_str(), first.in, typos.checked, typos.refused);
  first.print("antes");
  after.print("depois");
  Tries all = first;
  all.merge(after);
  check_staff(shape, all);
  return goal;
}

// A copy of maria's device cookie sends 1,000 wrong passwords of her login
// (200 in the smallest form), each from a new address, over 16 connections;
// then maria signs in at her place with that cookie and her right password.
// Goal: let in within 3 s.
bool run_copied_cookie(const Run& run, const std::string& shape) {
  Staff maria{"copiada", "10.211.1.5"};
  sign_in_for_setup(run.port, shape, maria);
  const int count = bench_support::sized(1000, 200);
  const auto t0 = Clock::now();
  const Tally copy = wrong_tries(run.port, shape + ": the copied cookie's wrong tries", maria.login, count,
                                 [](int i) { return flood_address("espalhado", static_cast<std::uint64_t>(i), 7); },
                                 maria.cookie, 16);
  const double took_copy = bench_support::seconds_since(t0);
  Tries t;
  Connection c(run.port);
  double took = 0;
  const Answer a = sign_in(c, maria, &took);
  t.add(a, took, 3000);
  const bool goal = t.in_time == 1;
  std::printf("%-15s %s\n  %d wrong passwords of %s with a copy of her device cookie from new addresses in %.1f s: "
              "%d checked, %d refused; then she at %s with that cookie (aim: in within 3 s):\n",
              shape.c_str(), goal ? "ok" : "aim missed", count, maria.login.c_str(), took_copy, copy.checked,
              copy.refused, maria.address.c_str());
  t.print("maria");
  check_staff(shape, t);
  return goal;
}

// ---------------------------------------------------------------- trust

// The staff the shapes of trust sign in as: per shape a colleague of each
// unit (who made its network known), first-time staff, a unit's 16 and 30,
// busy logins and cookie holders.
constexpr int UNITS = 8;
constexpr int VOUCHERS = 3;  // colleagues of a unit who signed in there, at most
// The v-th colleague of unit u of a shape's municipality.
std::string colleague_login(const std::string& tag, int unit, int v) {
  return tag + "_colega" + std::to_string(unit) + (v == 0 ? "" : "_" + std::to_string(v));
}
// The i-th insider of a shape: each shape's own, so that what one shape's
// insiders vouched for (a login vouches for a few networks, its first ones)
// leaves the next shape's to vouch for its networks anew.
std::string insider_login(const std::string& tag, int i) { return tag + "_infiltrado" + std::to_string(i); }
std::vector<std::string> trusted_staff_logins(int first_timers) {
  std::vector<std::string> out;
  for (const char* shape : {"k25", "k50", "k200", "kv6", "r30", "o10", "o30", "c1", "c5", "c6", "c7"}) {
    for (int u = 0; u < UNITS; ++u) {
      for (int v = 0; v < VOUCHERS; ++v) out.push_back(colleague_login(shape, u, v));
    }
    for (int k = 0; k < first_timers; ++k) out.push_back(std::string(shape) + "_estreia" + std::to_string(k));
    for (int k = 0; k < 30; ++k) out.push_back(std::string(shape) + "_unidade" + std::to_string(k));
    for (int k = 0; k < 30; ++k) out.push_back(std::string(shape) + "_ocupado" + std::to_string(k));
    for (int k = 0; k < 10; ++k) out.push_back(std::string(shape) + "_cookie" + std::to_string(k));
    for (int i = 0; i < 5; ++i) out.push_back(insider_login(shape, i));
  }
  out.push_back("voo_dona");
  return out;
}

// The municipality of a shape of trust: UNITS units, each its own network
// (an IPv4 /16 inside 10.0.0.0/8, or an IPv6 /48 of one /32), where a
// colleague signed in (so each network is known); `at(u, k)` is the k-th
// address of unit u.
struct Municipality {
  std::string tag;
  bool v6 = false;
  int block = 0;  // which networks: a shape's own
  std::string at(int unit, int k) const {
    if (v6) return "2a10:" + hex_of(0x5000 + block) + ":" + hex_of(unit) + ":" + hex_of(k / 250) + "::" + hex_of(1 + k % 250);
    return "10." + std::to_string(block * UNITS + unit + 16) + "." + std::to_string(1 + k / 250) + "." +
           std::to_string(1 + k % 250);
  }
  // `vouchers` colleagues of each unit sign in there, each from an address of her own.
  void make_known(const Run& run, const std::string& shape, int vouchers = 1) const {
    for (int u = 0; u < UNITS; ++u) {
      for (int v = 0; v < vouchers; ++v) {
        Staff colleague{colleague_login(tag, u, v), at(u, v)};
        colleague.keeps_cookie = false;
        sign_in_for_setup(run.port, shape, colleague);
      }
    }
  }
};

// `count` staff of `m`'s unit 0 who never signed in, from one new address of
// it (its router), at the same instant. Goal: all in within `limit_ms`.
Tries unit_at_once(const Run& run, const Municipality& m, const std::string& role, int count, int k,
                   double limit_ms, bool keep_cookies = false) {
  std::vector<Staff> staff;
  for (int i = 0; i < count; ++i) {
    staff.push_back(Staff{m.tag + "_" + role + std::to_string(i), m.at(0, k)});
    staff.back().keeps_cookie = keep_cookies;
  }
  return sign_in_at_once(run.port, staff, limit_ms);
}

// The flood of strangers of a shape of trust: unknown logins, wrong passwords,
// each try from a new address of 106 public /8s (or a new IPv6 /32 each).
std::unique_ptr<Flood> strangers_flood(const Run& run, int connections, bool v6, int round) {
  return std::make_unique<Flood>(run.port, connections, run.rate,
                                 unknown_logins(v6 ? "v6_cada32" : "publicas", static_cast<std::uint64_t>(round),
                                                "estranho" + std::to_string(round) + "_"));
}

// During `flood`, first-time staff of `m`'s known networks sign in, each try a
// login that never signed in, from a new address of a unit; then a unit's 16
// at once. Goal: at least 90% of the first-timers in within 3 s, the 16 all in
// within 10 s.
bool known_first_timers(const Run& run, const std::string& shape, const Municipality& m, Flood& flood,
                        const std::string& what) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the flood in full swing first
  const std::uint64_t before = flood.counts().answered();
  const auto started = Clock::now();
  Staff first{"", ""};
  first.keeps_cookie = false;
  const Tries t = tries_during(run, first, 3000, [&](Staff& s, int k) {
    s.login = m.tag + "_estreia" + std::to_string(k);
    s.address = m.at(1 + k % (UNITS - 1), 10 + k);
  });
  const Tries unit = unit_at_once(run, m, "unidade", 16, 5, 10000);
  const double elapsed = bench_support::seconds_since(started);
  flood.stop();
  const bool goal = t.tries > 0 && t.share() >= 0.90 && unit.tries == 16 && unit.in_time == 16;
  std::printf("%-15s %s\n  during %s: first-time staff of the municipality's known networks (aim: >= 90%% in within "
              "3 s), then 16 of one unit at once (aim: all in within 10 s):\n",
              shape.c_str(), goal ? "ok" : "aim missed", what.c_str());
  t.print("estreias");
  unit.print("unidade");
  flood.print("flood", before, elapsed);
  flood.check(shape);
  Tries all = t;
  all.merge(unit);
  check_staff(shape, all);
  return goal;
}

// During a flood of strangers over 25, 50 or 200 connections (the shape's
// number; IPv6: 50, a new /32 each try), the known networks' first-timers
// and a unit's 16 (known_first_timers).
bool run_known_networks(const Run& run, const std::string& shape, int round) {
  const bool v6 = shape == "conhecidas_v6";
  const int connections = v6 ? 50 : std::atoi(shape.c_str() + 10);
  const std::string tag = v6 ? "kv6" : "k" + std::to_string(connections);
  const Municipality m{tag, v6, round % 8};
  m.make_known(run, shape);
  auto flood = strangers_flood(run, connections, v6, round);
  return known_first_timers(run, shape, m, *flood,
                            "a flood of strangers from " +
                                std::string(v6 ? "a new IPv6 /32 each try" : "106 public /8s") + " (" +
                                std::to_string(connections) + " connections)");
}

// The networks insiders sign in from: the i-th of 200 public /16s (1.0 to
// 1.199, 2.0 to 2.199 for the five logins' shape) or IPv6 /48s (each of a /32
// of its own); `part` and `k` name the /24 (IPv6 /64) and the address in it.
std::string insider_network_address(bool v6, int block, int i, int part, int k) {
  if (v6) return "2a11:" + hex_of(0x100 * block + i) + ":1:" + hex_of(0x10 + part) + "::" + hex_of(1 + k);
  return std::to_string(block) + "." + std::to_string(i) + "." + std::to_string(10 + part) + "." +
         std::to_string(1 + k);
}

// Insiders (`logins` logins of the client, the shape's own `tag`'s, their
// right passwords) sign in 200 times, 200 / `logins` each, 8 at a time, the
// i-th from the (i % `networks`)-th network (each once from 200 networks; or
// all five from the same 40); answers how many were let in.
int insiders_sign_in(const Run& run, const std::string& shape, const std::string& tag, bool v6, int block, int logins,
                     int networks, double* took) {
  constexpr int NETWORKS = 200, AT_ONCE = 8;
  std::vector<Tries> tries(AT_ONCE);
  const auto t0 = Clock::now();
  at_same_instant(run.port, AT_ONCE, [&](std::size_t lane, Connection& c) {
    for (int i = static_cast<int>(lane); i < NETWORKS; i += AT_ONCE) {
      Staff insider{insider_login(tag, i / (NETWORKS / logins)),
                    insider_network_address(v6, block, i % networks, 200, 0)};
      insider.keeps_cookie = false;
      double ms = 0;
      tries[lane].add(sign_in(c, insider, &ms), ms, 8000);
    }
  });
  *took = bench_support::seconds_since(t0);
  Tries all;
  for (const auto& t : tries) all.merge(t);
  check_staff(shape + " (the insiders' sign-ins)", all);
  return all.in;
}

// An insider (one login of the client; or five, 40 networks each, or five
// from the same 40) signs in once from each of 200 new public /16s (IPv6
// /48s), 8 at a time; then 200
// connections send wrong passwords of unknown logins from 2 addresses in each
// of 9 /24s (IPv6 /64s) of those networks, no range marked, while the
// known networks' first-timers and a unit's 16 sign in (known_first_timers;
// the municipality's networks each known by three colleagues' sign-ins).
bool run_insiders_flood(const Run& run, const std::string& shape, int round) {
  const bool v6 = shape == "infiltrado_v6";
  const bool same = shape == "infiltrados5_juntos";
  const int logins = shape.rfind("infiltrados5", 0) == 0 ? 5 : 1;
  const int networks = same ? 40 : 200;
  const int block = same ? 3 : logins == 5 ? 2 : 1;
  const std::string tag = v6 ? "c6" : same ? "c7" : "c" + std::to_string(logins);
  const Municipality m{tag, v6, v6 ? 23 : same ? 27 : (logins == 5 ? 26 : 8)};  // networks no other shape uses
  m.make_known(run, shape, VOUCHERS);
  double took = 0;
  const int in = insiders_sign_in(run, shape, tag, v6, block, logins, networks, &took);
  std::printf("%-15s %d login(s) signed in %d of 200 times from %d new %s in %.1f s\n", shape.c_str(), logins, in,
              networks, v6 ? "/48s" : "/16s", took);
  const std::string prefix = "intruso" + std::to_string(round) + "_";
  Flood flood(run.port, 200, run.rate, [=](std::uint64_t n) {
    const auto each = static_cast<std::uint64_t>(networks);
    const int i = static_cast<int>(n % each), part = static_cast<int>(n / each % 9),
              k = static_cast<int>(n / (9 * each) % 2);
    return form_post(sign_in_body(prefix + std::to_string(n), "errada"),
                     insider_network_address(v6, block, i, part, k));
  });
  return known_first_timers(run, shape, m, flood,
                            "a flood from 2 addresses in each of 9 " + std::string(v6 ? "/64s" : "/24s") +
                                " of those networks (200 connections)");
}

// Ten staff who signed in elsewhere before, each keeping her device cookie.
std::vector<Staff> cookie_holders(const Run& run, const std::string& shape, const std::string& tag, int first_address) {
  std::vector<Staff> holders;
  for (int k = 0; k < 10; ++k) {
    holders.push_back(Staff{tag + "_cookie" + std::to_string(k), "198.18." + std::to_string(first_address + k) + ".1"});
    sign_in_for_setup(run.port, shape, holders.back());
  }
  return holders;
}

// The cookie holders sign in again and again from new addresses of their
// own, a quarter second after each answer, each at least once, until
// `stop`; merged.
Tries holders_again(const Run& run, std::vector<Staff> holders, int first_address, const std::atomic<bool>& stop) {
  std::vector<Tries> tries(holders.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t k = 0; k < holders.size(); ++k) {
      threads.emplace_back([&, k] {
        Connection c(run.port);
        for (int n = 0; (n == 0 || !stop.load()) && tries[k].wrong == 0; ++n) {
          holders[k].address =
              "198.19." + std::to_string(first_address + static_cast<int>(k)) + "." + std::to_string(1 + n % 250);
          double took = 0;
          const Answer a = sign_in(c, holders[k], &took);
          tries[k].add(a, took, 3000);
          std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
      });
    }
  }
  Tries all;
  for (const auto& t : tries) all.merge(t);
  return all;
}

// A unit's 30 returning staff (each signed in from its router's address
// before, no cookie kept) sign in at once during a flood of strangers over
// 200 connections, while ten cookie holders elsewhere sign in again and
// again. Goal: the 30 all in within 5 s, the cookie holders' tries >= 90% in
// within 3 s.
bool run_returning_unit(const Run& run, const std::string& shape, int round) {
  const Municipality m{"r30", false, 20};
  std::vector<Staff> unit;
  for (int i = 0; i < 30; ++i) {
    unit.push_back(Staff{"r30_unidade" + std::to_string(i), m.at(0, 0)});
    unit.back().keeps_cookie = false;
    sign_in_for_setup(run.port, shape, unit.back());
  }
  const std::vector<Staff> with_cookies = cookie_holders(run, shape, "r30", 10);
  std::atomic<bool> stop{false};
  Tries holders, returning;
  {
    auto flood = strangers_flood(run, 200, false, round);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::jthread others([&] { holders = holders_again(run, with_cookies, 10, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    returning = sign_in_at_once(run.port, unit, 5000);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.5, run.seconds - 1)));
    stop = true;
    others.join();
    flood->stop();
    flood->check(shape);
    flood->print("flood, 200 connections", 0, flood->seconds());
  }
  const bool goal = returning.tries == 30 && returning.in_time == 30 && holders.tries > 0 && holders.share() >= 0.90;
  std::printf("%-15s %s\n  a unit's 30 returning staff at once during a flood of strangers (aim: all in within 5 s), "
              "cookie holders elsewhere meanwhile (aim: >= 90%% in within 3 s):\n",
              shape.c_str(), goal ? "ok" : "aim missed");
  returning.print("retorno");
  holders.print("cookies");
  Tries all = returning;
  all.merge(holders);
  check_staff(shape, all);
  return goal;
}

// `logins` staff, each from an address of its own in a /8 of its own where it
// signed in before, sign in again and again with their right passwords on
// `connections` connections each (a tenth of them, at least two, in the
// smallest form), while a unit's 16 first-timers of a known network sign in at
// once and ten cookie holders elsewhere again and again. Goal: the 16 all in
// within 10 s, the cookie holders >= 90% in within 3 s.
bool run_busy_logins(const Run& run, const std::string& shape, int logins, int connections) {
  const std::string tag = "o" + std::to_string(logins);
  const Municipality m{tag, false, logins == 10 ? 16 : 17};
  m.make_known(run, shape);
  const int each = bench_support::smoke() ? std::max(2, connections / 10) : connections;
  std::vector<Staff> busy;
  for (int i = 0; i < logins; ++i) {
    busy.push_back(Staff{tag + "_ocupado" + std::to_string(i), std::to_string(11 + i * 3) + ".7.7." + std::to_string(logins)});
    busy.back().keeps_cookie = false;
    sign_in_for_setup(run.port, shape, busy.back());
  }
  const int first_address = logins == 10 ? 40 : 60;
  const std::vector<Staff> with_cookies = cookie_holders(run, shape, tag, first_address);
  std::atomic<bool> stop{false};
  std::vector<Tries> from_busy(busy.size());
  Tries holders, unit;
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < busy.size(); ++i)
      threads.emplace_back([&, i] { from_busy[i] = again_and_again(run, busy[i], each, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // in full swing first
    std::jthread others([&] { holders = holders_again(run, with_cookies, first_address, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    unit = unit_at_once(run, m, "unidade", 16, 5, 10000);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::max(0.5, run.seconds - 1)));
    stop = true;
  }
  Tries all_busy;
  for (const auto& t : from_busy) all_busy.merge(t);
  const bool goal = unit.tries == 16 && unit.in_time == 16 && holders.tries > 0 && holders.share() >= 0.90;
  std::printf("%-15s %s\n  %d logins sign in again and again, %d connections each; a unit's 16 first-timers at once "
              "(aim: all in within 10 s), cookie holders elsewhere (aim: >= 90%% in within 3 s):\n",
              shape.c_str(), goal ? "ok" : "aim missed", logins, each);
  all_busy.print("ocupados");
  unit.print("unidade");
  holders.print("cookies");
  Tries all = all_busy;
  all.merge(unit);
  all.merge(holders);
  check_staff(shape, all);
  return goal;
}

// A copy of the owner's device cookie sends 8 wrong passwords from 8
// addresses at one instant while she signs in with it at her place, round
// after round (14; 4 in the smallest form). Goal: she is let in every round.
bool run_copy_in_flight(const Run& run, const std::string& shape) {
  Staff owner{"voo_dona", "10.212.1.5"};
  sign_in_for_setup(run.port, shape, owner);
  const int rounds = bench_support::sized(14, 4);
  Tries hers;
  Tally copy;
  for (int r = 0; r < rounds; ++r) {
    std::vector<Tally> tallies(8);
    Answer mine;
    double took = 0;
    Staff me = owner;
    at_same_instant(run.port, 9, [&](std::size_t k, Connection& c) {
      if (k == 8) {
        mine = sign_in(c, me, &took);
        return;
      }
      tallies[k].add(c.post(form_post(sign_in_body(owner.login, "errada"),
                                      "10.213." + std::to_string(r) + "." + std::to_string(1 + k), owner.cookie)));
    });
    hers.add(mine, took, 8000);
    for (const auto& t : tallies) copy.merge(t);
  }
  bench_support::fail_answers(shape + ": the copy's wrong tries", copy.reasons);
  if (copy.in > 0) bench_support::fail("%s: a wrong password was let in", shape.c_str());
  const bool goal = hers.tries == rounds && hers.in == rounds;
  std::printf("%-15s %s\n  %d rounds of 8 wrong passwords with a copy of her cookie and her own try at one instant: "
              "the copy %d checked, %d refused; she (aim: in every round):\n",
              shape.c_str(), goal ? "ok" : "aim missed", rounds, copy.checked, copy.refused);
  hers.print("dona");
  check_staff(shape, hers);
  return goal;
}

long long failure_rows() {
  const auto row = quorvel::db::fetch_one_alone(
      "SELECT COUNT(*)::BIGINT AS n FROM public.quorvel_usuario_log WHERE acao = 'login_falha'");
  if (!row) throw std::runtime_error("the audit rows could not be counted");
  return (*row)["n"].get<long long>();
}
long long audit_bytes() {
  const auto row = quorvel::db::fetch_one_alone(
      "SELECT pg_total_relation_size('public.quorvel_usuario_log')::BIGINT AS n");
  if (!row) throw std::runtime_error("the audit table's size could not be read");
  return (*row)["n"].get<long long>();
}

// The login_falha rows a flood of unknown logins from new /48s adds against
// its tries. Goal: the checked failures and at most 2 rows a second more.
bool run_audit_rows(const Run& run, const std::string& shape, int round) {
  const long long rows_before = failure_rows(), bytes_before = audit_bytes();
  double seconds = 0;
  std::uint64_t sent = 0, checked = 0, answered = 0;
  {
    Flood flood(run.port, run.senders, run.rate_of(SPREAD_RATE),
                unknown_logins("v6_48", 0x100 + static_cast<std::uint64_t>(round), "auditado"));
    std::this_thread::sleep_for(std::chrono::duration<double>(run.seconds));
    seconds = flood.seconds();
    flood.stop();  // every try answered (or timed out) before the rows are counted
    sent = flood.sent() - flood.counts().not_sent;
    checked = flood.counts().checked;
    answered = flood.counts().answered();
    flood.check(shape);
  }
  const long long rows = failure_rows() - rows_before, bytes = audit_bytes() - bytes_before;
  const double extra = static_cast<double>(rows) - static_cast<double>(checked);
  const bool goal = extra <= 2 * seconds + 2;
  std::printf("%-15s %s\n  %llu tries sent (%llu answered, %llu checked) in %.1f s added %lld login_falha rows, "
              "%.1f a second beyond the checked failures (aim <= 2); the audit table grew %lld bytes (%.0f MB an "
              "hour at this rate)\n",
              shape.c_str(), goal ? "ok" : "aim missed", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(answered), static_cast<unsigned long long>(checked), seconds, rows,
              extra / seconds, bytes, 3600.0 * static_cast<double>(bytes) / seconds / 1e6);
  std::printf("  flood at %.0f tries/s of unknown logins from new /48s\n", run.rate_of(SPREAD_RATE));
  return goal;
}

// A member of staff of a client (the installation's own by default), with
// the bench's password; profile 1 is a global administrator's.
void add_staff(const std::string& login, const std::string& stored, int perfil = 2,
               const std::string& cliente = "admin") {
  namespace db = quorvel::db;
  db::execute(
      "INSERT INTO public.cd_usuarios (id_perfil, nome, cpf, login, senha, responsavel, ativo) VALUES ($3, $1,"
      " '12345678901', $1, $2, 'admin', TRUE)",
      {login, stored, perfil});
  db::execute("INSERT INTO public.cd_usuario_clientes (id_usuario, id_cliente) SELECT u.id_usuario, c.id_cliente "
              "FROM public.cd_usuarios u, public.cd_clientes c WHERE u.login = $1 AND c.alias = $2",
              {login, cliente});
}

// A second client of the installation, whose staff sign in beside the own
// client's.
void add_client(const std::string& alias) {
  quorvel::db::execute(
      "INSERT INTO public.cd_clientes (nome, alias, base, info, ativo, co_ibge, populacao_ibge) VALUES ($1, $1, $1,"
      " 'talvane', TRUE, '2611606', 1500)",
      {alias});
}

bool run_shape(const Run& run, const std::string& shape, int i) {
  if (shape.rfind("juntos", 0) == 0) return run_together(run, std::max(1, std::atoi(shape.c_str() + 6)), shape);
  if (shape == "quarenta") return run_together(run, 40, shape);
  if (shape == "duas_fontes") return run_two_sources(run, shape);
  if (shape == "faixa_marcada") return run_marked_range(run, shape, 16, "10.77.5");
  if (shape == "marcada40") return run_marked_range(run, shape, 40, "10.78.5");
  if (shape == "um_endereco") return run_one_address(run, shape, 40, "10.79.5", 10000);
  if (shape == "conhecida75") return run_one_address(run, shape, 75, "10.232.5", 15000);
  if (shape == "estranha70") return run_one_address(run, shape, 70, "100.93.7", 15000);
  if (shape.rfind("conhecidas", 0) == 0) return run_known_networks(run, shape, i);
  if (shape.rfind("infiltrado", 0) == 0) return run_insiders_flood(run, shape, i);
  if (shape == "retorno30") return run_returning_unit(run, shape, i);
  if (shape == "ocupados10") return run_busy_logins(run, shape, 10, 60);
  if (shape == "ocupados30") return run_busy_logins(run, shape, 30, 20);
  if (shape == "copia_em_voo") return run_copy_in_flight(run, shape);
  if (shape == "inundacao_larga") return run_wide_flood(run, shape, i);
  if (shape == "computador_compartilhado") return run_shared_computer(run, shape);
  if (shape == "cookie_copiado") return run_copied_cookie(run, shape);
  if (shape == "soak") return run_soak(run);
  if (shape == "rajada") return run_burst(run, shape, "rajada1", "100.71.7.7", false);
  if (shape == "rajada_admin") return run_burst(run, shape, "gadmin1", "2001:db8:64:7::7", false);
  if (shape == "rajada_certa") return run_burst(run, shape, "rajada2", "100.72.8.8", true);
  if (shape == "senha_redes") return run_many_networks(run, shape, "redes1");
  if (shape == "vizinho") return run_neighbour(run, shape, i, "maria", STAFF_PASSWORD, "10.195.1");
  if (shape == "vizinho_admin") return run_neighbour(run, shape, i, "gadmin2", STAFF_PASSWORD, "10.195.2");
  if (shape == "vizinhanca") return run_outsider(run, shape, i);
  if (shape == "primeira_vez") return run_first_timers(run, shape, i);
  if (shape == "unidade") return run_unit(run, shape);
  if (shape == "um_erro") return run_one_typo(run, shape);
  if (shape == "dona") return run_owner(run, shape);
  if (shape == "bloqueado") return run_blocked(run, shape, i);
  if (shape == "auditoria") return run_audit_rows(run, shape, i);
  return run_flood(run, shape, i);
}

const std::vector<std::string>& all_shapes() {
  static const std::vector<std::string> shapes = {
      "nenhum",       "faixas",       "v6",           "espalhado",   "v6_48",       "interno",
      "senha_conhecida", "tres_aparelhos", "juntos8",  "juntos16",    "juntos32",    "soak",
      "rajada",       "rajada_admin", "rajada_certa", "senha_redes", "vizinho",     "vizinho_admin",
      "vizinhanca",   "primeira_vez", "auditoria",   "unidade",     "um_erro",     "dona",
      "bloqueado",    "duas_fontes",  "faixa_marcada", "inundacao_larga", "computador_compartilhado",
      "cookie_copiado", "quarenta",   "conhecidas25", "conhecidas50", "conhecidas200", "conhecidas_v6",
      "retorno30",    "ocupados10",   "ocupados30",   "marcada40",   "copia_em_voo",
      "um_endereco",  "conhecida75",  "estranha70",   "infiltrado200", "infiltrados5", "infiltrado_v6",
      "infiltrados5_juntos"};
  return shapes;
}

}  // namespace

int bench_main(int argc, char** argv) {
  Run run;
  run.seconds = argc > 1 ? std::atof(argv[1]) : 20.0;
  run.senders = argc > 2 ? std::atoi(argv[2]) : 32;
  std::vector<std::string> shapes;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("taxa=", 0) == 0) {
      run.rate = std::atof(arg.c_str() + 5);
    } else if (std::find(all_shapes().begin(), all_shapes().end(), arg) != all_shapes().end()) {
      shapes.push_back(arg);
    } else {
      bench_support::fail("unknown shape %s", arg.c_str());
      return bench_support::finish();
    }
  }
  if (shapes.empty()) shapes = all_shapes();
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
    std::vector<std::string> logins = {"colega", "chefe1", "chefe2", "chefe3", "maria", "rajada1", "rajada2", "redes1"};
    for (int i = 1; i <= 40; ++i) logins.push_back("equipe" + std::to_string(i));
    for (int i = 0; i < static_cast<int>(shapes.size()); ++i) logins.push_back("novo" + std::to_string(i));
    for (int i = 0; i < 10; ++i) logins.push_back("aqui0" + std::to_string(i)), logins.push_back("longe0" + std::to_string(i));
    const int first_timers = static_cast<int>(run.seconds * 4) + 20;  // one a quarter second, and some over
    for (int i = 0; i < first_timers; ++i) logins.push_back("estreia" + std::to_string(i));
    for (const char* side : {"4", "6"}) {
      for (const char* role : UNIT_ROLES) logins.push_back(unit_login(side, role));
    }
    for (int i = 1; i <= 8; ++i) logins.push_back("aba" + std::to_string(i));
    for (int i = 1; i <= 48; ++i) logins.push_back("manha" + std::to_string(i));
    for (int i = 0; i < 40; ++i) logins.push_back("recem" + std::to_string(i));
    logins.push_back("dona1");
    for (const char* source : {"fonte4a", "fonte4b", "fonte6a", "fonte6b"}) logins.push_back(source);
    for (int i = 0; i < first_timers; ++i) logins.push_back("fora" + std::to_string(i));
    for (int i = 0; i < first_timers; ++i) logins.push_back("larga" + std::to_string(i));
    for (int i = 1; i <= 3; ++i) logins.push_back("marca" + std::to_string(i));
    for (int i = 1; i <= 40; ++i) logins.push_back("faixa" + std::to_string(i));
    for (const auto& login : trusted_staff_logins(first_timers)) logins.push_back(login);
    for (int i = 1; i <= 12; ++i) logins.push_back("balcao" + std::to_string(i));
    logins.push_back("copiada");
    for (const auto& [shape, count] : std::vector<std::pair<std::string, int>>{
             {"um_endereco", 40}, {"conhecida75", 75}, {"estranha70", 70}}) {
      for (int i = 0; i < count; ++i) logins.push_back(shape + "_" + std::to_string(i));
    }
    logins.push_back("conhecida75_colega");
    for (const auto& login : logins) add_staff(login, stored, login.ends_with("_gadmin") ? 1 : 2);
    for (const char* admin : {"gadmin1", "gadmin2", "gadmin3"}) add_staff(admin, stored, 1);
    add_client(OTHER_CLIENT);
    for (int i = 0; i < first_timers; ++i) add_staff("outra" + std::to_string(i), stored, 2, OTHER_CLIENT);
  }

  const auto server = bench_support::serve_web_behind_proxy();
  run.port = server->port();

  bool goal = true;
  try {
    for (int i = 0; i < static_cast<int>(shapes.size()); ++i) {
      goal = run_shape(run, shapes[i], i) && goal;
      std::fflush(stdout);
    }
    std::printf("%s\n", goal ? "every goal met" : "a goal was missed");
  } catch (const SetupFailed& e) {
    std::printf("run stopped: %s\n", e.what());
  }

  server->stop();
  quorvel::db::fechar_pool();
  own.reset();
  benchmark::Shutdown();
  return bench_support::finish();
}

int main(int argc, char** argv) { return bench_support::guarded_main(argc, argv, bench_main); }
