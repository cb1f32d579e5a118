/*
 * Counts how often a reading function runs to check the funding memo: inside a FundingReadScope
 * the first call for a key runs it and later calls take the kept record, from memo_shared and memo
 * alike, while outside a scope each call runs it.
 */
#include "funding/read_memo.hpp"

#include <memory>

#include <gtest/gtest.h>

namespace {

namespace fin = quorvel::funding;
using Json = nlohmann::ordered_json;

TEST(FundingReadMemo, AScopeReadsEachKeyOnceAndEveryReaderSharesTheRecord) {
  int reads = 0;
  const auto read = [&] {
    ++reads;
    return Json{{"leitura", reads}};
  };
  std::shared_ptr<const Json> kept;
  {
    fin::FundingReadScope scope;
    kept = fin::memo_shared("valores:_cidade:2026-01", read);
    const auto again = fin::memo_shared("valores:_cidade:2026-01", read);
    EXPECT_EQ(again.get(), kept.get());
    EXPECT_EQ(fin::memo("valores:_cidade:2026-01", read), (Json{{"leitura", 1}}));
    EXPECT_EQ(fin::memo_shared("outra", read)->at("leitura"), 2);
    EXPECT_EQ(reads, 2);
  }
  // The record outlives the scope for whoever holds it.
  EXPECT_EQ(*kept, (Json{{"leitura", 1}}));
  // Without a scope every call reads afresh.
  const auto first = fin::memo_shared("valores:_cidade:2026-01", read);
  // Two keys were read in the scope, so the unscoped calls count on to 3, 4 and 5.
  const auto second = fin::memo_shared("valores:_cidade:2026-01", read);
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(*second, (Json{{"leitura", 4}}));
  EXPECT_EQ(fin::memo("valores:_cidade:2026-01", read), (Json{{"leitura", 5}}));
}

}  // namespace
