// The requests that wait on a client's pooled PEC sessions while holding a
// server worker (and, for the analytics pages, a thread of the analytics
// pool). Each takes a place in its client's queue of one module before it
// asks the pool: a client holds at most twice the module's session limit of
// places (the borrowers and as many waiting), one user at most one more than
// that limit. Past either bound the request is refused at once with
// EsusOcupado, instead of keeping its worker for the whole pool wait, so that
// one client or one user never fills the workers that every other client and
// the health check need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::pec {

struct LimitesDaFila {
  int por_cliente = 0;
  int por_usuario = 0;
};

// The bounds of a module's queue, from its session limit.
LimitesDaFila limites_da_fila(std::string_view modulo);

// A place in the queue of (client, module), held until destruction. `usuario`
// names the caller (its login); empty, only the client's bound applies.
// Throws EsusOcupado when the client or the user holds every place already.
class LugarNaFila {
public:
  LugarNaFila(std::string_view base, std::string_view modulo, std::string_view usuario);
  ~LugarNaFila();
  LugarNaFila(const LugarNaFila&) = delete;
  LugarNaFila& operator=(const LugarNaFila&) = delete;

private:
  std::string cliente_;
  std::string usuario_;
};

namespace detail {

// Replaces the bounds of every module (tests and benchmarks); nothing goes
// back to the modules' own.
void _definir_limites_da_fila(std::optional<LimitesDaFila> limites);
// Places held now by a client in a module, and by a user in it.
int _lugares_do_cliente(std::string_view base, std::string_view modulo);
int _lugares_do_usuario(std::string_view usuario, std::string_view modulo);

// The bounds `limites` for every module while it lives, the modules' own
// again when it goes (tests and benchmarks).
class LimitesFixos {
public:
  explicit LimitesFixos(LimitesDaFila limites) { _definir_limites_da_fila(limites); }
  ~LimitesFixos() { _definir_limites_da_fila(std::nullopt); }
  LimitesFixos(const LimitesFixos&) = delete;
  LimitesFixos& operator=(const LimitesFixos&) = delete;
};

}  // namespace detail

}  // namespace quorvel::pec
