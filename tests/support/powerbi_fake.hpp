// A loopback stand-in for the Microsoft identity token endpoint and the
// Power BI REST API: it records every request and answers what the test set
// (by default a token, a workspace listing and an embed token). The route
// layer is pointed at it through the two host settings while it lives.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "support/loopback_fake.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

class PowerbiFake {
public:
  using Seen = FakeCall;
  using Canned = FakeAnswer;

  PowerbiFake() {
    server_ = start_loopback_fake([this](http::Request& req) { return answer(req); }, 24);
    const std::string base = loopback_base(*server_);
    login_ = std::make_unique<ScopedEnv>("QUORVEL_V2_POWERBI_LOGIN_URL", base.c_str());
    api_ = std::make_unique<ScopedEnv>("QUORVEL_V2_POWERBI_API_URL", base.c_str());
  }
  ~PowerbiFake() {
    release();
    server_->stop();
  }

  Canned token{200, R"({"token_type":"Bearer","access_token":"aad-token","expires_in":3599})"};
  Canned reports{200, R"({"value":[{"id":"r1","datasetId":"d1","name":"R1"}]})"};
  Canned generate{200, R"({"token":"embed-token","tokenId":"tid-1","expiration":"2099-03-05T17:07:00Z"})"};

  // The requests whose path holds `path` (the token requests by default)
  // wait until release() while held.
  void hold(std::string path = "/oauth2/v2.0/token") {
    std::lock_guard g(m_);
    held_ = true;
    held_path_ = std::move(path);
  }
  void release() {
    {
      std::lock_guard g(m_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `n` held requests are waiting.
  bool waiting(int n) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, std::chrono::seconds(10), [&] { return waiting_ >= n; });
  }

  std::vector<Seen> take() {
    std::lock_guard g(m_);
    auto out = std::move(seen_);
    seen_.clear();
    return out;
  }

private:
  http::Response answer(http::Request& req) {
    Canned c;
    {
      std::unique_lock g(m_);
      seen_.push_back(fake_call_of(req));
      if (req.path.find(held_path_) != std::string::npos) {
        ++waiting_;
        cv_.notify_all();
        cv_.wait(g, [&] { return !held_; });
        --waiting_;
      }
      if (req.path.find("/oauth2/v2.0/token") != std::string::npos) {
        c = token;
      } else if (req.path.find("/GenerateToken") != std::string::npos) {
        c = generate;
      } else {
        c = reports;
      }
    }
    return json_answer(c);
  }

  std::mutex m_;
  std::condition_variable cv_;
  bool held_ = false;
  std::string held_path_ = "/oauth2/v2.0/token";
  int waiting_ = 0;
  std::vector<Seen> seen_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<ScopedEnv> login_, api_;
};

}  // namespace quorvel::testing
