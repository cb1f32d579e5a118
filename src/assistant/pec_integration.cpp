/*
 * Keeps each client's PEC integration row, finds a client from a public identifier, logs accesses
 * and serves the administrator's settings. Saving reads the current row, chooses between a typed
 * and a stored key, encrypts the choice, writes the row and returns the view that
 * integration_admin_payload builds from a fresh read. Keys pass through the pec_keys functions,
 * and documents through person_document_at_rest before they reach the log. The functions that
 * touch the tables prepare the schema themselves or go through integration_row first, so callers
 * need no set-up step.
 */
#include "assistant/pec_integration.hpp"

#include <spdlog/spdlog.h>

#include "assistant/external_link.hpp"
#include "assistant/pec_keys.hpp"
#include "common/text.hpp"
#include "db/query.hpp"
#include "patient/indicator_context.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"
#include "routing/public_base.hpp"

namespace quorvel::assistant {

namespace {

// A non-object, a missing key and null all read as ""; other values that are not strings come back
// as JSON text, so the number 7 gives "7".
std::string text_of(const Record& record, const char* key) {
  if (!record.is_object() || !record.contains(key) || record[key].is_null()) return "";
  return record[key].is_string() ? record[key].get<std::string>() : record[key].dump();
}

// 0 stands for "no usable id"; the settings functions refuse anything not above it.
long long client_id(const Record& client) {
  if (!client.is_object() || !client.contains("id_cliente")) return 0;
  return common::whole_number(client["id_cliente"]).value_or(0);
}

std::string trim(const std::string& s) { return common::strip(s); }

// The cast to unsigned char is required: std::tolower is undefined for negative values other than
// EOF, and a plain char above 127 can be one.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// A client that already has a row keeps its public identifier: the conflict clause drops the
// freshly generated one, and the read below returns the row that is stored. This also settles two
// first calls racing for the same client.
std::optional<Record> integration_row(long long id_cliente, bool create) {
  ensure_external_link_schema();
  if (create) {
    db::execute(
        "INSERT INTO public.pec_external_integrations (id_cliente, public_id) VALUES ($1, $2) "
        "ON CONFLICT (id_cliente) DO NOTHING",
        {id_cliente, detail::_new_public_id()});
  }
  return db::fetch_one(
      "SELECT id_cliente, public_id, enabled, signing_key, pec_origin, created_at, updated_at "
      "FROM public.pec_external_integrations WHERE id_cliente = $1 LIMIT 1",
      {id_cliente});
}

// The inner join gives no row for an unknown identifier. Disabled integrations and inactive
// clients are returned too, with `enabled` and `ativo` for the caller to judge.
std::optional<Record> integration_by_public_id(const std::string& public_id) {
  ensure_external_link_schema();
  return db::fetch_one(
      "SELECT i.id_cliente, i.public_id, i.enabled, i.signing_key, i.pec_origin, c.nome, c.alias, c.base, "
      "c.co_ibge, c.ativo FROM public.pec_external_integrations i JOIN public.cd_clientes c "
      "ON c.id_cliente = i.id_cliente WHERE i.public_id = $1 LIMIT 1",
      {public_id});
}

// The values are prepared first; the schema check and the insert then share one try, so a failure
// of either goes to the log channel and the caller carries on.
void record_pec_access(const AccessEntry& e) {
  Record codes = Record::array();
  const Record payload = e.payload && e.payload->is_object() ? *e.payload : Record::object();
  if (payload.contains("indicadores") && payload["indicadores"].is_array()) {
    for (const auto& item : payload["indicadores"]) {
      // Codes are trimmed and upper-cased, so " c1 " is logged as "C1"; an item without a code is
      // skipped.
      std::string code = trim(text_of(item, "codigo"));
      if (code.empty()) continue;
      for (auto& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      codes.push_back(code);
    }
  }
  // The same signature under the same identifier gives the same fingerprint, so repeated use of a
  // link can be found in the log without storing the signature itself.
  const std::string fingerprint = digest::sha256_hex(e.public_id + ":" + e.parsed.signature);
  // The cut at 40 counts bytes and comes after trimming; a blank outcome is logged as "error".
  std::string outcome = lower(trim(e.resultado)).substr(0, 40);
  if (outcome.empty()) outcome = "error";
  std::string nome = text_of(e.client, "nome");
  if (nome.empty()) nome = text_of(e.client, "alias");
  const std::string quad = text_of(payload, "quadrimestre");
  try {
    ensure_external_link_schema();
    // The codes travel as one JSON array that the subquery unpacks; with no codes it yields an
    // empty array, not NULL, as the NOT NULL column requires. A missing client id or quadrimestre
    // is stored as NULL, and a negative duration as 0.
    db::execute(
        "INSERT INTO public.pec_external_access_log (id_cliente, public_id, cliente_base, cliente_nome, cnes, "
        "documento_profissional, tipo_documento_profissional, documento_cidadao, tipo_documento_cidadao, "
        "request_fingerprint, resultado, http_status, quadrimestre, indicadores, duracao_ms) VALUES ($1, $2, $3, $4, "
        "$5, $6, $7, $8, $9, $10, $11, $12, $13, ARRAY(SELECT jsonb_array_elements_text($14::jsonb)), $15)",
        {e.client.contains("id_cliente") ? db::Param::from_json(e.client["id_cliente"]) : db::Param(nullptr),
         e.public_id, text_of(e.client, "base"), nome, digits_of(e.parsed.cnes),
         person_document_at_rest(text_of(e.client, "base"), digits_of(e.parsed.professional)),
         document_type(e.parsed.professional),
         person_document_at_rest(text_of(e.client, "base"), digits_of(e.parsed.citizen)),
         document_type(e.parsed.citizen),
         fingerprint, outcome, e.http_status, quad.empty() ? db::Param(nullptr) : db::Param(quad),
         db::json_param(codes), std::max<long long>(0, e.duration_ms)});
  } catch (const std::exception& ex) {
    log::error_with_trace(*log::channel("app.pec_external"), ex,
                          "Falha ao registrar auditoria do acesso PEC (id_cliente={}, resultado={}).",
                          log::safe(text_of(e.client, "id_cliente")), log::safe(outcome));
  }
}

// Splits at "://", then at the first slash, question mark or hash. Scheme HTTPS, host pec:8443 and
// a lone trailing slash come back as scheme https and pec:8443 without the slash; the host keeps
// its letter case.
std::optional<std::string> normalize_pec_origin(const std::string& value) {
  const std::string text = trim(value);
  if (text.empty()) return std::nullopt;
  const std::string hint = "Informe somente a origem do PEC, por exemplo https://pec.municipio.gov.br.";
  // Line breaks around the origin (a pasted line) go with the trimming; one inside it is refused.
  if (text.find('\r') != std::string::npos || text.find('\n') != std::string::npos) throw IntegrationRefused(hint);
  const auto sep = text.find("://");
  if (sep == std::string::npos) throw IntegrationRefused(hint);
  const std::string scheme = lower(text.substr(0, sep));
  if (scheme != "http" && scheme != "https") throw IntegrationRefused(hint);
  const std::string rest = text.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  const std::string netloc = rest.substr(0, end);
  const std::string tail = end == std::string::npos ? "" : rest.substr(end);
  const auto open = netloc.find('['), close = netloc.find(']');
  // Square brackets enclose an IPv6 address, so both or neither must be there, the opening one
  // first.
  if ((open == std::string::npos) != (close == std::string::npos) || (close != std::string::npos && close < open)) {
    throw IntegrationRefused("Origem do e-SUS APS PEC inválida.");
  }
  // An `@` would carry user information. Only a lone slash is dropped; a longer path, a query or a
  // fragment is refused rather than silently cut off.
  if (netloc.empty() || netloc.find('@') != std::string::npos || (!tail.empty() && tail != "/")) {
    throw IntegrationRefused(hint);
  }
  return scheme + "://" + netloc;
}

// The bracketed names are literal placeholders in the registered address; only the public
// identifier is filled in here.
std::string registration_path(const std::string& public_id) {
  return "/integracao/pec/" + public_id +
         "/atendimento?documento-profissional=[documentoProfissional]&documento-cidadao=[documentoCidadao]&cnes=[CNES]";
}

Record integration_admin_payload(const Record& client, const std::string& public_base_url) {
  const long long id = client_id(client);
  if (id <= 0) throw IntegrationRefused("Cliente inválido para a integração com o PEC.");
  Record row = integration_row(id, true).value_or(Record::object());
  // Called for its side effect: a key still stored in plain form is replaced by its protected
  // form, in the table and in `row`. A key that cannot be opened throws here, so no view is
  // returned.
  if (!text_of(row, "signing_key").empty()) stored_signing_key(row, true);
  const std::string relative = registration_path(text_of(row, "public_id"));
  const std::string base = routing::clean_base_url(public_base_url);
  const bool has_key = !text_of(row, "signing_key").empty();
  Record view = Record::object();
  // The default covers a missing field, and the type test runs before the read, so a null counts
  // as inactive. The view reports whether a key exists but never contains it.
  view["active"] = row.value("enabled", Record(false)).is_boolean() && row["enabled"].get<bool>();
  view["has_secret"] = has_key;
  view["has_signing_key"] = has_key;
  view["placeholder"] = has_key ? "Chave já configurada; deixe em branco para manter ou informe outra para substituir."
                                : "Cole a chave de assinatura fornecida pelo e-SUS APS PEC";
  view["registration_url"] = base.empty() ? relative : base + relative;
  view["registration_url_relative"] = relative;
  view["public_id"] = text_of(row, "public_id");
  view["pec_origin"] = text_of(row, "pec_origin");
  return view;
}

std::pair<Record, std::vector<std::string>> save_integration_config(const Record& client, bool active,
                                                                    const Record& signing_key, const Record& pec_origin,
                                                                    bool update_origin,
                                                                    const std::string& public_base_url) {
  const long long id = client_id(client);
  if (id <= 0) throw IntegrationRefused("Cliente inválido para a integração com o PEC.");
  Record current = integration_row(id, true).value_or(Record::object());
  std::string typed;
  try {
    typed = validate_signing_key(signing_key);
  } catch (const SigningKeyRefused& e) {
    throw IntegrationRefused(e.what());
  }
  // A blank field means "keep the stored key". That key is opened and encrypted again below, so a
  // plain stored one becomes protected on any save, without asking stored_signing_key to migrate
  // it.
  const std::string plain = !typed.empty() ? typed : stored_signing_key(current, false);
  if (active && plain.empty()) throw IntegrationRefused("Informe a chave de assinatura antes de ativar a integração.");
  const std::optional<std::string> protected_key =
      plain.empty() ? std::nullopt : std::optional<std::string>(encrypt_signing_key(plain));
  std::optional<std::string> origin;
  // With `update_origin` a blank value clears the origin; without it the stored one is written
  // back unchanged.
  if (update_origin) {
    origin = normalize_pec_origin(pec_origin.is_string() ? pec_origin.get<std::string>()
                                                         : (pec_origin.is_null() ? "" : pec_origin.dump()));
  } else {
    const std::string stored = trim(text_of(current, "pec_origin"));
    if (!stored.empty()) origin = stored;
  }
  db::execute(
      "UPDATE public.pec_external_integrations SET enabled = $1, signing_key = $2, pec_origin = $3, "
      "updated_at = NOW() WHERE id_cliente = $4",
      {active, protected_key, origin, id});
  std::vector<std::string> warnings = patient::ensure_patient_lookup_indexes(text_of(client, "base"));
  // The view reads the row again after the update, so it shows what the table now holds.
  return {integration_admin_payload(client, public_base_url), warnings};
}

}  // namespace quorvel::assistant
