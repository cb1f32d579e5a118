#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "http_test_util.hpp"
#include "platform/http_client.hpp"
#include "support/soon.hpp"

namespace http = quorvel::http;
namespace client = quorvel::http_client;
using nlohmann::ordered_json;
using quorvel::testing::LiveServer;
using namespace std::chrono_literals;

namespace {

class HttpClientTest : public ::testing::Test {
protected:
  static std::shared_ptr<http::Application> fake_service() {
    auto app = std::make_shared<http::Application>();
    auto& r = app->router();
    r.get("/dados", [](http::Request& req) {
      return http::Response::json({{"ok", true}, {"q", req.query.value("q")}, {"accept", req.headers.value("accept")}});
    });
    r.post("/eco", [](http::Request& req) {
      auto body = req.json_body();
      return http::Response::json({{"recebido", body ? *body : ordered_json()}, {"tipo", req.headers.value("content-type")}}, 201);
    });
    r.post("/token", [](http::Request& req) {
      auto form = req.form();
      return http::Response::json({{"grant_type", form.value("grant_type")}, {"secret", form.value("client_secret")}});
    });
    r.get("/lento", [](http::Request&) {
      std::this_thread::sleep_for(1500ms);
      return http::Response::text("tarde");
    });
    r.get("/contado", [](http::Request&) {
      ++counted_calls;
      return http::Response::text("contado");
    });
    r.get("/desvio", [](http::Request&) { return http::Response::redirect("/dados", 302); });
    r.get("/falha", [](http::Request&) { return http::Response::json({{"erro", "indisponivel"}}, 503); });
    r.get("/texto", [](http::Request&) { return http::Response::text("nao e json"); });
    r.get("/grande", [](http::Request&) { return http::Response::text(std::string(10000, 'g')); });
    return app;
  }

  static inline std::atomic<int> counted_calls{0};
  LiveServer live{fake_service()};
};

// The deadline of the calling thread's work, as the program's source gives it.
thread_local std::optional<std::chrono::steady_clock::time_point> t_deadline;
std::optional<std::chrono::steady_clock::time_point> test_deadline() { return t_deadline; }

}  // namespace

// A call made by work that ends by a time of its own (a request's bound) ends
// by then, as a timeout, whatever its own timeout; one asked for once that
// time has passed never reaches the service; outside every bound the call's
// own timeout holds.
TEST_F(HttpClientTest, CallsEndByTheirCallersDeadline) {
  client::set_deadline_source(&test_deadline);
  const std::string base = "http://127.0.0.1:" + std::to_string(live.port());
  client::Request slow;
  slow.url = base + "/lento";
  slow.timeout = 10s;
  slow.connect_timeout = 10s;
  t_deadline = std::chrono::steady_clock::now() + 300ms;
  const auto started = std::chrono::steady_clock::now();
  try {
    client::send(slow);
    ADD_FAILURE() << "a call past its caller's deadline was answered";
  } catch (const client::Error& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);

  client::Request counted;
  counted.url = base + "/contado";
  t_deadline = std::chrono::steady_clock::now() - 1ms;
  try {
    client::send(counted);
    ADD_FAILURE() << "a call asked for after its caller's deadline was sent";
  } catch (const client::Error& e) {
    EXPECT_TRUE(e.timed_out()) << e.what();
    EXPECT_FALSE(e.delivered()) << e.what();
  }
  EXPECT_EQ(counted_calls.load(), 0);

  t_deadline.reset();
  EXPECT_EQ(client::send(slow).body, "tarde");
  EXPECT_EQ(client::send(counted).body, "contado");
  EXPECT_EQ(counted_calls.load(), 1);
  client::set_deadline_source(nullptr);
}

TEST_F(HttpClientTest, GetAndPostJson) {
  auto got = client::get_json(client::with_query(live.url("/dados"), [] {
    http::Params p;
    p.add("q", "São Paulo & cia");
    return p;
  }()));
  EXPECT_EQ(got["ok"], true);
  EXPECT_EQ(got["q"], "São Paulo & cia");
  EXPECT_EQ(got["accept"], "application/json");

  ordered_json payload = {{"z", 1}, {"a", {"x", "ç"}}};
  auto echoed = client::post_json(live.url("/eco"), payload);
  EXPECT_EQ(echoed["recebido"], payload);
  EXPECT_EQ(echoed["tipo"], "application/json");

  http::Params form;
  form.add("grant_type", "client_credentials");
  form.add("client_secret", "a+b=c&d");
  auto token = client::post_form(live.url("/token"), form);
  EXPECT_EQ(token.status, 200);
  EXPECT_EQ(token.json()["secret"], "a+b=c&d");
}

TEST_F(HttpClientTest, RedirectsAreReturnedNotFollowed) {
  client::Request req;
  req.url = live.url("/desvio");
  auto res = client::send(req);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("location"), "/dados");
  EXPECT_TRUE(res.body.empty());
  EXPECT_THROW(client::get_json(live.url("/desvio")), client::StatusError);
}

TEST_F(HttpClientTest, StatusAndBodyErrors) {
  try {
    client::get_json(live.url("/falha?api_key=segredo"));
    FAIL() << "expected StatusError";
  } catch (const client::StatusError& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(ordered_json::parse(e.body())["erro"], "indisponivel");
    EXPECT_EQ(std::string(e.what()).find("segredo"), std::string::npos);
  }
  EXPECT_THROW(client::get_json(live.url("/texto")), client::Error);

  client::Request big;
  big.url = live.url("/grande");
  big.max_response_bytes = 1000;
  EXPECT_THROW(client::send(big), client::Error);
  big.max_response_bytes = 10000;
  EXPECT_EQ(client::send(big).body.size(), 10000u);
}

TEST_F(HttpClientTest, TimeoutsFailWithoutLeakingCredentials) {
  client::Request req;
  req.url = "http://usuario:senha123@127.0.0.1:" + std::to_string(live.port()) + "/lento?token=abc";
  req.timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  try {
    client::send(req);
    FAIL() << "expected a timeout";
  } catch (const client::Error& e) {
    std::string msg = e.what();
    EXPECT_TRUE(e.timed_out()) << msg;
    EXPECT_NE(msg.find("http://127.0.0.1:" + std::to_string(live.port()) + "/lento"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("senha123"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("token"), std::string::npos) << msg;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1200ms);
}

TEST_F(HttpClientTest, ConnectionFailuresAreErrors) {
  // A port nobody listens on: take a free one and close it.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = probe.local_endpoint().port();
  probe.close();
  try {
    client::get_json("http://u:p4ss@127.0.0.1:" + std::to_string(port) + "/x?senha=1");
    FAIL() << "expected an error";
  } catch (const client::Error& e) {
    std::string msg = e.what();
    EXPECT_FALSE(e.timed_out());
    EXPECT_EQ(msg.find("p4ss"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("senha"), std::string::npos) << msg;
  }
  client::Request ftp;
  ftp.url = "file:///etc/passwd";
  EXPECT_THROW(client::send(ftp), client::Error);  // only http and https
}

TEST(HttpClientText, RedactedUrlsKeepSchemeHostAndPathOnly) {
  struct Case {
    std::string in, out;
  };
  std::vector<Case> cases = {
      {"https://graph.facebook.com/v19.0/123/messages?access_token=x", "https://graph.facebook.com/v19.0/123/messages"},
      {"https://user:pa@ss@host:8443/p#frag", "https://host:8443/p"},
      {"http://host?x=1", "http://host"},
      {"ftp://anon@ftp.datasus.gov.br/dir/", "ftp://ftp.datasus.gov.br/dir/"},
      {"host/path?q", "host/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(client::redact_url(c.in), c.out) << c.in;
}

// A kept connection that the server closed while idle is not reused for the
// next request: the request opens a new connection and gets its answer.
TEST(HttpClientKeepAlive, ConnectionClosedWhileIdleIsNotReused) {
  auto app = std::make_shared<http::Application>();
  app->router().post("/eco", [](http::Request& req) { return http::Response::text(req.body); });
  http::ServeOptions o = quorvel::testing::quick_options();
  o.idle_timeout = 300ms;
  LiveServer live(app, o);
  client::Request req;
  req.method = "POST";
  req.url = live.url("/eco");
  req.body = "um";
  req.timeout = 5s;
  EXPECT_EQ(client::send(req).body, "um");
  std::this_thread::sleep_for(900ms);
  req.body = "dois";
  const auto start = std::chrono::steady_clock::now();
  const auto second = client::send(req);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "dois");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

namespace {

// A peer on loopback that answers a body of `bytes` bytes (100,000 unless
// told) one byte every `pause` (100 ms unless told; a feed that trickles),
// after `first` of silence: it counts what it sent, and gives up once told to
// (closing the connection) or once its client closed.
class TricklingPeer {
public:
  explicit TricklingPeer(int bytes = 100000, std::chrono::milliseconds pause = 100ms,
                         std::chrono::milliseconds first = 0ms)
      : bytes_(bytes), pause_(pause), first_(first) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 1);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TricklingPeer() {
    quit_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/canal.json"; }
  int sent() const { return sent_.load(); }
  void quit() { quit_ = true; }

private:
  void serve() {
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[2048];
    (void)::recv(c, buf, sizeof buf, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(bytes_) + "\r\n\r\n";
    for (auto waited = 0ms; waited < first_ && !quit_; waited += 20ms) std::this_thread::sleep_for(20ms);
    bool open = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
    while (open && !quit_ && sent_ < bytes_) {
      open = ::send(c, "x", 1, MSG_NOSIGNAL) == 1;
      if (open) ++sent_;
      for (auto waited = 0ms; waited < pause_ && !quit_ && sent_ < bytes_; waited += 20ms)
        std::this_thread::sleep_for(20ms);
    }
    ::close(c);
  }
  int bytes_;
  std::chrono::milliseconds pause_, first_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> sent_{0};
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

}  // namespace

// A call whose peer trickles its answer (no stall, far from its total bound)
// ends as soon as the stop of its thread's work comes, in the stop's words.
TEST(HttpClientStop, ACallUnderWayEndsAtItsThreadsStop) {
  TricklingPeer peer;
  std::atomic<bool> stop{false};
  auto call = std::async(std::launch::async, [&]() -> std::string {
    client::StopScope scope([&] { return stop.load(); });
    client::Request req;
    req.url = peer.url();
    req.timeout = 10min;
    req.stall_timeout = 10s;
    try {
      client::send(req);
      return "answered";
    } catch (const client::Error& e) {
      return e.what();
    }
  });
  ASSERT_TRUE(quorvel::testing::comes_true([&] { return peer.sent() >= 3; }, 1min, 20ms)) << "the peer never trickled";
  stop = true;
  const bool ended = call.wait_for(30s) == std::future_status::ready;
  peer.quit();  // a call the stop did not end ends with its peer
  const std::string outcome = call.get();
  EXPECT_TRUE(ended) << "the call went on after its stop";
  EXPECT_EQ(outcome, "Requisicao HTTP GET " + peer.url() + " interrompida pela parada.");
}

namespace {

// What a call to `peer` with a wait limit of `stall` ended with: the body, or
// its failure's words (and whether it was a timeout).
std::string outcome_of(const TricklingPeer& peer, std::chrono::seconds stall, bool* timed_out) {
  client::Request req;
  req.url = peer.url();
  req.timeout = 10min;
  req.connect_timeout = 10s;
  req.stall_timeout = stall;
  try {
    return client::send(req).body;
  } catch (const client::Error& e) {
    *timed_out = e.timed_out();
    return e.what();
  }
}

}  // namespace

// A wait limit is a wait without a byte, whatever the pace of the bytes: a
// reply that sends a byte every 2 s is taken whole under a limit of 5 s
// (where a floor of 1 byte a second over those 5 s cut it), while a peer that
// holds its answer past the limit (or its reply's bytes) ends the call as a
// timeout.
TEST(HttpClientWaits, AWaitLimitCountsTheWaitWithoutAByteNotTheReplysPace) {
  {
    TricklingPeer trickle(4, 2s);
    bool timed_out = false;
    EXPECT_EQ(outcome_of(trickle, 5s, &timed_out), "xxxx");
    EXPECT_FALSE(timed_out);
  }
  const struct {
    const char* name;
    std::chrono::milliseconds first, pause;
  } silences[] = {{"before the answer", 10min, 0ms}, {"between two bytes", 0ms, 10min}};
  for (const auto& silence : silences) {
    SCOPED_TRACE(silence.name);
    TricklingPeer silent(2, silence.pause, silence.first);
    bool timed_out = false;
    const std::string outcome = outcome_of(silent, 1s, &timed_out);
    silent.quit();
    EXPECT_TRUE(timed_out) << outcome;
    EXPECT_EQ(outcome, "Tempo esgotado na requisicao HTTP GET " + silent.url() + ".");
  }
}
