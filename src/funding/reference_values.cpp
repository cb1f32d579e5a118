/*
 * Supplies the fixed and the quality amounts per team profile and stores the operator's overrides
 * of them. Both read paths load the override rows into a map, find the official amount of each
 * profile, let the override replace it, and return the two side by side with an edited mark. If
 * loading the overrides fails, they go on with the official amounts alone. The save path checks
 * the typed amount against the official one, and then either deletes the row or writes it, so that
 * the table holds differences and not copies of official amounts.
 */
#include "funding/reference_values.hpp"

#include <array>
#include <cmath>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "funding/base_forms.hpp"
#include "funding/money.hpp"
#include "funding/periods.hpp"
#include "funding/stratum.hpp"
#include "funding/value_tables.hpp"

namespace quorvel::funding {

namespace {

// by_stratum is indexed from zero, so stratum 1 is element 0.
struct StratumAmounts {
  std::string_view key;
  std::array<double, 4> by_stratum;
};
constexpr std::array<StratumAmounts, 3> COMPONENTE_I_POR_ESTRATO{{
    {"esf_40", {18000.00, 16000.00, 14000.00, 12000.00}},
    {"eap_30", {10800.00, 9600.00, 8400.00, 7200.00}},
    {"eap_20", {7200.00, 6400.00, 5600.00, 4800.00}},
}};

// These amounts do not depend on the stratum and hold even when none was resolved. Being listed
// here also makes a profile applicable in finance_componente_i and helps choose its source text.
constexpr std::array<std::pair<std::string_view, double>, 10> COMPONENTE_I_FIXO{{
    {"emulti_ampliada", 36000.00},
    {"emulti_complementar", 24000.00},
    {"emulti_estrategica", 12000.00},
    {"esb_i_comum", 4014.00},
    {"esb_ii_comum", 7064.00},
    {"esb_i_quil", 6021.00},
    {"esb_ii_quil", 10596.00},
    {"ecr_i", 20000.00},
    {"ecr_ii", 28000.00},
    {"ecr_iii", 36000.00},
}};

constexpr std::string_view PENDENTE_EAPP =
    "Custeio fixo da eAPP · valor não catalogado (Guia de Financiamento da APS, item 3.8)";
constexpr std::string_view PENDENTE_ESB_HORAS_30 =
    "Custeio fixo da eSB 30h · valor não catalogado (Portaria 9.591/2025, Art. 14, §2º: natureza do valor não "
    "confirmada)";
constexpr std::string_view PENDENTE_ESB_HORAS_20 =
    "Custeio fixo da eSB 20h · valor não catalogado (Portaria 9.591/2025, Art. 14, §2º: natureza do valor não "
    "confirmada)";
// None of these keys appears in the two amount tables, so their official amount comes out as 0 and
// the text here takes the place of the source.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> COMPONENTE_I_PENDENTE{{
    {"esfr_40", "Custeio fixo da eSFR · valor não catalogado (Guia de Financiamento da APS, item 3.7)"},
    {"esb_i_30h", PENDENTE_ESB_HORAS_30},
    {"esb_i_20h", PENDENTE_ESB_HORAS_20},
    {"eapp_ampliada_30", PENDENTE_EAPP},
    {"eapp_ampliada_20", PENDENTE_EAPP},
    {"eapp_essencial_30", PENDENTE_EAPP},
    {"eapp_essencial_20", PENDENTE_EAPP},
}};

// Null means the profile is not listed, which an amount of 0 could not tell apart. The loop binds
// by reference so that the address returned points into the table and not at a copy that ends with
// the loop.
const double* fixed_amount(std::string_view key) {
  for (const auto& [k, amount] : COMPONENTE_I_FIXO) {
    if (k == key) return &amount;
  }
  return nullptr;
}

const StratumAmounts* stratum_amounts(std::string_view key) {
  for (const auto& s : COMPONENTE_I_POR_ESTRATO) {
    if (s.key == key) return &s;
  }
  return nullptr;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The tolerance is just under half a cent: 18000.00 against 18000.003 is unchanged, against
// 18000.01 it is edited. The save path uses the same 0.004, and the two have to stay equal.
bool edited(double in_use, double official) { return std::fabs(in_use - official) > 0.004; }

// An amount that does not read as a number counts as 0.
double amount_of(const Json& value) { return finance_number(value).value_or(0.0); }

// Override rows of the client; rows under the plain form (where operators
// write) come last, so they win over rows under the underscore form.
db::Rows override_rows(const Json& base, const std::string& extra_where, const db::Params& extra) {
  const std::string suffix = underscore_form(base);
  // The two base forms take $1 and $2, so placeholders in extra_where start at $3. That text is
  // joined into the SQL as it stands and must be a fixed fragment, with its values passed in
  // extra.
  db::Params params{suffix, without_leading_underscores(suffix)};
  params.insert(params.end(), extra.begin(), extra.end());
  return db::fetch_all(
      "SELECT profile_key, conceito, valor FROM public.orvalis_360_valor_referencia"
      " WHERE (base = $1 OR base = $2)" +
          extra_where + " ORDER BY (base = $2) ASC",
      params);
}

Json concept_entry(double in_use, double official) {
  return Json{{"valor", money_round(in_use)}, {"oficial", money_round(official)}, {"editado", edited(in_use, official)}};
}

// Reads a typed amount: spaces and "R$" removed; with a comma present the
// points are thousands and the comma the decimal point.
std::optional<double> typed_amount(std::string text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') continue;
    if (text.compare(i, 2, "R$") == 0) {
      // Together with the loop's own step this skips both characters of "R$".
      ++i;
      continue;
    }
    out += text[i];
  }
  // "R$ 1.234,56" arrives here as "1.234,56" and becomes "1234.56". Without a comma the points are
  // left alone, so "1234.56" stays as it is.
  if (out.find(',') != std::string::npos) {
    std::string swapped;
    for (char c : out) {
      if (c == '.') continue;
      swapped += c == ',' ? '.' : c;
    }
    out = swapped;
  }
  return finance_number(Json(out));
}

void remove_override(const std::string& plain, const std::string& key, const std::string& conceito_key) {
  db::execute(
      "DELETE FROM public.orvalis_360_valor_referencia WHERE base = $1 AND profile_key = $2 AND conceito = $3",
      {plain, key, conceito_key});
}

}  // namespace

double componente_i_oficial(std::string_view profile_key, int estrato) {
  if (const double* fixed = fixed_amount(profile_key)) return *fixed;
  const StratumAmounts* by = stratum_amounts(profile_key);
  // The range test protects the index below. "eap_30" in stratum 3 reads element 2, which is
  // 8400.00, while stratum 0 gives 0.
  if (estrato < 1 || estrato > 4 || !by) return 0.0;
  return by->by_stratum[static_cast<std::size_t>(estrato - 1)];
}

std::string_view componente_i_pendente(std::string_view profile_key) {
  for (const auto& [key, text] : COMPONENTE_I_PENDENTE) {
    if (key == profile_key) return text;
  }
  return "";
}

// Goes through every profile of the value tables, including those without a Component I, which are
// told apart by aplicavel. The amounts are returned even when disponivel is false, because the
// fixed ones do not need a stratum.
Json finance_componente_i(const Json& base, const Json& co_ibge) {
  const Json resolved = finance_estrato_resolvido(base, co_ibge);
  const int estrato = resolved["estrato"].get<int>();
  std::map<std::string, double> overrides;
  try {
    for (const auto& row : override_rows(base, " AND conceito = $3", {std::string(CONCEITO_COMPONENTE_I)})) {
      // A later row overwrites an earlier one with the same key, so the precedence between base
      // forms rests on the ORDER BY of override_rows.
      overrides[common::to_text(row["profile_key"])] = amount_of(row["valor"]);
    }
  } catch (const std::exception&) {
    // Rows read before the failure are discarded too, so the answer never mixes some overrides
    // with official amounts.
    overrides.clear();
  }
  Json valores = Json::object();
  for (const auto& profile : FINANCE_COMPONENT_VALUES()) {
    const double official = componente_i_oficial(profile.key, estrato);
    const auto it = overrides.find(profile.key);
    // Presence in the map decides, not the amount: a stored 0 replaces an official 18000.00 and is
    // marked as edited.
    const double in_use = it != overrides.end() ? it->second : official;
    const std::string_view pending = componente_i_pendente(profile.key);
    std::string_view fonte = pending;
    if (pending.empty()) {
      // The order of the tests matters. "esb_i_comum" and "ecr_i" are in the fixed table as well,
      // so their prefixes must be tested before fixed_amount, which then only matches the eMulti
      // profiles.
      fonte = starts_with(profile.key, "esb_")   ? FONTE_COMPONENTE_I_ESB
              : starts_with(profile.key, "ecr_") ? FONTE_COMPONENTE_I_ECR
              : fixed_amount(profile.key)        ? FONTE_COMPONENTE_I_EMULTI
                                                 : FONTE_COMPONENTE_I_ESF;
    }
    // pendente turns false once the operator has entered an amount other than 0, although fonte
    // keeps the pending text. A stratum profile stays applicable without a resolved stratum, with
    // an official amount of 0.
    valores[profile.key] = Json{
        {"valor", money_round(in_use)},
        {"oficial", money_round(official)},
        {"editado", edited(in_use, official)},
        {"aplicavel", fixed_amount(profile.key) || stratum_amounts(profile.key) || !pending.empty()},
        {"pendente", !pending.empty() && in_use == 0.0},
        {"fonte", std::string(fonte)},
    };
  }
  return Json{{"disponivel", estrato != 0},
              {"estrato", estrato},
              {"origem", resolved["origem"]},
              {"estrato_oficial", resolved["oficial"]},
              {"municipio", resolved["municipio"]},
              {"uf", resolved["uf"]},
              {"ied_instalada", ied_table_installed()},
              {"aviso", stratum_notice(resolved)},
              {"valores", valores}};
}

// Builds one entry per profile for the vigência that applies to the competência. Overrides carry
// no month, so the same one is laid over whichever vigência was picked.
Json finance_reference_values(const Json& base, const Json& competencia) {
  std::map<std::pair<std::string, std::string>, double> overrides;
  try {
    for (const auto& row : override_rows(base, "", {})) {
      const std::string key = common::strip(common::to_text(row["profile_key"]));
      const std::string conceito_key = common::strip(common::to_text(row["conceito"]));
      // The query takes the rows of all concepts, so unknown profiles and concepts outside
      // CONCEITOS_REFERENCIA are left out here.
      if (!finance_profile(key)) continue;
      bool quality = false;
      for (auto c : CONCEITOS_REFERENCIA) quality = quality || c == conceito_key;
      if (quality) overrides[{key, conceito_key}] = amount_of(row["valor"]);
    }
  } catch (const std::exception&) {
    overrides.clear();
  }
  const VigenciaRecord& vigencia = finance_qualidade_vigente(competencia);
  Json table = Json::object();
  for (const auto& profile : FINANCE_COMPONENT_VALUES()) {
    // True when the profile starts later than the vigência in use. The dates are compared directly
    // with <, so both must be written in the same form, one that sorts by date.
    const bool sem_vigencia = !profile.desde.empty() && vigencia.desde < profile.desde;
    const std::string substituto = sem_vigencia ? profile.antes : std::string();
    ConceptAmounts official{};
    // There are three cases: a profile in force uses its own amounts, one not yet in force uses
    // those of the profile named in antes, and one with no such predecessor gets zeros.
    const bool zeroed = sem_vigencia && substituto.empty();
    if (!zeroed) {
      const std::string& source = sem_vigencia ? substituto : profile.key;
      const ConceptAmounts* listed = vigencia.values_for(source);
      // A vigência that does not list the profile falls back to the amounts in the profile's
      // record. The result of finance_profile is used without a null test, so a filled antes must
      // name an existing profile.
      official = listed ? *listed : finance_profile(source)->values;
    }
    Json values = Json::object();
    for (std::size_t i = 0; i < CONCEITOS_REFERENCIA.size(); ++i) {
      const std::string conceito_key(CONCEITOS_REFERENCIA[i]);
      double in_use = official[i];
      // A zeroed profile ignores its overrides. Otherwise they are looked up under the profile's
      // own key, even when the official amounts come from the substitute.
      if (zeroed) {
        in_use = 0.0;
      } else if (const auto it = overrides.find({profile.key, conceito_key}); it != overrides.end()) {
        in_use = it->second;
      }
      values[conceito_key] = concept_entry(in_use, official[i]);
    }
    table[profile.key] = Json{{"label", profile.label},
                              {"component_ii", profile.component_ii},
                              {"values", values},
                              {"fonte", vigencia.fonte},
                              {"vigencia_desde", vigencia.desde},
                              {"sem_vigencia", sem_vigencia},
                              {"substituto", substituto}};
  }
  return table;
}

Json finance_values_for(const Json& base, const Json& competencia) {
  // The table needs a named variable, because items() refers into it during the loop. Its amounts
  // are already rounded and include the overrides.
  const Json table = finance_reference_values(base, competencia);
  Json out = Json::object();
  for (const auto& [key, entry] : table.items()) {
    Json amounts = Json::object();
    for (const auto& [conceito_key, value] : entry["values"].items()) amounts[conceito_key] = value["valor"];
    out[key] = amounts;
  }
  return out;
}

// All checks come before the first write, so a refused amount leaves the stored override as it
// was.
Json finance_save_reference_value(const Json& base, const Json& profile_key, const Json& conceito, const Json& valor,
                                  const Json& usuario) {
  const std::string plain = plain_form(base.is_null() ? Json("") : base);
  const std::string key = common::strip(common::to_text(profile_key));
  const std::string conceito_key = common::strip(common::to_text(conceito));
  if (plain.empty()) throw common::InvalidValue("Base não informada.");
  const ProfileRecord* profile = finance_profile(key);
  if (!profile) throw common::InvalidValue("Modalidade inválida.");
  const auto quality = concept_amount(profile->values, conceito_key);
  if (!quality && conceito_key != CONCEITO_COMPONENTE_I) throw common::InvalidValue("Conceito inválido.");

  double official = 0.0;
  if (quality) {
    official = *quality;
  } else {
    const Json summary = finance_componente_i(base, nullptr);
    official = summary["valores"].contains(key) ? amount_of(summary["valores"][key]["oficial"]) : 0.0;
  }
  const Json unchanged{{"valor", money_round(official)}, {"oficial", money_round(official)}, {"editado", false}};

  const std::string text = common::strip(common::to_text(valor));
  if (text.empty()) {
    remove_override(plain, key, conceito_key);
    return unchanged;
  }
  const auto number = typed_amount(text);
  if (!number) throw common::InvalidValue("Valor inválido.");
  // Both limits are themselves accepted: 0 and 1000000 pass.
  if (*number < 0) throw common::InvalidValue("O valor não pode ser negativo.");
  if (*number > 1000000) throw common::InvalidValue("Valor acima do limite aceito.");
  // With an official amount of 4014.00, typing "4.014,00" removes the override instead of storing
  // a copy, while "4.014,01" goes on to be stored.
  if (std::fabs(*number - official) <= 0.004) {
    remove_override(plain, key, conceito_key);
    return unchanged;
  }
  // The conflict clause needs a unique constraint on base, profile_key and conceito; with it, a
  // second save updates the row. The amount is sent as rounded text and cast to numeric by the
  // database.
  db::execute(
      "INSERT INTO public.orvalis_360_valor_referencia (base, profile_key, conceito, valor, definido_por, updated_at)"
      " VALUES ($1, $2, $3, $4::numeric, $5, NOW())"
      " ON CONFLICT (base, profile_key, conceito) DO UPDATE SET valor = EXCLUDED.valor,"
      " definido_por = EXCLUDED.definido_por, updated_at = NOW()",
      {plain, key, conceito_key, *money_round_text(*number), common::to_text(usuario)});
  return Json{{"valor", money_round(*number)}, {"oficial", money_round(official)}, {"editado", true}};
}

}  // namespace quorvel::funding
