/*
 * Resolves a CPF or CNS to one row of the link table and builds the SQL condition that finds the
 * same person elsewhere. The row returned by fetch_identity is meant to feed identity_predicate,
 * which gathers that person's documents and birth date and binds them as parameters. Conditions
 * and parameter list are built together, so a fragment is valid only with the list it was built
 * on. The only state kept between calls is the hash key used for log lines.
 */
#include "patient/identity.hpp"

#include <algorithm>
#include <set>

#include "config/session_secret.hpp"
#include "db/arrays.hpp"
#include "patient/context_values.hpp"
#include "patient/practice_status.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"

namespace quorvel::patient {

namespace {

// Later steps read the CPF, CNS and birth date columns from the fetched row by name, and the
// ambiguity check reads co_seq_cidadao, so these must stay in the list.
constexpr const char* IDENTITY_COLUMNS =
    "co_seq_cidadao, co_fat_cidadao_pec, no_cidadao, nu_cpf, nu_cns, nu_cpf_cidadao, nu_cns_cidadao, dt_nascimento, "
    "nu_ine, no_equipe, nu_cnes, no_unidade_saude, nu_micro_area, tem_cadastro_individual, cadastro_sem_saida, "
    "vinculado_equipe_valida, fora_area, mudou_territorio, obito, elegivel_indicador, motivo_inelegibilidade";

std::string field_digits(const ordered_json& identity, const char* key) {
  return identity.is_object() && identity.contains(key) ? document_digits(identity[key]) : std::string();
}

std::vector<std::string> of_length(std::initializer_list<std::string> values, std::size_t length) {
  // The set sorts and removes repeats, so a requested CPF that equals the stored one is bound
  // once. Values of another length, empty ones included, are dropped.
  std::set<std::string> kept;
  for (const auto& v : values) {
    if (v.size() == length) kept.insert(v);
  }
  return {kept.begin(), kept.end()};
}

}  // namespace

std::map<std::string, std::string> table_column_types(const std::string& table) {
  std::map<std::string, std::string> types;
  // The catalogue itself rather than information_schema.columns: the same
  // names and udt names, read in a fraction of the time.
  const auto rows = db::fetch_all_alone(
      "SELECT a.attname::text AS column_name, t.typname::text AS udt_name FROM pg_catalog.pg_attribute a "
      "JOIN pg_catalog.pg_class c ON c.oid = a.attrelid JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
      "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
      "WHERE n.nspname = 'public' AND c.relname = $1 AND a.attnum > 0 AND NOT a.attisdropped",
      {table});
  // PostgreSQL names array types with a leading underscore, so a text[] column is reported as
  // "_text"; the beneficiary index code tests for exactly that.
  for (const auto& row : rows) {
    const auto& name = row["column_name"];
    if (!name.is_string() || name.get<std::string>().empty()) continue;
    const auto& type = row["udt_name"];
    types[name.get<std::string>()] = type.is_string() ? type.get<std::string>() : std::string();
  }
  return types;
}

std::string document_hash(const std::string& document) {
  // Computed on the first call and kept for the life of the process. Hashes match between log
  // lines only while the session secret stays the same.
  static const std::string key = digest::sha256("quorvel:pec-indicator-context:log-hash|" + config::session_secret());
  return digest::hmac_sha256_hex(key, document).substr(0, 12);
}

std::optional<ordered_json> fetch_identity(const std::string& table, const std::string& document) {
  std::string filter, primary;
  if (document.size() == 11) {
    // Two column pairs can hold the document. A match in either finds the row, but the sort below
    // prefers the one in primary.
    filter = "(nu_cpf = $1 OR nu_cpf_cidadao = $1)";
    primary = "nu_cpf = $1";
  } else if (document.size() == 15) {
    filter = "(nu_cns = $1 OR nu_cns_cidadao = $1)";
    primary = "nu_cns = $1";
  } else {
    return std::nullopt;
  }
  const auto rows =
      db::fetch_all_alone(std::string("SELECT ") + IDENTITY_COLUMNS + " FROM public." + db::quote_ident(table) +
                              " WHERE " + filter + " ORDER BY CASE WHEN " + primary +
                              " THEN 0 ELSE 1 END, CASE WHEN elegivel_indicador IS TRUE THEN 0 ELSE 1 END, "
                              "co_seq_cidadao DESC NULLS LAST",
                          {document});
  if (rows.empty()) return std::nullopt;
  std::set<std::string> citizens;
  for (const auto& row : rows) {
    const std::string id = trimmed(value_text(row["co_seq_cidadao"]));
    if (!row["co_seq_cidadao"].is_null() && !id.empty()) citizens.insert(id);
  }
  // Several rows of one citizen are fine; two different ids are not, because picking one could
  // show another person's data.
  if (citizens.size() > 1) {
    log::channel("app.pec_indicator_service")
        ->warn("Documento do cidadão no PEC resolveu para mais de uma identidade; consulta bloqueada "
               "(document_hash={}).",
               document_hash(document));
    return std::nullopt;
  }
  return rows.front();
}

IdentityDocuments identity_documents(const ordered_json& identity, const ordered_json& document) {
  const std::string requested = document_digits(document);
  IdentityDocuments out;
  out.cpf = of_length({requested, field_digits(identity, "nu_cpf"), field_digits(identity, "nu_cpf_cidadao")}, 11);
  out.cns = of_length({requested, field_digits(identity, "nu_cns"), field_digits(identity, "nu_cns_cidadao")}, 15);
  return out;
}

std::string text_array(const std::vector<std::string>& values) { return db::text_array_literal(values); }

std::string bind_param(db::Params& params, db::Param value) {
  params.push_back(std::move(value));
  // The size after the append is the placeholder number, since PostgreSQL counts from $1: with two
  // parameters already there, this returns "$3".
  return "$" + std::to_string(params.size());
}

std::string identity_predicate(const ordered_json& identity, const ordered_json& document, db::Params& params) {
  const IdentityDocuments docs = identity_documents(identity, document);
  std::vector<std::string> clauses;
  if (!docs.cpf.empty()) clauses.push_back("nu_cpf_cidadao = ANY(" + bind_param(params, text_array(docs.cpf)) + "::text[])");
  if (!docs.cns.empty()) clauses.push_back("nu_cns_cidadao = ANY(" + bind_param(params, text_array(docs.cns)) + "::text[])");
  // Returned before anything is bound, so params is unchanged. An empty condition here would have
  // let rows of other people through.
  if (clauses.empty()) return "(FALSE)";
  // The parentheses keep the birth date tied to both documents, because AND binds tighter than OR.
  // With both kinds and an empty list, the documents take $1 and $2 and the date $3.
  std::string fragment = "(" + clauses.front();
  if (clauses.size() > 1) fragment += " OR " + clauses.back();
  fragment += ")";
  const auto birth = date_value(identity.is_object() && identity.contains("dt_nascimento") ? identity["dt_nascimento"]
                                                                                          : ordered_json());
  // An unreadable or missing birth date adds no condition, and the documents alone select the
  // rows.
  if (birth) fragment += " AND dt_nascimento = " + bind_param(params, iso_date(*birth)) + "::date";
  return fragment;
}

}  // namespace quorvel::patient
