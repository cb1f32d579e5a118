/*
 * Keeps the client's chosen PBF period in a row of its integration table and builds the option
 * lists of the period selects. Reading and writing that row swallow database errors, so a page can
 * still be shown without it. The option lists start from the periods the settings report for the
 * client, merge in the selected one and mark it.
 */
#include "web/pages/pbf_periods.hpp"

#include <algorithm>

#include "common/text.hpp"
#include "db/db.hpp"
#include "settings/available_periods.hpp"
#include "settings/periods.hpp"
#include "settings/store.hpp"
#include "web/pages/template_text.hpp"

namespace quorvel::web {

namespace {

// A context that is not an object, a missing key and a null all give "", so callers need only one
// emptiness test.
std::string text_field(const Context& context, const char* key) {
  if (!context.is_object()) return "";
  auto it = context.find(key);
  if (it == context.end() || it->is_null()) return "";
  return common::to_text(*it);
}

// The option lists accept "base" as a second choice, while the remembered period is read and
// stored under "base_suffix" alone.
std::string client_of(const Context& context) {
  std::string client = text_field(context, "base_suffix");
  if (client.empty()) client = text_field(context, "base");
  return client;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Length alone is not enough: "2025-1" has six characters but fails at the hyphen.
bool six_digits(const std::string& v) {
  if (v.size() != 6) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// The length is not checked, so callers that need a full period must test the result themselves.
std::string digits_of(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

std::string _pbf_saved_vigencia(const Context& context) {
  const std::string base = text_field(context, "base_suffix");
  if (base.empty()) return "";
  // Stands outside the try, so the error for an unusable base reaches the caller, unlike the
  // database errors below.
  const std::string suffix = db::safe_base_suffix(base);
  const std::string table = db::client_table_name("rl_integrador", suffix);
  try {
    if (!db::table_exists(table)) return "";
    auto row = db::fetch_one("SELECT dbname FROM public." + db::client_table("rl_integrador", suffix) +
                             " WHERE descricao = 'VIGENCIA_PBF' LIMIT 1");
    // The key is tested before it is read, and a NULL dbname counts as nothing remembered.
    if (!row || !row->contains("dbname") || (*row)["dbname"].is_null()) return "";
    return digits_of(common::to_text((*row)["dbname"]));
  } catch (const std::exception&) {
    return "";
  }
}

void _pbf_store_vigencia(const Context& context, const std::string& vigencia) {
  if (!six_digits(vigencia) || vigencia == "000000") return;
  const std::string base = text_field(context, "base_suffix");
  if (base.empty()) return;
  const std::string suffix = db::safe_base_suffix(base);
  const std::string table = db::client_table_name("rl_integrador", suffix);
  try {
    if (!db::table_exists(table)) return;
    // ON CONFLICT needs a unique constraint on descricao; without one PostgreSQL rejects the
    // statement and the catch below hides it. A later choice changes dbname only, so active and
    // dt_ativacao keep the values of the existing row.
    db::execute("INSERT INTO public." + db::client_table("rl_integrador", suffix) +
                    " (descricao, dbname, active, dt_ativacao) VALUES ('VIGENCIA_PBF', $1, FALSE, CURRENT_DATE)"
                    " ON CONFLICT (descricao) DO UPDATE SET dbname = EXCLUDED.dbname",
                {vigencia});
  } catch (const std::exception&) {
    // The page goes on with the period of its request.
  }
}

std::string _pbf_vigencia_inicio(const std::string& vigencia) {
  // Separators are accepted: "2025-02" becomes "202502", year 2025 and semester 02, hence
  // 2025-07-01. Semester "03" gives "".
  const std::string d = digits_of(vigencia);
  if (d.size() != 6) return "";
  const std::string year = d.substr(0, 4);
  const std::string semester = d.substr(4, 2);
  if (semester == "01") return year + "-01-01";
  if (semester == "02") return year + "-07-01";
  return "";
}

std::vector<std::string> _period_option_values(const std::string& selected, const std::vector<std::string>& generated) {
  return settings::period_values(selected, generated);
}

std::string period_option(const std::string& value, const std::string& label, bool selected) {
  return "<option value='" + html_escape(value) + "' " + (selected ? "selected" : "") + ">" + html_escape(label) +
         "</option>";
}

std::string _quad_options_for_client(const Context& context, const std::string& painel, const std::string& selected) {
  const std::string client = client_of(context);
  auto values = _period_option_values(selected, settings::available_quads(client, painel));
  // The select is never left without an option: the selected period is offered, or the current one
  // when nothing is selected.
  if (values.empty()) values.push_back(selected.empty() ? settings::current_quad() : selected);
  std::vector<std::string> lines;
  for (const auto& v : values) lines.push_back(period_option(v, v, v == selected));
  return join_lines(lines);
}

PanelQuads panel_quads(const Context& context, const std::string& painel, const std::string& selected) {
  const std::vector<std::string> with_data = settings::available_quads(client_of(context), painel);
  // The current period goes into a copy, so with_data still holds only periods with data.
  // Otherwise a selected current period would pass the test below without having any.
  std::vector<std::string> generated = with_data;
  generated.push_back(settings::current_quad());
  PanelQuads out;
  out.values = _period_option_values(selected, generated);
  // With no data in any period the flag stays true; it turns false only when other periods have
  // data and the selected one does not.
  out.selected_has_data =
      with_data.empty() || std::find(with_data.begin(), with_data.end(), selected) != with_data.end();
  return out;
}

std::string _pbf_options_for_client(const Context& context, const std::string& selected) {
  const std::string client = client_of(context);
  auto values = _period_option_values(selected, settings::available_pbf_vigencias(client));
  if (values.empty()) values.push_back(selected.empty() ? settings::current_vigencia() : selected);
  std::vector<std::string> lines;
  // The raw period is the submitted value and the label is only shown, so the comparison with the
  // selected period uses the raw form.
  for (const auto& v : values) lines.push_back(period_option(v, settings::vigencia_label(v), v == selected));
  return join_lines(lines);
}

}  // namespace quorvel::web
