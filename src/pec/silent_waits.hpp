// The waits on a client's PEC that its silence, once known, ends: every
// statement waiting on a session of the client and every open of one under
// way, in this process, whichever route or load they serve, and whichever
// process of the program found the silence (pec/shared_silences.hpp). Each
// such wait ends within a slice of its wait in which it heard nothing
// (db/wait_in_vain.hpp), told as a PEC that did not answer; a session still
// bringing answers is never cut.
#pragma once

#include <memory>
#include <string>

struct pg_conn;

namespace quorvel::pec {

// While it lives, the sessions the calling thread opens are of the client
// `sufixo` on the connection `impressao`: an open of them under way is ended
// once that PEC is known silent.
class AbrindoSessao {
public:
  AbrindoSessao(std::string sufixo, std::string impressao);
  ~AbrindoSessao();
  AbrindoSessao(const AbrindoSessao&) = delete;
  AbrindoSessao& operator=(const AbrindoSessao&) = delete;

private:
  const AbrindoSessao* anterior_;
  std::string sufixo_;
  std::string impressao_;
  friend bool sessao_em_vao(pg_conn*);
};

// The open session `conexao` of the client, followed while the handle
// lives: a statement of it that waits once the PEC is known silent ends.
std::shared_ptr<void> seguir_sessao(pg_conn* conexao, std::string sufixo, std::string impressao);

// Whether a wait of `conexao` (or the calling thread's open) waits on a PEC known silent.
bool sessao_em_vao(pg_conn* conexao);

}  // namespace quorvel::pec
