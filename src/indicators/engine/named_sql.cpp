/*
 * Rewrites a statement in one left-to-right pass, building the numbered text and the parameter
 * list together. A map from name to number ties the two, so a repeated name adds no second
 * parameter.
 */
#include "indicators/engine/named_sql.hpp"

#include <map>
#include <stdexcept>

#include "indicators/engine/batch_writer.hpp"

namespace quorvel::indicators {

using nlohmann::ordered_json;

BoundSql bind_named(const std::string& sql, const ordered_json& values) {
  BoundSql out;
  std::map<std::string, int> numbers;
  out.sql.reserve(sql.size());
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql[i] != '%') {
      out.sql.push_back(sql[i]);
      continue;
    }
    if (i + 1 < sql.size() && sql[i + 1] == '%') {
      out.sql.push_back('%');
      ++i;
      continue;
    }
    if (i + 1 < sql.size() && sql[i + 1] == '(') {
      std::size_t close = sql.find(")s", i + 2);
      if (close == std::string::npos) throw std::invalid_argument("Marcador SQL incompleto.");
      std::string name = sql.substr(i + 2, close - i - 2);
      auto it = numbers.find(name);
      // With a, b, a in the text, the output reads $1, $2, $1 and two values are bound.
      if (it == numbers.end()) {
        auto v = values.find(name);
        if (v == values.end()) throw std::invalid_argument("Parametro SQL ausente: " + name);
        if (v->is_array()) {
          std::vector<const ordered_json*> items;
          for (const auto& e : *v) items.push_back(&e);
          out.params.emplace_back(pg_array_literal(items));
        } else {
          out.params.push_back(db::Param::from_json(*v));
        }
        // The size after the push is the parameter's number, as libpq counts from 1.
        it = numbers.emplace(name, static_cast<int>(out.params.size())).first;
      }
      out.sql += "$" + std::to_string(it->second);
      // Stops on the closing "s"; the loop's increment then steps past it.
      i = close + 1;
      continue;
    }
    // A percent sign that starts neither form is copied as it is.
    out.sql.push_back('%');
  }
  return out;
}

}  // namespace quorvel::indicators
