/*
 * Reads the reference DDL once, splits it into CREATE TABLE and foreign key statements, and hands
 * out the subset a caller names. The parsed form is shared by the whole process and not changed
 * after loading. Tables come out in file order with the foreign keys after them, so a key may
 * point to a table created later in the file. A separate helper builds an INSERT that adds only
 * missing catalogue rows.
 */
#include "support/pec_schema.hpp"

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace quorvel::testing {

namespace {

struct ForeignKey {
  std::string table;
  std::string target;
  std::string statement;
};

struct Reference {
  std::vector<std::string> order;
  std::map<std::string, std::string> create;  // table -> CREATE TABLE statement
  std::vector<ForeignKey> foreign_keys;
};

Reference parse(const std::string& text) {
  Reference ref;
  std::istringstream in(text);
  std::string line;
  std::string current;
  std::string body;
  static const std::regex create_re(R"(^CREATE TABLE public\.(\w+) \($)");
  static const std::regex fk_re(R"(^ALTER TABLE public\.(\w+) ADD FOREIGN KEY .* REFERENCES public\.(\w+) .*;$)");
  std::smatch m;
  while (std::getline(in, line)) {
    if (!current.empty()) {
      // Trailing "-- FK ..." notes are comments of the reference, not DDL.
      const auto note = line.find("  --");
      // The cut starts at two spaces before the dashes, so notes must be written that way to be
      // dropped. A line without one is kept whole.
      body += (note == std::string::npos ? line : line.substr(0, note)) + "\n";
      if (line == ");") {
        ref.create[current] = body;
        ref.order.push_back(current);
        current.clear();
      }
    } else if (std::regex_match(line, m, create_re)) {
      current = m[1];
      body = line + "\n";
    } else if (std::regex_match(line, m, fk_re)) {
      ref.foreign_keys.push_back({m[1], m[2], line});
    }
  }
  return ref;
}

const Reference& reference() {
  static std::once_flag once;
  static Reference ref;
  // If loading throws, the flag stays unset and the next caller tries again.
  std::call_once(once, [] {
    std::ifstream in(pec_reference_path());
    if (!in) throw std::runtime_error("PEC reference DDL not found: " + pec_reference_path());
    std::stringstream text;
    text << in.rdbuf();
    ref = parse(text.str());
  });
  return ref;
}

}  // namespace

std::string pec_reference_path() { return std::string(QUORVEL_SOURCE_DIR) + "/tests/support/pec/pec-schema.sql"; }

std::vector<std::string> pec_reference_tables() { return reference().order; }

std::string pec_reference_ddl(const std::vector<std::string>& tables, bool with_foreign_keys) {
  const Reference& ref = reference();
  std::set<std::string> wanted(tables.begin(), tables.end());
  for (const auto& t : wanted) {
    if (!ref.create.count(t)) throw std::invalid_argument("PEC table not in the reference: " + t);
  }
  std::string out;
  for (const auto& t : ref.order) {
    if (wanted.empty() || wanted.count(t)) out += ref.create.at(t);
  }
  if (with_foreign_keys) {
    for (const auto& fk : ref.foreign_keys) {
      // A key to a table left out would make the script fail, so both ends must be wanted.
      const bool both = wanted.empty() || (wanted.count(fk.table) && wanted.count(fk.target));
      if (both) out += fk.statement + "\n";
    }
  }
  return out;
}

std::string pec_reference_foreign_keys(const std::vector<std::string>& tables) {
  const std::set<std::string> wanted(tables.begin(), tables.end());
  std::string out;
  for (const auto& fk : reference().foreign_keys)
    if (wanted.count(fk.table) && wanted.count(fk.target)) out += fk.statement + "\n";
  return out;
}

std::string merge_catalogue_rows(const std::string& table, const std::string& key, const std::string& columns,
                                 const std::string& match, const std::vector<std::string>& rows) {
  std::string names, numbered;
  // Walks the names by the exact separator comma and space: "a, b" gives v.a from position 0 and
  // v.b from position 3, and then at = 6 ends the loop.
  for (std::size_t at = 0, next = 0; at < columns.size(); at = next + 2) {
    next = std::min(columns.find(", ", at), columns.size());
    names += (names.empty() ? "v." : ", v.") + columns.substr(at, next - at);
  }
  for (std::size_t i = 0; i < rows.size(); ++i)
    numbered += (i ? ", (" : "(") + std::to_string(i + 1) + ", " + rows[i] + ")";
  // WHERE is applied before row_number, so rows already present leave no gaps: with a largest key
  // of 5 and the second of three rows present, the others get 6 and 7. IS NOT DISTINCT FROM lets a
  // NULL match a NULL. VALUES needs at least one entry in rows.
  return "INSERT INTO " + table + " (" + key + ", " + columns + ") SELECT m.k + row_number() OVER (ORDER BY v.n), " +
         names + " FROM (VALUES " + numbered + ") AS v(n, " + columns + ") CROSS JOIN (SELECT COALESCE(MAX(" + key +
         "), 0) AS k FROM " + table + ") m WHERE NOT EXISTS (SELECT 1 FROM " + table + " x WHERE upper(x." + match +
         "::TEXT) IS NOT DISTINCT FROM upper(v." + match + "::TEXT));";
}

}  // namespace quorvel::testing
