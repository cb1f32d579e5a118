#include "web/pages/module_renderer.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "config/installation.hpp"
#include "web/pages/about.hpp"
#include "config/version.hpp"
#include "platform/templates.hpp"

namespace quorvel::web {

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
}

std::string missing_notice(const std::string& key) {
  return "<div class=\"alert alert-warning m-3\">Módulo ainda não convertido para HTML: <strong>" +
         templates::html_escape(key) + "</strong>.</div>";
}

}  // namespace

std::string normalise_key(const std::string& module) {
  std::string out;
  const auto* s = reinterpret_cast<const uint8_t*>(module.data());
  int32_t length = static_cast<int32_t>(module.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) continue;
    if (u_isalnum(c) || c == '_' || c == '-') out.append(module, start, i - start);
  }
  return out;
}

std::string render_html_module(const std::string& module, const nlohmann::ordered_json& context) {
  const std::string key = normalise_key(module);
  if (key == "home") {
    auto text_of = [&](const char* field, const char* fallback) {
      auto it = context.find(field);
      std::string v = it != context.end() && it->is_string() ? it->get<std::string>() : "";
      return templates::html_escape(v.empty() ? fallback : v);
    };
    return "<section class=\"q-welcome\"><h2>" + text_of("titulo_boas_vindas", "Bem-vindo") + "</h2><p>" +
           text_of("mensagem_boas_vindas", "Acesse os recursos disponiveis no sistema.") + "</p></section>";
  }
  if (key == "sobre") {
    fs::path file = config::paths().templates_dir / "modules" / "sobre.html";
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return missing_notice(key);
    auto library = web::render_document_library();
    std::string text = read_file(file);
    replace_all(text, "__QUORVEL_APP_VERSION_HTML__", templates::html_escape(config::APP_VERSION_LABEL));
    replace_all(text, "__SOBRE_DATA_REFERENCIA__",
                library.reviewed.empty() ? "não verificada" : templates::html_escape(library.reviewed));
    replace_all(text, "__SOBRE_QTD_DOCUMENTOS__", std::to_string(library.count));
    replace_all(text, "__SOBRE_DOCUMENTOS__", library.html);
    replace_all(text, "__SOBRE_COBERTURA_MODULOS__", web::render_module_coverage());
    return text;
  }
  return missing_notice(key);
}

std::string panel_tail_scripts() {
  static std::once_flag once;
  static std::string text;
  std::call_once(once, [] {
    fs::path file = config::paths().templates_dir / "partials" / "panel_tail.html";
    std::error_code ec;
    if (fs::is_regular_file(file, ec)) text = read_file(file);
  });
  return text;
}

}  // namespace quorvel::web
