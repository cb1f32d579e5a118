// A loopback stand-in for the WhatsApp Cloud API: it records every request,
// answers from a script (status and body per call, then the default) and can
// hold answers until released.
// QUORVEL_WHATSAPP_GRAPH_BASE_URL points at it while it lives.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_router.hpp"
#include "platform/http_server.hpp"
#include "support/loopback_fake.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

class GraphFake {
public:
  using Seen = FakeCall;
  using Canned = FakeAnswer;

  GraphFake() {
    server_ = start_loopback_fake([this](http::Request& req) { return answer(req); }, 8);
    base_ = loopback_base(*server_);
    env_ = std::make_unique<ScopedEnv>("QUORVEL_WHATSAPP_GRAPH_BASE_URL", base_.c_str());
  }
  ~GraphFake() {
    release();
    server_->stop();
  }
  const std::string& base() const { return base_; }

  // Answers of the next calls, in order.
  void script(std::vector<Canned> answers) {
    std::lock_guard g(m_);
    for (auto& a : answers) script_.push_back(std::move(a));
  }
  void hold() {
    std::lock_guard g(m_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard g(m_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until `n` requests have arrived.
  bool arrived(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(20)) {
    std::unique_lock g(m_);
    return cv_.wait_for(g, wait, [&] { return count_ >= n; });
  }
  std::vector<Seen> seen() {
    std::lock_guard g(m_);
    return seen_;
  }

private:
  http::Response answer(http::Request& req) {
    Canned c;
    {
      std::unique_lock g(m_);
      seen_.push_back(fake_call_of(req));
      ++count_;
      cv_.notify_all();
      if (!script_.empty()) {
        c = script_.front();
        script_.pop_front();
      } else {
        c = {200, R"({"messaging_product":"whatsapp","contacts":[{"input":"x","wa_id":"x"}],"messages":[{"id":"wamid.)" +
                      std::to_string(count_) + R"("}]})"};
      }
      cv_.wait(g, [&] { return !held_; });
    }
    return json_answer(c);
  }

  std::unique_ptr<http::Server> server_;
  std::unique_ptr<ScopedEnv> env_;
  std::string base_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Canned> script_;
  std::vector<Seen> seen_;
  size_t count_ = 0;
  bool held_ = false;
};

}  // namespace quorvel::testing
