/*
 * Settles which stratum applies to a client from two sources: a manual value kept as a row of the
 * reference values table, and the `ied` of the municipality's entry in a JSON file. The file is
 * parsed on first use and then shared by the process behind a mutex. Reading is lenient, as a bad
 * file, an unusable base or a failed query all count as no value, while saving refuses bad input
 * with an exception. finance_estrato_resolvido joins both sources, and stratum_notice explains an
 * answer in which neither gave a stratum.
 */
#include "funding/stratum.hpp"

#include <cmath>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "config/paths.hpp"
#include "db/db.hpp"
#include "funding/base_forms.hpp"
#include "funding/money.hpp"
#include "platform/json.hpp"

namespace quorvel::funding {

namespace {

std::mutex ied_guard;
// Unset means not read yet, while an empty object means read without a usable table. The empty
// result is kept too, so a file installed later is seen only after a reset or a restart.
std::optional<Json> ied_cache;

Json load_ied() {
  try {
    std::ifstream in(ied_file_path(), std::ios::binary);
    if (!in) return Json::object();
    std::stringstream text;
    text << in.rdbuf();
    const Json doc = quorvel::json::parse_or_throw(text.str());
    if (!doc.is_object()) return Json::object();
    const auto it = doc.find("municipios");
    if (it == doc.end() || !json::truthy(*it) || !it->is_object()) return Json::object();
    return *it;
  } catch (...) {
    return Json::object();
  }
}

std::string digits_of(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c >= '0' && c <= '9') out += c;
  }
  return out;
}

// A number cut toward zero, from a JSON number or a plain decimal text.
std::optional<long long> truncated(const Json& value) {
  const auto number = finance_number(value);
  if (!number || value.is_boolean()) return std::nullopt;
  const double cut = std::trunc(*number);
  // The bound keeps the cast below within the range of long long. A value such as 3.9 becomes 3,
  // whereas 1e16 is refused.
  if (cut < -1e15 || cut > 1e15) return std::nullopt;
  return static_cast<long long>(cut);
}

int ied_of(const Json& entry) {
  // One branch is a temporary, so the conditional yields a copy, which the const reference keeps
  // alive until the function returns.
  const Json& ied = entry.is_object() && entry.contains("ied") ? entry["ied"] : Json();
  if (!json::truthy(ied)) return 0;
  return static_cast<int>(truncated(ied).value_or(0));
}

std::string text_member(const Json& entry, const char* name) {
  if (!entry.is_object() || !entry.contains(name) || !json::truthy(entry[name])) return "";
  return common::to_text(entry[name]);
}

}  // namespace

std::filesystem::path ied_file_path() { return config::paths().base_dir / "data" / std::string(IED_FILE_NAME); }

// Loading happens with the mutex held, so threads arriving together on first use read the file
// once. The reference outlives the lock and must not be kept across reset_ied_table_for_tests.
const Json& _ied_tabela() {
  std::lock_guard<std::mutex> hold(ied_guard);
  if (!ied_cache) ied_cache = load_ied();
  return *ied_cache;
}

bool ied_table_installed() { return !_ied_tabela().empty(); }

std::string stratum_notice(const Json& resolved) {
  const Json& estrato = resolved.is_object() && resolved.contains("estrato") ? resolved["estrato"] : Json();
  if (estrato.is_number_integer() && estrato.get<int>() != 0) return "";
  if (!ied_table_installed())
    return "Tabela IED não instalada: o estrato do município não é conhecido e o Componente I não foi calculado. "
           "Instale o arquivo data/" + std::string(IED_FILE_NAME) + " ou defina o estrato manualmente.";
  return "Município não encontrado na tabela IED instalada: o Componente I não foi calculado. Confira o código IBGE "
         "do cliente ou defina o estrato manualmente.";
}

void reset_ied_table_for_tests() {
  std::lock_guard<std::mutex> hold(ied_guard);
  ied_cache.reset();
}

Json finance_ied_oficial(const Json& co_ibge) {
  const std::string digits = digits_of(json::is_missing(co_ibge) ? std::string() : common::to_text(co_ibge));
  const Json& table = _ied_tabela();
  // For 3550308 the keys tried are 355030 and then 3550308, so a table keyed by either length
  // matches. A code without digits leaves both keys empty and finds nothing.
  for (const std::string& key : {digits.substr(0, 6), digits}) {
    if (key.empty() || !table.contains(key)) continue;
    // The entry is copied so that adding `co_ibge` leaves the shared table untouched.
    Json entry = table[key].is_object() ? table[key] : Json::object();
    entry["co_ibge"] = key;
    return entry;
  }
  return Json::object();
}

int finance_estrato(const Json& base) {
  try {
    const std::string suffix = underscore_form(base);
    const std::string plain = without_leading_underscores(suffix);
    // Under both forms the plain one (where operators write) is read first.
    const auto row = db::fetch_one(
        "SELECT valor FROM public.orvalis_360_valor_referencia WHERE (base = $1 OR base = $2)"
        " AND profile_key = $3 AND conceito = $4 ORDER BY (base = $2) DESC LIMIT 1",
        {suffix, plain, std::string(CHAVE_ESTRATO), std::string(CONCEITO_ESTRATO)});
    if (!row || !json::truthy((*row)["valor"])) return 0;
    const auto value = truncated((*row)["valor"]);
    return value && *value >= 1 && *value <= 4 ? static_cast<int>(*value) : 0;
  } catch (...) {
    // A failed query looks the same as no manual value, so finance_estrato_resolvido then goes on
    // to the official stratum.
    return 0;
  }
}

int finance_save_estrato(const Json& base, const Json& estrato, const Json& usuario) {
  const std::string plain = plain_form(base);
  if (plain.empty()) throw common::InvalidValue("Base não informada.");
  // Zero leads to clearing: an empty text leaves it unchanged and reaches the DELETE below, while
  // null or a boolean is refused.
  long long value = 0;
  if (estrato.is_number()) {
    const auto cut = truncated(estrato);
    if (!cut) throw common::InvalidValue("Estrato inválido.");
    value = *cut;
  } else if (estrato.is_string()) {
    const std::string text = common::strip(estrato.get<std::string>());
    if (!text.empty()) {
      const auto cut = truncated(Json(text));
      if (!cut) throw common::InvalidValue("Estrato inválido.");
      value = *cut;
    }
  } else {
    throw common::InvalidValue("Estrato inválido.");
  }
  if (value < 1 || value > 4) {
    db::execute(
        "DELETE FROM public.orvalis_360_valor_referencia WHERE base = $1 AND profile_key = $2 AND conceito = $3",
        {plain, std::string(CHAVE_ESTRATO), std::string(CONCEITO_ESTRATO)});
    return 0;
  }
  // The upsert relies on a unique key over base, profile_key and conceito, so saving again
  // replaces the value. A text such as 3.7 has already been cut to 3 here.
  db::execute(
      "INSERT INTO public.orvalis_360_valor_referencia (base, profile_key, conceito, valor, definido_por, updated_at)"
      " VALUES ($1, $2, $3, $4::numeric, $5, NOW())"
      " ON CONFLICT (base, profile_key, conceito) DO UPDATE SET valor = EXCLUDED.valor,"
      " definido_por = EXCLUDED.definido_por, updated_at = NOW()",
      {plain, std::string(CHAVE_ESTRATO), std::string(CONCEITO_ESTRATO), std::to_string(value),
       common::to_text(usuario)});
  return static_cast<int>(value);
}

Json finance_estrato_resolvido(const Json& base, const Json& co_ibge) {
  const int manual = finance_estrato(base);
  const bool lookup = json::truthy(co_ibge) && !(co_ibge.is_string() && common::to_text(co_ibge) == "0");
  // The official entry is looked up even when a manual stratum exists, because `oficial`,
  // `municipio` and `uf` are filled from it in both cases.
  const Json entry = lookup ? finance_ied_oficial(co_ibge) : Json::object();
  const int official = ied_of(entry);
  if (manual != 0) {
    return Json{{"estrato", manual},
                {"origem", "manual"},
                {"oficial", official},
                {"municipio", text_member(entry, "nome")},
                {"uf", text_member(entry, "uf")}};
  }
  if (official != 0) {
    return Json{{"estrato", official},
                {"origem", "portaria"},
                {"oficial", official},
                {"municipio", text_member(entry, "nome")},
                {"uf", text_member(entry, "uf")},
                {"ivs", entry.value("ivs", Json())},
                {"porte", entry.value("porte", Json())}};
  }
  return Json{{"estrato", 0}, {"origem", "ausente"}, {"oficial", 0}, {"municipio", ""}, {"uf", ""}};
}

}  // namespace quorvel::funding
