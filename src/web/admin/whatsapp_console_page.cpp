/*
 * Fills the rendered console page by editing its HTML text in passes: leftovers out, filter fields
 * in, then the token. Each pass works on the result of the one before, and the request's values
 * come from `query_params` and `token` of the context.
 */
#include "web/admin/whatsapp_console_page.hpp"

#include <cstdio>

#include "platform/pattern.hpp"
#include "platform/templates.hpp"
#include "settings/local_time.hpp"
#include "web/pages/hydration.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

// Missing and null give empty text; a value that is not a string is written as JSON, so 5 becomes
// "5".
std::string text_of(const json& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || record[key].is_null()) return "";
  const json& v = record[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// A parameter present but empty also takes the fallback.
std::string query_or(const json& query, const char* key, const std::string& fallback) {
  const std::string v = text_of(query, key);
  return v.empty() ? fallback : v;
}

std::string day(const settings::DateTime& now, int day_of_month) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", now.year, now.month, day_of_month);
  return buf;
}

}  // namespace

std::string _hydrate_whatsapp_api_template(const std::string& rendered, const json& context) {
  // Read once so both default dates belong to the same month: on 7 March 2025 the period is
  // 2025-03-01 to 2025-03-07.
  const settings::DateTime now = settings::now_local();
  const json query = context.is_object() && context.contains("query_params") && context["query_params"].is_object()
                         ? context["query_params"]
                         : json::object();
  static const pattern::Pattern empty_alert("\\s*<div class=\"alert alert- app-alert\" role=\"alert\">\\s*</div>\\s*",
                                            pattern::ICASE);
  static const pattern::Pattern leftover(
      "\\s*<input type=\"hidden\" name=\"' \\. e\\(\\) \\. '\" value=\"' \\. e\\(\\) \\. '\">\\s*", pattern::ICASE);
  std::string page = pattern::replace_literal(empty_alert, rendered, "\n", 0);
  page = pattern::replace_literal(leftover, page, "\n", 1);
  page = _value_for_id(page, "data_inicio", query_or(query, "data_inicio", day(now, 1)));
  page = _value_for_id(page, "data_fim", query_or(query, "data_fim", day(now, now.day)));
  page = _value_for_id(page, "cliente", query_or(query, "cliente", ""));
  page = _value_for_id(page, "valor_msg", query_or(query, "valor_msg", "0,035"));
  // Matches only a tag whose name attribute comes before its value. Groups 1 and 3 are the text
  // around the old value and are put back unchanged.
  static const pattern::Pattern token("(<input\\b[^>]*\\bname=[\"']csrf_token[\"'][^>]*\\bvalue=[\"'])(.*?)([\"'])",
                                      pattern::ICASE | pattern::DOTALL);
  // Escaped because it lands inside a quoted attribute.
  const std::string escaped = templates::html_escape(text_of(context, "token"));
  return pattern::replace(
      token, page, [&](const pattern::Match& m) { return m.group(1) + escaped + m.group(3); }, 1);
}

}  // namespace quorvel::web
