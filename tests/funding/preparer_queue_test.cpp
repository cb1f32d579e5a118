// The funding preparer's queue: which targets it takes, how it keys them,
// its bound and its retry times, on a clock the test moves by hand.
#include "funding/summary_preparer.hpp"

#include <gtest/gtest.h>

namespace fin = quorvel::funding;
using Json = nlohmann::ordered_json;

namespace {

// Drives the preparer's queue directly, with no database and no real waiting. Requests enter
// through request_prepare, _take_ready removes those whose time has come, and _retry puts a target
// back with a later ready time. The fixture owns the clock as a plain number, so a test moves time
// by changing now, and it reads the queue's order through pending.
struct Queue : ::testing::Test {
  double now = 1000.0;
  // The clock captures the fixture and reads now at every call, so a change made in a test takes
  // effect at once. The second callback answers true for any target.
  std::shared_ptr<fin::SummaryPreparer> p =
      std::make_shared<fin::SummaryPreparer>([this] { return now; }, [](const auto&, const auto&) { return true; });

  std::vector<fin::PrepareKey> keys() {
    std::vector<fin::PrepareKey> out;
    for (const auto& [k, _] : p->pending()) out.push_back(k);
    return out;
  }
};

TEST_F(Queue, KeysByTheUnderscoredBaseAndTheNormalisedQuadrimestre) {
  EXPECT_TRUE(p->request_prepare("cidade", " q1.2026 "));
  EXPECT_TRUE(p->request_prepare("_cidade", "Q1.2026"));
  // Both requests answered true, but they name the same target after normalising, so a single
  // entry is queued.
  EXPECT_EQ(keys(), (std::vector<fin::PrepareKey>{{"_cidade", "Q1.2026"}}));
}

TEST_F(Queue, RefusesTheAdministrativeClientAndUnusableInput) {
  const struct {
    Json base, period;
  } refused[] = {{"admin", "Q1.2026"}, {"_admin", "Q1.2026"}, {"_", "Q1.2026"},  {"", "Q1.2026"},
                 {nullptr, "Q1.2026"}, {"cidade", "Q4.2026"}, {"cidade", nullptr}, {"---", "Q1.2026"}};
  for (const auto& c : refused) EXPECT_FALSE(p->request_prepare(c.base, c.period)) << c.base << " " << c.period;
  EXPECT_TRUE(p->pending().empty());
}

TEST_F(Queue, ARepeatedRequestKeepsPlaceAndReadyTime) {
  p->request_prepare("a", "Q1.2026");
  p->request_prepare("b", "Q1.2026");
  // The target is still queued here, so the retry changes its ready time without moving it behind
  // b.
  p->_retry({"_a", "Q1.2026"});  // waiting until 1060
  EXPECT_TRUE(p->request_prepare("a", "Q1.2026"));
  const auto q = p->pending();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0].first, (fin::PrepareKey{"_a", "Q1.2026"}));
  EXPECT_DOUBLE_EQ(q[0].second, 1000.0 + fin::RETRY_SECONDS);  // not brought forward
  // A target that was only requested has ready time 0, which lies before any clock value used
  // here, so it can be taken at once.
  EXPECT_DOUBLE_EQ(q[1].second, 0.0);
}

TEST_F(Queue, DropsTheOldestBeyondItsBound) {
  // This fills the queue exactly to its bound. The next request pushes out c0, and the later retry
  // of _fora pushes out c1, which leaves _c2 in front.
  for (std::size_t i = 0; i < fin::MAX_PENDING; ++i) p->request_prepare("c" + std::to_string(i), "Q2.2026");
  p->request_prepare("novo", "Q2.2026");
  const auto k = keys();
  ASSERT_EQ(k.size(), fin::MAX_PENDING);
  EXPECT_EQ(k.front().first, "_c1");
  EXPECT_EQ(k.back().first, "_novo");
  // A retry of a target no longer queued drops the oldest as well.
  p->_retry({"_fora", "Q2.2026"});
  EXPECT_EQ(keys().size(), fin::MAX_PENDING);
  EXPECT_EQ(keys().front().first, "_c2");
}

TEST_F(Queue, TakesReadyTargetsInOrderAndRetriesAMinuteLater) {
  p->request_prepare("a", "Q1.2026");
  p->request_prepare("b", "Q1.2026");
  p->request_prepare("c", "Q1.2026");
  auto taken = p->_take_ready(2);
  EXPECT_EQ(taken, (std::vector<fin::PrepareKey>{{"_a", "Q1.2026"}, {"_b", "Q1.2026"}}));
  // Taking removed the target from the queue, so the retry appends it at the end, behind c. A
  // waiting target does not block the others: with a due at 1060, c can still be taken at 1000.
  p->_retry(taken[0]);
  EXPECT_EQ(keys(), (std::vector<fin::PrepareKey>{{"_c", "Q1.2026"}, {"_a", "Q1.2026"}}));
  EXPECT_EQ(p->_take_ready(10), (std::vector<fin::PrepareKey>{{"_c", "Q1.2026"}}));
  now += fin::RETRY_SECONDS - 1;
  EXPECT_TRUE(p->_take_ready(10).empty());
  // The bound is inclusive: nothing is ready at 1059, and the target is ready once the clock reads
  // 1060.
  now += 1;
  EXPECT_EQ(p->_take_ready(10), (std::vector<fin::PrepareKey>{{"_a", "Q1.2026"}}));
}

TEST_F(Queue, ARetryOfATargetQueuedAgainWhileInHandKeepsItsPlace) {
  p->request_prepare("a", "Q1.2026");
  const auto taken = p->_take_ready(1);
  p->request_prepare("b", "Q1.2026");
  p->request_prepare("a", "Q1.2026");  // asked again while being prepared
  // The second request put a behind b with ready time 0. The retry finds it there, keeps that one
  // entry and only moves its time to 1060, so a failed target is not tried again at once.
  p->_retry(taken[0]);
  const auto q = p->pending();
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1].first, (fin::PrepareKey{"_a", "Q1.2026"}));
  EXPECT_DOUBLE_EQ(q[1].second, 1000.0 + fin::RETRY_SECONDS);
}

}  // namespace
