// The common filling of a module page template: values from the clock and
// the request context, placeholders, asset paths, script constants, the month
// and period selects of a few pages and the final script fixes.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::web {

using Context = nlohmann::ordered_json;

// Values of one call, taken from the clock and the context before the
// template is read.
struct FillValues {
  std::string current_year;
  int current_year_int = 0;
  std::string default_year;
  int default_month = 1;
  std::string month_start;  // YYYY-MM-DD
  std::string month_end;
  std::string month_options;
  std::string quad_sessao;
  std::string quad_inicio;
  std::string quad_fim;
};

FillValues clock_values(const std::string& key, const Context& context);
// The four-month period of the context and its first and last day.
void quad_values(FillValues& values, const Context& context);

// Placeholders, then asset paths, then script constants.
std::string fill_placeholders(std::string text, const Context& context, const FillValues& values);
// The empty month option of every page, the month selects of bpai/raas, the
// period select of orvalis_360/tarnel_360 and the SISREG fields.
std::string fill_page_specific(std::string text, const std::string& key, const Context& context,
                               const FillValues& values);
// reportName/cidadao defaults and the population fields (also on home).
std::string final_script_fixes(std::string text, const Context& context);

// The legacy three-line period option block of converted templates.
std::string legacy_period_block();
// The default period option list of the SISREG page.
std::string default_period_options(const Context& context, int year);

// Record helpers shared by the page builders: the entry of a key (null when
// the record is no object or lacks it), its text ("" for null), its whole
// number (0 when it is none).
const Context& ctx_field(const Context& record, const char* key);
std::string value_text(const Context& value);
std::string ctx_text(const Context& context, const char* key);
long long ctx_int(const Context& context, const char* key);

}  // namespace quorvel::web
