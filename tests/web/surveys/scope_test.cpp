// The survey report period, the professional's display name, the text
// filter condition and the display helpers of the log.
#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

#include "web/surveys/dashboard.hpp"
#include "web/surveys/scope.hpp"

namespace quorvel::web {
namespace {

using json = nlohmann::ordered_json;

// Goes through the query parser so that a plus sign reaches the period as a space, which the cases
// with padded dates rely on.
http::Params query(const std::string& text) { return http::parse_query(text); }

// Returns an empty string when the period is accepted. An exception of another type is not caught
// and fails the test.
std::string refusal_of(const std::string& text) {
  try {
    _satisfaction_period(query(text));
    return "";
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
}

TEST(SurveyScope, PeriodDefaultsToTheCurrentMonthAndRefusesWhatIsNotADay) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  // The expected month is the one in local time, which can differ from UTC around midnight on the
  // first.
  localtime_r(&now, &t);
  char first[16];
  std::strftime(first, sizeof first, "%Y-%m-01", &t);
  for (const char* text : {"", "data_inicio=&data_fim="}) {
    const SatisfactionPeriod p = _satisfaction_period(query(text));
    EXPECT_EQ(p.data_inicio, first);
    EXPECT_EQ(p.data_inicio_ts, std::string(first) + " 00:00:00");
    // Compares just the year and month, such as "2025-03-", so the test leaves open which day of
    // the month the default period ends on.
    EXPECT_EQ(p.data_fim.substr(0, 8), std::string(first).substr(0, 8));
    EXPECT_EQ(p.data_fim_ts.substr(10), " 23:59:59");
  }
  const SatisfactionPeriod leap = _satisfaction_period(query("data_inicio=2024-02-01&data_fim=2024-02-29"));
  EXPECT_EQ(leap.data_fim_ts, "2024-02-29 23:59:59");
  // Surrounding spaces are trimmed and unpadded numbers accepted, but the date stays as typed:
  // 2025-3-7 is not rewritten as 2025-03-07.
  const SatisfactionPeriod loose = _satisfaction_period(query("data_inicio=+2025-3-7+&data_fim=2025-3-7"));
  EXPECT_EQ(loose.data_inicio, "2025-3-7");
  EXPECT_EQ(loose.data_inicio_ts, "2025-3-7 00:00:00");

  // An empty message marks an accepted period, here one of a single day. Spaces alone are refused,
  // although an empty value takes the default. With both dates bad, the start date is the one
  // reported.
  const struct {
    const char* query;
    const char* message;
  } refused[] = {
      {"data_inicio=+++", "Data inicial invalida."},
      {"data_inicio=2025-02-30&data_fim=2025-03-01", "Data inicial invalida."},
      {"data_inicio=2025/03/01", "Data inicial invalida."},
      {"data_inicio=2025-03-01T00:00", "Data inicial invalida."},
      {"data_inicio=x&data_fim=y", "Data inicial invalida."},
      {"data_inicio=2025-03-01&data_fim=2025-13-01", "Data final invalida."},
      {"data_inicio=2025-03-02&data_fim=2025-03-01", "A data final nao pode ser menor que a inicial."},
      {"data_inicio=2025-03-01&data_fim=2025-03-01", ""},
  };
  for (const auto& r : refused) EXPECT_EQ(refusal_of(r.query), r.message) << r.query;
}

TEST(SurveyScope, NamesFiltersAndDisplayTexts) {
  const std::pair<json, std::string> names[] = {{"Maria Silva | Enfermeiro", "Maria Silva"},
                                                {"| Enfermeiro", "Profissional nao informado"},
                                                {"   ", "Profissional nao informado"},
                                                {nullptr, "Profissional nao informado"},
                                                {"A|B|C", "A"}};
  for (const auto& [value, name] : names) EXPECT_EQ(_satisfaction_professional_name(value), name) << value.dump();
  // Both sides are trimmed and lowercased, and a NULL column is compared as an empty string, so
  // the condition is false for it rather than NULL when a name is given.
  EXPECT_EQ(_satisfaction_text_filter_sql("unidade_nome", "$4"),
            "LOWER(TRIM(COALESCE(unidade_nome, ''))) = LOWER(TRIM($4))");

  // The leading 55 is dropped, then two digits form the area code. Nine remaining digits split 5-4
  // and eight split 4-4; a number too short for this is shown as it came.
  EXPECT_EQ(_format_phone_br("5511987654321"), "(11) 98765-4321");
  EXPECT_EQ(_format_phone_br("8132345678"), "(81) 3234-5678");
  EXPECT_EQ(_format_phone_br("+55 (81) 3234-5678"), "(81) 3234-5678");
  EXPECT_EQ(_format_phone_br("123"), "123");
  EXPECT_EQ(_format_phone_br(nullptr), "");
  EXPECT_EQ(_format_satisfaction_date("2025-03-05T17:07:00"), "05/03/2025");
  EXPECT_EQ(_format_satisfaction_date("2025-03-05"), "05/03/2025");
  EXPECT_EQ(_format_satisfaction_date("2025-03-05 lixo"), "05/03/2025");
  EXPECT_EQ(_format_satisfaction_date("ontem"), "ontem");
  EXPECT_EQ(_format_satisfaction_date(nullptr), "");
}

TEST(SurveyScope, RoundingFollowsTheExactBinaryValueWithTiesToEven) {
  // The comparison is exact, so the result has to be the very double that the decimal literal
  // denotes.
  EXPECT_EQ(round_half_even(14.0 / 3.0, 2), 4.67);
  EXPECT_EQ(round_half_even(2.0 / 3.0 * 100, 1), 66.7);
  EXPECT_EQ(round_half_even(0.125, 2), 0.12);  // an exact tie goes to the even digit
  EXPECT_EQ(round_half_even(0.375, 2), 0.38);
  EXPECT_EQ(round_half_even(2.675, 2), 2.67);  // 2.675 is stored just below the tie
  EXPECT_EQ(round_half_even(-25.0, 1), -25.0);
}

}  // namespace
}  // namespace quorvel::web
