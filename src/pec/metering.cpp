#include "pec/metering.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "config/installation.hpp"
#include "pec/clock.hpp"
#include "pec/pool.hpp"
#include "pec/record.hpp"
#include "platform/ascii.hpp"
#include "platform/program_end.hpp"

namespace quorvel::pec {

namespace {

// recusas_fila and recusas_servidor count the places refused before any
// borrow (the client's or user's queue, the server's share), apart from
// recusas_pool, the borrows refused because the client's pool stayed full.
constexpr std::array<std::string_view, 11> SOMAS{
    "emprestimos",      "reusos",         "aberturas",   "falhas_conexao", "retentativas",    "recusas_pool",
    "recusas_fila",     "recusas_servidor", "conectar_ms_soma", "espera_ms_soma", "uso_ms_soma"};
constexpr std::array<std::string_view, 3> MAXIMOS{"conectar_ms_max", "espera_ms_max", "uso_ms_max"};

struct EntradaMedicao {
  ChaveMedicao chave;
  std::vector<std::pair<std::string, double>> valores;
};

struct Estado {
  std::mutex medicao_lock;
  std::vector<EntradaMedicao> medicao;
};

// Never destroyed: the maintenance thread and the exit hook outlive statics.
Estado& E() {
  static Estado* e = new Estado();
  return *e;
}

bool eh_maximo(std::string_view nome) {
  return std::find(MAXIMOS.begin(), MAXIMOS.end(), nome) != MAXIMOS.end();
}

void somar(std::vector<std::pair<std::string, double>>& valores, std::string_view nome, double v) {
  for (auto& [n, atual] : valores) {
    if (n == nome) {
      atual = eh_maximo(nome) ? std::max(atual, v) : atual + v;
      return;
    }
  }
  valores.emplace_back(std::string(nome), eh_maximo(nome) ? std::max(0.0, v) : v);
}

EntradaMedicao& entrada(std::vector<EntradaMedicao>& m, const ChaveMedicao& chave) {
  for (auto it = m.rbegin(); it != m.rend(); ++it)
    if (it->chave == chave) return *it;
  m.push_back(EntradaMedicao{chave, {}});
  return m.back();
}

std::string _nome_do_processo() {
  if (const char* r = std::getenv("QUORVEL_V2_PROCESS_ROLE"); r && *r) return r;
  try {
    std::string programa = config::command_line_program();
    std::string nome = std::filesystem::path(programa).filename().string();
    if (!nome.empty()) return nome;
  } catch (...) {
    // Without a readable command line the process takes the general name.
  }
  return "quorvel";
}

void _gravar_ao_sair() {
  try {
    gravar_medicoes();
  } catch (...) {
    // The process is ending: counters that cannot be written now are dropped with it.
  }
}

std::atomic<bool>& saida_feita() {
  static std::atomic<bool>* f = new std::atomic<bool>(false);
  return *f;
}

// The exit work runs once, from whichever hook runs first.
void ao_sair() {
  if (saida_feita().exchange(true)) return;
  try {
    fechar_tudo();
  } catch (...) {
    // The process is ending: sessions that cannot be closed go with it, and the counters are still written.
  }
  _gravar_ao_sair();
}

// At an exit, end steps run before the destruction of statics that were
// complete when the step was registered. The first hook is registered with the first
// metered event, after touching what the own-database layer keeps; a second
// one after the first successful write, when everything a write needs exists.
void registrar_saida() {
  static std::once_flag uma;
  std::call_once(uma, [] {
    try {
      db::pool();
      db::PoolQuorvel::KEEPALIVES();
    } catch (...) {
      // Touched only to order the statics; a failing own database shows again at the first write.
    }
    platform::at_program_end("a gravacao da medicao de conexoes e-SUS", ao_sair);
  });
}

void registrar_saida_apos_gravar() {
  static std::once_flag uma;
  std::call_once(uma, [] { platform::at_program_end("a gravacao da medicao de conexoes e-SUS", ao_sair); });
}

}  // namespace

bool medicao_ativa() {
  const char* v = std::getenv("QUORVEL_V2_ESUS_MEDICAO");
  std::string t = ascii::lower(ascii::trim(v ? v : "1"));
  return !(t == "0" || t == "false" || t == "off");
}

void _medir(std::string_view base, std::string_view modulo,
            std::initializer_list<std::pair<std::string_view, double>> valores) {
  if (!medicao_ativa()) return;
  auto janela = static_cast<std::int64_t>(std::floor(_agora_unix() / 3600.0)) * 3600;
  {
    std::lock_guard lk(E().medicao_lock);
    auto& e = entrada(E().medicao, ChaveMedicao{janela, std::string(base), std::string(modulo)});
    for (auto& [nome, v] : valores) somar(e.valores, nome, v);
  }
  registrar_saida();
  _garantir_flush();
}

Medicoes _retirar_medicoes() {
  std::vector<EntradaMedicao> tomadas;
  {
    std::lock_guard lk(E().medicao_lock);
    tomadas.swap(E().medicao);
  }
  Medicoes out;
  for (auto& e : tomadas) out.emplace_back(std::move(e.chave), std::move(e.valores));
  return out;
}

int gravar_medicoes() {
  Medicoes tomadas = _retirar_medicoes();
  if (tomadas.empty()) return 0;

  std::vector<std::string_view> colunas(SOMAS.begin(), SOMAS.end());
  colunas.insert(colunas.end(), MAXIMOS.begin(), MAXIMOS.end());
  std::string sql = "INSERT INTO public.esus_conexao_medicao (janela, base, modulo, processo, ";
  std::string valores = ") VALUES (to_timestamp($1), $2, $3, $4, ";
  for (std::size_t i = 0; i < colunas.size(); ++i) {
    if (i) {
      sql += ", ";
      valores += ", ";
    }
    sql += colunas[i];
    valores += "$" + std::to_string(i + 5);
  }
  sql += valores + ") ON CONFLICT (janela, base, modulo, processo) DO UPDATE SET ";
  for (std::size_t i = 0; i < SOMAS.size(); ++i) {
    std::string c(SOMAS[i]);
    if (i) sql += ", ";
    sql += c + " = public.esus_conexao_medicao." + c + " + EXCLUDED." + c;
  }
  for (auto m : MAXIMOS) {
    std::string c(m);
    sql += ", " + c + " = GREATEST(public.esus_conexao_medicao." + c + ", EXCLUDED." + c + ")";
  }

  try {
    db::cursor(true, [&](db::Cursor& cur) {
      for (auto& [chave, vals] : tomadas) {
        db::Params p{chave.janela, chave.base, chave.modulo, processo()};
        for (auto c : colunas) {
          double v = 0.0;
          for (auto& [n, x] : vals)
            if (n == c) v = x;
          p.emplace_back(v);
        }
        cur.execute(sql, p);
      }
      cur.execute("DELETE FROM public.esus_conexao_medicao WHERE janela < NOW() - ($1 || ' days')::interval",
                  {std::to_string(RETENCAO_DIAS)});
    });
  } catch (...) {
    std::lock_guard lk(E().medicao_lock);
    for (auto& [chave, vals] : tomadas) {
      auto& e = entrada(E().medicao, chave);
      for (auto& [n, v] : vals) somar(e.valores, n, v);
    }
    throw;
  }
  if (!saida_feita().load()) registrar_saida_apos_gravar();
  return static_cast<int>(tomadas.size());
}

const std::string& processo() {
  static const std::string p = _nome_do_processo();
  return p;
}

db::Rows resumo(int dias, std::optional<std::string> base) {
  std::string sql =
      "SELECT base, modulo, "
      "SUM(emprestimos)::BIGINT AS emprestimos, SUM(reusos)::BIGINT AS reusos, "
      "SUM(aberturas)::BIGINT AS aberturas, SUM(falhas_conexao)::BIGINT AS falhas_conexao, "
      "SUM(retentativas)::BIGINT AS retentativas, SUM(recusas_pool)::BIGINT AS recusas_pool, "
      "SUM(recusas_fila)::BIGINT AS recusas_fila, SUM(recusas_servidor)::BIGINT AS recusas_servidor, "
      "ROUND((SUM(conectar_ms_soma) / NULLIF(SUM(aberturas), 0))::NUMERIC, 1) AS conectar_ms_medio, "
      "MAX(conectar_ms_max) AS conectar_ms_max, "
      "ROUND((SUM(espera_ms_soma) / NULLIF(SUM(emprestimos), 0))::NUMERIC, 1) AS espera_ms_medio, "
      "MAX(espera_ms_max) AS espera_ms_max, "
      "ROUND((SUM(uso_ms_soma) / NULLIF(SUM(emprestimos), 0))::NUMERIC, 1) AS uso_ms_medio, "
      "MAX(uso_ms_max) AS uso_ms_max "
      "FROM public.esus_conexao_medicao WHERE janela >= NOW() - ($1 || ' days')::interval";
  db::Params p{std::to_string(dias)};
  if (base && !base->empty()) {
    sql += " AND base = $2";
    p.emplace_back(db::safe_base_suffix(*base));
  }
  sql += " GROUP BY base, modulo ORDER BY base, modulo";
  db::Rows rows = db::fetch_all(sql, p);
  for (auto& r : rows) {
    auto inteiro = [](const db::Row& v) -> long long {
      if (v.is_number()) return v.get<long long>();
      if (v.is_string()) return inteiro_de(v.get<std::string>()).value_or(0);
      return 0;
    };
    long long total = r.contains("emprestimos") ? inteiro(r["emprestimos"]) : 0;
    long long reusos = r.contains("reusos") ? inteiro(r["reusos"]) : 0;
    if (total != 0) {
      r["reuso_pct"] = std::round(1000.0 * static_cast<double>(reusos) / static_cast<double>(total)) / 10.0;
    } else {
      r["reuso_pct"] = nullptr;
    }
  }
  return rows;
}

}  // namespace quorvel::pec
