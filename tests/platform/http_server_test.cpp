#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "http_test_util.hpp"
#include "support/log_capture.hpp"
#include "platform/http_session.hpp"
#include "platform/json.hpp"
#include "platform/multipart.hpp"
#include "platform/request_worker.hpp"
#include "platform/task_context.hpp"
#include "platform/worker_pool.hpp"

namespace http = quorvel::http;
namespace bhttp = boost::beast::http;
using nlohmann::ordered_json;
using quorvel::testing::LiveServer;
using quorvel::testing::quick_options;
using quorvel::testing::EventCount;
using quorvel::testing::RawConnection;
using quorvel::testing::eventually;
using namespace std::chrono_literals;

namespace {

std::shared_ptr<http::Application> echo_app() {
  auto app = std::make_shared<http::Application>();
  app->router().add({"GET", "POST"}, "/echo/{name}", [](http::Request& req) {
    ordered_json q = ordered_json::array();
    for (const auto& [k, v] : req.query) q.push_back({k, v});
    return http::Response::json({{"method", req.method},
                                 {"name", req.path_param("name")},
                                 {"query", q},
                                 {"agent", req.header("x-agent").value_or("")},
                                 {"cookie", req.cookie("c").value_or("")},
                                 {"body", req.body},
                                 {"peer", req.peer_address},
                                 {"port", req.peer_port}});
  });
  return app;
}

// A streamed answer read to its end as a client reads it: the body that
// arrived, and whether it ended with its final chunk or was cut short.
struct Download {
  int status = 0;
  std::string body;
  bool complete = false;
};

Download download(RawConnection& c) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(1ull << 30);
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  c.stream().expires_after(20s);
  bhttp::read(c.stream(), buffer, parser, ec);
  Download d;
  if (parser.is_header_done()) d.status = parser.get().result_int();
  d.body = parser.get().body();
  d.complete = !ec && parser.is_done();
  return d;
}

// The export of the slow-client tests: 32 KiB pieces, each of one letter.
constexpr int kExportPieces = 128;  // 4 MiB, far more than the sockets between server and client hold
std::string export_piece(int i) { return std::string(32 * 1024, static_cast<char>('a' + i % 26)); }
std::string whole_export() {
  std::string out;
  for (int i = 0; i < kExportPieces; ++i) out += export_piece(i);
  return out;
}

// GET /export: the export, counting the body functions that ended (made
// whole, or stopped because the client was gone or its bytes found no room).
void add_export_route(http::Application& app, std::atomic<int>& ended) {
  app.router().get("/export", [&ended](http::Request&) {
    return http::Response::streamed(
        [&ended](http::BodyWriter& w) {
          for (int i = 0; i < kExportPieces && w.write(export_piece(i)); ++i) {
          }
          ++ended;
        },
        "text/csv");
  });
}

// A client with a small receive buffer that asks for `target` and reads nothing yet.
std::unique_ptr<RawConnection> stalled_client(std::uint16_t port, const std::string& target) {
  auto c = std::make_unique<RawConnection>(port, "", 4096);
  c->send_raw("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  return c;
}

}  // namespace

TEST(HttpServer, RequestArrivesWithParamsQueryHeadersAndCookies) {
  LiveServer live(echo_app());
  RawConnection c(live.port());
  auto res = c.request("GET", "/echo/Jos%C3%A9?t=a&t=b+c&v=%3D1", "", {{"X-Agent", "teste"}, {"Cookie", "c=1; d=2"}});
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res[bhttp::field::content_type], "application/json");
  auto b = ordered_json::parse(res.body());
  EXPECT_EQ(b["name"], "José");
  EXPECT_EQ(b["query"], ordered_json::parse(R"([["t","a"],["t","b c"],["v","=1"]])"));
  EXPECT_EQ(b["agent"], "teste");
  EXPECT_EQ(b["cookie"], "1");
  EXPECT_EQ(b["peer"], "127.0.0.1");
  EXPECT_GT(b["port"].get<int>(), 0);
}

TEST(HttpServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  LiveServer live(echo_app());
  RawConnection c(live.port());
  int port = -1;
  for (int i = 0; i < 5; ++i) {
    auto res = c.request(i % 2 ? "POST" : "GET", "/echo/n" + std::to_string(i), i % 2 ? "corpo" : "");
    ASSERT_EQ(res.result_int(), 200);
    EXPECT_TRUE(res.keep_alive());
    auto b = ordered_json::parse(res.body());
    EXPECT_EQ(b["name"], "n" + std::to_string(i));
    if (port < 0) port = b["port"];
    EXPECT_EQ(b["port"], port);  // same client socket every time
  }
  EXPECT_EQ(live.server().open_connections(), 1u);
  // An unknown path and a foreign method on the same connection.
  EXPECT_EQ(c.request("GET", "/nada").result_int(), 404);
  auto r405 = c.request("DELETE", "/echo/x");
  EXPECT_EQ(r405.result_int(), 405);
  EXPECT_EQ(r405[bhttp::field::allow], "GET, POST");
}

TEST(HttpServer, OversizedBodiesAndHeadersAreRefused) {
  auto options = quick_options();
  options.max_body_bytes = 1024;
  options.max_header_bytes = 2048;
  LiveServer live(echo_app(), options);

  struct Case {
    std::string name, raw;
    int status;
  };
  std::string chunked_body;
  for (int i = 0; i < 3; ++i) chunked_body += "400\r\n" + std::string(1024, 'x') + "\r\n";
  chunked_body += "0\r\n\r\n";
  std::vector<Case> cases = {
      {"declared", "POST /echo/a HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", 413},
      {"chunked", "POST /echo/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body, 413},
      {"at_limit", "POST /echo/a HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'y'), 200},
      {"headers", "GET /echo/a HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'h') + "\r\n\r\n", 431},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConnection conn(live.port());
    conn.send_raw(c.raw);
    auto res = conn.read();
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    if (c.status == 413) {
      EXPECT_EQ(ordered_json::parse(res.body()), (ordered_json{{"status", false}, {"message", "Pedido muito grande."}}));
      EXPECT_FALSE(res.keep_alive());
    }
  }
}

// A route that refuses an over-size body in its own words gets the request
// with the body left out, declared or chunked, and its answer closes the
// connection; a body within the bound reaches it as usual, and a route
// without the choice still gets the server's refusal.
TEST(HttpServer, ARouteMayAnswerAnOversizedBodyItself) {
  auto app = echo_app();
  http::Route own({"POST"}, "/propria", [](http::Request& r) {
    if (r.body_too_large) {
      return http::Response::json({{"codigo", "pedido_grande"}, {"kept", r.body.size()}}, 413).header("X-Rota", "propria");
    }
    return http::Response::json({{"codigo", "ok"}, {"kept", r.body.size()}});
  });
  own.max_body_bytes = 1024;
  own.answers_too_large = true;
  app->router().add(own);
  auto options = quick_options();
  options.max_body_bytes = 1024;
  LiveServer live(app, options);

  std::string chunked;
  for (int i = 0; i < 3; ++i) chunked += "400\r\n" + std::string(1024, 'x') + "\r\n";
  chunked += "0\r\n\r\n";
  const std::string over = R"({"codigo":"pedido_grande","kept":0})";
  const struct {
    const char* name;
    std::string raw;
    int status;
    std::string body;  // "" for the server's own refusal
    bool keep_alive;
  } cases[] = {
      {"declared", "POST /propria HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(100, 'y'), 413, over,
       false},
      {"chunked", "POST /propria HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked, 413, over, false},
      {"at the bound", "POST /propria HTTP/1.1\r\nHost: x\r\nContent-Length: 1024\r\n\r\n" + std::string(1024, 'y'), 200,
       R"({"codigo":"ok","kept":1024})", true},
      {"another route", "POST /echo/a HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n", 413,
       R"({"status":false,"message":"Pedido muito grande."})", false},
  };
  for (const auto& c : cases) {
    RawConnection conn(live.port());
    conn.send_raw(c.raw);
    auto res = conn.read();
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    EXPECT_EQ(ordered_json::parse(res.body()).dump(), c.body) << c.name;
    EXPECT_EQ(res.keep_alive(), c.keep_alive) << c.name;
    if (c.body == over) {
      EXPECT_EQ(res["X-Rota"], "propria") << c.name;
    }
  }
  EXPECT_TRUE(eventually([&] { return live.server().body_bytes_in_memory() == 0; }));
}

TEST(HttpServer, ExpectContinueGetsAnInterimAnswer) {
  LiveServer live(echo_app());
  RawConnection conn(live.port());
  conn.send_raw("POST /echo/e HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  auto interim = conn.read();
  EXPECT_EQ(interim.result_int(), 100);
  conn.send_raw("abcd");
  auto res = conn.read();
  EXPECT_EQ(ordered_json::parse(res.body())["body"], "abcd");
}

TEST(HttpServer, StreamedAnswerArrivesWholeAndTheConnectionStaysUsable) {
  auto app = echo_app();
  app->router().get("/csv", [](http::Request&) {
    return http::Response::streamed(
        [](http::BodyWriter& w) {
          for (int i = 0; i < 2000; ++i) {
            if (!w.write("linha;" + std::to_string(i) + "\n")) return;
          }
        },
        "text/csv; charset=utf-8");
  });
  auto options = quick_options();
  options.stream_buffer_bytes = 1024;  // forces the writer to wait for the socket
  LiveServer live(app, options);
  RawConnection c(live.port());
  auto res = c.request("GET", "/csv");
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_TRUE(res.chunked());
  std::string expected;
  for (int i = 0; i < 2000; ++i) expected += "linha;" + std::to_string(i) + "\n";
  EXPECT_EQ(res.body(), expected);
  EXPECT_EQ(c.request("GET", "/echo/after").result_int(), 200);
}

TEST(HttpServer, StreamWriterStopsWhenTheClientLeaves) {
  std::atomic<bool> saw_false{false};
  std::atomic<int> written{0};
  auto app = std::make_shared<http::Application>();
  app->router().get("/big", [&](http::Request&) {
    return http::Response::streamed(
        [&](http::BodyWriter& w) {
          std::string chunk(64 * 1024, 'z');
          while (w.write(chunk)) ++written;
          saw_false = true;
        },
        "application/octet-stream");
  });
  auto options = quick_options();
  options.stream_buffer_bytes = 128 * 1024;
  options.stream_spill_budget = 4u << 20;  // past it the writer waits for the client
  LiveServer live(app, options);
  {
    RawConnection c(live.port());
    c.send_raw("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[1024];
    c.stream().read_some(boost::asio::buffer(buf));
    c.close();
  }
  EXPECT_TRUE(eventually([&] { return saw_false.load(); }));
  EXPECT_LT(written.load(), 1000);  // held back instead of buffering without bound
}

TEST(HttpServerLimits, ClientsThatReadNothingOfAStreamedAnswerLeaveTheWorkersToOthers) {
  constexpr int kReaders = 6;
  std::atomic<int> ended{0};
  auto app = echo_app();
  add_export_route(*app, ended);
  auto options = quick_options();
  options.worker_threads = 2;
  options.stream_buffer_bytes = 16 * 1024;
  options.write_timeout = 3min;
  LiveServer live(app, options);
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < kReaders; ++i) readers.push_back(stalled_client(live.port(), "/export"));

  // Every body is made while its client reads nothing, and a request that
  // needs a worker is answered long before any reader's write limit.
  EXPECT_TRUE(eventually([&] { return ended.load() == kReaders; }));
  RawConnection other(live.port());
  EXPECT_EQ(other.request("GET", "/echo/outro").result_int(), 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, options.write_timeout);
  EXPECT_EQ(live.server().open_connections(), static_cast<std::size_t>(kReaders + 1));  // no reader was cut
  EXPECT_GT(live.server().streamed_bytes_on_disk(), 0u);

  // Each reader then gets the whole export, with its final chunk.
  const std::string whole = whole_export();
  for (auto& r : readers) {
    Download d = download(*r);
    EXPECT_EQ(d.status, 200);
    EXPECT_TRUE(d.complete);
    EXPECT_EQ(d.body.size(), whole.size());
    EXPECT_TRUE(d.body == whole);
  }
  readers.clear();
  EXPECT_TRUE(eventually([&] { return live.server().streamed_bytes_on_disk() == 0; }));
}

TEST(HttpServerLimits, ACutStreamEndsWithoutItsFinalChunk) {
  std::atomic<int> ended{0};
  auto app = std::make_shared<http::Application>();
  add_export_route(*app, ended);
  app->router().get("/falha", [](http::Request&) {
    return http::Response::streamed(
        [](http::BodyWriter& w) {
          w.write("cpf;nome\n");
          throw std::runtime_error("conexao perdida");
        },
        "text/csv");
  });
  auto options = quick_options();
  options.stream_buffer_bytes = 16 * 1024;
  options.write_timeout = 300ms;
  LiveServer live(app, options);
  const std::string whole = whole_export();
  struct Case {
    std::string name, target;
    bool read_once_cut;  // the client reads nothing until the server has closed the connection
  };
  const std::vector<Case> cases = {
      {"the body function fails after its first line", "/falha", false},
      {"the client pauses past the write limit", "/export", true},
  };
  for (const auto& c : cases) {
    auto client = stalled_client(live.port(), c.target);
    if (c.read_once_cut) {
      // The body made the whole export, most of it waiting on disk for the
      // client; those bytes go only with the connection.
      ASSERT_TRUE(eventually([&] { return ended.load() == 1 && live.server().streamed_bytes_on_disk() == 0; }))
          << c.name;
    }
    Download d = download(*client);
    EXPECT_EQ(d.status, 200) << c.name;
    EXPECT_FALSE(d.complete) << c.name;
    if (c.target == "/falha") {
      EXPECT_EQ(d.body, "cpf;nome\n") << c.name;
    } else {
      EXPECT_LT(d.body.size(), whole.size()) << c.name;
      EXPECT_TRUE(whole.compare(0, d.body.size(), d.body) == 0) << c.name;  // what came is the start of the export
    }
  }
  EXPECT_TRUE(eventually([&] { return live.server().streamed_bytes_on_disk() == 0; }));
}

TEST(HttpServerLimits, WithNoRoomLeftOnlySomeBodiesWaitForTheirClientsAndTheNextIsCut) {
  std::atomic<int> ended{0};
  auto app = std::make_shared<http::Application>();
  add_export_route(*app, ended);
  auto options = quick_options();
  options.stream_buffer_bytes = 16 * 1024;
  options.stream_spill_budget = 0;   // nothing waits on disk
  options.stream_waiting_workers = 1;
  LiveServer live(app, options);
  auto first = stalled_client(live.port(), "/export");
  auto second = stalled_client(live.port(), "/export");
  // One body waits for its client (holding its worker); the other finds
  // no room and stops.
  EXPECT_TRUE(eventually([&] { return ended.load() == 1; }));
  Download a = download(*first);
  Download b = download(*second);
  EXPECT_NE(a.complete, b.complete);
  const Download& whole = a.complete ? a : b;
  const Download& cut = a.complete ? b : a;
  EXPECT_EQ(whole.body, whole_export());
  EXPECT_LT(cut.body.size(), whole.body.size());
  EXPECT_EQ(ended.load(), 2);
}

TEST(HttpServer, HeadAnswersCarryLengthWithoutBody) {
  auto app = std::make_shared<http::Application>();
  app->router().add({"HEAD", "GET"}, "/asset", [](http::Request&) { return http::Response::text("0123456789"); });
  app->router().get("/page", [](http::Request&) { return http::Response::text("p"); });
  LiveServer live(app);
  RawConnection c(live.port());
  auto head = c.request("HEAD", "/asset");
  EXPECT_EQ(head.result_int(), 200);
  EXPECT_EQ(head[bhttp::field::content_length], "10");
  EXPECT_TRUE(head.body().empty());
  EXPECT_EQ(c.request("GET", "/asset").body(), "0123456789");  // nothing was left on the wire
  EXPECT_EQ(c.request("HEAD", "/page").result_int(), 405);
}

namespace {

// The answer as the server wrote it before it built the header block itself:
// a Beast message filled field by field, written by Beast's serializer.
std::string beast_written(http::Response res, unsigned version, bool keep_alive, bool head) {
  bhttp::response<bhttp::string_body> out;
  out.version(version);
  out.result(static_cast<unsigned>(res.status));
  bool keep = keep_alive;
  for (const auto& [name, value] : res.headers) {
    if (http::iequals(name, "content-length") || http::iequals(name, "transfer-encoding")) continue;
    if (http::iequals(name, "connection")) {
      if (http::iequals(value, "close")) keep = false;
      continue;
    }
    out.insert(name, value);
  }
  // Every answer the server writes says nosniff.
  if (!res.headers.has("x-content-type-options")) out.insert("X-Content-Type-Options", "nosniff");
  for (const auto& c : res.cookies) out.insert(bhttp::field::set_cookie, c);
  out.keep_alive(keep);
  const int status = out.result_int();
  if (status < 200 || status == 204 || status == 304) {
  } else if (head) {
    auto declared = res.headers.get("content-length");
    out.set(bhttp::field::content_length, declared ? std::string(*declared) : std::to_string(res.body.size()));
  } else {
    out.body() = res.body;
    out.content_length(out.body().size());
  }
  std::ostringstream bytes;
  bytes << out;
  return bytes.str();
}

// Everything the server sends for one raw request, up to its close.
std::string raw_exchange(std::uint16_t port, const std::string& request) {
  namespace asio = boost::asio;
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(request));
  socket.shutdown(asio::ip::tcp::socket::shutdown_send);
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    out.append(buf, n);
    if (ec) break;
  }
  return out;
}

}  // namespace

// Plain answers go out byte for byte as Beast's serializer wrote them: fields
// in order with their values trimmed, cookies, Connection for either version,
// Content-Length (declared for HEAD), no length for bodiless statuses.
TEST(HttpServer, HeaderBlockIsTheOneBeastWrote) {
  struct Case {
    const char* name;
    std::string method, version, extra;  // extra request header lines
    http::Response answer;
  };
  auto with = [](int status, std::string body, std::vector<std::pair<std::string, std::string>> headers,
                 std::vector<std::string> cookies = {}) {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    for (auto& [k, v] : headers) r.headers.add_unchecked(k, v);
    r.cookies = std::move(cookies);
    return r;
  };
  std::vector<Case> cases = {
      {"plain", "GET", "1.1", "", with(200, "corpo", {{"content-type", "text/css"}, {"X-Dois", "b"}})},
      {"trimmed values", "GET", "1.1", "", with(200, "x", {{"x-a", "  espaco\t"}, {"x-vazio", " "}})},
      {"cookies", "GET", "1.1", "", with(200, "x", {{"Content-Type", "text/html"}}, {"a=1; Path=/", "b=2"})},
      {"close asked by the answer", "GET", "1.1", "", with(200, "x", {{"Connection", "close"}, {"x", "y"}})},
      {"close asked by the client", "GET", "1.1", "Connection: close\r\n", with(200, "x", {{"x", "y"}})},
      {"HTTP/1.0", "GET", "1.0", "", with(200, "x", {{"x", "y"}})},
      {"HTTP/1.0 keep-alive", "GET", "1.0", "Connection: keep-alive\r\n", with(200, "x", {{"x", "y"}})},
      {"length and coding of its own dropped", "GET", "1.1", "",
       with(200, "abc", {{"Content-Length", "99"}, {"Transfer-Encoding", "chunked"}, {"x", "y"}})},
      {"HEAD", "HEAD", "1.1", "", with(200, "quatro", {{"x", "y"}})},
      {"HEAD with a declared length", "HEAD", "1.1", "", with(200, "", {{"content-length", " 1234 "}})},
      {"204", "GET", "1.1", "", with(204, "ignorado", {{"x", "y"}})},
      {"304", "GET", "1.1", "", with(304, "", {{"etag", "\"e\""}})},
      {"404", "GET", "1.1", "", with(404, "{\"detail\":\"x\"}", {{"content-type", "application/json"}})},
      {"status without a reason", "GET", "1.1", "", with(599, "x", {})},
      {"empty body", "GET", "1.1", "", with(200, "", {})},
      {"nosniff of its own", "GET", "1.1", "", with(200, "x", {{"x-content-type-options", "nosniff"}, {"x", "y"}})},
  };
  auto app = std::make_shared<http::Application>();
  std::vector<http::Response> answers;
  for (const auto& c : cases) answers.push_back(c.answer);
  app->router().add({"HEAD", "GET"}, "/caso/{n}",
                    [&answers](http::Request& r) { return answers.at(std::stoul(r.path_param("n"))); });
  LiveServer server(app);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string request = c.method + " /caso/" + std::to_string(i) + " HTTP/" + c.version +
                                "\r\nHost: x\r\n" + c.extra + "\r\n";
    const bool keep = c.version == "1.1" ? c.extra.find("close") == std::string::npos
                                         : c.extra.find("keep-alive") != std::string::npos;
    const unsigned version = c.version == "1.1" ? 11 : 10;
    EXPECT_EQ(raw_exchange(server.port(), request), beast_written(c.answer, version, keep, c.method == "HEAD"))
        << c.name;
  }
}

TEST(HttpServer, IdleKeepAliveConnectionsAreClosedButDoNotBlockOthers) {
  auto options = quick_options();
  options.idle_timeout = 300ms;
  options.io_threads = 1;
  LiveServer live(echo_app(), options);
  RawConnection first(live.port());
  EXPECT_EQ(first.request("GET", "/echo/a").result_int(), 200);
  EXPECT_TRUE(first.closed_by_peer(3s));

  auto longer = quick_options();
  longer.io_threads = 1;
  longer.worker_threads = 2;
  LiveServer busy(echo_app(), longer);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawConnection>(busy.port()));
    if (i % 3 == 0) idle.back()->send_raw("GET /echo/par");  // half a request line, then silence
  }
  ASSERT_TRUE(eventually([&] { return busy.server().open_connections() == 300; }));
  RawConnection fresh(busy.port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fresh.request("GET", "/echo/x").result_int(), 200);
}

TEST(HttpServer, StopLetsInFlightRequestsFinishAndRunsHooks) {
  std::vector<std::string> events;
  std::mutex events_lock;
  auto note = [&](std::string e) {
    std::lock_guard<std::mutex> g(events_lock);
    events.push_back(std::move(e));
  };
  auto app = std::make_shared<http::Application>();
  std::promise<void> entered;
  app->router().get("/slow", [&](http::Request&) {
    entered.set_value();
    std::this_thread::sleep_for(400ms);
    note("handler");
    return http::Response::text("done");
  });
  app->on_startup([&] { note("start"); });
  app->on_shutdown([&] { note("stop"); });
  LiveServer live(app);
  RawConnection idle(live.port());
  RawConnection c(live.port());
  c.send_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { live.server().stop(); });
  auto res = c.read();
  EXPECT_EQ(res.result_int(), 200);
  EXPECT_EQ(res.body(), "done");
  EXPECT_FALSE(res.keep_alive());
  c.close();
  EXPECT_TRUE(idle.closed_by_peer(2s));
  stopped.get();
  EXPECT_EQ(events, (std::vector<std::string>{"start", "handler", "stop"}));
  EXPECT_THROW(RawConnection late(live.port()), boost::system::system_error);
}

// A streamed body still written when the server stops learns by when the
// stop ends it (the drain's end, `shutdown_timeout` after the stop began), so
// that a wait of its own ends by then; before the stop it is told none. Its
// connection cut by the stop is logged.
TEST(HttpServer, AStreamedBodyLearnsWhenTheStopEndsIt) {
  auto app = std::make_shared<http::Application>();
  std::promise<bool> before_stop;
  std::promise<std::chrono::steady_clock::time_point> told;
  app->router().get("/fluxo", [&](http::Request&) {
    return http::Response::streamed(
        [&](http::BodyWriter& w) {
          before_stop.set_value(w.stop_by().has_value());
          w.write("pedaco\n");
          auto until = std::chrono::steady_clock::now() + 20s;
          while (!w.stop_by() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
          if (const auto at = w.stop_by()) told.set_value(*at);
          while (w.open() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        },
        "text/plain");
  });
  auto options = quick_options();
  options.shutdown_timeout = 1s;
  LiveServer live(app, options);
  quorvel::testing::LogCapture capture(spdlog::default_logger());
  RawConnection c(live.port());
  c.send_raw("GET /fluxo HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(before_stop.get_future().get());
  const auto stop_began = std::chrono::steady_clock::now();
  auto stopped = std::async(std::launch::async, [&] { live.server().stop(); });
  auto at = told.get_future();
  ASSERT_EQ(at.wait_for(10s), std::future_status::ready);
  const auto stop_by = at.get();
  EXPECT_GE(stop_by, stop_began + 1s - 50ms);
  EXPECT_LE(stop_by, std::chrono::steady_clock::now() + 1s);
  stopped.get();
  EXPECT_NE(capture.entry_starting("warning|Resposta transmitida para 127.0.0.1 cortada pela parada do servidor"), "")
      << ::testing::PrintToString(capture.entries());
}

namespace {

thread_local std::shared_ptr<void> carried;

void register_test_carrier() {
  quorvel::task_context::register_carrier({"http-test-carrier", [] { return carried; },
                                           [](std::shared_ptr<void> v) {
                                             auto old = carried;
                                             carried = std::move(v);
                                             return old;
                                           }});
}

std::string carried_text() { return carried ? *static_cast<std::string*>(carried.get()) : "<none>"; }

}  // namespace

TEST(HttpServer, WorkHandedToOtherThreadsCarriesTheRequestContext) {
  register_test_carrier();
  std::promise<std::string> background;
  auto app = std::make_shared<http::Application>();
  app->router().get("/set/{v}", [&](http::Request& req) {
    carried = std::make_shared<std::string>(req.path_param("v"));  // and never cleared by the handler
    auto seen = quorvel::worker_pool::run([] { return carried_text(); }).get();
    http::Response res = http::Response::text(seen);
    res.then([&background] { background.set_value(carried_text()); });
    return res;
  });
  app->router().get("/peek", [](http::Request&) { return http::Response::text(carried_text()); });
  auto options = quick_options();
  options.worker_threads = 1;  // both requests run on the same handler thread
  LiveServer live(app, options);
  RawConnection c(live.port());
  EXPECT_EQ(c.request("GET", "/set/req-7").body(), "req-7");
  auto bg = background.get_future();
  ASSERT_EQ(bg.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(bg.get(), "req-7");
  EXPECT_EQ(c.request("GET", "/peek").body(), "<none>");  // the next request starts clean
}

TEST(HttpWorkerPool, RunsTasksAndReportsFailuresThroughFutures) {
  quorvel::worker_pool::Pool pool(3, "test-pool");
  std::atomic<int> count{0};
  std::vector<std::future<int>> results;
  for (int i = 0; i < 50; ++i) results.push_back(pool.run([i, &count] { ++count; return i * 2; }));
  for (int i = 0; i < 50; ++i) EXPECT_EQ(results[i].get(), i * 2);
  auto failing = pool.run([]() -> int { throw std::runtime_error("falhou"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
  pool.stop();
  EXPECT_FALSE(pool.post([] {}));
  EXPECT_EQ(count.load(), 50);
}

// ---------------------------------------------------------------- hostile traffic

TEST(HttpServerLimits, ABodyTricklingInIsCutAtTheRequestDeadline) {
  auto options = quick_options();
  options.request_read_timeout = 700ms;  // total for header and body
  options.read_timeout = 5min;           // each byte alone would keep it open
  LiveServer live(echo_app(), options);
  RawConnection slow(live.port());
  // A byte every 100 ms for a minute at most, and the body is still short:
  // only the request's deadline cuts it meanwhile.
  slow.send_raw("POST /echo/a HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n");
  bool cut = false;
  for (int i = 0; i < 600 && !cut; ++i) {
    boost::system::error_code ec;
    boost::asio::write(slow.stream().socket(), boost::asio::buffer("x", 1), ec);
    if (ec) break;
    cut = slow.closed_by_peer(100ms);
  }
  EXPECT_TRUE(cut || eventually([&] { return live.server().open_connections() == 0; }));
  // A body sent at once within the deadline is served.
  RawConnection quick(live.port());
  EXPECT_EQ(quick.request("POST", "/echo/b", std::string(100, 'y')).result_int(), 200);
}

TEST(HttpServerLimits, ConnectionsOverTheCapsAreClosedAtOnce) {
  auto options = quick_options();
  options.max_connections = 6;
  options.max_connections_per_peer = 3;
  options.uncapped_peer = [](std::string_view peer) { return peer == "127.0.0.3"; };
  LiveServer live(echo_app(), options);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConnection>(live.port()));
  ASSERT_TRUE(eventually([&] { return live.server().open_connections() == 3; }));

  RawConnection over(live.port());  // a fourth from 127.0.0.1
  EXPECT_TRUE(over.closed_by_peer(2s));
  RawConnection other(live.port(), "127.0.0.2");  // another address has its own count
  EXPECT_EQ(other.request("GET", "/echo/b").result_int(), 200);
  for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<RawConnection>(live.port(), "127.0.0.3"));
  ASSERT_TRUE(eventually([&] { return live.server().open_connections() == 6; }));
  RawConnection full(live.port(), "127.0.0.3");  // exempt from the per-peer cap, not from the total
  EXPECT_TRUE(full.closed_by_peer(2s));
  EXPECT_EQ(live.server().refused_connections(), 2u);

  held.clear();  // closing frees the places
  ASSERT_TRUE(eventually([&] { return live.server().open_connections() == 1; }));
  RawConnection again(live.port());
  EXPECT_EQ(again.request("GET", "/echo/c").result_int(), 200);
}

TEST(HttpServerLimits, OpenFileLimitIsRaisedToItsHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit lowered = before;
  lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  const auto raised = http::raise_open_file_limit();
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(raised, before.rlim_max == RLIM_INFINITY ? UINT64_MAX : before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(HttpServerLimits, AmbiguousFramingIsRefusedAndTheConnectionCloses) {
  LiveServer live(echo_app());
  const std::string smuggled = "GET /echo/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, raw;
    int status;
  };
  const std::vector<Case> cases = {
      {"other coding", "POST /echo/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400},
      {"chunked not alone", "POST /echo/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked then other", "POST /echo/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled, 400},
      {"two lines", "POST /echo/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n", 400},
      {"with length", "POST /echo/a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"no host", "GET /echo/a HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET /echo/a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"chunked", "POST /echo/a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200},
      {"http/1.0 without host", "GET /echo/a HTTP/1.0\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    RawConnection conn(live.port());
    conn.send_raw(c.raw);
    auto res = conn.read();
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    if (c.status == 400) {
      EXPECT_FALSE(res.keep_alive()) << c.name;
      EXPECT_TRUE(conn.closed_by_peer(3s)) << c.name;  // the rest never runs as a request
    }
  }
}

TEST(HttpServerLimits, RoutesDeclareTheirBodyLimitAndBodiesShareAMemoryBudget) {
  auto app = echo_app();
  http::Route big({"POST"}, "/grande", [](http::Request& r) { return http::Response::text(std::to_string(r.body.size())); });
  big.max_body_bytes = 8192;
  app->router().add(big);
  auto options = quick_options();
  options.max_body_bytes = 1024;
  options.body_memory_budget = 10000;
  LiveServer live(app, options);

  RawConnection c(live.port());
  EXPECT_EQ(c.request("POST", "/grande", std::string(6000, 'x')).body(), "6000");
  RawConnection d(live.port());
  EXPECT_EQ(d.request("POST", "/echo/a", std::string(2000, 'x')).result_int(), 413);  // the default limit

  // A body on its way holds its share of the budget; one more that would pass it waits for nothing: 503.
  RawConnection holding(live.port());
  holding.send_raw("POST /grande HTTP/1.1\r\nHost: x\r\nContent-Length: 8000\r\n\r\nabc");
  ASSERT_TRUE(eventually([&] { return live.server().body_bytes_in_memory() == 8000; }));
  RawConnection refused(live.port());
  auto busy = refused.request("POST", "/grande", std::string(3000, 'x'));
  EXPECT_EQ(busy.result_int(), 503);
  EXPECT_FALSE(busy.keep_alive());
  holding.send_raw(std::string(7997, 'y'));
  EXPECT_EQ(holding.read().body(), "8000");
  EXPECT_TRUE(eventually([&] { return live.server().body_bytes_in_memory() == 0; }));
  RawConnection after(live.port());
  EXPECT_EQ(after.request("POST", "/grande", std::string(3000, 'x')).body(), "3000");
}

// What a handler builds from its body shares the body budget. 32768 zeros
// in a list: 65537 bytes of text, and once parsed the list's 24-byte header
// (a block of 32) and room for 32768 elements of 16 bytes (a block of 524304),
// the numbers held inside their elements, and the stack the library destroys
// it through (32768 elements again, a block of 524304): 1048640 bytes more
// while the handler runs. With a budget of 1,200,000 one such request at a
// time fits,
// a second one while the first runs is answered 503, and the memory goes
// back (and to the system) once the first is answered; with a budget of
// 550,000 the body fits but the value never can: 413, on an idle server too.
TEST(HttpServerLimits, WhatAHandlerParsesFromItsBodyIsCountedInTheBudget) {
  std::string text = "[";
  for (int i = 0; i < 32768; ++i) text += i ? ",0" : "0";
  text += "]";
  ASSERT_EQ(text.size(), 65537u);
  constexpr std::uint64_t parsed = 32 + 524304 + 524304;
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> waiting{0};
  auto app = std::make_shared<http::Application>();
  http::Route route({"POST"}, "/lista", [&](http::Request& r) {
    const auto value = quorvel::json::parse_bounded(r.body);
    ++waiting;
    gate.wait();
    return http::Response::text(std::to_string(value ? value->size() : 0));
  });
  route.max_body_bytes = 1u << 20;
  app->router().add(route);
  auto options = quick_options();
  options.body_memory_budget = 1200000;
  options.trim_after_body_bytes = 500000;
  LiveServer live(app, options);

  RawConnection first(live.port());
  first.send_raw("POST /lista HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text);
  ASSERT_TRUE(eventually([&] { return waiting.load() == 1; }));
  EXPECT_EQ(live.server().body_bytes_in_memory(), text.size() + parsed);
  RawConnection second(live.port());
  auto busy = second.request("POST", "/lista", text);
  EXPECT_EQ(busy.result_int(), 503);
  EXPECT_NE(busy.body().find("Servidor ocupado. Tente novamente em instantes."), std::string::npos) << busy.body();
  const std::uint64_t returns = live.server().memory_returns();
  go.set_value();
  EXPECT_EQ(first.read().body(), "32768");
  EXPECT_TRUE(eventually([&] { return live.server().body_bytes_in_memory() == 0; }));
  EXPECT_TRUE(eventually([&] { return live.server().memory_returns() > returns; }));

  options.body_memory_budget = 550000;
  LiveServer small(app, options);
  RawConnection alone(small.port());
  auto never = alone.request("POST", "/lista", text);
  EXPECT_EQ(never.result_int(), 413);
  EXPECT_NE(never.body().find("Pedido muito grande."), std::string::npos) << never.body();
  EXPECT_TRUE(eventually([&] { return small.server().body_bytes_in_memory() == 0; }));
}

// Bodies under the size after which each request gives memory back: once a
// burst that held a quarter of the budget is over, the allocator's free
// memory goes back to the system.
TEST(HttpServerLimits, MemoryGoesBackAfterABurstOfSmallBodies) {
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<int> waiting{0};
  auto app = std::make_shared<http::Application>();
  app->router().add(http::Route({"POST"}, "/corpo", [&](http::Request& r) {
    ++waiting;
    gate.wait();
    return http::Response::text(std::to_string(r.body.size()));
  }));
  auto options = quick_options();
  options.body_memory_budget = 400000;
  options.trim_after_body_bytes = 1u << 20;
  LiveServer live(app, options);
  const std::string body(30000, 'x');
  std::vector<std::unique_ptr<RawConnection>> burst;
  for (int i = 0; i < 4; ++i) {
    burst.push_back(std::make_unique<RawConnection>(live.port()));
    burst.back()->send_raw("POST /corpo HTTP/1.1\r\nHost: x\r\nContent-Length: 30000\r\n\r\n" + body);
  }
  ASSERT_TRUE(eventually([&] { return waiting.load() == 4; }));  // 120000 bytes held: more than a quarter
  const std::uint64_t returns = live.server().memory_returns();
  go.set_value();
  for (auto& c : burst) EXPECT_EQ(c->read().body(), "30000");
  EXPECT_TRUE(eventually([&] { return live.server().memory_returns() > returns; }));
  // A single small body after it is no burst.
  const std::uint64_t after = live.server().memory_returns();
  RawConnection one(live.port());
  EXPECT_EQ(one.request("POST", "/corpo", "abc").body(), "3");
  EXPECT_EQ(live.server().memory_returns(), after);
}

TEST(HttpServerLimits, UploadRoutesReadTheirBodyOnlyWhenTheHandlerAsks) {
  auto app = std::make_shared<http::Application>();
  std::atomic<int> read_calls{0};
  http::Route upload({"POST"}, "/envio", [&](http::Request& r) {
    if (r.header("x-sessao") != std::optional<std::string_view>("ok")) return http::Response::text("sem sessao", 401);
    ++read_calls;
    http::UploadedBody body = r.receive_body();
    std::size_t ys = 0;
    body.read([&](std::string_view piece) {
      for (char ch : piece) ys += ch == 'y';
    });
    return http::Response::json({{"size", body.size()}, {"in_file", body.in_file()}, {"ys", ys}});
  });
  upload.max_body_bytes = 4u << 20;
  upload.upload = true;
  app->router().add(upload);
  auto options = quick_options();
  options.upload_memory_bytes = 64 * 1024;
  options.body_memory_budget = 100 * 1024;  // more than an upload keeps in memory, less than its body
  LiveServer live(app, options);

  struct Case {
    std::string name;
    std::size_t size;
    bool in_file;
  };
  for (const auto& c : std::vector<Case>{{"small", 1000, false}, {"spooled", 3u << 20, true}}) {
    RawConnection conn(live.port());
    auto res = conn.request("POST", "/envio", std::string(c.size, 'y'), {{"X-Sessao", "ok"}});
    ASSERT_EQ(res.result_int(), 200) << c.name;
    auto b = ordered_json::parse(res.body());
    EXPECT_EQ(b["size"], c.size) << c.name;
    EXPECT_EQ(b["ys"], c.size) << c.name;
    EXPECT_EQ(b["in_file"], c.in_file) << c.name;
  }
  // The connections above give their memory back once the server has seen
  // them close; until then a new upload could find the budget taken.
  EXPECT_TRUE(eventually([&] { return live.server().body_bytes_in_memory() == 0; }));
  // Refused before the body was read: the body is never taken in and the connection ends.
  RawConnection refused(live.port());
  refused.send_raw("POST /envio HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nparte");
  auto res = refused.read();
  EXPECT_EQ(res.result_int(), 401);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_EQ(read_calls.load(), 2);
  // Over the route's limit: 413 before any handler runs.
  RawConnection over(live.port());
  over.send_raw("POST /envio HTTP/1.1\r\nHost: x\r\nX-Sessao: ok\r\nContent-Length: 5000000\r\n\r\n");
  EXPECT_EQ(over.read().result_int(), 413);
  EXPECT_TRUE(eventually([&] { return live.server().body_bytes_in_memory() == 0; }));
}

TEST(HttpServerLimits, ARouteMayRefuseFromTheHeadBeforeAnyBodyByte) {
  auto app = std::make_shared<http::Application>();
  std::atomic<int> handled{0};
  http::Route route({"POST"}, "/grande", [&](http::Request& r) {
    ++handled;
    return http::Response::json({{"size", r.body.size()}});
  });
  route.max_body_bytes = 8u << 20;
  route.before_body = [](const http::Request& r) -> std::optional<http::EarlyRefusal> {
    if (r.header("x-sessao") == std::optional<std::string_view>("ok")) return std::nullopt;
    return http::EarlyRefusal{401, "Sessao nao autenticada."};
  };
  app->router().add(route);
  LiveServer live(app, quick_options());

  // Only the head and a first piece are sent: the answer comes without the rest.
  RawConnection refused(live.port());
  refused.send_raw("POST /grande HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\nparte");
  auto res = refused.read();
  EXPECT_EQ(res.result_int(), 401);
  EXPECT_FALSE(res.keep_alive());
  EXPECT_EQ(ordered_json::parse(res.body()), (ordered_json{{"status", false}, {"message", "Sessao nao autenticada."}}));
  EXPECT_EQ(handled.load(), 0);

  RawConnection admitted(live.port());
  auto ok = admitted.request("POST", "/grande", std::string(3000, 'y'), {{"X-Sessao", "ok"}});
  ASSERT_EQ(ok.result_int(), 200);
  EXPECT_EQ(ordered_json::parse(ok.body())["size"], 3000);
  EXPECT_EQ(handled.load(), 1);
  EXPECT_TRUE(eventually([&] { return live.server().body_bytes_in_memory() == 0; }));
}

TEST(HttpServer, EveryAnswerSaysNosniffOnce) {
  auto app = echo_app();
  app->router().add({"GET"}, "/propria", [](http::Request&) {
    return http::Response::text("x").header("X-Content-Type-Options", "nosniff");
  });
  app->router().add({"GET"}, "/fluxo", [](http::Request&) {
    return http::Response::streamed([](http::BodyWriter& w) { w.write("pedaco"); }, "text/plain");
  });
  auto options = quick_options();
  options.max_body_bytes = 100;
  LiveServer live(app, options);
  struct Case {
    const char* name;
    std::string method, target, body;
    int status;
  };
  for (const auto& c : std::vector<Case>{{"route", "GET", "/echo/a", "", 200},
                                         {"route with its own", "GET", "/propria", "", 200},
                                         {"streamed", "GET", "/fluxo", "", 200},
                                         {"not found", "GET", "/nada", "", 404},
                                         {"refused by the server", "POST", "/echo/a", std::string(200, 'x'), 413}}) {
    RawConnection conn(live.port());
    auto res = conn.request(c.method, c.target, c.body);
    EXPECT_EQ(res.result_int(), c.status) << c.name;
    EXPECT_EQ(res.count("x-content-type-options"), 1u) << c.name;
    EXPECT_EQ(res["x-content-type-options"], "nosniff") << c.name;
  }
}

namespace {

std::string form_part(const std::string& name, const std::string& data) {
  return "--b\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + data + "\r\n";
}

}  // namespace

TEST(HttpServerLimits, AMultipartBodyIsRefusedAtThePartThatPassesItsBound) {
  auto app = std::make_shared<http::Application>();
  auto bounds = std::make_shared<http::MultipartLimits>();
  bounds->max_field_bytes = 1000;
  std::atomic<int> handled{0};
  http::Route route({"POST"}, "/form", [&, bounds](http::Request& r) {
    ++handled;
    auto parts = http::parse_multipart(r.body, r.headers.value("content-type"), *bounds);
    return http::Response::json({{"parts", parts.size()}, {"body", r.body.size()}});
  });
  route.max_body_bytes = 8u << 20;
  route.multipart_bounds = bounds;
  app->router().add(route);
  LiveServer live(app, quick_options());

  // The head promises 5 MB; the first part passes its bound and the answer comes without the rest.
  RawConnection refused(live.port());
  refused.send_raw("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                   "Content-Length: 5000000\r\n\r\n" +
                   form_part("a", std::string(3000, 'x')));
  auto res = refused.read();
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(ordered_json::parse(res.body())["message"], "Pedido muito grande.");
  EXPECT_FALSE(res.keep_alive());
  EXPECT_EQ(handled.load(), 0);
  EXPECT_TRUE(eventually([&] { return live.server().body_bytes_in_memory() == 0; }));

  // Within the bounds (sent in pieces): the handler gets the whole body.
  const std::string body = form_part("a", std::string(1000, 'x')) + form_part("b", "2") + "--b--\r\n";
  RawConnection taken(live.port());
  taken.send_raw("POST /form HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 500));
  std::this_thread::sleep_for(50ms);
  taken.send_raw(body.substr(500));
  res = taken.read();
  ASSERT_EQ(res.result_int(), 200) << res.body();
  EXPECT_EQ(ordered_json::parse(res.body()), (ordered_json{{"parts", 2}, {"body", body.size()}}));
  // A body that is not multipart is the handler's to answer.
  RawConnection plain(live.port());
  EXPECT_EQ(plain.request("POST", "/form", std::string(3000, 'x')).result_int(), 400);
  EXPECT_EQ(handled.load(), 2);
}

TEST(HttpServerLimits, AHandlerMayReadAMultipartBodyAsItArrives) {
  auto app = std::make_shared<http::Application>();
  http::Route route({"POST"}, "/lote", [](http::Request& r) {
    const auto declared = r.header("content-length");
    if (r.header("x-conferir") && declared && std::stoull(std::string(*declared)) > 1000000) {
      throw http::Refusal("O lote passa do limite.", 413);
    }
    std::size_t bytes = 0;
    if (auto source = std::move(r.body_source)) {
      while (auto piece = source->next()) bytes += piece->size();
    }
    return http::Response::json({{"streamed", bytes}, {"whole", r.body.size()}});
  });
  route.max_body_bytes = 1u << 20;
  route.streams_multipart = true;
  app->router().add(route);
  LiveServer live(app, quick_options());
  const std::pair<std::string, std::string> multipart{"Content-Type", "multipart/form-data; boundary=b"};

  RawConnection streamed(live.port());
  auto res = streamed.request("POST", "/lote", std::string(300000, 'y'), {multipart});
  EXPECT_EQ(ordered_json::parse(res.body()), (ordered_json{{"streamed", 300000}, {"whole", 0}}));
  RawConnection whole(live.port());
  res = whole.request("POST", "/lote", std::string(300000, 'y'), {{"Content-Type", "text/plain"}});
  EXPECT_EQ(ordered_json::parse(res.body()), (ordered_json{{"streamed", 0}, {"whole", 300000}}));
  RawConnection over_plain(live.port());
  EXPECT_EQ(over_plain.request("POST", "/lote", std::string(2u << 20, 'y')).result_int(), 413);

  // A declared length over the bound: the handler that looks at it answers in its own words ...
  const std::string head = "POST /lote HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                           "Content-Length: 2000000\r\n";
  RawConnection own(live.port());
  own.send_raw(head + "X-Conferir: 1\r\n\r\n--b");
  res = own.read();
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(ordered_json::parse(res.body())["message"], "O lote passa do limite.");
  EXPECT_FALSE(res.keep_alive());
  // ... and one that asks for the body gets the server's refusal, nothing of it read.
  RawConnection asks(live.port());
  asks.send_raw(head + "\r\n--b");
  res = asks.read();
  EXPECT_EQ(res.result_int(), 413);
  EXPECT_EQ(ordered_json::parse(res.body())["message"], "Pedido muito grande.");
  EXPECT_TRUE(eventually([&] { return live.server().body_bytes_in_memory() == 0; }));
}

TEST(HttpServer, RoutesThatNeverBlockAreAnsweredOnTheIoThreadUnlessTheyHandTheRequestOver) {
  std::atomic<int> calls{0};
  std::atomic<bool> refusal_on_io{true};
  auto where = [] { return std::string(http::on_io_thread() ? "io" : "worker"); };
  auto app = std::make_shared<http::Application>();
  app->use([](http::Request& req, const http::Next& next) {
    req.state["seen"] = 1;
    http::Response res = next(req);
    res.headers.set("X-Layer", std::to_string(req.state.size()));  // a second pass starts afresh
    return res;
  });
  app->on_refusal([&](const http::Request& req, const http::Refusal& refusal) {
    refusal_on_io = http::on_io_thread();
    return http::default_refusal_response(req, refusal);
  });
  auto quick = [&](std::string pattern, http::Handler handler) {
    http::Route r({"GET"}, std::move(pattern), std::move(handler));
    r.never_blocks = true;
    app->router().add(std::move(r));
  };
  quick("/quick/{n}", [&](http::Request& req) { return http::Response::text(where() + " " + req.path_param("n")); });
  quick("/hands-over", [&](http::Request&) {
    ++calls;
    http::hand_to_worker();
    return http::Response::text(where());
  });
  quick("/refused", [](http::Request&) -> http::Response { throw http::Refusal("Nada aqui.", 404); });
  quick("/stream", [&](http::Request&) {
    return http::Response::streamed([w = where()](http::BodyWriter& out) { out.write(w); }, "text/plain");
  });
  app->router().get("/plain", [&](http::Request&) { return http::Response::text(where()); });
  LiveServer live(app);
  RawConnection c(live.port());

  struct Case {
    const char* target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"/quick/7", 200, "io 7"},
      {"/hands-over", 200, "worker"},
      {"/refused", 404, R"({"status":false,"message":"Nada aqui."})"},
      {"/stream", 200, "worker"},  // a streamed body is written from a worker
      {"/plain", 200, "worker"},
  };
  for (const auto& k : cases) {
    auto res = c.request("GET", k.target);
    EXPECT_EQ(res.result_int(), k.status) << k.target;
    EXPECT_EQ(res.body(), k.body) << k.target;
    EXPECT_EQ(res["X-Layer"], "1") << k.target;
  }
  EXPECT_EQ(calls.load(), 2);  // once on the I/O thread, once on the worker
  EXPECT_FALSE(refusal_on_io.load());
}

TEST(HttpServer, RoutesThatNeverBlockAreAnsweredWhileEveryWorkerIsBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto app = std::make_shared<http::Application>();
  app->router().get("/slow", [released](http::Request&) {
    released.wait();
    return http::Response::text("slow");
  });
  http::Route asset({"GET"}, "/asset.css", [](http::Request&) { return http::Response::text("a{}"); });
  asset.never_blocks = true;
  app->router().add(std::move(asset));
  auto options = quick_options();
  options.io_threads = 1;
  options.worker_threads = 1;
  LiveServer live(app, options);
  RawConnection slow(live.port());
  slow.send_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  RawConnection c(live.port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.request("GET", "/asset.css").body(), "a{}");
  release.set_value();
  EXPECT_EQ(slow.read().body(), "slow");
}

// A route "/turns" that waits for turns of its own, counting its requests in
// `waiting` and holding each until `released`.
void add_turns_route(http::Application& app, std::atomic<int>& waiting, std::shared_future<void> released) {
  http::Route turns({"POST"}, "/turns", [&waiting, released](http::Request&) {
    ++waiting;
    released.wait();
    return http::Response::text(http::on_request_worker() ? "turn worker" : "elsewhere");
  });
  turns.waits_for_turns = true;
  app.router().add(std::move(turns));
}

TEST(HttpServer, RoutesThatWaitForTurnsRunBesideTheWorkersThatServePages) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  auto app = std::make_shared<http::Application>();
  add_turns_route(*app, waiting, released);
  app->router().get("/page", [](http::Request&) { return http::Response::text("page"); });
  auto options = quick_options();
  options.worker_threads = 1;
  options.turn_worker_threads = 3;
  LiveServer live(app, options);
  // More waiting requests than the server has page workers.
  std::vector<std::unique_ptr<RawConnection>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::make_unique<RawConnection>(live.port()));
    waiters.back()->send_raw("POST /turns HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  }
  EXPECT_TRUE(eventually([&] { return waiting.load() == 3; }));
  RawConnection c(live.port());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.request("GET", "/page").body(), "page");
  release.set_value();
  for (auto& w : waiters) EXPECT_EQ(w->read().body(), "turn worker");
}

// The threads of this process whose name begins with `prefix`.
int threads_starting(const std::string& prefix) {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "comm");
    std::string comm;
    if (std::getline(f, comm) && comm.rfind(prefix, 0) == 0) ++n;
  }
  return n;
}

// The turn workers come with the requests that wait for turns, one for each
// such request waiting, never more than their bound (the asks past it wait
// for one to be free), and leave once idle: a server holds only the threads
// its waiting requests need, many asks or one.
TEST(HttpServer, TurnWorkersComeWithTheirRequestsUpToTheirBoundAndLeaveOnceIdle) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  auto app = std::make_shared<http::Application>();
  add_turns_route(*app, waiting, released);
  auto options = quick_options();
  options.turn_worker_threads = 12;
  options.turn_worker_rest = 200ms;
  LiveServer live(app, options);
  const std::string ask = "POST /turns HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> askers;
  askers.push_back(std::make_unique<RawConnection>(live.port()));
  askers.back()->send_raw(ask);
  ASSERT_TRUE(eventually([&] { return waiting.load() == 1; }));
  EXPECT_EQ(threads_starting("quorvel-turn"), 1);
  // Many more than the bound, some of them pipelined on one connection.
  for (int i = 0; i < 30; ++i) {
    askers.push_back(std::make_unique<RawConnection>(live.port()));
    askers.back()->send_raw(i % 10 == 0 ? ask + ask + ask : ask);
  }
  ASSERT_TRUE(eventually([&] { return waiting.load() == 12; }));
  EXPECT_EQ(threads_starting("quorvel-turn"), 12);
  release.set_value();
  for (std::size_t i = 0; i < askers.size(); ++i) {
    const int asked = i > 0 && (i - 1) % 10 == 0 ? 3 : 1;
    for (int k = 0; k < asked; ++k) EXPECT_EQ(askers[i]->read().body(), "turn worker") << i;
  }
  EXPECT_EQ(waiting.load(), 37);
  EXPECT_TRUE(eventually([&] { return threads_starting("quorvel-turn") == 0; })) << threads_starting("quorvel-turn");
}

// A handler that never hears the stop (it waits on nothing the stop ends) is
// let go once the handlers' share of the stop is over: the stop ends by its
// own end with the end's line naming the step it left running, never held
// until the handler ends, and the handler, let go later, touches nothing
// that was destroyed.
TEST(HttpServer, AStopLetsAHandlerThatNeverHearsItGoAtItsShareAndSaysSo) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  EventCount held;
  auto app = std::make_shared<http::Application>();
  app->router().get("/deaf", [&held, released](http::Request&) {
    held.add();
    (void)released.wait_for(60s);
    return http::Response::text("late");
  });
  auto options = quick_options();
  options.shutdown_timeout = 200ms;
  options.stop_margin = 2s;  // the handlers' share ends 1 s after the drain
  auto server = std::make_unique<http::Server>(app, options);
  server->start();
  std::thread client = quorvel::testing::ask_on_own_thread(server->port(), "/deaf");
  ASSERT_TRUE(held.reaches(1));
  quorvel::testing::LogCapture capture(spdlog::default_logger());
  const auto began = std::chrono::steady_clock::now();
  server->stop();
  const auto took = std::chrono::steady_clock::now() - began;
  capture.stop();
  EXPECT_LT(took, 30s);  // the handler holds for 60 s
  const std::string line = "error|Encerramento do processo " + std::to_string(::getpid()) +
                           ": o fim dos pedidos ainda em curso nao terminou em 1 s; encerrado sem esperar";
  EXPECT_EQ(capture.entry(line), line);
  release.set_value();
  client.join();
  server.reset();
}

// A route "/held" whose handler waits until the drain-over hook lets it go
// (its own end, long after the stop's drain), asked by a client of its own;
// the stop of the server once the handler holds.
struct HeldUntilTheDrainIsOver {
  std::mutex lock;
  std::condition_variable wake;
  bool held = false, let_go = false;
  int status = 0;  // the client's answer (0: closed with none)
  std::string body;

  void add_to(http::Application& app, std::function<http::Response(bool cut)> answer) {
    app.router().get("/held", [this, answer](http::Request&) {
      bool cut;
      {
        std::unique_lock<std::mutex> guard(lock);
        held = true;
        wake.notify_all();
        wake.wait_for(guard, 60s, [&] { return let_go; });
        cut = let_go;
      }
      return answer(cut);
    });
    app.on_drain_over([this] {
      std::lock_guard<std::mutex> guard(lock);
      let_go = true;
      wake.notify_all();
    });
  }

  void ask_then_stop(LiveServer& server) {
    std::thread client([this, port = server.port()] {
      try {
        auto answer = RawConnection(port).request("GET", "/held");
        status = answer.result_int();
        body = answer.body();
      } catch (const std::exception&) {
        // its connection closed by the stop
      }
    });
    {
      std::unique_lock<std::mutex> guard(lock);
      EXPECT_TRUE(wake.wait_for(guard, 60s, [&] { return held; }));
    }
    server.server().stop();
    client.join();
  }
};

// A handler still held when the drain of the stop is over (a statement on a
// client's database) is cut short by the drain-over hooks, which run before
// the stop waits for the handlers: the stop ends, the handler let go by the
// hook, not by its own end.
TEST(HttpServer, TheDrainOverHooksRunBeforeTheStopWaitsForTheHandlersStillHeld) {
  auto app = std::make_shared<http::Application>();
  HeldUntilTheDrainIsOver held;
  held.add_to(*app, [](bool cut) { return http::Response::text(cut ? "cut" : "ended by itself"); });
  http::ServeOptions options = quick_options();
  options.shutdown_timeout = 200ms;
  LiveServer server(app, options);
  held.ask_then_stop(server);
  EXPECT_TRUE(held.let_go);
}

// A request still waiting on its handler when the stop's drain is over is
// answered in the stop's words (503) before its connection closes, an answer
// to be streamed as well; the handler's own answer, let go by the drain-over
// hook, goes nowhere.
TEST(HttpServer, ARequestTheStopCutsIsAnsweredInTheStopsWords) {
  for (const bool streamed : {false, true}) {
    auto app = std::make_shared<http::Application>();
    HeldUntilTheDrainIsOver held;
    held.add_to(*app, [streamed](bool) {
      if (!streamed) return http::Response::text("resposta do handler");
      return http::Response::streamed([](http::BodyWriter& w) { w.write("resposta do handler"); }, "text/csv");
    });
    http::ServeOptions options = quick_options();
    options.shutdown_timeout = 200ms;
    LiveServer server(app, options);
    held.ask_then_stop(server);
    EXPECT_EQ(held.status, 503) << streamed;
    EXPECT_NE(held.body.find(http::internal::kCutByStop), std::string::npos) << streamed << " " << held.body;
    EXPECT_EQ(held.body.find("resposta do handler"), std::string::npos) << streamed << " " << held.body;
  }
}

// The stop-begins hooks run as the drain begins, while a request is still
// held: what they ask to end (a periodic pass) ends beside the drain, not
// after it.
TEST(HttpServer, TheStopBeginsHooksRunWhileTheDrainStillHoldsARequest) {
  auto app = std::make_shared<http::Application>();
  HeldUntilTheDrainIsOver held;
  held.add_to(*app, [](bool) { return http::Response::text("ok"); });
  bool told_while_held = false;
  app->on_stop_begins([&] {
    std::lock_guard<std::mutex> guard(held.lock);
    told_while_held = held.held && !held.let_go;
  });
  http::ServeOptions options = quick_options();
  options.shutdown_timeout = 200ms;
  LiveServer server(app, options);
  held.ask_then_stop(server);
  EXPECT_TRUE(told_while_held);
}
