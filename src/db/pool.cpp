// The process's idle pool: LIFO reuse, the probe of rested entries, pruning
// by the maintenance thread, the reset of returned connections and the
// connection factory that tests put in its place.
#include "db/pool.hpp"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <libpq-fe.h>
#include <unicode/unistr.h>

#include "config/database_file.hpp"
#include "config/paths.hpp"
#include "db/error_text.hpp"
#include "db/wait_bound.hpp"
#include "platform/ascii.hpp"
#include "platform/program_end.hpp"

namespace quorvel::db {

// ---------------------------------------------------------------------------
// Connection factory (tests)
// ---------------------------------------------------------------------------

namespace {

std::mutex g_factory_lock;
ConnectFactory g_factory;  // empty: the module's own connect

}  // namespace

void set_connect_factory(ConnectFactory factory) {
  std::lock_guard<std::mutex> g(g_factory_lock);
  g_factory = std::move(factory);
}

// ---------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// First `n` characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return s.substr(0, i);
}

}  // namespace

const Keywords& PoolQuorvel::KEEPALIVES() {
  static const Keywords k{{"keepalives", "1"}, {"keepalives_idle", "30"}, {"keepalives_interval", "10"},
                          {"keepalives_count", "3"}};
  return k;
}

namespace {
// The process's end stops the maintenance thread again once it has started.
void stop_pool_at_program_end_again();
}  // namespace

struct PoolQuorvel::Impl {
  struct Entry {
    std::unique_ptr<Connection> conn;
    double since;
  };
  std::mutex lock;
  std::vector<Entry> ociosas;
  pid_t pid = ::getpid();
  std::string processo;
  std::once_flag processo_once;
  Clock clock = steady_seconds;

  // Maintenance thread, of the process that started it (a forked copy
  // inherits the object, never the thread, and starts its own).
  std::unique_ptr<std::thread> manutencao;
  std::atomic<pid_t> manutencao_pid{0};
  std::atomic<bool> alive{false};
  // The pool's own last try met the database away (a new connection that
  // could not be opened, unanswered or refused): while the process's
  // outage notice tells it away, a borrow fails at once and only the
  // maintenance thread tries again.
  std::atomic<bool> away_seen{false};
  // The configuration's connection it was met on: another one (mended, or
  // a test's own) is tried by the next borrower.
  std::mutex seen_lock;
  Keywords away_target;
  std::mutex stop_lock;
  std::condition_variable stop_cv;
  bool stopping = false;

  double now() {
    return clock();
  }
};

PoolQuorvel::PoolQuorvel() : impl_(std::make_unique<Impl>()) {}

PoolQuorvel::~PoolQuorvel() {
  parar_manutencao();
  fechar_tudo();
}

void PoolQuorvel::parar_manutencao() {
  {
    std::lock_guard<std::mutex> g(impl_->stop_lock);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    thread = std::move(impl_->manutencao);
  }
  if (!thread) return;
  // Joined outside the pool's lock, which its last return may take; its
  // look at an outage waits for a connection at most VIGIA_CONEXAO_S.
  if (impl_->manutencao_pid.load() != ::getpid()) (void)thread.release();  // the parent's
  else if (thread->joinable()) thread->join();
}

void PoolQuorvel::set_clock(Clock clock) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->clock = clock ? std::move(clock) : Clock(steady_seconds);
}

bool PoolQuorvel::ativo() {
  std::string v = ascii::trim(env_or("QUORVEL_V2_DB_POOL", "1"));
  std::string lower;
  if (std::all_of(v.begin(), v.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    lower = ascii::lower(v);
  } else {
    icu::UnicodeString::fromUTF8(v).toLower().toUTF8String(lower);
  }
  return !(lower == "0" || lower == "false" || lower == "nao" || lower == "n\xc3\xa3o" || lower == "off");
}

int PoolQuorvel::maximo() const {
  std::string v = ascii::trim(env_or("QUORVEL_V2_DB_POOL_OCIOSAS", "6"));
  std::string_view s(v);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return 6;
  long long n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (r.ec == std::errc::result_out_of_range) return negative ? 1 : 32;
  if (negative) n = -n;
  return static_cast<int>(std::clamp<long long>(n, 1, 32));
}

std::string PoolQuorvel::nome_do_processo() {
  // Worked out once per pool; later changes of the role have no effect.
  std::call_once(impl_->processo_once, [this] {
    std::string role = env_or("QUORVEL_V2_PROCESS_ROLE", "");
    if (role.empty()) role = std::filesystem::path(config::command_line_program()).filename().string();
    if (role.empty()) role = "quorvel";
    impl_->processo = first_chars("quorvel-aps:db:" + role, 63);
  });
  return impl_->processo;
}

bool PoolQuorvel::real(const Connection* c) { return c && detail::ConnectionAccess::genuine(*c); }

void PoolQuorvel::fechar(std::unique_ptr<Connection> c) {
  try {
    if (c) c->close();
  } catch (...) {
    // A failing close of a connection being thrown away adds nothing.
  }
}

void PoolQuorvel::sondar(Connection& c) {
  if (c.closed()) throw DbError("conexao ociosa fechada", "08003");
  // A rested connection the database answers through tells an outage this
  // process was telling that it is back; one it leaves unanswered past the
  // probe's own short bound is where an outage may begin (the length counts
  // from here when a new connection cannot be opened either).
  auto& outage = own_database_outage();
  const auto mark = outage.asking();
  try {
    const WaitBound probe{std::chrono::seconds(SONDA_S)};
    c.exec("SELECT 1");
    c.rollback();
  } catch (const std::exception& e) {
    outage.failed(e);
    throw;
  }
  outage.answered(mark);
}

bool PoolQuorvel::servidor_falou(Connection& c) {
  // An idle connection the server has nothing to say on. One it ended (a
  // restart, a terminated backend) has its farewell and end of stream
  // waiting, however fresh the entry: it is probed instead of being lent.
  pg_conn* native = c.native();
  const int fd = native ? PQsocket(native) : -1;
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

std::unique_ptr<Connection> PoolQuorvel::emprestar() {
  ConnectFactory factory;
  {
    std::lock_guard<std::mutex> g(g_factory_lock);
    factory = g_factory;
  }
  if (factory) return factory({});
  if (fora_conhecido()) {
    // Known away: told at once, the maintenance thread alone looking for its end.
    throw DbError(FORA_CONHECIDO, "08001");
  }
  if (!ativo()) return abrir_nova([] { return connect(); });
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    pid_t me = ::getpid();
    if (me != impl_->pid) {
      // A forked copy: the inherited connections belong to the parent and
      // closing them here would end them there too, so they are dropped as is.
      for (auto& e : impl_->ociosas) (void)e.conn.release();
      impl_->ociosas.clear();
      impl_->pid = me;
    }
  }
  for (;;) {
    double now;
    std::vector<std::unique_ptr<Connection>> discard;
    std::unique_ptr<Connection> taken;
    double since = 0;
    {
      std::lock_guard<std::mutex> g(impl_->lock);
      now = impl_->now();
      // Keep the entries that may still be lent, in their order.
      auto& list = impl_->ociosas;
      size_t kept = 0;
      for (size_t i = 0; i < list.size(); ++i) {
        auto& e = list[i];
        if (now - e.since > FECHAR_APOS_S || !e.conn || e.conn->closed()) {
          discard.push_back(std::move(e.conn));
        } else {
          if (kept != i) list[kept] = std::move(e);
          ++kept;
        }
      }
      list.resize(kept);
      if (!impl_->ociosas.empty()) {
        taken = std::move(impl_->ociosas.back().conn);
        since = impl_->ociosas.back().since;
        impl_->ociosas.pop_back();
      }
    }
    for (auto& c : discard) fechar(std::move(c));
    if (!taken) {
      return abrir_nova([this] {
        Keywords kw = KEEPALIVES();
        kw["application_name"] = nome_do_processo();
        return detail::open_own(kw, false);
      });
    }
    if (now - since > CONFERIR_APOS_S || servidor_falou(*taken)) {
      try {
        sondar(*taken);
      } catch (const DbError& e) {
        fechar(std::move(taken));
        // A rested connection left unanswered may be one a relay or a
        // firewall stopped carrying while the database is fine: a new
        // connection tells which. Those that rested as long went through
        // the same silence, so they go too instead of each being probed.
        if (e.unanswered()) descartar_repousadas();
        continue;
      } catch (...) {
        fechar(std::move(taken));
        continue;
      }
    }
    return taken;
  }
}

std::unique_ptr<Connection> PoolQuorvel::abrir_nova(const std::function<std::unique_ptr<Connection>()>& open) {
  const auto began = std::chrono::steady_clock::now();
  try {
    auto c = open();
    impl_->away_seen.store(false);
    return c;
  } catch (const std::exception& e) {
    // A wait cut short by its caller's deadline tells nothing of the
    // database: only one it had the time of a look for (or a refusal).
    const auto* error = dynamic_cast<const DbError*>(&e);
    const bool long_enough =
        std::chrono::steady_clock::now() - began >= std::chrono::seconds(VIGIA_CONEXAO_S) || !error || !error->unanswered();
    if (own_database_away(e) && long_enough) seen_away();
    throw;
  }
}

void PoolQuorvel::descartar_repousadas() {
  std::vector<std::unique_ptr<Connection>> rested;
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    const double now = impl_->now();
    auto& list = impl_->ociosas;
    size_t kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      if (now - list[i].since > CONFERIR_APOS_S) {
        rested.push_back(std::move(list[i].conn));
      } else {
        if (kept != i) list[kept] = std::move(list[i]);
        ++kept;
      }
    }
    list.resize(kept);
  }
  for (auto& c : rested) fechar(std::move(c));
}

namespace {

// The configuration's connection now (empty when it cannot be read: the
// borrower meets that itself).
Keywords configured_target() {
  try {
    return config::database_kwargs();
  } catch (...) {
    return {};
  }
}

}  // namespace

void PoolQuorvel::seen_away() {
  Keywords target = configured_target();
  std::lock_guard<std::mutex> g(impl_->seen_lock);
  impl_->away_target = std::move(target);
  impl_->away_seen.store(true);
}

bool PoolQuorvel::fora_conhecido() {
  auto& outage = own_database_outage();
  if (!outage.away()) {
    // Whatever the pool met before belongs to an outage that is over.
    if (impl_->away_seen.load(std::memory_order_relaxed)) impl_->away_seen.store(false);
    return false;
  }
  if (!impl_->away_seen.load()) return false;
  // Only while the maintenance thread runs here to find the end.
  garantir_manutencao();
  if (!manutencao_ativa()) return false;
  const Keywords now = configured_target();
  std::lock_guard<std::mutex> g(impl_->seen_lock);
  return !now.empty() && now == impl_->away_target;
}

void PoolQuorvel::devolver(std::unique_ptr<Connection> c) noexcept {
  try {
    if (!c) return;
    if (!ativo() || !real(c.get()) || c->closed()) {
      fechar(std::move(c));
      return;
    }
    try {
      c->reset_for_pool();
    } catch (...) {
      fechar(std::move(c));
      return;
    }
    bool kept = false, foreign = false;
    {
      std::lock_guard<std::mutex> g(impl_->lock);
      foreign = ::getpid() != impl_->pid;
      if (!foreign && static_cast<int>(impl_->ociosas.size()) < maximo()) {
        impl_->ociosas.push_back({std::move(c), impl_->now()});
        kept = true;
      }
    }
    if (!kept) {
      if (foreign) (void)c.release();  // inherited from the parent process: never closed here
      else fechar(std::move(c));
      return;
    }
    garantir_manutencao();
  } catch (...) {
    // Returning never fails the caller: a connection that could not be kept is simply gone.
  }
}

int PoolQuorvel::podar() {
  std::vector<std::unique_ptr<Connection>> old;
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    double now = impl_->now();
    std::vector<Impl::Entry> stay;
    for (auto& e : impl_->ociosas) {
      if (now - e.since > FECHAR_APOS_S) old.push_back(std::move(e.conn));
      else stay.push_back(std::move(e));
    }
    impl_->ociosas = std::move(stay);
  }
  int n = static_cast<int>(old.size());
  for (auto& c : old) fechar(std::move(c));
  return n;
}

bool PoolQuorvel::manutencao_ativa() const {
  return impl_->alive.load() && impl_->manutencao_pid.load() == ::getpid();
}

void PoolQuorvel::vigiar() {
  auto& outage = own_database_outage();
  if (!outage.away() && !outage.login_refused()) return;
  // A connection that opens ends what the notice tells (opened()), and is
  // kept for the next borrower; one that cannot is only a failure seen.
  try {
    Keywords kw = KEEPALIVES();
    kw["application_name"] = nome_do_processo();
    kw["connect_timeout"] = std::to_string(VIGIA_CONEXAO_S);
    auto c = detail::open_own(kw, false);
    impl_->away_seen.store(false);
    devolver(std::move(c));
  } catch (const std::exception& e) {
    // Still away: the next look tries again. Anything else (its login
    // refused now) is for the next borrower to meet and tell.
    if (own_database_away(e)) seen_away();
    else impl_->away_seen.store(false);
  } catch (...) {
    impl_->away_seen.store(false);
  }
}

void PoolQuorvel::garantir_manutencao() {
  const pid_t me = ::getpid();
  if (impl_->alive.load() && impl_->manutencao_pid.load() == me) return;
  {
    std::lock_guard<std::mutex> g(impl_->stop_lock);
    if (impl_->stopping) return;
  }
  std::lock_guard<std::mutex> g(impl_->lock);
  if (impl_->alive.load() && impl_->manutencao_pid.load() == me) return;
  if (impl_->manutencao) {
    if (impl_->manutencao_pid.load() != me) (void)impl_->manutencao.release();  // the parent's: no thread here
    else if (impl_->manutencao->joinable()) impl_->manutencao->join();        // a finished thread
    impl_->manutencao.reset();
  }
  impl_->alive.store(true);
  impl_->manutencao_pid.store(me);
  // Stopped again ahead of what was made before its first start (the
  // configuration's paths it reads) in a process that leaves through exit().
  if (this == &pool()) stop_pool_at_program_end_again();
  Impl* impl = impl_.get();
  impl_->manutencao = std::make_unique<std::thread>([this, impl] {
    struct Done {
      Impl* impl;
      ~Done() { impl->alive.store(false); }
    } done{impl};
    auto pruned = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::unique_lock<std::mutex> lk(impl->stop_lock);
        if (impl->stop_cv.wait_for(lk, std::chrono::duration<double>(VIGIA_S), [impl] { return impl->stopping; })) {
          return;
        }
      }
      vigiar();
      if (std::chrono::steady_clock::now() - pruned < std::chrono::duration<double>(MANUTENCAO_S)) continue;
      pruned = std::chrono::steady_clock::now();
      try {
        podar();
      } catch (...) {
        // The next round prunes again; the maintenance thread must outlive a failed one.
      }
    }
  });
  pthread_setname_np(impl_->manutencao->native_handle(), "quorvel-db-pool");
}

void PoolQuorvel::fechar_tudo() {
  std::vector<Impl::Entry> all;
  bool foreign;
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    all.swap(impl_->ociosas);
    foreign = ::getpid() != impl_->pid;
  }
  for (auto& e : all) {
    if (foreign) (void)e.conn.release();
    else fechar(std::move(e.conn));
  }
}

nlohmann::ordered_json PoolQuorvel::situacao() {
  std::lock_guard<std::mutex> g(impl_->lock);
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["ociosas"] = impl_->ociosas.size();
  out["maximo"] = maximo();
  out["ativo"] = ativo();
  return out;
}

PoolQuorvel& pool() {
  // Never destroyed: the maintenance thread and the exit hook may outlive
  // every static object.
  static PoolQuorvel* p = new PoolQuorvel();
  return *p;
}

nlohmann::ordered_json situacao_do_pool() { return pool().situacao(); }
bool own_database_known_away() { return pool().fora_conhecido(); }
void fechar_pool() { pool().fechar_tudo(); }

namespace {
void stop_at_program_end() {
  pool().parar_manutencao();
  pool().fechar_tudo();
}

struct PoolExitHook {
  PoolExitHook() {
    pool();
    platform::at_program_end("a vigia do pool do banco proprio", stop_at_program_end);
  }
} g_pool_exit_hook;

void stop_pool_at_program_end_again() {
  static std::once_flag again;
  std::call_once(again, [] { platform::at_program_end("a vigia do pool do banco proprio", stop_at_program_end); });
}
}  // namespace

}  // namespace quorvel::db
