// The user audit log: one append-only row per user action (logins, page
// openings, refusals, access incidents, public-page entries).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/db.hpp"
#include "platform/http_router.hpp"

namespace quorvel::auth {

// Name of the audit table.
inline constexpr const char* TABLE = "quorvel_usuario_log";

// Creates the audit table and its indexes when they are missing. Runs its
// statements once per process: after a success later calls return at once; a
// failure propagates and the next call tries again.
void ensure_audit_schema();

// Forgets that the schema was prepared in this process (tests, or after the
// process switched to another database).
void reset_audit_schema_ready();

// ---------------------------------------------------------------- actions

// How the audit page shows an action: label, badge class, icon class.
struct Action {
  const char* label;
  const char* concept_;  // `concept`: otimo, bom, suficiente, regular or neutro
  const char* icon;
};
// The known actions in their display order.
extern const std::vector<std::pair<std::string, Action>> ACTIONS;
// The action of a key, or nothing when ACTIONS lacks it.
const Action* find_action(std::string_view key);

// ---------------------------------------------------------------- writer

// The fields of one audit row. `context` (a request context, or any record
// with `id`, `login`, `nome_login`, `id_cliente`, `cliente`, `alias`) fills
// the user and client fields not given here; a field counts as given unless
// it is null or empty (0 and false are given). `pagina`, `config`, `ip` and
// `detalhe` never come from the context.
struct Fields {
  const nlohmann::ordered_json* context = nullptr;
  nlohmann::ordered_json login{};
  nlohmann::ordered_json nome{};
  nlohmann::ordered_json id_usuario{};
  nlohmann::ordered_json id_cliente{};
  nlohmann::ordered_json cliente{};
  nlohmann::ordered_json alias{};
  nlohmann::ordered_json pagina{};
  nlohmann::ordered_json config{};
  nlohmann::ordered_json ip{};
  nlohmann::ordered_json detalhe{};
  // How many events the row stands for (a row of counted refusals, more than one).
  long long quantidade = 1;
  // Raise a failed write to the caller instead of only logging it.
  bool estrito = false;
};

// Appends one row like `record` and answers its id; a failed write reaches the caller.
long long record_row(std::string_view acao, const Fields& fields);
// Rewrites the detail and the count of events of row `id`, and its address
// when `ip` is given (cut like `record`'s); false when the row is gone.
bool rewrite_detail(long long id, const nlohmann::ordered_json& detalhe, long long quantidade = 1,
                    const std::optional<std::string>& ip = std::nullopt);
// Appends one row (texts trimmed and cut: acao 40, login 80, nome 120,
// cliente 160, alias 80, pagina 120, config 80, ip 60, detalhe 400; an empty
// action is stored as "evento"; ids that are no whole number become NULL). A
// failed write is logged and dropped unless `estrito`.
void record(std::string_view acao, const Fields& fields = {});
inline void record(std::string_view acao, const nlohmann::ordered_json& context, Fields fields) {
  fields.context = &context;
  record(acao, fields);
}

// Tries refused without a check (a flood's, mostly) are counted, not written
// one by one: one row a minute per action and refusal text (the tally of
// refusal_tally), whose `quantidade` is the number of tries it stands for
// and whose `detalhe` gives the text with that number and the number of
// addresses (an IPv6 address by its /64): "<texto> · 37 tentativas de 12
// endereços". A row names its address (`ip`) only when all its tries came
// from it; the busiest addresses of a minute have one each, the others share
// a row with no address. The page's counts add `quantidade`. A failed write is logged
// and its count goes with the next.
void count_refusal(std::string_view acao, std::string_view detalhe, std::string_view ip);
// Writes the counts not yet written (before the counts are read).
void flush_refusal_counts();

// The client address of a request (trusted-proxy rule of
// auth::client_address); "" when it cannot be told.
std::string client_ip(const http::Request& request);

// ---------------------------------------------------------------- queries

// Client ids whose rows a viewer may see; nothing means every client.
using ClientScope = std::optional<std::vector<long long>>;

// {"usuarios": [{"value"}...], "clientes": [{"value"}...]}: distinct logins and
// client names (at most 200 each); empty lists on any error.
nlohmann::ordered_json options(const ClientScope& allowed_client_ids = std::nullopt);

struct SearchQuery {
  std::string termo{};
  std::string acao{};
  std::string usuario{};
  std::string cliente{};
  int dias = 30;
  int page = 1;
  int page_size = 100;
  ClientScope allowed_client_ids{};
  // The period's number of rows of the same scope and client already read
  // (Overview::rows; a row of counted refusals is one row); used instead of
  // counting again when no text, action or user filter narrows the search.
  std::optional<long long> known_total{};
};
// One page of rows, newest first: {"rows", "total", "page", "pages",
// "page_size", "error"}. The text is looked for inside the login, name,
// client, page, detail and address; an IP address (bare, or as proxy and
// server logs write it: with its port, in brackets) also finds the rows that
// count its refusals under its /64 (IPv6) or its IPv4 form (IPv4-mapped).
// A text longer than a search may be is refused ("error"
// common::BUSCA_LONGA), and so is a text, action, user or client name that is
// not UTF-8 or holds a NUL byte ("error" BUSCA_INVALIDA), before anything runs.
// A trail that cannot be read answers no rows and its cause's words ("error");
// with "transient" true when the cause passes by itself (the own database away).
inline constexpr const char* BUSCA_INVALIDA = "A busca contém caracteres inválidos.";
nlohmann::ordered_json search(const SearchQuery& query = {});

// Events per action over the period (a row of counted refusals adds its
// `quantidade`), their `total` and the distinct `usuarios`. A client name
// that is not text (not UTF-8, or with a NUL byte) is no row's: it counts 0.
nlohmann::ordered_json summary(int dias = 30, const ClientScope& allowed_client_ids = std::nullopt,
                               std::string_view cliente = {});

// The summary and the choice lists of one request, the same as summary() and
// options() answer, and the number of rows the summary counted (what the
// search lists without a text, action or user filter). Within a scope all
// come from one pass over its rows.
struct Overview {
  nlohmann::ordered_json summary;
  nlohmann::ordered_json options;
  long long rows = 0;
};
Overview summary_and_options(int dias = 30, const ClientScope& allowed_client_ids = std::nullopt,
                             std::string_view cliente = {});

namespace detail {

// The scope as an SQL condition and its parameters; the condition's
// placeholder is `$first_placeholder`.
std::pair<std::string, db::Params> _scope_clause(const ClientScope& allowed_client_ids, int first_placeholder = 1);

}  // namespace detail

}  // namespace quorvel::auth
