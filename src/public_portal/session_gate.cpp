/*
 * Checks a public session and counts the request against its limits in a single SQL statement. The
 * statement is a chain of CTEs: session read, liveness, renewal, reference check, then one group
 * for each counter, with parametros binding values in the order the placeholders expect.
 * sessao_contada runs it, raises Recusa on a non-zero wait and returns the session without the
 * wait columns. When the statement fails, or a counter row appears meanwhile, it goes on with the
 * separate session and attempt calls, whose arithmetic the SQL has to match.
 */
#include "public_portal/session_gate.hpp"

#include <chrono>

#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/log.hpp"
#include "public_portal/attempts.hpp"
#include "public_portal/challenge.hpp"
#include "public_portal/sessions.hpp"

namespace quorvel::public_portal {

namespace {

// $1 to $6 belong to the session part. Counter 0 then takes $7 to $11 and counter 1 takes $12 to
// $16, so a new session parameter moves this start.
constexpr int PRIMEIRO_PARAMETRO_DO_CONTADOR = 7;
constexpr int PARAMETROS_POR_CONTADOR = 5;

double relogio() {
  // The wall clock and not a steady one, because the value is compared with timestamps stored in
  // the database.
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool termina_com(const std::string& texto, const std::string& fim) {
  // The size test comes first so that the unsigned subtraction cannot wrap. An empty ending
  // matches any text, as it does in the SQL.
  return texto.size() >= fim.size() && texto.compare(texto.size() - fim.size(), fim.size(), fim) == 0;
}

std::string p(int n) { return "$" + std::to_string(n); }

// The session read, its liveness, the renewal of its last use and the
// reference check, with sessao_valida's arithmetic on epoch seconds ($4).
std::string sql_da_sessao() {
  // An inativa_apos_s of 0 means no idle limit. With 1800, a session last used 1800 seconds ago
  // still lives and one second later it does not. Last use is rewritten only once it is at least
  // $6 seconds old, which spares a write on most close requests. PostgreSQL runs the renewal
  // although nothing reads it, and the row returned still shows the earlier last use.
  return "WITH s AS (SELECT id_hash, pessoa_ref, rotulo, cpf_hash, cpf_mascara, criada_em, ultimo_uso_em, "
         "expira_em, inativa_apos_s, EXTRACT(EPOCH FROM expira_em)::float8 AS _expira, "
         "EXTRACT(EPOCH FROM ultimo_uso_em)::float8 AS _uso FROM public.publico_sessao "
         "WHERE id_hash = $1 AND tipo = $2 AND base = $3 AND revogada_em IS NULL), "
         "viva AS (SELECT * FROM s WHERE _expira > $4::float8 "
         "AND NOT (inativa_apos_s <> 0 AND $4::float8 - _uso > inativa_apos_s::float8)), "
         "renovada AS (UPDATE public.publico_sessao p SET ultimo_uso_em = to_timestamp($4::float8) FROM viva "
         "WHERE p.id_hash = viva.id_hash AND $4::float8 - viva._uso >= $6::float8 RETURNING 1), "
         "do_link AS (SELECT * FROM viva WHERE length(pessoa_ref) >= length($5::text) "
         "AND right(pessoa_ref, length($5::text)) = $5::text)";
}

// One counter's step, decidir_tentativa's arithmetic on the locked row (or
// on the fresh row contar_tentativa would insert), written back by UPDATE or
// INSERT; `<c>_res` holds its wait, and stays empty when the row appeared
// from another request meanwhile (that counter is then left uncounted).
std::string sql_do_contador(std::size_t k) {
  const std::string c = "c" + std::to_string(k);
  const int n = PRIMEIRO_PARAMETRO_DO_CONTADOR + static_cast<int>(k) * PARAMETROS_POR_CONTADOR;
  const std::string tipo = p(n), chave = p(n + 1), limite = p(n + 2) + "::int", janela = p(n + 3) + "::float8",
                    bloqueio = p(n + 4);
  // The first counter moves only for a live session with the right reference, and each later one
  // only when the one before reported a wait of 0. This mirrors the separate steps, where a
  // refusal throws before the next counter is reached.
  const std::string liberado =
      k == 0 ? std::string("EXISTS (SELECT 1 FROM do_link)")
             : "EXISTS (SELECT 1 FROM c" + std::to_string(k - 1) + "_res WHERE espera = 0)";
  const std::string chave_sql = "tipo = " + tipo + " AND chave = " + chave + " AND base = $3";
  // Example with limit 5, window 60 and block 300: the sixth request inside the window makes n 6,
  // sets the block to now + 300 and reports 300. During the block the count still grows, and 299.4
  // seconds left are reported as 300. Once it has passed, b is still non-zero, so the count
  // restarts at 1 with a new window. FOR UPDATE makes parallel requests on an existing row take
  // turns.
  return ", " + c + "_velho AS (SELECT contagem AS c, EXTRACT(EPOCH FROM janela_inicio)::float8 AS j, " +
         "COALESCE(EXTRACT(EPOCH FROM bloqueado_ate)::float8, 0::float8) AS b FROM public.publico_tentativa " +
         "WHERE " + chave_sql + " AND " + liberado + " FOR UPDATE), " +
         c + "_estado AS (SELECT c, j, b FROM " + c + "_velho UNION ALL " +
         "SELECT 0, EXTRACT(EPOCH FROM to_timestamp($4::float8))::float8, 0::float8 WHERE " + liberado +
         " AND NOT EXISTS (SELECT 1 FROM " + c + "_velho)), " +
         c + "_passo AS (SELECT c, j, b, b > $4::float8 AS vigente, ($4::float8 - j >= " + janela +
         " OR b <> 0) AS zera FROM " + c + "_estado), " +
         c + "_conta AS (SELECT vigente, b, CASE WHEN vigente OR NOT zera THEN c + 1 ELSE 1 END AS n, " +
         "CASE WHEN vigente OR NOT zera THEN j ELSE $4::float8 END AS jn FROM " + c + "_passo), " +
         c + "_novo AS (SELECT n, jn, CASE WHEN vigente THEN b WHEN n > " + limite + " THEN $4::float8 + " +
         bloqueio + "::float8 ELSE 0::float8 END AS bn, CASE WHEN vigente THEN floor(b - $4::float8)::bigint + 1 " +
         "WHEN n > " + limite + " THEN " + bloqueio + "::bigint ELSE 0::bigint END AS espera FROM " + c + "_conta), " +
         c + "_mudou AS (UPDATE public.publico_tentativa t SET contagem = novo.n, janela_inicio = to_timestamp(novo.jn), " +
         "bloqueado_ate = CASE WHEN novo.bn > 0 THEN to_timestamp(novo.bn) END FROM " + c + "_novo novo " +
         "WHERE t.tipo = " + tipo + " AND t.chave = " + chave + " AND t.base = $3 " +
         "AND EXISTS (SELECT 1 FROM " + c + "_velho) RETURNING novo.espera), " +
         c + "_criado AS (INSERT INTO public.publico_tentativa (tipo, chave, base, contagem, janela_inicio, " +
         "bloqueado_ate) SELECT " + tipo + ", " + chave + ", $3, n, to_timestamp(jn), " +
         "CASE WHEN bn > 0 THEN to_timestamp(bn) END FROM " + c + "_novo WHERE NOT EXISTS (SELECT 1 FROM " + c +
         "_velho) ON CONFLICT (tipo, chave, base) DO NOTHING RETURNING 1), " +
         c + "_res AS (SELECT espera FROM " + c + "_mudou UNION ALL SELECT espera FROM " + c + "_novo " +
         "WHERE EXISTS (SELECT 1 FROM " + c + "_criado))";
}

std::string coluna_da_espera(std::size_t k) { return "_espera_" + std::to_string(k); }

// The separate steps: the session check, then each counter in its own transaction.
std::optional<Json> em_passos(const std::string& tipo, const std::string& base, const std::string& token,
                              const std::string& fim_da_ref, const std::vector<Contador>& contadores,
                              std::optional<double> agora) {
  auto sessao = sessao_valida(tipo, base, token, agora);
  if (!sessao) return std::nullopt;
  // A reference that is not text counts as empty. The check precedes the counters, so a session of
  // another reference uses up no attempt.
  const Json& ref = (*sessao)["pessoa_ref"];
  if (!termina_com(ref.is_string() ? ref.get<std::string>() : std::string(), fim_da_ref)) return std::nullopt;
  for (const auto& c : contadores) recusar_se_excedeu(c.tipo, c.chave, base, agora);
  return sessao;
}

db::Params parametros(const std::string& tipo, const std::string& base, const std::string& token,
                      const std::string& fim_da_ref, const std::vector<Contador>& contadores, double agora) {
  db::Params params{hash_do_token(token), tipo, db::safe_base_suffix(base), agora, fim_da_ref,
                    RENOVAR_USO_A_CADA_S};
  for (const auto& c : contadores) {
    const Limite limite = limites_de(c.tipo);
    // The order must be that of p(n) to p(n + 4) in sql_do_contador: type, key, limit, window,
    // block.
    params.insert(params.end(), {c.tipo, c.chave, limite.tentativas, limite.janela, limite.bloqueio});
  }
  return params;
}

}  // namespace

std::optional<Json> sessao_contada(const std::string& tipo, const std::string& base, const std::string& token,
                                   const std::string& fim_da_ref, const std::vector<Contador>& contadores,
                                   std::optional<double> agora) {
  const std::string texto = common::strip(token);
  // Blank or overlong tokens are turned away without touching the database.
  if (texto.empty() || texto.size() > 200) return std::nullopt;
  const double agora_s = agora.value_or(relogio());
  // Built outside the try, so an error in the base or in a counter type reaches the caller instead
  // of starting the fallback.
  const db::Params params = parametros(tipo, base, texto, fim_da_ref, contadores, agora_s);
  std::optional<db::Row> row;
  try {
    row = db::fetch_one_alone(detail::_sql_da_sessao_contada(contadores.size()), params);
  } catch (const std::exception& e) {
    log::channel("app.sessao_publica")
        ->warn("Conferência da sessão pública em um passo falhou; conferindo passo a passo. {}", log::safe(e.what()));
    // Starts again from the session check and passes the optional agora on, so without a given
    // time the steps do not reuse agora_s.
    return em_passos(tipo, base, texto, fim_da_ref, contadores, agora);
  }
  // No row means the session is unknown, revoked, ended, idle or of another reference; no counter
  // has moved in any of these cases.
  if (!row) return std::nullopt;
  for (std::size_t k = 0; k < contadores.size(); ++k) {
    const Json espera = (*row)[coluna_da_espera(k)];
    if (!espera.is_number()) {
      // The counter's row appeared meanwhile: this counter and the next ones are counted one by one.
      for (std::size_t j = k; j < contadores.size(); ++j)
        recusar_se_excedeu(contadores[j].tipo, contadores[j].chave, base, agora);
      break;
    }
    limpar_tentativas_ocasional(agora_s);
    const long long segundos = espera.get<long long>();
    // Has to throw before the next column is read: counters after a refusal were not run and come
    // back null, and the branch above would count them.
    if (segundos != 0) throw Recusa("limite_excedido", mensagem_de_espera(segundos), 429, static_cast<int>(segundos));
  }
  for (std::size_t k = 0; k < contadores.size(); ++k) row->erase(coluna_da_espera(k));
  return Json(std::move(*row));
}

namespace detail {

std::string _sql_da_sessao_contada(std::size_t contadores) {
  std::string sql = sql_da_sessao();
  for (std::size_t k = 0; k < contadores; ++k) sql += sql_do_contador(k);
  // With no counters this is just the session check. Reading from do_link makes the result empty
  // when the session does not qualify, while each wait is a scalar subquery that gives NULL if its
  // counter produced no row.
  sql += " SELECT id_hash, pessoa_ref, rotulo, cpf_hash, cpf_mascara, criada_em, ultimo_uso_em, expira_em, "
         "inativa_apos_s";
  for (std::size_t k = 0; k < contadores; ++k)
    sql += ", (SELECT espera FROM c" + std::to_string(k) + "_res) AS " + coluna_da_espera(k);
  return sql + " FROM do_link";
}

}  // namespace detail

}  // namespace quorvel::public_portal
