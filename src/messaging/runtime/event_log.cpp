/*
 * Turns an event into one printed line and one stored record. _log_integration puts the
 * integration's context under the caller's extra fields and hands both to _log, which has
 * detail::log_line choose the labels. One mutex covers the deque and the printing, so both keep
 * the same order.
 */
#include "messaging/runtime/event_log.hpp"

#include <cstdio>
#include <deque>
#include <mutex>

#include "messaging/runtime/values.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

std::mutex g_lock;
std::deque<json> g_events;

// Zero, false, null and "" count as unset; an array or object counts as set even when empty.
bool is_set(const json& v) {
  if (v.is_null()) return false;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0.0;
  return true;
}

// The order of the keys is their priority: a blank "client" falls through to "client_name".
std::string first_set(const json& extra, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (extra.contains(k) && is_set(extra[k])) return _safe(extra[k]);
  }
  return "";
}

}  // namespace

std::string detail::log_line(const std::string& message, const json& extra) {
  const json e = extra.is_object() ? extra : json::object();
  const std::string client = first_set(e, {"client", "client_name"});
  const std::string base = first_set(e, {"base", "client_base"});
  const std::string integration = first_set(e, {"integration"});
  const std::string ibge = first_set(e, {"ibge", "co_ibge"});
  const std::string phone = first_set(e, {"phone_number_id"});
  std::string parts;
  auto add = [&](const std::string& label, const std::string& v) {
    if (v.empty()) return;
    if (!parts.empty()) parts += " | ";
    parts += label + v;
  };
  add("cliente=", client);
  add("base=", base);
  add("ibge=", ibge);
  // The integration is printed just when it tells more than client and base do: with base "north"
  // and integration "north" it is left out.
  if (integration != client && integration != base) add("integracao=", integration);
  add("phone_number_id=", phone);
  std::string line = "[whatsapp]";
  if (!parts.empty()) line += " " + parts + " |";
  return line + " " + message;
}

void _log(const std::string& message, const json& extra) {
  json record = json::object();
  record["at"] = format_local(now_local());
  record["message"] = message;
  // Copied last, so an extra field named "at" or "message" replaces the one set above.
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) record[it.key()] = it.value();
  const std::string line = detail::log_line(message, extra) + "\n";
  std::lock_guard<std::mutex> g(g_lock);
  g_events.push_back(std::move(record));
  while (g_events.size() > 200) g_events.pop_front();
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

json _integration_context(const Integration& i) {
  json c = json::object();
  c["client"] = i.client_name.empty() ? i.name : i.client_name;
  c["base"] = !i.client_base.empty() ? i.client_base : (!i.client_alias.empty() ? i.client_alias : i.name);
  c["ibge"] = i.co_ibge;
  c["integration"] = i.name;
  return c;
}

void _log_integration(const std::string& message, const Integration& integration, const json& extra) {
  json c = _integration_context(integration);
  if (extra.is_object())
    for (auto it = extra.begin(); it != extra.end(); ++it) c[it.key()] = it.value();
  _log(message, c);
}

json recent_events(size_t count) {
  std::lock_guard<std::mutex> g(g_lock);
  json out = json::array();
  // With 200 events and a count of 20 this starts at 180; the test keeps the unsigned subtraction
  // from wrapping when fewer are stored.
  size_t from = g_events.size() > count ? g_events.size() - count : 0;
  for (size_t i = from; i < g_events.size(); ++i) out.push_back(g_events[i]);
  return out;
}

}  // namespace quorvel::messaging
