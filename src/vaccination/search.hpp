// The vaccination active-search list: over a client's PEC database, the
// people of a target population (team, age at a reference date, sex, an
// active pregnancy or chosen CIAP / CID-10 problems) who have or have not
// received a vaccine dose, with the coverage counts of the whole population
// and one page of people, those still to be found first.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "pec/borrowed_connection.hpp"
#include "vaccination/person.hpp"

namespace quorvel::vaccination {

inline constexpr int PAGE_SIZE_DEFAULT = 25;
inline constexpr int PAGE_SIZE_MIN = 5;
inline constexpr int PAGE_SIZE_MAX = 200;
inline constexpr int STATEMENT_TIMEOUT_MS = 90000;
inline constexpr std::string_view MODULO = "busca_ativa";

inline constexpr std::string_view SELECIONE_IMUNO = "Selecione o imunobiológico para a busca ativa.";

// Condition keys ("nenhuma", "gestante_ativa", "customizada") and status
// filter keys ("todos", "vacinados", "nao_vacinados").
bool condicao_valida(std::string_view key);
bool status_valido(std::string_view key);

struct Condicao {
  std::string key;
  std::vector<std::string> ciap;
  std::string cid_regex;  // empty: no CID-10 test
};

// The request values of a search, as the routes received them (JSON values;
// null for an absent one).
struct SearchArgs {
  json imunobiologico;
  json dose;
  json sexo;
  json idade_min;
  json idade_max;
  json condicao = "nenhuma";
  json condicao_ciap;
  json condicao_cid;
  json status = "nao_vacinados";
  json data_vacina_inicio;
  json data_vacina_fim;
  json data_referencia;
  json page = 1;
  json page_size = PAGE_SIZE_DEFAULT;
  // The user's allowed team INE codes; none restricts nothing, an empty list admits nobody.
  std::optional<std::vector<std::string>> allowed_ines;
  bool export_all = false;
};

// {status, imunobiologico, dose, condicao, status_filtro, data_referencia,
// totals {elegiveis, vacinados, em_busca_ativa, cobertura_pct}, table {rows,
// total, page, pages, page_size}}. Refusals are common::InvalidValue; the
// PEC layer's errors and database errors propagate.
json build_busca_ativa(std::string_view base, const SearchArgs& args);

// The statements of one search, composed from its arguments (the refusals
// of build_busca_ativa come from here): the totals and count statements and
// the table query that the page statement orders and cuts, with their shared
// parameters.
struct SearchPlan {
  std::string imunobiologico, dose, status_filtro, data_referencia;
  Condicao condicao;
  std::string totals_sql, count_sql, table_sql;
  db::Params params;
  long long page_size = PAGE_SIZE_DEFAULT;
  long long page = 1;  // as asked, before it is bounded by the pages there are
};
SearchPlan plan_busca_ativa(const SearchArgs& args);
// The page statement of a plan and its parameters (every row when `limit` is none).
std::pair<std::string, db::Params> page_statement(const SearchPlan& plan, std::optional<long long> limit,
                                                  long long offset);

// ---------------------------------------------------------------- shared with the person detail

// A read-only PEC session of the client under the module "busca_ativa"
// with the search's statement timeout.
std::unique_ptr<pec::Emprestada> connect_busca_ativa(std::string_view base);

// Gives a borrowed session back on every path.
class Lease {
public:
  explicit Lease(std::unique_ptr<pec::Emprestada> c) : c_(std::move(c)) {}
  ~Lease() { close(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  pec::Emprestada& operator*() { return *c_; }
  pec::Emprestada* operator->() { return c_.get(); }
  void close() noexcept;

private:
  std::unique_ptr<pec::Emprestada> c_;
};

// The allowed INE list cleaned: trimmed, blanks dropped, first occurrence kept.
std::vector<std::string> clean_ines(const std::vector<std::string>& raw);
// A PostgreSQL text-array literal of the values, bound as one parameter.
std::string text_array(const std::vector<std::string>& values);

std::vector<std::string> _clean_codes(const json& raw);
std::vector<std::string> _clean_cid_prefixes(const json& raw);
Condicao _resolve_condicao(const json& condicao, const json& ciap, const json& cid);
// The condition's SQL (empty for none); its parameters are appended to `params`.
std::string _condicao_clause(const Condicao& c, const Date& referencia, db::Params& params);
// The CTEs pop and elegiveis_base, without WITH and without parameters.
std::string _population_cte(bool include_dum);
std::string _visible_document(const json& value, std::size_t length);
std::string _date_br_from_key(const json& value);
// The search's coverage: vacinados / elegiveis * 100 in floating point,
// rounded as above; 0.0 when nobody is eligible.
double _cobertura_pct(long long vacinados, long long elegiveis);

}  // namespace quorvel::vaccination
