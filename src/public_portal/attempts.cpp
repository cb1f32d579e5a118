/*
 * Counts tries per kind, key and base in a database table and turns the counts into waits and
 * refusals. The decision functions are pure: they take the stored state and the time and return
 * the new state, which passo reads and writes under the row's lock. Plain counting and the
 * reservation both go through passo. A reservation counts its try beforehand and gives it back
 * later, unless the try was refused or already settled. When the database fails, the error is
 * logged and no wait is imposed.
 */
#include "public_portal/attempts.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "db/db.hpp"
#include "platform/log.hpp"
#include "public_portal/challenge.hpp"
#include "settings/store.hpp"

namespace quorvel::public_portal {

namespace {

double relogio() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Rounds up past the end, so a running lockout never yields 0, which callers read as free to go:
// 0.4 seconds left gives 1, exactly 10 gives 11.
long long espera_ate(double fim, double agora) { return static_cast<long long>(std::floor(fim - agora)) + 1; }

// A null bloqueado_ate becomes 0, the value that means no lockout in the decisions.
double numero(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// Counters that hold nothing any more, against the application's clock like
// the counters themselves ($1: epoch seconds; $2: each kind's window in
// seconds): a window ended without a lockout, or a lockout ended (the next
// try starts a new window either way); a kind not in the table after two
// idle days. Rows another request holds are left for a later pass, so the
// clean-up never waits on a counter nor a counter on it for long.
constexpr const char* LIMPEZA_DAS_TENTATIVAS =
    "DELETE FROM public.publico_tentativa WHERE (tipo, chave, base) IN ("
    "SELECT t.tipo, t.chave, t.base FROM public.publico_tentativa t "
    "LEFT JOIN jsonb_each_text($2::jsonb) AS j(tipo, janela) ON j.tipo = t.tipo "
    "WHERE CASE WHEN t.bloqueado_ate IS NULL "
    "THEN t.janela_inicio <= to_timestamp($1::float8 - COALESCE(j.janela::float8, 172800)) "
    "ELSE t.bloqueado_ate <= to_timestamp($1::float8) END "
    "FOR UPDATE OF t SKIP LOCKED)";

// {kind: window in seconds} of every kind of the limits table.
std::string janelas_dos_tipos() {
  Json janelas = Json::object();
  // Takes the window from limites_de, as passo does, so the clean-up and the counting agree on
  // when a window ends.
  for (const auto& [tipo, padrao] : LIMITES_PADRAO()) janelas[tipo] = limites_de(tipo).janela;
  return janelas.dump();
}

}  // namespace

// The try that crosses the limit is itself refused. With limit 3 and lockout 300, tries 1 to 3 get
// wait 0 and the 4th gets 300; one 10.5 seconds later gets 290, counted but without prolonging the
// lockout.
EstadoTentativa decidir_tentativa(const std::optional<EstadoTentativa>& estado, double agora, long long limite,
                                  long long janela, long long bloqueio) {
  EstadoTentativa e = estado.value_or(EstadoTentativa{});
  e.espera = 0;
  if (e.bloqueado_ate > agora) {
    e.contagem += 1;
    e.espera = espera_ate(e.bloqueado_ate, agora);
    return e;
  }
  // A nonzero bloqueado_ate here is a lockout that has ended. It starts a new window even if the
  // old one still runs; otherwise the count, already over the limit, would lock again at once.
  if (!estado || agora - e.janela_inicio >= static_cast<double>(janela) || e.bloqueado_ate != 0) {
    e.contagem = 0;
    e.janela_inicio = agora;
    e.bloqueado_ate = 0;
  }
  e.contagem += 1;
  if (e.contagem > limite) {
    e.bloqueado_ate = agora + static_cast<double>(bloqueio);
    e.espera = bloqueio;
  }
  return e;
}

// Unlike decidir_tentativa, a try during a lockout is not counted, and the try that starts the
// lockout still goes ahead. With limit 3 the 4th reservation stores the lockout but gets wait 0;
// the 5th is the first to wait.
EstadoTentativa decidir_reserva(const std::optional<EstadoTentativa>& estado, double agora, long long limite,
                                long long janela, long long bloqueio) {
  if (estado && estado->bloqueado_ate > agora) {
    EstadoTentativa e = *estado;
    e.espera = espera_ate(e.bloqueado_ate, agora);
    return e;
  }
  EstadoTentativa e = decidir_tentativa(estado, agora, limite, janela, bloqueio);
  e.espera = 0;
  return e;
}

EstadoTentativa decidir_reserva_na_janela(const std::optional<EstadoTentativa>& estado, double agora, long long limite,
                                          long long janela, long long bloqueio) {
  EstadoTentativa e = decidir_reserva(estado, agora, limite, janela, bloqueio);
  // The lockout lasts at least to the end of the window: for a window of 3600 begun at 0 and a
  // lockout of 300 begun at 100, the end moves from 400 to 3600.
  if (e.bloqueado_ate > agora) e.bloqueado_ate = std::max(e.bloqueado_ate, e.janela_inicio + static_cast<double>(janela));
  // Worked out again because the end may have moved; a wait of 0 stays 0, so the try that started
  // the lockout still passes.
  if (e.espera > 0) e.espera = espera_ate(e.bloqueado_ate, agora);
  return e;
}

namespace {

using Decisao = EstadoTentativa (*)(const std::optional<EstadoTentativa>&, double, long long, long long, long long);

// A counter's state after one step, with the start of its window as stored
// (the exact text of its epoch seconds).
struct Passo {
  EstadoTentativa estado;
  // Kept as text because devolver compares it for equality as numeric, where a double's rounding
  // could miss the row.
  std::string janela;
};

// One step of a counter under its row's lock; nothing when the database
// fails (logged: the limits fail open).
std::optional<Passo> passo(const std::string& tipo, const std::string& chave, const std::string& base,
                           std::optional<double> agora, Decisao decidir) {
  const Limite limite = limites_de(tipo);
  const double agora_s = agora.value_or(relogio());
  const std::string sufixo = db::safe_base_suffix(base);
  try {
    Passo novo;
    // Both statements belong in this one callback: the lock taken by the first must last until the
    // second has stored the decision, or two requests could decide from the same count.
    db::cursor(true, [&](db::Cursor& cur) {
      // The row, new or locked as it is (one the clean-up is deleting meanwhile is inserted anew).
      cur.execute(
          "INSERT INTO public.publico_tentativa AS t (tipo, chave, base, contagem, janela_inicio) "
          "VALUES ($1, $2, $3, 0, to_timestamp($4)) ON CONFLICT (tipo, chave, base) DO UPDATE SET contagem = t.contagem "
          "RETURNING contagem, EXTRACT(EPOCH FROM janela_inicio)::float8 AS janela_inicio, "
          "EXTRACT(EPOCH FROM bloqueado_ate)::float8 AS bloqueado_ate",
          {tipo, chave, sufixo, agora_s});
      std::optional<EstadoTentativa> lido;
      if (auto row = cur.fetchone()) {
        // A row just inserted reads as count 0 with its window starting now, so the decision
        // treats it like an empty window.
        lido = EstadoTentativa{(*row)["contagem"].is_number() ? (*row)["contagem"].get<long long>() : 0,
                               numero((*row)["janela_inicio"]), numero((*row)["bloqueado_ate"]), 0};
      }
      novo.estado = decidir(lido, agora_s, limite.tentativas, limite.janela, limite.bloqueio);
      cur.execute(
          "UPDATE public.publico_tentativa SET contagem = $4, janela_inicio = to_timestamp($5), "
          "bloqueado_ate = CASE WHEN $6::float8 > 0 THEN to_timestamp($6) END "
          "WHERE tipo = $1 AND chave = $2 AND base = $3 RETURNING EXTRACT(EPOCH FROM janela_inicio)::text AS janela",
          {tipo, chave, sufixo, novo.estado.contagem, novo.estado.janela_inicio, novo.estado.bloqueado_ate});
      // Read back from the row, since the column may hold fewer digits than the double that was
      // sent.
      if (auto row = cur.fetchone()) novo.janela = (*row)["janela"].get<std::string>();
    });
    // Runs after the counter's cursor call has returned, and logs its own database errors, so a
    // failed clean-up does not lose the step.
    limpar_tentativas_ocasional(agora_s);
    return novo;
  } catch (const std::exception& e) {
    log::error_with_trace(*log::channel("app.porta_publica"), e, "Limite de tentativas da porta pública indisponível ({}).",
                          log::safe(tipo));
    return std::nullopt;
  }
}

// Only tentativas refuses the try that crosses the limit; the other two rules let it through and
// hold back the next.
Decisao decisao_da_regra(RegraDaReserva regra) {
  switch (regra) {
    case RegraDaReserva::falhas_na_janela:
      return decidir_reserva_na_janela;
    case RegraDaReserva::tentativas:
      return decidir_tentativa;
    case RegraDaReserva::falhas:
      break;
  }
  return decidir_reserva;
}

}  // namespace

long long contar_tentativa(const std::string& tipo, const std::string& chave, const std::string& base,
                           std::optional<double> agora) {
  const auto novo = passo(tipo, chave, base, agora, decidir_tentativa);
  return novo ? novo->estado.espera : 0;
}

ReservaDeFalha::ReservaDeFalha(std::string tipo, std::string chave, std::string base, std::optional<double> agora,
                               RegraDaReserva regra)
    : tipo_(std::move(tipo)), chave_(std::move(chave)), base_(std::move(base)) {
  const auto novo = passo(tipo_, chave_, base_, agora, decisao_da_regra(regra));
  espera_ = novo ? novo->estado.espera : 0;
  // A refused try is not given back, even under the rule that counts it, and without the window's
  // text there is no row to match.
  contada_ = novo && espera_ == 0 && !novo->janela.empty();
  if (contada_) janela_ = novo->janela;
}

// Removes the whole counter, lockout and other counted tries included, so the flag is cleared
// first and nothing is given back afterwards.
void ReservaDeFalha::conferiu() {
  contada_ = false;
  zerar_tentativas(tipo_, chave_, base_);
}

// Gives back this one try and leaves the others counted; clearing the flag keeps the destructor
// from giving it back twice.
void ReservaDeFalha::passou() {
  if (contada_) devolver();
  contada_ = false;
}

ReservaDeFalha::~ReservaDeFalha() {
  // Covers a scope left by an exception before the try was settled.
  if (contada_) devolver();
}

// Giving a try back lifts the lockout it may have started: with it gone the
// failures counted and in flight are back within the limit. Only the window
// that counted the try takes it back: once that window has ended (a new one
// begun, or the counter cleared) the try left with it.
void ReservaDeFalha::devolver() noexcept {
  try {
    // Both CASE and GREATEST see the count before the update. With limit 3, a count of 4 drops to
    // 3 and the lockout goes; a count of 5 drops to 4 and it stays.
    db::execute(
        "UPDATE public.publico_tentativa SET contagem = GREATEST(contagem - 1, 0), "
        "bloqueado_ate = CASE WHEN contagem - 1 <= $4 THEN NULL ELSE bloqueado_ate END "
        "WHERE tipo = $1 AND chave = $2 AND base = $3 AND EXTRACT(EPOCH FROM janela_inicio) = $5::numeric",
        {tipo_, chave_, db::safe_base_suffix(base_), static_cast<long long>(limites_de(tipo_).tentativas), janela_});
  } catch (const std::exception& e) {
    // Logging may throw too, and an exception leaving this noexcept function, which the destructor
    // calls, would end the process.
    try {
      log::error_with_trace(*log::channel("app.porta_publica"), e, "Não foi possível devolver a tentativa ({}).",
                            log::safe(tipo_));
    } catch (...) {
    }
  }
}

void limpar_tentativas_ocasional(double agora) {
  // Skipping the clean-up changes no decision for kinds in the limits table: an ended window or
  // lockout starts afresh whether or not its row is still there.
  if (detail::_sortear(100) != 0) return;
  try {
    db::execute(LIMPEZA_DAS_TENTATIVAS, {agora, janelas_dos_tipos()});
  } catch (const std::exception& e) {
    log::channel("app.porta_publica")->error("Limpeza das tentativas falhou. {}", log::safe(e.what()));
  }
}

// Only reads: the query counts no try and takes no row lock. A missing row, a null lockout and a
// failed query all give 0.
long long espera_de(const std::string& tipo, const std::string& chave, const std::string& base,
                    std::optional<double> agora) {
  const double agora_s = agora.value_or(relogio());
  try {
    const std::string sufixo = db::safe_base_suffix(base);
    auto row = db::fetch_one(
        "SELECT EXTRACT(EPOCH FROM bloqueado_ate)::float8 AS bloqueado_ate FROM public.publico_tentativa "
        "WHERE tipo = $1 AND chave = $2 AND base = $3",
        {tipo, chave, sufixo});
    const double fim = row ? numero((*row)["bloqueado_ate"]) : 0.0;
    return fim > agora_s ? espera_ate(fim, agora_s) : 0;
  } catch (const std::exception& e) {
    log::error_with_trace(*log::channel("app.porta_publica"), e, "Consulta de bloqueio da porta pública indisponível ({}).",
                          log::safe(tipo));
    return 0;
  }
}

// Deletes the row instead of zeroing it, so the next try opens a new window and reservations from
// the old one no longer match when given back.
void zerar_tentativas(const std::string& tipo, const std::string& chave, const std::string& base) {
  try {
    db::execute("DELETE FROM public.publico_tentativa WHERE tipo = $1 AND chave = $2 AND base = $3",
                {tipo, chave, db::safe_base_suffix(base)});
  } catch (const std::exception& e) {
    log::error_with_trace(*log::channel("app.porta_publica"), e, "Não foi possível zerar as tentativas ({}).",
                          log::safe(tipo));
  }
}

void recusar_se_excedeu(const std::string& tipo, const std::string& chave, const std::string& base,
                        std::optional<double> agora) {
  // The try is counted even when it ends up refused.
  const long long espera = contar_tentativa(tipo, chave, base, agora);
  if (espera != 0) throw Recusa("limite_excedido", mensagem_de_espera(espera), 429, static_cast<int>(espera));
}

namespace {

constexpr std::string_view MUITAS_TENTATIVAS = "Muitas tentativas em pouco tempo.";
constexpr std::string_view AGUARDE = " Aguarde cerca de ";

}  // namespace

std::string mensagem_de_espera(long long segundos) {
  // Rounds up to whole minutes, at least 1: 60 seconds give "1 minuto", 61 give "2 minutos".
  const long long minutos = std::max<long long>(1, (segundos + 59) / 60);
  return std::string(MUITAS_TENTATIVAS) + std::string(AGUARDE) + std::to_string(minutos) + " minuto" +
         (minutos > 1 ? "s" : "") + " e tente de novo.";
}

std::string motivo_da_linha(const RecusasDoMinuto& r, const std::string& motivo) {
  // With no ip in the record, the text is cut after the first sentence, so reasons that differ
  // only in the minutes to wait become the same. Text before that sentence is kept.
  if (!r.ip.empty()) return motivo;
  const auto espera = motivo.find(std::string(MUITAS_TENTATIVAS) + std::string(AGUARDE));
  if (espera == std::string::npos) return motivo;
  return motivo.substr(0, espera + MUITAS_TENTATIVAS.size());
}

long long gravar_recusas_auditadas(const std::string& acao, auth::Fields campos, const std::string& motivo,
                                   const RecusasDoMinuto& r, std::optional<long long> id) {
  return auth::gravar_recusas_auditadas(acao, std::move(campos), motivo_da_linha(r, motivo), r, id);
}

bool codigo_de_bloqueio(const std::string& codigo) {
  // The string on the left makes this compare the characters, not the pointers.
  return std::find_if(CODIGOS_DE_BLOQUEIO.begin(), CODIGOS_DE_BLOQUEIO.end(),
                      [&](const char* c) { return codigo == c; }) != CODIGOS_DE_BLOQUEIO.end();
}


}  // namespace quorvel::public_portal
