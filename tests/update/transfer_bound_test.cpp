// The update channel's transfers keep their own limits, not the bound of the
// request that asks for them (2 s here): a package the release server sends
// steadily past that bound is downloaded whole, and a feed sent so is read;
// the download goes on when the administrator's browser leaves, and still
// ends at once when the web's stop has drained its requests, and says so.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "platform/http_server.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_request.hpp"
#include "support/soon.hpp"
#include "support/update_world.hpp"
#include "support/web_fixture.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;

class UpdateTransfers : public WebDatabase {
protected:
  void SetUp() override {
    const ScopedEnv wait("QUORVEL_V2_REQUEST_WAIT_S", "2");
    app_ = installed_app();
    admin_ = std::make_unique<WebClient>(app_);
    admin_->csrf = sign_in(*admin_, "admin", "segredo1", "admin");
    ASSERT_FALSE(admin_->csrf.empty());
  }

  // The package, published, and sent steadily in `pieces` parts `pause` apart.
  std::shared_ptr<SteadySend> publish_sent_steadily(int pieces, std::chrono::milliseconds pause) {
    auto seen = std::make_shared<SteadySend>();
    world_.server().publish("7.2.0", package_);
    world_.server().download = [this, seen, pieces, pause](http::Request&) {
      return steady_answer(package_, pieces, pause, seen, "application/octet-stream");
    };
    return seen;
  }

  // The download asked for through a server of the application, as a browser
  // sends it; the socket it was sent on.
  int ask_download_through(const http::Server& server) const {
    const std::string request = "POST /api/admin/updates/download HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " +
                                std::string(web::SESSION_COOKIE_NAME) + "=" + *admin_->session +
                                "\r\nX-CSRF-Token: " + admin_->csrf + "\r\nContent-Length: 0\r\n\r\n";
    return loopback_send(server.port(), request);
  }

  WebInstall install_;
  UpdateWorld world_;
  std::shared_ptr<http::Application> app_;
  std::unique_ptr<WebClient> admin_;
  const std::string package_ = std::string(200000, 'p');
};

// Sent over about twice the request's bound, the package is taken whole and
// the update is ready; the feed, sent so too, is read and the check says what
// it offers.
TEST_F(UpdateTransfers, ATransferThatKeepsReceivingPastTheRequestsBoundIsTakenWhole) {
  const auto seen = publish_sent_steadily(10, 400ms);
  const Answer a = admin_->post_json("/api/admin/updates/download", json::object());
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json_body().value("status", ""), "ready") << a.body;
  EXPECT_TRUE(seen->whole.load());
  EXPECT_EQ(world_.state().value("status", ""), "ready") << world_.state().dump();

  const auto feed_seen = std::make_shared<SteadySend>();
  const std::string feed = world_.server().feed_body_for("7.3.0", package_);
  world_.server().feed = [&, feed_seen](http::Request&) { return steady_answer(feed, 10, 400ms, feed_seen, "application/json"); };
  const Answer checked = admin_->get("/api/admin/updates/check");
  EXPECT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(checked.json_body().value("status", ""), "ok") << checked.body;
  EXPECT_EQ(checked.json_body().value("latest_version", ""), "7.3.0") << checked.body;
  EXPECT_TRUE(feed_seen->whole.load());
}

// A download whose browser leaves (the tab closed, the page reloaded) goes on
// to its end, and the updates page then reads it "ready"; one whose browser
// left and that is still under way when the web stops (its drain of 1 s here
// over) ends then, well before the release server would have sent the rest,
// its state "failed" by the stop's end, and the stop says what it cut.
TEST_F(UpdateTransfers, ADownloadOutlivesItsBrowserAndEndsAtTheStop) {
  const struct {
    const char* name;
    bool stop;
    int pieces;
    const char* state;
  } endings[] = {{"the browser left", false, 10, "ready"}, {"the browser left, then the web stopped", true, 60, "failed"}};
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    const auto seen = publish_sent_steadily(ending.pieces, 400ms);
    http::ServeOptions serve;
    serve.port = 0;
    serve.access_log = false;
    serve.shutdown_timeout = 1s;
    http::Server server(app_, serve);
    server.start();
    const EveryLogCapture logs;
    const int fd = ask_download_through(server);
    ASSERT_GE(fd, 0);
    const bool under_way = comes_true([&] { return seen->sent.load() >= 2; }, 1min, 20ms);
    ::close(fd);
    if (ending.stop) {
      ASSERT_TRUE(comes_true([&] { return seen->sent.load() >= 4; }, 1min, 20ms)) << "the download ended with its browser";
      server.stop();
      // The stop waited for the download to write its end.
      EXPECT_EQ(world_.state().value("status", ""), "failed") << world_.state().dump();
    }
    const bool ended = comes_true([&] { return seen->client_left.load() || seen->whole.load(); }, 2min, 20ms);
    const bool settled = comes_true([&] { return world_.state().value("status", "") == ending.state; }, 1min, 20ms);
    if (!ending.stop) server.stop();
    ASSERT_TRUE(under_way) << "the release server never sent the package";
    EXPECT_TRUE(ended);
    EXPECT_EQ(seen->whole.load(), !ending.stop) << "the transfer went on to part " << seen->sent.load() << " of "
                                                << ending.pieces;
    EXPECT_TRUE(settled) << world_.state().dump();
    bool told = false;
    for (const auto& line : logs.entries())
      told = told || line.find("chamada(s) a servicos externos ainda em andamento interrompida(s)") != std::string::npos;
    EXPECT_EQ(told, ending.stop);
  }
}

}  // namespace
}  // namespace quorvel::testing
