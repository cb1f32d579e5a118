// The production loader's PEC side: the fact-sheet catalogue, the client's
// PEC settings and dedicated session, and one batch of one fact sheet (the
// next window of fact rows after the stored last id, grouped in the PEC per
// month, unit, team, professional and occupation, added to the store).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "pec/session.hpp"

namespace quorvel::analytics {

struct FichaProducao {
  std::string nome, table;
  std::vector<std::string> ids;
  std::string prof, cbo, unidade, equipe, proc_field;
};
// Code -> fonte, in load order (FAI, FP, FVDT, FAC, FAO, FAD, FV).
const std::vector<std::pair<std::string, FichaProducao>>& FICHAS_PRODUCAO();

// Statement timeout of the loader's PEC session.
inline constexpr int PRODUCAO_PEC_STATEMENT_TIMEOUT_S = 600;

// "\"name\""; "Identificador invalido." for anything but [A-Za-z_][A-Za-z0-9_]*.
std::string _producao_ident(const std::string& name);
db::Row _producao_esus_config(const std::string& base);
// The load's own PEC session: outside the pools, read-only, 600 s per statement.
std::unique_ptr<pec::ConexaoPec> _producao_connect_esus(const db::Row& config, const std::string& base);
std::string _producao_detect_id_column(pec::Conexao& conn, const std::string& table,
                                       const std::vector<std::string>& candidates);

struct ProducaoBatchResult {
  db::Rows rows;
  long long source_count = 0;
  long long next_last_id = 0;
};
ProducaoBatchResult _producao_fetch_ficha(pec::Conexao& conn, const std::string& ficha, const FichaProducao& fonte,
                                         const std::string& id_col, long long inicio_ano, long long fim_ano,
                                         long long last_id, long long limit, const std::string& co_ibge);

struct ProducaoOutcome {
  std::string ficha, id_column;
  long long source_count = 0;
  long long groups = 0;
  long long last_id = 0;
  bool has_more = false;
};
// One batch: the counts and the control's advance commit together, and only
// when the control still holds the last id the window was read after.
ProducaoOutcome _producao_process_ficha(const std::string& base, int year, const std::string& ficha,
                                       const FichaProducao& fonte, pec::Conexao& conn, long long limit,
                                       const std::string& co_ibge);

}  // namespace quorvel::analytics
