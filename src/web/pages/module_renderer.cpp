/*
 * Turns a requested module name into the HTML shown in the panel. render_html_module reduces the
 * name to a key, checks access, and sends a few keys straight to their own builders; the rest go
 * through a chain in which each step takes the text left by the one before: template,
 * placeholders, page data, form filler, script fixes, title icon and frame. Form fillers live in a
 * map shared between threads and reached under one mutex. Template text enters through _read,
 * which settles line ends and encoding.
 */
#include "web/pages/module_renderer.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include "auth/access.hpp"
#include "config/version.hpp"
#include "db/identifiers.hpp"
#include "platform/utf8.hpp"
#include "web/pages/about.hpp"
#include "web/pages/home_pages.hpp"
#include "web/pages/module_tables.hpp"
#include "web/pages/pbf_page.hpp"
#include "web/pages/powerbi_pages.hpp"
#include "web/pages/template_fill.hpp"
#include "web/pages/template_text.hpp"
#include "web/pages/title_icons.hpp"
#include "web/panel/model_key.hpp"

namespace quorvel::web {

namespace fs = std::filesystem;

namespace {

// Function-local statics, here and in fillers, are created on first use, so a filler can be
// installed even while other static objects are still being initialised.
std::mutex& fillers_lock() {
  static std::mutex m;
  return m;
}

std::map<std::string, FormFiller>& fillers() {
  static std::map<std::string, FormFiller> m;
  return m;
}

// Returns a copy so that the lock is released before the filler runs; a slow filler then does not
// hold up other requests. An unknown key gives an empty function, which tests as false.
FormFiller filler_of(const std::string& key) {
  std::lock_guard lock(fillers_lock());
  auto it = fillers().find(key);
  return it == fillers().end() ? FormFiller() : it->second;
}

std::string missing_notice(const std::string& key) {
  return "<div class=\"alert alert-warning m-3\">Módulo ainda não convertido para HTML: <strong>" + html_escape(key) +
         "</strong>.</div>";
}

// This page returns directly to the caller of render_html_module, so the later placeholder,
// script, icon and frame steps do not touch it. The version and the date are escaped, while the
// document list and the module coverage are inserted as ready markup.
std::string about_page(const fs::path& file) {
  auto library = render_document_library();
  std::string text = _read(file.string());
  replace_all(text, "__QUORVEL_APP_VERSION_HTML__", html_escape(config::APP_VERSION_LABEL));
  replace_all(text, "__SOBRE_DATA_REFERENCIA__",
              library.reviewed.empty() ? "não verificada" : html_escape(library.reviewed));
  replace_all(text, "__SOBRE_QTD_DOCUMENTOS__", std::to_string(library.count));
  replace_all(text, "__SOBRE_DOCUMENTOS__", library.html);
  replace_all(text, "__SOBRE_COBERTURA_MODULOS__", render_module_coverage());
  return text;
}

// The saved-key line of the indicator dashboard: display text only, never
// the key nor a field value that would be sent back.
constexpr const char* SAVED_KEY_NOTICE =
    "<p class=\"rp-metric-note ov-key-saved\" id=\"ovKeySaved\" role=\"note\">Uma chave GROQ já está salva para "
    "este cliente. Deixe o campo vazio para usá-la ou informe uma nova chave para substituí-la.</p>";

// Gate for the form fillers: one installed under a key that is not listed here is never called.
bool is_form_page(const std::string& key) {
  return key == "users" || key == "personalizar" || key == "log_users" || key == "connections" ||
         key == "quorvel_cargas" || key == "whatsapp_api" || key == "clientes" || key == "assistente_soap";
}

}  // namespace

void set_form_filler(const std::string& key, FormFiller filler) {
  std::lock_guard lock(fillers_lock());
  // Installing again under the same key replaces the earlier filler.
  fillers()[key] = std::move(filler);
}

std::string _read(const std::string& path) {
  // Binary mode hands over the bytes unchanged on each platform, so the loop below is the one
  // place where line ends are converted.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), path);
  std::ostringstream ss;
  ss << in.rdbuf();
  // Templates saved on Windows render like the others: CR LF and lone CR become LF.
  const std::string raw = ss.str();
  std::string text;
  text.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      text += raw[i];
      continue;
    }
    text += '\n';
    // Skips the LF of a CR LF pair, so the pair gives one line break: "a\r\nb\rc" becomes
    // "a\nb\nc".
    if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
  }
  return utf8::repaired(text);
}

std::string _groq_key(const Context& context) {
  try {
    const std::string base = ctx_text(context, "base_suffix");
    if (base.empty()) return "";
    return _ov360_get_saved_groq_key(db::safe_base_suffix(base));
  } catch (...) {
    return "";
  }
}

std::string normalise_key(const std::string& module) {
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(module.data());
  int32_t length = static_cast<int32_t>(module.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    // U8_NEXT has already moved past the ill-formed bytes and reports them as a negative value, so
    // they are dropped and the loop goes on.
    if (c < 0) continue;
    // Copies the original bytes of the character, case included. Dots and slashes are dropped, so
    // "../users" becomes "users" and the key cannot name another folder when it is joined to the
    // modules path.
    if (u_isalnum(c) || c == '_' || c == '-') out.append(module, start, i - start);
  }
  return out;
}

std::string render_html_module(const std::string& module, const Context& context) {
  // The access check, the file name and the later comparisons all use this one reduced key;
  // checking the raw name instead could approve a different page from the one rendered.
  const std::string key = normalise_key(module);
  if (!auth::can_render_module(context, key)) return _report_notice("Acesso não autorizado a este módulo.", "warning");
  if (key == "report") return _render_powerbi_report(context);
  if (key == "powerbi_catalog") return _render_powerbi_catalog(context);

  const fs::path file = modules_dir() / (key + ".html");
  if (key != "home") {
    // With an error code, a file system error does not throw and ends in the same notice as a
    // missing template.
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return missing_notice(key);
  }
  if (key == "sobre") return about_page(file);

  FillValues values = clock_values(key, context);
  PbfChoice pbf;
  // The period is chosen once here and handed to pbf_page_assembly after the placeholders are
  // filled.
  if (key == "pbf_saude") pbf = pbf_period_choice(context);
  quad_values(values, context);

  std::string text = key == "home" ? std::string() : _read(file.string());
  if (key == "orvalis_360") {
    replace_all(text, "__QUORVEL_GROQ_API_KEY_HTML__", _groq_key(context).empty() ? "" : SAVED_KEY_NOTICE);
  }
  text = fill_placeholders(std::move(text), context, values);
  text = fill_page_specific(std::move(text), key, context, values);
  if (key == "pbf_saude") text = pbf_page_assembly(std::move(text), context, pbf);

  if (key == "home") {
    // The home page has no template, so text was empty up to here. Its HTML comes in at this point
    // so that the script fixes, the title icon and the frame still apply to it.
    text = _render_v2_home(context);
  } else if (is_form_page(key)) {
    if (auto filler = filler_of(key)) text = filler(text, context);
  }
  text = final_script_fixes(std::move(text), context);
  text = _sync_title_icon_with_menu(text, key);
  return _frame_v2_module(text, key, context);
}

std::string panel_tail_scripts() {
  static std::once_flag once;
  static std::string text;
  // Concurrent first callers wait for one read. If _read throws, the flag stays unset and the next
  // call tries again; a missing file is remembered as "" until the process ends.
  std::call_once(once, [] {
    fs::path file = partials_dir() / "panel_tail.html";
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) text = _read(file.string());
  });
  return text;
}

}  // namespace quorvel::web
