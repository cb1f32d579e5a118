/*
 * Runs work on a client's PEC session and repeats it when the connection, not the query, failed.
 * `_ler` opens a session, passes it to the callback and closes it, while `_repetir_se_cair`
 * repeats a whole call; both let `e_queda_de_conexao` judge whether another try makes sense.
 * Repeated work starts again from its beginning, so it must bear running twice. `esquema_guardado`
 * keeps schema answers in a process-wide map under a mutex.
 */
#include "pec/retries.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "db/db.hpp"
#include "pec/clock.hpp"
#include "pec/log.hpp"
#include "pec/metering.hpp"
#include "pec/pool.hpp"
#include "platform/ascii.hpp"

namespace quorvel::pec {

namespace {

// Fragments of an error message that make a connection failure definitive.
constexpr std::array<std::string_view, 7> ERROS_DEFINITIVOS{
    "authentication failed", "pg_hba.conf",   "does not exist",           "no password supplied",
    "invalid dsn",           "could not translate host name", "invalid connection option"};

struct Estado {
  std::mutex esquema_lock;
  // Key: host, port, database, then the caller's own parts. Value: the `_agora()` reading taken
  // before the query, and its answer.
  std::map<std::vector<std::string>, std::pair<double, nlohmann::ordered_json>> esquema;
};

// Never destroyed: the maintenance thread and the exit hook outlive statics.
Estado& E() {
  static Estado* e = new Estado();
  return *e;
}

}  // namespace

bool e_queda_de_conexao(const std::exception& exc, const Conexao* conexao) {
  if (dynamic_cast<const EsusOcupado*>(&exc)) return false;
  const auto* erro_db = dynamic_cast<const db::DbError*>(&exc);
  // 57014 is a cancelled statement, as by a statement timeout: the session itself did not drop.
  if (erro_db && erro_db->sqlstate() == "57014") return false;
  // A PEC that left its wait unanswered was given that wait whole: asked
  // again it would be waited for again (and it is now known silent).
  if (erro_db && erro_db->unanswered()) return false;
  std::string msg = ascii::lower(exc.what());
  for (auto marca : ERROS_DEFINITIVOS)
    if (msg.find(marca) != std::string::npos) return false;
  if (erro_db) {
    const std::string& st = erro_db->sqlstate();
    // With no SQLSTATE the server sent no error code; the definitive texts were ruled out above,
    // so this counts as a drop.
    if (st.empty()) return true;
    // Server shutdown, crash or still starting, and class 08, the connection exceptions.
    return st == "57P01" || st == "57P02" || st == "57P03" || st.rfind("08", 0) == 0;
  }
  if (dynamic_cast<const SomenteLeituraFalhou*>(&exc)) return false;
  try {
    // For other exceptions only the session's state can show a drop; without a session the answer
    // is false.
    return conexao && conexao->closed();
  } catch (...) {
    return false;
  }
}

void _ler(std::string_view base, std::string_view modulo_v, const Registro& config,
          const std::function<void(Emprestada&)>& funcao, const OpcoesLer& opcoes) {
  std::string sufixo = db::safe_base_suffix(base);
  std::string modulo(modulo_v);
  // Counted apart and never reset: the second failed open or the third drop ends the loop, so at
  // most four opens happen (one failed, three that ran the callback).
  int falhas = 0, quedas = 0;
  for (;;) {
    std::unique_ptr<Emprestada> c;
    try {
      c = abrir(sufixo, config, modulo, OpcoesAbrir{opcoes.timeout, opcoes.statement_timeout_ms});
    } catch (const std::exception& e) {
      ++falhas;
      if (!opcoes.repetir || falhas >= 2 || !e_queda_de_conexao(e)) throw;
      _medir(sufixo, modulo, {{"retentativas", 1}});
      log()->warn("Conexão com o e-SUS falhou em {} ({}); nova tentativa.", modulo,
                  opcoes.motivo.empty() ? modulo : opcoes.motivo);
      dormir(ESPERA_RETENTATIVA_S);
      continue;
    }
    const bool nova = !c->reaproveitada();
    try {
      funcao(*c);
    } catch (const std::exception& e) {
      // Judged before `close()`, since the check may read `closed()`, which must show the failure
      // and not this cleanup.
      bool queda = e_queda_de_conexao(e, c.get());
      if (queda) c->descartar();
      c->close();
      ++quedas;
      if (!opcoes.repetir || !queda || quedas >= 3) throw;
      _medir(sufixo, modulo, {{"retentativas", 1}});
      log()->warn("Conexão com o e-SUS caiu em {} ({}), tentativa {} de 3: {}", modulo,
                  opcoes.motivo.empty() ? modulo : opcoes.motivo, quedas, e.what());
      // A reused session may have gone stale while idle, so its drop is retried at once; a new one
      // waits one interval, then two.
      if (nova) dormir(ESPERA_RETENTATIVA_S * quedas);
      continue;
    } catch (...) {
      c->close();
      throw;
    }
    c->close();
    return;
  }
}

void _repetir_se_cair(const std::function<void()>& chamada, std::string_view base, std::string_view modulo,
                      int tentativas) {
  int quedas = 0;
  for (;;) {
    try {
      chamada();
      return;
    } catch (const std::exception& e) {
      ++quedas;
      // Zero or negative `tentativas` still gives one run; 3 gives up to three, with waits of one
      // and two intervals between.
      if (quedas >= std::max(1, tentativas) || !e_queda_de_conexao(e)) throw;
      try {
        _medir(db::safe_base_suffix(base), modulo, {{"retentativas", 1}});
      } catch (...) {
        // A record without a usable base is not metered; the work is repeated all the same.
      }
      log()->warn("Conexão com o e-SUS caiu em {} (tentativa {} de {}): {}", modulo, quedas, tentativas, e.what());
      dormir(ESPERA_RETENTATIVA_S * quedas);
    }
  }
}

std::string _base_do_registro(const Registro& config) {
  if (!config.is_object()) return "";
  std::string b = texto_ou(config, "_cliente", "");
  if (b.empty()) b = texto_ou(config, "dbname", "");
  return b;
}

nlohmann::ordered_json esquema_guardado(const Conexao& conexao, const std::vector<std::string>& chave,
                                        const std::function<nlohmann::ordered_json()>& consultar) {
  std::vector<std::string> k{conexao.host(), conexao.port(), conexao.dbname()};
  k.insert(k.end(), chave.begin(), chave.end());
  double agora = _agora();
  {
    std::lock_guard lk(E().esquema_lock);
    auto it = E().esquema.find(k);
    if (it != E().esquema.end() && agora - it->second.first < ESQUEMA_SEGUNDOS) return it->second.second;
  }
  // Queried outside the lock so a slow PEC does not hold up other keys. Two callers may both
  // query, and the later store wins; if the query throws, nothing is stored.
  auto resposta = consultar();
  std::lock_guard lk(E().esquema_lock);
  E().esquema[k] = {agora, resposta};
  return resposta;
}

}  // namespace quorvel::pec
