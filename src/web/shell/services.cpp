/*
 * Keeps the process-wide table of neighbour callbacks and a mutex-guarded map from slot name to
 * route group builder. Subsystems fill both before the application is assembled.
 * include_route_groups then runs the builders in slot order and passes each group through
 * limitar_corpos_publicos before the router takes it.
 */
#include "web/shell/services.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "public_portal/guard.hpp"

namespace quorvel::web {

Services& services() {
  static Services s;
  return s;
}

namespace {

std::mutex& groups_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, GroupBuilder, std::less<>>& groups() {
  static std::map<std::string, GroupBuilder, std::less<>> g;
  return g;
}

}  // namespace

void set_route_group(std::string_view slot, GroupBuilder builder) {
  if (std::find(ROUTE_GROUP_SLOTS.begin(), ROUTE_GROUP_SLOTS.end(), slot) == ROUTE_GROUP_SLOTS.end()) {
    throw std::invalid_argument("grupo de rotas desconhecido: " + std::string(slot));
  }
  std::lock_guard lock(groups_mutex());
  groups()[std::string(slot)] = std::move(builder);
}

void clear_route_groups() {
  std::lock_guard lock(groups_mutex());
  groups().clear();
}

void include_route_groups(http::Router& router) {
  // The lock is held while builders run, so a builder must not register or clear groups itself.
  std::lock_guard lock(groups_mutex());
  for (std::string_view slot : ROUTE_GROUP_SLOTS) {
    auto it = groups().find(slot);
    if (it == groups().end() || !it->second) continue;
    http::RouteGroup group = it->second();
    public_portal::limitar_corpos_publicos(group);
    router.include(group);
  }
}

}  // namespace quorvel::web
