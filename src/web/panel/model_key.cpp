/*
 * Reads, stores and masks the language-model key of one client base. Saving trims and seals the
 * text; reading opens a sealed value and returns an unsealed one as it is, trimmed. Both use the
 * key from pec::chave_secret_box, so a row sealed under another key can no longer be opened.
 */
#include "web/panel/model_key.hpp"

#include <vector>

#include "common/text.hpp"
#include "db/db.hpp"
#include "pec/secrets.hpp"
#include "platform/log.hpp"
#include "platform/secret_box.hpp"

namespace quorvel::web {

std::string _ov360_get_saved_groq_key(const std::string& base) {
  auto row = db::fetch_one("SELECT groq_api_key FROM public.orvalis_360_groq_config WHERE base = $1 LIMIT 1", {base});
  if (!row) return "";
  const std::string stored = common::to_text((*row)["groq_api_key"]);
  if (!secret_box::is_sealed(stored)) return common::strip(stored);
  try {
    return common::strip(secret_box::open(stored, pec::chave_secret_box()));
  } catch (const std::exception&) {
    // The caller gets the same "" as for a base without a row, so this warning is the only sign
    // that a stored key exists. It names the base, not the key.
    log::channel("app.routes")->warn("A chave GROQ guardada da base {} nao pode ser aberta.", log::safe(base));
    return "";
  }
}

void _ov360_save_groq_key(const std::string& base, const std::string& cliente, const std::string& api_key) {
  const std::string sealed = secret_box::seal(common::strip(api_key), pec::chave_secret_box());
  // ON CONFLICT needs base to be unique, which the table's primary key gives.
  db::execute(
      "INSERT INTO public.orvalis_360_groq_config (base, cliente, groq_api_key, updated_at) VALUES ($1, $2, $3, NOW()) "
      "ON CONFLICT (base) DO UPDATE SET cliente = EXCLUDED.cliente, groq_api_key = EXCLUDED.groq_api_key, "
      "updated_at = NOW()",
      {base, cliente, sealed});
}

std::string masked_groq_key(const std::string& key) {
  // Byte offsets of the characters (UTF-8 lead bytes).
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < key.size(); ++i) {
    // Skips UTF-8 continuation bytes (10xxxxxx), so a character is never cut: "abcdefgh" gives
    // "****efgh".
    if ((static_cast<unsigned char>(key[i]) & 0xC0) != 0x80) starts.push_back(i);
  }
  if (starts.size() <= 4) return std::string(starts.size(), '*');
  const std::size_t kept_from = starts[starts.size() - 4];
  return std::string(starts.size() - 4, '*') + key.substr(kept_from);
}

}  // namespace quorvel::web
