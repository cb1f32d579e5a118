#include "messaging/admin/integration.hpp"

#include "db/db.hpp"
#include "platform/ascii.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

// Text of a form or row value; a missing, null or false value is "".
std::string trimmed_text(const json& object, const std::string& key) {
  if (!object.is_object()) return "";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (it->is_boolean()) return it->get<bool>() ? "True" : "";
  if (it->is_string()) return ascii::trim(it->get<std::string>());
  return ascii::trim(it->dump());
}

}  // namespace

json _connections_current_integration(const std::string& cliente) {
  const auto row = db::fetch_one("SELECT * FROM public.wpp_integrations WHERE name = $1 LIMIT 1", {cliente});
  if (!row) return json::object();
  return *row;
}

std::string _client_base_by_identity(const json& identity) {
  std::string text;
  if (identity.is_string()) text = ascii::trim(identity.get<std::string>());
  else if (!identity.is_null() && !(identity.is_boolean() && !identity.get<bool>())) text = ascii::trim(identity.dump());
  if (text.empty()) return "";
  const std::string reduced = db::safe_base_suffix(text);
  const auto first = reduced.find_first_not_of('_');
  const std::string key = first == std::string::npos ? "" : reduced.substr(first);
  const auto row = db::fetch_one(
      "SELECT base FROM public.cd_clientes WHERE nome = $1 OR alias = $1 OR base = $2 OR base = $3 LIMIT 1",
      {text, key, reduced});
  if (!row) return "";
  return db::safe_base_suffix(trimmed_text(*row, "base"));
}

std::string _input_or_saved(const json& data, const json& saved, const std::string& key) {
  std::string typed = trimmed_text(data, key);
  if (!typed.empty()) return typed;
  return trimmed_text(saved, key);
}

}  // namespace quorvel::messaging
