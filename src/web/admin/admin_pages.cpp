#include "web/admin/admin_pages.hpp"

#include "auth/team_restriction.hpp"
#include "common/text.hpp"
#include "platform/pattern.hpp"
#include "web/pages/hydration.hpp"
#include "web/pages/template_text.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

const json& field(const json& record, const char* key) {
  static const json none;
  if (!record.is_object()) return none;
  auto it = record.find(key);
  return it == record.end() ? none : *it;
}

std::string text_of(const json& record, const char* key) {
  const json& v = field(record, key);
  return v.is_null() ? std::string() : common::to_text(v);
}

int level_of(const json& context) {
  return static_cast<int>(common::whole_number(field(context, "nivel_de_acesso")).value_or(0));
}

// The status of the last save: `new` when given, else `update`.
json save_status(const json& query) {
  const std::string created = text_of(query, "new");
  return created.empty() ? field(query, "update") : json(created);
}

std::string lower_ascii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::string _users_profile_options(const json& context) {
  std::string out;
  for (const auto& [id, label] : auth::perfis_que_pode_cadastrar(level_of(context))) {
    out += "<option value=\"" + html_escape(std::to_string(id)) + "\">" + html_escape(label) + "</option>";
  }
  return out;
}

std::string _hydrate_users_template(const std::string& rendered, const json& context) {
  const json& query = field(context, "query_params");
  std::string page = _strip_converted_empty_alert(rendered, _status_alert("users", save_status(query)));

  static const pattern::Pattern samples(
      "(<table\\b[^>]*\\bid=[\"']tabela_filtro[\"'][^>]*>.*?<tbody>\\s*</tbody>)\\s*<tbody>.*?</tbody>(\\s*</table>)",
      pattern::ICASE | pattern::DOTALL);
  page = pattern::replace(samples, page, [](const pattern::Match& m) { return m.group(1) + m.group(2); });

  const int level = level_of(context);
  std::string profile_block, client_block;
  if (level == 1) {
    profile_block =
        "<div class=\"am-field\"><label class=\"form-label\">Perfil</label><p class=\"am-static-value\">" +
        html_escape(auth::ROTULO_PERFIL_ADMIN_MUNICIPAL) +
        "</p><p class=\"am-field-note\">Responde por um município inteiro.</p><input type=\"hidden\" "
        "name=\"id_perfil\" value=\"" +
        std::to_string(auth::PERFIL_GESTAO_MUNICIPAL) + "\" required></div>";
    client_block =
        "<div class=\"am-field am-span-all\"><label class=\"form-label\" for=\"list_cliente_new\">Clientes vinculados "
        "*</label><select class=\"form-select form-select-sm w-100\" name=\"id_cliente[]\" id=\"list_cliente_new\" "
        "data-cliente=\"new\" data-ajax-clients=\"true\" data-placeholder=\"Clique aqui e selecione\" "
        "multiple=\"multiple\" required></select><p class=\"am-field-note\">O usuário só enxerga dados dos municípios "
        "marcados aqui.</p></div>";
  } else {
    profile_block =
        "<div class=\"am-field\"><label class=\"form-label\" for=\"new_perfil\">Perfil *</label><select "
        "class=\"form-select form-select-sm\" name=\"id_perfil\" id=\"new_perfil\" required>" +
        _users_profile_options(context) +
        "</select><p class=\"am-field-note\">O gerenciador de contas administra os usuários do município.</p></div>";
    client_block = "<input type=\"hidden\" name=\"id_cliente[]\" value=\"" + html_escape(text_of(context, "id_cliente")) +
                   "\" required>";
  }
  replace_all(page, "<!--__PERFIL_CADASTRO_USUARIO__-->", profile_block);
  replace_all(page, "<!--__CLIENTES_CADASTRO_USUARIO__-->", client_block);

  const bool can_grant_raas = level == 1 && lower_ascii(common::strip(text_of(context, "login"))) == "admin";
  static const pattern::Pattern raas("const\\s+CAN_GRANT_RAAS\\s*=\\s*(?:true|false)\\s*;", pattern::ICASE);
  page = pattern::replace_literal(raas, page, std::string("const CAN_GRANT_RAAS = ") + (can_grant_raas ? "true" : "false") + ";");

  const auto filter = [&](const char* name) { return page_json(json(text_of(query, name))); };
  static const pattern::Pattern filters("const\\s+INITIAL_FILTERS\\s*=\\s*\\{.*?\\};", pattern::ICASE | pattern::DOTALL);
  page = pattern::replace_literal(filters, page,
                                  "const INITIAL_FILTERS = {\n    responsavel: " + filter("responsavel") +
                                      ",\n    cliente_base: " + filter("cliente_base") + ",\n    id_cliente: " +
                                      filter("id_cliente") + "\n  };");
  return page;
}

std::string _hydrate_clientes_template(const std::string& rendered, const json& context) {
  const json& query = field(context, "query_params");
  std::string page = _strip_converted_empty_alert(rendered, _status_alert("clientes", save_status(query)));
  page = _strip_converted_empty_alert(page, "", 0);
  static const pattern::Pattern samples(
      "(<table\\b[^>]*\\bid=[\"']tabela_filtro[\"'][^>]*>.*?<tbody>\\s*</tbody>).*?(</table>)",
      pattern::ICASE | pattern::DOTALL);
  return pattern::replace(samples, page, [](const pattern::Match& m) { return m.group(1) + m.group(2); });
}

}  // namespace quorvel::web
