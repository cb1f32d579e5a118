// A stand-in for the language-model service on loopback: every call gets
// the one canned answer, at once or trickled in parts, and every call can be
// held until released. The service's base address setting points at it for
// the fake's lifetime.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "support/loopback_fake.hpp"
#include "support/pg_test.hpp"

namespace quorvel::testing {

class FakeModel {
public:
  FakeModel()
      : server_(start_loopback_fake([this](http::Request& r) { return answer(r); }, 12)),
        env_("QUORVEL_V2_GROQ_BASE_URL", loopback_base(*server_).c_str()) {}
  ~FakeModel() { hold(false); }
  FakeModel(const FakeModel&) = delete;
  FakeModel& operator=(const FakeModel&) = delete;

  void reply(int status, std::string body) {
    std::lock_guard<std::mutex> g(m_);
    status_ = status;
    body_ = std::move(body);
  }
  // The answer's body goes out in `pieces` parts, `pause` before each
  // after the first (one part: the whole body at once).
  void trickle(int pieces, std::chrono::milliseconds pause) {
    std::lock_guard<std::mutex> g(m_);
    pieces_ = pieces;
    pause_ = pause;
  }
  void hold(bool on) {
    {
      std::lock_guard<std::mutex> g(m_);
      hold_ = on;
    }
    cv_.notify_all();
  }
  int waiting() {
    std::lock_guard<std::mutex> g(m_);
    return waiting_;
  }
  FakeCall last() {
    std::lock_guard<std::mutex> g(m_);
    return last_;
  }
  int calls() {
    std::lock_guard<std::mutex> g(m_);
    return calls_;
  }

private:
  http::Response answer(http::Request& r) {
    std::unique_lock<std::mutex> g(m_);
    last_ = fake_call_of(r);
    ++calls_;
    ++waiting_;
    cv_.wait(g, [&] { return !hold_; });
    --waiting_;
    if (pieces_ <= 1) return json_answer({status_, body_});
    const std::size_t part = (body_.size() + static_cast<std::size_t>(pieces_) - 1) / static_cast<std::size_t>(pieces_);
    return http::Response::streamed(
        [body = body_, part, pause = pause_](http::BodyWriter& out) {
          for (std::size_t at = 0; at < body.size(); at += part) {
            if (at > 0) std::this_thread::sleep_for(pause);
            if (!out.write(std::string_view(body).substr(at, part))) return;
          }
        },
        "application/json", status_);
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
  int waiting_ = 0, calls_ = 0, status_ = 200, pieces_ = 1;
  std::chrono::milliseconds pause_{0};
  std::string body_;
  FakeCall last_;
  std::unique_ptr<http::Server> server_;
  ScopedEnv env_;
};

}  // namespace quorvel::testing
