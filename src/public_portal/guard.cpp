/*
 * Holds the settings and shared helpers of the public routes: refusals as JSON, the challenge's
 * switch and difficulty, attempt limits, counting keys and body limits. Settings are read as text
 * through _config, and values that do not parse fall back to the built-in defaults, so a mistyped
 * setting does not stop a page. An address is first reduced to its counting form and then hashed
 * with the session secret, which gives the key its attempts are counted under.
 */
#include "public_portal/guard.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "auth/client_address.hpp"
#include "auth/login_guard.hpp"
#include "common/text.hpp"
#include "config/session_secret.hpp"
#include "platform/digest.hpp"
#include "settings/store.hpp"

namespace quorvel::public_portal {

namespace {

// A decimal integer with optional sign and blanks around it.
std::optional<long long> inteiro(std::string_view texto) {
  std::string t = common::strip(texto);
  std::string digitos = t;
  if (!digitos.empty() && (digitos[0] == '-' || digitos[0] == '+')) digitos.erase(0, 1);
  // At most 18 digits, leading zeros included, so std::stoll cannot overflow. It runs on the
  // trimmed text, sign and all.
  if (digitos.empty() || digitos.size() > 18 || digitos.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(t);
}

}  // namespace

Json Recusa::corpo() const {
  return Json{{"status", false}, {"codigo", codigo_}, {"message", mensagem()}, {"espera", espera_}};
}

http::Response Recusa::resposta() const { return http::Response::json(corpo(), status()); }

// Built once, on the first call. A row reads attempts, window, lockout: agenda_cpf allows 5 tries
// in 3600 seconds and locks for 900. A new kind needs a row here before limites_de accepts it,
// even when its setting exists.
const std::vector<std::pair<std::string, Limite>>& LIMITES_PADRAO() {
  static const std::vector<std::pair<std::string, Limite>> tabela = {
      {"agenda_ip", {10, 600, 900}},
      {"agenda_cpf", {5, 3600, 900}},
      {"agenda_responsavel_falha", {5, 3600, 900}},
      {"pbf_entrada_ip", {30, 600, 600}},
      {"pbf_entrada_falha_cpf", {4, 3600, 900}},
      {"pbf_consulta_sessao", {120, 3600, 900}},
      {"tv_entrada_ip", {30, 600, 900}},
      {"tv_entrada_falha_cpf", {5, 900, 900}},
      {"tv_consulta", {120, 60, 60}},
      {"tv_retomada_ip", {60, 600, 600}},
      {"pbf_consulta_ip", {600, 3600, 900}},
      {"tv_consulta_ip", {300, 60, 60}},
      {"pec_assistente_entrada_ip", {30, 600, 900}},
      {"pec_assistente_entrada_falha_cpf", {5, 3600, 900}},
      {"pec_assistente_consulta_sessao", {120, 3600, 900}},
      {"pec_assistente_consulta_ip", {600, 3600, 900}},
  };
  return tabela;
}

std::string _config(const std::string& chave, const std::string& padrao) {
  return settings::cached_config_value(chave, padrao);
}

// A value outside the list leaves the challenge on, "False" and "OFF" included, since case is not
// folded.
bool captcha_ativo() {
  const std::string v = common::strip(_config("captcha_publico_ativo", "1"));
  for (const char* off : {"0", "false", "nao", "não", "off"}) {
    if (v == off) return false;
  }
  return true;
}

int bits_configurados() {
  const auto n = inteiro(_config("captcha_publico_bits", std::to_string(BITS_PADRAO)));
  if (!n) return BITS_PADRAO;
  // Clamped as long long before the cast, so a huge setting ends at 24 instead of being cut to an
  // arbitrary int. 30 gives 24 and 5 gives 12.
  return static_cast<int>(std::max<long long>(BITS_MINIMO, std::min<long long>(BITS_MAXIMO, *n)));
}

Limite limites_de(const std::string& tipo) {
  const auto& tabela = LIMITES_PADRAO();
  auto it = std::find_if(tabela.begin(), tabela.end(), [&](const auto& row) { return row.first == tipo; });
  if (it == tabela.end()) throw std::out_of_range("Tipo de limite desconhecido: " + tipo);
  const Limite padrao = it->second;
  // The default row is written out in the setting's own format ("5,3600,900"), so an absent
  // setting takes the same path through the parser as a stored one.
  const std::string texto = _config("limite_publico_" + tipo, std::to_string(padrao.tentativas) + "," +
                                                                  std::to_string(padrao.janela) + "," +
                                                                  std::to_string(padrao.bloqueio));
  std::vector<long long> partes;
  size_t inicio = 0;
  while (true) {
    const size_t virgula = texto.find(',', inicio);
    auto n = inteiro(std::string_view(texto).substr(inicio, virgula == std::string::npos ? std::string::npos
                                                                                         : virgula - inicio));
    // One bad part discards the whole setting; configured and default values are not mixed.
    // "10,,900", "10,0,900" and a trailing comma all end here. The upper bound keeps the casts to
    // int below exact.
    if (!n || *n <= 0 || *n > 2147483647LL) return padrao;
    partes.push_back(*n);
    if (virgula == std::string::npos) break;
    inicio = virgula + 1;
  }
  if (partes.size() != 3) return padrao;
  return Limite{static_cast<int>(partes[0]), static_cast<int>(partes[1]), static_cast<int>(partes[2])};
}

std::string ip_do_cliente(const http::Request& request, std::optional<std::string_view> proxies_confiaveis) {
  return auth::client_address(request, proxies_confiaveis);
}

bool https_da_requisicao(const http::Request& request, std::optional<std::string_view> proxies_confiaveis) {
  return auth::forwarded_https(request, proxies_confiaveis);
}

std::string endereco_de_contagem(std::string_view ip) { return auth::address_key(common::strip(ip)); }

// The kind is part of the message, so one value gives unrelated keys under different kinds. The 40
// digits keep 160 bits of the HMAC. Counters stored under these keys are no longer found once the
// session secret changes.
std::string chave_hash(std::string_view tipo, std::string_view valor) {
  const std::string mensagem = "porta-publica|" + std::string(tipo) + "|" + std::string(valor);
  return digest::hmac_sha256_hex(config::session_secret(), mensagem).substr(0, 40);
}

// Address limits share the kind "ip" in the hash; the counters tell the limits apart by their own
// tipo.
std::string chave_de_endereco(std::string_view ip) { return chave_hash("ip", endereco_de_contagem(ip)); }

// A plain comparison of leading text: "/agenda/x" matches "/agenda/" and "/agenda" does not. A
// path shorter than the prefix simply compares unequal.
bool rota_publica(std::string_view caminho) {
  return std::any_of(PREFIXOS_PUBLICOS.begin(), PREFIXOS_PUBLICOS.end(),
                     [&](const char* prefixo) { return caminho.substr(0, std::strlen(prefixo)) == prefixo; });
}

void limitar_corpos_publicos(http::RouteGroup& grupo) {
  for (auto& rota : grupo.routes) {
    // Upload routes keep the limit they declare. The prefix test needs the group's prefix joined
    // to the pattern, as a pattern alone lacks the start of the path.
    if (rota.upload || !rota_publica(grupo.prefix + rota.pattern)) continue;
    // 0 stands for no limit of the route's own and is replaced too. A route with 1 MiB drops to
    // 65536 bytes, one with 4096 stays, and a second run changes nothing.
    if (rota.max_body_bytes == 0 || rota.max_body_bytes > LIMITE_CORPO_PUBLICO) {
      rota.max_body_bytes = LIMITE_CORPO_PUBLICO;
    }
  }
}

}  // namespace quorvel::public_portal
