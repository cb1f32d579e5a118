// Value and time helpers of the messaging runtime: trimmed texts, flags,
// digits, phone numbers, plain local date-times and the queue's ordering keys.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "messaging/runtime/settings.hpp"

namespace quorvel::messaging {

// A plain wall-clock date-time of the host's time zone.
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

inline constexpr double MISSING_TIME = 9999999999999.0;

// Text form, trimmed; "" for null. Booleans read "True"/"False", records
// and lists their literal record notation ("{'a': [1, None]}").
std::string _safe(const nlohmann::ordered_json& value);
bool _is_blank(const nlohmann::ordered_json& value);
// True for true, or a text form in "1", "true", "t", "yes", "sim", "on".
bool _bool(const nlohmann::ordered_json& value);
// The decimal digits of the value's text form ("" for empty values).
std::string _only_digits(const nlohmann::ordered_json& value);
// Digits with the country code 55: 10 or 11 digits (a national number, also
// one whose area code is 55) always get "55" in front; other digits get it
// unless they begin with "55". No digits: UserError "Telefone invalido.".
std::string _normalize_phone(const nlohmann::ordered_json& value);
// The stored forms of a number (the route core's rule).
std::vector<std::string> _phone_candidates(const nlohmann::ordered_json& value);
// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex).
std::string _percent_encoded(const std::string& s);
// White space collapsed and trimmed, then cut to max_length code points.
std::string _meta_template_text(const nlohmann::ordered_json& value, std::optional<size_t> max_length = {});

LocalTime now_local();
// "YYYY-MM-DD HH:MM:SS[.ffffff]".
std::string format_local(LocalTime t);
// Seconds since the epoch of a local time read in the host's zone.
double epoch_seconds(LocalTime t);
LocalTime from_epoch(double seconds);
// The messaging tables keep times without a zone in two clocks: what the
// worker writes (a queue row's entry and next attempt) is the host's wall
// clock, what the database writes (NOW() and the columns' defaults) is its own
// zone's. `host_clock` gives the SQL of a database-written column read with
// the database's zone and turned into the host's wall clock at the host's
// current offset from UTC, bound as `offset_param` (host_utc_offset_seconds()).
std::string host_clock(const std::string& column, const std::string& offset_param);
int host_utc_offset_seconds();
// ISO date or date-time text ("Z" read as +00:00); zoned values are
// converted to local time. Null, blanks and unparsable text give none.
std::optional<LocalTime> _datetime_from_any(const nlohmann::ordered_json& value);
// Seconds since the epoch of the value (text not trimmed); MISSING_TIME when
// it cannot be read.
double _priority_value(const nlohmann::ordered_json& value);
// 0 for e-SUS and SISREG, 2 for surveys, 1 otherwise.
int _service_priority(const MessageTask& task);
bool _is_today_or_future(const nlohmann::ordered_json& value);
// "DD/MM/YYYY HH:MM" of a local time.
std::string format_br_minutes(LocalTime t);
// The value in local time as "DD/MM/YYYY HH:MM"; "" for an empty value and
// the value's own text when it cannot be read as a date-time.
std::string _format_attendance_date(const nlohmann::ordered_json& value);

// The identifier set: primary then aliases, trimmed, blanks and repeats dropped.
std::vector<std::string> _agenda_ids(const nlohmann::ordered_json& primary, const nlohmann::ordered_json& aliases);
std::vector<std::string> task_agenda_ids(const MessageTask& task);

}  // namespace quorvel::messaging
