/*
 * Fills the already rendered personalization page with the client's saved branding by editing its
 * HTML text. _hydrate_personalizar_template sets the alert, reads the saved row, replaces the
 * placeholders, gives the form its address and then writes the field values and image previews.
 * Each value comes from the saved row, else from the request context, else from a default where
 * there is one. The edits find their places by element id, so a renamed id in the template leaves
 * that part unfilled without an error.
 */
#include "web/admin/personalize_page.hpp"

#include "common/text.hpp"
#include "db/db.hpp"
#include "platform/pattern.hpp"
#include "web/pages/hydration.hpp"
#include "web/pages/template_text.hpp"
#include "web/shell/runtime_assets.hpp"

namespace quorvel::web {

namespace {

using json = nlohmann::ordered_json;
// DOTALL lets the lazy body matches run across line breaks, as the template's blocks may span
// several lines.
constexpr unsigned FLAGS = pattern::ICASE | pattern::DOTALL;

std::string text_of(const json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  return it == record.end() || it->is_null() ? std::string() : common::to_text(*it);
}

// The saved value, else the context's, else `fallback`.
std::string branding(const json& saved, const json& context, const char* key, const std::string& fallback = "") {
  // An empty saved value counts as not set, so clearing a field brings back the context's value
  // instead of showing nothing.
  const std::string s = text_of(saved, key);
  if (!s.empty()) return s;
  const std::string c = text_of(context, key);
  return c.empty() ? fallback : c;
}

const char* preview_label(const std::string& field) {
  if (field == "logo_in") return "Logo In";
  if (field == "logo_out") return "Logo do login";
  if (field == "favicon") return "Ícone da aba";
  return "Imagem";
}

}  // namespace

json _personalizacao_row(const json& context) {
  const long long id = common::whole_number(context.is_object() ? context.value("id_cliente", json()) : json())
                           .value_or(0);
  // A missing, unreadable or non-positive client id gives an empty object, and the page then shows
  // the context's values and defaults.
  if (id <= 0) return json::object();
  try {
    if (!db::table_exists("personalizacao_cliente")) return json::object();
    // Should a client have several rows, the one with the lowest id_personalizacao is used, so
    // each load shows the same one.
    auto row = db::fetch_one(
        "SELECT titulo_site, titulo_boas_vindas, mensagem_boas_vindas, logo_in, logo_out, favicon FROM "
        "public.personalizacao_cliente WHERE id_cliente = $1 ORDER BY id_personalizacao LIMIT 1",
        {id});
    return row ? *row : json::object();
  } catch (const std::exception&) {
    // A database error is treated like a client without saved branding, so the page still opens.
    return json::object();
  }
}

// Leaves either the image or the "not registered" text for a field, never both, provided the
// template holds both elements under the ids built here: logo_in gives logo_in_preview_img and
// logo_in_preview_empty.
std::string _set_logo_preview(const std::string& page, const std::string& field, const json& filename) {
  const std::string name = filename.is_null() ? "" : common::strip(common::to_text(filename));
  const std::string image_id = field + "_preview_img";
  const std::string empty_id = field + "_preview_empty";
  const std::string safe = safe_asset_name(name);
  const pattern::Pattern img("<img\\b[^>]*\\bid=['\"]" + pattern::literal(image_id) + "['\"][^>]*>", FLAGS);
  const pattern::Pattern img_alone("\\s*<img\\b[^>]*\\bid=['\"]" + pattern::literal(image_id) + "['\"][^>]*>\\s*", FLAGS);
  // The lazy body stops at the first closing div, so the placeholder must not contain a nested
  // div, or its tail would stay in the page.
  const pattern::Pattern empty_whole("\\s*<div\\b[^>]*\\bid=['\"]" + pattern::literal(empty_id) + "['\"][^>]*>.*?</div>\\s*",
                                     FLAGS);
  const pattern::Pattern empty_body("(<div\\b[^>]*\\bid=['\"]" + pattern::literal(empty_id) + "['\"][^>]*>).*?(</div>)",
                                    FLAGS);
  // The name must survive safe_asset_name and the file must exist. A saved name whose file is gone
  // therefore shows the placeholder and not a broken image.
  if (!safe.empty() && image_asset_exists(json(safe))) {
    const std::string on_error =
        "this.remove();var e=document.getElementById('" + html_escape(empty_id) + "');if(e){e.style.display=''}";
    const std::string tag = "<img src=\"" + html_escape(image_url(json(safe))) + "\" alt=\"" +
                            html_escape(std::string("Prévia: ") + preview_label(field)) + "\" id=\"" +
                            html_escape(image_id) + "\" onerror=\"" + on_error + "\">";
    std::string out = pattern::replace_literal(img, page, tag);
    return pattern::replace_literal(empty_whole, out, "\n");
  }
  std::string out = pattern::replace_literal(img_alone, page, "\n");
  // Only the text between the tags is replaced. The opening tag is put back as found, with its id
  // and attributes.
  return pattern::replace(empty_body, out,
                          [](const pattern::Match& m) { return m.group(1) + "Imagem não cadastrada." + m.group(2); });
}

std::string _hydrate_personalizar_template(const std::string& rendered, const json& context) {
  static const pattern::Pattern leading_alert("^\\s*<div class='alert alert-.*?</div>\\s*", FLAGS);
  std::string page = pattern::replace_literal(leading_alert, rendered, "");

  const json query = context.is_object() ? context.value("query_params", json::object()) : json::object();
  const std::string alert = _status_alert("personalizar", query.is_object() ? query.value("update", json()) : json());
  // A template with a slot gets the alert there, and the slot element itself is consumed. Others
  // go through the shared helper.
  if (page.find("id=\"personalizar-alert-slot\"") != std::string::npos) {
    static const pattern::Pattern slot("\\s*<div\\b[^>]*\\bid=['\"]personalizar-alert-slot['\"][^>]*>\\s*</div>\\s*",
                                       pattern::ICASE);
    page = pattern::replace_literal(slot, page, "\n" + alert + "\n");
  } else {
    page = _strip_converted_empty_alert(page, alert);
  }

  const json saved = _personalizacao_row(context);
  std::string cliente = text_of(context, "cliente");
  if (cliente.empty()) cliente = text_of(context, "alias");
  if (cliente.empty()) cliente = "Cliente atual";
  const std::string favicon = branding(saved, context, "favicon", "quorvel.ico");
  const std::string logo_out = branding(saved, context, "logo_out", "quorvel.ico");
  replace_all(page, "__PERSONALIZAR_CLIENTE__", html_escape(cliente));
  replace_all(page, "__PERSONALIZAR_ALIAS__", html_escape(text_of(context, "alias")));
  replace_all(page, "__PERSONALIZAR_FAVICON_URL__", html_escape(image_url(json(favicon))));
  replace_all(page, "__PERSONALIZAR_LOGIN_LOGO_URL__", html_escape(image_url(json(logo_out))));

  // The lookahead skips forms that already have an action. A tag <form class="x" method="POST">
  // becomes <form action="./painel/personalizar/save" class="x" method="POST">, because the group
  // carries the old attributes over.
  static const pattern::Pattern form("<form\\b(?![^>]*\\baction=)([^>]*\\bmethod=\"POST\"[^>]*)>", pattern::ICASE);
  page = pattern::replace(form, page, [](const pattern::Match& m) {
    return "<form action=\"./painel/personalizar/save\"" + m.group(1) + ">";
  });
  // Field values go in after the placeholders are replaced, so a saved title that happens to
  // contain a placeholder name is shown as typed.
  page = _value_for_id(page, "titulo_site", branding(saved, context, "titulo_site"));
  page = _value_for_id(page, "titulo_boas_vindas", branding(saved, context, "titulo_boas_vindas"));
  page = _replace_textarea_value(page, "mensagem_boas_vindas", branding(saved, context, "mensagem_boas_vindas"));
  // The inner logo has no default and can end as the placeholder text, while the login logo and
  // favicon reuse the values with defaults resolved above.
  page = _set_logo_preview(page, "logo_in", branding(saved, context, "logo_in"));
  page = _set_logo_preview(page, "logo_out", logo_out);
  page = _set_logo_preview(page, "favicon", favicon);
  return page;
}

}  // namespace quorvel::web
