/*
 * Keeps a client's assistant switch and PEC origin in pec_assistente_config and finds the client
 * again from the origin of a request. Everything hinges on _origem: saving and lookup both pass
 * through it, so the stored text and the looked-up text share one spelling and can be compared
 * with plain equality in SQL. split_url only takes the address apart; _origem decides what is
 * accepted. ensure_assistant_schema has to run before the other database functions, which expect
 * its tables. Saving a client as inactive also closes its sessions.
 */
#include "assistant/settings.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "assistant/activation.hpp"
#include "common/text.hpp"
#include "config/paths.hpp"
#include "db/ddl.hpp"
#include "db/error.hpp"
#include "db/query.hpp"
#include "db/scope.hpp"
#include "platform/ascii.hpp"

namespace quorvel::assistant {

namespace {

constexpr const char* ORIGEM_VAZIA = "Informe a origem HTTPS do PEC.";
constexpr const char* ORIGEM_INVALIDA = "Origem do PEC inválida.";
constexpr const char* ORIGEM_EXATA = "Informe somente a origem HTTPS exata do PEC.";

struct UrlParts {
  std::string scheme, user, password, host, port, path, query, fragment;
  bool has_user = false, has_password = false, has_port = false;
};

bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Splits a URL the way the administrators' browsers read one; throws
// ORIGEM_INVALIDA for a malformed authority or port.
UrlParts split_url(std::string text) {
  std::erase_if(text, [](char c) { return c == '\t' || c == '\r' || c == '\n'; });
  UrlParts p;
  std::string rest = text;
  const auto colon = text.find(':');
  if (colon != std::string::npos && colon > 0) {
    bool ok = true;
    for (std::size_t i = 0; i < colon; ++i) ok = ok && scheme_char(text[i], i == 0);
    if (ok) {
      p.scheme = ascii::lower(text.substr(0, colon));
      rest = text.substr(colon + 1);
    }
  }
  std::string netloc;
  if (rest.rfind("//", 0) == 0) {
    const auto end = rest.find_first_of("/?#", 2);
    netloc = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? "" : rest.substr(end);
  }
  // The fragment comes off before the query because a '?' after '#' belongs to the fragment:
  // "/a#b?c" gives path "/a", an empty query and fragment "b?c".
  if (const auto hash = rest.find('#'); hash != std::string::npos) {
    p.fragment = rest.substr(hash + 1);
    rest.resize(hash);
  }
  if (const auto q = rest.find('?'); q != std::string::npos) {
    p.query = rest.substr(q + 1);
    rest.resize(q);
  }
  p.path = rest;
  std::string hostport = netloc;
  if (const auto at = netloc.rfind('@'); at != std::string::npos) {
    const std::string info = netloc.substr(0, at);
    hostport = netloc.substr(at + 1);
    const auto sep = info.find(':');
    p.user = info.substr(0, sep);
    p.has_user = true;
    if (sep != std::string::npos) {
      p.password = info.substr(sep + 1);
      p.has_password = true;
    }
  }
  const bool open = hostport.find('[') != std::string::npos;
  const bool close = hostport.find(']') != std::string::npos;
  if (open != close) throw std::invalid_argument(ORIGEM_INVALIDA);
  std::string port_text;
  bool port_sep = false;
  if (open) {
    if (hostport.front() != '[') throw std::invalid_argument(ORIGEM_INVALIDA);
    const auto end = hostport.find(']');
    p.host = hostport.substr(1, end - 1);
    const std::string after = hostport.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw std::invalid_argument(ORIGEM_INVALIDA);
      port_sep = true;
      port_text = after.substr(1);
    }
    if (p.host.empty() || p.host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos) {
      throw std::invalid_argument(ORIGEM_INVALIDA);
    }
  } else {
    const auto sep = hostport.rfind(':');
    p.host = hostport.substr(0, sep);
    if (sep != std::string::npos) {
      port_sep = true;
      port_text = hostport.substr(sep + 1);
    }
  }
  p.host = ascii::lower(p.host);
  if (port_sep && !port_text.empty()) {
    // The nine-digit limit is tested before std::stol, whose range could otherwise be exceeded; ||
    // stops at the first test that matches. Converting back to text below drops leading zeros, so
    // "08443" becomes "8443".
    if (port_text.find_first_not_of("0123456789") != std::string::npos || port_text.size() > 9 ||
        std::stol(port_text) > 65535) {
      throw std::invalid_argument(ORIGEM_INVALIDA);
    }
    p.port = std::to_string(std::stol(port_text));
    p.has_port = true;
  }
  return p;
}

std::string client_id_text(const Json& client) {
  if (!client.is_object() || !client.contains("id_cliente")) return "0";
  return common::to_text(client["id_cliente"]);
}

// Yields 0 when the client is not an object, has no id_cliente or holds something that is not a
// whole number; save_config rejects 0 as an invalid client.
long long client_id(const Json& client) {
  const auto id = common::whole_number(client.is_object() && client.contains("id_cliente") ? client["id_cliente"] : Json());
  return id.value_or(0);
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

void ensure_assistant_schema() {
  // The statements depend on this order: each index needs the table created before it. The unique
  // index skips blank origins, so many clients may be without one while a filled origin belongs to
  // a single client.
  db::run_committed({
      "CREATE TABLE IF NOT EXISTS public.pec_assistente_config ("
      "id_cliente INTEGER PRIMARY KEY REFERENCES public.cd_clientes(id_cliente) ON DELETE CASCADE, "
      "active BOOLEAN NOT NULL DEFAULT FALSE, "
      "pec_origin TEXT NOT NULL DEFAULT '', "
      "updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()"
      ")",
      "CREATE UNIQUE INDEX IF NOT EXISTS pec_assistente_origin_unique "
      "ON public.pec_assistente_config (pec_origin) WHERE pec_origin <> ''",
      "CREATE TABLE IF NOT EXISTS public.pec_assistente_sessao ("
      "token_hash CHAR(64) PRIMARY KEY, "
      "id_cliente INTEGER NOT NULL REFERENCES public.cd_clientes(id_cliente) ON DELETE CASCADE, "
      "pec_origin TEXT NOT NULL, "
      "prof_id BIGINT NOT NULL, "
      "nome TEXT NOT NULL, "
      "cpf_hash TEXT NOT NULL, "
      "criada_em TIMESTAMPTZ NOT NULL DEFAULT NOW(), "
      "expira_em TIMESTAMPTZ NOT NULL, "
      "revogada_em TIMESTAMPTZ"
      ")",
      "CREATE INDEX IF NOT EXISTS pec_assistente_sessao_cliente_expira "
      "ON public.pec_assistente_sessao (id_cliente, expira_em)",
  });
  ensure_activation_schema();
}

std::string _origem(const Json& valor, bool obrigatoria) {
  std::string text;
  if (!valor.is_null() && !(valor.is_boolean() && !valor.get<bool>())) text = common::to_text(valor);
  text = common::strip(text);
  if (text.empty()) {
    if (!obrigatoria) return "";
    throw std::invalid_argument(ORIGEM_VAZIA);
  }
  const UrlParts p = split_url(text);
  if (p.scheme != "https" || p.host.empty() || !(p.path.empty() || p.path == "/") || !p.query.empty() ||
      !p.fragment.empty() || !p.user.empty() || !p.password.empty() ||
      text.find_first_of("\r\n\\") != std::string::npos || text.find('*') != std::string::npos) {
    throw std::invalid_argument(ORIGEM_EXATA);
  }
  std::string normal = "https://" + p.host;
  if (p.has_port && p.port != "0" && p.port != "443") normal += ":" + p.port;
  // Catches what the part checks let through, such as a tab that split_url removed, a port with
  // leading zeros or an empty user before '@'.
  if (without_trailing_slashes(text) != normal) throw std::invalid_argument(ORIGEM_EXATA);
  return normal;
}

Json admin_payload(const Json& client, const std::string& public_base_url) {
  const auto row = db::fetch_one("SELECT active, pec_origin FROM public.pec_assistente_config WHERE id_cliente = $1",
                                 {static_cast<std::int64_t>(client_id(client))});
  const std::string api_origin = without_trailing_slashes(public_base_url);
  Json out = Json::object();
  // A client with no saved row reads as switched off with a blank origin.
  out["active"] = row && (*row)["active"].is_boolean() && (*row)["active"].get<bool>();
  out["pec_origin"] = row ? common::to_text((*row)["pec_origin"]) : "";
  out["api_origin"] = api_origin;
  out["api_endpoint"] = api_origin + PREFIX + "/contexto";
  return out;
}

Json save_config(const Json& client, bool active, const Json& pec_origin, const std::string& public_base_url) {
  const long long id = client_id(client);
  // The text form must be digits alone as well, so an id that converts to a whole number but is
  // written with a sign or a decimal point is refused.
  if (id <= 0 || client_id_text(client).find_first_not_of("0123456789") != std::string::npos) {
    throw std::invalid_argument("Cliente inválido.");
  }
  const std::string origin = _origem(pec_origin, active);
  if (active && public_base_url.rfind("https://", 0) != 0) {
    throw std::invalid_argument("O endereço público HTTPS do Quorvel precisa estar configurado antes da ativação.");
  }
  try {
    db::cursor(true, [&](db::Cursor& cur) {
      cur.execute(
          "INSERT INTO public.pec_assistente_config (id_cliente, active, pec_origin, updated_at) "
          "VALUES ($1, $2, $3, NOW()) ON CONFLICT (id_cliente) DO UPDATE SET active = EXCLUDED.active, "
          "pec_origin = EXCLUDED.pec_origin, updated_at = NOW()",
          {static_cast<std::int64_t>(id), active, origin});
      // Only sessions still open are stamped, which preserves the time of earlier revocations.
      if (!active) {
        cur.execute(
            "UPDATE public.pec_assistente_sessao SET revogada_em = NOW() WHERE id_cliente = $1 AND revogada_em IS NULL",
            {static_cast<std::int64_t>(id)});
      }
    });
  } catch (const db::DbError& e) {
    // SQLSTATE 23505 is a unique violation. ON CONFLICT already absorbs a repeated id_cliente, so
    // what is left is the index on pec_origin: another client holds this origin.
    if (e.sqlstate() == "23505") throw std::invalid_argument("Esta origem do PEC já está atribuída a outro cliente.");
    throw;
  }
  return admin_payload(client, public_base_url);
}

Json _cliente_por_origem(const std::string& origin, bool ativo) {
  std::string normal;
  try {
    normal = _origem(Json(origin), true);
  } catch (const std::invalid_argument&) {
    throw AssistenteErro("Origem não autorizada.");
  }
  if (normal != origin) throw AssistenteErro("Origem não autorizada.");
  auto row = db::fetch_one(
      "SELECT c.*, cfg.active AS active, cfg.pec_origin AS pec_origin FROM public.pec_assistente_config cfg "
      "JOIN public.cd_clientes c ON c.id_cliente = cfg.id_cliente WHERE cfg.pec_origin = $1 LIMIT 1",
      {normal});
  const auto is_true = [](const Json& r, const char* key) {
    return r.contains(key) && r[key].is_boolean() && r[key].get<bool>();
  };
  // Two switches are involved: active comes from the configuration and is tested only when the
  // ativo argument is true, whereas the ativo column of the client row must be true in either
  // case.
  if (!row || (ativo && !is_true(*row, "active"))) throw AssistenteErro("Assistente indisponível para esta origem.");
  if (!is_true(*row, "ativo")) throw AssistenteErro("Assistente indisponível para este município.");
  return *row;
}

std::string script_download_bytes() {
  const std::filesystem::path path = config::paths().templates_dir / SCRIPT_FILE;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::filesystem::filesystem_error("Arquivo não encontrado", path,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string data = bytes.str();
  // An empty file opens without error, so it needs its own exception, apart from the one for a
  // file that cannot be opened.
  if (data.empty()) throw std::ios_base::failure("O JavaScript ofuscado do PEC está vazio.");
  return data;
}

}  // namespace quorvel::assistant
