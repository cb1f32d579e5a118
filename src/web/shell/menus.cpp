/*
 * Holds the fixed menus of the panel, turns them into the JSON the template lists, and finds the
 * title of a page. The menu labels double as page titles, so changing a label changes both. A
 * title is searched from the most specific source to the most general, and the first match wins.
 * The menus and the title table are built once, on first use, and only read afterwards.
 */
#include "web/shell/menus.hpp"

#include <algorithm>
#include <cstdint>
#include <map>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "auth/auth.hpp"
#include "common/text.hpp"
#include "platform/http_router.hpp"

namespace quorvel::web {

using json = nlohmann::ordered_json;

namespace {

// A page without an icon gets an empty string, not an error.
std::string menu_icon(const char* page) {
  auto it = auth::ADMIN_MENU_ICON_BY_PAGE.find(page);
  return it == auth::ADMIN_MENU_ICON_BY_PAGE.end() ? std::string() : it->second;
}

// Keys must be written in casefolded form, because _page_display_title casefolds what it looks up:
// an entry with a capital would never be found.
const std::map<std::string, std::string>& page_titles() {
  static const std::map<std::string, std::string> titles = {
      {"sobre", "Sobre o eSUS Quorvel"},
      {"clientes", "Cadastro de clientes"},
      {"quorvel_cargas", "Operação de cargas"},
      {"whatsapp_api", "Central WhatsApp"},
      {"users", "Usuários e acessos"},
      {"personalizar", "Identidade e preferências"},
      {"connections", "Conexões do cliente"},
      {"log_users", "Auditoria de acesso"},
      {"orvalis_360", "Orvalis 360"},
      {"tarnel_360", "Tarnel 360"},
      {"pbf_saude", "VUR id Ovave"},
      {"agenda", "Agenda+"},
      {"real_time", "Operação em tempo real"},
      {"esus_sisreg", "Agenda e-SUS SISREG"},
      {"pesquisa_satisfacao", "Experiência do cidadão"},
      {"bpai", "BPA-I"},
      {"raas", "RAAS"},
      {"inteligencia_aps", "Inteligência APS"},
      // The funding module is named as in its menu and its module card also
      // where no visible menu names it (its home card links to it): the
      // title-case rule below would write the acronym "Aps".
      {"financiamento_aps", "Financiamento APS"},
      {"atualizacoes", "Atualizações"},
  };
  return titles;
}

// Underscores to blanks; each run of letters (of any script) starts with a
// capital and goes on in lower case, and any other character ends the run.
std::string title_case(const std::string& key) {
  // For example "agenda_2x_dia" becomes "Agenda 2X Dia": the digit ends the run, so the x after it
  // counts as a first letter.
  std::string out;
  out.reserve(key.size());
  bool in_run = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
  const int32_t length = static_cast<int32_t>(key.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    // Moves i past the whole character, which is why the loop has no step of its own; c is
    // negative for an ill-formed sequence.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // Not UTF-8: the byte stays as it is and ends the run.
      out.append(key, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
      in_run = false;
      continue;
    }
    // Done before the letter test, so the blank ends the run and the next word gets its capital.
    if (c == '_') c = ' ';
    const bool letter = u_isalpha(c);
    // These ICU calls map one character to one character, so a letter without a single-character
    // capital, such as ß, stays as it is.
    if (letter) c = in_run ? u_tolower(c) : u_toupper(c);
    // The changed letter may take a different number of bytes than the original, so it is encoded
    // anew instead of being written over the key.
    char buffer[U8_MAX_LENGTH];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buffer, n, c);
    out.append(buffer, static_cast<std::size_t>(n));
    in_run = letter;
  }
  return out;
}

}  // namespace

// The order here is the order shown, as menu_items keeps it. Building inside the function means
// the icon table of auth is read at the first call, not during this file's static initialization.
const std::vector<MenuItem>& ADMIN_MENU() {
  static const std::vector<MenuItem> menu = {
      {"clientes", "Clientes", menu_icon("clientes")},
      {"quorvel_cargas", "Quorvel de Cargas", menu_icon("quorvel_cargas")},
      {"whatsapp_api", "WhatsApp API", menu_icon("whatsapp_api")},
      {"users", "Usuários", menu_icon("users")},
      {"log_users", "Auditoria", menu_icon("log_users")},
      {"personalizar", "Personalizar", menu_icon("personalizar")},
      {"atualizacoes", "Atualizações", menu_icon("atualizacoes")},
  };
  return menu;
}

const std::vector<MenuItem>& MANAGER_MENU() {
  static const std::vector<MenuItem> menu = {
      {"users", "Usuários", menu_icon("users")},
      {"assistente_soap", "Assistente SOAP", menu_icon("assistente_soap")},
      {"log_users", "Auditoria", menu_icon("log_users")},
      {"personalizar", "Personalizar", menu_icon("personalizar")},
  };
  return menu;
}

std::vector<MenuItem> _manager_menu(const json& ctx) {
  // Exactly level 3: an administrator (level 1) gets an empty list here too.
  if (auth::access_level(ctx) != 3) return {};
  std::vector<MenuItem> out;
  for (const auto& item : MANAGER_MENU()) {
    if (auth::internal_page_allowed(ctx, item.page)) out.push_back(item);
  }
  return out;
}

std::string _page_display_title(const json& ctx, const std::string& current_page, const std::string& config) {
  const int level = auth::access_level(ctx);
  // The home page and the catalog are settled first, whatever config says.
  if (current_page == "home") return level == 1 ? "Centro operacional" : "Centro executivo";
  if (current_page == auth::POWERBI_CATALOG_PAGE) return "PowerBI Embeded";
  // With a config the page is one particular entry, so the general label of an internal menu would
  // not name it.
  if (config.empty()) {
    std::vector<MenuItem> internal = level == 1 ? ADMIN_MENU() : _manager_menu(ctx);
    for (const auto& item : internal) {
      // This comparison is exact, unlike the casefolded ones below. For "users" an administrator
      // gets "Usuários"; "Users" misses here and, with no visible menu for it, gets "Usuários e
      // acessos" from the table.
      if (item.page == current_page) return item.label;
    }
  }
  auto menus = ctx.find("menus_visiveis");
  // A context without the list, or with something else in its place, goes on to the table.
  if (menus != ctx.end() && menus->is_array()) {
    const std::string wanted = common::casefold(current_page);
    for (const auto& menu : *menus) {
      if (!menu.is_object()) continue;
      if (common::casefold(common::page_key(menu.value("page_for_id", json()))) != wanted) continue;
      // A given config must match exactly; without one, the first entry of the page is taken
      // whatever its config.
      if (!config.empty() && common::to_text(menu.value("config", json(""))) != config) continue;
      std::string page = common::to_text(menu.value("page", json("")));
      // A matching entry ends the search even when it has no name.
      return page.empty() ? "Relatório" : page;
    }
  }
  // The table is searched by the config when there is one, else by the page.
  std::string key = common::casefold(config.empty() ? current_page : common::page_key(config));
  auto it = page_titles().find(key);
  if (it != page_titles().end()) return it->second;
  // Built from the page even when a config was given.
  return title_case(current_page);
}

std::string menu_href(const std::string& page, const std::string& config) {
  // Both values are encoded, so an & inside one cannot start another parameter.
  std::string href = "/home?page=" + http::percent_encode(page);
  if (!config.empty()) href += "&config=" + http::percent_encode(config);
  return href;
}

json menu_items(const std::vector<MenuItem>& items, const std::string& current_page) {
  // Starts as an array, so an empty menu gives [] and not null.
  json out = json::array();
  for (const auto& item : items) {
    // nlohmann reads the braces as an object because each inner pair begins with a string.
    out.push_back({{"page", item.page},
                   {"label", item.label},
                   {"icon", item.icon},
                   {"href", menu_href(item.page)},
                   {"active", item.page == current_page}});
  }
  return out;
}

}  // namespace quorvel::web
