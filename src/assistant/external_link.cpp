/*
 * Brings the PEC integration and access-log tables to their current shape and turns a person's
 * document into the form the log stores. The functions that use the tables call
 * ensure_external_link_schema first; an atomic flag lets later calls return at once, and a mutex
 * lets one thread at a time migrate. The migration has a fixed order: tables and columns, missing
 * identifiers, the constraints that need them filled, then the rewrite of old log rows. New log
 * rows and that rewrite share person_document_at_rest, so both end in the same form.
 */
#include "assistant/external_link.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include <openssl/rand.h>

#include "auth/person_keys.hpp"
#include "common/user_error.hpp"
#include "db/db.hpp"
#include "db/arrays.hpp"
#include "db/ddl.hpp"
#include "db/identifiers.hpp"

namespace quorvel::assistant {

namespace {

std::atomic<bool> g_schema_ready{false};
std::mutex g_schema_lock;

// The ALTER after each CREATE TABLE adds whatever columns an older table lacks and changes nothing
// on a new one. The integration ALTER adds public_id without NOT NULL, because rows already there
// would have no value; prepare_schema tightens it later. In tables created here, deleting a client
// removes its integration row, while its log rows stay with a null id_cliente.
const std::vector<std::string>& schema_statements() {
  static const std::vector<std::string> statements = {
      "CREATE TABLE IF NOT EXISTS public.pec_external_integrations ("
      "id_cliente INTEGER PRIMARY KEY REFERENCES public.cd_clientes(id_cliente) ON DELETE CASCADE, "
      "public_id TEXT NOT NULL UNIQUE, "
      "enabled BOOLEAN NOT NULL DEFAULT FALSE, "
      "signing_key TEXT, "
      "pec_origin TEXT, "
      "created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()"
      ")",
      "ALTER TABLE public.pec_external_integrations "
      "ADD COLUMN IF NOT EXISTS public_id TEXT, "
      "ADD COLUMN IF NOT EXISTS enabled BOOLEAN NOT NULL DEFAULT FALSE, "
      "ADD COLUMN IF NOT EXISTS signing_key TEXT, "
      "ADD COLUMN IF NOT EXISTS pec_origin TEXT, "
      "ADD COLUMN IF NOT EXISTS created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "ADD COLUMN IF NOT EXISTS updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()",
      "CREATE TABLE IF NOT EXISTS public.pec_external_access_log ("
      "id BIGSERIAL PRIMARY KEY, "
      "id_cliente INTEGER REFERENCES public.cd_clientes(id_cliente) ON DELETE SET NULL, "
      "public_id TEXT NOT NULL, "
      "cliente_base TEXT NOT NULL DEFAULT '', "
      "cliente_nome TEXT NOT NULL DEFAULT '', "
      "cnes TEXT NOT NULL DEFAULT '', "
      "documento_profissional TEXT NOT NULL DEFAULT '', "
      "tipo_documento_profissional TEXT NOT NULL DEFAULT '', "
      "documento_cidadao TEXT NOT NULL DEFAULT '', "
      "tipo_documento_cidadao TEXT NOT NULL DEFAULT '', "
      "request_fingerprint TEXT NOT NULL DEFAULT '', "
      "resultado TEXT NOT NULL DEFAULT '', "
      "http_status INTEGER NOT NULL DEFAULT 0, "
      "quadrimestre TEXT, "
      "indicadores TEXT[] NOT NULL DEFAULT ARRAY[]::TEXT[], "
      "duracao_ms INTEGER NOT NULL DEFAULT 0, "
      "accessed_at TIMESTAMPTZ NOT NULL DEFAULT NOW()"
      ")",
      "ALTER TABLE public.pec_external_access_log "
      "ADD COLUMN IF NOT EXISTS id_cliente INTEGER, "
      "ADD COLUMN IF NOT EXISTS public_id TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS cliente_base TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS cliente_nome TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS cnes TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS documento_profissional TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS tipo_documento_profissional TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS documento_cidadao TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS tipo_documento_cidadao TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS request_fingerprint TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS resultado TEXT NOT NULL DEFAULT '', "
      "ADD COLUMN IF NOT EXISTS http_status INTEGER NOT NULL DEFAULT 0, "
      "ADD COLUMN IF NOT EXISTS quadrimestre TEXT, "
      "ADD COLUMN IF NOT EXISTS indicadores TEXT[] NOT NULL DEFAULT ARRAY[]::TEXT[], "
      "ADD COLUMN IF NOT EXISTS duracao_ms INTEGER NOT NULL DEFAULT 0, "
      "ADD COLUMN IF NOT EXISTS accessed_at TIMESTAMPTZ NOT NULL DEFAULT NOW()",
      "CREATE INDEX IF NOT EXISTS idx_pec_external_access_log_cliente_data "
      "ON public.pec_external_access_log (id_cliente, accessed_at DESC)",
      "CREATE INDEX IF NOT EXISTS idx_pec_external_access_log_profissional_data "
      "ON public.pec_external_access_log (documento_profissional, accessed_at DESC)",
      "CREATE INDEX IF NOT EXISTS idx_pec_external_access_log_cidadao_data "
      "ON public.pec_external_access_log (documento_cidadao, accessed_at DESC)",
      "CREATE INDEX IF NOT EXISTS idx_pec_external_access_log_cnes_data "
      "ON public.pec_external_access_log (cnes, accessed_at DESC)",
      "CREATE INDEX IF NOT EXISTS idx_pec_external_access_log_request "
      "ON public.pec_external_access_log (request_fingerprint)",
  };
  return statements;
}

// Gives every integration row without a usable public identifier a fresh one.
// The condition is repeated in the update, so an identifier assigned meanwhile
// by someone else stays.
void backfill_public_ids() {
  const db::Rows rows = db::fetch_all(
      "SELECT id_cliente FROM public.pec_external_integrations "
      "WHERE public_id IS NULL OR BTRIM(public_id) = ''");
  for (const auto& row : rows) {
    // One update per row, since the identifier is generated in this process and must differ from
    // row to row.
    db::execute(
        "UPDATE public.pec_external_integrations SET public_id = $1, updated_at = NOW() "
        "WHERE id_cliente = $2 AND (public_id IS NULL OR BTRIM(public_id) = '')",
        {detail::_new_public_id(), db::Param::from_json(row.at("id_cliente"))});
  }
}

// Documents logged in the clear (digits only; a pseudonym is 64 hexadecimal
// characters, a mask holds asterisks) become their stored form, in the
// professional's column and the citizen's alike. The old value is repeated in
// the update, so a row changed meanwhile stays.
void pseudonymise_logged_documents() {
  constexpr std::size_t batch = 5000;
  for (const std::string column : {"documento_profissional", "documento_cidadao"}) {
    // Pages by id, not by offset: converted rows drop out of the filter, so an offset would skip
    // others. With 12,000 matching rows the passes take 5,000, 5,000 and 2,000, and the short
    // third one ends the loop; with exactly 10,000 the third comes back empty and breaks.
    for (long long after = 0;;) {
      // The pattern accepts 1 to 20 digits, so a 64-character pseudonym never matches, even one
      // made of digits alone, and a second run leaves it as it is.
      const db::Rows rows = db::fetch_all(
          "SELECT id, cliente_base, " + column + " AS documento FROM public.pec_external_access_log WHERE " + column +
              " ~ '^[0-9]{1,20}$' AND id > $1 ORDER BY id LIMIT $2",
          {after, static_cast<long long>(batch)});
      if (rows.empty()) break;
      // The three lists stay aligned by position: entry n of each belongs to one row, and unnest
      // pairs them up again in the update.
      std::vector<std::string> ids, olds, news;
      for (const auto& row : rows) {
        after = row.at("id").get<long long>();
        ids.push_back(std::to_string(after));
        olds.push_back(row.at("documento").get<std::string>());
        news.push_back(person_document_at_rest(row.at("cliente_base").get<std::string>(), olds.back()));
      }
      db::execute("UPDATE public.pec_external_access_log l SET " + column +
                      " = u.novo FROM unnest($1::BIGINT[], $2::TEXT[], $3::TEXT[]) AS u(id, antigo, novo) "
                      "WHERE l.id = u.id AND l." + column + " = u.antigo",
                  {db::text_array_literal(ids), db::text_array_literal(olds), db::text_array_literal(news)});
      if (rows.size() < batch) break;
    }
  }
}

// The unique index on the public identifier comes after the back-fill: an
// older table may hold several rows with an empty identifier, which would make
// the index creation fail on every run.
void prepare_schema() {
  db::run_committed(schema_statements());
  backfill_public_ids();
  db::execute(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_pec_external_integrations_public_id "
      "ON public.pec_external_integrations (public_id)");
  // Fails while a null identifier remains, so it too has to follow the back-fill.
  db::execute("ALTER TABLE public.pec_external_integrations ALTER COLUMN public_id SET NOT NULL");
  pseudonymise_logged_documents();
}

}  // namespace

// Two ways lead to the mask: safe_base_suffix gives an empty result, or a call in the try throws,
// cpf_hash included. A log row can then still be written without a pseudonym.
std::string person_document_at_rest(const std::string& base, const std::string& digits) {
  if (digits.empty()) return "";
  try {
    if (!db::safe_base_suffix(base).empty()) return auth::cpf_hash(base, digits);
  } catch (const std::exception&) {  // no usable base
  }
  return auth::cpf_mascara(digits);
}

// 16 random bytes become 32 hexadecimal digits plus 4 hyphens, the 36 characters reserved below.
// If the random source fails this throws, so the zeroed array never becomes an identifier.
std::string detail::_new_public_id() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    throw common::UserError("Falha ao gerar identificador aleatorio.");
  }
  // Keeps the low four bits and sets the high four to 0100: 0xAB becomes 0x4B, so the third group
  // starts with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  // Sets the top two bits to 10: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 split the bytes 4-2-2-2-6, hence the digits 8-4-4-4-12.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

void ensure_external_link_schema() {
  if (g_schema_ready.load()) return;
  // This path takes no lock: it only checks, so threads arriving together at worst repeat the
  // check.
  if (!db::schema_changes_allowed()) {
    db::require_current_schema();
    g_schema_ready.store(true);
    return;
  }
  std::lock_guard<std::mutex> lock(g_schema_lock);
  // A thread that waited for the lock may find the work already done by the one before it.
  if (g_schema_ready.load()) return;
  prepare_schema();
  // Reached only when prepare_schema returned; a throw leaves the flag false.
  g_schema_ready.store(true);
}

void reset_external_link_schema_ready() { g_schema_ready.store(false); }

}  // namespace quorvel::assistant
