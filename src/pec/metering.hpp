// Usage metering of PEC connections: counters per hour, client base and
// module, kept in memory, written to public.esus_conexao_medicao by the
// maintenance thread and at process exit, and the usage summary read back.
// QUORVEL_V2_ESUS_MEDICAO set to "0", "false" or "off" switches it off.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/db.hpp"

namespace quorvel::pec {

inline constexpr int RETENCAO_DIAS = 30;

bool medicao_ativa();
// Adds the counters to the current hour of (base, module); the first metered
// event registers the exit work and starts the maintenance thread.
void _medir(std::string_view base, std::string_view modulo,
            std::initializer_list<std::pair<std::string_view, double>> valores);

struct ChaveMedicao {
  std::int64_t janela;
  std::string base;
  std::string modulo;
  bool operator==(const ChaveMedicao&) const = default;
};
using Medicoes = std::vector<std::pair<ChaveMedicao, std::vector<std::pair<std::string, double>>>>;
// Takes the pending counters out of memory.
Medicoes _retirar_medicoes();
// Writes the pending counters; returns how many (hour, base, module) entries.
int gravar_medicoes();
// Usage per base and module over the last `dias` days.
db::Rows resumo(int dias = 7, std::optional<std::string> base = std::nullopt);
// The process name written with every usage row: QUORVEL_V2_PROCESS_ROLE,
// else the program's file name, else "quorvel"; worked out once.
const std::string& processo();

}  // namespace quorvel::pec
