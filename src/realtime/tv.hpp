// The Real Time TV: the link code that opens a client's panel on a
// reception TV, its administration by staff, the TV sessions and device
// credentials (public sessions tied to one link code), the TV page with its
// sign-in by a health professional, resume, polling and exit, the page shell
// and the installable web app.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/http_router.hpp"
#include "public_portal/guard.hpp"
#include "realtime/dashboard.hpp"

namespace quorvel::realtime {

using Json = nlohmann::ordered_json;

inline constexpr const char* PREFIXO_LINK = "real_time_tv_link:";
inline constexpr const char* TIPO_SESSAO = "real_time_tv_profissional";
inline constexpr const char* TIPO_DISPOSITIVO = "real_time_tv_dispositivo";
inline constexpr const char* CONTEXTO_CAPTCHA = "real_time_tv";
inline constexpr const char* CHAVE_LOCAL = "quorvel_tv_dispositivo";
inline constexpr const char* ALFABETO_DO_LINK = "abcdefghjkmnpqrstuvwxyz23456789";
inline constexpr std::size_t TAMANHO_DO_LINK = 8;
inline constexpr int JA_CONFERIDA_S = 120;
inline constexpr const char* CREDENCIAL_INVALIDA =
    "Este acesso da TV não vale mais. Identifique o profissional responsável de novo.";
inline constexpr const char* LINK_INDISPONIVEL = "Link da TV indisponível ou revogado.";
inline constexpr const char* MUNICIPIO_INDISPONIVEL = "Município indisponível.";
inline constexpr const char* ATUALIZACAO_INDISPONIVEL = "Não foi possível atualizar agora. Tentaremos novamente.";
inline constexpr const char* PAGINA_TV = "Real Time · TV";

// ---------------------------------------------------------------- link

// A JSON answer with the module's headers (no-store, no-referrer, nosniff, no framing).
http::Response _json(const Json& dados, int status = 200);
// Sets the module's headers on an answer.
void _com_cabecalhos(http::Response& resposta);
// The staff context of a user who may open the Real Time page (401/403 HttpError).
Json _contexto_painel(http::Request& request);
// Whether the code fully matches [A-Za-z0-9_-]{6,64}.
bool codigo_valido(const std::string& token);
std::string _codigo_novo();
// The link answer {status, path, url} after the action ("", gerar, renovar, revogar).
Json _link_painel(http::Request& request, const std::string& acao);
http::Response link_tv(http::Request& request);
http::Response mudar_link_tv(http::Request& request);
// The linked client record {id_cliente, nome, alias, co_ibge, base, base_suffix} (404 HttpError).
Json _cliente_do_token(const std::string& token);
// The same record with what the TV's poll reads beside it, by the same statement.
struct ClienteDoLink {
  Json cliente;
  LidoAntes lido;
};
ClienteDoLink _cliente_e_leituras(const std::string& token);
// The system's public address without a trailing "/" ("" when it cannot be told).
std::string public_base_url_from_request(const http::Request& request);

// ---------------------------------------------------------------- sessions

std::string _cookie(const std::string& token);
std::string _caminho(const std::string& token);
std::string _vinculo(const std::string& token);
std::string _pessoa_ref(const Json& prof_id, const std::string& token);
std::optional<Json> _do_link(const std::optional<Json>& sessao, const std::string& token);
std::optional<Json> _sessao(const http::Request& request, const std::string& token, const Json& cliente);
// The poll's session with its attempt counters counted (Recusa 429 when one refuses).
std::optional<Json> _sessao_da_consulta(const http::Request& request, const std::string& token, const Json& cliente);
// (secret, validity in seconds) of a new TV session.
std::pair<std::string, long long> _abrir_sessao(const http::Request& request, const std::string& token,
                                                const Json& cliente, const Json& prof_id, const std::string& rotulo,
                                                const std::string& cpf_hash, const std::string& cpf_mascara,
                                                const std::string& ip);
void _cookie_da_sessao(http::Response& resposta, const http::Request& request, const std::string& token,
                       const std::string& segredo, long long validade_s);
void _auditar(const std::string& acao, const Json& cliente, const std::string& ip, const Json& sessao = nullptr,
              const std::string& detalhe = "", bool estrito = true);
void _registrar_bloqueio(const http::Request& request, const std::string& token,
                         const public_portal::Recusa& recusa) noexcept;

// ---------------------------------------------------------------- pages and routes

std::string _head_pwa(const std::string& token = "");
std::string _documento(const std::string& titulo, const std::string& corpo, const std::string& token = "");
http::Response _pagina_de_aviso(const std::string& mensagem, int status, bool tentar_de_novo = false);
bool _conferir_ao_abrir(const http::Request& request, const std::string& token, const Json& cliente,
                        const Json& sessao);
http::Response pagina_tv(http::Request& request);
http::Response captcha_tv(http::Request& request);
http::Response entrar_tv(http::Request& request);
http::Response retomar_tv(http::Request& request);
http::Response dados_tv(http::Request& request);
http::Response sair_tv(http::Request& request);
http::Response pagina_tv_endereco_antigo(http::Request& request);
http::Response service_worker_tv(http::Request& request);
http::Response manifesto_tv(http::Request& request);

// The staff data route of the Real Time page.
http::Response real_time_data(http::Request& request);

// The module's eleven routes, in their order.
http::RouteGroup router();

}  // namespace quorvel::realtime
