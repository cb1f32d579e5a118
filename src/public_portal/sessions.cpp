/*
 * Opens, checks, revokes and purges rows of public.publico_sessao, found by token hash together
 * with type and base. The clear token leaves criar_sessao once; sessao_valida and revogar_sessao
 * hash what the caller presents and look for an unrevoked row. Expiry and idleness are judged in
 * the process against a clock the caller may replace, while revocation and purge go by the
 * database's NOW().
 */
#include "public_portal/sessions.hpp"

#include <chrono>

#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"
#include "platform/secret_box.hpp"
#include "public_portal/challenge.hpp"

namespace quorvel::public_portal {

namespace {

// Wall clock, not a steady one: the value is stored and compared with timestamps of the table.
double relogio() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Packs the list into one JSON text, so the statement keeps a single parameter whatever the number
// of items.
std::string texto_array(const std::vector<std::string>& itens) {
  Json a = Json::array();
  for (const auto& i : itens) a.push_back(i);
  return a.dump();
}

}  // namespace

std::string hash_do_token(const std::string& token) { return digest::sha256_hex("sessao|" + token); }

std::string criar_sessao(const std::string& tipo, const std::string& base, const std::string& pessoa_ref,
                         const OpcoesSessao& o) {
  const std::string token = detail::_b64(secret_box::random_bytes(32));
  const double agora = relogio();
  // Creation and last use start at the same instant, and expiry is derived from it: validade_s
  // 3600 ends one hour later. Left at 0, the session is already expired when sessao_valida first
  // sees it.
  db::execute(
      "INSERT INTO public.publico_sessao (id_hash, tipo, base, pessoa_ref, rotulo, cpf_hash, cpf_mascara, criada_em, "
      "ultimo_uso_em, expira_em, inativa_apos_s, ip_hash, agente_hash) VALUES ($1, $2, $3, $4, $5, $6, $7, "
      "to_timestamp($8), to_timestamp($8), to_timestamp($8) + make_interval(secs => $9), $10, $11, $12)",
      {hash_do_token(token), tipo, db::safe_base_suffix(base), pessoa_ref, common::cut(o.rotulo, 160), o.cpf_hash,
       o.cpf_mascara, agora, static_cast<double>(o.validade_s), o.inatividade_s,
       o.ip.empty() ? std::string() : chave_hash("ip", o.ip),
       o.agente.empty() ? std::string() : chave_hash("agente", o.agente)});
  // The purge rides on session creation and logs its own failures, so the token just stored is
  // still returned.
  limpar_vencidas(true);
  return token;
}

std::optional<Json> sessao_valida(const std::string& tipo, const std::string& base, const std::string& token,
                                  std::optional<double> agora) {
  const std::string texto = common::strip(token);
  // Checked before hashing, so blank or oversized input costs no query; an issued token is well
  // under the limit.
  if (texto.empty() || texto.size() > 200) return std::nullopt;
  const double agora_s = agora.value_or(relogio());
  auto row = db::fetch_one(
      "SELECT id_hash, pessoa_ref, rotulo, cpf_hash, cpf_mascara, criada_em, ultimo_uso_em, expira_em, "
      "inativa_apos_s, EXTRACT(EPOCH FROM expira_em)::float8 AS _expira, "
      "EXTRACT(EPOCH FROM ultimo_uso_em)::float8 AS _uso FROM public.publico_sessao "
      "WHERE id_hash = $1 AND tipo = $2 AND base = $3 AND revogada_em IS NULL",
      {hash_do_token(texto), tipo, db::safe_base_suffix(base)});
  if (!row) return std::nullopt;
  const double expira = (*row)["_expira"].get<double>();
  const double uso = (*row)["_uso"].get<double>();
  if (expira <= agora_s) return std::nullopt;
  const long long ociosa = (*row)["inativa_apos_s"].is_number() ? (*row)["inativa_apos_s"].get<long long>() : 0;
  // The limit itself still passes: with 1800, an idle time of 1800 s is accepted and 1801 s is
  // not.
  if (ociosa != 0 && agora_s - uso > static_cast<double>(ociosa)) return std::nullopt;
  // Spares a write on each poll. The stored use may lag by almost 60 s, so idleness can end a
  // session that much earlier: uses at 0 and 59 s with a limit of 600 end after 600, not 659. A
  // failed renewal is logged and the session still answers.
  if (agora_s - uso >= RENOVAR_USO_A_CADA_S) {
    try {
      db::execute("UPDATE public.publico_sessao SET ultimo_uso_em = to_timestamp($2) WHERE id_hash = $1",
                  {(*row)["id_hash"].get<std::string>(), agora_s});
    } catch (const std::exception& e) {
      log::error_with_trace(*log::channel("app.sessao_publica"), e, "Não foi possível renovar a sessão pública.");
    }
  }
  // The two epoch columns serve only the checks above. The ultimo_uso_em handed out is the one
  // read before the renewal.
  row->erase("_expira");
  row->erase("_uso");
  return Json(std::move(*row));
}

bool revogar_sessao(const std::string& tipo, const std::string& base, const std::string& token) {
  const std::string texto = common::strip(token);
  if (texto.empty()) return false;
  long long n = 0;
  db::cursor(true, [&](db::Cursor& cur) {
    cur.execute(
        "UPDATE public.publico_sessao SET revogada_em = NOW() WHERE id_hash = $1 AND tipo = $2 AND base = $3 "
        "AND revogada_em IS NULL",
        {hash_do_token(texto), tipo, db::safe_base_suffix(base)});
    n = cur.rowcount();
  });
  // True only for the call that did the revoking; repeating it finds no unrevoked row and gives
  // false.
  return n > 0;
}

// An empty list of types matches no row and gives 0.
long long revogar_do_tipo(const std::vector<std::string>& tipos, const std::string& base) {
  long long n = 0;
  db::cursor(true, [&](db::Cursor& cur) {
    cur.execute(
        "UPDATE public.publico_sessao SET revogada_em = NOW() WHERE tipo IN (SELECT jsonb_array_elements_text($1::jsonb)) "
        "AND base = $2 AND revogada_em IS NULL",
        {texto_array(tipos), db::safe_base_suffix(base)});
    n = cur.rowcount();
  });
  return n;
}

long long limpar_vencidas(bool ocasional) {
  try {
    if (ocasional && detail::_sortear(40) != 0) return 0;
    long long n = 0;
    db::cursor(true, [&](db::Cursor& cur) {
      // For a session never revoked the second comparison is NULL, so expiry alone decides.
      cur.execute(
          "DELETE FROM public.publico_sessao WHERE expira_em < NOW() - interval '1 day' "
          "OR revogada_em < NOW() - interval '1 day'");
      n = cur.rowcount();
    });
    return n;
  } catch (const std::exception& e) {
    log::error_with_trace(*log::channel("app.sessao_publica"), e, "Limpeza das sessões públicas falhou.");
    return 0;
  }
}

}  // namespace quorvel::public_portal
