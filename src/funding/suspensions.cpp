/*
 * Keeps the suspensions of teams, one per team and month, each pointing by code to a fixed
 * catalogue of hypotheses that supplies its percentage and wording. Reading gathers a client's
 * rows into an object keyed by team and then by month. Saving checks its input first, then writes
 * or deletes the row and marks the overall payloads of that quadrimestre stale in the same
 * transaction, so that cached figures do not outlive the change. A failed read answers an empty
 * object, while a refused save throws.
 */
#include "funding/suspensions.hpp"

#include <exception>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "funding/base_forms.hpp"
#include "funding/money.hpp"

namespace quorvel::funding {

namespace {

std::string without_dashes(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '-') out += c;
  }
  return out;
}

// An empty text passes, so callers check the length themselves.
bool all_digits(const std::string& text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Marks every overall payload of the quadrimestre (both base forms) stale; a
// payload that is not a record is never current and is left as stored.
void mark_stale(db::Cursor& cur, const std::string& plain, const std::string& competencia) {
  // jsonb_set raises an error on a scalar payload, so without the type test one such row would
  // make the whole save fail. The version is set to 0 even when the key was absent.
  cur.execute(
      "UPDATE public.orvalis_360_geral_cache"
      " SET payload = jsonb_set(payload, '{regra_versao}', '0'::jsonb, true), updated_at = NOW()"
      " WHERE (base = $1 OR base = $2) AND quadrimestre = $3 AND jsonb_typeof(payload) = 'object'",
      {plain, "_" + plain, suspensao_quadrimestre(competencia)});
}

}  // namespace

// Built once on the first call and constant afterwards, so the pointers handed out by
// SUSPENSAO_POR_CODIGO stay valid. Stored rows refer to these entries by code: renaming or
// dropping one leaves its old rows with an empty `motivo` and `tipo`. A changed percentage reaches
// only rows saved afterwards or stored without one.
const std::vector<SuspensaoHipotese>& SUSPENSAO_HIPOTESES() {
  static const std::vector<SuspensaoHipotese> catalogue = {
      {"prop_25_aux_acs", 25, "proporcional", {"esf_40"},
       "Ausência por 2 competências do SCNES consecutivas de apenas um destes profissionais da equipe mínima da eSF: "
       "auxiliar/técnico de enfermagem; ou ACS."},
      {"prop_50_med_enf", 50, "proporcional", {"esf_40", "eap_30", "eap_20"},
       "Ausência por 2 competências do SCNES consecutivas de apenas um destes profissionais da equipe mínima da eSF "
       "ou eAP: médico ou enfermeiro."},
      {"prop_50_aux_e_acs", 50, "proporcional", {"esf_40"},
       "Ausência simultânea, por 2 competências do SCNES consecutivas, de auxiliar/técnico de enfermagem E agente "
       "comunitário de saúde (eSF)."},
      {"prop_75_duplas", 75, "proporcional", {"esf_40"},
       "Ausência simultânea, por 2 competências do SCNES consecutivas, de médico e ACS; ou médico e auxiliar/técnico "
       "de enfermagem; ou enfermeiro e ACS; ou enfermeiro e auxiliar/técnico de enfermagem (eSF)."},
      {"total_sisab", 100, "total", {"esf_40", "eap_30", "eap_20"},
       "3 competências consecutivas sem envio de informação de produção ao Sisab."},
      {"total_duplicidade", 100, "total", {"esf_40"},
       "2 competências do SCNES consecutivas com duplicidade de profissional da eSF."},
      {"total_imediata", 100, "total", {"esf_40", "eap_30", "eap_20"},
       "Imediata: ausência simultânea de três categorias da equipe mínima da eSF; ou de médico e enfermeiro "
       "(eSF/eAP); ou ausência de cadastro ativo no SCNES; ou suspensão por órgãos de controle (art. 12-N)."},
  };
  return catalogue;
}

const SuspensaoHipotese* SUSPENSAO_POR_CODIGO(const std::string& codigo) {
  for (const auto& h : SUSPENSAO_HIPOTESES()) {
    if (h.codigo == codigo) return &h;
  }
  return nullptr;
}

std::string suspensao_quadrimestre(const std::string& competencia) {
  const std::string digits = without_dashes(competencia);
  // Zero doubles as the failure mark, so a text that is too short or not numeric meets the same
  // refusal as month 13.
  int month = 0;
  if (digits.size() >= 6 && all_digits(digits.substr(0, 6))) month = std::stoi(digits.substr(4, 2));
  if (month < 1 || month > 12) throw common::InvalidValue("Competência inválida.");
  // Integer division groups the months in fours: for 2025-05, (5 - 1) / 4 + 1 gives 2, hence
  // Q2.2025, and month 12 gives Q3.2025.
  return "Q" + std::to_string((month - 1) / 4 + 1) + "." + std::to_string(std::stoi(digits.substr(0, 4)));
}

Json finance_suspensoes(const Json& base) {
  db::Rows rows;
  try {
    const std::string suffix = underscore_form(base);
    // Rows under the plain form (where operators write) come last and win.
    rows = db::fetch_all(
        "SELECT nu_ine, competencia, codigo, percentual FROM public.orvalis_360_suspensao"
        " WHERE base = $1 OR base = $2 ORDER BY (base = $2) ASC",
        {suffix, without_leading_underscores(suffix)});
  } catch (const std::exception&) {
    // An unusable base or a failed query reads the same as a client without suspensions.
    return Json::object();
  }
  Json out = Json::object();
  for (const auto& row : rows) {
    const std::string ine = common::strip(common::to_text(row["nu_ine"]));
    const std::string competencia = common::strip(common::to_text(row["competencia"]));
    const std::string codigo = common::strip(common::to_text(row["codigo"]));
    if (ine.empty() || competencia.empty()) continue;
    const SuspensaoHipotese* h = codigo.empty() ? nullptr : SUSPENSAO_POR_CODIGO(codigo);
    double percentual = finance_number(row["percentual"]).value_or(0.0);
    // A percentage stored in the row wins over the catalogue, which only fills in for a missing or
    // zero one. With an unknown code the stored number is kept as it is.
    if (percentual == 0.0 && h) percentual = h->percentual;
    // Assigning to the same team and month replaces the earlier row, which is what lets the last
    // row in the query's order win.
    out[ine][competencia] = Json{{"codigo", codigo},
                                 {"percentual", percentual},
                                 {"motivo", h ? h->motivo : std::string()},
                                 {"tipo", h ? h->tipo : std::string()}};
  }
  return out;
}

Json finance_save_suspensao(const Json& base, const Json& nu_ine, const Json& competencia, const Json& codigo,
                            const Json& usuario) {
  const std::string plain = plain_form(base);
  const std::string ine = common::strip(common::to_text(nu_ine));
  std::string month;
  for (char c : common::to_text(competencia)) {
    if ((c >= '0' && c <= '9') || c == '-') month += c;
  }
  // Seven characters hold a year, a dash and a month, so 2025-03-15 is cut to 2025-03 and the day
  // is dropped.
  month = month.substr(0, 7);
  if (plain.empty() || ine.empty() || month.empty())
    throw common::InvalidValue("Base, equipe ou competência não informada.");
  const std::string digits = without_dashes(month);
  if (digits.size() != 6 || !all_digits(digits)) throw common::InvalidValue("Competência inválida.");
  // Called only for its exception: a month such as 2025-13 has six digits and passes the test
  // above, but is refused here before the database is touched.
  suspensao_quadrimestre(month);
  const std::string code = common::strip(common::to_text(codigo));
  const SuspensaoHipotese* h = code.empty() ? nullptr : SUSPENSAO_POR_CODIGO(code);
  // Past this check a null `h` can only mean an empty code, which the steps below take as a
  // request to remove the suspension.
  if (!code.empty() && !h) throw common::InvalidValue("Hipótese de suspensão inválida.");

  // The write and the stale mark go together, under the lock the rebuild of
  // the overall payload also takes, so a rebuild running meanwhile either
  // sees this suspension or is marked stale after it.
  db::cursor(true, [&](db::Cursor& cur) {
    // The lock is tied to the transaction and is released when it commits or rolls back, so it has
    // to come before both writes to cover them.
    cur.execute("SELECT pg_advisory_xact_lock($1, $2)", {SUSPENSAO_LOCK_CLASS, client_lock_key(plain)});
    if (!h) {
      cur.execute("DELETE FROM public.orvalis_360_suspensao WHERE base = $1 AND nu_ine = $2 AND competencia = $3",
                  {plain, ine, month});
    } else {
      cur.execute(
          "INSERT INTO public.orvalis_360_suspensao (base, nu_ine, competencia, codigo, percentual, definido_por,"
          " updated_at) VALUES ($1, $2, $3, $4, $5::numeric, $6, NOW())"
          " ON CONFLICT (base, nu_ine, competencia) DO UPDATE SET codigo = EXCLUDED.codigo,"
          " percentual = EXCLUDED.percentual, definido_por = EXCLUDED.definido_por, updated_at = NOW()",
          {plain, ine, month, code, std::to_string(h->percentual), common::to_text(usuario)});
    }
    // A removal marks the payloads too, since they may have been calculated with the suspension
    // still in place.
    mark_stale(cur, plain, month);
  });
  // The answer is the same whether or not a row existed to delete.
  if (!h) return Json{{"removida", true}};
  return Json{{"codigo", h->codigo}, {"percentual", h->percentual}, {"motivo", h->motivo}};
}

}  // namespace quorvel::funding
