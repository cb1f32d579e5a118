// The last successful load of a report, as the indicator loads record it in
// public.orvalis_360_controle under the panel orvalis_360, and the existence
// of the client tables a context reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"

namespace quorvel::patient {

using ordered_json = nlohmann::ordered_json;

// While a ContextReadScope lives on this thread, the existence of `tables`
// is read in one statement, and the successful controls of `suffix` and
// `quad` in one more the first time a card asks; the cards of the context
// are then answered from memory. Without a scope every call reads afresh.
class ContextReadScope {
public:
  ContextReadScope(const std::string& suffix, const std::string& quad, const std::vector<std::string>& tables);
  ~ContextReadScope();
  ContextReadScope(const ContextReadScope&) = delete;
  ContextReadScope& operator=(const ContextReadScope&) = delete;

private:
  bool owner_ = false;
};

// Whether public.<table> exists (db::table_exists, from the scope's reading
// when the scope named it).
bool table_present(const std::string& table);

// {status, last_success_at, finished_at, updated_at, rows_processed, message}
// while the report's current status is success with a success time; none
// otherwise (also without the control table).
std::optional<ordered_json> successful_control(const std::string& suffix, const std::string& quad,
                                               const std::string& report);

// The load's time (last success, else the last change) as ISO text.
std::string control_updated_at(const ordered_json& control);
// The rows the load reported, 0 when empty.
long long control_rows(const ordered_json& control);

}  // namespace quorvel::patient
