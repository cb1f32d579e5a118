/*
 * Decides from the session context alone what a user may open, and keeps no state between calls.
 * Page names are reduced to a key first, and can_access then tries its cases in a fixed order:
 * catalog, internal pages, analytics, level 1, and finally the visible menu entries.
 * can_render_module asks the same question for a module and hands the generic renderers back to
 * can_access, using the page and config of the request's query. access_incident grants nothing: it
 * words the mismatch of a page that has already opened.
 */
#include "auth/access.hpp"

#include "auth/menus.hpp"
#include "auth/record_fields.hpp"
#include "common/text.hpp"
#include "platform/json.hpp"

namespace quorvel::auth {

using nlohmann::ordered_json;

namespace {

bool names_analytics(std::string_view config) { return common::strip(config) == "inteligencia_aps"; }

bool entry_granted(const Context& context, const ordered_json& entry) {
  return page_access_granted(field_of(context, "user_access"), common::page_key(field_of(entry, "page")));
}

bool any_powerbi_granted(const Context& context) {
  for (const auto& entry : list_of(context, "menus_powerbi")) {
    if (entry_granted(context, entry)) return true;
  }
  return false;
}

// The SOAP set is not part of this test, so callers check INTERNAL_SOAP_ADMIN_PAGES beforehand.
bool is_internal(std::string_view key) {
  return key == "home" || INTERNAL_COMMON_PAGES.count(key) || INTERNAL_ADMIN_PAGES.count(key) ||
         INTERNAL_MANAGER_PAGES.count(key);
}

bool registered_by_admin(const Context& context) {
  const ordered_json& r = field_of(context, "responsavel");
  // The type test must come first: get_ref throws when the value is not a string.
  return r.is_string() && r.get_ref<const std::string&>() == "admin";
}

std::string internal_page_text(const std::string& key) {
  return "Página interna '" + key + "' aberta sem o nível de acesso exigido.";
}

std::string permission_text(const std::string& key) {
  return "A página '" + key + "' abriu, mas " + "o usuário não tem permissão para esta página" + ".";
}

}  // namespace

// The extern declarations in the header give these const sets external linkage, and their
// std::less<> comparator lets a string_view be looked up without building a string.
const PageSet INTERNAL_ADMIN_PAGES = {"clientes",    "quorvel_cargas", "whatsapp_api", "users",
                                      "log_users",   "connections",    "personalizar", "atualizacoes"};
const PageSet INTERNAL_MANAGER_PAGES = {"users", "log_users"};
const PageSet INTERNAL_SOAP_ADMIN_PAGES = {"assistente_soap"};
const PageSet INTERNAL_COMMON_PAGES = {"sobre"};
// Adding a name here also lets level 1 render that module without any menu entry, through
// can_render_module.
const PageSet SUPPORTED_MODULE_CONFIGS = {"financiamento_aps", "inteligencia_aps", "orvalis_360", "tarnel_360",
                                          "pbf_saude",         "real_time",        "esus_sisreg", "pesquisa_satisfacao",
                                          "bpai",              "raas",             "agenda"};
// Each common, admin and manager page, and home, must be listed here too: one left out would
// resolve to "report", and can_access would refuse it because the module differs from its key.
const PageSet SUPPORTED_PAGE_MODULES = {"home",         "sobre",           "powerbi_catalog",  "powerbi_embed",
                                        "powerbi_embed2", "users",         "clientes",         "quorvel_cargas",
                                        "log_users",    "connections",     "personalizar",     "assistente_soap",
                                        "whatsapp_api", "atualizacoes",    "pesquisa_satisfacao", "inteligencia_aps",
                                        "agenda"};

bool is_municipal_admin(const Context& context) { return access_level(context) == 3 && registered_by_admin(context); }

// Level 2 gets only home and the common pages; whatever no case names is refused.
bool internal_page_allowed(const Context& context, std::string_view page) {
  const std::string key = common::page_key(page);
  const int level = access_level(context);
  if (key == "home") return true;
  if (INTERNAL_COMMON_PAGES.count(key)) return level >= 1 && level <= 3;
  if (INTERNAL_SOAP_ADMIN_PAGES.count(key)) return level == 3 && registered_by_admin(context);
  if (level == 1) return INTERNAL_ADMIN_PAGES.count(key) > 0;
  if (level == 3) {
    // Works on a copy, since "personalizar" is added only for level-3 users registered by the
    // administrator.
    PageSet allowed = INTERNAL_MANAGER_PAGES;
    if (registered_by_admin(context)) allowed.insert("personalizar");
    return allowed.count(key) > 0;
  }
  return false;
}

// The analytics page wins over its config, and a supported config wins over the page: "home" with
// config "bpai" gives "bpai". A pair found in neither set gives "report".
std::string resolve_page_module(std::string_view page, std::string_view config) {
  if (common::casefold(common::page_key(page)) == "inteligencia_aps") return "inteligencia_aps";
  if (SUPPORTED_MODULE_CONFIGS.count(config)) return std::string(config);
  if (SUPPORTED_PAGE_MODULES.count(page)) return std::string(page);
  return "report";
}

bool can_access(const Context& context, std::string_view page, std::string_view config) {
  const std::string key = common::page_key(page);
  const int level = access_level(context);
  if (key == POWERBI_CATALOG_PAGE) return config.empty() && any_powerbi_granted(context);
  if (INTERNAL_SOAP_ADMIN_PAGES.count(key)) return config.empty() && internal_page_allowed(context, page);
  // An internal page must resolve to itself, so "users" with config "bpai" is refused: it resolves
  // to "bpai".
  if (is_internal(key)) return resolve_page_module(page, config) == key && internal_page_allowed(context, page);

  if (common::casefold(key) == "inteligencia_aps" || names_analytics(config)) {
    if (level == 1) {
      const ordered_json base_value = either(field_of(context, "base_suffix"), either(field_of(context, "base"), ""));
      const std::string base = common::casefold(lstrip_underscores(common::strip(common::to_text(base_value))));
      const long long id = common::whole_number(field_of(context, "id_cliente")).value_or(0);
      // A missing id counts as 0 and does not refuse by itself; client 1, an empty base and the
      // base "admin" do.
      return !(id == 1 || base.empty() || base == "admin");
    }
    for (const auto& entry : list_of(context, "menus_visiveis")) {
      if (names_analytics(text_of(entry, "config"))) return true;
    }
    return false;
  }

  // Level 1 needs no menu entry here, only a module to open: without a config, "bpai" names
  // itself, "powerbi_embed2" gives "powerbi_embed", and an unlisted page stays empty and is
  // refused.
  if (level == 1) {
    std::string module = common::strip(config);
    if (module.empty() && SUPPORTED_MODULE_CONFIGS.count(key)) module = key;
    if (module.empty() && key.rfind("powerbi_embed", 0) == 0) module = "powerbi_embed";
    return !module.empty();
  }

  // A module opened by its bare name needs an entry with that config whose page user_access
  // grants. It is settled here and never falls through to the page_for_id search below.
  if (config.empty() && SUPPORTED_MODULE_CONFIGS.count(key)) {
    for (const auto& entry : list_of(context, "menus_visiveis")) {
      if (text_of(entry, "config") == key && entry_granted(context, entry)) return true;
    }
    return false;
  }

  // Several entries may share one page, so a config that differs moves on to the next entry
  // instead of refusing. user_access is not consulted here; access_incident reports its absence.
  for (const auto& entry : list_of(context, "menus_visiveis")) {
    const ordered_json& id = field_of(entry, "page_for_id");
    if (!id.is_string() || id.get_ref<const std::string&>() != key) continue;
    if (config.empty()) return true;
    if (text_of(entry, "config") == config) return true;
  }
  return false;
}

bool can_render_module(const Context& context, std::string_view module) {
  if (INTERNAL_SOAP_ADMIN_PAGES.count(module)) return internal_page_allowed(context, module);
  if (is_internal(module)) return internal_page_allowed(context, module);
  if (module == POWERBI_CATALOG_PAGE) return can_access(context, POWERBI_CATALOG_PAGE, "");
  if (module == "powerbi_embed" || module == "powerbi_embed2" || module == "report") {
    const ordered_json& query = field_of(context, "query_params");
    return can_access(context, text_of(query, "page"), text_of(query, "config"));
  }
  if (!SUPPORTED_MODULE_CONFIGS.count(module)) return false;
  // Must precede the level-1 shortcut below, which would skip the client id and base checks made
  // by can_access.
  if (module == "inteligencia_aps") return can_access(context, "inteligencia_aps", "");
  if (access_level(context) == 1) return true;
  for (const auto& entry : list_of(context, "menus_visiveis")) {
    if (text_of(entry, "config") == module && entry_granted(context, entry)) return true;
  }
  return false;
}

std::string access_incident(const Context& context, std::string_view page, std::string_view config) {
  const std::string key = common::page_key(page);
  if (key.empty() || key == "home") return "";
  if (key == POWERBI_CATALOG_PAGE) return any_powerbi_granted(context) ? "" : CATALOGO_SEM_RELATORIO;
  if (INTERNAL_SOAP_ADMIN_PAGES.count(key)) {
    // A config on a SOAP page is an incident even for a user who is allowed the page, matching
    // can_access, which accepts it only without one.
    return (!config.empty() || !internal_page_allowed(context, page)) ? internal_page_text(key) : "";
  }
  if (INTERNAL_COMMON_PAGES.count(key) || INTERNAL_ADMIN_PAGES.count(key) || INTERNAL_MANAGER_PAGES.count(key)) {
    return internal_page_allowed(context, page) ? "" : internal_page_text(key);
  }
  if (access_level(context) == 1) return "";
  return page_access_granted(field_of(context, "user_access"), key) ? "" : permission_text(key);
}

}  // namespace quorvel::auth
