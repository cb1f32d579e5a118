/*
 * Builds the HTML for editing a user and serves it as JSON through one GET-style handler, either
 * as the whole dialog or as one of two permission fragments. users_modal first checks the caller's
 * level, then loads the target user through the administration check, and only then reads the
 * linked clients and renders. The dialog carries empty containers for pages and teams, and a
 * request with a section of "pages" or "teams" returns the markup for one of them. Nothing is
 * written here: the form posts to update_user, so the field names rendered below are the contract
 * with the saving code.
 */
#include "web/admin/user_editor.hpp"

#include <map>
#include <set>

#include "auth/session_context.hpp"
#include "auth/team_restriction.hpp"
#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/templates.hpp"
#include "routing/legacy_api.hpp"
#include "routing/request_values.hpp"
#include "routing/route_core.hpp"
#include "routing/team_lists.hpp"
#include "web/admin/user_admin.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;

// Attributes in this markup are delimited by single quotes, so values passed through here depend
// on html_escape covering the apostrophe as well as the angle brackets and the ampersand.
std::string h(const std::string& s) { return templates::html_escape(s); }

// An absent key and a JSON null both give an empty string, so callers test only for empty and
// never see the difference. The result is raw text: escaping is left to the place that inserts it
// into markup.
std::string text(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return "";
  return common::to_text(*it);
}

// A value that cannot be read as a whole number becomes 0, which matches neither the administrator
// profile 1 nor a positive client id.
long long integer(const json& v) { return common::whole_number(v).value_or(0); }

// Accepts the several shapes a flag can have in a row: true, a nonzero number, or an affirmative
// word. For example " Sim " is stripped and folded to "sim" and counts as true, while "0", null,
// arrays and objects count as false.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string l = common::casefold(common::strip(v.get<std::string>()));
    return l == "1" || l == "true" || l == "t" || l == "on" || l == "yes" || l == "sim";
  }
  return false;
}

// Falls back from the aliased column to the table's own column and then to a fixed word, so a
// client card never has a blank heading. The result still needs h before it goes into markup.
std::string client_name(const json& c) {
  std::string n = text(c, "nome_cliente");
  if (n.empty()) n = text(c, "nome");
  return n.empty() ? "Cliente" : n;
}

// Every character other than A-Z, a-z, 0-9, "_" and "-" becomes one "_"; a
// character of several UTF-8 bytes (an accented letter of an alias) counts
// once, so "São José" gives "S_o_Jos_".
std::string sanitize_id(const std::string& s) {
  // The output is never longer than the input, since each step consumes at least one byte and
  // appends exactly one, so this single reservation is enough.
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The conversion to unsigned matters where char is signed: a byte such as 0xC3 would otherwise
    // be negative, pass the comparison with 0x80 as if it were ASCII, and reach isalnum with an
    // argument outside its allowed range.
    const unsigned char u = static_cast<unsigned char>(s[i]);
    if (u < 0x80) {
      out += std::isalnum(u) || u == '_' || u == '-' ? static_cast<char>(u) : '_';
      continue;
    }
    out += '_';
    // Skip the continuation bytes of this character.
    while (i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

// The whole editor dialog of a user.
std::string render_editor(const json& record, const json& clients, const json& context, long long id) {
  // This number is the suffix of the element ids in the dialog, which ties each label and collapse
  // button to its target. It holds digits only, so it is inserted without escaping in most places.
  const std::string n = std::to_string(id);
  const int level = auth::access_level(context);
  const long long perfil = integer(record.value("id_perfil", json()));
  // The row is rebuilt under the key names _perfil_descricao_for_row reads: the record keeps the
  // profile number in id_perfil and its label in perfil, while that function expects
  // id_perfil_padrao and descricao_perfil.
  const std::string label = _perfil_descricao_for_row(
      json{{"id_perfil_padrao", perfil}, {"responsavel", text(record, "responsavel")}, {"descricao_perfil", text(record, "perfil")}});
  // Profile and client links are fixed for a user of profile 1 and for the caller's own account,
  // recognised by an equal login. This keeps the dialog from offering callers a change to their
  // own profile or reach.
  const bool locked = perfil == 1 || text(record, "login") == text(context, "login");
  // Only a level 1 caller gets the selectable controls, and only for an unlocked user. A level 3
  // caller sees plain text for everyone; level 1 editing another user of profile 2 gets the
  // selects.
  const bool static_block = locked || level != 1;
  // Narrower than the profile 1 test above: another profile 1 user is locked but still gets the
  // permissions step, whereas the global administrator gets a two-step form without it.
  const bool global = _is_global_admin_user(id, record);
  const std::string subtitle = global ? "Atualize os dados cadastrais do usuário."
                                      : "Atualize os dados cadastrais, o perfil e as permissões do usuário.";
  const json ativo = record.value("ativo", json(false));
  const bool active = truthy(ativo);

  // Used by the read-only variant alone. Plain text is not posted by a browser, so one hidden
  // id_cliente[] per linked client sends the present links back with the save; the selectable
  // variant posts the same name from its multiple select.
  std::string hidden_clients;
  for (const auto& c : clients) {
    hidden_clients += "<input type='hidden' name='id_cliente[]' value='" + h(text(c, "id_cliente")) + "' required>";
  }
  std::string access;
  if (static_block) {
    // The names are joined unescaped and escaped once as a whole when inserted. The hidden
    // id_perfil beside them returns the stored profile, so both variants post the same two field
    // names.
    std::string names;
    for (const auto& c : clients) names += (names.empty() ? "" : ", ") + text(c, "nome_cliente");
    if (clients.empty()) names = "Nenhum cliente vinculado";
    access = "<div class='am-field'><span class='form-label'>Perfil</span><span class='am-static-value'>" +
             h(label.empty() ? "Não informado" : label) + "</span></div>" +
             "<div class='am-field am-span-2'><span class='form-label'>Clientes vinculados</span><span "
             "class='am-static-value'>" +
             h(names) + "</span></div><input type='hidden' name='id_perfil' value='" + h(text(record, "id_perfil")) +
             "' required>" + hidden_clients;
  } else {
    // The choices come from the caller's level, not from the edited user, and the current profile
    // is marked as selected when it is among them.
    std::string options;
    for (const auto& [pid, plabel] : auth::perfis_que_pode_editar(level)) {
      options += "<option value='" + h(std::to_string(pid)) + "'" + (pid == perfil ? " selected" : "") + ">" +
                 h(plabel) + "</option>";
    }
    // Only clients already linked are rendered, all selected, so saving without touching the field
    // posts the present links. The select is flagged for Ajax loading, so other clients are not
    // listed here.
    std::string preselected;
    for (const auto& c : clients) {
      preselected += "<option value='" + h(text(c, "id_cliente")) + "' data-base='" + h("_" + text(c, "base")) +
                     "' data-cliente-selected='" + h(text(c, "nome_cliente")) + "' data-id-cliente='" +
                     h(text(c, "id_cliente")) + "' selected>" + h(text(c, "nome_cliente")) + "</option>";
    }
    access = "<div class='am-field'><label class='form-label' for='perfil_usuario_" + n +
             "'>Perfil *</label><select class='form-select form-select-sm' id='perfil_usuario_" + n +
             "' name='id_perfil' required>" + options +
             "</select><p class='am-field-note'>Define o que o usuário pode fazer no sistema.</p></div>"
             "<div class='am-field am-span-2'><label class='form-label' for='list_cliente_" + n +
             "'>Clientes vinculados *</label><select class='form-select form-select-sm w-100' name='id_cliente[]' "
             "data-cliente='" + h(n) + "' data-ajax-clients='true' id='list_cliente_" + n +
             "' data-placeholder='Clique aqui e selecione' multiple='multiple' required>" + preselected +
             "</select><p class='am-field-note'>O usuário só enxerga dados dos municípios marcados aqui.</p></div>";
  }
  // Shared shell of the two permission blocks. The kind becomes part of the collapse id, so
  // "pages" for user 7 gives permission_static_pages_collapse_7, which the button targets.
  // Arguments go in unescaped: both calls pass literals and the numeric id, and any value from a
  // row would have to be escaped first.
  auto accordion_item = [&](const std::string& kind, const std::string& extra_class, const std::string& icon,
                            const std::string& title, const std::string& sub, const std::string& rule,
                            const std::string& container_attrs, const std::string& lazy) {
    const std::string cid = "permission_static_" + kind + "_collapse_" + n;
    return "<div class='accordion-item user-permission-card " + extra_class +
           "'><button type='button' class='accordion-button collapsed permission-accordion-button' "
           "data-bs-toggle='collapse' data-bs-target='#" + cid +
           "'><span class='permission-accordion-heading'><span class='team-permission-icon' data-feather='" + icon +
           "'></span><span class='permission-accordion-text'><span class='permission-accordion-title'>" + title +
           "</span><span class='permission-accordion-subtitle'>" + sub +
           "</span></span></span><span class='team-permission-rule'>" + rule + "</span></button><div id='" + cid +
           "' class='accordion-collapse collapse'><div class='accordion-body permission-accordion-body'><div "
           "class='row g-3' " + container_attrs + "><div class='permission-lazy-state'>" + lazy +
           "</div></div></div></div></div>";
  };
  // Stays empty for the global administrator, whose form then has no third section. The step count
  // and the progress list further down test the same flag, and the three must agree or the
  // progress bar would show a step that does not exist.
  std::string step3;
  if (!global) {
    step3 = "<section class='user-editor-section user-editor-permissions' data-user-step='3' "
            "aria-labelledby='user_permissions_title_" + n + "' hidden><h3 id='user_permissions_title_" + n +
            "'>Permissões</h3><p>Abra páginas ou equipes para configurar o alcance deste usuário. Sem equipes "
            "marcadas, o acesso vale para todas.</p><div class='accordion user-permission-accordion' "
            "id='permission_static_accordion_" + n + "'>" +
            accordion_item("pages", "page-permission-card", "file-text", "Páginas habilitadas",
                           "Módulos exibidos no menu, por cliente.", "Controle de acesso",
                           "id='pages_cliente_" + n + "' data-permission-section='pages'",
                           "Abrindo este bloco, as páginas são carregadas.") +
            accordion_item("teams", "team-permission-card", "users", "Equipes permitidas",
                           "Sem seleção, todos os dados ficam visíveis.", "Filtro territorial",
                           "id='teams_cliente_" + n + "' data-permission-section='teams' data-user-id='" + n + "'",
                           "Abrindo este bloco, as equipes são carregadas.") +
            "</div></section>";
  }
  const std::string nome = text(record, "nome");
  // The CPF input is disabled and has no name, so it is not posted. Both loaded flags start at
  // "0", which _form_loaded does not accept as loaded, so permission blocks that were not opened
  // can be told from blocks that were emptied. An unticked "active" box posts nothing, so its
  // absence means off. With novalidate the browser does not block submission over required fields
  // lying in a hidden step.
  return "<header class='user-editor-header'><button type='button' class='btn btn-sm btn-outline-secondary "
         "users-back-button' data-user-action='close-editor'><i class='fa-solid fa-arrow-left' "
         "aria-hidden='true'></i> Voltar aos usuários</button><div><span class='users-detail-kicker'>Ficha de "
         "acesso</span><h2 id='editar_usuario_titulo' tabindex='-1'>" +
         (nome.empty() ? std::string("Editar usuário") : h(nome)) + "</h2><p>" + h(subtitle) +
         " Siga as etapas e salve ao final.</p></div></header>"
         "<form method='post' action='./api/update_user' class='user-editor-form' novalidate>"
         "<input type='hidden' name='csrf_token' value='" + h(text(context, "token")) + "'>"
         "<input type='hidden' name='id_usuario' value='" + h(text(record, "id_usuario")) + "'>"
         "<input type='hidden' data-permission-loaded='pages' name='permissions_pages_loaded' value='0'>"
         "<input type='hidden' data-permission-loaded='teams' name='permissions_teams_loaded' value='0'>"
         "<ol class='user-form-progress' style='--user-step-count:" + std::string(global ? "2" : "3") +
         "' aria-label='Etapas da edição'><li class='is-current' data-user-progress-step='1'><span>1</span><span>"
         "Pessoa</span></li><li data-user-progress-step='2'><span>2</span><span>Acesso e vínculos</span></li>" +
         (global ? "" : "<li data-user-progress-step='3'><span>3</span><span>Permissões</span></li>") +
         "</ol><p class='user-step-error' role='alert' hidden></p><div class='user-editor-content'>"
         "<section class='user-editor-section' data-user-step='1'><h3>Identificação</h3><p>Dados usados para "
         "reconhecer a pessoa e permitir sua entrada.</p><div class='am-grid is-4col'><div class='am-field "
         "am-span-2'><label class='form-label' for='nome_usuario_" + n + "'>Nome *</label><input type='text' "
         "class='form-control' id='nome_usuario_" + n + "' name='nome' value='" + h(nome) + "' required></div>"
         "<div class='am-field'><label class='form-label' for='cpf_usuario_" + n + "'>CPF</label><input "
         "type='text' class='form-control' id='cpf_usuario_" + n + "' value='" + h(text(record, "cpf")) +
         "' disabled><p class='am-field-note'>Não pode ser alterado.</p></div><div class='am-field'><label "
         "class='form-label' for='login_usuario_" + n + "'>Login *</label><input type='text' class='form-control' "
         "id='login_usuario_" + n + "' name='login' value='" + h(text(record, "login")) + "' required></div></div>"
         "</section><section class='user-editor-section' data-user-step='2' hidden><h3>Perfil e clientes</h3><p>"
         "Defina o alcance da conta e, se necessário, uma nova senha.</p><div class='am-grid is-4col'>" + access +
         "<div class='am-field'><span class='form-label'>Senha</span><button type='button' class='btn btn-sm "
         "btn-outline-primary password-collapse-button' data-bs-toggle='collapse' data-bs-target='#collapse_pass_" +
         n + "'>Definir nova senha</button></div><div class='collapse am-span-all' id='collapse_pass_" + n +
         "'><label class='form-label' for='senha_usuario_" + n + "'>Nova senha</label><input type='password' "
         "class='form-control' id='senha_usuario_" + n + "' name='senha' autocomplete='new-password' "
         "placeholder='Deixe em branco para manter a senha atual'></div><div class='am-field am-span-all'><div "
         "class='form-check form-switch m-0'><input type='checkbox' class='form-check-input' name='active' "
         "id='active_" + n + "'" + (active ? " checked" : "") + "><label class='form-check-label' for='active_" + n +
         "'>Acesso ativo</label></div></div></div></section>" + step3 +
         "</div><footer class='user-editor-footer'><span class='text-muted small'>As alterações são gravadas ao "
         "salvar na última etapa.</span><div class='user-editor-footer-actions'><button type='button' class='btn "
         "btn-sm btn-outline-secondary' data-user-step-back hidden>Etapa anterior</button><button type='button' "
         "class='btn btn-sm btn-primary' data-user-step-next>Continuar</button><button type='submit' class='btn "
         "btn-sm btn-success px-3' data-user-step-submit hidden>Salvar alterações</button></div></footer></form>";
}

}  // namespace

// The result is always an array: a user without links, or an unknown id, gives an empty one.
// Inactive clients are included because the query does not filter on ativo, so their links remain
// visible in the editor and are posted back. Each row has the client's columns plus the aliases
// nome_cliente and cliente_ativo.
json _user_client_rows(long long id_usuario) {
  json out = json::array();
  for (auto& r : db::fetch_all("SELECT c.*, c.nome AS nome_cliente, c.ativo AS cliente_ativo FROM public.cd_clientes c"
                               " JOIN public.cd_usuario_clientes uc ON uc.id_cliente = c.id_cliente"
                               " WHERE uc.id_usuario = $1 ORDER BY c.nome ASC",
                               {id_usuario})) {
    out.push_back(std::move(r));
  }
  return out;
}

// Produces one card per client with a check box for each page of that client's menu, ticked where
// an active saved row exists. The menu drives the list, so a saved key that no longer matches a
// menu entry is not shown.
std::string _render_user_page_groups(long long id_usuario, const json& clients, const json& context) {
  if (_is_global_admin_user(id_usuario)) {
    return "<div class='page-empty-state'>O administrador global não usa permissões de páginas por cliente.</div>";
  }
  if (!clients.is_array() || clients.empty()) {
    return "<div class='page-empty-state'>Nenhum cliente vinculado ao usuário.</div>";
  }
  std::map<long long, std::set<std::string>> saved;
  // Where the table does not exist the query is skipped and the boxes come out unticked, instead
  // of the request failing.
  if (db::table_exists("cd_usuario_page_access")) {
    for (const auto& r : db::fetch_all("SELECT id_cliente, page_key FROM public.cd_usuario_page_access"
                                       " WHERE id_usuario = $1 AND active IS TRUE",
                                       {id_usuario})) {
      // Grouping by client keeps a grant for one client from ticking the same page under another.
      // Rows whose client id cannot be read are left out.
      if (auto c = common::whole_number(r.value("id_cliente", json()))) saved[*c].insert(text(r, "page_key"));
    }
  }
  // The right of the acting user decides here, not that of the edited user. When it is false, RAAS
  // entries are not offered, and _save_page_permissions must be given the same answer so that it
  // keeps the RAAS rows this form could not show.
  const bool allow_raas = routing::_can_grant_raas(context.is_object() ? context : json::object());
  std::string out;
  for (const auto& c : clients) {
    const long long cid = integer(c.value("id_cliente", json()));
    // The alias only helps to build element ids; without one, the client id takes its place so
    // that ids still differ between clients.
    std::string alias = text(c, "alias");
    if (alias.empty()) alias = std::to_string(cid);
    out += "<div class='client-group page-client-group col-12' data-page-client-group><div "
           "class='page-client-header'><div><div class='page-client-name'>" + h(client_name(c)) +
           "</div><div class='page-client-meta'>Módulos liberados para este cliente.</div></div><div "
           "class='page-client-tools'><span class='page-count-badge' data-page-count>Calculando</span><div "
           "class='page-client-actions'><button type='button' class='btn btn-sm btn-outline-primary' "
           "data-page-action='all'>Marcar todas</button><button type='button' class='btn btn-sm "
           "btn-outline-secondary' data-page-action='none'>Limpar</button></div></div></div><div class='row g-2 "
           "page-grid'>";
    // Declared inside the loop so that it starts empty for each client: the same page may appear
    // under two clients but only once within one.
    std::set<std::string> emitted;
    for (const auto& entry : routing::_client_menus_for_permissions(c, allow_raas)) {
      const std::string page = common::strip(text(entry, "page"));
      const std::string key = common::page_key(page);
      // Two menu entries that reduce to the same key would give two boxes with the same name, so
      // the first wins and supplies the label. The insert comes last in the condition, so entries
      // with an empty page or key never enter the set.
      if (page.empty() || key.empty() || !emitted.insert(key).second) continue;
      // With key "k", user 7 and alias "São José" the id becomes page_edit_k_7_S_o_Jos_. It only
      // links the label to its box; the posted name is built separately from the key and the
      // numeric client id.
      const std::string box = sanitize_id("page_edit_" + key + "_" + std::to_string(id_usuario) + "_" + alias);
      // The lookup creates an empty set for a client without saved rows, so the count is then 0
      // and the box stays unticked.
      const bool checked = saved[cid].count(key) > 0;
      // The value is empty on purpose of the format: the name alone tells which page of which
      // client was ticked, as in k_12 for key "k" and client 12, and a browser omits unticked
      // boxes. Changing this name means changing the code that reads the selection.
      out += "<div class='col-12 col-md-6 col-xl-4 page-item menu-item mt-0'><div class='page-option'><input "
             "class='form-check-input page-checkbox' type='checkbox' value='' name='" + h(key + "_" + std::to_string(cid)) +
             "' id='" + h(box) + "' data-checkbox-group='" + h("edit" + std::to_string(id_usuario)) + "'" +
             (checked ? " checked" : "") + "><label class='page-option-label' for='" + h(box) +
             "'><span class='page-option-kind'>Pagina</span><span class='page-option-name'>" + h(page) +
             "</span></label></div></div>";
    }
    out += "</div></div>";
  }
  return out;
}

// Renders only the client cards with a count of saved teams; the team lists themselves are not
// queried here, which keeps this fragment cheap for a user with many clients.
std::string _render_user_team_groups(long long id_usuario, const json& clients) {
  if (_is_global_admin_user(id_usuario)) {
    return "<div class='team-empty-state'>O administrador global não usa restrição de equipes.</div>";
  }
  if (!clients.is_array() || clients.empty()) {
    return "<div class='team-empty-state'>Nenhum cliente vinculado ao usuário.</div>";
  }
  std::map<long long, int> counts;
  if (db::table_exists("cd_usuario_equipes")) {
    for (const auto& r : db::fetch_all("SELECT id_cliente, nu_ine FROM public.cd_usuario_equipes WHERE id_usuario = $1",
                                       {id_usuario})) {
      auto c = common::whole_number(r.value("id_cliente", json()));
      // Rows with a blank INE name no team, so they are not counted as a restriction. Without this
      // test such a row would hide the "all teams" badge.
      if (c && !common::strip(text(r, "nu_ine")).empty()) ++counts[*c];
    }
  }
  std::string out;
  for (const auto& c : clients) {
    const long long cid = integer(c.value("id_cliente", json()));
    const std::string id = std::to_string(cid);
    // No saved team means no restriction, not no access: 0 gives "Todas as equipes", while 3 gives
    // "3 restricoes salvas".
    const int count = counts.count(cid) ? counts[cid] : 0;
    const std::string badge = count > 0 ? std::to_string(count) + " restricoes salvas" : "Todas as equipes";
    // The card starts with its loaded marker at 0. Saving replaces team rows only for clients
    // whose list was loaded, so a card left unopened keeps its stored teams.
    out += "<div class='client-group team-client-group col-12' data-team-client-group='" + h(id) +
           "' data-team-client-loaded='0' data-team-client-name='" + h(client_name(c)) +
           "'><div class='team-client-header'><div><div class='team-client-name'>" + h(client_name(c)) +
           "</div><div class='team-client-meta'>Clique para carregar e pesquisar as equipes deste cliente.</div></div>"
           "<div class='team-client-tools'><span class='team-count-badge' data-team-count>" + h(badge) +
           "</span><div class='team-client-actions'><button type='button' class='btn btn-sm btn-outline-primary' "
           "data-team-client-load='" + h(id) + "'>Pesquisar equipes</button></div></div></div><div "
           "class='team-empty-state'>As equipes serao buscadas somente para este cliente.</div></div>";
  }
  return out;
}

// Refusals are answered as JSON with a status code, so the page script gets the same shape on
// failure as on success: a boolean status with either a message or html.
http::Response users_modal(http::Request& request) {
  const json context = routing::_api_context(request);
  const int level = auth::access_level(context);
  if (level != 1 && level != 3) {
    return routing::_json(json{{"status", false}, {"message", "Acesso não autorizado."}}, 403);
  }
  // A missing or non-numeric id becomes 0 instead of raising an error, and the target lookup below
  // decides what happens with it.
  const long long id = common::whole_number(json(request.query_param("id_usuario").value_or("0"))).value_or(0);
  const std::string section = request.query_param("section").value_or("");
  json record;
  try {
    // This load is also the permission check on the target user, so it runs for the fragments too,
    // although they do not use the record. Moving it below the section branches would let a caller
    // read the permissions of a user outside their administration. Only that refusal is turned
    // into a 403; other exceptions pass on to the caller.
    db::cursor([&](db::Cursor& cur) { record = routing::_load_user_management_target(cur, context, id, false); });
  } catch (const routing::OutsideAdministration& e) {
    return routing::_json(json{{"status", false}, {"message", e.what()}}, 403);
  }
  // Read after the target check so that client links are not fetched for a refused user. All three
  // renderings work from this same list.
  const json clients = _user_client_rows(id);
  if (section == "pages") {
    return routing::_json(json{{"status", true}, {"section", "pages"}, {"id_usuario", id},
                               {"html", _render_user_page_groups(id, clients, context)}});
  }
  if (section == "teams") {
    return routing::_json(json{{"status", true}, {"section", "teams"}, {"id_usuario", id},
                               {"html", _render_user_team_groups(id, clients)}});
  }
  // An absent and an empty section both mean the full dialog; any other unknown value gets a 400.
  // The test follows the target check, so a refused user yields 403 whatever section was asked
  // for.
  if (!section.empty()) return routing::_json(json{{"status", false}, {"message", "Secao invalida."}}, 400);
  return routing::_json(json{{"status", true}, {"html", render_editor(record, clients, context, id)}});
}

}  // namespace quorvel::web
