// A request's account of the memory it builds beyond its body.
#include "platform/body_memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.hpp"

namespace http = quorvel::http;

namespace {

// Puts the allocator's own pass back when a test is done with its stand-in.
struct PassStandIn {
  explicit PassStandIn(std::function<void()> pass) { http::detail::set_memory_return_pass(std::move(pass)); }
  ~PassStandIn() { http::detail::set_memory_return_pass({}); }
};

}  // namespace

// What an account counted from its threshold on stays in the budget until a
// pass has handed the allocator's free memory back to the system: freed
// blocks stay resident until then, beside whatever the budget lets in next.
// Less than the threshold, or an account without one, goes back at once.
TEST(RequestMemory, GivesBackWhatItBuiltMuchOfOnceTheMemoryIsBackWithTheSystem) {
  std::atomic<std::uint64_t> used{0};
  std::vector<std::uint64_t> held_during_passes;
  const PassStandIn stand_in([&] { held_during_passes.push_back(used.load()); });
  const struct {
    const char* name;
    std::uint64_t returned_from, counted;
    std::vector<std::uint64_t> passes;
  } cases[] = {
      {"below the threshold: no pass", 1000, 999, {}},
      {"at the threshold: one pass, the count still held while it runs", 1000, 1000, {1000 + 64}},
      {"no threshold: no pass", http::RequestMemory::NEVER_RETURNED, 1u << 30, {}},
  };
  for (const auto& c : cases) {
    held_during_passes.clear();
    {
      http::RequestMemory account(used, 2u << 30, 64, c.returned_from);
      used += 64;  // the body, held by the server beside the account
      ASSERT_TRUE(account.reserve(c.counted)) << c.name;
    }
    used -= 64;
    EXPECT_EQ(held_during_passes, c.passes) << c.name;
    EXPECT_EQ(used.load(), 0u) << c.name;
  }
}

// A pass that runs when a thread asks may already have gone past the pages
// that thread freed: it returns only after the next pass, which begins after
// it asked.
TEST(ReturnFreeMemory, AThreadThatAsksWhileAPassRunsWaitsForTheNextOne) {
  std::atomic<int> ended{0};
  std::promise<void> entered, let_go;
  std::shared_future<void> gate = let_go.get_future().share();
  const PassStandIn stand_in([&] {
    if (ended.load() == 0) {
      entered.set_value();
      gate.wait();
    }
    ++ended;
  });
  int first_saw = -1, second_saw = -1;
  std::thread first([&] {
    http::return_free_memory();
    first_saw = ended.load();
  });
  entered.get_future().wait();  // the first pass runs and holds on
  std::promise<void> asking;
  std::thread second([&] {
    asking.set_value();
    http::return_free_memory();
    second_saw = ended.load();
  });
  asking.get_future().wait();
  let_go.set_value();
  first.join();
  second.join();
  EXPECT_GE(first_saw, 1);
  EXPECT_EQ(second_saw, 2);
  EXPECT_EQ(ended.load(), 2);
}

// The account watches the request's body string itself: a handler that puts
// a rewritten body in its place before passing the request on (and so frees
// the text the account first saw) has the value parsed from the new text
// counted as one built from the body.
TEST(RequestMemory, CountsWhatIsParsedFromABodyPutInPlaceOfTheFirst) {
  std::string body = "[";
  for (int i = 0; i < 40000; ++i) body += i ? ",1" : "1";
  body += "]";
  std::atomic<std::uint64_t> used{0};
  http::RequestMemory account(used, 1u << 30);
  account.watch(body);
  std::string rewritten = body;
  rewritten.back() = ',';
  rewritten += "2]";
  body = std::move(rewritten);
  ASSERT_TRUE(quorvel::json::parse_bounded(body));
  EXPECT_GT(account.counted(), 40001u * 16);
  EXPECT_EQ(used.load(), account.counted());
}
