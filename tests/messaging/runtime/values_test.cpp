/*
 * Checks the small converters that turn loosely typed JSON values into text, flags, digits, phone
 * numbers, times and priorities. Most tests are tables of input and expected result, and null is a
 * normal input that yields an empty or missing value. Results that involve local time depend on
 * the process time zone, so the date test first fixes it with a scope object that restores the old
 * one.
 */
#include "messaging/runtime/values.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace wr = quorvel::messaging;
using json = nlohmann::ordered_json;

namespace {

// Sets the time zone for one block and puts the earlier one back, also when a fatal assertion
// leaves the test early.
struct TzScope {
  explicit TzScope(const char* tz) {
    const char* old = std::getenv("TZ");
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    if (old) saved_ = old;
    had_ = old != nullptr;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TzScope() {
    if (had_) setenv("TZ", saved_.c_str(), 1); else unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST(WhatsAppValues, TextFlagsDigitsAndPhonesAsTables) {
  EXPECT_EQ(wr::_safe(nullptr), "");
  EXPECT_EQ(wr::_safe("  nome  "), "nome");
  EXPECT_EQ(wr::_safe(0), "0");
  EXPECT_EQ(wr::_safe(" \t\n "), "");
  EXPECT_TRUE(wr::_is_blank(nullptr));
  EXPECT_FALSE(wr::_is_blank(0));
  EXPECT_FALSE(wr::_is_blank(false));

  // The type matters as well as the value: integer 1 is true, but the floating 1.0 is not.
  const std::pair<json, bool> flags[] = {{"SIM", true}, {" On ", true}, {"T", true}, {"yes", true}, {"1", true},
                                         {1, true},     {"no", false},  {"s", false}, {"2", false},  {2, false},
                                         {1.0, false},  {"", false},    {nullptr, false}, {true, true}, {false, false}};
  for (const auto& [v, expected] : flags) EXPECT_EQ(wr::_bool(v), expected) << v.dump();

  // Number 0 and false count as no value and give no digits, whereas the text "0" keeps its digit.
  // 12.5 loses only its point and becomes 125.
  const std::pair<json, std::string> digits[] = {{"(61) 9-87", "61987"}, {nullptr, ""}, {false, ""},
                                                 {0, ""},                {"0", "0"},     {551, "551"},
                                                 {12.5, "125"}};
  for (const auto& [v, expected] : digits) EXPECT_EQ(wr::_only_digits(v), expected) << v.dump();

  // Area code 55 is a real area code: 10 and 11 digits always get the country code.
  const std::pair<json, std::string> phones[] = {
      {"(61) 3333-4444", "556133334444"}, {"61 98765-4321", "5561987654321"}, {"5533334444", "555533334444"},
      {"55987654321", "5555987654321"},   {"556133334444", "556133334444"},   {"+55 61 98765-4321", "5561987654321"},
      {"061987654321", "55061987654321"}, {"123", "55123"},
  };
  // Only 12 or 13 digits that already begin with 55 are left alone. "061987654321" has 12 digits
  // but begins with 06, so it still gets the prefix.
  for (const auto& [v, expected] : phones) EXPECT_EQ(wr::_normalize_phone(v), expected) << v.dump();
  EXPECT_THROW(wr::_normalize_phone("sem numero"), std::runtime_error);

  EXPECT_EQ(wr::_meta_template_text("a\t b\n\n  c  "), "a b c");
  // The cut at 5 leaves "abcd " and the trailing space is then dropped.
  EXPECT_EQ(wr::_meta_template_text("abcd efgh", 5), "abcd");
  EXPECT_EQ(wr::_meta_template_text("abcd efgh", 9), "abcd efgh");
  // The limit counts characters, not bytes: "ção" takes five bytes in UTF-8 but fits in 3.
  EXPECT_EQ(wr::_meta_template_text("ção!", 3), "ção");
  EXPECT_EQ(wr::_meta_template_text(nullptr), "");
}

TEST(WhatsAppValues, DatesPrioritiesAndIdentifierSets) {
  // POSIX zone text counts hours west of Greenwich as positive, so this is UTC-3 all year.
  TzScope tz("<-03>3");
  EXPECT_EQ(wr::_priority_value(nullptr), wr::MISSING_TIME);
  EXPECT_EQ(wr::_priority_value(""), wr::MISSING_TIME);
  EXPECT_EQ(wr::_priority_value("01/05/2024"), wr::MISSING_TIME);
  EXPECT_EQ(wr::_priority_value(" 2024-05-01T11:00:00Z"), wr::MISSING_TIME);
  EXPECT_EQ(wr::_priority_value("2024-05-01T11:00:00Z"), wr::_priority_value("2024-05-01 08:00:00"));
  EXPECT_EQ(wr::_priority_value("2024-05-01T11:00:00Z"), 1714561200.0);

  auto dt = [](const json& v) {
    auto t = wr::_datetime_from_any(v);
    return t ? wr::format_local(*t) : std::string("<null>");
  };
  EXPECT_EQ(dt("2024-05-01"), "2024-05-01 00:00:00");
  EXPECT_EQ(dt("2024-05-01T12:00:00+00:00"), "2024-05-01 09:00:00");
  EXPECT_EQ(dt("2024-05-01T01:00:00Z"), "2024-04-30 22:00:00");
  EXPECT_EQ(dt("2024-05-01 08:30:00.25"), "2024-05-01 08:30:00.250000");
  EXPECT_EQ(dt("31/12/2024"), "<null>");
  EXPECT_EQ(dt("2024-13-01"), "<null>");
  EXPECT_EQ(dt(nullptr), "<null>");

  EXPECT_TRUE(wr::_is_today_or_future(wr::format_local(wr::now_local())));
  EXPECT_FALSE(wr::_is_today_or_future(wr::format_local(wr::now_local() - std::chrono::hours(24))));
  EXPECT_FALSE(wr::_is_today_or_future("x"));

  auto integration = wr::make_integration("x");
  // The service name is tried before the survey: " e-SUS " with survey 7 gives 0, while "Agenda"
  // with survey 7 gives 2. Survey 0 counts as none and gives 1.
  struct P { const char* service; std::optional<std::int64_t> survey; int expected; };
  const P prios[] = {{" e-SUS ", 7, 0}, {"SISREG", {}, 0}, {"Agenda", 7, 2}, {"PESQUISA DE SATISFAÇÃO", {}, 2},
                     {"Agenda", {}, 1}, {"Agenda", 0, 1},  {"", {}, 1}};
  for (const auto& p : prios) {
    auto t = wr::make_task(integration, "1", {});
    t.service_type = p.service;
    t.survey_id = p.survey;
    EXPECT_EQ(wr::_service_priority(t), p.expected) << p.service;
  }

  // Values are compared as trimmed text, so 123 and "123" are one id, and the first occurrence
  // sets the order.
  EXPECT_EQ(wr::_agenda_ids(" 123 ", json::array({"123", 123, nullptr, "", "456", " 456"})),
            (std::vector<std::string>{"123", "456"}));
  EXPECT_TRUE(wr::_agenda_ids(nullptr, nullptr).empty());
}

}  // namespace
