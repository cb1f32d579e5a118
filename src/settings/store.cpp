#include "settings/store.hpp"

#include "common/text.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "db/db.hpp"

namespace quorvel::settings {

namespace {

constexpr int kFirstSelectorYear = 2026;
constexpr int kLastFixedSelectorYear = 2027;

// PostgreSQL patterns of the stored periods (sent as parameters).
constexpr const char* kQuadPattern = "^Q[1-3]\\.[0-9]{4}$";
constexpr const char* kVigenciaPattern = "^[0-9]{6}$";

std::string table_sql() { return std::string("public.") + CONFIG_TABLE; }

// --- Clock ----------------------------------------------------------------------

struct ClockState {
  std::mutex mutex;
  std::function<settings::DateTime()> clock;
};

ClockState& clock_state() {
  static ClockState state;
  return state;
}

// --- Text helpers --------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string ascii_upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// "Q", 1 to 3, ".", four digits, as the whole text: (year, number).
std::optional<std::pair<int, int>> split_quad(std::string_view text) {
  if (text.size() != 7 || text[0] != 'Q' || text[1] < '1' || text[1] > '3' || text[2] != '.') return std::nullopt;
  int year = 0;
  for (size_t i = 3; i < 7; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    year = year * 10 + (text[i] - '0');
  }
  return std::make_pair(year, text[1] - '0');
}

std::string year_text(int year) { return std::to_string(year); }

std::string two_digits(int value) { return (value < 10 ? "0" : "") + std::to_string(value); }

int last_selector_year(const std::optional<settings::DateTime>& when) {
  int year = when ? when->year : now().year;
  return std::max(kLastFixedSelectorYear, year + 1);
}

// --- Settings reads that tell a failure from an absent key ----------------------

// The stored text ("" for an absent or empty key), or none when the read failed.
std::optional<std::string> read_config_value(const std::string& key) {
  try {
    ensure_config_table();
    auto row = db::fetch_one("SELECT config_value FROM " + table_sql() + " WHERE config_key = $1 LIMIT 1", {key});
    if (!row) return std::string();
    const auto& value = (*row)["config_value"];
    return value.is_string() ? value.get<std::string>() : std::string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Stores a computed current period only while the row still holds what was
// read (absent, empty or invalid), so a value set meanwhile is never replaced.
void seed_over(const std::string& key, const std::string& value, const std::string& previous) {
  if (value.empty()) return;
  try {
    ensure_config_table();
    db::execute("INSERT INTO " + table_sql() + " AS c (config_key, config_value, updated_at) VALUES ($1, $2, NOW()) "
                "ON CONFLICT (config_key) DO UPDATE SET config_value = EXCLUDED.config_value, updated_at = NOW() "
                "WHERE c.config_value = $3",
                {key, value, previous});
  } catch (const std::exception&) {
  }
}

// The current period of one kind: the stored valid value, else the initial
// one, stored only when the read succeeded and found no valid value.
std::string current_period(const std::string& key, std::string (*validate)(const AnyValue&),
                           std::string (*initial)()) {
  auto stored = read_config_value(key);
  if (stored) {
    std::string valid = validate(*stored);
    if (!valid.empty()) return valid;
  }
  std::string value = initial();
  if (stored) seed_over(key, value, *stored);
  return value;
}

std::string initial_vigencia() { return default_vigencia(); }

// --- Available periods -----------------------------------------------------------

std::optional<std::string> client_suffix(const AnyValue& base) {
  try {
    return db::safe_base_suffix(base.text());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Runs one read of distinct periods and adds the valid ones; any error of the
// read leaves the set as it was.
template <class Validate>
void add_periods(std::set<std::string>& out, const std::string& column, const std::string& sql,
                 const db::Params& params, Validate validate) {
  try {
    for (const auto& row : db::fetch_all(sql, params)) {
      const auto& v = row.contains(column) ? row[column] : nlohmann::ordered_json();
      std::string valid = validate(AnyValue(v));
      if (!valid.empty()) out.insert(valid);
    }
  } catch (const std::exception&) {
  }
}

template <class Key>
std::vector<std::string> sorted_by(std::vector<std::string> values, Key key) {
  std::stable_sort(values.begin(), values.end(),
                   [&](const std::string& a, const std::string& b) { return key(AnyValue(a)) < key(AnyValue(b)); });
  return values;
}

const std::vector<std::string>& orvalis_tables() {
  static const std::vector<std::string> tables = {
      "orvalis_360_c1",           "orvalis_360_c2",           "orvalis_360_c2_integral", "orvalis_360_c3",
      "orvalis_360_c3_integral",  "orvalis_360_r2_integral",  "orvalis_360_r3_integral", "orvalis_360_p2_integral",
      "orvalis_360_cr2_integral", "orvalis_360_linha_cuidado", "orvalis_360_bucal",      "orvalis_360_bucal_nominal",
      "orvalis_360_emulti",       "orvalis_360_emulti_nominal"};
  return tables;
}

bool published_only(const std::string& prefix) {
  static const std::set<std::string> integral = {"orvalis_360_c2_integral",  "orvalis_360_c3_integral",
                                                 "orvalis_360_r2_integral",  "orvalis_360_r3_integral",
                                                 "orvalis_360_p2_integral",  "orvalis_360_cr2_integral"};
  return integral.count(prefix) > 0;
}

// Reads the distinct quadrimestres of a per-client table when it exists; the
// pattern is $1 and `extra_params` follow it.
void add_client_table_quads(std::set<std::string>& out, const std::string& prefix, const std::string& suffix,
                            const std::string& extra_where, const db::Params& extra_params) {
  if (!db::table_exists(db::client_table_name(prefix, suffix))) return;
  try {
    std::string table = db::client_table(prefix, suffix);
    db::Params params{kQuadPattern};
    params.insert(params.end(), extra_params.begin(), extra_params.end());
    std::string sql = "SELECT DISTINCT quadrimestre FROM public." + table + " WHERE quadrimestre ~ $1" + extra_where;
    add_periods(out, "quadrimestre", sql, params, valid_quad);
  } catch (const std::exception&) {
  }
}

}  // namespace

// --- AnyValue ---------------------------------------------------------------------

AnyValue::AnyValue(double number) : text_(nlohmann::ordered_json(number).dump()) {}

AnyValue::AnyValue(const nlohmann::ordered_json& json) {
  if (json.is_null()) return;
  if (json.is_string()) {
    text_ = json.get<std::string>();
  } else if (json.is_boolean()) {
    text_ = json.get<bool>() ? "True" : "False";
  } else {
    text_ = json.dump();
  }
}

// --- Settings store -----------------------------------------------------------------

void ensure_config_table() {
  if (!db::schema_changes_allowed()) {
    db::require_current_schema();
    return;
  }
  db::execute("CREATE TABLE IF NOT EXISTS " + table_sql() +
              " (config_key TEXT PRIMARY KEY, config_value TEXT NOT NULL, "
              "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW())");
}

std::string get_config_value(const std::string& key, const std::string& default_value) {
  auto stored = read_config_value(key);
  if (!stored || stored->empty()) return default_value;
  return *stored;
}

void set_config_value(const std::string& key, const std::string& value) {
  ensure_config_table();
  db::execute("INSERT INTO " + table_sql() + " (config_key, config_value, updated_at) VALUES ($1, $2, NOW()) "
              "ON CONFLICT (config_key) DO UPDATE SET config_value = EXCLUDED.config_value, updated_at = NOW()",
              {key, value});
}

void _seed_config(const std::string& key, const std::string& value) {
  if (value.empty()) return;
  try {
    set_config_value(key, value);
  } catch (const std::exception&) {
  }
}

// --- Clock -------------------------------------------------------------------------

void set_clock(std::function<settings::DateTime()> clock) {
  std::lock_guard lock(clock_state().mutex);
  clock_state().clock = std::move(clock);
}

settings::DateTime now() {
  std::function<settings::DateTime()> clock;
  {
    std::lock_guard lock(clock_state().mutex);
    clock = clock_state().clock;
  }
  return clock ? clock() : settings::now_local();
}

// --- Period rules ----------------------------------------------------------------------

std::string valid_quad(const AnyValue& value) {
  std::string text = ascii_upper(common::strip(value.text()));
  return split_quad(text) ? text : std::string();
}

std::string valid_vigencia(const AnyValue& value) {
  std::string digits;
  for (char c : value.text()) {
    if (is_digit(c)) digits += c;
  }
  if (digits.size() != 6 || digits == "000000") return "";
  return digits;
}

std::string default_quad(const std::optional<settings::DateTime>& when) {
  settings::DateTime moment = when ? *when : now();
  int number = moment.month <= 4 ? 1 : (moment.month <= 8 ? 2 : 3);
  return "Q" + std::to_string(number) + "." + year_text(moment.year);
}

std::string default_vigencia(const std::optional<settings::DateTime>& when) {
  settings::DateTime moment = when ? *when : now();
  return year_text(moment.year) + (moment.month <= 6 ? "01" : "02");
}

std::vector<std::string> fixed_quad_values(const std::optional<settings::DateTime>& when) {
  std::vector<std::string> out;
  for (int year = kFirstSelectorYear; year <= last_selector_year(when); ++year) {
    for (int number = 1; number <= 3; ++number) out.push_back("Q" + std::to_string(number) + "." + year_text(year));
  }
  return out;
}

std::vector<std::string> fixed_vigencia_values(const std::optional<settings::DateTime>& when) {
  std::vector<std::string> out;
  for (int year = kFirstSelectorYear; year <= last_selector_year(when); ++year) {
    out.push_back(year_text(year) + "01");
    out.push_back(year_text(year) + "02");
  }
  return out;
}

nlohmann::ordered_json quad_choices(const AnyValue& selected) {
  std::string chosen = valid_quad(selected);
  if (chosen.empty()) chosen = current_quad();
  std::vector<std::string> values = fixed_quad_values();
  if (std::find(values.begin(), values.end(), chosen) == values.end()) values.push_back(chosen);
  // Year part, then the "Qn" part, both compared as text.
  auto key = [](const std::string& v) {
    auto dot = v.find('.');
    if (dot == std::string::npos) return std::make_pair(std::string(), v);
    return std::make_pair(v.substr(dot + 1), v.substr(0, dot));
  };
  std::stable_sort(values.begin(), values.end(),
                   [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& v : values) out.push_back({{"value", v}, {"selected", v == chosen}});
  return out;
}

std::string vigencia_label(const AnyValue& value) {
  std::string v = valid_vigencia(value);
  if (v.empty()) return "Selecione a vigência";
  return std::string(v.substr(4) == "01" ? "1ª" : "2ª") + " Vigência " + v.substr(0, 4);
}

std::pair<std::string, std::string> quad_period(const AnyValue& value) {
  std::string quad = valid_quad(value);
  if (quad.empty()) quad = current_quad();
  auto parts = split_quad(quad);
  if (!parts) return {"", ""};
  static const int first_month[] = {0, 1, 5, 9};
  static const int last_month[] = {0, 4, 8, 12};
  int first = first_month[parts->second];
  int last = last_month[parts->second];
  int last_day = (last == 4 || last == 6 || last == 9 || last == 11) ? 30 : 31;
  std::string year = quad.substr(3);
  return {year + "-" + two_digits(first) + "-01", year + "-" + two_digits(last) + "-" + two_digits(last_day)};
}

std::string current_quad() { return current_period(CURRENT_QUAD_KEY, valid_quad, _initial_quad); }

std::string current_vigencia() { return current_period(CURRENT_VIGENCIA_KEY, valid_vigencia, initial_vigencia); }

std::string _initial_quad() {
  try {
    if (db::table_exists("orvalis_360_geral_cache")) {
      auto row = db::fetch_one(
          "SELECT quadrimestre FROM public.orvalis_360_geral_cache "
          "WHERE jsonb_array_length(COALESCE(payload -> 'equipes', '[]'::jsonb)) > 0 "
          "ORDER BY updated_at DESC NULLS LAST LIMIT 1");
      if (row) {
        std::string quad = valid_quad(AnyValue((*row)["quadrimestre"]));
        if (!quad.empty()) return quad;
      }
    }
  } catch (const std::exception&) {
  }
  return default_quad();
}

std::pair<int, int> _quad_sort_key(const AnyValue& value) {
  auto parts = split_quad(ascii_upper(value.text()));
  return parts ? *parts : std::make_pair(0, 0);
}

std::pair<int, int> _vigencia_sort_key(const AnyValue& value) {
  std::string v = valid_vigencia(value);
  if (v.empty()) return {0, 0};
  return {std::stoi(v.substr(0, 4)), std::stoi(v.substr(4))};
}

// --- Available periods of a client -----------------------------------------------

std::vector<std::string> available_quads(const AnyValue& base, const std::string& painel) {
  auto suffix = client_suffix(base);
  if (!suffix) return {};
  std::set<std::string> found;
  // The update-control records decide alone whenever they list anything.
  add_periods(found, "quadrimestre",
              "SELECT DISTINCT quadrimestre FROM public.orvalis_360_controle "
              "WHERE base = $1 AND painel = $2 AND quadrimestre ~ $3 "
              "AND (status = 'success' OR last_success_at IS NOT NULL OR finished_at IS NOT NULL)",
              {*suffix, painel, kQuadPattern}, valid_quad);
  if (found.empty() && painel == "tarnel_360") {
    add_client_table_quads(found, "tarnel_360", *suffix, "", {});
    if (db::table_exists("tarnel_360_cache")) {
      add_periods(found, "quadrimestre",
                  "SELECT DISTINCT quadrimestre FROM public.tarnel_360_cache WHERE base = $1 AND quadrimestre ~ $2",
                  {*suffix, kQuadPattern}, valid_quad);
    }
  }
  if (found.empty() && painel == "orvalis_360") {
    for (const auto& prefix : orvalis_tables()) {
      add_client_table_quads(found, prefix, *suffix, published_only(prefix) ? " AND published IS TRUE" : "", {});
    }
    add_client_table_quads(found, "cache_cadastro_acompanhamento", *suffix, " AND cliente = $2", {*suffix});
  }
  return sorted_by(std::vector<std::string>(found.begin(), found.end()), _quad_sort_key);
}

std::vector<std::string> available_pbf_vigencias(const AnyValue& base) {
  auto suffix = client_suffix(base);
  if (!suffix) return {};
  std::set<std::string> found;
  if (db::table_exists("pbf_saude_controle")) {
    add_periods(found, "vigencia",
                "SELECT DISTINCT vigencia FROM public.pbf_saude_controle "
                "WHERE base = $1 AND vigencia ~ $2 "
                "AND (status = 'success' OR last_success_at IS NOT NULL OR finished_at IS NOT NULL)",
                {*suffix, kVigenciaPattern}, valid_vigencia);
  }
  if (db::table_exists("pbf_saude_dashboard_cache")) {
    add_periods(found, "vigencia",
                "SELECT DISTINCT vigencia FROM public.pbf_saude_dashboard_cache WHERE base = $1 AND vigencia ~ $2",
                {*suffix, kVigenciaPattern}, valid_vigencia);
  }
  for (const char* prefix : {"cd_beneficiario_pec", "cd_cad_cidadao_pec"}) {
    if (!db::table_exists(db::client_table_name(prefix, *suffix))) continue;
    add_periods(found, "vigencia",
                "SELECT DISTINCT cd_vigencia AS vigencia FROM public." + db::client_table(prefix, *suffix) +
                    " WHERE cd_vigencia ~ $1",
                {kVigenciaPattern}, valid_vigencia);
  }
  return sorted_by(std::vector<std::string>(found.begin(), found.end()), _vigencia_sort_key);
}

std::vector<std::string> period_values(const AnyValue& selected, const std::vector<std::string>& generated) {
  std::vector<std::string> kept;
  auto keep = [&](const std::string& v) {
    if (!v.empty() && std::find(kept.begin(), kept.end(), v) == kept.end()) kept.push_back(v);
  };
  keep(selected.text());
  for (const auto& v : generated) keep(v);
  if (kept.empty()) return kept;
  auto all = [&](std::string (*validate)(const AnyValue&)) {
    return std::all_of(kept.begin(), kept.end(), [&](const std::string& v) { return !validate(v).empty(); });
  };
  if (all(valid_quad)) return sorted_by(kept, _quad_sort_key);
  if (all(valid_vigencia)) return sorted_by(kept, _vigencia_sort_key);
  return kept;
}

}  // namespace quorvel::settings
