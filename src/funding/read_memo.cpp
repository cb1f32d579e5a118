/*
 * Holds a map of JSON records for the current thread while the outermost FundingReadScope lives,
 * and builds the text keys they are stored under. A lookup runs the reader only when the key is
 * new; without a scope the reader runs each time. Keys must therefore carry everything the result
 * depends on, which is what snapshot_key and choices_key are for.
 */
#include "funding/read_memo.hpp"

#include <functional>
#include <map>
#include <memory>

#include "common/text.hpp"
#include "teams/funding_profiles.hpp"

namespace quorvel::funding {

namespace {

using Shared = std::shared_ptr<const nlohmann::ordered_json>;

// One map per thread needs no lock, but work handed to another thread does not see the scope.
thread_local std::unique_ptr<std::map<std::string, Shared>> current;

}  // namespace

FundingReadScope::FundingReadScope() {
  if (current) return;  // a nested scope shares the outer one
  current = std::make_unique<std::map<std::string, Shared>>();
  owner_ = true;
}

// Only the scope that created the map drops it. Records already handed out live on through their
// shared pointers.
FundingReadScope::~FundingReadScope() {
  if (owner_) current.reset();
}

nlohmann::ordered_json memo(const std::string& key, const std::function<nlohmann::ordered_json()>& read) {
  if (!current) return read();
  return *memo_shared(key, read);
}

Shared memo_shared(const std::string& key, const std::function<nlohmann::ordered_json()>& read) {
  if (!current) return std::make_shared<const nlohmann::ordered_json>(read());
  const auto it = current->find(key);
  if (it != current->end()) return it->second;
  // If the reader throws, nothing is stored and the next call tries again.
  Shared value = std::make_shared<const nlohmann::ordered_json>(read());
  current->emplace(key, value);
  return value;
}

bool memo_active() { return static_cast<bool>(current); }

std::string snapshot_key(const nlohmann::ordered_json& snapshot) {
  const auto part = [&](const char* key) {
    return snapshot.is_object() && snapshot.contains(key) ? snapshot[key].dump() : std::string("null");
  };
  // The payload (the largest part by far) enters by a hash of its content
  // taken over the record itself, without writing it out as text.
  static const nlohmann::ordered_json none;
  // Both branches are const lvalues, so the payload is bound by reference and not copied.
  const nlohmann::ordered_json& payload =
      snapshot.is_object() && snapshot.contains("payload") ? snapshot["payload"] : none;
  return part("base") + "|" + part("period") + "|" + part("allowed_ines") + "|" + part("excluded_ines") + "|" +
         std::to_string(std::hash<nlohmann::ordered_json>{}(payload));
}

std::string choices_key(const nlohmann::ordered_json& snapshot, const nlohmann::ordered_json& enquadramentos) {
  if (!enquadramentos.is_null()) return enquadramentos.dump();
  const std::string base = snapshot.is_object() && snapshot.contains("base") && snapshot["base"].is_string()
                               ? common::strip(snapshot["base"].get<std::string>())
                               : std::string();
  if (base.empty()) return "{}";
  return memo("enquadramentos:" + base, [&] { return teams::finance_enquadramentos(base); }).dump();
}

}  // namespace quorvel::funding
