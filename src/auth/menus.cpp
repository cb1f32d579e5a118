/*
 * Builds a client's menu list from fixed entries plus report rows, reads which pages a user was
 * granted, and combines the two into the menus to show. load_menus and load_user_access open a
 * cursor, probe for the table and pass the answer to their _on variants, which query only when it
 * exists. visible_quorvel_menus runs no query: its context must already carry `menus` and
 * `user_access`.
 */
#include "auth/menus.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "auth/record_fields.hpp"
#include "auth/table_probe.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/json.hpp"

namespace quorvel::auth {

using nlohmann::ordered_json;

namespace {

// A fixed module menu entry.
ordered_json menu(const char* page, const char* config) {
  // The keys match the columns selected in load_menus_on, so fixed entries and report rows are
  // read alike.
  return ordered_json{{"report_id", ""}, {"dataset_id", ""}, {"name", ""}, {"page", page}, {"config", config}};
}

}  // namespace

const Record MENU_EXTRAS_COMMON = Record::array({menu("Pesquisa de Satisfação", "pesquisa_satisfacao")});

const Record MENU_EXTRAS_TALVANE = Record::array({
    menu("Financiamento APS", "financiamento_aps"),
    menu("Orvalis 360", "orvalis_360"),
    menu("Tarnel 360", "tarnel_360"),
    menu("VUR id Ovave", "pbf_saude"),
    menu("Inteligência APS", "inteligencia_aps"),
    menu("Agenda+", "agenda"),
    menu("Real Time", "real_time"),
    menu("Agenda e-SUS SISREG", "esus_sisreg"),
    menu("Pesquisa de Satisfação", "pesquisa_satisfacao"),
    menu("BPA-I", "bpai"),
    menu("RAAS", "raas"),
});

// Keyed by the `config` of the fixed entries above; a config missing here gets DEFAULT_MENU_ICON.
const std::map<std::string, std::string, std::less<>> QUORVEL_MENU_ICON_BY_CONFIG = {
    {"financiamento_aps", "fa fa-sack-dollar fa-fw"},  {"inteligencia_aps", "fa fa-chart-line fa-fw"},
    {"orvalis_360", "fa fa-heartbeat fa-fw"},          {"tarnel_360", "fa fa-chart-pie fa-fw"},
    {"pbf_saude", "fa fa-hands-helping fa-fw"},        {"real_time", "fa fa-bolt fa-fw"},
    {"esus_sisreg", "fa fa-calendar-check fa-fw"},     {"pesquisa_satisfacao", "fa fa-smile-beam fa-fw"},
    {"bpai", "fa fa-file-medical-alt fa-fw"},          {"raas", "fa fa-notes-medical fa-fw"},
    {"agenda", "fa fa-calendar-days fa-fw"},
};

const std::map<std::string, std::string, std::less<>> ADMIN_MENU_ICON_BY_PAGE = {
    {"home", "fa fa-th-large fa-fw"},
    {"clientes", "fa fa-address-book fa-fw"},
    {"quorvel_cargas", "fa fa-gauge-high fa-fw"},
    {"whatsapp_api", "fa-brands fa-whatsapp"},
    {"users", "fa fa-users-cog fa-fw"},
    {"log_users", "fa fa-terminal fa-fw"},
    {"connections", "fa fa-plug fa-fw"},
    {"personalizar", "fa fa-sliders-h fa-fw"},
    {"assistente_soap", "fa fa-comment-medical fa-fw"},
    {"atualizacoes", "fa fa-cloud-arrow-down fa-fw"},
};

// Other page keys whose grant also opens the page named by the map key. While it is empty, a page
// opens through its own key alone. The transparent std::less<> lets page_access_granted search
// with a string_view.
const std::map<std::string, std::vector<std::string>, std::less<>> PAGE_ACCESS_ALIASES = {};

// ================================================================ on the caller's cursor

std::string powerbi_table(std::string_view base_suffix) {
  // A table name cannot be a bound parameter, so the suffix goes through safe_base_suffix before
  // it joins the SQL text.
  return "public." + db::client_table("powerbi_embed", db::safe_base_suffix(base_suffix));
}

Record load_menus_on(db::Cursor& cur, std::string_view base_suffix, const ordered_json& info, bool table_exists) {
  // The match is exact and case-sensitive, and the type is tested first because get_ref throws on
  // a value that is not a string. Null or another marker gets the common list.
  ordered_json out = (info.is_string() && info.get_ref<const std::string&>() == "talvane") ? MENU_EXTRAS_TALVANE
                                                                                           : MENU_EXTRAS_COMMON;
  if (table_exists) {
    const auto rows = cur.execute("SELECT report_id, dataset_id, name, page, config FROM " +
                                  powerbi_table(base_suffix) + " WHERE active_report = 1 AND active = 1 ORDER BY page")
                          .fetchall();
    for (const auto& row : rows) out.push_back(row);
  }
  return out;
}

Record load_user_access_on(db::Cursor& cur, const Context& context, bool table_exists) {
  // Tested before table_exists, so level 1 gets the wildcard even where the table is missing.
  if (access_level(context) == 1) return ordered_json{{"*", true}};
  ordered_json out = ordered_json::object();
  if (!table_exists) return out;
  const db::Params params{db::Param::from_json(field_of(context, "id")),
                          db::Param::from_json(field_of(context, "id_cliente"))};
  const auto rows = cur.execute(std::string("SELECT page_key, active FROM ") + PAGE_ACCESS_TABLE +
                                    " WHERE id_usuario = $1 AND id_cliente = $2 AND active IS TRUE",
                                params)
                        .fetchall();
  for (const auto& row : rows) {
    out[common::to_text(field_of(row, "page_key"))] = common::bool_access(field_of(row, "active"));
  }
  return out;
}

// ================================================================ menus and grants

Record load_menus(std::string_view base_suffix, const ordered_json& info) {
  Record out;
  db::cursor([&](db::Cursor& cur) {
    const bool exists = table_exists_on(cur, powerbi_table(base_suffix));
    out = load_menus_on(cur, base_suffix, info, exists);
  });
  return out;
}

bool is_powerbi_menu(const Record& menu) {
  const std::string config = common::strip(text_of(menu, "config"));
  // rfind with position 0 is a prefix test: "powerbi_embed_2" matches, "x_powerbi_embed" does not.
  // Either id is enough on its own, whatever the config says.
  return config.rfind("powerbi_embed", 0) == 0 || json::truthy(field_of(menu, "report_id")) ||
         json::truthy(field_of(menu, "dataset_id"));
}

std::string quorvel_menu_icon(const Record& menu) {
  // Comes before the map lookup, so a report whose config equals a fixed module's still gets the
  // report icon.
  if (is_powerbi_menu(menu)) return POWERBI_MENU_ICON;
  const auto it = QUORVEL_MENU_ICON_BY_CONFIG.find(common::strip(text_of(menu, "config")));
  return it == QUORVEL_MENU_ICON_BY_CONFIG.end() ? DEFAULT_MENU_ICON : it->second;
}

Record load_user_access(const Context& context) {
  if (access_level(context) == 1) return Record{{"*", true}};
  Record out;
  db::cursor([&](db::Cursor& cur) {
    out = load_user_access_on(cur, context, table_exists_on(cur, PAGE_ACCESS_TABLE));
  });
  return out;
}

bool page_access_granted(const Record& access, std::string_view key) {
  // The key is looked up literally: the "*" entry of level 1 is not expanded into other pages
  // here.
  if (common::bool_access(field_of(access, key))) return true;
  const auto it = PAGE_ACCESS_ALIASES.find(key);
  if (it == PAGE_ACCESS_ALIASES.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [&](const std::string& alias) { return common::bool_access(field_of(access, alias)); });
}

Record visible_quorvel_menus(const Context& context) {
  Record out = Record::array();
  if (access_level(context) == 1) return out;
  const ordered_json& access = field_of(context, "user_access");
  std::set<std::pair<std::string, std::string>> taken;
  for (const auto& entry : list_of(context, "menus")) {
    const std::string key = common::page_key(field_of(entry, "page"));
    const std::string config = text_of(entry, "config");
    // Duplicates are judged by page and config together: two entries for one page with different
    // configs both stay, while an exact repeat is dropped and the first one wins.
    if (key.empty() || taken.count({key, config})) continue;
    if (!page_access_granted(access, key)) continue;
    taken.insert({key, config});
    Record visible = entry.is_object() ? entry : Record::object();
    // ordered_json keeps an existing key at its old position on assignment. Erasing the three keys
    // first puts them at the end, in the same order for each menu, and drops values the entry
    // brought along.
    visible.erase("page_for_id");
    visible.erase("icon");
    visible.erase("is_powerbi_report");
    visible["page_for_id"] = key;
    visible["icon"] = quorvel_menu_icon(entry);
    visible["is_powerbi_report"] = is_powerbi_menu(entry);
    out.push_back(std::move(visible));
  }
  return out;
}

}  // namespace quorvel::auth
