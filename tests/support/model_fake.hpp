// A stand-in for the language-model service on loopback: every call gets
// the one canned answer, and every call can be held until released. The
// service's base address setting points at it for the fake's lifetime.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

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
    return json_answer({status_, body_});
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool hold_ = false;
  int waiting_ = 0, calls_ = 0, status_ = 200;
  std::string body_;
  FakeCall last_;
  std::unique_ptr<http::Server> server_;
  ScopedEnv env_;
};

}  // namespace quorvel::testing
