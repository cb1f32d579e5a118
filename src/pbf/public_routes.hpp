// The professionals' public side of the PBF consultation: the gates of a
// public request (client, period, brand), the session cookies, the release
// of each consultation against the attempt limits and its audit row, the
// page, the challenge, sign-in and sign-out routes, the installable-app
// files, the short-address pages and the staff administration of the link.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"
#include "public_portal/guard.hpp"

namespace quorvel::pbf {

using PublicJson = nlohmann::ordered_json;

inline constexpr const char* _PBF_COOKIE = "pbf_publico_sessao_";
inline constexpr const char* _PBF_COOKIE_ANTIGO = "pbf_sessao_";
inline constexpr const char* PBF_PUBLIC_NAME = "DER Avudi";

bool _pbf_public_search_allowed(const PublicJson& data);
std::string _pbf_public_base(const PublicJson& value);
std::string _pbf_public_vigencia(const std::string& base);

struct PublicBrand {
  std::string name = PBF_PUBLIC_NAME;
  std::string logo_url;
  std::string product;
  std::string subtitle;
};
PublicBrand _pbf_public_brand(const std::string& base);
// How a stored logo file name becomes a URL ("" when the image store lacks it).
void set_logo_resolver(std::function<std::string(const std::string&)> resolver);

std::string _pbf_cookie_nome(const std::string& base);
std::string _pbf_cookie_nome_antigo(const std::string& base);
std::optional<PublicJson> _pbf_sessao_do_pedido(const http::Request& request, const std::string& base);
void _pbf_definir_cookie(http::Response& resposta, const http::Request& request, const std::string& base,
                         const std::string& token, long long segundos);
void _pbf_apagar_cookie(http::Response& resposta, const http::Request& request, const std::string& base);
void _pbf_registrar_bloqueio(const http::Request& request, const std::string& base,
                             const public_portal::Recusa& recusa) noexcept;
std::optional<http::Response> _pbf_liberar_consulta_publica(const http::Request& request, const std::string& base,
                                                            const PublicJson& data);

std::string _pbf_consulta_publica_html(const std::string& base, const std::string& vigencia,
                                       const std::string& modo = "identificacao",
                                       const std::optional<PublicJson>& profissional = std::nullopt,
                                       const std::string& codigo_curto = "",
                                       const std::string& token_formulario = "");

http::Response pbf_consulta_publica(http::Request& request);
http::Response pbf_captcha(http::Request& request);
http::Response pbf_profissional_entrar(http::Request& request);
http::Response pbf_profissional_sair(http::Request& request);
http::Response pbf_service_worker(http::Request& request);
http::Response pbf_manifesto(http::Request& request);
http::Response pbf_consulta_publica_curta(http::Request& request);
http::Response pbf_manifesto_curto(http::Request& request);
http::Response pbf_service_worker_curto(http::Request& request);
http::Response pbf_link_profissional(http::Request& request);
http::Response pbf_link_profissional_mudar(http::Request& request);

// The public routes and the link administration by handler name.
std::map<std::string, http::Handler, std::less<>> pbf_public_handlers();

}  // namespace quorvel::pbf
