// The requests that wait on a client's PEC while holding a server worker
// (and, for the analytics pages, a thread of the analytics pool). Each takes
// a place before it waits, and is refused at once with EsusOcupado past any
// bound, instead of keeping its worker for the whole wait:
//
// - per client and module: a client holds at most twice the module's session
//   limit of places (the borrowers and as many waiting), one user at most one
//   more than that limit;
// - per process, once the web application turns it on: the places of every
//   client together stay within a share of the HTTP workers, so that the
//   health check, sign-in, static files and the pages of the own database
//   always find a free worker. Within that share one client holds at most a
//   few places; a client holding its fair part (the share over the clients
//   holding or asking for places) is refused while another client, refused
//   a moment ago, holds none; and the last places are kept for clients that
//   hold none and have not asked for a second place in the last seconds, so
//   a client with nothing running never waits behind other clients' work,
//   even while busy clients come and go between their requests;
// - anonymous callers (citizens of the booking portal, TV screens) have a
//   smaller share of their own, per client and per address, and never take
//   the places kept for clients with nothing running.
//
// A PEC session opened on a request worker thread that holds no place takes
// one for the session's life (`_lugar_implicito`, used by the pool), so no
// route waits on a PEC outside the process bound.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "db/error.hpp"
#include "pec/connect_params.hpp"

namespace quorvel::pec {

struct LimitesDaFila {
  int por_cliente = 0;
  int por_usuario = 0;
};

// The bounds of a module's queue, from its session limit.
LimitesDaFila limites_da_fila(std::string_view modulo);

// The bounds of the whole process. `lugares` 0: no process bound.
struct LimitesDoProcesso {
  int lugares = 0;                // places of every caller together
  int por_cliente = 0;            // places of one client's staff
  int reserva = 0;                // the last places, for clients that hold none
  int anonimos = 0;               // places of anonymous callers together
  int anonimos_por_cliente = 0;   // of one client's anonymous callers
  int anonimos_por_endereco = 0;  // of one address
};

// The bounds for a server of `trabalhadores` HTTP workers: half of them may
// wait on PECs; one client's staff a quarter and an eighth of those, a quarter
// kept for clients with nothing running; anonymous callers half of them, a
// quarter per client and two per address.
LimitesDoProcesso limites_para_trabalhadores(int trabalhadores);

// Turns the process bound on, sized by the HTTP workers of the servers
// running in the process (32 when none runs yet). The web application calls
// it once; the load service and the messaging worker never do.
void ativar_limites_do_processo();
// The process bounds in force (all zero while off).
LimitesDoProcesso limites_do_processo();

// Text of a refusal because the server's share of places is full.
inline constexpr std::string_view MENSAGEM_SERVIDOR_OCUPADO =
    "O servidor está atendendo muitas consultas ao e-SUS agora. Tente de novo em instantes.";

// An anonymous caller, by its address.
struct Anonimo {
  std::string endereco;
};

// A place in the queue of (client, module), held until destruction. `usuario`
// names the caller (its login); empty, only the client's bound applies.
// Throws EsusOcupado when the client, the user or the process holds every
// place already; while the client's PEC is known silent, or an open of it
// waits unanswered (abertura_sem_resposta), or a try of it finds it so
// (pec_sem_resposta: a client's own places held), its places are held by
// asks waiting on it and the refusal says so, in the PEC's not-answering words.
class LugarNaFila {
public:
  LugarNaFila(std::string_view base, std::string_view modulo, std::string_view usuario);
  // An anonymous caller's place: the module's client bound, and the
  // anonymous share of the process per client and per address.
  LugarNaFila(std::string_view base, std::string_view modulo, const Anonimo& anonimo);
  ~LugarNaFila();
  LugarNaFila(const LugarNaFila&) = delete;
  LugarNaFila& operator=(const LugarNaFila&) = delete;

private:
  void tomar(std::string_view base, std::string_view modulo, std::string_view usuario, const Anonimo* anonimo);
  std::string cliente_;
  std::string usuario_;
  std::string processo_;  // the client's key in the process count (empty: none taken)
  std::string endereco_;  // the anonymous address's key (empty: not anonymous)
  std::thread::id thread_;
};

// The same place, for code that keeps it beside other state.
std::shared_ptr<LugarNaFila> tomar_lugar(std::string_view base, std::string_view modulo, std::string_view usuario);
std::shared_ptr<LugarNaFila> tomar_lugar_anonimo(std::string_view base, std::string_view modulo,
                                                 std::string_view endereco);

// While it lives, the PEC sessions the calling thread opens are an anonymous
// caller's: each takes that caller's place (LugarNaFila with `Anonimo`)
// unless the thread holds one already. The citizens' routes open it first.
class ChamadaAnonima {
public:
  explicit ChamadaAnonima(std::string endereco);
  ~ChamadaAnonima();
  ChamadaAnonima(const ChamadaAnonima&) = delete;
  ChamadaAnonima& operator=(const ChamadaAnonima&) = delete;

private:
  const std::string* anterior_;
  std::string endereco_;
};

// The place a PEC session of `modulo` opened on this thread takes for its
// life: none when this thread holds a place already; an anonymous caller's
// inside ChamadaAnonima; else, on a request worker thread with the process
// bound on, a place of the client's share of the process (EsusOcupado when
// there is none); else none.
std::shared_ptr<void> _lugar_implicito(std::string_view base, std::string_view modulo);

// ---------------------------------------------------------------- a PEC known silent

// A client's PEC known not to answer: a new session it left unanswered past
// its wait (the connection taken, nothing answered, or never taken), an
// idle session's probe it left unanswered, a statement under which a look
// found it silent (db::Connection::when_silent), or the try of an ask that
// found the client's places held (pec_sem_resposta). Its begin is told once in the log
// (a warning, no trace). While it is known so, every ask of the client on the
// same connection is told at once in that failure's words (EsusOcupado with
// texto_do_pec_calado: no trace per ask), and the thread "esus-vigia" alone
// tries it, one new session at a time within VIGIA_SONDA_S, every VIGIA_PEC_S:
// the first session of the client that opens (the watch's, or an ask's on a
// connection mended meanwhile), or an idle one that answers its probe, ends
// it with its end line. A watch's try the PEC refuses otherwise (its address
// or login) leaves the next ask to meet and tell that. A statement cut by its
// deadline (a table held by a lock) tells nothing of the PEC itself: it is
// not counted.
//
// A silence is known only from what waited the PEC's own bounds: an open left
// unanswered its whole connect bound (CONNECT_TIMEOUT_PADRAO), or a session
// that shows it. An open or a try cut sooner (a caller's deadline, a shorter
// connect timeout, an idle session's short probe) tells nothing yet: the
// client is only suspected (pec_talvez_calado), and the watch tries it once
// within the PEC's own bound, which tells it silent or clears it.
inline constexpr std::chrono::seconds VIGIA_PEC{1};
// The bound of one try by the watch: the PEC's own connect bound, and a
// second for the open to end by it first.
inline constexpr std::chrono::seconds VIGIA_SONDA_S{CONNECT_TIMEOUT_PADRAO + 1};
// One try of a client's PEC by the watch: returns when a session opened,
// throws the failure otherwise.
using SondaDoPec = std::function<void()>;
// `impressao` names the connection it was met on (empty: any), `sonda` how
// the watch tries it (none: only an ask's session or pec_respondeu ends it).
void pec_calou(std::string_view sufixo, const db::DbError& falha, std::string_view impressao = {},
               SondaDoPec sonda = {});
// An open or a try of the client's PEC left unanswered inside a bound
// shorter than the PEC's own (`falha` its failure): not a silence; the watch
// tries the PEC within its own bound and tells it silent only if that try is
// left unanswered too. Nothing while the client is known silent already.
void pec_talvez_calado(std::string_view sufixo, const db::DbError& falha, std::string_view impressao,
                       SondaDoPec sonda);
void pec_respondeu(std::string_view sufixo);
// A silence learned from another process of the program carries no try of
// this one's: the first ask refused by it gives one (`sonda` makes it), so
// that this process's watch tries the PEC too and finds its end even when
// the process that found it no longer runs.
void vigiar_tambem(std::string_view sufixo, std::string_view impressao, const std::function<SondaDoPec()>& sonda);
// The failure that made the client's PEC known silent, when it is.
std::optional<db::DbError> pec_calado(std::string_view sufixo);
// The same, when it was met on the connection `impressao` (the one in force).
std::optional<db::DbError> pec_calado_em(std::string_view sufixo, std::string_view impressao);
// The words a person reads for a PEC known silent (the known failure's cause).
std::string texto_do_pec_calado(const db::DbError& falha);

// While it lives, an open of a session of the client is under way; one that
// has waited past ABERTURA_SEM_RESPOSTA with nothing answered is told by
// abertura_sem_resposta (for what reports it: a refusal is never judged by it,
// as a PEC slow to open is no silent one).
inline constexpr std::chrono::milliseconds ABERTURA_SEM_RESPOSTA{1000};
std::shared_ptr<void> abrindo_no_pec(std::string_view sufixo);
// Whether an open of the client has waited past ABERTURA_SEM_RESPOSTA.
bool abertura_sem_resposta(std::string_view sufixo);

// How an ask tries the client's PEC where it must tell whether it answers:
// the pool gives, as it opens a session of the client, the try of that
// session's connection (a new session, closed at once).
void sonda_do_cliente(std::string_view sufixo, std::string_view impressao, SondaDoPec sonda);
// The bound of one such try: the PEC's own connect bound, within the ask's
// deadline (a try its deadline cuts sooner tells nothing).
inline constexpr std::chrono::seconds SONDA_DA_FILA_S{CONNECT_TIMEOUT_PADRAO};
// A try that found the PEC answering serves the asks after it this long.
inline constexpr std::chrono::seconds PULSO_VALE{1};
// Whether the places of the client, held by its own asks, are held by asks
// waiting on a PEC that does not answer: the words to tell when so (the PEC
// known silent, or a try of it left unanswered SONDA_DA_FILA_S, which makes
// it known silent), none while it answers or a try tells nothing yet (a
// slow, slow to open or locked PEC: its places are busy). One try of a client
// at a time: the asks that come meanwhile wait for what it finds (within
// their own deadline).
std::optional<std::string> pec_sem_resposta(std::string_view sufixo);

namespace detail {

// Called by the watch of silent PECs as it leaves (tests).
void _ao_deixar_a_vigia(std::function<void()> gancho);

// Forgets every PEC known silent (tests).
void _esquecer_pecs_calados();
// Whether the watch of silent PECs runs (tests).
bool _vigia_ativa();

// Replaces the bounds of every module (tests and benchmarks); nothing goes
// back to the modules' own.
void _definir_limites_da_fila(std::optional<LimitesDaFila> limites);
// Places held now by a client in a module, and by a user in it.
int _lugares_do_cliente(std::string_view base, std::string_view modulo);
int _lugares_do_usuario(std::string_view usuario, std::string_view modulo);
// Places of the process held now: in all, by a client's staff, by anonymous
// callers of a client.
int _lugares_do_processo();
int _lugares_do_processo_do_cliente(std::string_view base);
int _lugares_anonimos_do_cliente(std::string_view base);

// Fixed process bounds (tests and benchmarks); nullopt: back to what
// ativar_limites_do_processo set, or off.
void _definir_limites_do_processo(std::optional<LimitesDoProcesso> limites);
// Turns the process bound off again (tests).
void _desativar_limites_do_processo();

// The bounds `limites` for every module while it lives, the modules' own
// again when it goes (tests and benchmarks).
class LimitesFixos {
public:
  explicit LimitesFixos(LimitesDaFila limites) { _definir_limites_da_fila(limites); }
  ~LimitesFixos() { _definir_limites_da_fila(std::nullopt); }
  LimitesFixos(const LimitesFixos&) = delete;
  LimitesFixos& operator=(const LimitesFixos&) = delete;
};

// The process bounds `limites` while it lives.
class LimitesDoProcessoFixos {
public:
  explicit LimitesDoProcessoFixos(LimitesDoProcesso limites) { _definir_limites_do_processo(limites); }
  ~LimitesDoProcessoFixos() { _definir_limites_do_processo(std::nullopt); }
  LimitesDoProcessoFixos(const LimitesDoProcessoFixos&) = delete;
  LimitesDoProcessoFixos& operator=(const LimitesDoProcessoFixos&) = delete;
};

}  // namespace detail

}  // namespace quorvel::pec
