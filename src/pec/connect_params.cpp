/*
 * Turns a client's settings record into connect parameters, libpq keywords and an account
 * fingerprint. conta_de normalises the record once, and both kwargs_de and impressao_do_registro
 * start from its result, so defaults and port rules are the same for the connection and for its
 * fingerprint. A sealed password stays sealed in Conta and is opened only when parameters are
 * built or a fingerprint is not yet remembered. The remaining functions derive partial or filtered
 * maps from these.
 */
#include "pec/connect_params.hpp"

#include <unordered_map>

#include "common/user_error.hpp"
#include "pec/secrets.hpp"
#include "platform/digest.hpp"
#include "platform/secret_box.hpp"

namespace quorvel::pec {

namespace {

// First `n` code points of a UTF-8 text.
std::string corta_utf8(const std::string& s, std::size_t n) {
  std::size_t pontos = 0, i = 0;
  while (i < s.size()) {
    // Bytes of the form 10xxxxxx continue a character, so the cut falls only before a first byte:
    // "ação" cut to 2 keeps "aç", which is 3 bytes.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (pontos == n) break;
      ++pontos;
    }
    ++i;
  }
  return s.substr(0, i);
}

// The database account of a settings record, as the connect parameters
// take it; the password as stored (sealed or plain).
struct Conta {
  std::string host;
  long long port = 5432;
  std::string dbname;
  std::string user;
  std::string senha_guardada;
  std::string sslmode;
};

Conta conta_de(const Registro& config) {
  const Registro vazio = Registro::object();
  const Registro& cfg = config.is_object() ? config : vazio;
  Conta c;
  const Registro* usuario = campo(cfg, "username");
  // "username" wins over "user", which is read only when the first is missing or null; an empty
  // "username" stays empty.
  if (!usuario || usuario->is_null()) usuario = campo(cfg, "user");
  if (const Registro* p = campo(cfg, "port"); p && !p->is_null()) {
    if (p->is_number_integer()) {
      c.port = p->get<long long>();
    } else if (p->is_number_float()) {
      // A fraction is dropped, so 5433.9 becomes 5433.
      c.port = static_cast<long long>(p->get<double>());
    } else if (p->is_string()) {
      std::string s = p->get<std::string>();
      if (!s.empty()) {
        auto n = inteiro_de(s);
        if (!n) throw common::InvalidValue("Porta do e-SUS inválida.");
        c.port = *n;
      }
    } else {
      throw common::InvalidValue("Porta do e-SUS inválida.");
    }
    // Zero, as a number or as the text "0", means the default port, as do a null, a missing or an
    // empty port.
    if (c.port == 0) c.port = 5432;
  }
  c.host = texto_ou(cfg, "host", "localhost");
  c.dbname = texto_ou(cfg, "dbname", "");
  c.user = usuario ? texto(*usuario) : "";
  const Registro* senha = campo(cfg, "password");
  c.senha_guardada = senha ? texto(*senha) : "";
  c.sslmode = texto_ou(cfg, "sslmode", "prefer");
  return c;
}

// The order of the fields and the separator must stay equal to those in detail::_impressao, or a
// record and its connect parameters would get different fingerprints.
std::string material_da_conta(const Conta& c, const std::string& senha) {
  return c.host + "|" + std::to_string(c.port) + "|" + c.dbname + "|" + c.user + "|" + c.sslmode + "|" + senha;
}

std::string senha_aberta(const std::string& guardada) {
  if (!secret_box::is_sealed(guardada)) return guardada;
  return senha_pec(Registro{{"password", guardada}});
}

// The fingerprint of an account; each thread remembers the last ones it
// computed (keyed by the stored form, so a sealed password is opened once).
std::string impressao_da_conta(const Conta& c) {
  thread_local std::unordered_map<std::string, std::string> memo;
  std::string chave = material_da_conta(c, c.senha_guardada);
  if (auto it = memo.find(chave); it != memo.end()) return it->second;
  // The opened password is what gets hashed, so an account has the same fingerprint whether its
  // password is stored sealed or plain.
  std::string f = digest::sha256_hex(material_da_conta(c, digest::sha256_hex(senha_aberta(c.senha_guardada)))).substr(0, 16);
  // Keeps the memory of a long-lived thread bounded; forgotten entries are simply worked out
  // again.
  if (memo.size() > 256) memo.clear();
  memo.emplace(std::move(chave), f);
  return f;
}

}  // namespace

Registro kwargs_de(const Registro& config, std::string_view modulo, std::optional<long long> timeout,
                   std::optional<std::string> cursor_factory) {
  Conta c = conta_de(config);
  std::string nome_modulo(modulo);
  if (nome_modulo.empty()) nome_modulo = "quorvel";

  Registro kw = Registro::object();
  kw["host"] = c.host;
  kw["port"] = c.port;
  kw["dbname"] = c.dbname;
  kw["user"] = c.user;
  kw["password"] = senha_aberta(c.senha_guardada);
  kw["sslmode"] = c.sslmode;
  // Zero counts as no timeout given and takes the default of 10 seconds.
  kw["connect_timeout"] = (timeout && *timeout != 0) ? *timeout : CONNECT_TIMEOUT_PADRAO;
  // The prefix takes 12 of the 63 characters, which leaves 51 for the module name.
  kw["application_name"] = corta_utf8("quorvel-aps:" + nome_modulo, 63);
  for (auto& [k, v] : KEEPALIVES) kw[std::string(k)] = v;
  if (cursor_factory) kw["cursor_factory"] = *cursor_factory;
  return kw;
}

std::string impressao_do_registro(const Registro& config) { return impressao_da_conta(conta_de(config)); }

Registro parametros_de_rede(std::string_view modulo, std::optional<long long> timeout) {
  // Built from an empty record, so the account fields are mere defaults, and the loop below leaves
  // them out.
  Registro kw = kwargs_de(Registro::object(), modulo, timeout, std::nullopt);
  Registro out = Registro::object();
  for (const char* k : {"connect_timeout", "application_name", "keepalives", "keepalives_idle",
                        "keepalives_interval", "keepalives_count"}) {
    out[k] = kw[k];
  }
  return out;
}

Registro& com_parametros_de_rede(Registro& config, std::string_view modulo, std::optional<long long> timeout) {
  if (config.is_null()) config = Registro::object();
  const Registro rede = parametros_de_rede(modulo, timeout);
  for (auto it = rede.begin(); it != rede.end(); ++it) {
    // A value the caller already set wins over the one from here.
    if (!config.contains(it.key())) config[it.key()] = it.value();
  }
  return config;
}

Registro sem_chaves_internas(const Registro& config) {
  Registro out = Registro::object();
  if (!config.is_object()) return out;
  for (auto it = config.begin(); it != config.end(); ++it) {
    const std::string& k = it.key();
    if (k.empty() || k[0] != '_') out[k] = it.value();
  }
  // The map goes to a connect call: a sealed password is opened here.
  if (const Registro* p = campo(out, "password"); p && p->is_string() && secret_box::is_sealed(p->get<std::string>())) {
    out["password"] = senha_pec(out);
  }
  return out;
}

db::Keywords keywords_de(const Registro& kw) {
  db::Keywords out;
  if (!kw.is_object()) return out;
  for (auto it = kw.begin(); it != kw.end(); ++it) {
    const std::string& k = it.key();
    // libpq refuses keywords it does not know, so entries meant for this layer are left out.
    if (k == "cursor_factory" || (!k.empty() && k[0] == '_')) continue;
    out[k] = texto(it.value());
  }
  return out;
}

namespace detail {

std::string _impressao(const Registro& kw) {
  // A missing key counts as empty text. The port goes in as its text form, which for a whole
  // number equals what material_da_conta writes.
  auto parte = [&](const char* k) {
    const Registro* v = campo(kw, k);
    return v ? texto(*v) : std::string();
  };
  std::string material = parte("host") + "|" + parte("port") + "|" + parte("dbname") + "|" + parte("user") + "|" +
                         parte("sslmode") + "|" + digest::sha256_hex(parte("password"));
  return digest::sha256_hex(material).substr(0, 16);
}

}  // namespace detail

}  // namespace quorvel::pec
