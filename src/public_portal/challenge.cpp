/*
 * Issues signed proof-of-work challenges and checks their answers. emitir_desafio packs salt,
 * difficulty, context, base and expiry into a JSON payload and signs it, so nothing is stored
 * until an answer comes back. verificar_captcha decodes the payload, checks the signature before
 * it uses a field, then context, base, times and proof, and records the id last. The signing key
 * derives from the session secret, so processes that share the secret accept each other's
 * challenges. The replaceable draw behind the clean-up is the one state kept in memory, under a
 * mutex.
 */
#include "public_portal/challenge.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "common/text.hpp"
#include "common/user_error.hpp"
#include "config/session_secret.hpp"
#include "db/db.hpp"
#include "platform/digest.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/secret_box.hpp"

namespace quorvel::public_portal {

namespace {

// Mixed into the signing key so that it is used for nothing else.
constexpr std::string_view ROTULO_DA_CHAVE = "quorvel-captcha-v1|";  // 19 bytes
static_assert(ROTULO_DA_CHAVE.size() == 19);

const char* MSG_AUSENTE = "Confirme que você não é um robô e tente de novo.";
const char* MSG_INVALIDO = "Não foi possível confirmar que você não é um robô. Tente de novo.";

// Lower-case hexadecimal, two digits per byte (0x2F gives "2f"). The loop variable is unsigned
// because a negative char would index HEX out of range.
std::string hex(std::string_view bytes) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(HEX[c >> 4]);
    out.push_back(HEX[c & 0x0F]);
  }
  return out;
}

// Wall clock in epoch seconds with a fraction. It has to be comparable between processes, since t0
// and exp travel inside the token.
double relogio() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The malformed, forged and unsolved cases share this one code and text, so the answer does not
// tell which check refused. Being noreturn, it also lets the caller dereference its optionals
// after the call.
[[noreturn]] void invalido() { throw Recusa("captcha_invalido", MSG_INVALIDO); }

// Guards sorteio(). Both are function-local statics, so they are built on first use whatever the
// initialisation order of other globals.
std::mutex& sorteio_mutex() {
  static std::mutex m;
  return m;
}
std::function<int(int)>& sorteio() {
  static std::function<int(int)> s;
  return s;
}

// A decimal integer with optional sign (no blanks: the caller trims).
std::optional<long long> inteiro_decimal(const std::string& t) {
  std::string d = t;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) d.erase(0, 1);
  if (d.empty() || d.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  // Longer texts are refused below by their length; keep the value in range.
  const auto first = d.find_first_not_of('0');
  // Leading zeros do not count: 18 significant digits fit a long long, while 19 may not, and
  // std::stoll would throw. "+007" gives 7.
  if (first != std::string::npos && d.size() - first > 18) return std::nullopt;
  long long v = first == std::string::npos ? 0 : std::stoll(d.substr(first));
  return t[0] == '-' ? -v : v;
}

// A missing field, a null one and a body that is no object all give "", so the caller has one case
// to test.
std::string texto_do_campo(const Json& dados, const char* nome) {
  if (!dados.is_object()) return "";
  auto it = dados.find(nome);
  if (it == dados.end() || it->is_null()) return "";
  return common::to_text(*it);
}

}  // namespace

namespace detail {

// Base64 in the URL alphabet without padding. Its output holds no '.', which is why the first '.'
// of a token separates payload and signature.
std::string _b64(std::string_view bytes) {
  std::string s = secret_box::base64_encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

// Undoes _b64: maps the alphabet back and restores the padding (22 characters become 24). '+' and
// '/' are refused because _b64 does not produce them.
std::optional<std::string> _b64_para_bytes(std::string_view texto) {
  std::string s(texto);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/') return std::nullopt;
  }
  while (s.size() % 4) s.push_back('=');
  return secret_box::base64_decode(s);
}

// Hashing the label with the session secret gives a key of 32 raw bytes. A change of the secret or
// of the label invalidates the challenges still open.
std::string _chave_do_captcha() { return digest::sha256(std::string(ROTULO_DA_CHAVE) + config::session_secret()); }

std::string _assinar(std::string_view carga) { return _b64(digest::hmac_sha256(_chave_do_captcha(), carga)); }

void _definir_sorteio(std::function<int(int)> s) {
  std::lock_guard lock(sorteio_mutex());
  sorteio() = std::move(s);
}

int _sortear(int n) {
  {
    std::lock_guard lock(sorteio_mutex());
    // The replacement runs with the mutex held, so it must not call _sortear or _definir_sorteio
    // itself: the mutex is not recursive.
    if (sorteio()) return sorteio()(n);
  }
  // Uniform by rejection over 32-bit draws.
  const std::uint32_t limite = UINT32_MAX - (UINT32_MAX % static_cast<std::uint32_t>(n));
  while (true) {
    std::uint32_t v = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) throw std::runtime_error("RAND_bytes");
    if (v < limite) return static_cast<int>(v % static_cast<std::uint32_t>(n));
  }
}

// The insert itself is the test: RETURNING gives a row when the id was new and none on a conflict,
// so of two simultaneous answers one wins. A separate SELECT beforehand would let both through.
bool _usar_uma_vez(const std::string& identificador, std::int64_t expira_em, double agora) {
  bool registrado = false;
  db::cursor(true, [&](db::Cursor& cur) {
    cur.execute(
        "INSERT INTO public.publico_captcha_uso (id, expira_em) VALUES ($1, to_timestamp($2)) "
        "ON CONFLICT (id) DO NOTHING RETURNING id",
        {identificador, expira_em});
    registrado = cur.fetchone().has_value();
    // About one new registration in 50 also cleans up. An id that expires at 1300 may go once
    // agora passes 1900, long after verificar_captcha refuses its token as expired, so the
    // deletion cannot make a token usable again.
    if (registrado && _sortear(50) == 0) {
      cur.execute("DELETE FROM public.publico_captcha_uso WHERE expira_em < to_timestamp($1) - interval '10 minutes'",
                  {agora});
    }
  });
  return registrado;
}

}  // namespace detail

Json emitir_desafio(const std::string& contexto, const std::string& base, std::optional<int> bits,
                    std::optional<double> agora) {
  if (std::find_if(CONTEXTOS.begin(), CONTEXTOS.end(), [&](const char* c) { return contexto == c; }) ==
      CONTEXTOS.end()) {
    throw common::InvalidValue("Contexto de captcha desconhecido.");
  }
  // Rounded down to whole seconds because the payload carries integers, which verificar_captcha
  // requires of t0 and exp.
  const auto t0 = static_cast<std::int64_t>(std::floor(agora.value_or(relogio())));
  const int dificuldade = std::clamp(bits.value_or(bits_configurados()), BITS_MINIMO, BITS_MAXIMO);
  const std::string sufixo = db::safe_base_suffix(base);
  // 16 bytes make 32 hexadecimal digits. With an answer of at most 12 characters the hashed text
  // stays within 44 bytes, inside the single SHA-256 block the page script works with.
  const std::string sal = hex(secret_box::random_bytes(16));
  Json carga = {{"base", sufixo},  {"bits", dificuldade}, {"ctx", contexto},
                {"exp", t0 + VALIDADE_SEGUNDOS}, {"id", hex(secret_box::random_bytes(12))},
                {"sal", sal}, {"t0", t0}, {"v", VERSAO_DO_DESAFIO}};
  const std::string bytes = carga.dump(-1, ' ', true);
  // The signature covers these exact bytes, and the check signs the decoded bytes again instead of
  // a new dump, so key order cannot matter. sal and bits are repeated in clear for the solver;
  // verificar_captcha reads them from the signed payload.
  return Json{{"desafio", detail::_b64(bytes) + "." + detail::_assinar(bytes)},
              {"sal", sal},
              {"bits", dificuldade},
              {"expira_em", t0 + VALIDADE_SEGUNDOS},
              {"espera_minima", TEMPO_MINIMO_SEGUNDOS}};
}

void verificar_captcha(const std::string& contexto, const std::string& base, const Json& dados,
                       std::optional<double> agora) {
  if (!captcha_ativo()) return;
  std::string token;
  if (dados.is_object()) {
    auto it = dados.find("captcha");
    // null and false count as no token at all and lead to captcha_ausente, not captcha_invalido.
    if (it != dados.end() && !it->is_null() && !(it->is_boolean() && !it->get<bool>())) token = common::to_text(*it);
  }
  const std::string nonce = common::strip(texto_do_campo(dados, "captcha_nonce"));
  if (token.empty() || nonce.empty()) throw Recusa("captcha_ausente", MSG_AUSENTE);

  const size_t ponto = token.find('.');
  if (ponto == std::string::npos) invalido();
  const auto bytes = detail::_b64_para_bytes(std::string_view(token).substr(0, ponto));
  if (!bytes) invalido();
  const auto carga = json::parse_bounded(*bytes, 4);
  const auto numero = inteiro_decimal(nonce);
  if (!carga || !carga->is_object() || !numero) invalido();
  if (!digest::constant_time_equal(std::string_view(token).substr(ponto + 1), detail::_assinar(*bytes))) invalido();

  const Json& c = *carga;
  // A missing member reads as a shared null, so the type tests below refuse it like one of the
  // wrong type.
  auto membro = [&](const char* nome) -> const Json& {
    static const Json nada;
    auto it = c.find(nome);
    return it == c.end() ? nada : *it;
  };
  if (!membro("v").is_number_integer() || membro("v").get<long long>() != VERSAO_DO_DESAFIO) invalido();
  if (!membro("ctx").is_string() || membro("ctx").get<std::string>() != contexto) invalido();
  if (!membro("base").is_string() || membro("base").get<std::string>() != db::safe_base_suffix(base)) invalido();
  if (!membro("exp").is_number_integer() || !membro("t0").is_number_integer() || !membro("bits").is_number_integer() ||
      !membro("sal").is_string() || !membro("id").is_string()) {
    invalido();
  }

  const double agora_s = agora.value_or(relogio());
  const auto exp = membro("exp").get<std::int64_t>();
  // The last second still counts: with exp 1300, an answer at 1300.0 passes and one at 1300.1 has
  // expired.
  if (agora_s > static_cast<double>(exp)) throw Recusa("captcha_expirado", "A verificação expirou. Tente de novo.");
  if (agora_s - static_cast<double>(membro("t0").get<std::int64_t>()) < TEMPO_MINIMO_SEGUNDOS) {
    throw Recusa("captcha_rapido", "Aguarde um instante e tente de novo.");
  }
  const auto bits = membro("bits").get<long long>();
  // The length limit applies to the text as sent, sign and leading zeros included, and keeps the
  // hashed input short.
  if (bits < BITS_MINIMO || bits > BITS_MAXIMO || *numero < 0 || nonce.size() > 12) invalido();
  if (zeros_a_esquerda(hash_da_prova(membro("sal").get<std::string>(), *numero)) < bits) invalido();

  // Registered after the other checks, so a wrong or too early answer does not use up the
  // challenge and may be sent again until it expires.
  bool registrado = false;
  try {
    registrado = detail::_usar_uma_vez(membro("id").get<std::string>(), exp, agora_s);
  } catch (const std::exception& e) {
    log::channel("app.porta_publica")->error("Captcha público: falha ao registrar o uso do desafio. ({})",
                                            log::safe(e.what()));
    // Fails closed: without a record of the use, the same answer could be accepted repeatedly.
    throw Recusa("captcha_indisponivel", "Não foi possível verificar agora. Tente de novo em alguns minutos.", 503);
  }
  if (!registrado) throw Recusa("captcha_usado", "Esta verificação já foi usada. Tente de novo.");
}

std::string hash_da_prova(std::string_view sal, long long numero) {
  return digest::sha256(std::string(sal) + std::to_string(numero));
}

// Whole zero bytes add 8 each; the first other byte adds 8 less its bit length, and the count ends
// there. 00 1F gives 8 + (8 - 5) = 11.
int zeros_a_esquerda(std::string_view digest) {
  int total = 0;
  for (unsigned char b : digest) {
    if (b == 0) {
      total += 8;
      continue;
    }
    int comprimento = 0;
    while (b) {
      ++comprimento;
      b >>= 1;
    }
    return total + 8 - comprimento;
  }
  return total;
}

// Tries numbers upwards from 0, so the first hit is the smallest. The work doubles with each bit:
// 18 bits take about 262,144 hashes on average.
long long resolver_desafio(const std::string& sal, int bits, long long limite) {
  for (long long n = 0; n < limite; ++n) {
    if (zeros_a_esquerda(hash_da_prova(sal, n)) >= bits) return n;
  }
  throw std::runtime_error("Prova não encontrada no limite de tentativas.");
}

}  // namespace quorvel::public_portal
