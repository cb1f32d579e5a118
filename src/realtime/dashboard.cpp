/*
 * Answers Real Time requests from one Snapshot per key and reads the PEC when that is missing or
 * too old. realtime_dashboard checks the settings, builds the key and passes a computation to
 * _leitura_compartilhada, which returns the stored payload, joins the running Flight or starts one
 * on a new thread. run_flight updates the Snapshot first and the Flight second, and wait_for hands
 * the outcome to the callers. The store's lock is released before a Snapshot's is taken, and a
 * Snapshot's before waiting on its Flight.
 */
#include "realtime/dashboard.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "db/wait_bound.hpp"
#include "platform/join.hpp"
#include "pec/retries.hpp"
#include "realtime/payload.hpp"
#include "realtime/queue.hpp"
#include "settings/store.hpp"

namespace quorvel::realtime {

namespace {

std::atomic<std::uint64_t> pec_reads{0};
std::atomic<double> max_wait{ESPERA_MAXIMA_S};

// Steady clock, so a change of the system time neither ages nor revives a snapshot.
double monotonic() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One running computation of a key and its outcome.
struct Flight {
  // Guards the fields below; done_cv is waited on with it.
  std::mutex lock;
  std::condition_variable done_cv;
  bool done = false;
  Payload payload;
  std::exception_ptr error;
};

// The last good payload of a key and the read under way, all guarded by lock. flight is set only
// while a computation runs; a failed one leaves payload and made_at as they were.
struct Snapshot {
  std::mutex lock;
  bool stored = false;
  double made_at = 0;
  Payload payload;
  std::shared_ptr<Flight> flight;
};

std::mutex& store_lock() {
  static std::mutex m;
  return m;
}

std::unordered_map<std::string, std::shared_ptr<Snapshot>>& store() {
  static std::unordered_map<std::string, std::shared_ptr<Snapshot>> m;
  return m;
}

// Gives shared ownership, so the store's lock need not be held while the snapshot is used, and
// clearing the store does not pull it from under a running read.
std::shared_ptr<Snapshot> snapshot_of(const std::string& key) {
  std::lock_guard guard(store_lock());
  auto& slot = store()[key];
  if (!slot) slot = std::make_shared<Snapshot>();
  return slot;
}

// The reads in flight, kept to be joined at the program's stop; a read that
// ended is at its very end and is joined by the next start.
struct Reads {
  std::mutex lock;
  std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> running;
};

// Never destroyed: a read may be asked for until the program stops.
Reads& reads() {
  static Reads* r = new Reads();
  return *r;
}

void run_flight(std::shared_ptr<Snapshot> snap, std::shared_ptr<Flight> flight, std::function<Json()> calcular);

void start_flight(std::shared_ptr<Snapshot> snap, std::shared_ptr<Flight> flight, std::function<Json()> calcular) {
  Reads& r = reads();
  std::lock_guard guard(r.lock);
  // Joining under the lock is short: a thread whose flag is set has finished run_flight and needs
  // no lock held here.
  for (auto it = r.running.begin(); it != r.running.end();) {
    if (!it->first->load()) {
      ++it;
      continue;
    }
    platform::join_unless_own(it->second);
    it = r.running.erase(it);
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The read keeps the deadline of the request that started it: its waits on
  // the PEC end when that request stops waiting, never later.
  std::thread t([snap, flight, calcular, ended, deadline = db::wait_deadline()] {
    pthread_setname_np(pthread_self(), READ_THREAD_NAME);
    {
      // The optional keeps the bound alive for the whole read, and without a deadline none is set.
      std::optional<db::WaitBound> bound;
      if (deadline) bound.emplace(*deadline);
      run_flight(snap, flight, calcular);
    }
    // Set after run_flight, so whoever sees it true can join without waiting for a PEC read or for
    // a lock.
    ended->store(true);
  });
  r.running.emplace_back(std::move(ended), std::move(t));
}

void run_flight(std::shared_ptr<Snapshot> snap, std::shared_ptr<Flight> flight, std::function<Json()> calcular) {
  Payload payload;
  std::exception_ptr error;
  // Everything thrown is caught and carried to the waiters; an exception leaving the thread would
  // end the program.
  try {
    payload = std::make_shared<const Json>(calcular());
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard guard(snap->lock);
    if (payload) {
      snap->stored = true;
      // Age counts from the end of the read: one that took 3 s is still served for the full window
      // afterwards.
      snap->made_at = monotonic();
      snap->payload = payload;
    }
    // Detached before the waiters are woken. In the opposite order, a caller retrying at once
    // after a failure could join the finished Flight and get the same failure again.
    snap->flight.reset();
  }
  {
    std::lock_guard guard(flight->lock);
    flight->done = true;
    flight->payload = payload;
    flight->error = error;
  }
  flight->done_cv.notify_all();
}

Payload wait_for(const std::shared_ptr<Flight>& flight) {
  std::unique_lock guard(flight->lock);
  // The wait ends by the caller's own deadline when that comes first.
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                   std::chrono::duration<double>(max_wait.load()));
  // The earlier limit wins: with 10 s allowed and a caller's deadline 4 s away, the wait ends
  // after 4.
  if (const auto deadline = db::wait_deadline()) until = std::min(until, *deadline);
  // The predicate covers a Flight that finished before the wait began, as well as spurious
  // wakeups. Giving up leaves the Flight untouched for the others.
  if (!flight->done_cv.wait_until(guard, until, [&] { return flight->done; }))
    throw common::UserError(MENSAGEM_ESPERA_ESGOTADA);
  if (flight->error) std::rethrow_exception(flight->error);
  return flight->payload;
}

// Anything absent gives a reference to one static null, so lookups can be chained without checks.
// A found member is referenced inside record and lives no longer than it.
const Json& member(const Json& record, const char* key) {
  static const Json none;
  if (!record.is_object()) return none;
  auto it = record.find(key);
  return it == record.end() ? none : *it;
}

// Null, absent or blank gives 0, a boolean 1 or 0, and a fraction is cut towards zero (12.9 gives
// 12). Text that is no whole number raises UserError, as does a float that is not finite.
long long ibge_of(const Json& row) {
  const Json& value = member(row, "co_ibge");
  if (value.is_null() || (value.is_string() && common::strip(value.get<std::string>()).empty())) return 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  auto whole = common::whole_number(value);
  if (value.is_number_float()) {
    if (!std::isfinite(value.get<double>())) throw common::UserError("IBGE do cliente invalido.");
    return static_cast<long long>(std::trunc(value.get<double>()));
  }
  if (!whole) throw common::UserError("IBGE do cliente invalido.");
  return *whole;
}

std::string display_name(const Json& context) {
  const Json& row = member(context, "row");
  // The first name that is not empty after cleaning wins, so the order of this list is the order
  // of preference.
  for (const Json* v : {&member(row, "nome"), &member(context, "cliente"), &member(context, "alias"),
                        &member(context, "base")}) {
    std::string name = _clean(*v, "");
    if (!name.empty()) return name;
  }
  return "";
}

}  // namespace

std::uint64_t leituras_do_pec() { return pec_reads.load(); }

void esperar_leituras() {
  Reads& r = reads();
  for (;;) {
    std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> taken;
    {
      std::lock_guard guard(r.lock);
      if (r.running.empty()) return;
      // Taken out and joined without the lock, so start_flight is not blocked meanwhile. The loop
      // then looks again, since reads may have started during the joins, and returns once the list
      // is found empty.
      taken.swap(r.running);
    }
    for (auto& [ended, t] : taken) platform::join_unless_own(t);
  }
}

std::string base_do_contexto(const Json& context) {
  std::string base = common::to_text(member(context, "base_suffix"));
  if (base.empty()) base = common::to_text(member(context, "base"));
  return base;
}

double _janela_compartilhada() { return _janela_de(settings::get_config_value("realtime_cache_segundos", "")); }

double _janela_de(const std::string& text) {
  if (text.empty()) return SNAPSHOT_SEGUNDOS_PADRAO;
  const std::string trimmed = common::strip(text);
  // strtod also reads C's hexadecimal forms ("0x10", "0x1p3"): no decimal number.
  if (trimmed.find_first_of("xX") != std::string::npos) return SNAPSHOT_SEGUNDOS_PADRAO;
  char* end = nullptr;
  const double value = std::strtod(trimmed.c_str(), &end);
  // The whole text must be a number: "5s", "abc" and "nan" give the default. The clamp then turns
  // "120" into 60 and "-3" into 0, which switches sharing off.
  if (trimmed.empty() || end == trimmed.c_str() || *end != '\0' || std::isnan(value)) return SNAPSHOT_SEGUNDOS_PADRAO;
  return std::max(0.0, std::min(SNAPSHOT_SEGUNDOS_MAXIMO, value));
}

Payload _leitura_compartilhada(const std::string& chave, const std::function<Json()>& calcular) {
  return _leitura_compartilhada(chave, calcular, _janela_compartilhada());
}

Payload _leitura_compartilhada(const std::string& chave, const std::function<Json()>& calcular, double window) {
  return _leitura_compartilhada(chave, calcular, window, {});
}

Payload _leitura_compartilhada(const std::string& chave, const std::function<Json()>& calcular, double window,
                               const TomarLugar& lugar) {
  // Without a window nothing is stored or joined: each call computes in its own thread and holds
  // its place until the computation returns.
  if (window <= 0) {
    const std::shared_ptr<void> lugar_tomado = lugar ? lugar() : nullptr;
    return std::make_shared<const Json>(calcular());
  }
  auto snap = snapshot_of(chave);
  std::shared_ptr<Flight> flight;
  std::shared_ptr<void> lugar_tomado;
  {
    std::lock_guard guard(snap->lock);
    // A read under way is joined holding no place: its reader holds it.
    if (lugar && !snap->flight) lugar_tomado = lugar();
    // Measured after the place is taken, so time spent getting it counts in the age. With a window
    // of 5, a payload 4.9 s old is served and one of 5 s is read again.
    if (snap->stored && monotonic() - snap->made_at < window) return snap->payload;
    flight = snap->flight;
    if (!flight) {
      flight = std::make_shared<Flight>();
      // Attached under the same lock as the test above, so two callers cannot both start a read.
      // run_flight needs this lock to detach it and so cannot get there first.
      snap->flight = flight;
      start_flight(snap, flight, calcular);
    }
  }
  // Waits with the snapshot's lock released, because run_flight needs it to store the result.
  // lugar_tomado lives until this returns or throws.
  return wait_for(flight);
}

void _completar(Json& payload, const std::string& cliente, long long co_ibge, double agora) {
  const auto seconds = static_cast<std::time_t>(std::floor(agora));
  // Microseconds of the fraction: 1.25 gives 250000 and the text
  // "1970-01-01T00:00:01.250000+00:00". The modulo keeps a fraction rounded up to 1000000 within
  // six digits.
  const long micros = static_cast<long>(std::llround((agora - std::floor(agora)) * 1e6)) % 1000000;
  std::tm utc{}, local{};
  gmtime_r(&seconds, &utc);
  localtime_r(&seconds, &local);
  char iso[40], br[40];
  std::strftime(iso, sizeof iso, "%Y-%m-%dT%H:%M:%S", &utc);
  std::string updated = iso;
  if (micros) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%06ld", micros);
    updated += frac;
  }
  updated += "+00:00";
  std::strftime(br, sizeof br, "%d/%m/%Y %H:%M:%S", &local);
  // Json keeps insertion order, so new keys follow those already in the payload.
  payload["status"] = true;
  payload["message"] = "Real Time atualizado.";
  payload["cliente"] = cliente;
  payload["co_ibge"] = co_ibge;
  payload["atualizado_em"] = updated;
  payload["atualizado_em_br"] = br;
}

Payload realtime_dashboard(const Json& context) { return realtime_dashboard(context, LidoAntes{}); }

Payload realtime_dashboard(const Json& context, const LidoAntes& lido, const TomarLugar& lugar) {
  const Json config = _client_esus_config(context, lido.tabela_de_integracao);
  const long long co_ibge = ibge_of(member(context, "row"));
  const std::string cliente = display_name(context);
  const std::string base = base_do_contexto(context);
  _validar_config_esus(config, Json(base));
  // The municipality is part of the key, so clients on one base with different codes do not share
  // a payload.
  const std::string chave = base + "|" + std::to_string(co_ibge);
  const double janela = lido.janela ? _janela_de(*lido.janela) : _janela_compartilhada();
  // Captures by value: the read may outlive the request, whose context would then be gone.
  return _leitura_compartilhada(chave, [config, co_ibge, cliente, base] {
    pec::OpcoesLer opcoes;
    opcoes.motivo = "real_time";
    opcoes.timeout = CONNECT_TIMEOUT_S;
    opcoes.statement_timeout_ms = STATEMENT_TIMEOUT_MS;
    // Counted before the read, so failed reads are included.
    ++pec_reads;
    auto rows = pec::ler(base, MODULO, config, [co_ibge](pec::Emprestada& c) { return _fetch_rows(c, co_ibge); },
                         opcoes);
    // Taken once the rows have arrived, so a payload served again from the snapshot keeps the time
    // of its read.
    const double agora =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    Json payload = build_payload(rows);
    _completar(payload, cliente, co_ibge, agora);
    return payload;
  }, janela, lugar);
}

namespace detail {

// Read at the start of each wait; waits already begun keep their limit.
void _definir_espera_maxima(double segundos) { max_wait.store(segundos > 0 ? segundos : ESPERA_MAXIMA_S); }

// A read under way finishes into its detached Snapshot, and the next call for that key starts a
// fresh one.
void _limpar_snapshots() {
  std::lock_guard guard(store_lock());
  store().clear();
}

}  // namespace detail

}  // namespace quorvel::realtime
