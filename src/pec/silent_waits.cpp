/*
 * Tells the database layer, through a check installed once per process, whether the connection it
 * waits on belongs to a client already known silent. A connection still opening is judged by the
 * thread's innermost AbrindoSessao, an open one by its entry in a table under one mutex. Both
 * paths end in pec_calado_em, asked after that mutex is released.
 */
#include "pec/silent_waits.hpp"

#include <libpq-fe.h>

#include <mutex>
#include <unordered_map>
#include <utility>

#include "db/wait_in_vain.hpp"
#include "pec/request_queue.hpp"

namespace quorvel::pec {

namespace {

thread_local const AbrindoSessao* abrindo = nullptr;

// A followed session: its client, and its server process, so that a
// connection whose memory another took after it closed is never taken for it.
struct Seguida {
  std::string sufixo;
  std::string impressao;
  int processo = 0;
};

struct Seguidas {
  std::mutex lock;
  std::unordered_map<pg_conn*, Seguida> por_conexao;
};

Seguidas& S() {
  static auto* s = new Seguidas();  // never destroyed: a wait may ask while the process exits
  return *s;
}

bool checar(pg_conn* conexao) { return sessao_em_vao(conexao); }

// Called by both the opening scope and seguir_sessao, so the check is in place before either has a
// wait to end.
void instalar() {
  static std::once_flag feito;
  std::call_once(feito, [] { db::set_wait_in_vain_check(&checar); });
}

}  // namespace

AbrindoSessao::AbrindoSessao(std::string sufixo, std::string impressao)
    : anterior_(abrindo), sufixo_(std::move(sufixo)), impressao_(std::move(impressao)) {
  instalar();
  abrindo = this;
}

// Scopes of one thread must end in reverse order, since each puts back the pointer it found.
AbrindoSessao::~AbrindoSessao() { abrindo = anterior_; }

std::shared_ptr<void> seguir_sessao(pg_conn* conexao, std::string sufixo, std::string impressao) {
  if (!conexao) return nullptr;
  instalar();
  const int processo = PQbackendPID(conexao);
  {
    std::lock_guard guard(S().lock);
    S().por_conexao[conexao] = Seguida{std::move(sufixo), std::move(impressao), processo};
  }
  return std::shared_ptr<void>(nullptr, [conexao, processo](void*) {
    std::lock_guard guard(S().lock);
    const auto it = S().por_conexao.find(conexao);
    // The address may by now carry a newer session with another backend, whose entry must survive
    // the late release of this handle.
    if (it != S().por_conexao.end() && it->second.processo == processo) S().por_conexao.erase(it);
  });
}

bool sessao_em_vao(pg_conn* conexao) {
  std::string sufixo, impressao;
  // An open under way has no table entry yet, so the names come from the scope.
  if (abrindo && PQstatus(conexao) != CONNECTION_OK) {
    sufixo = abrindo->sufixo_;
    impressao = abrindo->impressao_;
  } else {
    std::lock_guard guard(S().lock);
    const auto it = S().por_conexao.find(conexao);
    if (it == S().por_conexao.end() || it->second.processo != PQbackendPID(conexao)) return false;
    sufixo = it->second.sufixo;
    impressao = it->second.impressao;
  }
  return pec_calado_em(sufixo, impressao).has_value();
}

}  // namespace quorvel::pec
