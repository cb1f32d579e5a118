// The entry and panel pages: "/" and "/index" (to the setup or the login),
// the login page, the panel ("/home", GET and POST) and the old
// "/painel/home" address; the panel page around a module's HTML.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::web {

struct Shell;

http::Response root_page(const Shell& shell);
http::Response login_page(const Shell& shell, http::Request& request);
http::Response home(const Shell& shell, http::Request& request);
http::Response painel_home_redirect(const http::Request& request);

// The panel page ("panel.html") with `module_html` as its content (the error
// pages of a logged-in session use it too).
http::Response _painel_response(const Shell& shell, const http::Request& request, const nlohmann::ordered_json& ctx,
                                const std::string& module_html, const std::string& current_page,
                                const std::string& config, const std::string& page_title,
                                const std::string& quad_atual, int status = 200);

}  // namespace quorvel::web
