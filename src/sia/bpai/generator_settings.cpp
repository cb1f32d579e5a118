/*
 * Resolves a client value into its table names and reads that client's settings from the database.
 * safe_cliente_suffix is the gate: the three table-name functions and get_bpa_config pass the
 * client through it before a name enters the SQL text, while other values go as bound parameters.
 * ler_esus_config does the e-SUS read for any table and set of texts, and get_esus_config only
 * supplies its own. Refusals leave as HttpError 422 carrying the text for the user.
 */
#include "sia/bpai/generator_settings.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "common/http_error.hpp"
#include "common/text.hpp"
#include "config/bootstrap.hpp"
#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "pec/connect_params.hpp"
#include "sia/bpai/fields.hpp"
#include "sia/bpai/layout.hpp"
#include "sia/bpai/schema.hpp"

namespace quorvel::sia {

namespace {

using Json = nlohmann::ordered_json;

// Two lowercase digits per byte, high half first: byte 0xAF gives "af". The loop variable is
// unsigned so that bytes from 0x80 up still index within 0..15.
std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Gives the raw digest bytes, not text. They may include zero bytes, so the string is built with
// the explicit length n.
std::string sha1(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(md), n);
}

// The first `n` characters of UTF-8 text (a client suffix may hold letters
// of any script; a cut inside one would not be valid text).
std::string primeiros(const std::string& s, std::size_t n) {
  // Counts the bytes that start a character and stops at the start of character n + 1. For "aéb"
  // and n = 2 the loop breaks at byte 3, and "aé" comes back whole.
  std::size_t i = 0;
  for (std::size_t vistos = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && vistos++ == n) break;
  }
  return s.substr(0, i);
}

std::string vazio_ou_texto(const Json& v) { return v.is_null() ? std::string() : common::to_text(v); }

}  // namespace

std::string safe_cliente_suffix(const Json& cliente) {
  const std::string s = common::strip(cliente.is_null() ? std::string() : common::to_text(cliente));
  if (s.empty()) throw common::HttpError(422, "Cliente/base não informado.");
  // Plain ASCII ranges, so the result does not depend on the locale and accented letters are
  // refused: "São" fails on the bytes of "ã".
  const bool ok = std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (!ok) throw common::HttpError(422, "Cliente/base inválido. Use apenas letras, números e underline.");
  return s;
}

std::string bpa_table_name(const Json& cliente) {
  return _tabela_do_cliente("bpa_entidade_config", safe_cliente_suffix(cliente));
}
std::string integrador_table_name(const Json& cliente) {
  return _tabela_do_cliente("rl_integrador", safe_cliente_suffix(cliente));
}
std::string bpai_proceds_table_name(const Json& cliente) {
  return _tabela_do_cliente("bpai_proceds", safe_cliente_suffix(cliente));
}

// The digest covers the whole joined name, so long names that share their first 45 and last-part
// characters still get different results. A table of 58 characters and a suffix of 9 join to 68,
// which is shortened to 45 + 1 + 10 + 1 + 6 = 63. Equal inputs give equal names.
std::string safe_constraint_name(const std::string& table, const std::string& suffix) {
  const std::string juntos = table + "_" + suffix;
  if (detail::code_points(juntos) <= 60) return juntos;
  const std::string resumo = hex(sha1(juntos)).substr(0, 10);
  return primeiros(table, 45) + "_" + resumo + "_" + primeiros(suffix, 6);
}

Json get_bpa_config(const Json& cliente) {
  const std::string table = _ensure_bpa_generator_table(safe_cliente_suffix(cliente));
  // Every client's schema step creates the table; a client without it has a
  // schema fault, which goes out as the database's own error (and is logged),
  // not as a configuration the user could still save.
  const auto row = db::fetch_one("SELECT * FROM public." + db::quote_ident(table) + " WHERE id = 1 LIMIT 1");
  if (!row) throw common::HttpError(422, "Configuração BPA não encontrada.");
  return *row;
}

// Checks run from the general to the particular (table, row, active flag, columns), so the user is
// told the first thing to put right.
Json ler_esus_config(const Json& cliente, const std::string& table, const TextosConexaoEsus& t) {
  if (!_tabela_existe(table)) throw common::HttpError(422, "Tabela public." + table + t.tabela_ausente);
  const auto row = db::fetch_one("SELECT host, port, sslmode, dbname, username, password, active, descricao FROM public." +
                                     db::quote_ident(table) + " WHERE descricao = $1 LIMIT 1",
                                 {std::string("e-SUS APS")});
  if (!row) throw common::HttpError(422, t.nao_localizada);
  if (!bool_value((*row)["active"])) throw common::HttpError(422, t.inativa);
  // With zero_falta a port of 0 counts as missing and is refused. Without it, 0 is text that is
  // not empty, passes here and becomes 5432 below.
  const auto falta = [&](const Json& v) {
    if (t.zero_falta && (v.is_boolean() ? !v.get<bool>() : v.is_number() && v.get<double>() == 0)) return true;
    return common::strip(vazio_ou_texto(v)).empty();
  };
  std::string faltam;
  // Gathers every missing column before throwing, so one message can name "host, password"
  // together.
  for (const char* k : {"host", "port", "dbname", "username", "password"}) {
    if (falta((*row)[k])) faltam += (faltam.empty() ? "" : ", ") + std::string(k);
  }
  if (!faltam.empty()) throw common::HttpError(422, t.incompleta + faltam);
  Json cfg = Json::object();
  cfg["host"] = (*row)["host"];
  // Port 0 falls back to 5432, the PostgreSQL default.
  const long long porta = int_value((*row)["port"], 0);
  cfg["port"] = porta == 0 ? 5432 : porta;
  cfg["dbname"] = (*row)["dbname"];
  cfg["user"] = (*row)["username"];
  cfg["password"] = (*row)["password"];
  const std::string ssl = vazio_ou_texto((*row)["sslmode"]);
  cfg["sslmode"] = ssl.empty() ? std::string("prefer") : ssl;
  cfg["connect_timeout"] = 10;
  cfg["_cliente"] = cliente;
  pec::com_parametros_de_rede(cfg, t.modulo);
  return cfg;
}

Json get_esus_config(const Json& cliente) {
  static const TextosConexaoEsus t{" não encontrada. Configure a conexão e-SUS antes de gerar BPA.",
                                   "Conexão e-SUS APS não localizada.",
                                   "Conexão e-SUS APS encontrada, mas está inativa.",
                                   "Configuração e-SUS APS incompleta. Campo(s): ", "bpai_geracao", false};
  return ler_esus_config(cliente, integrador_table_name(cliente), t);
}

std::string get_cliente_co_ibge(const Json& cliente) {
  std::string base = safe_cliente_suffix(cliente);
  // Drops leading underscores: "_abc" is looked up as "abc". A value of underscores only has no
  // other character to find, so all of it is erased.
  base.erase(0, base.find_first_not_of('_') == std::string::npos ? base.size() : base.find_first_not_of('_'));
  const auto row = db::fetch_one(
      "SELECT COALESCE(co_ibge::TEXT, '') AS co_ibge FROM public.cd_clientes WHERE base = $1 OR alias = $1 LIMIT 1",
      {base});
  return row ? only_digits((*row)["co_ibge"]) : std::string();
}

int sia_statement_timeout_ms() {
  const auto v = config::env_nonempty("QUORVEL_V2_SIA_STATEMENT_TIMEOUT_S");
  long long s = 600;
  if (v) {
    // A value that is not a whole number, or is not positive, keeps 600. Larger ones stop at 86400
    // seconds, which keeps the product, 86,400,000 ms, within an int.
    if (auto n = common::whole_number(Json(*v)); n && *n > 0) s = std::min<long long>(*n, 86400);
  }
  return static_cast<int>(s * 1000);
}

}  // namespace quorvel::sia
