// A pool task its caller waits for runs under its caller's deadline on the
// databases (db::WaitBound), carried by the web's deadline carrier, and its
// pool thread keeps none of it afterwards; a task no thread took by that
// deadline never runs, and its caller is told so then.
#include "web/shell/task_deadlines.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "db/wait_bound.hpp"
#include "platform/caller_watch.hpp"
#include "platform/http_client.hpp"
#include "platform/worker_pool.hpp"
#include "support/loopback_fake.hpp"
#include "support/soon.hpp"

namespace quorvel::testing {
namespace {

using namespace std::chrono_literals;
using Deadline = std::optional<db::WaitClock::time_point>;

TEST(TaskDeadlines, APoolTaskSeesItsCallersDeadlineAndItsThreadKeepsNone) {
  web::carry_wait_deadlines_to_tasks();
  worker_pool::Pool pool(1, "test-deadln");
  const auto deadline = db::WaitClock::now() + 30s;
  {
    const db::WaitBound bound(deadline);
    EXPECT_EQ(pool.run([] { return db::wait_deadline(); }).get(), Deadline(deadline));
    EXPECT_EQ(pool.call([] { return db::wait_deadline(); }), Deadline(deadline));
    // A thread that has a nearer bound of its own keeps the nearer one.
    EXPECT_EQ(pool.call([] {
      const db::WaitBound nearer(1s);
      return db::wait_deadline() < Deadline(db::WaitClock::now() + 2s);
    }), true);
  }
  // Outside every bound the caller gives none, and the thread kept none.
  EXPECT_EQ(pool.call([] { return db::wait_deadline(); }), Deadline());
}

// A route whose PEC reads may run longer than its request's bound: its task
// keeps both deadlines, the PEC's for its PEC waits and the request's for its
// own database's.
TEST(TaskDeadlines, APoolTaskKeepsThePecsLongerDeadlineBesideTheRequests) {
  web::carry_wait_deadlines_to_tasks();
  worker_pool::Pool pool(1, "test-deadln");
  const db::WaitBound request(2s);
  const db::PecWaitBound pec(60s);
  const auto expected_pec = db::wait_deadline(db::Origin::pec);
  const auto expected_own = db::wait_deadline(db::Origin::own);
  ASSERT_TRUE(expected_pec && expected_own);
  const auto seen = pool.call([] {
    return std::pair{db::wait_deadline(db::Origin::pec), db::wait_deadline(db::Origin::own)};
  });
  EXPECT_EQ(seen.first, expected_pec);
  EXPECT_EQ(seen.second, expected_own);
}

// An outside call a request makes (SISREG, the model service, Power BI, each
// with a timeout of its own far past the request's bound) ends by the
// request's bound as a timeout, on the request's thread and on a pool task
// it waits for, while the service still holds it.
TEST(TaskDeadlines, AnOutsideCallEndsByItsRequestsBound) {
  web::carry_wait_deadlines_to_tasks();
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  auto service = start_loopback_fake(
      [&](http::Request&) {
        (void)released.wait_for(20s);
        return http::Response::text("tarde");
      },
      4);
  http_client::Request call;
  call.url = loopback_base(*service) + "/contexto";
  call.timeout = 60s;
  call.connect_timeout = 60s;
  const auto timed_out = [&] {
    try {
      http_client::send(call);
    } catch (const http_client::Error& e) {
      return e.timed_out();
    }
    return false;
  };
  worker_pool::Pool pool(1, "test-deadln");
  {
    const db::WaitBound request(300ms);
    const auto began = db::WaitClock::now();
    EXPECT_TRUE(timed_out());
    EXPECT_LT(db::WaitClock::now() - began, 10s);
  }
  {
    const db::WaitBound request(300ms);
    const auto began = db::WaitClock::now();
    EXPECT_TRUE(pool.call(timed_out));
    EXPECT_LT(db::WaitClock::now() - began, 10s);
  }
  release.set_value();
  pool.stop(true);
  service->stop();
}

// Work that gives its outside calls limits of their own (an update download,
// a model's analysis) has them kept past its request's bound, on its thread
// and on a pool task it waits for, while its own database's waits keep that
// bound each; the calls' own limits still end them; a bound set inside the
// work holds for its calls.
TEST(TaskDeadlines, AnOutsideCallOfWorkWithLimitsOfItsOwnKeepsThemPastItsRequestsBound) {
  web::carry_wait_deadlines_to_tasks();
  auto service = start_loopback_fake(
      [](http::Request&) {
        std::this_thread::sleep_for(1500ms);
        return http::Response::text("whole");
      },
      4);
  const auto outcome = [&](std::chrono::milliseconds own_timeout) -> std::string {
    http_client::Request call;
    call.url = loopback_base(*service) + "/pacote";
    call.timeout = own_timeout;
    try {
      return http_client::send(call).body;
    } catch (const http_client::Error& e) {
      return e.timed_out() ? "timed out" : e.what();
    }
  };
  worker_pool::Pool pool(1, "test-deadln");
  const db::WaitBound request(300ms);
  {
    const db::OutsideWaitBound work(60s);
    EXPECT_EQ(outcome(60s), "whole");
    EXPECT_EQ(pool.call([&] { return outcome(60s); }), "whole");
    EXPECT_EQ(outcome(200ms), "timed out");  // its own limit
    {
      const db::WaitBound nearer(200ms);
      EXPECT_EQ(outcome(60s), "timed out");
    }
    // The own database's waits: each within the request's bound, so a wait
    // after a long call still has one.
    std::this_thread::sleep_for(400ms);
    const auto own = db::wait_left(db::Origin::own);
    ASSERT_TRUE(own.has_value());
    EXPECT_GT(*own, 0ms);
    EXPECT_LE(*own, 300ms);
    EXPECT_EQ(db::wait_left(db::Origin::pec), db::WaitClock::duration::zero());  // the PEC's keep the request's
  }
  EXPECT_EQ(outcome(60s), "timed out");  // past the work, the request's bound again
  pool.stop(true);
  service->stop();
}

// A call made for a caller that leaves (a request's client that closed its
// connection) ends then, and one asked for once it left is not sent; a stop
// ends the calls under way made for callers, and tells how many.
TEST(TaskDeadlines, AnOutsideCallEndsWhenItsCallerLeavesAndAtTheStop) {
  std::promise<void> release;
  const std::shared_future<void> released = release.get_future().share();
  std::atomic<int> asked{0};
  auto service = start_loopback_fake(
      [&](http::Request&) {
        ++asked;
        (void)released.wait_for(30s);
        return http::Response::text("tarde");
      },
      4);
  const auto outcome = [&] {
    http_client::Request call;
    call.url = loopback_base(*service) + "/pacote";
    call.timeout = 60s;
    try {
      return http_client::send(call).body;
    } catch (const http_client::Error& e) {
      return std::string(e.what());
    }
  };
  const std::string url = loopback_base(*service) + "/pacote";
  const struct {
    const char* name;
    bool stop;
    std::string told;
  } endings[] = {
      {"the caller left", false, "Requisicao HTTP GET " + url + " interrompida: quem a pediu ja nao espera."},
      {"the stop", true, "Requisicao HTTP GET " + url + " interrompida pela parada."},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    auto caller = std::make_shared<platform::CallerWatch>();
    const int before = asked.load();
    auto call = std::async(std::launch::async, [&, caller] {
      const platform::CallerScope scope(caller);
      return outcome();
    });
    ASSERT_TRUE(comes_true([&] { return asked.load() > before; }, 1min, 10ms)) << "the call never reached the service";
    std::size_t cut = 0;
    if (ending.stop) {
      cut = http_client::cut_calls_under_way();
    } else {
      caller->leave();
    }
    const bool ended = call.wait_for(20s) == std::future_status::ready;
    if (!ended) caller->leave();  // so that a call the ending missed still ends
    const std::string told = call.get();
    EXPECT_TRUE(ended);
    EXPECT_EQ(told, ending.told);
    EXPECT_EQ(cut, ending.stop ? 1u : 0u);
  }
  // Once its caller left, a call is not sent.
  auto gone = std::make_shared<platform::CallerWatch>();
  gone->leave();
  const int before = asked.load();
  {
    const platform::CallerScope scope(gone);
    EXPECT_EQ(outcome(), "Requisicao HTTP GET " + url + " nao enviada: quem a pediu ja nao espera.");
  }
  EXPECT_EQ(asked.load(), before);
  EXPECT_EQ(http_client::cut_calls_under_way(), 0u);  // no call under way is left
  release.set_value();
  service->stop();
}

TEST(TaskDeadlines, ATaskNotTakenByItsCallersDeadlineNeverRuns) {
  web::carry_wait_deadlines_to_tasks();
  worker_pool::Pool pool(1, "test-deadln");
  std::promise<void> release;
  auto busy = pool.run([gate = release.get_future().share()] { gate.wait(); });
  std::atomic<bool> ran{false};
  // The busy thread goes on once the caller gave up, or after 10 s when it
  // never does (its call would wait for the queued task).
  std::promise<void> gave_up;
  std::thread releaser([&, ended = gave_up.get_future()] {
    (void)ended.wait_for(10s);
    release.set_value();
  });
  const auto began = db::WaitClock::now();
  {
    const db::WaitBound bound(300ms);
    EXPECT_THROW(pool.call([&] { ran = true; }), worker_pool::Overdue);
  }
  const auto took = db::WaitClock::now() - began;
  gave_up.set_value();
  releaser.join();
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  busy.get();
  pool.stop(true);
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace quorvel::testing
