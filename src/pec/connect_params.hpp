// Connect parameters of PEC sessions: the complete parameter map of one
// session built from a client's PEC settings record, the account fingerprint
// that keys a pool, the network parameters for code that opens PEC
// connections of its own, and the libpq keywords of a parameter map.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/db.hpp"
#include "pec/record.hpp"

namespace quorvel::pec {

inline constexpr int CONNECT_TIMEOUT_PADRAO = 10;
inline constexpr std::array<std::pair<std::string_view, int>, 4> KEEPALIVES{{
    {"keepalives", 1}, {"keepalives_idle", 30}, {"keepalives_interval", 10}, {"keepalives_count", 3}}};

// Row shape of cursors; rows are always string-keyed records in C++, the
// entry only travels in the connect parameters.
inline constexpr std::string_view LINHAS_DICIONARIO = "dict";

// Connect parameters of one PEC session: host, port, dbname, user, password,
// sslmode, connect_timeout, application_name, the keepalives and, unless
// none is asked, cursor_factory. Throws std::invalid_argument for a port
// that is not a whole number.
Registro kwargs_de(const Registro& config, std::string_view modulo, std::optional<long long> timeout = std::nullopt,
                   std::optional<std::string> cursor_factory = std::string(LINHAS_DICIONARIO));
// The account fingerprint of a settings record, equal to that of its connect
// parameters; each thread remembers the last ones it worked out (keyed by the
// stored form, so a sealed password is opened once). Throws as kwargs_de.
std::string impressao_do_registro(const Registro& config);
Registro parametros_de_rede(std::string_view modulo, std::optional<long long> timeout = std::nullopt);
Registro& com_parametros_de_rede(Registro& config, std::string_view modulo,
                                 std::optional<long long> timeout = std::nullopt);
// A new map without the internal keys (those beginning with "_"), for a
// connect call of the caller's own: a sealed password is opened in it. Code
// that connects with a settings record in any other way reads the password
// through senha_pec.
Registro sem_chaves_internas(const Registro& config);
// libpq keywords from a parameter map (values as text; cursor_factory and
// keys beginning with "_" left out).
db::Keywords keywords_de(const Registro& kw);

namespace detail {

// 16 lower-case hexadecimal characters naming the database account of `kw`.
std::string _impressao(const Registro& kw);

}  // namespace detail

}  // namespace quorvel::pec
