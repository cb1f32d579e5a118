/*
 * Identifies a professional, issues a bearer token and checks that token on later requests.
 * _identificar runs its refusals from cheapest to costliest, then exchanges the key or credential
 * and stores the session within one cursor block. _sessao finds the session again by token hash,
 * client and origin, rereads activation and assignments from their sources, and pushes the expiry
 * forward. The token's hash is what the table holds; the token itself leaves in the answer of
 * _identificar. Refusals are audited either row by row through _auditar or tallied per minute
 * through _bloqueio.
 */
#include "assistant/assistant_session.hpp"

#include <regex>
#include <spdlog/spdlog.h>

#include "assistant/activation.hpp"
#include "assistant/professional_scope.hpp"
#include "assistant/settings.hpp"
#include "auth/audit.hpp"
#include "auth/person_keys.hpp"
#include "common/text.hpp"
#include "db/identifiers.hpp"
#include "db/query.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"
#include "platform/secret_box.hpp"
#include "public_portal/attempts.hpp"
#include "public_portal/challenge.hpp"
#include "public_portal/identity.hpp"
#include "teams/active_professionals.hpp"
#include "teams/team_types.hpp"

namespace quorvel::assistant {

namespace {

using Json = nlohmann::ordered_json;
using public_portal::Recusa;

constexpr const char* IDENTIFIQUE_SE = "Identifique-se novamente para continuar.";
constexpr const char* ENTRADA_IP = "pec_assistente_entrada_ip";
constexpr const char* FALHA_CPF = "pec_assistente_entrada_falha_cpf";

std::string text_of(const Json& record, const char* key) {
  if (!record.is_object() || !record.contains(key)) return "";
  return common::to_text(record[key]);
}

// Strips the ends and turns inner runs of white space into one space: "Ana \t Maria" becomes "Ana
// Maria". The space is written when the next character arrives, so none is left at the end.
std::string collapse(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : common::strip(text)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// A client without a numeric id_cliente gives 0.
std::int64_t id_of(const Json& cliente) {
  return static_cast<std::int64_t>(common::whole_number(cliente.value("id_cliente", Json())).value_or(0));
}

Json as_object(const Json& record, const char* key) {
  return record.is_object() && record.contains(key) && record[key].is_object() ? record[key] : Json::object();
}

// The encoded text has to stay within the alphabet and the 30 to 128 characters of token_shape, or
// bearer_token would refuse the token just issued. 32 bytes make 43 base64 characters before
// padding.
std::string novo_token() { return public_portal::detail::_b64(secret_box::random_bytes(32)); }

bool token_shape(const std::string& token) {
  // Compiled once and reused, since this runs on the requests that carry a token.
  static const std::regex re("^[A-Za-z0-9_-]{30,128}$");
  return std::regex_match(token, re);
}

}  // namespace

// Used both when storing and when looking up, so changing the digest would end the sessions
// already stored.
std::string _hash_token(const std::string& token) { return digest::sha256_hex(token); }

std::string bearer_token(std::string_view authorization) {
  // The scheme is matched exactly, capital letter and one space included; "bearer x" gives an
  // empty token. An empty result means no session to _sessao and nothing to revoke when leaving.
  if (authorization.substr(0, 7) != "Bearer ") return "";
  const std::string token = common::strip(authorization.substr(7));
  return token_shape(token) ? token : "";
}

void limpar_sessoes(bool ocasional) {
  if (ocasional && public_portal::detail::_sortear(40) != 0) return;
  // Cleaning up runs after a successful identification, so a database failure is logged here and
  // does not cost the professional the new session.
  try {
    db::execute(
        "DELETE FROM public.pec_assistente_sessao WHERE expira_em < NOW() - INTERVAL '1 day' "
        "OR revogada_em < NOW() - INTERVAL '1 day'");
  } catch (const std::exception& e) {
    log::channel(LOG_CHANNEL)->error("Falha ao limpar sessões do assistente PEC ({})", typeid(e).name());
  }
}

// An empty result means the CPF is not among the loaded professionals. A failed lookup throws
// IdentidadeIndisponivel instead, so an outage is not mistaken for a wrong CPF or counted as a
// failed attempt through falhou.
std::optional<Json> _conferir_profissional_por_cpf(const std::string& base, const std::string& cpf) {
  std::vector<Json> rows;
  try {
    rows = teams::consultar_por_cpf(base, cpf);
  } catch (const std::exception& e) {
    log::channel(LOG_CHANNEL)->warn("Assistente SOAP: falha ao consultar profissionais carregados em {}: {}",
                                    log::safe(base), log::safe(e.what()));
    throw public_portal::IdentidadeIndisponivel(e.what());
  }
  if (rows.empty()) return std::nullopt;
  // Takes the first row that has a name, preferring nome_civil to nome_social. If no row has one,
  // the first row's prof_id is used with a generic name.
  for (const auto& row : rows) {
    const std::string civil = collapse(text_of(row, "nome_civil"));
    const std::string social = collapse(text_of(row, "nome_social"));
    if (civil.empty() && social.empty()) continue;
    return Json{{"prof_id", common::whole_number(row["prof_id"]).value_or(0)}, {"nome", civil.empty() ? social : civil}};
  }
  return Json{{"prof_id", common::whole_number(rows.front()["prof_id"]).value_or(0)}, {"nome", "Profissional"}};
}

// With a cursor the row is written through it, alongside the caller's other statements; without
// one it runs as a statement of its own. Values are cut before the insert to bound what request
// and client data can put in a row.
void _auditar(const std::string& acao, const Json& cliente, const http::Request& request, const std::string& nome,
              const std::string& detalhe, db::Cursor* cur) {
  const std::string sql =
      "INSERT INTO public.quorvel_usuario_log (acao, nome, id_cliente, cliente, alias, pagina, config, ip, detalhe) "
      "VALUES ($1, $2, $3, $4, $5, 'Assistente SOAP PEC', 'pec_integracoes', $6, $7)";
  const db::Params params{acao,
                          common::cut(nome, 120),
                          id_of(cliente),
                          common::cut(text_of(cliente, "nome"), 160),
                          common::cut(text_of(cliente, "alias"), 80),
                          common::cut(public_portal::ip_do_cliente(request), 60),
                          common::cut(detalhe, 400)};
  if (cur) {
    cur->execute(sql, params);
  } else {
    db::execute(sql, params);
  }
}

void _bloqueio(const http::Request& request, const Json& cliente, const Recusa& recusa) {
  const std::string ip = public_portal::ip_do_cliente(request);
  std::string codigo = recusa.codigo();
  // The two captcha codes are judged as captcha_invalido when asking whether this is a block,
  // while the audit row and the tally's context keep the original code.
  const std::string asked = (codigo == "captcha_ausente" || codigo == "captcha_indisponivel") ? "captcha_invalido" : codigo;
  // Refused before any check (a block, or a CPF that is not valid): counted in
  // the minute's row of its client and code, an invalid CPF under its own action.
  const bool bloqueio = public_portal::codigo_de_bloqueio(asked);
  if (!bloqueio && codigo != "dados_invalidos") return;
  const std::string acao = bloqueio ? "pec_assistente_bloqueio" : "pec_assistente_recusa";
  // Kept by the tally for its later writes: it holds copies, never references.
  const auto gravar = [=](const public_portal::RecusasDoMinuto& r, std::optional<long long> id) {
    auth::Fields campos;
    campos.id_cliente = id_of(cliente);
    campos.cliente = text_of(cliente, "nome");
    campos.alias = text_of(cliente, "alias");
    campos.pagina = "Assistente SOAP PEC";
    campos.config = "pec_integracoes";
    return public_portal::gravar_recusas_auditadas(acao, campos, codigo, r, id);
  };
  // The tally is kept per client and code: client 7 with captcha_ausente counts under
  // "pec_assistente|7|captcha_ausente", apart from its other refusals.
  const std::string contexto = "pec_assistente|" + std::to_string(id_of(cliente)) + "|" + codigo;
  public_portal::contar_recusa(contexto, ip, bloqueio ? asked : codigo, gravar);
}

Json _identificar(const http::Request& request, const Json& cliente, const Json& dados) {
  const std::string base = db::safe_base_suffix(text_of(cliente, "base"));
  const std::string ip = public_portal::ip_do_cliente(request);
  // A filled website field is refused as a failed captcha, before any counter or challenge is
  // touched.
  if (!common::strip(text_of(dados, "website")).empty()) {
    throw Recusa("captcha_invalido", "Não foi possível validar o acesso.");
  }
  // The address limit comes ahead of the captcha check, so an address over its limit does not get
  // its challenge verified.
  public_portal::recusar_se_excedeu(ENTRADA_IP, public_portal::chave_de_endereco(ip), base);
  // The form carries a solved challenge of its own context and client.
  public_portal::verificar_captcha("pec_assistente", base, dados);
  const Json profissional = as_object(dados, "profissional");
  const std::string cpf = auth::digitos(profissional.value("cpf", Json()));
  if (!auth::cpf_valido(cpf)) throw Recusa("dados_invalidos", "Confira seu CPF.");
  // The base is part of the key, so the same CPF has separate failure counts in two clients, and
  // the counter is keyed by a hash rather than the CPF.
  const std::string cpf_key = public_portal::chave_hash("cpf-pec-assistente", base + "|" + cpf);
  // Takes the attempt before anything is compared. The paths below report falhou for a mismatch or
  // conferiu on success; an outage reports neither.
  public_portal::ReservaDeFalha tentativa(FALHA_CPF, cpf_key, base);
  if (const long long espera = tentativa.espera(); espera > 0) {
    throw Recusa("limite_excedido", public_portal::mensagem_de_espera(espera), 429, static_cast<int>(espera));
  }
  const std::string chave = common::strip(text_of(profissional, "chave"));
  const std::string credencial = text_of(profissional, "credencial");
  // The shape is judged before the CPF is looked up, so the answer never
  // tells whether a CPF belongs to a professional.
  if (chave.empty() == credencial.empty()) {
    tentativa.falhou();
    throw Recusa("nao_confere", "Informe a chave inicial ou a credencial do navegador.");
  }
  const auto found = _conferir_profissional_por_cpf(base, cpf);
  if (!found) {
    tentativa.falhou();
    _auditar("pec_assistente_recusa", cliente, request, "", "Identidade ou lotação não conferida");
    // Same code and message as the refusal of a wrong key below, so the script cannot tell an
    // unknown CPF from a bad key.
    throw Recusa("nao_confere", public_portal::MENSAGEM_RECUSA_PBF);
  }
  const std::string cpf_hash = auth::cpf_hash(base, cpf);
  const std::string token = novo_token();
  const std::string nome = common::cut((*found)["nome"].get<std::string>(), 160);
  std::string nova;
  try {
    // The exchange, the session row and the entry audit share one cursor, so a failure in a later
    // statement reaches the same block that changed the credential. Expiry is computed by the
    // database clock, the one _sessao compares against.
    db::cursor(true, [&](db::Cursor& cur) {
      nova = conferir_e_trocar(cur, id_of(cliente), cpf_hash, chave, credencial);
      cur.execute(
          "INSERT INTO public.pec_assistente_sessao (token_hash, id_cliente, pec_origin, prof_id, nome, cpf_hash, "
          "expira_em) VALUES ($1, $2, $3, $4, $5, $6, NOW() + make_interval(mins => $7))",
          {_hash_token(token), id_of(cliente), text_of(cliente, "pec_origin"),
           static_cast<std::int64_t>((*found)["prof_id"].get<long long>()), nome, cpf_hash,
           static_cast<std::int64_t>(TTL_MINUTOS)});
      _auditar("pec_assistente_entrada", cliente, request, nome, "", &cur);
    });
  } catch (const AtivacaoNegada&) {
    tentativa.falhou();
    _auditar("pec_assistente_recusa", cliente, request, "", "Chave ou credencial não conferida");
    throw Recusa("nao_confere", public_portal::MENSAGEM_RECUSA_PBF);
  }
  // Reported after the block has finished, so a session that could not be stored is not counted as
  // a success.
  tentativa.conferiu();
  limpar_sessoes(true);
  // The plain token and the new credential are handed out here; the browser needs the new
  // credential for its next identification.
  return Json{{"token", token}, {"credencial", nova}, {"expira_em_minutos", TTL_MINUTOS}};
}

Json _sessao(const http::Request& request, const Json& cliente) {
  const std::string token = bearer_token(request.headers.value("authorization"));
  if (token.empty()) throw AssistenteErro(IDENTIFIQUE_SE, 401, "sessao_expirada");
  const std::string token_hash = _hash_token(token);
  // The client and origin must match as well as the token, so a token issued to one client's page
  // finds no session from another's.
  auto row = db::fetch_one(
      "SELECT token_hash, id_cliente, pec_origin, prof_id, nome, cpf_hash FROM public.pec_assistente_sessao "
      "WHERE token_hash = $1 AND id_cliente = $2 AND pec_origin = $3 AND revogada_em IS NULL AND expira_em > NOW()",
      {token_hash, id_of(cliente), text_of(cliente, "pec_origin")});
  if (!row) throw AssistenteErro(IDENTIFIQUE_SE, 401, "sessao_expirada");
  const std::string cpf_hash = text_of(*row, "cpf_hash");
  // Read again on each call, so revoking the activation stops its open sessions at their next
  // request without touching their rows.
  if (!db::fetch_one("SELECT 1 AS ok FROM public.pec_assistente_ativacao WHERE id_cliente = $1 AND cpf_hash = $2 "
                     "AND credencial_hash IS NOT NULL AND revogada_em IS NULL",
                     {id_of(cliente), cpf_hash})) {
    throw AssistenteErro("Ativação revogada. Solicite nova chave ao administrador.", 401, "sessao_expirada");
  }
  const std::string base = db::safe_base_suffix(text_of(cliente, "base"));
  std::vector<Json> entries;
  try {
    entries = teams::consultar_por_hash(base, cpf_hash);
  } catch (const std::exception&) {
    // The session is left as it was when the lookup fails, so the professional can carry on once
    // the data is back.
    throw AssistenteErro(public_portal::MENSAGEM_INDISPONIVEL, 503, "indisponivel");
  }
  // The lookup worked but no longer finds the professional, so the session is revoked and a new
  // identification is required.
  if (entries.empty()) {
    db::execute("UPDATE public.pec_assistente_sessao SET revogada_em = NOW() WHERE token_hash = $1", {token_hash});
    throw AssistenteErro("A lotação não pôde ser confirmada. Identifique-se novamente.", 401, "sessao_expirada");
  }
  Json record = *row;
  const long long prof_id = common::whole_number((*row)["prof_id"]).value_or(0);
  // Prefers the entry with the session's prof_id and falls back to the first. The defaults differ,
  // -1 against 0, so an entry without an id does not match a session without one. The pointer
  // refers into entries, which must stay unchanged while it is used.
  const Json* own = &entries.front();
  for (const auto& e : entries) {
    if (common::whole_number(e.value("prof_id", Json())).value_or(-1) == prof_id) {
      own = &e;
      break;
    }
  }
  const std::string cns = auth::digitos(own->value("cns", Json()));
  // A CNS has 15 digits; other lengths are passed on as empty.
  record["cns_profissional"] = cns.size() == 15 ? cns : "";
  // Assignments of all the entries are joined, not just those of the one chosen above, so the
  // scope covers the professional's different records.
  Json lotacoes = Json::array();
  for (const auto& e : entries) {
    if (e.contains("lotacoes") && e["lotacoes"].is_array()) {
      for (const auto& l : e["lotacoes"]) lotacoes.push_back(l);
    }
  }
  record["escopo"] = escopo_do_profissional(lotacoes, teams::carregar_respostas(base));
  // Renewed last, so a request that failed earlier does not extend the session. The condition on
  // revogada_em leaves alone a session revoked while this request was running.
  db::execute(
      "UPDATE public.pec_assistente_sessao SET expira_em = NOW() + make_interval(mins => $2) "
      "WHERE token_hash = $1 AND revogada_em IS NULL",
      {token_hash, static_cast<std::int64_t>(TTL_MINUTOS)});
  return record;
}

}  // namespace quorvel::assistant
