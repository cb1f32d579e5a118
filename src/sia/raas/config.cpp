/*
 * Checks client names, derives the per-client table names from them, loads the RAAS configuration
 * row and prepares a copy of it with the UF settled and its warnings gathered.
 */
#include "sia/raas/config.hpp"

#include <algorithm>
#include <vector>

#include "common/http_error.hpp"
#include "common/text.hpp"
#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "sia/bpai/schema.hpp"
#include "sia/raas/schema.hpp"
#include "sia/raas/values.hpp"

namespace quorvel::sia::raas {

using Json = nlohmann::ordered_json;

// The result becomes part of table names, hence the narrow ASCII set: " base_1 " gives "base_1",
// while "base-1" is refused with 422. Null and blank input share the first refusal.
std::string safe_cliente_suffix(const Json& cliente) {
  const std::string s = cliente.is_null() ? std::string() : common::strip(common::to_text(cliente));
  if (s.empty()) throw common::HttpError(422, "Cliente/base nao informado.");
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      throw common::HttpError(422, "Cliente/base invalido. Use apenas letras, numeros e underline.");
    }
  }
  return s;
}

std::string raas_table_name(const std::string& cliente) {
  return _tabela_do_cliente("raas_entidade_config", safe_cliente_suffix(cliente));
}

std::string integrador_table_name(const std::string& cliente) {
  return _tabela_do_cliente("rl_integrador", safe_cliente_suffix(cliente));
}

Json get_raas_config(const std::string& cliente) {
  // The table must be ensured before the query that names it. The configuration is the single row
  // with id 1; its absence is a 422, not an empty record.
  const std::string table = _ensure_raas_config_table(safe_cliente_suffix(cliente));
  auto row = db::fetch_one("SELECT * FROM public." + db::quote_ident(table) + " WHERE id = 1 LIMIT 1");
  if (!row) throw common::HttpError(422, "Configuracao RAAS nao encontrada.");
  return *row;
}

Json preparar_config_raas(const Json& config, const std::string& co_ibge) {
  Json copia = config.is_object() ? config : Json::object();
  // Read from config and not from the copy, so the configured value is still there for the warning
  // test after the copy's UF is overwritten.
  const Json& configurado = campo_de(config, "uf_codigo");
  const std::string uf = codigo_uf(configurado, co_ibge);
  copia["uf_codigo"] = uf;

  std::vector<std::string> avisos;
  const Json& anteriores = campo_de(config, "_config_warnings");
  if (anteriores.is_array()) {
    for (const auto& a : anteriores) avisos.push_back(a.is_string() ? a.get<std::string>() : a.dump());
  }
  // The second codigo_uf call leaves out the municipality to tell where the UF came from. With
  // "XX" configured and a usable co_ibge, the first call gives a UF and the second gives none, so
  // the replacement is reported; a blank setting is filled without a warning.
  if (uf.empty()) {
    avisos.push_back(
        "UF ausente/invalida na configuracao: campo em branco no arquivo; informe sigla ou codigo IBGE valido");
  } else if (!texto_ou_vazio(configurado).empty() && codigo_uf(configurado, nullptr).empty()) {
    avisos.push_back("UF configurada invalida; usada a UF do municipio vinculado ao cliente: " + uf);
  }
  // Repeats are dropped and first-seen order is kept: A, B, A becomes A, B. Preparing an already
  // prepared configuration therefore does not pile up the same warning.
  Json unicos = Json::array();
  for (const auto& a : avisos) {
    if (std::find(unicos.begin(), unicos.end(), Json(a)) == unicos.end()) unicos.push_back(a);
  }
  copia["_config_warnings"] = unicos;
  return copia;
}

}  // namespace quorvel::sia::raas
