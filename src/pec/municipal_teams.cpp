/*
 * Reduces a client's stored code to its digits and builds the SQL fragment that compares a team's
 * municipality with it; both lookups share one statement and one clean-up, differing only in the
 * connection they read on.
 */
#include "pec/municipal_teams.hpp"

#include <algorithm>
#include <stdexcept>

#include "common/text.hpp"
#include "db/query.hpp"

namespace quorvel::pec {

std::string municipal_code(const nlohmann::ordered_json& co_ibge) {
  if (co_ibge.is_null()) return "";
  std::string out;
  // Explicit ASCII ranges keep the result independent of locale: "12.345-6" gives "123456", and
  // text without digits gives "".
  for (char c : common::to_text(co_ibge))
    if (c >= '0' && c <= '9') out.push_back(c);
  return out;
}

namespace {

constexpr const char* SQL_CODIGO = "SELECT co_ibge FROM public.cd_clientes WHERE base = $1 LIMIT 1";

std::string bare_base(std::string_view base) {
  std::string bare(base);
  // "__a_b" loses its first two characters and keeps the inner underscore; for "___" the search
  // finds nothing, and the clamp to size 3 erases everything.
  bare.erase(0, std::min(bare.find_first_not_of('_'), bare.size()));
  return bare;
}

}  // namespace

std::string client_municipal_code(std::string_view base) {
  const std::string bare = bare_base(base);
  if (bare.empty()) return "";
  auto row = db::fetch_one(SQL_CODIGO, {bare});
  return row ? municipal_code((*row)["co_ibge"]) : "";
}

std::string client_municipal_code(db::Cursor& cur, std::string_view base) {
  const std::string bare = bare_base(base);
  if (bare.empty()) return "";
  auto row = cur.execute(SQL_CODIGO, {bare}).fetchone();
  return row ? municipal_code((*row)["co_ibge"]) : "";
}

std::string municipal_team_condition(std::string_view team_alias, int param) {
  if (team_alias.empty() || param < 1) throw std::invalid_argument("Equipe ou parametro invalido.");
  for (char c : team_alias) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!word) throw std::invalid_argument("Equipe ou parametro invalido.");
  }
  const std::string alias(team_alias);
  // An identifier cannot be a bound parameter, so the checked alias is concatenated while the code
  // stays bound: "t" and 3 give t.co_unidade_saude and $3. EXISTS adds no duplicate team rows, as
  // a join could.
  return " AND EXISTS (SELECT 1 FROM public.tb_unidade_saude u_municipio JOIN public.tb_localidade l_municipio"
         " ON l_municipio.co_localidade = u_municipio.co_localidade_endereco"
         " WHERE u_municipio.co_seq_unidade_saude = " + alias + ".co_unidade_saude"
         " AND l_municipio.co_ibge::TEXT = $" + std::to_string(param) + ")";
}

}  // namespace quorvel::pec
