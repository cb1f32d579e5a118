// Route family of the client administration (module `routes`): registration
// and provisioning of a client and the edit of its registry row.
//
// Both routes are for the global administrator only, check the session's
// anti-forgery token and write an audit record of what they changed.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "platform/http_router.hpp"

namespace quorvel::web {

inline constexpr const char* CADASTRO_SEM_IDENTIFICADOR = "Cadastro do cliente nao retornou um identificador.";

// The handlers of the client administration routes by their names in the
// main route table (family "client_admin").
std::map<std::string, http::Handler, std::less<>> client_admin_handlers();

// A client registration as the clients page makes it: the registry row
// (module menus, active) and its tables provisioned. `status` is what the
// page is told: "success", "infonull" (name, IBGE code or alias missing) or
// "error" (the row, if one was written, is left inactive).
struct NewClient {
  std::string status;
  long long id = 0;
  std::string base;
};
NewClient register_client(const std::string& nome, const std::string& ibge, const std::string& alias, long long populacao);

// 303 to "/home?page=clientes&<status_key>=<status>".
http::Response _redirect_clientes(const std::string& status_key, const std::string& status);

// A fresh client base: the first 13 characters of the hexadecimal form of a
// random version-4 UUID.
std::string _new_client_base();

namespace detail {

// Replaces the base generator (nullptr restores the random one).
void set_client_base_generator(std::function<std::string()> generator);

}  // namespace detail

}  // namespace quorvel::web
