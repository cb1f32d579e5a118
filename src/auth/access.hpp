// The access decision for a logged-in user: whether a panel page may open,
// which module renders it, whether a module may be placed in the panel, and
// the access incident of a page that opened.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "auth/session_context.hpp"

namespace quorvel::auth {

inline constexpr const char* ACESSO_NAO_AUTORIZADO = "Acesso não autorizado.";
inline constexpr const char* MODULO_NAO_AUTORIZADO = "Acesso não autorizado a este módulo.";
inline constexpr const char* CATALOGO_SEM_RELATORIO = "Catálogo Power BI aberto sem relatório autorizado.";

using PageSet = std::set<std::string, std::less<>>;
extern const PageSet INTERNAL_ADMIN_PAGES;
extern const PageSet INTERNAL_MANAGER_PAGES;
extern const PageSet INTERNAL_SOAP_ADMIN_PAGES;
extern const PageSet INTERNAL_COMMON_PAGES;
extern const PageSet SUPPORTED_MODULE_CONFIGS;
extern const PageSet SUPPORTED_PAGE_MODULES;
inline constexpr const char* POWERBI_CATALOG_PAGE = "powerbi_catalog";

bool internal_page_allowed(const Context& context, std::string_view page);
// A level-3 user registered by the global administrator: the administrator
// of the session's client.
bool is_municipal_admin(const Context& context);
std::string resolve_page_module(std::string_view page, std::string_view config = {});
bool can_access(const Context& context, std::string_view page, std::string_view config = {});
bool can_render_module(const Context& context, std::string_view module);
// For a page that opened: the text of what does not add up, or "".
std::string access_incident(const Context& context, std::string_view page, std::string_view config = {});

}  // namespace quorvel::auth
