// What one connection writes when an answer cannot go out as the handler
// built it, and what it tells its request of a client that leaves first.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_test_util.hpp"
#include "platform/caller_watch.hpp"
#include "platform/json.hpp"
#include "platform/worker_pool.hpp"
#include "support/log_capture.hpp"

namespace http = quorvel::http;
using nlohmann::ordered_json;
using quorvel::testing::EventCount;
using quorvel::testing::LiveServer;
using quorvel::testing::RawConnection;
using quorvel::testing::quick_options;
using namespace std::chrono_literals;

namespace {

// The answer to GET `target` on a connection of its own, read with room
// for any header the server may write.
quorvel::testing::RawResponse get(std::uint16_t port, const std::string& target) {
  namespace bhttp = boost::beast::http;
  RawConnection conn(port);
  conn.send_raw("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
  bhttp::response_parser<bhttp::string_body> parser;
  parser.header_limit(1u << 20);
  boost::beast::flat_buffer buffer;
  conn.stream().expires_after(10s);
  bhttp::read(conn.stream(), buffer, parser);
  return parser.release();
}

}  // namespace

// An answer whose header cannot be written (a field past the 64 KiB the
// framing takes, or a header block past the server's 32 KiB bound) is never
// dropped: the client gets the server's own 500 with its Portuguese text, the
// log says why with the trace, and the answer's background work still runs.
// A streamed body of such an answer never runs, and what it holds goes. An
// answer just under the bound goes out as it was built.
TEST(HttpSession, AnAnswerWhoseHeaderCannotGoOutBecomesTheServersOwn500) {
  struct Case {
    const char* name;
    int status;                                               // of the handler's answer
    std::vector<std::pair<std::string, std::string>> fields;  // its header fields
    std::vector<std::string> cookies;
    bool streamed;
    bool replaced;  // expected: the server's 500 in its place
  };
  // 40 fields of "X-Campo-NN: " + 1,000 bytes + CRLF: 40 x 1,014 = 40,560 bytes, past 32,768.
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 10; i < 50; ++i) many.emplace_back("X-Campo-" + std::to_string(i), std::string(1000, 'v'));
  const std::string huge(70000, 'a');   // past 65,535, what one field may take
  const std::string under(30000, 'b');  // with the rest of the block, about 30,100 bytes
  const std::vector<Case> cases = {
      {"a Location past what a field takes", 303, {{"Location", "/login?cliente=" + huge}}, {}, false, true},
      {"a cookie past what a field takes", 200, {}, {"c=" + huge}, false, true},
      {"fields that together pass the bound", 200, many, {}, false, true},
      {"a streamed answer with a field past what it takes", 200, {{"X-Grande", huge}}, {}, true, true},
      {"a streamed answer whose fields pass the bound", 200, many, {}, true, true},
      {"a Location just under the bound", 303, {{"Location", "/login?cliente=" + under}}, {}, false, false},
      {"a streamed answer just under the bound", 200, {{"X-Grande", under}}, {}, true, false},
  };
  // What a streamed body holds (a database session, a file): it tells when it goes.
  struct Held {
    EventCount& released;
    ~Held() { released.add(); }
  };
  EventCount after_runs;
  EventCount bodies_released;
  std::atomic<int> bodies_run{0};
  auto app = std::make_shared<http::Application>();
  app->router().get("/caso/{n}", [&](http::Request& r) {
    const Case& c = cases.at(std::stoul(r.path_param("n")));
    http::Response res;
    if (c.streamed) {
      auto held = std::make_shared<Held>(Held{bodies_released});
      res = http::Response::streamed(
          [&bodies_run, held](http::BodyWriter& w) {
            ++bodies_run;
            if (w.write("primeira linha\n")) w.write("fim\n");
          },
          "text/plain");
    } else {
      res.body = "corpo";
    }
    res.status = c.status;
    for (const auto& [k, v] : c.fields) res.headers.add_unchecked(k, v);
    res.cookies = c.cookies;
    res.then([&after_runs] { after_runs.add(); });
    return res;
  });
  quorvel::testing::LogCapture capture(spdlog::default_logger());
  LiveServer live(app);
  int replaced = 0;
  int streamed = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.streamed) ++streamed;
    const auto res = get(live.port(), "/caso/" + std::to_string(i));
    if (!c.replaced) {
      EXPECT_EQ(res.result_int(), c.status);
      for (const auto& [k, v] : c.fields) EXPECT_EQ(res[k], v);
      EXPECT_EQ(res.body(), c.streamed ? "primeira linha\nfim\n" : "corpo");
      continue;
    }
    ++replaced;
    EXPECT_EQ(res.result_int(), 500);
    EXPECT_EQ(res[boost::beast::http::field::content_type], "application/json");
    EXPECT_EQ(res.count(boost::beast::http::field::location), 0u);
    EXPECT_EQ(res.count(boost::beast::http::field::set_cookie), 0u);
    EXPECT_EQ(res.count("X-Grande"), 0u);
    EXPECT_FALSE(res.keep_alive());
    const auto body = ordered_json::parse(res.body());
    EXPECT_EQ(body, (ordered_json{{"status", false},
                                  {"message", "Erro interno: a resposta do servidor não pôde ser enviada. Tente "
                                              "novamente ou contate o suporte."}}));
    const std::string head = "error|Resposta HTTP " + std::to_string(c.status) +
                             " impossivel de enviar (cabecalho grande demais ou invalido) substituida por um erro "
                             "500 para 127.0.0.1";
    EXPECT_TRUE(quorvel::testing::failure_line(capture.entry(head), head,
                                               c.streamed ? "start_stream" : "write_response"));
  }
  EXPECT_EQ(replaced, 5);
  EXPECT_TRUE(after_runs.reaches(static_cast<int>(cases.size()))) << after_runs.value();
  // Every streamed body went; only the one whose answer went out had run.
  EXPECT_TRUE(bodies_released.reaches(streamed)) << bodies_released.value();
  EXPECT_EQ(bodies_run.load(), 1);
}

// A stopping server closes the connections still open past its shutdown
// bound. A streamed body waiting between two writes (on a slow query, say)
// learns at once that its connection is gone, though no write of the socket
// is there to fail, and the stop, which waits for the running handlers, ends.
TEST(HttpSession, AStreamedBodyLearnsThatTheStoppingServerClosedItsConnection) {
  EventCount waiting;
  EventCount told;
  auto app = std::make_shared<http::Application>();
  app->router().get("/lento", [&](http::Request&) {
    return http::Response::streamed(
        [&](http::BodyWriter& w) {
          if (!w.write("primeira linha\n")) return;
          waiting.add();
          // The slow source, which looks at the connection now and then
          // (a minute at most).
          for (int i = 0; i < 12000 && w.open(); ++i) std::this_thread::sleep_for(5ms);
          if (!w.open()) told.add();
        },
        "text/plain");
  });
  auto options = quick_options();
  options.shutdown_timeout = 200ms;
  LiveServer live(app, options);
  RawConnection client(live.port());
  client.send_raw("GET /lento HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(waiting.reaches(1));
  auto stopping = std::async(std::launch::async, [&] { live.server().stop(); });
  EXPECT_TRUE(told.reaches(1));
  stopping.get();
}

// A client that closes its side of the connection, or resets it, while its
// request's handler waits is noticed at once: the request's watch tells
// what the handler waits on, as it tells a task the handler waits for on
// the pool. A client that waits gets its answer and tells nothing, not even
// by closing its connection once the answer is in.
TEST(HttpSession, AClientThatLeavesBeforeItsAnswerEndsWhatItsRequestWaitsOn) {
  constexpr int kRequests = 8;
  std::array<EventCount, kRequests> registered, left;
  std::array<std::atomic<bool>, kRequests> release{};
  quorvel::worker_pool::Pool tasks(1, "teste-tarefa");
  auto app = std::make_shared<http::Application>();
  // Waits until its client leaves or the test lets it go (a minute at most).
  const auto wait_for = [&](int n) {
    const auto caller = quorvel::platform::current_caller();
    const auto told = caller ? caller->when_gone([&left, n] { left[n].add(); }) : nullptr;
    registered[n].add();
    for (int i = 0; i < 6000 && !release[n].load() && left[n].value() == 0; ++i) std::this_thread::sleep_for(10ms);
  };
  app->router().get("/espera/{n}", [&](http::Request& r) {
    wait_for(std::stoi(r.path_param("n")));
    return http::Response::text("ok");
  });
  app->router().get("/tarefa/{n}", [&](http::Request& r) {
    const int n = std::stoi(r.path_param("n"));
    tasks.call([&] { wait_for(n); });
    return http::Response::text("ok");
  });
  LiveServer live(app);
  const auto reset = [](RawConnection& c) {
    const linger hard{1, 0};
    ::setsockopt(c.stream().socket().native_handle(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    c.close();
  };
  const auto half_close = [](RawConnection& c) {
    boost::system::error_code ec;
    c.stream().socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  };
  struct Case {
    const char* name;
    const char* route;
    std::function<void(RawConnection&)> leave;
  };
  const std::vector<Case> cases = {
      {"a client that closes its side", "/espera/", half_close},
      {"a client that resets its connection", "/espera/", reset},
      {"a client that closes, its handler waiting on a task", "/tarefa/", half_close},
      {"a client that resets, its handler waiting on a task", "/tarefa/", reset},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // On the same connection, a request answered first: its close after the
    // answer ends nothing, and the next one's leaving only that one.
    RawConnection client(live.port());
    const int answered = n++, leaving = n++;
    auto first = std::async(std::launch::async, [&] { return client.request("GET", c.route + std::to_string(answered)); });
    ASSERT_TRUE(registered[answered].reaches(1));
    release[answered].store(true);
    EXPECT_EQ(first.get().result_int(), 200);
    client.send_raw(std::string("GET ") + c.route + std::to_string(leaving) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(registered[leaving].reaches(1));
    c.leave(client);
    EXPECT_TRUE(left[leaving].reaches(1, 10s));
    EXPECT_EQ(left[answered].value(), 0);
  }
  for (auto& r : release) r.store(true);
  tasks.stop();
}
