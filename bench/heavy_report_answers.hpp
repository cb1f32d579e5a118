// How the heavy-reports benchmark judges an answer: a report served with its
// data, a report or an anonymous request refused in its route's words, and
// why any other answer failed (no answer, a server error in none of its
// route's words, a 200 without its data, a stranger's answer to a signed-in
// request).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "bench_support.hpp"

namespace heavy_reports {

struct Reply {
  int status = 0;        // -1: never answered
  std::string body;
  std::string location;  // where a redirect sends
  double ms = 0;
};

// A report refused in its route's words: the server or the PEC busy.
inline bool busy_text(const std::string& body) {
  return bench_support::refused_in(body, bench_support::busy_words());
}

inline bool served_report(const Reply& r) {
  const auto j = nlohmann::ordered_json::parse(r.body, nullptr, false);
  return r.status == 200 && j.is_object() && j.value("status", false);
}

// Why an answer failed: "" when it is served (status 200 and, for a report,
// its data) or, for a report, refused in the busy text; otherwise its status,
// a stranger's answer, or the report's message.
inline std::string failure_of(const Reply& r, bool report, bool signed_in) {
  if (report ? served_report(r) || busy_text(r.body) : r.status == 200) {
    if (!signed_in) return "";
    return bench_support::strangers_answer(r.status, r.location, r.body);
  }
  if (r.status == -1) return "no answer";
  if (signed_in) {
    if (std::string stranger = bench_support::strangers_answer(r.status, r.location, r.body); !stranger.empty())
      return stranger;
  }
  std::string why = "answered " + std::to_string(r.status);
  if (const std::string message = bench_support::answer_message(r.body); !message.empty()) why += ": " + message;
  return why;
}

// Why a crowd's answer failed: "" when it is served (200 with its data) or
// refused in its route's words; otherwise no answer, a 200 without its data,
// or its status and message.
inline std::string crowd_failure(const Reply& r, const bench_support::RouteWords& words) {
  if (bench_support::refused_in(r.body, words)) return "";
  const auto j = nlohmann::ordered_json::parse(r.body, nullptr, false);
  const bool data = j.is_object() && j.value("status", false);
  if (r.status == 200 && data) return "";
  if (r.status == 200) return "answered 200 without its data: " + bench_support::answer_message(r.body);
  return failure_of(r, false, false);
}

}  // namespace heavy_reports
