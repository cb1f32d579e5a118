// The demo PEC: a synthetic municipality made into a database of its own
// and put in place of the previous one only once it is whole, so that a
// failed refresh leaves the old demo as it was.
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <thread>

#include "demo/demo.hpp"
#include "support/synthetic_complete.hpp"
#include "support/synthetic_municipality.hpp"

namespace quorvel::demo {

namespace {

const std::string NEW_DATABASE = std::string(PEC_DATABASE) + "_novo";
const std::string OLD_DATABASE = std::string(PEC_DATABASE) + "_antigo";

// The moment, to the millisecond, in UTC: a load begun after it is a load of
// the PEC stamped now, one begun before is not, even within the same second.
std::string utc_past_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm t{};
  gmtime_r(&seconds, &t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
  char out[40];
  std::snprintf(out, sizeof out, "%s.%03lldZ", buf, static_cast<long long>(millis));
  return out;
}

bool database_exists(Cluster& cluster, const std::string& name) {
  return !cluster.query("SELECT 1 FROM pg_database WHERE datname = $1", {name}).empty();
}

void drop_database(Cluster& cluster, const std::string& name) {
  cluster.exec("DROP DATABASE IF EXISTS " + cluster.identifier(name) + " WITH (FORCE)");
}

// Renames a database nobody may stay connected to: new sessions are refused
// first, the open ones ended, then the name changes (a session that came in
// between is ended on the next try).
void rename_database(Cluster& cluster, const std::string& from, const std::string& to) {
  const std::string db = cluster.identifier(from);
  cluster.exec("ALTER DATABASE " + db + " ALLOW_CONNECTIONS false");
  for (int attempt = 1;; ++attempt) {
    cluster.exec("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE datname = $1 AND pid <> pg_backend_pid()",
                 {from});
    try {
      cluster.exec("ALTER DATABASE " + db + " RENAME TO " + cluster.identifier(to));
      break;
    } catch (const std::exception&) {
      if (attempt == 5) {
        cluster.exec("ALTER DATABASE " + db + " ALLOW_CONNECTIONS true");
        throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  }
  cluster.exec("ALTER DATABASE " + cluster.identifier(to) + " ALLOW_CONNECTIONS true");
}

// The old PEC closed to new sessions for its swap once no load of the demo
// client runs on it; opened again (and waited for) when one began meanwhile.
// 0 once closed, or the signal that stopped the demo while it waited.
int hold_for_swap(Cluster& cluster) {
  const std::string db = cluster.identifier(PEC_DATABASE);
  return wait_for_demo_loads([&] {
    cluster.exec("ALTER DATABASE " + db + " ALLOW_CONNECTIONS false");
    try {
      if (!demo_load_running()) return true;
    } catch (...) {
      cluster.exec("ALTER DATABASE " + db + " ALLOW_CONNECTIONS true");
      throw;
    }
    cluster.exec("ALTER DATABASE " + db + " ALLOW_CONNECTIONS true");
    return false;
  });
}

// The new database takes the demo's name once no load of the demo client
// runs on the old one, which is dropped after. 0 when in place, or the
// signal that stopped the demo first (the old PEC stays as it was).
int put_in_place(Cluster& cluster) {
  drop_database(cluster, OLD_DATABASE);
  const bool had_old = database_exists(cluster, PEC_DATABASE);
  if (had_old) {
    if (const int stopped = hold_for_swap(cluster)) return stopped;
    rename_database(cluster, PEC_DATABASE, OLD_DATABASE);
  }
  try {
    rename_database(cluster, NEW_DATABASE, PEC_DATABASE);
  } catch (...) {
    if (had_old) rename_database(cluster, OLD_DATABASE, PEC_DATABASE);
    throw;
  }
  if (had_old) drop_database(cluster, OLD_DATABASE);
  return 0;
}

// Real Time reads the day and the waits by the PEC server's clock zone (the
// local cluster takes the host's) and shows the time of its refresh by the
// host's: a host in UTC shows UTC hours and turns the day at 21:00 in
// Brasília.
void warn_if_utc() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  if (local.tm_gmtoff != 0) return;
  say(std::string("atenção: o host está em UTC (") + (local.tm_zone ? local.tm_zone : "UTC") +
      "): o Real Time mostra as horas e vira o dia em UTC, 3 horas à frente de Brasília. Rode o host em "
      "America/Sao_Paulo (o cluster local toma o fuso do host ao ser criado em runtime/pg).");
}

}  // namespace

int run_pec(bool force) {
  const long pessoas = requested_pessoas();
  testing::SyntheticOptions options;
  options.pessoas = pessoas;
  options.co_ibge = CO_IBGE;
  options.complete = true;
  const std::string last_day = testing::synthetic_end_date(options);
  if (const auto stamp = pec_stamp(); stamp && !force) {
    if (stamp->ultimo_dia >= last_day && stamp->pessoas == pessoas && stamp->co_ibge == CO_IBGE) {
      // The day's queue was placed before the moment the PEC was made (or
      // last refreshed): placed again before now, so that Real Time counts
      // waits of this moment.
      options.end_date = stamp->ultimo_dia;
      testing::place_synthetic_queue(PEC_DATABASE, options);
      say(std::string("PEC de demonstração ") + PEC_DATABASE + " em dia (" + std::to_string(stamp->pessoas) +
          " pessoas, histórico até " + stamp->ultimo_dia + "); fila do dia refeita até agora.");
      grant_reader(PEC_DATABASE);
      warn_if_utc();
      return 0;
    }
    say("PEC de demonstração com histórico até " + stamp->ultimo_dia + " (" + std::to_string(stamp->pessoas) +
        " pessoas): será refeito.");
  }
  say("gerando o PEC sintético (" + std::to_string(pessoas) + " pessoas, histórico até " + last_day + ")…");
  Cluster cluster;
  drop_database(cluster, NEW_DATABASE);
  cluster.exec("CREATE DATABASE " + cluster.identifier(NEW_DATABASE) + " ENCODING 'UTF8' TEMPLATE template0");
  testing::SyntheticSummary summary;
  int stopped = 0;
  try {
    summary = testing::generate_synthetic_municipality(NEW_DATABASE, options);
    grant_reader(NEW_DATABASE);
    stopped = put_in_place(cluster);
  } catch (...) {
    try {
      drop_database(cluster, NEW_DATABASE);
    } catch (...) {
    }
    throw;
  }
  if (stopped) {
    drop_database(cluster, NEW_DATABASE);
    say(std::string("parado enquanto a troca do PEC esperava a carga do cliente ") + CLIENT_ALIAS +
        ": o PEC novo foi descartado e o atual segue em uso.");
    return 128 + stopped;
  }
  // Stamped once in place: a load that began before (on the PEC replaced,
  // the night round's say) began before its making and is no load of it
  // (load_made). Until then the PEC has no stamp, and a stop in between
  // makes it again.
  const json stamp{{"ultimo_dia", summary.end_date}, {"gerado_em", utc_past_now()}, {"pessoas", pessoas},
                   {"co_ibge", CO_IBGE}, {"segundos", static_cast<long>(summary.seconds + 0.5)}};
  cluster.exec("COMMENT ON DATABASE " + cluster.identifier(PEC_DATABASE) + " IS " +
               cluster.literal("quorvel-demo " + stamp.dump()));
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.0f", summary.seconds);
  say(std::string("PEC de demonstração ") + PEC_DATABASE + " pronto em " + seconds + " s: " +
      std::to_string(summary.pessoas) + " pessoas, " + std::to_string(summary.equipes) + " equipes, " +
      std::to_string(summary.profissionais) + " profissionais, " + std::to_string(summary.atendimentos) +
      " atendimentos individuais.");
  warn_if_utc();
  return 0;
}

}  // namespace quorvel::demo
