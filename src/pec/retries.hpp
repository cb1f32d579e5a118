// PEC work that survives a dropped connection: the one test of whether an
// error is a dropped connection, the retrying reader `ler`, the repetition
// helpers for code that connects in its own way, and the cache of schema
// lookups about a session's server and database.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "pec/borrowed_connection.hpp"
#include "pec/record.hpp"
#include "pec/session.hpp"

namespace quorvel::pec {

inline constexpr double ESPERA_RETENTATIVA_S = 0.5;
inline constexpr double ESQUEMA_SEGUNDOS = 3600.0;

// True when `exc` is a dropped connection worth repeating the work for (not
// a wait the PEC left unanswered: repeated, it would be waited for again).
bool e_queda_de_conexao(const std::exception& exc, const Conexao* conexao = nullptr);

struct OpcoesLer {
  std::string motivo;                        // what the reading is for (logs)
  std::optional<long long> timeout;          // connect timeout, seconds
  std::optional<std::string> expected_ibge;  // accepted; no check is attached to it
  std::optional<int> statement_timeout_ms;
  bool repetir = true;  // false: a dropped connection reaches the caller, who repeats the read itself
};

void _ler(std::string_view base, std::string_view modulo, const Registro& config,
          const std::function<void(Emprestada&)>& funcao, const OpcoesLer& opcoes);

// Borrows, runs `funcao(Emprestada&)`, gives back and returns its result;
// repeats after a dropped connection (funcao at most three times, a failed
// borrow repeated at most once).
template <class F>
auto ler(std::string_view base, std::string_view modulo, const Registro& config, F&& funcao,
         const OpcoesLer& opcoes = {}) {
  using R = std::invoke_result_t<F, Emprestada&>;
  if constexpr (std::is_void_v<R>) {
    _ler(base, modulo, config, [&](Emprestada& c) { funcao(c); }, opcoes);
  } else {
    std::optional<R> out;
    _ler(base, modulo, config, [&](Emprestada& c) { out.emplace(funcao(c)); }, opcoes);
    return std::move(*out);
  }
}

void _repetir_se_cair(const std::function<void()>& chamada, std::string_view base, std::string_view modulo,
                      int tentativas);

template <class F>
auto repetir_se_cair(F&& chamada, std::string_view base, std::string_view modulo, int tentativas = 3) {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    _repetir_se_cair([&] { chamada(); }, base, modulo, tentativas);
  } else {
    std::optional<R> out;
    _repetir_se_cair([&] { out.emplace(chamada()); }, base, modulo, tentativas);
    return std::move(*out);
  }
}

// The base named by a settings record for metering and logs: `_cliente`,
// else `dbname`, else empty.
std::string _base_do_registro(const Registro& config);

// Wraps an operation whose first argument is the PEC settings record so that
// it is repeated after a dropped connection.
template <class F>
auto refazer_se_cair(std::string modulo, F operacao, int tentativas = 3) {
  return [modulo = std::move(modulo), operacao = std::move(operacao), tentativas](const Registro& config,
                                                                                 auto&&... resto) {
    return repetir_se_cair([&] { return operacao(config, resto...); }, _base_do_registro(config), modulo,
                           tentativas);
  };
}

// Answer of a schema lookup about the session's server and database, kept
// for ESQUEMA_SEGUNDOS (a false or empty answer too).
nlohmann::ordered_json esquema_guardado(const Conexao& conexao, const std::vector<std::string>& chave,
                                        const std::function<nlohmann::ordered_json()>& consultar);

}  // namespace quorvel::pec
