// The guard of every page and API that answers without a logged-in user:
// the public refusal, the guard's settings (read through the 30-second
// settings cache), the client address behind trusted proxies, the keyed
// lookup hash of the public side and the body limit of public routes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"

namespace quorvel::public_portal {

using Json = nlohmann::ordered_json;

// A refused public request: machine code, Portuguese text for the person
// (also the exception's text), HTTP status and the seconds to wait.
class Recusa : public http::Refusal {
public:
  Recusa(std::string codigo, const std::string& mensagem, int status = 422, int espera = 0)
      : http::Refusal(mensagem, status), codigo_(std::move(codigo)), espera_(espera) {}
  const std::string& codigo() const { return codigo_; }
  std::string mensagem() const { return what(); }
  int espera() const { return espera_; }
  // {"status": false, "codigo", "message", "espera"}: the answer of the
  // booking portal and the PBF consultation.
  Json corpo() const;
  http::Response resposta() const;

private:
  std::string codigo_;
  int espera_;
};

inline constexpr std::array<const char*, 4> CONTEXTOS = {"agenda", "pbf", "real_time_tv", "pec_assistente"};
inline constexpr int VERSAO_DO_DESAFIO = 1;
inline constexpr int VALIDADE_SEGUNDOS = 300;
inline constexpr int TEMPO_MINIMO_SEGUNDOS = 1;
inline constexpr int BITS_PADRAO = 18;
inline constexpr int BITS_MINIMO = 12;
inline constexpr int BITS_MAXIMO = 24;
inline constexpr const char* PROXIES_PADRAO = "127.0.0.1,::1";
inline constexpr std::array<const char*, 5> CODIGOS_DE_BLOQUEIO = {"captcha_expirado", "captcha_invalido",
                                                                   "captcha_rapido", "captcha_usado", "limite_excedido"};

// One row of the attempt limits: attempts per window, window and lockout in seconds.
struct Limite {
  int tentativas;
  int janela;
  int bloqueio;
  bool operator==(const Limite&) const = default;
};
// The default limits per kind, in their table order.
const std::vector<std::pair<std::string, Limite>>& LIMITES_PADRAO();

// A guard setting as text, through the settings cache (`padrao` when absent or empty).
std::string _config(const std::string& chave, const std::string& padrao);
// Whether public pages require the challenge ("0", "false", "nao", "não",
// "off" turn it off; compared as written after trimming).
bool captcha_ativo();
// The configured difficulty, clamped to 12..24 (18 when it is no integer).
int bits_configurados();
// The limits of a kind: the setting "limite_publico_<tipo>" when it holds three
// positive integers joined by ",", else the default row. std::out_of_range
// for a kind that has no default row.
Limite limites_de(const std::string& tipo);

// The client address (trusted-proxy rule of auth::client_address) and
// whether the request reached the proxy over HTTPS.
std::string ip_do_cliente(const http::Request& request, std::optional<std::string_view> proxies_confiaveis = std::nullopt);
bool https_da_requisicao(const http::Request& request,
                         std::optional<std::string_view> proxies_confiaveis = std::nullopt);

// The address under which attempts are counted: an IPv6 address by its /64
// network ("2001:db8:1:2::/64"), since one subscriber holds a whole /64, as
// the staff sign-in counts it (auth::address_key); an IPv4 one (also in its
// IPv4-mapped form) as its address; anything else as given, blanks trimmed.
std::string endereco_de_contagem(std::string_view ip);

// 40 lower-case hexadecimal digits of HMAC-SHA-256, under the session
// secret, of "porta-publica|<tipo>|<valor>".
std::string chave_hash(std::string_view tipo, std::string_view valor);
// The key of an address limit: chave_hash("ip", endereco_de_contagem(ip)).
std::string chave_de_endereco(std::string_view ip);

// Public routes take request bodies of at most 64 KiB, chosen by the
// route's path prefix.
inline constexpr std::uint64_t LIMITE_CORPO_PUBLICO = 64 * 1024;
inline constexpr std::array<const char*, 7> PREFIXOS_PUBLICOS = {
    "/a/", "/agenda/", "/pbf/", "/tv/", "/api/pec-assistente", "/painel/pbf_saude/profissional/",
    "/painel/pbf_saude/consulta_publica"};
// Whether a route pattern or path lies under a public prefix.
bool rota_publica(std::string_view caminho);
// Gives every route of the group under a public prefix the public body limit
// (a route that declares a smaller one keeps it).
void limitar_corpos_publicos(http::RouteGroup& grupo);

}  // namespace quorvel::public_portal
