/*
 * Keeps, per integration, lists of the units and professionals that appointment and survey
 * messages may be sent for, and decides from them whether a message may go out. The list, save and
 * delete functions clean their input and then share list_rows, save_row and delete_row, with one
 * table behind each list. The checks count the active rules and the matching ones in a single
 * query and leave the verdict to decide, where an empty list means no restriction.
 * _assert_task_rules_still_allow repeats those checks for a queued task, using the _rule_ values
 * in its template parameters, so list changes made after queueing still count. No state is held
 * here between calls; it lives in the tables.
 */
#include "messaging/rules/send_lists.hpp"

#include <algorithm>
#include <cctype>
#include <set>
#include <stdexcept>
#include <vector>

#include "common/user_error.hpp"
#include "db/db.hpp"
#include "messaging/rules/status_rules.hpp"
#include "messaging/runtime/cloud_api.hpp"
#include "messaging/runtime/event_log.hpp"
#include "messaging/runtime/runtime.hpp"
#include "messaging/runtime/values.hpp"
#include "public_portal/identity.hpp"

namespace quorvel::messaging {

namespace {

using json = nlohmann::ordered_json;

std::string lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // of accented UTF-8 text give where char is signed.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A stored rule may cover one source or both. The checks spell the both case as the literal
// 'ambos' in their SQL, so the constant accepted here has to stay equal to that text.
bool rule_source(const std::string& s) {
  return s == AGENDA_STATUS_SOURCE_ESUS || s == AGENDA_STATUS_SOURCE_SISREG || s == AGENDA_RULE_SOURCE_BOTH;
}

// Narrower than rule_source: a message comes from one concrete source, so the both value is not
// accepted when checking.
bool check_source(const std::string& s) { return s == AGENDA_STATUS_SOURCE_ESUS || s == AGENDA_STATUS_SOURCE_SISREG; }

// The first `n` code points of UTF-8 text.
std::string cut_code_points(const std::string& s, size_t n) {
  size_t count = 0, i = 0;
  while (i < s.size() && count < n) {
    unsigned char c = s[i];
    // The lead byte gives the length of the sequence: 0xC3 >> 5 is 6, so "é" (C3 A9) advances two
    // bytes and counts once. A byte that is no valid lead advances by one, so the loop always
    // moves on.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // Clamped because a sequence truncated at the end of the text would otherwise push i past the
    // size.
    i = std::min(s.size(), i + len);
    ++count;
  }
  return s.substr(0, i);
}

// The non-empty digit forms of the documents, distinct and ascending.
json documents_of(const json& cns, const json& cpf) {
  // The set drops a number that arrives in both fields. With no digits in either the result is [],
  // which matches no row in the ANY() test.
  std::set<std::string> docs;
  for (const auto* v : {&cns, &cpf}) {
    const std::string d = _only_digits(*v);
    if (!d.empty()) docs.insert(d);
  }
  json out = json::array();
  for (const auto& d : docs) out.push_back(d);
  return out;
}

// Yields a name key only if the normalized name has at least two words, the same condition
// _nome_profissional_valido sets for stored names. A lone first name gives [], so it can neither
// match a rule nor count as a key.
json names_of(const json& nome) {
  const std::string n = public_portal::normalizar_nome(nome);
  json out = json::array();
  if (n.find(' ') != std::string::npos) out.push_back(n);
  return out;
}

// Turns the two counts into the verdict. No active rules: allowed, even without a key. Otherwise
// the message needs a key and at least one matching rule: total 3 and matched 1 passes, total 3
// and matched 0 is refused, and total 3 with has_key false is refused whatever matched says. The
// query must name its columns total and matched.
bool decide(const std::optional<db::Row>& row, bool has_key) {
  // Accepts a count delivered as a number or as text; an absent row or any other type reads as 0.
  auto number = [&](const char* k) -> long long {
    if (!row) return 0;
    const auto& v = (*row)[k];
    if (v.is_number()) return v.get<long long>();
    if (v.is_string()) return std::atoll(v.get<std::string>().c_str());
    return 0;
  };
  const long long total = number("total"), matched = number("matched");
  if (total == 0) return true;
  return has_key && matched > 0;
}

// Used by both the SELECT and the RETURNING clauses, so a saved row comes back in the same shape
// as a listed one. Adding a column here changes both.
const char* const kUnitColumns =
    "id, integration_name, source_type, nu_cnes, unit_name, active, site_link_token, custom_message, "
    "to_char(updated_at, 'DD/MM/YYYY HH24:MI') AS updated_at_br";
// nome_normalizado is left out: it serves the name match in the checks and is not handed back to
// callers.
const char* const kProfessionalColumns =
    "id, integration_name, source_type, documento, tipo_documento, professional_name, active, "
    "to_char(updated_at, 'DD/MM/YYYY HH24:MI') AS updated_at_br";

// Takes the rows by value so that each can be moved into the array instead of copied.
json rows_array(db::Rows rows) {
  json out = json::array();
  for (auto& r : rows) out.push_back(std::move(r));
  return out;
}

// The ANY() form of a JSON array parameter.
constexpr const char* kTextArray = "ARRAY(SELECT jsonb_array_elements_text($%d::jsonb))";

// Lets a whole list travel as one JSON text parameter: text_array(3) reads $3, and '["a","b"]'
// becomes a two-element text array. Only the placeholder number enters the SQL, never the values.
// The buffer must stay large enough for the format, since snprintf would cut it silently.
std::string text_array(int n) {
  char buf[96];
  std::snprintf(buf, sizeof buf, kTextArray, n);
  return buf;
}

// Insert-or-update of a rule row: an edit by id (refused with
// `edit_refusal` when no row of the integration has it) or an upsert by the
// table's natural key.
json save_row(long long id, const std::string& update_sql, const db::Params& update_params,
              const std::string& insert_sql, const db::Params& insert_params, const char* edit_refusal) {
  // Filled inside the callback and returned after the cursor call ends; it stays an empty object
  // if the insert returns no row.
  json saved = json::object();
  db::cursor(true, [&](db::Cursor& cur) {
    // The id alone picks the path: a positive one edits that row, zero or less upserts. Each
    // statement has its own parameter list, whose order must follow its own $n numbering.
    if (id > 0) {
      cur.execute(update_sql, update_params);
      auto row = cur.fetchone();
      // The UPDATE filters on id and integration together, so an id belonging to another
      // integration also finds no row and ends in this refusal.
      if (!row) throw common::UserError(edit_refusal);
      saved = *row;
    } else {
      cur.execute(insert_sql, insert_params);
      if (auto row = cur.fetchone()) saved = *row;
    }
  });
  return saved;
}

// The statement must take the integration as its single parameter, $1. A blank integration gives
// an empty array without running the query.
json list_rows(const std::string& integration_name, const std::string& sql) {
  runtime().ensure_database();
  const std::string integration = _safe(json(integration_name));
  if (integration.empty()) return json::array();
  return rows_array(db::fetch_all(sql, {integration}));
}

// The table name is concatenated into the SQL because identifiers cannot be bound as parameters,
// so callers must pass a fixed literal, never input. The integration in the WHERE clause keeps one
// client from deleting another's rule. An id that matches no row raises no error.
void delete_row(const char* table, const std::string& integration_name, const json& rule_id, const char* refusal) {
  runtime().ensure_database();
  const std::string integration = _safe(json(integration_name));
  const long long id = _rule_id_value(rule_id);
  if (integration.empty() || id <= 0) throw common::UserError(refusal);
  db::execute(std::string("DELETE FROM ") + table + " WHERE id = $1 AND integration_name = $2",
              {static_cast<std::int64_t>(id), integration});
}

const char* const kSurveyUnitColumns =
    "id, integration_name, nu_cnes, unit_name, active, to_char(updated_at, 'DD/MM/YYYY HH24:MI') AS updated_at_br";
const char* const kSurveyProfessionalColumns =
    "id, integration_name, documento, tipo_documento, professional_name, active, "
    "to_char(updated_at, 'DD/MM/YYYY HH24:MI') AS updated_at_br";

}  // namespace

// Judges by length alone, without verifying check digits: 11 digits is a CPF, 15 a CNS, and any
// other length returns "", which the save functions turn into a refusal. Expects text already
// reduced to digits.
std::string _documento_tipo(const std::string& digitos) {
  if (digitos.size() == 11) return "cpf";
  if (digitos.size() == 15) return "cns";
  return "";
}

// Returns the display name and the normalized one used for matching. Throws when the normalized
// name has no space, since a single word would match too many people.
std::pair<std::string, std::string> _nome_profissional_valido(const json& nome) {
  const std::string texto = _meta_template_text(nome);
  const std::string normalizado = public_portal::normalizar_nome(json(texto));
  if (normalizado.find(' ') == std::string::npos)
    throw common::UserError("Informe o nome completo do profissional.");
  // Only the display name is cut to 240 code points; the normalized form comes from the whole
  // text. Cutting by code point keeps an accented letter from being split into invalid UTF-8.
  return {cut_code_points(texto, 240), normalizado};
}

// ---- Appointment unit list --------------------------------------------------

json agenda_unit_rules(const std::string& integration_name) {
  return list_rows(integration_name, std::string("SELECT ") + kUnitColumns +
                                         " FROM public.wpp_agenda_unit_rules WHERE integration_name = $1 AND active "
                                         "ORDER BY source_type, unit_name, nu_cnes, id");
}

json save_agenda_unit_rule(const UnitRuleSave& s) {
  runtime().ensure_database();
  const std::string integration = _safe(json(s.integration_name));
  if (integration.empty()) throw common::UserError("Cliente nao identificado para salvar a unidade.");
  const std::string source = lower(_safe(json(s.source_type)));
  if (!rule_source(source)) throw common::UserError("Fonte invalida para a unidade.");
  const std::string cnes = _only_digits(s.nu_cnes);
  if (cnes.empty()) throw common::UserError("Informe o numero CNES da unidade.");
  const std::string name = _safe(s.unit_name);
  // Whether this is an edit or an upsert is settled later, in save_row.
  const long long id = _rule_id_value(s.rule_id);
  // Null means "leave the stored value alone", which differs from an empty value that overwrites
  // it. The two flags carry that difference into the CASE expressions, so a caller that does not
  // send these fields does not erase them.
  const bool write_token = !s.site_link_token.is_null(), write_message = !s.custom_message.is_null();
  const std::string token = write_token ? _site_link_token(s.site_link_token) : "";
  const std::string message = write_message ? _meta_template_text(s.custom_message, 120) : "";
  // In the INSERT, the flags $5 and $7 act only in the conflict branch: a new row stores "" for a
  // field that was not sent, while an existing row keeps its value. The bare table name in those
  // branches means the stored row and EXCLUDED the proposed one. ON CONFLICT needs a unique index
  // on exactly these three columns.
  return save_row(
      id,
      std::string("UPDATE public.wpp_agenda_unit_rules SET source_type = $3, nu_cnes = $4, unit_name = $5, "
                  "active = $6, site_link_token = CASE WHEN $7 THEN $8 ELSE site_link_token END, "
                  "custom_message = CASE WHEN $9 THEN $10 ELSE custom_message END, "
                  "updated_at = CURRENT_TIMESTAMP WHERE id = $1 AND integration_name = $2 RETURNING ") +
          kUnitColumns,
      {static_cast<std::int64_t>(id), integration, source, cnes, name, s.active, write_token, token, write_message,
       message},
      std::string("INSERT INTO public.wpp_agenda_unit_rules (integration_name, source_type, nu_cnes, unit_name, "
                  "site_link_token, custom_message, active, updated_at) "
                  "VALUES ($1, $2, $3, $4, $6, $8, $9, CURRENT_TIMESTAMP) "
                  "ON CONFLICT (integration_name, source_type, nu_cnes) DO UPDATE SET "
                  "unit_name = EXCLUDED.unit_name, active = EXCLUDED.active, "
                  "site_link_token = CASE WHEN $5 THEN EXCLUDED.site_link_token "
                  "ELSE public.wpp_agenda_unit_rules.site_link_token END, "
                  "custom_message = CASE WHEN $7 THEN EXCLUDED.custom_message "
                  "ELSE public.wpp_agenda_unit_rules.custom_message END, "
                  "updated_at = CURRENT_TIMESTAMP RETURNING ") +
          kUnitColumns,
      {integration, source, cnes, name, write_token, token, write_message, message, s.active},
      "Unidade invalida para edicao.");
}

// Removing the last active rule that applies to a source lifts the restriction there, because
// decide allows everything when the total is 0.
void delete_agenda_unit_rule(const std::string& integration_name, const json& rule_id) {
  delete_row("public.wpp_agenda_unit_rules", integration_name, rule_id, "Unidade invalida.");
}

// ---- Appointment professional list -----------------------------------------

json agenda_professional_rules(const std::string& integration_name) {
  return list_rows(integration_name, std::string("SELECT ") + kProfessionalColumns +
                                         " FROM public.wpp_agenda_professional_rules WHERE integration_name = $1 "
                                         "AND active ORDER BY source_type, professional_name, documento, id");
}

// The document is the natural key, so saving the same number again for the same source updates the
// name and active flag instead of adding a row.
json save_agenda_professional_rule(const ProfessionalRuleSave& s) {
  runtime().ensure_database();
  const std::string integration = _safe(json(s.integration_name));
  if (integration.empty()) throw common::UserError("Cliente nao identificado para salvar o profissional.");
  const std::string source = lower(_safe(json(s.source_type)));
  if (!rule_source(source)) throw common::UserError("Fonte invalida para o profissional.");
  const std::string digits = _only_digits(s.documento);
  const std::string tipo = _documento_tipo(digits);
  // Runs before the name check, so when both are wrong the user sees the document error.
  if (tipo.empty()) throw common::UserError("Informe um CNS (15 digitos) ou CPF (11 digitos) valido.");
  const auto [name, normalized] = _nome_profissional_valido(s.professional_name);
  const long long id = _rule_id_value(s.rule_id);
  return save_row(
      id,
      std::string("UPDATE public.wpp_agenda_professional_rules SET source_type = $3, documento = $4, "
                  "tipo_documento = $5, professional_name = $6, nome_normalizado = $7, active = $8, "
                  "updated_at = CURRENT_TIMESTAMP WHERE id = $1 AND integration_name = $2 RETURNING ") +
          kProfessionalColumns,
      {static_cast<std::int64_t>(id), integration, source, digits, tipo, name, normalized, s.active},
      std::string("INSERT INTO public.wpp_agenda_professional_rules (integration_name, source_type, documento, "
                  "tipo_documento, professional_name, nome_normalizado, active, updated_at) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7, CURRENT_TIMESTAMP) "
                  "ON CONFLICT (integration_name, source_type, documento) DO UPDATE SET "
                  "tipo_documento = EXCLUDED.tipo_documento, professional_name = EXCLUDED.professional_name, "
                  "nome_normalizado = EXCLUDED.nome_normalizado, active = EXCLUDED.active, "
                  "updated_at = CURRENT_TIMESTAMP RETURNING ") +
          kProfessionalColumns,
      {integration, source, digits, tipo, name, normalized, s.active}, "Profissional invalido para edicao.");
}

void delete_agenda_professional_rule(const std::string& integration_name, const json& rule_id) {
  delete_row("public.wpp_agenda_professional_rules", integration_name, rule_id, "Profissional invalido.");
}

// ---- Survey lists -------------------------------------------------------------

json satisfaction_unit_rules(const std::string& integration_name) {
  return list_rows(integration_name, std::string("SELECT ") + kSurveyUnitColumns +
                                         " FROM public.wpp_satisfaction_unit_rules WHERE integration_name = $1 "
                                         "AND active ORDER BY unit_name, nu_cnes, id");
}

// Survey lists have no source, so the natural key is integration and CNES alone, and one rule
// covers every survey of the integration. Saving a known CNES without an id also brings a
// deactivated rule back when active is true.
json save_satisfaction_unit_rule(const SurveyUnitRuleSave& s) {
  runtime().ensure_database();
  const std::string integration = _safe(json(s.integration_name));
  if (integration.empty()) throw common::UserError("Cliente nao identificado para salvar a unidade.");
  const std::string cnes = _only_digits(s.nu_cnes);
  if (cnes.empty()) throw common::UserError("Informe o numero CNES da unidade.");
  const std::string name = _safe(s.unit_name);
  const long long id = _rule_id_value(s.rule_id);
  return save_row(
      id,
      std::string("UPDATE public.wpp_satisfaction_unit_rules SET nu_cnes = $3, unit_name = $4, active = $5, "
                  "updated_at = CURRENT_TIMESTAMP WHERE id = $1 AND integration_name = $2 RETURNING ") +
          kSurveyUnitColumns,
      {static_cast<std::int64_t>(id), integration, cnes, name, s.active},
      std::string("INSERT INTO public.wpp_satisfaction_unit_rules (integration_name, nu_cnes, unit_name, active, "
                  "updated_at) VALUES ($1, $2, $3, $4, CURRENT_TIMESTAMP) ON CONFLICT (integration_name, nu_cnes) "
                  "DO UPDATE SET unit_name = EXCLUDED.unit_name, active = EXCLUDED.active, "
                  "updated_at = CURRENT_TIMESTAMP RETURNING ") +
          kSurveyUnitColumns,
      {integration, cnes, name, s.active}, "Unidade invalida para edicao.");
}

void delete_satisfaction_unit_rule(const std::string& integration_name, const json& rule_id) {
  delete_row("public.wpp_satisfaction_unit_rules", integration_name, rule_id, "Unidade invalida.");
}

json satisfaction_professional_rules(const std::string& integration_name) {
  return list_rows(integration_name, std::string("SELECT ") + kSurveyProfessionalColumns +
                                         " FROM public.wpp_satisfaction_professional_rules WHERE integration_name = $1 "
                                         "AND active ORDER BY professional_name, documento, id");
}

// Same validation as the appointment version minus the source; tipo_documento is derived from the
// digits, never taken from the caller.
json save_satisfaction_professional_rule(const SurveyProfessionalRuleSave& s) {
  runtime().ensure_database();
  const std::string integration = _safe(json(s.integration_name));
  if (integration.empty()) throw common::UserError("Cliente nao identificado para salvar o profissional.");
  const std::string digits = _only_digits(s.documento);
  const std::string tipo = _documento_tipo(digits);
  if (tipo.empty()) throw common::UserError("Informe um CNS (15 digitos) ou CPF (11 digitos) valido.");
  const auto [name, normalized] = _nome_profissional_valido(s.professional_name);
  const long long id = _rule_id_value(s.rule_id);
  return save_row(
      id,
      std::string("UPDATE public.wpp_satisfaction_professional_rules SET documento = $3, tipo_documento = $4, "
                  "professional_name = $5, nome_normalizado = $6, active = $7, updated_at = CURRENT_TIMESTAMP "
                  "WHERE id = $1 AND integration_name = $2 RETURNING ") +
          kSurveyProfessionalColumns,
      {static_cast<std::int64_t>(id), integration, digits, tipo, name, normalized, s.active},
      std::string("INSERT INTO public.wpp_satisfaction_professional_rules (integration_name, documento, "
                  "tipo_documento, professional_name, nome_normalizado, active, updated_at) "
                  "VALUES ($1, $2, $3, $4, $5, $6, CURRENT_TIMESTAMP) ON CONFLICT (integration_name, documento) "
                  "DO UPDATE SET tipo_documento = EXCLUDED.tipo_documento, "
                  "professional_name = EXCLUDED.professional_name, nome_normalizado = EXCLUDED.nome_normalizado, "
                  "active = EXCLUDED.active, updated_at = CURRENT_TIMESTAMP RETURNING ") +
          kSurveyProfessionalColumns,
      {integration, digits, tipo, name, normalized, s.active}, "Profissional invalido para edicao.");
}

void delete_satisfaction_professional_rule(const std::string& integration_name, const json& rule_id) {
  delete_row("public.wpp_satisfaction_professional_rules", integration_name, rule_id, "Profissional invalido.");
}

// ---- Checks -------------------------------------------------------------------

bool _agenda_unit_allowed(const std::string& integration_name, const json& source_type, const json& nu_cnes) {
  try {
    const std::string integration = _safe(json(integration_name));
    const std::string source = lower(_safe(source_type));
    const std::string cnes = _only_digits(nu_cnes);
    if (integration.empty() || !check_source(source)) return true;
    // Rules marked 'ambos' count for either source, so a single such rule restricts both. COALESCE
    // is needed because SUM over no rows is NULL, not 0.
    auto row = db::fetch_one(
        "SELECT COUNT(*) AS total, COALESCE(SUM(CASE WHEN nu_cnes = $3 THEN 1 ELSE 0 END), 0) AS matched "
        "FROM public.wpp_agenda_unit_rules WHERE integration_name = $1 AND source_type IN ($2, 'ambos') AND active",
        {integration, source, cnes});
    return decide(row, !cnes.empty());
  } catch (const std::exception& e) {
    _log(std::string("Nao foi possivel validar unidade da agenda: ") + e.what());
    return false;
  }
}

// A professional passes on either document or on the full name. If a rule stores a CNS and the
// appointment carries only a CPF, the documents differ but the normalized name can still match.
bool _agenda_professional_allowed(const std::string& integration_name, const json& source_type, const json& cns,
                                  const json& cpf, const json& nome) {
  try {
    const std::string integration = _safe(json(integration_name));
    const std::string source = lower(_safe(source_type));
    if (integration.empty() || !check_source(source)) return true;
    const json docs = documents_of(cns, cpf), names = names_of(nome);
    // The CASE counts a row once even when document and name both match. The <> '' test keeps
    // rules without a normalized name out of the name comparison.
    auto row = db::fetch_one(
        "SELECT COUNT(*) AS total, COALESCE(SUM(CASE WHEN documento = ANY(" + text_array(3) +
            ") THEN 1 WHEN nome_normalizado <> '' AND nome_normalizado = ANY(" + text_array(4) +
            ") THEN 1 ELSE 0 END), 0) AS matched FROM public.wpp_agenda_professional_rules "
            "WHERE integration_name = $1 AND source_type IN ($2, 'ambos') AND active",
        {integration, source, docs.dump(), names.dump()});
    // Without a usable document or a name of two words there is nothing to compare, so an existing
    // list refuses.
    return decide(row, !docs.empty() || !names.empty());
  } catch (const std::exception& e) {
    _log(std::string("Nao foi possivel validar profissional da agenda: ") + e.what());
    return false;
  }
}

// Lets database errors reach the caller, so a failed query can be told apart from a refusal.
// _satisfaction_unit_allowed wraps it for callers that just need yes or no.
bool _satisfaction_unit_check(const std::string& integration_name, const json& nu_cnes) {
  const std::string integration = _safe(json(integration_name));
  if (integration.empty()) return true;
  const std::string cnes = _only_digits(nu_cnes);
  auto row = db::fetch_one(
      "SELECT COUNT(*) AS total, COALESCE(SUM(CASE WHEN nu_cnes = $2 THEN 1 ELSE 0 END), 0) AS matched "
      "FROM public.wpp_satisfaction_unit_rules WHERE integration_name = $1 AND active",
      {integration, cnes});
  return decide(row, !cnes.empty());
}

bool _satisfaction_unit_allowed(const std::string& integration_name, const json& nu_cnes) {
  try {
    return _satisfaction_unit_check(integration_name, nu_cnes);
  } catch (const std::exception& e) {
    // The log line is the only trace that this false came from an error and not from the list.
    _log(std::string("Nao foi possivel validar unidade da pesquisa de satisfacao: ") + e.what());
    return false;
  }
}

// Same matching as the appointment check, without the source filter; the placeholders therefore
// shift down to $2 for documents and $3 for names. Errors propagate here too.
bool _satisfaction_professional_check(const std::string& integration_name, const json& cns, const json& cpf,
                                      const json& nome) {
  const std::string integration = _safe(json(integration_name));
  if (integration.empty()) return true;
  const json docs = documents_of(cns, cpf), names = names_of(nome);
  auto row = db::fetch_one(
      "SELECT COUNT(*) AS total, COALESCE(SUM(CASE WHEN documento = ANY(" + text_array(2) +
          ") THEN 1 WHEN nome_normalizado <> '' AND nome_normalizado = ANY(" + text_array(3) +
          ") THEN 1 ELSE 0 END), 0) AS matched FROM public.wpp_satisfaction_professional_rules "
          "WHERE integration_name = $1 AND active",
      {integration, docs.dump(), names.dump()});
  return decide(row, !docs.empty() || !names.empty());
}

bool _satisfaction_professional_allowed(const std::string& integration_name, const json& cns, const json& cpf,
                                        const json& nome) {
  try {
    return _satisfaction_professional_check(integration_name, cns, cpf, nome);
  } catch (const std::exception& e) {
    _log(std::string("Nao foi possivel validar profissional da pesquisa de satisfacao: ") + e.what());
    return false;
  }
}

// Returns quietly when the task may go and throws std::runtime_error when it may not. A task whose
// _rule_kind is neither "agenda" nor "satisfaction" is not checked at all.
void _assert_task_rules_still_allow(const MessageTask& task) {
  const json params = task.template_params.is_object() ? task.template_params : json::object();
  // A missing parameter becomes null rather than an error; indexing a const object with an absent
  // key would be undefined, hence the contains test.
  auto value = [&](const char* k) { return params.contains(k) ? params[k] : json(); };
  const std::string kind = _safe(value("_rule_kind"));
  // Without an integration the name is empty, and the checks let an empty integration through.
  const std::string name = task.integration ? task.integration->name : "";
  static const char* kUnit = "Envio bloqueado: a unidade saiu da lista de envio depois que a mensagem entrou na fila.";
  static const char* kProfessional =
      "Envio bloqueado: o profissional saiu da lista de envio depois que a mensagem entrou na fila.";
  if (kind == "agenda") {
    const json source(_safe(value("_rule_source")));
    // The _allowed variants return false on a database error as well, so a failed lookup also
    // blocks the send with this text. The unit is tested first, so its message wins when both have
    // left the lists.
    if (!_agenda_unit_allowed(name, source, value("_rule_nu_cnes"))) throw std::runtime_error(kUnit);
    if (!_agenda_professional_allowed(name, source, value("_rule_cns"), value("_rule_cpf"), value("_rule_nome")))
      throw std::runtime_error(kProfessional);
  } else if (kind == "satisfaction") {
    // Survey tasks need no _rule_source, because their lists are not split by source.
    if (!_satisfaction_unit_allowed(name, value("_rule_nu_cnes"))) throw std::runtime_error(kUnit);
    if (!_satisfaction_professional_allowed(name, value("_rule_cns"), value("_rule_cpf"), value("_rule_nome")))
      throw std::runtime_error(kProfessional);
  }
}

}  // namespace quorvel::messaging
