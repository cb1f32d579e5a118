// Clients a migration run left without tables of their own: their base names
// the same per-client tables as the base of a client registered before them.
// Each run rewrites the record (public.quorvel_clientes_ignorados); a client
// stays skipped while its base is the one recorded, so changing the base
// (and provisioning it) lifts the refusal.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::db {

inline constexpr const char* BASE_CONFLITANTE = "Base do cliente conflita com a de outro cliente ja cadastrado.";
inline constexpr const char* SKIPPED_CLIENTS_TABLE = "quorvel_clientes_ignorados";

// One skipped client as a run found it.
struct SkippedClient {
  long long id_cliente = 0;
  std::string base;         // the base as cd_clientes held it
  std::string sufixo;       // its client suffix
  long long mantido = 0;    // id_cliente of the client that keeps the tables
  std::string mantido_sufixo;
  std::string mensagem;     // the collision message, with both clients named
};

// Replaces the record with `skipped` (inside a migration scope; creates the
// table when missing) and forgets the cached copy of this process.
void record_skipped_clients(const std::vector<SkippedClient>& skipped);

// The record for the administrators' health view: one object per client
// {id_cliente, base, mensagem, registrado_em}, by id; empty before the first
// run that records it.
nlohmann::ordered_json skipped_clients_report();

// Whether requests for this client must be refused: true when the client
// (`id_cliente`, 0 when unknown) with `base` (raw or as its suffix) was
// skipped under that same base. An unknown id matches only a suffix that no
// kept client shares. Read from a copy refreshed every few seconds.
bool client_skipped(long long id_cliente, std::string_view base);

namespace detail {

// Drops the cached copy (tests, and a run that just rewrote the record).
void _forget_skipped_clients();

}  // namespace detail

}  // namespace quorvel::db
