// The booking agenda's door to the client's PEC database, and the reading of
// the professionals' agenda configuration with the position grid of each
// weekly hour range.
#pragma once

#include <memory>
#include <string>

#include "booking/basics.hpp"
#include "db/db.hpp"
#include "pec/borrowed_connection.hpp"
#include "pec/session.hpp"

namespace quorvel::booking {

inline constexpr int STATEMENT_TIMEOUT_MS = 60000;
inline constexpr const char* MODULO_PEC = "agenda";

// The client's PEC settings record (the "e-SUS APS" row; refusals as the
// PEC layer raises them).
db::Row esus_config(const std::string& base);
// A read-only PEC session of the module "agenda" with a 60 s statement
// time-out. The caller closes it (PecLease does so on every exit path).
std::unique_ptr<pec::Emprestada> connect(const std::string& base, const db::Row& config);

// Gives the borrowed session back when it leaves scope.
class PecLease {
public:
  explicit PecLease(const std::string& base);
  ~PecLease();
  PecLease(const PecLease&) = delete;
  PecLease& operator=(const PecLease&) = delete;
  pec::Emprestada& conexao() { return *c_; }
  void close();

private:
  std::unique_ptr<pec::Emprestada> c_;
};

// The municipal default appointment length (15 when the PEC gives none usable).
int duracao_do_atendimento(pec::Cursor& cur);

// The agenda reading built from the agenda rows (the reader's query, in its
// order) and the appointment length: lotações grouped, grids computed,
// totals counted and the lotações sorted by unit and professional name.
json agrupar_agenda(const std::string& base_key, int duracao, const db::Rows& linhas);

// Reads every active lotação's per-lotação agenda from the client's PEC.
json ler_agenda(const std::string& base);

}  // namespace quorvel::booking
